// Header overlays and hierarchy views over wire bytes placed at every byte
// offset (no alignment assumed), and the wire position of every setter.

#include <nerlin/packet-headers.hpp>
#include <nerlin/packet-hierarchy.hpp>

#include <frames/frame-bytes.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <vector>

using namespace Nerlin;

namespace
{
// Sizes on the wire; offsets are proven beside each overlay.
static_assert(sizeof(MACHeader) == 14 && alignof(MACHeader) == 1);
// An alignment of 1 is what allows an overlay to be laid on any byte address, and a size equal to
// the wire size is what puts the next header directly behind it. A padded or naturally aligned
// member would break both. Here 18 is the 14-byte Ethernet header plus a 4-byte tag.
static_assert(sizeof(MACHeader802_1Q) == 18 && alignof(MACHeader802_1Q) == 1);
static_assert(sizeof(IPv4Header) == 20 && alignof(IPv4Header) == 1);
static_assert(sizeof(IPv6Header) == 40 && alignof(IPv6Header) == 1);
static_assert(sizeof(UDPHeader) == 8 && alignof(UDPHeader) == 1);
static_assert(sizeof(IPv6ExtensionHeader) == 2 && alignof(IPv6ExtensionHeader) == 1);
static_assert(sizeof(IPv6FragmentHeader) == 8 && alignof(IPv6FragmentHeader) == 1);
static_assert(sizeof(ARPHeader) == 8 && alignof(ARPHeader) == 1);
static_assert(sizeof(ARPIPv4ReplyFields) == 20 && alignof(ARPIPv4ReplyFields) == 1);
static_assert(sizeof(ARPIPv4RequestFields) == 20 && alignof(ARPIPv4RequestFields) == 1);
static_assert(sizeof(ICMPv6Header) == 4 && alignof(ICMPv6Header) == 1);
static_assert(sizeof(RouterAdvertisementHeader) == 16 && alignof(RouterAdvertisementHeader) == 1);
// 4 bytes of type, code and checksum, 4 bytes holding the flags, and the 16-byte target address.
// Options are not part of the overlay.
static_assert(sizeof(NeighborAdvertisementHeader) == 24 &&
              alignof(NeighborAdvertisementHeader) == 1);
static_assert(sizeof(GREHeader) == 4 && alignof(GREHeader) == 1);
static_assert(sizeof(ERSPANHeader) == 8 && alignof(ERSPANHeader) == 1);
static_assert(sizeof(ERSPAN3Header) == 12 && alignof(ERSPAN3Header) == 1);
// The optional subheader is not counted in the 12 bytes of the overlay above.
static_assert(ERSPAN3Header::getSubheaderSize() == 8);
static_assert(sizeof(HPERMHeader) == 12 && alignof(HPERMHeader) == 1);
static_assert(sizeof(VXLANHeader) == 8 && alignof(VXLANHeader) == 1);
static_assert(sizeof(GeneveHeader) == 8 && alignof(GeneveHeader) == 1);
// The tag follows the two 6-byte MAC addresses and covers bytes 12 to 15, which puts the inner
// EtherType at byte 16.
static_assert(MACHeader802_1Q::getVLANTagOffset() == 12 && MACHeader802_1Q::getVLANTagSize() == 4);

using NerlinFrames::FrameBytes;

/// Wire bytes copied to a chosen offset inside a larger buffer, so that
/// overlays are exercised at unaligned addresses.
class Placed
{
public:
    // The wire bytes get offset filler bytes in front and 8 behind. Four bytes at offset 3 give 15
    // bytes of storage: three of 0xEE, the four, then eight of 0xEE. An overlay that reads outside
    // its header therefore tends to meet 0xEE rather than a harmless zero.
    Placed(const FrameBytes& bytes, size_t offset)
        : m_Storage(bytes.size() + offset + 8, 0xEE), m_Offset(offset)
    {
        std::memcpy(m_Storage.data() + offset, bytes.data(), bytes.size());
    }
    // Points at wire byte 0, not at the start of the storage. The pointer lives as long as this
    // object, whose storage is never resized.
    unsigned char* data() { return m_Storage.data() + m_Offset; }
    template <typename T>
    T* at(size_t position)
    {
        // Nothing is checked here: the caller must make sure that position plus the size of T
        // stays within the placed bytes.
        return reinterpret_cast<T*>(data() + position);
    }
    // Returns a copy, so a result taken before a setter runs does not change with it. The position
    // counts from wire byte 0, as in at().
    FrameBytes bytes(size_t position, size_t count) const
    {
        return FrameBytes(m_Storage.begin() + long(m_Offset + position),
                          m_Storage.begin() + long(m_Offset + position + count));
    }

private:
    FrameBytes m_Storage;
    // Index in m_Storage of wire byte 0.
    size_t m_Offset;
};

// 802.1Q-tagged Ethernet / IPv4 / UDP to port 53, 4 payload bytes.
const FrameBytes kTaggedUDP = {
    0x00, 0x1b, 0x21, 0x0a, 0x4f, 0x5c, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, // MACs
    0x81, 0x00, 0x60, 0x64, 0x08, 0x00,                                     // tag, type
    0x45, 0x00, 0x00, 0x20, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x11, 0x9c, 0x6e, // IPv4
    0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7,                         //
    0xd4, 0x31, 0x00, 0x35, 0x00, 0x0c, 0x00, 0x00,                         // UDP
    0xde, 0xad, 0xbe, 0xef};

// The parameter is the offset handed to Placed, so each test of this suite runs once per offset.
class AtEveryOffset : public ::testing::TestWithParam<size_t>
{
};
// The end of Range is excluded, so the offsets are 0 to 7, which covers every remainder modulo 8.
INSTANTIATE_TEST_SUITE_P(Offsets, AtEveryOffset, ::testing::Range<size_t>(0, 8));

TEST_P(AtEveryOffset, TaggedIPv4UDPFrameReadsThroughTheViews)
{
    Placed frame(kTaggedUDP, GetParam());
    const PacketHierarchy* packet = PacketHierarchy::at(frame.data());

    // The tag control word is 0x6064. Its top three bits are 011, priority 3; the next bit is 0,
    // the canonical flag; the low twelve are 0x064, VLAN 100.
    const MACHeader802_1Q* mac = packet->dotQ()->header();
    EXPECT_EQ(mac->getDMacAddress(), (mac_t{0x00, 0x1b, 0x21, 0x0a, 0x4f, 0x5c}));
    EXPECT_EQ(mac->getSMacAddress(), (mac_t{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
    EXPECT_EQ(mac->getVLANPriority(), 3);
    EXPECT_FALSE(mac->getVLANCanonical());
    EXPECT_EQ(mac->getVLANIdentifier(), 100);
    EXPECT_EQ(mac->getEtherType(), EtherType::IPv4);
    // The untagged view of the same bytes reads its EtherType at byte 12, where a tagged frame
    // holds 0x8100. The tagged view reads bytes 16 and 17 instead.
    EXPECT_EQ(packet->ethernet()->header()->getEtherType(), EtherType::IEEE802_1Q);

    const IPv4* ip = packet->dotQ()->ipv4();
    // 14 bytes of Ethernet header plus 4 bytes of tag.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(ip), frame.data() + 18);
    const IPv4Header* ipHeader = ip->header();
    EXPECT_EQ(ipHeader->getVersion(), 4);
    EXPECT_EQ(ipHeader->getIHL(), 5);
    // 20 bytes of IPv4 header, 8 of UDP header and 4 of payload.
    EXPECT_EQ(ipHeader->getTotalLength(), 32);
    EXPECT_EQ(ipHeader->getIdentification(), 0x1c46);
    // Bytes 6 and 7 hold 0x4000. The top three bits are 010, so the flags read 2, which is "don't
    // fragment", and the other thirteen give fragment offset 0.
    EXPECT_EQ(ipHeader->getFlags(), 2);
    EXPECT_EQ(ipHeader->getFragment(), 0);
    EXPECT_EQ(ipHeader->getTTL(), 64);
    EXPECT_EQ(ipHeader->getProtocol(), ProtocolType::UDP);
    EXPECT_EQ(ipHeader->getChecksum(), 0x9c6e);
    EXPECT_EQ(ipHeader->getSourceIP(), (ip4_t{192, 168, 0, 1}));
    EXPECT_EQ(ipHeader->getDestinationIP(), (ip4_t{192, 168, 0, 199}));

    const UDPHeader* udp = ip->udp()->header();
    // The IPv4 header starts at 18 and its IHL of 5 means 20 bytes, so UDP starts at 38. Its
    // payload then starts at 46.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(udp), frame.data() + 38);
    EXPECT_EQ(udp->getSourcePort(), 0xd431);
    EXPECT_EQ(udp->getDestinationPort(), 53);
    // The UDP length counts its own 8-byte header as well as the 4 payload bytes.
    EXPECT_EQ(udp->getLength(), 12);
    EXPECT_EQ(udp->getChecksum(), 0);
    EXPECT_EQ(ip->udp()->nextHeader(), frame.data() + 46);
}

TEST_P(AtEveryOffset, IPv6AndNeighbourDiscoveryRead)
{
    const FrameBytes bytes = {
        0x6b, 0x8a, 0xbc, 0xde, 0x00, 0x18, 0x3a, 0xff,                         // IPv6
        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01,       // src
        0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1b, 0x21, 0xff, 0xfe, 0x0a, 0xab, 0xcd, // dst
        0x88, 0x00, 0x12, 0x34, 0x60, 0x00, 0x00, 0x00,                         // NA
        0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1b, 0x21, 0xff, 0xfe, 0x0a, 0x4f, 0x5c};
    Placed packet(bytes, GetParam());
    const IPv6* ip = packet.at<IPv6>(0);
    // The first word is 0x6b8abcde: version 6, traffic class 0xb8, flow label 0xabcde. The class
    // straddles a byte boundary, taking the low half of byte 0 and the high half of byte 1.
    EXPECT_EQ(ip->header()->getVersion(), 6u);
    EXPECT_EQ(ip->header()->getTrafficClass(), 0xB8u);
    EXPECT_EQ(ip->header()->getFlowLabel(), 0xABCDEu);
    // The payload length leaves out the 40-byte IPv6 header itself; 24 is exactly the neighbour
    // advertisement that follows.
    EXPECT_EQ(ip->header()->getPayloadLength(), 24);
    EXPECT_EQ(ip->header()->getNextHeader(), ProtocolType::ICMPv6);
    EXPECT_EQ(ip->header()->getHopLimit(), 255);
    // An address is given as eight 16-bit groups in their numeric values, so the wire bytes 0x20
    // 0x01 read as the group 0x2001.
    EXPECT_EQ(ip->header()->getSourceIP(), (ip6_t{{0x2001, 0x0db8, 0, 0, 0, 0, 0, 1}}));
    EXPECT_EQ(ip->header()->getDestinationIP(),
              (ip6_t{{0xfe80, 0, 0, 0, 0x021b, 0x21ff, 0xfe0a, 0xabcd}}));
    EXPECT_EQ(ip->nextHeader(), packet.data() + 40);
    EXPECT_EQ(ip->size(), 40u);

    const auto* na = packet.at<NeighborAdvertisementHeader>(40);
    EXPECT_EQ(na->getType(), ICMPv6MessageType::NeighborAdvertisement);
    EXPECT_EQ(na->getCode(), 0);
    EXPECT_EQ(na->getChecksum(), 0x1234);
    // The flags byte is 0x60, binary 0110 0000: the router bit 0x80 is clear, while the solicited
    // bit 0x40 and the override bit 0x20 are set.
    EXPECT_FALSE(na->getRouterFlag());
    EXPECT_TRUE(na->getSolicitedFlag());
    EXPECT_TRUE(na->getOverrideFlag());
    EXPECT_EQ(na->getTargetAddress(), (ip6_t{{0xfe80, 0, 0, 0, 0x021b, 0x21ff, 0xfe0a, 0x4f5c}}));
    // Type, code and checksum lie at the same places in every ICMPv6 message, so the common header
    // can be laid on the same bytes to find the type before the specific overlay is chosen.
    const auto* common = packet.at<ICMPv6Header>(40);
    EXPECT_EQ(common->getType(), ICMPv6MessageType::NeighborAdvertisement);
    EXPECT_EQ(common->getChecksum(), 0x1234);
}

TEST_P(AtEveryOffset, IPv6FragmentAndExtensionHeadersRead)
{
    const FrameBytes bytes = {
        0x2c, 0x02, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // Routing, 24 bytes
        0x2f, 0x00, 0xab, 0xcf, 0xde, 0xad, 0xbe, 0xef,             // Fragment
    };
    Placed packet(bytes, GetParam());
    const auto* routing = packet.at<IPv6ExtensionHeader>(0);
    EXPECT_EQ(routing->getNextHeader(), ProtocolType::IPv6Fragment);
    // The length field counts 8-byte units beyond the first one, so 2 means (2 + 1) * 8 = 24
    // bytes. That is also where the fragment header is placed.
    EXPECT_EQ(routing->getLengthField(), 2);
    EXPECT_EQ(routing->getLength(), 24u);
    const auto* fragment = packet.at<IPv6FragmentHeader>(24);
    EXPECT_EQ(fragment->getNextHeader(), ProtocolType::GRE);
    // The word 0xabcf carries the offset in its top 13 bits, 0x1579. Below it are two reserved
    // bits, both set here, and the lowest bit is the "more fragments" flag.
    EXPECT_EQ(fragment->getFragment(), 0xabcf >> 3);
    EXPECT_TRUE(fragment->getMoreFragments());
    EXPECT_EQ(fragment->getIdentification(), 0xdeadbeefu);

    // The setters write their field only: the two reserved bits stay.
    auto* writable = packet.at<IPv6FragmentHeader>(24);
    // Clearing the flag turns 0xabcf into 0xabce. The largest offset, 0x1FFF, then fills the top
    // 13 bits and gives 0xfffe, in which the 6 at the bottom is the pair of reserved bits.
    writable->setMoreFragments(false);
    writable->setFragment(0x1FFF);
    writable->setNextHeader(ProtocolType::UDP);
    writable->setIdentification(0x01020304);
    EXPECT_EQ(packet.bytes(24, 8), (FrameBytes{0x11, 0x00, 0xff, 0xfe, 0x01, 0x02, 0x03, 0x04}));
    // Even a length field of 0 stands for 8 bytes, so stepping over extension headers by
    // getLength() always moves forward.
    packet.at<IPv6ExtensionHeader>(0)->setLengthField(0);
    EXPECT_EQ(packet.at<IPv6ExtensionHeader>(0)->getLength(), 8u);
}

TEST_P(AtEveryOffset, RouterAdvertisementFromTheWire)
{
    // Type 134, hop limit 64, M set and O clear, lifetime 1800 s, reachable
    // 30000 ms, retransmission 1000 ms; a source link-layer option follows.
    const FrameBytes bytes = {0x86, 0x00, 0x5d, 0x1c, 0x40, 0x80, 0x07, 0x08,
                              0x00, 0x00, 0x75, 0x30, 0x00, 0x00, 0x03, 0xe8,
                              0x01, 0x01, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    Placed packet(bytes, GetParam());
    const auto* ra = packet.at<RouterAdvertisementHeader>(0);
    EXPECT_EQ(ra->getType(), ICMPv6MessageType::RouterAdvertisement);
    EXPECT_EQ(ra->getCode(), 0);
    EXPECT_EQ(ra->getChecksum(), 0x5d1c);
    EXPECT_EQ(ra->getCurHopLimit(), 64);
    // Byte 5 is 0x80: the managed bit is the highest one, and the other-configuration bit 0x40
    // next to it is clear.
    EXPECT_TRUE(ra->isManagedEnabled());
    EXPECT_FALSE(ra->isOtherEnabled());
    // 0x0708 is 1800. The two timers behind it are 32 bits wide: 0x00007530 is 30000 and
    // 0x000003e8 is 1000.
    EXPECT_EQ(ra->getRouterLifetime(), 1800);
    EXPECT_EQ(ra->getRechableTime(), 30000u);
    EXPECT_EQ(ra->getRetransTime(), 1000u);
    // The first option begins at byte 16, directly behind the fixed header, and its first byte is
    // the option type.
    EXPECT_EQ(packet.bytes(16, 1), FrameBytes{uint8_t(NDPOption::SourceLinkLayerAddress)});
}

TEST_P(AtEveryOffset, ARPReplyReadsThroughTheViews)
{
    const FrameBytes bytes = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x08, 0x06,
        0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02,                          // ARP
        0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 10, 0, 0, 1,                         // sender
        0x00, 0x1b, 0x21, 0x0a, 0x4f, 0x5c, 10, 0, 0, 2};                        // target
    Placed frame(bytes, GetParam());
    const ARP* arp = PacketHierarchy::at(frame.data())->ethernet()->arp();
    // The views add only header sizes; the ARP view starts behind the 14 bytes of the untagged
    // Ethernet header.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(arp), frame.data() + 14);
    EXPECT_EQ(arp->header()->getHardwareType(), ARPHardwareType::Ethernet);
    EXPECT_EQ(arp->header()->getProtocolType(), EtherType::IPv4);
    EXPECT_EQ(arp->header()->getHardwareAddressLength(), 6);
    EXPECT_EQ(arp->header()->getProtocolAddressLength(), 4);
    EXPECT_EQ(arp->header()->getOpcode(), ARPOpcode::Reply);
    const ARPIPv4ReplyFields* reply = arp->ipv4Reply();
    EXPECT_EQ(reply->getSourceHardwareAddress(), (mac_t{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
    EXPECT_EQ(reply->getSourceProtocolAddress(), (ip4_t{10, 0, 0, 1}));
    EXPECT_EQ(reply->getDestinationHardwareAddress(), (mac_t{0x00, 0x1b, 0x21, 0x0a, 0x4f, 0x5c}));
    EXPECT_EQ(reply->getDestinationProtocolAddress(), (ip4_t{10, 0, 0, 2}));
    const ARPIPv4RequestFields* request = arp->ipv4Request();
    // Request and reply fields are two overlays on the same 20 bytes, so the opcode is what tells
    // a caller which view fits.
    EXPECT_EQ(reinterpret_cast<const void*>(request), reinterpret_cast<const void*>(reply));
    EXPECT_EQ(request->getSourceProtocolAddress(), (ip4_t{10, 0, 0, 1}));
    // This points behind the fixed 8-byte ARP header, 14 + 8 = 22, which is where the addresses
    // begin, and not behind the addresses.
    EXPECT_EQ(arp->nextHeader(), frame.data() + 22);
}

TEST_P(AtEveryOffset, ERSPANTypeTwoHeaderReads)
{
    // Version 1, VLAN 100; CoS 5, En 3, T 1, session 0x155; index 0x12345.
    Placed bytes({0x10, 0x64, 0xbd, 0x55, 0x00, 0x01, 0x23, 0x45}, GetParam());
    const auto* erspan = bytes.at<ERSPANHeader>(0);
    // The first word, 0x1064, is version 1 and VLAN 0x064. The second, 0xbd55, splits into 101 for
    // the priority, 11 for the encapsulation, 1 for the truncated flag and 0x155 for the ten
    // session bits.
    EXPECT_EQ(erspan->getVersion(), 1);
    EXPECT_EQ(erspan->getVLAN(), 100);
    EXPECT_EQ(erspan->getPriority(), 5);
    EXPECT_EQ(erspan->getEncapsulationType(), 3);
    EXPECT_TRUE(erspan->isTruncated());
    EXPECT_EQ(erspan->getSessionID(), 0x155);
    // The index is the low 20 bits of the last four bytes, 0x00012345.
    EXPECT_EQ(erspan->getIndex(), 0x12345u);
}

TEST_P(AtEveryOffset, VXLANHeaderReads)
{
    struct Case
    {
        FrameBytes wire;
        bool vniValid;
        // Expected whether or not the flag is set: getVNI() returns the three bytes as they are,
        // so a caller has to ask isVNIValid() separately.
        uint32_t vni;
    };
    const Case cases[] = {
        {{0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x00}, true, 0x123456},
        // Reserved bits around the I flag and the VNI are not part of either.
        {{0xF7, 0xFF, 0xFF, 0xFF, 0xAB, 0xCD, 0xEF, 0xFF}, false, 0xABCDEF},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0xFF}, true, 1},
    };
    for (const Case& c : cases) {
        Placed bytes(c.wire, GetParam());
        const auto* vxlan = bytes.at<VXLANHeader>(0);
        // Only the bit 0x08 of byte 0 counts. The second case sets every other bit, 0xF7, and must
        // still read as not valid; the VNI is bytes 4 to 6, without the reserved byte 7.
        EXPECT_EQ(vxlan->isVNIValid(), c.vniValid);
        EXPECT_EQ(vxlan->getVNI(), c.vni);
    }
}

TEST_P(AtEveryOffset, GeneveHeaderReads)
{
    struct Case
    {
        FrameBytes wire;
        // Both come from byte 0: two bits of version, then six bits of option length in 4-byte
        // words. 0xC2 is 11 000010, version 3 with 2 words.
        uint8_t version, optionLength;
        // These are the top two bits of byte 1, 0x80 for oam and 0x40 for critical. 0x7F has the
        // first clear and the second set, with all reserved bits on.
        bool oam, critical;
        uint16_t protocol;
        uint32_t vni;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x65, 0x58, 0x00, 0x00, 0x2A, 0x00}, 0, 0, false, false, 0x6558, 42},
        // Version 0, 63 words of options, C set, reserved bits all set.
        {{0x3F, 0x7F, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 63, false, true, 0x0800, 0xFFFFFF},
        // Version 3, 2 words, O set.
        {{0xC2, 0x80, 0x86, 0xDD, 0x12, 0x34, 0x56, 0x78}, 3, 2, true, false, 0x86DD, 0x123456},
        {{0x41, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 1, 1, true, true, 0x0000, 0},
    };
    for (const Case& c : cases) {
        Placed bytes(c.wire, GetParam());
        const auto* geneve = bytes.at<GeneveHeader>(0);
        EXPECT_EQ(geneve->getVersion(), c.version);
        EXPECT_EQ(geneve->getOptionLength(), c.optionLength);
        // getOptionLength() is the raw field in words and getOptionsLength() is the size in bytes,
        // so the largest field value, 63, means 252 bytes.
        EXPECT_EQ(geneve->getOptionsLength(), 4u * c.optionLength);
        EXPECT_EQ(geneve->isOAM(), c.oam);
        EXPECT_EQ(geneve->isCritical(), c.critical);
        EXPECT_EQ(geneve->getProtocolType(), c.protocol);
        EXPECT_EQ(geneve->getVNI(), c.vni);
    }
}

TEST_P(AtEveryOffset, ERSPANTypeThreeHeaderReads)
{
    // Version 2, VLAN 0xABC; CoS 5, BSO 2, T 1, session 0x155; timestamp
    // 0x89ABCDEF; SGT 0x1234; P 1, FT 2, HW ID 0x2A, D 1, Gra 1, O 1.
    Placed bytes({0x2A, 0xBC, 0xB5, 0x55, 0x89, 0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x8A, 0xAB},
                 GetParam());
    const auto* erspan = bytes.at<ERSPAN3Header>(0);
    // The first word, 0x2ABC, is version 2 and VLAN 0xABC. The second, 0xB555, is 101 for the
    // priority, 10 for the BSO, 1 for the truncated flag and 0x155 for the session.
    EXPECT_EQ(erspan->getVersion(), 2);
    EXPECT_EQ(erspan->getVLAN(), 0xABC);
    EXPECT_EQ(erspan->getPriority(), 5);
    EXPECT_EQ(erspan->getBSO(), 2);
    EXPECT_TRUE(erspan->isTruncated());
    EXPECT_EQ(erspan->getSessionID(), 0x155);
    EXPECT_EQ(erspan->getTimestamp(), 0x89ABCDEFu);
    EXPECT_EQ(erspan->getSGT(), 0x1234);
    // Bytes 10 and 11 are 0x8AAB, which splits into 1, 00010, 101010, 1, 01 and 1. The six bits of
    // the hardware ID cross the byte boundary, four in byte 10 and two in byte 11.
    EXPECT_TRUE(erspan->isEthernetPDU());
    EXPECT_EQ(erspan->getFrameType(), 2);
    EXPECT_EQ(erspan->getHardwareID(), 0x2A);
    EXPECT_TRUE(erspan->isEgress());
    EXPECT_EQ(erspan->getGranularity(), 1);
    EXPECT_TRUE(erspan->isSubheaderPresent());

    // The complement of every bit field.
    Placed other({0xD5, 0x43, 0x4A, 0xAA, 0, 0, 0, 0, 0, 0, 0x75, 0x54}, GetParam());
    // Each bit of the fields checked here has the opposite value in the header above, so a getter
    // that drops a bit or takes in a neighbouring one fails in at least one of the two.
    const auto* flipped = other.at<ERSPAN3Header>(0);
    EXPECT_EQ(flipped->getVersion(), 0xD);
    EXPECT_EQ(flipped->getVLAN(), 0x543);
    EXPECT_EQ(flipped->getPriority(), 2);
    EXPECT_EQ(flipped->getBSO(), 1);
    EXPECT_FALSE(flipped->isTruncated());
    EXPECT_EQ(flipped->getSessionID(), 0x2AA);
    EXPECT_FALSE(flipped->isEthernetPDU());
    EXPECT_EQ(flipped->getFrameType(), 0x1D);
    EXPECT_EQ(flipped->getHardwareID(), 0x15);
    EXPECT_FALSE(flipped->isEgress());
    EXPECT_EQ(flipped->getGranularity(), 2);
    EXPECT_FALSE(flipped->isSubheaderPresent());
}

// ---------------------------------------------------------- flag tables

TEST(GREHeader, FlagBits)
{
    struct Case
    {
        FrameBytes wire;
        // These are the four highest bits of byte 0, from 0x80 for checksum down to 0x10 for
        // sequence. 0xB0 sets checksum, key and sequence but not routing.
        bool checksum, routing, key, sequence;
        // The version is the low three bits of byte 1. 0x81 therefore reads as 1 although its top
        // bit is set, and 0xFF reads as 7.
        uint8_t version;
        uint16_t protocol;
    };
    const Case cases[] = {
        {{0x10, 0x00, 0x88, 0xBE}, false, false, false, true, 0, 0x88BE}, // ERSPAN II
        {{0x00, 0x00, 0x88, 0xBE}, false, false, false, false, 0, 0x88BE}, // ERSPAN I
        {{0x80, 0x00, 0x08, 0x00}, true, false, false, false, 0, 0x0800},
        {{0x40, 0x00, 0x08, 0x00}, false, true, false, false, 0, 0x0800},
        {{0x20, 0x00, 0x65, 0x58}, false, false, true, false, 0, 0x6558},
        {{0xB0, 0x00, 0x88, 0xBE}, true, false, true, true, 0, 0x88BE},
        {{0x30, 0x81, 0x88, 0x0B}, false, false, true, true, 1, 0x880B}, // PPTP, ack bit
        {{0x0F, 0xFF, 0x86, 0xDD}, false, false, false, false, 7, 0x86DD}, // other bits set
    };
    for (size_t offset : {0, 1, 3}) {
        for (const Case& c : cases) {
            // The trace is added to every failure inside this scope, which is the only way to tell
            // which row and offset failed.
            SCOPED_TRACE(::testing::Message() << "offset " << offset << " protocol "
                                              << c.protocol << " byte0 " << int(c.wire[0]));
            Placed bytes(c.wire, offset);
            const auto* gre = bytes.at<GREHeader>(0);
            EXPECT_EQ(gre->isCheksumPresent(), c.checksum);
            EXPECT_EQ(gre->isRoutingPresent(), c.routing);
            EXPECT_EQ(gre->isKeyPresent(), c.key);
            EXPECT_EQ(gre->isSeqNumPresent(), c.sequence);
            EXPECT_EQ(gre->getVersion(), c.version);
            EXPECT_EQ(gre->getProtocolType(), c.protocol);
        }
    }
}

TEST(HPERMHeader, PriorityCodeTableAndVLAN)
{
    // Indexed by the code on the wire, with the priority as the value. The mapping is not the
    // identity: codes 0, 1 and 2 stand for priorities 1, 2 and 0, while 3 to 7 stand for
    // themselves.
    const uint8_t expected[8] = {1, 2, 0, 3, 4, 5, 6, 7};
    for (uint32_t code = 0; code < 8; ++code) {
        // The second value sets every bit that belongs to neither field: the top byte, bit 20
        // between the code and the VLAN, and the bottom byte. The getters must give the same
        // answers with and without it.
        for (uint32_t noise : {0x00000000u, 0xFF1000FFu}) {
            SCOPED_TRACE(::testing::Message() << "code " << code << " noise " << noise);
            // The code sits in bits 21 to 23 and the VLAN in bits 8 to 19. Code 2 without noise
            // gives 0x00400000 | 0x000ABC00 = 0x004ABC00, stored high byte first in bytes 8 to 11.
            const uint32_t word = noise | (code << 21) | (0xABCu << 8);
            FrameBytes wire = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                               uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8),
                               uint8_t(word)};
            Placed bytes(wire, 1 + code % 4);
            const auto* erm = bytes.at<HPERMHeader>(0);
            EXPECT_EQ(erm->getPriority(), expected[code]);
            // The raw code stays readable beside the translated priority, and setPriorityCode()
            // writes that raw code.
            EXPECT_EQ(erm->getPriorityCode(), code);
            EXPECT_EQ(erm->getVLAN(), 0xABC);
        }
    }
}

// ------------------------------------------------------------ setters

struct SetterCase
{
    const char* name;
    // Size of the zeroed buffer, which has to match the overlay written to it, since the whole
    // buffer is compared.
    size_t headerSize;
    // Receives the address of the header's first byte, which is generally unaligned.
    std::function<void(unsigned char*)> write;
    size_t offset;   // first byte the setter must write
    FrameBytes expected;  // and what it writes there; all other bytes stay 0
};

TEST(Setters, WriteTheirFieldAndNothingElse)
{
    const mac_t mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const ip4_t ip4 = {10, 1, 2, 3};
    const ip6_t ip6 = {{0x2001, 0x0db8, 0x0102, 0x0304, 0x0506, 0x0708, 0x090a, 0x0b0c}};
    // The same three addresses as they must appear on the wire. For IPv6 each 16-bit group comes
    // out high byte first, so 0x2001 becomes 0x20, 0x01.
    const FrameBytes mac_b = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const FrameBytes ip4_b = {10, 1, 2, 3};
    const FrameBytes ip6_b = {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Runs one setter on the overlay laid at p.
#define SET(Type, call) [&](unsigned char* p) { reinterpret_cast<Type*>(p)->call; }
    // The expected bytes include the zero bits that share a byte with the field. Priority 5 in the
    // top three bits of byte 14 is 5 << 5 = 0xA0, the IPv6 class 0xB8 is split into 0x0B and 0x80,
    // and the hardware ID 0x3F becomes 0x03, 0xF0. The "wide" row passes 7 to a two-bit field,
    // which keeps 3 and writes 0x18. A new setter needs a row here with its offset counted from
    // the start of its own header.
    const std::vector<SetterCase> cases = {
        {"MAC dst", 14, SET(MACHeader, setDMacAddress(mac)), 0, mac_b},
        {"MAC src", 14, SET(MACHeader, setSMacAddress(mac)), 6, mac_b},
        {"MAC type", 14, SET(MACHeader, setEtherType(EtherType::IPv6)), 12, {0x86, 0xDD}},
        {"dotQ dst", 18, SET(MACHeader802_1Q, setDMacAddress(mac)), 0, mac_b},
        {"dotQ src", 18, SET(MACHeader802_1Q, setSMacAddress(mac)), 6, mac_b},
        {"dotQ TPID", 18, SET(MACHeader802_1Q, setVLANTPID()), 12, {0x81, 0x00}},
        {"dotQ priority", 18, SET(MACHeader802_1Q, setVLANPriority(5)), 14, {0xA0}},
        {"dotQ canonical", 18, SET(MACHeader802_1Q, setVLANCanonical(true)), 14, {0x10}},
        {"dotQ VLAN", 18, SET(MACHeader802_1Q, setVLANIdentifier(0xABC)), 14, {0x0A, 0xBC}},
        {"dotQ type", 18, SET(MACHeader802_1Q, setEtherType(EtherType::ARP)), 16, {0x08, 0x06}},
        {"IPv4 version", 20, SET(IPv4Header, setVersion(4)), 0, {0x40}},
        {"IPv4 IHL", 20, SET(IPv4Header, setIHL(15)), 0, {0x0F}},
        {"IPv4 length", 20, SET(IPv4Header, setTotalLength(0x1234)), 2, {0x12, 0x34}},
        {"IPv4 id", 20, SET(IPv4Header, setIdentification(0xBEEF)), 4, {0xBE, 0xEF}},
        {"IPv4 flags", 20, SET(IPv4Header, setFlags(2)), 6, {0x40}},
        {"IPv4 fragment", 20, SET(IPv4Header, setFragment(0x1ABC)), 6, {0x1A, 0xBC}},
        {"IPv4 TTL", 20, SET(IPv4Header, setTTL(64)), 8, {64}},
        {"IPv4 protocol", 20, SET(IPv4Header, setProtocol(ProtocolType::GRE)), 9, {47}},
        {"IPv4 checksum", 20, SET(IPv4Header, setChecksum(0xA1B2)), 10, {0xA1, 0xB2}},
        {"IPv4 src", 20, SET(IPv4Header, setSourceIP(ip4)), 12, ip4_b},
        {"IPv4 dst", 20, SET(IPv4Header, setDestinationIP(ip4)), 16, ip4_b},
        {"IPv6 version", 40, SET(IPv6Header, setVersion(6)), 0, {0x60}},
        {"IPv6 class", 40, SET(IPv6Header, setTrafficClass(0xB8)), 0, {0x0B, 0x80}},
        {"IPv6 flow", 40, SET(IPv6Header, setFlowLabel(0xABCDE)), 1, {0x0A, 0xBC, 0xDE}},
        {"IPv6 payload", 40, SET(IPv6Header, setPayloadLength(0x0102)), 4, {0x01, 0x02}},
        {"IPv6 next", 40, SET(IPv6Header, setNextHeader(ProtocolType::UDP)), 6, {17}},
        {"IPv6 hops", 40, SET(IPv6Header, setHopLimit(255)), 7, {255}},
        {"IPv6 src", 40, SET(IPv6Header, setSourceIP(ip6)), 8, ip6_b},
        {"IPv6 dst", 40, SET(IPv6Header, setDestinationIP(ip6)), 24, ip6_b},
        {"UDP sport", 8, SET(UDPHeader, setSourcePort(0x1234)), 0, {0x12, 0x34}},
        {"UDP dport", 8, SET(UDPHeader, setDestinationPort(7932)), 2, {0x1E, 0xFC}},
        {"UDP length", 8, SET(UDPHeader, setLength(0x0A0B)), 4, {0x0A, 0x0B}},
        {"UDP checksum", 8, SET(UDPHeader, setChecksum(0xFFFF)), 6, {0xFF, 0xFF}},
        {"ARP htype", 8, SET(ARPHeader, setHardwareType(ARPHardwareType::Ethernet)), 0, {0, 1}},
        {"ARP ptype", 8, SET(ARPHeader, setProtocolType(EtherType::IPv4)), 2, {8, 0}},
        {"ARP hlen", 8, SET(ARPHeader, setHardwareAddressLength(6)), 4, {6}},
        {"ARP plen", 8, SET(ARPHeader, setProtocolAddressLength(4)), 5, {4}},
        {"ARP op", 8, SET(ARPHeader, setOpcode(ARPOpcode::Reply)), 6, {0, 2}},
        {"ARP sha", 20, SET(ARPIPv4ReplyFields, setSourceHardwareAddress(mac)), 0, mac_b},
        {"ARP spa", 20, SET(ARPIPv4ReplyFields, setSourceProtocolAddress(ip4)), 6, ip4_b},
        {"ARP tha", 20, SET(ARPIPv4ReplyFields, setDestinationHardwareAddress(mac)), 10, mac_b},
        {"ARP tpa", 20, SET(ARPIPv4ReplyFields, setDestinationProtocolAddress(ip4)), 16, ip4_b},
        {"ARP request sha", 20, SET(ARPIPv4RequestFields, setSourceHardwareAddress(mac)), 0, mac_b},
        {"ARP request spa", 20, SET(ARPIPv4RequestFields, setSourceProtocolAddress(ip4)), 6, ip4_b},
        {"ICMPv6 type", 4, SET(ICMPv6Header, setType(ICMPv6MessageType::EchoRequest)), 0, {128}},
        {"ICMPv6 code", 4, SET(ICMPv6Header, setCode(3)), 1, {3}},
        {"ICMPv6 checksum", 4, SET(ICMPv6Header, setChecksum(0x0102)), 2, {1, 2}},
        {"RA type", 16,
         SET(RouterAdvertisementHeader, setType(ICMPv6MessageType::RouterAdvertisement)), 0, {134}},
        {"RA hop limit", 16, SET(RouterAdvertisementHeader, setCurHopLimit(64)), 4, {64}},
        {"RA managed", 16, SET(RouterAdvertisementHeader, setManaged(true)), 5, {0x80}},
        {"RA other", 16, SET(RouterAdvertisementHeader, setOther(true)), 5, {0x40}},
        {"RA lifetime", 16,
         SET(RouterAdvertisementHeader, setRouterLifetime(1800)), 6, {0x07, 0x08}},
        {"RA reachable", 16,
         SET(RouterAdvertisementHeader, setRechableTime(30000)), 8, {0, 0, 0x75, 0x30}},
        {"RA retrans", 16,
         SET(RouterAdvertisementHeader, setRetransTime(1000)), 12, {0, 0, 0x03, 0xE8}},
        {"NA router", 24, SET(NeighborAdvertisementHeader, setRouterFlag(true)), 4, {0x80}},
        {"NA solicited", 24, SET(NeighborAdvertisementHeader, setSolicitedFlag(true)), 4, {0x40}},
        {"NA override", 24, SET(NeighborAdvertisementHeader, setOverrideFlag(true)), 4, {0x20}},
        {"NA target", 24, SET(NeighborAdvertisementHeader, setTargetAddress(ip6)), 8, ip6_b},
        {"GRE checksum bit", 4, SET(GREHeader, setChecksumPresent(true)), 0, {0x80}},
        {"GRE sequence bit", 4, SET(GREHeader, setSeqNumPresent(true)), 0, {0x10}},
        {"GRE key bit", 4, SET(GREHeader, setKeyPresent(true)), 0, {0x20}},
        {"GRE version", 4, SET(GREHeader, setVersion(1)), 1, {0x01}},
        {"GRE protocol", 4, SET(GREHeader, setProtocolType(0x88BE)), 2, {0x88, 0xBE}},
        {"ERSPAN version", 8, SET(ERSPANHeader, setVersion(1)), 0, {0x10}},
        {"ERSPAN VLAN", 8, SET(ERSPANHeader, setVLAN(0x123)), 0, {0x01, 0x23}},
        {"ERSPAN CoS", 8, SET(ERSPANHeader, setPriority(6)), 2, {0xC0}},
        {"ERSPAN encapsulation 2", 8, SET(ERSPANHeader, setEncapsulationType(2)), 2, {0x10}},
        {"ERSPAN encapsulation 1", 8, SET(ERSPANHeader, setEncapsulationType(1)), 2, {0x08}},
        {"ERSPAN encapsulation wide", 8, SET(ERSPANHeader, setEncapsulationType(7)), 2, {0x18}},
        {"ERSPAN T", 8, SET(ERSPANHeader, setTruncated(true)), 2, {0x04}},
        {"ERSPAN session", 8, SET(ERSPANHeader, setSessionID(0x3FF)), 2, {0x03, 0xFF}},
        {"ERSPAN index", 8, SET(ERSPANHeader, setIndex(0xFFFFF)), 5, {0x0F, 0xFF, 0xFF}},
        {"ERSPAN III version", 12, SET(ERSPAN3Header, setVersion(2)), 0, {0x20}},
        {"ERSPAN III VLAN", 12, SET(ERSPAN3Header, setVLAN(0xFFF)), 0, {0x0F, 0xFF}},
        {"ERSPAN III CoS", 12, SET(ERSPAN3Header, setPriority(7)), 2, {0xE0}},
        {"ERSPAN III BSO", 12, SET(ERSPAN3Header, setBSO(3)), 2, {0x18}},
        {"ERSPAN III T", 12, SET(ERSPAN3Header, setTruncated(true)), 2, {0x04}},
        {"ERSPAN III session", 12, SET(ERSPAN3Header, setSessionID(0x3FF)), 2, {0x03, 0xFF}},
        {"ERSPAN III timestamp", 12, SET(ERSPAN3Header, setTimestamp(0x01020304)), 4,
         {1, 2, 3, 4}},
        {"ERSPAN III SGT", 12, SET(ERSPAN3Header, setSGT(0xA1B2)), 8, {0xA1, 0xB2}},
        {"ERSPAN III P", 12, SET(ERSPAN3Header, setEthernetPDU(true)), 10, {0x80}},
        {"ERSPAN III FT", 12, SET(ERSPAN3Header, setFrameType(0x1F)), 10, {0x7C}},
        {"ERSPAN III HW ID", 12, SET(ERSPAN3Header, setHardwareID(0x3F)), 10, {0x03, 0xF0}},
        {"ERSPAN III D", 12, SET(ERSPAN3Header, setEgress(true)), 11, {0x08}},
        {"ERSPAN III Gra", 12, SET(ERSPAN3Header, setGranularity(3)), 11, {0x06}},
        {"ERSPAN III O", 12, SET(ERSPAN3Header, setSubheaderPresent(true)), 11, {0x01}},
        {"HP ERM code", 12, SET(HPERMHeader, setPriorityCode(7)), 9, {0xE0}},
        {"HP ERM VLAN", 12, SET(HPERMHeader, setVLAN(0xFFF)), 9, {0x0F, 0xFF}},
        {"VXLAN I flag", 8, SET(VXLANHeader, setVNIValid(true)), 0, {0x08}},
        {"VXLAN VNI", 8, SET(VXLANHeader, setVNI(0xABCDEF)), 4, {0xAB, 0xCD, 0xEF}},
        {"Geneve version", 8, SET(GeneveHeader, setVersion(3)), 0, {0xC0}},
        {"Geneve option length", 8, SET(GeneveHeader, setOptionLength(63)), 0, {0x3F}},
        {"Geneve O", 8, SET(GeneveHeader, setOAM(true)), 1, {0x80}},
        {"Geneve C", 8, SET(GeneveHeader, setCritical(true)), 1, {0x40}},
        {"Geneve protocol", 8, SET(GeneveHeader, setProtocolType(0x6558)), 2, {0x65, 0x58}},
        {"Geneve VNI", 8, SET(GeneveHeader, setVNI(0x123456)), 4, {0x12, 0x34, 0x56}},
    };
#undef SET
    for (const SetterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Offset 3 is odd, so fields of two and four bytes are written at unaligned addresses.
        Placed header(FrameBytes(c.headerSize, 0), 3);
        c.write(header.data());
        FrameBytes expected(c.headerSize, 0);
        // The offset plus the number of expected bytes must not exceed the header size, or this
        // copy would run past the end of the vector.
        std::copy(c.expected.begin(), c.expected.end(), expected.begin() + long(c.offset));
        // The whole header is compared, so a stray bit set anywhere in it fails, not just a wrong
        // value in the field.
        EXPECT_EQ(header.bytes(0, c.headerSize), expected);
    }
}

// Unlike the table test, this one starts from a filled frame, so it also shows that the set bits
// of neighbouring fields survive a write.
TEST(Setters, ValuesWiderThanTheFieldAreCut)
{
    Placed frame(kTaggedUDP, 1);
    auto* mac = frame.at<MACHeader802_1Q>(0);
    // 9 is binary 1001 and only the low three bits fit, leaving 1. The tag word goes from 0x6064
    // to 0x2064, with VLAN 100 kept.
    mac->setVLANPriority(9);
    EXPECT_EQ(mac->getVLANPriority(), 1);
    EXPECT_EQ(mac->getVLANIdentifier(), 100);
    // Bit 12 of 0x1234 is the first one beyond the field and lies where the canonical flag is. It
    // has to be dropped, so the flag stays clear and the word becomes 0x2234.
    mac->setVLANIdentifier(0x1234);
    EXPECT_EQ(mac->getVLANIdentifier(), 0x234);
    EXPECT_EQ(mac->getVLANPriority(), 1);
    EXPECT_FALSE(mac->getVLANCanonical());
    EXPECT_EQ(frame.bytes(14, 2), (FrameBytes{0x22, 0x34}));
    // Everything around the tag control word is as it was.
    EXPECT_EQ(frame.bytes(0, 14), FrameBytes(kTaggedUDP.begin(), kTaggedUDP.begin() + 14));
    EXPECT_EQ(frame.bytes(16, kTaggedUDP.size() - 16),
              FrameBytes(kTaggedUDP.begin() + 16, kTaggedUDP.end()));

    auto* ip = frame.at<IPv4Header>(18);
    ip->setIHL(0x16); // only the low 4 bits: 6
    EXPECT_EQ(ip->getIHL(), 6);
    // The version shares byte 0 with the IHL. Without the cut, the upper 1 of 0x16 would have
    // landed in it.
    EXPECT_EQ(ip->getVersion(), 4);
    ip->setFlags(0xFF);
    EXPECT_EQ(ip->getFlags(), 7);
    // The flags share their word with the fragment offset, which must not pick up any of the
    // surplus bits of 0xFF.
    EXPECT_EQ(ip->getFragment(), 0);
}

TEST(Setters, IPv6AddressIsCopiedUnchanged)
{
    const ip6_t address = {{0xfe80, 0, 0, 0, 0x021b, 0x21ff, 0xfe0a, 0x4f5c}};
    // The filler 0xCC differs from every byte of the address, so a byte that was not written shows
    // up.
    Placed header(FrameBytes(40, 0xCC), 5);
    auto* ip = header.at<IPv6Header>(0);
    ip->setSourceIP(address);
    EXPECT_EQ(header.bytes(8, 16), (FrameBytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1b, 0x21, 0xff,
                                               0xfe, 0x0a, 0x4f, 0x5c}));
    const ip6_t back = ip->getSourceIP();
    EXPECT_EQ(back, address);
    // The stored bytes are in wire order, while an element converted to uint16_t gives the numeric
    // value, on any host.
    EXPECT_EQ(uint16_t(back[7]), 0x4f5c);
    // The destination address directly behind the source must still hold the filler.
    EXPECT_EQ(header.bytes(24, 16), FrameBytes(16, 0xCC));
}

// ------------------------------------------------- default construction

template <typename Header>
void construct(unsigned char* at)
{
    // There are no parentheses on purpose: with them, a class without a constructor of its own
    // would be zeroed as a whole, and the test could no longer tell which bytes its default
    // construction sets.
    new (at) Header;
}

// Default construction clears the words whose setters change only some of the bits, and leaves
// plain fields as they were. Code that builds a header in place has to set the other fields
// itself.
TEST(DefaultConstruction, ZeroesOnlyTheBitFieldWords)
{
    struct Case
    {
        const char* name;
        size_t size;
        // A plain function pointer, so that constructions of different header types fit in one
        // table.
        void (*construct)(unsigned char*);
        // Offsets of the bytes that must become 0; the rest must keep their old value, so an empty
        // list means that construction writes nothing.
        std::vector<size_t> zeroed;
    };
    // In the IPv4 row, byte 0 holds version and IHL, and bytes 6 and 7 hold flags and fragment
    // offset. TTL, checksum and addresses, for example, keep what the memory held before.
    const Case cases[] = {
        {"MACHeader802_1Q", 18, &construct<MACHeader802_1Q>, {14, 15}},
        {"IPv4Header", 20, &construct<IPv4Header>, {0, 6, 7}},
        {"IPv6Header", 40, &construct<IPv6Header>, {0, 1, 2, 3}},
        {"RouterAdvertisementHeader", 16, &construct<RouterAdvertisementHeader>, {5}},
        {"NeighborAdvertisementHeader", 24, &construct<NeighborAdvertisementHeader>, {4, 5, 6, 7}},
        {"GREHeader", 4, &construct<GREHeader>, {0, 1}},
        {"ERSPANHeader", 8, &construct<ERSPANHeader>, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"ERSPAN3Header", 12, &construct<ERSPAN3Header>, {0, 1, 2, 3, 10, 11}},
        {"HPERMHeader", 12, &construct<HPERMHeader>, {8, 9, 10, 11}},
        {"VXLANHeader", 8, &construct<VXLANHeader>, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"GeneveHeader", 8, &construct<GeneveHeader>, {0, 1, 4, 5, 6, 7}},
        {"MACHeader", 14, &construct<MACHeader>, {}},
        {"UDPHeader", 8, &construct<UDPHeader>, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0xAA is neither zero nor a likely default, so both a missing and an unwanted clearing
        // are visible.
        Placed header(FrameBytes(c.size, 0xAA), 1);
        c.construct(header.data());
        FrameBytes expected(c.size, 0xAA);
        for (size_t i : c.zeroed)
            expected[i] = 0;
        EXPECT_EQ(header.bytes(0, c.size), expected);
    }
}

// -------------------------------------------------------------- views

TEST(Views, StepsLandAfterEachHeader)
{
    // 128 zero bytes are more than the longest path below needs: 18 + 40 + 8 = 66.
    FrameBytes bytes(128, 0);
    Placed frame(bytes, 3);
    unsigned char* base = frame.data();
    PacketHierarchy* packet = PacketHierarchy::at(base);

    // Both views begin at the same address. Choosing between them is up to the caller, who has to
    // look at the EtherType first.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(packet->ethernet()), base);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(packet->dotQ()), base);
    EXPECT_EQ(packet->ethernet()->size(), 14u);
    EXPECT_EQ(packet->dotQ()->size(), 18u);
    EXPECT_EQ(packet->ethernet()->nextHeader(), base + 14);
    EXPECT_EQ(packet->dotQ()->nextHeader(), base + 18);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(packet->ethernet()->ipv6()), base + 14);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(packet->ethernet()->arp()), base + 14);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(packet->dotQ()->ipv4()), base + 18);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(packet->dotQ()->arp()), base + 18);
    // 18 bytes of tagged Ethernet and 40 bytes of IPv6 give 58. The step to UDP does not look at
    // the next-header field, which is 0 here.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(packet->dotQ()->ipv6()->udp()), base + 58);
    EXPECT_EQ(packet->dotQ()->ipv6()->udp()->size(), 8u);

    // The views check nothing: the EtherType here says IPv6.
    packet->ethernet()->header()->setEtherType(EtherType::IPv6);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(packet->ethernet()->ipv4()), base + 14);
}

TEST(Views, IPv4NextHeaderFollowsTheIHL)
{
    // 5 is a header without options, 6 has one option word, and 15 is the largest value the
    // four-bit field can hold.
    for (uint8_t ihl : {5, 6, 15}) {
        SCOPED_TRACE(int(ihl));
        // Room for Ethernet, the largest IPv4 header of 60 bytes and a UDP header, so the pointers
        // stay inside the buffer for every IHL.
        Placed frame(FrameBytes(14 + 60 + 8, 0), 1);
        IPv4* ip = PacketHierarchy::at(frame.data())->ethernet()->ipv4();
        ip->header()->setVersion(4);
        // This has to be set before nextHeader() or udp() is called, because both compute their
        // address from it.
        ip->header()->setIHL(ihl);
        // size() is the fixed part only and does not grow with the options, so it must not be used
        // to find the next header.
        EXPECT_EQ(ip->size(), 20u);
        // The IHL counts 4-byte words: 6 gives 14 + 24 = 38.
        EXPECT_EQ(ip->nextHeader(), frame.data() + 14 + 4 * ihl);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(ip->udp()), frame.data() + 14 + 4 * ihl);
        // The const and the non-const access are separate calls and have to agree.
        const IPv4* constIP = ip;
        EXPECT_EQ(constIP->nextHeader(), frame.data() + 14 + 4 * ihl);
    }
}
struct ChecksumCase
{
    const char* name;
    FrameBytes bytes;
    // For InternetChecksum() this is the result over all the bytes. For a header it is the result
    // with the checksum field left out of the sum.
    uint16_t checksum;
};

TEST(InternetChecksum, KnownSums)
{
    // The sum adds 16-bit big-endian words, folds carries back in and returns the complement. For
    // the first row the words add up to 0x2ddf0, folded 0xddf2, complement 0x220d. An odd last
    // byte is the high half of a word: 0x1234 + 0x5600 = 0x6834 gives 0x97cb. No bytes at all sum
    // to 0 and give 0xffff.
    const ChecksumCase cases[] = {
        // RFC 1071's example: the words add up to 0xddf2.
        {"rfc1071", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
        {"empty", {}, 0xffff},
        {"one byte, padded with zero", {0x01}, 0xfeff},
        {"odd length", {0x12, 0x34, 0x56}, 0x97cb},
        {"carry folded back", {0xff, 0xff, 0x00, 0x01}, 0xfffe},
        {"all ones", {0xff, 0xff, 0xff, 0xff}, 0x0000},
    };
    for (const ChecksumCase& c : cases) {
        SCOPED_TRACE(c.name);
        // With a byte behind that is not part of the sum.
        FrameBytes bytes = c.bytes;
        // If the odd-length case took this byte into its last word, it would add 0x56EE instead of
        // 0x5600 and fail. The extra byte also keeps the buffer non-empty for the row without
        // bytes.
        bytes.push_back(0xEE);
        EXPECT_EQ(InternetChecksum(bytes.data(), c.bytes.size()), c.checksum);
    }
}

TEST(IPv4HeaderChecksum, KnownHeadersWithAndWithoutOptions)
{
    // Headers as sent, their checksum field (bytes 10 and 11) correct.
    const ChecksumCase cases[] = {
        {"no options",
         {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0xb8, 0x61,
          0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
         0xb861},
        {"the tagged UDP frame's", FrameBytes(kTaggedUDP.begin() + 18, kTaggedUDP.begin() + 38),
         0x9c6e},
        {"router alert option",
         {0x46, 0xc0, 0x00, 0x20, 0x00, 0x00, 0x40, 0x00, 0x01, 0x02, 0x41, 0xf5,
          0xc0, 0xa8, 0x01, 0x64, 0xe0, 0x00, 0x00, 0x16, 0x94, 0x04, 0x00, 0x00},
         0x41f5},
        {"largest header, 40 bytes of options",
         {0x4f, 0x00, 0x00, 0x50, 0x12, 0x34, 0x00, 0x00, 0x40, 0x06, 0x38, 0x60,
          0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02, 0x01, 0x01, 0x01, 0x01,
          0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
          0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
          0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00},
         0x3860},
    };
    for (const ChecksumCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The placed copy has other bytes behind the header.
        Placed placed(c.bytes, 3);
        IPv4Header* header = placed.at<IPv4Header>(0);
        // IPv4HeaderChecksum() is given no length, so the IHL must describe the bytes in the row
        // exactly: 0x45 means 20 bytes, 0x46 means 24 and 0x4f means 60.
        ASSERT_EQ(size_t(header->getIHL()) * 4, c.bytes.size());
        // Summing a header together with its correct checksum gives 0xffff, whose complement is 0.
        // This is how a receiver verifies it, and it has to run before the loop below overwrites
        // the field.
        EXPECT_EQ(InternetChecksum(placed.data(), c.bytes.size()), 0);
        EXPECT_EQ(IPv4HeaderChecksum(*header), c.checksum);
        // Whatever the field holds does not count, and is left as it is.
        for (uint16_t stale : {0x0000, 0xffff, 0x1234}) {
            // 0x0000 and 0xffff are the values that a sum including the field could mistake for
            // each other, as both count as zero in this arithmetic; 0x1234 would shift the result
            // visibly.
            header->setChecksum(stale);
            EXPECT_EQ(IPv4HeaderChecksum(*header), c.checksum);
            EXPECT_EQ(header->getChecksum(), stale);
        }
    }
}
} // namespace

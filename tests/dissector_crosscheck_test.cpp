// Frames built only through the overlays' setters, written to a capture file
// and decoded by tshark: every field must come back as it was set, so the
// layouts agree with an independent dissector.

#include <nerlin/packet-headers.hpp>
#include <nerlin/packet-hierarchy.hpp>

#include <frames/frame-bytes.hpp>

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

using namespace Nerlin;
using NerlinTest::Packet;

namespace
{
using NerlinFrames::FrameBytes;

/// Appends a zeroed header of type H to `frame` and returns it; the pointer
/// is valid until the frame grows again.
template <typename H>
H* append(FrameBytes& frame)
{
    // Growing the vector may move its storage, so the address is taken from data() after the
    // resize. Pointers from earlier calls must not be used any more.
    frame.resize(frame.size() + sizeof(H), 0);
    return reinterpret_cast<H*>(frame.data() + frame.size() - sizeof(H));
}

void appendBytes(FrameBytes& frame, const FrameBytes& bytes)
{
    frame.insert(frame.end(), bytes.begin(), bytes.end());
}

/// Internet checksum of the IPv4 header at `offset` (checksum field zero).
void fillIPv4Checksum(FrameBytes& frame, size_t offset)
{
    // The header must be complete before this call, IHL included, since the loop sums 4 * IHL
    // bytes. The payload is not part of the sum and may be appended earlier or later.
    auto* ip = reinterpret_cast<IPv4Header*>(frame.data() + offset);
    ip->setChecksum(0);
    uint32_t sum = 0;
    for (size_t i = 0; i < 4u * ip->getIHL(); i += 2)
        sum += uint32_t(frame[offset + i] << 8 | frame[offset + i + 1]);
    // Carries above 16 bits are added back in: 0x1A2B3 becomes 0xA2B3 + 1 = 0xA2B4, whose
    // complement 0x5D4B is stored.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    ip->setChecksum(static_cast<uint16_t>(~sum));
}

const mac_t kHostA = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const mac_t kHostB = {0x00, 0x1b, 0x21, 0x0a, 0x4f, 0x5c};

// The destination address comes first in the header. Every frame goes from kHostA to kHostB,
// mirrored ones too, so both layers of a tunnelled frame show the same pair.
void appendEthernet(FrameBytes& frame, EtherType type)
{
    MACHeader* mac = append<MACHeader>(frame);
    mac->setDMacAddress(kHostB);
    mac->setSMacAddress(kHostA);
    mac->setEtherType(type);
}

/// IPv4 header (IHL 5) followed by `payloadLength` bytes the caller appends.
size_t appendIPv4(FrameBytes& frame, ProtocolType protocol, const ip4_t& source,
                  const ip4_t& destination, size_t payloadLength)
{
    // The caller gets an offset rather than a pointer because the payload it appends next may move
    // the storage. The offset stays valid and later tells fillIPv4Checksum where the header
    // starts.
    const size_t offset = frame.size();
    IPv4Header* ip = append<IPv4Header>(frame);
    ip->setVersion(4);
    ip->setIHL(5);
    // The length is set before the payload exists, so payloadLength must match what the caller
    // appends afterwards, inner headers included.
    ip->setTotalLength(static_cast<uint16_t>(sizeof(IPv4Header) + payloadLength));
    ip->setIdentification(0x4242);
    ip->setFlags(2); // don't fragment
    ip->setFragment(0);
    ip->setTTL(64);
    ip->setProtocol(protocol);
    ip->setSourceIP(source);
    ip->setDestinationIP(destination);
    return offset;
}

void appendUDP(FrameBytes& frame, uint16_t source, uint16_t destination, size_t payloadLength)
{
    UDPHeader* udp = append<UDPHeader>(frame);
    udp->setSourcePort(source);
    udp->setDestinationPort(destination);
    // The UDP length counts its own 8 bytes, while payloadLength does not: 6 bytes of payload give
    // 14.
    udp->setLength(static_cast<uint16_t>(sizeof(UDPHeader) + payloadLength));
    // In UDP over IPv4 a zero checksum means that none was computed.
    udp->setChecksum(0);
}

/// A small untagged Ethernet/IPv4/UDP frame, used as the mirrored frame.
FrameBytes innerFrame(const ip4_t& source)
{
    // The result has 47 bytes: 14 Ethernet, 20 IPv4, 8 UDP and 5 of payload. Its addresses and
    // ports differ from those of the outer headers, so the tests can tell the layers apart.
    FrameBytes frame;
    appendEthernet(frame, EtherType::IPv4);
    const FrameBytes payload = {'i', 'n', 'n', 'e', 'r'};
    const size_t ipOffset =
        appendIPv4(frame, ProtocolType::UDP, source, ip4_t{10, 9, 9, 9}, 8 + payload.size());
    appendUDP(frame, 1111, 2222, payload.size());
    appendBytes(frame, payload);
    fillIPv4Checksum(frame, ipOffset);
    return frame;
}

FrameBytes taggedUDPFrame()
{
    FrameBytes frame;
    MACHeader802_1Q* mac = append<MACHeader802_1Q>(frame);
    mac->setDMacAddress(kHostB);
    mac->setSMacAddress(kHostA);
    // The TPID marks the frame as tagged. The EtherType set further down is the one behind the tag
    // and names the IPv4 payload.
    mac->setVLANTPID();
    mac->setVLANPriority(5);
    mac->setVLANCanonical(false);
    mac->setVLANIdentifier(1234);
    mac->setEtherType(EtherType::IPv4);
    const FrameBytes payload = {1, 2, 3, 4, 5, 6};
    const size_t ipOffset = appendIPv4(frame, ProtocolType::UDP, ip4_t{192, 0, 2, 1},
                                       ip4_t{198, 51, 100, 7}, 8 + payload.size());
    appendUDP(frame, 40001, 9999, payload.size());
    appendBytes(frame, payload);
    fillIPv4Checksum(frame, ipOffset);
    return frame;
}

FrameBytes ipv6UDPFrame()
{
    FrameBytes frame;
    appendEthernet(frame, EtherType::IPv6);
    const FrameBytes payload = {0xAA, 0xBB, 0xCC, 0xDD};
    IPv6Header* ip = append<IPv6Header>(frame);
    ip->setVersion(6);
    // Traffic class and flow label share bytes with their neighbours in the header. Values with
    // different nibbles show a field that is shifted or spills into the next one.
    ip->setTrafficClass(0xB8);
    ip->setFlowLabel(0xABCDE);
    // Unlike the IPv4 total length, this leaves out the IPv6 header itself: 8 bytes of UDP header
    // and 4 of payload give 12. The IPv6 header has no checksum either, so no offset is kept.
    ip->setPayloadLength(static_cast<uint16_t>(8 + payload.size()));
    ip->setNextHeader(ProtocolType::UDP);
    ip->setHopLimit(64);
    ip->setSourceIP(ip6_t{{0x2001, 0x0db8, 0, 0, 0, 0, 0, 1}});
    ip->setDestinationIP(ip6_t{{0xfe80, 0, 0, 0, 0x021b, 0x21ff, 0xfe0a, 0x4f5c}});
    appendUDP(frame, 5353, 12345, payload.size());
    appendBytes(frame, payload);
    return frame;
}

FrameBytes arpReplyFrame()
{
    FrameBytes frame;
    appendEthernet(frame, EtherType::ARP);
    ARPHeader* arp = append<ARPHeader>(frame);
    arp->setHardwareType(ARPHardwareType::Ethernet);
    arp->setProtocolType(EtherType::IPv4);
    // The two lengths describe the address fields appended below: 6 bytes for a MAC address, 4 for
    // an IPv4 address.
    arp->setHardwareAddressLength(6);
    arp->setProtocolAddressLength(4);
    arp->setOpcode(ARPOpcode::Reply);
    ARPIPv4ReplyFields* fields = append<ARPIPv4ReplyFields>(frame);
    fields->setSourceHardwareAddress(kHostA);
    fields->setSourceProtocolAddress(ip4_t{10, 0, 0, 1});
    fields->setDestinationHardwareAddress(kHostB);
    fields->setDestinationProtocolAddress(ip4_t{10, 0, 0, 2});
    return frame;
}

FrameBytes erspanFrame()
{
    const FrameBytes inner = innerFrame(ip4_t{10, 0, 0, 5});
    // The 4 stands for the sequence number, which is appended as a separate word behind the GRE
    // header and is not part of sizeof(GREHeader).
    const size_t greLength = sizeof(GREHeader) + 4 + sizeof(ERSPANHeader) + inner.size();
    FrameBytes frame;
    appendEthernet(frame, EtherType::IPv4);
    const size_t ipOffset = appendIPv4(frame, ProtocolType::GRE, ip4_t{172, 16, 0, 1},
                                       ip4_t{172, 16, 0, 2}, greLength);
    // The header object is constructed inside the frame's own bytes. All its setters must run
    // before the next append, which may move the storage and leave gre dangling.
    GREHeader* gre = new (append<GREHeader>(frame)) GREHeader; // flags word zeroed
    // This flag announces the sequence number word. Without it a dissector would take those four
    // bytes for the start of the ERSPAN header.
    gre->setSeqNumPresent(true);
    gre->setProtocolType(uint16_t(EtherType::ERSPAN));
    *append<NetworkByteOrder<uint32_t>>(frame) = 0x01020304u; // sequence number
    ERSPANHeader* erspan = new (append<ERSPANHeader>(frame)) ERSPANHeader;
    erspan->setVersion(1);
    erspan->setVLAN(321);
    erspan->setPriority(6);
    // The value needs more than 8 bits (0x2A5 is 677), so it also checks the part of the field
    // that lies in the neighbouring byte.
    erspan->setSessionID(0x2A5);
    erspan->setEncapsulationType(2); // 802.1Q: tells the order of the two bits
    erspan->setIndex(0x54321);
    appendBytes(frame, inner);
    fillIPv4Checksum(frame, ipOffset);
    return frame;
}

FrameBytes erspan3Frame()
{
    const FrameBytes inner = innerFrame(ip4_t{10, 0, 0, 7});
    const size_t greLength = sizeof(GREHeader) + 4 + sizeof(ERSPAN3Header) + inner.size();
    FrameBytes frame;
    appendEthernet(frame, EtherType::IPv4);
    const size_t ipOffset = appendIPv4(frame, ProtocolType::GRE, ip4_t{172, 16, 0, 3},
                                       ip4_t{172, 16, 0, 4}, greLength);
    GREHeader* gre = new (append<GREHeader>(frame)) GREHeader;
    gre->setSeqNumPresent(true);
    // The GRE protocol type tells the two ERSPAN layouts apart: 0x22EB here, 0x88BE in
    // erspanFrame. The version field differs as well, with 2 standing for Type III and 1 for Type
    // II.
    gre->setProtocolType(0x22EB);
    *append<NetworkByteOrder<uint32_t>>(frame) = 42u; // sequence number
    ERSPAN3Header* erspan = new (append<ERSPAN3Header>(frame)) ERSPAN3Header;
    erspan->setVersion(2);
    erspan->setVLAN(0x9AB);
    erspan->setPriority(3);
    erspan->setBSO(1);
    erspan->setTruncated(true);
    erspan->setSessionID(0x1C3);
    erspan->setTimestamp(0xA0B0C0D0u);
    erspan->setSGT(0x4321);
    erspan->setEthernetPDU(true);
    erspan->setFrameType(0);
    erspan->setHardwareID(0x25);
    erspan->setEgress(true);
    erspan->setGranularity(2);
    // With the flag clear the mirrored frame starts right behind this header. If it were set, a
    // dissector would take the first bytes of the mirrored frame for the subheader.
    erspan->setSubheaderPresent(false);
    appendBytes(frame, inner);
    fillIPv4Checksum(frame, ipOffset);
    return frame;
}

FrameBytes hpermFrame()
{
    const FrameBytes inner = innerFrame(ip4_t{10, 0, 0, 6});
    FrameBytes frame;
    appendEthernet(frame, EtherType::IPv4);
    // The outer IPv4 payload is 8 bytes of UDP header, 12 of HPERMHeader and 47 of mirrored frame,
    // 67 in all. The UDP call below adds its own 8 and so gets only the other two parts.
    const size_t ipOffset = appendIPv4(frame, ProtocolType::UDP, ip4_t{192, 0, 2, 10},
                                       ip4_t{192, 0, 2, 20}, 8 + 12 + inner.size());
    appendUDP(frame, 7932, 7932, 12 + inner.size());
    HPERMHeader* erm = new (append<HPERMHeader>(frame)) HPERMHeader;
    erm->setPriorityCode(4);
    erm->setVLAN(0x7AB);
    appendBytes(frame, inner);
    fillIPv4Checksum(frame, ipOffset);
    return frame;
}

FrameBytes vxlanFrame()
{
    const FrameBytes inner = innerFrame(ip4_t{10, 0, 0, 7});
    FrameBytes frame;
    appendEthernet(frame, EtherType::IPv4);
    const size_t ipOffset = appendIPv4(frame, ProtocolType::UDP, ip4_t{192, 0, 2, 30},
                                       ip4_t{192, 0, 2, 40}, 8 + 8 + inner.size());
    appendUDP(frame, 51000, 4789, 8 + inner.size());
    VXLANHeader* vxlan = new (append<VXLANHeader>(frame)) VXLANHeader;
    vxlan->setVNIValid(true);
    // The three bytes C0, FF and EE all differ, so a wrong byte order would change the decoded
    // number.
    vxlan->setVNI(0xC0FFEE);
    appendBytes(frame, inner);
    fillIPv4Checksum(frame, ipOffset);
    return frame;
}

/// Geneve with two options (8 and 12 bytes) around an IPv4 packet; C set, as
/// the second option is critical.
FrameBytes geneveFrame()
{
    const FrameBytes inner = innerFrame(ip4_t{10, 0, 0, 8});
    // The mirrored frame loses its Ethernet header here, 47 - 14 = 33 bytes, because this tunnel
    // carries a bare IPv4 packet. The inner checksum stays valid, as it covers only the IP header.
    const FrameBytes packet(inner.begin() + sizeof(MACHeader), inner.end());
    // The fourth byte of each option counts data words without the option's own 4-byte header: 1
    // gives 4 + 4 = 8 bytes, 2 gives 4 + 8 = 12. The type 0x85 has its top bit set, which marks
    // the option as critical.
    const FrameBytes options = {0x01, 0x08, 0x01, 0x01, 0xAA, 0xBB, 0xCC, 0xDD,  // 1 word
                                0xFF, 0xFF, 0x85, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}; // 2 words
    FrameBytes frame;
    appendEthernet(frame, EtherType::IPv4);
    const size_t length = sizeof(GeneveHeader) + options.size() + packet.size();
    const size_t ipOffset = appendIPv4(frame, ProtocolType::UDP, ip4_t{192, 0, 2, 50},
                                       ip4_t{192, 0, 2, 60}, 8 + length);
    appendUDP(frame, 52000, 6081, length);
    GeneveHeader* geneve = new (append<GeneveHeader>(frame)) GeneveHeader;
    geneve->setVersion(0);
    // The field counts 4-byte words and leaves out the fixed header: 20 bytes of options give 5.
    // The option bytes must therefore stay a multiple of 4.
    geneve->setOptionLength(static_cast<uint8_t>(options.size() / 4));
    geneve->setOAM(false);
    geneve->setCritical(true);
    // This names what follows the options. It has to be IPv4 since the packet has no link layer.
    geneve->setProtocolType(uint16_t(EtherType::IPv4));
    geneve->setVNI(0x00ABCD);
    appendBytes(frame, options);
    appendBytes(frame, packet);
    fillIPv4Checksum(frame, ipOffset);
    return frame;
}

// These are the fields tshark is asked to print. A field that a test compares must be listed here
// too.
const std::vector<std::string> kFields = {
    "vlan.id",          "vlan.priority",       "vlan.etype",        "ip.src",
    "ip.dst",           "ip.proto",            "ip.len",            "ip.checksum.status",
    "udp.srcport",      "udp.dstport",         "udp.length",        "ipv6.src",
    "ipv6.dst",         "ipv6.tclass",         "ipv6.flow",         "ipv6.plen",
    "ipv6.nxt",         "arp.opcode",          "arp.src.hw_mac",    "arp.src.proto_ipv4",
    "arp.dst.hw_mac",   "arp.dst.proto_ipv4",  "gre.proto",         "gre.flags.sequence_number",
    "gre.sequence_number", "erspan.version",   "erspan.vlan",       "erspan.cos",
    "erspan.spanid",    "erspan.index",        "erspan.encap",        "hp_erm.priority",   "hp_erm.vlan",
    "eth.src",          "eth.dst",             "vxlan.flag_i",      "vxlan.vni",
    "geneve.version",   "geneve.flags.oam",    "geneve.flags.critical", "geneve.proto_type",
    "geneve.vni",       "geneve.option.class", "geneve.option.type", "geneve.option.length",
    "erspan.bso",       "erspan.truncated",    "erspan.timestamp",  "erspan.sgt",
    "erspan.p",         "erspan.ft",           "erspan.hw",         "erspan.direction",
    "erspan.gra",       "erspan.o"};

using Decoded = NerlinTest::TsharkFrame;

std::vector<Decoded> decode(const std::string& path)
{
    // Checksum verification is switched on explicitly, since the tests expect a status of 1 for a
    // good checksum. The second option binds UDP port 7932 to the hp_erm dissector; VXLAN and
    // Geneve get no such binding and are recognised by their ports.
    return NerlinTest::tsharkFields(path, kFields,
                                    "-o ip.check_checksum:TRUE -d udp.port==7932,hp_erm");
}

class DissectorCrossCheck : public ::testing::Test
{
protected:
    // GoogleTest calls this once before the first test of the suite, so a single tshark run
    // decodes all frames and the tests share the result through the static members.
    static void SetUpTestSuite()
    {
        // A missing tshark leaves s_Available false, and SetUp then skips each test instead of
        // failing it.
        if (NerlinTest::runShell("command -v tshark").status != 0)
            return;
        s_Available = true;
        NerlinTest::TempDir dir;
        std::vector<Packet> packets;
        // The position in this list is the index the tests use, from 0 for the tagged frame to 7
        // for ERSPAN Type III. A new frame belongs at the end, and the count in SetUp must grow
        // with it.
        for (const FrameBytes& frame :
             {taggedUDPFrame(), ipv6UDPFrame(), arpReplyFrame(), erspanFrame(), hpermFrame(),
              vxlanFrame(), geneveFrame(), erspan3Frame()}) {
            Packet packet;
            packet.seconds = 1700000000;
            packet.bytes = frame;
            packets.push_back(packet);
        }
        const std::string path = dir.file("crosscheck.pcap");
        NerlinTest::writePcap(path, packets);
        // The file is decoded while dir is still in scope; the tests work only on the decoded
        // fields.
        s_Frames = decode(path);
    }
    void SetUp() override
    {
        if (!s_Available)
            GTEST_SKIP() << "tshark is not installed";
        // A fatal failure in SetUp keeps the test body from running, so the fixed indexes below
        // cannot reach past the end when tshark returns fewer frames.
        ASSERT_EQ(s_Frames.size(), 8u);
    }
    static bool s_Available;
    static std::vector<Decoded> s_Frames;
};
bool DissectorCrossCheck::s_Available = false;
std::vector<Decoded> DissectorCrossCheck::s_Frames;

TEST_F(DissectorCrossCheck, TaggedIPv4UDP)
{
    Decoded f = s_Frames[0];
    EXPECT_EQ(f["eth.src"], "52:54:00:12:34:56");
    EXPECT_EQ(f["eth.dst"], "00:1b:21:0a:4f:5c");
    EXPECT_EQ(f["vlan.id"], "1234");
    EXPECT_EQ(f["vlan.priority"], "5");
    EXPECT_EQ(f["vlan.etype"], "0x0800");
    EXPECT_EQ(f["ip.src"], "192.0.2.1");
    EXPECT_EQ(f["ip.dst"], "198.51.100.7");
    EXPECT_EQ(f["ip.proto"], "17");
    // 20 bytes of IPv4 header, 8 of UDP header and 6 of payload. The tag lies outside the IP
    // packet and is not counted.
    EXPECT_EQ(f["ip.len"], "34");
    EXPECT_EQ(f["ip.checksum.status"], "1"); // good
    EXPECT_EQ(f["udp.srcport"], "40001");
    EXPECT_EQ(f["udp.dstport"], "9999");
    EXPECT_EQ(f["udp.length"], "14");
}

TEST_F(DissectorCrossCheck, IPv6UDP)
{
    Decoded f = s_Frames[1];
    EXPECT_EQ(f["ipv6.src"], "2001:db8::1");
    // The address was set as eight 16-bit groups; the text form drops leading zeros and shortens
    // the run of zero groups to "::".
    EXPECT_EQ(f["ipv6.dst"], "fe80::21b:21ff:fe0a:4f5c");
    EXPECT_EQ(f["ipv6.tclass"], "0x000000b8");
    EXPECT_EQ(f["ipv6.flow"], "0x0abcde");
    EXPECT_EQ(f["ipv6.plen"], "12");
    EXPECT_EQ(f["ipv6.nxt"], "17");
    EXPECT_EQ(f["udp.srcport"], "5353");
    EXPECT_EQ(f["udp.dstport"], "12345");
    // This frame has no tag, and a field that does not occur comes back as an empty string.
    EXPECT_EQ(f["vlan.id"], "");
}

TEST_F(DissectorCrossCheck, ARPReply)
{
    Decoded f = s_Frames[2];
    // Opcode 2 is the ARP reply.
    EXPECT_EQ(f["arp.opcode"], "2");
    EXPECT_EQ(f["arp.src.hw_mac"], "52:54:00:12:34:56");
    EXPECT_EQ(f["arp.src.proto_ipv4"], "10.0.0.1");
    EXPECT_EQ(f["arp.dst.hw_mac"], "00:1b:21:0a:4f:5c");
    EXPECT_EQ(f["arp.dst.proto_ipv4"], "10.0.0.2");
}

TEST_F(DissectorCrossCheck, GREWithSequenceAndERSPANTypeTwo)
{
    Decoded f = s_Frames[3];
    EXPECT_EQ(f["ip.src"], "172.16.0.1,10.0.0.5"); // outer, then the mirrored frame's
    EXPECT_EQ(f["ip.dst"], "172.16.0.2,10.9.9.9");
    // A field that occurs in both layers comes back as one comma-separated value, outer first: 47
    // is GRE, 17 the UDP of the mirrored frame.
    EXPECT_EQ(f["ip.proto"], "47,17");
    EXPECT_EQ(f["ip.checksum.status"], "1,1");
    EXPECT_EQ(f["gre.proto"], "0x88be");
    EXPECT_EQ(f["gre.flags.sequence_number"], "1");
    // 0x01020304 in decimal. Stored in the wrong byte order it would read 67305985.
    EXPECT_EQ(f["gre.sequence_number"], "16909060");
    EXPECT_EQ(f["erspan.version"], "1");
    EXPECT_EQ(f["erspan.vlan"], "321");
    EXPECT_EQ(f["erspan.cos"], "6");
    EXPECT_EQ(f["erspan.spanid"], "677");
    // 0x54321 in decimal, a value that needs 19 of the field's 20 bits.
    EXPECT_EQ(f["erspan.index"], "344865");
    EXPECT_EQ(f["erspan.encap"], "2");
    // The ports have a single value because the outer packet carries GRE, so the only UDP header
    // is the mirrored one.
    EXPECT_EQ(f["udp.srcport"], "1111");
    EXPECT_EQ(f["udp.dstport"], "2222");
}

TEST_F(DissectorCrossCheck, UDPWithHPERMPayload)
{
    Decoded f = s_Frames[4];
    EXPECT_EQ(f["udp.srcport"], "7932,1111");
    EXPECT_EQ(f["udp.dstport"], "7932,2222");
    EXPECT_EQ(f["hp_erm.priority"], "4");
    // 0x7AB in decimal.
    EXPECT_EQ(f["hp_erm.vlan"], "1963");
    EXPECT_EQ(f["ip.src"], "192.0.2.10,10.0.0.6");
    EXPECT_EQ(f["ip.checksum.status"], "1,1");
    // Two equal addresses are expected, as appendEthernet wrote both the outer and the mirrored
    // header.
    EXPECT_EQ(f["eth.src"], "52:54:00:12:34:56,52:54:00:12:34:56");
}
TEST_F(DissectorCrossCheck, UDPWithVXLANHeader)
{
    Decoded f = s_Frames[5];
    EXPECT_EQ(f["udp.srcport"], "51000,1111");
    EXPECT_EQ(f["udp.dstport"], "4789,2222");
    EXPECT_EQ(f["vxlan.flag_i"], "1");
    // 0xC0FFEE in decimal.
    EXPECT_EQ(f["vxlan.vni"], "12648430");
    EXPECT_EQ(f["ip.src"], "192.0.2.30,10.0.0.7");
    EXPECT_EQ(f["ip.checksum.status"], "1,1");
}

TEST_F(DissectorCrossCheck, UDPWithGeneveOptionsAndIPPayload)
{
    Decoded f = s_Frames[6];
    EXPECT_EQ(f["udp.dstport"], "6081,2222");
    EXPECT_EQ(f["geneve.version"], "0");
    EXPECT_EQ(f["geneve.flags.oam"], "0");
    EXPECT_EQ(f["geneve.flags.critical"], "1");
    EXPECT_EQ(f["geneve.proto_type"], "0x0800");
    // The leading zero byte of the VNI must survive: a field shifted by one byte would not read
    // 0x00abcd.
    EXPECT_EQ(f["geneve.vni"], "0x00abcd");
    // The options as the option length gave them: 20 bytes in all.
    EXPECT_EQ(f["geneve.option.class"], "0x0108,0xffff");
    EXPECT_EQ(f["geneve.option.type"], "0x01,0x85");
    // The first number is the length of all options, followed by each option with its 4-byte
    // header: 8 + 12 = 20.
    EXPECT_EQ(f["geneve.option.length"], "20,8,12");
    // The IPv4 packet right behind the options, without a link layer.
    EXPECT_EQ(f["ip.src"], "192.0.2.50,10.0.0.8");
    // One address only: a second one would mean that the inner packet was decoded as an Ethernet
    // frame.
    EXPECT_EQ(f["eth.src"], "52:54:00:12:34:56");
    EXPECT_EQ(f["ip.checksum.status"], "1,1");
}


TEST_F(DissectorCrossCheck, GREWithSequenceAndERSPANTypeThree)
{
    Decoded f = s_Frames[7];
    EXPECT_EQ(f["ip.src"], "172.16.0.3,10.0.0.7");
    EXPECT_EQ(f["ip.proto"], "47,17");
    EXPECT_EQ(f["ip.checksum.status"], "1,1");
    EXPECT_EQ(f["gre.proto"], "0x22eb");
    EXPECT_EQ(f["gre.sequence_number"], "42");
    EXPECT_EQ(f["erspan.version"], "2");
    // Expected values are built from the same constants that erspan3Frame sets, since tshark
    // prints these fields in decimal.
    EXPECT_EQ(f["erspan.vlan"], std::to_string(0x9AB));
    EXPECT_EQ(f["erspan.cos"], "3");
    EXPECT_EQ(f["erspan.bso"], "1");
    EXPECT_EQ(f["erspan.truncated"], "1");
    EXPECT_EQ(f["erspan.spanid"], std::to_string(0x1C3));
    // The top bit of this timestamp is set, so it must come back as the unsigned 2695938256; a
    // signed reading would be negative.
    EXPECT_EQ(f["erspan.timestamp"], std::to_string(0xA0B0C0D0u));
    EXPECT_EQ(f["erspan.sgt"], std::to_string(0x4321));
    EXPECT_EQ(f["erspan.p"], "1");
    EXPECT_EQ(f["erspan.ft"], "0");
    EXPECT_EQ(f["erspan.hw"], std::to_string(0x25));
    // 1 stands for egress, matching setEgress(true).
    EXPECT_EQ(f["erspan.direction"], "1");
    EXPECT_EQ(f["erspan.gra"], "2");
    EXPECT_EQ(f["erspan.o"], "0");
    EXPECT_EQ(f["udp.srcport"], "1111");
    EXPECT_EQ(f["udp.dstport"], "2222");
}
} // namespace

// ERSPAN type III decapsulation of single records held in a real ring
// buffer: the worked layouts of both frame types (an Ethernet frame, an IP
// packet given a synthetic Ethernet header), with and without the GRE
// sequence number, the platform subheader, tag insertion (none into a frame
// that kept its tag), every truncation point and every way a record is left
// alone.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/erspan3-processor.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Nerlin::CommonBuffer;
using Nerlin::ERSPAN3Processor;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
/// A ring buffer whose records start at odd addresses (a 29-byte header and
/// an odd-sized record in front), so that every overlay is read unaligned.
class ERSPAN3Records : public ::testing::Test
{
protected:
    ERSPAN3Records() : m_Buffer(1 << 16, false) { pushRecord(m_Buffer, FrameBytes(3, 0xEE)); }

    /// Peels a fresh record of `bytes` and returns it; `peeled` says what
    /// peel answered.
    PacketInfo* process(const FrameBytes& bytes, bool insertTag, bool* peeled = nullptr,
                        int linkType = 1, uint32_t originalLength = 0)
    {
        PacketInfo* record = pushRecord(m_Buffer, bytes, linkType, originalLength);
        EXPECT_NE(record, nullptr);
        const ERSPAN3Processor processor(m_Service, m_Buffer, insertTag);
        const Nerlin::Decapsulator& decapsulator = processor;
        const bool result = decapsulator.peel(record);
        if (peeled)
            *peeled = result;
        return record;
    }

    /// Expects a fresh record of `bytes` to come out byte for byte as it
    /// went in, and peel to say so.
    void expectUnchanged(const FrameBytes& bytes, bool insertTag, int linkType = 1)
    {
        PacketInfo* reference = pushRecord(m_Buffer, bytes, linkType);
        bool peeled = true;
        PacketInfo* record = process(bytes, insertTag, &peeled, linkType);
        EXPECT_FALSE(peeled);
        EXPECT_EQ(recordImage(record), recordImage(reference));
    }

    boost::asio::io_service m_Service;
    CommonBuffer m_Buffer;
};

OuterLayout outerIPv4(unsigned ihl = 5, bool dot1q = false)
{
    OuterLayout outer;
    outer.ihl = ihl;
    outer.dot1q = dot1q;
    return outer;
}

OuterLayout outerIPv6(bool dot1q = false)
{
    OuterLayout outer;
    outer.ipv6 = true;
    outer.dot1q = dot1q;
    return outer;
}

ERSPAN3Layout withOuter(OuterLayout outer, uint16_t greFlags = GRE_SEQUENCE_PRESENT,
                        bool subheader = false)
{
    ERSPAN3Layout layout;
    layout.outer = outer;
    layout.greFlags = greFlags;
    layout.subheader = subheader;
    return layout;
}

/// What an FT 2 record becomes: zero addresses, [the tag,] the EtherType,
/// the packet.
FrameBytes synthetic(const FrameBytes& packet, uint16_t etherType, bool tag, uint8_t priority,
                     uint16_t vlan)
{
    FrameBytes frame(12, 0x00);
    frame.push_back(static_cast<unsigned char>(etherType >> 8));
    frame.push_back(static_cast<unsigned char>(etherType));
    frame.insert(frame.end(), packet.begin(), packet.end());
    return tag ? insertTag(frame, priority, vlan) : frame;
}

/// The IP packet of a built frame: everything behind its Ethernet header.
FrameBytes ipPacketOf(const FrameBytes& frame)
{
    return FrameBytes(frame.begin() + ETHERNET_HEADER_LENGTH, frame.end());
}

/// An IPv4 / UDP packet of `length` (at least 28) bytes.
FrameBytes ipv4Packet(unsigned seed, size_t length)
{
    UDPLayout udp;
    udp.ip.identification = static_cast<uint16_t>(seed);
    udp.sourcePort = static_cast<uint16_t>(1000 + seed);
    udp.destinationPort = 2000;
    FrameBytes payload(length - IPV4_HEADER_LENGTH - UDP_HEADER_LENGTH);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(seed * 131 + i * 7);
    return ipPacketOf(buildUDP(udp, payload));
}

FrameBytes ipv6Packet(size_t payload)
{
    UDPLayout udp;
    udp.ip.ipv6 = true;
    udp.sourcePort = 4000;
    udp.destinationPort = 4001;
    return ipPacketOf(buildUDP(udp, FrameBytes(payload, 0x6B)));
}

struct DecapCase
{
    const char* name;
    ERSPAN3Layout layout;
    size_t innerOffset; // where the mirrored frame or packet starts, by hand
};

std::vector<DecapCase> decapCases()
{
    ERSPAN3Layout extremes = withOuter(outerIPv4());
    extremes.vlan = 4095;
    extremes.cos = 7;
    ERSPAN3Layout quiet = withOuter(outerIPv4());
    // Every field that is not read at its other value.
    quiet.vlan = 0;
    quiet.cos = 0;
    quiet.sgt = 0;
    quiet.timestamp = 0;
    quiet.ethernetPDU = false;
    quiet.hardwareID = 0;
    quiet.egress = false;
    quiet.granularity = 0;
    quiet.session = 0;
    quiet.bso = 3;
    quiet.truncated = true;
    return {
        // Ethernet 14 + IPv4 20 + GRE 4 + sequence 4 = ERSPAN III at 42,
        // 12 bytes, the frame at 54.
        {"IPv4", withOuter(outerIPv4()), 54},
        {"IPv4Subheader", withOuter(outerIPv4(), 0x1000, true), 62},
        {"IPv4ChecksumAndSequence", withOuter(outerIPv4(), 0x9000), 58},
        {"IPv4KeyAndSequence", withOuter(outerIPv4(), 0x3000), 58},
        {"IPv4ChecksumKeySequenceSubheader", withOuter(outerIPv4(), 0xB000, true), 70},
        {"IPv4IHL6", withOuter(outerIPv4(6)), 58},
        {"IPv4IHL15", withOuter(outerIPv4(15)), 94},
        {"OuterDot1Q", withOuter(outerIPv4(5, true)), 58},
        {"OuterIPv6", withOuter(outerIPv6()), 74},
        {"OuterIPv6Subheader", withOuter(outerIPv6(), 0x1000, true), 82},
        {"OuterDot1QIPv6", withOuter(outerIPv6(true)), 78},
        {"OuterDot1QIPv6Subheader", withOuter(outerIPv6(true), 0x1000, true), 86},
        // Without the sequence number (switches leave it out): the header
        // 4 bytes earlier.
        {"IPv4NoSequence", withOuter(outerIPv4(), 0x0000), 50},
        {"IPv4ChecksumNoSequence", withOuter(outerIPv4(), 0x8000), 54},
        {"IPv4KeyNoSequenceSubheader", withOuter(outerIPv4(), 0x2000, true), 62},
        {"OuterDot1QIPv6NoSequence", withOuter(outerIPv6(true), 0x0000), 74},
        {"HighestVLANAndCoS", extremes, 54},
        {"OtherFieldsAtTheirOtherValues", quiet, 54},
    };
}

class ERSPAN3Decapsulation : public ERSPAN3Records,
                             public ::testing::WithParamInterface<DecapCase>
{
};

TEST_P(ERSPAN3Decapsulation, FrameTypeZeroLeavesTheMirroredFrame)
{
    const DecapCase& c = GetParam();
    ASSERT_EQ(erspan3InnerOffset(c.layout), c.innerOffset);
    const FrameBytes inner = makeFrame(9, 64);
    const FrameBytes frame = buildERSPAN3(c.layout, inner);
    ASSERT_EQ(frame.size(), c.innerOffset + 64);

    for (const bool tag : {false, true}) {
        SCOPED_TRACE(tag ? "tag inserted" : "no tag");
        bool peeled = false;
        PacketInfo* record = process(frame, tag, &peeled, 1, 1500);
        EXPECT_TRUE(peeled);
        const FrameBytes expected = tag ? insertTag(inner, c.layout.cos, c.layout.vlan) : inner;
        EXPECT_EQ(packetBytes(record), expected);
        EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), expected.size());
        EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(),
                  1500 - c.innerOffset + expected.size() - 64);
        EXPECT_EQ(record->getLinkType(), 1);
        EXPECT_EQ(record->getAllocatedSize(), sizeof(PacketInfo) + frame.size());
        EXPECT_EQ(record->getPCAPHeader()->getTimestamp(), Nerlin::Time(1000, 2000));
    }
}

TEST_P(ERSPAN3Decapsulation, FrameTypeTwoGetsASyntheticEthernetHeader)
{
    const DecapCase& c = GetParam();
    ERSPAN3Layout layout = c.layout;
    layout.frameType = ERSPAN_FRAME_TYPE_IP;
    layout.ethernetPDU = false;
    const struct
    {
        const char* name;
        FrameBytes packet;
        uint16_t etherType;
    } packets[] = {{"IPv4", ipv4Packet(10, 50), ETHERTYPE_IPV4},
                   {"IPv6", ipv6Packet(21), ETHERTYPE_IPV6}};
    for (const auto& p : packets) {
        const FrameBytes frame = buildERSPAN3(layout, p.packet);
        ASSERT_EQ(frame.size(), c.innerOffset + p.packet.size());
        for (const bool tag : {false, true}) {
            SCOPED_TRACE(std::string(p.name) + (tag ? ", tag inserted" : ", no tag"));
            bool peeled = false;
            PacketInfo* record = process(frame, tag, &peeled, 1, 1500);
            EXPECT_TRUE(peeled);
            const FrameBytes expected = synthetic(p.packet, p.etherType, tag, c.layout.cos,
                                                  c.layout.vlan);
            EXPECT_EQ(packetBytes(record), expected);
            EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), expected.size());
            EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(),
                      1500 - frame.size() + expected.size());
            EXPECT_EQ(record->getLinkType(), 1);
            EXPECT_EQ(record->getAllocatedSize(), sizeof(PacketInfo) + frame.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ERSPAN3Decapsulation, ::testing::ValuesIn(decapCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ERSPAN3Records, WorkedExampleBytes)
{
    // Outer IPv4 (IHL 5), GRE flags 0x1000, VLAN 100 / CoS 5. The Ethernet
    // frame: bytes 12-15 become 0x81 0x00 and the tag control word 0xA064
    // (priority 5, canonical 0, VLAN 100). The IP packet: two zero
    // addresses, the same tag, EtherType 0x0800, then the packet.
    const ERSPAN3Layout layout = withOuter(outerIPv4());
    const FrameBytes inner = makeFrame(1, 64);
    const FrameBytes frame = buildERSPAN3(layout, inner);
    ASSERT_EQ(frame.size(), 118u);
    const FrameBytes out = packetBytes(process(frame, true));
    ASSERT_EQ(out.size(), 68u);
    EXPECT_EQ(FrameBytes(out.begin(), out.begin() + 12),
              FrameBytes(inner.begin(), inner.begin() + 12));
    EXPECT_EQ(FrameBytes(out.begin() + 12, out.begin() + 16), (FrameBytes{0x81, 0x00, 0xA0, 0x64}));
    EXPECT_EQ(FrameBytes(out.begin() + 16, out.end()), FrameBytes(inner.begin() + 12, inner.end()));

    ERSPAN3Layout ip = layout;
    ip.frameType = ERSPAN_FRAME_TYPE_IP;
    const FrameBytes packet = ipv4Packet(1, 50);
    const FrameBytes tagged = packetBytes(process(buildERSPAN3(ip, packet), true));
    ASSERT_EQ(tagged.size(), 18 + 50u);
    EXPECT_EQ(FrameBytes(tagged.begin(), tagged.begin() + 18),
              (FrameBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x00, 0xA0, 0x64, 0x08, 0x00}));
    EXPECT_EQ(FrameBytes(tagged.begin() + 18, tagged.end()), packet);
    const FrameBytes plain = packetBytes(process(buildERSPAN3(ip, packet), false));
    EXPECT_EQ(FrameBytes(plain.begin(), plain.begin() + 14),
              (FrameBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00}));
    EXPECT_EQ(FrameBytes(plain.begin() + 14, plain.end()), packet);
}

TEST_F(ERSPAN3Records, AFrameThatKeptItsTagGetsNoSecondOne)
{
    // Type III has no "tag preserved in frame" (the bits where type II says
    // so are the bad/short/oversized flags, whatever they say): the frame's
    // own EtherType tells. Only 802.1Q and 802.1ad open a tag.
    const struct
    {
        uint16_t etherType;
        bool tagged;
    } cases[] = {{0x8100, true}, {0x88A8, true}, {0x9100, false}, {0x0800, false}};
    for (const auto& c : cases) {
        FrameBytes inner = makeFrame(2, 64, c.etherType);
        inner[14] = 0x21; // its own tag: priority 1, VLAN 300, then IPv4
        inner[15] = 0x2C;
        inner[16] = 0x08;
        inner[17] = 0x00;
        for (const uint16_t greFlags : {0x1000, 0x0000}) {
            for (uint8_t bso = 0; bso < 4; ++bso) {
                SCOPED_TRACE("EtherType " + std::to_string(c.etherType) + ", GRE flags " +
                             std::to_string(greFlags) + ", BSO " + std::to_string(bso));
                ERSPAN3Layout layout = withOuter(outerIPv4(), greFlags);
                layout.bso = bso;
                layout.vlan = 300;
                layout.cos = 6;
                const FrameBytes frame = buildERSPAN3(layout, inner);
                bool peeled = false;
                const FrameBytes out = packetBytes(process(frame, true, &peeled));
                EXPECT_TRUE(peeled);
                EXPECT_EQ(out, c.tagged ? inner : insertTag(inner, 6, 300));
                EXPECT_EQ(packetBytes(process(frame, false)), inner);
            }
        }
    }
    // Fewer than 14 bytes have no EtherType to tell: the tag goes in.
    const FrameBytes source = makeFrame(3, 64, 0x8100);
    const FrameBytes thirteen(source.begin(), source.begin() + 13);
    const ERSPAN3Layout layout = withOuter(outerIPv4());
    EXPECT_EQ(packetBytes(process(buildERSPAN3(layout, thirteen), true)),
              insertTag(thirteen, layout.cos, layout.vlan));
}

/// A frame whose IP packet is followed by bytes that are not part of it, or
/// whose IP length field says something else than the bytes do.
struct PacketEndCase
{
    const char* name;
    ERSPAN3Layout layout;
    size_t trailing; // bytes appended behind the IP packet
    int ipLength;    // the IP length field, -1: as built
    size_t result;   // the record then holds this many bytes behind the
                     // ERSPAN headers; 0: the record is left unchanged
};

ERSPAN3Layout ipFrameType(ERSPAN3Layout layout)
{
    layout.frameType = ERSPAN_FRAME_TYPE_IP;
    return layout;
}

class ERSPAN3PacketEnd : public ERSPAN3Records,
                         public ::testing::WithParamInterface<PacketEndCase>
{
};

TEST_P(ERSPAN3PacketEnd, TheMirroredTrafficEndsWithTheOuterPacket)
{
    const PacketEndCase& c = GetParam();
    const size_t innerOffset = erspan3InnerOffset(c.layout);
    const bool ip = c.layout.frameType == ERSPAN_FRAME_TYPE_IP;
    const FrameBytes inner = ip ? ipv4Packet(8, 64) : makeFrame(8, 64);
    FrameBytes frame = buildERSPAN3(c.layout, inner);
    const size_t wire = frame.size() + c.trailing;
    for (size_t i = 0; i < c.trailing; ++i)
        frame.push_back(static_cast<unsigned char>(0xF0 + i));
    if (c.ipLength >= 0)
        setIPLength(frame, c.layout.outer, static_cast<uint16_t>(c.ipLength));

    for (const bool tag : {false, true}) {
        SCOPED_TRACE(tag ? "tag inserted" : "no tag");
        if (c.result == 0) {
            expectUnchanged(frame, tag);
            continue;
        }
        PacketInfo* record = process(frame, tag, nullptr, 1, static_cast<uint32_t>(wire));
        const FrameBytes kept(frame.begin() + static_cast<long>(innerOffset),
                              frame.begin() + static_cast<long>(innerOffset + c.result));
        const FrameBytes expected =
            ip ? synthetic(kept, ETHERTYPE_IPV4, tag, c.layout.cos, c.layout.vlan)
               : (tag ? insertTag(kept, c.layout.cos, c.layout.vlan) : kept);
        EXPECT_EQ(packetBytes(record), expected);
        EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(),
                  wire - frame.size() + expected.size());
    }
}

// IPv4 outer packet: 20 + GRE 8 + ERSPAN III 12 [+ 8] + 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, ERSPAN3PacketEnd,
    ::testing::Values(
        PacketEndCase{"FrameCheckSequence", withOuter(outerIPv4()), 4, -1, 64},
        PacketEndCase{"IPPacketAndIPv6Trailer", ipFrameType(withOuter(outerIPv6(true))), 7, -1, 64},
        PacketEndCase{"EndsInsideTheFrame", withOuter(outerIPv4()), 0, 20 + 8 + 12 + 30, 30},
        PacketEndCase{"EndsInsideTheIPPacket", ipFrameType(withOuter(outerIPv4(), 0x1000, true)), 4,
                      20 + 8 + 12 + 8 + 21, 21},
        // A packet that ends before the mirrored traffic is not ERSPAN III.
        PacketEndCase{"EndsInTheERSPANHeader", withOuter(outerIPv4()), 4, 20 + 8 + 11, 0},
        PacketEndCase{"EndsInTheSubheader", withOuter(outerIPv4(), 0x1000, true), 4,
                      20 + 8 + 12 + 7, 0},
        PacketEndCase{"EndsWhereTheFrameStarts", withOuter(outerIPv4()), 4, 20 + 8 + 12, 0},
        PacketEndCase{"EndsWhereTheIPPacketStarts", ipFrameType(withOuter(outerIPv6())), 4,
                      8 + 12, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct LayoutCase
{
    const char* name;
    ERSPAN3Layout layout;
};

class ERSPAN3Truncation : public ERSPAN3Records, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(ERSPAN3Truncation, ACaptureEndingInsideTheHeadersIsLeftUnchanged)
{
    // Every cut from nothing up to the first byte of the mirrored traffic,
    // for both frame types, with the lengths in the record saying so.
    for (const uint8_t frameType : {ERSPAN_FRAME_TYPE_ETHERNET, ERSPAN_FRAME_TYPE_IP}) {
        ERSPAN3Layout layout = GetParam().layout;
        layout.frameType = frameType;
        const FrameBytes frame = buildERSPAN3(
            layout, frameType == ERSPAN_FRAME_TYPE_IP ? ipv4Packet(4, 64) : makeFrame(4, 64));
        const size_t innerOffset = erspan3InnerOffset(layout);
        for (size_t cut = 0; cut <= innerOffset; ++cut) {
            SCOPED_TRACE("frame type " + std::to_string(frameType) + ", captured " +
                         std::to_string(cut) + " of " + std::to_string(frame.size()));
            const FrameBytes truncated(frame.begin(), frame.begin() + static_cast<long>(cut));
            expectUnchanged(truncated, false);
            expectUnchanged(truncated, true);
        }
        // One byte more is decapsulated.
        const FrameBytes oneByte(frame.begin(), frame.begin() + static_cast<long>(innerOffset + 1));
        bool peeled = false;
        process(oneByte, false, &peeled);
        EXPECT_TRUE(peeled);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ERSPAN3Truncation,
    ::testing::Values(LayoutCase{"IPv4", withOuter(outerIPv4())},
                      LayoutCase{"IPv4IHL6AllGREOptionsSubheader",
                                 withOuter(outerIPv4(6), 0xB000, true)},
                      LayoutCase{"Dot1QIPv6Subheader", withOuter(outerIPv6(true), 0x1000, true)},
                      LayoutCase{"IPv4NoSequence", withOuter(outerIPv4(), 0x0000)},
                      LayoutCase{"IPv6KeyNoSequenceSubheader",
                                 withOuter(outerIPv6(), 0x2000, true)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ERSPAN3Records, ShortMirroredTraffic)
{
    const ERSPAN3Layout layout = withOuter(outerIPv4());
    const FrameBytes source = makeFrame(3, 14);
    const FrameBytes twelve(source.begin(), source.begin() + 12);
    EXPECT_EQ(packetBytes(process(buildERSPAN3(layout, twelve), true)),
              insertTag(twelve, layout.cos, layout.vlan));
    for (size_t size = 1; size < 12; ++size) {
        SCOPED_TRACE("mirrored frame of " + std::to_string(size) + " bytes");
        const FrameBytes inner(twelve.begin(), twelve.begin() + static_cast<long>(size));
        // No room for a tag behind the addresses; without one it moves.
        expectUnchanged(buildERSPAN3(layout, inner), true);
        EXPECT_EQ(packetBytes(process(buildERSPAN3(layout, inner), false)), inner);
    }
    // An IP packet of one byte still tells its version.
    const FrameBytes version = {0x45};
    EXPECT_EQ(packetBytes(process(buildERSPAN3(ipFrameType(layout), version), true)),
              synthetic(version, ETHERTYPE_IPV4, true, layout.cos, layout.vlan));
    // Nothing behind the headers: nothing to leave.
    for (const bool tag : {false, true}) {
        expectUnchanged(buildERSPAN3(layout, {}), tag);
        expectUnchanged(buildERSPAN3(ipFrameType(layout), {}), tag);
        ERSPAN3Layout subheader = withOuter(outerIPv6(), 0x1000, true);
        expectUnchanged(buildERSPAN3(subheader, {}), tag);
    }
}

/// Frames that are not ERSPAN III traffic this processor takes apart.
struct NotERSPAN3Case
{
    std::string name;
    FrameBytes frame;
};

std::vector<NotERSPAN3Case> notERSPAN3Cases()
{
    const FrameBytes frame = makeFrame(5, 64);
    auto with = [](void (*edit)(ERSPAN3Layout&)) {
        ERSPAN3Layout layout = withOuter(outerIPv4());
        edit(layout);
        return layout;
    };
    std::vector<NotERSPAN3Case> cases = {
        {"Version1", buildERSPAN3(with([](ERSPAN3Layout& l) { l.version = 1; }), frame)},
        {"Version3", buildERSPAN3(with([](ERSPAN3Layout& l) { l.version = 3; }), frame)},
        {"Version0", buildERSPAN3(with([](ERSPAN3Layout& l) { l.version = 0; }), frame)},
        {"GRERoutingPresent",
         buildERSPAN3(with([](ERSPAN3Layout& l) { l.greFlags = 0x5000; }), frame)},
        {"GREProtocolERSPANII",
         buildERSPAN3(with([](ERSPAN3Layout& l) { l.greProtocol = 0x88BE; }), frame)},
        {"GREProtocolTransparentEthernet",
         buildERSPAN3(with([](ERSPAN3Layout& l) { l.greProtocol = 0x6558; }), frame)},
        {"IPPacketOfVersion5",
         buildERSPAN3(with([](ERSPAN3Layout& l) { l.frameType = ERSPAN_FRAME_TYPE_IP; }),
                      FrameBytes{0x55, 0x00, 0x00, 0x14})},
        {"IPPacketOfVersion0",
         buildERSPAN3(with([](ERSPAN3Layout& l) { l.frameType = ERSPAN_FRAME_TYPE_IP; }),
                      FrameBytes(30, 0x00))},
        // A type II packet in type III's GRE protocol: version 1.
        {"ERSPANIIHeader", [] {
             ERSPANLayout l;
             l.greProtocol = GRE_PROTOCOL_ERSPAN_III;
             return buildERSPAN(l, makeFrame(5, 64));
         }()},
        {"ERSPANIIItself", buildERSPAN(ERSPANLayout(), frame)},
        {"ERSPANI", buildERSPAN1(ERSPAN1Layout(), frame)},
        {"GRETEB", buildGRETEB(GRETEBLayout(), frame)},
    };
    // Frame types other than an Ethernet frame or an IP packet: markers,
    // reserved values.
    for (const uint8_t type : {1, 3, 4, 16, 31}) {
        ERSPAN3Layout layout = withOuter(outerIPv4());
        layout.frameType = type;
        cases.push_back({"FrameType" + std::to_string(type), buildERSPAN3(layout, frame)});
    }
    {
        // UDP instead of GRE, and a non-IP outer frame.
        FrameBytes udp = buildERSPAN3(withOuter(outerIPv4()), frame);
        udp[23] = 17;
        cases.push_back({"UDPInsteadOfGRE", udp});
        FrameBytes arp = buildERSPAN3(withOuter(outerIPv4()), frame);
        arp[12] = 0x08;
        arp[13] = 0x06;
        cases.push_back({"OuterEtherTypeARP", arp});
    }
    return cases;
}

class NotERSPAN3 : public ERSPAN3Records, public ::testing::WithParamInterface<NotERSPAN3Case>
{
};

TEST_P(NotERSPAN3, IsLeftUnchanged)
{
    expectUnchanged(GetParam().frame, false);
    expectUnchanged(GetParam().frame, true);
}

INSTANTIATE_TEST_SUITE_P(Frames, NotERSPAN3, ::testing::ValuesIn(notERSPAN3Cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ERSPAN3Records, OnlyEthernetRecordsAreExamined)
{
    const FrameBytes frame = buildERSPAN3(withOuter(outerIPv4()), makeFrame(6, 64));
    for (int linkType : {0, 12, 101, 113, 228, -1}) {
        SCOPED_TRACE("link type " + std::to_string(linkType));
        expectUnchanged(frame, false, linkType);
        expectUnchanged(frame, true, linkType);
    }
}

TEST_F(ERSPAN3Records, ARecordWhoseLengthExceedsItsAllocationIsNotTouched)
{
    const FrameBytes frame = buildERSPAN3(withOuter(outerIPv4()), makeFrame(6, 64));
    PacketInfo* record = pushRecord(m_Buffer, frame);
    record->getPCAPHeader()->setCapturedLength(static_cast<unsigned>(frame.size() + 1));
    const FrameBytes before = recordImage(record);
    ERSPAN3Processor processor(m_Service, m_Buffer, true);
    processor.processImpl(record);
    EXPECT_EQ(recordImage(record), before);
}

TEST_F(ERSPAN3Records, ABurstIsRewrittenRecordByRecordAndHandedOnWhole)
{
    // Frame type 0, plain traffic, frame type 2, type II: one burst.
    ERSPAN3Layout ip = withOuter(outerIPv6());
    ip.frameType = ERSPAN_FRAME_TYPE_IP;
    const FrameBytes frame = makeFrame(14, 70);
    const FrameBytes packet = ipv4Packet(15, 40);
    const FrameBytes plain = makeFrame(16, 60);
    const FrameBytes typeII = buildERSPAN(ERSPANLayout(), frame);
    const ERSPAN3Layout ethernet = withOuter(outerIPv4(), 0x1000, true);
    PacketInfo* first = pushRecord(m_Buffer, buildERSPAN3(ethernet, frame));
    pushRecord(m_Buffer, plain);
    pushRecord(m_Buffer, buildERSPAN3(ip, packet));
    pushRecord(m_Buffer, typeII);

    ERSPAN3Processor processor(m_Service, m_Buffer, false);
    processor.process(first, 4);
    const FrameBytes expected[] = {frame, plain, synthetic(packet, ETHERTYPE_IPV4, false, 0, 0),
                                   typeII};
    PacketInfo* record = first;
    for (size_t i = 0; i < 4; ++i, record = m_Buffer.next(record)) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(packetBytes(record), expected[i]);
    }
}
} // namespace

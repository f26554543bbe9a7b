// Geneve decapsulation of single records held in a real ring buffer: the
// worked layouts with no, one and several options, Ethernet frames and IP
// packets as the payload, the ports, where the payload ends, Geneve around
// VXLAN, and every way a record is left alone.

#include "encap-frames.hpp"
#include "test-support.hpp"
#include "udp-tunnel-records.hpp"

#include <nerlin/geneve-processor.hpp>
#include <nerlin/vxlan-processor.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Nerlin::CommonBuffer;
using Nerlin::GeneveProcessor;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
constexpr unsigned long PORT = GeneveProcessor::DEFAULT_PORT;

using GeneveRecords = UDPTunnelRecords<GeneveProcessor>;

OuterLayout outer(bool ipv6 = false, bool dot1q = false, unsigned ihl = 5)
{
    OuterLayout layout;
    layout.ipv6 = ipv6;
    layout.dot1q = dot1q;
    layout.ihl = ihl;
    return layout;
}

GeneveOption option(uint16_t optionClass, uint8_t type, size_t dataLength)
{
    GeneveOption result;
    result.optionClass = optionClass;
    result.type = type;
    result.data.resize(dataLength);
    for (size_t i = 0; i < dataLength; ++i)
        result.data[i] = static_cast<unsigned char>(0xC0 + i);
    return result;
}

/// Geneve of `outer` with `options`, carrying an Ethernet frame.
GeneveLayout geneve(const OuterLayout& outerLayout, std::vector<GeneveOption> options = {},
                    uint16_t sourcePort = 50000, uint16_t destinationPort = 6081)
{
    GeneveLayout layout;
    layout.outer = outerLayout;
    layout.options = std::move(options);
    layout.sourcePort = sourcePort;
    layout.destinationPort = destinationPort;
    return layout;
}

/// One option of 4 data bytes (8 in all), three of 0, 4 and 124 data bytes
/// (140), two that fill the 63 words the length field can give (252).
std::vector<GeneveOption> oneOption() { return {option(0x0103, 0x01, 4)}; }
std::vector<GeneveOption> severalOptions()
{
    return {option(0x0000, 0x10, 0), option(0xFFFF, 0x7F, 4), option(0x0108, 0x02, 124)};
}
std::vector<GeneveOption> longestOptions()
{
    return {option(0x0103, 0x03, 124), option(0x0103, 0x04, 120)};
}

struct DecapCase
{
    const char* name;
    GeneveLayout layout;
    size_t udpOffset;   // where the UDP header starts, by hand
    size_t innerOffset; // where the payload starts, by hand
};

std::vector<DecapCase> decapCases()
{
    GeneveLayout reserved = geneve(outer(), oneOption());
    reserved.reservedFlags = 0x3F;
    reserved.reserved = 0xFF;
    reserved.vni = 0xFFFFFF;
    reserved.options[0].flags = 7;
    // The critical bit of an option's type without C in the base header:
    // C alone says whether a critical option is present.
    GeneveLayout criticalType = geneve(outer(), {option(0x0103, 0x80 | 0x11, 4)});
    return {
        // Ethernet 14 + IPv4 20 = UDP at 34, Geneve at 42, options at 50.
        {"IPv4NoOptions", geneve(outer()), 34, 50},
        {"IPv4OneOption", geneve(outer(), oneOption()), 34, 58},
        {"IPv4SeveralOptions", geneve(outer(), severalOptions()), 34, 190},
        {"IPv4LongestOptions", geneve(outer(), longestOptions()), 34, 302},
        {"FromThePort", geneve(outer(), oneOption(), 6081, 50000), 34, 58},
        {"IPv4IHL6OneOption", geneve(outer(false, false, 6), oneOption()), 38, 62},
        {"IPv4IHL15SeveralOptions", geneve(outer(false, false, 15), severalOptions()), 74, 230},
        {"OuterDot1QNoOptions", geneve(outer(false, true)), 38, 54},
        {"OuterDot1QSeveralOptions", geneve(outer(false, true), severalOptions()), 38, 194},
        {"OuterIPv6NoOptions", geneve(outer(true)), 54, 70},
        {"OuterIPv6OneOption", geneve(outer(true), oneOption()), 54, 78},
        {"OuterDot1QIPv6SeveralOptions", geneve(outer(true, true), severalOptions()), 58, 214},
        {"ReservedBitsSet", reserved, 34, 58},
        {"CriticalOptionTypeWithoutC", criticalType, 34, 58},
    };
}

class GeneveDecapsulation : public GeneveRecords,
                            public ::testing::WithParamInterface<DecapCase>
{
};

TEST_P(GeneveDecapsulation, LeavesTheCarriedFrame)
{
    const DecapCase& c = GetParam();
    ASSERT_EQ(geneveInnerOffset(c.layout), c.innerOffset);
    const FrameBytes inner = makeFrame(11, 64);
    const FrameBytes frame = buildGeneve(c.layout, inner);
    ASSERT_EQ(frame.size(), c.innerOffset + 64);
    // The headers are where the table says: UDP ports, then the option
    // length in words and the protocol type.
    ASSERT_EQ(frame[c.udpOffset + 2] << 8 | frame[c.udpOffset + 3], c.layout.destinationPort);
    ASSERT_EQ(4u * (frame[c.udpOffset + 8] & 0x3F), c.innerOffset - c.udpOffset - 16);
    ASSERT_EQ(frame[c.udpOffset + 10] << 8 | frame[c.udpOffset + 11], 0x6558);

    bool peeled = false;
    PacketInfo* record = process(frame, PORT, 0, &peeled);
    EXPECT_TRUE(peeled);
    EXPECT_EQ(packetBytes(record), inner);
    EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), 64u);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), 64u);
    EXPECT_EQ(record->getLinkType(), 1);
    EXPECT_EQ(record->getAllocatedSize(), sizeof(PacketInfo) + frame.size());
    EXPECT_EQ(record->getPCAPHeader()->getTimestamp(), Nerlin::Time(1000, 2000));
}

TEST_P(GeneveDecapsulation, GivesAnIPPayloadASyntheticEthernetHeader)
{
    // The same layouts carrying an IPv4 or an IPv6 packet: it comes out
    // behind zero addresses and the EtherType of its version.
    const DecapCase& c = GetParam();
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6 payload" : "IPv4 payload");
        const uint16_t etherType = ipv6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4;
        UDPLayout udp;
        udp.ip.ipv6 = ipv6;
        const FrameBytes mirrored = buildUDP(udp, FrameBytes(33, 0x77));
        const FrameBytes packet(mirrored.begin() + ETHERNET_HEADER_LENGTH, mirrored.end());
        GeneveLayout layout = c.layout;
        layout.protocol = etherType;
        const FrameBytes frame = buildGeneve(layout, packet);

        PacketInfo* record = process(frame, PORT, static_cast<uint32_t>(frame.size() + 100));
        FrameBytes expected(12, 0);
        expected.push_back(static_cast<unsigned char>(etherType >> 8));
        expected.push_back(static_cast<unsigned char>(etherType & 0xFF));
        expected.insert(expected.end(), packet.begin(), packet.end());
        EXPECT_EQ(packetBytes(record), expected);
        EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), packet.size() + 14);
        // The wire length keeps what the capture cut off.
        EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), packet.size() + 14 + 100);
        EXPECT_EQ(record->getLinkType(), 1);
        EXPECT_EQ(record->getAllocatedSize(), sizeof(PacketInfo) + frame.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GeneveDecapsulation, ::testing::ValuesIn(decapCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GeneveRecords, WorkedExampleLengths)
{
    // One option: 122 bytes captured of 1522 on the wire, both lengths drop
    // by 58. No tag is ever inserted.
    const FrameBytes inner = makeFrame(1, 64);
    const FrameBytes frame = buildGeneve(geneve(outer(), oneOption()), inner);
    ASSERT_EQ(frame.size(), 122u);
    PacketInfo* record = process(frame, PORT, 1522);
    EXPECT_EQ(packetBytes(record), inner);
    EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), 64u);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), 1464u);
}

struct PortCase
{
    const char* name;
    unsigned long configured;
    uint16_t sourcePort;
    uint16_t destinationPort;
    bool peeled;
};

class GenevePorts : public GeneveRecords, public ::testing::WithParamInterface<PortCase>
{
};

TEST_P(GenevePorts, MatchTheDestinationOrTheSource)
{
    const PortCase& c = GetParam();
    const FrameBytes inner = makeFrame(3, 60);
    const FrameBytes frame =
        buildGeneve(geneve(outer(), oneOption(), c.sourcePort, c.destinationPort), inner);
    if (!c.peeled) {
        expectUnchanged(frame, c.configured);
        return;
    }
    EXPECT_EQ(packetBytes(process(frame, c.configured)), inner);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GenevePorts,
    ::testing::Values(PortCase{"Destination", 6081, 50000, 6081, true},
                      PortCase{"Source", 6081, 6081, 50000, true},
                      PortCase{"Neither", 6081, 6080, 6082, false},
                      PortCase{"OtherConfiguredPort", 16081, 50000, 16081, true},
                      PortCase{"DefaultPortWithAnotherConfigured", 16081, 6081, 50000, false},
                      // Compared in full: 6081 + 65536 is not 6081.
                      PortCase{"AboveTheHighestPort", 6081 + 65536, 6081, 6081, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GeneveRecords, ACaptureEndingInsideTheHeadersOrOptionsIsLeftUnchanged)
{
    for (const GeneveLayout& layout :
         {geneve(outer()), geneve(outer(true, true), severalOptions()),
          geneve(outer(false, true, 7), oneOption())}) {
        for (const uint16_t protocol : {GENEVE_PROTOCOL_ETHERNET, ETHERTYPE_IPV4}) {
            GeneveLayout carrying = layout;
            carrying.protocol = protocol;
            const FrameBytes frame = buildGeneve(carrying, makeFrame(6, 64));
            const size_t innerOffset = geneveInnerOffset(carrying);
            for (size_t cut = 0; cut <= innerOffset; ++cut) {
                SCOPED_TRACE("captured " + std::to_string(cut) + " of " +
                             std::to_string(frame.size()));
                expectUnchanged(FrameBytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
            }
        }
    }
}

/// A Geneve frame whose IP packet, UDP datagram or option length says it
/// ends elsewhere than the bytes do.
struct PacketEndCase
{
    const char* name;
    GeneveLayout layout;
    uint16_t protocol;
    size_t trailing;  // bytes appended behind the IP packet
    int ipLength;     // the IP length field, -1: as built
    int udpLength;    // the UDP length field, -1: as built
    int optionLength; // the option length field in words, -1: as built
    size_t result;    // bytes from the payload's start on that the record then
                      // holds (behind the synthetic header of an IP payload);
                      // 0: the record is left unchanged
};

class GenevePacketEnd : public GeneveRecords,
                        public ::testing::WithParamInterface<PacketEndCase>
{
};

TEST_P(GenevePacketEnd, ThePayloadEndsWithTheDatagram)
{
    const PacketEndCase& c = GetParam();
    GeneveLayout layout = c.layout;
    layout.protocol = c.protocol;
    const size_t udpOffset = outerLength(layout.outer);
    FrameBytes frame = buildGeneve(layout, makeFrame(9, 64));
    if (c.ipLength >= 0)
        setIPLength(frame, layout.outer, static_cast<uint16_t>(c.ipLength));
    if (c.udpLength >= 0)
        FrameWriter(frame).patch16(udpOffset + 4, static_cast<unsigned>(c.udpLength));
    if (c.optionLength >= 0)
        frame[udpOffset + 8] = static_cast<unsigned char>((frame[udpOffset + 8] & 0xC0) |
                                                          c.optionLength);
    for (size_t i = 0; i < c.trailing; ++i)
        frame.push_back(static_cast<unsigned char>(0xF0 + i)); // a frame check sequence
    const size_t payloadOffset =
        udpOffset + 16 +
        4 * static_cast<size_t>(c.optionLength >= 0 ? c.optionLength
                                                    : geneveOptionsLength(layout) / 4);

    if (c.result == 0) {
        expectUnchanged(frame);
        return;
    }
    PacketInfo* record = process(frame);
    FrameBytes expected;
    if (c.protocol != GENEVE_PROTOCOL_ETHERNET) {
        expected.assign(12, 0);
        expected.push_back(static_cast<unsigned char>(c.protocol >> 8));
        expected.push_back(static_cast<unsigned char>(c.protocol & 0xFF));
    }
    expected.insert(expected.end(), frame.begin() + static_cast<long>(payloadOffset),
                    frame.begin() + static_cast<long>(payloadOffset + c.result));
    EXPECT_EQ(packetBytes(record), expected);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), expected.size());
}

// IPv4, one option: 20 + UDP 8 + Geneve 8 + option 8 + payload 64 = 108;
// the datagram is 88.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenevePacketEnd,
    ::testing::Values(
        PacketEndCase{"FrameCheckSequence", geneve(outer(), oneOption()),
                      GENEVE_PROTOCOL_ETHERNET, 4, -1, -1, -1, 64},
        PacketEndCase{"IPPayloadFrameCheckSequence", geneve(outer(true, true), oneOption()),
                      ETHERTYPE_IPV6, 4, -1, -1, -1, 64},
        PacketEndCase{"UDPLengthInsideThePayload", geneve(outer(), oneOption()),
                      GENEVE_PROTOCOL_ETHERNET, 4, -1, 8 + 16 + 30, -1, 30},
        PacketEndCase{"UDPLengthInsideAnIPPayload", geneve(outer(), oneOption()), ETHERTYPE_IPV4,
                      0, -1, 8 + 16 + 30, -1, 30},
        PacketEndCase{"UDPLengthBeyondTheIPPacket", geneve(outer(), oneOption()),
                      GENEVE_PROTOCOL_ETHERNET, 4, -1, 2000, -1, 64},
        PacketEndCase{"UDPLengthZero", geneve(outer(true), oneOption()),
                      GENEVE_PROTOCOL_ETHERNET, 4, -1, 0, -1, 64},
        PacketEndCase{"IPAndUDPLengthZero", geneve(outer(), oneOption()),
                      GENEVE_PROTOCOL_ETHERNET, 4, 0, 0, -1, 68},
        // Fewer option words than written: the payload starts earlier.
        PacketEndCase{"OptionLengthShorterThanTheOptions", geneve(outer(), severalOptions()),
                      GENEVE_PROTOCOL_ETHERNET, 0, -1, -1, 1, 200},
        // Options that end outside the packet or the capture: not Geneve
        // that can be taken apart.
        PacketEndCase{"OptionsEndBehindTheIPPacket", geneve(outer(), oneOption()),
                      GENEVE_PROTOCOL_ETHERNET, 200, -1, -1, 63, 0},
        PacketEndCase{"OptionsEndBehindTheDatagram", geneve(outer(), oneOption()),
                      GENEVE_PROTOCOL_ETHERNET, 0, -1, 8 + 8 + 4, -1, 0},
        PacketEndCase{"OptionsEndBehindTheCapture", geneve(outer(), oneOption()),
                      GENEVE_PROTOCOL_ETHERNET, 0, 0, 0, 63, 0},
        PacketEndCase{"IPPayloadOptionsEndBehindTheCapture", geneve(outer(true), oneOption()),
                      ETHERTYPE_IPV6, 0, 0, 0, 63, 0},
        // Ending right behind the options: there is no payload.
        PacketEndCase{"DatagramEndsWithTheOptions", geneve(outer(), oneOption()),
                      GENEVE_PROTOCOL_ETHERNET, 0, -1, 8 + 16, -1, 0},
        PacketEndCase{"IPPacketEndsWithTheOptions", geneve(outer(), oneOption()), ETHERTYPE_IPV4,
                      4, 20 + 8 + 16, -1, -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

/// What makes a Geneve frame (IPv4, IHL 5, one option: Geneve at 42) one
/// that passes unchanged.
struct NotGeneveCase
{
    const char* name;
    void (*edit)(GeneveLayout& layout);
};

TEST_F(GeneveRecords, IsLeftUnchangedWhenItCannotBeTakenApart)
{
    const NotGeneveCase cases[] = {
        {"Version1", [](GeneveLayout& l) { l.version = 1; }},
        {"Version3", [](GeneveLayout& l) { l.version = 3; }},
        // A critical option is present, and none is known here.
        {"CriticalFlag", [](GeneveLayout& l) { l.critical = true; }},
        {"CriticalFlagAndOption",
         [](GeneveLayout& l) { l.critical = true, l.options[0].type |= GENEVE_OPTION_CRITICAL; }},
        {"CriticalFlagWithoutOptions",
         [](GeneveLayout& l) { l.critical = true, l.options.clear(); }},
        {"CriticalFlagIPPayload",
         [](GeneveLayout& l) { l.critical = true, l.protocol = ETHERTYPE_IPV6; }},
        // A control message between the tunnel's endpoints, not mirrored
        // traffic: its payload is never to be forwarded.
        {"OAMFlag", [](GeneveLayout& l) { l.oam = true; }},
        {"OAMFlagWithoutOptions", [](GeneveLayout& l) { l.oam = true, l.options.clear(); }},
        // Protocol types other than Ethernet, IPv4 and IPv6.
        {"ARP", [](GeneveLayout& l) { l.protocol = ETHERTYPE_ARP; }},
        {"MPLS", [](GeneveLayout& l) { l.protocol = 0x8847; }},
        {"NetworkServiceHeader", [](GeneveLayout& l) { l.protocol = 0x894F; }},
        {"ProtocolZero", [](GeneveLayout& l) { l.protocol = 0; }},
        {"TaggedEthernetTypeAsProtocol", [](GeneveLayout& l) { l.protocol = ETHERTYPE_DOT1Q; }},
    };
    for (const NotGeneveCase& c : cases) {
        SCOPED_TRACE(c.name);
        GeneveLayout layout = geneve(outer(), oneOption());
        c.edit(layout);
        expectUnchanged(buildGeneve(layout, makeFrame(5, 64)));
    }

    // Not UDP, not IP, or a link type other than Ethernet.
    const FrameBytes frame = buildGeneve(geneve(outer(), oneOption()), makeFrame(5, 64));
    FrameBytes gre = frame;
    gre[23] = 47;
    expectUnchanged(gre);
    FrameBytes arp = frame;
    arp[12] = 0x08, arp[13] = 0x06;
    expectUnchanged(arp);
    for (int linkType : {0, 12, 101, 113, 228, -1, Nerlin::LinkTypeHPERMRaw}) {
        SCOPED_TRACE("link type " + std::to_string(linkType));
        expectUnchanged(frame, PORT, linkType);
    }
}

TEST_F(GeneveRecords, ARecordWhoseLengthExceedsItsAllocationIsNotTouched)
{
    const FrameBytes frame = buildGeneve(geneve(outer(), oneOption()), makeFrame(8, 64));
    PacketInfo* record = pushOdd(frame);
    record->getPCAPHeader()->setCapturedLength(static_cast<unsigned>(frame.size() + 1));
    const FrameBytes before = recordImage(record);
    GeneveProcessor processor(m_Service, m_Buffer, PORT);
    EXPECT_FALSE(processor.peel(record));
    EXPECT_EQ(recordImage(record), before);
}

TEST_F(GeneveRecords, GeneveAroundVXLANComesApartOneLayerAtATime)
{
    // Geneve over IPv6 with options, around VXLAN over IPv4 in a tagged
    // frame, around the mirrored frame: Geneve peels its own layer only;
    // VXLAN then leaves the frame. VXLAN first finds nothing of its own.
    const FrameBytes mirrored = makeFrame(40, 90);
    VXLANLayout vxlan;
    vxlan.outer.dot1q = true;
    const FrameBytes middle = buildVXLAN(vxlan, mirrored);
    const FrameBytes frame = buildGeneve(geneve(outer(true), severalOptions()), middle);

    PacketInfo* record = pushOdd(frame, 1, static_cast<uint32_t>(frame.size() + 10));
    GeneveProcessor genevePeeler(m_Service, m_Buffer, PORT);
    Nerlin::VXLANProcessor vxlanPeeler(m_Service, m_Buffer, Nerlin::VXLANProcessor::DEFAULT_PORT);
    EXPECT_FALSE(vxlanPeeler.peel(record));
    EXPECT_TRUE(genevePeeler.peel(record));
    EXPECT_EQ(packetBytes(record), middle);
    EXPECT_FALSE(genevePeeler.peel(record));
    EXPECT_TRUE(vxlanPeeler.peel(record));
    EXPECT_EQ(packetBytes(record), mirrored);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), mirrored.size() + 10);
    EXPECT_FALSE(genevePeeler.peel(record));
    EXPECT_FALSE(vxlanPeeler.peel(record));
}

TEST_F(GeneveRecords, ABurstPeelsOnlyItsGeneveRecords)
{
    // Through the burst loop: Geneve with an IPv6 packet, plain UDP to the
    // port, Geneve with a frame over IPv6.
    UDPLayout udp6;
    udp6.ip.ipv6 = true;
    const FrameBytes mirrored6 = buildUDP(udp6, FrameBytes(20, 0x66));
    const FrameBytes packet(mirrored6.begin() + ETHERNET_HEADER_LENGTH, mirrored6.end());
    GeneveLayout ipPayload = geneve(outer(), oneOption());
    ipPayload.protocol = ETHERTYPE_IPV6;
    const FrameBytes last = makeFrame(31, 70);
    UDPLayout plain;
    plain.destinationPort = 6081;
    const FrameBytes frames[] = {buildGeneve(ipPayload, packet),
                                 buildUDP(plain, FrameBytes(8, 0x40)), // version 1
                                 buildGeneve(geneve(outer(true)), last)};
    PacketInfo* records[3];
    for (size_t i = 0; i < 3; ++i)
        records[i] = pushRecord(m_Buffer, frames[i]); // one after the other
    GeneveProcessor processor(m_Service, m_Buffer, PORT);
    processor.process(records[0], 3);
    FrameBytes first(12, 0);
    first.push_back(0x86), first.push_back(0xDD);
    first.insert(first.end(), packet.begin(), packet.end());
    EXPECT_EQ(packetBytes(records[0]), first);
    EXPECT_EQ(packetBytes(records[1]), frames[1]);
    EXPECT_EQ(packetBytes(records[2]), last);
    EXPECT_EQ(processor.getPort(), PORT);
}
} // namespace

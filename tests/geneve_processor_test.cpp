// Geneve decapsulation of single records held in a real ring buffer: the
// worked example, the ports, the option length that ends the options where
// the bytes do not, and the Geneve that cannot be taken apart (versions,
// critical options, control messages, protocol types). The rules every
// decapsulator keeps (the layouts with no, one and several options, Ethernet
// frames and IP packets as the payload, cuts at every byte, where the
// payload ends, Geneve around the other encapsulations, other link types,
// bursts) are in the contract suite, decapsulator_contract_test.cpp.

#include "encap-frames.hpp"
#include "test-support.hpp"
#include "udp-tunnel-records.hpp"

#include <nerlin/geneve-processor.hpp>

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

/// One option of 4 data bytes (8 in all), three of 0, 4 and 124 data bytes
/// (140).
std::vector<GeneveOption> oneOption() { return {geneveOption(0x0103, 0x01, 4)}; }
std::vector<GeneveOption> severalOptions()
{
    return {geneveOption(0x0000, 0x10, 0), geneveOption(0xFFFF, 0x7F, 4),
            geneveOption(0x0108, 0x02, 124)};
}

TEST_F(GeneveRecords, WorkedExampleLengths)
{
    // One option: 122 bytes captured of 1522 on the wire, both lengths drop
    // by 58. No tag is ever inserted.
    const FrameBytes inner = makeFrame(1, 64);
    const FrameBytes frame = buildGeneve(geneveLayout(outer(), oneOption()), inner);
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
        buildGeneve(geneveLayout(outer(), oneOption(), c.sourcePort, c.destinationPort), inner);
    EXPECT_EQ(GeneveProcessor(m_Service, m_Buffer, c.configured).getPort(), c.configured);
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
// the datagram is 88. Where the IP packet and the datagram end is in the
// contract suite; here the option length's part.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenevePacketEnd,
    ::testing::Values(
        // Fewer option words than written: the payload starts earlier.
        PacketEndCase{"OptionLengthShorterThanTheOptions", geneveLayout(outer(), severalOptions()),
                      GENEVE_PROTOCOL_ETHERNET, 0, -1, -1, 1, 200},
        // Options that end outside the packet or the capture: not Geneve
        // that can be taken apart.
        PacketEndCase{"OptionsEndBehindTheIPPacket", geneveLayout(outer(), oneOption()),
                      GENEVE_PROTOCOL_ETHERNET, 200, -1, -1, 63, 0},
        PacketEndCase{"OptionsEndBehindTheCapture", geneveLayout(outer(), oneOption()),
                      GENEVE_PROTOCOL_ETHERNET, 0, 0, 0, 63, 0},
        PacketEndCase{"IPPayloadOptionsEndBehindTheCapture", geneveLayout(outer(true), oneOption()),
                      ETHERTYPE_IPV6, 0, 0, 0, 63, 0}),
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
        GeneveLayout layout = geneveLayout(outer(), oneOption());
        c.edit(layout);
        expectUnchanged(buildGeneve(layout, makeFrame(5, 64)));
    }
    // Not UDP, not IP, or a link type other than Ethernet: in the contract
    // suite.
}
} // namespace

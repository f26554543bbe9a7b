// VXLAN decapsulation of single records held in a real ring buffer: the
// worked example, the ports, and VXLAN headers without the I flag. The rules
// every decapsulator keeps (the layouts, cuts at every byte, where the
// carried frame ends, other link types, bursts) are in the contract suite,
// decapsulator_contract_test.cpp.

#include "encap-frames.hpp"
#include "test-support.hpp"
#include "udp-tunnel-records.hpp"

#include <nerlin/vxlan-processor.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Nerlin::CommonBuffer;
using Nerlin::PacketInfo;
using Nerlin::VXLANProcessor;
using namespace NerlinTest;

namespace
{
constexpr unsigned long PORT = VXLANProcessor::DEFAULT_PORT;

using VXLANRecords = UDPTunnelRecords<VXLANProcessor>;

TEST_F(VXLANRecords, WorkedExampleLengths)
{
    // 114 bytes captured of 1514 on the wire: both lengths drop by 50. No
    // tag is ever inserted, and a frame with a tag of its own keeps it.
    FrameBytes inner = makeFrame(1, 64, 0x8100);
    inner[14] = 0x20, inner[15] = 0x07, inner[16] = 0x08, inner[17] = 0x00;
    const FrameBytes frame = buildVXLAN(udpTunnel<VXLANLayout>(50000, 4789), inner);
    ASSERT_EQ(frame.size(), 114u);
    PacketInfo* record = process(frame, PORT, 1514);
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

class VXLANPorts : public VXLANRecords, public ::testing::WithParamInterface<PortCase>
{
};

TEST_P(VXLANPorts, MatchTheDestinationOrTheSource)
{
    const PortCase& c = GetParam();
    const FrameBytes inner = makeFrame(3, 60);
    const FrameBytes frame =
        buildVXLAN(udpTunnel<VXLANLayout>(c.sourcePort, c.destinationPort), inner);
    EXPECT_EQ(VXLANProcessor(m_Service, m_Buffer, c.configured).getPort(), c.configured);
    if (!c.peeled) {
        expectUnchanged(frame, c.configured);
        return;
    }
    EXPECT_EQ(packetBytes(process(frame, c.configured)), inner);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VXLANPorts,
    ::testing::Values(PortCase{"Destination", 4789, 50000, 4789, true},
                      PortCase{"Source", 4789, 4789, 50000, true},
                      PortCase{"Neither", 4789, 4788, 4790, false},
                      PortCase{"OtherConfiguredPort", 8472, 50000, 8472, true},
                      PortCase{"DefaultPortWithAnotherConfigured", 8472, 50000, 4789, false},
                      // Compared in full: 4789 + 65536 is not 4789.
                      PortCase{"AboveTheHighestPort", 4789 + 65536, 4789, 4789, false},
                      PortCase{"FarAboveTheHighestPort", 1ul << 40, 50000, 4789, false}),
    [](const auto& info) { return std::string(info.param.name); });

/// Byte-level edits of a valid VXLAN frame (IPv4, IHL 5) that make it
/// something else.
struct NotVXLANCase
{
    const char* name;
    void (*edit)(FrameBytes& frame);
};

TEST_F(VXLANRecords, IsLeftUnchangedWhenItIsNotVXLAN)
{
    // Other transports, damaged outer headers and nothing behind the header
    // are in the contract suite.
    const NotVXLANCase cases[] = {
        // Without the I flag there is no VNI: every other flag set.
        {"NoIFlag", [](FrameBytes& f) { f[42] = 0x00; }},
        {"AllFlagsButI", [](FrameBytes& f) { f[42] = 0xF7; }},
    };
    for (const NotVXLANCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBytes frame = buildVXLAN(udpTunnel<VXLANLayout>(50000, 4789), makeFrame(5, 64));
        c.edit(frame);
        expectUnchanged(frame);
    }
}
} // namespace

// VXLAN decapsulation of single records held in a real ring buffer: the
// worked layouts, the ports, where the carried frame ends, and every way a
// record is left alone.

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

VXLANLayout datagram(uint16_t sourcePort, uint16_t destinationPort, bool ipv6 = false,
                     bool dot1q = false, unsigned ihl = 5)
{
    VXLANLayout layout;
    layout.sourcePort = sourcePort;
    layout.destinationPort = destinationPort;
    layout.outer.ipv6 = ipv6;
    layout.outer.dot1q = dot1q;
    layout.outer.ihl = ihl;
    return layout;
}

struct DecapCase
{
    const char* name;
    VXLANLayout layout;
    size_t udpOffset;   // where the UDP header starts, by hand
    size_t innerOffset; // where the carried frame starts, by hand
};

std::vector<DecapCase> decapCases()
{
    // Reserved bits are ignored on receipt, whatever they hold.
    VXLANLayout reserved = datagram(50000, 4789);
    reserved.flags = 0xFF;
    reserved.reserved = 0xFFFFFF;
    reserved.lastReserved = 0xFF;
    reserved.vni = 0xFFFFFF;
    VXLANLayout vniZero = datagram(50000, 4789);
    vniZero.vni = 0;
    return {
        // Ethernet 14 + IPv4 20 = UDP at 34, VXLAN at 42, frame at 50.
        {"ToThePort", datagram(50000, 4789), 34, 50},
        {"FromThePort", datagram(4789, 50000), 34, 50},
        {"BothPorts", datagram(4789, 4789), 34, 50},
        {"IPv4IHL6", datagram(50000, 4789, false, false, 6), 38, 54},
        {"IPv4IHL15", datagram(50000, 4789, false, false, 15), 74, 90},
        {"OuterDot1Q", datagram(50000, 4789, false, true), 38, 54},
        {"OuterDot1QIPv4IHL7", datagram(50000, 4789, false, true, 7), 46, 62},
        {"OuterIPv6", datagram(50000, 4789, true), 54, 70},
        {"OuterDot1QIPv6", datagram(4789, 50000, true, true), 58, 74},
        {"ReservedBitsSet", reserved, 34, 50},
        {"VNIZero", vniZero, 34, 50},
    };
}

class VXLANDecapsulation : public VXLANRecords, public ::testing::WithParamInterface<DecapCase>
{
};

TEST_P(VXLANDecapsulation, LeavesTheCarriedFrame)
{
    const DecapCase& c = GetParam();
    ASSERT_EQ(vxlanInnerOffset(c.layout), c.innerOffset);
    const FrameBytes inner = makeFrame(11, 64);
    const FrameBytes frame = buildVXLAN(c.layout, inner);
    ASSERT_EQ(frame.size(), c.innerOffset + 64);
    // The headers are where the table says: UDP ports, then the I flag.
    ASSERT_EQ(frame[c.udpOffset + 2] << 8 | frame[c.udpOffset + 3], c.layout.destinationPort);
    ASSERT_EQ(frame[c.udpOffset + 8], c.layout.flags);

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

INSTANTIATE_TEST_SUITE_P(Layouts, VXLANDecapsulation, ::testing::ValuesIn(decapCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VXLANRecords, WorkedExampleLengths)
{
    // 114 bytes captured of 1514 on the wire: both lengths drop by 50. No
    // tag is ever inserted, and a frame with a tag of its own keeps it.
    FrameBytes inner = makeFrame(1, 64, 0x8100);
    inner[14] = 0x20, inner[15] = 0x07, inner[16] = 0x08, inner[17] = 0x00;
    const FrameBytes frame = buildVXLAN(datagram(50000, 4789), inner);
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
    const FrameBytes frame = buildVXLAN(datagram(c.sourcePort, c.destinationPort), inner);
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

TEST_F(VXLANRecords, ACaptureEndingInsideTheHeadersIsLeftUnchanged)
{
    for (const VXLANLayout& layout : {datagram(50000, 4789), datagram(4789, 1, true, true),
                                      datagram(50000, 4789, false, true, 9)}) {
        const FrameBytes frame = buildVXLAN(layout, makeFrame(6, 64));
        const size_t innerOffset = vxlanInnerOffset(layout);
        for (size_t cut = 0; cut <= innerOffset; ++cut) {
            SCOPED_TRACE("captured " + std::to_string(cut) + " of " + std::to_string(frame.size()));
            expectUnchanged(FrameBytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
        }
        // One byte of the frame is a frame cut by the snapshot length.
        const FrameBytes oneByte(frame.begin(), frame.begin() + static_cast<long>(innerOffset + 1));
        PacketInfo* record = process(oneByte, PORT, static_cast<uint32_t>(frame.size()));
        EXPECT_EQ(packetBytes(record), FrameBytes(1, frame[innerOffset]));
        EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), 64u);
    }
}

/// A VXLAN frame whose IP packet or UDP datagram says it ends elsewhere
/// than the bytes do.
struct PacketEndCase
{
    const char* name;
    VXLANLayout layout;
    size_t trailing; // bytes appended behind the IP packet
    int ipLength;    // the IP length field, -1: as built
    int udpLength;   // the UDP length field, -1: as built
    size_t result;   // bytes of the frame and what follows that the record
                     // then holds; 0: the record is left unchanged
};

class VXLANPacketEnd : public VXLANRecords, public ::testing::WithParamInterface<PacketEndCase>
{
};

TEST_P(VXLANPacketEnd, TheFrameEndsWithTheDatagram)
{
    const PacketEndCase& c = GetParam();
    const size_t innerOffset = vxlanInnerOffset(c.layout);
    const size_t udpOffset = innerOffset - 16;
    FrameBytes frame = buildVXLAN(c.layout, makeFrame(9, 64));
    if (c.ipLength >= 0)
        setIPLength(frame, c.layout.outer, static_cast<uint16_t>(c.ipLength));
    if (c.udpLength >= 0)
        FrameWriter(frame).patch16(udpOffset + 4, static_cast<unsigned>(c.udpLength));
    for (size_t i = 0; i < c.trailing; ++i)
        frame.push_back(static_cast<unsigned char>(0xF0 + i)); // a frame check sequence
    const FrameBytes behind(frame.begin() + static_cast<long>(innerOffset), frame.end());

    if (c.result == 0) {
        expectUnchanged(frame);
        return;
    }
    PacketInfo* record = process(frame);
    EXPECT_EQ(packetBytes(record),
              FrameBytes(behind.begin(), behind.begin() + static_cast<long>(c.result)));
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), c.result);
}

// IPv4: 20 + UDP 8 + VXLAN 8 + frame 64 = 100; the datagram is 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, VXLANPacketEnd,
    ::testing::Values(
        PacketEndCase{"FrameCheckSequence", datagram(50000, 4789), 4, -1, -1, 64},
        PacketEndCase{"IPv6Trailer", datagram(4789, 1, true, true), 6, -1, -1, 64},
        // The datagram ends before the IP packet: what follows is not its.
        PacketEndCase{"UDPLengthInsideTheFrame", datagram(50000, 4789), 4, -1, 8 + 8 + 40, 40},
        PacketEndCase{"IPv6UDPLengthInsideTheFrame", datagram(50000, 4789, true), 0, -1, 30, 14},
        // A datagram longer than its IP packet ends with the packet.
        PacketEndCase{"UDPLengthBeyondTheIPPacket", datagram(50000, 4789), 4, -1, 1000, 64},
        // Lengths that cannot be the datagram's are not used.
        PacketEndCase{"UDPLengthZero", datagram(50000, 4789), 4, -1, 0, 64},
        PacketEndCase{"UDPLengthBelowItsHeader", datagram(50000, 4789), 4, -1, 7, 64},
        PacketEndCase{"IPv4TotalLengthZero", datagram(50000, 4789), 4, 0, -1, 64},
        PacketEndCase{"IPv4TotalLengthZeroUDPLengthZero", datagram(50000, 4789), 4, 0, 0, 68},
        PacketEndCase{"IPv6PayloadLengthZeroUDPLengthZero", datagram(50000, 4789, true), 4, 0,
                      0, 68},
        // Ending inside the VXLAN header or right behind it: nothing to take.
        PacketEndCase{"IPv4EndsInTheVXLANHeader", datagram(50000, 4789), 4, 20 + 8 + 6, -1, 0},
        PacketEndCase{"UDPEndsInTheVXLANHeader", datagram(50000, 4789), 0, -1, 8 + 7, 0},
        PacketEndCase{"UDPEndsBehindTheVXLANHeader", datagram(50000, 4789), 0, -1, 16, 0}),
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
    const NotVXLANCase cases[] = {
        // Without the I flag there is no VNI: every other flag set.
        {"NoIFlag", [](FrameBytes& f) { f[42] = 0x00; }},
        {"AllFlagsButI", [](FrameBytes& f) { f[42] = 0xF7; }},
        {"GREInsteadOfUDP", [](FrameBytes& f) { f[23] = 47; }},
        {"TCPInsteadOfUDP", [](FrameBytes& f) { f[23] = 6; }},
        {"OuterEtherTypeARP", [](FrameBytes& f) { f[12] = 0x08, f[13] = 0x06; }},
        {"OuterServiceTag", [](FrameBytes& f) { f[12] = 0x88, f[13] = 0xA8; }},
        {"IHLBelowFive", [](FrameBytes& f) { f[14] = 0x44; }},
        {"NothingBehindTheHeader", [](FrameBytes& f) { f.resize(50); }},
    };
    for (const NotVXLANCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBytes frame = buildVXLAN(datagram(50000, 4789), makeFrame(5, 64));
        c.edit(frame);
        expectUnchanged(frame);
    }
}

TEST_F(VXLANRecords, OnlyEthernetRecordsAreExamined)
{
    const FrameBytes frame = buildVXLAN(datagram(50000, 4789), makeFrame(8, 64));
    for (int linkType : {0, 12, 101, 113, 228, -1, Nerlin::LinkTypeHPERMRaw}) {
        SCOPED_TRACE("link type " + std::to_string(linkType));
        expectUnchanged(frame, PORT, linkType);
    }
}

TEST_F(VXLANRecords, ARecordWhoseLengthExceedsItsAllocationIsNotTouched)
{
    const FrameBytes frame = buildVXLAN(datagram(50000, 4789), makeFrame(8, 64));
    PacketInfo* record = pushOdd(frame);
    record->getPCAPHeader()->setCapturedLength(static_cast<unsigned>(frame.size() + 1));
    const FrameBytes before = recordImage(record);
    VXLANProcessor processor(m_Service, m_Buffer, PORT);
    EXPECT_FALSE(processor.peel(record));
    EXPECT_EQ(recordImage(record), before);
}

TEST_F(VXLANRecords, ABurstPeelsOnlyItsVXLANRecords)
{
    // Through the burst loop: VXLAN, plain UDP to the port, VXLAN over IPv6.
    const FrameBytes first = makeFrame(30, 64);
    const FrameBytes last = makeFrame(31, 70);
    UDPLayout plain;
    plain.destinationPort = 4789;
    const FrameBytes frames[] = {buildVXLAN(datagram(50000, 4789), first),
                                 buildUDP(plain, FrameBytes(8, 0)),
                                 buildVXLAN(datagram(50000, 4789, true), last)};
    PacketInfo* records[3];
    for (size_t i = 0; i < 3; ++i)
        records[i] = pushRecord(m_Buffer, frames[i]); // one after the other
    VXLANProcessor processor(m_Service, m_Buffer, PORT);
    processor.process(records[0], 3);
    EXPECT_EQ(packetBytes(records[0]), first);
    EXPECT_EQ(packetBytes(records[1]), frames[1]); // flags 0: no I flag
    EXPECT_EQ(packetBytes(records[2]), last);
    EXPECT_EQ(processor.getPort(), PORT);
}
} // namespace

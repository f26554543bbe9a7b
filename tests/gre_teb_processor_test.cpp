// GRE transparent Ethernet bridging decapsulation of single records held in
// a real ring buffer: the worked layouts with every GRE option, every
// truncation point, the end of the outer packet, and every way a record is
// left alone.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/gre-teb-processor.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Nerlin::CommonBuffer;
using Nerlin::GRETEBProcessor;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
/// A ring buffer whose records start at odd addresses (a 29-byte header and
/// an odd-sized record in front), so that every overlay is read unaligned.
class GRETEBRecords : public ::testing::Test
{
protected:
    GRETEBRecords() : m_Buffer(1 << 16, false) { pushRecord(m_Buffer, FrameBytes(3, 0xEE)); }

    /// Peels a fresh record of `bytes` and returns it; `peeled` says what
    /// peel answered.
    PacketInfo* process(const FrameBytes& bytes, bool* peeled = nullptr, int linkType = 1,
                        uint32_t originalLength = 0)
    {
        PacketInfo* record = pushRecord(m_Buffer, bytes, linkType, originalLength);
        EXPECT_NE(record, nullptr);
        const GRETEBProcessor processor(m_Service, m_Buffer);
        const Nerlin::Decapsulator& decapsulator = processor;
        const bool result = decapsulator.peel(record);
        if (peeled)
            *peeled = result;
        return record;
    }

    void expectUnchanged(const FrameBytes& bytes, int linkType = 1)
    {
        PacketInfo* reference = pushRecord(m_Buffer, bytes, linkType);
        bool peeled = true;
        PacketInfo* record = process(bytes, &peeled, linkType);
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

GRETEBLayout withOuter(OuterLayout outer, uint16_t greFlags = 0x0000)
{
    GRETEBLayout layout;
    layout.outer = outer;
    layout.greFlags = greFlags;
    return layout;
}

struct DecapCase
{
    const char* name;
    GRETEBLayout layout;
    size_t innerOffset; // where the carried frame starts, by hand
};

std::vector<DecapCase> decapCases()
{
    return {
        // Ethernet 14 + IPv4 20 + GRE 4: the frame at 38.
        {"IPv4", withOuter(outerIPv4()), 38},
        {"IPv4Checksum", withOuter(outerIPv4(), 0x8000), 42},
        {"IPv4Key", withOuter(outerIPv4(), 0x2000), 42},
        {"IPv4Sequence", withOuter(outerIPv4(), 0x1000), 42},
        {"IPv4ChecksumAndKey", withOuter(outerIPv4(), 0xA000), 46},
        {"IPv4KeyAndSequence", withOuter(outerIPv4(), 0x3000), 46},
        {"IPv4ChecksumKeySequence", withOuter(outerIPv4(), 0xB000), 50},
        {"IPv4IHL6", withOuter(outerIPv4(6)), 42},
        {"IPv4IHL15Key", withOuter(outerIPv4(15), 0x2000), 82},
        {"OuterDot1Q", withOuter(outerIPv4(5, true)), 42},
        {"OuterIPv6", withOuter(outerIPv6()), 58},
        {"OuterIPv6Key", withOuter(outerIPv6(), 0x2000), 62},
        {"OuterDot1QIPv6ChecksumKeySequence", withOuter(outerIPv6(true), 0xB000), 74},
        // The recursion control and the strict source route bits of RFC
        // 1701 change nothing of the layout.
        {"IPv4RecursionAndStrictRoute", withOuter(outerIPv4(), 0x0F00), 38},
    };
}

class GRETEBDecapsulation : public GRETEBRecords, public ::testing::WithParamInterface<DecapCase>
{
};

TEST_P(GRETEBDecapsulation, LeavesTheCarriedFrame)
{
    const DecapCase& c = GetParam();
    ASSERT_EQ(greTEBInnerOffset(c.layout), c.innerOffset);
    // A frame with a tag of its own keeps it; none is added.
    FrameBytes tagged = makeFrame(9, 68, 0x8100);
    tagged[14] = 0x20;
    tagged[15] = 0x07;
    tagged[16] = 0x08;
    tagged[17] = 0x00;
    for (const FrameBytes& inner : {makeFrame(9, 64), tagged}) {
        const FrameBytes frame = buildGRETEB(c.layout, inner);
        ASSERT_EQ(frame.size(), c.innerOffset + inner.size());
        bool peeled = false;
        PacketInfo* record = process(frame, &peeled, 1, 1500);
        EXPECT_TRUE(peeled);
        EXPECT_EQ(packetBytes(record), inner);
        EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), inner.size());
        EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), 1500 - c.innerOffset);
        EXPECT_EQ(record->getLinkType(), 1);
        EXPECT_EQ(record->getAllocatedSize(), sizeof(PacketInfo) + frame.size());
        EXPECT_EQ(record->getPCAPHeader()->getTimestamp(), Nerlin::Time(1000, 2000));
    }
}

TEST_P(GRETEBDecapsulation, ACaptureEndingInsideTheHeadersIsLeftUnchanged)
{
    const DecapCase& c = GetParam();
    const FrameBytes frame = buildGRETEB(c.layout, makeFrame(4, 64));
    for (size_t cut = 0; cut <= c.innerOffset; ++cut) {
        SCOPED_TRACE("captured " + std::to_string(cut) + " of " + std::to_string(frame.size()));
        expectUnchanged(FrameBytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
    }
    // From the first byte of the frame on, what was captured of it moves.
    const FrameBytes oneByte(frame.begin(), frame.begin() + static_cast<long>(c.innerOffset + 1));
    EXPECT_EQ(packetBytes(process(oneByte)), FrameBytes(1, frame[c.innerOffset]));
}

INSTANTIATE_TEST_SUITE_P(Layouts, GRETEBDecapsulation, ::testing::ValuesIn(decapCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GRETEBRecords, WorkedExampleBytes)
{
    // Ethernet / IPv4 / GRE 0x2000 with key 0x0A0B0C0D / a 64-byte frame: 106
    // bytes, the GRE header at 34, the key at 38, the frame at 42.
    const FrameBytes inner = makeFrame(1, 64);
    const FrameBytes frame = buildGRETEB(withOuter(outerIPv4(), 0x2000), inner);
    ASSERT_EQ(frame.size(), 106u);
    EXPECT_EQ(FrameBytes(frame.begin() + 34, frame.begin() + 42),
              (FrameBytes{0x20, 0x00, 0x65, 0x58, 0x0A, 0x0B, 0x0C, 0x0D}));
    PacketInfo* record = process(frame, nullptr, 1, 1514);
    EXPECT_EQ(packetBytes(record), inner);
    EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), 64u);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), 1514u - 42);
}

/// The end of the outer IP packet bounds the carried frame.
struct PacketEndCase
{
    const char* name;
    OuterLayout outer;
    size_t trailing; // bytes appended behind the IP packet
    int ipLength;    // the IP length field, -1: as built
    size_t result;   // bytes of the frame left; 0: the record is left unchanged
};

class GRETEBPacketEnd : public GRETEBRecords, public ::testing::WithParamInterface<PacketEndCase>
{
};

TEST_P(GRETEBPacketEnd, TheCarriedFrameEndsWithTheOuterPacket)
{
    const PacketEndCase& c = GetParam();
    const GRETEBLayout layout = withOuter(c.outer, 0x2000);
    const size_t innerOffset = greTEBInnerOffset(layout);
    const FrameBytes inner = makeFrame(8, 64);
    FrameBytes frame = buildGRETEB(layout, inner);
    const size_t wire = frame.size() + c.trailing;
    for (size_t i = 0; i < c.trailing; ++i)
        frame.push_back(static_cast<unsigned char>(0xF0 + i));
    if (c.ipLength >= 0)
        setIPLength(frame, c.outer, static_cast<uint16_t>(c.ipLength));
    if (c.result == 0) {
        expectUnchanged(frame);
        return;
    }
    PacketInfo* record = process(frame, nullptr, 1, static_cast<uint32_t>(wire));
    const FrameBytes expected(frame.begin() + static_cast<long>(innerOffset),
                              frame.begin() + static_cast<long>(innerOffset + c.result));
    EXPECT_EQ(packetBytes(record), expected);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), wire - frame.size() + expected.size());
}

// IPv4 outer packet: 20 + GRE 8 + 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, GRETEBPacketEnd,
    ::testing::Values(PacketEndCase{"IPv4FrameCheckSequence", outerIPv4(), 4, -1, 64},
                      PacketEndCase{"Dot1QIPv6Trailer", outerIPv6(true), 7, -1, 64},
                      PacketEndCase{"IPv4EndsInsideTheFrame", outerIPv4(), 0, 20 + 8 + 30, 30},
                      PacketEndCase{"IPv6EndsInsideTheFrame", outerIPv6(), 2, 8 + 14, 14},
                      PacketEndCase{"IPv4TotalLengthZero", outerIPv4(), 4, 0, 68},
                      PacketEndCase{"IPv4EndsInTheKey", outerIPv4(), 4, 20 + 6, 0},
                      PacketEndCase{"IPv4EndsWhereTheFrameStarts", outerIPv4(), 4, 20 + 8, 0},
                      PacketEndCase{"IPv6EndsInTheGREHeader", outerIPv6(), 4, 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

/// Frames that are not transparent Ethernet bridging this processor takes
/// apart.
struct NotTEBCase
{
    const char* name;
    FrameBytes frame;
};

std::vector<NotTEBCase> notTEBCases()
{
    const FrameBytes frame = makeFrame(5, 64);
    auto flags = [&frame](uint16_t greFlags) {
        return buildGRETEB(withOuter(outerIPv4(), greFlags), frame);
    };
    FrameBytes udp = buildGRETEB(withOuter(outerIPv4()), frame);
    udp[23] = 17;
    FrameBytes ipv6UDP = buildGRETEB(withOuter(outerIPv6()), frame);
    ipv6UDP[20] = 17;
    FrameBytes ipInGRE = buildGRETEB(withOuter(outerIPv4()), frame);
    ipInGRE[36] = 0x08;
    ipInGRE[37] = 0x00;
    FrameBytes arp = buildGRETEB(withOuter(outerIPv4()), frame);
    arp[12] = 0x08;
    arp[13] = 0x06;
    return {
        // Routing information would have to be walked.
        {"RoutingPresent", flags(0x4000)},
        {"RoutingAndKey", flags(0x6000)},
        // Version 1 is PPTP's enhanced GRE, versions 2 to 7 are none.
        {"Version1", flags(0x2001)},
        {"Version7", flags(0x0007)},
        {"GREOfIPv4", ipInGRE},
        {"ERSPANII", buildERSPAN(ERSPANLayout(), frame)},
        {"ERSPANI", buildERSPAN1(ERSPAN1Layout(), frame)},
        {"ERSPANIII", buildERSPAN3(ERSPAN3Layout(), frame)},
        {"UDPInsteadOfGRE", udp},
        {"IPv6NextHeaderUDP", ipv6UDP},
        {"OuterEtherTypeARP", arp},
        // Nothing behind the GRE header.
        {"NoFrame", buildGRETEB(withOuter(outerIPv4()), {})},
        {"NoFrameBehindTheOptions", buildGRETEB(withOuter(outerIPv6(true), 0xB000), {})},
    };
}

class NotTEB : public GRETEBRecords, public ::testing::WithParamInterface<NotTEBCase>
{
};

TEST_P(NotTEB, IsLeftUnchanged)
{
    expectUnchanged(GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, NotTEB, ::testing::ValuesIn(notTEBCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GRETEBRecords, OnlyEthernetRecordsAreExamined)
{
    const FrameBytes frame = buildGRETEB(withOuter(outerIPv4()), makeFrame(6, 64));
    for (int linkType : {0, 12, 101, 113, 228, -1}) {
        SCOPED_TRACE("link type " + std::to_string(linkType));
        expectUnchanged(frame, linkType);
    }
}

TEST_F(GRETEBRecords, ARecordWhoseLengthExceedsItsAllocationIsNotTouched)
{
    const FrameBytes frame = buildGRETEB(withOuter(outerIPv4()), makeFrame(6, 64));
    PacketInfo* record = pushRecord(m_Buffer, frame);
    record->getPCAPHeader()->setCapturedLength(static_cast<unsigned>(frame.size() + 1));
    const FrameBytes before = recordImage(record);
    GRETEBProcessor processor(m_Service, m_Buffer);
    processor.processImpl(record);
    EXPECT_EQ(recordImage(record), before);
}

TEST_F(GRETEBRecords, ABurstIsRewrittenRecordByRecordAndHandedOnWhole)
{
    const FrameBytes first = makeFrame(20, 90);
    const FrameBytes plain = makeFrame(21, 60);
    const FrameBytes third = makeFrame(22, 61);
    PacketInfo* head = pushRecord(m_Buffer, buildGRETEB(withOuter(outerIPv4(), 0x3000), first));
    pushRecord(m_Buffer, plain);
    pushRecord(m_Buffer, buildGRETEB(withOuter(outerIPv6(true)), third));
    GRETEBProcessor processor(m_Service, m_Buffer);
    processor.process(head, 3);
    const FrameBytes expected[] = {first, plain, third};
    PacketInfo* record = head;
    for (size_t i = 0; i < 3; ++i, record = m_Buffer.next(record)) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(packetBytes(record), expected[i]);
    }
}
} // namespace

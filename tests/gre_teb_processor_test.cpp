// GRE transparent Ethernet bridging decapsulation of single records held in
// a real ring buffer: the worked example, and the GRE that is not
// transparent Ethernet bridging (routing, versions, other protocol types).
// The rules every decapsulator keeps (the layouts with every GRE option,
// cuts at every byte, the end of the outer packet, other link types, bursts)
// are in the contract suite, decapsulator_contract_test.cpp.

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

GRETEBLayout withOuter(OuterLayout outer, uint16_t greFlags = 0x0000)
{
    GRETEBLayout layout;
    layout.outer = outer;
    layout.greFlags = greFlags;
    return layout;
}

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
    FrameBytes ipInGRE = buildGRETEB(withOuter(outerIPv4()), frame);
    ipInGRE[36] = 0x08;
    ipInGRE[37] = 0x00;
    // The other members' records, other transports, damaged outer headers
    // and nothing behind the GRE header are in the contract suite.
    return {
        // Routing information would have to be walked.
        {"RoutingPresent", flags(0x4000)},
        {"RoutingAndKey", flags(0x6000)},
        // Version 1 is PPTP's enhanced GRE, versions 2 to 7 are none.
        {"Version1", flags(0x2001)},
        {"Version7", flags(0x0007)},
        {"GREOfIPv4", ipInGRE},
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
} // namespace

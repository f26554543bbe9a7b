// Reassembly in the libpcap source while the capture runs on the service's
// threads: a fragmented capture file read in every capture mode through a
// ring that holds only a few datagrams, and a live veth device on which the
// kernel fragments UDP datagrams larger than its MTU. The records handed on
// are the datagrams, whole, once each, in order.

#include "pcap-source-runs.hpp"
#include "test-support.hpp"

#include <frames/all.hpp>
#include <nerlin/pcap-data-source.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace NerlinFrames;
using NerlinTest::FileRun;
using NerlinTest::Packet;
using NerlinTest::RecordingSink;

namespace
{
constexpr size_t DATAGRAMS = 120;

/// The capture: UDP datagrams of 3000 bytes from two sources over IPv4 and
/// IPv6, fragmented at 1500, the fragments of neighbours interleaved; and
/// the records the source must hand on.
void makeCapture(std::vector<Packet>& capture, std::vector<Packet>& expected)
{
    for (size_t i = 0; i < DATAGRAMS; i += 2) {
        std::vector<FrameBytes> fragments[2];
        for (size_t k = 0; k < 2; ++k) {
            UDPLayout layout;
            layout.ip.ipv6 = (i / 2) % 2 == 1;
            layout.ip.identification = static_cast<uint16_t>(i + k);
            layout.ip.srcIPv4[3] = static_cast<unsigned char>(1 + k);
            layout.ip.srcIPv6[15] = static_cast<unsigned char>(1 + k);
            FrameBytes payload(3000, static_cast<unsigned char>(i + k));
            const FrameBytes frame = buildUDP(layout, payload);
            fragments[k] = fragmentFrame(frame, 1500, static_cast<uint32_t>(i + k));
            Packet whole;
            whole.seconds = 1700000000 + static_cast<uint32_t>(i);
            whole.bytes = layout.ip.ipv6 ? frame : buildFragment(frame, 0, frame.size(), false);
            expected.push_back(whole);
        }
        for (size_t f = 0; f < fragments[0].size(); ++f)
            for (size_t k = 0; k < 2; ++k) {
                Packet packet;
                packet.seconds = 1700000000 + static_cast<uint32_t>(i);
                packet.bytes = fragments[k][f];
                capture.push_back(packet);
            }
    }
}

struct ModeCase
{
    const char* name;
    bool async;
    size_t threads;
    RecordingSink::Release release;
    size_t ringBytes;
    size_t burst;
};

void PrintTo(const ModeCase& c, std::ostream* out)
{
    *out << c.name;
}

class FileModes : public ::testing::TestWithParam<ModeCase>
{
};

TEST_P(FileModes, EveryDatagramOnceInOrder)
{
    const ModeCase& c = GetParam();
    std::vector<Packet> capture, expected;
    makeCapture(capture, expected);
    NerlinTest::TempDir dir;
    const std::string path = dir.file("fragments.pcap");
    NerlinTest::writePcap(path, capture);

    FileRun run;
    run.async = c.async;
    run.threads = c.threads;
    run.release = c.release;
    run.ringBytes = c.ringBytes;
    run.burst = c.burst;
    run.reassembly = true;
    const NerlinTest::FileRunResult result = NerlinTest::readThroughSource(path, run);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.terminations, 1);
    EXPECT_EQ(result.captured, capture.size());
    EXPECT_EQ(result.droppedBuffer, 0u);
    EXPECT_EQ(result.leftInRing, 0u);
    EXPECT_TRUE(NerlinTest::samePackets(expected, result.log.packets));
    EXPECT_EQ(result.reassembly.reassembled, DATAGRAMS);
    EXPECT_EQ(result.reassembly.timedOut, 0u);
    EXPECT_EQ(result.reassembly.dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reassembly, FileModes,
    ::testing::Values(
        ModeCase{"SyncOneThread", false, 1, RecordingSink::Release::Inline, 1 << 20, 64},
        ModeCase{"SyncFourThreadsSmallRing", false, 4, RecordingSink::Release::Posted, 8 << 10, 4},
        ModeCase{"AsyncFourThreadsSmallRing", true, 4, RecordingSink::Release::Posted, 8 << 10, 4},
        ModeCase{"AsyncOneThreadSmallRing", true, 1, RecordingSink::Release::Posted, 8 << 10, 1}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// A datagram larger than the whole ring could never be stored: it is
// dropped as it completes, and the file goes on (a file input waits for
// room only for what will fit).
TEST(Reassembly, ADatagramLargerThanTheRingIsDroppedAndTheFileGoesOn)
{
    std::vector<Packet> capture, expected;
    makeCapture(capture, expected);
    NerlinTest::TempDir dir;
    const std::string path = dir.file("fragments.pcap");
    NerlinTest::writePcap(path, capture);
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        FileRun run;
        run.async = async;
        run.threads = 2;
        run.release = RecordingSink::Release::Posted;
        run.ringBytes = 2048; // fragments fit, their datagrams do not
        run.reassembly = true;
        const NerlinTest::FileRunResult result = NerlinTest::readThroughSource(path, run);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.terminations, 1);
        EXPECT_EQ(result.captured, capture.size());
        EXPECT_TRUE(result.log.packets.empty());
        EXPECT_EQ(result.reassembly.reassembled, 0u);
        EXPECT_EQ(result.reassembly.dropped, DATAGRAMS);
        EXPECT_EQ(result.reassembly.timedOut, 0u);
    }
}

// The kernel of the sending side fragments each 3000-byte datagram on the
// veth's 1500-byte MTU; the capture side hands on the datagrams.
TEST(ReassemblyLive, KernelFragmentsBecomeTheirDatagramsAgain)
{
    NERLIN_REQUIRE_ROOT();
    constexpr size_t COUNT = 100;
    constexpr size_t PAYLOAD = 3000;
    constexpr uint16_t PORT = 9997;
    NerlinTest::VethRig rig("frag-live");
    boost::asio::io_service service;
    std::atomic<int> terminations{0};
    // Room for every datagram: the test is not about a full ring.
    Nerlin::PCAPDataSource source(service, [&] { terminations.fetch_add(1); }, 1 << 20, false,
                                  32, 50);
    {
        NerlinTest::EnterNetNs inside(rig.capture());
        source.openDevice(NerlinTest::VethRig::CAPTURE_DEVICE, 65535);
        // The protocol is in every fragment's header, the port only in the
        // first one's.
        source.setFilterExpression(std::string("ip proto 17 and dst host ") +
                                   NerlinTest::VethRig::CAPTURE_ADDRESS);
    }
    source.enableReassembly();
    auto sink = boost::make_shared<RecordingSink>(service, source, RecordingSink::Release::Posted);
    source.attach(sink);
    source.startAsync();
    std::vector<std::thread> runners;
    for (int i = 0; i < 3; ++i)
        runners.emplace_back([&] { service.run(); });

    rig.sendUdp(COUNT, PAYLOAD, PORT);
    EXPECT_TRUE(NerlinTest::waitFor([&] { return sink->recordsSeen() >= COUNT; }, 20));
    source.stop();
    for (std::thread& runner : runners)
        runner.join();

    EXPECT_EQ(terminations.load(), 1);
    const NerlinTest::SinkLog log = sink->log();
    ASSERT_EQ(log.packets.size(), COUNT);
    for (size_t i = 0; i < COUNT; ++i) {
        const FrameBytes& bytes = log.packets[i].bytes;
        ASSERT_EQ(bytes.size(), 14u + 20 + 8 + PAYLOAD);
        EXPECT_EQ(log.packets[i].originalLength, bytes.size());
        EXPECT_EQ((bytes[20] & 0x3F) | bytes[21], 0) << "offset or MF left set";
        EXPECT_EQ(internetChecksum(bytes.data() + 14, 20), 0);
        const unsigned char* payload = bytes.data() + 14 + 20 + 8;
        EXPECT_EQ((size_t(payload[2]) << 8) | payload[3], i);
    }
    const Nerlin::SourceStatistics statistics = source.getStatistics();
    EXPECT_EQ(statistics.captured, COUNT * 3); // 3000 bytes: three fragments each
    EXPECT_EQ(statistics.droppedBuffer, 0u);
    ASSERT_TRUE(statistics.reassembly);
    EXPECT_EQ(statistics.reassembly->reassembled, COUNT);
    EXPECT_EQ(statistics.reassembly->timedOut, 0u);
    EXPECT_EQ(statistics.reassembly->dropped, 0u);
}
} // namespace

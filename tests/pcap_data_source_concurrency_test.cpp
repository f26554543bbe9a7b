// PCAPDataSource with the service on several threads: files larger than the
// ring read in both capture modes while sinks release on worker threads,
// stop() from another thread while the source waits for room, and a live
// asynchronous capture whose handlers move between threads.

#include "pcap-source-runs.hpp"
#include "test-support.hpp"

#include <nerlin/pcap-data-source.hpp>
#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <thread>

using Nerlin::PCAPDataSource;
using NerlinTest::FileRun;
using NerlinTest::FileRunResult;
using NerlinTest::Packet;
using NerlinTest::RecordingSink;
using NerlinTest::TempDir;

namespace
{
using NerlinTest::WholeFileCase;
using Release = RecordingSink::Release;

class ThreadedFileRun : public ::testing::TestWithParam<WholeFileCase>
{
};

TEST_P(ThreadedFileRun, ArrivesWholeInOrderWithNothingDropped)
{
    NerlinTest::expectFileArrivesWhole(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadedFileRun,
    ::testing::Values(
        // The capture thread waits for room that only the worker makes.
        WholeFileCase{"SyncOneWorkerPostedRelease", false, 1, Release::Posted, 10000, 64 << 10,
                      1000},
        WholeFileCase{"SyncFourWorkersPostedRelease", false, 4, Release::Posted, 10000, 64 << 10,
                      1000},
        WholeFileCase{"AsyncFourThreadsInlineRelease", true, 4, Release::Inline, 10000, 64 << 10,
                      1000},
        WholeFileCase{"AsyncFourThreadsPostedRelease", true, 4, Release::Posted, 10000, 64 << 10,
                      1000},
        WholeFileCase{"AsyncFourThreadsRingFits", true, 4, Release::Posted, 500, 1 << 20, 1000},
        // A ring of a megabyte or more behind a slower output: the capture
        // thread lets a quarter of it drain before it reads on.
        WholeFileCase{"SyncFourWorkersLateReleaseDrainingRing", false, 4, Release::PostedLate,
                      20000, 1 << 20, 100}),
    [](const ::testing::TestParamInfo<WholeFileCase>& info) {
        return std::string(info.param.name);
    });

/// Takes every batch and never releases it: the ring fills and stays full.
class HoldingSink : public Nerlin::DataSink
{
public:
    using DataSink::DataSink;
    void notify(Nerlin::PacketInfo*, size_t count) override { m_Held.fetch_add(count); }
    size_t held() const { return m_Held.load(); }

private:
    std::atomic<size_t> m_Held{0};
};

TEST(PCAPDataSourceStop, EndsAFileCaptureThatWaitsForRoom)
{
    TempDir dir;
    // Records of 29 + 100 bytes: 31 of them fill a 4096-byte ring, 8128 one
    // of a megabyte (which waits for a quarter of it to drain), and the next
    // can only wait.
    NerlinTest::writePcap(dir.file("in.pcap"), NerlinTest::makePackets(10000, 100, 100));
    for (size_t ring : {size_t(4096), size_t(1) << 20})
    for (bool async : {false, true}) {
        SCOPED_TRACE(std::string(async ? "async" : "sync") + ", ring " + std::to_string(ring));
        const size_t fits = ring / (sizeof(Nerlin::PacketInfo) + 100);
        boost::asio::io_service service;
        std::atomic<int> terminations{0};
        PCAPDataSource source(service, [&] { terminations.fetch_add(1); }, ring, false, 16, 100);
        source.openFile(dir.file("in.pcap"));
        auto sink = boost::make_shared<HoldingSink>(service, source);
        source.attach(sink);

        std::thread capture([&] {
            if (async) {
                source.startAsync();
                std::thread second([&] { service.run(); });
                service.run();
                second.join();
            } else {
                source.start();
            }
        });
        EXPECT_TRUE(NerlinTest::waitFor([&] { return sink->held() == fits; }, 20));
        EXPECT_EQ(terminations.load(), 0);
        source.stop();
        capture.join();

        EXPECT_EQ(terminations.load(), 1);
        EXPECT_EQ(sink->held(), fits);
        EXPECT_EQ(source.getStatistics().captured, fits);
        EXPECT_EQ(source.getStatistics().droppedBuffer, 0u);
    }
}

TEST(PCAPDataSourceLive, AsynchronousCaptureOnVethWithThreeServiceThreads)
{
    NERLIN_REQUIRE_ROOT();
    constexpr size_t DATAGRAMS = 300;
    constexpr uint16_t PORT = 9998;
    NerlinTest::VethRig rig("pcap-mt");
    boost::asio::io_service service;
    std::atomic<int> terminations{0};
    PCAPDataSource source(service, [&] { terminations.fetch_add(1); }, 64 << 10, false, 32, 50);
    {
        NerlinTest::EnterNetNs inside(rig.capture());
        source.openDevice(NerlinTest::VethRig::CAPTURE_DEVICE, 65535);
        source.setFilterExpression("udp and dst port " + std::to_string(PORT));
    }
    auto sink = boost::make_shared<RecordingSink>(service, source, RecordingSink::Release::Posted);
    source.attach(sink);
    source.startAsync();
    std::vector<std::thread> runners;
    for (int i = 0; i < 3; ++i)
        runners.emplace_back([&] { service.run(); });

    rig.sendUdp(DATAGRAMS, 64, PORT);
    EXPECT_TRUE(NerlinTest::waitFor([&] { return sink->recordsSeen() >= DATAGRAMS; }, 20));
    source.stop();
    for (std::thread& runner : runners)
        runner.join();

    EXPECT_EQ(terminations.load(), 1);
    const NerlinTest::SinkLog log = sink->log();
    ASSERT_EQ(log.packets.size(), DATAGRAMS);
    for (size_t i = 0; i < DATAGRAMS; ++i) {
        ASSERT_EQ(log.packets[i].bytes.size(), 14u + 20 + 8 + 64);
        const unsigned char* payload = log.packets[i].bytes.data() + 14 + 20 + 8;
        EXPECT_EQ((size_t(payload[2]) << 8) | payload[3], i);
    }
    EXPECT_EQ(source.getStatistics().captured, DATAGRAMS);
    EXPECT_EQ(source.getBuffer().size(), 0u);
}
} // namespace

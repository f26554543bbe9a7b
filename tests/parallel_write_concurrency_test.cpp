// The capture file written in parallel under real concurrency: one
// producer wrapping a ring a few runs large, several threads notifying
// bursts in random order, several threads running the writing calls, so
// that runs are written at once and completed out of order. Stretches of
// records the filter stage did not keep are mixed in. The file must hold
// every kept record once, in buffer order, and the counts must be exact.

#include "burst-pool.hpp"
#include "fake-source.hpp"
#include "test-support.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/link-types.hpp>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

using Nerlin::DataSink;
using Nerlin::PacketInfo;
using Nerlin::SinkScheduling;
using Nerlin::Time;
using NerlinTest::Burst;
using NerlinTest::BurstPool;
using NerlinTest::FakeSource;
using NerlinTest::TempDir;

namespace
{
constexpr size_t RECORDS = 30000;

Time timeOf(size_t i)
{
    return Time(static_cast<uint32_t>(i), static_cast<uint32_t>((i * 7919) % 1000000));
}
/// Long records mostly, so that runs are written from the ring; every
/// seventh stretch of short ones, so that runs are staged between them.
std::vector<unsigned char> frameOf(size_t i)
{
    const bool shortStretch = (i / 97) % 7 == 3;
    return NerlinTest::makeFrame(i, shortStretch ? 14 + i % 50 : 200 + (i * 131) % 1300);
}
/// Stretches the filter stage did not keep.
bool filteredOut(size_t i)
{
    return (i / 61) % 11 == 5;
}

std::string schedulingName(const ::testing::TestParamInfo<SinkScheduling>& info)
{
    static const char* const names[] = {"Inline", "Dispatch", "Defer", "Post"};
    return names[static_cast<int>(info.param)];
}

class ParallelWriteConcurrency : public ::testing::TestWithParam<SinkScheduling>
{
};

TEST_P(ParallelWriteConcurrency, RunsWrittenAtOnceLeaveEveryKeptRecordOnceInOrder)
{
    constexpr int NOTIFIERS = 4;
    constexpr int WORKERS = 4;
    TempDir dir;
    const std::string path = dir.file("output");
    boost::asio::io_service service;
    FakeSource source(service, 512 * 1024);
    boost::shared_ptr<Nerlin::BinaryFileSink> sink =
        boost::make_shared<Nerlin::BinaryFileSink>(service, source, path, GetParam());
    source.attach(sink);

    auto work = boost::asio::make_work_guard(service);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w)
        workers.emplace_back([&] {
            try {
                service.run();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "writing call failed: " << e.what();
                ++failures;
            }
        });

    BurstPool pool;
    std::vector<std::thread> notifiers;
    for (int t = 0; t < NOTIFIERS; ++t)
        notifiers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 3);
            Burst burst;
            while (pool.take(burst, random))
                source.deliver(burst.first, burst.count);
        });

    std::mt19937 random(11);
    std::uniform_int_distribution<size_t> burstSize(1, 12);
    size_t pushed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool stalled = false;
    while (pushed < RECORDS && !stalled) {
        const size_t wanted = std::min(burstSize(random), RECORDS - pushed);
        Burst burst{nullptr, 0};
        while (burst.count < wanted) {
            PacketInfo* record = source.pushPacket(frameOf(pushed), 0, timeOf(pushed),
                                  filteredOut(pushed) ? Nerlin::LinkTypeFilteredOut
                                                      : FakeSource::SourceLinkType);
            if (!record) {
                // No room: hand on what this burst holds, then wait for the
                // sink to release (bounded, so a lost release fails).
                if (burst.count != 0)
                    break;
                if (std::chrono::steady_clock::now() > deadline) {
                    stalled = true;
                    break;
                }
                std::this_thread::yield();
                continue;
            }
            burst.first = burst.first ? burst.first : record;
            ++burst.count;
            ++pushed;
        }
        if (burst.count != 0)
            pool.put(burst);
    }
    pool.close();
    for (std::thread& notifier : notifiers)
        notifier.join();
    work.reset();
    for (std::thread& worker : workers)
        worker.join();

    ASSERT_FALSE(stalled) << "the ring never drained after " << pushed << " records";
    ASSERT_EQ(failures.load(), 0);
    size_t kept = 0;
    for (size_t i = 0; i < RECORDS; ++i)
        kept += filteredOut(i) ? 0 : 1;
    EXPECT_EQ(sink->getProcessed(), kept);
    EXPECT_EQ(sink->getPacketsFilteredOut(), RECORDS - kept);
    EXPECT_EQ(sink->getPacketsNotWritten(), 0u);
    EXPECT_EQ(source.getBuffer().size(), 0u);
    sink->flush();

    const std::vector<NerlinTest::Packet> packets = NerlinTest::readPcap(path);
    ASSERT_EQ(packets.size(), kept);
    size_t wrong = 0;
    size_t p = 0;
    for (size_t i = 0; i < RECORDS; ++i) {
        if (filteredOut(i))
            continue;
        const Time time = timeOf(i);
        const bool same = packets[p].bytes == frameOf(i) &&
                          packets[p].seconds == time.getSeconds() &&
                          packets[p].microseconds == time.getMicroseconds();
        if (!same && wrong++ < 5)
            ADD_FAILURE() << "packet " << p << " is not record " << i;
        ++p;
    }
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Schedulings, ParallelWriteConcurrency,
                         ::testing::Values(SinkScheduling::Inline, SinkScheduling::Dispatch,
                                           SinkScheduling::Defer, SinkScheduling::Post),
                         schedulingName);
} // namespace



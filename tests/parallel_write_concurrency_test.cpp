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
#include <nerlin/common-buffer.hpp>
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

    const NerlinTest::Delivery delivery = NerlinTest::deliverConcurrently(
        service, source, RECORDS, WORKERS, NOTIFIERS, std::chrono::seconds(120),
        [&](size_t i) {
            return source.pushPacket(frameOf(i), 0, timeOf(i),
                                     filteredOut(i) ? Nerlin::LinkTypeFilteredOut
                                                    : FakeSource::SourceLinkType);
        });
    ASSERT_FALSE(delivery.stalled) << "the ring never drained after " << delivery.pushed
                                   << " records";
    ASSERT_TRUE(delivery.failures.empty()) << "writing call failed: " << delivery.failures[0];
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

// The head holder of a parallel sink reads how many bytes it may still
// claim while other threads release the runs it has handed on. A release
// lowers the ring's count and the handed bytes together; between the
// holder's two reads the count may already be lower while the handed
// figure is not yet, and a run larger than what is left to claim must not
// make the difference wrap round (the holder would walk past the last
// record). Here the holder is the producer too, so it knows the exact
// figure: no read may be more.
TEST(ParallelWriteRing, ClaimableBytesNeverExceedWhatIsLeftWhileRunsAreReleased)
{
    constexpr size_t RUN_RECORDS = 16;
    constexpr size_t LONG_BYTES = 1000;
    constexpr size_t SHORT_BYTES = 40;
    constexpr size_t RUN_BYTES = RUN_RECORDS * LONG_BYTES;
    constexpr size_t ROUNDS = 200000;
    Nerlin::CommonBuffer buffer(64 * 1024, false);

    // Each round pushes a run of long records and a short one behind it,
    // and hands on everything but that short record: the completer
    // releases the handed runs in order, each larger than what is left.
    std::atomic<size_t> handedRuns{0};
    std::atomic<bool> done{false};
    std::thread completer([&] {
        size_t released = 0;
        while (!done.load() || released < handedRuns.load()) {
            if (released == handedRuns.load()) {
                std::this_thread::yield();
                continue;
            }
            buffer.popSequence(released == 0 ? RUN_BYTES : SHORT_BYTES + RUN_BYTES);
            ++released;
        }
    });

    size_t left = 0; // pushed and not handed on: the exact figure
    size_t worst = 0;
    size_t wrong = 0;
    auto read = [&] {
        const size_t seen = buffer.claimable();
        if (seen > left) {
            worst = std::max(worst, seen);
            ++wrong;
        }
    };
    // Bounded in rounds and in time: where the two threads share busy CPUs
    // each wait for room lasts a time slice, and fewer rounds run (each one
    // a check of its own). Only a wait for room that no release ends within
    // a minute is a stall.
    using Clock = std::chrono::steady_clock;
    const auto budget = Clock::now() + std::chrono::seconds(30);
    bool stalled = false;
    for (size_t round = 0; round < ROUNDS && !stalled; ++round) {
        if (round % 256 == 0 && Clock::now() > budget)
            break;
        for (size_t i = 0; i <= RUN_RECORDS && !stalled; ++i) {
            const size_t bytes = i < RUN_RECORDS ? LONG_BYTES : SHORT_BYTES;
            Nerlin::PacketInfo* record = nullptr;
            const auto waitEnd = Clock::now() + std::chrono::seconds(60);
            while (!(record = buffer.push(bytes)) && !stalled) {
                read();
                // The room comes from the completer: on a busy CPU it may
                // need this one.
                std::this_thread::yield();
                stalled = Clock::now() > waitEnd;
            }
            if (record) {
                record->init(1, Time(1, 2), 0, 0, bytes);
                left += bytes;
            }
        }
        if (stalled)
            break;
        const size_t handing = round == 0 ? RUN_BYTES : SHORT_BYTES + RUN_BYTES;
        buffer.handOn(handing);
        left -= handing;
        handedRuns.store(handedRuns.load() + 1);
        for (int i = 0; i < 8; ++i)
            read();
    }
    done.store(true);
    completer.join();
    ASSERT_FALSE(stalled) << "the handed runs were not released";
    EXPECT_EQ(wrong, 0u) << wrong << " reads of the claimable bytes above what was left, up to "
                         << worst;
}

INSTANTIATE_TEST_SUITE_P(Schedulings, ParallelWriteConcurrency,
                         ::testing::Values(SinkScheduling::Inline, SinkScheduling::Dispatch,
                                           SinkScheduling::Defer, SinkScheduling::Post),
                         schedulingName);
} // namespace



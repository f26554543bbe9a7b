// Records that the filter stage did not keep, under real concurrency: one
// producer, bursts finished in random order by many threads, and the release
// helper of a sink that writes at once or completes its runs on a thread of
// its own; then the filter stage itself on the threads of a service in front
// of a scheduled sink. Every kept record is written once, in order, by one
// writer at a time; no filtered one is ever written; both are counted.

#include "burst-pool.hpp"
#include "fake-source.hpp"

#include <nerlin/filter-processor.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using Nerlin::DataSink;
using Nerlin::PacketInfo;
using Nerlin::SinkScheduling;
using NerlinTest::Burst;
using NerlinTest::BurstPool;
using NerlinTest::FakeSource;

namespace
{
constexpr size_t SequenceOffset = 14; // behind the Ethernet header

uint64_t sequenceOf(const PacketInfo* record)
{
    uint64_t sequence;
    std::memcpy(&sequence, Nerlin::GetPacket(record) + SequenceOffset, sizeof(sequence));
    return sequence;
}

/// Which records the filter does not keep: stretches of several and single
/// ones, so that runs split at the start, the middle and the end of bursts.
bool dropped(uint64_t sequence)
{
    return (sequence / 7) % 3 == 0 || sequence % 11 == 0;
}

/// An Ethernet frame carrying its sequence number, of EtherType 0x88B5 when
/// it is to be kept and 0x88B6 otherwise.
std::vector<unsigned char> frameOf(uint64_t sequence, size_t length)
{
    std::vector<unsigned char> bytes(std::max<size_t>(length, SequenceOffset + 8), 0x5A);
    bytes[12] = 0x88;
    bytes[13] = dropped(sequence) ? 0xB6 : 0xB5;
    std::memcpy(bytes.data() + SequenceOffset, &sequence, sizeof(sequence));
    return bytes;
}

/// Checks every run it is handed: one writer at a time, no filtered record,
/// kept records in sequence order. With `completer` it returns RUN_PENDING
/// and a thread of its own ends the run, as an asynchronous output does.
class CheckingSink : public DataSink
{
public:
    CheckingSink(boost::asio::io_service& service, FakeSource& source, SinkScheduling scheduling,
                 bool completer)
        : DataSink(service, source, scheduling)
    {
        if (completer)
            m_Completer = std::thread([this] { complete(); });
    }
    ~CheckingSink() override { stopCompleter(); }

    void notify(PacketInfo* first, size_t count) override { release(first, count); }

    void stopCompleter()
    {
        if (!m_Completer.joinable())
            return;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Stopping = true;
            m_Ready.notify_one();
        }
        m_Completer.join();
    }

    // Touched by the writer only, read after the run.
    std::vector<uint64_t> written;
    size_t faults = 0;

protected:
    size_t writeRun(PacketInfo* first, size_t count) override
    {
        if (m_Writing.exchange(true))
            ++faults; // two writers at once
        PacketInfo* record = first;
        for (size_t i = 0; i < count; ++i) {
            if (record->getLinkType() != Nerlin::LinkTypeEthernet)
                ++faults;
            const uint64_t sequence = sequenceOf(record);
            if (dropped(sequence) || (!written.empty() && sequence <= written.back()))
                ++faults;
            written.push_back(sequence);
            if (i + 1 < count)
                record = m_Source.getBuffer().next(record);
        }
        if (!m_Completer.joinable()) {
            m_Writing.store(false);
            return count;
        }
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Pending.push_back(count);
        m_Ready.notify_one();
        return RUN_PENDING;
    }

private:
    void complete()
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        for (;;) {
            m_Ready.wait(guard, [this] { return m_Stopping || !m_Pending.empty(); });
            if (m_Pending.empty())
                return;
            const size_t count = m_Pending.front();
            m_Pending.pop_front();
            guard.unlock();
            // Cleared before the run ends: runWritten may start the next one
            // on this very thread.
            m_Writing.store(false);
            runWritten(count);
            guard.lock();
        }
    }

    std::atomic<bool> m_Writing{false};
    std::mutex m_Lock;
    std::condition_variable m_Ready;
    std::deque<size_t> m_Pending;
    bool m_Stopping = false;
    std::thread m_Completer;
};

/// Pushes `records` frames in bursts of 1 to 64, waiting (bounded) for room;
/// `mark` sees each record once it is stored; `hand` takes each burst.
template <typename Mark, typename Hand>
void produce(FakeSource& source, size_t records, Mark mark, Hand hand)
{
    std::mt19937 random(42);
    std::uniform_int_distribution<size_t> burstSize(1, 64);
    std::uniform_int_distribution<size_t> length(22, 300);
    size_t pushed = 0;
    while (pushed < records) {
        const size_t count = std::min(burstSize(random), records - pushed);
        PacketInfo* first = nullptr;
        for (size_t i = 0; i < count; ++i) {
            const std::vector<unsigned char> bytes = frameOf(pushed + i, length(random));
            PacketInfo* record = nullptr;
            for (int spin = 0; !record; ++spin) {
                record = source.pushPacket(bytes);
                if (!record) {
                    ASSERT_LT(spin, 20'000'000) << "ring never drained: a release was lost";
                    std::this_thread::yield();
                }
            }
            mark(record);
            if (!first)
                first = record;
        }
        hand(Burst{first, count});
        pushed += count;
    }
}

size_t keptAmong(size_t records)
{
    size_t kept = 0;
    for (size_t i = 0; i < records; ++i)
        kept += dropped(i) ? 0 : 1;
    return kept;
}

void expectAllReleased(const CheckingSink& sink, const FakeSource& source, size_t records)
{
    const size_t kept = keptAmong(records);
    EXPECT_EQ(sink.faults, 0u);
    EXPECT_EQ(sink.written.size(), kept);
    EXPECT_EQ(sink.getProcessed(), kept);
    EXPECT_EQ(sink.getPacketsFilteredOut(), records - kept);
    EXPECT_EQ(sink.getPacketsNotWritten(), 0u);
    EXPECT_EQ(source.getBuffer().size(), 0u);
}

class ReleaseOfFilteredRecords : public ::testing::TestWithParam<bool>
{
};

// The producer marks the records the filter would not keep, as the stage
// does before it hands a burst on; eight threads finish the bursts in a
// random order.
TEST_P(ReleaseOfFilteredRecords, FinishedInRandomOrderTheKeptOnesAreWrittenOnceInOrder)
{
    constexpr size_t kRecords = 40000;
    constexpr int kThreads = 8;
    boost::asio::io_service service;
    FakeSource source(service, 16 * 1024); // small: the producer wraps many times
    auto sink = boost::make_shared<CheckingSink>(service, source, SinkScheduling::Inline,
                                                 GetParam());
    source.attach(sink);

    BurstPool pool;
    std::vector<std::thread> finishers;
    for (int t = 0; t < kThreads; ++t) {
        finishers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1);
            Burst burst;
            while (pool.take(burst, random))
                source.deliver(burst.first, burst.count);
        });
    }
    produce(
        source, kRecords,
        [](PacketInfo* record) {
            if (dropped(sequenceOf(record)))
                record->setLinkType(Nerlin::LinkTypeFilteredOut);
        },
        [&](Burst burst) { pool.put(burst); });
    pool.close();
    for (std::thread& finisher : finishers)
        finisher.join();
    // The last run of an asynchronous output may still be completing.
    for (int wait = 0; wait < 5000 && source.getBuffer().size() != 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sink->stopCompleter();

    expectAllReleased(*sink, source, kRecords);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReleaseOfFilteredRecords, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "CompletedOnAnotherThread"
                                                           : "WrittenAtOnce");
                         });

// The stage itself: bursts posted to a service run by four threads, the
// filter on them, the sink behind it writing where the processor notifies
// it, as the program puts them together behind a source.
TEST(FilterStageConcurrency, TheStageOnTheServiceThreadsInFrontOfADispatchedSink)
{
    constexpr size_t kRecords = 40000;
    constexpr int kThreads = 4;
    boost::asio::io_service service;
    FakeSource source(service, 16 * 1024);
    auto filter = boost::make_shared<Nerlin::FilterProcessor>(
        service, source.getBuffer(), "ether proto 0x88b5", 65535,
        Nerlin::BurstPolicy::queued(0, 64));
    auto sink =
        boost::make_shared<CheckingSink>(service, source, SinkScheduling::Dispatch, false);
    source.attach(filter);
    filter->attach(sink);

    auto work = std::make_unique<boost::asio::io_service::work>(service);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&] { service.run(); });
    produce(
        source, kRecords, [](PacketInfo*) {},
        [&](Burst burst) { source.deliver(burst.first, burst.count); });
    work.reset();
    for (std::thread& worker : workers)
        worker.join();

    expectAllReleased(*sink, source, kRecords);
}
} // namespace

// The release protocol under real concurrency: one producer, many threads
// finishing bursts in random order against one DiscardSink.

#include "burst-pool.hpp"
#include "fake-source.hpp"

#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

using Nerlin::DiscardSink;
using Nerlin::PacketInfo;
using NerlinTest::Burst;
using NerlinTest::BurstPool;
using NerlinTest::FakeSource;

namespace
{
/// Each record carries its sequence number in its first 8 bytes and a
/// length derived from it.
void fill(PacketInfo* record, uint64_t sequence)
{
    // The byte copy needs no alignment of the packet data. It needs room for 8 bytes, which holds
    // because the producer draws lengths from 8 to 300.
    std::memcpy(Nerlin::GetPacket(record), &sequence, sizeof(sequence));
}
uint64_t sequenceOf(PacketInfo* record)
{
    uint64_t sequence;
    std::memcpy(&sequence, Nerlin::GetPacket(record), sizeof(sequence));
    return sequence;
}

TEST(DiscardSinkConcurrency, BurstsFinishingInRandomOrderAreAllReleasedOnceInOrder)
{
    constexpr size_t kRecords = 60000;
    constexpr int kThreads = 8;
    boost::asio::io_service service;
    FakeSource source(service, 16 * 1024); // small: the producer wraps many times
    auto sink = boost::make_shared<DiscardSink>(service, source);
    source.attach(sink);

    BurstPool pool;
    // Atomic because the eight finishers may add to it at the same time.
    std::atomic<size_t> corrupted{0};
    std::vector<std::thread> finishers;
    for (int t = 0; t < kThreads; ++t) {
        finishers.emplace_back([&, t] {
            // Each thread gets its own fixed seed (1, 7920, 15839 and so on), so the threads draw
            // different sequences.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1);
            Burst burst;
            while (pool.take(burst, random)) {
                // The records still belong to this burst: nobody may have
                // released or reused them yet.
                PacketInfo* record = burst.first;
                // The producer numbers the records of a burst consecutively, so the first one
                // fixes the rest: a burst starting at 100 with three records must read 100, 101,
                // 102. Any other value means a record was overwritten while still held.
                uint64_t expected = sequenceOf(record);
                for (size_t i = 0; i < burst.count; ++i) {
                    if (sequenceOf(record) != expected + i)
                        ++corrupted;
                    record = source.getBuffer().next(record);
                }
                // Delivery comes after the check, because from here on the records may be released
                // and their space filled again by the producer.
                source.deliver(burst.first, burst.count);
            }
        });
    }

    std::mt19937 random(42);
    std::uniform_int_distribution<size_t> burstSize(1, 64);
    std::uniform_int_distribution<size_t> length(8, 300);
    size_t pushed = 0;
    while (pushed < kRecords) {
        // The cap makes the total land exactly on kRecords: with 59980 pushed and 50 drawn, the
        // last burst has 20.
        const size_t count = std::min(burstSize(random), kRecords - pushed);
        PacketInfo* first = nullptr;
        for (size_t i = 0; i < count; ++i) {
            std::vector<unsigned char> bytes(length(random), 0x5A);
            PacketInfo* record = nullptr;
            // Wait for room; bounded so a lost release fails instead of hanging.
            for (int spin = 0; !record; ++spin) {
                record = source.pushPacket(bytes);
                if (!record) {
                    ASSERT_LT(spin, 20'000'000) << "ring never drained: a release was lost";
                    std::this_thread::yield();
                }
            }
            fill(record, pushed + i);
            if (!first)
                first = record;
        }
        // The burst is handed over once all its records are filled, so a finisher cannot read a
        // sequence number that is still to be written.
        pool.put({first, count});
        pushed += count;
    }
    // Closing follows the last put. The finishers leave their loops when take returns false, and
    // the counters below are read after the joins.
    pool.close();
    for (std::thread& finisher : finishers)
        finisher.join();

    EXPECT_EQ(corrupted.load(), 0u);
    EXPECT_EQ(sink->getProcessed(), kRecords);
    EXPECT_EQ(source.getBuffer().size(), 0u);
    EXPECT_EQ(source.getBuffer().beginOffset(), 0u);
}

TEST(DiscardSinkConcurrency, RacingClaimsOnTheHeadSucceedOnce)
{
    for (int round = 0; round < 200; ++round) {
        boost::asio::io_service service;
        FakeSource source(service, 1024);
        PacketInfo* record = source.pushPacket(std::vector<unsigned char>(16, 1));
        // The record is marked finished before the race, so the only thing contested is who claims
        // it.
        record->setProcessed();
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> racers;
        for (int t = 0; t < 4; ++t)
            racers.emplace_back([&] {
                // The racers spin here until all four exist, which makes their claims overlap as
                // closely as possible.
                while (!go.load()) {
                }
                if (record->tryProcessed())
                    ++winners;
            });
        go = true;
        for (std::thread& racer : racers)
            racer.join();
        // No winner would leave the record in the ring for good; two would release it twice.
        EXPECT_EQ(winners.load(), 1);
    }
}
} // namespace

// The session counts with real threads: bursts notified from a capture
// loop of its own run on the service's workers, one at a time and in the
// order notified, so the sequence numbers give exactly the counts of a
// single thread; the table read from another thread meanwhile sees counts
// between two bursts, never going back.

#include "cli-process.hpp"
#include "encap-frames.hpp"
#include "session-traffic.hpp"

#include <nerlin/session-counter.hpp>
#include <nerlin/source.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using Nerlin::BurstPolicy;
using Nerlin::CommonBuffer;
using Nerlin::PacketInfo;
using Nerlin::SessionCounter;
using Nerlin::SessionEncapsulations;
using Nerlin::SessionLine;
using namespace NerlinTest;

namespace
{
/// Counts the records handed on; any thread.
struct CountingSink : public Nerlin::Sink
{
    void notify(PacketInfo*, size_t count) override { records += count; }
    std::atomic<size_t> records{0};
};

TEST(SessionCounterConcurrency, BurstsFromACaptureLoopAreCountedInOrder)
{
    std::vector<SessionTraffic> traffics(6);
    for (size_t i = 0; i < traffics.size(); ++i) {
        traffics[i].ipv6 = i % 2 == 1;
        traffics[i].erspan3 = i % 3 == 0;
        traffics[i].session = static_cast<uint16_t>(i);
        // The damaged path four times over, each time from a number far
        // behind the last: a restart.
        for (uint32_t round = 0; round < 4; ++round) {
            const std::vector<uint32_t> numbers =
                damagedSequence(static_cast<uint32_t>(i * 100000) + (3 - round) * 10000);
            traffics[i].sequence.insert(traffics[i].sequence.end(), numbers.begin(), numbers.end());
        }
    }
    const std::vector<FrameBytes> frames = interleaveSessions(traffics);
    SessionEncapsulations encapsulations;
    encapsulations.erspan = true;
    encapsulations.erspan3 = true;

    for (const BurstPolicy& policy : {BurstPolicy::queued(200, 0), BurstPolicy::queued(0, 16)}) {
        SCOPED_TRACE(policy.maxWaiting);
        boost::asio::io_service service;
        CommonBuffer buffer(1 << 24, false);
        SessionCounter counter(service, buffer, encapsulations, policy);
        const boost::shared_ptr<CountingSink> sink = boost::make_shared<CountingSink>();
        counter.attach(sink);

        std::unique_ptr<boost::asio::io_service::work> work(
            new boost::asio::io_service::work(service));
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i)
            workers.emplace_back([&] { service.run(); });

        // A reader of the table while it is counted.
        std::atomic<bool> reading{true};
        std::atomic<size_t> reads{0};
        std::thread reader([&] {
            uint64_t seen = 0;
            while (reading.load()) {
                uint64_t packets = 0;
                for (const SessionLine& line : counter.getSessions())
                    packets += line.counts.packets;
                std::ostringstream table;
                counter.writeTable(table);
                EXPECT_GE(packets, seen);
                seen = packets;
                ++reads;
            }
        });

        // The capture loop: bursts of 1 to 13 records.
        size_t next = 0;
        for (size_t burst = 1; next < frames.size(); burst = burst % 13 + 1) {
            PacketInfo* first = nullptr;
            size_t count = 0;
            for (; count < burst && next < frames.size(); ++count, ++next) {
                PacketInfo* record = pushRecord(buffer, frames[next]);
                ASSERT_NE(record, nullptr);
                if (!first)
                    first = record;
            }
            counter.notify(first, count);
        }
        EXPECT_TRUE(waitFor([&] { return sink->records.load() == frames.size(); }));
        waitFor([&] { return reads.load() > 0; });
        reading = false;
        reader.join();
        work.reset();
        for (std::thread& worker : workers)
            worker.join();

        const std::vector<SessionLine> lines = counter.getSessions();
        ASSERT_EQ(lines.size(), traffics.size());
        for (const SessionLine& line : lines) {
            SCOPED_TRACE(line.key.id);
            EXPECT_EQ(line.counts.packets, traffics[line.key.id].sequence.size());
            EXPECT_EQ(line.counts.lost, 4 * DAMAGED_LOST);
            EXPECT_EQ(line.counts.reordered, 4u);
            EXPECT_EQ(line.counts.repeated, 4u);
        }
    }
}
} // namespace

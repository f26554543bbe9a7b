// The burst scheduler as a unit, one policy at a time: where a burst runs
// (before notify returns, or on the service), that every burst runs once
// with its own first record and count, in the order notified where the
// policy serialises them (however many wait, beyond the queue's first size
// included), and that a routine that throws does not leave the queue
// marked as served. Then the processors' use of it: however many bursts
// wait, each reaches the attached sink once and decapsulated.

#include "fake-source.hpp"
#include "test-support.hpp"

#include <nerlin/erspan-processor.hpp>
#include <nerlin/hp-erm-processor.hpp>
#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Nerlin::BurstPolicy;
using Nerlin::BurstScheduler;
using Nerlin::DiscardSink;
using Nerlin::HPERMProcessor;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
constexpr uint16_t PORT = 7932;
constexpr int HP_ERM_RAW = Nerlin::LinkTypeHPERMRaw;

/// Counts the notifies per first record, then releases the burst.
class CountingSink : public Nerlin::Sink
{
public:
    CountingSink(boost::asio::io_service& service, Nerlin::DataSource& source)
        : m_Release(boost::make_shared<DiscardSink>(service, source))
    {
    }

    void notify(PacketInfo* first, size_t count) override
    {
        ++m_Notifies[first];
        m_Counts[first] = count;
        if (Nerlin::GetPacket(first)[12] != 0x81 || first->getLinkType() != 1)
            ++m_NotDecapsulated;
        m_Release->notify(first, count);
    }

    std::map<PacketInfo*, size_t> m_Notifies;
    std::map<PacketInfo*, size_t> m_Counts;
    size_t m_NotDecapsulated = 0;
    boost::shared_ptr<DiscardSink> m_Release;
};

/// A raw HP ERM payload (as the UDP receiver stores it): the 12-byte header
/// with VLAN 5, then a 60-byte frame.
std::vector<unsigned char> rawPayload(size_t index)
{
    std::vector<unsigned char> payload(12, 0);
    payload[11] = 5;
    const std::vector<unsigned char> frame = makeFrame(index, 60);
    payload.insert(payload.end(), frame.begin(), frame.end());
    return payload;
}
/// What a scheduler's routine saw: the bursts in the order they ran, and
/// the threads they ran on.
struct Runs
{
    std::vector<std::pair<PacketInfo*, size_t>> bursts;
    std::vector<std::thread::id> threads;
    /// The routine throws for this first record (once).
    PacketInfo* throwFor = nullptr;

    static void routine(void* context, PacketInfo* first, size_t count)
    {
        Runs& runs = *static_cast<Runs*>(context);
        if (first == runs.throwFor) {
            runs.throwFor = nullptr;
            throw std::runtime_error("routine failed");
        }
        runs.bursts.emplace_back(first, count);
        runs.threads.push_back(std::this_thread::get_id());
    }
};

/// Distinct, never dereferenced first records.
PacketInfo* fakeRecord(size_t i)
{
    return reinterpret_cast<PacketInfo*>(0x1000 + 64 * i);
}

struct PolicyCase
{
    const char* name;
    BurstPolicy policy;
    bool onNotifier; // runs before submit returns
};

const PolicyCase POLICIES[] = {
    {"default", BurstPolicy(), false},
    {"queued without spin", BurstPolicy::queued(0), false},
    {"queued with a bounded wait", BurstPolicy::queued(0, 4), false},
    {"posted one by one", BurstPolicy::posted(), false},
    {"inline", BurstPolicy::onNotifier(), true},
    {"inline, serialised", {BurstPolicy::Thread::Notifier, true, 0, 0}, true},
};
} // namespace

TEST(BurstScheduler, EachPolicyRunsEveryBurstOnceWhereItSays)
{
    // More bursts than the queue's first size, from a thread outside the
    // service (the spin and the wait may apply, but nothing runs the
    // service meanwhile: the wait must not apply before the queue's
    // handler has been started).
    constexpr size_t bursts = 3000;
    for (const PolicyCase& c : POLICIES) {
        SCOPED_TRACE(c.name);
        boost::asio::io_service service;
        Runs runs;
        BurstScheduler scheduler(service, c.policy, &Runs::routine, &runs);
        for (size_t i = 0; i < bursts; ++i) {
            scheduler.submit(fakeRecord(i), i % 7 + 1);
            ASSERT_EQ(runs.bursts.size(), c.onNotifier ? i + 1 : 0u);
        }
        service.run();
        ASSERT_EQ(runs.bursts.size(), bursts);
        // One thread ran them all, so even the unserialised policies kept
        // the order here.
        for (size_t i = 0; i < bursts; ++i) {
            ASSERT_EQ(runs.bursts[i].first, fakeRecord(i)) << i;
            ASSERT_EQ(runs.bursts[i].second, i % 7 + 1) << i;
            ASSERT_EQ(runs.threads[i], std::this_thread::get_id());
        }
    }
}

TEST(BurstScheduler, ARoutineThatThrowsDoesNotStopTheLaterBursts)
{
    // The failure leaves the service's run (or the notify); a burst notified
    // afterwards still runs, on a new handler where the bursts are queued.
    for (const PolicyCase& c : POLICIES) {
        SCOPED_TRACE(c.name);
        boost::asio::io_service service;
        Runs runs;
        runs.throwFor = fakeRecord(0);
        BurstScheduler scheduler(service, c.policy, &Runs::routine, &runs);
        if (c.onNotifier) {
            EXPECT_THROW(scheduler.submit(fakeRecord(0), 1), std::runtime_error);
        } else {
            scheduler.submit(fakeRecord(0), 1);
            EXPECT_THROW(service.run(), std::runtime_error);
            service.restart();
        }
        scheduler.submit(fakeRecord(1), 2);
        service.run();
        ASSERT_EQ(runs.bursts.size(), 1u);
        EXPECT_EQ(runs.bursts[0].first, fakeRecord(1));
        EXPECT_EQ(runs.bursts[0].second, 2u);
    }
}

TEST(BurstScheduler, AProcessorRunsOnTheNotifyingThreadWhenItsPolicySaysSo)
{
    // The policy given to a processor is the one its bursts follow: inline,
    // the sink has the decapsulated burst when notify returns; posted, only
    // once the service has run.
    for (const bool inlined : {true, false}) {
        SCOPED_TRACE(inlined ? "inline" : "posted");
        boost::asio::io_service service;
        FakeSource source(service, 1 << 16, HP_ERM_RAW);
        auto processor = boost::make_shared<HPERMProcessor>(
            service, source.getBuffer(), PORT, true,
            inlined ? BurstPolicy::onNotifier() : BurstPolicy());
        auto sink = boost::make_shared<CountingSink>(service, source);
        source.attach(processor);
        processor->attach(sink);
        PacketInfo* first = source.pushPacket(rawPayload(0));
        source.pushPacket(rawPayload(1));
        source.deliver(first, 2);
        EXPECT_EQ(sink->m_Notifies.size(), inlined ? 1u : 0u);
        service.run();
        ASSERT_EQ(sink->m_Notifies.size(), 1u);
        EXPECT_EQ(sink->m_Counts[first], 2u);
        EXPECT_EQ(sink->m_NotDecapsulated, 0u);
        EXPECT_EQ(sink->m_Release->getProcessed(), 2u);
    }
}

TEST(BurstQueue, EveryWaitingBurstReachesTheSinkByItselfEvenBeyondTheQueue)
{
    // Bursts of one and of three records; more than the queue holds
    // (65536) wait before the service runs at all.
    for (const size_t perBurst : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(perBurst);
        const size_t bursts = 70000;
        boost::asio::io_service service;
        FakeSource source(service, bursts * perBurst * (sizeof(PacketInfo) + 72) + 4096,
                          HP_ERM_RAW);
        auto processor =
            boost::make_shared<HPERMProcessor>(service, source.getBuffer(), PORT, true);
        auto sink = boost::make_shared<CountingSink>(service, source);
        source.attach(processor);
        processor->attach(sink);

        std::vector<PacketInfo*> firsts;
        for (size_t i = 0; i < bursts; ++i) {
            PacketInfo* first = nullptr;
            for (size_t k = 0; k < perBurst; ++k) {
                PacketInfo* record = source.pushPacket(rawPayload(i * perBurst + k));
                ASSERT_NE(record, nullptr);
                if (k == 0)
                    first = record;
            }
            firsts.push_back(first);
            source.deliver(first, perBurst);
        }
        service.run();

        ASSERT_EQ(sink->m_Notifies.size(), bursts);
        for (PacketInfo* first : firsts) {
            ASSERT_EQ(sink->m_Notifies[first], 1u);
            ASSERT_EQ(sink->m_Counts[first], perBurst);
        }
        EXPECT_EQ(sink->m_NotDecapsulated, 0u);
        EXPECT_EQ(sink->m_Release->getProcessed(), bursts * perBurst);
        EXPECT_EQ(source.getBuffer().size(), 0u);
    }
}

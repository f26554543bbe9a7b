// The burst scheme of the decapsulating processors: every record of a burst
// reaches the attached sink exactly once, in one notify with the burst's
// first record and count, whether the bursts are processed one by one, by
// several worker threads at once or on the notifying thread, and whatever
// each record holds.

#include "encap-frames.hpp"
#include "fake-source.hpp"
#include "test-support.hpp"

#include <nerlin/erspan-processor.hpp>
#include <nerlin/hp-erm-processor.hpp>
#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using Nerlin::DiscardSink;
using Nerlin::ERSPANProcessor;
using Nerlin::HPERMProcessor;
using Nerlin::PacketInfo;
using Nerlin::Sink;
using namespace NerlinTest;

namespace
{
constexpr uint16_t PORT = 7932;

/// Kinds of record in a mixed burst and what the processors make of them.
enum class Kind { Plain, ERSPAN, HPERMFrame, HPERMRaw, NotEthernet, Truncated };

struct Sample
{
    FrameBytes input;
    int linkType;
    FrameBytes output;
    int outputLinkType;
};

/// Record number `index` of kind `kind`: its mirrored frame carries the
/// index. ERSPAN records come out tagged, HP ERM ones untagged (the two
/// processors are configured differently).
Sample makeSample(Kind kind, size_t index, size_t innerLength)
{
    const FrameBytes inner = makeFrame(index, innerLength);
    ERSPANLayout erspan;
    erspan.vlan = static_cast<uint16_t>(index & 0xFFF);
    erspan.cos = static_cast<uint8_t>(index % 8);
    erspan.outer.ipv6 = index % 3 == 0;
    erspan.outer.dot1q = index % 5 == 0;
    HPERMLayout hperm;
    hperm.destinationPort = PORT;
    hperm.outer.ipv6 = index % 3 == 1;
    switch (kind) {
    case Kind::Plain:
        return {inner, 1, inner, 1};
    case Kind::ERSPAN:
        return {buildERSPAN(erspan, inner), 1, insertTag(inner, erspan.cos, erspan.vlan), 1};
    case Kind::HPERMFrame:
        return {buildHPERM(hperm, inner), 1, inner, 1};
    case Kind::HPERMRaw:
        return {buildHPERMPayload(7, 2, inner), Nerlin::LinkTypeHPERMRaw, inner, 1};
    case Kind::NotEthernet: {
        const FrameBytes frame = buildERSPAN(erspan, inner);
        return {frame, 113, frame, 113};
    }
    case Kind::Truncated: {
        const FrameBytes frame = buildERSPAN(erspan, inner);
        const size_t cutAt = erspanInnerOffset(erspan) - 3; // inside the ERSPAN header
        const FrameBytes cut(frame.begin(), frame.begin() + static_cast<long>(cutAt));
        return {cut, 1, cut, 1};
    }
    }
    return {};
}

/// Bursts in flight, found again by their first record. An entry is taken
/// out before the burst goes on to be released, so a first record reused by
/// a later burst never meets a stale entry.
class BurstLedger
{
public:
    struct Entry
    {
        size_t id;
        size_t count;
        std::vector<Sample> samples;
    };

    void add(PacketInfo* first, Entry entry)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        ASSERT_TRUE(m_InFlight.emplace(first, std::move(entry)).second)
            << "first record of two bursts in flight";
    }
    bool take(PacketInfo* first, Entry& entry)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        auto found = m_InFlight.find(first);
        if (found == m_InFlight.end())
            return false;
        entry = std::move(found->second);
        m_InFlight.erase(found);
        return true;
    }
    size_t inFlight()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_InFlight.size();
    }

private:
    std::mutex m_Lock;
    std::map<PacketInfo*, Entry> m_InFlight;
};

/// Terminal stage of the tests: checks each notify against the ledger and
/// then hands the burst to a DiscardSink (or holds it, without one).
class CheckingSink : public Sink
{
public:
    CheckingSink(BurstLedger& ledger, Nerlin::CommonBuffer& buffer,
                 boost::shared_ptr<DiscardSink> next)
        : m_Ledger(ledger), m_Buffer(buffer), m_Next(std::move(next))
    {
    }

    void notify(PacketInfo* first, size_t count) override
    {
        ++m_Notifies;
        BurstLedger::Entry entry;
        if (!m_Ledger.take(first, entry)) {
            ++m_Unknown; // a first record that no burst started with, or a second notify
        } else {
            if (count != entry.count)
                ++m_WrongCount;
            PacketInfo* record = first;
            for (size_t i = 0; i < count && i < entry.samples.size(); ++i) {
                const Sample& sample = entry.samples[i];
                if (packetBytes(record) != sample.output ||
                    record->getLinkType() != sample.outputLinkType ||
                    record->getAllocatedSize() != sizeof(PacketInfo) + sample.input.size())
                    ++m_WrongRecords;
                ++m_Records;
                if (i + 1 < count)
                    record = m_Buffer.next(record);
            }
            ++m_Bursts;
        }
        if (m_Next) {
            // One release at a time: the processors in front are what runs
            // concurrently here; the release protocol has its own test.
            std::lock_guard<std::mutex> lock(m_ReleaseLock);
            m_Next->notify(first, count);
        }
    }

    std::atomic<size_t> m_Notifies{0};
    std::atomic<size_t> m_Bursts{0};
    std::atomic<size_t> m_Records{0};
    std::atomic<size_t> m_Unknown{0};
    std::atomic<size_t> m_WrongCount{0};
    std::atomic<size_t> m_WrongRecords{0};

private:
    BurstLedger& m_Ledger;
    Nerlin::CommonBuffer& m_Buffer;
    boost::shared_ptr<DiscardSink> m_Next;
    std::mutex m_ReleaseLock;
};

/// Source -> HP ERM (untagged) -> ERSPAN (tagged) -> checking sink ->
/// DiscardSink: the order in which the application chains them.
struct Pipeline
{
    explicit Pipeline(size_t bufferSize,
                      const Nerlin::BurstPolicy& policy = Nerlin::BurstPolicy())
        : source(service, bufferSize),
          hperm(boost::make_shared<HPERMProcessor>(service, source.getBuffer(), PORT, false,
                                                   policy)),
          erspan(boost::make_shared<ERSPANProcessor>(service, source.getBuffer(), true, policy)),
          discard(boost::make_shared<DiscardSink>(service, source)),
          sink(boost::make_shared<CheckingSink>(ledger, source.getBuffer(), discard))
    {
        source.attach(hperm);
        hperm->attach(erspan);
        erspan->attach(sink);
    }

    boost::asio::io_service service;
    BurstLedger ledger;
    FakeSource source;
    boost::shared_ptr<HPERMProcessor> hperm;
    boost::shared_ptr<ERSPANProcessor> erspan;
    boost::shared_ptr<DiscardSink> discard;
    boost::shared_ptr<CheckingSink> sink;
};

/// Pushes `samples` as one burst and enters it in the ledger; waits (bounded)
/// for room in the ring.
PacketInfo* pushBurst(Pipeline& pipeline, std::vector<Sample> samples, size_t id)
{
    PacketInfo* first = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const Sample& sample : samples) {
        PacketInfo* record = nullptr;
        while (!(record = pushRecord(pipeline.source.getBuffer(), sample.input, sample.linkType))) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the ring never drained: a burst was lost";
                return nullptr;
            }
            std::this_thread::yield();
        }
        if (!first)
            first = record;
    }
    const size_t count = samples.size();
    pipeline.ledger.add(first, {id, count, std::move(samples)});
    return first;
}

TEST(DecapBursts, AMixedBurstReachesTheSinkAsOneNotify)
{
    Pipeline pipeline(1 << 20);
    std::vector<Sample> samples;
    const Kind kinds[] = {Kind::Plain,    Kind::ERSPAN,      Kind::HPERMFrame,
                          Kind::HPERMRaw, Kind::NotEthernet, Kind::Truncated};
    for (size_t i = 0; i < 24; ++i)
        samples.push_back(makeSample(kinds[i % 6], i, 60 + i));
    PacketInfo* first = pushBurst(pipeline, samples, 0);
    ASSERT_NE(first, nullptr);

    pipeline.source.deliver(first, samples.size());
    // Nothing happens inline: the burst is posted.
    EXPECT_EQ(pipeline.sink->m_Notifies.load(), 0u);
    pipeline.service.run();

    EXPECT_EQ(pipeline.sink->m_Notifies.load(), 1u);
    EXPECT_EQ(pipeline.sink->m_Bursts.load(), 1u);
    EXPECT_EQ(pipeline.sink->m_Records.load(), samples.size());
    EXPECT_EQ(pipeline.sink->m_WrongCount.load(), 0u);
    EXPECT_EQ(pipeline.sink->m_WrongRecords.load(), 0u);
    EXPECT_EQ(pipeline.discard->getProcessed(), samples.size());
    EXPECT_EQ(pipeline.source.getBuffer().size(), 0u);
}

TEST(DecapBursts, ABurstAcrossTheWrapOfTheRingIsWalkedInOrder)
{
    // Fill most of a small ring, release it, then push a burst that starts
    // near the end of the storage and continues at its start.
    constexpr size_t capacity = 4096;
    Pipeline pipeline(capacity);
    Nerlin::CommonBuffer& buffer = pipeline.source.getBuffer();
    PacketInfo* filler = pushRecord(buffer, FrameBytes(3300, 0));
    PacketInfo* keep = pushRecord(buffer, FrameBytes(200, 0));
    ASSERT_NE(keep, nullptr);
    buffer.pop(filler->getAllocatedSize());

    std::vector<Sample> samples;
    for (size_t i = 0; i < 8; ++i)
        samples.push_back(makeSample(i % 2 ? Kind::ERSPAN : Kind::HPERMRaw, i, 150));
    PacketInfo* first = pushBurst(pipeline, samples, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_GT(buffer.padding(), 0u) << "the burst was meant to wrap";

    pipeline.source.deliver(first, samples.size());
    pipeline.service.run();
    EXPECT_EQ(pipeline.sink->m_Bursts.load(), 1u);
    EXPECT_EQ(pipeline.sink->m_Records.load(), samples.size());
    EXPECT_EQ(pipeline.sink->m_WrongRecords.load(), 0u);
    // The record in front is still held, so the burst waits in the ring
    // until that one is released too.
    EXPECT_EQ(pipeline.discard->getProcessed(), 0u);
    pipeline.discard->notify(keep, 1);
    EXPECT_EQ(pipeline.discard->getProcessed(), 1 + samples.size());
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(DecapBursts, WithoutAnAttachedSinkABurstIsStillProcessed)
{
    boost::asio::io_service service;
    Nerlin::CommonBuffer buffer(1 << 16, false);
    const Sample sample = makeSample(Kind::HPERMRaw, 3, 60);
    PacketInfo* record = pushRecord(buffer, sample.input, sample.linkType);
    HPERMProcessor processor(service, buffer, PORT, false);
    processor.notify(record, 1);
    service.run();
    EXPECT_EQ(packetBytes(record), sample.output);
    EXPECT_EQ(record->getLinkType(), 1);
}

/// Random mixed bursts from this thread through both processors, run by six
/// workers; checks that each burst reaches the sink once, intact.
void runManyThreads(const Nerlin::BurstPolicy& policy)
{
    constexpr size_t kRecords = 12000;
    constexpr int kWorkers = 6;
    // Small enough that the producer wraps many times and waits for
    // releases.
    Pipeline pipeline(64 * 1024, policy);
    boost::asio::io_service::work work(pipeline.service);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&] { pipeline.service.run(); });

    std::mt19937 random(20260101);
    std::uniform_int_distribution<size_t> burstSize(1, 24);
    std::uniform_int_distribution<int> kind(0, 5);
    std::uniform_int_distribution<size_t> innerLength(12, 400);
    size_t pushed = 0;
    size_t bursts = 0;
    while (pushed < kRecords) {
        const size_t count = std::min(burstSize(random), kRecords - pushed);
        std::vector<Sample> samples;
        for (size_t i = 0; i < count; ++i)
            samples.push_back(
                makeSample(static_cast<Kind>(kind(random)), pushed + i, innerLength(random)));
        PacketInfo* first = pushBurst(pipeline, std::move(samples), bursts);
        if (!first)
            break;
        pipeline.source.deliver(first, count);
        pushed += count;
        ++bursts;
    }

    // Let the posted work finish, then stop the workers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pipeline.discard->getProcessed() < pushed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pipeline.service.stop();
    for (std::thread& worker : workers)
        worker.join();

    EXPECT_EQ(pushed, kRecords);
    EXPECT_EQ(pipeline.sink->m_Notifies.load(), bursts);
    EXPECT_EQ(pipeline.sink->m_Bursts.load(), bursts);
    EXPECT_EQ(pipeline.sink->m_Records.load(), kRecords);
    EXPECT_EQ(pipeline.sink->m_Unknown.load(), 0u);
    EXPECT_EQ(pipeline.sink->m_WrongCount.load(), 0u);
    EXPECT_EQ(pipeline.sink->m_WrongRecords.load(), 0u);
    EXPECT_EQ(pipeline.ledger.inFlight(), 0u);
    EXPECT_EQ(pipeline.discard->getProcessed(), kRecords);
    EXPECT_EQ(pipeline.source.getBuffer().size(), 0u);
}

struct PolicyCase
{
    const char* name;
    Nerlin::BurstPolicy policy;
};

TEST(DecapConcurrency, BurstsProcessedOnManyThreadsEachReachTheSinkOnce)
{
    // Each policy the program may choose: bursts one at a time on the
    // service (spinning, or with the file capture's bounded queue), each
    // burst its own handler (several run at once), and on the notifying
    // thread.
    const PolicyCase policies[] = {
        {"queued, spinning", Nerlin::BurstPolicy()},
        {"queued, notifier waits", Nerlin::BurstPolicy::queued(0, 8)},
        {"posted, concurrently", Nerlin::BurstPolicy::posted()},
        {"inline", Nerlin::BurstPolicy::onNotifier()},
    };
    for (const PolicyCase& c : policies) {
        SCOPED_TRACE(c.name);
        runManyThreads(c.policy);
    }
}
} // namespace

// The TAP and injection sinks under real concurrency: one producer, several
// threads notifying bursts in random order, and (for the TAP sink) worker
// threads running the completions. Every frame must leave the device once,
// whole, in buffer order.

#include "burst-pool.hpp"
#include "fake-source.hpp"
#include "net-sinks.hpp"

#include <nerlin/injection-sink.hpp>
#include <nerlin/tap-device-sink.hpp>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

using Nerlin::DataSink;
using Nerlin::PacketInfo;
using NerlinTest::EnterNetNs;
using NerlinTest::Burst;
using NerlinTest::BurstPool;
using NerlinTest::FakeSource;
using NerlinTest::FrameCapture;
using NerlinTest::NetNs;


namespace
{
using Frame = std::vector<unsigned char>;


/// Failures of the test's own threads, reported on the test thread.
class Failures
{
public:
    void add(std::exception_ptr failure)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Failures.push_back(failure);
    }
    void report()
    {
        for (const std::exception_ptr& failure : m_Failures) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "thread failed: " << error.what();
            }
        }
    }

private:
    std::mutex m_Lock;
    std::vector<std::exception_ptr> m_Failures;
};

constexpr size_t kFrames = 2000;
constexpr int kNotifiers = 4;
constexpr int kWorkers = 3;

/// Pushes kFrames numbered test frames of random lengths into a small ring
/// (so it wraps), hands them out in random bursts to notifier threads while
/// workers run the service, waits for the sink to release everything and
/// checks the frames captured on `receiver` against the pushed ones. With
/// `withUnwritable`, some records are ones the device cannot take (cut by
/// the snapshot, shorter than an Ethernet header), which must be passed
/// over without disturbing the order of the others.
void runOutOfOrderBursts(const NetNs& ns, const std::string& receiver,
                         const std::function<boost::shared_ptr<DataSink>(
                             boost::asio::io_service&, FakeSource&)>& makeSink,
                         bool withUnwritable = false)
{
    boost::asio::io_service service;
    FakeSource source(service, 32 * 1024);
    std::unique_ptr<FrameCapture> capture;
    boost::shared_ptr<DataSink> sink;
    {
        // Devices and sockets are made inside the namespace; the threads that
        // use them later need not be there.
        EnterNetNs inside(ns);
        sink = makeSink(service, source);
        capture = std::make_unique<FrameCapture>(receiver);
    }
    source.attach(sink);

    Failures failures;
    auto work = boost::asio::make_work_guard(service);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            try {
                service.run();
            } catch (...) {
                failures.add(std::current_exception());
            }
        });

    BurstPool pool;
    std::vector<std::thread> notifiers;
    for (int t = 0; t < kNotifiers; ++t)
        notifiers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 3);
            Burst burst;
            try {
                while (pool.take(burst, random))
                    source.deliver(burst.first, burst.count);
            } catch (...) {
                failures.add(std::current_exception());
            }
        });

    std::mt19937 random(1234);
    std::uniform_int_distribution<size_t> burstSize(1, 8);
    std::uniform_int_distribution<size_t> length(60, 300);
    std::vector<Frame> pushed;
    size_t records = 0;
    size_t unwritable = 0;
    bool stuck = false;
    while (records < kFrames && !stuck) {
        const size_t count = std::min(burstSize(random), kFrames - records);
        PacketInfo* first = nullptr;
        size_t stored = 0;
        for (size_t i = 0; i < count && !stuck; ++i) {
            Frame frame = NerlinTest::makeTestFrame(records, length(random));
            uint32_t originalLength = 0;
            const bool bad = withUnwritable && (records % 7 == 3 || records % 11 == 5);
            if (bad && records % 7 == 3)
                originalLength = static_cast<uint32_t>(frame.size() + 100);
            else if (bad)
                frame.resize(10);
            PacketInfo* record = source.pushPacket(frame, originalLength);
            // Wait for room; bounded so that a lost release fails the test.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!record && !(stuck = std::chrono::steady_clock::now() > deadline)) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                record = source.pushPacket(frame, originalLength);
            }
            if (!record)
                break;
            if (!first)
                first = record;
            ++records;
            if (bad)
                ++unwritable;
            else
                pushed.push_back(std::move(frame));
            ++stored;
        }
        if (first)
            pool.put({first, stored});
    }
    pool.close();
    for (std::thread& notifier : notifiers)
        notifier.join();
    // The last completions may still be running on the workers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((sink->getProcessed() + sink->getPacketsNotWritten() < records ||
            source.getBuffer().size() != 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    work.reset();
    for (std::thread& worker : workers)
        worker.join();
    failures.report();

    ASSERT_FALSE(stuck) << "the ring never drained: a release was lost";
    EXPECT_EQ(sink->getProcessed(), pushed.size());
    EXPECT_EQ(sink->getPacketsNotWritten(), unwritable);
    EXPECT_EQ(source.getBuffer().size(), 0u);
    const auto arrived = capture->collect(pushed.size());
    EXPECT_EQ(capture->dropped(), 0u);
    ASSERT_EQ(arrived.size(), pushed.size());
    for (size_t i = 0; i < pushed.size(); ++i)
        ASSERT_EQ(arrived[i], pushed[i]) << "frame " << i << " out of order or changed";

    source.attach(boost::shared_ptr<Nerlin::Sink>());
    sink.reset();
    capture.reset();
}

TEST(NetSinksConcurrency, TAPDeviceSinkWritesOutOfOrderBurstsInBufferOrder)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("tapcc");
    runOutOfOrderBursts(ns, "nrl-cctap",
                        [](boost::asio::io_service& service, FakeSource& source) {
                            return boost::make_shared<Nerlin::TAPDeviceSink>(
                                service, source, inet_addr("10.0.0.1"), "nrl-cctap", false);
                        });
}

TEST(NetSinksConcurrency, InjectionSinkSendsOutOfOrderBurstsInBufferOrder)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("injcc");
    NerlinTest::makeVethPair(ns, "nrl-cc0", "nrl-cc1", "10.9.0.1/24");
    runOutOfOrderBursts(ns, "nrl-cc1", [](boost::asio::io_service& service, FakeSource& source) {
        return boost::make_shared<Nerlin::InjectionSink>(service, source, "nrl-cc0");
    });
}
TEST(NetSinksConcurrency, TAPDeviceSinkPassesOverRecordsItCannotTakeInBufferOrder)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("tapccbad");
    runOutOfOrderBursts(
        ns, "nrl-cctap",
        [](boost::asio::io_service& service, FakeSource& source) {
            return boost::make_shared<Nerlin::TAPDeviceSink>(service, source,
                                                             inet_addr("10.0.0.1"), "nrl-cctap",
                                                             false);
        },
        true);
}

TEST(NetSinksConcurrency, InjectionSinkPassesOverRecordsItCannotTakeInBufferOrder)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("injccbad");
    NerlinTest::makeVethPair(ns, "nrl-cc0", "nrl-cc1", "10.9.0.1/24");
    runOutOfOrderBursts(
        ns, "nrl-cc1",
        [](boost::asio::io_service& service, FakeSource& source) {
            return boost::make_shared<Nerlin::InjectionSink>(service, source, "nrl-cc0");
        },
        true);
}
} // namespace

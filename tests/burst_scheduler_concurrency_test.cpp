// The burst scheduler under real threads: serialised bursts from several
// notifiers, run by several workers, never overlap, each runs once and every
// notifier's bursts run in its order; a notifier that must wait for the
// queue waits only as far as its policy says, goes on as the queue shrinks,
// and is let go when the service stops.

#include <nerlin/burst-scheduler.hpp>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using Nerlin::BurstPolicy;
using Nerlin::BurstScheduler;
using Nerlin::PacketInfo;

namespace
{
constexpr size_t NOTIFIERS = 4;
constexpr size_t BURSTS_PER_NOTIFIER = 5000;

/// The first record of burst `index` of notifier `notifier`; never
/// dereferenced. The count carries the index again.
PacketInfo* fakeRecord(size_t notifier, size_t index)
{
    return reinterpret_cast<PacketInfo*>(0x1000000 * (notifier + 1) + 16 * index);
}

/// Checks every run: no two at once, each notifier's bursts in order.
struct SerialChecker
{
    std::atomic<int> running{0};
    std::atomic<size_t> overlaps{0};
    std::atomic<size_t> total{0};
    // Touched only inside the routine, which runs one at a time when the
    // policy is kept; TSan reports it otherwise.
    size_t next[NOTIFIERS] = {};
    size_t outOfOrder = 0;

    static void routine(void* context, PacketInfo* first, size_t count)
    {
        SerialChecker& self = *static_cast<SerialChecker*>(context);
        if (self.running.fetch_add(1) != 0)
            ++self.overlaps;
        const size_t notifier = reinterpret_cast<uintptr_t>(first) / 0x1000000 - 1;
        if (notifier >= NOTIFIERS || count != self.next[notifier]) {
            ++self.outOfOrder;
        } else {
            ++self.next[notifier];
        }
        self.running.fetch_sub(1);
        self.total.fetch_add(1);
    }
};

struct SerialCase
{
    const char* name;
    BurstPolicy policy;
};

TEST(BurstSchedulerConcurrency, SerialisedBurstsNeverOverlapAndKeepEachNotifiersOrder)
{
    const SerialCase cases[] = {
        {"queued, spinning", BurstPolicy::queued(200)},
        {"queued, no spin", BurstPolicy::queued(0)},
        {"queued, notifiers wait beyond 8 bursts", BurstPolicy::queued(0, 8)},
        {"inline, serialised", {BurstPolicy::Thread::Notifier, true, 0, 0}},
    };
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_service service;
        SerialChecker checker;
        BurstScheduler scheduler(service, c.policy, &SerialChecker::routine, &checker);
        std::vector<std::thread> workers;
        {
            boost::asio::io_service::work work(service);
            for (int i = 0; i < 4; ++i)
                workers.emplace_back([&] { service.run(); });
            std::vector<std::thread> notifiers;
            for (size_t n = 0; n < NOTIFIERS; ++n)
                notifiers.emplace_back([&, n] {
                    for (size_t i = 0; i < BURSTS_PER_NOTIFIER; ++i)
                        scheduler.submit(fakeRecord(n, i), i);
                });
            for (std::thread& notifier : notifiers)
                notifier.join();
        }
        // The work guard is gone: the workers end once every burst has run.
        for (std::thread& worker : workers)
            worker.join();
        EXPECT_EQ(checker.total.load(), NOTIFIERS * BURSTS_PER_NOTIFIER);
        EXPECT_EQ(checker.overlaps.load(), 0u);
        EXPECT_EQ(checker.outOfOrder, 0u);
        for (size_t n = 0; n < NOTIFIERS; ++n)
            EXPECT_EQ(checker.next[n], BURSTS_PER_NOTIFIER) << n;
    }
}

/// A routine that holds every burst until the gate opens.
struct Gate
{
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<size_t> entered{0};
    std::atomic<size_t> ran{0};

    static void routine(void* context, PacketInfo*, size_t)
    {
        Gate& gate = *static_cast<Gate*>(context);
        gate.entered.fetch_add(1);
        std::unique_lock<std::mutex> lock(gate.lock);
        gate.opened.wait(lock, [&] { return gate.open; });
        gate.ran.fetch_add(1);
    }

    void release()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        opened.notify_all();
    }
};

/// Waits, bounded, until `done` holds.
template <typename Done>
bool eventually(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(BurstSchedulerConcurrency, ANotifierWaitsWhileTheQueueIsLongAndGoesOnAsItShrinks)
{
    constexpr size_t maxWaiting = 16;
    constexpr size_t bursts = 500;
    boost::asio::io_service service;
    Gate gate;
    BurstScheduler scheduler(service, BurstPolicy::queued(0, maxWaiting), &Gate::routine, &gate);
    std::thread worker;
    std::atomic<size_t> submitted{0};
    {
        boost::asio::io_service::work work(service);
        worker = std::thread([&] { service.run(); });
        // The queue's handler has started and holds the first burst at the
        // gate. Before, nothing waits: no thread may run the service yet.
        scheduler.submit(fakeRecord(0, 0), 1);
        submitted.fetch_add(1);
        EXPECT_TRUE(eventually([&] { return gate.entered.load() == 1; }));
        std::thread notifier([&] {
            for (size_t i = 1; i < bursts; ++i) {
                scheduler.submit(fakeRecord(0, i), 1);
                submitted.fetch_add(1);
            }
        });
        // The notifier can queue maxWaiting + 1 bursts; the one that makes
        // them more than maxWaiting waits in its submit.
        EXPECT_TRUE(eventually([&] { return submitted.load() > maxWaiting; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_LE(submitted.load(), 1 + maxWaiting);
        EXPECT_EQ(gate.ran.load(), 0u);
        gate.release();
        notifier.join();
    }
    worker.join();
    EXPECT_EQ(submitted.load(), bursts);
    EXPECT_EQ(gate.ran.load(), bursts);
}

TEST(BurstSchedulerConcurrency, ANotifierInsideTheServiceNeverWaitsForTheQueue)
{
    // A stage notified from a handler of the service (a capture handler in
    // async mode, another stage) may be the very thread the queue needs:
    // beyond the bound it queues on and returns, while the queue's handler
    // still holds the first burst.
    constexpr size_t maxWaiting = 4;
    constexpr size_t bursts = 5 * maxWaiting;
    boost::asio::io_service service;
    Gate gate;
    BurstScheduler scheduler(service, BurstPolicy::queued(0, maxWaiting), &Gate::routine, &gate);
    std::vector<std::thread> workers;
    std::atomic<size_t> submitted{0};
    std::atomic<bool> handlerDone{false};
    {
        boost::asio::io_service::work work(service);
        for (int i = 0; i < 2; ++i)
            workers.emplace_back([&] { service.run(); });
        scheduler.submit(fakeRecord(0, 0), 1);
        submitted.fetch_add(1);
        EXPECT_TRUE(eventually([&] { return gate.entered.load() == 1; }));
        boost::asio::post(service, [&] {
            for (size_t i = 1; i < bursts; ++i) {
                scheduler.submit(fakeRecord(0, i), 1);
                submitted.fetch_add(1);
            }
            handlerDone.store(true);
        });
        EXPECT_TRUE(eventually([&] { return handlerDone.load(); }));
        EXPECT_EQ(submitted.load(), bursts);
        EXPECT_EQ(gate.ran.load(), 0u);
        gate.release();
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(gate.ran.load(), bursts);
}

TEST(BurstSchedulerConcurrency, AWaitingNotifierIsLetGoWhenTheServiceStops)
{
    // A worker's failure stops the service while the capture loop waits for
    // the queue: the loop must not wait for handlers that will never run.
    boost::asio::io_service service;
    Gate gate;
    BurstScheduler scheduler(service, BurstPolicy::queued(0, 4), &Gate::routine, &gate);
    boost::asio::io_service::work work(service);
    std::thread worker([&] { service.run(); });
    std::atomic<size_t> submitted{0};
    scheduler.submit(fakeRecord(0, 0), 1);
    submitted.fetch_add(1);
    EXPECT_TRUE(eventually([&] { return gate.entered.load() == 1; }));
    std::thread notifier([&] {
        for (size_t i = 1; i < 100; ++i) {
            scheduler.submit(fakeRecord(0, i), 1);
            submitted.fetch_add(1);
        }
    });
    EXPECT_TRUE(eventually([&] { return submitted.load() > 4; }));
    service.stop();
    notifier.join(); // hangs if the stop does not end the wait
    EXPECT_EQ(submitted.load(), 100u);
    gate.release();
    worker.join();
}
} // namespace

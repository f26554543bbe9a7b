// The held batches of a capture file written in parallel, on their own: one
// handler of the service writes the batches in the order they were sent,
// never more than the bound wait or are written by it, a sink that is not
// scheduled writes its own, and after a failure what waits is handed back in
// file order.

#include "held-batches.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using Nerlin::HeldBatch;
using Nerlin::HeldBatches;

namespace
{
constexpr size_t CAPACITY = 16;

/// What the writer saw: the offsets of the batches in the order written.
struct Written
{
    std::mutex lock;
    std::vector<uint64_t> offsets;
};

std::unique_ptr<HeldBatch> batchAt(HeldBatches& batches, uint64_t offset)
{
    std::unique_ptr<HeldBatch> batch = batches.fresh();
    batch->offset = offset;
    batch->size = 1;
    batch->bytes = 100;
    return batch;
}

/// Runs `service` on `count` threads until the guard is reset and nothing
/// is left; the failures its handlers throw are counted.
class ServiceThreads
{
public:
    ServiceThreads(boost::asio::io_service& service, size_t count)
        : m_Service(service), m_Work(boost::asio::make_work_guard(service))
    {
        for (size_t i = 0; i < count; ++i)
            m_Threads.emplace_back([this] {
                for (;;) {
                    try {
                        m_Service.run();
                        return;
                    } catch (const std::exception&) {
                        ++failures;
                    }
                }
            });
    }
    void join()
    {
        m_Work.reset();
        for (std::thread& thread : m_Threads)
            thread.join();
        m_Threads.clear();
    }
    ~ServiceThreads() { join(); }

    std::atomic<int> failures{0};

private:
    boost::asio::io_service& m_Service;
    boost::asio::executor_work_guard<boost::asio::io_service::executor_type> m_Work;
    std::vector<std::thread> m_Threads;
};

// Every batch is written once. The handler writes what waits in the order
// sent; a sender that finds the bound reached before the handler has started
// writes its batch itself.
TEST(HeldBatches, EveryBatchIsWrittenOnceAndTheHandlerKeepsTheOrderSent)
{
    boost::asio::io_service service;
    Written written;
    constexpr size_t MAX_WRITES = 2;
    const std::thread::id sender = std::this_thread::get_id();
    std::vector<uint64_t> byHandler;
    std::unique_ptr<HeldBatches> batches;
    batches.reset(new HeldBatches(
        service, true, MAX_WRITES, CAPACITY,
        [&](HeldBatch& batch) {
            // Every batch sent to the handler counts until its write has
            // ended.
            EXPECT_LE(batches->inFlight(), MAX_WRITES);
            std::lock_guard<std::mutex> guard(written.lock);
            written.offsets.push_back(batch.offset);
            if (std::this_thread::get_id() != sender)
                byHandler.push_back(batch.offset);
        },
        [] { return false; }));
    ServiceThreads threads(service, 3);
    std::vector<uint64_t> sent;
    for (uint64_t i = 0; i < 200; ++i) {
        sent.push_back(24 + i * 100);
        batches->send(batchAt(*batches, sent.back()));
    }
    threads.join();
    std::sort(written.offsets.begin(), written.offsets.end());
    EXPECT_EQ(written.offsets, sent);
    EXPECT_TRUE(std::is_sorted(byHandler.begin(), byHandler.end()));
    EXPECT_FALSE(byHandler.empty());
    EXPECT_EQ(batches->inFlight(), 0u);
    EXPECT_TRUE(batches->takeWaiting().empty());
}

// While the handler is held up, the sender that finds every batch busy waits
// for it to free one instead of writing beside it.
TEST(HeldBatches, ASenderWaitsForTheRunningHandlerToFreeABatch)
{
    boost::asio::io_service service;
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    bool started = false;
    int writing = 0;
    int mostAtOnce = 0;
    std::vector<uint64_t> offsets;
    HeldBatches batches(
        service, true, 1, CAPACITY,
        [&](HeldBatch& batch) {
            std::unique_lock<std::mutex> guard(lock);
            mostAtOnce = std::max(mostAtOnce, ++writing);
            started = true;
            changed.notify_all();
            changed.wait(guard, [&] { return open; });
            offsets.push_back(batch.offset);
            --writing;
        },
        [] { return false; });
    ServiceThreads threads(service, 1);
    batches.send(batchAt(batches, 24));
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return started; });
    }
    // The handler runs and its batch is the one allowed in flight.
    std::thread sender([&] { batches.send(batchAt(batches, 124)); });
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
    sender.join();
    threads.join();
    EXPECT_EQ(offsets, (std::vector<uint64_t>{24, 124}));
    EXPECT_EQ(mostAtOnce, 1);
}

TEST(HeldBatches, WithoutAHandlerTheSenderWritesItself)
{
    boost::asio::io_service service;
    std::vector<std::thread::id> threads;
    HeldBatches batches(
        service, false, 4, CAPACITY,
        [&](HeldBatch& batch) {
            threads.push_back(std::this_thread::get_id());
            EXPECT_EQ(batch.size, 1u);
        },
        [] { return false; });
    batches.send(batchAt(batches, 24));
    batches.send(batchAt(batches, 124));
    EXPECT_EQ(threads, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
    // Written ones come back empty to be filled again.
    const std::unique_ptr<HeldBatch> again = batches.fresh();
    EXPECT_EQ(again->size, 0u);
    EXPECT_EQ(again->bytes, 0u);
    EXPECT_TRUE(again->runs.empty());
}

// A failed write ends the handler; what is sent afterwards waits, and the
// end of the run gets it back in file order, with the batch being filled.
TEST(HeldBatches, AfterAFailureTheBatchesWaitAndComeBackInFileOrder)
{
    boost::asio::io_service service;
    std::atomic<bool> failed{false};
    std::vector<uint64_t> offsets;
    HeldBatches batches(
        service, true, 8, CAPACITY,
        [&](HeldBatch& batch) {
            if (batch.offset == 124) {
                failed.store(true);
                throw std::runtime_error("could not write");
            }
            offsets.push_back(batch.offset);
        },
        [&] { return failed.load(); });
    {
        ServiceThreads threads(service, 2);
        batches.send(batchAt(batches, 24));
        batches.send(batchAt(batches, 124));
        threads.join();
        EXPECT_EQ(threads.failures.load(), 1);
    }
    ASSERT_TRUE(failed.load());
    batches.send(batchAt(batches, 524));
    batches.send(batchAt(batches, 324));
    EXPECT_EQ(offsets, (std::vector<uint64_t>{24}));
    EXPECT_EQ(batches.lowestWaiting(1000), 324u);
    EXPECT_EQ(batches.lowestWaiting(100), 100u);
    std::vector<uint64_t> back;
    for (const std::unique_ptr<HeldBatch>& batch : batches.takeWaiting(batchAt(batches, 724)))
        back.push_back(batch->offset);
    EXPECT_EQ(back, (std::vector<uint64_t>{324, 524, 724}));
    EXPECT_EQ(batches.inFlight(), 0u);
    EXPECT_EQ(batches.lowestWaiting(1000), 1000u);
}
} // namespace

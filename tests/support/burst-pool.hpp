#ifndef NERLIN_TEST_BURST_POOL_HPP
#define NERLIN_TEST_BURST_POOL_HPP

// Bursts handed from a producer thread to the threads that notify a sink,
// taken out in a random order so that they reach the sink out of order.

#include "fake-source.hpp"

#include <nerlin/common-buffer.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace NerlinTest
{
struct Burst
{
    Nerlin::PacketInfo* first;
    size_t count;
};

class BurstPool
{
public:
    void put(Burst burst)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Bursts.push_back(burst);
        m_Ready.notify_one();
    }

    /// No more bursts: take() returns false once the pool is empty.
    void close()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Closed = true;
        m_Ready.notify_all();
    }

    /// Waits for a burst and takes a random one of those waiting.
    bool take(Burst& burst, std::mt19937& random)
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        m_Ready.wait(guard, [&] { return m_Closed || !m_Bursts.empty(); });
        if (m_Bursts.empty())
            return false;
        const size_t index = std::uniform_int_distribution<size_t>(0, m_Bursts.size() - 1)(random);
        burst = m_Bursts[index];
        m_Bursts.erase(m_Bursts.begin() + static_cast<long>(index));
        return true;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Ready;
    std::deque<Burst> m_Bursts;
    bool m_Closed = false;
};

/// What deliverConcurrently saw.
struct Delivery
{
    size_t pushed = 0;
    /// The ring never drained before the time limit: a release was lost.
    bool stalled = false;
    /// What the calls the workers ran threw.
    std::vector<std::string> failures;
};

/// The producer of the concurrency tests, on this thread: stores records 0
/// to `records` - 1 with `push(i)` (null: no room) in bursts of 1 to 12,
/// which `notifiers` threads hand to the source's sinks in random order
/// while `workers` threads run the service. With no room it hands on what
/// the burst holds and waits for a release, up to `limit` in all.
inline Delivery deliverConcurrently(boost::asio::io_service& service, FakeSource& source,
                                    size_t records, int workers, int notifiers,
                                    std::chrono::seconds limit,
                                    const std::function<Nerlin::PacketInfo*(size_t)>& push)
{
    Delivery delivery;
    std::mutex failuresLock;
    auto work = boost::asio::make_work_guard(service);
    std::vector<std::thread> workerThreads;
    for (int w = 0; w < workers; ++w)
        workerThreads.emplace_back([&] {
            try {
                service.run();
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> guard(failuresLock);
                delivery.failures.push_back(e.what());
            }
        });

    BurstPool pool;
    std::vector<std::thread> notifierThreads;
    for (int t = 0; t < notifiers; ++t)
        notifierThreads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 3);
            Burst burst;
            while (pool.take(burst, random))
                source.deliver(burst.first, burst.count);
        });

    std::mt19937 random(11);
    std::uniform_int_distribution<size_t> burstSize(1, 12);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (delivery.pushed < records && !delivery.stalled) {
        const size_t wanted = std::min(burstSize(random), records - delivery.pushed);
        Burst burst{nullptr, 0};
        while (burst.count < wanted) {
            Nerlin::PacketInfo* record = push(delivery.pushed);
            if (!record) {
                if (burst.count != 0)
                    break;
                if (std::chrono::steady_clock::now() > deadline) {
                    delivery.stalled = true;
                    break;
                }
                std::this_thread::yield();
                continue;
            }
            burst.first = burst.first ? burst.first : record;
            ++burst.count;
            ++delivery.pushed;
        }
        if (burst.count != 0)
            pool.put(burst);
    }
    pool.close();
    for (std::thread& notifier : notifierThreads)
        notifier.join();
    work.reset();
    for (std::thread& worker : workerThreads)
        worker.join();
    return delivery;
}
} // namespace NerlinTest

#endif

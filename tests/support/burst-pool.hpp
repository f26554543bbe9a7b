#ifndef NERLIN_TEST_BURST_POOL_HPP
#define NERLIN_TEST_BURST_POOL_HPP

// Bursts handed from a producer thread to the threads that notify a sink,
// taken out in a random order so that they reach the sink out of order.

#include <nerlin/common-buffer.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <random>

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
} // namespace NerlinTest

#endif

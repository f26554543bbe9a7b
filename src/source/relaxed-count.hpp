#ifndef NERLIN_SOURCE_RELAXED_COUNT_HPP
#define NERLIN_SOURCE_RELAXED_COUNT_HPP

#include <atomic>
#include <cstddef>

namespace Nerlin
{
/// A counter with one writer at a time (the capture thread) that any thread
/// may read while it counts (the statistics that SIGUSR1 asks for, the
/// progress display). A plain load and store, both relaxed: no locked
/// instruction on the capture path, and a reader sees a value the counter
/// really had, never a torn one. Writers that take turns (the handlers of a
/// posted capture) are ordered by the service that runs them one at a time.
class RelaxedCount
{
public:
    RelaxedCount() = default;
    RelaxedCount(const RelaxedCount&) = delete;
    RelaxedCount& operator=(const RelaxedCount&) = delete;

    /// The writer only.
    RelaxedCount& operator++()
    {
        m_Value.store(m_Value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return *this;
    }
    RelaxedCount& operator--()
    {
        m_Value.store(m_Value.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        return *this;
    }

    /// Any thread.
    operator size_t() const { return m_Value.load(std::memory_order_relaxed); }

private:
    std::atomic<size_t> m_Value{0};
};
} // namespace Nerlin

#endif

#ifndef NERLIN_RELAXED_COUNT_HPP
#define NERLIN_RELAXED_COUNT_HPP

#include <atomic>
#include <cstddef>

namespace Nerlin
{
/// A counter with one writer at a time (the capture or receiving thread, the
/// head holder of a sink) that any thread may read while it counts (the
/// statistics that SIGUSR1 asks for, the progress display). A plain load and
/// store, both relaxed: no locked instruction on the packet path, and a
/// reader sees a value the counter really had, never a torn one. Nothing
/// else is published with it. Writers that take turns (the handlers of a
/// posted capture, the holders of a sink's head) must be ordered by what
/// hands the turn on (the service that runs them one at a time, the buffer
/// lock); counters that several threads add to at once are atomics with
/// fetch_add instead.
class RelaxedCount
{
public:
    RelaxedCount() = default;
    explicit RelaxedCount(size_t value) : m_Value(value) {}
    RelaxedCount(const RelaxedCount&) = delete;
    RelaxedCount& operator=(const RelaxedCount&) = delete;

    /// The writer only.
    RelaxedCount& operator+=(size_t amount)
    {
        m_Value.store(m_Value.load(std::memory_order_relaxed) + amount,
                      std::memory_order_relaxed);
        return *this;
    }
    RelaxedCount& operator-=(size_t amount)
    {
        m_Value.store(m_Value.load(std::memory_order_relaxed) - amount,
                      std::memory_order_relaxed);
        return *this;
    }
    RelaxedCount& operator++() { return *this += 1; }
    RelaxedCount& operator--() { return *this -= 1; }

    /// Any thread.
    operator size_t() const { return m_Value.load(std::memory_order_relaxed); }

private:
    std::atomic<size_t> m_Value{0};
};
} // namespace Nerlin

#endif

#include <nerlin/burst-scheduler.hpp>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Nerlin
{
namespace
{
/// Slots of the queue at first; it doubles when a burst finds it full, so
/// its size is always a power of two and a slot index a mask, not a
/// division.
constexpr size_t INITIAL_QUEUE_SIZE = 1024;
static_assert((INITIAL_QUEUE_SIZE & (INITIAL_QUEUE_SIZE - 1)) == 0, "a power of two");
/// Bursts the queue's handler takes out of the queue at a time, and times
/// it does so in one call before it queues itself again, so that the other
/// handlers of the service get their turn.
constexpr size_t BURSTS_PER_CALL = 64;
constexpr size_t ROUNDS_PER_CALL = 4;

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// Waits, at most `budget`, until `count` is not 0.
void awaitBurst(const std::atomic<size_t>& count, std::chrono::microseconds budget)
{
    const auto end = std::chrono::steady_clock::now() + budget;
    do {
        for (int i = 0; i < 16; ++i) {
            // Relaxed: a burst that is seen is read under the lock afterwards.
            if (count.load(std::memory_order_relaxed) != 0)
                return;
            relax();
        }
    } while (std::chrono::steady_clock::now() < end);
}
} // namespace

struct BurstScheduler::State
{
    struct Burst
    {
        PacketInfo* first;
        size_t count;
    };

    // The queue of posted, serialised bursts: a ring that grows when full.
    // The lock guards all of it and `draining`. It is held for a few stores
    // at a time, once per burst by the notifier and once per batch by the
    // handler, so it is the ring's kind of lock: one exchange to take
    // (acquire), one store to give back (release); the notifier's release
    // after queuing a burst pairs with the handler's acquire when it takes
    // the batch, which publishes the burst and the records written before
    // notify.
    BufferLock lock;
    std::vector<Burst> bursts;
    size_t head = 0;
    // Written under the lock; read without it by the handler that spins for
    // the next burst (relaxed: the burst itself is read under the lock).
    std::atomic<size_t> count{0};
    // A handler that works through the queue is posted or running. Changed
    // under the lock only, so a burst queued after the handler found the
    // queue empty always posts a new one.
    bool draining = false;
    // The handler has started on a thread of the service and not ended
    // (its continuations included). A notifier waits for the queue only
    // then: a handler that no thread has taken up yet (nobody runs the
    // service so far) would never let it go on.
    bool active = false;
    // The last burst came from outside the service: only then can a further
    // one arrive while the handler spins. Written by notifiers, read by the
    // handler; relaxed, a stale value only makes one wait longer or shorter.
    std::atomic<bool> notifiedFromOutside{false};
    // Notifiers that wait on `drained` for the queue to shrink (maxWaiting).
    // Changed under the lock; read by the handler under the lock after it
    // has taken a batch, so a waiter is never missed.
    size_t waiters = 0;
    // Of any lock, for `lock` above; waited on only beyond the bound.
    std::condition_variable_any drained;

    // Inline, serialised bursts run under this lock, in the order the
    // notifiers take it.
    std::mutex inlineLock;

    /// The slot of position `i` of the ring (not empty). Under the lock.
    size_t slot(size_t i) const { return i & (bursts.size() - 1); }

    /// Appends under the lock; grows the ring when it is full.
    void push(PacketInfo* first, size_t n)
    {
        const size_t waiting = count.load(std::memory_order_relaxed);
        if (waiting == bursts.size()) {
            std::vector<Burst> grown(std::max(INITIAL_QUEUE_SIZE, 2 * bursts.size()));
            for (size_t i = 0; i < waiting; ++i)
                grown[i] = bursts[slot(head + i)];
            bursts.swap(grown);
            head = 0;
        }
        bursts[slot(head + waiting)] = Burst{first, n};
        count.store(waiting + 1, std::memory_order_relaxed);
    }
};

BurstScheduler::BurstScheduler(boost::asio::io_service& service, const BurstPolicy& policy,
                               Routine routine, void* context)
    : m_Service(service), m_Policy(policy), m_Routine(routine), m_Context(context),
      m_State(new State)
{
}

BurstScheduler::~BurstScheduler() = default;

void BurstScheduler::submit(PacketInfo* first, size_t count)
{
    if (m_Policy.thread == BurstPolicy::Thread::Notifier) {
        if (!m_Policy.serialised) {
            m_Routine(m_Context, first, count);
            return;
        }
        std::lock_guard<std::mutex> lock(m_State->inlineLock);
        m_Routine(m_Context, first, count);
        return;
    }
    if (!m_Policy.serialised) {
        // The handlers hold plain pointers: the stage outlives the
        // service's handlers.
        boost::asio::post(m_Service, [this, first, count] { m_Routine(m_Context, first, count); });
        return;
    }

    State& state = *m_State;
    // From a handler of the service (a capture handler, another stage), the
    // next burst may need this very thread: the queue's handler must not
    // spin for it, and the notifier must not wait for the queue. The lookup
    // of the running thread is made only where the policy asks for either:
    // a handler that never spins never reads the flag.
    const auto outside = [this] { return !m_Service.get_executor().running_in_this_thread(); };
    if (m_Policy.spinMicroseconds != 0)
        state.notifiedFromOutside.store(outside(), std::memory_order_relaxed);
    {
        std::unique_lock<BufferLock> lock(state.lock);
        state.push(first, count);
        if (state.draining) {
            // The handler that is posted or running takes it.
            if (m_Policy.maxWaiting != 0 &&
                state.count.load(std::memory_order_relaxed) > m_Policy.maxWaiting && outside())
                awaitRoom(lock);
            return;
        }
        state.draining = true;
    }
    boost::asio::post(m_Service, [this] { drain(); });
}

void BurstScheduler::awaitRoom(std::unique_lock<BufferLock>& lock)
{
    State& state = *m_State;
    const size_t low = m_Policy.maxWaiting / 2;
    // Until the handler has worked the queue down, ends (a burst's routine
    // threw: the next burst posts a new one) or the service stops, whose
    // handlers would never run; the timeout sees the stop. Not at all while
    // the handler waits for a thread.
    ++state.waiters;
    while (state.count.load(std::memory_order_relaxed) > low && state.active &&
           !m_Service.stopped())
        state.drained.wait_for(lock, std::chrono::milliseconds(1));
    --state.waiters;
}

void BurstScheduler::drain()
{
    State& state = *m_State;
    // Should a burst's routine throw, the queue must not stay marked as
    // served: the bursts queued later start a new handler.
    struct DrainingRAII
    {
        State& state;
        bool ended;
        ~DrainingRAII()
        {
            if (ended)
                return;
            std::lock_guard<BufferLock> lock(state.lock);
            state.draining = false;
            state.active = false;
            state.drained.notify_all();
        }
    } draining{state, false};

    const std::chrono::microseconds spin(m_Policy.spinMicroseconds);
    // The bursts are taken a batch at a time: one round of the lock (which
    // the notifying thread takes for every burst) per batch, not per burst.
    State::Burst batch[BURSTS_PER_CALL];
    for (size_t round = 0; round < ROUNDS_PER_CALL; ++round) {
        if (spin.count() != 0 && state.count.load(std::memory_order_relaxed) == 0 &&
            state.notifiedFromOutside.load(std::memory_order_relaxed))
            awaitBurst(state.count, spin);
        size_t taken = 0;
        {
            std::lock_guard<BufferLock> lock(state.lock);
            const size_t waiting = state.count.load(std::memory_order_relaxed);
            if (waiting == 0) {
                // Under the lock: a burst queued from now on posts a new
                // handler.
                state.draining = false;
                state.active = false;
                if (state.waiters != 0)
                    state.drained.notify_all();
                draining.ended = true;
                return;
            }
            state.active = true;
            taken = std::min(waiting, BURSTS_PER_CALL);
            for (size_t i = 0; i < taken; ++i) {
                batch[i] = state.bursts[state.head];
                state.head = state.slot(state.head + 1);
            }
            state.count.store(waiting - taken, std::memory_order_relaxed);
            if (state.waiters != 0 && waiting - taken <= m_Policy.maxWaiting / 2)
                state.drained.notify_all();
        }
        for (size_t i = 0; i < taken; ++i)
            m_Routine(m_Context, batch[i].first, batch[i].count);
    }
    // Still marked as served. A continuation of this handler: it runs on
    // this thread once the handler returns, without waking another one.
    draining.ended = true;
    boost::asio::defer(m_Service, [this] { drain(); });
}
} // namespace Nerlin

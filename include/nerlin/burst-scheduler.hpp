#ifndef NERLIN_BURST_SCHEDULER_HPP
#define NERLIN_BURST_SCHEDULER_HPP

#include <nerlin/common-buffer.hpp>

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

namespace Nerlin
{
/// Where and how a stage runs the bursts it is notified with. Chosen by the
/// program for its capture mode and fixed at construction.
struct BurstPolicy
{
    enum class Thread
    {
        /// On the thread that notifies, before notify returns.
        Notifier,
        /// On a thread of the service, after notify has returned.
        Service,
    };

    Thread thread = Thread::Service;
    /// Bursts run one at a time, in the order in which they were notified.
    /// Posted: one handler works through a queue of the waiting bursts, so a
    /// stream of bursts costs one posted handler while it lasts. Inline: the
    /// notifying threads take turns. Otherwise each burst runs by itself:
    /// posted, one handler per burst, several at once on several threads;
    /// inline, at once on the notifying thread.
    bool serialised = true;
    /// Only for posted, serialised bursts: how long, in microseconds, the
    /// queue's handler spins for a further burst once the queue is empty
    /// before it ends, when the last burst came from a thread outside the
    /// service (a capture loop of its own). A new handler for the next burst
    /// wakes a sleeping thread, which costs the notifying thread more than a
    /// short wait costs the worker; the wait is CPU time spent all the same.
    /// 0: the handler ends as soon as the queue is empty.
    unsigned spinMicroseconds = 200;
    /// Only for posted, serialised bursts: a notifier outside the service
    /// that leaves more than this many bursts waiting waits (sleeping) until
    /// at most half of them are left, or the service has stopped. A capture
    /// that can wait (a file) then keeps only a little ahead of the stages
    /// behind it, and the records it stores are still in the caches when
    /// they are processed and written. 0: a notifier never waits (a live
    /// capture must not).
    size_t maxWaiting = 0;

    /// Posted, serialised, with a spin of `spin` microseconds and a
    /// notifier that waits beyond `waiting` bursts (0: never): the default
    /// is queued(200, 0).
    static BurstPolicy queued(unsigned spin, size_t waiting = 0)
    {
        return {Thread::Service, true, spin, waiting};
    }
    /// Posted, one handler per burst.
    static BurstPolicy posted() { return {Thread::Service, false, 0, 0}; }
    /// Inline on the notifying thread, with no lock.
    static BurstPolicy onNotifier() { return {Thread::Notifier, false, 0, 0}; }
    /// Inline on the notifying thread, the notifiers taking turns.
    static BurstPolicy inTurnOnNotifier() { return {Thread::Notifier, true, 0, 0}; }
};

/// Runs a stage's routine for each burst it is handed, as its policy says.
/// Every burst is run exactly once, with its own first record and count;
/// bursts are never merged, split or dropped.
class BurstScheduler
{
public:
    /// The stage's routine; `context` is the one given at construction.
    using Routine = void (*)(void* context, PacketInfo* first, size_t count);

    /// The service must outlive the scheduler, and the scheduler must not be
    /// destroyed while one of its handlers may still run (the service has
    /// stopped running handlers). `routine` may throw: the exception leaves
    /// the notify or the service's run that ran it (bursts the same handler
    /// had taken from the queue are not run then); bursts notified later
    /// are still run.
    BurstScheduler(boost::asio::io_service& service, const BurstPolicy& policy, Routine routine,
                   void* context);
    ~BurstScheduler();
    BurstScheduler(const BurstScheduler&) = delete;
    BurstScheduler& operator=(const BurstScheduler&) = delete;

    /// Runs, or queues the run of, the routine for the burst. Any thread may
    /// call it, concurrently with others.
    void submit(PacketInfo* first, size_t count);

    /// Fixed at construction; any thread.
    const BurstPolicy& getPolicy() const { return m_Policy; }

private:
    struct State;

    /// The posted handler of a posted, serialised scheduler: runs the queued
    /// bursts, a bounded number per call. One is posted or running at a time.
    void drain();
    /// A notifier's wait for the queue to shrink (maxWaiting), under the
    /// queue's lock.
    void awaitRoom(std::unique_lock<BufferLock>& lock);

    boost::asio::io_service& m_Service;
    const BurstPolicy m_Policy;
    const Routine m_Routine;
    void* const m_Context;
    const std::unique_ptr<State> m_State;
};
} // namespace Nerlin

#endif

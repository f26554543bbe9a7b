#include <nerlin/decapsulating-processor.hpp>

#include <boost/asio/defer.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Nerlin
{
namespace
{
/// Bursts that can wait for the service; more than a ring of ordinary size
/// holds at the default burst size.
constexpr size_t BURST_QUEUE_SIZE = 1 << 16;
/// Bursts the queue's handler takes out of the queue at a time, and times
/// it does so in one call before it queues itself again, so that the other
/// handlers of the service get their turn.
constexpr size_t BURSTS_PER_CALL = 64;
constexpr size_t ROUNDS_PER_CALL = 4;
/// How long the handler waits for a further burst before it ends. Posting a
/// new handler wakes a sleeping thread, which costs the notifying thread
/// (the capture thread) more than this wait costs the worker; a source that
/// hands on one datagram at a time would otherwise pay that for each.
constexpr std::chrono::microseconds BURST_WAIT(200);

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// Waits, at most BURST_WAIT, until `count` is not 0.
bool awaitBurst(const std::atomic<size_t>& count)
{
    const auto end = std::chrono::steady_clock::now() + BURST_WAIT;
    do {
        for (int i = 0; i < 16; ++i) {
            // Relaxed: the burst itself is read under the lock afterwards.
            if (count.load(std::memory_order_relaxed) != 0)
                return true;
            relax();
        }
    } while (std::chrono::steady_clock::now() < end);
    return false;
}
} // namespace

DecapsulatingProcessor::DecapsulatingProcessor(boost::asio::io_service& service,
                                               CommonBuffer& buffer)
    : Processor(), m_IOService(service), m_Buffer(buffer), m_BurstLock(),
      m_Bursts(new Burst[BURST_QUEUE_SIZE]), m_BurstHead(0), m_BurstCount(0), m_Draining(false),
      m_NotifiedFromOutside(false)
{
}

void DecapsulatingProcessor::postBurst(PacketInfo* first, size_t count, BurstRoutine routine)
{
    // From a handler of the service (a capture handler, another stage), the
    // next burst may need this very thread: the queue's handler must not
    // wait for it.
    m_NotifiedFromOutside.store(!m_IOService.get_executor().running_in_this_thread(),
                                std::memory_order_relaxed);
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(m_BurstLock);
        const size_t waiting = m_BurstCount.load(std::memory_order_relaxed);
        if (waiting < BURST_QUEUE_SIZE) {
            m_Bursts[(m_BurstHead + waiting) % BURST_QUEUE_SIZE] = Burst{first, count};
            m_BurstCount.store(waiting + 1, std::memory_order_relaxed);
            if (m_Draining)
                return; // the handler that is posted or running takes it
            m_Draining = true;
            queued = true;
        }
        // Otherwise the queue is full: this burst goes alone.
    }
    // The handlers hold a plain pointer: the pipeline outlives the service's
    // handlers.
    if (queued)
        m_IOService.post([this, routine] { drainBursts(routine); });
    else
        m_IOService.post([this, routine, first, count] { routine(*this, first, count); });
}

void DecapsulatingProcessor::drainBursts(BurstRoutine routine)
{
    // Should a burst's sink throw, the queue must not stay marked as served:
    // the bursts queued later start a new handler.
    struct DrainingRAII
    {
        DecapsulatingProcessor& processor;
        bool ended;
        ~DrainingRAII()
        {
            if (ended)
                return;
            std::lock_guard<std::mutex> lock(processor.m_BurstLock);
            processor.m_Draining = false;
        }
    } draining{*this, false};

    // The bursts are taken a batch at a time: one round of the lock (which
    // the notifying thread takes for every burst) per batch, not per burst.
    Burst batch[BURSTS_PER_CALL];
    for (size_t round = 0; round < ROUNDS_PER_CALL; ++round) {
        if (m_BurstCount.load(std::memory_order_relaxed) == 0 &&
            m_NotifiedFromOutside.load(std::memory_order_relaxed))
            awaitBurst(m_BurstCount);
        size_t taken = 0;
        {
            std::lock_guard<std::mutex> lock(m_BurstLock);
            const size_t waiting = m_BurstCount.load(std::memory_order_relaxed);
            if (waiting == 0) {
                // Under the lock: a burst queued from now on posts a new
                // handler.
                m_Draining = false;
                draining.ended = true;
                return;
            }
            taken = std::min(waiting, BURSTS_PER_CALL);
            for (size_t i = 0; i < taken; ++i) {
                batch[i] = m_Bursts[m_BurstHead];
                m_BurstHead = (m_BurstHead + 1) % BURST_QUEUE_SIZE;
            }
            m_BurstCount.store(waiting - taken, std::memory_order_relaxed);
        }
        for (size_t i = 0; i < taken; ++i)
            routine(*this, batch[i].first, batch[i].count);
    }
    // Still marked as served. A continuation of this handler: it runs on
    // this thread once the handler returns, without waking another one.
    draining.ended = true;
    boost::asio::defer(m_IOService, [this, routine] { drainBursts(routine); });
}

DecapsulatingProcessor::~DecapsulatingProcessor() = default;

} // namespace Nerlin

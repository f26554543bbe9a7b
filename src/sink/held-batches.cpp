#include "held-batches.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace Nerlin
{
HeldBatches::HeldBatches(boost::asio::io_service& service, bool posted, size_t maxWrites,
                         size_t capacity, Write write, std::function<bool()> failed)
    : m_Service(service), m_Posted(posted), m_MaxWrites(maxWrites), m_Capacity(capacity),
      m_Write(std::move(write)), m_Failed(std::move(failed))
{
}

HeldBatches::~HeldBatches() = default;

std::unique_ptr<HeldBatch> HeldBatches::fresh()
{
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (!m_Free.empty()) {
            std::unique_ptr<HeldBatch> batch = std::move(m_Free.back());
            m_Free.pop_back();
            return batch;
        }
    }
    return std::unique_ptr<HeldBatch>(new HeldBatch(m_Capacity));
}

void HeldBatches::recycle(std::unique_ptr<HeldBatch> batch)
{
    batch->clear();
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Free.push_back(std::move(batch));
}

void HeldBatches::send(std::unique_ptr<HeldBatch> batch)
{
    if (m_Posted) {
        std::unique_lock<std::mutex> guard(m_Lock);
        m_Freed.wait(guard, [this] { return m_InFlight < m_MaxWrites || !m_HandlerRunning; });
        if (m_InFlight < m_MaxWrites || m_Failed()) {
            m_Waiting.push_back(std::move(batch));
            ++m_InFlight;
            if (m_Writing || m_Failed())
                return; // the running handler takes it
            m_Writing = true;
            guard.unlock();
            boost::asio::post(m_Service, [this] { writeWaiting(); });
            return;
        }
    }
    m_Write(*batch);
    recycle(std::move(batch));
}

void HeldBatches::writeWaiting()
{
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_HandlerRunning = true;
    }
    for (;;) {
        std::unique_ptr<HeldBatch> batch;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            // Empty also when the writes after the run have taken them
            // (the service stopped before this handler ran).
            if (m_Waiting.empty() || m_Failed()) {
                m_Writing = false;
                m_HandlerRunning = false;
                m_Freed.notify_all();
                return;
            }
            batch = std::move(m_Waiting.front());
            m_Waiting.pop_front();
        }
        auto done = [this, &batch](bool ending) {
            batch->clear();
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Free.push_back(std::move(batch));
            --m_InFlight;
            if (ending) {
                m_Writing = false;
                m_HandlerRunning = false;
            }
            m_Freed.notify_all();
        };
        try {
            m_Write(*batch);
        } catch (...) {
            // The failure leaves the service's run, which ends the capture.
            // No handler is posted any more: what waits is written after
            // the run, where it is in front of the failure.
            done(true);
            throw;
        }
        done(false);
    }
}

std::vector<std::unique_ptr<HeldBatch>> HeldBatches::takeWaiting(std::unique_ptr<HeldBatch> current)
{
    std::vector<std::unique_ptr<HeldBatch>> waiting;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        for (std::unique_ptr<HeldBatch>& batch : m_Waiting)
            waiting.push_back(std::move(batch));
        m_Waiting.clear();
        m_InFlight = 0;
    }
    if (current)
        waiting.push_back(std::move(current));
    // Senders may have queued them out of order; in file order a failure
    // leaves everything in front of it written.
    std::sort(waiting.begin(), waiting.end(),
              [](const std::unique_ptr<HeldBatch>& a, const std::unique_ptr<HeldBatch>& b) {
                  return a->offset < b->offset;
              });
    return waiting;
}

uint64_t HeldBatches::lowestWaiting(uint64_t end)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    for (const std::unique_ptr<HeldBatch>& batch : m_Waiting)
        end = std::min(end, batch->offset);
    return end;
}

size_t HeldBatches::inFlight()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_InFlight;
}
} // namespace Nerlin

#ifndef NERLIN_HELD_BATCHES_HPP
#define NERLIN_HELD_BATCHES_HPP

// The held batches of a capture file written in parallel: short runs kept
// back in the ring and written together, one gathering write per batch, by a
// handler of the service while the holders of the head go on. Private to the
// library.

#include <boost/asio/io_service.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/uio.h>

namespace Nerlin
{
struct PlacedRun;

/// Held runs of a single regular file: the ring's bytes of consecutive
/// runs, which follow each other in the file from `offset`. Or, for a file
/// whose blocks are made as they are written (pcapng), the bytes copied
/// into `copied`, of records already released.
struct HeldBatch
{
    /// `capacity` vectors.
    explicit HeldBatch(size_t capacity) : vectors(new iovec[capacity]) {}

    std::unique_ptr<iovec[]> vectors;
    size_t size = 0;
    std::vector<PlacedRun*> runs;
    uint64_t offset = 0;
    size_t bytes = 0;
    std::vector<unsigned char> copied;
    void clear()
    {
        size = 0;
        runs.clear();
        bytes = 0;
        copied.clear();
    }
};

/// The batches sent to be written, and the written ones, free to be filled
/// again. One handler of the service at a time writes the waiting batches,
/// in the order they were sent: writes to one file take its inode lock, and
/// on tmpfs several writers only spin on it (a fifth slower than one,
/// measured), while the copy overlaps the holders' work with one as well.
/// With `maxWrites` batches waiting or being written a sender waits for the
/// running handler to free one, which keeps the holders from running further
/// ahead of the kernel than a few batches; a handler that is only posted may
/// need the sender's very thread, so then the sender writes itself.
class HeldBatches
{
public:
    /// Writes a batch at its place and completes its runs; throws when the
    /// output failed, after marking the failure that `failed` reports.
    using Write = std::function<void(HeldBatch& batch)>;

    /// `posted`: batches go to a handler of `service` (else every sender
    /// writes its own). `capacity`: the vectors of a new batch.
    HeldBatches(boost::asio::io_service& service, bool posted, size_t maxWrites,
                size_t capacity, Write write, std::function<bool()> failed);
    ~HeldBatches();

    /// An empty batch: a free one, or a new one.
    std::unique_ptr<HeldBatch> fresh();

    /// Has `batch` written at its place (see the class). After a failure
    /// the batches wait for the end of the run instead: its flush writes
    /// on in order from the first run not released. Throws what a write
    /// on this thread throws.
    void send(std::unique_ptr<HeldBatch> batch);

    /// After the run, when no handler runs any more: the batches that still
    /// wait and `current` (when set), in file order; none waits from here on.
    std::vector<std::unique_ptr<HeldBatch>> takeWaiting(std::unique_ptr<HeldBatch> current = {});

    /// The lowest offset of a waiting batch, or `end` when none is lower.
    /// When no handler runs any more.
    uint64_t lowestWaiting(uint64_t end);

    /// Batches waiting or being written (for the tests).
    size_t inFlight();

private:
    /// The posted handler: writes the batches that wait, one after the
    /// other, until none is left.
    void writeWaiting();
    void recycle(std::unique_ptr<HeldBatch> batch);

    boost::asio::io_service& m_Service;
    const bool m_Posted;
    const size_t m_MaxWrites;
    const size_t m_Capacity;
    const Write m_Write;
    const std::function<bool()> m_Failed;
    /// Guards everything below.
    std::mutex m_Lock;
    std::deque<std::unique_ptr<HeldBatch>> m_Waiting;
    std::vector<std::unique_ptr<HeldBatch>> m_Free;
    size_t m_InFlight = 0;
    /// A handler is posted or running, and takes what is sent.
    bool m_Writing = false;
    /// The handler has started and not yet ended: a sender that finds every
    /// batch busy waits for it to free one (m_Freed, notified after each of
    /// its writes) instead of writing beside it.
    bool m_HandlerRunning = false;
    std::condition_variable m_Freed;
};
} // namespace Nerlin

#endif

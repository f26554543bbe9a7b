#include <nerlin/exception.hpp>
#include <nerlin/sink.hpp>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace Nerlin
{
DataSink::DataSink(boost::asio::io_service& service, DataSource& source,
                   SinkScheduling scheduling)
    : m_Source(source), m_Processed(0), m_Service(service), m_Scheduling(scheduling),
      m_NotWritten(0), m_PendingRecords(0), m_PendingBytes(0)
{
}

DataSink::~DataSink() = default;

void DataSink::flush() {}

std::string DataSink::getOutputName() const
{
    return "the output";
}

size_t DataSink::writeRun(PacketInfo* first, size_t count)
{
    size_t written = 0;
    forEachRecord(first, count, [this, &written](PacketInfo* record) {
        if (writeRecord(record))
            ++written;
    });
    return written;
}

bool DataSink::writeRecord(PacketInfo*)
{
    return true;
}

void DataSink::release(PacketInfo* first, size_t count)
{
    releaseBurst(first, count, [this](PacketInfo* run, size_t records) {
        return writeRun(run, records);
    });
}

void DataSink::releaseBurst(PacketInfo* first, size_t count, RunWriter write)
{
    // Marks the burst until one of its records is claimed at the head; the
    // rest of the burst from there is this caller's, unmarked. Without a
    // claim the holder of the head reaches the marked records.
    PacketInfo* record = m_Source.getBuffer().markProcessed(first, count);
    if (!record)
        return;
    auto call = [this, record, count, write = std::move(write)] {
        releaseRuns(record, count, write);
    };
    switch (m_Scheduling) {
    case SinkScheduling::Inline:
        call();
        return;
    case SinkScheduling::Dispatch:
        boost::asio::dispatch(m_Service, std::move(call));
        return;
    case SinkScheduling::Defer:
        boost::asio::defer(m_Service, std::move(call));
        return;
    case SinkScheduling::Post:
        boost::asio::post(m_Service, std::move(call));
        return;
    }
}

void DataSink::releaseRuns(PacketInfo* head, size_t count, const RunWriter& write)
{
    CommonBuffer& buffer = m_Source.getBuffer();
    const bool yields = m_Scheduling != SinkScheduling::Inline;
    for (size_t round = 0;; ++round) {
        // The claimed records.
        PacketInfo* last = head;
        size_t records = 1;
        size_t bytes = head->getAllocatedSize();
        for (; records < count; ++records) {
            last = buffer.next(last);
            bytes += last->getAllocatedSize();
        }
        // The records behind them that other bursts have marked already join
        // the run: while this call holds the head nobody else can claim
        // them. The held byte count is read before the successor, so that a
        // record pushed behind the run (and the wrap it may have caused) is
        // seen complete; it is read again only when the records known to be
        // held are used up.
        size_t held = 0;
        while (records - count < MAX_RUN_RECORDS) {
            if (bytes >= held) {
                held = buffer.size();
                if (bytes >= held)
                    break;
            }
            PacketInfo* following = buffer.next(last);
            // Sequentially consistent, like the marker's mark: a record
            // marked after this test is claimed at the head later.
            if (!following->tryProcessed())
                break;
            last = following;
            bytes += following->getAllocatedSize();
            ++records;
        }

        // Before the write: an asynchronous output may complete on another
        // thread before writeRun has returned.
        m_PendingRecords = records;
        m_PendingBytes = bytes;
        // A failed write throws here: the run is neither counted nor
        // released, and the head stays claimed.
        const size_t written = write(head, records);
        if (written == RUN_PENDING)
            return; // runWritten goes on
        countRun(records, written);
        buffer.popSequence(bytes);

        // popSequence (under the buffer lock) is ordered before this seq_cst
        // claim; a marker that missed us as head sees the new head after it.
        head = buffer.claimHead();
        if (!head)
            return;
        count = 1;
        if (yields && round + 1 >= MAX_RUNS_PER_CALL) {
            // Let the other handlers of the service run in between.
            boost::asio::post(m_Service, [this, head, write] { releaseRuns(head, 1, write); });
            return;
        }
    }
}

void DataSink::runWritten(size_t written)
{
    const size_t records = m_PendingRecords;
    const size_t bytes = m_PendingBytes;
    countRun(records, written);
    CommonBuffer& buffer = m_Source.getBuffer();
    buffer.popSequence(bytes);
    // As in releaseRuns: the release is ordered before the claim.
    if (PacketInfo* head = buffer.claimHead())
        releaseRuns(head, 1, [this](PacketInfo* run, size_t n) { return writeRun(run, n); });
}

void DataSink::countRun(size_t records, size_t written)
{
    NERLIN_CHECK(written <= records);
    // Only the head holder counts, and before its release hands the head
    // on (the buffer lock orders the next holder's counting after it).
    m_Processed.store(m_Processed.load(std::memory_order_relaxed) + written,
                      std::memory_order_relaxed);
    if (written != records)
        m_NotWritten.store(m_NotWritten.load(std::memory_order_relaxed) + (records - written),
                           std::memory_order_relaxed);
}
} // namespace Nerlin

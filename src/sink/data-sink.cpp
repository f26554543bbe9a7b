#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/sink.hpp>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace Nerlin
{
namespace
{
/// Whether the filter stage did not keep the record. The head holder reads
/// the link type only of records it holds: its own burst's, or ones it has
/// claimed, whose marker wrote it before the mark that the claim saw.
bool filteredOut(const PacketInfo* record)
{
    return record->getLinkType() == LinkTypeFilteredOut;
}
} // namespace

struct PlacedRun
{
    size_t records;
    size_t bytes;
    size_t written;
    bool dropped;
    bool done;
};

struct DataSink::ClaimedRun
{
    PacketInfo* head;
    size_t records;
    size_t bytes;
    /// Of records filtered out.
    bool dropped;
    /// The claimed records that the run stopped in front of because they
    /// are filtered out where the run is kept, or the other way round: the
    /// first of them and their number, or null and 0.
    PacketInfo* rest;
    size_t restCount;
};

struct DataSink::Runs
{
    std::once_flag commit;
    /// The run an asynchronous output is writing: set by the head holder
    /// before writeRun starts it, read by runWritten on the completion's
    /// thread (the output's start of the write is ordered before its
    /// completion).
    size_t pendingRecords = 0;
    size_t pendingBytes = 0;
    PacketInfo* pendingRest = nullptr;
    size_t pendingRestCount = 0;

    bool parallel = false;
    /// The entry of `placed` that held runs are added to, or null; the
    /// holder of the head only.
    PlacedRun* openHeld = nullptr;
    /// Set once a placed run failed: nothing more is placed.
    std::atomic<bool> runFailed{false};
    /// A placed run and where its records are, in the ring and in the
    /// output (for forEachUnreleasedRun); `run` comes first, so a pointer to
    /// it is one to the entry.
    struct PlacedEntry
    {
        PlacedRun run;
        PacketInfo* first;
        uint64_t place;
    };
    /// Guards `placed`, and the counting and release of placed runs.
    std::mutex placedLock;
    std::deque<PlacedEntry> placed;
    /// The runs in `placed`, changed under placedLock; read by the head
    /// holder, for which 0 stays 0 until it appends a run itself.
    std::atomic<size_t> placedRuns{0};

    /// The ring of a member's run of another ring, null otherwise, and the
    /// place of a member's run in its ring; set by writeMemberRun for the
    /// run's write.
    CommonBuffer* memberRing = nullptr;
    bool memberRun = false;
    uint64_t memberIndex = 0;
};

DataSink::DataSink(boost::asio::io_service& service, DataSource& source,
                   SinkScheduling scheduling)
    : m_Source(source), m_Processed(0), m_Service(service), m_Scheduling(scheduling),
      m_NotWritten(0), m_FilteredOut(0), m_Runs(new Runs)
{
}

DataSink::~DataSink() = default;

void DataSink::flush() {}

void DataSink::commitOnce()
{
    std::call_once(m_Runs->commit, [this] {
        commitOutput();
        m_Committed.store(true, std::memory_order_release);
    });
}

void DataSink::commitOutput() {}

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

void DataSink::writeIdle() {}

void DataSink::release(PacketInfo* first, size_t count)
{
    // No writer of the caller's: releaseRuns calls writeRun.
    releaseBurst(first, count, RunWriter());
}

void DataSink::releaseBurst(PacketInfo* first, size_t count, RunWriter write)
{
    // Marks the burst until one of its records is claimed at the head; the
    // rest of the burst from there is this caller's, unmarked. Without a
    // claim the holder of the head reaches the marked records.
    PacketInfo* record = m_Source.getBuffer().markProcessed(first, count);
    if (!record)
        return;
    // Inline, and Dispatch on a thread of the service (a processor's
    // handler, which notifies nearly every burst): at once, as dispatch
    // would, without building and tracking a handler first.
    if (m_Scheduling == SinkScheduling::Inline || m_Scheduling == SinkScheduling::Capture ||
        m_Scheduling == SinkScheduling::Member ||
        (m_Scheduling == SinkScheduling::Dispatch &&
         m_Service.get_executor().running_in_this_thread())) {
        releaseRuns(record, count, write);
        return;
    }
    auto call = [this, record, count, write = std::move(write)] {
        releaseRuns(record, count, write);
    };
    switch (m_Scheduling) {
    case SinkScheduling::Inline:
    case SinkScheduling::Capture:
    case SinkScheduling::Member:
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
    const bool yields = m_Scheduling != SinkScheduling::Inline &&
                        m_Scheduling != SinkScheduling::Capture &&
                        m_Scheduling != SinkScheduling::Member;
    for (size_t round = 0;; ++round) {
        ClaimedRun run;
        claimRun(head, count, run);
        if (m_Runs->parallel)
            head = releaseParallel(run, write, yields, count);
        else if (run.dropped)
            head = releaseFiltered(run, count);
        else
            head = releaseSequential(run, write, count);
        if (!head)
            return;
        if (yields && round + 1 >= MAX_RUNS_PER_CALL) {
            // Let the other handlers of the service run in between.
            boost::asio::post(m_Service,
                              [this, head, count, write] { releaseRuns(head, count, write); });
            return;
        }
    }
}

void DataSink::claimRun(PacketInfo* head, size_t count, ClaimedRun& run)
{
    CommonBuffer& buffer = m_Source.getBuffer();
    // A run is of one kind: records to write, or records that the filter
    // stage did not keep, which are released without a write. Without
    // that stage every record is of the first kind and the test below
    // reads a field of the cache line that the run reads anyway.
    const bool dropped = filteredOut(head);
    // The claimed records, up to the first of the other kind: that one
    // and those behind it stay claimed for the next run.
    PacketInfo* last = head;
    size_t records = 1;
    size_t bytes = head->getAllocatedSize();
    PacketInfo* rest = nullptr;
    for (; records < count; ++records) {
        PacketInfo* following = buffer.next(last);
        if (filteredOut(following) != dropped) {
            rest = following;
            break;
        }
        last = following;
        bytes += last->getAllocatedSize();
    }
    size_t restCount = count - records;
    // The records behind them that other bursts have marked already join
    // the run: while this call holds the head nobody else can claim
    // them. The held byte count is read before the successor, so that a
    // record pushed behind the run (and the wrap it may have caused) is
    // seen complete; it is read again only when the records known to be
    // held are used up.
    size_t held = 0;
    while (!rest && records - count < MAX_RUN_RECORDS) {
        if (bytes >= held) {
            held = buffer.claimable();
            if (bytes >= held)
                break;
        }
        PacketInfo* following = buffer.next(last);
        // Sequentially consistent, like the marker's mark: a record
        // marked after this test is claimed at the head later.
        if (!following->tryProcessed())
            break;
        // Claimed, so its kind is read after its marker wrote it; one of
        // the other kind is the next run's claimed head.
        if (filteredOut(following) != dropped) {
            rest = following;
            restCount = 1;
            break;
        }
        last = following;
        bytes += following->getAllocatedSize();
        ++records;
    }
    run = ClaimedRun{head, records, bytes, dropped, rest, restCount};
}

PacketInfo* DataSink::releaseSequential(const ClaimedRun& run, const RunWriter& write,
                                        size_t& count)
{
    CommonBuffer& buffer = m_Source.getBuffer();
    // Before the write: an asynchronous output may complete on another
    // thread before writeRun has returned.
    Runs& runs = *m_Runs;
    runs.pendingRecords = run.records;
    runs.pendingBytes = run.bytes;
    runs.pendingRest = run.rest;
    runs.pendingRestCount = run.restCount;
    // A failed write throws here: the run is neither counted nor released,
    // and the head stays claimed.
    const size_t written = write ? write(run.head, run.records) : writeRun(run.head, run.records);
    if (written == RUN_PENDING)
        return nullptr; // runWritten goes on
    // Nothing behind the run yet. A record pushed after this read is marked
    // later and claims the head, and its holder looks again.
    if (buffer.claimable() <= run.bytes)
        writeIdle();
    countRun(false, run.records, written);
    // The claimed records behind the run are still held: the producer
    // cannot reuse their bytes after this release.
    buffer.popSequence(run.bytes);
    return nextHead(run.rest, run.restCount, count);
}

PacketInfo* DataSink::releaseFiltered(const ClaimedRun& run, size_t& count)
{
    CommonBuffer& buffer = m_Source.getBuffer();
    // As a written run, without the write.
    if (buffer.claimable() <= run.bytes)
        writeIdle();
    countRun(true, run.records, 0);
    buffer.popSequence(run.bytes);
    return nextHead(run.rest, run.restCount, count);
}

PacketInfo* DataSink::releaseParallel(const ClaimedRun& run, const RunWriter& write, bool yields,
                                      size_t& count)
{
    Runs& runs = *m_Runs;
    if (runs.runFailed.load())
        return nullptr; // the output has failed: the records stay claimed
    CommonBuffer& buffer = m_Source.getBuffer();
    uint64_t place = 0;
    // Throws when the output failed: nothing handed on, as below.
    const Placement placement =
        run.dropped ? Placement::Done : placeRun(run.head, run.records, place);
    // Nothing behind the run yet: what the sink holds back goes out now,
    // not when a record comes that may never come. Read before the
    // hand-on, which takes the run's own bytes out of the figure.
    const bool idle = buffer.claimable() <= run.bytes;
    // Seq_cst, after a completer's count and release of the last placed
    // run: with no run left in front, one that is done at once is counted
    // and released as on the sequential path, without the queue, the
    // hand-on and their locks. Nothing is held back then.
    if (placement == Placement::Done && runs.placedRuns.load() == 0) {
        countRun(run.dropped, run.records, run.records);
        buffer.popSequence(run.bytes);
        return nextHead(run.rest, run.restCount, count);
    }
    if (placement == Placement::Held) {
        holdPlaced(run, place, idle);
        return nextHead(run.rest, run.restCount, count);
    }
    // A run behind the open held one ends it.
    runs.openHeld = nullptr;
    PlacedRun* entry = appendRun(run.head, run.records, run.bytes, run.dropped, place);
    // What is held back holds only runs handed on already.
    if (idle)
        placementIdle();
    buffer.handOn(run.bytes);
    if (placement == Placement::Done) {
        completeRun(entry, run.dropped ? 0 : run.records);
        return nextHead(run.rest, run.restCount, count);
    }
    // The head goes on while this run is written: on another thread of the
    // service when the sink is scheduled, or on this one once the write has
    // returned.
    PacketInfo* next = nextHead(run.rest, run.restCount, count);
    if (next && yields) {
        const size_t nextCount = count;
        boost::asio::post(m_Service,
                          [this, next, nextCount, write] { releaseRuns(next, nextCount, write); });
    }
    size_t written = 0;
    try {
        written = writePlacedRun(run.head, run.records, place);
    } catch (...) {
        // Neither counted nor released, nor anything behind it.
        runs.runFailed.store(true);
        throw;
    }
    completeRun(entry, written);
    return yields ? nullptr : next;
}

void DataSink::holdPlaced(const ClaimedRun& run, uint64_t place, bool idle)
{
    // Held runs that follow each other in the ring are one entry of the
    // queue, counted and released together: nobody reads its figures
    // before it is done, and it is done only once the sink has closed it.
    Runs& runs = *m_Runs;
    PlacedRun* entry = runs.openHeld;
    if (entry) {
        entry->records += run.records;
        entry->bytes += run.bytes;
    } else {
        entry = appendRun(run.head, run.records, run.bytes, false, place);
        runs.openHeld = entry;
    }
    // The sink hands the run on itself, once it is done with the state
    // that the next holder takes over.
    holdRun(entry, run.bytes, idle);
}


PacketInfo* DataSink::nextHead(PacketInfo* rest, size_t restCount, size_t& count)
{
    if (rest) {
        count = restCount;
        return rest;
    }
    // popSequence (under the buffer lock) is ordered before this seq_cst
    // claim; a marker that missed us as head sees the new head after it.
    count = 1;
    return m_Source.getBuffer().claimHead();
}

void DataSink::runWritten(size_t written)
{
    const size_t records = m_Runs->pendingRecords;
    const size_t bytes = m_Runs->pendingBytes;
    PacketInfo* const rest = m_Runs->pendingRest;
    const size_t restCount = m_Runs->pendingRestCount;
    countRun(false, records, written);
    m_Source.getBuffer().popSequence(bytes);
    // As in releaseRuns: the release is ordered before the claim.
    size_t count = 0;
    if (PacketInfo* head = nextHead(rest, restCount, count))
        releaseRuns(head, count, RunWriter());
}

DataSink::Placement DataSink::placeRun(PacketInfo*, size_t, uint64_t&)
{
    return Placement::Done;
}

void DataSink::holdRun(PlacedRun* run, size_t bytes, bool)
{
    // Holds nothing back: done as soon as it is handed on.
    closeHeldRun();
    handOnHeld(bytes);
    completeHeldRun(run);
}

void DataSink::placementIdle() {}

size_t DataSink::writePlacedRun(PacketInfo*, size_t count, uint64_t)
{
    return count;
}

void DataSink::setParallelRuns()
{
    m_Runs->parallel = true;
}

void DataSink::closeHeldRun()
{
    m_Runs->openHeld = nullptr;
}

void DataSink::completeHeldRun(PlacedRun* run)
{
    completeRun(run, run->records);
}

void DataSink::stopPlacing()
{
    m_Runs->runFailed.store(true);
}

PlacedRun* DataSink::appendRun(PacketInfo* first, size_t records, size_t bytes,
                                         bool dropped, uint64_t place)
{
    Runs& runs = *m_Runs;
    std::lock_guard<std::mutex> guard(runs.placedLock);
    runs.placed.push_back(
        Runs::PlacedEntry{PlacedRun{records, bytes, 0, dropped, false}, first, place});
    runs.placedRuns.store(runs.placed.size());
    return &runs.placed.back().run;
}

void DataSink::forEachUnreleasedRun(
    const std::function<void(PacketInfo* first, size_t records, uint64_t place)>& visit)
{
    std::lock_guard<std::mutex> guard(m_Runs->placedLock);
    // Held runs that follow each other in the ring share an entry: its
    // records are consecutive from the first one's, in the ring and in the
    // output.
    for (const Runs::PlacedEntry& entry : m_Runs->placed) {
        if (!entry.run.dropped)
            visit(entry.first, entry.run.records, entry.place);
    }
}

void DataSink::completeRun(PlacedRun* run, size_t written)
{
    Runs& runs = *m_Runs;
    std::lock_guard<std::mutex> guard(runs.placedLock);
    run->written = written;
    run->done = true;
    CommonBuffer& buffer = m_Source.getBuffer();
    // The lock orders every count and release after the ones in front of
    // it, whichever thread made them; a release here may cross the bytes
    // a holder has handed on since, never the ones it still holds.
    while (!runs.placed.empty() && runs.placed.front().run.done) {
        const PlacedRun& oldest = runs.placed.front().run;
        countRun(oldest.dropped, oldest.records, oldest.written);
        buffer.popSequence(oldest.bytes);
        runs.placed.pop_front();
        // After the count and the release (see releaseParallel).
        runs.placedRuns.store(runs.placed.size());
    }
}

CommonBuffer& DataSink::runBuffer()
{
    CommonBuffer* ring = m_Runs->memberRing;
    return ring ? *ring : m_Source.getBuffer();
}

uint64_t DataSink::runIndex() const
{
    if (m_Runs->memberRun)
        return m_Runs->memberIndex;
    return m_Processed + m_FilteredOut + m_NotWritten;
}

size_t DataSink::writeMemberRun(CommonBuffer& buffer, uint64_t index, PacketInfo* first,
                                size_t count)
{
    // The records are walked in their own ring, whatever happens.
    struct MemberRing
    {
        Runs& runs;
        ~MemberRing()
        {
            runs.memberRing = nullptr;
            runs.memberRun = false;
        }
    } restore{*m_Runs};
    m_Runs->memberRing = &buffer == &m_Source.getBuffer() ? nullptr : &buffer;
    m_Runs->memberRun = true;
    m_Runs->memberIndex = index;
    const size_t written = writeRun(first, count);
    // A member writes each run before it returns: nothing pending, no
    // parallel placement.
    NERLIN_CHECK(written != RUN_PENDING && !m_Runs->parallel);
    countRun(false, count, written);
    return written;
}

void DataSink::countRun(bool dropped, size_t records, size_t written)
{
    // Only the head holder counts (or, for placed runs, whoever holds
    // placedLock), and before its release hands the head on (the buffer
    // lock orders the next holder's counting after it).
    if (dropped) {
        m_FilteredOut += records;
        return;
    }
    NERLIN_CHECK(written <= records);
    m_Processed += written;
    if (written != records)
        m_NotWritten += records - written;
}
} // namespace Nerlin

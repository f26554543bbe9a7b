#ifndef NERLIN_SINK_HPP
#define NERLIN_SINK_HPP

#include <nerlin/relaxed-count.hpp>
#include <nerlin/source.hpp>

#include <boost/asio/io_service.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace Nerlin
{
/// A run of a parallel sink between its hand-on and its release: a handle
/// that the sink gets with holdRun and gives back with completeHeldRun.
struct PlacedRun;

/// Where a sink writes once a notify has claimed the head of the buffer.
/// The program chooses it by where the sink stands in the pipeline.
enum class SinkScheduling
{
    /// On the notifying thread, before notify returns, and on until no
    /// finished record is left at the head. The service is not involved
    /// (an output that completes asynchronously still continues on the
    /// thread of its completion).
    Inline,
    /// boost::asio::dispatch: on the notifying thread when that runs the
    /// service (a processor's handler), posted otherwise. Behind a processor.
    Dispatch,
    /// boost::asio::defer: queued without waking another thread; from a
    /// handler of the service (a capture handler) it runs once that handler
    /// has returned, as a rule on the same thread; posted otherwise. Straight
    /// behind a source, which may capture on the notifying thread.
    Defer,
    /// boost::asio::post: on any thread of the service.
    Post,
    /// As Inline, for a capture loop that decapsulates its own records:
    /// their release runs on the notifying thread, but a capture file's
    /// held batches are written by a handler of the service meanwhile, and
    /// one is sent when it is full, when the ring is three quarters full,
    /// or at the flush, not whenever nothing is behind the run (the loop
    /// stores the next burst at once). A thread of the service must run.
    Capture,
    /// Written by the OutputSet that holds the sink, never notified itself:
    /// its runs come one at a time from the set's writing call, in ring
    /// order, and each is written in full before the write returns (no
    /// parallel runs, nothing left pending).
    Member,
};

class OutputSet;

/// Tail of every pipeline: releases records back to the source's buffer in
/// the order they were stored, and counts them.
///
/// A sink's notify hands its burst to release() (or releaseBurst()); the one
/// caller that claims the buffer's head has the sink write maximal runs of
/// consecutive finished records, one writeRun call each, releases every run
/// once it is written and goes on with whatever other bursts finished
/// behind it. A sink supplies only writeRun, or writeRecord where it writes
/// one record at a time. Records that the filter stage did not keep
/// (LinkTypeFilteredOut) are never handed to the writer: a run holds either
/// kept records only, written as usual, or such records only, released and
/// counted without a write. At most one writeRun (or writeRecord) of a sink runs
/// at any time (unless it opts in with setParallelRuns), so the output needs no lock of its own; the thread may change
/// from one run to the next, each holder's release ordered before the next
/// holder's claim by the buffer lock.
class DataSink : public Sink
{
public:
    /// writeRun's result for a run that an asynchronous output is still
    /// writing: the sink calls runWritten when it is done.
    static constexpr size_t RUN_PENDING = std::numeric_limits<size_t>::max();
    /// Records that one run takes on behind the ones claimed with it, and
    /// runs that one writing call of a scheduled sink (not Inline) writes
    /// before it posts its continuation: the ring gets room back in steps
    /// while a long stretch is written, and no writer holds a thread of the
    /// service for good.
    static constexpr size_t MAX_RUN_RECORDS = 1024;
    static constexpr size_t MAX_RUNS_PER_CALL = 64;

    /// The writer of one run: writes `count` records from `first` and
    /// returns how many of them reached the output (the others were passed
    /// over), or RUN_PENDING. Throws when the output failed.
    using RunWriter = std::function<size_t(PacketInfo* first, size_t count)>;

    DataSink(boost::asio::io_service& service, DataSource& source,
             SinkScheduling scheduling = SinkScheduling::Inline);
    ~DataSink() override;

    /// Any thread; exact once the run has ended.
    size_t getProcessed() const { return m_Processed; }

    /// Called once the run's set-up is complete, before the first record
    /// (by the program just before the capture starts; a sink that writes a
    /// file also calls it with its first burst): an output that was opened
    /// over an existing file leaves that file as it was until then, so that
    /// a run failing in its set-up destroys nothing. Throws Exception when
    /// the output cannot be prepared. Any thread; once.
    void commit()
    {
        // A file sink calls it with every burst: once done, only a load.
        if (!committed())
            commitOnce();
    }

    /// Called once after the run, when no handler runs any more: pushes out
    /// whatever the sink still buffers and throws Exception if that fails,
    /// so a broken output is never reported as success. Does nothing here.
    virtual void flush();

    /// Records released without output because the output could not take
    /// them (a frame the device refuses, a device that is down for a while):
    /// the records of writeRun's runs that it did not count as written. They
    /// are not part of getProcessed. Any thread; read it after the run.
    virtual uint64_t getPacketsNotWritten() const
    {
        return m_NotWritten;
    }

    /// Records released without a write because the filter stage behind the
    /// processors did not keep them (their link type is LinkTypeFilteredOut).
    /// They are part of neither getProcessed nor getPacketsNotWritten. Any
    /// thread; read it after the run.
    uint64_t getPacketsFilteredOut() const
    {
        return m_FilteredOut;
    }

    /// The output in report lines: a file, a device, standard output.
    virtual std::string getOutputName() const;

    /// Fixed at construction; any thread.
    SinkScheduling getScheduling() const { return m_Scheduling; }

protected:
    /// What commit() does, once: here nothing.
    virtual void commitOutput();
    /// Whether commit() has completed.
    bool committed() const { return m_Committed.load(std::memory_order_acquire); }

    /// For notify, on the notifying thread (several at once): marks the
    /// burst processed; when this caller claims the buffer's head, the runs
    /// from there on are written with writeRun, as the scheduling says.
    void release(PacketInfo* first, size_t count);
    /// The same with a writer of the caller's instead of writeRun (which
    /// must not return RUN_PENDING).
    void releaseBurst(PacketInfo* first, size_t count, RunWriter write);
    /// The writing call, on the thread the scheduling gives, by the holder
    /// of the head only: `head` and the `count - 1` records behind it are
    /// claimed; writes them and the records behind them that other bursts
    /// have marked, run by run, counting and releasing each run after it is
    /// written. A run ends where the records change from kept to filtered
    /// out or back; a run of filtered-out records is counted and released
    /// without a write. A run whose write throws is neither counted nor
    /// released, and nothing else of the sink is written afterwards. An
    /// empty `write` stands for writeRun.
    void releaseRuns(PacketInfo* head, size_t count, const RunWriter& write);

    /// Writes the run of `count` records from `first` (the head holder
    /// only). Returns how many records reached the output; the rest of the
    /// run was passed over and is counted in getPacketsNotWritten. Throws on
    /// a failed write. An asynchronous output may return RUN_PENDING and
    /// call runWritten when it is done. Here: writeRecord for each record.
    virtual size_t writeRun(PacketInfo* first, size_t count);
    /// Writes one record: true when it reached the output, false when it was
    /// passed over; throws on a failed write. Here: nothing, true.
    virtual bool writeRecord(PacketInfo* record);
    /// By the holder of the head, after a run of the sequential path (written,
    /// or released without a write) with no record behind it in the ring
    /// yet: what the sink still holds back goes out now, not when a record
    /// comes that may never come (a quiet live capture into a pipe). Throws
    /// when the output failed; the run is then neither counted nor released.
    /// Here: nothing.
    virtual void writeIdle();

    /// Ends the run for which writeRun returned RUN_PENDING, `written` of
    /// its records having reached the output, and goes on as releaseRuns
    /// does, on the calling thread (the output's completion). The caller
    /// touches none of the run's state afterwards: another thread may hold
    /// the head by the time this returns.
    void runWritten(size_t written);

    /// Makes the sink write its runs in parallel: the head holder places
    /// each run (placeRun), hands the head on and writes the run with
    /// writePlacedRun outside the claim, so the next holder builds and
    /// writes the next run meanwhile; the runs are counted and released in
    /// ring order once every run in front of them is written. Before the
    /// first notify only; without it one writeRun runs at a time.
    void setParallelRuns();

    /// What a parallel sink did with a run when it took its place.
    enum class Placement
    {
        /// Nothing more to do: the records are no longer needed.
        Done,
        /// writePlacedRun is to write the run at its place.
        Write,
        /// The sink holds the run back to write it together with others
        /// (holdRun) and completes it itself (completeHeldRun).
        Held,
    };
    /// A parallel sink, by the holder of the head, in ring order: takes its
    /// place in the output for the run of `count` records from `first`.
    /// Throws when the output failed; the run stays unreleased.
    virtual Placement placeRun(PacketInfo* first, size_t count, uint64_t& place);
    /// A parallel sink: writes the run placed at `place`; several at once,
    /// on any thread. Returns how many records reached the output; throws
    /// when the output failed.
    virtual size_t writePlacedRun(PacketInfo* first, size_t count, uint64_t place);

    /// A parallel sink, by the holder of the head, for a run of `bytes`
    /// bytes of the ring that placeRun held: `run` is the handle of the
    /// held runs in a row it belongs to (the same handle as for the run in
    /// front of it while that is open) until completeHeldRun; `idle` says
    /// that no record stood behind it in the ring, so what is held back
    /// must not wait for more. The sink closes the handle (closeHeldRun)
    /// before it sends it to be written, and hands the run on itself
    /// (handOnHeld), once, after the last change to the state that the
    /// next holder of the head takes over (the next holder may start right
    /// then) and before anything that may complete the run.
    virtual void holdRun(PlacedRun* run, size_t bytes, bool idle);
    /// A parallel sink, by the holder of the head, after a run that it did
    /// not hold, with no record behind it in the ring yet: the runs held
    /// back must not wait for more. Here: nothing.
    virtual void placementIdle();
    /// Held runs placed from now on get a handle of their own; the holder
    /// of the head only.
    void closeHeldRun();
    /// Moves the head's claim past `bytes` bytes of held runs (see holdRun).
    void handOnHeld(size_t bytes) { m_Source.getBuffer().handOn(bytes); }
    /// Ends a held run, all of whose records reached the output: counts and
    /// releases it once every run in front of it is done. Any thread.
    void completeHeldRun(PlacedRun* run);
    /// Stops every further placement after a failed write of a held run.
    void stopPlacing();
    /// The records of a parallel sink that a failure left in the ring: calls
    /// `visit` with the first record, the record count and the place that
    /// placeRun gave it (the held run's too) of every run handed on and not
    /// released yet, in ring order, whether it was written or not; runs of
    /// filtered-out records are left out. Every run in front of the first
    /// one visited was written and released. After the run only, when no
    /// handler runs any more.
    void forEachUnreleasedRun(
        const std::function<void(PacketInfo* first, size_t records, uint64_t place)>& visit);

    /// The ring of the run being written: the source's, but for a member's
    /// run of another ring (see OutputSet::makeFeed). The head holder only.
    CommonBuffer& runBuffer();
    /// The place in its ring of the run's first record: how many records of
    /// that ring were released in front of it (written, passed over or
    /// filtered out), counted by this sink, or for a member's run by the
    /// sink of the set that released them. The head holder only.
    uint64_t runIndex() const;

    /// Calls `write(record)` for each of the `count` records from `first`,
    /// in buffer order: the walk of a run by a writer that takes its records
    /// one at a time. The head holder only.
    template <typename Write>
    void forEachRecord(PacketInfo* first, size_t count, Write write)
    {
        CommonBuffer& buffer = runBuffer();
        PacketInfo* record = first;
        for (size_t i = 0; i < count; ++i) {
            // The run is released only after its writer has returned: the
            // successor may be taken after the record is written.
            write(record);
            if (i + 1 < count)
                record = buffer.next(record);
        }
    }

    DataSource& m_Source;
    /// Written by the head holder only, before the release that hands the
    /// head on.
    RelaxedCount m_Processed;
    boost::asio::io_service& m_Service;

private:
    /// Writes a run of `buffer` (the source's, or another ring's whose
    /// records go to the same outputs) for the output set that holds the
    /// sink, `index` records of that ring having been released in front of
    /// it (runIndex), and counts it as releaseRuns would (the set releases
    /// it); throws when the output failed, the run then not counted.
    friend class OutputSet;
    size_t writeMemberRun(CommonBuffer& buffer, uint64_t index, PacketInfo* first, size_t count);

    /// The claim, counts and queue of runs behind release, with the lock
    /// of a parallel sink's queue (src/sink/data-sink.cpp).
    struct Runs;
    /// A run as the head holder claimed it.
    struct ClaimedRun;

    /// commit() until it has completed.
    void commitOnce();

    /// The records from `head` (`count` of them claimed) that make one
    /// run, and those that other bursts have marked behind them.
    void claimRun(PacketInfo* head, size_t count, ClaimedRun& run);
    /// The paths of releaseRuns, each for one run: they return the head to
    /// go on with (`count` claimed records from it), or null when this call
    /// is done. A run written in order, or handed to an asynchronous output.
    PacketInfo* releaseSequential(const ClaimedRun& run, const RunWriter& write, size_t& count);
    /// A run of filtered-out records on the sequential path.
    PacketInfo* releaseFiltered(const ClaimedRun& run, size_t& count);
    /// A run of a parallel sink: placed, then done, held or written.
    PacketInfo* releaseParallel(const ClaimedRun& run, const RunWriter& write, bool yields,
                                size_t& count);
    /// A held run of a parallel sink joins the open entry of the queue, or
    /// starts one.
    void holdPlaced(const ClaimedRun& run, uint64_t place, bool idle);

    /// Counts a written run, or a run of records filtered out (`dropped`);
    /// the head holder only, before its release.
    void countRun(bool dropped, size_t records, size_t written);
    /// The records to go on with once a run is released: the claimed ones
    /// left behind it (`rest`, `restCount`), or else the head if another
    /// burst has marked it (`count` 1). Null when nothing is claimed.
    PacketInfo* nextHead(PacketInfo* rest, size_t restCount, size_t& count);

    /// The ordered completion of a parallel sink: the head holder appends
    /// each run it hands on, from `first` at `place`; whoever completes the
    /// oldest ones counts and releases them, in order. Returns the entry
    /// (stable until released).
    PlacedRun* appendRun(PacketInfo* first, size_t records, size_t bytes, bool dropped,
                         uint64_t place);
    /// Marks `run` written (`written` records) and releases every run at the
    /// front that is done.
    void completeRun(PlacedRun* run, size_t written);

    std::atomic<bool> m_Committed{false};
    const SinkScheduling m_Scheduling;
    /// Like m_Processed.
    RelaxedCount m_NotWritten;
    RelaxedCount m_FilteredOut;
    std::unique_ptr<Runs> m_Runs;
};

/// Releases every record without doing anything with it: the reference
/// implementation of the ordered-release protocol.
class DiscardSink : public DataSink
{
public:
    DiscardSink(boost::asio::io_service& service, DataSource& source,
                SinkScheduling scheduling = SinkScheduling::Inline);
    ~DiscardSink() override;

    /// Any thread, several at once.
    void notify(PacketInfo* first, size_t count) override;

protected:
    /// Nothing to write: the whole run counts.
    size_t writeRun(PacketInfo* first, size_t count) override;
};
} // namespace Nerlin

#endif

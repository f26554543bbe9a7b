#ifndef NERLIN_BINARY_SINK_HPP
#define NERLIN_BINARY_SINK_HPP

#include <nerlin/file-descriptor.hpp>
#include <nerlin/held-file.hpp>
#include <nerlin/pcap.hpp>
#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

struct iovec;

namespace Nerlin
{
/// Terminal sink that writes the records as a classic capture file (native
/// byte order; microsecond or nanosecond timestamps, the source's precision,
/// which the magic number declares) in buffer order and releases them. The subclasses choose the stream and write the file header when
/// they are built.
class BinarySink : public DataSink
{
public:
    ~BinarySink() override;

    void notify(PacketInfo* first, size_t count) override = 0;

    /// Writes the 24-byte file header (fileHeader); throws Exception if
    /// the stream fails.
    void writeHeader(std::ostream& out);

    /// The file header for the source's snapshot length, link type and
    /// timestamp precision.
    PCAPFileHeader fileHeader() const;

    /// Any thread, several at once: marks the burst processed; the caller
    /// that claims the buffer's head has writePacketImpl write from there
    /// on, scheduled as the sink was built to be. Never touches the stream
    /// unless it holds the head.
    void writePacket(std::ostream& out, PacketInfo* first, size_t count);

    /// The writing call, by the holder of the head only: writes `count`
    /// records from `first` (record header and captured bytes with one write
    /// each, straight from the ring) and the records behind them that other
    /// bursts have marked meanwhile, counting and releasing each run after
    /// it is written. Throws Exception when the stream fails; the records of
    /// the failing run are then neither counted nor released.
    void writePacketImpl(std::ostream& out, PacketInfo* first, size_t count);

    /// The link type a capture file declares for records of `linkType` (a
    /// data-link type as libpcap gives it): the one libpcap itself writes
    /// into a file of that capture (DLT_RAW is 101, for example). Raw HP ERM
    /// payloads are the mirrored Ethernet frames; a value libpcap cannot
    /// write (a plug-in's own) is declared as it is.
    static uint32_t fileLinkType(int linkType);

    /// The file being written; once an interval rotation has reached its
    /// file count, the file it did not open, which the records passed over
    /// were due to go to.
    std::string getOutputName() const override;

    /// Writes every run as soon as it is processed, instead of collecting
    /// short runs into larger writes (tcpdump's -U). Before the first notify.
    void setPacketBuffered() { m_PacketBuffered = true; }
    bool isPacketBuffered() const { return m_PacketBuffered; }

protected:
    /// `outputName` names the output in error messages.
    BinarySink(boost::asio::io_service& service, DataSource& source,
               const std::string& outputName, SinkScheduling scheduling = SinkScheduling::Defer);

    /// Flushes `out`; throws Exception naming the output if that fails.
    void flushStream(std::ostream& out);

    /// The run writer of writePacket for `out`.
    RunWriter streamWriter(std::ostream& out);

    /// Changes the name that getOutputName reports (a rotation's next file).
    void setOutputName(const std::string& name);

    /// Set by the writer only, read by the writer and, under m_NameLock, by
    /// getOutputName on any thread; so is m_RefusedName.
    std::string m_OutputName;
    std::string m_RefusedName;
    mutable std::mutex m_NameLock;

private:
    bool m_PacketBuffered = false;
};

/// Capture file on standard output.
class BinaryConsoleSink : public BinarySink
{
public:
    /// Straight behind the source the records are written Deferred; behind
    /// a processor Dispatch saves a handler per burst.
    BinaryConsoleSink(boost::asio::io_service& service, DataSource& source,
                      SinkScheduling scheduling = SinkScheduling::Defer);
    ~BinaryConsoleSink() override;

    /// Any thread, several at once.
    void notify(PacketInfo* first, size_t count) override;
    void flush() override;

protected:
    /// Pushes the buffered records out to a reader that waits for them.
    void writeIdle() override;
};

/// How a capture file on disk is cut into several, as tcpdump's -C, -G, -W
/// and -z do. With neither a size nor an interval there is one file.
/// A file on disk by its device and inode, whatever the path it is named by.
struct FileIdentity
{
    dev_t device;
    ino_t inode;
};

/// The name under which a rotation writes the `repeat`th file (1 on) whose
/// name repeats one that the same run has already written (the clock went
/// back, or the pattern has no field that changes from one interval to the
/// next): NAME.1, NAME.2, ... A run never overwrites a file it has closed,
/// except the oldest files of a -C/-W ring, which it overwrites by design.
std::string repeatedFileName(const std::string& name, size_t repeat);

/// The name in front of a suffix of repeatedFileName, and the suffix's
/// number; unset when `name` has no such suffix.
std::optional<std::pair<std::string, size_t>> splitRepeatedFileName(const std::string& name);

struct FileRotation
{
    /// A file is closed before a record would make it larger than this
    /// (file header included); 0: no limit. A record that is larger alone
    /// still goes into a file of its own.
    size_t maxFileBytes = 0;
    /// A new file once a record's time is this many seconds past the time
    /// of the file's first record; 0: never. The path is then a strftime
    /// pattern, expanded in local time for the first record's time, and
    /// the first file is created with the first record (see openAtStart).
    uint32_t seconds = 0;
    /// With maxFileBytes: at most this many files, the oldest overwritten
    /// (names numbered from 0, zero-padded). With seconds alone: the run
    /// ends once this many files are written. 0: no limit.
    size_t fileCount = 0;
    /// Run with a closed file's path as its only argument, without a shell
    /// and without waiting for it; empty: nothing is run. A -C/-W ring
    /// waits for the command on a file to end before it writes that file
    /// again.
    std::string postRotate;
    /// Called, by the writing thread, when the file count of an interval
    /// rotation is reached; the records behind it are passed over.
    std::function<void()> onLimit;
    /// With seconds: the first file is opened at construction (before a
    /// drop of privileges, as tcpdump opens it), named after the time then,
    /// and its interval starts then, or with the first record when that
    /// record's time is not within it.
    bool openAtStart = false;
    /// The capture file being read, which no file of the rotation may
    /// overwrite: a series converted back into itself names it. Unset: none.
    std::optional<FileIdentity> input;

    bool rotates() const { return maxFileBytes != 0 || seconds != 0; }
};

/// The names of the files of a rotation, in one place: the name each file
/// gets, whether a path can be the name of one of them, and the lock that
/// keeps a second nerlin off them.
class RotationNames
{
public:
    /// `pattern` as -w gives it.
    RotationNames(std::string pattern, const FileRotation& rotation);

    /// The name of the file of the interval starting at `intervalStart` (a
    /// strftime expansion of the pattern in local time, with an interval),
    /// numbered `number` (with a size limit, as tcpdump numbers them: none
    /// for the first without -W, zero-padded to the digits of the highest
    /// number with it). Throws Exception when the time or the name is out of
    /// range.
    std::string name(uint32_t intervalStart, size_t number) const;

    /// Whether some file of the rotation, of any time and number, would be
    /// the file `path` names (compared in the same directory, whatever path
    /// names it). Errs on the side of yes where a conversion's text is not
    /// known (a locale's day names).
    bool canProduce(const std::string& path) const;

    /// The file whose lock a run holds while it writes the files of
    /// `pattern`: ".PATTERN.nerlin-lock" beside them (for a pattern whose
    /// directories are expanded too, in the last directory that is not).
    static std::string lockPath(const std::string& pattern);

    /// The patterns, `path` first, whose rotation can name a file `path`
    /// after the pattern itself: a number at its end can be the number of a
    /// file, a suffix of repeatedFileName that of a repeated name.
    static std::vector<std::string> patternsNaming(const std::string& path);

private:
    std::string m_Pattern;
    bool m_Expanded;
    bool m_Numbered;
    size_t m_Width;
    bool m_WidthExact;
};

/// Capture file on disk, opened at construction; an existing file is
/// truncated only once the sink is committed. A long run
/// of records goes from the ring to the kernel with gathering writes, one
/// system call for up to WRITE_VECTOR_SIZE records and nothing copied in
/// user space. Short runs (a stream of small bursts) are collected first so
/// that they too cost few calls: a single regular file holds them back in
/// the ring and writes up to HELD_BATCH_SIZE bytes of them with one
/// gathering write; any other output copies them into a buffer of
/// STAGING_SIZE bytes.
class BinaryFileSink : public BinarySink
{
public:
    /// Records one gathering write takes at most.
    static constexpr size_t WRITE_VECTOR_SIZE = 1024;
    /// Bytes of short runs collected before they are written.
    static constexpr size_t STAGING_SIZE = 1 << 20;
    /// Bytes of short runs held back in the ring before they are written
    /// (at most an eighth of the ring).
    static constexpr size_t HELD_BATCH_SIZE = 1 << 20;
    /// Runs of at least this many bytes are written from the ring.
    static constexpr size_t DIRECT_RUN_SIZE = 64 * 1024;

    /// Throws Exception when the file cannot be created, or when another
    /// process holds the file's lock: a regular file is locked (flock,
    /// exclusive) when it is opened, and stays locked while it is written.
    /// It is left as it was until commit(), which truncates it and writes
    /// the file header; a file that it created and never committed is
    /// removed when the sink is destroyed. Also refused when another nerlin
    /// writes a rotation that can name the file (see RotationNames).
    BinaryFileSink(boost::asio::io_service& service, DataSource& source, const std::string& path,
                   SinkScheduling scheduling = SinkScheduling::Defer);
    /// The same cut into several files as `rotation` says; the first file
    /// is opened here unless it is named after its first record's time. The
    /// rotation's lock (RotationNames::lockPath) is held from here on: a
    /// rotation of the same pattern, or one whose files can take this
    /// pattern's name, that another nerlin writes is refused before any file
    /// is touched.
    BinaryFileSink(boost::asio::io_service& service, DataSource& source, const std::string& path,
                   FileRotation rotation, SinkScheduling scheduling = SinkScheduling::Defer);
    ~BinaryFileSink() override;

    /// Any thread, several at once.
    void notify(PacketInfo* first, size_t count) override;
    /// Writes the collected short runs; after the run only.
    void flush() override;

protected:
    /// Truncates the file opened at construction and writes its header; the
    /// rotation's lock then names the process that writes.
    void commitOutput() override;
    /// A run to the gathering writer; the head holder only.
    size_t writeRun(PacketInfo* first, size_t count) override;
    /// A single regular file is written in parallel: a short run is held
    /// back in the ring, in a batch of runs that follow each other in the
    /// file, a long one reserves its bytes in the file.
    Placement placeRun(PacketInfo* first, size_t count, uint64_t& place) override;
    /// Adds the held run to the batch; a full batch, or every batch when
    /// nothing stands behind the run, goes to be written.
    void holdRun(PlacedRun* run, size_t bytes, bool idle) override;
    void placementIdle() override;
    /// Writes the collected short runs into a pipe, a FIFO or a device,
    /// whose reader waits for them.
    void writeIdle() override;
    /// Writes the run at `place` with positional gathering writes.
    size_t writePlacedRun(PacketInfo* first, size_t count, uint64_t place) override;

private:
    class GatheringWriter;
    class Rotator;

    /// Creates and locks `path`; unless `deferred`, truncates it and
    /// writes its file header, and on failure removes it when
    /// `removeOnFailure` is set.
    void openFile(const std::string& path, bool removeOnFailure, bool deferred = false);
    /// Truncates the file and writes its header.
    void startFile(bool removeOnFailure);
    /// Refuses `path` when a rotation that another nerlin writes can name it.
    static void refuseOthersRotation(const std::string& path);
    /// Throws: `path` is a file of the rotation of `pattern`, which the
    /// nerlin of id `other` writes (-1: unknown).
    [[noreturn]] static void refuseRotation(const std::string& path, const std::string& pattern,
                                            pid_t other);
    /// Writes what is staged, closes the file and hands it to the
    /// post-rotation command.
    void closeFile();
    /// writeRun when the file rotates.
    size_t writeRotating(PacketInfo* first, size_t count);

    /// Held runs of a single regular file: the ring's bytes of consecutive
    /// runs, which follow each other in the file from `offset`.
    struct HeldBatch
    {
        /// Room for a batch that is not full yet (under WRITE_VECTOR_SIZE
        /// vectors) and a short run behind it, whose records have 16 bytes
        /// at least: filled without a test of its size per record.
        static constexpr size_t CAPACITY =
            WRITE_VECTOR_SIZE + DIRECT_RUN_SIZE / sizeof(PCAPPacketHeader);
        std::unique_ptr<iovec[]> vectors{new iovec[CAPACITY]};
        size_t size = 0;
        std::vector<PlacedRun*> runs;
        uint64_t offset = 0;
        size_t bytes = 0;
        void clear()
        {
            size = 0;
            runs.clear();
            bytes = 0;
        }
    };
    /// The batch being filled, swapped for an empty one; the head holder
    /// only.
    std::unique_ptr<HeldBatch> takeBatch();
    /// Writes `batch` at its place and completes its runs: on a thread of
    /// the service unless the sink is Inline, MAX_HELD_WRITES batches are
    /// waiting or being written and no handler runs to take them, else
    /// here. Touches nothing of the head holder's.
    void sendBatch(std::unique_ptr<HeldBatch> batch);
    /// Whether a batch goes as soon as nothing stands behind its last run:
    /// always, but for Capture only once the ring fills.
    bool sendsWhenIdle() const;
    /// Writes `batch` at its place, then completes its runs; on failure
    /// the file is cut back to its offset, nothing more is placed, and
    /// this throws.
    void writeBatch(HeldBatch& batch);
    /// A posted handler: writes the batches that wait, one after the other,
    /// until none is left.
    void writeWaitingBatches();
    /// After the run (no handler runs any more), when no write has failed:
    /// writes the batches that still wait and the one being filled, in file
    /// order; throws on a failed write.
    void writeAllHeld();
    /// Writes `left` vectors, `bytes` bytes in all, at `offset`; on failure the file is cut back
    /// to `offset` (or further, where an earlier run failed) and this throws.
    void writeAt(iovec* pending, size_t left, uint64_t offset, uint64_t bytes);
    /// After a failed write: cuts the file back to the end of the last run
    /// in front of the first one that failed.
    void cutBack();
    /// By flush after a failed write, when no write runs any more: cuts the
    /// file at the first run not released, which frees what was written
    /// behind the failure, and writes the runs the ring still holds from
    /// there in order until a write makes no progress (a full disk). The
    /// file then ends in the last whole record that fit, as it would with
    /// sequential writes.
    void writeOnAfterFailure();

    /// The rotation's lock; none for a single file. Released after the last
    /// file is closed.
    HeldFile m_RotationLock;
    FileDescriptor m_File;
    /// The open file is no regular file: its reader waits for every record.
    bool m_Streamed = false;
    /// The file opened at construction waits for commit(); it did not exist
    /// before (m_Created).
    bool m_Pending = false;
    bool m_Created = false;
    std::unique_ptr<GatheringWriter> m_Writer;
    /// Parallel writes: the end of the placed runs, the batch being filled
    /// and how large it may grow (the head holder only).
    uint64_t m_PlacedEnd = 0;
    std::unique_ptr<HeldBatch> m_Batch;
    size_t m_BatchLimit = HELD_BATCH_SIZE;
    /// Batches sent to the service, written at their place by one handler
    /// at a time (m_HeldWriting), and written ones, free to be filled
    /// again; under m_HeldLock, as are the number of batches waiting or
    /// being written and the flags.
    static constexpr size_t MAX_HELD_WRITES = 4;
    std::mutex m_HeldLock;
    std::deque<std::unique_ptr<HeldBatch>> m_WaitingBatches;
    std::vector<std::unique_ptr<HeldBatch>> m_FreeBatches;
    size_t m_HeldInFlight = 0;
    bool m_HeldWriting = false;
    /// The handler has started and not yet ended: a sender that finds
    /// every batch busy waits for it to free one (m_HeldFree, notified
    /// after each of its writes) instead of writing beside it.
    bool m_HeldHandlerRunning = false;
    std::condition_variable m_HeldFree;
    /// Set, and m_Cut lowered, under m_CutLock by a failed write; every
    /// write that ends after that cuts the file back again.
    std::atomic<bool> m_Failed{false};
    std::mutex m_CutLock;
    uint64_t m_Cut = 0;
    /// Null for a single file.
    std::unique_ptr<Rotator> m_Rotator;
};
} // namespace Nerlin

#endif

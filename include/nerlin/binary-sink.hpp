#ifndef NERLIN_BINARY_SINK_HPP
#define NERLIN_BINARY_SINK_HPP

#include <nerlin/file-descriptor.hpp>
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
#include <vector>

#include <sys/types.h>

struct iovec;

namespace Nerlin
{
/// Terminal sink that writes the records as a classic capture file
/// (microsecond timestamps, native byte order) in buffer order and releases
/// them. The subclasses choose the stream and write the file header when
/// they are built.
class BinarySink : public DataSink
{
public:
    ~BinarySink() override;

    void notify(PacketInfo* first, size_t count) override = 0;

    /// Writes the 24-byte file header for the source's snapshot length and
    /// link type; throws Exception if the stream fails.
    void writeHeader(std::ostream& out);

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

    std::string getOutputName() const override { return m_OutputName; }

protected:
    /// `outputName` names the output in error messages.
    BinarySink(boost::asio::io_service& service, DataSource& source,
               const std::string& outputName, SinkScheduling scheduling = SinkScheduling::Defer);

    /// Flushes `out`; throws Exception naming the output if that fails.
    void flushStream(std::ostream& out);

    /// The run writer of writePacket for `out`.
    RunWriter streamWriter(std::ostream& out);

    std::string m_OutputName;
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
};

/// How a capture file on disk is cut into several, as tcpdump's -C, -G, -W
/// and -z do. With neither a size nor an interval there is one file.
/// A file on disk by its device and inode, whatever the path it is named by.
struct FileIdentity
{
    dev_t device;
    ino_t inode;
};

struct FileRotation
{
    /// A file is closed before a record would make it larger than this
    /// (file header included); 0: no limit. A record that is larger alone
    /// still goes into a file of its own.
    size_t maxFileBytes = 0;
    /// A new file once a record's time is this many seconds past the time
    /// of the file's first record; 0: never. The path is then a strftime
    /// pattern, expanded in local time for the first record's time, and
    /// the first file is created with the first record.
    uint32_t seconds = 0;
    /// With maxFileBytes: at most this many files, the oldest overwritten
    /// (names numbered from 0, zero-padded). With seconds alone: the run
    /// ends once this many files are written. 0: no limit.
    size_t fileCount = 0;
    /// Run with a closed file's path as its only argument, without a shell
    /// and without waiting for it; empty: nothing is run.
    std::string postRotate;
    /// Called, by the writing thread, when the file count of an interval
    /// rotation is reached; the records behind it are passed over.
    std::function<void()> onLimit;
    /// The capture file being read, which no file of the rotation may
    /// overwrite: a series converted back into itself names it. Unset: none.
    std::optional<FileIdentity> input;

    bool rotates() const { return maxFileBytes != 0 || seconds != 0; }
};

/// Capture file on disk, created or truncated at construction. A long run
/// of records goes from the ring to the kernel with gathering writes, one
/// system call for up to WRITE_VECTOR_SIZE records and nothing copied in
/// user space; short runs (a stream of small bursts) are collected in a
/// buffer of STAGING_SIZE bytes first, so that they too cost few calls.
class BinaryFileSink : public BinarySink
{
public:
    /// Records one gathering write takes at most.
    static constexpr size_t WRITE_VECTOR_SIZE = 1024;
    /// Bytes of short runs collected before they are written.
    static constexpr size_t STAGING_SIZE = 1 << 20;
    /// Runs of at least this many bytes are written from the ring.
    static constexpr size_t DIRECT_RUN_SIZE = 64 * 1024;

    /// Throws Exception when the file cannot be created or the file header
    /// cannot be written, or when another process holds the file's lock: a
    /// regular file is locked (flock, exclusive) before it is truncated, and
    /// stays locked while it is written.
    BinaryFileSink(boost::asio::io_service& service, DataSource& source, const std::string& path,
                   SinkScheduling scheduling = SinkScheduling::Defer);
    /// The same cut into several files as `rotation` says; the first file
    /// is created here unless it is named after its first record's time.
    BinaryFileSink(boost::asio::io_service& service, DataSource& source, const std::string& path,
                   FileRotation rotation, SinkScheduling scheduling = SinkScheduling::Defer);
    ~BinaryFileSink() override;

    /// Any thread, several at once.
    void notify(PacketInfo* first, size_t count) override;
    /// Writes the collected short runs; after the run only.
    void flush() override;

protected:
    /// A run to the gathering writer; the head holder only.
    size_t writeRun(PacketInfo* first, size_t count) override;
    /// A single regular file is written in parallel: a short run is staged
    /// at once (the staged runs written at their place before any run
    /// placed behind them), a long one reserves its bytes in the file.
    bool placeRun(PacketInfo* first, size_t count, uint64_t& place) override;
    /// Writes the run at `place` with positional gathering writes.
    size_t writePlacedRun(PacketInfo* first, size_t count, uint64_t place) override;

private:
    class GatheringWriter;
    class Rotator;

    /// Creates and locks `path`, writes its file header; on failure the
    /// file is removed when `removeOnFailure` is set.
    void openFile(const std::string& path, bool removeOnFailure);
    /// Writes what is staged, closes the file and hands it to the
    /// post-rotation command.
    void closeFile();
    /// writeRun when the file rotates.
    size_t writeRotating(PacketInfo* first, size_t count);

    /// Writes the staged runs at their place (parallel writes only): on a
    /// thread of the service when `post` is true and fewer than
    /// MAX_STAGED_WRITES buffers are waiting or being written, else here.
    void writeStagedAt(bool post);
    /// A posted handler: writes the staged buffers that wait, one after
    /// the other, until none is left.
    void writeWaitingStaged();
    /// After the run (no handler runs any more): writes the staged buffers
    /// that still wait, and what is staged.
    void writeAllStaged();
    /// Writes `left` vectors at `offset`; on failure the file is cut back
    /// to `offset` (or further, where an earlier run failed) and this throws.
    void writeAt(iovec* pending, size_t left, uint64_t offset);
    /// After a failed write: cuts the file back to the end of the last run
    /// in front of the first one that failed.
    void cutBack();

    FileDescriptor m_File;
    std::unique_ptr<GatheringWriter> m_Writer;
    /// Parallel writes: the end of the placed runs, and where the staged
    /// ones start (the head holder only, like the staging buffer).
    uint64_t m_PlacedEnd = 0;
    uint64_t m_StagedAt = 0;
    std::unique_ptr<char[]> m_Staging;
    size_t m_Staged = 0;
    /// Full staging buffers handed to the service, written at their place
    /// by one handler at a time (m_StagedWriting), and the written ones,
    /// free for the head holder to stage into; under m_StagedLock, as are
    /// the number of buffers waiting or being written and the flag.
    struct StagedWrite
    {
        std::unique_ptr<char[]> data;
        size_t size;
        uint64_t offset;
    };
    static constexpr size_t MAX_STAGED_WRITES = 4;
    std::mutex m_StagedLock;
    std::deque<StagedWrite> m_StagedWrites;
    std::vector<std::unique_ptr<char[]>> m_FreeStaging;
    size_t m_StagedInFlight = 0;
    bool m_StagedWriting = false;
    /// The handler has started and not yet ended: a holder that finds
    /// every buffer busy waits for it to free one (m_StagedFree, notified
    /// after each of its writes) instead of writing beside it.
    bool m_StagedHandlerRunning = false;
    std::condition_variable m_StagedFree;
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

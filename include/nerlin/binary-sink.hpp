#ifndef NERLIN_BINARY_SINK_HPP
#define NERLIN_BINARY_SINK_HPP

#include <nerlin/file-rotation.hpp>
#include <nerlin/pcap.hpp>
#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Nerlin
{
struct HeldBatch;
class SessionCounter;

/// What a capture file in the pcapng format takes besides the records.
struct PcapngOutput
{
    /// The name of the interface of the records that no session claims:
    /// the input's.
    std::string captureInterface;
    /// The sessions of the records (SessionCounter::noteRecordSessions
    /// called): the counter of each ring whose records the file takes (one
    /// ring: the source's; several: the rings of an output set's feeds, each
    /// run's found by its ring). Empty: every record goes on the capture's
    /// interface. Plain pointers, as to the source: a counter stands in
    /// front in its ring's pipeline, which owns the sink through it, and
    /// must stay until the sink's flush.
    std::vector<SessionCounter*> sessions;
    /// The capture's counts for the statistics at the end of every file;
    /// called by the writer. Empty: the capture's interface has none.
    std::function<SourceStatistics()> statistics;
};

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
    /// The file an interval rotation did not open once its file count was
    /// reached: getOutputName reports it from then on.
    void setRefusedName(const std::string& name);
    /// The name of the output being written, for the writer's messages: the
    /// writer only, which alone changes it. The reference stays valid for
    /// the sink's life.
    const std::string& outputName() const;

private:
    /// The output's names, under a lock of their own (defined with the sink).
    struct Names;
    std::unique_ptr<Names> m_Names;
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
    /// The run into standard output (for an output set: a notify writes
    /// its runs the same way).
    size_t writeRun(PacketInfo* first, size_t count) override;
    /// Pushes the buffered records out to a reader that waits for them.
    void writeIdle() override;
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
    /// The same (no rotation when `rotation` has none) in the pcapng
    /// format: a section header and the interfaces at the start of every
    /// file, then an enhanced packet block per record on the interface of
    /// its session (one described the first time a session comes out, and
    /// again at the start of every later file, under the same number; one
    /// for a session that several rings saw), and interface statistics
    /// blocks at the end of every file. Every interface has the source's
    /// link type (as fileLinkType declares it), snapshot length and
    /// timestamp precision. Written in order, never in parallel.
    /// The path "-" is standard output (never rotated): written behind what
    /// a regular file there holds already, never locked or truncated.
    BinaryFileSink(boost::asio::io_service& service, DataSource& source, const std::string& path,
                   FileRotation rotation, PcapngOutput pcapng,
                   SinkScheduling scheduling = SinkScheduling::Defer);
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
    /// The open file, its writers, the held batches and the rotation
    /// (src/sink/binary-sink.cpp).
    struct State;
    /// The blocks, interfaces and counts of a pcapng file.
    struct PcapngFile;

    /// The constructors' work: `pcapng` null for a classic file.
    void open(const std::string& path, FileRotation rotation);
    /// The bytes a file starts with: its header, or a section header and
    /// the interfaces described so far.
    std::vector<unsigned char> fileStart() const;
    /// Adds `record` to the writer, as it is or as an enhanced packet block
    /// on the interface of `session`; returns its bytes in the file.
    size_t addRecord(const PacketInfo* record, uint32_t session);
    /// The interface of `session` of the run's ring (or OTHER_SESSIONS):
    /// that of its key when another ring's number described it, else one
    /// described now.
    uint32_t sessionInterface(uint32_t session);
    /// The sessions of the run's records for addRecord (all NO_SESSION in a
    /// classic file), in the pcapng state's buffer.
    const uint32_t* runSessions(PacketInfo* first, size_t count);
    /// Writes the statistics blocks of every interface (pcapng only).
    void writeStatisticsBlocks();
    /// Adds a pcapng block of `size` bytes in pieces (addBlockBytes): to
    /// the batch being copied, which goes to be written first when the
    /// block would not fit, or to the writer.
    void startBlock(size_t size);
    void addBlockBytes(const void* data, size_t size);
    /// The batch being copied, given its place in the file; an empty one
    /// takes its own.
    std::unique_ptr<HeldBatch> placeCopied();
    /// The batch being copied goes to be written at its place.
    void sendCopied();
    /// Writes a copied batch at its place; throws when the output failed.
    void writeCopiedBatch(HeldBatch& batch);

    /// Creates and locks `path`; unless `deferred`, truncates it and
    /// writes its file header, and on failure removes it when
    /// `removeOnFailure` is set.
    void openFile(const std::string& path, bool removeOnFailure, bool deferred = false);
    /// Truncates the file and writes its header.
    void startFile(bool removeOnFailure);
    /// Writes what is staged, closes the file and hands it to the
    /// post-rotation command.
    void closeFile();
    /// writeRun when the file rotates.
    size_t writeRotating(PacketInfo* first, size_t count);
    /// Swaps the batch being filled for an empty one and returns it; the
    /// head holder only.
    std::unique_ptr<HeldBatch> takeBatch();
    /// Whether a batch goes as soon as nothing stands behind its last run:
    /// always, but for Capture only once the ring fills.
    bool sendsWhenIdle() const;
    /// Writes `batch` at its place, then completes its runs; on failure
    /// the file is cut back to its offset, nothing more is placed, and
    /// this throws. Touches nothing of the head holder's.
    void writeBatch(HeldBatch& batch);
    /// After the run (no handler runs any more), when no write has failed:
    /// writes the batches that still wait and the one being filled, in file
    /// order; throws on a failed write.
    void writeAllHeld();
    /// By flush after a failed write, when no write runs any more: cuts the
    /// file at the first run not released, which frees what was written
    /// behind the failure, and writes the runs the ring still holds from
    /// there in order until a write makes no progress (a full disk). The
    /// file then ends in the last whole record that fit, as it would with
    /// sequential writes.
    void writeOnAfterFailure();

    std::unique_ptr<State> m_State;
};
} // namespace Nerlin

#endif

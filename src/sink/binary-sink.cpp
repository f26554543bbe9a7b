#include <nerlin/binary-sink.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/file-descriptor.hpp>
#include <nerlin/held-file.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/session-counter.hpp>

#include "capture-file-writer.hpp"
#include "file-rotation.hpp"
#include "held-batches.hpp"
#include "pcapng-writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>

#include <pcap/pcap.h>

#include <ctime>
#include <utility>
#include <vector>

#include <sys/time.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Nerlin
{
namespace
{
const char* reason(int error)
{
    return error != 0 ? std::strerror(error) : "unknown error";
}

void writeStreamRecord(std::ostream& out, const PacketInfo* record, const std::string& outputName)
{
    // The record header and the captured bytes are adjacent in the ring:
    // one capture-file record, written as it is.
    const PCAPPacketHeader* header = record->getPCAPHeader();
    errno = 0;
    out.write(reinterpret_cast<const char*>(header),
              static_cast<std::streamsize>(sizeof(PCAPPacketHeader) +
                                           header->getCapturedLength()));
    if (!out) {
        // The claimed records stay unreleased: nothing else of this sink is
        // written after its output has failed.
        const int error = errno;
        NERLIN_THROW("could not write to " << outputName << ": " << reason(error));
    }
}
} // namespace

struct BinarySink::Names
{
    explicit Names(const std::string& name) : output(name) {}

    /// Set by the writer only, read by the writer and, under `lock`, by
    /// getOutputName on any thread; so is `refused`.
    std::string output;
    std::string refused;
    mutable std::mutex lock;
};

BinarySink::BinarySink(boost::asio::io_service& service, DataSource& source,
                       const std::string& outputName, SinkScheduling scheduling)
    : DataSink(service, source, scheduling), m_Names(new Names(outputName))
{
}

BinarySink::~BinarySink() = default;

std::string BinarySink::getOutputName() const
{
    std::lock_guard<std::mutex> guard(m_Names->lock);
    return m_Names->refused.empty() ? m_Names->output : m_Names->refused;
}

void BinarySink::setOutputName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_Names->lock);
    m_Names->output = name;
}

void BinarySink::setRefusedName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_Names->lock);
    m_Names->refused = name;
}

const std::string& BinarySink::outputName() const
{
    return m_Names->output;
}

uint32_t BinarySink::fileLinkType(int linkType)
{
    // Raw HP ERM payloads are the mirrored Ethernet frames.
    if (linkType == LinkTypeHPERMRaw)
        return static_cast<uint32_t>(LinkTypeEthernet);

    // libpcap keeps its table of data-link types and the link types of
    // files to itself: a file header is written for the type into memory
    // and its link-type field read back.
    uint32_t declared = static_cast<uint32_t>(linkType);
    pcap_t* dead = pcap_open_dead(linkType, 65535);
    if (!dead)
        return declared;
    char* bytes = nullptr;
    size_t size = 0;
    if (FILE* memory = open_memstream(&bytes, &size)) {
        // Refused for a type that files cannot carry; the stream is then
        // still ours.
        if (pcap_dumper_t* dumper = pcap_dump_fopen(dead, memory)) {
            pcap_dump_close(dumper);
            if (size >= sizeof(PCAPFileHeader)) {
                PCAPFileHeader header;
                std::memcpy(&header, bytes, sizeof header);
                declared = header.getNetwork();
            }
        } else {
            std::fclose(memory);
        }
    }
    std::free(bytes);
    pcap_close(dead);
    return declared;
}

PCAPFileHeader BinarySink::fileHeader() const
{
    // The records keep the source's timestamps as they are: the magic
    // number says which unit their second field holds.
    return PCAPFileHeader(static_cast<uint32_t>(m_Source.getSnapshot()),
                          fileLinkType(m_Source.getLinkType()),
                          m_Source.getTimestampPrecision());
}

void BinarySink::writeHeader(std::ostream& out)
{
    const PCAPFileHeader header = fileHeader();
    errno = 0;
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));
    if (!out) {
        const int error = errno;
        NERLIN_THROW("could not write to " << outputName() << ": " << reason(error));
    }
}

DataSink::RunWriter BinarySink::streamWriter(std::ostream& out)
{
    return [this, &out](PacketInfo* first, size_t count) {
        const std::string& name = outputName();
        forEachRecord(first, count, [&out, &name](const PacketInfo* record) {
            writeStreamRecord(out, record, name);
        });
        if (m_PacketBuffered)
            flushStream(out);
        return count;
    };
}

void BinarySink::writePacket(std::ostream& out, PacketInfo* first, size_t count)
{
    releaseBurst(first, count, streamWriter(out));
}

void BinarySink::writePacketImpl(std::ostream& out, PacketInfo* first, size_t count)
{
    releaseRuns(first, count, streamWriter(out));
}

void BinarySink::flushStream(std::ostream& out)
{
    errno = 0;
    out.flush();
    if (!out) {
        const int error = errno;
        NERLIN_THROW("could not write to " << outputName() << ": " << reason(error));
    }
}

BinaryConsoleSink::BinaryConsoleSink(boost::asio::io_service& service, DataSource& source,
                                     SinkScheduling scheduling)
    : BinarySink(service, source, "standard output", scheduling)
{
    // At once, as into a file: a reader (tcpdump -r -) can start, and an
    // output that takes nothing fails before the capture does.
    writeHeader(std::cout);
    flushStream(std::cout);
}

BinaryConsoleSink::~BinaryConsoleSink() = default;

void BinaryConsoleSink::notify(PacketInfo* first, size_t count)
{
    writePacket(std::cout, first, count);
}

size_t BinaryConsoleSink::writeRun(PacketInfo* first, size_t count)
{
    return streamWriter(std::cout)(first, count);
}

void BinaryConsoleSink::flush()
{
    flushStream(std::cout);
}

void BinaryConsoleSink::writeIdle()
{
    flushStream(std::cout);
}

namespace
{
/// Opens `path` for writing without truncating it and takes its lock: a
/// file that another nerlin is writing is refused before a byte of it is
/// lost. Refuses `input` (when set) too. `created`: the file was not there.
FileDescriptor openOutput(const std::string& path, const std::optional<FileIdentity>& input,
                          bool& created)
{
    created = false;
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.isOpen() && errno == ENOENT) {
        file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        created = file.isOpen();
        // Created by another process in between: opened as it is now.
        if (!file.isOpen() && errno == EEXIST)
            file.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    }
    if (!file.isOpen()) {
        const int error = errno;
        NERLIN_THROW("could not open output file " << path << ": " << reason(error));
    }
    struct stat status;
    if (::fstat(file.get(), &status) != 0) {
        const int error = errno;
        NERLIN_THROW("could not open output file " << path << ": " << reason(error));
    }
    // A device or a FIFO (/dev/null, a pipe to a reader) is neither locked
    // nor truncated: two runs may share it.
    if (!S_ISREG(status.st_mode))
        return file;
    if (input && input->device == status.st_dev && input->inode == status.st_ino)
        NERLIN_THROW("could not write to " << path << ": it is the input file");
    // flock, not a record lock of fcntl: the lock belongs to the open file
    // description, so it goes with the descriptor through the forks of
    // daemon mode, while a record lock would stay with the process that
    // exits. Non-blocking: a second writer is refused, not made to wait.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            NERLIN_THROW("could not open output file "
                         << path << ": it is being written by another nerlin");
        NERLIN_THROW("could not lock output file " << path << ": " << reason(error));
    }
    return file;
}

/// Empties a regular file opened by openOutput.
void truncateOutput(int file, const std::string& path)
{
    // An empty file is left as it is (its size read under the lock): on
    // ext4 a truncation to 0 marks the file to have all its delayed blocks
    // allocated and its write-back started when it is closed, which the
    // close of a new file would pay for its whole size (a sixth of a
    // second per 800 MB).
    struct stat status;
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0)
        return;
    if (::ftruncate(file, 0) != 0) {
        const int error = errno;
        NERLIN_THROW("could not truncate output file " << path << ": " << reason(error));
    }
}

/// The failure of a write of the capture file's writers.
[[noreturn]] void writeFailed(const std::string& outputName, int error)
{
    NERLIN_THROW("could not write to " << outputName << ": " << reason(error));
}
} // namespace

/// Everything a capture file on disk keeps while it is written.
struct BinaryFileSink::State
{
    explicit State(const std::string& outputName)
        : writer(-1, outputName, writeFailed, WRITE_VECTOR_SIZE, STAGING_SIZE, DIRECT_RUN_SIZE),
          positional(outputName, writeFailed)
    {
    }

    /// The rotation's lock; none for a single file. Released after the last
    /// file is closed.
    HeldFile rotationLock;
    FileDescriptor file;
    /// The open file is no regular file: its reader waits for every record.
    bool streamed = false;
    /// The file opened at construction waits for commit(); it did not exist
    /// before (created).
    bool pending = false;
    bool created = false;
    /// The file is the process's standard output: neither locked nor
    /// truncated, nor ever removed.
    bool standardOutput = false;
    /// The sequential writer (rotations, devices, FIFOs).
    GatheringWriter writer;
    /// Parallel writes to a single regular file: the writes at the runs'
    /// places, the end of the placed runs, the batch being filled and how
    /// large it may grow (the head holder only), and the batches sent.
    PositionalWriter positional;
    uint64_t placedEnd = 0;
    std::unique_ptr<HeldBatch> batch;
    size_t batchLimit = HELD_BATCH_SIZE;
    std::unique_ptr<HeldBatches> held;
    /// Null for a single file.
    std::unique_ptr<Rotator> rotator;
    /// Null for a classic capture file.
    std::unique_ptr<PcapngFile> pcapng;
};

/// A pcapng file's blocks and interfaces; the writer's (the head holder's)
/// only.
namespace
{
/// A session whose interface the file has not described yet.
constexpr uint32_t UNDESCRIBED = 0xFFFFFFFFu;
} // namespace

struct BinaryFileSink::PcapngFile
{
    PcapngFile(PcapngOutput given, const DataSource& source)
        : output(std::move(given)), blocks("nerlin"), precision(source.getTimestampPrecision()),
          framings(WRITE_VECTOR_SIZE)
    {
        // A description holds 16 bits of it; a classic file's header 32.
        const uint32_t linkType = fileLinkType(source.getLinkType());
        if (linkType > 0xFFFF)
            NERLIN_THROW("a pcapng file cannot hold the input's link type "
                         << linkType << ": write it as pcap");
        kind.linkType = static_cast<uint16_t>(linkType);
        kind.snapLength = static_cast<uint32_t>(source.getSnapshot());
        kind.precision = precision;
        PcapngInterface capture = kind;
        capture.name = output.captureInterface;
        std::vector<unsigned char> ignored;
        blocks.addInterface(ignored, capture);
        interfaces.push_back(Interface());
        for (SessionCounter* counter : output.sessions)
            if (counter)
                rings.push_back({counter, {}});
    }

    /// What the statistics of an interface take.
    struct Interface
    {
        /// A session's, whose losses the rings' counters know; false: the
        /// capture's, or that of the sessions summed in "other".
        bool keyed = false;
        SessionKey key;
        /// Records written on it since the start of the run.
        uint64_t packets = 0;
    };

    /// A ring's counter, and the interface of each of its session numbers
    /// that has one (by number - 1).
    struct Ring
    {
        SessionCounter* counter;
        std::vector<uint32_t> sessionInterfaces;
    };

    /// The ring whose counter numbered the sessions of the records of
    /// `buffer`; null when no counter counts them.
    Ring* ringOf(const CommonBuffer& buffer)
    {
        // One ring: the source's, which is every run's.
        if (rings.size() == 1)
            return &rings.front();
        for (Ring& ring : rings)
            if (&ring.counter->getBuffer() == &buffer)
                return &ring;
        return nullptr;
    }

    PcapngOutput output;
    PcapngWriter blocks;
    const TimestampPrecision precision;
    /// Link type, snapshot length and precision of every interface: libpcap
    /// reads a file only when all of them agree.
    PcapngInterface kind;
    /// By interface number; the capture's is 0.
    std::vector<Interface> interfaces;
    std::vector<Ring> rings;
    /// The ring of the run being written.
    Ring* runRing = nullptr;
    /// The interface of each session described, whichever rings saw it (a
    /// sender whose flow moved), and of the sessions summed in "other".
    std::map<SessionKey, uint32_t> keyInterfaces;
    uint32_t otherInterface = UNDESCRIBED;
    /// The framing of the records added since the writer last finished;
    /// used in turn, more of them than a writer's vector holds records.
    std::vector<PcapngPacketFraming> framings;
    size_t nextFraming = 0;
    /// The sessions of the run being written.
    std::vector<uint32_t> runSessions;
    /// The time of the last record written (statistics are taken then).
    bool hasLast = false;
    Time last;
    /// The statistics of the last file have been written.
    bool ended = false;
    /// A single regular file: the blocks are copied into held batches,
    /// written at their places by a handler of the service while the
    /// holders of the head go on.
    bool copies = false;
};

namespace
{
/// Batches waiting or being written at most.
constexpr size_t MAX_HELD_WRITES = 4;
/// Room for a batch that is not full yet (under WRITE_VECTOR_SIZE vectors)
/// and a short run behind it, whose records have 16 bytes at least: filled
/// without a test of its size per record.
constexpr size_t HELD_BATCH_CAPACITY =
    BinaryFileSink::WRITE_VECTOR_SIZE + BinaryFileSink::DIRECT_RUN_SIZE / sizeof(PCAPPacketHeader);
} // namespace

BinaryFileSink::BinaryFileSink(boost::asio::io_service& service, DataSource& source,
                               const std::string& path, SinkScheduling scheduling)
    : BinaryFileSink(service, source, path, FileRotation(), scheduling)
{
}

BinaryFileSink::BinaryFileSink(boost::asio::io_service& service, DataSource& source,
                               const std::string& path, FileRotation rotation,
                               SinkScheduling scheduling)
    : BinarySink(service, source, path, scheduling), m_State(new State(outputName()))
{
    open(path, std::move(rotation));
}

BinaryFileSink::BinaryFileSink(boost::asio::io_service& service, DataSource& source,
                               const std::string& path, FileRotation rotation,
                               PcapngOutput pcapng, SinkScheduling scheduling)
    : BinarySink(service, source, path, scheduling), m_State(new State(outputName()))
{
    m_State->pcapng.reset(new PcapngFile(std::move(pcapng), source));
    open(path, std::move(rotation));
}

void BinaryFileSink::open(const std::string& path, FileRotation rotation)
{
    State& state = *m_State;
    if (state.pcapng && path == "-" && !rotation.rotates()) {
        // Written in order through a descriptor of its own, so that the
        // blocks go out as a file's do; the header at commit().
        state.file.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
        if (!state.file.isOpen()) {
            const int error = errno;
            NERLIN_THROW("could not write to standard output: " << reason(error));
        }
        setOutputName("standard output");
        struct stat status;
        state.streamed = ::fstat(state.file.get(), &status) == 0 && !S_ISREG(status.st_mode);
        state.standardOutput = true;
        state.pending = true;
        return;
    }
    if (!rotation.rotates()) {
        refuseOthersRotation(path);
        openFile(path, false, true);
        // A regular file is written at the places of its runs, several at
        // once; a device or a FIFO in order, and so is a file that is one
        // output of several (its set writes the runs one by one), and a
        // pcapng file, whose blocks around the records are made as they are
        // written.
        struct stat status;
        const bool regular = getScheduling() != SinkScheduling::Member &&
                             ::fstat(state.file.get(), &status) == 0 && S_ISREG(status.st_mode);
        if (state.pcapng && regular) {
            // The blocks are copied, their records released at once, and
            // the copies written by a handler of the service (unless the
            // sink is Inline) at their places: the kernel's copy into the
            // file overlaps the making of the next blocks.
            state.positional.setFile(state.file.get());
            state.held.reset(new HeldBatches(
                m_Service, getScheduling() != SinkScheduling::Inline, MAX_HELD_WRITES, 1,
                [this](HeldBatch& batch) { writeCopiedBatch(batch); },
                [this] { return m_State->positional.failed(); }));
            state.batch = state.held->fresh();
            state.pcapng->copies = true;
        } else if (!state.pcapng && regular) {
            state.positional.setFile(state.file.get());
            state.placedEnd = sizeof(PCAPFileHeader);
            // Unless the sink is Inline, a thread of the service writes the
            // batches while the holders go on.
            state.held.reset(new HeldBatches(
                m_Service, getScheduling() != SinkScheduling::Inline, MAX_HELD_WRITES,
                HELD_BATCH_CAPACITY, [this](HeldBatch& batch) { writeBatch(batch); },
                [this] { return m_State->positional.failed(); }));
            state.batch = state.held->fresh();
            // Held runs keep their bytes in the ring: most of it stays free
            // for the capture, whatever its size.
            state.batchLimit = std::max<size_t>(
                1, std::min(HELD_BATCH_SIZE, m_Source.getBuffer().capacity() / 8));
            setParallelRuns();
        }
        return;
    }
    // Refused before anything is created; then held before any file of the
    // rotation is touched, and until its last file is closed.
    refuseOthersRotation(path);
    const std::string lock = RotationNames::lockPath(path);
    const pid_t other = state.rotationLock.take(lock, "could not open output file " + path +
                                                          ": could not lock " + lock);
    if (other != 0)
        refuseRotation(path, path, other);
    state.rotator.reset(new Rotator(path, std::move(rotation)));
    Rotator& rotator = *state.rotator;
    // A file named after its first record's time waits for that record,
    // unless it must be open now.
    if (rotator.rotation().seconds == 0) {
        openFile(rotator.nextName(true), false, true);
        rotator.opened();
    } else if (rotator.rotation().openAtStart) {
        rotator.openedEarly(static_cast<uint32_t>(::time(nullptr)));
        openFile(rotator.nextName(true), false, true);
        rotator.opened();
    }
}

void BinaryFileSink::commitOutput()
{
    if (m_State->pending) {
        startFile(m_State->created);
        m_State->pending = false;
    }
    // A daemon writes the files: its id, not the invoking process's.
    m_State->rotationLock.rewrite();
}

void BinaryFileSink::openFile(const std::string& path, bool removeOnFailure, bool deferred)
{
    State& state = *m_State;
    setOutputName(path);
    bool created = false;
    state.file = openOutput(path, state.rotator ? state.rotator->rotation().input : std::nullopt,
                            created);
    struct stat status;
    state.streamed = ::fstat(state.file.get(), &status) == 0 && !S_ISREG(status.st_mode);
    state.writer.setFile(state.file.get(), sizeof(PCAPFileHeader));
    if (deferred) {
        state.created = created;
        state.pending = true;
        return;
    }
    startFile(removeOnFailure);
}

void BinaryFileSink::startFile(bool removeOnFailure)
{
    State& state = *m_State;
    const std::string path = outputName();
    // A regular file on standard output keeps what it held: the capture
    // goes behind it, and a failed write cuts back to the capture's last
    // whole record, not further.
    uint64_t base = 0;
    if (!state.standardOutput) {
        truncateOutput(state.file.get(), path);
    } else if (!state.streamed) {
        const off_t end = ::lseek(state.file.get(), 0, SEEK_END);
        base = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    const std::vector<unsigned char> start = fileStart();
    // Written at once: an output that takes nothing fails here (and the
    // file is closed by its owner as the constructor unwinds).
    size_t done = 0;
    int error = 0;
    while (done < start.size()) {
        errno = 0;
        const ssize_t written = ::write(state.file.get(), start.data() + done, start.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = errno;
            break;
        }
        done += static_cast<size_t>(written);
    }
    if (done != start.size()) {
        // A rotated file that could not take its header is not left behind
        // as a capture without one.
        if (removeOnFailure) {
            ::unlink(path.c_str());
            state.file.reset();
        }
        NERLIN_THROW("could not write to " << outputName() << ": " << reason(error));
    }
    state.writer.setFile(state.file.get(), base + start.size());
    state.placedEnd = base + start.size();
}

std::vector<unsigned char> BinaryFileSink::fileStart() const
{
    std::vector<unsigned char> start;
    if (const PcapngFile* pcapng = m_State->pcapng.get()) {
        pcapng->blocks.startSection(start);
        return start;
    }
    const PCAPFileHeader header = fileHeader();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&header);
    start.assign(bytes, bytes + sizeof header);
    return start;
}

void BinaryFileSink::closeFile()
{
    State& state = *m_State;
    writeStatisticsBlocks();
    state.writer.writeStaged();
    if (state.file.close() != 0) {
        const int error = errno;
        NERLIN_THROW("could not write to " << outputName() << ": " << reason(error));
    }
    state.rotator->closed(outputName());
}

const uint32_t* BinaryFileSink::runSessions(PacketInfo* first, size_t count)
{
    PcapngFile* pcapng = m_State->pcapng.get();
    if (!pcapng)
        return nullptr;
    std::vector<uint32_t>& sessions = pcapng->runSessions;
    sessions.assign(count, uint32_t{SessionCounter::NO_SESSION});
    pcapng->runRing = pcapng->rings.empty() ? nullptr : pcapng->ringOf(runBuffer());
    // Every record the counter saw in front of this run has been released,
    // in its ring's order: written, passed over or filtered out.
    if (PcapngFile::Ring* ring = pcapng->runRing)
        ring->counter->takeRecordSessions(runIndex(), first, count, sessions.data());
    return sessions.data();
}

namespace
{
/// Bytes of an enhanced packet block of `captured` bytes.
size_t packetBlockSize(size_t captured)
{
    return Pcapng::PACKET_HEAD + captured + (4 - captured % 4) % 4 + Pcapng::BLOCK_TAIL;
}
} // namespace

size_t BinaryFileSink::addRecord(const PacketInfo* record, uint32_t session)
{
    State& state = *m_State;
    PcapngFile* pcapng = state.pcapng.get();
    if (!pcapng) {
        state.writer.add(record);
        return sizeof(PCAPPacketHeader) + record->getPCAPHeader()->getCapturedLength();
    }
    uint32_t id = 0;
    if (session != SessionCounter::NO_SESSION) {
        uint32_t* known = &pcapng->otherInterface;
        if (session != SessionCounter::OTHER_SESSIONS) {
            std::vector<uint32_t>& numbered = pcapng->runRing->sessionInterfaces;
            if (numbered.size() < session)
                numbered.resize(session, UNDESCRIBED);
            known = &numbered[session - 1];
        }
        if (*known == UNDESCRIBED)
            *known = sessionInterface(session);
        id = *known;
    }
    const PCAPPacketHeader* header = record->getPCAPHeader();
    const uint32_t captured = header->getCapturedLength();
    PcapngPacketFraming& framing = pcapng->framings[pcapng->nextFraming];
    pcapng->nextFraming = (pcapng->nextFraming + 1) % pcapng->framings.size();
    pcapng->blocks.packetFraming(framing, id, header->getTimestamp(), pcapng->precision, captured,
                                 header->getOriginalLength());
    startBlock(sizeof framing.head + captured + framing.tailSize);
    addBlockBytes(framing.head, sizeof framing.head);
    if (captured != 0)
        addBlockBytes(GetPacket(record), captured);
    addBlockBytes(framing.tail, framing.tailSize);
    ++pcapng->interfaces[id].packets;
    pcapng->hasLast = true;
    pcapng->last = header->getTimestamp();
    return sizeof framing.head + captured + framing.tailSize;
}

uint32_t BinaryFileSink::sessionInterface(uint32_t session)
{
    State& state = *m_State;
    PcapngFile& pcapng = *state.pcapng;
    PcapngFile::Interface held;
    PcapngInterface interface = pcapng.kind;
    if (session == SessionCounter::OTHER_SESSIONS) {
        interface.name = "other sessions";
    } else {
        SessionLine line;
        if (pcapng.runRing->counter->getSession(session, line)) {
            // Another ring's number of the session may have described it.
            const auto described = pcapng.keyInterfaces.find(line.key);
            if (described != pcapng.keyInterfaces.end())
                return described->second;
            held.keyed = true;
            held.key = line.key;
            interface.name = GetSessionName(line.key);
        }
    }
    // Described in this file in front of its first packet, and at the start
    // of every later one.
    std::vector<unsigned char> description;
    const uint32_t added = pcapng.blocks.addInterface(description, interface);
    if (!pcapng.copies)
        state.writer.finish();
    startBlock(description.size());
    addBlockBytes(description.data(), description.size());
    if (!pcapng.copies)
        state.writer.finish();
    pcapng.interfaces.push_back(held);
    if (held.keyed)
        pcapng.keyInterfaces.emplace(held.key, added);
    return added;
}

void BinaryFileSink::writeStatisticsBlocks()
{
    State& state = *m_State;
    PcapngFile* pcapng = state.pcapng.get();
    if (!pcapng)
        return;
    // Taken at the last record's time; a file of none at the present time.
    Time when = pcapng->last;
    TimestampPrecision precision = pcapng->precision;
    if (!pcapng->hasLast) {
        timeval now;
        ::gettimeofday(&now, nullptr);
        when = Time(now);
        precision = TimestampPrecision::Microseconds;
    }
    // A session's counts are summed over every ring that saw it.
    std::vector<const SessionCounter*> counters;
    for (const PcapngFile::Ring& ring : pcapng->rings)
        counters.push_back(ring.counter);
    SessionCounts other;
    const std::vector<SessionLine> sessions =
        counters.empty() ? std::vector<SessionLine>()
                         : SessionCounter::mergeSessions(counters, other);
    std::vector<unsigned char> blocks;
    for (uint32_t id = 0; id < pcapng->interfaces.size(); ++id) {
        const PcapngFile::Interface& interface = pcapng->interfaces[id];
        PcapngStatistics statistics;
        if (id == 0 && pcapng->output.statistics) {
            // The capture's interface received every packet; the driver's
            // drops are the interface's, the kernel's and the ring's the
            // system's.
            const SourceStatistics counts = pcapng->output.statistics();
            statistics.setReceived(counts.captured);
            statistics.setInterfaceDropped(counts.droppedDriver);
            statistics.setSystemDropped(counts.droppedKernel + counts.droppedBuffer);
        } else {
            statistics.setReceived(interface.packets);
            // What the sequence numbers say the mirror lost on the way (the
            // lines are sorted by key).
            const auto line = std::lower_bound(
                sessions.begin(), sessions.end(), interface.key,
                [](const SessionLine& a, const SessionKey& key) { return a.key < key; });
            if (interface.keyed && line != sessions.end() && line->key == interface.key &&
                line->sequenced)
                statistics.setInterfaceDropped(line->counts.lost);
        }
        pcapng->blocks.addStatistics(blocks, id, when, precision, statistics);
    }
    if (!pcapng->copies)
        state.writer.finish();
    startBlock(blocks.size());
    addBlockBytes(blocks.data(), blocks.size());
    if (!pcapng->copies)
        state.writer.finish();
}

void BinaryFileSink::startBlock(size_t size)
{
    State& state = *m_State;
    if (!state.pcapng->copies)
        return;
    const std::vector<unsigned char>& copied = state.batch->copied;
    if (!copied.empty() && (copied.size() + size > STAGING_SIZE || isPacketBuffered()))
        sendCopied();
    state.batch->copied.reserve(std::max(STAGING_SIZE, size));
}

void BinaryFileSink::addBlockBytes(const void* data, size_t size)
{
    State& state = *m_State;
    if (!state.pcapng->copies) {
        state.writer.addBytes(data, size);
        return;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    state.batch->copied.insert(state.batch->copied.end(), bytes, bytes + size);
}

std::unique_ptr<HeldBatch> BinaryFileSink::placeCopied()
{
    State& state = *m_State;
    std::unique_ptr<HeldBatch> full = state.held->fresh();
    std::swap(full, state.batch);
    full->offset = state.placedEnd;
    full->bytes = full->copied.size();
    full->vectors[0] = iovec{full->copied.data(), full->copied.size()};
    full->size = 1;
    state.placedEnd += full->bytes;
    return full;
}

void BinaryFileSink::sendCopied()
{
    m_State->held->send(placeCopied());
}

void BinaryFileSink::writeCopiedBatch(HeldBatch& batch)
{
    m_State->positional.writeAt(batch.vectors.get(), batch.size, batch.offset, batch.bytes);
}

BinaryFileSink::~BinaryFileSink()
{
    State& state = *m_State;
    if (!state.file.isOpen())
        return;
    if (state.pending) {
        // The run never started: an existing file is left as it was, one
        // created for it is not left behind.
        if (state.created)
            ::unlink(outputName().c_str());
        return;
    }
    if (!state.batch) {
        // Whatever is still staged goes into the file; a failure was
        // reported by flush() already, or the run is ending on another
        // error.
        try {
            state.writer.writeStaged();
        } catch (const Exception&) {
        }
        return;
    }
    // Held runs that were never written (no flush: the run is ending on a
    // failure) are bytes of a ring that may be gone by now: the file ends
    // in front of the first of them instead, with no hole.
    const uint64_t unwritten = state.held->lowestWaiting(
        state.batch->runs.empty() ? state.placedEnd : state.batch->offset);
    if (unwritten < state.placedEnd)
        state.positional.failAt(unwritten);
    state.positional.cutBack();
}

void BinaryFileSink::notify(PacketInfo* first, size_t count)
{
    commit();
    release(first, count);
}

void BinaryFileSink::flush()
{
    commit();
    State& state = *m_State;
    if (!state.file.isOpen())
        return;
    if (state.batch) {
        // Every write has ended. A failure during the run was reported by
        // the writer that met it; one here is reported by this flush.
        if (state.positional.failed()) {
            writeOnAfterFailure();
            return;
        }
        try {
            if (state.pcapng) {
                if (!state.pcapng->ended) {
                    state.pcapng->ended = true;
                    writeStatisticsBlocks();
                }
                // The copies: what waits, then the last batch, in file order.
                std::unique_ptr<HeldBatch> last;
                if (!state.batch->copied.empty())
                    last = placeCopied();
                for (const std::unique_ptr<HeldBatch>& batch :
                     state.held->takeWaiting(std::move(last)))
                    writeCopiedBatch(*batch);
                return;
            }
            writeAllHeld();
        } catch (...) {
            writeOnAfterFailure();
            throw;
        }
        return;
    }
    if (state.pcapng && !state.pcapng->ended) {
        // The end of the last file, once.
        state.pcapng->ended = true;
        writeStatisticsBlocks();
    }
    state.writer.writeStaged();
}

void BinaryFileSink::writeOnAfterFailure()
{
    State& state = *m_State;
    // The batches that wait and the one being filled hold runs that are
    // among those written below.
    state.held->takeWaiting();
    state.batch->clear();

    // Writes behind the failure may have taken the space that the failed
    // one needed (a full disk): cut away everything from the first run not
    // released, which frees their pages, and write on from there in order,
    // as a sequential writer would, until a write makes no progress.
    bool started = false;
    bool stuck = false;
    uint64_t end = 0; // of the whole records in the file
    iovec vectors[WRITE_VECTOR_SIZE];
    size_t size = 0;
    uint64_t bytes = 0;
    const auto writeVectors = [&] {
        if (size != 0 && !stuck)
            end += state.positional.writeWholeRecords(vectors, size, end, stuck);
        size = 0;
        bytes = 0;
    };
    forEachUnreleasedRun([&](PacketInfo* first, size_t records, uint64_t place) {
        if (!started) {
            started = true;
            end = place;
            if (::ftruncate(state.file.get(), static_cast<off_t>(end)) != 0) {
            }
        }
        // The runs follow each other in the file; the check only keeps the
        // file free of a hole, whatever happens.
        if (stuck || place != end + bytes) {
            stuck = true;
            return;
        }
        forEachRecord(first, records, [&](const PacketInfo* record) {
            if (stuck)
                return;
            if (size == WRITE_VECTOR_SIZE)
                writeVectors();
            vectors[size] = recordVector(record);
            bytes += vectors[size].iov_len;
            ++size;
        });
    });
    writeVectors();
    if (started)
        state.positional.failAt(end, false);
    // Also cuts a partial record that the last write left.
    state.positional.cutBack();
}

BinaryFileSink::Placement BinaryFileSink::placeRun(PacketInfo* first, size_t count,
                                                   uint64_t& place)
{
    State& state = *m_State;
    // Held back in the ring behind the runs held before it, which end where
    // it starts in the file, unless it is long: nothing is copied. One walk
    // for both, which collects the vectors only while the run may still be
    // short.
    HeldBatch& batch = *state.batch;
    // holdRun sends a batch that has reached WRITE_VECTOR_SIZE vectors.
    NERLIN_CHECK(batch.size < WRITE_VECTOR_SIZE);
    iovec* vector = batch.vectors.get() + batch.size;
    size_t bytes = 0;
    forEachRecord(first, count, [&vector, &bytes](const PacketInfo* record) {
        const iovec recordBytes = recordVector(record);
        if (bytes < DIRECT_RUN_SIZE)
            *vector++ = recordBytes;
        bytes += recordBytes.iov_len;
    });
    if (bytes < DIRECT_RUN_SIZE) {
        const size_t added = static_cast<size_t>(vector - (batch.vectors.get() + batch.size));
        HeldBatch* target = &batch;
        if (batch.size + added > WRITE_VECTOR_SIZE && !batch.runs.empty()) {
            // A batch is one gathering write: it goes as it is, and the run
            // starts the next one, instead of a second call for the few
            // vectors beyond the limit.
            std::unique_ptr<HeldBatch> full = takeBatch();
            const iovec* moved = full->vectors.get() + full->size;
            std::copy(moved, moved + added, state.batch->vectors.get());
            state.held->send(std::move(full));
            target = state.batch.get();
        }
        if (target->runs.empty())
            target->offset = state.placedEnd;
        target->size += added;
        target->bytes += bytes;
        place = state.placedEnd;
        state.placedEnd += bytes;
        return Placement::Held;
    }
    // What is held goes first, so that little of the ring stays held.
    if (!batch.runs.empty())
        state.held->send(takeBatch());
    place = state.placedEnd;
    state.placedEnd += bytes;
    return Placement::Write;
}

void BinaryFileSink::holdRun(PlacedRun* run, size_t bytes, bool idle)
{
    State& state = *m_State;
    std::vector<PlacedRun*>& runs = state.batch->runs;
    if (runs.empty() || runs.back() != run)
        runs.push_back(run);
    std::unique_ptr<HeldBatch> full;
    if ((idle && sendsWhenIdle()) || isPacketBuffered() || state.batch->bytes >= state.batchLimit ||
        state.batch->size >= WRITE_VECTOR_SIZE)
        full = takeBatch();
    // The batch state is the next holder's from here on; the run may be
    // completed as soon as it is sent.
    handOnHeld(bytes);
    if (full)
        state.held->send(std::move(full));
}

void BinaryFileSink::placementIdle()
{
    State& state = *m_State;
    if (!state.batch->runs.empty() && sendsWhenIdle())
        state.held->send(takeBatch());
}

void BinaryFileSink::writeIdle()
{
    if (m_State->streamed)
        m_State->writer.writeStaged();
}

bool BinaryFileSink::sendsWhenIdle() const
{
    if (getScheduling() != SinkScheduling::Capture)
        return true;
    // The capture loop that placed the run stores the next burst at once.
    // It may have to wait for room only once the ring is three quarters
    // full: the program gives this scheduling to a ring of eight of the
    // largest records at least, and a quarter of it free holds one of them
    // in one piece (the larger of its two free stretches).
    const CommonBuffer& buffer = m_Source.getBuffer();
    return buffer.size() > buffer.capacity() - buffer.capacity() / 4;
}

std::unique_ptr<HeldBatch> BinaryFileSink::takeBatch()
{
    std::unique_ptr<HeldBatch> next = m_State->held->fresh();
    std::swap(next, m_State->batch);
    // Its last handle is complete: runs held from now on go elsewhere.
    closeHeldRun();
    return next;
}

size_t BinaryFileSink::writePlacedRun(PacketInfo* first, size_t count, uint64_t place)
{
    PositionalWriter& positional = m_State->positional;
    iovec vector[WRITE_VECTOR_SIZE];
    size_t size = 0;
    uint64_t offset = place;
    uint64_t bytes = 0;
    forEachRecord(first, count, [&](const PacketInfo* record) {
        if (size == WRITE_VECTOR_SIZE) {
            positional.writeAt(vector, size, offset, bytes);
            offset += bytes;
            size = 0;
            bytes = 0;
        }
        vector[size] = recordVector(record);
        bytes += vector[size].iov_len;
        ++size;
    });
    if (size != 0)
        positional.writeAt(vector, size, offset, bytes);
    return count;
}

void BinaryFileSink::writeBatch(HeldBatch& batch)
{
    try {
        uint64_t offset = batch.offset;
        for (size_t first = 0; first < batch.size; first += WRITE_VECTOR_SIZE) {
            const size_t size = std::min(WRITE_VECTOR_SIZE, batch.size - first);
            // Mostly one call: the batch's own count, not a sum.
            uint64_t bytes = batch.bytes;
            if (size != batch.size) {
                bytes = 0;
                for (size_t i = first; i < first + size; ++i)
                    bytes += batch.vectors[i].iov_len;
            }
            m_State->positional.writeAt(&batch.vectors[first], size, offset, bytes);
            offset += bytes;
        }
    } catch (...) {
        // Neither counted nor released, nor anything behind it.
        stopPlacing();
        throw;
    }
    for (PlacedRun* run : batch.runs)
        completeHeldRun(run);
}

void BinaryFileSink::writeAllHeld()
{
    State& state = *m_State;
    std::unique_ptr<HeldBatch> current;
    if (!state.batch->runs.empty())
        current = takeBatch();
    // A failure throws here: flush then writes on in order from the first
    // run not released.
    for (const std::unique_ptr<HeldBatch>& batch : state.held->takeWaiting(std::move(current)))
        writeBatch(*batch);
}

size_t BinaryFileSink::writeRun(PacketInfo* first, size_t count)
{
    State& state = *m_State;
    if (state.rotator)
        return writeRotating(first, count);
    GatheringWriter& writer = state.writer;
    if (state.pcapng && state.pcapng->copies) {
        const uint32_t* sessions = runSessions(first, count);
        forEachRecord(first, count,
                      [this, &sessions](const PacketInfo* record) { addRecord(record, *sessions++); });
        if (isPacketBuffered() && !state.batch->copied.empty())
            sendCopied();
        return count;
    }
    if (const uint32_t* sessions = runSessions(first, count)) {
        forEachRecord(first, count,
                      [this, &sessions](const PacketInfo* record) { addRecord(record, *sessions++); });
    } else {
        forEachRecord(first, count, [&writer](const PacketInfo* record) { writer.add(record); });
    }
    writer.finish();
    if (isPacketBuffered())
        writer.writeStaged();
    return count;
}

size_t BinaryFileSink::writeRotating(PacketInfo* first, size_t count)
{
    State& state = *m_State;
    Rotator& rotator = *state.rotator;
    GatheringWriter& writer = state.writer;
    const uint32_t* sessions = runSessions(first, count);
    size_t written = 0;
    size_t index = 0;
    forEachRecord(first, count, [&](const PacketInfo* record) {
        const uint32_t session = sessions ? sessions[index++] : SessionCounter::NO_SESSION;
        if (rotator.ended())
            return;
        const PCAPPacketHeader* header = record->getPCAPHeader();
        const uint32_t seconds = header->getTimestamp().getSeconds();
        const size_t size = state.pcapng ? packetBlockSize(header->getCapturedLength())
                                         : sizeof(PCAPPacketHeader) + header->getCapturedLength();
        rotator.placeRecord(seconds);
        switch (rotator.step(seconds, size, state.file.isOpen())) {
        case Rotator::Step::Open:
            rotator.startInterval(seconds);
            openFile(rotator.nextName(true), true);
            rotator.opened();
            break;
        case Rotator::Step::NextInterval:
            // What the writer holds goes into the file it belongs to.
            writer.finish();
            closeFile();
            rotator.startInterval(seconds);
            openFile(rotator.nextName(true), true);
            rotator.opened();
            break;
        case Rotator::Step::NextSize: {
            writer.finish();
            closeFile();
            rotator.nextNumber();
            const std::string name = rotator.nextName(true);
            rotator.awaitCommandOn(name);
            openFile(name, true);
            rotator.opened();
            break;
        }
        case Rotator::Step::Limit: {
            // As tcpdump, the last file is not handed to the command: it is
            // closed with the run. The records passed over are reported
            // against the file they were due to go to.
            rotator.startInterval(seconds);
            const std::string refused = rotator.nextName(false);
            setRefusedName(refused);
            rotator.end();
            std::cerr << ("nerlin: maximum file limit reached: " +
                          std::to_string(rotator.rotation().fileCount) + "\n")
                      << std::flush;
            if (rotator.rotation().onLimit)
                rotator.rotation().onLimit();
            return;
        }
        case Rotator::Step::Write:
            break;
        }
        addRecord(record, session);
        rotator.added(size);
        ++written;
    });
    writer.finish();
    if (isPacketBuffered())
        writer.writeStaged();
    return written;
}
} // namespace Nerlin

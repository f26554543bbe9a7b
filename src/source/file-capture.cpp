#include "file-capture.hpp"

#include "savefile-reader.hpp"
#include "stop-aware-stream.hpp"

#include <nerlin/exception.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Nerlin
{
namespace
{
/// Packets one posted handler reads from a file before it re-posts itself,
/// so that the sinks' handlers queued on the same service run in between.
constexpr size_t FILE_DISPATCH_PACKETS = 256;

/// Rounds without progress that only yield before a synchronous file read
/// starts to sleep while it waits for room in a small ring.
constexpr size_t IDLE_YIELD_ROUNDS = 64;
constexpr std::chrono::microseconds IDLE_SLEEP(50);

/// From this size on, a synchronous read waits for a quarter of the ring to
/// drain, looking every DRAIN_SLEEP; it goes on earlier when nothing has
/// been released for DRAIN_STILL_ROUNDS looks.
constexpr size_t DRAIN_RING_SIZE = 1 << 20;
constexpr std::chrono::microseconds DRAIN_SLEEP(100);
constexpr size_t DRAIN_STILL_ROUNDS = 8;

/// How long a posted handler waits for a stalled pipe before it queues
/// itself again: the signal's handler may need the thread.
constexpr std::chrono::milliseconds ASYNC_PIPE_WAIT(50);

/// libpcap's error text for a failed system call.
void describe(char* error, int failure)
{
    std::snprintf(error, PCAP_ERRBUF_SIZE, "%s", std::strerror(failure));
}

struct HandleCloser
{
    void operator()(pcap_t* handle) const { pcap_close(handle); }
};
using HandleOwner = std::unique_ptr<pcap_t, HandleCloser>;
} // namespace

FileCapture::FileCapture(const Context& context)
    : PCAPCapture(context), m_ReadBuffer(), m_StopEvent(), m_FileHeader(), m_Reader(),
      m_ReaderHeader(), m_Stream(nullptr), m_PendingHeader(nullptr), m_PendingData(nullptr),
      m_IdleRounds(0), m_CutShort(), m_CutShortDeadline()
{
}

FileCapture::~FileCapture()
{
    m_Reader.reset();
    // The stream of the handle reads into m_ReadBuffer until it is closed.
    closeHandle();
}

std::unique_ptr<FileCapture> FileCapture::open(const Context& context, const std::string& name,
                                               char* error)
{
    std::unique_ptr<FileCapture> capture(new FileCapture(context));
    pcap_t* handle = capture->openInput(name, error);
    if (!handle)
        return nullptr;
    capture->setHandle(handle);
    return capture;
}

pcap_t* FileCapture::openInput(const std::string& name, char* error)
{
    // Standard input is read through a duplicate of descriptor 0, so that
    // closing the capture never closes the process's standard input.
    FileDescriptor input(name == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                     : ::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.isOpen()) {
        // A signal interrupted the wait of a FIFO for its writer: it asked
        // the program to end, so the open is not tried again.
        if (errno == EINTR) {
            describe(error, EINTR);
            return nullptr;
        }
        // For libpcap's own error text.
        return pcap_open_offline_with_tstamp_precision(
            name.c_str(), precisionFor(nullptr), error);
    }
    struct stat status;
    const bool regular = fstat(input.get(), &status) == 0 && S_ISREG(status.st_mode);
    if (regular)
        m_RegularInput = input.get();
    if (!regular) {
        // A pipe or a FIFO can stall for ever: its reads wait for either
        // data or stop(), so that a stop always ends the capture.
        m_StopEvent.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!m_StopEvent.isOpen()) {
            describe(error, errno);
            return nullptr;
        }
    }

    // The file header decides who reads the records. A regular file keeps
    // its offset (pread); from a pipe the bytes are gone once read.
    const off_t start = regular ? lseek(input.get(), 0, SEEK_CUR) : 0;
    size_t got = 0;
    while (got < sizeof(m_FileHeader)) {
        const ssize_t n =
            regular ? pread(input.get(), m_FileHeader + got, sizeof(m_FileHeader) - got,
                            start + static_cast<off_t>(got))
                    : ReadCaptureInput(input.get(), m_StopEvent.get(), m_FileHeader + got,
                                       sizeof(m_FileHeader) - got);
        if (n < 0 && errno == EINTR) {
            // As for the open: a signal while the header is awaited ends the
            // program, and libpcap would only wait again.
            describe(error, EINTR);
            return nullptr;
        }
        if (n <= 0)
            break; // libpcap reports a short or unreadable header
        got += static_cast<size_t>(n);
    }
    if (got == sizeof(m_FileHeader) && start >= 0 && SavefileReader::takes(m_FileHeader))
        return openClassicFile(std::move(input), regular ? start + static_cast<off_t>(got) : -1,
                               error);

    FILE* file = nullptr;
    StopAwareStream* stream = nullptr;
    if (regular) {
        file = fdopen(input.get(), "rb");
        if (file)
            input.release(); // the stream closes it
    } else {
        std::unique_ptr<StopAwareStream> owner(
            new StopAwareStream(std::move(input), m_StopEvent.get(), m_FileHeader, got));
        stream = owner.get();
        file = StopAwareStream::open(std::move(owner));
    }
    if (!file) {
        describe(error, errno);
        return nullptr;
    }
    // libpcap's stream would have the default buffer of a few kilobytes:
    // two or three system calls for every full-size frame.
    std::unique_ptr<char[]> storage(new char[READ_BUFFER_SIZE]);
    std::setvbuf(file, storage.get(), _IOFBF, READ_BUFFER_SIZE);
    pcap_t* handle = pcap_fopen_offline_with_tstamp_precision(
        file, precisionFor(got == sizeof(m_FileHeader) ? m_FileHeader : nullptr), error);
    if (!handle) {
        std::fclose(file);
        return nullptr;
    }
    // pcap_close closes the stream; the storage lives on until then.
    m_ReadBuffer = std::move(storage);
    m_Stream = stream;
    return handle;
}

pcap_t* FileCapture::openClassicFile(FileDescriptor input, off_t records, char* error)
{
    // libpcap checks the header (from memory) and describes the capture;
    // the records are read from `input`, positioned behind the header.
    FILE* header = fmemopen(m_FileHeader, sizeof(m_FileHeader), "rb");
    if (!header || (records >= 0 && lseek(input.get(), records, SEEK_SET) < 0)) {
        const int failure = errno;
        if (header)
            std::fclose(header);
        describe(error, failure);
        return nullptr;
    }
    const int precision = precisionFor(m_FileHeader);
    HandleOwner handle(pcap_fopen_offline_with_tstamp_precision(header, precision, error));
    if (!handle) {
        std::fclose(header);
        return nullptr;
    }
    m_Reader.reset(new SavefileReader(std::move(input), m_StopEvent.get(), m_FileHeader,
                                      pcap_snapshot(handle.get()), precision));
    return handle.release();
}

int FileCapture::precisionFor(const unsigned char* header) const
{
    if (m_Context.precision >= 0)
        return m_Context.precision;
    // A classic file keeps the precision of its magic number; libpcap
    // tells nothing of a pcapng file's, which is read in microseconds.
    if (header && SavefileReader::isNanosecondFile(header))
        return PCAP_TSTAMP_PRECISION_NANO;
    return PCAP_TSTAMP_PRECISION_MICRO;
}

FileCapture::FileStep FileCapture::endedInRecord(const std::string& error)
{
    // Asked to stop: the writer got the same signal and died in the middle
    // of a record, or the stop cut a stalled pipe short. The input ends
    // there, as asked.
    if (stopped())
        return FileStep::Ended;
    if (!m_StopEvent.isOpen())
        NERLIN_THROW("error: " << error); // a damaged file
    // Ctrl-C to a pipeline reaches the writer and this program at once, and
    // the writer's end can come before the signal's handler has stopped this
    // source. A pipe that ends inside a record with no stop to follow is
    // still a failure, reported a moment later.
    if (m_CutShort.empty()) {
        m_CutShort = error;
        m_CutShortDeadline = std::chrono::steady_clock::now() + STOP_GRACE;
    }
    return awaitStop();
}

FileCapture::FileStep FileCapture::awaitStop()
{
    for (;;) {
        // stopped() pairs with the release store of stop(), which comes
        // before the stop event is signalled.
        if (stopped())
            return FileStep::Ended;
        const auto left = m_CutShortDeadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            NERLIN_THROW("error: " << m_CutShort);
        int wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
        // A handler of the service waits a bounded time and queues itself
        // again: the signal's handler may need this thread.
        if (m_Posted)
            wait = std::min(wait, static_cast<int>(ASYNC_PIPE_WAIT.count()));
        pollfd stopEvent = {m_StopEvent.get(), POLLIN, 0};
        const int ready = poll(&stopEvent, 1, wait);
        if (ready == 0 && m_Posted && !stopped())
            return FileStep::More;
    }
}

FileCapture::FileStep FileCapture::readFile(size_t limit)
{
    if (!m_CutShort.empty())
        return awaitStop();
    const bpf_program& filter = filterProgram();
    for (size_t taken = 0; limit == 0 || taken < limit; ++taken) {
        if (!m_PendingHeader && m_Reader) {
            const u_char* data = nullptr;
            for (;;) {
                const SavefileReader::Result result = m_Reader->next(m_ReaderHeader, data);
                if (result == SavefileReader::Result::End)
                    return FileStep::Ended;
                if (result == SavefileReader::Result::Later)
                    return FileStep::More; // a stalled pipe: come back
                if (result == SavefileReader::Result::Failed) {
                    if (m_Reader->endedInRecord())
                        return endedInRecord(m_Reader->error());
                    NERLIN_THROW("error: " << m_Reader->error());
                }
                if (filter.bf_insns == nullptr ||
                    pcap_offline_filter(&filter, &m_ReaderHeader, data) != 0)
                    break;
                if (stopped())
                    return FileStep::Ended;
            }
            m_PendingHeader = &m_ReaderHeader;
            m_PendingData = data;
        }
        if (!m_PendingHeader) {
            pcap_pkthdr* header = nullptr;
            const u_char* data = nullptr;
            const int result = pcap_next_ex(handle(), &header, &data);
            if (result == PCAP_ERROR_BREAK) // end of the file, or pcap_breakloop
                return FileStep::Ended;
            if (result == PCAP_ERROR) {
                // The only signals with a handler are SIGINT and SIGTERM, and
                // they end the run: a read they interrupt is the end of the
                // input, not an input error (what was read stays captured).
                if (std::strstr(pcap_geterr(handle()), std::strerror(EINTR)) != nullptr)
                    return FileStep::Ended;
                // After the end of a pipe, libpcap's failure is a record
                // that the end cut short.
                if (stopped() || (m_Stream && m_Stream->ended()))
                    return endedInRecord(pcap_geterr(handle()));
                throwCaptureError();
            }
            if (result != 1) // no packet this time (not expected from a file)
                return FileStep::More;
            m_PendingHeader = header;
            m_PendingData = data;
        }
        if (keeps() && !store(m_PendingHeader, m_PendingData)) {
            // Tried again with the same packet; a datagram that it completed
            // is kept by store() and not rebuilt twice.
            if (recordSize(m_PendingHeader) <= m_Context.buffer.capacity())
                return FileStep::Full;
            // Larger than the whole ring: it can never be stored.
            discardPending();
            ++m_DroppedBuffer;
        }
        ++m_Captured;
        m_PendingHeader = nullptr;
        m_PendingData = nullptr;
    }
    return FileStep::More;
}

FileCapture::Progress FileCapture::step(size_t limit)
{
    const size_t before = m_Captured;
    FileStep result;
    try {
        result = readFile(limit);
    } catch (...) {
        notifyStored();
        throw;
    }
    notifyStored();
    if (result == FileStep::Ended || stopped())
        return Progress::Ended;
    return m_Captured != before ? Progress::Read : Progress::Idle;
}

void FileCapture::start(Sink* sink)
{
    choose(sink);
    for (;;) {
        const Progress progress = step(m_Context.burstSize);
        if (progress == Progress::Ended)
            break;
        if (progress == Progress::Read) {
            m_IdleRounds = 0;
            continue;
        }
        awaitRoom();
    }
    terminate();
}

void FileCapture::awaitRoom()
{
    // Every stored record has been handed on; wait for the sinks to release
    // enough of them for the pending packet.
    const CommonBuffer& buffer = m_Context.buffer;
    if (buffer.capacity() < DRAIN_RING_SIZE) {
        // A small ring frees its few records within microseconds.
        if (++m_IdleRounds < IDLE_YIELD_ROUNDS)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(IDLE_SLEEP);
        return;
    }
    // The output is the slower side, and what the ring holds keeps it busy
    // for milliseconds: the reader lets a quarter of it drain and then reads
    // on, instead of waking for every record released (tens of thousands of
    // yields in a run of a million packets). A sink that holds records for
    // longer sees the reader come back once releases stop.
    const size_t refill = buffer.capacity() - buffer.capacity() / 4;
    size_t before = buffer.size();
    for (size_t still = 0; still < DRAIN_STILL_ROUNDS && !stopped();) {
        std::this_thread::sleep_for(DRAIN_SLEEP);
        const size_t held = buffer.size();
        if (held <= refill)
            return;
        still = held < before ? 0 : still + 1;
        before = held;
    }
}

void FileCapture::startAsync(Sink* sink)
{
    choose(sink);
    m_Posted = true;
    if (m_Reader)
        m_Reader->setWaitLimit(toInt(ASYNC_PIPE_WAIT.count()));
    m_Context.service.post([this] { dispatch(); });
}

void FileCapture::dispatch()
{
    const Progress progress = step(FILE_DISPATCH_PACKETS);
    if (progress == Progress::Ended) {
        terminate();
        return;
    }
    // No room yet: the release handlers queued by the sinks run before this
    // handler comes round again.
    if (progress == Progress::Idle)
        std::this_thread::yield();
    m_Context.service.post([this] { dispatch(); });
}

void FileCapture::wake()
{
    if (!m_StopEvent.isOpen())
        return;
    const uint64_t one = 1;
    // Wakes a read of a stalled pipe; a full counter is as good.
    if (::write(m_StopEvent.get(), &one, sizeof(one)) < 0) {
    }
}
} // namespace Nerlin

#include <nerlin/pcap-data-source.hpp>

#include <nerlin/exception.hpp>

#include "savefile-reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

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
/// starts to sleep while it waits for room in the ring.
constexpr size_t IDLE_YIELD_ROUNDS = 64;
constexpr std::chrono::microseconds IDLE_SLEEP(50);

/// How long a posted handler waits for a stalled pipe before it queues
/// itself again: the signal's handler may need the thread.
constexpr std::chrono::milliseconds ASYNC_PIPE_WAIT(50);

int toInt(size_t value)
{
    return value > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}
} // namespace

PCAPDataSource::PCAPDataSource(boost::asio::io_service& service,
                               std::function<void()> terminationCallback, size_t bufferSize,
                               bool lockMemory, size_t burstSize, size_t timeout)
    : DataSource(service, std::move(terminationCallback), bufferSize, lockMemory, burstSize,
                 timeout),
      m_FileReadBuffer(), m_FilterProgram(), m_Handle(nullptr), m_FirstRecord(nullptr),
      m_RecordCount(0), m_DroppedBuffer(0), m_Captured(0), m_LinkType(-1), m_FileHeader(),
      m_Reader(), m_ReaderHeader(), m_PendingHeader(nullptr), m_PendingData(nullptr),
      m_IdleRounds(0), m_Terminated(false), m_Stopped(false), m_StopEvent(-1), m_Posted(false),
      m_CutShort(), m_CutShortDeadline(), m_Descriptor(), m_WaitLock(), m_Stream(nullptr)
{
    std::memset(&m_FilterProgram, 0, sizeof(m_FilterProgram));
}

PCAPDataSource::~PCAPDataSource()
{
    pcap_freecode(&m_FilterProgram); // safe on the zero-filled program
    if (m_Descriptor) {
        // The descriptor is libpcap's; pcap_close closes it.
        m_Descriptor->release();
        m_Descriptor.reset();
    }
    m_Reader.reset();
    if (m_Handle)
        pcap_close(m_Handle);
    if (m_StopEvent >= 0)
        ::close(m_StopEvent);
}

void PCAPDataSource::openDevice(const std::string& device, size_t snapshotLength)
{
    if (m_Handle)
        NERLIN_THROW("the source is already open on " << m_Name);
    m_Name = device;
    openLive(snapshotLength);
}

void PCAPDataSource::openDefaultDevice(size_t snapshotLength)
{
    if (m_Handle)
        NERLIN_THROW("the source is already open on " << m_Name);
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* devices = nullptr;
    if (pcap_findalldevs(&devices, error) != 0 || devices == nullptr) {
        if (error[0] == '\0')
            std::strcpy(error, "no suitable device found");
        NERLIN_THROW("could not find default device: " << error << ".\n"
                                                        << "Make sure that you have enough "
                                                           "permissions.");
    }
    m_Name = devices->name;
    pcap_freealldevs(devices);
    openLive(snapshotLength);
}

pcap_t* PCAPDataSource::openDeviceHandle(int snapshotLength, char* error) const
{
    // What pcap_open_live does, with a larger kernel ring: the 2 MiB of
    // libpcap's default hold a few milliseconds of traffic at line rate, and
    // with a read timeout of a millisecond the kernel hands on its blocks
    // far from full.
    pcap_t* handle = pcap_create(m_Name.c_str(), error);
    if (!handle)
        return nullptr;
    int status = pcap_set_snaplen(handle, snapshotLength);
    if (status == 0)
        status = pcap_set_promisc(handle, 1);
    if (status == 0)
        status = pcap_set_timeout(handle, toInt(m_Timeout));
    if (status == 0)
        status = pcap_set_buffer_size(handle, toInt(LIVE_KERNEL_BUFFER_SIZE));
    if (status == 0)
        status = pcap_activate(handle);
    if (status >= 0)
        return handle; // warnings included, as pcap_open_live takes them
    // The texts of pcap_open_live.
    const char* name = m_Name.c_str();
    if (status == PCAP_ERROR)
        std::snprintf(error, PCAP_ERRBUF_SIZE, "%s: %.*s", name, PCAP_ERRBUF_SIZE - 3,
                      pcap_geterr(handle));
    else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
             status == PCAP_ERROR_PROMISC_PERM_DENIED)
        std::snprintf(error, PCAP_ERRBUF_SIZE, "%s: %s (%.*s)", name, pcap_statustostr(status),
                      PCAP_ERRBUF_SIZE - 6, pcap_geterr(handle));
    else
        std::snprintf(error, PCAP_ERRBUF_SIZE, "%s: %.*s", name, PCAP_ERRBUF_SIZE - 3,
                      pcap_statustostr(status));
    pcap_close(handle);
    return nullptr;
}

void PCAPDataSource::openLive(size_t snapshotLength)
{
    char error[PCAP_ERRBUF_SIZE] = {};
    m_Handle = openDeviceHandle(toInt(snapshotLength), error);
    if (!m_Handle)
        NERLIN_THROW("could not open device " << m_Name << ": " << error << "\n"
                                              << "Make sure that you have enough permissions.");
    m_LinkType = pcap_datalink(m_Handle);
}

void PCAPDataSource::openFile(const std::string& fileName)
{
    if (m_Handle)
        NERLIN_THROW("the source is already open on " << m_Name);
    m_Name = fileName;
    char error[PCAP_ERRBUF_SIZE] = {};
    m_Handle = openOffline(error);
    if (!m_Handle)
        NERLIN_THROW("could not open the specified file: " << m_Name << ": " << error);
    m_LinkType = pcap_datalink(m_Handle);
}

pcap_t* PCAPDataSource::openOffline(char* error)
{
    // Standard input is read through a duplicate of descriptor 0, so that
    // closing the capture never closes the process's standard input.
    const int fd = m_Name == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                 : ::open(m_Name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A signal interrupted the wait of a FIFO for its writer: it asked
        // the program to end, so the open is not tried again.
        if (errno == EINTR) {
            std::snprintf(error, PCAP_ERRBUF_SIZE, "%s", std::strerror(EINTR));
            return nullptr;
        }
        return pcap_open_offline(m_Name.c_str(), error); // for libpcap's own error text
    }
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (!regular) {
        // A pipe or a FIFO can stall for ever: its reads wait for either
        // data or stop(), so that a stop always ends the capture.
        m_StopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_StopEvent < 0) {
            const int failure = errno;
            ::close(fd);
            std::snprintf(error, PCAP_ERRBUF_SIZE, "%s", std::strerror(failure));
            return nullptr;
        }
    }

    // The file header decides who reads the records. A regular file keeps
    // its offset (pread); from a pipe the bytes are gone once read.
    const off_t start = regular ? lseek(fd, 0, SEEK_CUR) : 0;
    size_t got = 0;
    while (got < sizeof(m_FileHeader)) {
        const ssize_t n =
            regular ? pread(fd, m_FileHeader + got, sizeof(m_FileHeader) - got,
                            start + static_cast<off_t>(got))
                    : ReadCaptureInput(fd, m_StopEvent, m_FileHeader + got,
                                       sizeof(m_FileHeader) - got);
        if (n < 0 && errno == EINTR) {
            // As for the open: a signal while the header is awaited ends the
            // program, and libpcap would only wait again.
            ::close(fd);
            std::snprintf(error, PCAP_ERRBUF_SIZE, "%s", std::strerror(EINTR));
            return nullptr;
        }
        if (n <= 0)
            break; // libpcap reports a short or unreadable header
        got += static_cast<size_t>(n);
    }
    if (got == sizeof(m_FileHeader) && start >= 0 && SavefileReader::takes(m_FileHeader))
        return openClassicFile(fd, regular ? start + static_cast<off_t>(got) : -1, error);

    FILE* file = nullptr;
    if (regular) {
        file = fdopen(fd, "rb");
    } else {
        cookie_io_functions_t functions{};
        functions.read = &PCAPDataSource::readStopAware;
        functions.close = &PCAPDataSource::closeStopAware;
        StopAwareStream* stream = new StopAwareStream{fd, m_StopEvent, {}, got, 0, false};
        std::memcpy(stream->prefix, m_FileHeader, got);
        file = fopencookie(stream, "rb", functions);
        if (!file)
            delete stream;
        else
            m_Stream = stream;
    }
    if (!file) {
        const int failure = errno;
        ::close(fd);
        std::snprintf(error, PCAP_ERRBUF_SIZE, "%s", std::strerror(failure));
        return nullptr;
    }
    // libpcap's stream would have the default buffer of a few kilobytes:
    // two or three system calls for every full-size frame.
    std::unique_ptr<char[]> storage(new char[FILE_READ_BUFFER_SIZE]);
    std::setvbuf(file, storage.get(), _IOFBF, FILE_READ_BUFFER_SIZE);
    pcap_t* handle = pcap_fopen_offline(file, error);
    if (!handle) {
        std::fclose(file);
        m_Stream = nullptr;
        return nullptr;
    }
    // pcap_close closes the stream; the storage lives on until then.
    m_FileReadBuffer = std::move(storage);
    return handle;
}

pcap_t* PCAPDataSource::openClassicFile(int fd, off_t records, char* error)
{
    // libpcap checks the header (from memory) and describes the capture;
    // the records are read from `fd`, positioned behind the header.
    FILE* header = fmemopen(m_FileHeader, sizeof(m_FileHeader), "rb");
    if (!header || (records >= 0 && lseek(fd, records, SEEK_SET) < 0)) {
        const int failure = errno;
        if (header)
            std::fclose(header);
        ::close(fd);
        std::snprintf(error, PCAP_ERRBUF_SIZE, "%s", std::strerror(failure));
        return nullptr;
    }
    pcap_t* handle = pcap_fopen_offline(header, error);
    if (!handle) {
        std::fclose(header);
        ::close(fd);
        return nullptr;
    }
    try {
        m_Reader.reset(new SavefileReader(fd, m_StopEvent, m_FileHeader, pcap_snapshot(handle)));
    } catch (...) {
        ::close(fd);
        pcap_close(handle);
        throw;
    }
    return handle;
}

ssize_t PCAPDataSource::readStopAware(void* cookie, char* buffer, size_t size)
{
    StopAwareStream* stream = static_cast<StopAwareStream*>(cookie);
    if (stream->prefixOffset < stream->prefixSize) {
        const size_t n = std::min(size, stream->prefixSize - stream->prefixOffset);
        std::memcpy(buffer, stream->prefix + stream->prefixOffset, n);
        stream->prefixOffset += n;
        return static_cast<ssize_t>(n);
    }
    const ssize_t got = ReadCaptureInput(stream->fd, stream->stopEvent, buffer, size);
    if (got == 0)
        stream->ended = true;
    return got;
}

int PCAPDataSource::closeStopAware(void* cookie)
{
    StopAwareStream* stream = static_cast<StopAwareStream*>(cookie);
    const int result = ::close(stream->fd);
    delete stream;
    return result;
}

void PCAPDataSource::openStdin()
{
    openFile("-");
}

void PCAPDataSource::requireHandle() const
{
    if (!m_Handle)
        NERLIN_THROW("no device or file has been opened");
}

void PCAPDataSource::setFilterExpression(const std::string& expression)
{
    requireHandle();
    bpf_u_int32 netmask = 0;
    if (!isFile()) {
        bpf_u_int32 network = 0;
        char error[PCAP_ERRBUF_SIZE] = {};
        if (pcap_lookupnet(m_Name.c_str(), &network, &netmask, error) < 0)
            NERLIN_THROW("could not get netmask for device " << m_Name << ": " << error);
    }
    pcap_freecode(&m_FilterProgram); // a second filter replaces the first
    if (pcap_compile(m_Handle, &m_FilterProgram, expression.c_str(), 0, netmask) < 0)
        NERLIN_THROW("could not parse filter \"" << expression
                                                 << "\": " << pcap_geterr(m_Handle));
    if (pcap_setfilter(m_Handle, &m_FilterProgram) < 0)
        NERLIN_THROW("could not install filter \"" << expression
                                                   << "\": " << pcap_geterr(m_Handle));
}

bool PCAPDataSource::store(const pcap_pkthdr* header, const u_char* data)
{
    const size_t size = sizeof(PacketInfo) + header->caplen;
    PacketInfo* record = m_Buffer.push(size);
    if (!record)
        return false;
    std::memcpy(GetPacket(record), data, header->caplen);
    if (m_RecordCount == 0)
        m_FirstRecord = record;
    ++m_RecordCount;
    record->init(m_LinkType, Time(header->ts), header->caplen, header->len, size);
    return true;
}

void PCAPDataSource::handler(u_char* user, const pcap_pkthdr* header, const u_char* data)
{
    PCAPDataSource* self = reinterpret_cast<PCAPDataSource*>(user);
    ++self->m_Captured;
    if (!self->store(header, data))
        ++self->m_DroppedBuffer;
}

void PCAPDataSource::dummyHandler(u_char* user, const pcap_pkthdr*, const u_char*)
{
    ++reinterpret_cast<PCAPDataSource*>(user)->m_Captured;
}

void PCAPDataSource::notifyStored()
{
    if (m_RecordCount == 0)
        return;
    PacketInfo* first = m_FirstRecord;
    const size_t count = m_RecordCount;
    m_FirstRecord = nullptr;
    m_RecordCount = 0;
    if (m_Sink)
        m_Sink->notify(first, count);
}

void PCAPDataSource::terminate()
{
    if (m_Terminated)
        return;
    m_Terminated = true;
    if (m_TerminationCallback)
        m_TerminationCallback();
}

void PCAPDataSource::throwCaptureError()
{
    NERLIN_THROW("error: " << pcap_geterr(m_Handle));
}

PCAPDataSource::FileStep PCAPDataSource::endedInRecord(const std::string& error)
{
    // Asked to stop: the writer got the same signal and died in the middle
    // of a record, or the stop cut a stalled pipe short. The input ends
    // there, as asked.
    if (m_Stopped.load(std::memory_order_acquire))
        return FileStep::Ended;
    if (m_StopEvent < 0)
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

PCAPDataSource::FileStep PCAPDataSource::awaitStop()
{
    for (;;) {
        // Pairs with the release store of stop(), which comes before the
        // stop event is signalled.
        if (m_Stopped.load(std::memory_order_acquire))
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
        pollfd stopEvent = {m_StopEvent, POLLIN, 0};
        const int ready = poll(&stopEvent, 1, wait);
        if (ready == 0 && m_Posted && !m_Stopped.load(std::memory_order_acquire))
            return FileStep::More;
    }
}

PCAPDataSource::FileStep PCAPDataSource::readFile(size_t limit, bool keep)
{
    if (!m_CutShort.empty())
        return awaitStop();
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
                if (m_FilterProgram.bf_insns == nullptr ||
                    pcap_offline_filter(&m_FilterProgram, &m_ReaderHeader, data) != 0)
                    break;
                if (m_Stopped.load(std::memory_order_acquire))
                    return FileStep::Ended;
            }
            m_PendingHeader = &m_ReaderHeader;
            m_PendingData = data;
        }
        if (!m_PendingHeader) {
            pcap_pkthdr* header = nullptr;
            const u_char* data = nullptr;
            const int result = pcap_next_ex(m_Handle, &header, &data);
            if (result == PCAP_ERROR_BREAK) // end of the file, or pcap_breakloop
                return FileStep::Ended;
            if (result == PCAP_ERROR) {
                // The only signals with a handler are SIGINT and SIGTERM, and
                // they end the run: a read they interrupt is the end of the
                // input, not an input error (what was read stays captured).
                if (std::strstr(pcap_geterr(m_Handle), std::strerror(EINTR)) != nullptr)
                    return FileStep::Ended;
                // After the end of a pipe, libpcap's failure is a record
                // that the end cut short.
                if (m_Stopped.load(std::memory_order_acquire) || (m_Stream && m_Stream->ended))
                    return endedInRecord(pcap_geterr(m_Handle));
                throwCaptureError();
            }
            if (result != 1) // no packet this time (not expected from a file)
                return FileStep::More;
            m_PendingHeader = header;
            m_PendingData = data;
        }
        if (keep && !store(m_PendingHeader, m_PendingData)) {
            if (sizeof(PacketInfo) + m_PendingHeader->caplen <= m_Buffer.capacity())
                return FileStep::Full;
            // Larger than the whole ring: it can never be stored.
            ++m_DroppedBuffer;
        }
        ++m_Captured;
        m_PendingHeader = nullptr;
        m_PendingData = nullptr;
    }
    return FileStep::More;
}

void PCAPDataSource::start()
{
    requireHandle();
    if (isFile())
        startFile();
    else
        startLive();
}

void PCAPDataSource::startFile()
{
    const bool keep = static_cast<bool>(m_Sink);
    for (;;) {
        const size_t before = m_Captured;
        FileStep step;
        try {
            step = readFile(m_BurstSize, keep);
        } catch (...) {
            notifyStored();
            throw;
        }
        notifyStored();
        if (step == FileStep::Ended || m_Stopped.load(std::memory_order_acquire))
            break;
        if (m_Captured != before) {
            m_IdleRounds = 0;
            continue;
        }
        // Every stored record has been handed on; wait for the sinks to
        // release enough of them for the pending packet.
        if (++m_IdleRounds < IDLE_YIELD_ROUNDS)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(IDLE_SLEEP);
    }
    terminate();
}

void PCAPDataSource::startLive()
{
    pcap_handler callback = m_Sink ? &PCAPDataSource::handler : &PCAPDataSource::dummyHandler;
    for (;;) {
        const int result = pcap_dispatch(m_Handle, toInt(m_BurstSize), callback,
                                         reinterpret_cast<u_char*>(this));
        // libpcap may deliver packets and report the break in the same call;
        // those records are handed on before the loop ends.
        notifyStored();
        if (result == PCAP_ERROR)
            throwCaptureError();
        if (result == PCAP_ERROR_BREAK || m_Stopped.load(std::memory_order_acquire))
            break;
    }
    terminate();
}

void PCAPDataSource::startAsync()
{
    requireHandle();
    // libpcap refuses non-blocking mode on capture files; they are read in
    // bounded steps instead (dispatchFile), and a stalled pipe is waited for
    // a bounded time only.
    m_Posted = true;
    if (m_Reader)
        m_Reader->setWaitLimit(toInt(ASYNC_PIPE_WAIT.count()));
    if (!isFile()) {
        char error[PCAP_ERRBUF_SIZE] = {};
        if (pcap_setnonblock(m_Handle, 1, error) < 0)
            NERLIN_THROW("could not set the device " << m_Name << " in non-blocking mode");
        // Without a descriptor, or where libpcap must be called at times
        // whatever its descriptor says, the handler polls through the queue.
        const int fd = pcap_get_selectable_fd(m_Handle);
        if (fd >= 0 && pcap_get_required_select_timeout(m_Handle) == nullptr) {
            // A signal's stop() may come already.
            std::lock_guard<std::mutex> lock(m_WaitLock);
            m_Descriptor.reset(new boost::asio::posix::stream_descriptor(m_Service, fd));
        }
    }
    if (m_Sink)
        m_Service.post([this] { dispatch(); });
    else
        m_Service.post([this] { dispatchDummy(); });
}

void PCAPDataSource::dispatchFile(bool keep)
{
    const size_t before = m_Captured;
    FileStep step;
    try {
        step = readFile(FILE_DISPATCH_PACKETS, keep);
    } catch (...) {
        notifyStored();
        throw;
    }
    notifyStored();
    if (step == FileStep::Ended || m_Stopped.load(std::memory_order_acquire)) {
        terminate();
        return;
    }
    // No room yet: the release handlers queued by the sinks run before this
    // handler comes round again.
    if (m_Captured == before)
        std::this_thread::yield();
    if (keep)
        m_Service.post([this] { dispatch(); });
    else
        m_Service.post([this] { dispatchDummy(); });
}

void PCAPDataSource::dispatch()
{
    if (isFile()) {
        dispatchFile(true);
        return;
    }
    const int result =
        pcap_dispatch(m_Handle, -1, &PCAPDataSource::handler, reinterpret_cast<u_char*>(this));
    notifyStored();
    if (result == PCAP_ERROR)
        throwCaptureError();
    if (result == PCAP_ERROR_BREAK || m_Stopped.load(std::memory_order_acquire)) {
        terminate();
        return;
    }
    awaitPackets(true);
}

void PCAPDataSource::dispatchDummy()
{
    if (isFile()) {
        dispatchFile(false);
        return;
    }
    const int result = pcap_dispatch(m_Handle, -1, &PCAPDataSource::dummyHandler,
                                     reinterpret_cast<u_char*>(this));
    if (result == PCAP_ERROR)
        throwCaptureError();
    if (result == PCAP_ERROR_BREAK || m_Stopped.load(std::memory_order_acquire)) {
        terminate();
        return;
    }
    awaitPackets(false);
}

void PCAPDataSource::awaitPackets(bool keep)
{
    if (m_Descriptor) {
        std::lock_guard<std::mutex> lock(m_WaitLock);
        // stop() sets the flag before it takes the lock to cancel: either it
        // finds this wait armed and cancels it, or the flag is seen here.
        if (!m_Stopped.load(std::memory_order_acquire)) {
            // Readable once the kernel has handed on a block: full, or partly
            // filled when the read timeout expired. A cancelled wait runs the
            // handler too, which then finds libpcap's break flag.
            m_Descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                     [this, keep](const boost::system::error_code&) {
                                         if (keep)
                                             dispatch();
                                         else
                                             dispatchDummy();
                                     });
            return;
        }
    }
    if (keep)
        m_Service.post([this] { dispatch(); });
    else
        m_Service.post([this] { dispatchDummy(); });
}

void PCAPDataSource::stop()
{
    // Pairs with the acquire loads of the capture thread.
    m_Stopped.store(true, std::memory_order_release);
    if (m_Handle)
        pcap_breakloop(m_Handle);
    {
        // Wakes a posted capture that waits for the device.
        std::lock_guard<std::mutex> lock(m_WaitLock);
        if (m_Descriptor) {
            boost::system::error_code ignored;
            m_Descriptor->cancel(ignored);
        }
    }
    if (m_StopEvent >= 0) {
        const uint64_t one = 1;
        // Wakes a read of a stalled pipe; a full counter is as good.
        if (::write(m_StopEvent, &one, sizeof(one)) < 0) {
        }
    }
}

std::string PCAPDataSource::getName() const
{
    return m_Name;
}

bool PCAPDataSource::isFile() const
{
    return m_Handle && pcap_file(m_Handle) != nullptr;
}

int PCAPDataSource::getLinkType() const
{
    return m_Handle ? pcap_datalink(m_Handle) : -1;
}

int PCAPDataSource::getSnapshot() const
{
    return m_Handle ? pcap_snapshot(m_Handle) : 0;
}

std::string PCAPDataSource::getLinkTypeName() const
{
    const int linkType = getLinkType();
    const char* name = pcap_datalink_val_to_name(linkType);
    if (name)
        return name;
    return "DLT " + std::to_string(linkType);
}

size_t PCAPDataSource::getPacketsCaptured() const
{
    return m_Captured;
}

size_t PCAPDataSource::getPacketsDroppedBuffer() const
{
    return m_DroppedBuffer;
}

namespace
{
pcap_stat statistics(pcap_t* handle)
{
    pcap_stat stats{};
    if (!handle || pcap_stats(handle, &stats) != 0)
        return pcap_stat{};
    return stats;
}
} // namespace

size_t PCAPDataSource::getPacketsCapturedKernel() const
{
    return statistics(m_Handle).ps_recv;
}

size_t PCAPDataSource::getPacketsDroppedKernel() const
{
    return statistics(m_Handle).ps_drop;
}

size_t PCAPDataSource::getPacketsDroppedDriver() const
{
    return statistics(m_Handle).ps_ifdrop;
}
} // namespace Nerlin

/*
 * Puts the public source interface in front of a single capture object, live or file, which is
 * created on opening and does the work. The timestamp precision must be chosen before opening,
 * because it is handed over at that point; filters, fanout, reassembly and Ethernet framing need
 * the open capture and throw without one. start() or startAsync() then passes the sink on. Queries
 * such as getLinkType() and getStatistics() also answer before anything is open, with neutral
 * values.
 */
#include <nerlin/pcap-data-source.hpp>

#include <nerlin/exception.hpp>

#include "file-capture.hpp"
#include "live-capture.hpp"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Nerlin
{
PCAPDataSource::PCAPDataSource(boost::asio::io_service& service,
                               std::function<void()> terminationCallback, size_t bufferSize,
                               bool lockMemory, size_t burstSize, size_t timeout)
    // A capture file waits for no packet: its ring is faulted in as the
    // reader first fills it, while the output is written. A device's ring
    // is faulted in before the device is opened. A refused lock is an error
    // only for a device: a file's records wait for room and lose nothing
    // when a page of the ring is paged out.
    : DataSource(service, std::move(terminationCallback), bufferSize,
                 lockMemory ? CommonBuffer::MemoryLocking::OnFaultIfGranted
                            : CommonBuffer::MemoryLocking::Off,
                 burstSize, timeout),
      m_Name(), m_Capture(), m_Precision(-1)
{
}

PCAPDataSource::~PCAPDataSource() = default;

void PCAPDataSource::requireClosed() const
{
    // A failed open leaves m_Capture null, so another attempt is allowed; after a successful one
    // each further open throws.
    if (m_Capture)
        NERLIN_THROW("the source is already open on " << m_Name);
}

void PCAPDataSource::setTimestampPrecision(TimestampPrecision precision)
{
    requireClosed();
    // Without this call the precision stays -1, which leaves a file its own unit.
    m_Precision = precision == TimestampPrecision::Nanoseconds ? PCAP_TSTAMP_PRECISION_NANO
                                                               : PCAP_TSTAMP_PRECISION_MICRO;
}

TimestampPrecision PCAPDataSource::getTimestampPrecision() const
{
    // Asks the open handle for the unit it really delivers, which need not be the one requested.
    return m_Capture && pcap_get_tstamp_precision(m_Capture->handle()) ==
                            PCAP_TSTAMP_PRECISION_NANO
               ? TimestampPrecision::Nanoseconds
               : TimestampPrecision::Microseconds;
}

void PCAPDataSource::openDevice(const std::string& device, size_t snapshotLength)
{
    requireClosed();
    m_Name = device;
    openLive(snapshotLength);
}

void PCAPDataSource::openDefaultDevice(size_t snapshotLength)
{
    requireClosed();
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* devices = nullptr;
    // Finding no device is not an error to libpcap: it returns 0 with a null list and no message,
    // so the text is supplied below.
    if (pcap_findalldevs(&devices, error) != 0 || devices == nullptr) {
        if (error[0] == '\0')
            std::strcpy(error, "no suitable device found");
        NERLIN_THROW("could not find default device: " << error << ".\n"
                                                        << "Make sure that you have enough "
                                                           "permissions.");
    }
    // The first device of the list is the default. Its name is copied before the list that owns it
    // is freed.
    m_Name = devices->name;
    pcap_freealldevs(devices);
    openLive(snapshotLength);
}

void PCAPDataSource::openLive(size_t snapshotLength)
{
    m_Buffer.populate();
    char error[PCAP_ERRBUF_SIZE] = {};
    const PCAPCapture::Context context{m_Buffer, m_Service, m_TerminationCallback, m_BurstSize,
                                       m_Timeout, m_Precision};
    m_Capture = LiveCapture::open(context, m_Name, snapshotLength, error);
    if (!m_Capture)
        NERLIN_THROW("could not open device " << m_Name << ": " << error << "\n"
                                              << "Make sure that you have enough permissions.");
}

void PCAPDataSource::openFile(const std::string& fileName)
{
    requireClosed();
    m_Name = fileName;
    char error[PCAP_ERRBUF_SIZE] = {};
    const PCAPCapture::Context context{m_Buffer, m_Service, m_TerminationCallback, m_BurstSize,
                                       m_Timeout, m_Precision};
    m_Capture = FileCapture::open(context, m_Name, error);
    if (!m_Capture)
        NERLIN_THROW("could not open the specified file: " << m_Name << ": " << error);
}

void PCAPDataSource::openStdin()
{
    // libpcap's name for standard input; getName() returns it too.
    openFile("-");
}

void PCAPDataSource::requireHandle() const
{
    if (!m_Capture)
        NERLIN_THROW("no device or file has been opened");
}

void PCAPDataSource::setFilterExpression(const std::string& expression)
{
    requireHandle();
    // The netmask matters only to filters that test for IPv4 broadcast addresses. A file has no
    // interface to ask, so its filters are compiled with 0.
    bpf_u_int32 netmask = 0;
    if (!isFile()) {
        bpf_u_int32 network = 0;
        char error[PCAP_ERRBUF_SIZE] = {};
        if (pcap_lookupnet(m_Name.c_str(), &network, &netmask, error) < 0)
            NERLIN_THROW("could not get netmask for device " << m_Name << ": " << error);
    }
    pcap_t* handle = m_Capture->handle();
    bpf_program& program = m_Capture->filterProgram();
    pcap_freecode(&program); // a second filter replaces the first
    if (pcap_compile(handle, &program, expression.c_str(), 0, netmask) < 0)
        NERLIN_THROW("could not parse filter \"" << expression << "\": " << pcap_geterr(handle));
    // Compiling only fills the program; packets are filtered once it is installed on the handle.
    if (pcap_setfilter(handle, &program) < 0)
        NERLIN_THROW("could not install filter \"" << expression
                                                   << "\": " << pcap_geterr(handle));
}

namespace
{
/// Installs `expression`, compiled without a netmask (it names no
/// broadcast address), on the open handle `handle` as `program`.
void installUnmasked(pcap_t* handle, bpf_program& program, const char* expression)
{
    // The program is the capture's own and may hold an earlier filter, whose instructions would
    // leak if compiling overwrote the pointer.
    pcap_freecode(&program);
    // A program that did not compile is never installed, and pcap_geterr() describes whichever
    // step failed.
    if (pcap_compile(handle, &program, expression, 0, PCAP_NETMASK_UNKNOWN) < 0 ||
        pcap_setfilter(handle, &program) < 0)
        NERLIN_THROW("could not install filter \"" << expression
                                                   << "\": " << pcap_geterr(handle));
}
} // namespace

void PCAPDataSource::rejectEveryPacket()
{
    requireLive();
    // The expression matches packets of at most 0 bytes, so no real packet passes.
    installUnmasked(m_Capture->handle(), m_Capture->filterProgram(), "less 0");
}

void PCAPDataSource::acceptEveryPacket()
{
    requireLive();
    // A capture has one filter program, so this also replaces an expression set by
    // setFilterExpression().
    installUnmasked(m_Capture->handle(), m_Capture->filterProgram(), "");
}

LiveCapture& PCAPDataSource::requireLive() const
{
    // Checked first, so that a source that was never opened gets its own message and not the one
    // about live devices.
    requireHandle();
    auto* live = dynamic_cast<LiveCapture*>(m_Capture.get());
    if (!live)
        NERLIN_THROW("could not join the capture threads' fanout group on "
                     << m_Name << ": not a live device");
    return *live;
}

uint32_t PCAPDataSource::makeFanoutGroup()
{
    return requireLive().makeFanoutGroup();
}

void PCAPDataSource::joinFanout(uint32_t group)
{
    requireLive().joinFanout(group);
}

void PCAPDataSource::storeEthernetFrames()
{
    requireHandle();
    // Changes nothing for an Ethernet input, so callers need not check the link type first.
    m_Capture->storeEthernetFrames();
}

size_t PCAPDataSource::getRecordGrowth() const
{
    return m_Capture ? m_Capture->getRecordGrowth() : 0;
}

void PCAPDataSource::enableReassembly()
{
    requireHandle();
    m_Capture->enableReassembly();
    // Set even if the link type rules reassembly out; the counts that getStatistics() copies are
    // then all zero.
    m_Reassembles = true;
}

void PCAPDataSource::start()
{
    requireHandle();
    // A source without a sink passes null, and the capture then only counts packets.
    m_Capture->start(m_Sink.get());
}

void PCAPDataSource::startAsync()
{
    requireHandle();
    // The capture keeps this bare pointer after the call returns, so the sink has to live until
    // the capture has ended.
    m_Capture->startAsync(m_Sink.get());
}

void PCAPDataSource::stop()
{
    // Stopping a source that was never opened does nothing, unlike starting it, which throws.
    if (m_Capture)
        m_Capture->stop();
}

std::string PCAPDataSource::getName() const
{
    return m_Name;
}

bool PCAPDataSource::isFile() const
{
    // False also when nothing is open, so it means a device only after requireHandle().
    return m_Capture && m_Capture->isFile();
}

int PCAPDataSource::getLinkType() const
{
    // The type of the stored records: a cooked capture stored as Ethernet frames reports Ethernet
    // here, while getLinkTypeName() still names the cooked type.
    return m_Capture ? m_Capture->getRecordLinkType() : -1;
}

int PCAPDataSource::getSnapshot() const
{
    return m_Capture ? pcap_snapshot(m_Capture->handle()) : 0;
}

std::string PCAPDataSource::getLinkTypeName() const
{
    // The input's, whatever its records become.
    const int linkType = m_Capture ? pcap_datalink(m_Capture->handle()) : -1;
    // Null for a number libpcap has no name for; before opening, the result is "DLT -1".
    const char* name = pcap_datalink_val_to_name(linkType);
    if (name)
        return name;
    return "DLT " + std::to_string(linkType);
}

pcap_t* PCAPDataSource::_getHandle() const
{
    // The capture still owns the handle and closes it, so the caller must not.
    return m_Capture ? m_Capture->handle() : nullptr;
}

namespace
{
// libpcap keeps no statistics for capture files and reports an error, so a file's kernel counts
// come out as zero.
pcap_stat statistics(pcap_t* handle)
{
    pcap_stat stats{};
    if (!handle || pcap_stats(handle, &stats) != 0)
        return pcap_stat{};
    return stats;
}
} // namespace

SourceStatistics PCAPDataSource::getStatistics() const
{
    SourceStatistics counts;
    if (!m_Capture)
        return counts;
    counts.captured = m_Capture->getCaptured();
    // libpcap's counters are 32 bits wide.
    const pcap_stat kernel = statistics(m_Capture->handle());
    // Each of these wraps to 0 after 4294967295; the captured count is a size_t kept by the
    // capture itself.
    counts.capturedKernel = kernel.ps_recv;
    counts.droppedKernel = kernel.ps_drop;
    counts.droppedDriver = kernel.ps_ifdrop;
    // These packets did reach the capture, so they are part of `captured` as well; the kernel's
    // drops never got that far.
    counts.droppedBuffer = m_Capture->getDroppedBuffer();
    if (m_Reassembles)
        counts.reassembly = m_Capture->getReassemblyCounts();
    return counts;
}

bool PCAPDataSource::getFileProgress(FileProgress& progress) const
{
    const int fd = m_Capture ? m_Capture->regularFileDescriptor() : -1;
    // Devices, pipes and other inputs without a regular file have no size to measure against;
    // `progress` is left untouched.
    if (fd < 0)
        return false;
    // The descriptor's offset moves with every read of the capture thread;
    // asking for it takes nothing from that thread (the kernel orders the
    // offset's updates).
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    struct stat status;
    if (offset < 0 || fstat(fd, &status) != 0)
        return false;
    // Counts bytes read from the file, which can run ahead of the records stored because input is
    // read in blocks.
    progress.read = static_cast<uint64_t>(offset);
    // Asked for anew on each call, so a file that is still growing shows its current size.
    progress.size = static_cast<uint64_t>(status.st_size);
    progress.captured = m_Capture->getCaptured();
    return true;
}
} // namespace Nerlin

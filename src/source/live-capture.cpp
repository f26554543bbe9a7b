#include "live-capture.hpp"

#include <nerlin/exception.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/if_packet.h>
#include <sys/socket.h>

namespace Nerlin
{
LiveCapture::LiveCapture(const Context& context, const std::string& name)
    : PCAPCapture(context), m_Name(name), m_Descriptor(), m_WaitLock()
{
}

LiveCapture::~LiveCapture()
{
    if (m_Descriptor) {
        // The descriptor is libpcap's; pcap_close closes it.
        m_Descriptor->release();
        m_Descriptor.reset();
    }
}

std::unique_ptr<LiveCapture> LiveCapture::open(const Context& context, const std::string& name,
                                               size_t snapshotLength, char* error)
{
    // What pcap_open_live does, with a larger kernel ring: the 2 MiB of
    // libpcap's default hold a few milliseconds of traffic at line rate, and
    // with a read timeout of a millisecond the kernel hands on its blocks
    // far from full.
    pcap_t* handle = pcap_create(name.c_str(), error);
    if (!handle)
        return nullptr;
    int status = pcap_set_snaplen(handle, toInt(snapshotLength));
    if (status == 0)
        status = pcap_set_promisc(handle, 1);
    if (status == 0)
        status = pcap_set_timeout(handle, toInt(context.timeout));
    if (status == 0)
        status = pcap_set_buffer_size(handle, toInt(KERNEL_BUFFER_SIZE));
    if (status == 0 && context.precision >= 0)
        status = pcap_set_tstamp_precision(handle, context.precision);
    if (status == 0)
        status = pcap_activate(handle);
    if (status >= 0) {
        // Warnings included, as pcap_open_live takes them.
        std::unique_ptr<LiveCapture> capture(new LiveCapture(context, name));
        capture->setHandle(handle);
        return capture;
    }
    // The texts of pcap_open_live.
    const char* device = name.c_str();
    if (status == PCAP_ERROR)
        std::snprintf(error, PCAP_ERRBUF_SIZE, "%s: %.*s", device, PCAP_ERRBUF_SIZE - 3,
                      pcap_geterr(handle));
    else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
             status == PCAP_ERROR_PROMISC_PERM_DENIED)
        std::snprintf(error, PCAP_ERRBUF_SIZE, "%s: %s (%.*s)", device, pcap_statustostr(status),
                      PCAP_ERRBUF_SIZE - 6, pcap_geterr(handle));
    else
        std::snprintf(error, PCAP_ERRBUF_SIZE, "%s: %.*s", device, PCAP_ERRBUF_SIZE - 3,
                      pcap_statustostr(status));
    pcap_close(handle);
    return nullptr;
}

namespace
{
/// Why the kernel refused a handle's join.
std::string fanoutRefusal(int error, uint32_t group, bool unique)
{
    switch (error) {
    case EALREADY:
        return "the handle is in a group already";
    case EINVAL:
        if (!unique)
            return "group " + std::to_string(group) +
                   " is another device's or spreads packets otherwise";
        break;
    case ENOSPC:
        return "group " + std::to_string(group) + " is full";
    default:
        break;
    }
    return std::strerror(error);
}
} // namespace

uint32_t LiveCapture::makeFanoutGroup()
{
    return enterFanout(0, true);
}

void LiveCapture::joinFanout(uint32_t group)
{
    enterFanout(group, false);
}

uint32_t LiveCapture::enterFanout(uint32_t group, bool unique)
{
    // The group's id is the low half of the option's value, the mode and
    // its flags the high half.
    if (group > 0xffff)
        NERLIN_THROW("could not join the capture threads' fanout group on "
                     << m_Name << ": " << group << " is not a group's id");
    // The id of a new group is the kernel's choice, so that no group of
    // another program is joined by chance (the id asked for is then 0); the
    // handles that follow join it with the same mode and flags, the unique
    // id's flag apart. Fragments are reassembled before the hash: the
    // fragments of an IPv4 datagram, which carry no ports, reach the handle
    // of the datagram's flow, whole.
    const uint32_t mode = PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG |
                          (unique ? PACKET_FANOUT_FLAG_UNIQUEID : 0);
    const uint32_t value = group | (mode << 16);
    // libpcap's packet socket, bound to the device by pcap_activate: the
    // kernel joins only a bound socket.
    const int fd = pcap_fileno(handle());
    if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &value, sizeof(value)) != 0)
        NERLIN_THROW("could not join the capture threads' fanout group on "
                     << m_Name << ": " << fanoutRefusal(errno, group, unique));
    uint32_t joined = 0;
    socklen_t size = sizeof(joined);
    if (getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &joined, &size) != 0)
        NERLIN_THROW("could not read the capture threads' fanout group on "
                     << m_Name << ": " << std::strerror(errno));
    return joined & 0xffff;
}

bool LiveCapture::dispatchOnce(int count)
{
    const int result = pcap_dispatch(handle(), count, callback(), userPointer());
    // libpcap may deliver packets and report the break in the same call;
    // those records are handed on before the capture ends.
    notifyStored();
    if (result == PCAP_ERROR)
        throwCaptureError();
    return result != PCAP_ERROR_BREAK && !stopped();
}

void LiveCapture::start(Sink* sink)
{
    choose(sink);
    while (dispatchOnce(toInt(m_Context.burstSize))) {
    }
    terminate();
}

void LiveCapture::startAsync(Sink* sink)
{
    choose(sink);
    m_Posted = true;
    char error[PCAP_ERRBUF_SIZE] = {};
    if (pcap_setnonblock(handle(), 1, error) < 0)
        NERLIN_THROW("could not set the device " << m_Name << " in non-blocking mode");
    // Without a descriptor, or where libpcap must be called at times
    // whatever its descriptor says, the handler polls through the queue.
    const int fd = pcap_get_selectable_fd(handle());
    if (fd >= 0 && pcap_get_required_select_timeout(handle()) == nullptr) {
        // A signal's stop() may come already.
        std::lock_guard<std::mutex> lock(m_WaitLock);
        m_Descriptor.reset(new boost::asio::posix::stream_descriptor(m_Context.service, fd));
    }
    m_Context.service.post([this] { dispatch(); });
}

void LiveCapture::dispatch()
{
    if (!dispatchOnce(-1)) {
        terminate();
        return;
    }
    awaitPackets();
}

void LiveCapture::awaitPackets()
{
    if (m_Descriptor) {
        std::lock_guard<std::mutex> lock(m_WaitLock);
        // stop() sets the flag before it takes the lock to cancel: either it
        // finds this wait armed and cancels it, or the flag is seen here.
        if (!stopped()) {
            // Readable once the kernel has handed on a block: full, or partly
            // filled when the read timeout expired. A cancelled wait runs the
            // handler too, which then finds libpcap's break flag.
            m_Descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                     [this](const boost::system::error_code&) { dispatch(); });
            return;
        }
    }
    m_Context.service.post([this] { dispatch(); });
}

void LiveCapture::wake()
{
    // Wakes a posted capture that waits for the device.
    std::lock_guard<std::mutex> lock(m_WaitLock);
    if (m_Descriptor) {
        boost::system::error_code ignored;
        m_Descriptor->cancel(ignored);
    }
}
} // namespace Nerlin

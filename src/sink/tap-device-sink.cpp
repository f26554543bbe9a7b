#include <nerlin/tap-device-sink.hpp>

#include "sink-warning.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/packet-headers.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static_assert(sizeof(ifreq) == 40, "interface request record layout");
static_assert(TUNSETIFF == 0x400454CA, "TUNSETIFF request code");
static_assert(TUNSETPERSIST == 0x400454CB, "TUNSETPERSIST request code");
static_assert(TUNGETIFF == 0x800454D2, "TUNGETIFF request code");
static_assert(SIOCSIFADDR == 0x8916 && SIOCSIFFLAGS == 0x8914 && SIOCGIFFLAGS == 0x8913,
              "interface request codes");

namespace Nerlin
{
namespace
{
/// Closes the configuration socket when construction ends, however it ends.
class ConfigurationSocketRAII
{
public:
    explicit ConfigurationSocketRAII(int& socket) : m_Socket(socket) {}
    ~ConfigurationSocketRAII()
    {
        if (m_Socket >= 0)
            ::close(m_Socket);
    }
    ConfigurationSocketRAII(const ConfigurationSocketRAII&) = delete;
    ConfigurationSocketRAII& operator=(const ConfigurationSocketRAII&) = delete;

private:
    int& m_Socket;
};

/// Why the device cannot take the frame of `record`, empty when it can.
std::string refusalOf(const PacketInfo* record)
{
    const PCAPPacketHeader* header = record->getPCAPHeader();
    // A frame can only go out whole: the device cannot tell a cut packet
    // apart.
    if (header->getOriginalLength() != header->getCapturedLength()) {
        std::ostringstream text;
        text << "Invalid length; the complete packet must be captured in order to output it "
                "to a TAP device.\nOriginal length: "
             << header->getOriginalLength()
             << "; the length of the received packet: " << header->getCapturedLength() << ".";
        return text.str();
    }
    // The device refuses such a frame with EINVAL; one without any bytes
    // would not even reach it (an empty write completes at once).
    if (header->getCapturedLength() < sizeof(MACHeader))
        return std::string("could not write to the TAP device: ") + std::strerror(EINVAL);
    return std::string();
}

/// Whether a failed write concerns this frame or the device's state for a
/// while, so that the output goes on with the next record: the device
/// refuses the frame (EINVAL, EMSGSIZE), is down (EIO, ENETDOWN), or the
/// kernel has no memory for it right now. Anything else, above all a device
/// that was deleted (EBADFD), ends the output.
bool concernsThisFrame(const boost::system::error_code& error)
{
    if (error.category() != boost::system::system_category())
        return false;
    switch (error.value()) {
    case EINVAL:
    case EMSGSIZE:
    case EIO:
    case ENETDOWN:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}
} // namespace

TAPDeviceSink::TAPDeviceSink(boost::asio::io_service& service, DataSource& source,
                             unsigned int address, const std::string& name, bool persistent)
    : DataSink(service, source), m_Device(service), m_Name(), m_NotWritten(0), m_Warned(false)
{
    int configurationSocket = -1;
    ConfigurationSocketRAII closeOnExit(configurationSocket);
    ifreq request;
    createTapDevice(request, name, persistent);
    setIP(request, configurationSocket, address);
    start(request, configurationSocket);
}

TAPDeviceSink::~TAPDeviceSink() = default;

void TAPDeviceSink::createTapDevice(ifreq& request, const std::string& name, bool persistent)
{
    const int descriptor = ::open("/dev/net/tun", O_RDWR);
    if (descriptor < 0)
        NERLIN_THROW("could not open /dev/net/tun: " << std::strerror(errno));
    boost::system::error_code error;
    m_Device.assign(descriptor, error);
    if (error) {
        ::close(descriptor);
        throw boost::system::system_error(error, "could not register /dev/net/tun");
    }
    // From here on the stream descriptor owns the descriptor.

    std::memset(&request, 0, sizeof request);
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (!name.empty()) {
        // The whole field: a name of 16 or more characters is cut without a
        // terminating zero, which the kernel supplies.
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ);
    }

    // On success the request names the device actually created or attached.
    if (::ioctl(m_Device.native_handle(), TUNSETIFF, &request) < 0)
        NERLIN_THROW("could not create the TAP device: " << std::strerror(errno));
    m_Name.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));

    // A device made just now is not persistent. One that is was there
    // before (made by the administrator or an earlier run) and stays so;
    // only a device this sink created goes with it, unless persistence is
    // asked for.
    ifreq current;
    std::memset(&current, 0, sizeof current);
    if (::ioctl(m_Device.native_handle(), TUNGETIFF, &current) < 0)
        NERLIN_THROW("could not get the flags of the TAP device: " << std::strerror(errno));
    if ((current.ifr_flags & IFF_PERSIST) != 0)
        return;

    if (persistent && ::ioctl(m_Device.native_handle(), TUNSETPERSIST, 1UL) < 0)
        NERLIN_THROW("could not set in persistent mode: " << std::strerror(errno));
}

void TAPDeviceSink::setIP(ifreq& request, int& configurationSocket, unsigned int address)
{
    configurationSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (configurationSocket < 0)
        NERLIN_THROW("could not create a socket: " << std::strerror(errno));

    // Without an address asked for, the device keeps the one it has (an
    // existing device may carry the administrator's).
    if (address == 0)
        return;

    sockaddr_in socketAddress;
    std::memset(&socketAddress, 0, sizeof socketAddress);
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = 0;
    socketAddress.sin_addr.s_addr = address; // already in network byte order
    static_assert(sizeof socketAddress <= sizeof request.ifr_addr, "address fits the request");
    std::memcpy(&request.ifr_addr, &socketAddress, sizeof socketAddress);

    if (::ioctl(configurationSocket, SIOCSIFADDR, &request) < 0)
        NERLIN_THROW("could not set the specified ip address: " << std::strerror(errno));
}

void TAPDeviceSink::start(ifreq& request, int configurationSocket)
{
    // UP and RUNNING are added to the flags the device has: an existing one
    // keeps its ARP, MULTICAST and ALLMULTI settings. The flags share their
    // bytes with the address written before, so they are read afresh.
    if (::ioctl(configurationSocket, SIOCGIFFLAGS, &request) < 0)
        NERLIN_THROW("could not get the flags of the specified device: " << std::strerror(errno));
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(configurationSocket, SIOCSIFFLAGS, &request) < 0)
        NERLIN_THROW("could not start the specified device: " << std::strerror(errno));
}

std::string TAPDeviceSink::getDeviceName() const
{
    ifreq request;
    std::memset(&request, 0, sizeof request);
    auto& device = const_cast<boost::asio::posix::stream_descriptor&>(m_Device);
    if (::ioctl(device.native_handle(), TUNGETIFF, &request) < 0)
        NERLIN_THROW("could not get the name of the TAP device: " << std::strerror(errno));
    return std::string(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
}

void TAPDeviceSink::notify(PacketInfo* first, size_t count)
{
    // Without a claim, the writer that owns the head reaches the marked
    // records.
    if (PacketInfo* record = m_Source.getBuffer().markProcessed(first, count))
        writeSequence(record, count);
}

void TAPDeviceSink::writeSequence(PacketInfo* first, size_t count)
{
    writeFrom(first, count - 1, 0);
}

void TAPDeviceSink::writeFrom(PacketInfo* record, size_t remaining, size_t total)
{
    CommonBuffer& buffer = m_Source.getBuffer();
    for (;;) {
        total += record->getAllocatedSize();
        const std::string refusal = refusalOf(record);
        if (refusal.empty()) {
            startWrite(record, remaining, total);
            return;
        }
        // Passed over in its place: it is released with its sequence.
        passOver(refusal);
        if (remaining != 0) {
            record = buffer.next(record);
            --remaining;
            continue;
        }
        buffer.popSequence(total);
        // The release is visible before the claim on the new head, pairing
        // with the mark-then-read-head in notify.
        record = buffer.claimHead();
        if (!record)
            return;
        total = 0;
    }
}

void TAPDeviceSink::startWrite(PacketInfo* record, size_t remaining, size_t total)
{
    // Straight from the ring buffer, one frame per write; the records stay
    // in the buffer until the sequence's last completion.
    m_Device.async_write_some(
        boost::asio::buffer(GetPacket(record), record->getPCAPHeader()->getCapturedLength()),
        [this, record, remaining, total](const boost::system::error_code& error,
                                         size_t bytesTransferred) {
            writeCompleted(record, remaining, total, error, bytesTransferred);
        });
}

void TAPDeviceSink::writeCompleted(PacketInfo* packetInfo, size_t remaining, size_t total,
                                   const boost::system::error_code& error,
                                   size_t bytesTransferred)
{
    if (error) {
        // A failure that is not about this frame leaves this completion (and
        // run() of its thread); nothing of the sequence is released.
        if (!concernsThisFrame(error))
            throw boost::system::system_error(error, "could not write to the TAP device");
        passOver("could not write to the TAP device: " + error.message());
    } else {
        // The device takes a frame whole or not at all.
        NERLIN_CHECK(bytesTransferred == packetInfo->getPCAPHeader()->getCapturedLength());
        addProcessed(1);
    }

    CommonBuffer& buffer = m_Source.getBuffer();
    if (remaining != 0) {
        NERLIN_CHECK(buffer.size() != 0);
        writeFrom(buffer.next(packetInfo), remaining - 1, total);
        return;
    }

    buffer.popSequence(total);
    // The release is visible before the claim on the new head, pairing with
    // the mark-then-read-head in notify.
    if (PacketInfo* head = buffer.claimHead())
        writeSequence(head, 1);
}

void TAPDeviceSink::passOver(const std::string& reason)
{
    m_NotWritten.store(m_NotWritten.load(std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
    warnOnce(m_Warned, reason);
}
} // namespace Nerlin

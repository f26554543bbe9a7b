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
                             unsigned int address, const std::string& name, bool persistent,
                             SinkScheduling scheduling)
    : DataSink(service, source, scheduling), m_Device(service), m_Name(), m_Next(nullptr),
      m_Left(0), m_Written(0), m_Warned(false)
{
    ifreq request;
    createTapDevice(request, name, persistent);
    const FileDescriptor configurationSocket = openConfigurationSocket();
    setIP(request, configurationSocket.get(), address);
    start(request, configurationSocket.get());
}

TAPDeviceSink::~TAPDeviceSink() = default;

void TAPDeviceSink::createTapDevice(ifreq& request, const std::string& name, bool persistent)
{
    FileDescriptor descriptor(::open("/dev/net/tun", O_RDWR));
    if (!descriptor.isOpen())
        NERLIN_THROW("could not open /dev/net/tun: " << std::strerror(errno));
    boost::system::error_code error;
    m_Device.assign(descriptor.get(), error);
    if (error)
        throw boost::system::system_error(error, "could not register /dev/net/tun");
    // From here on the stream descriptor owns the descriptor.
    descriptor.release();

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

FileDescriptor TAPDeviceSink::openConfigurationSocket()
{
    FileDescriptor configurationSocket(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!configurationSocket.isOpen())
        NERLIN_THROW("could not create a socket: " << std::strerror(errno));
    return configurationSocket;
}

void TAPDeviceSink::setIP(ifreq& request, int configurationSocket, unsigned int address)
{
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
    release(first, count);
}

size_t TAPDeviceSink::writeRun(PacketInfo* first, size_t count)
{
    if (getScheduling() == SinkScheduling::Member)
        return writeRunNow(first, count);
    m_Next = first;
    m_Left = count;
    m_Written = 0;
    return startNext() ? RUN_PENDING : 0;
}

size_t TAPDeviceSink::writeRunNow(PacketInfo* first, size_t count)
{
    size_t written = 0;
    forEachRecord(first, count, [this, &written](PacketInfo* record) {
        const std::string refusal = refusalOf(record);
        if (!refusal.empty()) {
            passOver(refusal);
            return;
        }
        // The device takes a frame at once or refuses it; a descriptor that
        // would block (its queue is full) is waited for.
        boost::system::error_code error;
        const size_t bytes = m_Device.write_some(
            boost::asio::buffer(GetPacket(record), record->getPCAPHeader()->getCapturedLength()),
            error);
        if (!error) {
            NERLIN_CHECK(bytes == record->getPCAPHeader()->getCapturedLength());
            ++written;
            return;
        }
        if (!concernsThisFrame(error))
            throw boost::system::system_error(error, "could not write to the TAP device");
        passOver("could not write to the TAP device: " + error.message());
    });
    return written;
}

bool TAPDeviceSink::startNext()
{
    while (m_Left != 0) {
        PacketInfo* record = m_Next;
        // The run stays in the buffer until it ends: its successors can be
        // taken at any time.
        if (--m_Left != 0)
            m_Next = m_Source.getBuffer().next(record);
        const std::string refusal = refusalOf(record);
        if (refusal.empty()) {
            // Straight from the ring buffer, one frame per write.
            m_Device.async_write_some(
                boost::asio::buffer(GetPacket(record),
                                    record->getPCAPHeader()->getCapturedLength()),
                [this, record](const boost::system::error_code& error, size_t bytesTransferred) {
                    writeCompleted(record, error, bytesTransferred);
                });
            return true;
        }
        // Released in its place with the run.
        passOver(refusal);
    }
    return false;
}

void TAPDeviceSink::writeCompleted(PacketInfo* record, const boost::system::error_code& error,
                                   size_t bytesTransferred)
{
    if (error) {
        // A failure that is not about this frame leaves this completion (and
        // run() of its thread); nothing of the run is counted or released.
        if (!concernsThisFrame(error))
            throw boost::system::system_error(error, "could not write to the TAP device");
        passOver("could not write to the TAP device: " + error.message());
    } else {
        // The device takes a frame whole or not at all.
        NERLIN_CHECK(bytesTransferred == record->getPCAPHeader()->getCapturedLength());
        ++m_Written;
    }
    if (!startNext())
        runWritten(m_Written); // the last use of the run's state
}

void TAPDeviceSink::passOver(const std::string& reason)
{
    warnOnce(m_Warned, reason);
}
} // namespace Nerlin

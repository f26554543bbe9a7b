#include <nerlin/injection-sink.hpp>

#include "sink-warning.hpp"

#include <nerlin/exception.hpp>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static_assert(sizeof(ifreq) == 40, "interface request record layout");
static_assert(sizeof(sockaddr_ll) == 20, "link-layer address record layout");
static_assert(SIOCGIFINDEX == 0x8933 && SIOCGIFHWADDR == 0x8927 && SIOCGIFADDR == 0x8915,
              "interface request codes");

namespace Nerlin
{
namespace
{
/// Why `record` cannot go out, empty when it can: a frame can only go out
/// whole.
std::string lengthRefusal(const PacketInfo* record)
{
    const PCAPPacketHeader* header = record->getPCAPHeader();
    if (header->getOriginalLength() == header->getCapturedLength())
        return std::string();
    std::ostringstream text;
    text << "Invalid length; the complete packet must be captured in order to output it "
            "to a Ethernet device.\nOriginal length: "
         << header->getOriginalLength()
         << "; the length of the received packet: " << header->getCapturedLength() << ".";
    return text.str();
}

/// Whether a failed send concerns this frame or the interface's state for a
/// while, so that the output goes on with the next record: the frame is too
/// short (EINVAL) or too long (EMSGSIZE) for the interface, the interface is
/// down (ENETDOWN), or its queue or the kernel has no room right now.
/// Anything else, above all an interface that was deleted (ENXIO, ENODEV),
/// ends the output.
bool concernsThisFrame(int error)
{
    switch (error) {
    case EINVAL:
    case EMSGSIZE:
    case ENETDOWN:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return true;
    default:
        return false;
    }
}
} // namespace

InjectionSink::InjectionSink(boost::asio::io_service& service, DataSource& source,
                             const std::string& interface, SinkScheduling scheduling)
    : DataSink(service, source, scheduling), m_Socket(::socket(AF_PACKET, SOCK_RAW, 255)),
      m_HardwareAddress{}, m_InterfaceIndex(0),
      m_InterfaceName(interface.substr(0, IFNAMSIZ - 1)), m_Warned(false)
{
    if (!m_Socket.isOpen())
        NERLIN_THROW("could not initialize raw socket: " << std::strerror(errno));

    ifreq request;
    std::memset(&request, 0, sizeof request);
    // At most 15 bytes: the name field always ends with a zero byte.
    std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);

    if (::ioctl(m_Socket.get(), SIOCGIFINDEX, &request) < 0)
        NERLIN_THROW("failed to associate socket with network interface: "
                     << std::strerror(errno));
    m_InterfaceIndex = request.ifr_ifindex;

    if (::ioctl(m_Socket.get(), SIOCGIFHWADDR, &request) < 0)
        NERLIN_THROW("failed to get hardware address of network interface: "
                     << interface << std::strerror(errno));
    std::memcpy(m_HardwareAddress.data(), request.ifr_hwaddr.sa_data, m_HardwareAddress.size());

    // Only an interface with an IPv4 address is accepted; the address
    // itself is not needed for sending.
    if (::ioctl(m_Socket.get(), SIOCGIFADDR, &request) < 0)
        NERLIN_THROW("failed to get IP address of network interface: "
                     << interface << std::strerror(errno));
}

InjectionSink::~InjectionSink() = default;

void InjectionSink::notify(PacketInfo* first, size_t count)
{
    release(first, count);
}

bool InjectionSink::writeRecord(PacketInfo* record)
{
    std::string refusal = lengthRefusal(record);
    if (refusal.empty()) {
        sockaddr_ll address;
        std::memset(&address, 0, sizeof address);
        address.sll_family = AF_PACKET;
        address.sll_ifindex = m_InterfaceIndex;
        address.sll_halen = static_cast<unsigned char>(m_HardwareAddress.size());
        std::memcpy(address.sll_addr, m_HardwareAddress.data(), m_HardwareAddress.size());

        const size_t length = record->getPCAPHeader()->getCapturedLength();
        ssize_t sent;
        do // a signal that ends the run must not fail the frame being sent
            sent = ::sendto(m_Socket.get(), GetPacket(record), length, 0,
                            reinterpret_cast<const sockaddr*>(&address), sizeof address);
        while (sent < 0 && errno == EINTR);
        if (sent >= 0)
            return true;
        const int error = errno;
        // The records of the run stay in the buffer.
        if (!concernsThisFrame(error))
            NERLIN_THROW("failed to send packet: " << std::strerror(error));
        refusal = std::string("failed to send packet: ") + std::strerror(error);
    }
    // Released in its place with the rest of the run, and counted as not
    // written.
    warnOnce(m_Warned, refusal);
    return false;
}
} // namespace Nerlin

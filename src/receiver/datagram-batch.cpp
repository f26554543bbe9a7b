#include "datagram-batch.hpp"

#include <nerlin/exception.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/sock_diag.h>

namespace Nerlin
{
namespace
{
// A collector at line rate overruns the default socket receive buffer
// between two receives; ask for more (the kernel may grant less).
constexpr int RECEIVE_BUFFER_REQUEST = 4 * 1024 * 1024;
} // namespace

DatagramBatch::DatagramBatch(size_t areaSize)
    : m_AreaSize(areaSize), m_Areas(new unsigned char[CAPACITY * areaSize]), m_Vectors(),
      m_Messages(), m_Senders(), m_Control()
{
}

DatagramBatch::~DatagramBatch() = default;

int DatagramBatch::receive(int fd, size_t count, int flags)
{
    for (size_t i = 0; i < count; ++i) {
        m_Vectors[i].iov_base = m_Areas.get() + i * m_AreaSize;
        m_Vectors[i].iov_len = m_AreaSize; // longer datagrams are cut to it (MSG_TRUNC)
        msghdr& header = m_Messages[i].msg_hdr;
        header = msghdr{};
        header.msg_iov = &m_Vectors[i];
        header.msg_iovlen = 1;
        header.msg_name = &m_Senders[i];
        header.msg_namelen = sizeof(m_Senders[i]);
        header.msg_control = m_Control[i].data();
        header.msg_controllen = CONTROL_SIZE;
        m_Messages[i].msg_len = 0;
    }
    // With MSG_TRUNC each length is the datagram's whole length, also where
    // the receive area took only its start.
    return ::recvmmsg(fd, m_Messages.data(), static_cast<unsigned int>(count), flags | MSG_TRUNC,
                      nullptr);
}

bool DatagramBatch::localAddress(size_t i, unsigned char* address, size_t size) const
{
    // CMSG_NXTHDR takes a non-const header; it only reads it.
    msghdr& header = const_cast<msghdr&>(m_Messages[i].msg_hdr);
    for (cmsghdr* message = CMSG_FIRSTHDR(&header); message;
         message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_PKTINFO &&
            size == sizeof(in_addr)) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(message), sizeof(info));
            // The header's destination, not the address the reply would
            // come from (ipi_spec_dst).
            std::memcpy(address, &info.ipi_addr, sizeof(in_addr));
            return true;
        }
        if (message->cmsg_level == IPPROTO_IPV6 && message->cmsg_type == IPV6_PKTINFO &&
            size == sizeof(in6_addr)) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(message), sizeof(info));
            std::memcpy(address, &info.ipi6_addr, sizeof(in6_addr));
            return true;
        }
    }
    return false;
}

bool DatagramBatch::isEmptyQueue()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

void requestReceiveBuffer(int fd)
{
    const int size = RECEIVE_BUFFER_REQUEST;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

void checkPortSharing(const PortSharing& sharing)
{
    if (sharing.index >= sharing.count)
        NERLIN_THROW("no receiver " << sharing.index << " among " << sharing.count
                                    << " that share their ports");
}

bool bindPort(int fd, const sockaddr* address, socklen_t size, const PortSharing& sharing)
{
    const int on = 1;
    // The first binds before it allows sharing: a bind with SO_REUSEPORT
    // would join a group that another program made on the port. The kernel
    // then lets the later ones' sockets join this one's.
    if (sharing.isShared() && !sharing.isFirst() &&
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
        return false;
    if (::bind(fd, address, size) != 0)
        return false;
    return !sharing.isShared() || !sharing.isFirst() ||
           ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0;
}

size_t socketDrops(int fd, size_t fallback)
{
    // The kernel's count of datagrams it could not queue on this socket
    // (receive buffer full): the one SO_RXQ_OVFL would attach to each
    // datagram, read here without a datagram.
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof(memory);
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &size) != 0 ||
        size <= SK_MEMINFO_DROPS * sizeof(uint32_t))
        return fallback;
    return memory[SK_MEMINFO_DROPS];
}

Time wallClockNow()
{
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    return Time(static_cast<uint32_t>(microseconds / 1000000),
                static_cast<uint32_t>(microseconds % 1000000));
}
} // namespace Nerlin

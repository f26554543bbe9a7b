#ifndef NERLIN_RECEIVER_DATAGRAM_BATCH_HPP
#define NERLIN_RECEIVER_DATAGRAM_BATCH_HPP

// What the receivers of datagrams share: the batch receive (recvmmsg) into
// fixed receive areas with the sender's and the local address of each
// datagram, the socket buffer they ask for, the bind of a port that several
// receivers share, the kernel's drop count of a socket and the timestamp of
// a record.

#include <nerlin/pcap.hpp>
#include <nerlin/port-sharing.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Nerlin
{
/// Up to CAPACITY datagrams taken from a socket by one system call, each
/// into a receive area of its own. The receiving thread only.
class DatagramBatch
{
public:
    static constexpr size_t CAPACITY = 64;

    /// Areas of `areaSize` bytes: a longer datagram is cut to it.
    explicit DatagramBatch(size_t areaSize);
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    /// Takes, a batch per system call, up to `limit` datagrams that are
    /// queued on `fd`, calling `onBatch(count)` after each batch while its
    /// datagrams are in the areas. Returns how many datagrams it took, or -1
    /// with errno set; a socket with nothing queued (EAGAIN) ends it. A
    /// batch shorter than asked ends it too: nothing more is queued, or the
    /// socket was shut down.
    template <typename OnBatch>
    long drain(int fd, size_t limit, int flags, OnBatch&& onBatch)
    {
        size_t received = 0;
        while (received < limit) {
            const size_t asked = limit - received < CAPACITY ? limit - received : CAPACITY;
            const int got = receive(fd, asked, flags);
            if (got < 0)
                return isEmptyQueue() ? static_cast<long>(received) : -1;
            onBatch(static_cast<size_t>(got));
            received += static_cast<size_t>(got);
            if (static_cast<size_t>(got) < asked)
                break;
        }
        return static_cast<long>(received);
    }

    /// One recvmmsg of up to `count` (at most CAPACITY) datagrams, with
    /// MSG_TRUNC added to `flags`: their number, or -1 with errno set.
    int receive(int fd, size_t count, int flags);

    // The datagrams of the last receive, 0 ≤ i < its count.
    const unsigned char* data(size_t i) const { return m_Areas.get() + i * m_AreaSize; }
    /// The datagram's whole length, also where the area took only its start.
    size_t length(size_t i) const { return m_Messages[i].msg_len; }
    /// The bytes of it in the area.
    size_t captured(size_t i) const { return length(i) < m_AreaSize ? length(i) : m_AreaSize; }
    /// Who sent it (the socket's address family).
    const sockaddr_storage& sender(size_t i) const { return m_Senders[i]; }
    /// The address it was sent to, from IP_PKTINFO (4 bytes) or
    /// IPV6_PKTINFO (16 bytes) when the socket asked for them; false when
    /// the datagram came without.
    bool localAddress(size_t i, unsigned char* address, size_t size) const;

private:
    static bool isEmptyQueue();

    static constexpr size_t CONTROL_SIZE = 64;

    const size_t m_AreaSize;
    std::unique_ptr<unsigned char[]> m_Areas;
    std::array<iovec, CAPACITY> m_Vectors;
    std::array<mmsghdr, CAPACITY> m_Messages;
    std::array<sockaddr_storage, CAPACITY> m_Senders;
    // Room for one in_pktinfo or in6_pktinfo message per datagram.
    std::array<std::array<unsigned char, CONTROL_SIZE>, CAPACITY> m_Control;
};

/// Asks the kernel for a receive buffer large enough for a collector at
/// line rate (it may grant less); a refusal is no failure.
void requestReceiveBuffer(int fd);

/// Throws an Exception when `sharing` names no receiver of its group (an
/// index not below the count).
void checkPortSharing(const PortSharing& sharing);

/// Binds the UDP socket `fd` to `address` as the receiver `sharing` names:
/// alone with a plain bind; as the first of several, with a plain bind too
/// (the port is refused when any other socket holds it), then SO_REUSEPORT
/// for the others to join; as a later one, SO_REUSEPORT then the bind, which
/// joins the first one's group. False with errno set when it fails.
bool bindPort(int fd, const sockaddr* address, socklen_t size, const PortSharing& sharing);

/// The kernel's count of datagrams it could not queue on the socket
/// (receive buffer full); `fallback` when the socket cannot tell.
size_t socketDrops(int fd, size_t fallback);

/// The wall clock as a record's timestamp.
Time wallClockNow();
} // namespace Nerlin

#endif

#include <nerlin/mirror-receiver-data-source.hpp>

#include "datagram-batch.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/file-descriptor.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/packet-headers.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/io_service_strand.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Nerlin
{
namespace
{
static_assert(MirrorReceiverDataSource::HEADER_ROOM ==
                  sizeof(MACHeader) + sizeof(IPv6Header) + sizeof(UDPHeader),
              "the room in front of a payload holds the largest synthetic headers");

// Datagrams taken from one socket without waiting: per completion of the
// asynchronous chain (the other handlers, and the other sockets, get their
// turn in between), and per readiness in the synchronous loop.
constexpr size_t QUEUED_PER_COMPLETION = 256;
constexpr size_t QUEUED_PER_RECEIVE = 1024;
// The hop limit a sender's packet is shown with; the real one is not known.
constexpr uint8_t SYNTHETIC_TTL = 64;
// epoll's tag of the eventfd that stop() writes to wake the loop.
constexpr uint64_t WAKE_TAG = ~uint64_t{0};

[[noreturn]] void throwSystemError(const char* call)
{
    throw boost::system::system_error(
        boost::system::error_code(errno, boost::system::system_category()), call);
}

bool setOption(int fd, int level, int name)
{
    const int on = 1;
    return ::setsockopt(fd, level, name, &on, sizeof(on)) == 0;
}

/// The names of the listeners that `same` picks, joined for a message.
template <typename Same>
std::string kindsOf(const std::vector<MirrorReceiverDataSource::Listener>& listeners, Same same)
{
    std::vector<std::string> names;
    std::string kinds;
    for (const MirrorReceiverDataSource::Listener& listener : listeners) {
        if (!same(listener) ||
            std::find(names.begin(), names.end(), listener.name) != names.end())
            continue;
        names.push_back(listener.name);
        kinds += (kinds.empty() ? "" : ", ") + listener.name;
    }
    return kinds;
}

uint16_t fitLength(size_t length)
{
    return static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF));
}
} // namespace

struct MirrorReceiverDataSource::Sockets
{
    using Socket = boost::asio::generic::raw_protocol::socket;

    struct Entry
    {
        // Asio needs only the family and that it is no stream: a UDP
        // socket is handed to it as a raw protocol of its family.
        std::unique_ptr<Socket> socket;
        Transport transport;
        int family;
        uint16_t port;
        // The kernel's drop count, taken as the socket is closed.
        size_t drops = 0;
        // The peek of a completion: one byte, which the batch receive then
        // takes with the rest of the datagram. One a socket: the reactor may
        // complete the peeks of two sockets at once.
        unsigned char peekByte = 0;
    };

    Sockets(MirrorReceiverDataSource& source, boost::asio::io_service& service,
            const PortSharing& sharing)
        : source(source), service(service), sharing(sharing), strand(service),
          batch(MirrorReceiverDataSource::RECEIVE_SIZE)
    {
    }

    /// `kinds` names what is listened for, in the message of a failure.
    void open(Transport transport, int family, uint16_t port, const std::string& kinds);
    void openListeners(const std::vector<Listener>& listeners);
    void prepareLoop();

    /// Takes what is queued on `entry`, up to `limit` datagrams, into
    /// records; the receiving thread, the lock held or the loop running.
    void receive(const Entry& entry, size_t limit);
    PacketInfo* store(const Entry& entry, size_t i, const Time& now);
    void arm(size_t index);
    void onReadable(size_t index, const boost::system::error_code& error);
    bool loop();
    void closeAll();

    MirrorReceiverDataSource& source;
    boost::asio::io_service& service;
    // Which of the receivers on these listeners this one is.
    const PortSharing sharing;
    std::vector<Entry> entries;
    std::string name;
    // Serialises the completions of all the sockets: the ring has one
    // producer at a time, whichever thread runs the handler.
    boost::asio::io_service::strand strand;
    DatagramBatch batch;
    // The synchronous loop's wait: every socket and the wake-up eventfd.
    FileDescriptor events;
    FileDescriptor wake;

    // Cleared by stop() (any thread) under `lock`; read by the receiving
    // thread under it where the chain is re-armed and the loop starts and
    // ends, without it in the loop itself, which the eventfd written after
    // the store wakes (the loop's next sequentially consistent load follows
    // that write's wake-up).
    std::atomic<bool> running{true};
    // Serialises stop() against re-arming the chain, against the start and
    // end of the loop (which closes the sockets itself: none is closed
    // under a receive), and the drop counts' reads against the close.
    mutable std::mutex lock;
    bool inLoop = false;
    bool withSink = false;
    bool closed = false;
};

void MirrorReceiverDataSource::Sockets::open(Transport transport, int family, uint16_t port,
                                             const std::string& kinds)
{
    const bool udp = transport == Transport::UDP;
    // What could not be had, in the operator's words: the reason follows.
    const auto fail = [&] {
        const int error = errno;
        throw boost::system::system_error(
            boost::system::error_code(error, boost::system::system_category()),
            "could not listen on " +
                (udp ? "UDP port " + std::to_string(port) : std::string("IP protocol 47")) +
                (family == AF_INET6 ? " over IPv6" : "") + " for " + kinds);
    };
    const int protocol = udp ? IPPROTO_UDP : IPPROTO_GRE;
    FileDescriptor fd(::socket(family, (udp ? SOCK_DGRAM : SOCK_RAW) | SOCK_CLOEXEC, protocol));
    if (!fd.isOpen()) {
        // A host without IPv6 still receives over IPv4.
        if (family == AF_INET6 && errno == EAFNOSUPPORT)
            return;
        fail();
    }
    requestReceiveBuffer(fd.get());
    if (family == AF_INET) {
        if (!setOption(fd.get(), IPPROTO_IP, IP_PKTINFO))
            fail();
    } else {
        // The IPv4 datagrams come through the IPv4 socket, in their own form
        // (a raw socket of IPv6 never sees IPv4, nor takes the option).
        if ((udp && !setOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY)) ||
            !setOption(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO))
            fail();
    }
    if (udp) {
        sockaddr_storage address{};
        socklen_t size = 0;
        if (family == AF_INET) {
            sockaddr_in& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_ANY);
            in.sin_port = htons(port);
            size = sizeof(in);
        } else {
            sockaddr_in6& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_any;
            in6.sin6_port = htons(port);
            size = sizeof(in6);
        }
        if (!bindPort(fd.get(), reinterpret_cast<const sockaddr*>(&address), size, sharing))
            fail();
    }
    Entry entry{std::make_unique<Socket>(service), transport, family, port};
    entry.socket->assign(boost::asio::generic::raw_protocol(family, protocol), fd.get());
    fd.release(); // Asio's now
    entries.push_back(std::move(entry));
}

void MirrorReceiverDataSource::Sockets::openListeners(const std::vector<Listener>& listeners)
{
    std::vector<uint16_t> ports;
    bool gre = false;
    for (const Listener& listener : listeners) {
        if (!name.empty())
            name += ", ";
        if (listener.transport == Transport::UDP) {
            name += "port " + std::to_string(listener.port) + " (" + listener.name + ")";
            // Two kinds on one port share its sockets.
            if (std::find(ports.begin(), ports.end(), listener.port) != ports.end())
                continue;
            ports.push_back(listener.port);
            const std::string kinds = kindsOf(listeners, [&](const Listener& other) {
                return other.transport == Transport::UDP && other.port == listener.port;
            });
            open(Transport::UDP, AF_INET, listener.port, kinds);
            open(Transport::UDP, AF_INET6, listener.port, kinds);
        } else {
            name += "IP protocol 47 (" + listener.name + ")";
            // A raw socket receives every GRE packet: one of each family
            // for all GRE kinds, or each packet would come twice; and of
            // the receivers that share the listeners, the first one's only,
            // or each would receive every packet.
            if (gre || !sharing.isFirst())
                continue;
            gre = true;
            const std::string kinds = kindsOf(listeners, [](const Listener& other) {
                return other.transport == Transport::GRE;
            });
            open(Transport::GRE, AF_INET, 0, kinds);
            open(Transport::GRE, AF_INET6, 0, kinds);
        }
    }
}

void MirrorReceiverDataSource::Sockets::prepareLoop()
{
    events.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!events.isOpen())
        throwSystemError("epoll_create1");
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.isOpen())
        throwSystemError("eventfd");
    auto add = [this](int fd, uint64_t tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        if (::epoll_ctl(events.get(), EPOLL_CTL_ADD, fd, &event) != 0)
            throwSystemError("epoll_ctl");
    };
    for (size_t i = 0; i < entries.size(); ++i)
        add(entries[i].socket->native_handle(), i);
    add(wake.get(), WAKE_TAG);
}

PacketInfo* MirrorReceiverDataSource::Sockets::store(const Entry& entry, size_t i,
                                                     const Time& now)
{
    const size_t length = batch.length(i);
    const size_t captured = batch.captured(i);
    const bool udp = entry.transport == Transport::UDP;
    const bool v4 = entry.family == AF_INET;
    // An IPv4 raw socket hands over the packet with its IP header.
    const size_t ipSize = v4 ? (udp ? sizeof(IPv4Header) : 0) : sizeof(IPv6Header);
    const size_t headers = sizeof(MACHeader) + ipSize + (udp ? sizeof(UDPHeader) : 0);
    const size_t allocated = sizeof(PacketInfo) + headers + captured;
    PacketInfo* record = source.m_Buffer.push(allocated);
    if (!record) {
        ++source.m_PacketsDroppedBuffer;
        return nullptr;
    }

    unsigned char* packet = GetPacket(record);
    std::memset(packet, 0, headers);
    MACHeader* ethernet = reinterpret_cast<MACHeader*>(packet);
    ethernet->setEtherType(v4 ? EtherType::IPv4 : EtherType::IPv6);
    unsigned char* next = packet + sizeof(MACHeader);
    const sockaddr_storage& sender = batch.sender(i);
    uint16_t senderPort = 0;
    if (v4 && udp) {
        IPv4Header* ip = reinterpret_cast<IPv4Header*>(next);
        ip->setVersion(4);
        ip->setIHL(sizeof(IPv4Header) / 4);
        ip->setTotalLength(fitLength(sizeof(IPv4Header) + sizeof(UDPHeader) + length));
        ip->setTTL(SYNTHETIC_TTL);
        ip->setProtocol(ProtocolType::UDP);
        const sockaddr_in& from = reinterpret_cast<const sockaddr_in&>(sender);
        ip4_t address{};
        std::memcpy(address.data(), &from.sin_addr, sizeof(address));
        ip->setSourceIP(address);
        address = ip4_t{};
        batch.localAddress(i, address.data(), address.size()); // 0 when unknown
        ip->setDestinationIP(address);
        ip->setChecksum(IPv4HeaderChecksum(*ip));
        senderPort = ntohs(from.sin_port);
    } else if (!v4) {
        IPv6Header* ip = reinterpret_cast<IPv6Header*>(next);
        ip->setVersion(6);
        ip->setPayloadLength(fitLength((udp ? sizeof(UDPHeader) : 0) + length));
        ip->setNextHeader(udp ? ProtocolType::UDP : ProtocolType::GRE);
        ip->setHopLimit(SYNTHETIC_TTL);
        const sockaddr_in6& from = reinterpret_cast<const sockaddr_in6&>(sender);
        unsigned char bytes[sizeof(in6_addr)] = {};
        ip6_t address;
        std::memcpy(&address, &from.sin6_addr, sizeof(address));
        ip->setSourceIP(address);
        batch.localAddress(i, bytes, sizeof(bytes)); // :: when unknown
        std::memcpy(&address, bytes, sizeof(address));
        ip->setDestinationIP(address);
        senderPort = ntohs(from.sin6_port);
    }
    next += ipSize;
    if (udp) {
        UDPHeader* header = reinterpret_cast<UDPHeader*>(next);
        header->setSourcePort(senderPort);
        header->setDestinationPort(entry.port);
        header->setLength(fitLength(sizeof(UDPHeader) + length));
        next += sizeof(UDPHeader);
    }
    std::memcpy(next, batch.data(i), captured);
    // A datagram longer than the receive area keeps its length as the
    // original length, as a frame beyond the snapshot length does.
    record->init(LinkTypeEthernet, now, headers + captured, headers + length, allocated);
    return record;
}

void MirrorReceiverDataSource::Sockets::receive(const Entry& entry, size_t limit)
{
    const long got = batch.drain(
        entry.socket->native_handle(), limit, MSG_DONTWAIT, [&](size_t count) {
            source.m_PacketsCaptured += count;
            if (!withSink)
                return;
            // The records of one batch follow each other in the ring (one
            // producer) and go on as one burst.
            const Time now = wallClockNow();
            PacketInfo* first = nullptr;
            size_t stored = 0;
            for (size_t i = 0; i < count; ++i) {
                PacketInfo* record = store(entry, i, now);
                if (record && stored++ == 0)
                    first = record;
            }
            if (stored != 0)
                source.m_Sink->notify(first, stored);
        });
    if (got < 0 && errno != EINTR)
        throwSystemError("receive");
}

void MirrorReceiverDataSource::Sockets::arm(size_t index)
{
    // A peek, which Asio tries at once when the socket is readable (a wait
    // for readiness would only see the next datagram's edge): it leaves the
    // datagram queued for the batch receive, which also takes its sender and
    // local address.
    entries[index].socket->async_receive(
        boost::asio::buffer(&entries[index].peekByte, 1), MSG_PEEK,
        strand.wrap([this, index](const boost::system::error_code& error, size_t) {
            onReadable(index, error);
        }));
}

void MirrorReceiverDataSource::Sockets::onReadable(size_t index,
                                                   const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return; // closed by stop(): this socket's chain ends
    if (error)
        throw boost::system::system_error(error, "receive");
    // Under the lock, so that stop() either closes the sockets before this
    // test (and the chain ends here) or after the peek is armed again (and
    // it completes with operation_aborted); nor can it close a socket under
    // the receive.
    std::lock_guard<std::mutex> guard(lock);
    if (!running.load())
        return;
    receive(entries[index], QUEUED_PER_COMPLETION);
    arm(index);
}

bool MirrorReceiverDataSource::Sockets::loop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        inLoop = running.load();
        withSink = static_cast<bool>(source.m_Sink);
    }
    // Whatever ends the loop, a stop() that found it running left the
    // sockets open for the loop to close.
    struct LoopEnd
    {
        Sockets& sockets;
        ~LoopEnd()
        {
            std::lock_guard<std::mutex> guard(sockets.lock);
            sockets.inLoop = false;
            if (!sockets.running.load())
                sockets.closeAll();
        }
    } loopEnd{*this};

    epoll_event ready[16];
    while (running.load()) {
        const int count = ::epoll_wait(events.get(), ready, 16, -1);
        if (count < 0) {
            if (errno == EINTR)
                return false;
            throwSystemError("epoll_wait");
        }
        for (int i = 0; i < count && running.load(); ++i) {
            if (ready[i].data.u64 == WAKE_TAG)
                continue; // stop(): the loop's test ends it
            receive(entries[ready[i].data.u64], QUEUED_PER_RECEIVE);
        }
    }
    return true;
}

void MirrorReceiverDataSource::Sockets::closeAll()
{
    if (closed)
        return;
    closed = true;
    for (Entry& entry : entries) {
        entry.drops = socketDrops(entry.socket->native_handle(), entry.drops);
        boost::system::error_code ignored;
        // Ends the peek armed on it with operation_aborted.
        entry.socket->close(ignored);
    }
}

MirrorReceiverDataSource::MirrorReceiverDataSource(boost::asio::io_service& service,
                                                   std::function<void()> terminationCallback,
                                                   unsigned long bufferSize, bool lockMemory,
                                                   unsigned long burstSize, unsigned long timeout,
                                                   const std::vector<Listener>& listeners)
    : MirrorReceiverDataSource(service, std::move(terminationCallback), bufferSize, lockMemory,
                               burstSize, timeout, listeners, PortSharing())
{
}

MirrorReceiverDataSource::MirrorReceiverDataSource(boost::asio::io_service& service,
                                                   std::function<void()> terminationCallback,
                                                   unsigned long bufferSize, bool lockMemory,
                                                   unsigned long burstSize, unsigned long timeout,
                                                   const std::vector<Listener>& listeners,
                                                   const PortSharing& sharing)
    : DataSource(service, std::move(terminationCallback), bufferSize, lockMemory, burstSize,
                 timeout),
      m_PacketsCaptured(0), m_PacketsDroppedBuffer(0),
      m_Sockets(std::make_unique<Sockets>(*this, service, sharing))
{
    checkPortSharing(sharing);
    m_Sockets->openListeners(listeners);
    m_Sockets->prepareLoop();
}

MirrorReceiverDataSource::~MirrorReceiverDataSource() = default;

void MirrorReceiverDataSource::startAsync()
{
    std::lock_guard<std::mutex> guard(m_Sockets->lock);
    m_Sockets->withSink = static_cast<bool>(m_Sink);
    if (!m_Sockets->running.load())
        return; // stopped before it started: the sockets are closed
    for (size_t i = 0; i < m_Sockets->entries.size(); ++i)
        m_Sockets->arm(i);
}

void MirrorReceiverDataSource::start()
{
    // The sockets are closed before the callback runs.
    if (m_Sockets->loop())
        m_TerminationCallback();
}

void MirrorReceiverDataSource::stop()
{
    std::lock_guard<std::mutex> guard(m_Sockets->lock);
    m_Sockets->running.store(false);
    if (m_Sockets->inLoop) {
        // The loop waits in epoll_wait: the eventfd wakes it, and it closes
        // the sockets as it ends. A full counter (it cannot be, one write a
        // stop) would still leave the eventfd readable.
        const uint64_t one = 1;
        const ssize_t written = ::write(m_Sockets->wake.get(), &one, sizeof(one));
        static_cast<void>(written);
        return;
    }
    m_Sockets->closeAll();
}

void MirrorReceiverDataSource::setFilterExpression(const std::string&)
{
    NERLIN_THROW("filtering is not supported in this mode");
}

std::string MirrorReceiverDataSource::getName() const
{
    return m_Sockets->name;
}

int MirrorReceiverDataSource::getLinkType() const
{
    return LinkTypeEthernet;
}

SourceStatistics MirrorReceiverDataSource::getStatistics() const
{
    // Written by the receiving thread only.
    SourceStatistics counts;
    counts.captured = m_PacketsCaptured;
    {
        std::lock_guard<std::mutex> guard(m_Sockets->lock);
        for (const Sockets::Entry& entry : m_Sockets->entries)
            counts.droppedKernel +=
                m_Sockets->closed ? entry.drops
                                  : socketDrops(entry.socket->native_handle(), entry.drops);
    }
    counts.droppedBuffer = m_PacketsDroppedBuffer;
    return counts;
}

size_t MirrorReceiverDataSource::getSocketCount() const
{
    return m_Sockets->entries.size();
}
} // namespace Nerlin

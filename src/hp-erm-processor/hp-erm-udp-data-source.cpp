#include <nerlin/hp-erm-udp-data-source.hpp>

#include "../receiver/datagram-batch.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/packet-headers.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace Nerlin
{
namespace
{
static_assert(HPERMUDPDataSource::MINIMUM_DATAGRAM == sizeof(HPERMHeader) + sizeof(MACHeader),
              "a datagram must hold the HP ERM header and an Ethernet header");
// Datagrams taken without waiting after one receive: after a completion of
// the asynchronous chain (the other handlers get their turn in between), and
// in the synchronous loop (which then looks at the stop flag again).
constexpr size_t QUEUED_PER_COMPLETION = 256;
constexpr size_t QUEUED_PER_RECEIVE = 1024;
} // namespace

void SenderNote::attach(PacketInfo* record, const SenderNote& note)
{
    unsigned char* end = reinterpret_cast<unsigned char*>(record) + record->getAllocatedSize();
    std::memcpy(end - sizeof(SenderNote), &note, sizeof(SenderNote));
}

bool SenderNote::read(const PacketInfo* record, SenderNote& note)
{
    if (record->getLinkType() != LinkTypeHPERMRaw)
        return false;
    // The receiver allocates the packet bytes and the note, nothing more.
    const size_t allocated = record->getAllocatedSize();
    const size_t captured = record->getPCAPHeader()->getCapturedLength();
    if (allocated != sizeof(PacketInfo) + captured + sizeof(SenderNote))
        return false;
    const unsigned char* end = reinterpret_cast<const unsigned char*>(record) + allocated;
    std::memcpy(&note, end - sizeof(SenderNote), sizeof(SenderNote));
    return note.family == 4 || note.family == 6;
}

HPERMUDPDataSource::HPERMUDPDataSource(boost::asio::io_service& service,
                                       std::function<void()> terminationCallback,
                                       unsigned long bufferSize, bool lockMemory,
                                       unsigned long burstSize, unsigned long timeout,
                                       unsigned long port)
    : HPERMUDPDataSource(service, std::move(terminationCallback), bufferSize, lockMemory,
                         burstSize, timeout, port, PortSharing())
{
}

HPERMUDPDataSource::HPERMUDPDataSource(boost::asio::io_service& service,
                                       std::function<void()> terminationCallback,
                                       unsigned long bufferSize, bool lockMemory,
                                       unsigned long burstSize, unsigned long timeout,
                                       unsigned long port, const PortSharing& sharing)
    : DataSource(service, std::move(terminationCallback), bufferSize, lockMemory, burstSize,
                 timeout),
      m_Running(true), m_ReceiveBuffer(),
      m_Batch(new DatagramBatch(RECEIVE_SIZE)), m_Socket(service),
      m_Port(port),
      m_PacketsDroppedBuffer(0), m_PacketsCaptured(0), m_PacketsTooShort(0),
      m_PacketsDroppedKernel(0), m_InReceiveLoop(false),
      m_ReceiveWithSink(false)
{
    using boost::asio::ip::udp;
    checkPortSharing(sharing);
    const unsigned short bound = static_cast<unsigned short>(port & 0xFFFF);
    boost::system::error_code error;
    m_Socket.open(udp::v4(), error);
    if (!error) {
        requestReceiveBuffer(m_Socket.native_handle());
        const udp::endpoint address(udp::v4(), bound);
        if (!bindPort(m_Socket.native_handle(), address.data(),
                      static_cast<socklen_t>(address.size()), sharing))
            error.assign(errno, boost::system::system_category());
    }
    // The port and what it is for, in the operator's words; the reason
    // follows.
    if (error)
        throw boost::system::system_error(
            error, "could not listen on UDP port " + std::to_string(bound) + " for HP ERM");
}

HPERMUDPDataSource::~HPERMUDPDataSource() = default;

void HPERMUDPDataSource::startAsync()
{
    std::lock_guard<std::mutex> lock(m_SocketLock);
    m_ReceiveWithSink = static_cast<bool>(m_Sink);
    if (!m_Running.load())
        return; // stopped before it started: the socket is closed
    armReceive();
}

void HPERMUDPDataSource::receiveNext()
{
    // Under the lock, so that stop() either closes the socket before this
    // test (and the chain ends here) or after the receive is armed (and the
    // receive completes with operation_aborted); nor can it close the
    // socket under the reads below.
    std::lock_guard<std::mutex> lock(m_SocketLock);
    if (!m_Running.load())
        return;
    // What else is queued already is taken now, a batch per system call,
    // instead of one completion (and one handler) per datagram.
    if (receiveQueued(QUEUED_PER_COMPLETION, MSG_DONTWAIT) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        throw boost::system::system_error(
            boost::system::error_code(errno, boost::system::system_category()), "receive");
    armReceive();
}

long HPERMUDPDataSource::receiveQueued(size_t limit, int flags)
{
    return m_Batch->drain(m_Socket.native_handle(), limit, flags, [this](size_t got) {
        // The records of one batch follow each other in the ring (this is
        // its only producer) and go to the sink as one burst: one round of
        // the stages' locks for the batch instead of one per datagram.
        PacketInfo* first = nullptr;
        size_t stored = 0;
        for (size_t i = 0; i < got; ++i) {
            const size_t length = m_Batch->length(i);
            if (!m_Sink) {
                count(length);
                continue;
            }
            PacketInfo* record = store(m_Batch->data(i), length,
                                       reinterpret_cast<const sockaddr_in&>(m_Batch->sender(i)));
            if (record && stored++ == 0)
                first = record;
        }
        if (stored != 0)
            m_Sink->notify(first, stored);
    });
}

void HPERMUDPDataSource::armReceive()
{
    // MSG_TRUNC: the completion's byte count is the datagram's whole length.
    m_Socket.async_receive_from(boost::asio::buffer(m_ReceiveBuffer), m_Sender, MSG_TRUNC,
                                [this](const boost::system::error_code& error, size_t bytes) {
                                    if (m_ReceiveWithSink)
                                        receiveHandler(error, bytes);
                                    else
                                        dummyReceiveHandler(error, bytes);
                                });
}

bool HPERMUDPDataSource::checkReceive(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return false; // the socket was closed by stop(): the chain ends
    if (error)
        throw boost::system::system_error(error, "receive");
    return true;
}

void HPERMUDPDataSource::receiveHandler(const boost::system::error_code& error, size_t bytes)
{
    if (!checkReceive(error))
        return;
    pushData(bytes);
    receiveNext();
}

void HPERMUDPDataSource::dummyReceiveHandler(const boost::system::error_code& error, size_t bytes)
{
    if (!checkReceive(error))
        return;
    count(bytes);
    receiveNext();
}

void HPERMUDPDataSource::start()
{
    // The socket is closed before the callback runs.
    if (receiveLoop())
        m_TerminationCallback();
}

bool HPERMUDPDataSource::receiveLoop()
{
    {
        std::lock_guard<std::mutex> lock(m_SocketLock);
        m_InReceiveLoop = m_Running.load();
    }
    // Whatever ends the loop, a stop() that found it running left the
    // socket open for the loop to close.
    struct LoopEnd
    {
        HPERMUDPDataSource& source;
        ~LoopEnd()
        {
            std::lock_guard<std::mutex> lock(source.m_SocketLock);
            source.m_InReceiveLoop = false;
            if (!source.m_Running.load()) {
                boost::system::error_code ignored;
                source.closeSocket(ignored);
            }
        }
    } loopEnd{*this};

    while (m_Running.load()) {
        boost::system::error_code error;
        // MSG_TRUNC: the count is the datagram's whole length.
        const size_t bytes =
            m_Socket.receive_from(boost::asio::buffer(m_ReceiveBuffer), m_Sender, MSG_TRUNC, error);
        if (error == boost::asio::error::interrupted)
            return false;
        if (error)
            throw boost::system::system_error(error, "receive");
        // stop() wakes a blocked receive with an empty read, which is no
        // datagram; a datagram that arrived before it is still stored.
        if (bytes == 0 && !m_Running.load())
            break;
        if (m_Sink)
            pushData(bytes);
        else
            count(bytes);
        // The datagrams queued behind this one are taken without waiting,
        // a batch per system call.
        if (m_Running.load() &&
            receiveQueued(QUEUED_PER_RECEIVE, MSG_DONTWAIT) < 0) {
            if (errno == EINTR)
                return false;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throw boost::system::system_error(
                    boost::system::error_code(errno, boost::system::system_category()),
                    "receive");
        }
    }
    return true;
}

void HPERMUDPDataSource::stop()
{
    std::lock_guard<std::mutex> lock(m_SocketLock);
    m_Running.store(false);
    if (!m_Socket.is_open())
        return;
    if (m_InReceiveLoop) {
        // Closing a descriptor does not wake a receive blocked on it in
        // another thread, and the number could be reused under it. Shutting
        // the socket down makes the receive return at once; the loop then
        // closes the socket. The call reports ENOTCONN on an unconnected
        // socket but shuts it down all the same.
        ::shutdown(m_Socket.native_handle(), SHUT_RDWR);
        return;
    }
    boost::system::error_code error;
    closeSocket(error);
    if (error && error != boost::asio::error::operation_aborted)
        throw boost::system::system_error(error, "close");
}

size_t HPERMUDPDataSource::socketDrops() const
{
    // native_handle() only reads the descriptor, but Asio declares it non-const.
    const int fd = const_cast<boost::asio::ip::udp::socket&>(m_Socket).native_handle();
    return Nerlin::socketDrops(fd, m_PacketsDroppedKernel.load());
}

void HPERMUDPDataSource::closeSocket(boost::system::error_code& error)
{
    // The count goes with the socket; the statistics are read after it.
    m_PacketsDroppedKernel.store(socketDrops());
    m_Socket.close(error);
}

SourceStatistics HPERMUDPDataSource::getStatistics() const
{
    // Written by the receiving thread only.
    SourceStatistics counts;
    counts.captured = m_PacketsCaptured;
    {
        std::lock_guard<std::mutex> lock(m_SocketLock);
        counts.droppedKernel = m_Socket.is_open() ? socketDrops() : m_PacketsDroppedKernel.load();
    }
    counts.droppedBuffer = m_PacketsDroppedBuffer;
    counts.tooShort = m_PacketsTooShort;
    return counts;
}

void HPERMUDPDataSource::setFilterExpression(const std::string&)
{
    NERLIN_THROW("filtering is not supported in this mode");
}

std::string HPERMUDPDataSource::getName() const
{
    return "port " + std::to_string(m_Port) + " (HP ERM)";
}

void HPERMUDPDataSource::pushData(size_t bytes)
{
    const sockaddr_in& sender = *reinterpret_cast<const sockaddr_in*>(m_Sender.data());
    if (PacketInfo* record = store(m_ReceiveBuffer.data(), bytes, sender))
        m_Sink->notify(record, 1);
}

bool HPERMUDPDataSource::count(size_t length)
{
    ++m_PacketsCaptured;
    // Any host can send such a datagram; it holds no frame to pass on.
    if (length < MINIMUM_DATAGRAM) {
        ++m_PacketsTooShort;
        return false;
    }
    return true;
}

PacketInfo* HPERMUDPDataSource::store(const unsigned char* data, size_t length,
                                      const sockaddr_in& sender)
{
    if (!count(length))
        return nullptr;
    // A datagram longer than the receive area keeps its length as the
    // original length, as a frame beyond the snapshot length does.
    const size_t captured = std::min(length, RECEIVE_SIZE);
    const size_t allocated = sizeof(PacketInfo) + captured + sizeof(SenderNote);
    PacketInfo* record = m_Buffer.push(allocated);
    if (!record) {
        ++m_PacketsDroppedBuffer;
        return nullptr;
    }
    std::memcpy(GetPacket(record), data, captured);
    record->init(LinkTypeHPERMRaw, wallClockNow(), captured, length, allocated);
    SenderNote note;
    note.family = 4;
    std::memcpy(note.address, &sender.sin_addr, sizeof(sender.sin_addr));
    SenderNote::attach(record, note);
    return record;
}
} // namespace Nerlin

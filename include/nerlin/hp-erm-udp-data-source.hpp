#ifndef NERLIN_HP_ERM_UDP_DATA_SOURCE_HPP
#define NERLIN_HP_ERM_UDP_DATA_SOURCE_HPP

#include <nerlin/link-types.hpp>
#include <nerlin/port-sharing.hpp>
#include <nerlin/relaxed-count.hpp>
#include <nerlin/source.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <netinet/in.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Nerlin
{
class DatagramBatch;

/// Who sent the datagram of a record of the HP ERM receiver: kept behind
/// the record's packet bytes, at the end of its allocation, where neither
/// the captured bytes nor any output reach. The session counts tell the
/// switches apart by it.
#pragma pack(push, 1)
struct SenderNote
{
    /// 4 or 6.
    uint8_t family = 0;
    /// In network byte order; IPv4 in the first 4 bytes, the rest zero.
    unsigned char address[16] = {};

    /// Puts the note at the end of a record whose allocation holds its
    /// packet bytes and then exactly a note.
    static void attach(PacketInfo* record, const SenderNote& note);
    /// The note of a record of link type LinkTypeHPERMRaw that carries one;
    /// false for any other record. Any thread; it reads the record only.
    static bool read(const PacketInfo* record, SenderNote& note);
};
#pragma pack(pop)

/// Makes the host an HP ERM destination: receives the UDP datagrams sent to
/// a port of this host and stores each payload as one record of link type
/// LinkTypeHPERMRaw ("HP ERM RAW"), handed on as a burst of one. An
/// HPERMProcessor turns the records into the mirrored Ethernet frames.
class HPERMUDPDataSource : public DataSource
{
public:
    /// Size of the receive area: longer datagrams are stored cut to it, with
    /// their whole length as the original length.
    static constexpr size_t RECEIVE_SIZE = 8192;
    /// The HP ERM header and an Ethernet header: a shorter datagram carries
    /// no mirrored frame; it is counted (the statistics' tooShort), never stored.
    static constexpr size_t MINIMUM_DATAGRAM = 12 + 14;

    /// Opens a UDP socket and binds it to the IPv4 wildcard address and the
    /// low 16 bits of `port`; throws boost::system::system_error ("could not
    /// listen on UDP port 7932 for HP ERM: " and the reason) when that fails.
    HPERMUDPDataSource(boost::asio::io_service& service, std::function<void()> terminationCallback,
                       unsigned long bufferSize, bool lockMemory, unsigned long burstSize,
                       unsigned long timeout, unsigned long port);
    /// One of several receivers on the port (`sharing`, see PortSharing; the
    /// first is built first) binds its socket into the port's group, the
    /// first refusing a port that another socket holds; the name is the
    /// same for each. An index not below the count throws an Exception.
    HPERMUDPDataSource(boost::asio::io_service& service, std::function<void()> terminationCallback,
                       unsigned long bufferSize, bool lockMemory, unsigned long burstSize,
                       unsigned long timeout, unsigned long port, const PortSharing& sharing);
    ~HPERMUDPDataSource() override;

    /// Set-up thread: starts the receive chain on the service and returns at
    /// once; the completions run on the service's threads. Without
    /// an attached sink datagrams are only counted. Never calls the
    /// termination callback.
    void startAsync() override;
    /// Receives on the calling thread until stop(); then calls the
    /// termination callback. Returns without calling it when a receive is
    /// interrupted by a signal.
    void start() override;
    /// Ends receiving and closes the socket; may be called from any thread.
    /// A receive blocked in start() is woken and the loop closes the socket
    /// as it ends.
    void stop() override;
    /// Always throws: there is no filter in this mode. Set-up thread.
    void setFilterExpression(const std::string& expression) override;

    // The getters: any thread.
    std::string getName() const override;
    bool isFile() const override { return false; }
    int getLinkType() const override { return LinkTypeHPERMRaw; }
    int getSnapshot() const override { return static_cast<int>(RECEIVE_SIZE); }
    std::string getLinkTypeName() const override { return "HP ERM RAW"; }

    /// Any thread. Every datagram received counts as captured, the too
    /// short ones (shorter than MINIMUM_DATAGRAM, empty ones included) too;
    /// droppedKernel is what the kernel dropped on the socket (its receive
    /// queue was full): the socket's own count, taken as it is closed.
    SourceStatistics getStatistics() const override;

    /// Completion handlers of the asynchronous receive chain: a thread of the
    /// service, one receive outstanding at a time.
    void receiveHandler(const boost::system::error_code& error, size_t bytes);
    void dummyReceiveHandler(const boost::system::error_code& error, size_t bytes);
    /// Stores a datagram of `bytes` bytes (its whole length, which may exceed
    /// the receive area) from the receive area, sent by the sender of the
    /// last receive, as a record and notifies the attached sink with it; a
    /// too short one is only counted. The receiving thread only.
    void pushData(size_t bytes);

private:
    /// The work of pushData for a datagram of `length` bytes received into
    /// `data` (cut to RECEIVE_SIZE), without the notification: returns the
    /// new record, or null when the datagram was too short or the ring had
    /// no room (each counted).
    PacketInfo* store(const unsigned char* data, size_t length, const sockaddr_in& sender);
    /// Counts a datagram of `length` bytes; false when it is too short to be
    /// stored.
    bool count(size_t length);
    /// The socket's drop count; the socket lock is held and the socket open.
    size_t socketDrops() const;
    /// Keeps the socket's drop count and closes the socket; the socket lock
    /// is held.
    void closeSocket(boost::system::error_code& error);
    /// Takes, without waiting, up to `limit` datagrams that are already
    /// queued on the socket, a batch per system call, and stores or counts
    /// each, notifying the sink once with the records of each batch;
    /// returns how many datagrams it received, or -1 with errno set.
    long receiveQueued(size_t limit, int flags);
    /// Unless the source was stopped: takes the datagrams already queued on
    /// the socket, then starts the next asynchronous receive.
    void receiveNext();
    /// Starts one asynchronous receive; the socket lock is held.
    void armReceive();
    /// The synchronous loop: true when it ended because of stop(), false
    /// when a signal interrupted a receive.
    bool receiveLoop();
    /// Ends a handler: false when the chain is to stop here.
    bool checkReceive(const boost::system::error_code& error);

    // Cleared by stop() (any thread) under m_SocketLock; read by the
    // receiving thread, under the lock where the chain is re-armed and the
    // loop starts and ends, without it in the loop itself: the shutdown()
    // that stop() makes after the store wakes the receive, whose return the
    // loop's next (sequentially consistent) load then follows.
    std::atomic<bool> m_Running;
    std::array<unsigned char, RECEIVE_SIZE> m_ReceiveBuffer;
    // The sender of the datagram in m_ReceiveBuffer.
    boost::asio::ip::udp::endpoint m_Sender;
    // The receive areas for the datagrams taken after a receive.
    std::unique_ptr<DatagramBatch> m_Batch;
    boost::asio::ip::udp::socket m_Socket;
    size_t m_Port;
    // Written by the receiving thread only; any thread may read them.
    RelaxedCount m_PacketsDroppedBuffer;
    RelaxedCount m_PacketsCaptured;
    RelaxedCount m_PacketsTooShort;
    // The socket's drop count when it was closed; stored and read with
    // m_SocketLock held, which orders them.
    std::atomic<size_t> m_PacketsDroppedKernel;

    // Serialises stop() against re-arming the receive chain and against the
    // start and end of the synchronous loop, which closes the socket itself
    // (a socket must not be closed under a receive blocked on it); and the
    // drop count's reads against the close.
    mutable std::mutex m_SocketLock;
    bool m_InReceiveLoop;
    // Chosen once by startAsync: receiveHandler or dummyReceiveHandler.
    bool m_ReceiveWithSink;
};
} // namespace Nerlin

#endif

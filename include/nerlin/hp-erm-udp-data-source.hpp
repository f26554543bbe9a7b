#ifndef NERLIN_HP_ERM_UDP_DATA_SOURCE_HPP
#define NERLIN_HP_ERM_UDP_DATA_SOURCE_HPP

#include <nerlin/source.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Nerlin
{
/// Makes the host an HP ERM destination: receives the UDP datagrams sent to
/// a port of this host and stores each payload as one record of link type 12
/// ("HP ERM RAW"), handed on as a burst of one. An HPERMProcessor turns the
/// records into the mirrored Ethernet frames.
class HPERMUDPDataSource : public DataSource
{
public:
    /// Size of the receive area; longer datagrams are cut to it.
    static constexpr size_t RECEIVE_SIZE = 8192;

    /// Opens a UDP socket and binds it to the IPv4 wildcard address and the
    /// low 16 bits of `port`; throws boost::system::system_error ("open: ..."
    /// or "bind: ...") when that fails.
    HPERMUDPDataSource(boost::asio::io_service& service, std::function<void()> terminationCallback,
                       unsigned long bufferSize, bool lockMemory, unsigned long burstSize,
                       unsigned long timeout, unsigned long port);
    ~HPERMUDPDataSource() override;

    /// Starts the receive chain on the service and returns at once. Without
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
    /// Always throws: there is no filter in this mode.
    void setFilterExpression(const std::string& expression) override;

    std::string getName() const override;
    bool isFile() const override { return false; }
    int getLinkType() const override { return 12; }
    int getSnapshot() const override { return static_cast<int>(RECEIVE_SIZE); }
    std::string getLinkTypeName() const override { return "HP ERM RAW"; }

    // Written by the receiving thread only; readable from any thread.
    size_t getPacketsCaptured() const override { return m_PacketsCaptured.load(); }
    size_t getPacketsCapturedKernel() const override { return 0; }
    size_t getPacketsDroppedKernel() const override { return 0; }
    size_t getPacketsDroppedDriver() const override { return 0; }
    size_t getPacketsDroppedBuffer() const override { return m_PacketsDroppedBuffer.load(); }

    /// Completion handlers of the asynchronous receive chain.
    void receiveHandler(const boost::system::error_code& error, size_t bytes);
    void dummyReceiveHandler(const boost::system::error_code& error, size_t bytes);
    /// Stores the first `bytes` bytes of the receive area as a record and
    /// notifies the attached sink with it.
    void pushData(size_t bytes);

private:
    /// Datagrams that one receive call takes from the socket at most.
    static constexpr size_t RECEIVE_BATCH = 64;

    /// The work of pushData for `bytes` bytes at `data`, without the
    /// notification: returns the new record, or null when the ring had no
    /// room (the datagram is counted as dropped).
    PacketInfo* store(const unsigned char* data, size_t bytes);
    /// Takes, without waiting, up to `limit` datagrams that are already
    /// queued on the socket into the receive areas `areas` (RECEIVE_BATCH
    /// of RECEIVE_SIZE bytes) and stores or counts each, notifying the sink
    /// once with the records of each batch; returns how many
    /// datagrams it received, or -1 with errno set.
    long receiveQueued(unsigned char* areas, size_t limit, int flags);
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
    /// Adds one to a counter that only the receiving thread writes.
    static void increment(std::atomic<size_t>& counter)
    {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    std::atomic<bool> m_Running;
    std::array<unsigned char, RECEIVE_SIZE> m_ReceiveBuffer;
    // RECEIVE_BATCH receive areas for the datagrams taken after a receive.
    std::unique_ptr<unsigned char[]> m_ReceiveAreas;
    boost::asio::ip::udp::socket m_Socket;
    size_t m_Port;
    std::atomic<size_t> m_PacketsDroppedBuffer;
    std::atomic<size_t> m_PacketsCaptured;

    // Serialises stop() against re-arming the receive chain and against the
    // start and end of the synchronous loop, which closes the socket itself
    // (a socket must not be closed under a receive blocked on it).
    std::mutex m_SocketLock;
    bool m_InReceiveLoop;
    // Chosen once by startAsync: receiveHandler or dummyReceiveHandler.
    bool m_ReceiveWithSink;
};
} // namespace Nerlin

#endif

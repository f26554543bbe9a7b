#ifndef NERLIN_MIRROR_RECEIVER_DATA_SOURCE_HPP
#define NERLIN_MIRROR_RECEIVER_DATA_SOURCE_HPP

#include <nerlin/port-sharing.hpp>
#include <nerlin/relaxed-count.hpp>
#include <nerlin/source.hpp>

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Nerlin
{
/// Makes the host a mirror destination: receives what mirroring switches
/// send to it, UDP datagrams to some ports and GRE packets (IP protocol 47),
/// over IPv4 and IPv6, on one or several sockets that feed one ring. Each
/// datagram becomes an Ethernet record as if it had been captured on the
/// wire: an Ethernet header (both addresses zero, the IP EtherType), an IP
/// header from the sender's address to the local address it arrived on
/// (zero when unknown), with correct lengths and IPv4 header checksum, for
/// UDP a UDP header from the sender's port to the local port (checksum 0),
/// then the payload. An IPv4 GRE packet keeps the IP header it came with.
/// The decapsulating processors then take the layers off as they do for
/// captured traffic.
class MirrorReceiverDataSource : public DataSource
{
public:
    enum class Transport
    {
        UDP, ///< datagrams to a port
        GRE, ///< IP protocol 47, through raw sockets (CAP_NET_RAW)
    };

    /// One thing to listen for; `name` says what it carries, in getName().
    struct Listener
    {
        Transport transport;
        uint16_t port; ///< UDP only
        std::string name;
    };

    /// The receive area: longer datagrams are stored cut to it, with their
    /// whole length as the original length.
    static constexpr size_t RECEIVE_SIZE = 8192;
    /// The most bytes put in front of a payload: Ethernet, IPv6 and UDP.
    static constexpr size_t HEADER_ROOM = 14 + 40 + 8;

    /// Opens and binds the sockets: for each UDP port an IPv4 and an IPv6
    /// socket (the IPv6 one is left out where the host has no IPv6), and for
    /// GRE one raw socket of each family, once for all GRE listeners. Throws
    /// boost::system::system_error ("could not listen on UDP port 4789 for
    /// vxlan: ...", "... on IP protocol 47 over IPv6 for erspan: ...") when a
    /// socket cannot be had; without CAP_NET_RAW a raw socket fails with
    /// EPERM.
    ///
    MirrorReceiverDataSource(boost::asio::io_service& service,
                             std::function<void()> terminationCallback, unsigned long bufferSize,
                             bool lockMemory, unsigned long burstSize, unsigned long timeout,
                             const std::vector<Listener>& listeners);
    /// One of several receivers on the same listeners (`sharing`, see
    /// PortSharing; the first is built first): each has UDP sockets of its
    /// own in the ports' groups, the first alone refuses a port that another
    /// socket holds, and only the first opens the GRE sockets, so a later
    /// one of GRE listeners alone has no socket (getSocketCount() is 0) and
    /// receives nothing. Its name is the first one's. An index not below the
    /// count throws an Exception.
    MirrorReceiverDataSource(boost::asio::io_service& service,
                             std::function<void()> terminationCallback, unsigned long bufferSize,
                             bool lockMemory, unsigned long burstSize, unsigned long timeout,
                             const std::vector<Listener>& listeners, const PortSharing& sharing);
    ~MirrorReceiverDataSource() override;

    /// Set-up thread: starts the receive chain on the service (one handler
    /// at a time for all the sockets) and returns at once. Without an
    /// attached sink datagrams are only counted. Never calls the termination
    /// callback.
    void startAsync() override;
    /// Receives on the calling thread until stop(); then calls the
    /// termination callback. Returns without calling it when a signal
    /// interrupts the wait.
    void start() override;
    /// Ends receiving and closes every socket (the loop of start() closes
    /// them as it ends); any thread.
    void stop() override;
    /// Always throws: there is no filter in this mode. Set-up thread.
    void setFilterExpression(const std::string& expression) override;

    // The getters: any thread.
    /// "port 4789 (vxlan)", "IP protocol 47 (erspan)", joined with ", ".
    std::string getName() const override;
    bool isFile() const override { return false; }
    int getLinkType() const override;
    int getSnapshot() const override { return static_cast<int>(RECEIVE_SIZE + HEADER_ROOM); }
    std::string getLinkTypeName() const override { return "EN10MB"; }

    /// Any thread. droppedKernel is what the kernel dropped on the sockets
    /// (their receive queues were full), taken from each as it is closed.
    SourceStatistics getStatistics() const override;

    /// The number of sockets open for the listeners; set-up thread.
    size_t getSocketCount() const;

private:
    struct Sockets;

    // Written by the receiving thread only; any thread may read them.
    RelaxedCount m_PacketsCaptured;
    RelaxedCount m_PacketsDroppedBuffer;
    std::unique_ptr<Sockets> m_Sockets;
};
} // namespace Nerlin

#endif

// The mirror receiver inside a network namespace made here: UDP datagrams
// over IPv4 and IPv6 and GRE packets through raw sockets become Ethernet
// records with the sender's and the local address in synthetic outer
// headers, in the order of each socket; several listeners feed one ring;
// stop() closes every socket, in the asynchronous chain and in the loop.

#include "collecting-sink.hpp"
#include "encap-frames.hpp"
#include "load-traffic.hpp"
#include "test-support.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/mirror-receiver-data-source.hpp>
#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Nerlin::MirrorReceiverDataSource;
using Nerlin::PacketInfo;
using namespace NerlinTest;
using Transport = MirrorReceiverDataSource::Transport;

namespace
{
// Feeds real datagrams through the kernel into a mirror receiver and compares the stored records
// byte for byte with records built here by hand. A Receiver comes first in each test: constructing
// it moves the test thread into a fresh namespace and binds the source's sockets, so Sender and
// portFree(), which use the calling thread's namespace, then act in the same one. Records travel
// from the source's ring to a collecting sink; the tests wait for the expected count, stop the
// receiver and then inspect bytes, statistics and ports. SAFETY only bounds the waits, so a hang
// shows up as a failure.
constexpr auto SAFETY = std::chrono::seconds(20);
// Fixed so that the source port in the synthetic UDP header is known in advance;
// expectedUDPRecord() writes the same number.
constexpr uint16_t SENDER_PORT = 40123;

/// A socket of the calling thread's namespace that sends to the loopback
/// address of its family.
class Sender
{
public:
    Sender(int family, int type, int protocol, uint16_t fromPort = 0)
        : m_Family(family), m_Socket(::socket(family, type, protocol))
    {
        EXPECT_GE(m_Socket, 0) << std::strerror(errno);
        // Without a port the socket stays unbound, which is what the raw GRE senders need: they
        // have no ports.
        if (fromPort == 0)
            return;
        const int on = 1;
        ::setsockopt(m_Socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        socklen_t size = 0;
        sockaddr_storage address = socketAddress(loopback(), fromPort, size);
        EXPECT_EQ(::bind(m_Socket, reinterpret_cast<sockaddr*>(&address), size), 0)
            << std::strerror(errno);
    }
    ~Sender() { ::close(m_Socket); }

    // Expects the datagram to go out whole. A failed assertion returns from this method only, so
    // the test goes on and fails again where it waits for the record. Port 0 is for raw sockets.
    void send(const FrameBytes& bytes, uint16_t port = 0)
    {
        socklen_t size = 0;
        sockaddr_storage address = socketAddress(loopback(), port, size);
        const ssize_t sent = ::sendto(m_Socket, bytes.data(), bytes.size(), 0,
                                      reinterpret_cast<sockaddr*>(&address), size);
        ASSERT_EQ(sent, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    }

private:
    const char* loopback() const { return m_Family == AF_INET ? "127.0.0.1" : "::1"; }

    int m_Family;
    int m_Socket;
};

// Async drives the source from two threads running the io_service; Sync runs its blocking loop on
// one thread. The termination callback is expected once in Sync and not at all in Async.
enum class Mode { Async, Sync };

/// A receiver in a namespace of its own, which the test thread has
/// entered, run in either way.
struct Receiver
{
    Receiver(const char* tag, const std::vector<MirrorReceiverDataSource::Listener>& listeners,
             unsigned long bufferSize = 1 << 20)
        : ns(tag), enter(ns)
    {
        ns.exec("ip link set lo up");
        // The sockets are bound here, not in start(): datagrams sent before receiving begins wait
        // in the kernel's queue. The callback captures this, so a Receiver must stay where it was
        // constructed.
        source = boost::make_shared<MirrorReceiverDataSource>(
            service, [this] { ++terminations; }, bufferSize, false, 64, 100, listeners);
        sink = boost::make_shared<CollectingSink>(service, *source);
        source->attach(sink);
    }

    void start(Mode mode)
    {
        // start() of the source blocks until it is stopped, so it gets a thread of its own.
        if (mode == Mode::Sync) {
            loop = std::async(std::launch::async, [this] { source->start(); });
            return;
        }
        // Must come before the workers: run() returns at once when the service has no pending
        // work.
        source->startAsync();
        for (int i = 0; i < 2; ++i)
            workers.push_back(std::async(std::launch::async, [this] { service.run(); }));
    }

    /// Stops the source; true when its receiving ended by itself within the
    /// bound (the service ran out of work, or the loop returned).
    bool stop()
    {
        source->stop();
        bool ended = true;
        if (loop.valid()) {
            ended = loop.wait_for(SAFETY) == std::future_status::ready;
            // get() rethrows what the loop threw, and leaves the future invalid, so a second
            // stop() skips this part.
            if (ended)
                loop.get();
        }
        for (auto& worker : workers) {
            if (worker.wait_for(SAFETY) != std::future_status::ready) {
                ended = false;
                // The receiving did not end by itself. Stopping the service makes run() return, so
                // that the get() calls below do not wait for ever; the result stays false.
                service.stop();
            }
        }
        for (auto& worker : workers)
            worker.get();
        // get() has left these futures invalid, and the destructor must not call wait() on them.
        workers.clear();
        return ended;
    }

    // Matters when a failed assertion left the test before stop(): the workers must be out of
    // run() before the members they use are destroyed. wait() is used because get() could throw
    // from a destructor.
    ~Receiver()
    {
        service.stop();
        for (auto& worker : workers)
            worker.wait();
    }

    // The order of the members counts. The namespace is made and entered before the source opens
    // its sockets, and on destruction the futures go first, then sink, source and service, and the
    // namespace last.
    NetNs ns;
    EnterNetNs enter;
    boost::asio::io_service service;
    std::atomic<int> terminations{0};
    boost::shared_ptr<MirrorReceiverDataSource> source;
    boost::shared_ptr<CollectingSink> sink;
    std::vector<std::future<void>> workers;
    std::future<void> loop;
};

// Appends the low 16 bits in network byte order: 0x86DD becomes 0x86, 0xDD.
void put16(FrameBytes& out, size_t value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

/// What a datagram of `payload` from the loopback address and SENDER_PORT
/// to `port` must be stored as: cut to the receive area, every length the
/// whole datagram's.
FrameBytes expectedUDPRecord(int family, uint16_t port, const FrameBytes& payload)
{
    // Both MAC addresses are zero, since neither socket type delivers a link-layer header.
    FrameBytes out(12, 0);
    put16(out, family == AF_INET ? 0x0800 : 0x86DD);
    // Taken from the whole payload, even if the record is cut below. A payload of 100 bytes gives
    // a UDP length of 108 and an IPv4 total length of 128.
    const size_t udpLength = 8 + payload.size();
    if (family == AF_INET) {
        const size_t ip = out.size();
        out.insert(out.end(), {0x45, 0});
        put16(out, 20 + udpLength);
        out.insert(out.end(), {0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
        // Computed while the checksum field is still zero, then stored in bytes 10 and 11 of the
        // header.
        const uint16_t checksum = internetChecksum(out.data() + ip, 20);
        out[ip + 10] = static_cast<unsigned char>(checksum >> 8);
        out[ip + 11] = static_cast<unsigned char>(checksum);
    } else {
        out.insert(out.end(), {0x60, 0, 0, 0});
        // The IPv6 length field leaves out the 40-byte header, so unlike IPv4 nothing is added to
        // the UDP length.
        put16(out, udpLength);
        out.insert(out.end(), {17, 64});
        for (int address = 0; address < 2; ++address) {
            out.insert(out.end(), 15, 0);
            out.push_back(1);
        }
    }
    put16(out, SENDER_PORT);
    put16(out, port);
    put16(out, udpLength);
    // The UDP checksum is left at zero in the synthetic header.
    put16(out, 0);
    const size_t kept = std::min(payload.size(), MirrorReceiverDataSource::RECEIVE_SIZE);
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<long>(kept));
    return out;
}

// Bytes in front of the payload: 42 for IPv4, 62 for IPv6.
size_t headerSize(int family)
{
    return family == AF_INET ? 14 + 20 + 8 : 14 + 40 + 8;
}

struct UDPCase
{
    const char* name;
    int family;
    Mode mode;
};

class MirrorReceiverUDP : public ::testing::TestWithParam<UDPCase>
{
};

TEST_P(MirrorReceiverUDP, DatagramsBecomeRecordsWithSyntheticOuterHeadersInOrder)
{
    NERLIN_REQUIRE_ROOT();
    const UDPCase& c = GetParam();
    constexpr uint16_t PORT = 4789;
    Receiver receiver("mrxudp", {{Transport::UDP, PORT, "vxlan"}});
    receiver.start(c.mode);

    // An empty one, ordinary ones, and one beyond the receive area.
    const std::vector<FrameBytes> payloads = {
        {}, buildVXLANPayload(VXLANLayout(), makeFrame(1, 60)),
        buildVXLANPayload(VXLANLayout(), makeFrame(2, 1400)),
        buildVXLANPayload(VXLANLayout(), makeFrame(3, 9000)),
        buildVXLANPayload(VXLANLayout(), makeFrame(4, 61))};
    Sender sender(c.family, SOCK_DGRAM, IPPROTO_UDP, SENDER_PORT);
    for (const FrameBytes& payload : payloads)
        sender.send(payload, PORT);
    // Wait before stopping, because stop() closes the sockets and with them whatever is still
    // queued.
    ASSERT_TRUE(receiver.sink->waitFor(payloads.size()));
    EXPECT_TRUE(receiver.stop());

    const std::vector<FrameBytes> seen = receiver.sink->bytes();
    const std::vector<uint32_t> original = receiver.sink->original();
    ASSERT_EQ(seen.size(), payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i], expectedUDPRecord(c.family, PORT, payloads[i]));
        // The original length is that of the uncut datagram: the empty one counts 42 bytes over
        // IPv4, and the one beyond the receive area counts more than was stored.
        EXPECT_EQ(original[i], headerSize(c.family) + payloads[i].size());
    }
    EXPECT_EQ(receiver.source->getStatistics().captured, payloads.size());
    EXPECT_EQ(receiver.source->getStatistics().droppedBuffer, 0u);
    EXPECT_EQ(receiver.source->getBuffer().size(), 0u);
    EXPECT_EQ(receiver.terminations.load(), c.mode == Mode::Sync ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Receives, MirrorReceiverUDP,
                         ::testing::Values(UDPCase{"IPv4Async", AF_INET, Mode::Async},
                                           UDPCase{"IPv6Async", AF_INET6, Mode::Async},
                                           UDPCase{"IPv4Sync", AF_INET, Mode::Sync},
                                           UDPCase{"IPv6Sync", AF_INET6, Mode::Sync}),
                         [](const auto& info) { return std::string(info.param.name); });

/// Whether a UDP port of the family can be bound in the calling thread's
/// namespace.
bool portFree(int family, uint16_t port)
{
    // The probe sets no SO_REUSEADDR and binds the wildcard address, so a socket already holding
    // the port in this family makes the bind fail.
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    socklen_t size = 0;
    sockaddr_storage address = socketAddress(family == AF_INET ? "0.0.0.0" : "::", port, size);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
    ::close(fd);
    return free;
}

class MirrorReceiverListeners : public ::testing::TestWithParam<Mode>
{
};

TEST_P(MirrorReceiverListeners, SeveralFeedOneRingAndStopClosesEverySocket)
{
    NERLIN_REQUIRE_ROOT();
    // Two kinds on one port share its sockets.
    Receiver receiver("mrxmany", {{Transport::UDP, 4789, "vxlan"},
                                  {Transport::UDP, 6081, "geneve"},
                                  {Transport::UDP, 4789, "hp-erm"},
                                  {Transport::GRE, 0, "erspan"},
                                  {Transport::GRE, 0, "gre-teb"}});
    EXPECT_EQ(receiver.source->getName(), "port 4789 (vxlan), port 6081 (geneve), "
                                          "port 4789 (hp-erm), IP protocol 47 (erspan), "
                                          "IP protocol 47 (gre-teb)");
    // Five listeners need three distinct endpoints, the two UDP ports and GRE, each with an IPv4
    // and an IPv6 socket: 3 * 2 = 6.
    EXPECT_EQ(receiver.source->getSocketCount(), 6u);
    EXPECT_FALSE(portFree(AF_INET, 4789));
    EXPECT_FALSE(portFree(AF_INET6, 6081));
    receiver.start(GetParam());

    // Each socket's datagrams keep their order; one GRE packet of each
    // family comes once although two GRE kinds are listened for.
    const std::vector<uint16_t> ports = {4789, 6081};
    const std::vector<int> families = {AF_INET, AF_INET6};
    constexpr size_t ROUNDS = 20;
    for (size_t round = 0; round < ROUNDS; ++round) {
        for (int family : families) {
            for (uint16_t port : ports) {
                Sender sender(family, SOCK_DGRAM, IPPROTO_UDP, SENDER_PORT);
                FrameBytes payload = makeFrame(round, 60);
                // The low byte of the port marks which socket a record came through: 0xB5 for
                // 4789, 0xC1 for 6081.
                payload.push_back(static_cast<unsigned char>(port & 0xFF));
                sender.send(payload, port);
            }
        }
    }
    for (int family : families)
        Sender(family, SOCK_RAW, IPPROTO_GRE).send(FrameBytes{0, 0, 0x65, 0x58, 1, 2, 3});
    // 20 rounds over two families and two ports make 80, plus one GRE packet per family: 82. A GRE
    // packet stored once per listener would exceed this.
    const size_t total = ROUNDS * 4 + 2;
    ASSERT_TRUE(receiver.sink->waitFor(total));
    EXPECT_TRUE(receiver.stop());

    const std::vector<FrameBytes> seen = receiver.sink->bytes();
    ASSERT_EQ(seen.size(), total);
    for (int family : families) {
        for (uint16_t port : ports) {
            SCOPED_TRACE(std::to_string(family) + " " + std::to_string(port));
            size_t next = 0;
            const size_t header = headerSize(family);
            for (const FrameBytes& record : seen) {
                // Picks one socket's records by length, port mark and the first EtherType byte.
                // The GRE records are shorter, 41 and 61 bytes against 103 and 123, and drop out
                // here.
                if (record.size() != header + 61 || record.back() != (port & 0xFF) ||
                    record[12] != (family == AF_INET ? 0x08 : 0x86))
                    continue;
                // Sockets may interleave freely, but within one the frame numbers must run 0, 1, 2
                // and so on; a lost, repeated or swapped record breaks the match.
                FrameBytes expected = makeFrame(next++, 60);
                expected.push_back(static_cast<unsigned char>(port & 0xFF));
                EXPECT_EQ(FrameBytes(record.begin() + static_cast<long>(header), record.end()),
                          expected);
            }
            EXPECT_EQ(next, ROUNDS);
        }
    }
    EXPECT_EQ(receiver.source->getStatistics().captured, total);

    // Every socket is closed: the ports are free again.
    for (int family : families)
        for (uint16_t port : ports)
            EXPECT_TRUE(portFree(family, port)) << family << " " << port;
    // The receiver has already been stopped, so this checks that a second stop() does no harm.
    EXPECT_NO_THROW(receiver.source->stop());
}

INSTANTIATE_TEST_SUITE_P(Modes, MirrorReceiverListeners, ::testing::Values(Mode::Async, Mode::Sync),
                         [](const auto& info) {
                             return std::string(info.param == Mode::Async ? "Async" : "Sync");
                         });

TEST(MirrorReceiverGRE, RawSocketsKeepTheIPv4HeaderAndGainASyntheticIPv6One)
{
    NERLIN_REQUIRE_ROOT();
    Receiver receiver("mrxgre", {{Transport::GRE, 0, "erspan"}});
    receiver.start(Mode::Async);

    ERSPANLayout layout;
    const FrameBytes inner = makeFrame(5, 80);
    const FrameBytes gre = buildGRE(greOf(layout), buildERSPANPayload(layout, inner));
    Sender(AF_INET, SOCK_RAW, IPPROTO_GRE).send(gre);
    // Waiting here fixes the order: the two packets arrive on different sockets, which could
    // otherwise complete either way round, and seen[0] must be the IPv4 one.
    ASSERT_TRUE(receiver.sink->waitFor(1));
    Sender(AF_INET6, SOCK_RAW, IPPROTO_GRE).send(gre);
    ASSERT_TRUE(receiver.sink->waitFor(2));
    EXPECT_TRUE(receiver.stop());

    const std::vector<FrameBytes> seen = receiver.sink->bytes();
    ASSERT_EQ(seen.size(), 2u);
    // IPv4: the header the kernel delivered (its identification and
    // checksum are the kernel's), protocol 47, loopback to loopback.
    const FrameBytes& v4 = seen[0];
    ASSERT_EQ(v4.size(), 14u + 20 + gre.size());
    EXPECT_EQ(FrameBytes(v4.begin(), v4.begin() + 14),
              FrameBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00}));
    EXPECT_EQ(v4[14], 0x45);
    EXPECT_EQ(v4[14 + 2] << 8 | v4[14 + 3], static_cast<int>(20 + gre.size()));
    EXPECT_EQ(v4[14 + 9], 47);
    // A checksum taken over a header that includes its own correct checksum comes out as zero.
    EXPECT_EQ(internetChecksum(v4.data() + 14, 20), 0);
    EXPECT_EQ(FrameBytes(v4.begin() + 14 + 12, v4.begin() + 14 + 20),
              FrameBytes({127, 0, 0, 1, 127, 0, 0, 1}));
    EXPECT_EQ(FrameBytes(v4.begin() + 34, v4.end()), gre);
    // IPv6: the socket hands over the GRE packet only.
    FrameBytes v6(12, 0);
    // A raw IPv6 socket delivers no IP header, so the source has to build all 40 bytes: next
    // header 47, hop limit 64, and ::1 as both addresses.
    put16(v6, 0x86DD);
    v6.insert(v6.end(), {0x60, 0, 0, 0});
    put16(v6, gre.size());
    v6.insert(v6.end(), {47, 64});
    for (int address = 0; address < 2; ++address) {
        v6.insert(v6.end(), 15, 0);
        v6.push_back(1);
    }
    v6.insert(v6.end(), gre.begin(), gre.end());
    EXPECT_EQ(seen[1], v6);
}

TEST(MirrorReceiverSource, AFullRingCountsTheDatagramsDroppedAndDescribesItself)
{
    NERLIN_REQUIRE_ROOT();
    // Room for one record of 100 payload bytes at a time, which the sink
    // holds: a plain Sink, nothing released.
    Receiver receiver("mrxfull", {{Transport::UDP, 4789, "vxlan"}},
                      sizeof(PacketInfo) + 14 + 20 + 8 + 150);
    struct Holding : Nerlin::Sink
    {
        // Counts the records and releases none, so the first one keeps its room in the ring for
        // the whole test.
        void notify(PacketInfo*, size_t count) override { held += count; }
        std::atomic<size_t> held{0};
    };
    auto holding = boost::make_shared<Holding>();
    receiver.source->attach(holding);
    EXPECT_FALSE(receiver.source->isFile());
    EXPECT_EQ(receiver.source->getLinkType(), Nerlin::LinkTypeEthernet);
    // The 62 is the larger header stack, Ethernet, IPv6 and UDP: 14 + 40 + 8.
    EXPECT_EQ(receiver.source->getSnapshot(), 8192 + 62);
    try {
        receiver.source->setFilterExpression("udp");
        ADD_FAILURE() << "no exception";
    } catch (const Nerlin::Exception& error) {
        EXPECT_EQ(textOf(error), "filtering is not supported in this mode");
    }
    receiver.start(Mode::Async);
    Sender sender(AF_INET, SOCK_DGRAM, IPPROTO_UDP, SENDER_PORT);
    for (int i = 0; i < 4; ++i)
        sender.send(FrameBytes(100, static_cast<unsigned char>(i)), 4789);
    const auto deadline = std::chrono::steady_clock::now() + SAFETY;
    // Polls the statistics instead of the sink, because dropped datagrams never reach a sink. The
    // captured count includes them: 4 captured are 1 held and 3 dropped.
    while (receiver.source->getStatistics().captured < 4 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(receiver.stop());
    EXPECT_EQ(receiver.source->getStatistics().captured, 4u);
    EXPECT_EQ(holding->held.load(), 1u);
    const Nerlin::SourceStatistics statistics = receiver.source->getStatistics();
    EXPECT_EQ(statistics.droppedBuffer, 3u);
    EXPECT_EQ(statistics.droppedKernel, 0u);
    // No counts of their own: no line of theirs in the statistics.
    EXPECT_FALSE(statistics.tooShort);
    EXPECT_FALSE(statistics.reassembly);
}

TEST(MirrorReceiverSource, ReportsWhatTheKernelDroppedOnItsSockets)
{
    NERLIN_REQUIRE_ROOT();
    // Nothing reads while the flood comes: the socket's queue runs full.
    Receiver receiver("mrxdrop", {{Transport::UDP, 4789, "vxlan"}});
    const size_t limit = std::stoul(readFile("/proc/sys/net/core/rmem_max"));
    // Linux caps the requested receive buffer at rmem_max and then doubles it. With a limit of
    // 212992 the queue is 425984 bytes, and the flood is 304 + 1000 = 1304 datagrams, more than it
    // can hold.
    const size_t queue = 2 * std::min<size_t>(limit, 4 << 20); // 4 MiB asked
    const FrameBytes payload(1400, 0x5A);
    const size_t flood = queue / payload.size() + 1000;
    Sender sender(AF_INET, SOCK_DGRAM, IPPROTO_UDP, SENDER_PORT);
    for (size_t i = 0; i < flood; ++i)
        sender.send(payload, 4789);
    const long dropped = udpSocketDrops(receiver.ns, 4789);
    // With no drops at all, the comparisons below would hold for a source that reports nothing.
    ASSERT_GT(dropped, 0) << "the kernel dropped nothing of " << flood;
    EXPECT_EQ(receiver.source->getStatistics().droppedKernel, static_cast<size_t>(dropped));

    // The figure outlives the sockets: statistics are read after the run.
    receiver.start(Mode::Async);
    EXPECT_TRUE(receiver.stop());
    // The sockets are closed by now and nothing more was sent, so the source must have kept the
    // count it had before closing them.
    EXPECT_EQ(receiver.source->getStatistics().droppedKernel, static_cast<size_t>(dropped));
}

TEST(MirrorReceiverSource, StopBeforeStartEndsTheLoopAtOnceAndArmsNothing)
{
    NERLIN_REQUIRE_ROOT();
    for (Mode mode : {Mode::Async, Mode::Sync}) {
        Receiver receiver("mrxstop", {{Transport::UDP, 4789, "vxlan"}});
        // Closes the sockets bound in the constructor, although receiving never began.
        receiver.source->stop();
        EXPECT_TRUE(portFree(AF_INET, 4789));
        receiver.start(mode);
        // The later start must find nothing to do: without armed receives run() returns at once,
        // and the loop returns too, still calling the termination callback once.
        EXPECT_TRUE(receiver.stop());
        EXPECT_EQ(receiver.terminations.load(), mode == Mode::Sync ? 1 : 0);
    }
}
} // namespace

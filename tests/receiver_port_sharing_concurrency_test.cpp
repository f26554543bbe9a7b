// Receivers that share their ports, in a network namespace made here: four
// of them on one port, each received on a thread of its own or on the
// threads of one service, take the datagrams of 64 flows (several source
// addresses and ports) over IPv4 and IPv6; the first refuses a port that
// another socket holds, with SO_REUSEPORT or without, and a socket without
// it cannot join the group; only the first opens the GRE sockets.

#include "collecting-sink.hpp"
#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/hp-erm-udp-data-source.hpp>
#include <nerlin/mirror-receiver-data-source.hpp>
#include <nerlin/port-sharing.hpp>
#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using Nerlin::DataSource;
using Nerlin::HPERMUDPDataSource;
using Nerlin::MirrorReceiverDataSource;
using Nerlin::PacketInfo;
using Nerlin::PortSharing;
using namespace NerlinTest;
using Transport = MirrorReceiverDataSource::Transport;

namespace
{
constexpr auto SAFETY = std::chrono::seconds(20);
constexpr uint16_t PORT = 4789;
constexpr size_t RECEIVERS = 4;

enum class Kind { Mirror, HPERM };
enum class Mode { Async, Sync };

/// A receiver of `kind` on PORT: the mirror receiver listens for VXLAN.
boost::shared_ptr<DataSource> makeReceiver(Kind kind, boost::asio::io_service& service,
                                           std::function<void()> terminated,
                                           const PortSharing& sharing)
{
    if (kind == Kind::HPERM)
        return boost::make_shared<HPERMUDPDataSource>(service, std::move(terminated), 1 << 20,
                                                      false, 64, 100, PORT, sharing);
    return boost::make_shared<MirrorReceiverDataSource>(
        service, std::move(terminated), 1 << 20, false, 64, 100,
        std::vector<MirrorReceiverDataSource::Listener>{{Transport::UDP, PORT, "vxlan"}},
        sharing);
}

/// A UDP socket of the calling thread's namespace; `shared` sets
/// SO_REUSEPORT before the bind. -1 with errno when the bind fails.
int bindUDP(int family, uint16_t port, bool shared)
{
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    const int on = 1;
    if (family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    if (shared)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    socklen_t size = 0;
    sockaddr_storage address = socketAddress(family == AF_INET ? "0.0.0.0" : "::", port, size);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

/// What a record holds of its datagram: the flow that sent it and its
/// number in the flow, the first 8 payload bytes.
struct Arrival
{
    uint32_t flow;
    uint32_t number;
};

/// The arrivals at every receiver, each in the order its sink saw them.
class Arrivals
{
public:
    explicit Arrivals(size_t receivers) : m_PerReceiver(receivers) {}

    void add(size_t receiver, const std::vector<Arrival>& arrivals)
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_PerReceiver[receiver].insert(m_PerReceiver[receiver].end(), arrivals.begin(),
                                           arrivals.end());
            m_Total += arrivals.size();
        }
        m_Changed.notify_all();
    }
    bool waitForTotal(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, SAFETY, [&] { return m_Total >= n; });
    }
    std::vector<std::vector<Arrival>> perReceiver()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_PerReceiver;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<std::vector<Arrival>> m_PerReceiver;
    size_t m_Total = 0;
};

/// Notes each record's arrival for its receiver, then releases the burst.
class NotingSink : public Nerlin::Sink
{
public:
    NotingSink(boost::asio::io_service& service, DataSource& source, Arrivals& arrivals,
               size_t receiver, size_t payloadOffset)
        : m_Buffer(source.getBuffer()),
          m_Release(boost::make_shared<Nerlin::DiscardSink>(service, source)),
          m_Arrivals(arrivals), m_Receiver(receiver), m_Offset(payloadOffset)
    {
    }

    void notify(PacketInfo* first, size_t count) override
    {
        std::vector<Arrival> arrivals;
        PacketInfo* record = first;
        for (size_t i = 0; i < count; ++i) {
            const unsigned char* bytes = Nerlin::GetPacket(record);
            Arrival arrival{~0u, ~0u};
            if (record->getPCAPHeader()->getCapturedLength() >= m_Offset + 8) {
                std::memcpy(&arrival.flow, bytes + m_Offset, 4);
                std::memcpy(&arrival.number, bytes + m_Offset + 4, 4);
            }
            arrivals.push_back(arrival);
            if (i + 1 < count)
                record = m_Buffer.next(record);
        }
        m_Arrivals.add(m_Receiver, arrivals);
        m_Release->notify(first, count);
    }

private:
    Nerlin::CommonBuffer& m_Buffer;
    boost::shared_ptr<Nerlin::DiscardSink> m_Release;
    Arrivals& m_Arrivals;
    const size_t m_Receiver;
    const size_t m_Offset;
};

/// Starts `sources` in either way: each on a thread of its own (Sync), or
/// all on `service`, run by as many threads (Async).
void startAll(boost::asio::io_service& service, const std::vector<DataSource*>& sources, Mode mode,
              std::vector<std::future<void>>& threads)
{
    if (mode == Mode::Sync) {
        for (DataSource* source : sources)
            threads.push_back(std::async(std::launch::async, [source] { source->start(); }));
        return;
    }
    for (DataSource* source : sources)
        source->startAsync();
    for (size_t i = 0; i < sources.size(); ++i)
        threads.push_back(std::async(std::launch::async, [&service] { service.run(); }));
}

/// Stops `sources`; true when all receiving ended by itself within the
/// bound (the service is stopped otherwise).
bool stopAll(boost::asio::io_service& service, const std::vector<DataSource*>& sources,
             std::vector<std::future<void>>& threads)
{
    for (DataSource* source : sources)
        source->stop();
    bool ended = true;
    for (auto& thread : threads)
        ended = thread.wait_for(SAFETY) == std::future_status::ready && ended;
    if (!ended)
        service.stop();
    for (auto& thread : threads)
        thread.get();
    threads.clear();
    return ended;
}

/// RECEIVERS receivers sharing PORT in a namespace of their own, which the
/// test thread has entered, run in either way; each has its sink.
struct Group
{
    Group(const char* tag, Kind kind) : ns(tag), enter(ns), arrivals(RECEIVERS)
    {
        ns.exec("ip link set lo up");
        for (size_t i = 0; i < RECEIVERS; ++i)
            receivers.push_back(makeReceiver(kind, service, [this] { ++terminations; },
                                             PortSharing{i, RECEIVERS}));
    }

    void attachNoting(size_t payloadOffset)
    {
        for (size_t i = 0; i < RECEIVERS; ++i)
            receivers[i]->attach(boost::make_shared<NotingSink>(service, *receivers[i], arrivals,
                                                                i, payloadOffset));
    }

    std::vector<DataSource*> sources() const
    {
        std::vector<DataSource*> all;
        for (const auto& receiver : receivers)
            all.push_back(receiver.get());
        return all;
    }
    void start(Mode mode) { startAll(service, sources(), mode, threads); }
    /// Stops every receiver; true when all receiving ended by itself within
    /// the bound.
    bool stop() { return stopAll(service, sources(), threads); }

    ~Group()
    {
        for (auto& receiver : receivers)
            receiver->stop();
        service.stop();
        for (auto& thread : threads)
            thread.wait();
    }

    NetNs ns;
    EnterNetNs enter;
    boost::asio::io_service service;
    std::atomic<int> terminations{0};
    Arrivals arrivals;
    std::vector<boost::shared_ptr<DataSource>> receivers;
    std::vector<std::future<void>> threads;
};

struct FlowCase
{
    const char* name;
    Kind kind;
    int family;
    Mode mode;
};

class SharedPortFlows : public ::testing::TestWithParam<FlowCase>
{
};

TEST_P(SharedPortFlows, EveryDatagramArrivesOnceAndEachFlowInOrderAtOneReceiver)
{
    NERLIN_REQUIRE_ROOT();
    const FlowCase& c = GetParam();
    const bool v4 = c.family == AF_INET;
    Group group("rxshare", c.kind);
    // Senders from four source addresses, sixteen ports each.
    const std::vector<std::string> sources =
        v4 ? std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}
           : std::vector<std::string>{"::1", "fd00::2", "fd00::3", "fd00::4"};
    if (!v4)
        for (size_t i = 1; i < sources.size(); ++i)
            group.ns.exec("ip -6 addr add " + sources[i] + "/128 dev lo nodad");
    group.attachNoting(c.kind == Kind::HPERM ? 0 : v4 ? 14 + 20 + 8 : 14 + 40 + 8);
    group.start(c.mode);

    constexpr size_t PORTS_PER_SOURCE = 16;
    constexpr uint32_t ROUNDS = 16;
    std::vector<int> flows;
    for (const std::string& source : sources) {
        for (size_t p = 0; p < PORTS_PER_SOURCE; ++p) {
            const int fd = ::socket(c.family, SOCK_DGRAM, 0);
            socklen_t size = 0;
            sockaddr_storage from =
                socketAddress(source, static_cast<uint16_t>(42000 + p), size);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), size), 0)
                << source << " " << std::strerror(errno);
            flows.push_back(fd);
        }
    }
    socklen_t toSize = 0;
    const sockaddr_storage to = socketAddress(v4 ? "127.0.0.1" : "::1", PORT, toSize);
    // A round of one datagram a flow, all of it received before the next:
    // a round fits in any one socket's queue, so the kernel drops nothing
    // however slowly the receivers run.
    bool received = true;
    for (uint32_t round = 0; round < ROUNDS && received; ++round) {
        for (uint32_t flow = 0; flow < flows.size(); ++flow) {
            FrameBytes payload(64, 0xA5); // an HP ERM receiver keeps 26 bytes and more
            std::memcpy(payload.data(), &flow, 4);
            std::memcpy(payload.data() + 4, &round, 4);
            ASSERT_EQ(::sendto(flows[flow], payload.data(), payload.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), toSize),
                      static_cast<ssize_t>(payload.size()))
                << std::strerror(errno);
        }
        received = group.arrivals.waitForTotal((round + 1) * flows.size());
    }
    for (int fd : flows)
        ::close(fd);
    EXPECT_TRUE(received) << "the datagrams did not all arrive";
    EXPECT_TRUE(group.stop());

    // Each flow at one receiver only, its datagrams once each and in order.
    const std::vector<std::vector<Arrival>> arrivals = group.arrivals.perReceiver();
    std::vector<int> receiverOf(flows.size(), -1);
    std::vector<uint32_t> next(flows.size(), 0);
    std::ostringstream spread;
    for (size_t r = 0; r < RECEIVERS; ++r) {
        SCOPED_TRACE("receiver " + std::to_string(r));
        size_t flowsHere = 0;
        for (const Arrival& arrival : arrivals[r]) {
            ASSERT_LT(arrival.flow, flows.size());
            if (receiverOf[arrival.flow] == -1) {
                receiverOf[arrival.flow] = static_cast<int>(r);
                ++flowsHere;
            }
            EXPECT_EQ(receiverOf[arrival.flow], static_cast<int>(r)) << "flow " << arrival.flow;
            EXPECT_EQ(arrival.number, next[arrival.flow]) << "flow " << arrival.flow;
            next[arrival.flow] = arrival.number + 1;
        }
        spread << (r ? " " : "") << flowsHere;
        const Nerlin::SourceStatistics statistics = group.receivers[r]->getStatistics();
        EXPECT_EQ(statistics.captured, arrivals[r].size());
        EXPECT_EQ(statistics.droppedKernel, 0u);
        EXPECT_EQ(statistics.droppedBuffer, 0u);
        EXPECT_EQ(group.receivers[r]->getBuffer().size(), 0u);
    }
    for (size_t flow = 0; flow < flows.size(); ++flow)
        EXPECT_EQ(next[flow], ROUNDS) << "flow " << flow;
    // How the kernel's hash spread the flows is its own: shown, not checked.
    RecordProperty("flows_per_receiver", spread.str());
    std::cout << "flows per receiver: " << spread.str() << "\n";
    EXPECT_EQ(group.terminations.load(), c.mode == Mode::Sync ? static_cast<int>(RECEIVERS) : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, SharedPortFlows,
    ::testing::Values(FlowCase{"MirrorIPv4Sync", Kind::Mirror, AF_INET, Mode::Sync},
                      FlowCase{"MirrorIPv6Sync", Kind::Mirror, AF_INET6, Mode::Sync},
                      FlowCase{"MirrorIPv4Async", Kind::Mirror, AF_INET, Mode::Async},
                      FlowCase{"MirrorIPv6Async", Kind::Mirror, AF_INET6, Mode::Async},
                      FlowCase{"HPERMSync", Kind::HPERM, AF_INET, Mode::Sync},
                      FlowCase{"HPERMAsync", Kind::HPERM, AF_INET, Mode::Async}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase
{
    const char* name;
    Kind kind;
    int family;      ///< of the socket that holds the port
    bool holderShares; ///< it has SO_REUSEPORT
    size_t count;    ///< receivers of the group the first would start
    const char* message;
};

class SharedPortRefusal : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(SharedPortRefusal, TheFirstReceiverRefusesAPortThatAnotherSocketHolds)
{
    NERLIN_REQUIRE_ROOT();
    const RefusalCase& c = GetParam();
    NetNs ns("rxrefuse");
    EnterNetNs enter(ns);
    const int holder = bindUDP(c.family, PORT, c.holderShares);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    boost::asio::io_service service;
    try {
        makeReceiver(c.kind, service, [] {}, PortSharing{0, c.count});
        ADD_FAILURE() << "the receiver joined the port";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::address_in_use);
        EXPECT_EQ(std::string(error.what()), c.message);
    }
    // Nothing of the refused receiver stays bound.
    for (int family : {AF_INET, AF_INET6}) {
        if (family == c.family)
            continue;
        const int fd = bindUDP(family, PORT, false);
        EXPECT_GE(fd, 0) << family << " " << std::strerror(errno);
        ::close(fd);
    }
    ::close(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, SharedPortRefusal,
    ::testing::Values(
        RefusalCase{"MirrorPlainIPv4", Kind::Mirror, AF_INET, false, 4,
                    "could not listen on UDP port 4789 for vxlan: Address already in use"},
        RefusalCase{"MirrorSharingIPv4", Kind::Mirror, AF_INET, true, 4,
                    "could not listen on UDP port 4789 for vxlan: Address already in use"},
        RefusalCase{"MirrorSharingIPv6", Kind::Mirror, AF_INET6, true, 4,
                    "could not listen on UDP port 4789 over IPv6 for vxlan: Address already in "
                    "use"},
        RefusalCase{"MirrorAloneSharingIPv4", Kind::Mirror, AF_INET, true, 1,
                    "could not listen on UDP port 4789 for vxlan: Address already in use"},
        RefusalCase{"HPERMPlain", Kind::HPERM, AF_INET, false, 4,
                    "could not listen on UDP port 4789 for HP ERM: Address already in use"},
        RefusalCase{"HPERMSharing", Kind::HPERM, AF_INET, true, 4,
                    "could not listen on UDP port 4789 for HP ERM: Address already in use"}),
    [](const auto& info) { return std::string(info.param.name); });

class SharedPortGroup : public ::testing::TestWithParam<Kind>
{
};

TEST_P(SharedPortGroup, AdmitsNoSocketWithoutSharingNorAnotherFirstReceiver)
{
    NERLIN_REQUIRE_ROOT();
    const Kind kind = GetParam();
    const std::vector<int> families =
        kind == Kind::HPERM ? std::vector<int>{AF_INET} : std::vector<int>{AF_INET, AF_INET6};
    {
        Group group("rxgroup", kind);
        for (int family : families) {
            const int fd = bindUDP(family, PORT, false);
            const int error = errno;
            EXPECT_EQ(fd, -1) << family;
            EXPECT_EQ(error, EADDRINUSE) << family;
        }
        // A second program's group.
        boost::asio::io_service service;
        EXPECT_THROW(makeReceiver(kind, service, [] {}, PortSharing{0, RECEIVERS}),
                     boost::system::system_error);
        group.start(Mode::Async);
        EXPECT_TRUE(group.stop());
        // Stopped, every receiver's socket is closed.
        for (int family : families) {
            const int fd = bindUDP(family, PORT, false);
            EXPECT_GE(fd, 0) << family << " " << std::strerror(errno);
            ::close(fd);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, SharedPortGroup, ::testing::Values(Kind::Mirror, Kind::HPERM),
                         [](const auto& info) {
                             return std::string(info.param == Kind::Mirror ? "Mirror" : "HPERM");
                         });

TEST(SharedPortGroup, ANumberOutsideTheGroupIsRefused)
{
    boost::asio::io_service service;
    for (Kind kind : {Kind::Mirror, Kind::HPERM}) {
        for (const PortSharing sharing : {PortSharing{4, 4}, PortSharing{0, 0}}) {
            SCOPED_TRACE(std::to_string(sharing.index) + " of " + std::to_string(sharing.count));
            try {
                makeReceiver(kind, service, [] {}, sharing);
                ADD_FAILURE() << "no exception";
            } catch (const Nerlin::Exception& error) {
                EXPECT_EQ(textOf(error), "no receiver " + std::to_string(sharing.index) +
                                             " among " + std::to_string(sharing.count) +
                                             " that share their ports");
            }
        }
    }
}

/// A receiver of its own listeners in the namespace the thread has
/// entered, collecting its records.
struct Single
{
    Single(boost::asio::io_service& service, std::atomic<int>& terminations,
           const std::vector<MirrorReceiverDataSource::Listener>& listeners,
           const PortSharing& sharing)
        : source(boost::make_shared<MirrorReceiverDataSource>(
              service, [&terminations] { ++terminations; }, 1 << 20, false, 64, 100, listeners,
              sharing)),
          sink(boost::make_shared<CollectingSink>(service, *source))
    {
        source->attach(sink);
    }

    boost::shared_ptr<MirrorReceiverDataSource> source;
    boost::shared_ptr<CollectingSink> sink;
};

class SharedPortGRE : public ::testing::TestWithParam<Mode>
{
};

TEST_P(SharedPortGRE, OnlyTheFirstReceiverOpensTheRawSockets)
{
    NERLIN_REQUIRE_ROOT();
    const Mode mode = GetParam();
    NetNs ns("rxgre");
    EnterNetNs enter(ns);
    ns.exec("ip link set lo up");
    boost::asio::io_service service;
    std::atomic<int> terminations{0};

    // With a UDP port as well: the later receiver has its UDP sockets only.
    const std::vector<MirrorReceiverDataSource::Listener> mixed = {
        {Transport::UDP, PORT, "vxlan"}, {Transport::GRE, 0, "erspan"}};
    {
        Single first(service, terminations, mixed, PortSharing{0, 2});
        Single later(service, terminations, mixed, PortSharing{1, 2});
        EXPECT_EQ(first.source->getSocketCount(), 4u);
        EXPECT_EQ(later.source->getSocketCount(), 2u);
        EXPECT_EQ(later.source->getName(), first.source->getName());
        EXPECT_EQ(first.source->getName(), "port 4789 (vxlan), IP protocol 47 (erspan)");
    }

    // GRE alone: the later receiver has no socket, receives nothing and
    // still runs and stops as any other.
    const std::vector<MirrorReceiverDataSource::Listener> gre = {{Transport::GRE, 0, "erspan"}};
    Single first(service, terminations, gre, PortSharing{0, 2});
    Single later(service, terminations, gre, PortSharing{1, 2});
    EXPECT_EQ(first.source->getSocketCount(), 2u);
    EXPECT_EQ(later.source->getSocketCount(), 0u);
    std::vector<std::future<void>> threads;
    const std::vector<DataSource*> both = {first.source.get(), later.source.get()};
    startAll(service, both, mode, threads);
    const FrameBytes packet = {0, 0, 0x65, 0x58, 1, 2, 3};
    for (int family : {AF_INET, AF_INET6}) {
        const int fd = ::socket(family, SOCK_RAW, IPPROTO_GRE);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        socklen_t size = 0;
        const sockaddr_storage to = socketAddress(family == AF_INET ? "127.0.0.1" : "::1", 0, size);
        EXPECT_EQ(::sendto(fd, packet.data(), packet.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), size),
                  static_cast<ssize_t>(packet.size()))
            << std::strerror(errno);
        ::close(fd);
    }
    EXPECT_TRUE(first.sink->waitFor(2));
    EXPECT_TRUE(stopAll(service, both, threads));

    EXPECT_EQ(first.sink->bytes().size(), 2u);
    EXPECT_EQ(first.source->getStatistics().captured, 2u);
    EXPECT_EQ(later.source->getStatistics().captured, 0u);
    EXPECT_TRUE(later.sink->bytes().empty());
    EXPECT_EQ(terminations.load(), mode == Mode::Sync ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SharedPortGRE, ::testing::Values(Mode::Async, Mode::Sync),
                         [](const auto& info) {
                             return std::string(info.param == Mode::Async ? "Async" : "Sync");
                         });
} // namespace

// The receivers through the program, in network namespaces made here:
// --listen vxlan and geneve over IPv4 and IPv6 write the inner frames, in
// order, and count what does not decapsulate; --listen erspan takes ERSPAN
// II and III that a raw socket of another namespace sends through a veth;
// several listeners and -H feed one ring and SIGTERM ends them; a missing
// privilege, a bad list, a second input and a port in use are refused.

#include "cli-process.hpp"
#include "live-traffic.hpp"
#include "encap-frames.hpp"
#include "load-traffic.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace NerlinTest;

namespace
{
/// One packet to send: its bytes, to which address family, and the UDP
/// port (0: a GRE packet, through a raw socket).
struct Datagram
{
    int family;
    uint16_t port;
    FrameBytes bytes;
};

/// Sends the datagrams in order from inside the namespace to `v4` / `v6`.
void sendAll(const NetNs& ns, const std::vector<Datagram>& datagrams, const char* v4 = "127.0.0.1",
             const char* v6 = "::1")
{
    runInNetNs(ns, [&] {
        for (const Datagram& datagram : datagrams) {
            const int fd = datagram.port != 0
                               ? ::socket(datagram.family, SOCK_DGRAM, 0)
                               : ::socket(datagram.family, SOCK_RAW, IPPROTO_GRE);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            socklen_t size = 0;
            const sockaddr_storage to =
                socketAddress(datagram.family == AF_INET ? v4 : v6, datagram.port, size);
            const ssize_t sent =
                ::sendto(fd, datagram.bytes.data(), datagram.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), size);
            ::close(fd);
            ASSERT_EQ(sent, static_cast<ssize_t>(datagram.bytes.size())) << std::strerror(errno);
        }
    });
}

/// The bytes waiting in the namespace's sockets of /proc/net/`table` whose
/// local address ends in `suffix` (":12B5" for port 4789, ":002F" for the
/// raw sockets of GRE).
long queued(const NetNs& ns, const std::string& table, const std::string& suffix)
{
    std::istringstream lines(ns.exec("cat /proc/net/" + table).out);
    std::string line;
    std::getline(lines, line); // the column names
    long total = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state, queues;
        words >> slot >> local >> remote >> state >> queues;
        if (local.size() >= suffix.size() &&
            local.compare(local.size() - suffix.size(), suffix.size(), suffix) == 0)
            total += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return total;
}

/// Frame `seq` of a test, of a length that tells it apart.
FrameBytes frame(size_t seq)
{
    return makeFrame(seq, 60 + seq);
}

FrameBytes vxlan(size_t seq)
{
    return buildVXLANPayload(VXLANLayout(), frame(seq));
}

FrameBytes geneve(size_t seq)
{
    GeneveLayout layout;
    layout.options.push_back(GeneveOption());
    return buildGenevePayload(layout, frame(seq));
}

/// The frames of `written` that belong to `seqs`, in the order written:
/// they must be the frames of `seqs` in this order.
void expectInOrder(const std::vector<Packet>& written, const std::vector<size_t>& seqs)
{
    std::vector<FrameBytes> seen;
    for (const Packet& packet : written)
        for (size_t seq : seqs)
            if (packet.bytes == frame(seq))
                seen.push_back(packet.bytes);
    std::vector<FrameBytes> expected;
    for (size_t seq : seqs)
        expected.push_back(frame(seq));
    EXPECT_EQ(seen, expected);
}

/// How the program runs its capture: the receive loop on the main thread
/// (auto, with workers), the receive chain on the service, or one thread.
struct CaptureCase
{
    const char* name;
    std::vector<std::string> args;
};

class CliListenModes : public ::testing::TestWithParam<CaptureCase>
{
};

TEST_P(CliListenModes, VXLANAndGeneveOverBothFamiliesWriteTheInnerFramesAndCountTheRest)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clilisten");
    NetNsProcessReaper reaper(ns);
    ns.exec("ip link set lo up");
    TempDir dir;
    const std::string output = dir.file("frames.pcap");
    std::vector<std::string> args = {"--listen", "vxlan,geneve", "-w", output,
                                     "--disable-memory-locking"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    NerlinProcess nerlin(args, ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
    EXPECT_NE(nerlin.out().find("listening on port 4789 (vxlan), port 6081 (geneve)\n"),
              std::string::npos)
        << nerlin.out();

    VXLANLayout noVNI;
    noVNI.flags = 0; // the I flag clear: not VXLAN
    GeneveLayout control;
    control.oam = true; // a control message carries no mirrored frame
    const std::vector<Datagram> datagrams = {
        {AF_INET, 4789, vxlan(1)},
        {AF_INET6, 4789, vxlan(2)},
        {AF_INET, 6081, geneve(3)},
        {AF_INET6, 6081, geneve(4)},
        {AF_INET, 4789, FrameBytes{0x08, 0, 0}},          // too short
        {AF_INET6, 4789, buildVXLANPayload(noVNI, frame(90))},
        {AF_INET, 6081, buildGenevePayload(control, frame(91))},
        {AF_INET, 4789, vxlan(5)},
        {AF_INET6, 4789, vxlan(6)},
        {AF_INET, 6081, geneve(7)},
        {AF_INET6, 6081, geneve(8)},
    };
    ASSERT_NO_FATAL_FAILURE(sendAll(ns, datagrams));
    EXPECT_TRUE(waitFor([&] {
        return queued(ns, "udp", ":12B5") + queued(ns, "udp6", ":12B5") +
                   queued(ns, "udp", ":17C1") + queued(ns, "udp6", ":17C1") ==
               0;
    }));
    nerlin.signal(SIGTERM);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();

    const std::vector<Packet> written = readPcap(output);
    ASSERT_EQ(written.size(), 8u) << nerlin.out();
    // Each socket's datagrams in the order sent, byte for byte.
    expectInOrder(written, {1, 5});
    expectInOrder(written, {2, 6});
    expectInOrder(written, {3, 7});
    expectInOrder(written, {4, 8});
    EXPECT_EQ(statistic(nerlin.out(), "packets were captured by the application"), 11);
    EXPECT_EQ(statistic(nerlin.out(), "packets were processed"), 8);
    EXPECT_EQ(statistic(nerlin.out(), "datagrams did not decapsulate"), 3);
    // The sockets' own count of drops, and no lines of a capture device.
    EXPECT_EQ(statistic(nerlin.out(), "datagrams were dropped by the kernel on the receiving sockets"),
              0)
        << nerlin.out();
    for (const char* device : {"packets were captured by the kernel",
                               "packets were dropped by the kernel",
                               "packets were dropped by the driver"})
        EXPECT_EQ(statistic(nerlin.out(), device), -1) << nerlin.out();
    EXPECT_EQ(nerlin.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Capture, CliListenModes,
    ::testing::Values(CaptureCase{"Auto", {}}, CaptureCase{"Async", {"--capture-mode", "async"}},
                      CaptureCase{"OneThread", {"--worker-threads", "1"}}),
    [](const auto& info) { return std::string(info.param.name); });

/// Two namespaces joined by a veth pair: the switch's side sends, the
/// collector's side runs the program.
struct VethLink
{
    VethLink() : sender("clierspan-s"), collector("clierspan-c")
    {
        runShell("ip netns exec " + sender.name() + " ip link add mirror type veth peer name "
                 "collect netns " + collector.name());
        for (const NetNs* ns : {&sender, &collector})
            ns->exec("ip link set lo up");
        collector.exec("ip link set collect address 02:77:00:00:00:02 && ip addr add "
                       "10.77.0.2/24 dev collect && ip addr add fd77::2/64 dev collect nodad && "
                       "ip link set collect up");
        // The neighbour is known before the mirrored packets go out: none
        // waits for its resolution.
        sender.exec("ip addr add 10.77.0.1/24 dev mirror && ip addr add fd77::1/64 dev mirror "
                    "nodad && ip link set mirror up && ip neigh add 10.77.0.2 lladdr "
                    "02:77:00:00:00:02 dev mirror nud permanent && ip -6 neigh add fd77::2 "
                    "lladdr 02:77:00:00:00:02 dev mirror nud permanent");
    }

    NetNs sender;
    NetNs collector;
};

TEST(CliListen, ERSPANFromARawSocketBeyondAVethComesOutDecapsulated)
{
    NERLIN_REQUIRE_ROOT();
    VethLink link;
    NetNsProcessReaper reaper(link.collector);
    TempDir dir;
    const std::string output = dir.file("frames.pcap");
    NerlinProcess nerlin({"--listen", "erspan", "-w", output, "--disable-vlan-tag",
                          "--disable-memory-locking"},
                         link.collector.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));

    auto erspan2 = [](size_t seq) {
        ERSPANLayout layout;
        layout.sequence = static_cast<uint32_t>(seq);
        return buildGRE(greOf(layout), buildERSPANPayload(layout, frame(seq)));
    };
    auto erspan3 = [](size_t seq) {
        ERSPAN3Layout layout;
        GRELayout gre;
        gre.protocol = GRE_PROTOCOL_ERSPAN_III;
        return buildGRE(gre, buildERSPAN3Payload(layout, frame(seq)));
    };
    GRELayout unknown;
    unknown.protocol = 0x1234;
    const std::vector<Datagram> packets = {
        {AF_INET, 0, erspan2(1)},  {AF_INET6, 0, erspan2(2)},
        {AF_INET, 0, erspan3(3)},  {AF_INET6, 0, erspan3(4)},
        {AF_INET, 0, buildGRE(unknown, frame(90))},
        {AF_INET6, 0, buildGRE(unknown, frame(91))},
        {AF_INET, 0, erspan2(5)},  {AF_INET6, 0, erspan3(6)},
    };
    ASSERT_NO_FATAL_FAILURE(sendAll(link.sender, packets, "10.77.0.2", "fd77::2"));
    EXPECT_TRUE(waitFor([&] {
        return queued(link.collector, "raw", ":002F") + queued(link.collector, "raw6", ":002F") ==
               0;
    }));
    nerlin.signal(SIGTERM);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();

    const std::vector<Packet> written = readPcap(output);
    ASSERT_EQ(written.size(), 6u) << nerlin.out();
    expectInOrder(written, {1, 3, 5});
    expectInOrder(written, {2, 4, 6});
    EXPECT_EQ(statistic(nerlin.out(), "packets were captured by the application"), 8);
    EXPECT_EQ(statistic(nerlin.out(), "datagrams did not decapsulate"), 2);
}

TEST(CliListen, SessionsAreCountedByTheSendersAddress)
{
    // The receiver keeps the sender in the outer header it puts in front of
    // each datagram: --sessions keys the ERSPAN session by it, and the
    // sequence numbers 1, 2, 4, 5 lost one packet on the way.
    NERLIN_REQUIRE_ROOT();
    VethLink link;
    NetNsProcessReaper reaper(link.collector);
    NerlinProcess nerlin({"--listen", "erspan", "--sessions", "-D", "--disable-memory-locking"},
                         link.collector.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));

    std::vector<Datagram> packets;
    for (const size_t seq : {1, 2, 4, 5}) {
        ERSPANLayout layout;
        layout.session = 321;
        layout.sequence = static_cast<uint32_t>(seq);
        packets.push_back(
            {AF_INET, 0, buildGRE(greOf(layout), buildERSPANPayload(layout, frame(seq)))});
    }
    ASSERT_NO_FATAL_FAILURE(sendAll(link.sender, packets, "10.77.0.2", "fd77::2"));
    EXPECT_TRUE(waitFor([&] { return queued(link.collector, "raw", ":002F") == 0; }));
    nerlin.signal(SIGTERM);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();

    std::istringstream lines(nerlin.out());
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        if (words.size() != 8 || words[0] != "erspan2")
            continue;
        found = true;
        EXPECT_EQ(words[1], "10.77.0.1") << line;
        EXPECT_EQ(words[2], "321") << line;
        EXPECT_EQ(words[3], "4") << line;
        EXPECT_EQ(words[5], "1") << line; // lost
        EXPECT_EQ(words[6], "0") << line; // reordered
    }
    EXPECT_TRUE(found) << nerlin.out();
}

TEST(CliListen, SeveralListenersAndHFeedOneRingAndSIGTERMEndsThemAll)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clilistenall");
    NetNsProcessReaper reaper(ns);
    ns.exec("ip link set lo up");
    TempDir dir;
    const std::string output = dir.file("frames.pcap");
    NerlinProcess nerlin({"--listen", "vxlan:5000", "--listen", "geneve,erspan", "-H", "7000",
                          "-w", output, "--disable-vlan-tag", "--disable-memory-locking"},
                         ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
    EXPECT_NE(nerlin.out().find("listening on port 5000 (vxlan), port 6081 (geneve), IP "
                                "protocol 47 (erspan), port 7000 (hp-erm)\n"),
              std::string::npos)
        << nerlin.out();

    ERSPANLayout layout;
    const std::vector<Datagram> datagrams = {
        {AF_INET, 5000, vxlan(1)},
        {AF_INET6, 6081, geneve(2)},
        {AF_INET, 0, buildGRE(greOf(layout), buildERSPANPayload(layout, frame(3)))},
        {AF_INET6, 7000, buildHPERMPayload(5, 1, frame(4))},
        // Too short for HP ERM: not written.
        {AF_INET, 7000, FrameBytes(5, 1)},
    };
    ASSERT_NO_FATAL_FAILURE(sendAll(ns, datagrams));
    EXPECT_TRUE(waitFor([&] {
        return queued(ns, "udp", "") + queued(ns, "udp6", "") + queued(ns, "raw", "") +
                   queued(ns, "raw6", "") ==
               0;
    }));
    nerlin.signal(SIGTERM);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();

    std::vector<Packet> written = readPcap(output);
    ASSERT_EQ(written.size(), 4u) << nerlin.out();
    for (size_t seq = 1; seq <= 4; ++seq)
        expectInOrder(written, {seq});
    EXPECT_EQ(statistic(nerlin.out(), "datagrams did not decapsulate"), 1);
}

TEST(CliListen, WithoutCapNetRawErspanIsRefusedAndVXLANStillListens)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clilistencap");
    NetNsProcessReaper reaper(ns);
    auto withoutRaw = [&](const std::string& listen) {
        return runShell("ip netns exec " + ns.name() + " capsh --drop=cap_net_raw -- -c " +
                        shellQuote("exec timeout --preserve-status -s INT 2 " + std::string(NERLIN_EXECUTABLE) +
                                   " --listen " + listen + " -D --disable-memory-locking"));
    };
    const RunResult refused = withoutRaw("vxlan,erspan");
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("--listen erspan needs CAP_NET_RAW to open a raw socket"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out.find("listening on"), std::string::npos) << refused.out;

    // UDP needs no privilege: it runs until the interrupt.
    const RunResult udp = withoutRaw("vxlan");
    EXPECT_EQ(udp.status, 0) << udp.err;
    EXPECT_NE(udp.out.find("listening on port 4789 (vxlan)"), std::string::npos) << udp.out;
}

// A port that another socket holds: the message names the port and what
// was to be received on it, and nothing is written.
TEST(CliListen, APortInUseIsNamedWithWhatItWasFor)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clilistenbusy");
    ns.exec("ip link set lo up");
    TempDir dir;
    const std::string output = dir.file("never.pcap");
    struct Case
    {
        int family; // of the socket that holds the port
        uint16_t port;
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {AF_INET, 7932, {"-H"}, "could not listen on UDP port 7932 for HP ERM"},
        {AF_INET, 7000, {"-H", "7000"}, "could not listen on UDP port 7000 for HP ERM"},
        {AF_INET, 4789, {"--listen", "vxlan"}, "could not listen on UDP port 4789 for vxlan"},
        {AF_INET, 6081, {"--listen", "vxlan,geneve"},
         "could not listen on UDP port 6081 for geneve"},
        {AF_INET, 8472, {"--listen", "vxlan:8472,hp-erm:8472"},
         "could not listen on UDP port 8472 for vxlan, hp-erm"},
        {AF_INET6, 4789, {"--listen", "vxlan"},
         "could not listen on UDP port 4789 over IPv6 for vxlan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        int holder = -1;
        runInNetNs(ns, [&] {
            holder = ::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(holder, 0) << std::strerror(errno);
            if (c.family == AF_INET6) {
                const int on = 1;
                ASSERT_EQ(setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)), 0);
            }
            socklen_t size = 0;
            const sockaddr_storage address =
                socketAddress(c.family == AF_INET ? "0.0.0.0" : "::", c.port, size);
            ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), size), 0)
                << std::strerror(errno);
        });
        std::vector<std::string> args = c.args;
        for (const char* word : {"-b", "1MB", "--disable-memory-locking", "-w"})
            args.push_back(word);
        args.push_back(output);
        const RunResult result = runNerlin(args, ns.name());
        if (holder >= 0)
            ::close(holder);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_EQ(result.err,
                  std::string("nerlin: error: ") + c.message + ": Address already in use\n");
        struct stat status;
        EXPECT_NE(::stat(output.c_str(), &status), 0);
    }
}

TEST(CliListen, RefusesABadListAndASecondInput)
{
    // In a namespace of its own: a refusal that comes after the sockets are
    // open must not depend on the ports of the host.
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clilistenbad");
    TempDir dir;
    const std::string capture = dir.file("in.pcap");
    writePcap(capture, {});
    struct Case
    {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"--listen", "vxlan:0"},
         "invalid --listen entry \"vxlan:0\": the port must be between 1 and 65535"},
        {{"--listen", "erspan:5"}, "invalid --listen entry \"erspan:5\": erspan takes no port"},
        {{"--listen", "vxlan,,geneve"}, "invalid --listen list: an entry is empty"},
        {{"--listen", "nvgre"}, "invalid --listen entry \"nvgre\": expected one of"},
        {{"--listen", "vxlan", "-r", capture},
         "capturing from more than one device or file is currently unsupported"},
        {{"--listen", "geneve", "-i", "lo"},
         "capturing from more than one device or file is currently unsupported"},
        {{"--listen", "vxlan", "--erspan"},
         "CISCO ERSPAN decapsulation is not supported in this mode"},
        // What to use instead.
        {{"-H", "7932", "--erspan"},
         "CISCO ERSPAN decapsulation is not supported in this mode: use --listen erspan to "
         "receive ERSPAN, or --decap erspan to take it off the frames received"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-w");
        args.push_back(dir.file("never.pcap"));
        const RunResult result = runNerlin(args, ns.name());
        SCOPED_TRACE(c.message);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    struct stat status;
    EXPECT_NE(::stat(dir.file("never.pcap").c_str(), &status), 0);
}
} // namespace

// The nerlin program on live traffic inside network namespaces made here:
// the HP ERM destination host, live ERSPAN decapsulation into a TAP device
// and onto another interface, and daemon mode. Every run is ended by a
// signal, as a user ends it.

#include "cli-process.hpp"
#include "encap-frames.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace NerlinTest;

namespace
{
/// Sends frames as they are onto one interface through a raw socket.
class RawSender
{
public:
    RawSender(const NetNs& ns, const std::string& device)
    {
        inNetNs(ns, [&] {
            m_Socket = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
            sockaddr_ll address{};
            address.sll_family = AF_PACKET;
            address.sll_protocol = htons(ETH_P_ALL);
            address.sll_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
            if (m_Socket < 0 || address.sll_ifindex == 0 ||
                bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                ADD_FAILURE() << "raw socket on " << device << ": " << std::strerror(errno);
        });
    }
    ~RawSender()
    {
        if (m_Socket >= 0)
            close(m_Socket);
    }
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;

    void send(const std::vector<FrameBytes>& frames)
    {
        for (const FrameBytes& frame : frames)
            ASSERT_EQ(::send(m_Socket, frame.data(), frame.size(), 0),
                      static_cast<ssize_t>(frame.size()))
                << std::strerror(errno);
    }

private:
    int m_Socket = -1;
};

/// Captures what arrives on an interface, keeping only the frames a test
/// expects (the kernel may add traffic of its own).
class LiveCapture
{
public:
    LiveCapture(const NetNs& ns, const std::string& device)
    {
        inNetNs(ns, [&] {
            char error[PCAP_ERRBUF_SIZE] = {};
            m_Handle = pcap_open_live(device.c_str(), 65535, 1, 20, error);
            if (!m_Handle)
                ADD_FAILURE() << "pcap_open_live " << device << ": " << error;
        });
    }
    ~LiveCapture()
    {
        if (m_Handle)
            pcap_close(m_Handle);
    }
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    /// Frames found in `expected`, in arrival order, until there are as many
    /// as expected or the safety bound has passed.
    std::vector<FrameBytes> collect(const std::vector<FrameBytes>& expected, double seconds = 20)
    {
        std::vector<FrameBytes> frames;
        if (!m_Handle)
            return frames;
        waitFor(
            [&] {
                pcap_pkthdr* header = nullptr;
                const u_char* data = nullptr;
                while (frames.size() < expected.size() &&
                       pcap_next_ex(m_Handle, &header, &data) == 1) {
                    FrameBytes frame(data, data + header->caplen);
                    if (std::find(expected.begin(), expected.end(), frame) != expected.end())
                        frames.push_back(frame);
                }
                return frames.size() >= expected.size();
            },
            seconds);
        return frames;
    }

private:
    pcap_t* m_Handle = nullptr;
};

/// Ends whatever still runs in the namespace when a test stops early.
class NetNsReaper
{
public:
    explicit NetNsReaper(const NetNs& ns) : m_Name(ns.name()) {}
    ~NetNsReaper() { runShell("ip netns pids " + shellQuote(m_Name) + " | xargs -r kill -9"); }

private:
    std::string m_Name;
};

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

/// Waits for the worker-thread line: the pipeline is then assembled, every
/// device is open and capture is about to start.
void waitUntilCapturing(NerlinProcess& nerlin)
{
    ASSERT_TRUE(waitFor([&] {
        return nerlin.out().find("worker threads:") != std::string::npos || nerlin.ended();
    })) << nerlin.err();
    ASSERT_FALSE(nerlin.ended()) << nerlin.out() << nerlin.err();
}

/// ERSPAN frames carrying numbered mirrored frames, and what comes out of
/// the processor with tag insertion on.
void makeERSPANTraffic(size_t count, std::vector<FrameBytes>& wire, std::vector<FrameBytes>& frames)
{
    for (size_t i = 0; i < count; ++i) {
        ERSPANLayout layout;
        layout.vlan = 300;
        layout.cos = 6;
        const FrameBytes inner = makeFrame(i, 60 + i * 11, 0x88B5);
        wire.push_back(buildERSPAN(layout, inner));
        frames.push_back(insertTag(inner, layout.cos, layout.vlan));
    }
}

/// The receive queue of the UDP socket bound to `port` in the namespace, -1
/// when there is none.
long udpReceiveQueue(const NetNs& ns, uint16_t port)
{
    std::ostringstream local;
    local << ":" << std::hex << std::uppercase;
    local.width(4);
    local.fill('0');
    local << port;
    std::istringstream table(ns.exec("cat /proc/net/udp").out);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues;
        fields >> slot >> localAddress >> remoteAddress >> state >> queues;
        if (localAddress.size() > local.str().size() &&
            localAddress.compare(localAddress.size() - local.str().size(), std::string::npos,
                                 local.str()) == 0)
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}
} // namespace

// The host as an HP ERM destination: datagrams from a switch become the
// mirrored frames in a capture file of Ethernet link type.
TEST(CliLiveTest, DestinationHostWritesMirroredFrames)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clihost");
    NetNsReaper reaper(ns);
    TempDir dir;
    const std::string output = dir.file("frames.pcap");
    const uint16_t port = 7932;

    std::vector<FrameBytes> payloads, frames;
    for (size_t i = 0; i < 40; ++i) {
        const FrameBytes inner = makeFrame(i, 64 + i * 13);
        payloads.push_back(buildHPERMPayload(400, 3, inner));
        frames.push_back(insertTag(inner, 3, 400)); // code 3 is priority 3
    }

    struct Case
    {
        std::vector<std::string> args;
        bool writes;
    };
    // The filter words are not for this mode: ignored, not refused.
    const std::vector<Case> cases = {{{"-H", "-w", output, "udp", "port", "53"}, true},
                                     // Counting only: the ERSPAN switch is not refused then.
                                     {{"--hp-erm-server=7932", "--dummy", "--erspan"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        NerlinProcess nerlin(c.args, ns.name());
        ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
        EXPECT_EQ(nerlin.out().rfind("listening on port 7932 (HP ERM)\n", 0), 0u) << nerlin.out();

        sendLoopbackDatagrams(ns, port, payloads);
        // Loopback delivers at once; the datagrams are taken when the queue
        // has run empty.
        ASSERT_TRUE(waitFor([&] { return udpReceiveQueue(ns, port) == 0; }));
        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
        EXPECT_EQ(statistic(nerlin.out(), "packets were captured by the application"), 40)
            << nerlin.out();
        if (c.writes) {
            int linkType = 0;
            const std::vector<Packet> written = readPcap(output, &linkType);
            EXPECT_EQ(linkType, 1);
            ASSERT_EQ(written.size(), frames.size());
            for (size_t i = 0; i < frames.size(); ++i)
                EXPECT_TRUE(written[i].bytes == frames[i]) << "frame " << i;
            EXPECT_EQ(statistic(nerlin.out(), "packets were processed"), 40) << nerlin.out();
        } else {
            EXPECT_EQ(nerlin.out().find("packets were processed"), std::string::npos);
        }
    }

    // The ERSPAN switch makes no sense for HP ERM datagrams.
    const RunResult refused = runNerlin({"-H", "--erspan", "-w", output}, ns.name());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("CISCO ERSPAN decapsulation is not supported in this mode"),
              std::string::npos)
        << refused.err;
}

// Mirrored traffic captured live and replayed into a TAP device or onto
// another interface; one SIGINT ends the run with statistics and status 0.
TEST(CliLiveTest, LiveERSPANToTapDeviceAndInjection)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clilive");
    NetNsReaper reaper(ns);
    makeVethPair(ns, "cap0", "cap1", "10.77.0.1/24", "10.77.0.2/24");
    makeVethPair(ns, "inj0", "inj1", "10.78.0.1/24", "10.78.0.2/24");

    std::vector<FrameBytes> wire, frames;
    makeERSPANTraffic(30, wire, frames);

    struct Case
    {
        const char* name;
        std::vector<std::string> output;
        std::string watched; // where the frames must arrive
    };
    const std::vector<Case> cases = {{"tap", {"--tap-device=mtap"}, "mtap"},
                                     {"injection", {"-I", "inj0"}, "inj1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The filter given as separate words keeps the kernel's own traffic out.
        std::vector<std::string> args = {"-i", "cap1", "--erspan"};
        args.insert(args.end(), c.output.begin(), c.output.end());
        args.insert(args.end(), {"ip", "proto", "47"});
        NerlinProcess nerlin(args, ns.name());
        ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
        EXPECT_EQ(nerlin.out().rfind("listening on cap1 (EN10MB), capture size 262144 bytes\n", 0), 0u)
            << nerlin.out();

        LiveCapture capture(ns, c.watched);
        RawSender sender(ns, "cap0");
        sender.send(wire);
        const std::vector<FrameBytes> arrived = capture.collect(frames);
        ASSERT_EQ(arrived.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_TRUE(arrived[i] == frames[i]) << "frame " << i << " out of order";

        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
        const std::string out = nerlin.out();
        EXPECT_EQ(statistic(out, "packets were captured by the application"), 30) << out;
        EXPECT_GE(statistic(out, "packets were captured by the kernel"), 30) << out;
        EXPECT_EQ(statistic(out, "packets were dropped by the kernel"), 0) << out;
        EXPECT_EQ(statistic(out, "packets were dropped due to buffer overflow"), 0) << out;
        EXPECT_EQ(statistic(out, "packets were processed"), 30) << out;
    }
}

// Detached: the shell gets status 0 right after the source line; the rest of
// the report, the summaries and the statistics are appended to the log, and
// SIGTERM ends the daemon cleanly. /var/log is a temporary directory in a
// mount namespace of the daemon's own.
TEST(CliLiveTest, DaemonLogsAndEndsOnSIGTERM)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clidaemon");
    NetNsReaper reaper(ns);
    makeVethPair(ns, "da", "db");
    TempDir logDir;
    const std::string log = logDir.file("nerlin");
    writeFile(log, "earlier line\n");

    const RunResult started = runShell(
        "timeout -k 5 60 ip netns exec " + shellQuote(ns.name()) + " unshare -m sh -c " +
        shellQuote("mount --bind " + shellQuote(logDir.path()) + " /var/log && " +
                   shellQuote(NERLIN_EXECUTABLE) + " -d -i db </dev/null"));
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "listening on db (EN10MB), capture size 262144 bytes\n");
    EXPECT_EQ(started.err, "");

    const pid_t daemon = onlyProcessIn(ns);
    ASSERT_GT(daemon, 0);
    // Running in the log: the worker-thread line comes before capture.
    ASSERT_TRUE(waitFor([&] { return readDaemonLog(log).find("worker threads:") != std::string::npos; }))
        << readDaemonLog(log);

    std::vector<FrameBytes> frames;
    for (size_t i = 0; i < 5; ++i)
        frames.push_back(makeFrame(i, 80, 0x88B5));
    RawSender(ns, "da").send(frames);
    const std::string summary = "02:00:00:00:00:01 -> 02:00:00:00:00:02";
    ASSERT_TRUE(waitFor([&] { return countOf(readDaemonLog(log), summary) >= 5; })) << readDaemonLog(log);

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    // Gone, or a zombie its new parent has yet to reap.
    ASSERT_TRUE(waitFor([&] {
        const std::string stat = readFile("/proc/" + std::to_string(daemon) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    })) << readDaemonLog(log);

    const std::string content = readDaemonLog(log);
    EXPECT_EQ(content.rfind("earlier line\nworker threads: ", 0), 0u) << content;
    EXPECT_EQ(content.find("listening on"), std::string::npos) << content;
    EXPECT_EQ(countOf(content, summary), 5u) << content;
    EXPECT_EQ(statistic(content, "packets were captured by the application"), 5) << content;
    EXPECT_GE(statistic(content, "packets were captured by the kernel"), 5) << content;
    EXPECT_EQ(statistic(content, "packets were processed"), 5) << content;
    EXPECT_NE(content.find(" ms execution time\n"), std::string::npos) << content;
}

// Without any option: libpcap's default device, text summaries on standard
// output; SIGINT ends the run with the live statistics and status 0.
TEST(CliLiveTest, NoOptionsCapturesTheDefaultDevice)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clidefault");
    NetNsReaper reaper(ns);
    NerlinProcess nerlin({}, ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
    const std::string head = nerlin.out().substr(0, nerlin.out().find("\nworker threads: "));
    EXPECT_EQ(head.rfind("listening on ", 0), 0u) << nerlin.out();
    EXPECT_NE(head.find(" ("), std::string::npos) << nerlin.out();
    EXPECT_EQ(head.size() - head.rfind("), capture size 262144 bytes"),
              std::string("), capture size 262144 bytes").size())
        << nerlin.out();
    nerlin.signal(SIGINT);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
    const std::string out = nerlin.out();
    EXPECT_GE(statistic(out, "packets were captured by the kernel"), 0) << out;
    EXPECT_GE(statistic(out, "packets were dropped by the driver"), 0) << out;
    EXPECT_GE(statistic(out, "packets were processed"), 0) << out;
    EXPECT_EQ(nerlin.err(), "");
}

// The TAP device takes the address given in dotted form, and without a name
// gets one from the system.
TEST(CliLiveTest, TapDeviceAddressAndName)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clitap");
    NetNsReaper reaper(ns);
    struct Case
    {
        std::vector<std::string> args;
        std::string device; // empty: chosen by the system
        std::string address;
    };
    const std::vector<Case> cases = {
        {{"-i", "lo", "--tap-device=addrtap", "--tap-dev-addr", "10.0.0.1"}, "addrtap", "10.0.0.1"},
        {{"-i", "lo", "--tap-dev-addr", "10.1.2.3", "--tap-device=addrtap"}, "addrtap", "10.1.2.3"},
        {{"-i", "lo", "-t"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args.back());
        NerlinProcess nerlin(c.args, ns.name());
        ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
        const std::string links = ns.exec("ip -o link show type tun").out;
        EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 1) << links;
        if (!c.device.empty()) {
            EXPECT_NE(links.find(": " + c.device + ":"), std::string::npos) << links;
        }
        EXPECT_NE(links.find(",UP"), std::string::npos) << links;
        // "<index>: <name>: <flags> ..."
        const size_t name = links.find(": ") + 2;
        const std::string device = links.substr(name, links.find(':', name) - name);
        const std::string addresses = ns.exec("ip -o -4 addr show dev " + device).out;
        if (c.address.empty()) {
            EXPECT_EQ(addresses.find("inet "), std::string::npos) << addresses; // 0.0.0.0
        } else {
            EXPECT_NE(addresses.find("inet " + c.address + "/"), std::string::npos) << addresses;
        }
        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
        // Not persistent: the device goes with the program.
        EXPECT_EQ(ns.exec("ip -o link show type tun").out, "");
    }
}

// The nerlin program on live traffic inside network namespaces made here:
// the HP ERM destination host, live ERSPAN decapsulation into a TAP device
// and onto another interface, and daemon mode. Every run is ended by a
// signal, as a user ends it.

#include "cli-process.hpp"
#include "load-traffic.hpp"
#include "encap-frames.hpp"
#include "live-traffic.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace NerlinTest;

namespace
{
size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

/// The reading end of a pipe or a FIFO: what has come through it so far,
/// read without blocking.
class StreamReader
{
public:
    /// -1: nothing to read.
    explicit StreamReader(int fd) : m_Fd(fd) {}
    ~StreamReader()
    {
        if (m_Fd >= 0)
            close(m_Fd);
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    const std::string& bytes()
    {
        char chunk[4096];
        for (ssize_t got; m_Fd >= 0 && (got = read(m_Fd, chunk, sizeof chunk)) > 0;)
            m_Bytes.append(chunk, static_cast<size_t>(got));
        return m_Bytes;
    }

private:
    int m_Fd;
    std::string m_Bytes;
};

/// The records that libpcap reads of a capture stream received so far (a
/// record still on its way is not one).
std::vector<Packet> streamedRecords(const std::string& bytes, const TempDir& dir)
{
    const std::string copy = dir.file("streamed.pcap");
    writeFile(copy, bytes);
    return readPcapAsFarAsItGoes(copy).packets;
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
    // The summaries go to standard output: the report lines to standard error.
    EXPECT_EQ(started.err, "listening on db (EN10MB), capture size 262144 bytes\n");
    EXPECT_EQ(started.out, "");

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
// output and the report lines on standard error; SIGINT ends the run with the
// live statistics and status 0.
TEST(CliLiveTest, NoOptionsCapturesTheDefaultDevice)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clidefault");
    NetNsReaper reaper(ns);
    NerlinProcess nerlin({}, ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
    const std::string head = nerlin.err().substr(0, nerlin.err().find("\nworker threads: "));
    EXPECT_EQ(head.rfind("listening on ", 0), 0u) << nerlin.err();
    EXPECT_NE(head.find(" ("), std::string::npos) << nerlin.err();
    EXPECT_EQ(head.size() - head.rfind("), capture size 262144 bytes"),
              std::string("), capture size 262144 bytes").size())
        << nerlin.err();
    nerlin.signal(SIGINT);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
    const std::string err = nerlin.err();
    EXPECT_GE(statistic(err, "packets were captured by the kernel"), 0) << err;
    EXPECT_GE(statistic(err, "packets were dropped by the driver"), 0) << err;
    EXPECT_GE(statistic(err, "packets were processed"), 0) << err;
    // Summaries only, if the namespace's loopback saw any traffic.
    EXPECT_EQ(nerlin.out().find("packets were"), std::string::npos) << nerlin.out();
    EXPECT_EQ(nerlin.out().find("listening on"), std::string::npos) << nerlin.out();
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

// A few packets of a live capture or a receiver, and then no traffic: every
// record reaches the pipe, FIFO or standard output that a reader waits on,
// while the run goes on (not only at its end, nor when more traffic comes).
// With -U a rotated capture file on disk gets each burst as well.
TEST(CliLiveTest, RecordsReachAWaitingReaderWhenTrafficStops)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clipipe");
    NetNsReaper reaper(ns);
    makeVethPair(ns, "pp0", "pp1", "10.79.0.1/24", "10.79.0.2/24");
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::string rotated = dir.file("rotated.pcap");

    std::vector<FrameBytes> wire, mirrored;
    makeERSPANTraffic(3, wire, mirrored);
    std::vector<FrameBytes> datagrams, carried;
    for (size_t i = 0; i < 3; ++i) {
        const FrameBytes inner = makeFrame(i, 70 + i * 9);
        datagrams.push_back(buildHPERMPayload(400, 3, inner));
        carried.push_back(insertTag(inner, 3, 400));
    }

    enum class Source { Live, Receiver };
    enum class Reader { StandardOutput, Fifo, File };
    struct Case
    {
        const char* name;
        Source source;
        std::vector<std::string> output;
        Reader reader;
        bool text;
    };
    const std::vector<Case> cases = {
        {"live, -w - into a pipe", Source::Live, {"-w", "-"}, Reader::StandardOutput, false},
        {"live, -w FIFO", Source::Live, {"-w", fifo}, Reader::Fifo, false},
        {"live, summaries into a pipe", Source::Live, {"-o", "-"}, Reader::StandardOutput, true},
        {"receiver, -w - into a pipe", Source::Receiver, {"-w", "-"}, Reader::StandardOutput,
         false},
        {"receiver, -w FIFO", Source::Receiver, {"-w", fifo}, Reader::Fifo, false},
        {"live, -U into rotated files", Source::Live, {"-U", "-w", rotated, "-C", "1MB"},
         Reader::File, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        if (c.source == Source::Live)
            args = {"-i", "pp1", "--erspan"};
        else
            args = {"-H", "7932"};
        args.insert(args.end(), c.output.begin(), c.output.end());
        if (c.source == Source::Live)
            args.insert(args.end(), {"ip", "proto", "47"});

        int ends[2] = {-1, -1};
        int readEnd = -1;
        if (c.reader == Reader::StandardOutput) {
            // Only the test's end does not block: nerlin writes as to any pipe.
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
            ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0) << std::strerror(errno);
            readEnd = ends[0];
        } else if (c.reader == Reader::Fifo) {
            // Open before nerlin opens it for writing, which then does not wait.
            readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(readEnd, 0) << std::strerror(errno);
        }
        StreamReader reader(c.reader == Reader::File ? -1 : readEnd);
        NerlinProcess nerlin(args, ns.name(), ends[1]);
        if (ends[1] >= 0)
            close(ends[1]);

        // A capture stream starts with its file header; report lines tell the
        // rest. Either way every device and socket is open by then.
        if (c.text || c.reader == Reader::File) {
            ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
        } else {
            ASSERT_TRUE(waitFor([&] { return reader.bytes().size() >= 24 || nerlin.ended(); }))
                << nerlin.err();
            ASSERT_FALSE(nerlin.ended()) << nerlin.err();
        }

        const std::vector<FrameBytes>& expected =
            c.source == Source::Live ? mirrored : carried;
        if (c.source == Source::Live)
            RawSender(ns, "pp0").send(wire);
        else
            sendLoopbackDatagrams(ns, 7932, datagrams);

        // Bounded: records held back would come only with more traffic, or
        // at the end of the run.
        std::vector<Packet> records;
        size_t lines = 0;
        const bool arrived = waitFor(
            [&] {
                if (c.text) {
                    const std::string& text = reader.bytes();
                    lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
                    return lines >= expected.size();
                }
                records = streamedRecords(
                    c.reader == Reader::File ? readFile(rotated) : reader.bytes(), dir);
                return records.size() >= expected.size();
            },
            20);
        EXPECT_TRUE(arrived) << records.size() << " records, " << lines << " lines";
        EXPECT_FALSE(nerlin.ended()) << nerlin.err();
        if (c.text) {
            EXPECT_EQ(lines, expected.size()) << reader.bytes();
            EXPECT_EQ(countOf(reader.bytes(), "worker threads:"), 0u) << reader.bytes();
        } else {
            ASSERT_EQ(records.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i)
                EXPECT_TRUE(records[i].bytes == expected[i]) << "record " << i;
        }

        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
        if (c.text) {
            // The report lines went to standard error, the summaries alone
            // into the pipe.
            EXPECT_EQ(statistic(nerlin.err(), "packets were processed"), 3) << nerlin.err();
            EXPECT_EQ(reader.bytes().find("packets were"), std::string::npos) << reader.bytes();
        }
    }
}

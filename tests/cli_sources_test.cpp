// The capture sources through the program: the HP ERM destination host
// given datagrams too long, too short and more than its socket holds; a
// pipe whose writer dies inside a record as the run is stopped; posted
// capture of a device that carries no traffic.

#include "cli-process.hpp"
#include "encap-frames.hpp"
#include "load-traffic.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace NerlinTest;

namespace
{
constexpr uint16_t HP_ERM_PORT = 7932;

void waitUntilCapturing(NerlinProcess& nerlin)
{
    ASSERT_TRUE(waitFor([&] {
        return nerlin.out().find("worker threads:") != std::string::npos || nerlin.ended();
    })) << nerlin.err();
    ASSERT_FALSE(nerlin.ended()) << nerlin.out() << nerlin.err();
}

/// Sends each payload as one datagram from inside the namespace to
/// 127.0.0.1:port, in order.
void sendDatagrams(const NetNs& ns, uint16_t port, const std::vector<FrameBytes>& payloads)
{
    size_t next = 0;
    const size_t sent = floodUDP(
        ns, port, [&](uint32_t) { return payloads[next++]; }, payloads.size());
    ASSERT_EQ(sent, payloads.size());
}

// --- The HP ERM destination host ---------------------------------------------

TEST(CliHPERMReceiver, AJumboFrameKeepsItsLengthAndShortDatagramsAreOnlyCounted)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clihp");
    NetNsProcessReaper reaper(ns);
    TempDir dir;
    const std::string output = dir.file("frames.pcap");
    NerlinProcess nerlin({"-H", std::to_string(HP_ERM_PORT), "-w", output, "--disable-vlan-tag",
                          "--disable-memory-locking"},
                         ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));

    // A 9000-byte frame is more than the 8192 bytes the receiver keeps; the
    // shortest frame is a bare Ethernet header. Anything shorter than the
    // HP ERM header and an Ethernet header holds no frame.
    const FrameBytes jumbo = makeFrame(1, 9000), smallest = makeFrame(2, 14),
                     usual = makeFrame(3, 60);
    const FrameBytes whole = buildHPERMPayload(5, 1, usual);
    ASSERT_NO_FATAL_FAILURE(sendDatagrams(
        ns, HP_ERM_PORT,
        {FrameBytes(whole.begin(), whole.begin() + 1), buildHPERMPayload(5, 1, jumbo),
         FrameBytes(whole.begin(), whole.begin() + 13), buildHPERMPayload(5, 1, smallest),
         FrameBytes(whole.begin(), whole.begin() + 25), whole}));
    EXPECT_TRUE(waitFor([&] { return udpReceiveQueue(ns, HP_ERM_PORT) == 0; }));
    nerlin.signal(SIGINT);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();

    const std::vector<Packet> frames = readPcap(output);
    ASSERT_EQ(frames.size(), 3u) << nerlin.out();
    EXPECT_EQ(frames[0].bytes, FrameBytes(jumbo.begin(), jumbo.begin() + 8192 - 12));
    EXPECT_EQ(frames[0].originalLength, 9000u);
    EXPECT_EQ(frames[1].bytes, smallest);
    EXPECT_EQ(frames[1].originalLength, 14u);
    EXPECT_EQ(frames[2].bytes, usual);
    EXPECT_EQ(statistic(nerlin.out(), "packets were captured by the application"), 6);
    EXPECT_EQ(statistic(nerlin.out(), "datagrams were too short for HP ERM"), 3);
    EXPECT_EQ(statistic(nerlin.out(), "packets were processed"), 3);
}

/// Whether the process is stopped (state T in /proc/<pid>/stat).
bool isStopped(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name != std::string::npos && stat.size() > name + 2 && stat[name + 2] == 'T';
}

TEST(CliHPERMReceiver, TheKernelLineShowsWhatTheSocketDropped)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clihpdrop");
    NetNsProcessReaper reaper(ns);
    NerlinProcess nerlin({"-H", std::to_string(HP_ERM_PORT), "-o", "/dev/null",
                          "--disable-memory-locking"},
                         ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));

    // While the program is stopped nothing reads the socket: a flood of
    // more bytes than its queue can hold makes the kernel drop the rest.
    nerlin.signal(SIGSTOP);
    ASSERT_TRUE(waitFor([&] { return isStopped(nerlin.pid()); }));
    const size_t limit = std::stoul(readFile("/proc/sys/net/core/rmem_max"));
    const size_t queue = 2 * std::min<size_t>(limit, 4 << 20); // the receiver asks for 4 MiB
    const FrameBytes payload = buildHPERMPayload(1, 1, makeFrame(1, 1400 - 12));
    const size_t flood = queue / payload.size() + 1000;
    const size_t sent = floodUDP(
        ns, HP_ERM_PORT, [&](uint32_t) { return payload; }, flood);
    const long dropped = udpSocketDrops(ns, HP_ERM_PORT);
    nerlin.signal(SIGCONT);
    ASSERT_GT(dropped, 0) << "the kernel dropped nothing of " << sent;

    EXPECT_TRUE(waitFor([&] { return udpReceiveQueue(ns, HP_ERM_PORT) == 0; }));
    nerlin.signal(SIGINT);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
    // The socket counts what the kernel could not queue on it, nothing that
    // the kernel captured or a driver dropped: those lines are left out.
    EXPECT_EQ(statistic(nerlin.out(), "packets were captured by the kernel"), -1) << nerlin.out();
    EXPECT_EQ(statistic(nerlin.out(), "packets were dropped by the kernel"), -1) << nerlin.out();
    EXPECT_EQ(statistic(nerlin.out(), "packets were dropped by the driver"), -1) << nerlin.out();
    EXPECT_EQ(statistic(nerlin.out(), "datagrams were dropped by the kernel on the receiving sockets"),
              dropped)
        << nerlin.out();
    const long captured = statistic(nerlin.out(), "packets were captured by the application");
    EXPECT_GT(captured, 0);
    EXPECT_LE(captured + dropped, long(sent));
}

// --- A pipe cut short as the run is stopped ---------------------------------------------

/// Opens the FIFO for writing once the program has opened it for reading;
/// -1 when it has not within the bound.
int openWriter(const std::string& fifo, NerlinProcess& nerlin)
{
    int fd = -1;
    waitFor([&] {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 || nerlin.ended();
    });
    if (fd >= 0)
        fcntl(fd, F_SETFL, 0);
    return fd;
}

TEST(CliPipeInput, ARecordCutShortAsTheRunIsStoppedEndsTheInput)
{
    enum class End
    {
        SignalThenWriterDies, // the writer keeps the pipe open until after the signal
        WriterDiesThenSignal, // Ctrl-C to the pipeline: the writer may go first
        WriterDiesAlone,      // no stop: the input is damaged
    };
    struct Case
    {
        const char* name;
        int linkType; // Ethernet is read by the program's own reader, raw IP by libpcap
        std::vector<std::string> options;
        End end;
    };
    const std::vector<Case> cases = {
        {"ethernet, signal first", 1, {}, End::SignalThenWriterDies},
        {"ethernet, posted capture", 1, {"--capture-mode", "async"}, End::SignalThenWriterDies},
        {"ethernet, one thread", 1, {"--worker-threads", "1"}, End::SignalThenWriterDies},
        {"ethernet, writer first", 1, {}, End::WriterDiesThenSignal},
        {"raw IP, signal first", 12, {}, End::SignalThenWriterDies},
        {"raw IP, posted capture", 12, {"--capture-mode", "async"}, End::SignalThenWriterDies},
        {"raw IP, writer first", 12, {}, End::WriterDiesThenSignal},
        {"ethernet, no signal", 1, {}, End::WriterDiesAlone},
        {"raw IP, no signal", 12, {}, End::WriterDiesAlone},
    };
    std::signal(SIGPIPE, SIG_IGN); // a program that ended early must not kill the test
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<Packet> packets;
        for (size_t i = 0; i < 6; ++i)
            packets.push_back({uint32_t(1700000000 + i), uint32_t(i), 0, makeFrame(i, 100 + i)});
        writePcap(dir.file("all.pcap"), packets, c.linkType);
        const std::string whole = readFile(dir.file("all.pcap"));
        // Five whole records, then the header and half the bytes of the sixth.
        const std::string cut = whole.substr(0, whole.size() - packets.back().bytes.size() / 2);
        packets.pop_back();

        const std::string fifo = dir.file("in.fifo"), output = dir.file("out.pcap");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        std::vector<std::string> args = {"-r", fifo, "-w", output, "--disable-memory-locking"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        NerlinProcess nerlin(args);
        const int writer = openWriter(fifo, nerlin);
        ASSERT_GE(writer, 0) << nerlin.err();
        ASSERT_EQ(write(writer, cut.data(), cut.size()), ssize_t(cut.size()));
        // Everything written has been read: the program waits for the rest
        // of the sixth record.
        EXPECT_TRUE(waitFor([&] {
            int queued = -1;
            return (ioctl(writer, FIONREAD, &queued) == 0 && queued == 0) || nerlin.ended();
        }));
        switch (c.end) {
        case End::SignalThenWriterDies:
            nerlin.signal(SIGINT);
            ASSERT_TRUE(waitFor([&] { return nerlin.ended(); })) << nerlin.err();
            close(writer);
            break;
        case End::WriterDiesThenSignal:
            close(writer);
            nerlin.signal(SIGINT);
            break;
        case End::WriterDiesAlone:
            close(writer);
            break;
        }
        const int status = nerlin.wait();
        if (c.end == End::WriterDiesAlone) {
            EXPECT_EQ(status, 1);
            EXPECT_NE(nerlin.err().find("truncated dump file"), std::string::npos)
                << nerlin.err();
        } else {
            EXPECT_EQ(status, 0) << nerlin.err();
            EXPECT_EQ(nerlin.err(), "");
            EXPECT_EQ(statistic(nerlin.out(), "packets were captured by the application"), 5)
                << nerlin.out();
            EXPECT_EQ(statistic(nerlin.out(), "packets were processed"), 5) << nerlin.out();
        }
        // Every whole record is in the output, either way.
        int linkType = 0;
        const std::vector<Packet> written = readPcap(output, &linkType);
        ASSERT_EQ(written.size(), packets.size());
        for (size_t i = 0; i < packets.size(); ++i)
            EXPECT_EQ(written[i].bytes, packets[i].bytes) << "record " << i;
    }
}

// --- Posted capture of an idle device -----------------------------------------------

double cpuSecondsOfChildren()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(CliLiveCapture, PostedCaptureOfAnIdleDeviceWaitsWithoutSpinning)
{
    // A capture that polled the device through the service's queue used a
    // core or more for every thread while nothing came. The figure is the
    // CPU time the whole run consumed, start-up included, against a bound
    // far above a waiting program and far below a spinning one.
    NERLIN_REQUIRE_ROOT();
    struct Case
    {
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"counting, several threads", {"--capture-mode", "async", "-D"}},
        {"counting, one thread", {"--worker-threads", "1", "-D"}},
        {"text output", {"--capture-mode", "async", "-o", "/dev/null"}},
    };
    constexpr double IDLE_SECONDS = 2;
    constexpr double CPU_BOUND = 0.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetNs ns("cliidle");
        NetNsProcessReaper reaper(ns);
        ns.exec("ip link set lo up");
        std::vector<std::string> args = {"-i", "lo", "--disable-memory-locking"};
        args.insert(args.end(), c.options.begin(), c.options.end());

        const double before = cpuSecondsOfChildren();
        NerlinProcess nerlin(args, ns.name());
        ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
        std::this_thread::sleep_for(std::chrono::duration<double>(IDLE_SECONDS));
        ASSERT_FALSE(nerlin.ended()) << nerlin.err();
        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
        const double used = cpuSecondsOfChildren() - before;
        std::cout << "[ cpu      ] " << c.name << ": " << used << " s" << std::endl;
        EXPECT_LT(used, CPU_BOUND) << used << " CPU seconds in " << IDLE_SECONDS << " s idle";
        EXPECT_EQ(statistic(nerlin.out(), "packets were captured by the application"), 0);
    }
}
} // namespace

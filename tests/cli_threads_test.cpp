// Receive and capture threads through the program, in network namespaces
// made here: with several rings every datagram and frame of many senders is
// written once, each sender's in its order, the counts add up, the session
// table is the one a single thread makes, the fragments of a datagram are
// rebuilt, and a stop under load leaves a valid file of exactly the records
// counted as processed.

#include "cli-process.hpp"
#include "live-traffic.hpp"
#include "load-traffic.hpp"
#include "pcapng-blocks.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NerlinTest;

namespace
{
constexpr size_t SENDERS = 24;
constexpr size_t PER_SENDER = 60;

/// The mirrored frame number `seq` of sender `sender`: its index, readable
/// back from the frame, is sender * 100000 + seq.
FrameBytes innerFrame(size_t sender, size_t seq, size_t length = 0)
{
    return makeFrame(sender * 100000 + seq, length ? length : 64 + (seq * 37) % 900);
}

size_t indexOf(const FrameBytes& frame)
{
    return size_t{frame.at(14)} << 24 | size_t{frame.at(15)} << 16 | size_t{frame.at(16)} << 8 |
           frame.at(17);
}

/// Checks that `frames` holds each sender's frames 0 to PER_SENDER - 1 once,
/// each sender's in order, and nothing else.
void expectEverySendersFramesOnceInOrder(const std::vector<Packet>& packets)
{
    std::map<size_t, size_t> next;
    size_t wrong = 0;
    for (const Packet& packet : packets) {
        const size_t index = indexOf(packet.bytes);
        const size_t sender = index / 100000;
        const size_t seq = index % 100000;
        if ((sender >= SENDERS || seq != next[sender] ||
             packet.bytes != innerFrame(sender, seq, packet.bytes.size())) &&
            wrong++ < 5)
            ADD_FAILURE() << "frame " << seq << " of sender " << sender << " where "
                          << next[sender] << " was due";
        next[sender] = seq + 1;
    }
    EXPECT_EQ(wrong, 0u);
    for (size_t sender = 0; sender < SENDERS; ++sender)
        EXPECT_EQ(next[sender], PER_SENDER) << "sender " << sender;
    EXPECT_EQ(packets.size(), SENDERS * PER_SENDER);
}

/// The session table at the end of the report.
std::string sessionTableOf(const std::string& out)
{
    const size_t at = out.find("\nsession ");
    return at == std::string::npos ? std::string() : out.substr(at + 1);
}

/// Sends every sender's VXLAN datagrams to port 4789 of the namespace's
/// loopback, each sender from a socket of its own (its own flow, VNI
/// 100 + sender % sessions), round by round; between rounds it waits until
/// the receivers have emptied their sockets, so that none overflows.
void sendVXLANRounds(const NetNs& ns, size_t sessions = SENDERS)
{
    runInNetNs(ns, [&] {
        std::vector<int> sockets;
        for (size_t sender = 0; sender < SENDERS; ++sender) {
            sockets.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
            ASSERT_GE(sockets.back(), 0) << std::strerror(errno);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(4789);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (size_t seq = 0; seq < PER_SENDER; ++seq) {
            for (size_t sender = 0; sender < SENDERS; ++sender) {
                VXLANLayout layout;
                layout.vni = static_cast<uint32_t>(100 + sender % sessions);
                const FrameBytes payload = buildVXLANPayload(layout, innerFrame(sender, seq));
                ASSERT_EQ(::sendto(sockets[sender], payload.data(), payload.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof to),
                          static_cast<ssize_t>(payload.size()))
                    << std::strerror(errno);
            }
            if (seq % 10 == 9) {
                ASSERT_TRUE(waitFor([&] { return udpReceiveQueue(ns, 4789) == 0; }));
            }
        }
        for (int fd : sockets)
            ::close(fd);
    });
}

// Four receive threads against one: every datagram of every sender once,
// each sender's in order, the counts exact and summed over the threads,
// and the same session table.
TEST(CliThreadsTest, ReceiveThreadsWriteEverySendersDatagramsOnceInOrder)
{
    NERLIN_REQUIRE_ROOT();
    std::string tables[2];
    const size_t threadCounts[] = {1, 4};
    for (size_t run = 0; run < 2; ++run) {
        const size_t threads = threadCounts[run];
        SCOPED_TRACE(std::to_string(threads) + " receive threads");
        NetNs ns("clirecv");
        NetNsReaper reaper(ns);
        ns.exec("ip link set lo up");
        TempDir dir;
        const std::string file = dir.file("received.pcap");
        NerlinProcess nerlin({"--listen", "vxlan", "--receive-threads", std::to_string(threads),
                              "--sessions", "-w", file},
                             ns.name());
        ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
        if (threads > 1) {
            EXPECT_NE(nerlin.out().find("listening on port 4789 (vxlan), 4 receive threads\n"),
                      std::string::npos)
                << nerlin.out();
        }
        ASSERT_NO_FATAL_FAILURE(sendVXLANRounds(ns));
        ASSERT_TRUE(waitFor([&] { return udpReceiveQueue(ns, 4789) == 0; }));
        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();

        const std::string out = nerlin.out();
        expectEverySendersFramesOnceInOrder(readPcap(file));
        const long total = long(SENDERS * PER_SENDER);
        EXPECT_EQ(statistic(out, "packets were captured by the application"), total) << out;
        EXPECT_EQ(statistic(out, "datagrams were dropped by the kernel on the receiving sockets"),
                  0)
            << out;
        EXPECT_EQ(statistic(out, "packets were processed"), total) << out;
        if (threads > 1) {
            long summed = 0;
            for (size_t i = 1; i <= threads; ++i) {
                const std::string label = "receive thread " + std::to_string(i) + ": ";
                const size_t at = out.find("\n" + label);
                ASSERT_NE(at, std::string::npos) << out;
                summed += std::stol(out.substr(at + 1 + label.size()));
            }
            EXPECT_EQ(summed, total) << out;
        }
        tables[run] = sessionTableOf(out);
    }
    EXPECT_FALSE(tables[0].empty());
    EXPECT_EQ(tables[1], tables[0]);
}

// Four capture handles of one fanout group on a veth: every mirrored frame
// of every flow once, each flow's in order; a datagram sent in fragments
// comes out whole; the session table is the one handle's.
TEST(CliThreadsTest, CaptureThreadsWriteEveryFlowsFramesOnceInOrder)
{
    NERLIN_REQUIRE_ROOT();
    // Each sender a flow of its own: its own source address and port.
    std::vector<FrameBytes> wire;
    for (size_t seq = 0; seq < PER_SENDER; ++seq) {
        for (size_t sender = 0; sender < SENDERS; ++sender) {
            VXLANLayout layout;
            layout.vni = static_cast<uint32_t>(100 + sender);
            layout.sourcePort = static_cast<uint16_t>(40000 + sender);
            layout.outer.srcIPv4 = {{198, 51, 100, static_cast<uint8_t>(1 + sender)}};
            // Sender 0's frame 30 is too long for the link: sent in fragments.
            const bool fragmented = sender == 0 && seq == 30;
            const FrameBytes frame =
                buildVXLAN(layout, innerFrame(sender, seq, fragmented ? 2800 : 0));
            if (!fragmented) {
                wire.push_back(frame);
                continue;
            }
            for (const FrameBytes& fragment : fragmentFrame(frame, 1400))
                wire.push_back(fragment);
        }
    }

    std::string tables[2];
    const size_t threadCounts[] = {1, 4};
    for (size_t run = 0; run < 2; ++run) {
        const size_t threads = threadCounts[run];
        SCOPED_TRACE(std::to_string(threads) + " capture threads");
        NetNs ns("clicapt");
        NetNsReaper reaper(ns);
        // No address, as on a SPAN port, and no IPv6: the kernel sends
        // nothing of its own there, so every frame written is the test's.
        ns.exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
        makeVethPair(ns, "cap0", "cap1");
        TempDir dir;
        const std::string file = dir.file("captured.pcap");
        NerlinProcess nerlin({"-i", "cap1", "--capture-threads", std::to_string(threads),
                              "--decap", "vxlan", "--sessions", "-w", file, "-U"},
                             ns.name());
        ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
        RawSender(ns, "cap0").send(wire);
        ASSERT_TRUE(waitFor([&] {
            return readPcapAsFarAsItGoes(file).packets.size() >= SENDERS * PER_SENDER;
        })) << readPcapAsFarAsItGoes(file).packets.size() << " frames in the file";
        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();

        const std::string out = nerlin.out();
        expectEverySendersFramesOnceInOrder(readPcap(file));
        EXPECT_EQ(statistic(out, "packets were dropped by the kernel"), 0) << out;
        EXPECT_EQ(statistic(out, "packets were dropped due to buffer overflow"), 0) << out;
        EXPECT_EQ(statistic(out, "packets were processed"), long(SENDERS * PER_SENDER)) << out;
        tables[run] = sessionTableOf(out);
    }
    EXPECT_FALSE(tables[0].empty());
    EXPECT_EQ(tables[1], tables[0]);
}

// -F pcapng with four receive or capture threads, two senders (two flows,
// which the kernel may give to different threads) in each session: every
// frame once, each sender's in order, on the interface of its session, one
// interface per session; each interface holds the frames of the merged
// session table and its statistics say so, the capture's the packets
// captured by every thread. A rotated series holds the same, file by file.
TEST(CliThreadsTest, APcapngFileOfSeveralThreadsHasEveryFrameOnItsSessionsInterface)
{
    NERLIN_REQUIRE_ROOT();
    constexpr size_t SESSIONS = SENDERS / 2;
    constexpr uint16_t ISB_IFRECV = 4;
    struct Case
    {
        const char* name;
        bool receives;
        std::vector<std::string> rotation;
    };
    const Case cases[] = {
        {"receive threads", true, {}},
        {"receive threads, rotated", true, {"-C", "100KB"}},
        {"capture threads", false, {}},
    };
    // The captured frames: sender s sends from 198.51.100.(1 + s % SESSIONS)
    // with VNI 100 + s % SESSIONS, each from a port of its own.
    std::vector<FrameBytes> wire;
    for (size_t seq = 0; seq < PER_SENDER; ++seq) {
        for (size_t sender = 0; sender < SENDERS; ++sender) {
            VXLANLayout layout;
            layout.vni = static_cast<uint32_t>(100 + sender % SESSIONS);
            layout.sourcePort = static_cast<uint16_t>(40000 + sender);
            layout.outer.srcIPv4 = {{198, 51, 100, static_cast<uint8_t>(1 + sender % SESSIONS)}};
            wire.push_back(buildVXLAN(layout, innerFrame(sender, seq)));
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetNs ns("clingthr");
        NetNsReaper reaper(ns);
        TempDir dir;
        const std::string file = dir.file("sessions.pcapng");
        std::vector<std::string> args;
        if (c.receives) {
            ns.exec("ip link set lo up");
            args = {"--listen", "vxlan", "--receive-threads", "4"};
        } else {
            makeVethPair(ns, "cap0", "cap1", "10.84.0.1/24", "10.84.0.2/24");
            args = {"-i", "cap1", "--capture-threads", "4", "--decap", "vxlan", "-U"};
        }
        args.insert(args.end(), {"--sessions", "-F", "pcapng", "-w", file});
        args.insert(args.end(), c.rotation.begin(), c.rotation.end());
        if (!c.receives)
            args.insert(args.end(), {"udp", "port", "4789"});
        NerlinProcess nerlin(args, ns.name());
        ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
        if (c.receives) {
            ASSERT_NO_FATAL_FAILURE(sendVXLANRounds(ns, SESSIONS));
            ASSERT_TRUE(waitFor([&] { return udpReceiveQueue(ns, 4789) == 0; }));
        } else {
            RawSender(ns, "cap0").send(wire);
            ASSERT_TRUE(waitFor([&] {
                return readPcapAsFarAsItGoes(file).packets.size() >= SENDERS * PER_SENDER;
            })) << readPcapAsFarAsItGoes(file).packets.size() << " frames in the file";
        }
        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
        const std::string out = nerlin.out();

        std::vector<std::string> files = {file};
        while (runShell("test -e " + shellQuote(file + std::to_string(files.size()))).status == 0)
            files.push_back(file + std::to_string(files.size()));
        EXPECT_EQ(files.size() > 3, !c.rotation.empty()) << files.size() << " files";
        std::vector<Packet> packets;
        std::map<std::string, long> perInterface;
        PcapngContent last;
        size_t wrong = 0;
        for (const std::string& path : files) {
            SCOPED_TRACE(path);
            const std::vector<Packet> read = readPcap(path);
            const std::vector<std::string> names = tsharkInterfaces(path);
            ASSERT_EQ(names.size(), read.size());
            for (size_t i = 0; i < read.size(); ++i) {
                const size_t session = indexOf(read[i].bytes) / 100000 % SESSIONS;
                const std::string address =
                    c.receives ? "127.0.0.1" : "198.51.100." + std::to_string(1 + session);
                const std::string name =
                    "vxlan " + address + " vni " + std::to_string(100 + session);
                if (names[i] != name && wrong++ < 5)
                    ADD_FAILURE() << "a frame of " << name << " on \"" << names[i] << "\"";
                ++perInterface[names[i]];
            }
            packets.insert(packets.end(), read.begin(), read.end());
            last = readPcapngContent(path);
            EXPECT_EQ(last.statistics.size(), last.interfaces.size());
        }
        EXPECT_EQ(wrong, 0u);
        expectEverySendersFramesOnceInOrder(packets);
        const std::map<std::string, long> table = tablePackets(out);
        EXPECT_EQ(table.size(), SESSIONS) << out;
        EXPECT_EQ(perInterface, table) << out;

        // The capture's interface and one for each session, at the end of
        // the last file the counts of the whole run.
        EXPECT_EQ(last.interfaces.size(), 1 + SESSIONS);
        EXPECT_EQ(std::set<std::string>(last.interfaces.begin(), last.interfaces.end()).size(),
                  last.interfaces.size());
        for (const auto& statistics : last.statistics) {
            const std::string& name = last.interfaces.at(statistics.first);
            SCOPED_TRACE(name);
            const long received = long(optionValue(statistics.second, ISB_IFRECV));
            if (statistics.first == 0)
                EXPECT_EQ(received, statistic(out, "packets were captured by the application"));
            else
                EXPECT_EQ(received, table.count(name) ? table.at(name) : -1);
        }
    }
}

// SIGINT while senders flood four receive threads: the run ends with
// status 0, and the file is whole and holds exactly the records counted as
// processed.
TEST(CliThreadsTest, AStopUnderLoadLeavesAValidFileOfEveryProcessedRecord)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("cliflood");
    NetNsReaper reaper(ns);
    ns.exec("ip link set lo up");
    TempDir dir;
    const std::string file = dir.file("flood.pcap");
    NerlinProcess nerlin({"--listen", "vxlan", "--receive-threads", "4", "-w", file},
                         ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));

    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::thread flood([&] {
        runInNetNs(ns, [&] {
            std::vector<int> sockets;
            for (size_t sender = 0; sender < 8; ++sender)
                sockets.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(4789);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Bounded: at most a million datagrams.
            for (size_t seq = 0; seq < 1000000 && !stop; ++seq) {
                const size_t sender = seq % sockets.size();
                const FrameBytes payload =
                    buildVXLANPayload(VXLANLayout(), innerFrame(sender, seq / sockets.size()));
                if (::sendto(sockets[sender], payload.data(), payload.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
                    ++sent;
            }
            for (int fd : sockets)
                ::close(fd);
        });
    });
    ASSERT_TRUE(waitFor([&] { return sent > 20000; }));
    nerlin.signal(SIGINT);
    const int status = nerlin.wait();
    stop = true;
    flood.join();
    ASSERT_EQ(status, 0) << nerlin.err();

    const PcapReading reading = readPcapAsFarAsItGoes(file);
    ASSERT_TRUE(reading.opened);
    EXPECT_EQ(reading.error, "") << "the file is damaged";
    const long processed = statistic(nerlin.out(), "packets were processed");
    EXPECT_GT(processed, 0) << nerlin.out();
    EXPECT_EQ(long(reading.packets.size()), processed) << nerlin.out();
}
} // namespace

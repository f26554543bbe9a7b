// --sessions through the program: a capture with known sequence gaps gives
// exactly those counts per session, in every capture mode and burst size;
// the output is what it is without the option; the cap of 1000 sessions;
// the senders of the HP ERM destination host; only what came out is
// counted; and a live capture on a veth pair in a namespace made here.

#include "cli-process.hpp"
#include "live-traffic.hpp"
#include "encap-frames.hpp"
#include "session-traffic.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NerlinTest;

namespace
{
using Words = std::vector<std::string>;

const std::string TableHeader = "session  source";

/// The lines of the session table in `out`, each split into its words,
/// without the header; fails the test when there is no table.
std::vector<Words> sessionTable(const std::string& out)
{
    std::vector<Words> rows;
    std::istringstream lines(out);
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (!inTable) {
            if (line.rfind(TableHeader, 0) == 0) {
                inTable = true;
                std::istringstream words(line);
                Words header;
                for (std::string word; words >> word;)
                    header.push_back(word);
                EXPECT_EQ(header, (Words{"session", "source", "id", "packets", "bytes", "lost",
                                         "reordered", "repeated"}));
            }
            continue;
        }
        if (line.empty())
            break;
        std::istringstream words(line);
        Words row;
        for (std::string word; words >> word;)
            row.push_back(word);
        rows.push_back(row);
    }
    EXPECT_TRUE(inTable) << "no session table in:\n" << out;
    return rows;
}

std::vector<Packet> packetsOf(const std::vector<FrameBytes>& frames)
{
    std::vector<Packet> packets;
    for (size_t i = 0; i < frames.size(); ++i) {
        Packet packet;
        packet.seconds = 1700000000 + static_cast<uint32_t>(i / 1000);
        packet.microseconds = static_cast<uint32_t>(i % 1000);
        packet.bytes = frames[i];
        packets.push_back(packet);
    }
    return packets;
}

Words damagedRow(const SessionTraffic& traffic)
{
    return {traffic.erspan3 ? "erspan3" : "erspan2",
            traffic.sourceText(),
            std::to_string(traffic.session),
            std::to_string(traffic.sequence.size()),
            std::to_string(traffic.sequence.size() * SESSION_FRAME_BYTES),
            std::to_string(DAMAGED_LOST),
            "1",
            "1"};
}

/// Four ERSPAN sessions on the damaged path (IPv4 and IPv6 senders, types
/// II and III, one behind an outer tag, one across the wrap of the
/// numbers), in the order of the table.
std::vector<SessionTraffic> damagedSessions()
{
    std::vector<SessionTraffic> traffics(4);
    traffics[0].sequence = damagedSequence(1);
    traffics[1].erspan3 = true;
    traffics[1].session = 9;
    traffics[1].dot1q = true;
    traffics[1].sequence = damagedSequence(0xFFFFFFFFu - 60);
    traffics[2].ipv6 = true;
    traffics[2].sequence = damagedSequence(77);
    traffics[3].ipv6 = true;
    traffics[3].erspan3 = true;
    traffics[3].session = 900;
    traffics[3].sequence = damagedSequence(123456);
    return traffics;
}

// The capture holds the damaged sessions interleaved, a VXLAN, a Geneve and
// an HP ERM session and plain traffic; each run mode gives the same table.
TEST(CliSessions, ACaptureWithKnownGapsGivesExactlyThoseCounts)
{
    TempDir dir;
    const std::string capture = dir.file("sessions.pcap");
    const std::vector<SessionTraffic> traffics = damagedSessions();
    std::vector<FrameBytes> frames = interleaveSessions(traffics);
    const FrameBytes inner = makeFrame(3, 90, 0x88B5);
    OuterLayout other;
    other.srcIPv4 = {{198, 51, 100, 7}};
    for (size_t i = 0; i < 5; ++i) {
        VXLANLayout vxlan;
        vxlan.outer = other;
        vxlan.vni = 5000;
        GeneveLayout geneve;
        geneve.outer = other;
        geneve.vni = 6000;
        HPERMLayout erm;
        erm.outer = other;
        erm.vlan = 400;
        frames.insert(frames.begin() + static_cast<long>(i * 40), buildVXLAN(vxlan, inner));
        frames.insert(frames.begin() + static_cast<long>(i * 41), buildGeneve(geneve, inner));
        frames.insert(frames.begin() + static_cast<long>(i * 43), buildHPERM(erm, inner));
        frames.push_back(makeFrame(i, 70, 0x88B5));
    }
    writePcap(capture, packetsOf(frames));

    std::vector<Words> expected;
    for (const SessionTraffic& traffic : {traffics[0], traffics[1]})
        expected.push_back(damagedRow(traffic));
    expected.push_back({"hp-erm", "198.51.100.7", "400", "5", "450", "-", "-", "-"});
    expected.push_back({"vxlan", "198.51.100.7", "5000", "5", "450", "-", "-", "-"});
    expected.push_back({"geneve", "198.51.100.7", "6000", "5", "450", "-", "-", "-"});
    for (const SessionTraffic& traffic : {traffics[2], traffics[3]})
        expected.push_back(damagedRow(traffic));

    // The inner filter keeps the ERSPAN frames of VLAN 100 only: the other
    // sessions' frames never came out, and are not counted.
    std::vector<Words> filtered = expected;
    for (size_t row = 2; row < 5; ++row)
        filtered[row][3] = filtered[row][4] = "0";
    const std::vector<std::vector<std::string>> modes = {
        {},
        {"--worker-threads", "1"},
        {"--capture-mode", "async"},
        {"-B", "1"},
        {"-B", "1000", "--worker-threads", "8"},
        {"--inner-filter", "vlan 100"},
    };
    for (const std::vector<std::string>& mode : modes) {
        SCOPED_TRACE(mode.empty() ? "default" : mode[0] + " " + mode[1]);
        std::vector<std::string> args = {"-r", capture, "--decap", "all", "--sessions", "-D"};
        args.insert(args.end(), mode.begin(), mode.end());
        const RunResult run = runNerlin(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const bool filtering = !mode.empty() && mode[0] == "--inner-filter";
        EXPECT_EQ(sessionTable(run.out), filtering ? filtered : expected) << run.out;
        // The table comes after the statistics.
        EXPECT_LT(run.out.find("packets were processed"), run.out.find(TableHeader));
    }

    // --erspan takes off types I and II only: the sessions of type III and
    // of the UDP encapsulations are not among them.
    const RunResult erspan = runNerlin({"-r", capture, "--erspan", "--sessions", "-D"});
    ASSERT_EQ(erspan.status, 0) << erspan.err;
    EXPECT_EQ(sessionTable(erspan.out), (std::vector<Words>{expected[0], expected[5]}));

    // VXLAN on a port of its own, and HP ERM by --hp-erm.
    const RunResult ports =
        runNerlin({"-r", capture, "--hp-erm", "7932", "--decap", "vxlan:4789", "--sessions", "-D"});
    ASSERT_EQ(ports.status, 0) << ports.err;
    EXPECT_EQ(sessionTable(ports.out), (std::vector<Words>{expected[2], expected[3]}));
}

// The stage only counts: the same output, byte for byte, and no table
// without the option.
TEST(CliSessions, TheOutputIsTheSameWithAndWithoutTheOption)
{
    TempDir dir;
    const std::string capture = dir.file("sessions.pcap");
    writePcap(capture, packetsOf(interleaveSessions(damagedSessions())));
    const std::string plain = dir.file("plain.pcap"), counted = dir.file("counted.pcap");
    const RunResult without = runNerlin({"-r", capture, "--decap", "erspan", "-w", plain});
    const RunResult with =
        runNerlin({"-r", capture, "--decap", "erspan", "--sessions", "-w", counted});
    ASSERT_EQ(without.status, 0) << without.err;
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_TRUE(readFile(plain) == readFile(counted));
    EXPECT_EQ(without.out.find(TableHeader), std::string::npos) << without.out;
    EXPECT_EQ(sessionTable(with.out).size(), 4u);
    EXPECT_EQ(statistic(with.out, "packets were processed"),
              statistic(without.out, "packets were processed"));

    // With the capture on standard output there are no report lines, and
    // no table among the capture's bytes.
    const RunResult piped = runNerlin({"-r", capture, "--erspan", "--sessions", "-w", "-"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.find(TableHeader), std::string::npos);
}

// 1000 sessions in the table, the rest in "other".
TEST(CliSessions, BeyondAThousandSessionsTheRestIsOther)
{
    TempDir dir;
    const std::string capture = dir.file("many.pcap");
    std::vector<FrameBytes> frames;
    const FrameBytes inner = makeFrame(1, 60, 0x88B5);
    for (size_t i = 0; i < 1250; ++i) {
        VXLANLayout layout;
        layout.outer.srcIPv4 = {{10, 1, static_cast<unsigned char>(i / 250),
                                 static_cast<unsigned char>(i % 250)}};
        layout.vni = 42;
        frames.push_back(buildVXLAN(layout, inner));
    }
    writePcap(capture, packetsOf(frames));
    const RunResult run = runNerlin({"-r", capture, "--decap", "vxlan", "--sessions", "-D"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Words> rows = sessionTable(run.out);
    ASSERT_EQ(rows.size(), 1001u);
    EXPECT_EQ(rows.front()[1], "10.1.0.0");
    EXPECT_EQ(rows[999][1], "10.1.3.249");
    EXPECT_EQ(rows.back(), (Words{"other", "-", "-", "250", "15000", "-", "-", "-"}));
}

long receivedOn(const NetNs& ns, const std::string& device)
{
    const RunResult read =
        ns.exec("cat /sys/class/net/" + device + "/statistics/rx_packets", false);
    return read.status == 0 ? std::stol(read.out) : -1;
}

// Live: the damaged sessions sent onto one end of a veth pair by the
// program itself (a capture file injected), captured on the other end and
// decapsulated onto a second pair, whose far end counts what arrived.
TEST(CliSessions, LiveCaptureOnAVethPair)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clisess");
    NetNsReaper reaper(ns);
    // No traffic of the kernel's own on the pairs.
    ns.exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    // The capture filter and the injection need an IPv4 address on their
    // devices.
    makeVethPair(ns, "cap0", "cap1", "10.87.0.1/24", "10.87.0.2/24");
    makeVethPair(ns, "inj0", "inj1", "10.88.0.1/24", "10.88.0.2/24");
    TempDir dir;
    const std::string capture = dir.file("sessions.pcap");
    const std::vector<SessionTraffic> traffics = damagedSessions();
    const std::vector<FrameBytes> frames = interleaveSessions(traffics);
    writePcap(capture, packetsOf(frames));

    const long before = receivedOn(ns, "inj1");
    NerlinProcess nerlin({"-i", "cap1", "--decap", "erspan", "--sessions", "-I", "inj0", "ip",
                          "proto", "47", "or", "ip6", "proto", "47"},
                         ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
    const RunResult sent = runNerlin({"-r", capture, "-I", "cap0"}, ns.name());
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(waitFor([&] {
        return receivedOn(ns, "inj1") - before >= static_cast<long>(frames.size());
    })) << receivedOn(ns, "inj1") - before;

    nerlin.signal(SIGINT);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
    const std::string out = nerlin.out();
    EXPECT_EQ(statistic(out, "packets were captured by the application"),
              static_cast<long>(frames.size()))
        << out;
    std::vector<Words> expected;
    for (const SessionTraffic& traffic : traffics)
        expected.push_back(damagedRow(traffic));
    EXPECT_EQ(sessionTable(out), expected) << out;
}

long sum(const std::vector<Words>& rows, size_t column)
{
    long total = 0;
    for (const Words& row : rows)
        total += std::stol(row[column]);
    return total;
}

// The HP ERM destination host, through each of its receivers: the sessions
// are the senders and their VLANs, so that two switches are told apart; a
// datagram whose frame is too short to come out is in no session's count;
// the mirrored frames are written as without the option.
TEST(CliSessions, DestinationHostCountsTheSendersAndVLANsOfWhatCameOut)
{
    NERLIN_REQUIRE_ROOT();
    struct Case
    {
        std::vector<std::string> receive;
        const char* notOut; // the line that counts the datagram without a frame
    };
    const Case cases[] = {
        {{"-H", "7932"}, "datagrams were too short for HP ERM"},
        {{"--listen", "hp-erm"}, "datagrams were too short for HP ERM"},
        // Two kinds: the receiver of every encapsulation.
        {{"--listen", "hp-erm,vxlan"}, "datagrams did not decapsulate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.receive[0] + " " + c.receive[1]);
        NetNs ns("clisessh");
        NetNsReaper reaper(ns);
        TempDir dir;
        const std::string output = dir.file("frames.pcap");
        std::vector<std::string> args = c.receive;
        for (const char* word : {"--sessions", "-w"})
            args.push_back(word);
        args.push_back(output);
        NerlinProcess nerlin(args, ns.name());
        ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
        std::vector<FrameBytes> frames;
        std::vector<FrameBytes> first, second;
        for (size_t i = 0; i < 30; ++i) {
            const uint16_t vlan = i % 3 == 0 ? 401 : 400;
            const FrameBytes inner = makeFrame(i, 100);
            (i < 20 ? first : second).push_back(buildHPERMPayload(vlan, 3, inner));
            frames.push_back(insertTag(inner, 3, vlan));
        }
        // A frame of 10 bytes holds no Ethernet header: nothing comes out.
        second.push_back(buildHPERMPayload(400, 3, FrameBytes(10, 0xAB)));
        sendFrom(ns, "127.0.0.1", 7932, first);
        sendFrom(ns, "127.0.0.2", 7932, second);
        ASSERT_TRUE(waitFor([&] {
            const RunResult queue =
                ns.exec("cat /proc/net/udp | awk '$2 ~ /:1EFC$/ {print $5}'", false);
            return queue.out == "00000000:00000000\n";
        }));
        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
        const std::string out = nerlin.out();
        const std::vector<Words> table = sessionTable(out);
        EXPECT_EQ(table, (std::vector<Words>{{"hp-erm", "127.0.0.1", "400", "13", "1300", "-", "-", "-"},
                                             {"hp-erm", "127.0.0.1", "401", "7", "700", "-", "-", "-"},
                                             {"hp-erm", "127.0.0.2", "400", "7", "700", "-", "-", "-"},
                                             {"hp-erm", "127.0.0.2", "401", "3", "300", "-", "-", "-"}}))
            << out;
        EXPECT_EQ(statistic(out, "packets were captured by the application"), 31) << out;
        EXPECT_EQ(statistic(out, "packets were processed"), 30) << out;
        EXPECT_EQ(sum(table, 3), 30) << out;
        EXPECT_EQ(statistic(out, c.notOut), 1) << out;
        const std::vector<Packet> written = readPcap(output);
        ASSERT_EQ(written.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_TRUE(written[i].bytes == frames[i]) << "frame " << i;
    }
}

// What did not decapsulate passes a capture file's run unchanged, but its
// session has it in none of its counts: an ERSPAN II packet with an 8-byte
// frame, an HP ERM datagram with a 10-byte frame. The sequence number still
// arrived. The table's totals never exceed the packets processed.
TEST(CliSessions, WhatDidNotDecapsulateIsInNoSessionsCount)
{
    TempDir dir;
    const std::string capture = dir.file("short.pcap");
    std::vector<FrameBytes> frames;
    ERSPANLayout erspan;
    for (uint32_t i = 0; i < 4; ++i) {
        erspan.sequence = 10 + i;
        frames.push_back(buildERSPAN(erspan, i == 2 ? FrameBytes(8, 0xAB) : makeFrame(i, 60)));
    }
    HPERMLayout erm;
    erm.outer.srcIPv4 = {{198, 51, 100, 7}};
    erm.vlan = 400;
    frames.push_back(buildHPERM(erm, FrameBytes(10, 0xAB)));
    frames.push_back(buildHPERM(erm, makeFrame(9, 80)));
    erm.vlan = 401;
    frames.push_back(buildHPERM(erm, FrameBytes(10, 0xAB)));
    writePcap(capture, packetsOf(frames));

    const RunResult run = runNerlin({"-r", capture, "--decap", "all", "--sessions", "-D"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Words> table = sessionTable(run.out);
    EXPECT_EQ(table, (std::vector<Words>{{"erspan2", "192.0.2.1", "7", "3", "180", "0", "0", "0"},
                                         {"hp-erm", "198.51.100.7", "400", "1", "80", "-", "-", "-"},
                                         {"hp-erm", "198.51.100.7", "401", "0", "0", "-", "-", "-"}}))
        << run.out;
    EXPECT_LE(sum(table, 3), statistic(run.out, "packets were processed")) << run.out;
}
} // namespace

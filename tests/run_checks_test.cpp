// A run that cannot go on fails before it writes anything: an output that is
// the input, option values checked only after the outputs existed, a ring too
// small for one record, HP ERM ports out of range, TAP and injection outputs
// for frames that are not Ethernet, and standard output that cannot be
// written.

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <nerlin/common-buffer.hpp>

#include <pcap/pcap.h>

#include <unistd.h>

#include <algorithm>

using namespace NerlinTest;

namespace
{
/// The text of nerlin's own message behind "nerlin:" and its location
/// prefix, or the whole error output when it has no such form.
std::string ownMessage(const std::string& err)
{
    const std::string marker = ".cpp:";
    const size_t file = err.find(marker);
    if (err.rfind("nerlin:src/", 0) != 0 || file == std::string::npos)
        return err;
    const size_t text = err.find(": ", file + marker.size());
    if (text == std::string::npos)
        return err;
    std::string message = err.substr(text + 2);
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    return message;
}

class RunChecksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::vector<Packet> packets;
        for (size_t i = 0; i < 20; ++i) {
            Packet packet;
            packet.seconds = static_cast<uint32_t>(1700000000 + i);
            packet.bytes = makeFrame(i, 200 + 10 * i);
            packets.push_back(packet);
        }
        m_Packets = packets;
        writePcap(input(), packets);
        writePcap(keep(), {packets.front()});
        m_Input = readFile(input());
        m_Keep = readFile(keep());
        ASSERT_EQ(symlink(input().c_str(), m_Dir.file("link.pcap").c_str()), 0);
    }

    std::string input() const { return m_Dir.file("in.pcap"); }
    std::string keep() const { return m_Dir.file("keep.pcap"); }

    TempDir m_Dir;
    std::vector<Packet> m_Packets;
    std::string m_Input;
    std::string m_Keep;
};
} // namespace

// Each refusal ends with status 1 and its message, and neither the input nor
// an existing capture file named as the output has lost a byte.
TEST_F(RunChecksTest, RefusalsComeBeforeAnyOutputIsOpened)
{
    struct Case
    {
        const char* title;
        std::vector<std::string> args;
        std::string message;
        std::string stdinPath = "";
    };
    const std::string same = "could not write to ";
    const std::vector<Case> cases = {
        {"output onto the input", {"-r", input(), "--erspan", "-w", input()},
         same + input() + ": it is the input file"},
        {"through another path", {"-r", input(), "-w", m_Dir.path() + "/./in.pcap"},
         same + m_Dir.path() + "/./in.pcap: it is the input file"},
        {"through a symbolic link", {"-r", input(), "-w", m_Dir.file("link.pcap")},
         same + m_Dir.file("link.pcap") + ": it is the input file"},
        {"text output onto the input", {"-r", input(), "-o", input()},
         same + input() + ": it is the input file"},
        {"standard input is the output file", {"-r", "-", "-w", input()},
         same + input() + ": it is the input file", input()},
        {"a CPU number that is a word", {"-r", input(), "-w", keep(), "--thread-pinning", "same"},
         "unknown type of thread pinning"},
        {"a capture mode in capitals", {"-r", input(), "-w", keep(), "--capture-mode", "Sync"},
         "unknown capturing mode"},
        {"sync on one thread",
         {"-r", input(), "-w", keep(), "--worker-threads", "1", "--capture-mode", "sync"},
         "synchronous capturing mode is not available on a single thread"},
        {"no thread at all", {"-r", input(), "-w", keep(), "--worker-threads", "0"},
         "you must specify at least one worker thread"},
        {"irq-different on a file", {"-r", input(), "-w", keep(), "--thread-pinning", "irq-different"},
         sysconf(_SC_NPROCESSORS_ONLN) > 1 ? "you must specify a regular network interface"
                                           : "this option is not support on single CPU"},
        {"a ring smaller than one record", {"-r", input(), "-w", keep(), "-b", "1KB"},
         "a buffer of 1024 bytes cannot hold a packet of the snapshot length of 65535 bytes: "
         "the buffer must be at least 65564 bytes"},
        {"one byte short of a record", {"-r", input(), "-w", keep(), "-b", "65563B"},
         "a buffer of 65563 bytes cannot hold a packet of the snapshot length of 65535 bytes: "
         "the buffer must be at least 65564 bytes"},
        {"a port above 16 bits", {"-H", "73468", "-w", keep()},
         "the HP ERM port must be between 1 and 65535, not 73468"},
        {"port 0", {"-H", "0", "-w", keep()}, "the HP ERM port must be between 1 and 65535, not 0"},
        {"port 65536", {"-H", "65536", "-w", keep()},
         "the HP ERM port must be between 1 and 65535, not 65536"},
        {"a TAP address that is none", {"-r", input(), "-t", "--tap-dev-addr", "300.1.1.1"},
         "invalid --tap-dev-addr 300.1.1.1: not an IPv4 address"},
        {"-C onto standard output", {"-r", input(), "-w", "-", "-C", "1MB"},
         "-C needs -w with a file name"},
        {"-G into a text file", {"-r", input(), "-o", keep(), "-G", "10"},
         "-G needs -w with a file name"},
        {"-W alone", {"-r", input(), "-w", keep(), "-W", "3"}, "-W needs -C or -G"},
        {"--post-rotate alone", {"-r", input(), "-w", keep(), "--post-rotate", "gzip"},
         "--post-rotate needs -C or -G"},
        {"--post-rotate without a command",
         {"-r", input(), "-w", keep(), "-C", "1MB", "--post-rotate", ""},
         "--post-rotate needs a command"},
        {"-C below a packet header", {"-r", input(), "-w", keep(), "-C", "39B"},
         "-C must be at least 40B (a file header and a packet header), not 39B"},
        {"-G 0", {"-r", input(), "-w", keep(), "-G", "0"},
         "-G must be between 1 and 4294967295 seconds, not 0"},
        {"-G beyond 32-bit packet times", {"-r", input(), "-w", keep(), "-G", "4294967296"},
         "-G must be between 1 and 4294967295 seconds, not 4294967296"},
        {"-W 0", {"-r", input(), "-w", keep(), "-C", "1MB", "-W", "0"},
         "-W must be between 1 and 1000000, not 0"},
        {"-W above a million", {"-r", input(), "-w", keep(), "-G", "5", "-W", "1000001"},
         "-W must be between 1 and 1000000, not 1000001"},
        {"an empty pid file", {"-r", input(), "-w", keep(), "--pid-file", ""},
         "--pid-file needs a path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const RunResult result = runNerlin(c.args, "", c.stdinPath);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(ownMessage(result.err), c.message) << result.err;
        EXPECT_EQ(readFile(input()), m_Input);
        EXPECT_EQ(readFile(keep()), m_Keep);
    }
}

// The smallest ring the check lets through holds one record of the snapshot
// length, and then a file comes through whole: the file input waits for room
// instead of dropping.
TEST_F(RunChecksTest, TheSmallestRingAcceptedLosesNothing)
{
    const std::string out = m_Dir.file("out.pcap");
    const RunResult result = runNerlin({"-r", input(), "-w", out, "-b", "65564B"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("0 packets were dropped due to buffer overflow"), std::string::npos)
        << result.out;
    const std::vector<Packet> written = readPcap(out);
    ASSERT_EQ(written.size(), m_Packets.size());
    for (size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(written[i].bytes, m_Packets[i].bytes) << "packet " << i;
}

// A file header may claim any snapshot length; libpcap never hands out a
// record longer than its own limit for the link type (262144 bytes for
// Ethernet and raw IP), so the ring is measured against that, as tcpdump
// reads such a file. A ring below the limit is still refused, naming it.
TEST_F(RunChecksTest, AHeaderClaimingAHugeSnapshotLengthIsReadAsLibpcapReadsIt)
{
    struct Case
    {
        const char* title;
        int linkType;
        int snapshot;
    };
    const Case cases[] = {
        {"Ethernet, 1745420288 bytes", DLT_EN10MB, 1745420288},
        {"Ethernet, one byte above the limit", DLT_EN10MB, 262145},
        {"Ethernet, the largest signed length", DLT_EN10MB, 0x7fffffff},
        {"raw IP, 1745420288 bytes", DLT_RAW, 1745420288},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<Packet> packets = m_Packets;
        if (c.linkType == DLT_RAW)
            for (Packet& packet : packets)
                packet.bytes.erase(packet.bytes.begin(), packet.bytes.begin() + 14);
        const std::string claimed = m_Dir.file("claimed.pcap");
        writePcap(claimed, packets, c.linkType, c.snapshot);
        const std::string out = m_Dir.file("out.pcap");
        const RunResult result = runNerlin({"-r", claimed, "-w", out});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<Packet> written = readPcap(out);
        const std::vector<Packet> expected = readPcap(claimed);
        ASSERT_EQ(written.size(), expected.size());
        for (size_t i = 0; i < written.size(); ++i)
            EXPECT_EQ(written[i].bytes, expected[i].bytes) << "packet " << i;

        const RunResult small = runNerlin({"-r", claimed, "-w", out, "-b", "262172B"});
        EXPECT_EQ(small.status, 1);
        EXPECT_EQ(ownMessage(small.err),
                  "a buffer of 262172 bytes cannot hold a packet of the snapshot length of "
                  "262144 bytes: the buffer must be at least 262173 bytes");
        EXPECT_EQ(runNerlin({"-r", claimed, "-w", out, "-b", "262173B"}).status, 0);
    }
}

// A decapsulating run stores a raw-IP packet behind a synthetic Ethernet
// header: the ring must hold a record of the snapshot length and those 14
// bytes, or a file input, which never drops, would drop its longest packets.
TEST_F(RunChecksTest, ARawIPCaptureThatBecomesEthernetNeedsRoomForItsHeader)
{
    std::vector<Packet> packets = m_Packets;
    size_t longest = 0;
    for (Packet& packet : packets) {
        packet.bytes.erase(packet.bytes.begin(), packet.bytes.begin() + 14);
        longest = std::max(longest, packet.bytes.size());
    }
    const std::string raw = m_Dir.file("raw-full.pcap");
    writePcap(raw, packets, DLT_RAW, static_cast<int>(longest));
    const std::string out = m_Dir.file("out.pcap");
    const size_t asRead = sizeof(Nerlin::PacketInfo) + longest;
    const size_t asEthernet = asRead + 14;
    const auto bytes = [](size_t size) { return std::to_string(size) + "B"; };

    // As it is read, the packet needs no more room.
    EXPECT_EQ(runNerlin({"-r", raw, "-w", out, "-b", bytes(asRead)}).status, 0);
    EXPECT_EQ(readPcap(out).size(), packets.size());

    const RunResult small = runNerlin({"-r", raw, "--erspan", "-w", out, "-b", bytes(asRead)});
    EXPECT_EQ(small.status, 1);
    EXPECT_EQ(ownMessage(small.err),
              "a buffer of " + std::to_string(asRead) +
                  " bytes cannot hold a packet of the snapshot length of " +
                  std::to_string(longest) + " bytes: the buffer must be at least " +
                  std::to_string(asEthernet) + " bytes");

    const RunResult enough =
        runNerlin({"-r", raw, "--erspan", "-w", out, "-b", bytes(asEthernet)});
    ASSERT_EQ(enough.status, 0) << enough.err;
    EXPECT_NE(enough.out.find("\n0 packets were dropped due to buffer overflow\n"),
              std::string::npos)
        << enough.out;
    EXPECT_EQ(readPcap(out).size(), packets.size());
}

// A raw-IP capture holds no Ethernet frames: a TAP device or an Ethernet
// interface must not be handed its packets as if it did.
TEST_F(RunChecksTest, DeviceOutputsRefuseAnInputThatIsNotEthernet)
{
    NERLIN_REQUIRE_ROOT();
    const std::string raw = m_Dir.file("raw.pcap");
    Packet packet;
    packet.bytes = std::vector<unsigned char>(40, 0);
    packet.bytes[0] = 0x45;
    packet.bytes[3] = 40;
    writePcap(raw, {packet}, DLT_RAW);

    NetNs ns("rawout");
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-r", raw, "-I", "lo"}, "injection takes Ethernet frames, but the input's link type is RAW"},
        {{"-r", raw, "-t", "rawtap0"},
         "a TAP device takes Ethernet frames, but the input's link type is RAW"},
    };
    for (const Case& c : cases) {
        const RunResult result = runNerlin(c.args, ns.name());
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(ownMessage(result.err), c.message) << result.err;
    }
    // No TAP device was made for the refused run.
    EXPECT_EQ(ns.exec("ip link show rawtap0", false).status == 0, false);
}

// What nerlin prints on standard output is part of its result: a listing or
// statistics that could not be written end with status 1 and the reason.
TEST_F(RunChecksTest, StandardOutputThatCannotBeWrittenFails)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"--version"},
        {"-r", input(), "-D"},
    };
    for (const std::vector<std::string>& args : cases) {
        std::string command = shellQuote(NERLIN_EXECUTABLE);
        for (const std::string& arg : args)
            command += " " + shellQuote(arg);
        const RunResult result = runShell(command + " </dev/null >/dev/full");
        SCOPED_TRACE(command);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(ownMessage(result.err),
                  "could not write to standard output: No space left on device")
            << result.err;
    }
}

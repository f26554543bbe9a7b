// The output sinks as an operator meets them through the real program: a
// record the TAP device or the injection interface cannot take, or an output
// device that is down for a while, costs that record and not the run; a TAP
// device the administrator made keeps its address, flags and persistence;
// a raw-IP capture is written out as raw IP.

#include "cli-process.hpp"
#include "load-traffic.hpp"
#include "net-sinks.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace NerlinTest;

namespace
{
using Frame = std::vector<unsigned char>;

constexpr const char* TAP_DEVICE = "nrl-sft";

/// Flags of a device as `ip` shows them, e.g. "BROADCAST,UP,LOWER_UP".
std::string flagsOf(const NetNs& ns, const std::string& device)
{
    const std::string line = ns.exec("ip -o link show dev " + device).out;
    const size_t open = line.find('<'), close = line.find('>');
    return open == std::string::npos || close == std::string::npos
               ? std::string()
               : line.substr(open + 1, close - open - 1);
}

bool hasFlag(const std::string& flags, const std::string& flag)
{
    return ("," + flags + ",").find("," + flag + ",") != std::string::npos;
}

bool isPersistent(const NetNs& ns, const std::string& device)
{
    const std::string flags = ns.exec("cat /sys/class/net/" + device + "/tun_flags").out;
    return (std::stoul(flags, nullptr, 16) & 0x0800) != 0; // IFF_PERSIST
}

/// The output of a run and where its frames can be seen arriving.
struct Output
{
    const char* name;
    std::vector<std::string> args; // output options
    const char* device;            // the output device
    const char* arrivals;          // where its frames are captured
};

const Output TAP_OUTPUT = {"TapDevice", {"-t", TAP_DEVICE}, TAP_DEVICE, TAP_DEVICE};
const Output INJECTION_OUTPUT = {"Injection", {"-I", "nrl-out0"}, "nrl-out0", "nrl-out1"};

/// A namespace with both outputs: a persistent TAP device made beforehand
/// (so its frames can be captured from the start) and a veth pair with an
/// address on the injecting end. The test thread is in the namespace.
class OutputFixture
{
public:
    OutputFixture() : m_Ns("sinkfault"), m_Reaper(m_Ns)
    {
        m_Ns.exec(std::string("ip tuntap add dev ") + TAP_DEVICE + " mode tap && ip link set dev " +
                  TAP_DEVICE + " up");
        makeVethPair(m_Ns, "nrl-out0", "nrl-out1", "10.91.0.1/24");
        m_Enter = std::make_unique<EnterNetNs>(m_Ns);
    }
    const NetNs& ns() const { return m_Ns; }

private:
    NetNs m_Ns;
    NetNsProcessReaper m_Reaper;
    std::unique_ptr<EnterNetNs> m_Enter;
};

// --- Records the device cannot take, from a capture file ---------------------

struct BadRecord
{
    size_t length;           // captured bytes
    uint32_t originalLength; // 0: whole
};

struct FileCase
{
    Output output;
    std::vector<BadRecord> bad; // each one between whole frames
    const char* warning;        // of the first bad record, after "nerlin: warning: "
};

void PrintTo(const FileCase& c, std::ostream* out)
{
    *out << c.output.name;
}

class RecordsTheDeviceCannotTake : public testing::TestWithParam<FileCase>
{
};

TEST_P(RecordsTheDeviceCannotTake, ArePassedOverAndTheFramesAfterThemArrive)
{
    NERLIN_REQUIRE_ROOT();
    const FileCase& c = GetParam();
    OutputFixture fixture;
    TempDir dir;

    std::vector<Packet> packets;
    std::vector<Frame> whole;
    auto addWhole = [&] {
        Packet packet;
        packet.bytes = makeTestFrame(whole.size(), 60 + whole.size() * 100);
        whole.push_back(packet.bytes);
        packets.push_back(packet);
    };
    addWhole();
    for (const BadRecord& bad : c.bad) {
        Packet packet;
        packet.bytes = makeTestFrame(99, std::max<size_t>(bad.length, 14));
        packet.bytes.resize(bad.length);
        packet.originalLength = bad.originalLength;
        packets.push_back(packet);
        addWhole();
    }
    const std::string input = dir.file("in.pcap");
    writePcap(input, packets);

    FrameCapture arrivals(c.output.arrivals);
    std::vector<std::string> args = {"-r", input};
    args.insert(args.end(), c.output.args.begin(), c.output.args.end());
    const RunResult run = runNerlin(args, fixture.ns().name());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, std::string("nerlin: warning: ") + c.warning + "\n");
    EXPECT_EQ(statistic(run.out, "packets were processed"), static_cast<long>(whole.size()))
        << run.out;
    EXPECT_NE(run.out.find(std::to_string(c.bad.size()) + " packets could not be written to " +
                           c.output.device + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(arrivals.collect(whole.size()), whole);
}

const FileCase FILE_CASES[] = {
    // The TAP device takes frames over the MTU; the stack behind it decides.
    {TAP_OUTPUT,
     {{10, 0}, {96, 1514}, {0, 0}},
     "could not write to the TAP device: Invalid argument"},
    {INJECTION_OUTPUT,
     {{10, 0}, {96, 1514}, {3000, 0}, {0, 0}},
     "failed to send packet: Invalid argument"},
    {INJECTION_OUTPUT,
     {{96, 1514}, {10, 0}},
     "Invalid length; the complete packet must be captured in order to output it to a Ethernet "
     "device.\nOriginal length: 1514; the length of the received packet: 96."},
    {INJECTION_OUTPUT, {{3000, 0}}, "failed to send packet: Message too long"},
};

INSTANTIATE_TEST_SUITE_P(SinkFaults, RecordsTheDeviceCannotTake, testing::ValuesIn(FILE_CASES),
                         [](const testing::TestParamInfo<FileCase>& info) {
                             return std::string(info.param.output.name) + "Case" +
                                    std::to_string(info.index);
                         });

// --- An output device that is down for a while, live traffic -------------------

struct DownCase
{
    Output output;
    const char* warning; // after "nerlin: warning: "
};

void PrintTo(const DownCase& c, std::ostream* out)
{
    *out << c.output.name;
}

class OutputDeviceDown : public testing::TestWithParam<DownCase>
{
};

TEST_P(OutputDeviceDown, CostsTheFramesMetWhileDownAndTheRunGoesOn)
{
    NERLIN_REQUIRE_ROOT();
    const DownCase& c = GetParam();
    OutputFixture fixture;
    const NetNs& ns = fixture.ns();
    // A filter needs the netmask of the captured interface.
    makeVethPair(ns, "nrl-cap0", "nrl-cap1", "10.94.0.1/24", "10.94.0.2/24");

    std::vector<std::string> args = {"-i", "nrl-cap1", "-b", "8MB", "--disable-memory-locking"};
    args.insert(args.end(), c.output.args.begin(), c.output.args.end());
    args.push_back("ether proto " + std::to_string(TEST_ETHER_TYPE));
    NerlinProcess nerlin(args, ns.name());
    ASSERT_TRUE(waitFor([&] {
        return nerlin.out().find("worker threads:") != std::string::npos || nerlin.ended();
    })) << nerlin.err();
    ASSERT_FALSE(nerlin.ended()) << nerlin.out() << nerlin.err();

    FrameFlooder sender(ns, "nrl-cap0");
    auto send = [&](uint32_t first, size_t count) {
        std::vector<Frame> frames;
        for (size_t i = 0; i < count; ++i)
            frames.push_back(makeTestFrame(first + i, 80));
        EXPECT_EQ(sender.flood([&](uint32_t seq) { return frames[seq]; }, count), count)
            << sender.lastError();
        return frames;
    };

    {
        // A capture on a device that goes down ends: one per phase.
        FrameCapture arrivals(c.output.arrivals);
        const std::vector<Frame> before = send(0, 3);
        EXPECT_EQ(arrivals.collect(before.size()), before);
    }
    ns.exec(std::string("ip link set dev ") + c.output.device + " down");
    send(10, 1);
    EXPECT_TRUE(waitFor([&] { return !nerlin.err().empty() || nerlin.ended(); }))
        << "the frame met while the device was down left no trace";
    ASSERT_FALSE(nerlin.ended()) << nerlin.out() << nerlin.err();
    ns.exec(std::string("ip link set dev ") + c.output.device + " up");

    FrameCapture arrivals(c.output.arrivals);
    const std::vector<Frame> after = send(20, 3);
    EXPECT_EQ(arrivals.collect(after.size()), after);

    nerlin.signal(SIGINT);
    EXPECT_EQ(nerlin.wait(30), 0) << nerlin.err();
    EXPECT_EQ(nerlin.err(), std::string("nerlin: warning: ") + c.warning + "\n");
    EXPECT_EQ(statistic(nerlin.out(), "packets were processed"), 6) << nerlin.out();
    EXPECT_NE(nerlin.out().find(std::string("\n1 packets could not be written to ") +
                                c.output.device + "\n"),
              std::string::npos)
        << nerlin.out();
}

const DownCase DOWN_CASES[] = {
    {TAP_OUTPUT, "could not write to the TAP device: Input/output error"},
    {INJECTION_OUTPUT, "failed to send packet: Network is down"},
};

INSTANTIATE_TEST_SUITE_P(SinkFaults, OutputDeviceDown, testing::ValuesIn(DOWN_CASES),
                         [](const testing::TestParamInfo<DownCase>& info) {
                             return std::string(info.param.output.name);
                         });

// --- A TAP device that exists already ------------------------------------------

struct ExistingTapCase
{
    const char* name;
    std::vector<std::string> extra; // further options of the run
    const char* address;            // in `ip -4 addr` afterwards
};

void PrintTo(const ExistingTapCase& c, std::ostream* out)
{
    *out << c.name;
}

class ExistingTapDevice : public testing::TestWithParam<ExistingTapCase>
{
};

TEST_P(ExistingTapDevice, KeepsItsSettingsAndOutlivesTheRun)
{
    NERLIN_REQUIRE_ROOT();
    const ExistingTapCase& c = GetParam();
    NetNs ns("tapkeep");
    const std::string device = "nrl-admin";
    ns.exec("ip tuntap add dev " + device + " mode tap && ip addr add 10.92.0.5/24 dev " + device +
            " && ip link set dev " + device + " arp off multicast off allmulticast on");
    TempDir dir;
    const std::string input = dir.file("in.pcap");
    writePcap(input, {Packet{1, 0, 0, makeTestFrame(0, 60)}, Packet{1, 5, 0, makeTestFrame(1, 90)}});

    std::vector<std::string> args = {"-r", input, "-t", device};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult run = runNerlin(args, ns.name());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(statistic(run.out, "packets were processed"), 2) << run.out;

    ASSERT_TRUE(deviceExists(ns, device)) << "the administrator's device was deleted";
    EXPECT_TRUE(isPersistent(ns, device));
    const std::string inet = ns.exec("ip -o -4 addr show dev " + device).out;
    EXPECT_NE(inet.find(c.address), std::string::npos) << inet;
    const std::string flags = flagsOf(ns, device);
    EXPECT_TRUE(hasFlag(flags, "UP")) << flags;
    EXPECT_TRUE(hasFlag(flags, "NOARP")) << flags;
    EXPECT_TRUE(hasFlag(flags, "ALLMULTI")) << flags;
    EXPECT_FALSE(hasFlag(flags, "MULTICAST")) << flags;
}

const ExistingTapCase EXISTING_TAP_CASES[] = {
    {"WithoutAnAddress", {}, "inet 10.92.0.5/24"},
    {"WithAnAddress", {"--tap-dev-addr", "10.93.0.7"}, "inet 10.93.0.7/"},
};

INSTANTIATE_TEST_SUITE_P(SinkFaults, ExistingTapDevice, testing::ValuesIn(EXISTING_TAP_CASES),
                         [](const testing::TestParamInfo<ExistingTapCase>& info) {
                             return std::string(info.param.name);
                         });

// --- A raw-IP capture ----------------------------------------------------------------

TEST(RawIPCapture, IsWrittenOutAsRawIPWithTheSameRecords)
{
    TempDir dir;
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 5; ++i) {
        // An IPv4 header and payload, no link-layer header.
        Packet packet;
        packet.seconds = 1700000000u + i;
        packet.microseconds = i * 1000;
        packet.bytes = makeFrame(i, 40 + i * 30);
        packet.bytes[0] = 0x45;
        if (i == 3)
            packet.originalLength = static_cast<uint32_t>(packet.bytes.size() + 20);
        packets.push_back(packet);
    }
    const std::string input = dir.file("raw.pcap");
    writePcap(input, packets, DLT_RAW);
    const std::string output = dir.file("out.pcap");
    const RunResult run = runNerlin({"-r", input, "-w", output});
    ASSERT_EQ(run.status, 0) << run.err;

    // The header declares what libpcap itself wrote into the input.
    const std::string in = readFile(input), out = readFile(output);
    ASSERT_GE(out.size(), 24u);
    uint32_t declared = 0, expected = 0;
    std::memcpy(&declared, out.data() + 20, 4);
    std::memcpy(&expected, in.data() + 20, 4);
    EXPECT_EQ(expected, 101u);
    EXPECT_EQ(declared, expected);
    // The records are the input's, byte for byte.
    EXPECT_EQ(out.substr(24), in.substr(24));
    int linkType = 0;
    EXPECT_EQ(readPcap(output, &linkType).size(), packets.size());
    EXPECT_EQ(linkType, DLT_RAW);
}
} // namespace

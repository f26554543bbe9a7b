// The program under full-speed mirrored traffic inside a network namespace
// made here: ERSPAN frames flooded onto a veth pair while nerlin captures
// the other end, and HP ERM datagrams flooded to its destination port on
// loopback, VXLAN datagrams to its VXLAN port. Whatever the kernel and the ring buffer drop, the run must end
// cleanly on SIGINT, and its figures must add up: every packet the
// application captured is either in the output file or counted as dropped
// for lack of room, and the file holds correctly decapsulated frames in the
// order they were sent.

#include "cli-process.hpp"
#include "live-traffic.hpp"
#include "load-traffic.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace NerlinTest;

namespace
{
constexpr size_t FRAMES = 50000;

struct LoadCase
{
    const char* name;
    const char* ring;   // -b value
    bool slowReader;    // output into a pipe that is read only after the flood
    // Whether drops for lack of room are impossible (the ring holds the
    // whole flood) or certain (the output cannot take the flood); neither:
    // they depend on the machine.
    enum class Drops { None, Some, Any } drops;
};

const LoadCase LoadCases[] = {
    {"RingHoldsTheFlood", "64MB", false, LoadCase::Drops::None},
    {"SmallRing", "64KB", false, LoadCase::Drops::Any},
    {"SmallRingSlowOutput", "16KB", true, LoadCase::Drops::Some},
};

void PrintTo(const LoadCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string caseName(const testing::TestParamInfo<LoadCase>& info)
{
    return info.param.name;
}

/// Where nerlin writes, and the capture the test reads afterwards.
class LoadOutput
{
public:
    LoadOutput(const TempDir& dir, bool slowReader)
        : m_Capture(dir.file("out.pcap")), m_Target(m_Capture)
    {
        if (slowReader) {
            m_Target = dir.file("out.fifo");
            m_Reader.reset(new SlowFIFOReader(m_Target, m_Capture));
        }
    }

    /// The -w argument.
    const std::string& target() const { return m_Target; }
    const std::string& capture() const { return m_Capture; }
    /// The flood is over: a slow reader begins to read.
    void floodDone()
    {
        if (m_Reader)
            m_Reader->drain();
    }
    /// Bytes the output has taken so far.
    long progress() const { return m_Reader ? m_Reader->copied() : fileSize(m_Capture); }
    /// The writer has closed its end (nerlin has ended).
    bool finish()
    {
        return !m_Reader || m_Reader->waitForEnd(30);
    }

private:
    std::string m_Capture;
    std::string m_Target;
    std::unique_ptr<SlowFIFOReader> m_Reader;
};

/// The checks every load run shares, once nerlin has ended.
void checkRun(const LoadCase& c, const LoadFigures& figures, const std::vector<Packet>& written)
{
    std::cout << "[ figures  ] " << c.name << ": " << describe(figures) << std::endl;
    testing::Test::RecordProperty("figures", describe(figures));
    ASSERT_GT(figures.captured, 0);
    EXPECT_LE(figures.captured, figures.sent);
    // Nothing stored is lost on the way out, and nothing is made up.
    EXPECT_EQ(figures.captured, figures.written + figures.bufferDropped);
    EXPECT_EQ(figures.processed, figures.written);
    switch (c.drops) {
    case LoadCase::Drops::None:
        EXPECT_EQ(figures.bufferDropped, 0);
        break;
    case LoadCase::Drops::Some:
        EXPECT_GT(figures.bufferDropped, 0);
        break;
    case LoadCase::Drops::Any:
        break;
    }
    expectOrderedDecapsulatedSubsequence(written, size_t(figures.sent));
}

class ERSPANFloodTest : public testing::TestWithParam<LoadCase>
{
};

// ERSPAN frames flooded onto a veth pair; nerlin captures the other end,
// decapsulates and writes a capture file.
TEST_P(ERSPANFloodTest, FiguresAddUpAndFramesKeepTheirOrder)
{
    NERLIN_REQUIRE_ROOT();
    const LoadCase& c = GetParam();
    NetNs ns("load");
    NetNsProcessReaper reaper(ns);
    // The filter needs the capture device's netmask: it has an address.
    makeVethPair(ns, "flood0", "flood1", "10.79.0.1/24", "10.79.0.2/24");
    TempDir dir;
    LoadOutput output(dir, c.slowReader);

    // A snapshot length the small rings can hold: the frames are short.
    NerlinProcess nerlin({"-i", "flood1", "--erspan", "-w", output.target(), "-b", c.ring,
                          "-s", "1600", "--disable-memory-locking", "ip proto 47"},
                         ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));

    FrameFlooder flooder(ns, "flood0");
    const size_t sent = flooder.flood(Numbered::erspanFrame, FRAMES);
    EXPECT_EQ(sent, FRAMES) << flooder.lastError();
    output.floodDone();
    // The capture has settled when the output stops growing (a bound, not
    // a measurement: the figures add up whenever the run is stopped).
    waitUntilSteady([&] { return output.progress(); }, 0.5, 30);

    nerlin.signal(SIGINT);
    ASSERT_EQ(nerlin.wait(60), 0) << nerlin.err();
    EXPECT_EQ(nerlin.err(), "");
    ASSERT_TRUE(output.finish());

    int linkType = 0;
    const std::vector<Packet> written = readPcap(output.capture(), &linkType);
    EXPECT_EQ(linkType, 1);
    const LoadFigures figures = figuresOf(nerlin.out(), long(sent), long(written.size()));
    ASSERT_GE(figures.kernelCaptured, 0) << nerlin.out();
    // The application sees no more than the kernel handed to its socket.
    EXPECT_LE(figures.captured, figures.kernelCaptured);
    checkRun(c, figures, written);
}

INSTANTIATE_TEST_SUITE_P(Load, ERSPANFloodTest, testing::ValuesIn(LoadCases), caseName);

const LoadCase HPERMCases[] = {
    {"RingHoldsTheFlood", "64MB", false, LoadCase::Drops::None},
    {"SmallRingSlowOutput", "16KB", true, LoadCase::Drops::Some},
};

class HPERMFloodTest : public testing::TestWithParam<LoadCase>
{
};

// HP ERM datagrams flooded to the destination port on loopback. Datagrams
// the kernel drops because the socket's queue is full never reach the
// application; every one it reads is counted as captured.
TEST_P(HPERMFloodTest, FiguresAddUpAndFramesKeepTheirOrder)
{
    NERLIN_REQUIRE_ROOT();
    const LoadCase& c = GetParam();
    NetNs ns("loadhp");
    NetNsProcessReaper reaper(ns);
    TempDir dir;
    LoadOutput output(dir, c.slowReader);
    const uint16_t port = 7932;

    NerlinProcess nerlin({"-H", std::to_string(port), "-w", output.target(), "-b", c.ring,
                          "--disable-memory-locking"},
                         ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));

    const std::map<std::string, long> before = udpCounters(ns);
    const size_t sent = floodUDP(ns, port, Numbered::hpermPayload, FRAMES);
    EXPECT_EQ(sent, FRAMES);
    output.floodDone();
    // Every datagram the kernel queued has been read once the queue is
    // empty; then the output settles.
    EXPECT_TRUE(waitFor([&] { return udpReceiveQueue(ns, port) == 0; }, 30));
    waitUntilSteady([&] { return output.progress(); }, 0.5, 30);
    const std::map<std::string, long> after = udpCounters(ns);

    nerlin.signal(SIGINT);
    ASSERT_EQ(nerlin.wait(60), 0) << nerlin.err();
    EXPECT_EQ(nerlin.err(), "");
    ASSERT_TRUE(output.finish());

    int linkType = 0;
    const std::vector<Packet> written = readPcap(output.capture(), &linkType);
    EXPECT_EQ(linkType, 1);
    const LoadFigures figures = figuresOf(nerlin.out(), long(sent), long(written.size()));
    const long delivered = after.at("InDatagrams") - before.at("InDatagrams");
    const long queueFull = after.at("RcvbufErrors") - before.at("RcvbufErrors");
    // The kernel's drops are the socket's own (the only one of the
    // namespace); a socket counts no captured datagrams of its own, and
    // there is no line of them.
    EXPECT_EQ(figures.kernelCaptured, -1) << nerlin.out();
    EXPECT_EQ(figures.kernelDropped, queueFull);
    std::cout << "[ figures  ] " << c.name << ": kernel handed " << delivered
              << " datagrams to the socket, dropped " << queueFull << " on a full queue"
              << std::endl;
    // The application counts exactly what it read from its socket.
    EXPECT_EQ(figures.captured, delivered);
    EXPECT_LE(delivered + queueFull, long(sent));
    checkRun(c, figures, written);
}

INSTANTIATE_TEST_SUITE_P(Load, HPERMFloodTest, testing::ValuesIn(HPERMCases), caseName);
class VXLANFloodTest : public testing::TestWithParam<LoadCase>
{
};

// 200 000 VXLAN datagrams flooded to the receiver on loopback: what it read
// is written or counted as dropped for lack of room, and every frame
// written is the inner frame of a datagram, in the order sent.
TEST_P(VXLANFloodTest, FiguresAddUpAndFramesKeepTheirOrder)
{
    NERLIN_REQUIRE_ROOT();
    const LoadCase& c = GetParam();
    NetNs ns("loadvx");
    NetNsProcessReaper reaper(ns);
    ns.exec("ip link set lo up");
    TempDir dir;
    LoadOutput output(dir, c.slowReader);
    const uint16_t port = 4789;
    constexpr size_t DATAGRAMS = 200000;

    NerlinProcess nerlin({"--listen", "vxlan", "-w", output.target(), "-b", c.ring,
                          "--disable-memory-locking"},
                         ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));

    const std::map<std::string, long> before = udpCounters(ns);
    const size_t sent = floodUDP(ns, port, Numbered::vxlanPayload, DATAGRAMS);
    EXPECT_EQ(sent, DATAGRAMS);
    output.floodDone();
    EXPECT_TRUE(waitFor([&] { return udpReceiveQueue(ns, port) == 0; }, 60));
    waitUntilSteady([&] { return output.progress(); }, 0.5, 60);
    const std::map<std::string, long> after = udpCounters(ns);

    nerlin.signal(SIGTERM);
    ASSERT_EQ(nerlin.wait(60), 0) << nerlin.err();
    EXPECT_EQ(nerlin.err(), "");
    ASSERT_TRUE(output.finish());

    const std::vector<Packet> written = readPcap(output.capture());
    const LoadFigures figures = figuresOf(nerlin.out(), long(sent), long(written.size()));
    const long delivered = after.at("InDatagrams") - before.at("InDatagrams");
    const long queueFull = after.at("RcvbufErrors") - before.at("RcvbufErrors");
    EXPECT_EQ(figures.kernelDropped, queueFull);
    EXPECT_EQ(figures.captured, delivered);
    EXPECT_LE(figures.captured + figures.kernelDropped, long(sent));
    EXPECT_EQ(statistic(nerlin.out(), "datagrams did not decapsulate"), 0);
    checkRun(c, figures, written);
}

const LoadCase VXLANCases[] = {
    {"RingHoldsTheFlood", "256MB", false, LoadCase::Drops::None},
    {"SmallRingSlowOutput", "16KB", true, LoadCase::Drops::Some},
};

INSTANTIATE_TEST_SUITE_P(Load, VXLANFloodTest, testing::ValuesIn(VXLANCases), caseName);
} // namespace

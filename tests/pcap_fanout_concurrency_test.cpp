// Several PCAPDataSources on one veth end, joined in one fanout group of the
// kernel, each capturing on threads of its own (some synchronously, some
// posted to a service run by two threads): every packet reaches one handle,
// a flow's packets one handle in their order, the fragments of a datagram
// one handle; a second group made beside the first takes every packet
// itself. And the joins that must fail.

#include "live-traffic.hpp"
#include "pcap-source-runs.hpp"
#include "test-support.hpp"

#include <frames/all.hpp>

#include <nerlin/exception.hpp>
#include <nerlin/pcap-data-source.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Nerlin::PCAPDataSource;
using NerlinFrames::FrameBytes;
using NerlinTest::Packet;
using NerlinTest::RecordingSink;
using NerlinTest::SinkLog;
using NerlinTest::VethRig;

namespace
{
/// The sources of one test on the capture side of a rig, opened, filtered
/// and joined in the capture namespace: the first of `handles` makes a
/// group, the others join it; `alone` more make a group each. The first
/// `synchronous` capture on a thread each, the rest are posted to one
/// service that two threads run.
class FanoutCapture
{
public:
    struct Options
    {
        size_t handles = 4;
        size_t alone = 0;
        size_t synchronous = 2;
        std::string filter;
        bool reassembly = false;
        size_t snapshotLength = 65535;
        std::string device = VethRig::CAPTURE_DEVICE;
    };

    FanoutCapture(const VethRig& rig, const Options& options) : m_Options(options)
    {
        const size_t total = options.handles + options.alone;
        for (size_t i = 0; i < total; ++i) {
            const bool posted = i >= options.synchronous;
            auto source = std::make_unique<PCAPDataSource>(
                m_Service, [] {}, 4 << 20, false, 64, 20);
            m_Sinks.push_back(boost::make_shared<RecordingSink>(
                m_Service, *source,
                posted ? RecordingSink::Release::Posted : RecordingSink::Release::Inline));
            source->attach(m_Sinks.back());
            m_Sources.push_back(std::move(source));
        }
        NerlinTest::inNetNs(rig.capture(), [&] {
            for (size_t i = 0; i < total; ++i) {
                PCAPDataSource& source = *m_Sources[i];
                source.openDevice(options.device, options.snapshotLength);
                if (!options.filter.empty())
                    source.setFilterExpression(options.filter);
                if (options.reassembly)
                    source.enableReassembly();
                if (i > 0 && i < options.handles) {
                    source.joinFanout(m_Groups[0]);
                    m_Groups.push_back(m_Groups[0]);
                } else {
                    m_Groups.push_back(source.makeFanoutGroup());
                }
            }
        });
    }

    ~FanoutCapture() { stop(); }

    /// The group each source is in, in order.
    const std::vector<uint32_t>& groups() const { return m_Groups; }

    void start()
    {
        for (size_t i = 0; i < m_Sources.size(); ++i) {
            if (i < m_Options.synchronous) {
                m_Threads.emplace_back([this, i] { guarded([&] { m_Sources[i]->start(); }); });
            } else {
                m_Sources[i]->startAsync();
            }
        }
        if (m_Sources.size() > m_Options.synchronous)
            for (int i = 0; i < 2; ++i)
                m_Threads.emplace_back([this] { guarded([&] { m_Service.run(); }); });
    }

    /// Waits (a safety bound) until the sources of the group have handed on
    /// `count` records together.
    bool awaitGroup(size_t count)
    {
        return NerlinTest::waitFor(
            [&] {
                size_t seen = 0;
                for (size_t i = 0; i < m_Options.handles; ++i)
                    seen += m_Sinks[i]->recordsSeen();
                return seen >= count;
            },
            20);
    }

    /// Waits until source `index` has handed on `count` records.
    bool awaitSource(size_t index, size_t count)
    {
        return NerlinTest::waitFor([&] { return m_Sinks[index]->recordsSeen() >= count; }, 20);
    }

    void stop()
    {
        for (auto& source : m_Sources)
            source->stop();
        for (std::thread& thread : m_Threads)
            thread.join();
        m_Threads.clear();
    }

    /// After stop().
    SinkLog log(size_t index) const { return m_Sinks[index]->log(); }
    Nerlin::SourceStatistics statistics(size_t index) const
    {
        return m_Sources[index]->getStatistics();
    }
    std::string failure() const
    {
        std::lock_guard<std::mutex> lock(m_FailureLock);
        return m_Failure;
    }

private:
    template <typename Work>
    void guarded(Work work)
    {
        try {
            work();
        } catch (const std::exception& error) {
            std::lock_guard<std::mutex> lock(m_FailureLock);
            m_Failure += std::string(error.what()) + "\n";
        }
    }

    const Options m_Options;
    boost::asio::io_service m_Service;
    std::vector<std::unique_ptr<PCAPDataSource>> m_Sources;
    std::vector<boost::shared_ptr<RecordingSink>> m_Sinks;
    std::vector<uint32_t> m_Groups;
    std::vector<std::thread> m_Threads;
    mutable std::mutex m_FailureLock;
    std::string m_Failure;
};

/// Sends frames from the rig's sender side, a hundred at a time with a
/// pause between, so that no queue on the way overflows.
void sendPaced(const VethRig& rig, const std::vector<FrameBytes>& frames)
{
    NerlinTest::RawSender sender(rig.sender(), "plv0");
    for (size_t at = 0; at < frames.size(); at += 100) {
        const size_t end = std::min(frames.size(), at + 100);
        sender.send(std::vector<FrameBytes>(frames.begin() + static_cast<long>(at),
                                            frames.begin() + static_cast<long>(end)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string spread(const std::vector<size_t>& counts)
{
    std::ostringstream text;
    for (size_t i = 0; i < counts.size(); ++i)
        text << (i ? " " : "") << counts[i];
    return text.str();
}

// --- Flows ---------------------------------------------------------------------------

constexpr size_t FLOWS = 48;
constexpr size_t PER_FLOW = 25;
constexpr uint16_t FLOW_PORT = 5000;   // captured: 5000 + flow
constexpr uint16_t DECOY_PORT = 7000;  // filtered out
constexpr size_t FLOW_PAYLOAD = 24;

/// Flow `flow`'s datagram `sequence`: its own source address and port, the
/// flow and the sequence number at the payload's start.
FrameBytes flowFrame(size_t flow, uint32_t sequence, uint16_t port)
{
    NerlinFrames::UDPLayout layout;
    layout.ip.srcIPv4 = {{10, 213, static_cast<unsigned char>(1 + flow / 8),
                          static_cast<unsigned char>(1 + flow % 8)}};
    layout.ip.dstIPv4 = {{10, 213, 0, 2}};
    layout.sourcePort = static_cast<uint16_t>(20000 + flow * 7);
    layout.destinationPort = port;
    FrameBytes payload;
    NerlinFrames::FrameWriter out(payload);
    out.put16(static_cast<unsigned>(flow));
    out.put32(sequence);
    out.fill(FLOW_PAYLOAD - 6, 0xA5);
    return NerlinFrames::buildUDP(layout, payload);
}

constexpr size_t FLOW_HEADERS = 20 + 8; // behind the link-layer header

/// The flow and sequence number of a captured frame of flowFrame behind a
/// link-layer header of `link` bytes.
std::pair<size_t, uint32_t> flowOf(const Packet& packet, size_t link)
{
    const unsigned char* payload = packet.bytes.data() + link + FLOW_HEADERS;
    return {(size_t(payload[0]) << 8) | payload[1],
            (uint32_t(payload[2]) << 24) | (uint32_t(payload[3]) << 16) |
                (uint32_t(payload[4]) << 8) | payload[5]};
}

struct FlowCase
{
    const char* name;
    const char* device;
    /// Bytes of the link-layer header of its records.
    size_t link;
};

void PrintTo(const FlowCase& c, std::ostream* os)
{
    *os << c.name;
}

class FanoutFlows : public ::testing::TestWithParam<FlowCase>
{
};

TEST_P(FanoutFlows, SpreadOverTheGroupEachPacketOnceEachFlowWholeAndInOrder)
{
    NERLIN_REQUIRE_ROOT();
    const FlowCase& c = GetParam();
    VethRig rig("fan-flows");
    FanoutCapture::Options options;
    options.device = c.device;
    options.handles = 4;
    options.alone = 1; // a group of its own beside the first
    options.synchronous = 2;
    options.filter = "udp dst portrange 5000-5999";
    FanoutCapture capture(rig, options);
    EXPECT_NE(capture.groups()[4], capture.groups()[0]);
    capture.start();

    // The flows interleaved, with decoys that the filter of every handle
    // keeps out.
    std::vector<FrameBytes> frames;
    for (uint32_t sequence = 0; sequence < PER_FLOW; ++sequence)
        for (size_t flow = 0; flow < FLOWS; ++flow) {
            frames.push_back(flowFrame(flow, sequence, static_cast<uint16_t>(FLOW_PORT + flow)));
            if (flow % 6 == 0)
                frames.push_back(flowFrame(flow, sequence, DECOY_PORT));
        }
    sendPaced(rig, frames);
    constexpr size_t TOTAL = FLOWS * PER_FLOW;
    EXPECT_TRUE(capture.awaitGroup(TOTAL));
    EXPECT_TRUE(capture.awaitSource(4, TOTAL));
    capture.stop();
    EXPECT_EQ(capture.failure(), "");

    // Which handle took each flow, and the next sequence number expected.
    std::map<size_t, size_t> handleOf;
    std::map<size_t, uint32_t> next;
    std::vector<size_t> counts;
    size_t captured = 0, capturedKernel = 0;
    for (size_t handle = 0; handle < 4; ++handle) {
        const SinkLog log = capture.log(handle);
        counts.push_back(log.packets.size());
        for (const Packet& packet : log.packets) {
            ASSERT_EQ(packet.bytes.size(), c.link + FLOW_HEADERS + FLOW_PAYLOAD);
            const std::pair<size_t, uint32_t> at = flowOf(packet, c.link);
            ASSERT_LT(at.first, FLOWS);
            const auto taken = handleOf.emplace(at.first, handle);
            EXPECT_EQ(taken.first->second, handle) << "flow " << at.first << " split";
            EXPECT_EQ(at.second, next[at.first]) << "flow " << at.first << " on " << handle;
            next[at.first] = at.second + 1;
        }
        const Nerlin::SourceStatistics statistics = capture.statistics(handle);
        captured += statistics.captured;
        capturedKernel += statistics.capturedKernel;
        EXPECT_EQ(statistics.captured, log.packets.size());
        EXPECT_EQ(statistics.droppedBuffer, 0u);
        EXPECT_EQ(statistics.droppedKernel, 0u);
    }
    EXPECT_EQ(handleOf.size(), FLOWS);
    for (size_t flow = 0; flow < FLOWS; ++flow)
        EXPECT_EQ(next[flow], PER_FLOW) << "flow " << flow;
    // The handles' counts add up to what was sent, each packet once.
    EXPECT_EQ(captured, TOTAL);
    EXPECT_EQ(capturedKernel, TOTAL);
    std::cout << "packets per handle of the group: " << spread(counts) << "\n";

    // The group of one got every packet, each flow in its order.
    const SinkLog alone = capture.log(4);
    ASSERT_EQ(alone.packets.size(), TOTAL);
    for (size_t i = 0; i < TOTAL; ++i)
        EXPECT_EQ(flowOf(alone.packets[i], c.link),
                  std::make_pair(i % FLOWS, static_cast<uint32_t>(i / FLOWS)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FanoutFlows,
    ::testing::Values(FlowCase{"Device", VethRig::CAPTURE_DEVICE, 14},
                      // Every device of the namespace, in one group whose
                      // sockets are bound to none (Linux cooked headers).
                      FlowCase{"AnyDevice", "any", 16}),
    [](const ::testing::TestParamInfo<FlowCase>& info) {
        return std::string(info.param.name);
    });

// --- Fragments -----------------------------------------------------------------------

constexpr size_t DATAGRAMS = 8;
constexpr size_t DATAGRAM_PAYLOAD = 3000;
constexpr uint16_t FRAGMENT_PORT = 5100;
constexpr size_t FRAGMENT_MTU = 600;

struct FragmentCase
{
    const char* name;
    bool ipv6;
    bool reassembly;
    size_t snapshotLength;
    /// Records expected per datagram: 1 when rebuilt (by the kernel or the
    /// source), its fragments otherwise.
    bool whole;
    /// Datagrams the sources rebuilt, together.
    size_t rebuilt;
};

void PrintTo(const FragmentCase& c, std::ostream* os)
{
    *os << c.name;
}

/// Datagram `index`: a UDP datagram of DATAGRAM_PAYLOAD bytes from a source
/// address of its own, the index in every byte of its payload.
FrameBytes datagramFrame(size_t index, bool ipv6)
{
    NerlinFrames::UDPLayout layout;
    layout.ip.ipv6 = ipv6;
    layout.ip.srcIPv4 = {{10, 213, 8, static_cast<unsigned char>(1 + index)}};
    layout.ip.dstIPv4 = {{10, 213, 0, 2}};
    // fd00:213::<index + 1> to fd00:213::ff
    layout.ip.srcIPv6 = {{0xfd, 0, 0x02, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          static_cast<unsigned char>(1 + index)}};
    layout.ip.dstIPv6 = {{0xfd, 0, 0x02, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}};
    layout.sourcePort = static_cast<uint16_t>(30000 + index);
    layout.destinationPort = FRAGMENT_PORT;
    return NerlinFrames::buildUDP(layout,
                                  FrameBytes(DATAGRAM_PAYLOAD, static_cast<unsigned char>(index)));
}

class FanoutFragments : public ::testing::TestWithParam<FragmentCase>
{
};

TEST_P(FanoutFragments, AllFragmentsOfADatagramReachOneHandle)
{
    NERLIN_REQUIRE_ROOT();
    const FragmentCase& c = GetParam();
    VethRig rig("fan-frag");
    FanoutCapture::Options options;
    options.handles = 4;
    options.synchronous = 2;
    // IPv4: a port filter, which only the first fragment would pass, takes
    // the kernel's whole datagrams. IPv6: the test's addresses.
    options.filter = c.ipv6 ? "ip6 dst host fd00:213::ff"
                            : "udp dst port " + std::to_string(FRAGMENT_PORT);
    options.reassembly = c.reassembly;
    options.snapshotLength = c.snapshotLength;
    FanoutCapture capture(rig, options);
    capture.start();

    // The fragments of all datagrams interleaved, every other datagram's
    // last fragment first.
    std::vector<FrameBytes> datagrams;
    std::vector<std::vector<FrameBytes>> fragments;
    size_t longest = 0;
    for (size_t i = 0; i < DATAGRAMS; ++i) {
        datagrams.push_back(datagramFrame(i, c.ipv6));
        fragments.push_back(NerlinFrames::fragmentFrame(datagrams.back(), FRAGMENT_MTU,
                                                        0x7100 + static_cast<uint32_t>(i)));
        if (i % 2)
            fragments.back() = NerlinFrames::reversedFragments(fragments.back());
        longest = std::max(longest, fragments.back().size());
    }
    ASSERT_GT(fragments[0].size(), 2u);
    std::vector<FrameBytes> wire;
    for (size_t at = 0; at < longest; ++at)
        for (size_t i = 0; i < DATAGRAMS; ++i)
            if (at < fragments[i].size())
                wire.push_back(fragments[i][at]);
    sendPaced(rig, wire);
    const size_t expected = c.whole ? DATAGRAMS : wire.size();
    EXPECT_TRUE(capture.awaitGroup(expected));
    capture.stop();
    EXPECT_EQ(capture.failure(), "");

    const size_t ipHeader = c.ipv6 ? 40 : 20;
    const size_t udpAt = 14 + ipHeader;
    std::map<size_t, size_t> handleOf;  // datagram -> handle
    std::map<size_t, size_t> records;   // datagram -> records
    std::vector<size_t> counts;
    size_t rebuilt = 0;
    for (size_t handle = 0; handle < 4; ++handle) {
        const SinkLog log = capture.log(handle);
        counts.push_back(log.packets.size());
        const Nerlin::SourceStatistics statistics = capture.statistics(handle);
        EXPECT_EQ(statistics.reassembly.has_value(), c.reassembly);
        if (statistics.reassembly)
            rebuilt += statistics.reassembly->reassembled;
        for (const Packet& packet : log.packets) {
            ASSERT_GT(packet.bytes.size(), udpAt + 8);
            // The datagram's index is its source address's last byte - 1.
            const size_t index = packet.bytes[14 + (c.ipv6 ? 8 + 15 : 15)] - 1u;
            ASSERT_LT(index, DATAGRAMS);
            const auto taken = handleOf.emplace(index, handle);
            EXPECT_EQ(taken.first->second, handle) << "datagram " << index << " split";
            ++records[index];
            if (!c.whole)
                continue;
            // One packet of the whole datagram: its UDP header and payload
            // as sent, up to the snapshot length; the IP packet whole.
            const FrameBytes& sent = datagrams[index];
            EXPECT_EQ(packet.originalLength, sent.size());
            EXPECT_EQ(packet.bytes.size(), std::min(sent.size(), c.snapshotLength));
            EXPECT_TRUE(std::equal(packet.bytes.begin() + static_cast<long>(udpAt),
                                   packet.bytes.end(), sent.begin() + static_cast<long>(udpAt)))
                << "datagram " << index;
            if (c.ipv6)
                EXPECT_EQ(packet.bytes[14 + 6], NerlinFrames::IP_PROTOCOL_UDP);
            else
                EXPECT_EQ(((packet.bytes[14 + 6] << 8) | packet.bytes[14 + 7]) & 0x3FFF, 0);
        }
    }
    EXPECT_EQ(handleOf.size(), DATAGRAMS);
    for (size_t i = 0; i < DATAGRAMS; ++i)
        EXPECT_EQ(records[i], c.whole ? 1u : fragments[i].size()) << "datagram " << i;
    EXPECT_EQ(rebuilt, c.rebuilt);
    std::cout << "records per handle: " << spread(counts) << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FanoutFragments,
    ::testing::Values(
        // The kernel rebuilds IPv4 datagrams before it hashes them: the
        // source's reassembler sees whole datagrams, and rebuilds none.
        FragmentCase{"IPv4RebuiltByTheKernel", false, false, 65535, true, 0},
        FragmentCase{"IPv4RebuiltByTheKernelWithReassemblyOn", false, true, 65535, true, 0},
        // A datagram longer than the snapshot length arrives cut to it.
        FragmentCase{"IPv4RebuiltByTheKernelCutToTheSnapshot", false, false, 1000, true, 0},
        // IPv6 fragments come as they are, all of a datagram to one handle.
        FragmentCase{"IPv6FragmentsAsTheyAre", true, false, 65535, false, 0},
        FragmentCase{"IPv6RebuiltByTheSource", true, true, 65535, true, DATAGRAMS}),
    [](const ::testing::TestParamInfo<FragmentCase>& info) {
        return std::string(info.param.name);
    });

// --- Joins that fail -----------------------------------------------------------------

struct RefusedJoin
{
    const char* name;
    /// Opens the source (and what it needs), returns the group to join;
    /// none: the source makes a group.
    std::function<std::optional<uint32_t>(PCAPDataSource& source, PCAPDataSource& other,
                                          const std::string& file)>
        prepare;
    const char* device; // empty: the capture file
    const char* reason; // the start of what follows "...fanout group on <device>: "
};

void PrintTo(const RefusedJoin& c, std::ostream* os)
{
    *os << c.name;
}

class FanoutRefused : public ::testing::TestWithParam<RefusedJoin>
{
};

TEST_P(FanoutRefused, ThrowsWithTheDeviceAndTheReason)
{
    const RefusedJoin& c = GetParam();
    NERLIN_REQUIRE_ROOT();
    NerlinTest::NetNs ns("fan-refused");
    NerlinTest::makeVethPair(ns, "pfr0", "pfr1");
    NerlinTest::TempDir dir;
    NerlinTest::writePcap(dir.file("in.pcap"), NerlinTest::makePackets(3));
    boost::asio::io_service service;
    PCAPDataSource source(service, [] {}, 64 << 10, false, 8, 20);
    PCAPDataSource other(service, [] {}, 64 << 10, false, 8, 20);
    NerlinTest::EnterNetNs inside(ns);
    const std::optional<uint32_t> group = c.prepare(source, other, dir.file("in.pcap"));
    try {
        if (group)
            source.joinFanout(*group);
        else
            source.makeFanoutGroup();
        FAIL() << "joined";
    } catch (const Nerlin::Exception& error) {
        const std::string expected =
            std::string("could not join the capture threads' fanout group on ") +
            (*c.device ? std::string(c.device) : dir.file("in.pcap")) + ": " + c.reason;
        EXPECT_EQ(NerlinTest::textOf(error).substr(0, expected.size()), expected)
            << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FanoutRefused,
    ::testing::Values(
        RefusedJoin{"CaptureFile",
                    [](PCAPDataSource& source, PCAPDataSource&, const std::string& file) {
                        source.openFile(file);
                        return std::nullopt;
                    },
                    "", "not a live device"},
        RefusedJoin{"CaptureFileJoin",
                    [](PCAPDataSource& source, PCAPDataSource& other, const std::string& file) {
                        other.openDevice("pfr0", 1500);
                        source.openFile(file);
                        return std::optional<uint32_t>(other.makeFanoutGroup());
                    },
                    "", "not a live device"},
        RefusedJoin{"JoinedAlready",
                    [](PCAPDataSource& source, PCAPDataSource&, const std::string&) {
                        source.openDevice("pfr0", 1500);
                        return std::optional<uint32_t>(source.makeFanoutGroup());
                    },
                    "pfr0", "the handle is in a group already"},
        RefusedJoin{"IdOutOfRange",
                    [](PCAPDataSource& source, PCAPDataSource&, const std::string&) {
                        source.openDevice("pfr0", 1500);
                        return std::optional<uint32_t>(70000);
                    },
                    "pfr0", "70000 is not a group's id"},
        RefusedJoin{"GroupOfAnotherDevice",
                    [](PCAPDataSource& source, PCAPDataSource& other, const std::string&) {
                        other.openDevice("pfr1", 1500);
                        source.openDevice("pfr0", 1500);
                        return std::optional<uint32_t>(other.makeFanoutGroup());
                    },
                    "pfr0", "group "}),
    [](const ::testing::TestParamInfo<RefusedJoin>& info) {
        return std::string(info.param.name);
    });

TEST(PCAPDataSourceFanout, JoinBeforeOpeningIsRefused)
{
    boost::asio::io_service service;
    PCAPDataSource source(service, [] {}, 4096, false, 8, 20);
    try {
        source.makeFanoutGroup();
        FAIL() << "made a group";
    } catch (const Nerlin::Exception& error) {
        EXPECT_EQ(NerlinTest::textOf(error), "no device or file has been opened");
    }
    try {
        source.joinFanout(1);
        FAIL() << "joined";
    } catch (const Nerlin::Exception& error) {
        EXPECT_EQ(NerlinTest::textOf(error), "no device or file has been opened");
    }
}
} // namespace

// The nerlin program on captures of ERSPAN and VXLAN traffic whose outer
// IPv4 or IPv6 packets were fragmented on a 1500-byte path: in order, reversed,
// interleaved across sources, with a fragment missing or overlapping. What
// it writes must be exactly the mirrored frames of the unfragmented traffic,
// less the datagrams that cannot be rebuilt, and its statistics must count
// those.

#include "encap-frames.hpp"
#include "test-support.hpp"
#include "cli-process.hpp"

#include <nerlin/common-buffer.hpp>
#include <nerlin/erspan-processor.hpp>

#include <boost/asio/io_service.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace NerlinTest;

namespace
{
constexpr size_t MTU = 1500;
constexpr uint32_t START = 1700000000;
constexpr uint16_t MIRRORED_VLAN = 300;
constexpr uint8_t MIRRORED_COS = 6;
constexpr size_t PACKETS = 24;
/// The packet that the fault arrangements spoil: a full-size frame.
constexpr size_t FAULTY = 5;

const char* const REASSEMBLED = "datagrams were reassembled from fragments";
const char* const TIMED_OUT = "fragmented datagrams timed out";
const char* const DROPPED = "fragmented datagrams were dropped";

enum class Encapsulation
{
    ERSPAN, // --erspan: the mirrored frame gets its tag back
    VXLAN,  // --decap vxlan: the frame as it was
};

enum class Arrangement
{
    InOrder,
    Reversed,
    Interleaved, // two sources, the fragments of their packets alternating
    OneMissing,  // packet FAULTY loses its second fragment
    Overlapping, // packet FAULTY gets a fragment that overlaps its first
};

/// A mirrored frame of the sizes a port sees, full-size ones (which the
/// 1500-byte path must fragment) among them.
size_t mirroredLength(size_t index)
{
    static const size_t lengths[] = {1514, 1480, 64, 1514, 900, 1514, 1460, 1514};
    return lengths[index % (sizeof(lengths) / sizeof(lengths[0]))];
}

struct Counts
{
    long reassembled = 0;
    long timedOut = 0;
    long dropped = 0;
};

struct Traffic
{
    std::vector<Packet> capture;  // what the 1500-byte path delivered
    std::vector<Packet> expected; // what nerlin --erspan must write, in order
    Counts counts;
};

Packet packetAt(const FrameBytes& bytes, size_t index)
{
    Packet packet;
    packet.seconds = START + static_cast<uint32_t>(index);
    packet.microseconds = static_cast<uint32_t>(index * 1000);
    packet.bytes = bytes;
    return packet;
}

Traffic makeTraffic(bool ipv6, Arrangement arrangement,
                    Encapsulation encapsulation = Encapsulation::ERSPAN)
{
    struct Sent
    {
        std::vector<FrameBytes> fragments;
        FrameBytes mirrored; // what the processor makes of it
        bool rebuilt = true;
    };
    Traffic traffic;
    std::vector<Sent> sent;
    for (size_t i = 0; i < PACKETS; ++i) {
        OuterLayout outer;
        outer.ipv6 = ipv6;
        outer.identification = static_cast<uint16_t>(0x100 + i);
        outer.srcIPv4[3] = i % 2 ? 3 : 1;
        outer.srcIPv6[15] = i % 2 ? 3 : 1;
        const FrameBytes inner = makeFrame(i, mirroredLength(i), 0x88B5);
        FrameBytes wire;
        Sent packet;
        if (encapsulation == Encapsulation::ERSPAN) {
            ERSPANLayout layout;
            layout.outer = outer;
            layout.vlan = MIRRORED_VLAN;
            layout.cos = MIRRORED_COS;
            layout.sequence = static_cast<uint32_t>(i);
            wire = buildERSPAN(layout, inner);
            packet.mirrored = insertTag(inner, MIRRORED_COS, MIRRORED_VLAN);
        } else {
            VXLANLayout layout;
            layout.outer = outer;
            layout.vni = static_cast<uint32_t>(1000 + i);
            wire = buildVXLAN(layout, inner);
            packet.mirrored = inner;
        }
        const uint32_t id = static_cast<uint32_t>(0x100 + i);
        packet.fragments = fragmentFrame(wire, MTU, id);
        const bool fragmented = packet.fragments.size() > 1;
        if (arrangement == Arrangement::Reversed)
            packet.fragments = reversedFragments(packet.fragments);
        if (i == FAULTY && arrangement == Arrangement::OneMissing) {
            packet.fragments = withoutFragment(packet.fragments, 1);
            packet.rebuilt = false;
            ++traffic.counts.timedOut;
        } else if (i == FAULTY && arrangement == Arrangement::Overlapping) {
            packet.fragments = overlappingFragments(wire, MTU, 1, id);
            packet.rebuilt = false;
            ++traffic.counts.dropped;
        } else if (fragmented) {
            ++traffic.counts.reassembled;
        }
        sent.push_back(packet);
    }

    // The capture, and where in it each packet's last fragment lies: a
    // datagram is written when it completes.
    std::vector<std::pair<size_t, Packet>> written; // completing position, packet
    const auto append = [&](size_t index, const FrameBytes& fragment, bool last) {
        traffic.capture.push_back(packetAt(fragment, index));
        if (last && sent[index].rebuilt)
            written.push_back({traffic.capture.size(), packetAt(sent[index].mirrored, index)});
    };
    const auto appendPlain = [&](size_t index) {
        // Traffic of the collector's own passes as it is.
        ARPRequestLayout arp;
        arp.targetIPv4[3] = static_cast<unsigned char>(index);
        const FrameBytes frame = buildARPRequest(arp);
        traffic.capture.push_back(packetAt(frame, index));
        written.push_back({traffic.capture.size(), packetAt(frame, index)});
    };
    for (size_t i = 0; i < PACKETS; ++i) {
        if (arrangement == Arrangement::Interleaved) {
            if (i % 2)
                continue;
            const std::vector<FrameBytes>& a = sent[i].fragments;
            const std::vector<FrameBytes>& b = sent[i + 1].fragments;
            for (size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
                if (k < a.size())
                    append(i, a[k], k + 1 == a.size());
                if (k < b.size())
                    append(i + 1, b[k], k + 1 == b.size());
            }
        } else {
            for (size_t k = 0; k < sent[i].fragments.size(); ++k)
                append(i, sent[i].fragments[k], k + 1 == sent[i].fragments.size());
        }
        if (i % 6 == 2)
            appendPlain(i);
    }
    std::stable_sort(written.begin(), written.end(),
                     [](const std::pair<size_t, Packet>& a, const std::pair<size_t, Packet>& b) {
                         return a.first < b.first;
                     });
    for (const auto& entry : written)
        traffic.expected.push_back(entry.second);
    return traffic;
}

::testing::AssertionResult samePackets(const std::vector<Packet>& actual,
                                       const std::vector<Packet>& expected)
{
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure()
               << actual.size() << " packets written, " << expected.size() << " expected";
    for (size_t i = 0; i < actual.size(); ++i) {
        const Packet& a = actual[i];
        const Packet& e = expected[i];
        const uint32_t original = e.originalLength ? e.originalLength : uint32_t(e.bytes.size());
        if (a.bytes != e.bytes || a.seconds != e.seconds || a.microseconds != e.microseconds ||
            a.originalLength != original)
            return ::testing::AssertionFailure()
                   << "packet " << i << ": " << a.bytes.size() << " bytes (original "
                   << a.originalLength << ") at " << a.seconds << "." << a.microseconds
                   << ", expected " << e.bytes.size() << " bytes at " << e.seconds << "."
                   << e.microseconds;
    }
    return ::testing::AssertionSuccess();
}

void expectCounts(const std::string& out, const Counts& counts)
{
    EXPECT_EQ(statistic(out, REASSEMBLED), counts.reassembled) << out;
    EXPECT_EQ(statistic(out, TIMED_OUT), counts.timedOut) << out;
    EXPECT_EQ(statistic(out, DROPPED), counts.dropped) << out;
}

/// What the ERSPAN processor makes of each record on its own: the output
/// of a run that does not reassemble.
std::vector<Packet> decapsulatedOneByOne(const std::vector<Packet>& capture)
{
    boost::asio::io_service service;
    Nerlin::CommonBuffer buffer(4 << 20, false);
    Nerlin::ERSPANProcessor processor(service, buffer, true);
    std::vector<Packet> out;
    for (const Packet& packet : capture) {
        Nerlin::PacketInfo* record = pushRecord(buffer, packet.bytes);
        processor.peel(record);
        Packet result = packet;
        result.bytes = packetBytes(record);
        result.originalLength = record->getPCAPHeader()->getOriginalLength();
        out.push_back(result);
    }
    return out;
}

struct ArrangementCase
{
    std::string name;
    Encapsulation encapsulation;
    bool ipv6;
    Arrangement arrangement;
};

void PrintTo(const ArrangementCase& c, std::ostream* out)
{
    *out << c.name;
}

/// Every arrangement of both IP versions, under each encapsulation.
std::vector<ArrangementCase> arrangementCases()
{
    const std::pair<const char*, Arrangement> arrangements[] = {
        {"InOrder", Arrangement::InOrder},         {"Reversed", Arrangement::Reversed},
        {"Interleaved", Arrangement::Interleaved}, {"OneMissing", Arrangement::OneMissing},
        {"Overlapping", Arrangement::Overlapping}};
    std::vector<ArrangementCase> cases;
    for (const auto& encapsulation : {std::make_pair("ERSPAN", Encapsulation::ERSPAN),
                                      std::make_pair("VXLAN", Encapsulation::VXLAN)})
        for (const bool ipv6 : {false, true})
            for (const auto& arrangement : arrangements)
                cases.push_back({std::string(encapsulation.first) + (ipv6 ? "IPv6" : "IPv4") +
                                     arrangement.first,
                                 encapsulation.second, ipv6, arrangement.second});
    return cases;
}

std::vector<std::string> decapsulationOptions(Encapsulation encapsulation)
{
    if (encapsulation == Encapsulation::ERSPAN)
        return {"--erspan"};
    return {"--decap", "vxlan"};
}

class Arrangements : public ::testing::TestWithParam<ArrangementCase>
{
protected:
    TempDir m_Dir;
};

TEST_P(Arrangements, WritesTheMirroredFramesOfTheUnfragmentedTraffic)
{
    const ArrangementCase& c = GetParam();
    const Traffic traffic = makeTraffic(c.ipv6, c.arrangement, c.encapsulation);
    const std::string input = m_Dir.file("fragmented.pcap");
    const std::string output = m_Dir.file("mirrored.pcap");
    writePcap(input, traffic.capture);
    std::vector<std::string> args = {"-r", input, "-w", output};
    const std::vector<std::string> decapsulation = decapsulationOptions(c.encapsulation);
    args.insert(args.end(), decapsulation.begin(), decapsulation.end());
    const RunResult result = runNerlin(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(samePackets(readPcap(output), traffic.expected));
    EXPECT_EQ(statistic(result.out, "packets were captured by the application"),
              long(traffic.capture.size()));
    EXPECT_EQ(statistic(result.out, "packets were dropped due to buffer overflow"), 0);
    expectCounts(result.out, traffic.counts);
    // Right after the buffer line, in this order.
    EXPECT_NE(result.out.find(std::string(" packets were dropped due to buffer overflow\n") +
                              std::to_string(traffic.counts.reassembled) + " " + REASSEMBLED +
                              "\n" + std::to_string(traffic.counts.timedOut) + " " + TIMED_OUT +
                              "\n" + std::to_string(traffic.counts.dropped) + " " + DROPPED +
                              "\n"),
              std::string::npos)
        << result.out;
}

INSTANTIATE_TEST_SUITE_P(Reassembly, Arrangements, ::testing::ValuesIn(arrangementCases()),
                         [](const ::testing::TestParamInfo<ArrangementCase>& info) {
                             return info.param.name;
                         });

class CliReassembly : public ::testing::Test
{
protected:
    /// IPv4 then IPv6 traffic, in order, in one capture file.
    Traffic bothVersions() const
    {
        Traffic traffic = makeTraffic(false, Arrangement::InOrder);
        const Traffic v6 = makeTraffic(true, Arrangement::InOrder);
        traffic.capture.insert(traffic.capture.end(), v6.capture.begin(), v6.capture.end());
        traffic.expected.insert(traffic.expected.end(), v6.expected.begin(), v6.expected.end());
        traffic.counts.reassembled += v6.counts.reassembled;
        return traffic;
    }

    TempDir m_Dir;
};

// --no-reassembly is the program as it was: each fragment goes through the
// processor as a record of its own, and no count is reported.
TEST_F(CliReassembly, NoReassemblyDecapsulatesEveryFragmentAsItIs)
{
    const Traffic traffic = bothVersions();
    const std::string input = m_Dir.file("fragmented.pcap");
    const std::string output = m_Dir.file("out.pcap");
    writePcap(input, traffic.capture);
    const RunResult result = runNerlin({"-r", input, "--erspan", "--no-reassembly", "-w", output});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(samePackets(readPcap(output), decapsulatedOneByOne(traffic.capture)));
    EXPECT_EQ(statistic(result.out, REASSEMBLED), -1) << result.out;
    EXPECT_EQ(statistic(result.out, TIMED_OUT), -1) << result.out;
    EXPECT_EQ(statistic(result.out, DROPPED), -1) << result.out;
}

// Without a decapsulation there is nothing to reassemble for: a copy stays
// a copy, fragments and all, and a count counts every fragment.
TEST_F(CliReassembly, OffWithoutADecapsulation)
{
    const Traffic traffic = bothVersions();
    const std::string input = m_Dir.file("fragmented.pcap");
    const std::string output = m_Dir.file("copy.pcap");
    writePcap(input, traffic.capture);
    const RunResult result = runNerlin({"-r", input, "-w", output});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(samePackets(readPcap(output), traffic.capture));
    EXPECT_EQ(statistic(result.out, REASSEMBLED), -1) << result.out;
    // Counting only decapsulates nothing either.
    const RunResult counted = runNerlin({"-r", input, "--erspan", "--dummy"});
    ASSERT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(statistic(counted.out, "packets were captured by the application"),
              long(traffic.capture.size()));
    EXPECT_EQ(statistic(counted.out, REASSEMBLED), -1) << counted.out;
}

// HP ERM asks for reassembly too; the ERSPAN traffic then passes as the
// rebuilt datagrams, untouched by the HP ERM processor.
TEST_F(CliReassembly, AnyDecapsulationTurnsItOn)
{
    const Traffic traffic = makeTraffic(false, Arrangement::Reversed);
    const std::string input = m_Dir.file("fragmented.pcap");
    const std::string output = m_Dir.file("out.pcap");
    writePcap(input, traffic.capture);
    const RunResult result = runNerlin({"-r", input, "--hp-erm", "7932", "-w", output});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<Packet> written = readPcap(output);
    ASSERT_EQ(written.size(), traffic.expected.size());
    EXPECT_EQ(statistic(result.out, REASSEMBLED), traffic.counts.reassembled) << result.out;
    // Every full-size frame came out as one record carrying it whole.
    size_t whole = 0;
    for (const Packet& packet : written)
        whole += packet.bytes.size() > MTU + 14 ? 1 : 0;
    EXPECT_EQ(long(whole), traffic.counts.reassembled);
}

// --decap asks for it as --erspan does, alone or beside --erspan.
TEST_F(CliReassembly, DecapTurnsItOnToo)
{
    const Traffic traffic = makeTraffic(true, Arrangement::Interleaved);
    const std::string input = m_Dir.file("fragmented.pcap");
    writePcap(input, traffic.capture);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--decap", "erspan"},
          std::vector<std::string>{"--decap", "all", "--erspan"}}) {
        SCOPED_TRACE(options.front() + " " + options[1]);
        const std::string output = m_Dir.file("out.pcap");
        std::vector<std::string> args = {"-r", input, "-w", output};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult result = runNerlin(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(samePackets(readPcap(output), traffic.expected));
        expectCounts(result.out, traffic.counts);
    }
}

// A ring that holds two datagrams at a time: a datagram that completes
// while the ring is full waits, in every capture mode, and none is lost or
// rebuilt twice.
TEST_F(CliReassembly, ARingSmallerThanTheTrafficLosesNothing)
{
    const Traffic traffic = bothVersions();
    const std::string input = m_Dir.file("fragmented.pcap");
    writePcap(input, traffic.capture, 1, 2048);
    const std::vector<std::vector<std::string>> modes = {
        {"--worker-threads", "1"},
        {"--worker-threads", "4", "--capture-mode", "async"},
        {"--worker-threads", "4", "--capture-mode", "sync"},
        {"--worker-threads", "2", "--burst-size", "1"},
    };
    for (const std::vector<std::string>& mode : modes) {
        std::string name;
        for (const std::string& word : mode)
            name += word + " ";
        SCOPED_TRACE(name);
        const std::string output = m_Dir.file("out.pcap");
        std::vector<std::string> args = {"-r", input, "--erspan", "-w", output, "-b", "4KB"};
        args.insert(args.end(), mode.begin(), mode.end());
        const RunResult result = runNerlin(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(samePackets(readPcap(output), traffic.expected));
        EXPECT_EQ(statistic(result.out, "packets were dropped due to buffer overflow"), 0);
        expectCounts(result.out, traffic.counts);
    }
}

// Every rebuilt record fits the snapshot length that the output's file
// header announces: a datagram longer than that is dropped.
TEST_F(CliReassembly, ADatagramLongerThanTheSnapshotLengthIsDropped)
{
    const Traffic traffic = makeTraffic(false, Arrangement::InOrder);
    const std::string input = m_Dir.file("fragmented.pcap");
    const std::string output = m_Dir.file("out.pcap");
    // Fragments fit, the datagrams of full-size frames do not.
    writePcap(input, traffic.capture, 1, 1520);
    const RunResult result = runNerlin({"-r", input, "--erspan", "-w", output});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<Packet> expected;
    for (const Packet& packet : traffic.expected)
        if (packet.bytes.size() + 14 + 20 + 16 - 4 <= 1520)
            expected.push_back(packet);
    EXPECT_TRUE(samePackets(readPcap(output), expected));
    Counts counts;
    counts.reassembled = traffic.counts.reassembled - long(traffic.expected.size() - expected.size());
    counts.dropped = long(traffic.expected.size() - expected.size());
    EXPECT_GT(counts.dropped, 0);
    expectCounts(result.out, counts);
}
// The generator's traffic at volume, every size from 64 to 1514 bytes: the
// capture of a 1500-byte path gives the same output file, byte for byte,
// as the capture taken before the path.
TEST_F(CliReassembly, GeneratedTrafficOfAFragmentingPathGivesTheSameFile)
{
    const std::vector<std::pair<const char*, std::vector<std::string>>> kinds = {
        {"erspan", {"--erspan"}},
        {"erspan-tagged", {"--erspan"}},
        {"erspan-ipv6", {"--erspan"}},
        {"vxlan", {"--decap", "vxlan"}},
        {"geneve-vxlan", {"--decap", "geneve,vxlan"}},
    };
    for (const auto& entry : kinds) {
        const char* kind = entry.first;
        SCOPED_TRACE(kind);
        const std::string whole = m_Dir.file("whole.pcap");
        const std::string fragmented = m_Dir.file("fragmented.pcap");
        const std::string generate = std::string(NERLIN_GEN_CAPTURE) + " --kind " + kind +
                                     " --count 5000 --seed 3 ";
        ASSERT_EQ(runShell(generate + shellQuote(whole)).status, 0);
        ASSERT_EQ(runShell(generate + "--fragment-mtu 1500 " + shellQuote(fragmented)).status, 0);
        std::vector<std::string> before = {"-r", whole, "-w", m_Dir.file("before.pcap")};
        std::vector<std::string> after = {"-r", fragmented, "-w", m_Dir.file("after.pcap")};
        before.insert(before.end(), entry.second.begin(), entry.second.end());
        after.insert(after.end(), entry.second.begin(), entry.second.end());
        const RunResult unfragmented = runNerlin(before);
        const RunResult result = runNerlin(after);
        ASSERT_EQ(unfragmented.status, 0) << unfragmented.err;
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(readFile(m_Dir.file("after.pcap")), readFile(m_Dir.file("before.pcap")));
        // Every datagram that was cut in two came back.
        const long extra =
            statistic(result.out, "packets were captured by the application") -
            statistic(unfragmented.out, "packets were captured by the application");
        EXPECT_GT(extra, 0);
        EXPECT_EQ(statistic(result.out, REASSEMBLED), extra) << result.out;
        EXPECT_EQ(statistic(result.out, TIMED_OUT), 0) << result.out;
        EXPECT_EQ(statistic(result.out, DROPPED), 0) << result.out;
    }
}
} // namespace

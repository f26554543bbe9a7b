// Decapsulation through the whole program: capture files of mirrored
// traffic in, the mirrored frames out, read back by libpcap and tcpdump.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace NerlinTest;

namespace
{
// Builds mirrored traffic in memory, runs the nerlin program on it and compares what comes out
// with results worked out beforehand. makeTraffic() fills three vectors in step, so that record i
// of the input belongs to record i of both expected results, and writePcap() turns the input into
// the capture file nerlin reads. The first test compares the output record by record through
// expectSamePackets(), while the other two judge text: tcpdump's lines and a plug-in's table.
// Their counts of 18, 6 and 24 rest on the pattern in makeTraffic() and have to change with it.
constexpr uint16_t ERSPANVLAN = 100;
constexpr uint8_t ERSPANCoS = 5;
constexpr uint16_t HPERMVLAN = 200;
constexpr uint8_t HPERMCode = 0; // mapped to priority 1
constexpr uint8_t HPERMPriority = 1;

/// What a capture file holds and what nerlin must make of it.
struct Traffic
{
    std::vector<Packet> input;
    std::vector<Packet> tagged;   // tag insertion on
    std::vector<Packet> untagged; // --disable-vlan-tag
};

enum class Encapsulation { ERSPAN, HPERM, HPERMAroundERSPAN };

/// Mirrored frames of several sizes wrapped in `encapsulation`, every fourth
/// record plain traffic that must pass unchanged.
Traffic makeTraffic(Encapsulation encapsulation)
{
    Traffic traffic;
    for (size_t i = 0; i < 24; ++i) {
        Packet in;
        // Each record gets its own time, so a lost, swapped or restamped packet shows up in the
        // comparison. The microseconds end at 23 * 37 = 851, well below a full second.
        in.seconds = static_cast<uint32_t>(1700000000 + i);
        in.microseconds = static_cast<uint32_t>(i * 37);
        const FrameBytes inner = makeFrame(i, 60 + i * 17);
        // Copied while only the time is set: both expected records keep the input's timestamp and
        // get their own bytes below.
        Packet tagged = in, untagged = in;
        // True for i = 3, 7, 11, 15, 19 and 23, which leaves 18 of the 24 records encapsulated.
        if (i % 4 == 3) {
            in.bytes = inner;
            tagged.bytes = untagged.bytes = inner;
        } else {
            ERSPANLayout erspan;
            erspan.vlan = ERSPANVLAN;
            erspan.cos = ERSPANCoS;
            // A tagged outer frame only where no second tag can come in front.
            erspan.outer.dot1q = i % 2 == 0 && encapsulation == Encapsulation::ERSPAN;
            HPERMLayout hperm;
            hperm.vlan = HPERMVLAN;
            // The code differs from the priority expected in the tag, so copying it over unmapped
            // would fail the comparison.
            hperm.priorityCode = HPERMCode;
            // Of the encapsulated records, i = 0, 6, 9, 12, 18 and 21 travel over IPv6 and the
            // other 12 do not.
            hperm.outer.ipv6 = i % 3 == 0;
            switch (encapsulation) {
            case Encapsulation::ERSPAN:
                in.bytes = buildERSPAN(erspan, inner);
                tagged.bytes = insertTag(inner, ERSPANCoS, ERSPANVLAN);
                break;
            case Encapsulation::HPERM:
                in.bytes = buildHPERM(hperm, inner);
                tagged.bytes = insertTag(inner, HPERMPriority, HPERMVLAN);
                break;
            case Encapsulation::HPERMAroundERSPAN:
                // HP ERM has to come off first for the ERSPAN frame to show:
                // its tag then sits in the ERSPAN frame's outer header.
                in.bytes = buildHPERM(hperm, buildERSPAN(erspan, inner));
                // Only the ERSPAN tag is expected, VLAN 100 with priority 5: the one from HP ERM
                // (200, 1) disappears together with the outer header it was put into.
                tagged.bytes = insertTag(inner, ERSPANCoS, ERSPANVLAN);
                break;
            }
            untagged.bytes = inner;
        }
        traffic.input.push_back(in);
        traffic.tagged.push_back(tagged);
        traffic.untagged.push_back(untagged);
    }
    return traffic;
}

void expectSamePackets(const std::vector<Packet>& actual, const std::vector<Packet>& expected)
{
    // Stops this function before the loop could index past a shorter result. The calling test goes
    // on to its remaining checks.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].bytes, expected[i].bytes) << "packet " << i;
        // Compared with the byte count because makeTraffic() leaves originalLength unset. The
        // record header must give the length after decapsulation, not that of the encapsulated
        // packet.
        EXPECT_EQ(actual[i].originalLength, expected[i].bytes.size()) << "packet " << i;
        EXPECT_EQ(actual[i].seconds, expected[i].seconds) << "packet " << i;
        EXPECT_EQ(actual[i].microseconds, expected[i].microseconds) << "packet " << i;
    }
}
} // namespace

TEST(CliPipelineTest, DecapsulatesIntoACaptureFile)
{
    struct Case
    {
        const char* name;
        Encapsulation encapsulation;
        std::vector<std::string> options;
        // Selects the expected vector and has no effect when `unchanged` is set.
        bool tagged;
        bool unchanged; // the processor must not touch this traffic
    };
    const std::vector<Case> cases = {
        {"erspan", Encapsulation::ERSPAN, {"--erspan"}, true, false},
        {"erspan untagged", Encapsulation::ERSPAN, {"--erspan", "--disable-vlan-tag"}, false,
         false},
        {"hp-erm", Encapsulation::HPERM, {"--hp-erm", "7932"}, true, false},
        {"hp-erm untagged", Encapsulation::HPERM, {"--disable-vlan-tag", "--hp-erm", "7932"},
         false, false},
        {"hp-erm other port", Encapsulation::HPERM, {"--hp-erm", "7933"}, true, true},
        {"no processor", Encapsulation::ERSPAN, {}, true, true},
        // The chain order is fixed whatever the order on the command line.
        {"both", Encapsulation::HPERMAroundERSPAN, {"--erspan", "--hp-erm", "7932"}, true, false},
        {"both untagged", Encapsulation::HPERMAroundERSPAN,
         {"--disable-vlan-tag", "--hp-erm", "7932", "--erspan"}, false, false},
    };
    // Shared by all cases: each one writes its input and output over the files of the case before.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Traffic traffic = makeTraffic(c.encapsulation);
        const std::string input = dir.file("mirror.pcap"), output = dir.file("frames.pcap");
        writePcap(input, traffic.input);
        std::vector<std::string> args = {"-r", input, "-w", output};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult result = runNerlin(args);
        ASSERT_EQ(result.status, 0) << result.err;
        int linkType = 0;
        const std::vector<Packet> frames = readPcap(output, &linkType);
        // Link type 1 is Ethernet in libpcap.
        EXPECT_EQ(linkType, 1);
        expectSamePackets(frames, c.unchanged ? traffic.input
                                  : c.tagged  ? traffic.tagged
                                              : traffic.untagged);
        // Plain records and those left unchanged count as processed too, hence 24 in every case.
        EXPECT_NE(result.out.find("24 packets were processed"), std::string::npos) << result.out;
    }
}

// tcpdump sees the re-inserted tag with the mirrored VLAN and priority.
TEST(CliPipelineTest, DissectorSeesTheInsertedTag)
{
    TempDir dir;
    const Traffic traffic = makeTraffic(Encapsulation::ERSPAN);
    const std::string input = dir.file("mirror.pcap"), output = dir.file("frames.pcap");
    writePcap(input, traffic.input);
    for (const bool tag : {true, false}) {
        SCOPED_TRACE(tag ? "tagged" : "untagged");
        std::vector<std::string> args = {"-r", input, "-w", output, "--erspan"};
        if (!tag)
            args.push_back("--disable-vlan-tag");
        ASSERT_EQ(runNerlin(args).status, 0);
        // The -e option makes tcpdump print the link-level header, where the tag appears. Of the
        // 24 records 6 are plain, so 18 lines match with tagging on. Only the output is compared,
        // since grep -c prints 0 but exits with status 1 when nothing matches.
        const RunResult tagged =
            runShell("tcpdump -nn -e -r " + shellQuote(output) + " vlan " +
                     std::to_string(ERSPANVLAN) + " 2>/dev/null | grep -c 'vlan " +
                     std::to_string(ERSPANVLAN) + ", p " + std::to_string(ERSPANCoS) + "'");
        EXPECT_EQ(tagged.out, tag ? "18\n" : "0\n") << tagged.err;
        // Shows that all records are in the file in both runs, so the 0 above cannot come from an
        // empty or unreadable capture.
        const RunResult all = runShell("tcpdump -nn -r " + shellQuote(output) +
                                       " 2>/dev/null | wc -l");
        EXPECT_EQ(all.out, "24\n");
    }
}

// A plug-in's sink takes the place of the built-in outputs and sees the
// frames after the built-in processors.
TEST(CliPipelineTest, PluginSinkEndsTheChain)
{
    const std::string plugin = std::string(NERLIN_BINARY_DIR) + "/plugins/vlan-stats.so";
    ASSERT_EQ(access(plugin.c_str(), R_OK), 0) << plugin << " is built with the project";
    TempDir dir;
    const Traffic traffic = makeTraffic(Encapsulation::ERSPAN);
    const std::string input = dir.file("mirror.pcap");
    writePcap(input, traffic.input);

    const RunResult counted =
        runNerlin({"--load-plugins", plugin, "-r", input, "--erspan", "--vlan-stats"});
    ASSERT_EQ(counted.status, 0) << counted.err;
    // The newlines on both sides tie the match to a whole row, so that a count such as 180 would
    // not pass for 18.
    EXPECT_NE(counted.out.find("\n100         18\n"), std::string::npos) << counted.out;
    // Exactly the plain records. Before decapsulation the outer frames with odd i would be
    // untagged as well, making 12, so this also shows that the sink runs after --erspan.
    EXPECT_NE(counted.out.find("\nuntagged    6\n"), std::string::npos) << counted.out;
    EXPECT_NE(counted.out.find("\n24 packets were processed\n"), std::string::npos) << counted.out;

    // The plug-in's sink and -w would both end the chain, so the run has to be refused with status
    // 1.
    const RunResult twoSinks = runNerlin(
        {"--load-plugins", plugin, "-r", input, "--vlan-stats", "-w", dir.file("out.pcap")});
    EXPECT_EQ(twoSinks.status, 1);
    EXPECT_NE(twoSinks.err.find("writing to more than one sink is currently unsupported"),
              std::string::npos)
        << twoSinks.err;

    // With --dummy the same options must be accepted, yet neither the plug-in's table nor the
    // packet count may be printed.
    const RunResult dummy =
        runNerlin({"--load-plugins", plugin, "-r", input, "--vlan-stats", "--dummy"});
    ASSERT_EQ(dummy.status, 0) << dummy.err;
    EXPECT_EQ(dummy.out.find("untagged"), std::string::npos) << dummy.out;
    EXPECT_EQ(dummy.out.find("packets were processed"), std::string::npos) << dummy.out;
}

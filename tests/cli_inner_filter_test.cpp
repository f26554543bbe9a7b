// --inner-filter through the program: on the sample captures it keeps
// exactly the decapsulated frames that tcpdump's reading of the same filter
// keeps, byte for byte, with the count of the others; it works beside the
// filter of the outer packets, behind every output and in the HP ERM
// destination host; an expression that does not compile ends the run before
// any output exists.

#include "cli-process.hpp"
#include "encap-frames.hpp"
#include "load-traffic.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

using namespace NerlinTest;

namespace
{
std::string samplePath(const std::string& file)
{
    return std::string(NERLIN_SOURCE_DIR) + "/samples/" + file;
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

/// tcpdump's selection from a capture file with a read filter: the same
/// libpcap compiler and BPF, an independent reader and writer of the file.
void tcpdumpSelect(const std::string& input, const std::string& filter, const std::string& output)
{
    const RunResult result = runShell("tcpdump -r " + shellQuote(input) + " -w " +
                                      shellQuote(output) + " " + shellQuote(filter));
    ASSERT_EQ(result.status, 0) << result.err;
}

struct SampleCase
{
    const char* title;
    const char* sample;
    std::vector<std::string> args; // processors and anything else
    const char* filter;
    bool keepsSome; // the sample has frames that the filter keeps
};

// Each sample decapsulated without the inner filter, then selected by
// tcpdump, is the file that the run with the filter writes; the frames it
// leaves out are counted, and the frames written are the processed ones.
TEST(CliInnerFilter, KeepsExactlyTheDecapsulatedFramesThatTcpdumpSelects)
{
    const std::vector<SampleCase> cases = {
        // The mirrored frames get the ERSPAN VLAN as a tag: "tcp port 80"
        // looks at the EtherType of an untagged frame, and these carry no
        // port 80 either.
        {"ERSPAN, the filter as an operator would write it", "erspan-ipv4.pcap", {"--erspan"},
         "tcp port 80", false},
        {"ERSPAN, behind the re-inserted tag", "erspan-ipv4.pcap", {"--erspan"},
         "vlan 100 and tcp port 8000", true},
        {"ERSPAN without tags", "erspan-ipv4.pcap", {"--erspan", "--disable-vlan-tag"},
         "tcp port 8000 or udp port 9000", true},
        {"ERSPAN over IPv6 on one thread", "erspan-ipv6.pcap",
         {"--erspan", "--worker-threads", "1"}, "vlan and udp", true},
        {"ERSPAN in a tagged frame, captured as a handler", "erspan-ipv4-tagged.pcap",
         {"--erspan", "--capture-mode", "async"}, "vlan 200 and ether src 02:00:00:10:00:01",
         true},
        {"HP ERM by original length", "hp-erm-7932.pcap", {"--hp-erm", "7932"}, "greater 800",
         true},
        // The plain frames of the mix get no tag: they are filtered out.
        {"the mix through both processors", "mix.pcap", {"--hp-erm", "7932", "--erspan"},
         "vlan 500 and tcp", true},
        {"the mix through the chain of --decap", "mix.pcap", {"--decap", "all"}, "tcp", true},
        // No processor: the stage stands straight behind the source.
        {"no processor in front", "mix.pcap", {}, "ip proto 47", true},
        {"every frame kept", "erspan-ipv4.pcap", {"--erspan"}, "", true},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.title);
        TempDir dir;
        const std::string decapsulated = dir.file("decapsulated.pcap"),
                          reference = dir.file("reference.pcap"), kept = dir.file("kept.pcap");
        const RunResult all =
            runNerlin(joined({"-r", samplePath(c.sample), "-w", decapsulated}, c.args));
        ASSERT_EQ(all.status, 0) << all.err;
        EXPECT_EQ(statistic(all.out, "packets were filtered out after decapsulation"), -1)
            << "printed without --inner-filter";
        ASSERT_NO_FATAL_FAILURE(tcpdumpSelect(decapsulated, c.filter, reference));

        const RunResult filtered = runNerlin(joined(
            {"-r", samplePath(c.sample), "-w", kept, "--inner-filter", c.filter}, c.args));
        ASSERT_EQ(filtered.status, 0) << filtered.err;
        EXPECT_TRUE(readFile(kept) == readFile(reference)) << "not what tcpdump selects";

        const long total = static_cast<long>(readPcap(decapsulated).size());
        const long selected = static_cast<long>(readPcap(reference).size());
        EXPECT_EQ(selected > 0, c.keepsSome) << selected;
        EXPECT_LT(selected, total + (std::string(c.filter).empty() ? 1 : 0));
        EXPECT_EQ(statistic(filtered.out, "packets were captured by the application"), total);
        EXPECT_EQ(statistic(filtered.out, "packets were processed"), selected) << filtered.out;
        EXPECT_EQ(statistic(filtered.out, "packets were filtered out after decapsulation"),
                  total - selected)
            << filtered.out;
    }
}

// The filter after the options still chooses the outer packets, before
// decapsulation; the inner one chooses among their mirrored frames.
TEST(CliInnerFilter, TheOuterFilterStillChoosesTheCapturedPackets)
{
    TempDir dir;
    const std::string decapsulated = dir.file("decapsulated.pcap"),
                      reference = dir.file("reference.pcap"), kept = dir.file("kept.pcap");
    const std::vector<std::string> common = {"-r", samplePath("mix.pcap"), "--hp-erm", "7932",
                                             "--erspan"};
    ASSERT_EQ(runNerlin(joined(common, {"-w", decapsulated, "ip6"})).status, 0);
    ASSERT_NO_FATAL_FAILURE(tcpdumpSelect(decapsulated, "vlan and tcp", reference));
    const RunResult result =
        runNerlin(joined(common, {"-w", kept, "--inner-filter", "vlan and tcp", "ip6"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(readFile(kept) == readFile(reference));

    // The mix holds 12 ERSPAN packets over IPv6 (samples/README.md).
    const long selected = static_cast<long>(readPcap(reference).size());
    EXPECT_GT(selected, 0);
    EXPECT_EQ(statistic(result.out, "packets were captured by the application"), 12);
    EXPECT_EQ(statistic(result.out, "packets were filtered out after decapsulation"),
              12 - selected);
}

// No output needs to know about the filter: a capture file, text lines and
// a discarding run all get only the frames tcpdump selects, and the same
// counts.
TEST(CliInnerFilter, EveryOutputGetsOnlyTheKeptFrames)
{
    TempDir dir;
    const std::string decapsulated = dir.file("decapsulated.pcap"),
                      reference = dir.file("reference.pcap"), kept = dir.file("kept.pcap"),
                      text = dir.file("lines.txt");
    const std::vector<std::string> input = {"-r", samplePath("mix.pcap"), "--hp-erm", "7932",
                                            "--erspan"};
    ASSERT_EQ(runNerlin(joined(input, {"-w", decapsulated})).status, 0);
    ASSERT_NO_FATAL_FAILURE(tcpdumpSelect(decapsulated, "vlan and udp", reference));
    const long selected = static_cast<long>(readPcap(reference).size());
    ASSERT_GT(selected, 0);

    const std::vector<std::string> filtered = joined(input, {"--inner-filter", "vlan and udp"});
    const RunResult file = runNerlin(joined(filtered, {"-w", kept}));
    const RunResult lines = runNerlin(joined(filtered, {"-o", text}));
    const RunResult discarded = runNerlin(joined(filtered, {"-D"}));
    EXPECT_TRUE(readFile(kept) == readFile(reference));
    const RunResult counted = runShell("wc -l < " + shellQuote(text));
    EXPECT_EQ(std::stol(counted.out), selected);
    for (const RunResult* result : {&file, &lines, &discarded}) {
        ASSERT_EQ(result->status, 0) << result->err;
        EXPECT_EQ(statistic(result->out, "packets were processed"), selected) << result->out;
        EXPECT_EQ(statistic(result->out, "packets were filtered out after decapsulation"),
                  48 - selected);
    }
}

/// libpcap's own text for an expression that does not compile.
std::string pcapReason(const std::string& expression)
{
    pcap_t* handle = pcap_open_dead(DLT_EN10MB, 65535);
    bpf_program program{};
    std::string reason;
    if (pcap_compile(handle, &program, expression.c_str(), 1, 0) < 0)
        reason = pcap_geterr(handle);
    else
        pcap_freecode(&program);
    pcap_close(handle);
    return reason;
}

// As the outer filter's: the expression, libpcap's reason, status 1, and
// no output created or truncated, in either mode of the program.
TEST(CliInnerFilter, AnExpressionThatDoesNotCompileEndsTheRunBeforeAnyOutput)
{
    TempDir dir;
    const std::string output = dir.file("never.pcap"), existing = dir.file("existing.pcap");
    writeFile(existing, "an earlier capture");
    const std::string expression = "tcp port";
    const std::string message =
        "could not parse inner filter \"" + expression + "\": " + pcapReason(expression);
    const std::vector<std::vector<std::string>> runs = {
        {"-r", samplePath("erspan-ipv4.pcap"), "--erspan", "-w", output},
        {"-r", samplePath("erspan-ipv4.pcap"), "-o", output},
        {"-H", "7932", "-w", output},
        {"-r", samplePath("erspan-ipv4.pcap"), "--erspan", "-w", existing},
        {"-H", "7932", "-o", existing},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args.front());
        const RunResult result = runNerlin(joined(args, {"--inner-filter", expression}));
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.rfind("nerlin:src/", 0), 0u) << result.err;
        EXPECT_NE(access(output.c_str(), F_OK), 0) << "the output was created";
        EXPECT_EQ(readFile(existing), "an earlier capture");
        EXPECT_EQ(result.out.find("reading from"), std::string::npos) << result.out;
    }
}

// The HP ERM destination host: the filter sees the frames its processor
// took out of the datagrams, with or without the re-inserted tag.
TEST(CliInnerFilter, TheDestinationHostKeepsOnlyTheMatchingMirroredFrames)
{
    NERLIN_REQUIRE_ROOT();
    constexpr uint16_t port = 7932;
    constexpr uint16_t vlan = 5;
    std::vector<FrameBytes> frames;
    std::vector<bool> web;
    for (uint16_t i = 0; i < 12; ++i) {
        TCPLayout tcp;
        tcp.sequence = i;
        tcp.destinationPort = i % 3 == 0 ? 80 : 443;
        UDPLayout udp;
        udp.destinationPort = 80;
        frames.push_back(i % 4 == 1 ? buildUDP(udp, FrameBytes(30 + i, 0x33))
                                    : buildTCP(tcp, FrameBytes(40 + i, 0x44)));
        web.push_back(i % 4 != 1 && i % 3 == 0);
    }
    struct Mode
    {
        const char* title;
        std::vector<std::string> args;
        const char* filter;
        bool tagged;
    };
    const std::vector<Mode> modes = {
        {"untagged", {"--disable-vlan-tag"}, "tcp port 80", false},
        {"tagged", {}, "vlan 5 and tcp port 80", true},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.title);
        NetNs ns("innerhp");
        NetNsProcessReaper reaper(ns);
        TempDir dir;
        const std::string output = dir.file("frames.pcap");
        NerlinProcess nerlin(joined({"-H", std::to_string(port), "-w", output,
                                     "--disable-memory-locking", "--inner-filter", mode.filter},
                                    mode.args),
                             ns.name());
        ASSERT_TRUE(waitFor([&] {
            return nerlin.out().find("worker threads:") != std::string::npos || nerlin.ended();
        }));
        ASSERT_FALSE(nerlin.ended()) << nerlin.err();

        size_t next = 0;
        const size_t sent = floodUDP(
            ns, port,
            // Priority code 1 is priority 2.
            [&](uint32_t) { return buildHPERMPayload(vlan, 1, frames[next++]); }, frames.size());
        ASSERT_EQ(sent, frames.size());
        EXPECT_TRUE(waitFor([&] { return udpReceiveQueue(ns, port) == 0; }));
        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();

        std::vector<FrameBytes> expected;
        for (size_t i = 0; i < frames.size(); ++i)
            if (web[i])
                expected.push_back(mode.tagged ? insertTag(frames[i], 2, vlan) : frames[i]);
        std::vector<FrameBytes> written;
        for (const Packet& packet : readPcap(output))
            written.push_back(packet.bytes);
        EXPECT_EQ(written, expected);
        EXPECT_EQ(statistic(nerlin.out(), "packets were captured by the application"),
                  static_cast<long>(frames.size()));
        EXPECT_EQ(statistic(nerlin.out(), "packets were filtered out after decapsulation"),
                  static_cast<long>(frames.size() - expected.size()))
            << nerlin.out();
    }
}
} // namespace

// The example plug-in vlan-stats.so, loaded by the real program: its option,
// its sink counting packets per VLAN over many bursts on the worker threads,
// and the one-output rule. And a test plug-in's processor that fails in the
// middle of a capture.

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
NerlinTest::Packet tagged(size_t index, uint16_t tpid, uint16_t tci, size_t length = 64)
{
    NerlinTest::Packet packet;
    packet.bytes = NerlinTest::makeFrame(index, length, tpid);
    if (length >= 16) {
        packet.bytes[14] = static_cast<unsigned char>(tci >> 8);
        packet.bytes[15] = static_cast<unsigned char>(tci);
    }
    return packet;
}

NerlinTest::Packet untagged(size_t index)
{
    NerlinTest::Packet packet;
    packet.bytes = NerlinTest::makeFrame(index, 60);
    return packet;
}

/// The table the sink prints, from its header line to the first empty line.
std::string tableOf(const std::string& out)
{
    const size_t start = out.find("VLAN        packets\n");
    if (start == std::string::npos)
        return std::string();
    const size_t end = out.find("\n\n", start);
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

TEST(VLANStatsPlugin, CountsEveryPacketByOuterVLAN)
{
    NerlinTest::TempDir dir;
    std::vector<NerlinTest::Packet> packets;
    // Interleaved, and enough of them to spread over many bursts and threads.
    for (size_t i = 0; i < 3000; ++i) {
        switch (i % 6) {
        case 0:
        case 1:
            packets.push_back(tagged(i, 0x8100, 10));
            break;
        case 2:
            packets.push_back(tagged(i, 0x8100, 0xE000 | 4095)); // priority bits set
            break;
        case 3:
            packets.push_back(tagged(i, 0x88A8, 100)); // 802.1ad outer tag
            break;
        case 4:
            packets.push_back(untagged(i));
            break;
        default:
            // A tag whose TCI was not captured.
            packets.push_back(tagged(i, 0x8100, 0, 16));
            break;
        }
    }
    NerlinTest::writePcap(dir.file("in.pcap"), packets);

    const NerlinTest::RunResult result = NerlinTest::runNerlin(
        {"--load-plugins", NERLIN_EXAMPLE_PLUGIN, "-r", dir.file("in.pcap"), "--vlan-stats"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tableOf(result.out), "VLAN        packets\n"
                                   "10          1000\n"
                                   "100         500\n"
                                   "4095        500\n"
                                   "untagged    500\n"
                                   "other       500\n")
        << result.out;
    EXPECT_NE(result.out.find("3000 packets were processed"), std::string::npos) << result.out;
}

TEST(VLANStatsPlugin, NonEthernetCaptureIsOther)
{
    NerlinTest::TempDir dir;
    std::vector<NerlinTest::Packet> packets(7, tagged(0, 0x8100, 10));
    NerlinTest::writePcap(dir.file("sll.pcap"), packets, 113); // Linux cooked capture
    const NerlinTest::RunResult result = NerlinTest::runNerlin(
        {"--load-plugins", NERLIN_EXAMPLE_PLUGIN, "-r", dir.file("sll.pcap"), "--vlan-stats"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tableOf(result.out), "VLAN        packets\nother       7\n") << result.out;
}

TEST(VLANStatsPlugin, IsAnOutputOfItsOwn)
{
    NerlinTest::TempDir dir;
    NerlinTest::writePcap(dir.file("in.pcap"), {untagged(0)});

    // Without the option the plug-in offers nothing: the default output runs.
    const NerlinTest::RunResult plain =
        NerlinTest::runNerlin({"--load-plugins", NERLIN_EXAMPLE_PLUGIN, "-r", dir.file("in.pcap")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(tableOf(plain.out), "");

    const NerlinTest::RunResult both =
        NerlinTest::runNerlin({"--load-plugins", NERLIN_EXAMPLE_PLUGIN, "-r", dir.file("in.pcap"),
                               "--vlan-stats", "-w", dir.file("out.pcap")});
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.err.find("writing to more than one sink is currently unsupported"),
              std::string::npos)
        << both.err;
}

// A plug-in runs as the program's user, root as a rule: the program refuses,
// with status 1 and before any plug-in code runs (not even --version is
// answered), a plug-in that someone else could have planted or changed,
// from its plug-in directory or from --load-plugins.
TEST(VLANStatsPlugin, RefusedWhereOthersCouldHaveChangedIt)
{
    NERLIN_REQUIRE_ROOT(); // files are given to nobody
    struct Case
    {
        const char* title;
        std::vector<std::string> options; // {dir}: the tree's directory
        std::function<void(const std::string& plugins, const std::string& spare)> arrange;
        std::string refusal; // empty: the plug-in is loaded
    };
    const std::string open = " is writable by group or others";
    const std::vector<Case> cases = {
        {"installed plug-in", {"--help"}, [](const std::string&, const std::string&) {}, ""},
        {"plug-in directory writable by others", {"--version"},
         [](const std::string& plugins, const std::string&) { chmod(plugins.c_str(), 0777); },
         "refusing plug-in directory {plugins}: it" + open},
        {"plug-in owned by nobody", {"--version"},
         [](const std::string& plugins, const std::string&) {
             EXPECT_EQ(chown((plugins + "/vlan-stats.so").c_str(), 65534, 65534), 0);
         },
         "refusing plug-in {plugins}/vlan-stats.so: it is owned by uid 65534, neither root nor "
         "the running user"},
        {"--load-plugins from a directory writable by group",
         {"--load-plugins", "{spare}/vlan-stats.so", "--version"},
         [](const std::string& plugins, const std::string& spare) {
             std::filesystem::remove(plugins + "/vlan-stats.so");
             chmod(spare.c_str(), 0775);
         },
         "refusing plug-in {spare}/vlan-stats.so: {spare}" + open},
        {"--load-plugins from a closed directory",
         {"--load-plugins", "{spare}/vlan-stats.so", "--help"},
         [](const std::string& plugins, const std::string&) {
             std::filesystem::remove(plugins + "/vlan-stats.so");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // prefix/bin/nerlin searches prefix/share/nerlin/plugins.
        NerlinTest::TempDir prefix;
        const std::string plugins = prefix.file("share/nerlin/plugins");
        const std::string spare = prefix.file("spare");
        for (const std::string& directory : {prefix.file("bin"), plugins, spare})
            std::filesystem::create_directories(directory);
        std::filesystem::copy_file(NERLIN_EXECUTABLE, prefix.file("bin/nerlin"));
        // The program finds its library in ../lib, as installed.
        std::filesystem::create_directory_symlink(std::string(NERLIN_BINARY_DIR) + "/lib",
                                                  prefix.file("lib"));
        std::filesystem::copy_file(NERLIN_EXAMPLE_PLUGIN, plugins + "/vlan-stats.so");
        std::filesystem::copy_file(NERLIN_EXAMPLE_PLUGIN, spare + "/vlan-stats.so");
        c.arrange(plugins, spare);

        auto expand = [&](std::string text) {
            for (const auto& word : {std::make_pair(std::string("{plugins}"), plugins),
                                     std::make_pair(std::string("{spare}"), spare)})
                for (size_t at = text.find(word.first); at != std::string::npos;
                     at = text.find(word.first))
                    text.replace(at, word.first.size(), word.second);
            return text;
        };
        std::string command = "timeout -k 5 60 " + NerlinTest::shellQuote(prefix.file("bin/nerlin"));
        for (const std::string& option : c.options)
            command += " " + NerlinTest::shellQuote(expand(option));
        const NerlinTest::RunResult result = NerlinTest::runShell(command + " </dev/null");
        if (c.refusal.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_NE(result.out.find("--vlan-stats"), std::string::npos) << result.out;
            continue;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("nerlin:src/library/library.cpp:", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(": " + expand(c.refusal) + "\n"), std::string::npos) << result.err;
    }
}

// A plug-in's processor that fails in the middle of a capture ends the run
// with its message and status 1; the capture file then holds every record
// of the bursts that passed before the failing one, whole and in order,
// what the output still held back included.
TEST(PluginFailure, AFailingProcessorEndsTheRunAndTheFileKeepsWhatPassedBefore)
{
    NerlinTest::TempDir dir;
    std::vector<NerlinTest::Packet> packets;
    for (size_t i = 0; i < 6000; ++i) {
        NerlinTest::Packet packet;
        packet.seconds = static_cast<uint32_t>(i);
        packet.bytes = NerlinTest::makeFrame(i, 60 + (i * 131) % 1400);
        packets.push_back(std::move(packet));
    }
    NerlinTest::writePcap(dir.file("in.pcap"), packets);
    constexpr size_t FAIL_AT = 4001;
    const struct
    {
        const char* threads;
        size_t passed;
    } cases[] = {
        // Without workers a file is read and handed on 256 records at a
        // time: the failing burst is records 3841 to 4096.
        {"1", 3840},
        // With them, in bursts of one record (-B 1).
        {"4", FAIL_AT - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--worker-threads ") + c.threads);
        const std::string output = dir.file(std::string("out-") + c.threads + ".pcap");
        const NerlinTest::RunResult result = NerlinTest::runNerlin(
            {"--load-plugins", NERLIN_TEST_FAILING_PROCESSOR, "-r", dir.file("in.pcap"),
             "--fail-at", std::to_string(FAIL_AT), "-B", "1", "--worker-threads", c.threads,
             "-w", output});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("the test processor fails at record 4001"), std::string::npos)
            << result.err;
        const NerlinTest::PcapReading written = NerlinTest::readPcapAsFarAsItGoes(output);
        ASSERT_TRUE(written.opened) << written.error;
        EXPECT_EQ(written.error, "");
        ASSERT_EQ(written.packets.size(), c.passed);
        for (size_t i = 0; i < written.packets.size(); ++i) {
            if (written.packets[i].bytes != packets[i].bytes) {
                ADD_FAILURE() << "packet " << i << " is not the input's";
                break;
            }
        }
    }
}
} // namespace

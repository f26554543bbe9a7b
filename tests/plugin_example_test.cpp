// The example plug-in vlan-stats.so, loaded by the real program: its option,
// its sink counting packets per VLAN over many bursts on the worker threads,
// and the one-output rule.

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <string>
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
} // namespace

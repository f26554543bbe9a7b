// Captures beside plain Ethernet through the program: Linux cooked (SLL,
// SLL2), raw IP, BSD loopback, and Ethernet with a provider tag stack and
// MPLS or with IPv6 extension headers in front of GRE. A decapsulating run
// writes Ethernet: the mirrored frames, and every record that was not
// decapsulated behind a synthetic Ethernet header; a run without a
// processor keeps the input's link type.

#include <frames/all.hpp>

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace NerlinFrames;
using NerlinTest::Packet;
using NerlinTest::RunResult;
using NerlinTest::TempDir;

namespace
{
struct InputCase
{
    const char* name;
    OuterStack stack;
    bool ipv6;
};

std::vector<InputCase> inputCases()
{
    return {
        {"SLL", stackOf(LINKTYPE_LINUX_SLL), false},
        {"SLL2IPv6", stackOf(LINKTYPE_LINUX_SLL2), true},
        {"SLLTagged", stackOf(LINKTYPE_LINUX_SLL, {ETHERTYPE_DOT1Q}), false},
        // libpcap's DLT_RAW; the file says 101.
        {"RawIP", stackOf(12), false},
        {"IPv6Only", stackOf(LINKTYPE_IPV6), true},
        {"Loopback", stackOf(LINKTYPE_NULL), true},
        {"QinQMPLS", stackOf(LINKTYPE_ETHERNET, {ETHERTYPE_DOT1AD, ETHERTYPE_DOT1Q}, 2), false},
        {"IPv6DestinationOptions",
         stackOf(LINKTYPE_ETHERNET, {}, 0, {IPV6_HOP_BY_HOP, IPV6_DESTINATION_OPTIONS}), true},
    };
}

class LinkTypeInput : public ::testing::TestWithParam<InputCase>
{
};

TEST_P(LinkTypeInput, DecapsulatesIntoEthernet)
{
    const InputCase& c = GetParam();
    OuterLayout outer;
    outer.ipv6 = c.ipv6;
    ERSPANLayout erspan;
    erspan.outer = outer;
    VXLANLayout vxlan;
    vxlan.outer = outer;
    UDPLayout plain;
    plain.ip = outer;
    const FrameBytes first = NerlinTest::makeFrame(1, 90);
    const FrameBytes second = NerlinTest::makeFrame(2, 120);
    const FrameBytes ordinary = buildUDP(plain, FrameBytes(30, 0xAB));

    std::vector<Packet> input(3);
    input[0].bytes = restack(buildERSPAN(erspan, first), c.stack);
    input[1].bytes = restack(buildVXLAN(vxlan, second), c.stack);
    input[2].bytes = restack(ordinary, c.stack);
    for (size_t i = 0; i < input.size(); ++i)
        input[i].seconds = 1700000000 + static_cast<uint32_t>(i);

    TempDir dir;
    NerlinTest::writePcap(dir.file("in.pcap"), input, c.stack.linkType);
    const RunResult result =
        NerlinTest::runNerlin({"-r", dir.file("in.pcap"), "--decap", "erspan,vxlan", "-w",
                               dir.file("out.pcap"), "-b", "1MB", "--disable-memory-locking"});
    ASSERT_EQ(result.status, 0) << result.err;
    int linkType = -1;
    const std::vector<Packet> output = NerlinTest::readPcap(dir.file("out.pcap"), &linkType);
    EXPECT_EQ(linkType, LINKTYPE_ETHERNET);
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output[0].bytes, insertTag(first, erspan.cos, erspan.vlan));
    EXPECT_EQ(output[1].bytes, second);

    // Not decapsulated: a synthetic Ethernet header in place of the link
    // layer, with the cooked header's sender where it has one; the tags and
    // labels stay behind it.
    FrameBytes expected = restack(ordinary, stackOf(LINKTYPE_ETHERNET, c.stack.tags,
                                                    c.stack.mplsLabels, c.stack.ipv6Extensions));
    const bool cooked = c.stack.linkType == LINKTYPE_LINUX_SLL ||
                        c.stack.linkType == LINKTYPE_LINUX_SLL2 ||
                        c.stack.linkType == LINKTYPE_ETHERNET;
    std::fill(expected.begin(), expected.begin() + 6, 0);
    if (c.stack.linkType == LINKTYPE_ETHERNET)
        expected = input[2].bytes;
    else if (!cooked)
        std::fill(expected.begin() + 6, expected.begin() + 12, 0);
    EXPECT_EQ(output[2].bytes, expected);
    EXPECT_EQ(output[2].originalLength, expected.size());

    // Without a processor the input's link type and bytes stay.
    const RunResult copy = NerlinTest::runNerlin(
        {"-r", dir.file("in.pcap"), "-w", dir.file("copy.pcap"), "-b", "1MB",
         "--disable-memory-locking"});
    ASSERT_EQ(copy.status, 0) << copy.err;
    const std::vector<Packet> copied = NerlinTest::readPcap(dir.file("copy.pcap"), &linkType);
    EXPECT_EQ(linkType, c.stack.linkType);
    ASSERT_EQ(copied.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i)
        EXPECT_EQ(copied[i].bytes, input[i].bytes);
}

INSTANTIATE_TEST_SUITE_P(Captures, LinkTypeInput, ::testing::ValuesIn(inputCases()),
                         [](const ::testing::TestParamInfo<InputCase>& info) {
                             return info.param.name;
                         });
} // namespace

namespace
{
// What the link layer does not describe still becomes an Ethernet frame:
// a cooked header cut short, a raw packet of no IP version, a loopback
// family of neither IP, with the EtherType zero and the bytes behind the
// link-layer header kept.
TEST(LinkTypeInputDamaged, BecomesEthernetWithoutAType)
{
    struct Case
    {
        const char* name;
        int linkType;
        FrameBytes bytes;
        size_t link; // bytes of link-layer header that go
    };
    const Case cases[] = {
        {"SLLCut", LINKTYPE_LINUX_SLL, FrameBytes(10, 0x11), 10},
        {"SLL2Cut", LINKTYPE_LINUX_SLL2, FrameBytes(19, 0x22), 19},
        {"RawVersion5", 12, FrameBytes(40, 0x55), 0},
        {"NullFamily7", LINKTYPE_NULL, {7, 0, 0, 0, 0x45, 0x00, 0x01}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Packet packet;
        packet.bytes = c.bytes;
        NerlinTest::writePcap(dir.file("in.pcap"), {packet}, c.linkType);
        const RunResult result =
            NerlinTest::runNerlin({"-r", dir.file("in.pcap"), "--erspan", "-w",
                                   dir.file("out.pcap"), "-b", "1MB", "--disable-memory-locking"});
        ASSERT_EQ(result.status, 0) << result.err;
        int linkType = -1;
        const std::vector<Packet> output = NerlinTest::readPcap(dir.file("out.pcap"), &linkType);
        EXPECT_EQ(linkType, LINKTYPE_ETHERNET);
        ASSERT_EQ(output.size(), 1u);
        FrameBytes expected(14 + c.bytes.size() - c.link, 0);
        std::copy(c.bytes.begin() + c.link, c.bytes.end(), expected.begin() + 14);
        EXPECT_EQ(output[0].bytes, expected);
        EXPECT_EQ(output[0].originalLength, expected.size());
    }
}
} // namespace

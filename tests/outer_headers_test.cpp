// The walk of a record's outer headers: every walkable link type, stacks of
// VLAN tags, MPLS label stacks, IPv4 options and IPv6 extension headers, cut
// at every byte in front of the transport header; the shapes it refuses;
// and tshark's reading of the frames the frame library builds for them.

#include <nerlin/link-types.hpp>
#include <nerlin/outer-headers.hpp>

#include <frames/all.hpp>

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Nerlin;
using namespace NerlinFrames;
using NerlinTest::Packet;

namespace
{
// These tests build ERSPAN frames behind many combinations of outer headers and check what the
// outer-header walk reports about them. A shape says which layers a frame gets: it goes through
// buildShape, which makes the bytes, then through walk, which fills an OuterHeaders with offsets
// into them. The parameterized test works out the expected offsets from the same shape, so builder
// and walk must agree on the length of each layer. The later tests start from a plain shape, alter
// its stack or damage the built bytes, and the last one compares the frames with tshark's reading.
struct Shape
{
    std::string name;
    OuterStack stack;
    bool ipv6 = false;
    // IPv4 header length in 32-bit words: 5 is the bare 20-byte header, 7 adds 8 bytes of options.
    // For IPv6 shapes the expected offsets do not use it.
    unsigned ihl = 5;
};

/// Link types × tag stacks × MPLS depths × IP shapes.
std::vector<Shape> shapes()
{
    struct IPShape
    {
        const char* name;
        bool ipv6;
        unsigned ihl;
        std::vector<uint8_t> extensions;
    };
    const std::vector<IPShape> ips = {
        {"IPv4", false, 5, {}},
        {"IPv4Options", false, 7, {}},
        {"IPv6", true, 5, {}},
        {"IPv6HopByHopDestination", true, 5, {IPV6_HOP_BY_HOP, IPV6_DESTINATION_OPTIONS}},
        {"IPv6HopByHopRoutingDestination", true, 5,
         {IPV6_HOP_BY_HOP, IPV6_ROUTING, IPV6_DESTINATION_OPTIONS}},
    };
    struct TagShape
    {
        const char* name;
        std::vector<uint16_t> tags;
    };
    // Four tags is the deepest stack expected to pass; OuterWalkRefuses checks that a fifth is
    // refused.
    const std::vector<TagShape> tagStacks = {
        {"", {}},
        {"Dot1Q", {ETHERTYPE_DOT1Q}},
        {"QinQ", {ETHERTYPE_DOT1AD, ETHERTYPE_DOT1Q}},
        {"FourTags", {ETHERTYPE_DOT1AD, ETHERTYPE_DOT1Q, ETHERTYPE_DOT1Q, ETHERTYPE_DOT1Q}},
    };
    struct LinkShape
    {
        const char* name;
        int linkType;
        bool stacks; // tags and labels can follow
    };
    const std::vector<LinkShape> links = {
        {"Ethernet", LINKTYPE_ETHERNET, true}, {"SLL", LINKTYPE_LINUX_SLL, true},
        {"SLL2", LINKTYPE_LINUX_SLL2, true},   {"Null", LINKTYPE_NULL, false},
        {"Raw", LINKTYPE_RAW, false},          {"Raw12", LinkTypeRawIP, false},
        {"IPvN", 0, false}, // 228 or 229 as the version says
    };
    std::vector<Shape> all;
    // The three links that stack give 3 × 4 tag stacks × 3 label depths × 5 IP shapes = 180 cases.
    // The other four give only their 5 IP shapes each, so 200 in all.
    for (const LinkShape& link : links)
        for (const TagShape& tags : tagStacks)
            for (size_t labels : {0, 1, 3})
                for (const IPShape& ip : ips) {
                    if (!link.stacks && (!tags.tags.empty() || labels))
                        continue;
                    Shape shape;
                    // The name becomes the test's name, so it must be unique and hold only
                    // letters, digits and underscores. Ethernet with two tags, three labels and
                    // IPv6 gives "EthernetQinQMPLS3IPv6".
                    shape.name = std::string(link.name) + tags.name +
                                 (labels ? "MPLS" + std::to_string(labels) : "") + ip.name;
                    shape.stack.linkType = link.linkType;
                    // These link types fix the IP version, so the table's 0 is replaced here and
                    // reaches no shape. The comparison goes through std::string because the name
                    // is a char pointer, and == on two pointers would compare addresses.
                    if (std::string(link.name) == "IPvN")
                        shape.stack.linkType = ip.ipv6 ? LINKTYPE_IPV6 : LINKTYPE_IPV4;
                    shape.stack.tags = tags.tags;
                    shape.stack.mplsLabels = labels;
                    shape.stack.ipv6Extensions = ip.extensions;
                    shape.ipv6 = ip.ipv6;
                    shape.ihl = ip.ihl;
                    all.push_back(shape);
                }
    return all;
}

// Also called by the test for the addresses it expects, so they come from the same layout the
// frame was built with.
ERSPANLayout erspanOf(const Shape& shape)
{
    ERSPANLayout layout;
    layout.outer.ipv6 = shape.ipv6;
    layout.outer.ihl = shape.ihl;
    return layout;
}

FrameBytes buildShape(const Shape& shape)
{
    // The IP version and IHL travel in the ERSPAN layout; link type, tags, labels and extension
    // headers travel in the stack.
    return restack(buildERSPAN(erspanOf(shape), NerlinTest::makeFrame(3, 64)), shape.stack);
}

/// Walks a copy of exactly `length` bytes, so that the address sanitizer
/// catches a read beyond them.
bool walk(const FrameBytes& frame, size_t length, int linkType, OuterHeaders& headers)
{
    // Length must not exceed the frame's size. At length 0 the vector is empty and its data() may
    // be null.
    const std::vector<unsigned char> bytes(frame.begin(), frame.begin() + length);
    // The result holds offsets, not pointers, so it stays usable with the caller's frame after
    // this copy is gone.
    return WalkOuterHeaders(linkType, bytes.data(), length, headers);
}

class OuterWalk : public ::testing::TestWithParam<Shape>
{
};

TEST_P(OuterWalk, FindsEveryLayerAndNothingOfACutOne)
{
    const Shape& shape = GetParam();
    const FrameBytes packet = buildShape(shape);
    // A VLAN tag and an MPLS label take 4 bytes each. Ethernet with two tags and three labels puts
    // the IP header at 14 + 4 × 5 = 34.
    const size_t ip = linkHeaderLength(shape.stack.linkType) +
                      4 * (shape.stack.tags.size() + shape.stack.mplsLabels);
    size_t extensions = 0;
    for (uint8_t type : shape.stack.ipv6Extensions)
        extensions += ipv6ExtensionLength(type);
    // Untagged Ethernet with IHL 7 gives 14 + 28 = 42.
    const size_t transport = ip + (shape.ipv6 ? IPV6_HEADER_LENGTH + extensions : 4 * shape.ihl);
    // A trailer behind the IP packet is not the packet's.
    FrameBytes padded = packet;
    // The six extra bytes make the capture longer than the packet, so the check of headers.end
    // below passes only if the end comes from the IP length field and not from the capture's
    // length.
    padded.resize(packet.size() + 6, 0);

    OuterHeaders headers;
    ASSERT_TRUE(walk(padded, padded.size(), shape.stack.linkType, headers));
    EXPECT_EQ(headers.ip, ip);
    EXPECT_EQ(headers.version, shape.ipv6 ? 6 : 4);
    EXPECT_EQ(headers.transport, transport);
    EXPECT_EQ(headers.protocol, ProtocolType::GRE);
    EXPECT_EQ(headers.end, packet.size());
    EXPECT_EQ(headers.vlanTags, shape.stack.tags.size());
    // Tags are numbered from 100, outermost first, so 100 on a stack of several means the
    // outermost tag was reported. An untagged frame reports -1.
    EXPECT_EQ(headers.vlan, shape.stack.tags.empty() ? -1 : 100);
    EXPECT_EQ(headers.mplsLabels, shape.stack.mplsLabels);
    EXPECT_EQ(headers.fragment, OuterHeaders::NONE);
    const OuterLayout outer = erspanOf(shape).outer;
    if (shape.ipv6) {
        EXPECT_EQ(0, std::memcmp(headers.sourceAddress(padded.data()), outer.srcIPv6.data(), 16));
    } else {
        EXPECT_EQ(0, std::memcmp(headers.destinationAddress(padded.data()), outer.dstIPv4.data(),
                                 4));
    }
    // Ethernet counts here too: the flag stands for link headers that carry a sender's MAC
    // address. The loopback and raw types have none and must report NONE.
    const bool cooked = shape.stack.linkType == LINKTYPE_LINUX_SLL ||
                        shape.stack.linkType == LINKTYPE_LINUX_SLL2 ||
                        shape.stack.linkType == LINKTYPE_ETHERNET;
    EXPECT_EQ(headers.linkSource != OuterHeaders::NONE, cooked);
    if (cooked) {
        EXPECT_EQ(0, std::memcmp(padded.data() + headers.linkSource, outer.srcMAC.data(), 6));
    }

    // Cut anywhere in front of the transport header, nothing is found; cut
    // at it, it is found at the capture's end.
    for (size_t cut = 0; cut < transport; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        EXPECT_FALSE(walk(packet, cut, shape.stack.linkType, headers));
    }
    // The IP length now points past the captured bytes, so the end is held to the capture. For
    // plain Ethernet and IPv4, cuts 0 to 33 fail, and at 34 both transport and end are 34.
    ASSERT_TRUE(walk(packet, transport, shape.stack.linkType, headers));
    EXPECT_EQ(headers.transport, transport);
    EXPECT_EQ(headers.end, transport);
}

INSTANTIATE_TEST_SUITE_P(Shapes, OuterWalk, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return info.param.name;
                         });

Shape plain(int linkType, bool ipv6 = false)
{
    Shape shape;
    shape.stack.linkType = linkType;
    shape.ipv6 = ipv6;
    return shape;
}

struct RefusedCase
{
    const char* name;
    Shape shape;
    // Applied to the built bytes; null when the shape is refused as it stands. A plain function
    // pointer is enough because the lambdas capture nothing.
    void (*damage)(FrameBytes&);
};

TEST(OuterWalkRefuses, WhatIsNoWalkableIPPacket)
{
    Shape fiveTags = plain(LINKTYPE_ETHERNET);
    fiveTags.stack.tags.assign(5, ETHERTYPE_DOT1Q);
    Shape nineLabels = plain(LINKTYPE_LINUX_SLL);
    nineLabels.stack.mplsLabels = 9;
    Shape mpls = plain(LINKTYPE_ETHERNET);
    mpls.stack.mplsLabels = 2;
    Shape family = plain(LINKTYPE_NULL);
    family.stack.nullFamily = 7;
    Shape longExtension = plain(LINKTYPE_ETHERNET, true);
    longExtension.stack.ipv6Extensions = {IPV6_DESTINATION_OPTIONS};
    // The byte offsets depend on each shape's link header. Behind Ethernet the IP header starts at
    // 14, or at 22 with two labels; its first byte holds the version in the high half and the IHL
    // in the low half, so 0x44 claims a 16-byte header, below the minimum of 20. Bytes 12 and 13
    // are the EtherType, and 14 and 15 the protocol field of SLL. In the last case bytes 18 and 19
    // are the IPv6 payload length: 8 ends the packet at 62, while the 16-byte extension runs to
    // 70.
    const RefusedCase cases[] = {
        {"FiveTags", fiveTags, nullptr},
        {"NineLabels", nineLabels, nullptr},
        // Behind the bottom of the stack neither version 4 nor 6.
        {"MPLSPayloadNotIP", mpls, [](FrameBytes& f) { f[22] = 0x55; }},
        {"IPv4Version5", plain(LINKTYPE_ETHERNET), [](FrameBytes& f) { f[14] = 0x55; }},
        {"IPv4IHL4", plain(LINKTYPE_ETHERNET), [](FrameBytes& f) { f[14] = 0x44; }},
        {"IPv6EtherTypeIPv4Packet", plain(LINKTYPE_ETHERNET),
         [](FrameBytes& f) { f[12] = 0x86, f[13] = 0xDD; }},
        {"IPv6OnlyLinkTypeIPv4Packet", plain(LINKTYPE_IPV4), [](FrameBytes& f) { f[0] = 0x60; }},
        {"RawVersion5", plain(LINKTYPE_RAW), [](FrameBytes& f) { f[0] = 0x55; }},
        {"NullFamilyUnknown", family, nullptr},
        {"SLLNotIP", plain(LINKTYPE_LINUX_SLL), [](FrameBytes& f) { f[14] = 0x08, f[15] = 0x06; }},
        // The payload length ends the packet inside the extension header.
        {"ExtensionBeyondThePacket", longExtension, [](FrameBytes& f) { f[18] = 0, f[19] = 8; }},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBytes frame = buildShape(c.shape);
        if (c.damage)
            c.damage(frame);
        OuterHeaders headers;
        // The walk gets the whole frame, so a refusal comes from its contents and not from a cut.
        EXPECT_FALSE(walk(frame, frame.size(), c.shape.stack.linkType, headers));
    }
    // A link type the walk does not know.
    const FrameBytes frame = buildShape(plain(LINKTYPE_ETHERNET));
    OuterHeaders headers;
    // The bytes are a well-formed Ethernet frame, so only the link type can cause the refusal.
    EXPECT_FALSE(WalkOuterHeaders(105, frame.data(), frame.size(), headers));
    EXPECT_FALSE(IsWalkableLinkType(105));
    EXPECT_FALSE(IsWalkableLinkType(LinkTypeHPERMRaw));
    EXPECT_TRUE(IsWalkableLinkType(LinkTypeLinuxSLL2));
}

TEST(OuterWalkEnds, AtAFragmentHeaderAndAtAnUnknownNextHeader)
{
    Shape fragmented = plain(LINKTYPE_LINUX_SLL2, true);
    fragmented.stack.ipv6Extensions = {IPV6_DESTINATION_OPTIONS, IPV6_FRAGMENT};
    FrameBytes frame = buildShape(fragmented);
    OuterHeaders headers;
    ASSERT_TRUE(walk(frame, frame.size(), LINKTYPE_LINUX_SLL2, headers));
    EXPECT_EQ(headers.fragment, 20u + 40 + 16);
    // The offset of the byte that names the fragment header: the first byte of the destination
    // options at 60, not a field of the fragment header at 76.
    EXPECT_EQ(headers.fragmentNextHeaderAt, 20u + 40);
    EXPECT_EQ(headers.transport, headers.fragment);
    EXPECT_EQ(headers.protocol, ProtocolType::IPv6Fragment);

    Shape noNext = plain(LINKTYPE_ETHERNET, true);
    noNext.stack.ipv6Extensions = {IPV6_HOP_BY_HOP};
    frame = buildShape(noNext);
    // The first byte of the hop-by-hop header is its next-header field. The walk still succeeds
    // and puts transport behind that header, at 62, though the protocol says nothing follows.
    frame[14 + 40] = IPV6_NO_NEXT;
    ASSERT_TRUE(walk(frame, frame.size(), LINKTYPE_ETHERNET, headers));
    EXPECT_EQ(headers.transport, 14u + 40 + 8);
    EXPECT_EQ(headers.protocol, ProtocolType::IPv6NoNext);
    // The same object still held the fragment offset of the walk before, so this also shows that a
    // walk resets it.
    EXPECT_EQ(headers.fragment, OuterHeaders::NONE);
}

TEST(OuterWalkLinkLayer, ReadsEveryLoopbackFamilyAndTheCookedSender)
{
    // The family is written in the capturing host's byte order, so 2 and 30 appear byte-swapped as
    // well. Apart from the two forms of 2, these values mean IPv6.
    for (uint32_t family : {2u, 0x02000000u, 10u, 24u, 28u, 30u, 0x1E000000u}) {
        SCOPED_TRACE(family);
        const bool ipv6 = family != 2 && family != 0x02000000u;
        Shape shape = plain(LINKTYPE_NULL, ipv6);
        shape.stack.nullFamily = family;
        const FrameBytes frame = buildShape(shape);
        OuterHeaders headers;
        ASSERT_TRUE(walk(frame, frame.size(), LINKTYPE_NULL, headers));
        EXPECT_EQ(headers.version, ipv6 ? 6 : 4);
    }
    for (int linkType : {LINKTYPE_LINUX_SLL, LINKTYPE_LINUX_SLL2}) {
        // A cooked header of a device that is not Ethernet names no sender.
        Shape shape = plain(linkType);
        shape.stack.hardwareType = 772; // loopback
        const FrameBytes frame = buildShape(shape);
        OuterHeaders headers;
        ASSERT_TRUE(walk(frame, frame.size(), linkType, headers));
        // The walk succeeds all the same; only the sender is withheld.
        EXPECT_EQ(headers.linkSource, OuterHeaders::NONE);
    }
}

// tshark's reading of the new outer shapes: the link layer, every tag and
// label, the IP header with a good checksum, and the ERSPAN frame inside.
TEST(OuterShapesCrossCheck, TsharkReadsTheStacks)
{
    if (NerlinTest::runShell("command -v tshark").status != 0)
        GTEST_SKIP() << "tshark is not installed";
    struct Check
    {
        int linkType;
        std::vector<uint16_t> tags;
        size_t labels;
        bool ipv6;
        std::vector<uint8_t> extensions;
        const char* protocols; // the start of frame.protocols
    };
    const Check checks[] = {
        {LINKTYPE_LINUX_SLL, {}, 0, false, {}, "sll:ethertype:ip:gre:erspan:eth"},
        {LINKTYPE_LINUX_SLL2, {ETHERTYPE_DOT1Q}, 0, true, {}, "sll:ethertype:vlan:ethertype:ipv6:gre"},
        {LINKTYPE_ETHERNET, {ETHERTYPE_DOT1AD, ETHERTYPE_DOT1Q}, 2, false, {},
         "eth:ethertype:ieee8021ad:ethertype:vlan:ethertype:mpls:ip:gre:erspan:eth"},
        {LINKTYPE_ETHERNET, {}, 0, true, {IPV6_HOP_BY_HOP, IPV6_ROUTING, IPV6_DESTINATION_OPTIONS},
         "eth:ethertype:ipv6:ipv6.hopopts:ipv6.routing:ipv6.dstopts:gre:erspan:eth"},
        {LINKTYPE_NULL, {}, 0, true, {}, "null:ipv6:gre:erspan:eth"},
        // libpcap writes its DLT_RAW as link type 101.
        {LinkTypeRawIP, {}, 0, false, {}, "raw:ip:gre:erspan:eth"},
        {LINKTYPE_IPV6, {}, 0, true, {}, "ipv6:gre:erspan:eth"},
    };
    NerlinTest::TempDir dir;
    for (const Check& check : checks) {
        SCOPED_TRACE(check.protocols);
        Shape shape = plain(check.linkType, check.ipv6);
        shape.stack.tags = check.tags;
        shape.stack.mplsLabels = check.labels;
        shape.stack.ipv6Extensions = check.extensions;
        Packet packet;
        packet.seconds = 1700000000;
        packet.bytes = buildShape(shape);
        const std::string path = dir.file("shape.pcap");
        NerlinTest::writePcap(path, {packet}, check.linkType);
        // tshark does not verify IPv4 checksums by default, so the option is needed for a status
        // of good.
        const std::vector<NerlinTest::TsharkFrame> frames = NerlinTest::tsharkFields(
            path,
            {"frame.protocols", "ieee8021ad.id", "vlan.id", "mpls.label", "ip.checksum.status",
             "erspan.vlan"},
            "-o ip.check_checksum:TRUE");
        ASSERT_EQ(frames.size(), 1u);
        const NerlinTest::TsharkFrame& f = frames[0];
        // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
        // the inner frame's protocols open.
        EXPECT_EQ(f.at("frame.protocols").rfind(check.protocols, 0), 0u) << f.at("frame.protocols");
        // tshark names an 802.1ad tag apart from the 802.1Q ones.
        std::string providerTags;
        std::string vlans;
        for (size_t i = 0; i < check.tags.size(); ++i) {
            std::string& list = check.tags[i] == ETHERTYPE_DOT1AD ? providerTags : vlans;
            // The index runs over both lists: an 802.1ad tag followed by an 802.1Q tag gives "100"
            // in one and "101" in the other. Commas match how tshark joins repeated fields.
            list += (list.empty() ? "" : ",") + std::to_string(100 + i);
        }
        EXPECT_EQ(f.at("ieee8021ad.id"), providerTags);
        EXPECT_EQ(f.at("vlan.id"), vlans);
        std::string labels;
        for (size_t i = 0; i < check.labels; ++i)
            labels += (i ? "," : "") + std::to_string(1000 + i);
        // Labels count up from 1000, outermost first, so two give "1000,1001".
        EXPECT_EQ(f.at("mpls.label"), labels);
        // 1: good; the outer IPv4 header comes first.
        if (!check.ipv6) {
            // IPv6 has no header checksum, so its shapes skip this check.
            EXPECT_EQ(f.at("ip.checksum.status").substr(0, 1), "1");
        }
        // This is the VLAN in the ERSPAN header, which no shape changes; it is separate from the
        // outer tags, though the first of those is 100 too.
        EXPECT_EQ(f.at("erspan.vlan"), "100");
    }
}
} // namespace

// Text forms of MAC, IPv4 and IPv6 addresses, their readers, and the
// broadcast / multicast classes.

#include <nerlin/packet-headers.hpp>

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

using Nerlin::ip4_t;
using Nerlin::ip6_t;
using Nerlin::mac_t;

namespace
{
// Uses a fresh stream, so no base, fill or width set earlier can change the text.
template <typename Address>
std::string written(const Address& address)
{
    std::ostringstream out;
    out << address;
    return out.str();
}

/// Reads one address from `text`; returns whether the stream is good.
template <typename Address>
bool readInto(const std::string& text, Address& address)
{
    std::istringstream in(text);
    in >> address;
    // Tests fail() and not good(), so reaching the end of the input alone does not count as a
    // failure.
    return !in.fail();
}

// Copies the groups into a vector, so that a test can compare them with a plain list of values.
std::vector<uint16_t> groups(const ip6_t& address)
{
    std::vector<uint16_t> values;
    for (const auto& group : address)
        values.push_back(group);
    return values;
}

// The reverse of groups(). It needs at least eight values: at() throws on a shorter list, and
// values past the eighth are ignored.
ip6_t ip6(std::vector<uint16_t> values)
{
    ip6_t address;
    for (size_t i = 0; i < 8; ++i)
        address[i] = values.at(i);
    return address;
}

// -------------------------------------------------------------------- MAC

TEST(MACText, WritesFixedWidthUppercaseHex)
{
    // Bytes below 0x10 keep their leading zero, as 0x0a does in 0A.
    EXPECT_EQ(written(mac_t{0x00, 0x1b, 0x21, 0x0a, 0x4f, 0x5c}), "00:1B:21:0A:4F:5C");
    EXPECT_EQ(written(mac_t{0, 0, 0, 0, 0, 0}), "00:00:00:00:00:00");
    EXPECT_EQ(written(mac_t{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "FF:FF:FF:FF:FF:FF");
}

TEST(MACText, StreamKeepsUppercaseHexAfterwards)
{
    std::ostringstream out;
    // Writing a MAC leaves hex, uppercase and the '0' fill set on the stream, so 255 comes out as
    // FF and 10 in a width of 4 as 000A. Code that prints numbers after a MAC depends on this.
    out << mac_t{0x02, 0, 0, 0, 0, 1} << ' ' << 255 << ' ' << std::setw(4) << 10;
    EXPECT_EQ(out.str(), "02:00:00:00:00:01 FF 000A");
}

TEST(MACText, ReadsBothCasesAndRejectsOtherForms)
{
    mac_t mac{};
    ASSERT_TRUE(readInto("00:1b:21:0a:4f:5c", mac));
    EXPECT_EQ(mac, (mac_t{0x00, 0x1b, 0x21, 0x0a, 0x4f, 0x5c}));
    EXPECT_EQ(written(mac), "00:1B:21:0A:4F:5C");
    ASSERT_TRUE(readInto("AA:bB:Cc:dD:eE:Ff", mac));
    EXPECT_EQ(mac, (mac_t{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));

    // Each text breaks the form in one way, such as a short byte, a wrong separator, surrounding
    // white space or a wrong byte count. "001b:21:0a:4f:5c:" has the right 17 characters and five
    // colons, so only a check of the colon positions refuses it.
    for (const char* bad : {"0:1b:21:0a:4f:5c", "00-1B-21-0A-4F-5C", "00:1b:21:0a:4f:5c\n",
                            " 00:1b:21:0a:4f:5c", "00:1b:21:0a:4f", "00:1b:21:0a:4f:5c:00",
                            "00:1b:21:0a:4f:5g", "001b:21:0a:4f:5c:", "000:1b:21:0a:4f:5c", ""}) {
        mac_t target{};
        EXPECT_FALSE(readInto(bad, target)) << '"' << bad << '"';
    }
}

// ------------------------------------------------------------------- IPv4

TEST(IPv4Text, WritesDottedDecimalWhateverTheStreamBase)
{
    std::ostringstream out;
    // On a hex stream 192 would print as c0, so the writer has to select decimal itself. The 10
    // behind it would print as a if hex came back.
    out << std::hex << ip4_t{192, 168, 0, 1} << ' ' << 10;
    EXPECT_EQ(out.str(), "192.168.0.1 10"); // the stream is left decimal
    // A MAC written before leaves fill '0' behind; no width means no padding.
    std::ostringstream after;
    after << mac_t{1, 2, 3, 4, 5, 6} << ' ' << ip4_t{10, 0, 0, 1};
    EXPECT_EQ(after.str(), "01:02:03:04:05:06 10.0.0.1");
}

TEST(IPv4Text, Reads)
{
    struct Case
    {
        const char* text;
        bool good;
        ip4_t expected;
    };
    // Leading zeros do not mean octal: 010 is 10, not 8, and a long row of zeros does not count as
    // overflow. Too large a number has to fail and not wrap into the range of a byte.
    const Case cases[] = {
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"010.1.1.1", true, {10, 1, 1, 1}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"0000000000000000000001.2.3.4", true, {1, 2, 3, 4}},
        {"1.2.3.256", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4\n", false, {}},
        {" 1.2.3.4", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.-4", false, {}},
        {"1.2.3.99999999999999999999", false, {}},
        {"a.b.c.d", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ip4_t address{};
        std::istringstream in(c.text);
        in >> address;
        EXPECT_EQ(!in.fail(), c.good);
        if (c.good) {
            EXPECT_EQ(address, c.expected);
            // Stricter than the fail() check above: a reader that looks past the last character
            // sets eofbit, which fail() does not report.
            EXPECT_TRUE(in.good()) << "no eofbit on success";
        }
    }
}

// ------------------------------------------------------------------- IPv6

TEST(IPv6Text, WritesTheCompactColonForm)
{
    struct Case
    {
        std::vector<uint16_t> groups;
        const char* text;
    };
    // Zero groups write no digits, and each run of them shrinks to one gap, so {1, 0, 0, 2, 0, 0,
    // 0, 3} becomes 1::2::3 with two gaps. A single zero at either end leaves a lone colon, as in
    // ":1:2:3:4:5:6:7". This differs from the usual IPv6 text, where "::" appears at most once.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, "FE80::1"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:DB8::1"},
        {{0, 1, 2, 3, 4, 5, 6, 7}, ":1:2:3:4:5:6:7"},
        {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:"},
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1::2::3"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
        {{0xabcd, 0xef01, 0x2345, 0x6789, 0xa, 0xb0, 0xc00, 0xd000},
         "ABCD:EF01:2345:6789:A:B0:C00:D000"},
        {{1, 0, 3, 4, 5, 6, 7, 8}, "1::3:4:5:6:7:8"},
        {{0, 0, 0, 0, 0, 0, 1, 0}, "::1:"},
        {{0xff02, 0, 0, 0, 0, 0, 0, 0xfb}, "FF02::FB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written(ip6(c.groups)), c.text);
    }
}

TEST(IPv6Text, StreamKeepsUppercaseHexAfterwards)
{
    std::ostringstream out;
    // As with a MAC, the stream stays in uppercase hex: 171 prints as AB.
    out << ip6({0xfe80, 0, 0, 0, 0, 0, 0, 1}) << ' ' << 171;
    EXPECT_EQ(out.str(), "FE80::1 AB");
}

TEST(IPv6Text, Reads)
{
    struct Case
    {
        const char* text;
        std::vector<uint16_t> groups;
    };
    // "::" stands for as many zero groups as are needed to reach eight, which may be just one:
    // "1::2:3:4:5:6:7" has seven groups written. A lone colon at an end stands for one zero group,
    // so "::1:" is six zeros, 1 and a zero.
    const Case cases[] = {
        {"::1", {0, 0, 0, 0, 0, 0, 0, 1}},
        {"1::", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"::", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"fe80::1:2", {0xfe80, 0, 0, 0, 0, 0, 1, 2}},
        {"1::2:3:4:5:6:7", {1, 0, 2, 3, 4, 5, 6, 7}},
        {"1:2:3:4:5:6:7:8", {1, 2, 3, 4, 5, 6, 7, 8}},
        {":1:2:3:4:5:6:7", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"1:2:3:4:5:6:7:", {1, 2, 3, 4, 5, 6, 7, 0}},
        {"2001:DB8::1", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
        {"FFFF:abcd::Ef01", {0xffff, 0xabcd, 0, 0, 0, 0, 0, 0xef01}},
        {"::1:", {0, 0, 0, 0, 0, 0, 1, 0}},
        {"1:2:3:4:5:6::8", {1, 2, 3, 4, 5, 6, 0, 8}},
        {"1:2::7:8", {1, 2, 0, 0, 0, 0, 7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts with nines so that a group the reader leaves untouched shows up; with zeros, a
        // skipped gap would go unnoticed.
        ip6_t address = ip6({9, 9, 9, 9, 9, 9, 9, 9});
        std::istringstream in(c.text);
        in >> address;
        // good() also demands that eofbit is clear after a successful read.
        EXPECT_TRUE(in.good());
        EXPECT_EQ(groups(address), c.groups);
    }
}

TEST(IPv6Text, RejectsMalformedTexts)
{
    // Seven groups without a gap are too few, and two gaps leave the split of the zeros open.
    // "1:2:3:4:5:6:7:8::" already has eight groups, which leaves no room for a gap.
    for (const char* bad : {"1:2:3:4:5:6:7", "1::2::3", "12345::", "g::1", " ::1", "::1 ",
                            "::1\n", "1::2:3:4:5:6:7:8:", "1:2:3:4:5:6:7:8:9", ":::", "1.2.3.4",
                            "1:2:3:4:5:6:7:8::", ""}) {
        ip6_t address{};
        std::istringstream in(bad);
        in >> address;
        EXPECT_TRUE(in.fail()) << '"' << bad << '"';
    }
}

TEST(IPv6Text, EveryWrittenFormWithOneZeroRunReadsBack)
{
    // All 256 patterns of zero / non-zero groups that have at most one run
    // of zero groups.
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        std::vector<uint16_t> values(8);
        unsigned runs = 0;
        for (unsigned i = 0; i < 8; ++i) {
            // Bit i set makes group i zero: pattern 0 has no zero group, pattern 255 is "::".
            const bool zero = (pattern >> i) & 1;
            // Non-zero groups run from 0x1000 for group 0 to 0x8007 for group 7. They all differ
            // and fit 16 bits, so a shifted or swapped group fails the comparison.
            values[i] = zero ? 0 : uint16_t(0x1000 * (i + 1) + i);
            // A run starts at a zero group that is first or follows a non-zero one. Pattern 5
            // (bits 0 and 2) counts two runs.
            if (zero && (i == 0 || !((pattern >> (i - 1)) & 1)))
                ++runs;
        }
        // Several runs can write several gaps, as in 1::2::3, which the reader refuses.
        if (runs > 1)
            continue;
        const std::string text = written(ip6(values));
        SCOPED_TRACE(text);
        ip6_t back{};
        ASSERT_TRUE(readInto(text, back));
        EXPECT_EQ(groups(back), values);
    }
}

// -------------------------------------------------------------- classes

TEST(AddressClasses, IPv4)
{
    using Nerlin::IsBroadcast;
    using Nerlin::IsMulticast;
    // The four checks sit at the edges of the multicast range: first bytes 224 and 239 are inside,
    // 223 and 240 just outside.
    EXPECT_TRUE(IsMulticast(ip4_t{224, 0, 0, 1}));
    EXPECT_TRUE(IsMulticast(ip4_t{239, 255, 255, 255}));
    EXPECT_FALSE(IsMulticast(ip4_t{223, 255, 255, 255}));
    EXPECT_FALSE(IsMulticast(ip4_t{240, 0, 0, 0}));
    // The all-zero address counts as broadcast along with the all-ones one. A 255 in the host part
    // alone does not, since no netmask is given.
    EXPECT_TRUE(IsBroadcast(ip4_t{0, 0, 0, 0}));
    EXPECT_TRUE(IsBroadcast(ip4_t{255, 255, 255, 255}));
    EXPECT_FALSE(IsBroadcast(ip4_t{255, 255, 255, 0}));
    EXPECT_FALSE(IsBroadcast(ip4_t{0, 0, 0, 255}));
}

TEST(AddressClasses, IPv6)
{
    using Nerlin::IsBroadcast;
    using Nerlin::IsMulticast;
    EXPECT_TRUE(IsMulticast(ip6({0xff02, 0, 0, 0, 0, 0, 0, 1})));
    EXPECT_TRUE(IsMulticast(ip6({0xff00, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_FALSE(IsMulticast(ip6({0xfe80, 0, 0, 0, 0, 0, 0, 1})));
    // The 0xff has to be the upper byte of the first group; a check that mixed up the byte order
    // would accept 0x00ff.
    EXPECT_FALSE(IsMulticast(ip6({0x00ff, 0, 0, 0, 0, 0, 0, 0})));
    // For IPv6 the all-zero address is the one accepted here. The next two checks set a single
    // bit, the lowest and then the highest, so a test that skips either end of the address fails.
    EXPECT_TRUE(IsBroadcast(ip6({0, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_FALSE(IsBroadcast(ip6({0, 0, 0, 0, 0, 0, 0, 1})));
    EXPECT_FALSE(IsBroadcast(ip6({0x8000, 0, 0, 0, 0, 0, 0, 0})));
}
} // namespace

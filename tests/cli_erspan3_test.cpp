// ERSPAN type III as switches send it, through the program: GRE with or
// without the sequence number, the mirrored frame untagged or carrying its
// own 802.1Q or 802.1ad tag. The captures are built by the frame library;
// tshark reads the input (the headers are what the case says) and the output
// (one tag at most, the mirrored frame's fields unchanged).

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace NerlinTest;

namespace
{
constexpr uint16_t HEADER_VLAN = 700;
constexpr uint8_t HEADER_COS = 4;
constexpr size_t PACKETS = 5;

/// A mirrored frame; with `tagType` not 0, tagged with the header's VLAN
/// (as a switch sends a frame that kept its tag).
FrameBytes mirrored(size_t index, uint16_t tagType)
{
    const FrameBytes frame = makeFrame(index, 80);
    if (tagType == 0)
        return frame;
    FrameBytes tagged = insertTag(frame, HEADER_COS, HEADER_VLAN);
    tagged[12] = static_cast<unsigned char>(tagType >> 8);
    tagged[13] = static_cast<unsigned char>(tagType);
    return tagged;
}

struct CaptureCase
{
    const char* name;
    uint16_t greFlags; // 0x1000: the sequence number is there
    uint16_t tagType;  // the mirrored frame's own tag, 0: untagged
    bool disableTag;   // --disable-vlan-tag
    bool tagged;       // the output frames carry exactly one tag
};

class ERSPAN3Captures : public ::testing::TestWithParam<CaptureCase>
{
};

TEST_P(ERSPAN3Captures, EachMirroredFrameComesOutWithOneTagAtMost)
{
    const CaptureCase& c = GetParam();
    TempDir dir;
    std::vector<Packet> packets;
    std::vector<FrameBytes> inner;
    for (size_t i = 0; i < PACKETS; ++i) {
        ERSPAN3Layout layout;
        layout.greFlags = c.greFlags;
        layout.sequence = static_cast<uint32_t>(i);
        layout.vlan = HEADER_VLAN;
        layout.cos = HEADER_COS;
        layout.session = 9;
        inner.push_back(mirrored(i, c.tagType));
        Packet packet;
        packet.seconds = 1700000000;
        packet.microseconds = static_cast<uint32_t>(i);
        packet.bytes = buildERSPAN3(layout, inner.back());
        packets.push_back(packet);
    }
    const std::string input = dir.file("in.pcap");
    writePcap(input, packets);

    const bool sequence = c.greFlags & 0x1000;
    if (runShell("command -v tshark").status == 0) {
        // The input is the case: type III by the protocol type alone.
        const std::vector<TsharkFrame> outer = tsharkFields(
            input, {"gre.proto", "gre.flags.sequence_number", "erspan.version", "erspan.vlan",
                    "vlan.id"},
            "");
        ASSERT_EQ(outer.size(), PACKETS);
        for (TsharkFrame frame : outer) {
            EXPECT_EQ(frame["gre.proto"], "0x22eb");
            EXPECT_EQ(frame["gre.flags.sequence_number"], sequence ? "1" : "0");
            EXPECT_EQ(frame["erspan.version"], "2");
            EXPECT_EQ(frame["erspan.vlan"], std::to_string(HEADER_VLAN));
            EXPECT_EQ(frame["vlan.id"], c.tagType == 0x8100 ? std::to_string(HEADER_VLAN) : "");
        }
    }

    const std::string output = dir.file("out.pcap");
    std::vector<std::string> args = {"-r", input, "--decap", "erspan", "--sessions", "-w",
                                     output};
    if (c.disableTag)
        args.push_back("--disable-vlan-tag");
    const RunResult run = runNerlin(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Packet> written = readPcap(output);
    ASSERT_EQ(written.size(), PACKETS);
    for (size_t i = 0; i < PACKETS; ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const bool insert = c.tagged && c.tagType == 0;
        EXPECT_EQ(written[i].bytes, insert ? insertTag(inner[i], HEADER_COS, HEADER_VLAN)
                                           : inner[i]);
    }
    // One session of the sender, counted with or without the sequence.
    const std::string table = run.out + run.err;
    std::istringstream lines(table);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;)
            row.push_back(word);
        if (row.size() == 8 && row[0] == "erspan3") {
            found = true;
            EXPECT_EQ(row[2], "9");
            EXPECT_EQ(row[3], std::to_string(PACKETS));
            // Without sequence numbers there are no losses to tell.
            for (size_t column = 5; column < 8; ++column)
                EXPECT_EQ(row[column], sequence ? "0" : "-") << line;
        }
    }
    EXPECT_TRUE(found) << table;

    if (runShell("command -v tshark").status != 0)
        GTEST_SKIP() << "tshark is not installed: the output was checked by its bytes only";
    const std::vector<TsharkFrame> frames =
        tsharkFields(output, {"gre.proto", "vlan.id", "vlan.priority", "eth.src", "ip.src",
                              "udp.srcport"},
                     "");
    ASSERT_EQ(frames.size(), PACKETS);
    for (TsharkFrame frame : frames) {
        EXPECT_EQ(frame["gre.proto"], "");
        // One 802.1Q tag at most (tshark lists one value per tag).
        const bool dot1q = c.tagged && c.tagType != 0x88A8;
        EXPECT_EQ(frame["vlan.id"], dot1q ? std::to_string(HEADER_VLAN) : "");
        EXPECT_EQ(frame["vlan.priority"], dot1q ? std::to_string(HEADER_COS) : "");
        EXPECT_EQ(frame["eth.src"], "02:00:00:00:00:01");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ERSPAN3Captures,
    ::testing::Values(
        CaptureCase{"SequenceUntagged", 0x1000, 0, false, true},
        CaptureCase{"NoSequenceUntagged", 0x0000, 0, false, true},
        CaptureCase{"NoSequenceUntaggedTagDisabled", 0x0000, 0, true, false},
        CaptureCase{"NoSequenceKeptItsTag", 0x0000, 0x8100, false, true},
        CaptureCase{"SequenceKeptItsTag", 0x1000, 0x8100, false, true},
        CaptureCase{"NoSequenceKeptItsTagTagDisabled", 0x0000, 0x8100, true, true},
        CaptureCase{"NoSequenceKeptAn8021adTag", 0x0000, 0x88A8, false, true}),
    [](const ::testing::TestParamInfo<CaptureCase>& info) { return std::string(info.param.name); });
} // namespace

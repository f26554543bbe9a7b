// The moves of the decapsulating processors' base, which every processor and
// a plug-in's processor use: the mirrored frame or packet moved to the first
// packet byte of a record at an odd address, with or without a tag put in,
// its lengths shortened, and the record left alone when the frame cannot be
// moved. The smallest room in front of a frame is the edge that matters: the
// tag and the addresses are written where the frame's own bytes were.

#include "encap-frames.hpp"

#include <nerlin/decapsulating-processor.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using Nerlin::CommonBuffer;
using Nerlin::DecapsulatingProcessor;
using Nerlin::EtherType;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
/// The moves are for derived processors only.
struct Moves : DecapsulatingProcessor
{
    using DecapsulatingProcessor::moveInnerFrame;
    using DecapsulatingProcessor::moveInnerPacket;
};

constexpr size_t CAPTURED = 100;
constexpr uint32_t ORIGINAL = 130;
constexpr uint8_t PRIORITY = 5;
constexpr uint16_t VLAN = 0x123;
// 802.1Q: priority 5, CFI 0, VLAN 0x123.
const FrameBytes TAG = {0x81, 0x00, 0xA1, 0x23};

/// Bytes that tell every position apart.
FrameBytes numbered()
{
    FrameBytes bytes(CAPTURED);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i + 1);
    return bytes;
}

enum class Move
{
    Frame,
    Packet,
};

struct MoveCase
{
    const char* name;
    Move move;
    size_t offset;
    size_t end;
    bool tag;
    bool moved; // false: the record stays exactly as it was
};

class RecordMoves : public ::testing::TestWithParam<MoveCase>
{
protected:
    RecordMoves() : m_Buffer(1 << 12, false)
    {
        // An odd-sized record in front: the record under test starts at an
        // odd address.
        pushRecord(m_Buffer, FrameBytes(3, 0xEE));
    }

    CommonBuffer m_Buffer;
};

/// What the record must hold afterwards, built from the case alone.
FrameBytes expectedBytes(const MoveCase& c)
{
    const FrameBytes bytes = numbered();
    const size_t end = std::min(c.end, CAPTURED);
    const FrameBytes body(bytes.begin() + static_cast<long>(c.offset),
                          bytes.begin() + static_cast<long>(end));
    FrameBytes expected;
    if (c.move == Move::Packet)
        expected.assign(12, 0); // both addresses zero
    else
        expected.assign(body.begin(), body.begin() + (c.tag ? 12 : static_cast<long>(body.size())));
    if (c.tag)
        expected.insert(expected.end(), TAG.begin(), TAG.end());
    if (c.move == Move::Packet) {
        expected.push_back(0x86);
        expected.push_back(0xDD);
        expected.insert(expected.end(), body.begin(), body.end());
    } else if (c.tag) {
        expected.insert(expected.end(), body.begin() + 12, body.end());
    }
    return expected;
}

TEST_P(RecordMoves, MoveTheFrameAndShortenTheLengths)
{
    const MoveCase& c = GetParam();
    PacketInfo* reference = pushRecord(m_Buffer, numbered(), Nerlin::LinkTypeEthernet, ORIGINAL);
    PacketInfo* record = pushRecord(m_Buffer, numbered(), Nerlin::LinkTypeEthernet, ORIGINAL);
    ASSERT_TRUE(reference && record);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(record) % 2, 1u);

    const bool moved =
        c.move == Move::Frame
            ? Moves::moveInnerFrame(record, c.offset, c.end, PRIORITY, VLAN, c.tag)
            : Moves::moveInnerPacket(record, c.offset, c.end, EtherType::IPv6, PRIORITY, VLAN,
                                     c.tag);
    ASSERT_EQ(moved, c.moved);
    if (!c.moved) {
        EXPECT_EQ(recordImage(record), recordImage(reference));
        return;
    }
    const FrameBytes expected = expectedBytes(c);
    EXPECT_EQ(packetBytes(record), expected);
    EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), expected.size());
    // Gone from the wire length: what was captured in front and behind.
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(),
              ORIGINAL - (CAPTURED - expected.size()));
    EXPECT_EQ(record->getAllocatedSize(), reference->getAllocatedSize());
    EXPECT_EQ(record->getLinkType(), Nerlin::LinkTypeEthernet);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordMoves,
    ::testing::Values(
        MoveCase{"frame_untagged", Move::Frame, 50, CAPTURED, false, true},
        MoveCase{"frame_untagged_from_the_first_byte", Move::Frame, 0, 90, false, true},
        MoveCase{"frame_ending_before_the_capture", Move::Frame, 50, 80, false, true},
        MoveCase{"frame_end_beyond_the_capture_is_its_end", Move::Frame, 50, 500, true, true},
        MoveCase{"frame_tagged", Move::Frame, 50, CAPTURED, true, true},
        // The tag's room and no more: the addresses come from bytes 4 to
        // 15, where the tag then goes.
        MoveCase{"frame_tagged_in_the_smallest_room", Move::Frame, 4, CAPTURED, true, true},
        MoveCase{"frame_tagged_with_a_byte_more_room", Move::Frame, 5, CAPTURED, true, true},
        MoveCase{"frame_tagged_from_byte_15", Move::Frame, 15, CAPTURED, true, true},
        MoveCase{"frame_tagged_from_byte_16", Move::Frame, 16, CAPTURED, true, true},
        MoveCase{"frame_of_the_addresses_only", Move::Frame, 50, 62, true, true},
        MoveCase{"frame_shorter_than_the_addresses", Move::Frame, 50, 61, true, false},
        MoveCase{"no_room_for_the_tag", Move::Frame, 3, CAPTURED, true, false},
        MoveCase{"empty_frame", Move::Frame, 50, 50, false, false},
        MoveCase{"frame_behind_the_capture", Move::Frame, CAPTURED, 500, false, false},
        MoveCase{"packet_untagged", Move::Packet, 40, 90, false, true},
        MoveCase{"packet_in_the_smallest_room", Move::Packet, 14, CAPTURED, false, true},
        MoveCase{"packet_tagged_in_the_smallest_room", Move::Packet, 18, CAPTURED, true, true},
        MoveCase{"packet_without_room_for_its_header", Move::Packet, 13, CAPTURED, false, false},
        MoveCase{"packet_without_room_for_the_tag", Move::Packet, 17, CAPTURED, true, false},
        MoveCase{"empty_packet", Move::Packet, 40, 40, false, false}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

TEST(RecordMoves, ARecordWhoseCapturedLengthExceedsItsAllocationIsLeftAlone)
{
    CommonBuffer buffer(1 << 12, false);
    PacketInfo* record = pushRecord(buffer, numbered());
    ASSERT_NE(record, nullptr);
    record->getPCAPHeader()->setCapturedLength(static_cast<unsigned int>(
        record->getAllocatedSize() - sizeof(PacketInfo) + 1));
    const FrameBytes before = recordImage(record);
    EXPECT_FALSE(Moves::moveInnerFrame(record, 50, CAPTURED, PRIORITY, VLAN, true));
    EXPECT_FALSE(Moves::moveInnerPacket(record, 50, CAPTURED, EtherType::IPv4, 0, 0, false));
    EXPECT_EQ(recordImage(record), before);
}
} // namespace

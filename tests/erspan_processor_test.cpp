// ERSPAN type II and type I decapsulation of single records held in a real
// ring buffer: the worked layouts, tag insertion, and every way a record is
// left alone.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/erspan-processor.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Nerlin::CommonBuffer;
using Nerlin::ERSPANProcessor;
using Nerlin::PacketInfo;
using Nerlin::ProtocolType;
using namespace NerlinTest;

namespace
{
/// A ring buffer whose records start at odd addresses (a 29-byte header and
/// an odd-sized record in front), so that every overlay is read unaligned.
class ERSPANRecords : public ::testing::Test
{
protected:
    ERSPANRecords() : m_Buffer(1 << 16, false)
    {
        pushRecord(m_Buffer, FrameBytes(3, 0xEE));
    }

    /// Runs a processor over a fresh record of `bytes` and returns it.
    PacketInfo* process(const FrameBytes& bytes, bool insertTag, int linkType = 1,
                        uint32_t originalLength = 0)
    {
        PacketInfo* record = pushRecord(m_Buffer, bytes, linkType, originalLength);
        EXPECT_NE(record, nullptr);
        ERSPANProcessor processor(m_Service, m_Buffer, insertTag);
        processor.processImpl(record);
        return record;
    }

    /// Runs a processor over `bytes` and expects the record unchanged.
    void expectUnchanged(const FrameBytes& bytes, bool insertTag, int linkType = 1)
    {
        PacketInfo* reference = pushRecord(m_Buffer, bytes, linkType);
        PacketInfo* record = process(bytes, insertTag, linkType);
        EXPECT_EQ(recordImage(record), recordImage(reference));
    }

    boost::asio::io_service m_Service;
    CommonBuffer m_Buffer;
};

struct DecapCase
{
    const char* name;
    ERSPANLayout layout;
    size_t innerOffset; // where the mirrored frame starts, by hand
};

ERSPANLayout withOuter(OuterLayout outer, uint16_t greFlags = 0x1000)
{
    ERSPANLayout layout;
    layout.outer = outer;
    layout.greFlags = greFlags;
    return layout;
}

OuterLayout outerIPv4(unsigned ihl = 5, bool dot1q = false)
{
    OuterLayout outer;
    outer.ihl = ihl;
    outer.dot1q = dot1q;
    return outer;
}

OuterLayout outerIPv6(bool dot1q = false)
{
    OuterLayout outer;
    outer.ipv6 = true;
    outer.dot1q = dot1q;
    return outer;
}

std::vector<DecapCase> decapCases()
{
    ERSPANLayout extremes = withOuter(outerIPv4());
    extremes.vlan = 4095;
    extremes.cos = 7;
    ERSPANLayout zero = withOuter(outerIPv4());
    zero.vlan = 0;
    zero.cos = 0;
    return {
        // Ethernet 14 + IPv4 20 + GRE 4 + sequence 4 = ERSPAN at 42, frame at 50.
        {"IPv4SequenceOnly", withOuter(outerIPv4()), 50},
        {"IPv4ChecksumAndSequence", withOuter(outerIPv4(), 0x9000), 54},
        // A key sits between checksum and sequence number and is skipped.
        {"IPv4KeyAndSequence", withOuter(outerIPv4(), 0x3000), 54},
        {"IPv4ChecksumKeySequence", withOuter(outerIPv4(), 0xB000), 58},
        {"IPv4IHL6", withOuter(outerIPv4(6)), 54},
        {"IPv4IHL15", withOuter(outerIPv4(15)), 90},
        {"OuterDot1Q", withOuter(outerIPv4(5, true)), 54},
        {"OuterIPv6", withOuter(outerIPv6()), 70},
        {"OuterDot1QIPv6", withOuter(outerIPv6(true)), 74},
        {"HighestVLANAndCoS", extremes, 50},
        {"VLANZeroCoSZero", zero, 50},
    };
}

class ERSPANDecapsulation : public ERSPANRecords,
                            public ::testing::WithParamInterface<DecapCase>
{
};

TEST_P(ERSPANDecapsulation, LeavesTheMirroredFrame)
{
    const DecapCase& c = GetParam();
    ASSERT_EQ(erspanInnerOffset(c.layout), c.innerOffset);
    const FrameBytes inner = makeFrame(9, 64);
    const FrameBytes frame = buildERSPAN(c.layout, inner);
    ASSERT_EQ(frame.size(), c.innerOffset + 64);

    PacketInfo* record = process(frame, false);
    EXPECT_EQ(packetBytes(record), inner);
    EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), frame.size() - c.innerOffset);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), frame.size() - c.innerOffset);
    EXPECT_EQ(record->getLinkType(), 1);
    EXPECT_EQ(record->getAllocatedSize(), sizeof(PacketInfo) + frame.size());
    EXPECT_EQ(record->getPCAPHeader()->getTimestamp(), Nerlin::Time(1000, 2000));
}

TEST_P(ERSPANDecapsulation, InsertsTheERSPANVLANAndCoSAsATag)
{
    const DecapCase& c = GetParam();
    const FrameBytes inner = makeFrame(9, 64);
    const FrameBytes frame = buildERSPAN(c.layout, inner);

    PacketInfo* record = process(frame, true);
    const FrameBytes expected = insertTag(inner, c.layout.cos, c.layout.vlan);
    ASSERT_EQ(expected.size(), 68u);
    EXPECT_EQ(packetBytes(record), expected);
    EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), frame.size() - c.innerOffset + 4);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), frame.size() - c.innerOffset + 4);
    EXPECT_EQ(record->getLinkType(), 1);
    EXPECT_EQ(record->getAllocatedSize(), sizeof(PacketInfo) + frame.size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, ERSPANDecapsulation, ::testing::ValuesIn(decapCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ERSPANRecords, WorkedExampleBytesWithTag)
{
    // Outer IPv4 (IHL 5), GRE flags 0x1000, ERSPAN VLAN 100 / CoS 5, and a
    // 64-byte mirrored frame: bytes 12-15 become 0x81 0x00 and the tag
    // control word 0xA064 (priority 5, canonical 0, VLAN 100).
    const FrameBytes inner = makeFrame(1, 64);
    const FrameBytes frame = buildERSPAN(withOuter(outerIPv4()), inner);
    ASSERT_EQ(frame.size(), 114u);
    PacketInfo* record = process(frame, true);
    const FrameBytes out = packetBytes(record);
    ASSERT_EQ(out.size(), 68u);
    EXPECT_EQ(FrameBytes(out.begin(), out.begin() + 12),
              FrameBytes(inner.begin(), inner.begin() + 12));
    EXPECT_EQ(FrameBytes(out.begin() + 12, out.begin() + 16), (FrameBytes{0x81, 0x00, 0xA0, 0x64}));
    EXPECT_EQ(FrameBytes(out.begin() + 16, out.end()), FrameBytes(inner.begin() + 12, inner.end()));
}

TEST_F(ERSPANRecords, OriginalLengthDropsByTheSameAmountAsTheCapture)
{
    // A capture cut by the snapshot length: the wire length keeps its excess.
    const FrameBytes frame = buildERSPAN(withOuter(outerIPv4()), makeFrame(1, 64));
    PacketInfo* off = process(frame, false, 1, 1500);
    EXPECT_EQ(off->getPCAPHeader()->getCapturedLength(), 64u);
    EXPECT_EQ(off->getPCAPHeader()->getOriginalLength(), 1450u);
    PacketInfo* on = process(frame, true, 1, 1500);
    EXPECT_EQ(on->getPCAPHeader()->getCapturedLength(), 68u);
    EXPECT_EQ(on->getPCAPHeader()->getOriginalLength(), 1454u);
}

TEST_F(ERSPANRecords, AnOriginalLengthBelowTheCaptureIsNotWrapped)
{
    const FrameBytes frame = buildERSPAN(withOuter(outerIPv4()), makeFrame(1, 64));
    PacketInfo* record = process(frame, false, 1, 20);
    EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), 64u);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), 64u);
}

TEST_F(ERSPANRecords, ATaggedMirroredFrameComesOutWithTwoTagsInsertedFirst)
{
    FrameBytes inner = makeFrame(2, 64, 0x8100);
    inner[14] = 0x20; // its own tag: priority 1, VLAN 7, then IPv4
    inner[15] = 0x07;
    inner[16] = 0x08;
    inner[17] = 0x00;
    ERSPANLayout layout = withOuter(outerIPv4());
    layout.vlan = 300;
    layout.cos = 6;
    PacketInfo* record = process(buildERSPAN(layout, inner), true);
    const FrameBytes out = packetBytes(record);
    ASSERT_EQ(out.size(), 68u);
    EXPECT_EQ(FrameBytes(out.begin() + 12, out.begin() + 22),
              (FrameBytes{0x81, 0x00, 0xC1, 0x2C, 0x81, 0x00, 0x20, 0x07, 0x08, 0x00}));
    EXPECT_EQ(out, insertTag(inner, 6, 300));
}

struct EncapsulationCase
{
    const char* name;
    uint8_t field;  // the ERSPAN encapsulation field
    bool tagInserted;
};

class ERSPANEncapsulationField : public ERSPANRecords,
                                 public ::testing::WithParamInterface<EncapsulationCase>
{
};

TEST_P(ERSPANEncapsulationField, DecidesWhetherTheTagIsPutBack)
{
    // A frame mirrored from a trunk: it has a tag of its own (priority 1,
    // VLAN 7). Only "tag preserved in frame" (3) says so; then the frame is
    // left with its own tag alone.
    const EncapsulationCase& c = GetParam();
    FrameBytes inner = makeFrame(2, 64, 0x8100);
    inner[14] = 0x20;
    inner[15] = 0x07;
    inner[16] = 0x08;
    inner[17] = 0x00;
    ERSPANLayout layout = withOuter(outerIPv4());
    layout.encapsulation = c.field;
    layout.vlan = 7;
    layout.cos = 1;
    const FrameBytes frame = buildERSPAN(layout, inner);

    PacketInfo* on = process(frame, true, 1, 1500);
    const FrameBytes expected = c.tagInserted ? insertTag(inner, 1, 7) : inner;
    EXPECT_EQ(packetBytes(on), expected);
    EXPECT_EQ(on->getPCAPHeader()->getCapturedLength(), expected.size());
    EXPECT_EQ(on->getPCAPHeader()->getOriginalLength(), 1500 - 50 + expected.size() - 64);
    // With tags switched off the field changes nothing.
    EXPECT_EQ(packetBytes(process(frame, false)), inner);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ERSPANEncapsulationField,
    ::testing::Values(EncapsulationCase{"OriginallyUntagged", 0, true},
                      EncapsulationCase{"ISL", 1, true},
                      EncapsulationCase{"IEEE802_1Q", 2, true},
                      EncapsulationCase{"TagPreservedInFrame", 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

/// An ERSPAN frame whose IP packet is followed by bytes that are not part of
/// it, or whose IP length field says something else than the bytes do.
struct PacketEndCase
{
    const char* name;
    OuterLayout outer;
    size_t trailing; // bytes appended behind the IP packet
    int ipLength;    // the IP length field, -1: as built
    size_t cut;      // captured bytes of the mirrored frame and what follows, npos: all
    size_t result;   // the record then holds this many bytes of the frame and
                     // what follows; npos: the record is left unchanged
};

constexpr size_t ALL = static_cast<size_t>(-1);

class ERSPANPacketEnd : public ERSPANRecords, public ::testing::WithParamInterface<PacketEndCase>
{
};

TEST_P(ERSPANPacketEnd, TheMirroredFrameEndsWithTheOuterPacket)
{
    const PacketEndCase& c = GetParam();
    const ERSPANLayout layout = withOuter(c.outer);
    const size_t innerOffset = erspanInnerOffset(layout);
    const FrameBytes inner = makeFrame(8, 64);
    FrameBytes frame = buildERSPAN(layout, inner);
    const size_t wire = frame.size() + c.trailing; // what the capture saw on the wire
    for (size_t i = 0; i < c.trailing; ++i)
        frame.push_back(static_cast<unsigned char>(0xF0 + i)); // padding, a trailer
    if (c.ipLength >= 0)
        setIPLength(frame, c.outer, static_cast<uint16_t>(c.ipLength));
    if (c.cut != ALL)
        frame.resize(innerOffset + c.cut);
    const FrameBytes behind(frame.begin() + static_cast<long>(innerOffset), frame.end());

    for (const bool tag : {false, true}) {
        SCOPED_TRACE(tag ? "tag inserted" : "no tag");
        if (c.result == ALL) {
            expectUnchanged(frame, tag);
            continue;
        }
        PacketInfo* record = process(frame, tag, 1, static_cast<uint32_t>(wire));
        const FrameBytes mirrored(behind.begin(), behind.begin() + static_cast<long>(c.result));
        const FrameBytes expected = tag ? insertTag(mirrored, layout.cos, layout.vlan) : mirrored;
        EXPECT_EQ(packetBytes(record), expected);
        EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), expected.size());
        // The wire length loses the same bytes as the capture, in front of
        // the frame and behind it.
        EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(),
                  wire - frame.size() + expected.size());
    }
}

// IPv4 outer packet of the frame below: 20 + GRE 8 + ERSPAN 8 + frame 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, ERSPANPacketEnd,
    ::testing::Values(
        // The frame check sequence or a trailer captured behind the packet.
        PacketEndCase{"IPv4FrameCheckSequence", outerIPv4(), 4, -1, ALL, 64},
        PacketEndCase{"IPv6Trailer", outerIPv6(), 7, -1, ALL, 64},
        PacketEndCase{"Dot1QIPv4OptionsTrailer", outerIPv4(6, true), 4, -1, ALL, 64},
        PacketEndCase{"Dot1QIPv6Trailer", outerIPv6(true), 2, -1, ALL, 64},
        // The IP packet ends inside the mirrored frame: the rest is not its.
        PacketEndCase{"IPv4EndsInsideTheFrame", outerIPv4(), 0, 90, ALL, 54},
        PacketEndCase{"IPv6EndsInsideTheFrame", outerIPv6(), 3, 16 + 20, ALL, 20},
        // Lengths that cannot be the packet's are not used: 0 (segmentation
        // offload, an IPv6 jumbogram) or less than the IPv4 header.
        PacketEndCase{"IPv4TotalLengthZero", outerIPv4(), 4, 0, ALL, 68},
        PacketEndCase{"IPv4TotalLengthBelowItsHeader", outerIPv4(), 4, 19, ALL, 68},
        PacketEndCase{"IPv6PayloadLengthZero", outerIPv6(), 4, 0, ALL, 68},
        // A packet that ends before the mirrored frame is not ERSPAN.
        PacketEndCase{"IPv4EndsInTheGREHeader", outerIPv4(), 4, 22, ALL, ALL},
        PacketEndCase{"IPv4EndsInTheERSPANHeader", outerIPv4(), 4, 30, ALL, ALL},
        PacketEndCase{"IPv4EndsWhereTheFrameStarts", outerIPv4(), 4, 36, ALL, ALL},
        PacketEndCase{"IPv6EndsInTheERSPANHeader", outerIPv6(), 0, 12, ALL, ALL},
        // Cut by the snapshot length: the captured bytes end first.
        PacketEndCase{"CutInsideTheFrame", outerIPv4(), 0, -1, 40, 40},
        PacketEndCase{"CutInsideTheTrailer", outerIPv6(), 4, -1, 66, 64}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ERSPANRecords, ShortMirroredFrames)
{
    // Tag on: 12 bytes (the two MAC addresses) are enough for a tag;
    // fewer are left as they are, since there is nowhere to put it.
    const ERSPANLayout layout = withOuter(outerIPv4());
    const FrameBytes source = makeFrame(3, 14);
    const FrameBytes twelve(source.begin(), source.begin() + 12);
    PacketInfo* tagged = process(buildERSPAN(layout, twelve), true);
    EXPECT_EQ(packetBytes(tagged), insertTag(twelve, layout.cos, layout.vlan));

    for (size_t size = 1; size < 12; ++size) {
        SCOPED_TRACE("mirrored frame of " + std::to_string(size) + " bytes");
        const FrameBytes inner(twelve.begin(), twelve.begin() + static_cast<long>(size));
        expectUnchanged(buildERSPAN(layout, inner), true);
        // Without a tag the runt frame is simply moved.
        PacketInfo* moved = process(buildERSPAN(layout, inner), false);
        EXPECT_EQ(packetBytes(moved), inner);
    }
    // Nothing behind the ERSPAN header: there is no frame to leave.
    expectUnchanged(buildERSPAN(layout, {}), false);
    expectUnchanged(buildERSPAN(layout, {}), true);
}

struct LayoutCase
{
    const char* name;
    ERSPANLayout layout;
};

class ERSPANTruncation : public ERSPANRecords, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(ERSPANTruncation, ACaptureEndingInsideTheHeadersIsLeftUnchanged)
{
    // Every cut from nothing up to the end of the ERSPAN header, with the
    // lengths in the record saying so.
    const ERSPANLayout& layout = GetParam().layout;
    const FrameBytes frame = buildERSPAN(layout, makeFrame(4, 64));
    const size_t innerOffset = erspanInnerOffset(layout);
    for (size_t cut = 0; cut <= innerOffset; ++cut) {
        SCOPED_TRACE("captured " + std::to_string(cut) + " of " + std::to_string(frame.size()));
        const FrameBytes truncated(frame.begin(), frame.begin() + static_cast<long>(cut));
        expectUnchanged(truncated, false);
        expectUnchanged(truncated, true);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ERSPANTruncation,
    ::testing::Values(LayoutCase{"IPv4Sequence", withOuter(outerIPv4())},
                      LayoutCase{"IPv4IHL6ChecksumKeySequence", withOuter(outerIPv4(6), 0xB000)},
                      LayoutCase{"Dot1QIPv6", withOuter(outerIPv6(true))}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- type I

struct TypeICase
{
    const char* name;
    ERSPAN1Layout layout;
    size_t innerOffset; // where the mirrored frame starts, by hand
};

ERSPAN1Layout typeI(OuterLayout outer, uint16_t greFlags = 0x0000)
{
    ERSPAN1Layout layout;
    layout.outer = outer;
    layout.greFlags = greFlags;
    return layout;
}

std::vector<TypeICase> typeICases()
{
    return {
        // Ethernet 14 + IPv4 20 + GRE 4: the frame at 38, no ERSPAN header.
        {"IPv4", typeI(outerIPv4()), 38},
        {"IPv4Checksum", typeI(outerIPv4(), 0x8000), 42},
        {"IPv4Key", typeI(outerIPv4(), 0x2000), 42},
        {"IPv4ChecksumAndKey", typeI(outerIPv4(), 0xA000), 46},
        {"IPv4IHL6", typeI(outerIPv4(6)), 42},
        {"OuterDot1Q", typeI(outerIPv4(5, true)), 42},
        {"OuterIPv6", typeI(outerIPv6()), 58},
        {"OuterDot1QIPv6ChecksumAndKey", typeI(outerIPv6(true), 0xA000), 70},
    };
}

class ERSPANTypeI : public ERSPANRecords, public ::testing::WithParamInterface<TypeICase>
{
};

TEST_P(ERSPANTypeI, LeavesTheWholeMirroredFrameUntagged)
{
    // Without the sequence bit there is no ERSPAN header: the first bytes
    // behind GRE are the mirrored frame's, and no VLAN travels to tag it
    // with, whatever the tag setting.
    const TypeICase& c = GetParam();
    ASSERT_EQ(erspan1InnerOffset(c.layout), c.innerOffset);
    const FrameBytes inner = makeFrame(11, 64);
    const FrameBytes frame = buildERSPAN1(c.layout, inner);
    ASSERT_EQ(frame.size(), c.innerOffset + 64);
    for (const bool tag : {false, true}) {
        SCOPED_TRACE(tag ? "tag setting on" : "tag setting off");
        PacketInfo* record = process(frame, tag, 1, 1500);
        EXPECT_EQ(packetBytes(record), inner);
        EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), 64u);
        EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), 1500 - c.innerOffset);
        EXPECT_EQ(record->getLinkType(), 1);
        EXPECT_EQ(record->getAllocatedSize(), sizeof(PacketInfo) + frame.size());
    }
}

TEST_P(ERSPANTypeI, ACaptureEndingInsideTheHeadersIsLeftUnchanged)
{
    const TypeICase& c = GetParam();
    const FrameBytes frame = buildERSPAN1(c.layout, makeFrame(4, 64));
    for (size_t cut = 0; cut <= c.innerOffset; ++cut) {
        SCOPED_TRACE("captured " + std::to_string(cut) + " of " + std::to_string(frame.size()));
        const FrameBytes truncated(frame.begin(), frame.begin() + static_cast<long>(cut));
        expectUnchanged(truncated, false);
        expectUnchanged(truncated, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ERSPANTypeI, ::testing::ValuesIn(typeICases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ERSPANRecords, TypeIFramesEndWithTheOuterPacketAndMayBeRunts)
{
    const ERSPAN1Layout layout = typeI(outerIPv6(true));
    const FrameBytes inner = makeFrame(12, 64);
    // A frame check sequence behind the outer packet is not the frame's.
    FrameBytes trailed = buildERSPAN1(layout, inner);
    trailed.insert(trailed.end(), {0xF0, 0xF1, 0xF2, 0xF3});
    EXPECT_EQ(packetBytes(process(trailed, true)), inner);
    // An outer packet that ends inside the frame ends it there.
    FrameBytes cut = buildERSPAN1(layout, inner);
    setIPLength(cut, layout.outer, 4 + 20);
    EXPECT_EQ(packetBytes(process(cut, true)), FrameBytes(inner.begin(), inner.begin() + 20));
    // No tag goes in, so even a frame shorter than its MAC addresses moves.
    const FrameBytes runt(inner.begin(), inner.begin() + 5);
    EXPECT_EQ(packetBytes(process(buildERSPAN1(layout, runt), true)), runt);
}

TEST_F(ERSPANRecords, TypeIIsNotReadAsTypeII)
{
    // The frame a type II reading would make: 8 bytes of the mirrored frame
    // taken for an ERSPAN header, the rest tagged with what they say.
    const FrameBytes inner = makeFrame(13, 64);
    const FrameBytes frame = buildERSPAN1(typeI(outerIPv4()), inner);
    const FrameBytes rest(inner.begin() + 8, inner.end());
    const uint16_t wrongVLAN = static_cast<uint16_t>((inner[0] << 8 | inner[1]) & 0x0FFF);
    const uint8_t wrongCoS = static_cast<uint8_t>(inner[2] >> 5);
    const FrameBytes out = packetBytes(process(frame, true));
    EXPECT_NE(out, insertTag(rest, wrongCoS, wrongVLAN));
    EXPECT_EQ(out, inner);
}

/// Byte-level edits of a valid ERSPAN frame that make it something else.
struct NotERSPANCase
{
    const char* name;
    OuterLayout outer;
    void (*edit)(FrameBytes& frame);
};

void setByte(FrameBytes& frame, size_t at, unsigned char value)
{
    frame[at] = value;
}

std::vector<NotERSPANCase> notERSPANCases()
{
    return {
        {"GREOfIPv4", outerIPv4(), [](FrameBytes& f) { f[36] = 0x08, f[37] = 0x00; }},
        {"GREOfTransparentEthernet", outerIPv4(),
         [](FrameBytes& f) { f[36] = 0x65, f[37] = 0x58; }},
        {"UDPInsteadOfGRE", outerIPv4(), [](FrameBytes& f) { setByte(f, 23, 17); }},
        {"IPv6NextHeaderUDP", outerIPv6(), [](FrameBytes& f) { setByte(f, 20, 17); }},
        // Routing information would have to be walked; such GRE is left alone.
        {"GRERoutingPresent", outerIPv4(), [](FrameBytes& f) { setByte(f, 34, 0x50); }},
        {"OuterEtherTypeARP", outerIPv4(), [](FrameBytes& f) { f[12] = 0x08, f[13] = 0x06; }},
        // A service tag (802.1ad) or a second 802.1Q tag is not skipped.
        {"OuterServiceTag", outerIPv4(5, true), [](FrameBytes& f) { f[12] = 0x88, f[13] = 0xA8; }},
        {"TwoOuterTags", outerIPv4(5, true),
         [](FrameBytes& f) {
             const FrameBytes second = {0x81, 0x00, 0x00, 0x05};
             f.insert(f.begin() + 16, second.begin(), second.end());
         }},
        // An IHL below 5 cannot be a header; it would overlay the GRE
        // header on the IPv4 addresses.
        {"IHLBelowFive", outerIPv4(), [](FrameBytes& f) { setByte(f, 14, 0x42); }},
        {"IHLZero", outerIPv4(), [](FrameBytes& f) { setByte(f, 14, 0x40); }},
        // An IHL pointing past the captured bytes.
        {"IHLPastTheCapture", outerIPv4(),
         [](FrameBytes& f) { f.resize(34 + 4); setByte(f, 14, 0x4F); }},
    };
}

class NotERSPAN : public ERSPANRecords, public ::testing::WithParamInterface<NotERSPANCase>
{
};

TEST_P(NotERSPAN, IsLeftUnchanged)
{
    const NotERSPANCase& c = GetParam();
    FrameBytes frame = buildERSPAN(withOuter(c.outer), makeFrame(5, 64));
    c.edit(frame);
    expectUnchanged(frame, false);
    expectUnchanged(frame, true);
}

INSTANTIATE_TEST_SUITE_P(Edits, NotERSPAN, ::testing::ValuesIn(notERSPANCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ERSPANRecords, OnlyEthernetRecordsAreExamined)
{
    const FrameBytes frame = buildERSPAN(withOuter(outerIPv4()), makeFrame(6, 64));
    for (int linkType : {0, 12, 101, 113, 228, -1}) {
        SCOPED_TRACE("link type " + std::to_string(linkType));
        expectUnchanged(frame, false, linkType);
        expectUnchanged(frame, true, linkType);
    }
}

TEST_F(ERSPANRecords, ARecordWhoseLengthExceedsItsAllocationIsNotTouched)
{
    const FrameBytes frame = buildERSPAN(withOuter(outerIPv4()), makeFrame(6, 64));
    PacketInfo* record = pushRecord(m_Buffer, frame);
    record->getPCAPHeader()->setCapturedLength(static_cast<unsigned>(frame.size() + 1));
    const FrameBytes before = recordImage(record);
    ERSPANProcessor processor(m_Service, m_Buffer, true);
    processor.processImpl(record);
    EXPECT_EQ(recordImage(record), before);
}

TEST(ERSPANProgram, WritesTheMirroredFramesWithoutTrailersOrASecondTag)
{
    // A capture as a collector records it: frame check sequences kept, a
    // switch that mirrors a trunk and marks its frames "tag preserved".
    FrameBytes trunkFrame = makeFrame(21, 70, 0x8100);
    trunkFrame[14] = 0x00;
    trunkFrame[15] = 0x2A; // its own tag: VLAN 42, then IPv4
    trunkFrame[16] = 0x08;
    trunkFrame[17] = 0x00;
    ERSPANLayout preserved = withOuter(outerIPv4());
    preserved.encapsulation = 3;
    const ERSPANLayout plain = withOuter(outerIPv6());
    const FrameBytes accessFrame = makeFrame(22, 64);
    const FrameBytes fcs = {0x12, 0x34, 0x56, 0x78};

    std::vector<Packet> input(3);
    input[0].bytes = buildERSPAN(preserved, trunkFrame);
    input[1].bytes = buildERSPAN(plain, accessFrame);
    input[1].bytes.insert(input[1].bytes.end(), fcs.begin(), fcs.end());
    input[2].bytes = buildERSPAN(preserved, trunkFrame);
    input[2].bytes.insert(input[2].bytes.end(), fcs.begin(), fcs.end());
    const FrameBytes expected[] = {trunkFrame, insertTag(accessFrame, plain.cos, plain.vlan),
                                   trunkFrame};

    TempDir dir;
    writePcap(dir.file("in.pcap"), input);
    const RunResult result = runNerlin({"-r", dir.file("in.pcap"), "--erspan", "-w",
                                        dir.file("out.pcap"), "-b", "1MB",
                                        "--disable-memory-locking"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<Packet> output = readPcap(dir.file("out.pcap"));
    ASSERT_EQ(output.size(), input.size());
    for (size_t i = 0; i < output.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(output[i].bytes, expected[i]);
        EXPECT_EQ(output[i].originalLength, expected[i].size());
    }
}

TEST(ERSPANProgram, TypeIFramesComeOutWholeAndUntagged)
{
    // Type I beside type II in one capture, through --erspan with and
    // without the tag setting.
    const FrameBytes first = makeFrame(31, 80);
    const FrameBytes second = makeFrame(32, 64);
    const FrameBytes third = makeFrame(33, 100);
    std::vector<Packet> input(3);
    input[0].bytes = buildERSPAN1(typeI(outerIPv4()), first);
    input[1].bytes = buildERSPAN(withOuter(outerIPv4()), second);
    input[2].bytes = buildERSPAN1(typeI(outerIPv6(true), 0xA000), third);
    const ERSPANLayout typeII = withOuter(outerIPv4());

    TempDir dir;
    writePcap(dir.file("in.pcap"), input);
    for (const bool tag : {true, false}) {
        SCOPED_TRACE(tag ? "tag inserted" : "--disable-vlan-tag");
        std::vector<std::string> args = {"-r", dir.file("in.pcap"), "--erspan", "-w",
                                         dir.file("out.pcap"), "-b", "1MB",
                                         "--disable-memory-locking"};
        if (!tag)
            args.push_back("--disable-vlan-tag");
        const RunResult result = runNerlin(args);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<Packet> output = readPcap(dir.file("out.pcap"));
        ASSERT_EQ(output.size(), 3u);
        EXPECT_EQ(output[0].bytes, first);
        EXPECT_EQ(output[1].bytes, tag ? insertTag(second, typeII.cos, typeII.vlan) : second);
        EXPECT_EQ(output[2].bytes, third);
    }
}

struct OffsetCase
{
    const char* name;
    FrameBytes frame;
    int linkType;
    bool found;
    size_t offset;
    int protocol;
};

std::vector<OffsetCase> offsetCases()
{
    const FrameBytes inner = makeFrame(7, 64);
    const FrameBytes ipv4 = buildERSPAN(withOuter(outerIPv4()), inner);
    const FrameBytes tagged = buildERSPAN(withOuter(outerIPv4(5, true)), inner);
    FrameBytes ihl15Cut = buildERSPAN(withOuter(outerIPv4(15)), inner);
    ihl15Cut.resize(14 + 40);
    HPERMLayout udp6;
    udp6.outer = outerIPv6();
    HPERMLayout udp6Tagged;
    udp6Tagged.outer = outerIPv6(true);
    return {
        {"IPv4", ipv4, 1, true, 34, 47},
        {"IPv4IHL6", buildERSPAN(withOuter(outerIPv4(6)), inner), 1, true, 38, 47},
        {"Dot1QIPv4", tagged, 1, true, 38, 47},
        {"IPv6", buildHPERM(udp6, inner), 1, true, 54, 17},
        {"Dot1QIPv6", buildHPERM(udp6Tagged, inner), 1, true, 58, 17},
        {"LinkType12", ipv4, 12, false, 0, 0},
        {"LinkType101", ipv4, 101, false, 0, 0},
        {"Ethernet13Bytes", FrameBytes(ipv4.begin(), ipv4.begin() + 13), 1, false, 0, 0},
        {"Tagged17Bytes", FrameBytes(tagged.begin(), tagged.begin() + 17), 1, false, 0, 0},
        {"IPv4HeaderCut", FrameBytes(ipv4.begin(), ipv4.begin() + 33), 1, false, 0, 0},
        // IHL 15 asks for 60 header bytes; 40 were captured.
        {"IHLPastTheCapture", ihl15Cut, 1, false, 0, 0},
        // The fixed part ends exactly at the capture: the offset is valid.
        {"IPv4HeaderOnly", FrameBytes(ipv4.begin(), ipv4.begin() + 34), 1, true, 34, 47},
        {"NonIP", makeFrame(1, 60, 0x0806), 1, false, 0, 0},
    };
}

class ProtocolOffset : public ERSPANRecords, public ::testing::WithParamInterface<OffsetCase>
{
};

TEST_P(ProtocolOffset, FindsTheTransportHeader)
{
    const OffsetCase& c = GetParam();
    PacketInfo* record = pushRecord(m_Buffer, c.frame, c.linkType);
    const FrameBytes before = recordImage(record);
    ERSPANProcessor processor(m_Service, m_Buffer, false);
    size_t offset = 99;
    ProtocolType protocol = ProtocolType::TCP;
    EXPECT_EQ(processor.getProtocolOffset(record, offset, protocol), c.found);
    if (c.found) {
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(static_cast<int>(protocol), c.protocol);
    }
    EXPECT_EQ(recordImage(record), before);
}

INSTANTIATE_TEST_SUITE_P(Frames, ProtocolOffset, ::testing::ValuesIn(offsetCases()),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace

// ERSPAN type II and type I decapsulation of single records held in a real
// ring buffer: the worked example, the encapsulation field that decides the
// tag, type I told apart from type II, GRE that is not ERSPAN, the program
// end to end, and the outer headers the processors' base finds. The rules
// every decapsulator keeps (the layouts, cuts, the end of the outer packet,
// short frames, other link types) are in the contract suite,
// decapsulator_contract_test.cpp.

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

TEST_F(ERSPANRecords, WorkedExampleBytesWithTag)
{
    // Outer IPv4 (IHL 5), GRE flags 0x1000, ERSPAN VLAN 100 / CoS 5, and a
    // 64-byte mirrored frame: bytes 12-15 become 0x81 0x00 and the tag
    // control word 0xA064 (priority 5, canonical 0, VLAN 100).
    const FrameBytes inner = makeFrame(1, 64);
    const FrameBytes frame = buildERSPAN(erspanLayout(outerIPv4()), inner);
    ASSERT_EQ(frame.size(), 114u);
    PacketInfo* record = process(frame, true);
    const FrameBytes out = packetBytes(record);
    ASSERT_EQ(out.size(), 68u);
    EXPECT_EQ(FrameBytes(out.begin(), out.begin() + 12),
              FrameBytes(inner.begin(), inner.begin() + 12));
    EXPECT_EQ(FrameBytes(out.begin() + 12, out.begin() + 16), (FrameBytes{0x81, 0x00, 0xA0, 0x64}));
    EXPECT_EQ(FrameBytes(out.begin() + 16, out.end()), FrameBytes(inner.begin() + 12, inner.end()));
}

TEST_F(ERSPANRecords, ATaggedMirroredFrameComesOutWithTwoTagsInsertedFirst)
{
    FrameBytes inner = makeFrame(2, 64, 0x8100);
    inner[14] = 0x20; // its own tag: priority 1, VLAN 7, then IPv4
    inner[15] = 0x07;
    inner[16] = 0x08;
    inner[17] = 0x00;
    ERSPANLayout layout = erspanLayout(outerIPv4());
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
    ERSPANLayout layout = erspanLayout(outerIPv4());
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

// ---------------------------------------------------------------- type I

TEST_F(ERSPANRecords, TypeIIsNotReadAsTypeII)
{
    // The frame a type II reading would make: 8 bytes of the mirrored frame
    // taken for an ERSPAN header, the rest tagged with what they say.
    const FrameBytes inner = makeFrame(13, 64);
    const FrameBytes frame = buildERSPAN1(erspan1Layout(outerIPv4()), inner);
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
    // What every decapsulator leaves alone (other link types, damaged outer
    // headers, other transports) is in the contract suite.
    return {
        {"GREOfIPv4", outerIPv4(), [](FrameBytes& f) { f[36] = 0x08, f[37] = 0x00; }},
        {"GREOfTransparentEthernet", outerIPv4(),
         [](FrameBytes& f) { f[36] = 0x65, f[37] = 0x58; }},
        // Routing information would have to be walked; such GRE is left alone.
        {"GRERoutingPresent", outerIPv4(), [](FrameBytes& f) { setByte(f, 34, 0x50); }},
    };
}

class NotERSPAN : public ERSPANRecords, public ::testing::WithParamInterface<NotERSPANCase>
{
};

TEST_P(NotERSPAN, IsLeftUnchanged)
{
    const NotERSPANCase& c = GetParam();
    FrameBytes frame = buildERSPAN(erspanLayout(c.outer), makeFrame(5, 64));
    c.edit(frame);
    expectUnchanged(frame, false);
    expectUnchanged(frame, true);
}

INSTANTIATE_TEST_SUITE_P(Edits, NotERSPAN, ::testing::ValuesIn(notERSPANCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ERSPANProgram, WritesTheMirroredFramesWithoutTrailersOrASecondTag)
{
    // A capture as a collector records it: frame check sequences kept, a
    // switch that mirrors a trunk and marks its frames "tag preserved".
    FrameBytes trunkFrame = makeFrame(21, 70, 0x8100);
    trunkFrame[14] = 0x00;
    trunkFrame[15] = 0x2A; // its own tag: VLAN 42, then IPv4
    trunkFrame[16] = 0x08;
    trunkFrame[17] = 0x00;
    ERSPANLayout preserved = erspanLayout(outerIPv4());
    preserved.encapsulation = 3;
    const ERSPANLayout plain = erspanLayout(outerIPv6());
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
    input[0].bytes = buildERSPAN1(erspan1Layout(outerIPv4()), first);
    input[1].bytes = buildERSPAN(erspanLayout(outerIPv4()), second);
    input[2].bytes = buildERSPAN1(erspan1Layout(outerIPv6(true), 0xA000), third);
    const ERSPANLayout typeII = erspanLayout(outerIPv4());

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
    const FrameBytes ipv4 = buildERSPAN(erspanLayout(outerIPv4()), inner);
    const FrameBytes tagged = buildERSPAN(erspanLayout(outerIPv4(5, true)), inner);
    FrameBytes ihl15Cut = buildERSPAN(erspanLayout(outerIPv4(15)), inner);
    ihl15Cut.resize(14 + 40);
    HPERMLayout udp6;
    udp6.outer = outerIPv6();
    HPERMLayout udp6Tagged;
    udp6Tagged.outer = outerIPv6(true);
    return {
        {"IPv4", ipv4, 1, true, 34, 47},
        {"IPv4IHL6", buildERSPAN(erspanLayout(outerIPv4(6)), inner), 1, true, 38, 47},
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

// HP ERM decapsulation of single records held in a real ring buffer: UDP
// datagrams to or from the port inside captured Ethernet frames, raw
// payloads from the receiver, the priority mapping of the inserted tag, and
// every way a record is left alone.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/hp-erm-processor.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Nerlin::CommonBuffer;
using Nerlin::HPERMProcessor;
using Nerlin::LinkTypeHPERMRaw;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
constexpr unsigned long PORT = 7932;
constexpr int RAW = LinkTypeHPERMRaw;

/// A ring buffer whose records start at odd addresses, so that every
/// overlay is read unaligned.
class HPERMRecords : public ::testing::Test
{
protected:
    HPERMRecords() : m_Buffer(1 << 16, false) { pushRecord(m_Buffer, FrameBytes(5, 0xEE)); }

    PacketInfo* process(const FrameBytes& bytes, bool insertTag, int linkType = 1,
                        unsigned long port = PORT, uint32_t originalLength = 0)
    {
        PacketInfo* record = pushRecord(m_Buffer, bytes, linkType, originalLength);
        EXPECT_NE(record, nullptr);
        HPERMProcessor processor(m_Service, m_Buffer, port, insertTag);
        processor.processImpl(record);
        return record;
    }

    void expectUnchanged(const FrameBytes& bytes, bool insertTag, int linkType = 1,
                         unsigned long port = PORT)
    {
        PacketInfo* reference = pushRecord(m_Buffer, bytes, linkType);
        PacketInfo* record = process(bytes, insertTag, linkType, port);
        EXPECT_EQ(recordImage(record), recordImage(reference));
    }

    boost::asio::io_service m_Service;
    CommonBuffer m_Buffer;
};

HPERMLayout datagram(uint16_t sourcePort, uint16_t destinationPort, bool ipv6 = false,
                   bool dot1q = false, unsigned ihl = 5)
{
    HPERMLayout layout;
    layout.sourcePort = sourcePort;
    layout.destinationPort = destinationPort;
    layout.outer.ipv6 = ipv6;
    layout.outer.dot1q = dot1q;
    layout.outer.ihl = ihl;
    return layout;
}

struct DecapCase
{
    const char* name;
    HPERMLayout layout;
    size_t innerOffset; // where the mirrored frame starts, by hand
};

std::vector<DecapCase> decapCases()
{
    HPERMLayout extremes = datagram(50000, 7932);
    extremes.vlan = 4095;
    extremes.priorityCode = 7;
    return {
        // Ethernet 14 + IPv4 20 = UDP at 34, HP ERM at 42, frame at 54.
        {"ToThePort", datagram(50000, 7932), 54},
        {"FromThePort", datagram(7932, 50000), 54},
        {"BothPorts", datagram(7932, 7932), 54},
        {"IPv4IHL6", datagram(50000, 7932, false, false, 6), 58},
        {"OuterDot1Q", datagram(50000, 7932, false, true), 58},
        {"OuterIPv6", datagram(50000, 7932, true), 74},
        {"OuterDot1QIPv6", datagram(7932, 50000, true, true), 78},
        {"HighestVLANAndPriority", extremes, 54},
    };
}

class HPERMDecapsulation : public HPERMRecords, public ::testing::WithParamInterface<DecapCase>
{
};

TEST_P(HPERMDecapsulation, LeavesTheMirroredFrameAsEthernet)
{
    const DecapCase& c = GetParam();
    ASSERT_EQ(hpermInnerOffset(c.layout), c.innerOffset);
    const FrameBytes inner = makeFrame(11, 64);
    const FrameBytes frame = buildHPERM(c.layout, inner);
    ASSERT_EQ(frame.size(), c.innerOffset + 64);

    PacketInfo* record = process(frame, false);
    EXPECT_EQ(packetBytes(record), inner);
    EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), 64u);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), 64u);
    EXPECT_EQ(record->getLinkType(), 1);
    EXPECT_EQ(record->getAllocatedSize(), sizeof(PacketInfo) + frame.size());
    EXPECT_EQ(record->getPCAPHeader()->getTimestamp(), Nerlin::Time(1000, 2000));
}

TEST_P(HPERMDecapsulation, InsertsTheHPERMVLANAndPriorityAsATag)
{
    const DecapCase& c = GetParam();
    const FrameBytes inner = makeFrame(11, 64);
    const FrameBytes frame = buildHPERM(c.layout, inner);
    static const uint8_t priorities[8] = {1, 2, 0, 3, 4, 5, 6, 7};

    PacketInfo* record = process(frame, true);
    EXPECT_EQ(packetBytes(record),
              insertTag(inner, priorities[c.layout.priorityCode], c.layout.vlan));
    EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), 68u);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), 68u);
    EXPECT_EQ(record->getLinkType(), 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, HPERMDecapsulation, ::testing::ValuesIn(decapCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HPERMRecords, WorkedExampleLengths)
{
    // 118 bytes captured of 1518 on the wire: both lengths drop by 54, or
    // by 50 with a tag.
    const FrameBytes frame = buildHPERM(datagram(50000, 7932), makeFrame(1, 64));
    ASSERT_EQ(frame.size(), 118u);
    PacketInfo* off = process(frame, false, 1, PORT, 1518);
    EXPECT_EQ(off->getPCAPHeader()->getCapturedLength(), 64u);
    EXPECT_EQ(off->getPCAPHeader()->getOriginalLength(), 1464u);
    PacketInfo* on = process(frame, true, 1, PORT, 1518);
    EXPECT_EQ(on->getPCAPHeader()->getCapturedLength(), 68u);
    EXPECT_EQ(on->getPCAPHeader()->getOriginalLength(), 1468u);
}

TEST_F(HPERMRecords, PriorityCodesMapOntoTheInsertedTag)
{
    // Code -> priority: 0 -> 1, 1 -> 2, 2 -> 0, 3..7 -> themselves; the
    // canonical bit is always 0.
    const uint8_t expected[8] = {1, 2, 0, 3, 4, 5, 6, 7};
    const FrameBytes inner = makeFrame(2, 60);
    for (uint8_t code = 0; code < 8; ++code) {
        SCOPED_TRACE("priority code " + std::to_string(code));
        HPERMLayout layout = datagram(50000, 7932);
        layout.priorityCode = code;
        layout.vlan = 0x123;
        const FrameBytes out = packetBytes(process(buildHPERM(layout, inner), true));
        ASSERT_GE(out.size(), 16u);
        EXPECT_EQ(out[12], 0x81);
        EXPECT_EQ(out[13], 0x00);
        EXPECT_EQ(out[14] >> 5, expected[code]);
        EXPECT_EQ(out[14] & 0x10, 0);
        EXPECT_EQ((out[14] & 0x0F) << 8 | out[15], 0x123);

        const FrameBytes raw =
            packetBytes(process(buildHPERMPayload(0x123, code, inner), true, RAW));
        EXPECT_EQ(raw, out);
    }
}

TEST_F(HPERMRecords, RawPayloadOf100BytesBecomesAnEthernetFrame)
{
    const FrameBytes inner = makeFrame(3, 88);
    const FrameBytes payload = buildHPERMPayload(100, 5, inner);
    ASSERT_EQ(payload.size(), 100u);

    PacketInfo* off = process(payload, false, RAW);
    EXPECT_EQ(packetBytes(off), inner);
    EXPECT_EQ(off->getPCAPHeader()->getCapturedLength(), 88u);
    EXPECT_EQ(off->getPCAPHeader()->getOriginalLength(), 88u);
    EXPECT_EQ(off->getLinkType(), 1);
    EXPECT_EQ(off->getAllocatedSize(), sizeof(PacketInfo) + 100);

    PacketInfo* on = process(payload, true, RAW);
    EXPECT_EQ(packetBytes(on), insertTag(inner, 5, 100));
    EXPECT_EQ(on->getPCAPHeader()->getCapturedLength(), 92u);
    EXPECT_EQ(on->getPCAPHeader()->getOriginalLength(), 92u);
    EXPECT_EQ(on->getLinkType(), 1);
}

TEST_F(HPERMRecords, RawPayloadsDoNotDependOnThePort)
{
    // The receiver's records carry no UDP header: the port is not looked at.
    const FrameBytes payload = buildHPERMPayload(100, 3, makeFrame(3, 60));
    EXPECT_EQ(process(payload, false, RAW, 9999)->getLinkType(), 1);
    EXPECT_EQ(process(payload, false, RAW, 70000)->getLinkType(), 1);
}

TEST_F(HPERMRecords, ShortRawPayloadsStayAsTheyAre)
{
    // Up to the 12 header bytes there is no frame; with a tag, a frame
    // needs its 12 MAC address bytes. Such records keep their raw link type.
    const FrameBytes full = buildHPERMPayload(100, 3, makeFrame(4, 14));
    for (size_t size = 0; size <= 12; ++size) {
        SCOPED_TRACE("raw record of " + std::to_string(size) + " bytes");
        const FrameBytes raw(full.begin(), full.begin() + static_cast<long>(size));
        expectUnchanged(raw, false, RAW);
        expectUnchanged(raw, true, RAW);
    }
    for (size_t size = 13; size < 24; ++size) {
        SCOPED_TRACE("raw record of " + std::to_string(size) + " bytes");
        const FrameBytes raw(full.begin(), full.begin() + static_cast<long>(size));
        expectUnchanged(raw, true, RAW);
        PacketInfo* moved = process(raw, false, RAW);
        EXPECT_EQ(packetBytes(moved), FrameBytes(raw.begin() + 12, raw.end()));
        EXPECT_EQ(moved->getLinkType(), 1);
    }
    PacketInfo* tagged = process(FrameBytes(full.begin(), full.begin() + 24), true, RAW);
    EXPECT_EQ(packetBytes(tagged),
              insertTag(FrameBytes(full.begin() + 12, full.begin() + 24), 3, 100));
}

TEST_F(HPERMRecords, DatagramsOfOtherPortsAreLeftUnchanged)
{
    expectUnchanged(buildHPERM(datagram(50000, 50001), makeFrame(5, 64)), false);
    expectUnchanged(buildHPERM(datagram(7933, 7931), makeFrame(5, 64)), true);
    // The configured port is compared in full: 7932 + 65536 is not 7932.
    expectUnchanged(buildHPERM(datagram(50000, 7932), makeFrame(5, 64)), true, 1, PORT + 65536);
    // A datagram to the port matches only the processor of that port.
    PacketInfo* other =
        process(buildHPERM(datagram(50000, 4000), makeFrame(5, 64)), false, 1, 4000);
    EXPECT_EQ(other->getPCAPHeader()->getCapturedLength(), 64u);
}

TEST_F(HPERMRecords, ACaptureEndingInsideTheHeadersIsLeftUnchanged)
{
    for (const HPERMLayout& layout : {datagram(50000, 7932), datagram(7932, 1, true, true)}) {
        const FrameBytes frame = buildHPERM(layout, makeFrame(6, 64));
        const size_t innerOffset = hpermInnerOffset(layout);
        for (size_t cut = 0; cut <= innerOffset; ++cut) {
            SCOPED_TRACE("captured " + std::to_string(cut) + " of " + std::to_string(frame.size()));
            const FrameBytes truncated(frame.begin(), frame.begin() + static_cast<long>(cut));
            expectUnchanged(truncated, false);
            expectUnchanged(truncated, true);
        }
    }
}

struct PacketEndCase
{
    const char* name;
    HPERMLayout layout;
    size_t innerLength;
    size_t trailing; // bytes appended behind the IP packet
    int ipLength;    // the IP length field, -1: as built
    size_t result;   // bytes of the mirrored frame and what follows that the
                     // record then holds; 0: the record is left unchanged
};

class HPERMPacketEnd : public HPERMRecords, public ::testing::WithParamInterface<PacketEndCase>
{
};

TEST_P(HPERMPacketEnd, TheMirroredFrameEndsWithTheOuterPacket)
{
    const PacketEndCase& c = GetParam();
    const size_t innerOffset = hpermInnerOffset(c.layout);
    FrameBytes frame = buildHPERM(c.layout, makeFrame(9, c.innerLength));
    frame.resize(innerOffset + c.innerLength); // a runt: makeFrame gives 14 bytes at least
    // The IPv4 total length counts its header, the IPv6 payload length not.
    const size_t ipStart = c.layout.outer.dot1q ? 18 : 14;
    const size_t asBuilt = frame.size() - (c.layout.outer.ipv6 ? ipStart + 40 : ipStart);
    setIPLength(frame, c.layout.outer,
                static_cast<uint16_t>(c.ipLength < 0 ? asBuilt : size_t(c.ipLength)));
    for (size_t i = 0; i < c.trailing; ++i)
        frame.push_back(0); // padding of a short frame, a frame check sequence
    const FrameBytes behind(frame.begin() + static_cast<long>(innerOffset), frame.end());

    if (c.result == 0) {
        expectUnchanged(frame, false);
        return;
    }
    PacketInfo* record = process(frame, false);
    EXPECT_EQ(packetBytes(record),
              FrameBytes(behind.begin(), behind.begin() + static_cast<long>(c.result)));
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), c.result);
    EXPECT_EQ(record->getLinkType(), 1);
}

// Ethernet 14 + IPv4 20 + UDP 8 + HP ERM 12 in front of the frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, HPERMPacketEnd,
    ::testing::Values(
        // 54 + 2 bytes, padded to the 60 bytes of a minimal frame.
        PacketEndCase{"RuntPaddedToTheMinimum", datagram(50000, 7932), 2, 4, -1, 2},
        PacketEndCase{"IPv4FrameCheckSequence", datagram(50000, 7932), 64, 4, -1, 64},
        PacketEndCase{"IPv6Trailer", datagram(7932, 50000, true, true), 64, 6, -1, 64},
        // An IP length that is none (segmentation offload): the UDP length
        // still ends the datagram, and the trailer stays out of the frame.
        PacketEndCase{"IPv4TotalLengthZero", datagram(50000, 7932), 64, 4, 0, 64},
        PacketEndCase{"IPv6PayloadLengthZero", datagram(50000, 7932, true), 64, 4, 0, 64},
        // The packet ends inside the HP ERM header: nothing to decapsulate.
        PacketEndCase{"IPv4EndsInTheHPERMHeader", datagram(50000, 7932), 64, 4, 20 + 8 + 6, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HPERMRecords, RawPayloadsAreTheirDatagramsToTheEnd)
{
    // The receiver stores the datagram's payload and nothing else: bytes at
    // its end belong to the mirrored frame, whatever the frame's headers say.
    FrameBytes inner = makeFrame(10, 64);
    inner.insert(inner.end(), 4, 0);
    PacketInfo* record = process(buildHPERMPayload(100, 3, inner), false, RAW);
    EXPECT_EQ(packetBytes(record), inner);
}

TEST(HPERMProgram, KeepsRawIPAndCutsThePaddingOfMirroredRunts)
{
    TempDir dir;
    const std::vector<std::string> options = {"--hp-erm", "7932", "-b", "1MB",
                                              "--disable-memory-locking"};
    auto run = [&](const std::vector<Packet>& input, int linkType, bool tags) {
        writePcap(dir.file("in.pcap"), input, linkType);
        std::vector<std::string> args = {"-r", dir.file("in.pcap"), "-w", dir.file("out.pcap")};
        args.insert(args.end(), options.begin(), options.end());
        if (!tags)
            args.push_back("--disable-vlan-tag");
        const RunResult result = runNerlin(args);
        EXPECT_EQ(result.status, 0) << result.err;
        return readPcap(dir.file("out.pcap"));
    };

    // Raw IP (a tun device): datagrams to the port are IP packets, and
    // HP ERM payloads inside them stay where they are.
    std::vector<Packet> rawIP(2);
    const FrameBytes ethernet = buildHPERM(datagram(50000, 7932), makeFrame(23, 64));
    rawIP[0].bytes.assign(ethernet.begin() + 14, ethernet.end());
    rawIP[1].bytes = buildHPERMPayload(100, 3, makeFrame(24, 64));
    rawIP[1].bytes[0] = 0x45; // an IPv4 version and header length, too
    const std::vector<Packet> keptRaw = run(rawIP, 12, true);
    ASSERT_EQ(keptRaw.size(), rawIP.size());
    for (size_t i = 0; i < rawIP.size(); ++i)
        EXPECT_EQ(keptRaw[i].bytes, rawIP[i].bytes) << "record " << i;

    // Ethernet: a 4-byte mirrored runt padded to the 60 bytes of a minimal
    // frame, and a full frame with its frame check sequence. Without tags:
    // a runt has no room for one.
    std::vector<Packet> mirrored(2);
    FrameBytes runt = buildHPERM(datagram(50000, 7932), makeFrame(25, 14));
    runt.resize(runt.size() - 10);           // 4 bytes of the frame remain
    setIPLength(runt, OuterLayout(), 20 + 8 + 12 + 4);
    runt.resize(60, 0);
    mirrored[0].bytes = runt;
    const FrameBytes full = makeFrame(26, 64);
    mirrored[1].bytes = buildHPERM(datagram(7932, 50000), full);
    mirrored[1].bytes.insert(mirrored[1].bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    const std::vector<Packet> out = run(mirrored, 1, false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, FrameBytes(runt.begin() + 54, runt.begin() + 58));
    EXPECT_EQ(out[0].originalLength, 4u);
    EXPECT_EQ(out[1].bytes, full);
    EXPECT_EQ(out[1].originalLength, 64u);
}

TEST_F(HPERMRecords, NonUDPAndNonIPRecordsAreLeftUnchanged)
{
    FrameBytes gre = buildHPERM(datagram(50000, 7932), makeFrame(7, 64));
    gre[23] = 47; // IPv4 protocol GRE
    expectUnchanged(gre, true);
    FrameBytes tcp6 = buildHPERM(datagram(50000, 7932, true), makeFrame(7, 64));
    tcp6[20] = 6; // IPv6 next header TCP
    expectUnchanged(tcp6, false);
    FrameBytes arp = buildHPERM(datagram(50000, 7932), makeFrame(7, 64));
    arp[12] = 0x08, arp[13] = 0x06;
    expectUnchanged(arp, true);
}

TEST_F(HPERMRecords, OnlyEthernetAndRawRecordsAreExamined)
{
    // 12 is libpcap's raw IP (a tun device, a file of link type 101): its
    // packets are IP, whatever their first bytes look like.
    const FrameBytes frame = buildHPERM(datagram(50000, 7932), makeFrame(8, 64));
    const FrameBytes payload = buildHPERMPayload(100, 3, makeFrame(8, 64));
    for (int linkType : {12, 0, 101, 113, 228, 13, 11, -1, RAW + 1, RAW - 1}) {
        SCOPED_TRACE("link type " + std::to_string(linkType));
        expectUnchanged(frame, true, linkType);
        expectUnchanged(payload, false, linkType);
    }
}

TEST_F(HPERMRecords, ARawRecordWhoseLengthExceedsItsAllocationIsNotTouched)
{
    const FrameBytes payload = buildHPERMPayload(100, 3, makeFrame(8, 64));
    PacketInfo* record = pushRecord(m_Buffer, payload, RAW);
    record->getPCAPHeader()->setCapturedLength(static_cast<unsigned>(payload.size() + 100));
    const FrameBytes before = recordImage(record);
    HPERMProcessor processor(m_Service, m_Buffer, PORT, true);
    processor.processImpl(record);
    EXPECT_EQ(recordImage(record), before);
}
} // namespace

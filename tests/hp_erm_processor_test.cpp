// HP ERM decapsulation of single records held in a real ring buffer: the
// worked examples of a captured datagram and of a raw payload from the
// receiver, the priority mapping of the inserted tag, the ports, raw
// payloads that end with their datagram, and the program end to end. The
// rules every decapsulator keeps (the layouts, cuts at every byte, where the
// mirrored frame ends, short and padded frames, other link types and
// transports, bursts) are in the contract suite,
// decapsulator_contract_test.cpp.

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

TEST_F(HPERMRecords, WorkedExampleLengths)
{
    // 118 bytes captured of 1518 on the wire: both lengths drop by 54, or
    // by 50 with a tag.
    const FrameBytes frame = buildHPERM(udpTunnel<HPERMLayout>(50000, 7932), makeFrame(1, 64));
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
        HPERMLayout layout = udpTunnel<HPERMLayout>(50000, 7932);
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

TEST_F(HPERMRecords, DatagramsOfOtherPortsAreLeftUnchanged)
{
    expectUnchanged(buildHPERM(udpTunnel<HPERMLayout>(50000, 50001), makeFrame(5, 64)), false);
    expectUnchanged(buildHPERM(udpTunnel<HPERMLayout>(7933, 7931), makeFrame(5, 64)), true);
    // The configured port is compared in full: 7932 + 65536 is not 7932.
    expectUnchanged(buildHPERM(udpTunnel<HPERMLayout>(50000, 7932), makeFrame(5, 64)), true, 1,
                    PORT + 65536);
    // A datagram to the port matches only the processor of that port.
    PacketInfo* other =
        process(buildHPERM(udpTunnel<HPERMLayout>(50000, 4000), makeFrame(5, 64)), false, 1, 4000);
    EXPECT_EQ(other->getPCAPHeader()->getCapturedLength(), 64u);
}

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

    // Raw IP (a tun device): a datagram to the port is decapsulated; an
    // HP ERM payload that is no datagram gets a synthetic Ethernet header,
    // so that the output stays one link type.
    std::vector<Packet> rawIP(2);
    const FrameBytes ethernet = buildHPERM(udpTunnel<HPERMLayout>(50000, 7932), makeFrame(23, 64));
    rawIP[0].bytes.assign(ethernet.begin() + 14, ethernet.end());
    rawIP[1].bytes = buildHPERMPayload(100, 3, makeFrame(24, 64));
    rawIP[1].bytes[0] = 0x45; // an IPv4 version and header length, too
    rawIP[1].bytes[6] = 0;    // and no fragment, which the reassembler would hold
    rawIP[1].bytes[7] = 0;
    const std::vector<Packet> fromRaw = run(rawIP, 12, false);
    ASSERT_EQ(fromRaw.size(), rawIP.size());
    EXPECT_EQ(fromRaw[0].bytes, makeFrame(23, 64));
    FrameBytes synthetic(12, 0);
    synthetic.push_back(0x08);
    synthetic.push_back(0x00);
    synthetic.insert(synthetic.end(), rawIP[1].bytes.begin(), rawIP[1].bytes.end());
    EXPECT_EQ(fromRaw[1].bytes, synthetic);

    // Ethernet: a 4-byte mirrored runt padded to the 60 bytes of a minimal
    // frame, and a full frame with its frame check sequence. Without tags:
    // a runt has no room for one.
    std::vector<Packet> mirrored(2);
    FrameBytes runt = buildHPERM(udpTunnel<HPERMLayout>(50000, 7932), makeFrame(25, 14));
    runt.resize(runt.size() - 10);           // 4 bytes of the frame remain
    setIPLength(runt, OuterLayout(), 20 + 8 + 12 + 4);
    runt.resize(60, 0);
    mirrored[0].bytes = runt;
    const FrameBytes full = makeFrame(26, 64);
    mirrored[1].bytes = buildHPERM(udpTunnel<HPERMLayout>(7932, 50000), full);
    mirrored[1].bytes.insert(mirrored[1].bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    const std::vector<Packet> out = run(mirrored, 1, false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, FrameBytes(runt.begin() + 54, runt.begin() + 58));
    EXPECT_EQ(out[0].originalLength, 4u);
    EXPECT_EQ(out[1].bytes, full);
    EXPECT_EQ(out[1].originalLength, 64u);
}
} // namespace

// ERSPAN type III decapsulation of single records held in a real ring
// buffer: the worked example of both frame types (an Ethernet frame, an IP
// packet given a synthetic Ethernet header), no tag inserted into a frame
// that kept its own, and the versions, frame types and GRE that are not
// type III. The rules every decapsulator keeps (the layouts with and without
// the sequence number and the subheader, cuts at every byte, the end of the
// outer packet, short traffic, other link types, bursts) are in the contract
// suite, decapsulator_contract_test.cpp.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/erspan3-processor.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Nerlin::CommonBuffer;
using Nerlin::ERSPAN3Processor;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
/// A ring buffer whose records start at odd addresses (a 29-byte header and
/// an odd-sized record in front), so that every overlay is read unaligned.
class ERSPAN3Records : public ::testing::Test
{
protected:
    ERSPAN3Records() : m_Buffer(1 << 16, false) { pushRecord(m_Buffer, FrameBytes(3, 0xEE)); }

    /// Peels a fresh record of `bytes` and returns it; `peeled` says what
    /// peel answered.
    PacketInfo* process(const FrameBytes& bytes, bool insertTag, bool* peeled = nullptr,
                        int linkType = 1, uint32_t originalLength = 0)
    {
        PacketInfo* record = pushRecord(m_Buffer, bytes, linkType, originalLength);
        EXPECT_NE(record, nullptr);
        const ERSPAN3Processor processor(m_Service, m_Buffer, insertTag);
        const Nerlin::Decapsulator& decapsulator = processor;
        const bool result = decapsulator.peel(record);
        if (peeled)
            *peeled = result;
        return record;
    }

    /// Expects a fresh record of `bytes` to come out byte for byte as it
    /// went in, and peel to say so.
    void expectUnchanged(const FrameBytes& bytes, bool insertTag, int linkType = 1)
    {
        PacketInfo* reference = pushRecord(m_Buffer, bytes, linkType);
        bool peeled = true;
        PacketInfo* record = process(bytes, insertTag, &peeled, linkType);
        EXPECT_FALSE(peeled);
        EXPECT_EQ(recordImage(record), recordImage(reference));
    }

    boost::asio::io_service m_Service;
    CommonBuffer m_Buffer;
};

TEST_F(ERSPAN3Records, WorkedExampleBytes)
{
    // Outer IPv4 (IHL 5), GRE flags 0x1000, VLAN 100 / CoS 5. The Ethernet
    // frame: bytes 12-15 become 0x81 0x00 and the tag control word 0xA064
    // (priority 5, canonical 0, VLAN 100). The IP packet: two zero
    // addresses, the same tag, EtherType 0x0800, then the packet.
    const ERSPAN3Layout layout = erspan3Layout(outerIPv4());
    const FrameBytes inner = makeFrame(1, 64);
    const FrameBytes frame = buildERSPAN3(layout, inner);
    ASSERT_EQ(frame.size(), 118u);
    const FrameBytes out = packetBytes(process(frame, true));
    ASSERT_EQ(out.size(), 68u);
    EXPECT_EQ(FrameBytes(out.begin(), out.begin() + 12),
              FrameBytes(inner.begin(), inner.begin() + 12));
    EXPECT_EQ(FrameBytes(out.begin() + 12, out.begin() + 16), (FrameBytes{0x81, 0x00, 0xA0, 0x64}));
    EXPECT_EQ(FrameBytes(out.begin() + 16, out.end()), FrameBytes(inner.begin() + 12, inner.end()));

    ERSPAN3Layout ip = layout;
    ip.frameType = ERSPAN_FRAME_TYPE_IP;
    const FrameBytes packet = ipv4Packet(1, 50);
    const FrameBytes tagged = packetBytes(process(buildERSPAN3(ip, packet), true));
    ASSERT_EQ(tagged.size(), 18 + 50u);
    EXPECT_EQ(FrameBytes(tagged.begin(), tagged.begin() + 18),
              (FrameBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x00, 0xA0, 0x64, 0x08, 0x00}));
    EXPECT_EQ(FrameBytes(tagged.begin() + 18, tagged.end()), packet);
    const FrameBytes plain = packetBytes(process(buildERSPAN3(ip, packet), false));
    EXPECT_EQ(FrameBytes(plain.begin(), plain.begin() + 14),
              (FrameBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00}));
    EXPECT_EQ(FrameBytes(plain.begin() + 14, plain.end()), packet);
}

TEST_F(ERSPAN3Records, AFrameThatKeptItsTagGetsNoSecondOne)
{
    // Type III has no "tag preserved in frame" (the bits where type II says
    // so are the bad/short/oversized flags, whatever they say): the frame's
    // own EtherType tells. Only 802.1Q and 802.1ad open a tag.
    const struct
    {
        uint16_t etherType;
        bool tagged;
    } cases[] = {{0x8100, true}, {0x88A8, true}, {0x9100, false}, {0x0800, false}};
    for (const auto& c : cases) {
        FrameBytes inner = makeFrame(2, 64, c.etherType);
        inner[14] = 0x21; // its own tag: priority 1, VLAN 300, then IPv4
        inner[15] = 0x2C;
        inner[16] = 0x08;
        inner[17] = 0x00;
        for (const uint16_t greFlags : {0x1000, 0x0000}) {
            for (uint8_t bso = 0; bso < 4; ++bso) {
                SCOPED_TRACE("EtherType " + std::to_string(c.etherType) + ", GRE flags " +
                             std::to_string(greFlags) + ", BSO " + std::to_string(bso));
                ERSPAN3Layout layout = erspan3Layout(outerIPv4(), greFlags);
                layout.bso = bso;
                layout.vlan = 300;
                layout.cos = 6;
                const FrameBytes frame = buildERSPAN3(layout, inner);
                bool peeled = false;
                const FrameBytes out = packetBytes(process(frame, true, &peeled));
                EXPECT_TRUE(peeled);
                EXPECT_EQ(out, c.tagged ? inner : insertTag(inner, 6, 300));
                EXPECT_EQ(packetBytes(process(frame, false)), inner);
            }
        }
    }
    // Fewer than 14 bytes have no EtherType to tell: the tag goes in.
    const FrameBytes source = makeFrame(3, 64, 0x8100);
    const FrameBytes thirteen(source.begin(), source.begin() + 13);
    const ERSPAN3Layout layout = erspan3Layout(outerIPv4());
    EXPECT_EQ(packetBytes(process(buildERSPAN3(layout, thirteen), true)),
              insertTag(thirteen, layout.cos, layout.vlan));
}

/// A frame whose IP packet is followed by bytes that are not part of it, or
/// whose IP length field says something else than the bytes do.
struct NotERSPAN3Case
{
    std::string name;
    FrameBytes frame;
};

std::vector<NotERSPAN3Case> notERSPAN3Cases()
{
    const FrameBytes frame = makeFrame(5, 64);
    auto with = [](void (*edit)(ERSPAN3Layout&)) {
        ERSPAN3Layout layout = erspan3Layout(outerIPv4());
        edit(layout);
        return layout;
    };
    std::vector<NotERSPAN3Case> cases = {
        {"Version1", buildERSPAN3(with([](ERSPAN3Layout& l) { l.version = 1; }), frame)},
        {"Version3", buildERSPAN3(with([](ERSPAN3Layout& l) { l.version = 3; }), frame)},
        {"Version0", buildERSPAN3(with([](ERSPAN3Layout& l) { l.version = 0; }), frame)},
        {"GRERoutingPresent",
         buildERSPAN3(with([](ERSPAN3Layout& l) { l.greFlags = 0x5000; }), frame)},
        {"GREProtocolERSPANII",
         buildERSPAN3(with([](ERSPAN3Layout& l) { l.greProtocol = 0x88BE; }), frame)},
        {"GREProtocolTransparentEthernet",
         buildERSPAN3(with([](ERSPAN3Layout& l) { l.greProtocol = 0x6558; }), frame)},
        {"IPPacketOfVersion5",
         buildERSPAN3(with([](ERSPAN3Layout& l) { l.frameType = ERSPAN_FRAME_TYPE_IP; }),
                      FrameBytes{0x55, 0x00, 0x00, 0x14})},
        {"IPPacketOfVersion0",
         buildERSPAN3(with([](ERSPAN3Layout& l) { l.frameType = ERSPAN_FRAME_TYPE_IP; }),
                      FrameBytes(30, 0x00))},
        // A type II packet in type III's GRE protocol: version 1.
        {"ERSPANIIHeader", [] {
             ERSPANLayout l;
             l.greProtocol = GRE_PROTOCOL_ERSPAN_III;
             return buildERSPAN(l, makeFrame(5, 64));
         }()},
    };
    // Frame types other than an Ethernet frame or an IP packet: markers,
    // reserved values.
    for (const uint8_t type : {1, 3, 4, 16, 31}) {
        ERSPAN3Layout layout = erspan3Layout(outerIPv4());
        layout.frameType = type;
        cases.push_back({"FrameType" + std::to_string(type), buildERSPAN3(layout, frame)});
    }
    // The other members' records, other link types and damaged outer
    // headers are in the contract suite.
    return cases;
}

class NotERSPAN3 : public ERSPAN3Records, public ::testing::WithParamInterface<NotERSPAN3Case>
{
};

TEST_P(NotERSPAN3, IsLeftUnchanged)
{
    expectUnchanged(GetParam().frame, false);
    expectUnchanged(GetParam().frame, true);
}

INSTANTIATE_TEST_SUITE_P(Frames, NotERSPAN3, ::testing::ValuesIn(notERSPAN3Cases()),
                         [](const auto& info) { return info.param.name; });
} // namespace

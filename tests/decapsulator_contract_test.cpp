// The rules every decapsulating processor keeps, run over every member of
// the family: ERSPAN I/II, ERSPAN III, GRE transparent Ethernet bridging,
// VXLAN, Geneve and HP ERM. A member is one row of members() below: the
// encapsulation rows it peels by, how to build the processor, and its
// samples, well-formed records built with the
// frame library, each with where its inner frame or packet starts (by hand)
// and what comes out of it. Every case runs over every sample of every
// member, on records whose first packet byte lies at an odd address, so that
// every overlay is read unaligned: a new encapsulation joins every rule by
// adding its row. What only one member does stays in that member's tests.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/decapsulation-chain.hpp>
#include <nerlin/erspan-processor.hpp>
#include <nerlin/erspan3-processor.hpp>
#include <nerlin/geneve-processor.hpp>
#include <nerlin/gre-teb-processor.hpp>
#include <nerlin/hp-erm-processor.hpp>
#include <nerlin/session-counter.hpp>
#include <nerlin/vxlan-processor.hpp>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using Nerlin::BurstPolicy;
using Nerlin::CommonBuffer;
using Nerlin::Decapsulator;
using Nerlin::LinkTypeHPERMRaw;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
// ------------------------------------------------------------ the members

/// The link types whose records no member examines, whatever they hold:
/// the outer walk reads none of them (HP ERM reads the raw payloads of its
/// receiver besides, a link type of its samples, left out for it).
const int LINK_TYPES_NOT_EXAMINED[] = {2, 9, 11, 13, 105, -1, LinkTypeHPERMRaw - 1,
                                       LinkTypeHPERMRaw, LinkTypeHPERMRaw + 1};
/// The other link layers the outer walk reads (loopback, raw IP, cooked):
/// a member's Ethernet record labelled with one of them is read as that
/// layer, where its bytes are no IP packet, and passes unchanged. That
/// they decapsulate when they do hold one is the walk's own tests' case.
const int LINK_TYPES_READ_AS_ANOTHER_LAYER[] = {0, 12, 101, 113, 228, 229, 276};

/// What a sample carries behind its encapsulation.
enum class Inner
{
    Frame,    // an Ethernet frame, moved to the record's start
    IPPacket, // an IP packet, given a synthetic Ethernet header
};

/// One well-formed record of a member and what the member makes of it.
struct Sample
{
    std::string name;
    int linkType = Nerlin::LinkTypeEthernet;
    OuterLayout outer;     // the outer headers of an Ethernet record
    bool datagram = false; // carried in UDP: the datagram's length ends it too
    size_t innerOffset = 0;   // where the inner frame or packet starts, by hand
    size_t libraryOffset = 0; // the same as the frame library says
    FrameBytes inner;
    /// The record carrying `inner` (of any length) in this sample's layout.
    std::function<FrameBytes(const FrameBytes& inner)> build;
    Inner kind = Inner::Frame;
    uint16_t etherType = 0; // of the synthetic header of an IP packet
    /// The encapsulation gives a VLAN and priority to put in as a tag.
    bool carriesTag = false;
    uint8_t priority = 0;
    uint16_t vlan = 0;
    /// Checks of the member's own header fields in the built record.
    std::function<void(const FrameBytes& record)> checkHeaders;
};

/// A processor as a member is built: the pipeline element and its peel.
struct Built
{
    boost::shared_ptr<Nerlin::Processor> processor;
    const Decapsulator* peeler = nullptr;
};

template <typename P>
Built built(const boost::shared_ptr<P>& processor)
{
    return {processor, processor.get()};
}

struct Member
{
    std::string name;
    /// The encapsulation rows it peels by.
    std::vector<const Nerlin::Encapsulation*> rows;
    /// The processor with the tag setting (ignored by a member without
    /// one), running its bursts on the notifying thread.
    std::function<Built(boost::asio::io_service&, CommonBuffer&, bool tag)> make;
    std::function<std::vector<Sample>()> samples;
};

/// An IPv6 / UDP packet with `payload` bytes of data.
FrameBytes ipv6Packet(size_t payload)
{
    UDPLayout udp;
    udp.ip.ipv6 = true;
    udp.sourcePort = 4000;
    udp.destinationPort = 4001;
    return ipPacketOf(buildUDP(udp, FrameBytes(payload, 0x6B)));
}

// ERSPAN I and II: one processor, told apart by the GRE sequence bit.

std::vector<Sample> erspanSamples()
{
    std::vector<Sample> samples;
    auto typeII = [&samples](const char* name, const ERSPANLayout& layout, size_t offset) {
        Sample s;
        s.name = std::string("II") + name;
        s.outer = layout.outer;
        s.innerOffset = offset;
        s.libraryOffset = erspanInnerOffset(layout);
        s.inner = makeFrame(9, 64);
        s.build = [layout](const FrameBytes& inner) { return buildERSPAN(layout, inner); };
        s.carriesTag = true;
        s.priority = layout.cos;
        s.vlan = layout.vlan;
        samples.push_back(s);
    };
    auto typeI = [&samples](const char* name, const ERSPAN1Layout& layout, size_t offset) {
        // No ERSPAN header: nothing to tag the frame with.
        Sample s;
        s.name = std::string("I") + name;
        s.outer = layout.outer;
        s.innerOffset = offset;
        s.libraryOffset = erspan1InnerOffset(layout);
        s.inner = makeFrame(11, 64);
        s.build = [layout](const FrameBytes& inner) { return buildERSPAN1(layout, inner); };
        samples.push_back(s);
    };
    ERSPANLayout extremes = erspanLayout(outerIPv4());
    extremes.vlan = 4095;
    extremes.cos = 7;
    ERSPANLayout zero = erspanLayout(outerIPv4());
    zero.vlan = 0;
    zero.cos = 0;
    // Ethernet 14 + IPv4 20 + GRE 4 + sequence 4 = ERSPAN at 42, frame at 50.
    typeII("IPv4SequenceOnly", erspanLayout(outerIPv4()), 50);
    typeII("IPv4ChecksumAndSequence", erspanLayout(outerIPv4(), 0x9000), 54);
    // A key sits between checksum and sequence number and is skipped.
    typeII("IPv4KeyAndSequence", erspanLayout(outerIPv4(), 0x3000), 54);
    typeII("IPv4ChecksumKeySequence", erspanLayout(outerIPv4(), 0xB000), 58);
    typeII("IPv4IHL6", erspanLayout(outerIPv4(6)), 54);
    typeII("IPv4IHL6ChecksumKeySequence", erspanLayout(outerIPv4(6), 0xB000), 62);
    typeII("IPv4IHL15", erspanLayout(outerIPv4(15)), 90);
    typeII("OuterDot1Q", erspanLayout(outerIPv4(5, true)), 54);
    typeII("OuterDot1QIPv4IHL6", erspanLayout(outerIPv4(6, true)), 58);
    typeII("OuterIPv6", erspanLayout(outerIPv6()), 70);
    typeII("OuterDot1QIPv6", erspanLayout(outerIPv6(true)), 74);
    typeII("HighestVLANAndCoS", extremes, 50);
    typeII("VLANZeroCoSZero", zero, 50);
    // Ethernet 14 + IPv4 20 + GRE 4: the frame at 38, no ERSPAN header.
    typeI("IPv4", erspan1Layout(outerIPv4()), 38);
    typeI("IPv4Checksum", erspan1Layout(outerIPv4(), 0x8000), 42);
    typeI("IPv4Key", erspan1Layout(outerIPv4(), 0x2000), 42);
    typeI("IPv4ChecksumAndKey", erspan1Layout(outerIPv4(), 0xA000), 46);
    typeI("IPv4IHL6", erspan1Layout(outerIPv4(6)), 42);
    typeI("OuterDot1Q", erspan1Layout(outerIPv4(5, true)), 42);
    typeI("OuterIPv6", erspan1Layout(outerIPv6()), 58);
    typeI("OuterDot1QIPv6", erspan1Layout(outerIPv6(true)), 62);
    typeI("OuterDot1QIPv6ChecksumAndKey", erspan1Layout(outerIPv6(true), 0xA000), 70);
    return samples;
}

// ERSPAN III: an Ethernet frame (frame type 0) or an IP packet (2).

std::vector<Sample> erspan3Samples()
{
    ERSPAN3Layout extremes = erspan3Layout(outerIPv4());
    extremes.vlan = 4095;
    extremes.cos = 7;
    ERSPAN3Layout quiet = erspan3Layout(outerIPv4());
    // Every field that is not read at its other value.
    quiet.vlan = 0;
    quiet.cos = 0;
    quiet.sgt = 0;
    quiet.timestamp = 0;
    quiet.ethernetPDU = false;
    quiet.hardwareID = 0;
    quiet.egress = false;
    quiet.granularity = 0;
    quiet.session = 0;
    quiet.bso = 3;
    quiet.truncated = true;
    const struct
    {
        const char* name;
        ERSPAN3Layout layout;
        size_t innerOffset;
    } layouts[] = {
        // Ethernet 14 + IPv4 20 + GRE 4 + sequence 4 = ERSPAN III at 42,
        // 12 bytes, the frame at 54.
        {"IPv4", erspan3Layout(outerIPv4()), 54},
        {"IPv4Subheader", erspan3Layout(outerIPv4(), 0x1000, true), 62},
        {"IPv4ChecksumAndSequence", erspan3Layout(outerIPv4(), 0x9000), 58},
        {"IPv4KeyAndSequence", erspan3Layout(outerIPv4(), 0x3000), 58},
        {"IPv4ChecksumKeySequenceSubheader", erspan3Layout(outerIPv4(), 0xB000, true), 70},
        {"IPv4IHL6", erspan3Layout(outerIPv4(6)), 58},
        {"IPv4IHL6AllGREOptionsSubheader", erspan3Layout(outerIPv4(6), 0xB000, true), 74},
        {"IPv4IHL15", erspan3Layout(outerIPv4(15)), 94},
        {"OuterDot1Q", erspan3Layout(outerIPv4(5, true)), 58},
        {"OuterIPv6", erspan3Layout(outerIPv6()), 74},
        {"OuterIPv6Subheader", erspan3Layout(outerIPv6(), 0x1000, true), 82},
        {"OuterDot1QIPv6", erspan3Layout(outerIPv6(true)), 78},
        {"OuterDot1QIPv6Subheader", erspan3Layout(outerIPv6(true), 0x1000, true), 86},
        // Without the sequence number (switches leave it out): the header
        // 4 bytes earlier.
        {"IPv4NoSequence", erspan3Layout(outerIPv4(), 0x0000), 50},
        {"IPv4ChecksumNoSequence", erspan3Layout(outerIPv4(), 0x8000), 54},
        {"IPv4KeyNoSequenceSubheader", erspan3Layout(outerIPv4(), 0x2000, true), 62},
        {"IPv6KeyNoSequenceSubheader", erspan3Layout(outerIPv6(), 0x2000, true), 82},
        {"OuterDot1QIPv6NoSequence", erspan3Layout(outerIPv6(true), 0x0000), 74},
        {"HighestVLANAndCoS", extremes, 54},
        {"OtherFieldsAtTheirOtherValues", quiet, 54},
    };
    const struct
    {
        const char* name;
        FrameBytes packet;
        uint16_t etherType;
    } packets[] = {{"IPv4Packet", ipv4Packet(10, 50), ETHERTYPE_IPV4},
                   {"IPv6Packet", ipv6Packet(21), ETHERTYPE_IPV6}};
    std::vector<Sample> samples;
    for (const auto& l : layouts) {
        Sample s;
        s.name = std::string(l.name) + "Frame";
        s.outer = l.layout.outer;
        s.innerOffset = l.innerOffset;
        s.libraryOffset = erspan3InnerOffset(l.layout);
        s.inner = makeFrame(9, 64);
        const ERSPAN3Layout layout = l.layout;
        s.build = [layout](const FrameBytes& inner) { return buildERSPAN3(layout, inner); };
        s.carriesTag = true;
        s.priority = layout.cos;
        s.vlan = layout.vlan;
        samples.push_back(s);
        for (const auto& p : packets) {
            ERSPAN3Layout ip = layout;
            ip.frameType = ERSPAN_FRAME_TYPE_IP;
            ip.ethernetPDU = false;
            Sample packet = s;
            packet.name = std::string(l.name) + p.name;
            packet.inner = p.packet;
            packet.build = [ip](const FrameBytes& inner) { return buildERSPAN3(ip, inner); };
            packet.kind = Inner::IPPacket;
            packet.etherType = p.etherType;
            samples.push_back(packet);
        }
    }
    return samples;
}

// GRE transparent Ethernet bridging.

std::vector<Sample> greTEBSamples()
{
    auto with = [](OuterLayout outer, uint16_t greFlags) {
        GRETEBLayout layout;
        layout.outer = outer;
        layout.greFlags = greFlags;
        return layout;
    };
    const struct
    {
        const char* name;
        GRETEBLayout layout;
        size_t innerOffset;
    } layouts[] = {
        // Ethernet 14 + IPv4 20 + GRE 4: the frame at 38.
        {"IPv4", with(outerIPv4(), 0x0000), 38},
        {"IPv4Checksum", with(outerIPv4(), 0x8000), 42},
        {"IPv4Key", with(outerIPv4(), 0x2000), 42},
        {"IPv4Sequence", with(outerIPv4(), 0x1000), 42},
        {"IPv4ChecksumAndKey", with(outerIPv4(), 0xA000), 46},
        {"IPv4KeyAndSequence", with(outerIPv4(), 0x3000), 46},
        {"IPv4ChecksumKeySequence", with(outerIPv4(), 0xB000), 50},
        {"IPv4IHL6", with(outerIPv4(6), 0x0000), 42},
        {"IPv4IHL15Key", with(outerIPv4(15), 0x2000), 82},
        {"OuterDot1Q", with(outerIPv4(5, true), 0x0000), 42},
        {"OuterIPv6", with(outerIPv6(), 0x0000), 58},
        {"OuterIPv6Key", with(outerIPv6(), 0x2000), 62},
        {"OuterDot1QIPv6ChecksumKeySequence", with(outerIPv6(true), 0xB000), 74},
        // The recursion control and the strict source route bits of RFC
        // 1701 change nothing of the layout.
        {"IPv4RecursionAndStrictRoute", with(outerIPv4(), 0x0F00), 38},
    };
    std::vector<Sample> samples;
    for (const auto& l : layouts) {
        Sample s;
        s.name = l.name;
        s.outer = l.layout.outer;
        s.innerOffset = l.innerOffset;
        s.libraryOffset = greTEBInnerOffset(l.layout);
        s.inner = makeFrame(9, 64);
        const GRETEBLayout layout = l.layout;
        s.build = [layout](const FrameBytes& inner) { return buildGRETEB(layout, inner); };
        samples.push_back(s);
    }
    return samples;
}

// VXLAN.

std::vector<Sample> vxlanSamples()
{
    // Reserved bits are ignored on receipt, whatever they hold.
    VXLANLayout reserved = udpTunnel<VXLANLayout>(50000, 4789);
    reserved.flags = 0xFF;
    reserved.reserved = 0xFFFFFF;
    reserved.lastReserved = 0xFF;
    reserved.vni = 0xFFFFFF;
    VXLANLayout vniZero = udpTunnel<VXLANLayout>(50000, 4789);
    vniZero.vni = 0;
    const struct
    {
        const char* name;
        VXLANLayout layout;
        size_t udpOffset;   // where the UDP header starts, by hand
        size_t innerOffset; // where the carried frame starts, by hand
    } layouts[] = {
        // Ethernet 14 + IPv4 20 = UDP at 34, VXLAN at 42, frame at 50.
        {"ToThePort", udpTunnel<VXLANLayout>(50000, 4789), 34, 50},
        {"FromThePort", udpTunnel<VXLANLayout>(4789, 50000), 34, 50},
        {"BothPorts", udpTunnel<VXLANLayout>(4789, 4789), 34, 50},
        {"IPv4IHL6", udpTunnel<VXLANLayout>(50000, 4789, false, false, 6), 38, 54},
        {"IPv4IHL15", udpTunnel<VXLANLayout>(50000, 4789, false, false, 15), 74, 90},
        {"OuterDot1Q", udpTunnel<VXLANLayout>(50000, 4789, false, true), 38, 54},
        {"OuterDot1QIPv4IHL7", udpTunnel<VXLANLayout>(50000, 4789, false, true, 7), 46, 62},
        {"OuterDot1QIPv4IHL9", udpTunnel<VXLANLayout>(50000, 4789, false, true, 9), 54, 70},
        {"OuterIPv6", udpTunnel<VXLANLayout>(50000, 4789, true), 54, 70},
        {"OuterDot1QIPv6", udpTunnel<VXLANLayout>(4789, 50000, true, true), 58, 74},
        {"OuterDot1QIPv6FromThePortToPort1", udpTunnel<VXLANLayout>(4789, 1, true, true), 58, 74},
        {"ReservedBitsSet", reserved, 34, 50},
        {"VNIZero", vniZero, 34, 50},
    };
    std::vector<Sample> samples;
    for (const auto& l : layouts) {
        Sample s;
        s.name = l.name;
        s.outer = l.layout.outer;
        s.datagram = true;
        s.innerOffset = l.innerOffset;
        s.libraryOffset = vxlanInnerOffset(l.layout);
        s.inner = makeFrame(11, 64);
        const VXLANLayout layout = l.layout;
        s.build = [layout](const FrameBytes& inner) { return buildVXLAN(layout, inner); };
        // The headers are where the table says: UDP ports, then the I flag.
        const size_t udp = l.udpOffset;
        s.checkHeaders = [layout, udp](const FrameBytes& f) {
            EXPECT_EQ(f[udp + 2] << 8 | f[udp + 3], layout.destinationPort);
            EXPECT_EQ(f[udp + 8], layout.flags);
        };
        samples.push_back(s);
    }
    return samples;
}

// Geneve: an Ethernet frame, or an IPv4 or IPv6 packet.

std::vector<Sample> geneveSamples()
{
    // One option of 4 data bytes (8 in all), three of 0, 4 and 124 data
    // bytes (140), two that fill the 63 words the length field can give.
    const std::vector<GeneveOption> one = {geneveOption(0x0103, 0x01, 4)};
    const std::vector<GeneveOption> several = {geneveOption(0x0000, 0x10, 0),
                                               geneveOption(0xFFFF, 0x7F, 4),
                                               geneveOption(0x0108, 0x02, 124)};
    const std::vector<GeneveOption> longest = {geneveOption(0x0103, 0x03, 124),
                                               geneveOption(0x0103, 0x04, 120)};
    GeneveLayout reserved = geneveLayout(outerIPv4(), one);
    reserved.reservedFlags = 0x3F;
    reserved.reserved = 0xFF;
    reserved.vni = 0xFFFFFF;
    reserved.options[0].flags = 7;
    // The critical bit of an option's type without C in the base header:
    // C alone says whether a critical option is present.
    const GeneveLayout criticalType =
        geneveLayout(outerIPv4(), {geneveOption(0x0103, 0x80 | 0x11, 4)});
    const struct
    {
        const char* name;
        GeneveLayout layout;
        size_t udpOffset;   // where the UDP header starts, by hand
        size_t innerOffset; // where the payload starts, by hand
    } layouts[] = {
        // Ethernet 14 + IPv4 20 = UDP at 34, Geneve at 42, options at 50.
        {"IPv4NoOptions", geneveLayout(outerIPv4()), 34, 50},
        {"IPv4OneOption", geneveLayout(outerIPv4(), one), 34, 58},
        {"IPv4SeveralOptions", geneveLayout(outerIPv4(), several), 34, 190},
        {"IPv4LongestOptions", geneveLayout(outerIPv4(), longest), 34, 302},
        {"FromThePort", geneveLayout(outerIPv4(), one, 6081, 50000), 34, 58},
        {"IPv4IHL6OneOption", geneveLayout(outerIPv4(6), one), 38, 62},
        {"IPv4IHL15SeveralOptions", geneveLayout(outerIPv4(15), several), 74, 230},
        {"OuterDot1QNoOptions", geneveLayout(outerIPv4(5, true)), 38, 54},
        {"OuterDot1QIHL7OneOption", geneveLayout(outerIPv4(7, true), one), 46, 70},
        {"OuterDot1QSeveralOptions", geneveLayout(outerIPv4(5, true), several), 38, 194},
        {"OuterIPv6NoOptions", geneveLayout(outerIPv6()), 54, 70},
        {"OuterIPv6OneOption", geneveLayout(outerIPv6(), one), 54, 78},
        {"OuterDot1QIPv6SeveralOptions", geneveLayout(outerIPv6(true), several), 58, 214},
        {"ReservedBitsSet", reserved, 34, 58},
        {"CriticalOptionTypeWithoutC", criticalType, 34, 58},
    };
    std::vector<Sample> samples;
    for (const auto& l : layouts) {
        for (const uint16_t protocol : {GENEVE_PROTOCOL_ETHERNET, ETHERTYPE_IPV4, ETHERTYPE_IPV6}) {
            Sample s;
            s.outer = l.layout.outer;
            s.datagram = true;
            s.innerOffset = l.innerOffset;
            GeneveLayout layout = l.layout;
            layout.protocol = protocol;
            s.libraryOffset = geneveInnerOffset(layout);
            s.build = [layout](const FrameBytes& inner) { return buildGeneve(layout, inner); };
            if (protocol == GENEVE_PROTOCOL_ETHERNET) {
                s.name = std::string(l.name) + "Frame";
                s.inner = makeFrame(11, 64);
            } else {
                UDPLayout udp;
                udp.ip.ipv6 = protocol == ETHERTYPE_IPV6;
                s.name = std::string(l.name) + (udp.ip.ipv6 ? "IPv6Packet" : "IPv4Packet");
                s.inner = ipPacketOf(buildUDP(udp, FrameBytes(33, 0x77)));
                s.kind = Inner::IPPacket;
                s.etherType = protocol;
            }
            // The headers are where the table says: UDP ports, then the
            // option length in words and the protocol type.
            const size_t udp = l.udpOffset;
            const size_t options = l.innerOffset - l.udpOffset - 16;
            s.checkHeaders = [layout, udp, options](const FrameBytes& f) {
                EXPECT_EQ(f[udp + 2] << 8 | f[udp + 3], layout.destinationPort);
                EXPECT_EQ(4u * (f[udp + 8] & 0x3F), options);
                EXPECT_EQ(f[udp + 10] << 8 | f[udp + 11], layout.protocol);
            };
            samples.push_back(s);
        }
    }
    return samples;
}

// HP ERM: datagrams to or from the port, and the receiver's raw payloads.

/// The priority of the tag an HP ERM priority code gives.
uint8_t hpermPriority(uint8_t code)
{
    static const uint8_t priorities[8] = {1, 2, 0, 3, 4, 5, 6, 7};
    return priorities[code & 7];
}

std::vector<Sample> hpermSamples()
{
    HPERMLayout extremes = udpTunnel<HPERMLayout>(50000, 7932);
    extremes.vlan = 4095;
    extremes.priorityCode = 7;
    const struct
    {
        const char* name;
        HPERMLayout layout;
        size_t innerOffset;
    } layouts[] = {
        // Ethernet 14 + IPv4 20 = UDP at 34, HP ERM at 42, frame at 54.
        {"ToThePort", udpTunnel<HPERMLayout>(50000, 7932), 54},
        {"FromThePort", udpTunnel<HPERMLayout>(7932, 50000), 54},
        {"BothPorts", udpTunnel<HPERMLayout>(7932, 7932), 54},
        {"IPv4IHL6", udpTunnel<HPERMLayout>(50000, 7932, false, false, 6), 58},
        {"OuterDot1Q", udpTunnel<HPERMLayout>(50000, 7932, false, true), 58},
        {"OuterIPv6", udpTunnel<HPERMLayout>(50000, 7932, true), 74},
        {"OuterDot1QIPv6", udpTunnel<HPERMLayout>(7932, 50000, true, true), 78},
        {"OuterDot1QIPv6FromThePortToPort1", udpTunnel<HPERMLayout>(7932, 1, true, true), 78},
        {"HighestVLANAndPriority", extremes, 54},
    };
    std::vector<Sample> samples;
    for (const auto& l : layouts) {
        Sample s;
        s.name = l.name;
        s.outer = l.layout.outer;
        s.datagram = true;
        s.innerOffset = l.innerOffset;
        s.libraryOffset = hpermInnerOffset(l.layout);
        s.inner = makeFrame(11, 64);
        const HPERMLayout layout = l.layout;
        s.build = [layout](const FrameBytes& inner) { return buildHPERM(layout, inner); };
        s.carriesTag = true;
        s.priority = hpermPriority(layout.priorityCode);
        s.vlan = layout.vlan;
        samples.push_back(s);
    }
    // The receiver's records: the HP ERM header at the first byte.
    for (const uint8_t code : {5, 0}) {
        Sample s;
        s.name = "RawPayloadPriorityCode" + std::to_string(code);
        s.linkType = LinkTypeHPERMRaw;
        s.innerOffset = 12;
        s.libraryOffset = HP_ERM_HEADER_LENGTH;
        s.inner = makeFrame(3, 88);
        s.build = [code](const FrameBytes& inner) { return buildHPERMPayload(100, code, inner); };
        s.carriesTag = true;
        s.priority = hpermPriority(code);
        s.vlan = 100;
        samples.push_back(s);
    }
    return samples;
}

/// A member's name in the test's output.
void PrintTo(const Member& member, std::ostream* out)
{
    *out << member.name;
}

/// The members of the family, one row each.
std::vector<Member> members()
{
    const BurstPolicy inline_ = BurstPolicy::onNotifier();
    return {
        {"ERSPAN",
         {&Nerlin::ERSPANEncapsulation},
         [inline_](boost::asio::io_service& s, CommonBuffer& b, bool tag) {
             return built(boost::make_shared<Nerlin::ERSPANProcessor>(s, b, tag, inline_));
         },
         erspanSamples},
        {"ERSPAN3",
         {&Nerlin::ERSPAN3Encapsulation},
         [inline_](boost::asio::io_service& s, CommonBuffer& b, bool tag) {
             return built(boost::make_shared<Nerlin::ERSPAN3Processor>(s, b, tag, inline_));
         },
         erspan3Samples},
        {"GRETEB",
         {&Nerlin::GRETEBEncapsulation},
         [inline_](boost::asio::io_service& s, CommonBuffer& b, bool) {
             return built(boost::make_shared<Nerlin::GRETEBProcessor>(s, b, inline_));
         },
         greTEBSamples},
        {"VXLAN",
         {&Nerlin::VXLANEncapsulation},
         [inline_](boost::asio::io_service& s, CommonBuffer& b, bool) {
             return built(boost::make_shared<Nerlin::VXLANProcessor>(
                 s, b, Nerlin::VXLANProcessor::DEFAULT_PORT, inline_));
         },
         vxlanSamples},
        {"Geneve",
         {&Nerlin::GeneveEncapsulation},
         [inline_](boost::asio::io_service& s, CommonBuffer& b, bool) {
             return built(boost::make_shared<Nerlin::GeneveProcessor>(
                 s, b, Nerlin::GeneveProcessor::DEFAULT_PORT, inline_));
         },
         geneveSamples},
        {"HPERM",
         {&Nerlin::HPERMEncapsulation},
         [inline_](boost::asio::io_service& s, CommonBuffer& b, bool tag) {
             return built(
                 boost::make_shared<Nerlin::HPERMProcessor>(s, b, HP_ERM_PORT, tag, inline_));
         },
         hpermSamples},
    };
}

// ------------------------------------------------------------ the rules

/// What a member makes of `kept`, the bytes of the inner frame or packet
/// that it keeps; nothing when the record must pass unchanged: nothing is
/// kept, or a frame too short for the tag behind its two MAC addresses.
std::optional<FrameBytes> expectedOf(const Sample& s, const FrameBytes& kept, bool tag)
{
    if (kept.empty())
        return std::nullopt;
    const bool tagged = tag && s.carriesTag;
    if (s.kind == Inner::IPPacket) {
        // Zero addresses, [the tag,] the EtherType of the IP version.
        FrameBytes frame(12, 0x00);
        frame.push_back(static_cast<unsigned char>(s.etherType >> 8));
        frame.push_back(static_cast<unsigned char>(s.etherType & 0xFF));
        frame.insert(frame.end(), kept.begin(), kept.end());
        return tagged ? insertTag(frame, s.priority, s.vlan) : frame;
    }
    if (tagged && kept.size() < 12)
        return std::nullopt;
    return tagged ? insertTag(kept, s.priority, s.vlan) : kept;
}

FrameBytes prefix(const FrameBytes& bytes, size_t length)
{
    return FrameBytes(bytes.begin(), bytes.begin() + static_cast<long>(length));
}

/// Counts the bursts it is notified with.
class BurstRecorder : public Nerlin::Sink
{
public:
    void notify(PacketInfo* first, size_t count) override
    {
        m_Bursts.push_back({first, count});
    }
    std::vector<std::pair<PacketInfo*, size_t>> m_Bursts;
};

class DecapsulatorContract : public ::testing::TestWithParam<Member>
{
protected:
    static constexpr size_t CAPACITY = 1 << 22;

    DecapsulatorContract() : m_Samples(GetParam().samples()) {}

    /// A buffer with room for `bytes` more; an earlier one is let go, and
    /// with it every record pushed before.
    void room(size_t bytes)
    {
        if (!m_Buffer || m_Buffer->size() + bytes + 4 * sizeof(PacketInfo) + 64 > CAPACITY)
            m_Buffer = std::make_unique<CommonBuffer>(CAPACITY, false);
    }

    /// A record of `bytes` whose first packet byte lies at an odd address.
    PacketInfo* pushOdd(const FrameBytes& bytes, int linkType, uint32_t originalLength = 0)
    {
        // Nothing is released: the records lie one after the other from
        // the start of the storage.
        const uintptr_t next = reinterpret_cast<uintptr_t>(m_Buffer->begin()) +
                               m_Buffer->size() + sizeof(PacketInfo);
        if (next % 2 == 0)
            pushRecord(*m_Buffer, FrameBytes(2, 0xEE)); // an odd-sized record in front
        PacketInfo* record = pushRecord(*m_Buffer, bytes, linkType, originalLength);
        EXPECT_NE(record, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(Nerlin::GetPacket(record)) % 2, 1u);
        return record;
    }

    Built make(bool tag) { return GetParam().make(m_Service, *m_Buffer, tag); }

    /// Expects a fresh record of `bytes` to come out byte for byte as it
    /// went in, and peel to say so.
    void expectUnchanged(const FrameBytes& bytes, bool tag, int linkType = 1)
    {
        room(2 * bytes.size());
        PacketInfo* reference = pushRecord(*m_Buffer, bytes, linkType);
        PacketInfo* record = pushOdd(bytes, linkType);
        EXPECT_FALSE(make(tag).peeler->peel(record));
        EXPECT_EQ(recordImage(record), recordImage(reference));
    }

    /// Expects what the member does with `record`: `expected`, or nothing
    /// at all. The wire length loses what the capture loses.
    void expectPeel(const Decapsulator& peeler, PacketInfo* record,
                    const std::optional<FrameBytes>& expected)
    {
        const FrameBytes before = recordImage(record);
        const size_t captured = record->getPCAPHeader()->getCapturedLength();
        const size_t original =
            std::max<size_t>(record->getPCAPHeader()->getOriginalLength(), captured);
        const size_t allocated = record->getAllocatedSize();
        const bool peeled = peeler.peel(record);
        if (!expected) {
            EXPECT_FALSE(peeled);
            EXPECT_EQ(recordImage(record), before);
            return;
        }
        EXPECT_TRUE(peeled);
        EXPECT_EQ(packetBytes(record), *expected);
        EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), expected->size());
        EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(),
                  original - captured + expected->size());
        EXPECT_EQ(record->getLinkType(), Nerlin::LinkTypeEthernet);
        EXPECT_EQ(record->getAllocatedSize(), allocated);
        EXPECT_EQ(record->getPCAPHeader()->getTimestamp(), Nerlin::Time(1000, 2000));
    }

    /// The same for a fresh record of `bytes` (on the wire `wire` bytes,
    /// or as many as captured when 0).
    PacketInfo* expectDecapsulated(const FrameBytes& bytes, bool tag, int linkType, uint32_t wire,
                                   const std::optional<FrameBytes>& expected)
    {
        if (!expected) {
            expectUnchanged(bytes, tag, linkType);
            return nullptr;
        }
        room(bytes.size());
        PacketInfo* record = pushOdd(bytes, linkType, wire);
        expectPeel(*make(tag).peeler, record, expected);
        return record;
    }

    /// The samples of the member whose records are Ethernet frames.
    std::vector<Sample> ethernetSamples() const
    {
        std::vector<Sample> result;
        for (const Sample& s : m_Samples)
            if (s.linkType == Nerlin::LinkTypeEthernet)
                result.push_back(s);
        return result;
    }

    boost::asio::io_service m_Service;
    std::unique_ptr<CommonBuffer> m_Buffer;
    const std::vector<Sample> m_Samples;
};

const bool BOTH_TAG_SETTINGS[] = {false, true};

std::string traceOf(const Sample& s, bool tag)
{
    return s.name + (tag ? ", tag setting on" : ", tag setting off");
}

TEST_P(DecapsulatorContract, LeavesTheInnerFrameOfEverySample)
{
    ASSERT_FALSE(m_Samples.empty());
    for (const Sample& s : m_Samples) {
        const FrameBytes record = s.build(s.inner);
        ASSERT_EQ(s.libraryOffset, s.innerOffset) << s.name;
        ASSERT_EQ(record.size(), s.innerOffset + s.inner.size()) << s.name;
        ASSERT_EQ(FrameBytes(record.begin() + static_cast<long>(s.innerOffset), record.end()),
                  s.inner)
            << s.name;
        if (s.checkHeaders) {
            SCOPED_TRACE(s.name);
            s.checkHeaders(record);
        }
        for (const bool tag : BOTH_TAG_SETTINGS) {
            const std::optional<FrameBytes> expected = expectedOf(s, s.inner, tag);
            ASSERT_TRUE(expected.has_value()) << s.name;
            // The wire length as captured, beyond the capture (a snapshot
            // length) and below it (never wrapped).
            const uint32_t size = static_cast<uint32_t>(record.size());
            for (const uint32_t wire : {0u, size + 1386, 20u}) {
                SCOPED_TRACE(traceOf(s, tag) + ", wire length " + std::to_string(wire));
                expectDecapsulated(record, tag, s.linkType, wire, expected);
            }
        }
    }
}

TEST_P(DecapsulatorContract, TheInsertedTagCarriesTheVLANAndPriority)
{
    for (const Sample& s : m_Samples) {
        if (!s.carriesTag || s.kind != Inner::Frame)
            continue;
        SCOPED_TRACE(s.name);
        room(2 * s.innerOffset + 2 * s.inner.size());
        PacketInfo* record = pushOdd(s.build(s.inner), s.linkType);
        ASSERT_TRUE(make(true).peeler->peel(record));
        const FrameBytes out = packetBytes(record);
        ASSERT_EQ(out.size(), s.inner.size() + 4);
        // The MAC addresses, 0x8100, priority, canonical bit 0, VLAN, then
        // the rest of the frame from its EtherType on.
        EXPECT_EQ(prefix(out, 12), prefix(s.inner, 12));
        EXPECT_EQ(out[12], 0x81);
        EXPECT_EQ(out[13], 0x00);
        EXPECT_EQ(out[14] >> 5, s.priority);
        EXPECT_EQ(out[14] & 0x10, 0);
        EXPECT_EQ((out[14] & 0x0F) << 8 | out[15], s.vlan);
        EXPECT_EQ(FrameBytes(out.begin() + 16, out.end()),
                  FrameBytes(s.inner.begin() + 12, s.inner.end()));
    }
}

TEST_P(DecapsulatorContract, AFrameWithATagOfItsOwnKeepsItWhenNoneIsInserted)
{
    FrameBytes tagged = makeFrame(2, 64, 0x8100);
    tagged[14] = 0x20; // its own tag: priority 1, VLAN 7, then IPv4
    tagged[15] = 0x07;
    tagged[16] = 0x08;
    tagged[17] = 0x00;
    for (const Sample& s : m_Samples) {
        if (s.kind != Inner::Frame)
            continue;
        for (const bool tag : BOTH_TAG_SETTINGS) {
            if (tag && s.carriesTag)
                continue; // the member's own rule
            SCOPED_TRACE(traceOf(s, tag));
            expectDecapsulated(s.build(tagged), tag, s.linkType, 0, tagged);
        }
    }
}

TEST_P(DecapsulatorContract, RecordsOfOtherLinkTypesPassUnchanged)
{
    std::set<int> own;
    for (const Sample& s : m_Samples)
        own.insert(s.linkType);
    for (const Sample& s : m_Samples) {
        const FrameBytes record = s.build(s.inner);
        std::vector<int> linkTypes(std::begin(LINK_TYPES_NOT_EXAMINED),
                                   std::end(LINK_TYPES_NOT_EXAMINED));
        linkTypes.insert(linkTypes.end(), std::begin(LINK_TYPES_READ_AS_ANOTHER_LAYER),
                         std::end(LINK_TYPES_READ_AS_ANOTHER_LAYER));
        for (const int linkType : linkTypes) {
            if (own.count(linkType))
                continue;
            for (const bool tag : BOTH_TAG_SETTINGS) {
                SCOPED_TRACE(traceOf(s, tag) + ", link type " + std::to_string(linkType));
                expectUnchanged(record, tag, linkType);
            }
        }
    }
}

TEST_P(DecapsulatorContract, ACaptureCutInsideTheHeadersPassesUnchanged)
{
    // Every cut from nothing up to the first byte of the inner frame, with
    // the lengths in the record saying so; from that byte on, what was
    // captured of it moves.
    for (const Sample& s : m_Samples) {
        const FrameBytes record = s.build(s.inner);
        for (size_t cut = 0; cut <= s.innerOffset; ++cut) {
            for (const bool tag : BOTH_TAG_SETTINGS) {
                SCOPED_TRACE(traceOf(s, tag) + ", captured " + std::to_string(cut) + " of " +
                             std::to_string(record.size()));
                expectUnchanged(prefix(record, cut), tag, s.linkType);
            }
        }
        SCOPED_TRACE(s.name + ", one byte of the inner frame");
        const FrameBytes oneByte = prefix(record, s.innerOffset + 1);
        expectDecapsulated(oneByte, false, s.linkType, static_cast<uint32_t>(record.size()),
                           expectedOf(s, prefix(s.inner, 1), false));
    }
}

TEST_P(DecapsulatorContract, ShortInnerFramesAndPaddedRunts)
{
    // Inner frames from nothing on. Nothing behind the headers is nothing
    // to leave; with a tag, a frame needs its 12 MAC address bytes in front
    // of it, and a shorter one is left as it is; without, a runt moves. A
    // runt padded to the shortest Ethernet frame loses the padding.
    for (const Sample& s : m_Samples) {
        for (size_t length = 0; length <= std::min<size_t>(24, s.inner.size()); ++length) {
            const FrameBytes kept = prefix(s.inner, length);
            FrameBytes record = s.build(kept);
            for (const bool tag : BOTH_TAG_SETTINGS) {
                SCOPED_TRACE(traceOf(s, tag) + ", inner of " + std::to_string(length) + " bytes");
                expectDecapsulated(record, tag, s.linkType, 0, expectedOf(s, kept, tag));
                if (s.linkType == Nerlin::LinkTypeEthernet &&
                    record.size() < ETHERNET_MINIMUM_LENGTH) {
                    FrameBytes padded = record;
                    padded.resize(ETHERNET_MINIMUM_LENGTH, 0x00);
                    SCOPED_TRACE("padded to " + std::to_string(padded.size()));
                    expectDecapsulated(padded, tag, s.linkType, 0, expectedOf(s, kept, tag));
                }
            }
        }
    }
}

TEST_P(DecapsulatorContract, ARecordWhoseLengthExceedsItsAllocationIsNotTouched)
{
    for (const Sample& s : m_Samples) {
        const FrameBytes bytes = s.build(s.inner);
        for (const unsigned excess : {1u, 100u}) {
            for (const bool tag : BOTH_TAG_SETTINGS) {
                SCOPED_TRACE(traceOf(s, tag) + ", " + std::to_string(excess) + " bytes more");
                room(bytes.size());
                PacketInfo* record = pushOdd(bytes, s.linkType);
                record->getPCAPHeader()->setCapturedLength(
                    static_cast<unsigned>(bytes.size() + excess));
                const FrameBytes before = recordImage(record);
                EXPECT_FALSE(make(tag).peeler->peel(record));
                EXPECT_EQ(recordImage(record), before);
            }
        }
    }
}

/// Where the outer IP packet or the UDP datagram ends, by its length field,
/// or the capture: relative to the first byte of the inner frame, or one of
/// these.
constexpr long AS_BUILT = -1000;
constexpr long ZERO = -1001;         // a length field of 0: no length
constexpr long BELOW_HEADER = -1002; // below its own header: no length
constexpr long BEYOND = -1003;       // far behind the IP packet
constexpr long IN_THE_TRAILER = -1004;
/// What the record then holds from the inner frame's first byte on.
constexpr long WHOLE = -2000;        // the inner frame
constexpr long WITH_TRAILER = -2001; // the inner frame and what follows it

enum class Family
{
    Any,
    Datagram,   // carried in UDP
    NoDatagram, // carried in GRE or directly
};

struct Boundary
{
    const char* name;
    Family family;
    bool ipv4Only;
    size_t trailing; // bytes appended behind the IP packet
    long ipEnd;
    long udpEnd;
    long cut; // captured bytes
    long result;
};

const Boundary BOUNDARIES[] = {
    // The frame check sequence or a trailer captured behind the packet.
    {"FrameCheckSequence", Family::Any, false, 4, AS_BUILT, AS_BUILT, AS_BUILT, WHOLE},
    {"ShortTrailer", Family::Any, false, 2, AS_BUILT, AS_BUILT, AS_BUILT, WHOLE},
    {"OddTrailer", Family::Any, false, 7, AS_BUILT, AS_BUILT, AS_BUILT, WHOLE},
    // The IP packet ends inside the inner frame: the rest is not its.
    {"IPEndsInsideTheFrame", Family::Any, false, 3, 30, AS_BUILT, AS_BUILT, 30},
    {"IPEndsOneByteIntoTheFrame", Family::Any, false, 4, 1, AS_BUILT, AS_BUILT, 1},
    // Lengths that cannot be the packet's are not used: 0 (segmentation
    // offload, an IPv6 jumbogram) or less than the IPv4 header. A datagram
    // still ends where its UDP length says.
    {"IPLengthZero", Family::NoDatagram, false, 4, ZERO, AS_BUILT, AS_BUILT, WITH_TRAILER},
    {"IPLengthZeroInADatagram", Family::Datagram, false, 4, ZERO, AS_BUILT, AS_BUILT, WHOLE},
    {"IPv4LengthBelowItsHeader", Family::NoDatagram, true, 4, BELOW_HEADER, AS_BUILT, AS_BUILT,
     WITH_TRAILER},
    {"IPv4LengthBelowItsHeaderInADatagram", Family::Datagram, true, 4, BELOW_HEADER, AS_BUILT,
     AS_BUILT, WHOLE},
    // Cut by the snapshot length: the captured bytes end first.
    {"CutInsideTheFrame", Family::Any, false, 0, AS_BUILT, AS_BUILT, 40, 40},
    {"CutInsideTheTrailer", Family::Any, false, 4, AS_BUILT, AS_BUILT, IN_THE_TRAILER, WHOLE},
    // The datagram ends before the IP packet: what follows is not its.
    {"UDPEndsInsideTheFrame", Family::Datagram, false, 4, AS_BUILT, 40, AS_BUILT, 40},
    {"UDPEndsOneByteIntoTheFrame", Family::Datagram, false, 0, AS_BUILT, 1, AS_BUILT, 1},
    {"UDPAndIPEndInsideTheFrame", Family::Datagram, false, 0, 30, 20, AS_BUILT, 20},
    // A datagram longer than its IP packet ends with the packet.
    {"UDPLengthBeyondTheIPPacket", Family::Datagram, false, 4, AS_BUILT, BEYOND, AS_BUILT, WHOLE},
    {"UDPLengthZero", Family::Datagram, false, 4, AS_BUILT, ZERO, AS_BUILT, WHOLE},
    {"UDPLengthBelowItsHeader", Family::Datagram, false, 4, AS_BUILT, BELOW_HEADER, AS_BUILT,
     WHOLE},
    {"IPAndUDPLengthZero", Family::Datagram, false, 4, ZERO, ZERO, AS_BUILT, WITH_TRAILER},
};

/// Writes the IP length field so that the packet ends at `end` (from the
/// first packet byte).
void endIPPacketAt(FrameBytes& frame, const OuterLayout& outer, size_t end)
{
    const size_t start = ipOffset(outer);
    const size_t length = end - start - (outer.ipv6 ? IPV6_HEADER_LENGTH : 0);
    setIPLength(frame, outer, static_cast<uint16_t>(length));
}

void endDatagramAt(FrameBytes& frame, const OuterLayout& outer, size_t end)
{
    const size_t udp = outerLength(outer);
    FrameWriter(frame).patch16(udp + 4, static_cast<unsigned>(end - udp));
}

TEST_P(DecapsulatorContract, TheInnerFrameEndsWithTheOuterPacket)
{
    for (const Boundary& b : BOUNDARIES) {
        for (const Sample& s : ethernetSamples()) {
            if ((b.family == Family::Datagram && !s.datagram) ||
                (b.family == Family::NoDatagram && s.datagram) || (b.ipv4Only && s.outer.ipv6))
                continue;
            FrameBytes frame = s.build(s.inner);
            const size_t wire = frame.size() + b.trailing; // what the capture saw on the wire
            if (b.ipEnd == ZERO)
                setIPLength(frame, s.outer, 0);
            else if (b.ipEnd == BELOW_HEADER)
                setIPLength(frame, s.outer, IPV4_HEADER_LENGTH - 1);
            else if (b.ipEnd != AS_BUILT)
                endIPPacketAt(frame, s.outer, s.innerOffset + static_cast<size_t>(b.ipEnd));
            const size_t udp = outerLength(s.outer);
            if (b.udpEnd == ZERO || b.udpEnd == BELOW_HEADER)
                FrameWriter(frame).patch16(udp + 4, b.udpEnd == ZERO ? 0 : UDP_HEADER_LENGTH - 1);
            else if (b.udpEnd == BEYOND)
                FrameWriter(frame).patch16(udp + 4, 2000);
            else if (b.udpEnd != AS_BUILT)
                endDatagramAt(frame, s.outer, s.innerOffset + static_cast<size_t>(b.udpEnd));
            for (size_t i = 0; i < b.trailing; ++i)
                frame.push_back(static_cast<unsigned char>(0xF0 + i)); // padding, a trailer
            if (b.cut == IN_THE_TRAILER)
                frame.resize(s.innerOffset + s.inner.size() + b.trailing / 2);
            else if (b.cut != AS_BUILT)
                frame.resize(s.innerOffset + static_cast<size_t>(b.cut));
            const FrameBytes behind(frame.begin() + static_cast<long>(s.innerOffset), frame.end());
            const FrameBytes kept = b.result == WHOLE          ? s.inner
                                    : b.result == WITH_TRAILER ? behind
                                                               : prefix(behind, b.result);
            for (const bool tag : BOTH_TAG_SETTINGS) {
                SCOPED_TRACE(std::string(b.name) + ", " + traceOf(s, tag));
                expectDecapsulated(frame, tag, s.linkType, static_cast<uint32_t>(wire),
                                   expectedOf(s, kept, tag));
            }
        }
    }
}

TEST_P(DecapsulatorContract, APacketOrDatagramEndingBeforeTheInnerFramePassesUnchanged)
{
    // Every end of the IP packet (and of the UDP datagram) from the end of
    // its own header up to the first byte of the inner frame, with bytes
    // captured behind it: nothing of the frame is the packet's.
    for (const Sample& s : ethernetSamples()) {
        FrameBytes frame = s.build(s.inner);
        frame.insert(frame.end(), {0xF0, 0xF1, 0xF2, 0xF3});
        const size_t ipStart = ipOffset(s.outer);
        // An IPv6 payload length of 0 is none: the first end is one byte in.
        const size_t first = s.outer.ipv6 ? ipStart + IPV6_HEADER_LENGTH + 1 : outerLength(s.outer);
        for (size_t end = first; end <= s.innerOffset; ++end) {
            FrameBytes cut = frame;
            endIPPacketAt(cut, s.outer, end);
            SCOPED_TRACE(s.name + ", the IP packet ends at " + std::to_string(end));
            expectUnchanged(cut, false);
            expectUnchanged(cut, true);
        }
        if (!s.datagram)
            continue;
        for (size_t end = outerLength(s.outer) + UDP_HEADER_LENGTH; end <= s.innerOffset; ++end) {
            FrameBytes cut = frame;
            endDatagramAt(cut, s.outer, end);
            SCOPED_TRACE(s.name + ", the datagram ends at " + std::to_string(end));
            expectUnchanged(cut, false);
            expectUnchanged(cut, true);
        }
    }
}

/// Damage to the outer headers of a sample (Ethernet, IP, the transport)
/// that makes it something no member takes apart.
struct OuterEdit
{
    const char* name;
    bool (*applies)(const Sample& s);
    void (*edit)(const Sample& s, FrameBytes& frame);
};

bool always(const Sample&)
{
    return true;
}
bool isIPv4(const Sample& s)
{
    return !s.outer.ipv6;
}
bool isTagged(const Sample& s)
{
    return s.outer.dot1q;
}
bool isUntagged(const Sample& s)
{
    return !s.outer.dot1q;
}

/// Where the IPv4 protocol or the IPv6 next header is.
size_t protocolOffset(const Sample& s)
{
    return ipOffset(s.outer) + (s.outer.ipv6 ? 6 : 9);
}

const OuterEdit OUTER_EDITS[] = {
    {"OuterEtherTypeARP", always,
     [](const Sample& s, FrameBytes& f) { FrameWriter(f).patch16(ipOffset(s.outer) - 2, 0x0806); }},
    {"TCPInsteadOfTheTransport", always,
     [](const Sample& s, FrameBytes& f) { f[protocolOffset(s)] = IP_PROTOCOL_TCP; }},
    {"UDPAndGREExchanged", always,
     [](const Sample& s, FrameBytes& f) {
         f[protocolOffset(s)] = s.datagram ? IP_PROTOCOL_GRE : IP_PROTOCOL_UDP;
     }},
    // An IHL below 5 cannot be a header; it would overlay the next header
    // on the IPv4 addresses.
    {"IHLFour", isIPv4, [](const Sample& s, FrameBytes& f) { f[ipOffset(s.outer)] = 0x44; }},
    {"IHLTwo", isIPv4, [](const Sample& s, FrameBytes& f) { f[ipOffset(s.outer)] = 0x42; }},
    {"IHLZero", isIPv4, [](const Sample& s, FrameBytes& f) { f[ipOffset(s.outer)] = 0x40; }},
    // An IHL pointing past the captured bytes.
    {"IHLPastTheCapture", isIPv4,
     [](const Sample& s, FrameBytes& f) {
         f.resize(ipOffset(s.outer) + 24);
         f[ipOffset(s.outer)] = 0x4F;
     }},
};

/// A service tag (802.1ad) in front of no tag control word and EtherType:
/// its "tag" is the IP header's first bytes.
const OuterEdit TAG_STACKS_NOT_WALKED[] = {
    {"OuterEtherTypeServiceTag", isUntagged,
     [](const Sample&, FrameBytes& f) { FrameWriter(f).patch16(12, 0x88A8); }},
};

/// Outer tag stacks that are walked: a service tag (802.1ad), or a second
/// 802.1Q tag.
const OuterEdit TAG_STACKS_WALKED[] = {
    {"OuterServiceTag", isTagged,
     [](const Sample&, FrameBytes& f) { FrameWriter(f).patch16(12, 0x88A8); }},
    {"TwoOuterTags", isTagged,
     [](const Sample&, FrameBytes& f) {
         const FrameBytes second = {0x81, 0x00, 0x00, 0x05};
         f.insert(f.begin() + 16, second.begin(), second.end());
     }},
};

TEST_P(DecapsulatorContract, OuterTagStacksAreWalked)
{
    for (const OuterEdit& e : TAG_STACKS_WALKED) {
        for (const Sample& s : ethernetSamples()) {
            if (!e.applies(s))
                continue;
            FrameBytes frame = s.build(s.inner);
            e.edit(s, frame);
            for (const bool tag : BOTH_TAG_SETTINGS) {
                SCOPED_TRACE(std::string(e.name) + ", " + traceOf(s, tag));
                expectDecapsulated(frame, tag, s.linkType, 0, expectedOf(s, s.inner, tag));
            }
        }
    }
}

TEST_P(DecapsulatorContract, MalformedOuterHeadersPassUnchanged)
{
    std::vector<OuterEdit> edits(std::begin(OUTER_EDITS), std::end(OUTER_EDITS));
    edits.insert(edits.end(), std::begin(TAG_STACKS_NOT_WALKED), std::end(TAG_STACKS_NOT_WALKED));
    for (const OuterEdit& e : edits) {
        for (const Sample& s : ethernetSamples()) {
            if (!e.applies(s))
                continue;
            FrameBytes frame = s.build(s.inner);
            e.edit(s, frame);
            for (const bool tag : BOTH_TAG_SETTINGS) {
                SCOPED_TRACE(std::string(e.name) + ", " + traceOf(s, tag));
                expectUnchanged(frame, tag);
            }
        }
    }
}

TEST_P(DecapsulatorContract, TheOtherMembersRecordsPassUnchanged)
{
    for (const Member& other : members()) {
        if (other.name == GetParam().name)
            continue;
        for (const Sample& s : other.samples()) {
            for (const bool tag : BOTH_TAG_SETTINGS) {
                SCOPED_TRACE(other.name + " " + traceOf(s, tag));
                expectUnchanged(s.build(s.inner), tag, s.linkType);
            }
        }
    }
}

TEST_P(DecapsulatorContract, PeelsItsOwnLayerAndKeepsTheLayersInside)
{
    // Each sample around the first sample of every member, itself among
    // them: one peel takes off the outer layer only and leaves the inner
    // record byte for byte; its own member then takes that apart. The wire
    // length keeps what the capture had cut off.
    for (const Member& inside : members()) {
        const std::vector<Sample> innerSamples = inside.samples();
        const Sample& n = innerSamples.front();
        const FrameBytes nested = n.build(n.inner);
        for (const Sample& s : m_Samples) {
            if (s.kind != Inner::Frame)
                continue;
            SCOPED_TRACE(s.name + " around " + inside.name + " " + n.name);
            const FrameBytes frame = s.build(nested);
            PacketInfo* record = expectDecapsulated(frame, false, s.linkType,
                                                    static_cast<uint32_t>(frame.size() + 10),
                                                    nested);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), nested.size() + 10);
            const Built next = inside.make(m_Service, *m_Buffer, false);
            expectPeel(*next.peeler, record, expectedOf(n, n.inner, false));
            EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(),
                      expectedOf(n, n.inner, false)->size() + 10);
        }
    }
}

TEST_P(DecapsulatorContract, ABurstIsRewrittenRecordByRecordAndHandedOnWhole)
{
    // Every sample, each followed by plain traffic, in one burst through
    // the processor's burst loop.
    for (const bool tag : BOTH_TAG_SETTINGS) {
        SCOPED_TRACE(tag ? "tag setting on" : "tag setting off");
        m_Buffer = std::make_unique<CommonBuffer>(CAPACITY, false);
        std::vector<PacketInfo*> records;
        std::vector<FrameBytes> expected;
        for (size_t i = 0; i < m_Samples.size(); ++i) {
            const Sample& s = m_Samples[i];
            records.push_back(pushRecord(*m_Buffer, s.build(s.inner), s.linkType));
            expected.push_back(*expectedOf(s, s.inner, tag));
            const FrameBytes plain = makeFrame(20 + i, 60 + i % 3);
            records.push_back(pushRecord(*m_Buffer, plain));
            expected.push_back(plain);
        }
        const Built processor = make(tag);
        const boost::shared_ptr<BurstRecorder> sink = boost::make_shared<BurstRecorder>();
        processor.processor->attach(sink);
        processor.processor->notify(records.front(), records.size());
        ASSERT_EQ(sink->m_Bursts.size(), 1u);
        EXPECT_EQ(sink->m_Bursts[0].first, records.front());
        EXPECT_EQ(sink->m_Bursts[0].second, records.size());
        PacketInfo* record = records.front();
        for (size_t i = 0; i < records.size(); ++i, record = m_Buffer->next(record)) {
            SCOPED_TRACE("record " + std::to_string(i));
            ASSERT_EQ(record, records[i]);
            EXPECT_EQ(packetBytes(record), expected[i]);
            EXPECT_EQ(record->getLinkType(), Nerlin::LinkTypeEthernet);
        }
    }
}

TEST_P(DecapsulatorContract, TheTablesOfItsRowsPeelItsSamplesAlike)
{
    // The member reads its row inline. A chain finds each layer in one table
    // of every member's rows, and a processor of the member's table alone
    // reads the row through it: each makes of a sample what the member
    // makes of it, byte for byte (one layer: the inner frames are plain).
    for (const bool tag : BOTH_TAG_SETTINGS) {
        room(0);
        const Built member = make(tag);
        ASSERT_NE(member.peeler->getTable(), nullptr);
        Nerlin::DecapsulationChain::Layers layers;
        for (const Member& each : members()) {
            const Built built = each.make(m_Service, *m_Buffer, tag);
            // Owned by the processor's pointer.
            layers.push_back(boost::shared_ptr<const Decapsulator>(built.processor, built.peeler));
        }
        const Nerlin::DecapsulationChain chain(m_Service, *m_Buffer, layers,
                                               BurstPolicy::onNotifier());
        ASSERT_NE(chain.getTable(), nullptr);
        const Nerlin::EncapsulationProcessor generic(m_Service, *m_Buffer,
                                                     *member.peeler->getTable(),
                                                     BurstPolicy::onNotifier());
        const struct
        {
            const char* name;
            const Decapsulator& peeler;
        } others[] = {{"a chain of every member", chain}, {"a processor of its table", generic}};
        for (const Sample& s : m_Samples) {
            for (const auto& other : others) {
                SCOPED_TRACE(traceOf(s, tag) + ", " + other.name);
                const FrameBytes bytes = s.build(s.inner);
                room(2 * bytes.size());
                PacketInfo* alone = pushOdd(bytes, s.linkType);
                PacketInfo* peeled = pushOdd(bytes, s.linkType);
                ASSERT_TRUE(member.peeler->peel(alone));
                ASSERT_TRUE(other.peeler.peel(peeled));
                EXPECT_EQ(recordImage(peeled), recordImage(alone));
            }
        }
    }
}

TEST_P(DecapsulatorContract, TheSessionCounterSeesTheLayerThatIsPeeled)
{
    // The session counter reads the member's own rows: it finds a session
    // in every sample of a row that makes sessions, and counts the bytes of
    // what is peeled (of an IP packet: without the synthetic header).
    room(0);
    const Built processor = make(false);
    const Nerlin::EncapsulationTable* table = processor.peeler->getTable();
    ASSERT_NE(table, nullptr);
    const Nerlin::SessionCounter counter(m_Service, *m_Buffer, *table, BurstPolicy::queued(0, 0));
    for (const Sample& s : m_Samples) {
        SCOPED_TRACE(s.name);
        const FrameBytes bytes = s.build(s.inner);
        room(bytes.size());
        PacketInfo* record = pushOdd(bytes, s.linkType, static_cast<uint32_t>(bytes.size() + 7));
        Nerlin::SessionObservation observation;
        const bool observed = counter.observe(record, observation);
        EXPECT_EQ(observed, GetParam().rows.front()->sessions);
        ASSERT_TRUE(processor.peeler->peel(record));
        if (!observed)
            continue;
        const size_t synthetic = s.kind == Inner::IPPacket ? 14 : 0;
        EXPECT_EQ(observation.bytes, record->getPCAPHeader()->getOriginalLength() - synthetic);
    }
}

TEST(DecapsulatorFamily, EveryEncapsulationRowHasAMember)
{
    // A new row joins every rule above once it is a member's.
    std::set<const Nerlin::Encapsulation*> covered;
    for (const Member& member : members())
        covered.insert(member.rows.begin(), member.rows.end());
    for (const Nerlin::Encapsulation* row : Nerlin::GetEncapsulations())
        EXPECT_EQ(covered.count(row), 1u) << row->name << " " << row->key;
}

INSTANTIATE_TEST_SUITE_P(Members, DecapsulatorContract, ::testing::ValuesIn(members()),
                         [](const auto& info) { return info.param.name; });
} // namespace

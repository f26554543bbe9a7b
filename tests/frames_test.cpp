// The frame library against an independent dissector: frames built for the
// layouts the tests and the capture generator use (IPv4 options, an outer
// tag, IPv6, every GRE option, odd payload lengths) are written to a
// capture file and decoded by tshark, which must find every checksum good,
// every field where the layout put it, and the mirrored frame where the
// offset functions say it starts.

#include <frames/all.hpp>

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace NerlinFrames;

namespace
{
// Names asked of tshark for the cases in frameCases(). A name used in an expected map has to be
// listed here too: the comparison reads the decoded frame with operator[], which yields an empty
// string for a field never requested. An expectation of "" would then pass without testing
// anything, and another value would fail.
const std::vector<std::string> FIELDS = {
    "eth.src",         "vlan.id",           "ip.hdr_len",          "ip.checksum.status",
    "ipv6.plen",       "udp.srcport",       "udp.dstport",         "udp.checksum.status",
    "tcp.flags",       "tcp.checksum.status", "gre.flags_and_version", "gre.checksum.status",
    "gre.key",         "gre.sequence_number", "erspan.vlan",       "erspan.cos",
    "erspan.encap",    "erspan.truncated",  "erspan.spanid",       "erspan.index",
    "hp_erm.vlan",     "hp_erm.priority",   "arp.opcode",          "arp.src.proto_ipv4",
    "arp.dst.proto_ipv4", "frame.len",
    "vxlan.flags",     "vxlan.vni",         "vxlan.reserved_16",   "geneve.version",
    "geneve.flags.oam", "geneve.flags.critical", "geneve.proto_type", "geneve.vni",
    "geneve.option.class", "geneve.option.type", "geneve.option.type.critical",
    "geneve.option.length", "geneve.option.unknown.data", "ip.src", "ipv6.src",
    "frame.protocols",
    "gre.proto",       "erspan.version",    "erspan.bso",          "erspan.timestamp",
    "erspan.sgt",      "erspan.p",          "erspan.ft",           "erspan.hw",
    "erspan.direction", "erspan.gra",       "erspan.o",            "erspan.platid",
    "erspan.pid3.port_index", "erspan.pid3.timestamp", "data.data"};

using Decoded = NerlinTest::TsharkFrame;

// Decodes a capture into one map per frame, in capture order, with the fields in FIELDS as keys. A
// field that occurs in several layers comes back as one comma-separated string, outermost layer
// first.
std::vector<Decoded> decode(const std::string& path)
{
    // The three checksum preferences make tshark verify the sums; without them it reports status
    // 2, unverified, and the checks for 1 would fail. The -d rule binds UDP port 7932 to the
    // hp_erm dissector, so the HPERM cases decode only while their destination port stays 7932.
    return NerlinTest::tsharkFields(path, FIELDS,
                                    "-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE"
                                    " -o tcp.check_checksum:TRUE -d udp.port==7932,hp_erm");
}

/// The mirrored frame: Ethernet / IPv4 / UDP with an odd payload length (so
/// the checksum pads a byte), from 02:00:00:00:00:99.
FrameBytes mirroredUDP(size_t payloadLength)
{
    UDPLayout layout;
    layout.ip.srcMAC = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x99}};
    layout.ip.srcIPv4 = {{10, 0, 0, 5}};
    layout.ip.dstIPv4 = {{10, 9, 9, 9}};
    layout.sourcePort = 1111;
    layout.destinationPort = 2222;
    FrameBytes payload(payloadLength);
    // A falling pattern, 0xF7, 0xF4, 0xF1 and so on, wrapped to eight bits by the cast. Since 3 is
    // odd, it runs through 256 different bytes before repeating, so data shifted by a few bytes no
    // longer compares equal.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(0xF7 - 3 * i);
    return buildUDP(layout, payload);
}

/// Lower-case hexadecimal, as tshark prints a byte field.
std::string hexOf(const FrameBytes& bytes)
{
    // Two digits per byte, high half first and no separator: 0x5A becomes "5a". This has to match
    // tshark's data.data text exactly, since the result is compared as a string.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

/// A frame, where its mirrored frame starts (0 for none) and what tshark
/// must decode; fields not named must be empty or are not checked.
struct FrameCase
{
    // Shown through SCOPED_TRACE, so a failed check tells which layout it belongs to.
    const char* name;
    FrameBytes frame;
    // Taken from the library's offset function with the same layout that built the frame. A value
    // of 0 also turns off the byte comparison at the end of the frame.
    size_t innerOffset;
    // What the frame must end with, byte for byte. It is a bare IP packet in the cases that carry
    // no inner Ethernet header.
    FrameBytes inner;
    // Field name to expected text. Repeated fields are written outermost first, as in "28,20" for
    // two IP headers; "" demands that the field is absent; a value ending in ':' is matched as a
    // prefix.
    Decoded expected;
};

// Builds the table that the dissector test walks. Each block has its own layout, so settings do
// not carry over to the next one. Members left alone keep the library's defaults, and some
// expected strings depend on those, such as the outer MAC 00:1b:21:0a:4f:5d or the Geneve source
// port 51234; a changed default shows up here as a failure.
std::vector<FrameCase> frameCases()
{
    std::vector<FrameCase> cases;
    // Shared by most cases: 14 bytes of Ethernet, 20 of IPv4, 8 of UDP and 33 of payload, 75 bytes
    // in total. The payload lengths worked out below use this number.
    const FrameBytes inner = mirroredUDP(33);
    {
        ERSPANLayout layout; // IPv4 with options in a tagged frame, every GRE option
        layout.outer.dot1q = true;
        layout.outer.outerVLAN = 4001;
        // The header length counts 32-bit words: 7 words are 28 bytes, 8 of them options, hence
        // "28,20" with the mirrored header second.
        layout.outer.ihl = 7;
        // Checksum is bit 0x8000, key 0x2000 and sequence 0x1000, which gives the 0xb000 expected
        // below.
        layout.greFlags = GRE_CHECKSUM_PRESENT | GRE_KEY_PRESENT | GRE_SEQUENCE_PRESENT;
        layout.key = 0xCAFEF00D;
        // Above 2^31 - 1, so a sequence number handled as signed anywhere on the way would decode
        // differently.
        layout.sequence = 4000000000u;
        // From here to the index, the numeric ERSPAN fields hold the largest value that fits: 12
        // bits of VLAN, 3 of COS, 2 of encapsulation, 10 of session and 20 of index. A field
        // packed too narrow would decode to a smaller number.
        layout.vlan = 4095;
        layout.cos = 7;
        layout.encapsulation = 3;
        layout.truncated = true;
        layout.session = 1023;
        layout.index = 0xFFFFF;
        cases.push_back({"ERSPANIPv4OptionsTaggedAllGREOptions",
                         buildERSPAN(layout, inner),
                         erspanInnerOffset(layout),
                         inner,
                         {{"vlan.id", "4001"},
                          {"ip.hdr_len", "28,20"},
                          {"ip.checksum.status", "1,1"},
                          {"gre.flags_and_version", "0xb000"},
                          {"gre.checksum.status", "1"},
                          {"gre.key", "0xcafef00d"},
                          {"gre.sequence_number", "4000000000"},
                          {"erspan.vlan", "4095"},
                          {"erspan.cos", "7"},
                          {"erspan.encap", "3"},
                          {"erspan.truncated", "1"},
                          {"erspan.spanid", "1023"},
                          {"erspan.index", "1048575"},
                          {"udp.checksum.status", "1"},
                          {"eth.src", "00:1b:21:0a:4f:5d,02:00:00:00:00:99"}}});
    }
    {
        ERSPANLayout layout; // IPv6, checksum and sequence, a TCP frame mirrored
        layout.outer.ipv6 = true;
        layout.greFlags = GRE_CHECKSUM_PRESENT | GRE_SEQUENCE_PRESENT;
        layout.sequence = 9;
        // The counterpart of the case above: the same fields at zero, so a bit that strays in from
        // a neighbouring field shows up as a nonzero value.
        layout.vlan = 0;
        layout.cos = 0;
        layout.session = 0;
        layout.index = 0;
        TCPLayout tcp;
        // The all-ones identification, source port, sequence number and payload make the 16-bit
        // sums carry again and again, and the odd length of 1001 makes the TCP checksum pad its
        // last byte.
        tcp.ip.identification = 0xFFFF;
        tcp.sourcePort = 65535;
        tcp.destinationPort = 5201;
        tcp.sequence = 0xFFFFFFFF;
        tcp.acknowledgement = 1;
        tcp.flags = TCP_FLAG_PSH | TCP_FLAG_ACK;
        const FrameBytes mirrored = buildTCP(tcp, FrameBytes(1001, 0xFF));
        // The IPv6 payload length is 12 bytes of GRE (4 of base header, 4 with the checksum, 4 of
        // sequence number), 8 of ERSPAN header and the mirrored frame. The single
        // ip.checksum.status belongs to the mirrored IPv4 header, because IPv6 has none. PSH 0x08
        // and ACK 0x10 make flags 0x0018.
        cases.push_back({"ERSPANIPv6WithGREChecksumMirroringTCP",
                         buildERSPAN(layout, mirrored),
                         erspanInnerOffset(layout),
                         mirrored,
                         {{"vlan.id", ""},
                          {"ipv6.plen", std::to_string(12 + 8 + mirrored.size())},
                          {"ip.checksum.status", "1"},
                          {"gre.flags_and_version", "0x9000"},
                          {"gre.checksum.status", "1"},
                          {"gre.sequence_number", "9"},
                          {"erspan.vlan", "0"},
                          {"erspan.spanid", "0"},
                          {"tcp.flags", "0x0018"},
                          {"tcp.checksum.status", "1"}}});
    }
    {
        HPERMLayout layout; // IPv6 in a tagged frame: the UDP checksum over IPv6
        layout.outer.ipv6 = true;
        layout.outer.dot1q = true;
        layout.outer.outerVLAN = 7;
        layout.sourcePort = 40000;
        layout.vlan = 1963;
        layout.priorityCode = 4;
        // The payload length is 8 bytes of UDP, 12 of HPERM header and the 75 of the mirrored
        // frame, 95 in total. The destination port is left at its default, which must be the 7932
        // that decode() maps to hp_erm.
        cases.push_back({"HPERMIPv6Tagged",
                         buildHPERM(layout, inner),
                         hpermInnerOffset(layout),
                         inner,
                         {{"vlan.id", "7"},
                          {"ipv6.plen", std::to_string(8 + 12 + inner.size())},
                          {"udp.srcport", "40000,1111"},
                          {"udp.dstport", "7932,2222"},
                          {"udp.checksum.status", "1,1"},
                          {"hp_erm.vlan", "1963"},
                          {"hp_erm.priority", "4"}}});
    }
    {
        HPERMLayout layout; // IPv4, what a switch sends: the ignored bits clear
        layout.leading.fill(0);
        layout.ignoredBits = 0;
        layout.vlan = 1;
        // Priority 0 goes on the wire as code 2, which is why hp_erm.priority is "2" below. The
        // case before this one stores a code directly and so bypasses the mapping.
        layout.priorityCode = hpermPriorityCode(0);
        cases.push_back({"HPERMIPv4",
                         buildHPERM(layout, inner),
                         hpermInnerOffset(layout),
                         inner,
                         {{"ip.checksum.status", "1,1"},
                          {"udp.checksum.status", "1,1"},
                          {"hp_erm.vlan", "1"},
                          {"hp_erm.priority", "2"}}});
    }
    {
        ERSPAN1Layout layout; // type I over IPv6 in a tagged frame, checksum and key
        layout.outer.ipv6 = true;
        layout.outer.dot1q = true;
        layout.outer.outerVLAN = 12;
        layout.greFlags = GRE_CHECKSUM_PRESENT | GRE_KEY_PRESENT;
        layout.key = 0x00C0FFEE;
        cases.push_back({"ERSPANTypeIIPv6TaggedChecksumAndKey",
                         buildERSPAN1(layout, inner),
                         erspan1InnerOffset(layout),
                         inner,
                         {{"vlan.id", "12"},
                          {"gre.flags_and_version", "0xa000"},
                          {"gre.proto", "0x88be"},
                          {"gre.checksum.status", "1"},
                          {"gre.key", "0x00c0ffee"},
                          {"gre.sequence_number", ""},
                          // No ERSPAN header: the mirrored frame straight away.
                          {"erspan.version", ""},
                          {"erspan.vlan", ""},
                          {"eth.src", "00:1b:21:0a:4f:5d,02:00:00:00:00:99"},
                          {"udp.srcport", "1111"},
                          {"udp.checksum.status", "1"}}});
    }
    {
        ERSPAN3Layout layout; // type III, frame type 0, IPv4 options in a tagged
        layout.outer.dot1q = true; // frame, every GRE option, the subheader
        layout.outer.outerVLAN = 33;
        // 6 words are 24 bytes, so one 4-byte word of options precedes the GRE header.
        layout.outer.ihl = 6;
        layout.greFlags = GRE_CHECKSUM_PRESENT | GRE_KEY_PRESENT | GRE_SEQUENCE_PRESENT;
        layout.key = 0x01020304;
        layout.sequence = 77;
        // VLAN and session are one below their maximum, so their lowest bit is clear where the
        // type II case had it set. The other fields get values that differ from their neighbours',
        // so that two swapped fields would be noticed.
        layout.vlan = 4094;
        layout.cos = 6;
        layout.bso = 2;
        layout.truncated = true;
        layout.session = 1022;
        // The top bit is set here and in the platform timestamp. tshark prints both as unsigned
        // decimals, 2309737967 and 4277006349, so the expectations convert unsigned literals.
        layout.timestamp = 0x89ABCDEF;
        layout.sgt = 0x1234;
        layout.hardwareID = 0x2A;
        layout.granularity = 1;
        // Sets the O bit and puts the platform subheader between the ERSPAN header and the
        // mirrored frame; erspan3InnerOffset() has to count it as well.
        layout.subheader = true;
        // The two erspan.pid3 fields in the expectations exist for platform ID 3, so this value
        // and those names have to change together.
        layout.platformID = 3;
        layout.platformWord = 0x1ABC; // port index in the low 14 bits
        layout.platformTimestamp = 0xFEEDF00D;
        // Type III frames carry version number 2 and protocol 0x22eb, so "2" is right for
        // erspan.version. The direction and P bits of 1 come from the layout's defaults, which the
        // next case turns off.
        cases.push_back({"ERSPANTypeIIIEthernetSubheaderAllGREOptions",
                         buildERSPAN3(layout, inner),
                         erspan3InnerOffset(layout),
                         inner,
                         {{"vlan.id", "33"},
                          {"ip.hdr_len", "24,20"},
                          {"ip.checksum.status", "1,1"},
                          {"gre.flags_and_version", "0xb000"},
                          {"gre.proto", "0x22eb"},
                          {"gre.checksum.status", "1"},
                          {"gre.key", "0x01020304"},
                          {"gre.sequence_number", "77"},
                          {"erspan.version", "2"},
                          {"erspan.vlan", "4094"},
                          {"erspan.cos", "6"},
                          {"erspan.bso", "2"},
                          {"erspan.truncated", "1"},
                          {"erspan.spanid", "1022"},
                          {"erspan.timestamp", std::to_string(0x89ABCDEFu)},
                          {"erspan.sgt", std::to_string(0x1234)},
                          {"erspan.p", "1"},
                          {"erspan.ft", "0"},
                          {"erspan.hw", std::to_string(0x2A)},
                          {"erspan.direction", "1"},
                          {"erspan.gra", "1"},
                          {"erspan.o", "1"},
                          {"erspan.platid", "3"},
                          {"erspan.pid3.port_index", std::to_string(0x1ABC)},
                          {"erspan.pid3.timestamp", std::to_string(0xFEEDF00Du)},
                          {"eth.src", "00:1b:21:0a:4f:5d,02:00:00:00:00:99"},
                          {"udp.checksum.status", "1"}}});
    }
    {
        ERSPAN3Layout layout; // type III, frame type 2: an IPv4 packet over IPv6
        layout.outer.ipv6 = true;
        // Frame type 2 stands for an IP packet, so the P bit for an Ethernet payload is cleared
        // with it and the link header is cut from the data below.
        layout.frameType = ERSPAN_FRAME_TYPE_IP;
        layout.ethernetPDU = false;
        layout.egress = false;
        layout.granularity = 0;
        layout.hardwareID = 1;
        layout.sgt = 0;
        // The mirrored frame is untagged, so dropping 14 bytes leaves exactly the IPv4 packet, 75
        // - 14 = 61 bytes.
        const FrameBytes packet(inner.begin() + ETHERNET_HEADER_LENGTH, inner.end());
        // The payload length is 8 bytes of GRE with a sequence number, 12 of type III header and
        // the 61-byte packet, 81 in total.
        cases.push_back({"ERSPANTypeIIIIPv4PacketOverIPv6",
                         buildERSPAN3(layout, packet),
                         erspan3InnerOffset(layout),
                         packet,
                         {{"ipv6.plen", std::to_string(8 + 12 + packet.size())},
                          {"gre.proto", "0x22eb"},
                          {"erspan.version", "2"},
                          {"erspan.ft", "2"},
                          {"erspan.p", "0"},
                          {"erspan.hw", "1"},
                          {"erspan.direction", "0"},
                          {"erspan.gra", "0"},
                          {"erspan.o", "0"},
                          // tshark leaves the IP packet undissected: its bytes.
                          {"data.data", hexOf(packet)}}});
    }
    {
        ERSPAN3Layout layout; // type III, frame type 2 with the subheader: IPv6
        layout.frameType = ERSPAN_FRAME_TYPE_IP;
        layout.subheader = true;
        UDPLayout udp;
        udp.ip.ipv6 = true;
        udp.sourcePort = 3333;
        udp.destinationPort = 4444;
        const FrameBytes frame = buildUDP(udp, FrameBytes(9, 0x42));
        // The frame is 14 + 40 + 8 + 9 = 71 bytes, so the packet is 57 bytes long and starts with
        // the IPv6 header.
        const FrameBytes packet(frame.begin() + ETHERNET_HEADER_LENGTH, frame.end());
        // One IP checksum status is expected, that of the outer IPv4 header: the carried packet is
        // IPv6 and is also left undissected, so its bytes are compared as data.
        cases.push_back({"ERSPANTypeIIIIPv6PacketSubheader",
                         buildERSPAN3(layout, packet),
                         erspan3InnerOffset(layout),
                         packet,
                         {{"ip.checksum.status", "1"},
                          {"erspan.ft", "2"},
                          {"erspan.o", "1"},
                          {"erspan.platid", "3"},
                          {"data.data", hexOf(packet)}}});
    }
    {
        GRETEBLayout layout; // GRE transparent Ethernet bridging, every option
        // 8 words, 32 bytes, of which 12 are options. Together with the earlier cases this tries
        // option areas of 4, 8 and 12 bytes.
        layout.outer.ihl = 8;
        layout.greFlags = GRE_CHECKSUM_PRESENT | GRE_KEY_PRESENT | GRE_SEQUENCE_PRESENT;
        layout.key = 0xDEADBEEF;
        layout.sequence = 123456;
        cases.push_back({"GRETEBIPv4OptionsAllGREOptions",
                         buildGRETEB(layout, inner),
                         greTEBInnerOffset(layout),
                         inner,
                         {{"ip.hdr_len", "32,20"},
                          {"ip.checksum.status", "1,1"},
                          {"gre.flags_and_version", "0xb000"},
                          {"gre.proto", "0x6558"},
                          {"gre.checksum.status", "1"},
                          {"gre.key", "0xdeadbeef"},
                          {"gre.sequence_number", "123456"},
                          {"erspan.version", ""},
                          {"eth.src", "00:1b:21:0a:4f:5d,02:00:00:00:00:99"},
                          {"udp.dstport", "2222"},
                          {"udp.checksum.status", "1"}}});
    }
    {
        GRETEBLayout layout; // over IPv6 in a tagged frame, no GRE option
        layout.outer.ipv6 = true;
        layout.outer.dot1q = true;
        layout.outer.outerVLAN = 4000;
        // Without options the GRE header is its 4 base bytes, so the payload length is 4 + 75 = 79
        // and the flags word is zero. There is no GRE checksum either, so the general status check
        // has nothing to look at for that layer.
        cases.push_back({"GRETEBIPv6Tagged",
                         buildGRETEB(layout, inner),
                         greTEBInnerOffset(layout),
                         inner,
                         {{"vlan.id", "4000"},
                          {"ipv6.plen", std::to_string(4 + inner.size())},
                          {"gre.flags_and_version", "0x0000"},
                          {"gre.proto", "0x6558"},
                          {"eth.src", "00:1b:21:0a:4f:5d,02:00:00:00:00:99"},
                          {"udp.checksum.status", "1"}}});
    }
    {
        UDPLayout layout; // plain UDP over IPv6, an empty payload
        layout.ip.ipv6 = true;
        layout.sourcePort = 5353;
        layout.destinationPort = 12345;
        // 14 bytes of Ethernet, 40 of IPv6 and 8 of UDP make 62, already above the 60-byte
        // minimum, so no padding is expected. The zero offset and empty inner frame mark a frame
        // that mirrors nothing.
        cases.push_back({"PlainUDPOverIPv6",
                         buildUDP(layout, FrameBytes()),
                         0,
                         FrameBytes(),
                         {{"ipv6.plen", "8"},
                          {"udp.srcport", "5353"},
                          {"udp.checksum.status", "1"},
                          {"frame.len", "62"}}});
    }
    {
        VXLANLayout layout; // IPv4 with options in a tagged frame, the largest VNI
        layout.outer.dot1q = true;
        layout.outer.outerVLAN = 300;
        layout.outer.ihl = 6;
        // The VNI has 24 bits, so this is its maximum, 16777215 in decimal. Flags of 0x0800 are
        // the single bit saying that the VNI is valid.
        layout.vni = 0xFFFFFF;
        cases.push_back({"VXLANIPv4OptionsTagged",
                         buildVXLAN(layout, inner),
                         vxlanInnerOffset(layout),
                         inner,
                         {{"vlan.id", "300"},
                          {"ip.hdr_len", "24,20"},
                          {"udp.srcport", "49320,1111"},
                          {"udp.dstport", "4789,2222"},
                          {"udp.checksum.status", "1,1"},
                          {"vxlan.flags", "0x0800"},
                          {"vxlan.vni", "16777215"},
                          {"eth.src", "00:1b:21:0a:4f:5d,02:00:00:00:00:99"},
                          {"frame.protocols", "eth:ethertype:vlan:ethertype:ip:udp:vxlan:eth:"
                                              "ethertype:ip:udp:"}}});
    }
    {
        VXLANLayout layout; // IPv6, from the VXLAN port to another one
        layout.outer.ipv6 = true;
        // The well-known port is on the source side alone, yet the frame must still decode as
        // VXLAN: tshark picks the dissector by either port.
        layout.sourcePort = VXLAN_PORT;
        layout.destinationPort = 40001;
        // With just the lowest bit set, a VNI written one byte too far along its 32-bit word would
        // read as 0 or 256.
        layout.vni = 1;
        cases.push_back({"VXLANIPv6FromThePort",
                         buildVXLAN(layout, inner),
                         vxlanInnerOffset(layout),
                         inner,
                         {{"ipv6.plen", std::to_string(8 + 8 + inner.size())},
                          {"udp.srcport", "4789,1111"},
                          {"udp.dstport", "40001,2222"},
                          {"udp.checksum.status", "1,1"},
                          {"vxlan.flags", "0x0800"},
                          {"vxlan.vni", "1"}}});
    }
    {
        GeneveLayout layout; // IPv4, one option, an Ethernet frame
        layout.vni = 0xABCDEF;
        layout.options.resize(1);
        layout.options[0].optionClass = 0x0108;
        layout.options[0].type = 0x2A;
        // Option data comes in 4-byte words. These 8 bytes plus the 4-byte option header make 12,
        // which is the total as well as the option's own length, hence "12,12".
        layout.options[0].data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
        cases.push_back({"GeneveIPv4OneOptionEthernet",
                         buildGeneve(layout, inner),
                         geneveInnerOffset(layout),
                         inner,
                         {{"udp.srcport", "51234,1111"},
                          {"udp.dstport", "6081,2222"},
                          {"udp.checksum.status", "1,1"},
                          {"geneve.version", "0"},
                          {"geneve.flags.oam", "0"},
                          {"geneve.flags.critical", "0"},
                          {"geneve.proto_type", "0x6558"},
                          {"geneve.vni", "0xabcdef"},
                          {"geneve.option.class", "0x0108"},
                          {"geneve.option.type", "0x2a"},
                          {"geneve.option.type.critical", "0"},
                          {"geneve.option.length", "12,12"}, // all options, then each,
                          {"geneve.option.unknown.data", "0102030405060708"},
                          {"eth.src", "00:1b:21:0a:4f:5d,02:00:00:00:00:99"}}});
    }
    {
        // IPv6 in a tagged frame, three options (one empty, one critical,
        // as C says), from the Geneve port; an IPv4 packet without link layer.
        GeneveLayout layout;
        layout.outer.ipv6 = true;
        layout.outer.dot1q = true;
        layout.outer.outerVLAN = 12;
        layout.sourcePort = GENEVE_PORT;
        layout.destinationPort = 33333;
        // Set by hand to agree with the critical option configured below: the header's C bit
        // announces that at least one option has its critical bit set.
        layout.critical = true;
        layout.oam = true;
        // Announces a bare IPv4 packet instead of the default 0x6558 for Ethernet, so the data
        // handed to buildGeneve() must start at the IP header.
        layout.protocol = ETHERTYPE_IPV4;
        layout.vni = 0;
        layout.options.resize(3);
        // An option without data is still 4 bytes long, its header.
        layout.options[0].data.clear();
        layout.options[1].optionClass = 0xFFFF;
        // The critical bit is the top bit of the type, so the type decodes as 0x80 | 0x05 = 0x85
        // and the critical flags read "0,1,0".
        layout.options[1].type = GENEVE_OPTION_CRITICAL | 0x05;
        // Sets three bits that share a byte with the option's 5-bit length. The length must still
        // decode as 8: the 4-byte header and the default 4 bytes of data.
        layout.options[1].flags = 7;
        // 124 bytes are 31 words, the most a 5-bit length can express; with its header the option
        // takes 128 bytes.
        layout.options[2].data = FrameBytes(124, 0x5A);
        const FrameBytes packet(inner.begin() + ETHERNET_HEADER_LENGTH, inner.end());
        // The options add up to 4 + 8 + 128 = 140, the first number of geneve.option.length.
        // Adding 8 bytes of UDP, 8 of Geneve base header and the 61-byte packet gives a payload
        // length of 217. The ip.src and eth.src lists have one entry each, because the outer
        // header is IPv6 and the packet has no MAC addresses.
        cases.push_back({"GeneveIPv6TaggedOptionsIPv4Packet",
                         buildGeneve(layout, packet),
                         geneveInnerOffset(layout),
                         packet,
                         {{"vlan.id", "12"},
                          {"ipv6.plen",
                           std::to_string(8 + 8 + 4 + 8 + 128 + packet.size())},
                          {"udp.srcport", "6081,1111"},
                          {"udp.dstport", "33333,2222"},
                          {"udp.checksum.status", "1,1"},
                          {"geneve.flags.oam", "1"},
                          {"geneve.flags.critical", "1"},
                          {"geneve.proto_type", "0x0800"},
                          {"geneve.vni", "0x000000"},
                          {"geneve.option.class", "0x0103,0xffff,0x0103"},
                          {"geneve.option.type", "0x01,0x85,0x01"},
                          {"geneve.option.type.critical", "0,1,0"},
                          {"geneve.option.length", "140,4,8,128"},
                          {"ip.src", "10.0.0.5"},
                          {"eth.src", "00:1b:21:0a:4f:5d"},
                          {"frame.protocols", "eth:ethertype:vlan:ethertype:ipv6:udp:geneve:ip:"
                                              "udp:"}}});
    }
    {
        // Geneve over IPv4 around VXLAN over IPv6 around the frame.
        VXLANLayout vxlan;
        vxlan.outer.ipv6 = true;
        // A MAC of its own for the middle layer, so that the eth.src list proves the order of the
        // three Ethernet headers.
        vxlan.outer.srcMAC = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x0B}};
        vxlan.vni = 4242;
        const FrameBytes middle = buildVXLAN(vxlan, inner);
        GeneveLayout layout;
        layout.options.resize(2);
        // The highest type with the critical bit clear; the first option keeps the default type
        // 0x01.
        layout.options[1].type = 0x7F;
        layout.vni = 77;
        cases.push_back({"GeneveAroundVXLAN",
                         buildGeneve(layout, middle),
                         geneveInnerOffset(layout),
                         middle,
                         {{"udp.dstport", "6081,4789,2222"},
                          {"udp.checksum.status", "1,1,1"},
                          {"geneve.vni", "0x00004d"},
                          {"geneve.proto_type", "0x6558"},
                          {"geneve.option.type", "0x01,0x7f"},
                          {"vxlan.vni", "4242"},
                          {"eth.src",
                           "00:1b:21:0a:4f:5d,02:00:00:00:00:0b,02:00:00:00:00:99"},
                          {"frame.protocols", "eth:ethertype:ip:udp:geneve:eth:ethertype:ipv6:"
                                              "udp:vxlan:eth:ethertype:ip:udp:"}}});
        // The table checks only the outermost offset, so the VXLAN one is checked here: 14 + 40 +
        // 8 + 8 = 70 bytes of headers and 75 of mirrored frame make 145. A failure is reported
        // while the table is being built, before any case name is in scope.
        EXPECT_EQ(vxlanInnerOffset(vxlan) + inner.size(), middle.size());
    }
    {
        ARPRequestLayout layout;
        layout.senderIPv4 = {{10, 20, 0, 3}};
        layout.targetIPv4 = {{10, 20, 0, 8}};
        // An ARP request takes 14 + 28 = 42 bytes, and the builder must pad it to the 60-byte
        // Ethernet minimum.
        cases.push_back({"ARPRequestPadded",
                         buildARPRequest(layout),
                         0,
                         FrameBytes(),
                         {{"arp.opcode", "1"},
                          {"arp.src.proto_ipv4", "10.20.0.3"},
                          {"arp.dst.proto_ipv4", "10.20.0.8"},
                          {"eth.src", "02:00:00:00:00:01"},
                          {"frame.len", "60"}}});
    }
    return cases;
}

// Writes the frames of the table to a single capture, decodes it in one tshark run and compares
// frame i with case i. The layout is then checked twice: through the decoded fields, and through
// the bytes at the offset the library computed.
TEST(FrameLibrary, IndependentDissectorFindsTheLayoutAndGoodChecksums)
{
    // A machine without tshark skips the test instead of failing it. GTEST_SKIP() returns from the
    // test, so nothing below runs.
    if (NerlinTest::runShell("command -v tshark").status != 0)
        GTEST_SKIP() << "tshark is not installed";
    const std::vector<FrameCase> cases = frameCases();
    std::vector<NerlinTest::Packet> packets;
    // Packets keep the order of the cases; the index is the only link between a decoded frame and
    // its expectations.
    for (const FrameCase& c : cases) {
        NerlinTest::Packet packet;
        packet.seconds = 1700000000;
        packet.bytes = c.frame;
        packets.push_back(packet);
    }
    NerlinTest::TempDir dir;
    const std::string path = dir.file("frames.pcap");
    NerlinTest::writePcap(path, packets);
    const std::vector<Decoded> decoded = decode(path);
    // Must stop the test on a mismatch, because the loop indexes decoded with the positions of
    // cases.
    ASSERT_EQ(decoded.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A copy, since operator[] may insert an empty entry for an absent field and so needs a
        // map it can modify.
        Decoded frame = decoded[i];
        for (const auto& field : cases[i].expected) {
            // A protocol list ending in ':' names the layers up to the
            // mirrored frame's payload, which tshark names by its port.
            const std::string& value = field.second;
            // The empty check comes first because back() on an empty string is undefined. rfind()
            // with position 0 can only match at the start, so 0 means that the list begins with
            // the expected layers.
            if (!value.empty() && value.back() == ':')
                EXPECT_EQ(frame[field.first].rfind(value, 0), 0u)
                    << field.first << ": " << frame[field.first];
            else
                EXPECT_EQ(frame[field.first], value) << field.first;
        }
        // No checksum of any layer may be bad (0) or left unverified (2).
        for (const char* status : {"ip.checksum.status", "udp.checksum.status",
                                   "tcp.checksum.status", "gre.checksum.status"}) {
            // Splits a list such as "1,1" into one status per layer. This also covers the layers
            // whose status a case does not name. An absent field gives an empty stream and no
            // iteration, so a frame without TCP passes here.
            std::istringstream values(frame[status]);
            std::string value;
            while (std::getline(values, value, ','))
                EXPECT_EQ(value, "1") << status;
        }
        if (cases[i].innerOffset) {
            // Comes before the iterator arithmetic: once the sizes add up, the offset cannot point
            // beyond the end of the frame. It also requires the mirrored frame to be the very end,
            // with no padding behind it.
            ASSERT_EQ(cases[i].frame.size(), cases[i].innerOffset + cases[i].inner.size());
            EXPECT_EQ(FrameBytes(cases[i].frame.begin() + long(cases[i].innerOffset),
                                 cases[i].frame.end()),
                      cases[i].inner);
        }
    }
}

/// RFC 1071's worked example (section 3): the sum of these words folds to
/// 0xDDF2, so the checksum field is its complement; an odd last byte counts
/// as the high byte of a word.
TEST(FrameLibrary, ChecksumFoldsCarriesAndPadsAnOddByte)
{
    // The four words add up to 0x2DDF0; folding the carry gives 0xDDF0 + 2 = 0xDDF2, and the
    // complement is 0x220D. Subtracting from 0xFFFF gives that complement within 16 bits.
    const unsigned char words[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(internetChecksum(words, sizeof words), 0xFFFF - 0xDDF2);
    // The last byte counts as 0x5600, so the sum is 0x6834 and the checksum 0x97CB. Taken as a low
    // byte it would give the sum 0x128A instead.
    const unsigned char odd[] = {0x12, 0x34, 0x56};
    EXPECT_EQ(internetChecksum(odd, sizeof odd), 0xFFFF - (0x1234 + 0x5600));
    // A datagram whose sum is all ones would carry 0 ("no checksum"): UDP
    // sends 0xFFFF instead, TCP keeps 0.
    const IPv4Address zero = {{0, 0, 0, 0}};
    // Built so that the sum is exactly 0xFFFF: the first word is 0xFFDE, and the length field 8,
    // the pseudo-header's protocol 17 and its length 8 add the remaining 33. The zero addresses
    // contribute nothing.
    const unsigned char udp[] = {0xFF, 0xFF - 17 - 8 - 8, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00};
    EXPECT_EQ(transportChecksum(zero, zero, IP_PROTOCOL_UDP, udp, sizeof udp), 0xFFFF);
    // The same trick with protocol 6: 0xFFE9 + 8 + 6 + 8 = 0xFFFF. These 8 bytes are just input
    // for the sum, not a complete TCP header.
    const unsigned char tcp[] = {0xFF, 0xFF - 6 - 8 - 8, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00};
    EXPECT_EQ(transportChecksum(zero, zero, IP_PROTOCOL_TCP, tcp, sizeof tcp), 0x0000);
}

// The fragmenting builder: tshark reassembles what it made (IPv4 with
// options; IPv6 with a Destination Options header in front, fragments
// reversed) into the datagram, and decodes the mirrored frame in it. Its
// offsets are in 8-byte units; the last frame shows the mirrored frame's IP
// fields too.
TEST(FrameLibrary, FragmentsReassembleInTheIndependentDissector)
{
    if (NerlinTest::runShell("command -v tshark").status != 0)
        GTEST_SKIP() << "tshark is not installed";
    // Long enough that either datagram needs three fragments at a limit of 576 bytes.
    const FrameBytes inner = mirroredUDP(1201);
    ERSPANLayout v4;
    v4.outer.ihl = 6;
    v4.vlan = 321;
    const FrameBytes wire4 = buildERSPAN(v4, inner);
    // The limit covers the IP packet: 576 minus the 24-byte header leaves 552 bytes of data, which
    // is 69 units of 8, so the fragments start at 0, 69 and 138.
    const std::vector<FrameBytes> fragments4 = fragmentFrame(wire4, 576);
    ERSPANLayout v6;
    v6.outer.ipv6 = true;
    v6.vlan = 654;
    // The 16-byte options header stays in front of the fragment header and is repeated in each
    // fragment. That leaves 576 - 40 - 16 - 8 = 512 bytes of data, 64 units, and so the offsets 0,
    // 64 and 128.
    const FrameBytes wire6 = withIPv6Extensions(
        buildERSPAN(v6, inner), {{IP_PROTOCOL_IPV6_DESTINATION_OPTIONS, 16}});
    // The identification is passed in so that the expectations can name it. Reversing puts the
    // fragment with offset 0 last, so reassembly completes on the one that still has its "more"
    // bit set.
    const std::vector<FrameBytes> fragments6 =
        reversedFragments(fragmentFrame(wire6, 576, 0xABCDEF01));
    ASSERT_EQ(fragments4.size(), 3u);
    ASSERT_EQ(fragments6.size(), 3u);

    std::vector<NerlinTest::Packet> packets;
    // The IPv4 fragments become frames 0 to 2 and the IPv6 ones frames 3 to 5, the order in which
    // the expectations are written.
    for (const auto* list : {&fragments4, &fragments6})
        for (const FrameBytes& fragment : *list) {
            // The 14 bytes of Ethernet header come on top of the 576-byte limit.
            EXPECT_LE(fragment.size(), 14u + 576);
            NerlinTest::Packet packet;
            packet.seconds = 1700000000;
            packet.bytes = fragment;
            packets.push_back(packet);
        }
    NerlinTest::TempDir dir;
    const std::string path = dir.file("fragments.pcap");
    NerlinTest::writePcap(path, packets);
    const std::vector<Decoded> decoded = NerlinTest::tsharkFields(
        path,
        {"ip.checksum.status", "ip.flags.mf", "ip.frag_offset", "ip.hdr_len", "ip.fragment.count",
         "ip.reassembled.length", "ipv6.fraghdr.ident", "ipv6.fraghdr.more", "ipv6.fraghdr.offset",
         "ipv6.fragment.count", "ipv6.reassembled.length", "erspan.vlan", "udp.checksum.status"},
        "-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE");
    ASSERT_EQ(decoded.size(), 6u);
    // tshark shows the reassembled datagram in the frame that completes it, so erspan.vlan must be
    // empty in the other frames. In the third frame the IP fields have two values, the fragment's
    // own and the mirrored header's, hence "138,0". The reassembled lengths are the original frame
    // minus what is not fragmented: 14 + 24 bytes for IPv4, 14 + 40 + 16 for IPv6.
    const std::vector<Decoded> expected = {
        {{"ip.checksum.status", "1"}, {"ip.flags.mf", "1"}, {"ip.frag_offset", "0"},
         {"ip.hdr_len", "24"}, {"erspan.vlan", ""}},
        {{"ip.checksum.status", "1"}, {"ip.flags.mf", "1"}, {"ip.frag_offset", "69"},
         {"erspan.vlan", ""}},
        {{"ip.checksum.status", "1,1"}, {"ip.flags.mf", "0,0"}, {"ip.frag_offset", "138,0"},
         {"ip.fragment.count", "3"},
         {"ip.reassembled.length", std::to_string(wire4.size() - 14 - 24)},
         {"erspan.vlan", "321"}, {"udp.checksum.status", "1"}},
        {{"ipv6.fraghdr.ident", "0xabcdef01"}, {"ipv6.fraghdr.more", "0"},
         {"ipv6.fraghdr.offset", "128"}, {"erspan.vlan", ""}},
        {{"ipv6.fraghdr.ident", "0xabcdef01"}, {"ipv6.fraghdr.more", "1"},
         {"ipv6.fraghdr.offset", "64"}, {"erspan.vlan", ""}},
        {{"ipv6.fraghdr.ident", "0xabcdef01"}, {"ipv6.fraghdr.more", "1"},
         {"ipv6.fraghdr.offset", "0"}, {"ipv6.fragment.count", "3"},
         {"ipv6.reassembled.length", std::to_string(wire6.size() - 14 - 40 - 16)},
         {"erspan.vlan", "654"}, {"udp.checksum.status", "1"}},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        Decoded frame = decoded[i];
        for (const auto& field : expected[i])
            EXPECT_EQ(frame[field.first], field.second) << field.first;
    }
}
} // namespace

// The outer shapes beside plain Ethernet, as the frame library restacks an
// ERSPAN II frame: tshark decodes each down to the mirrored frame, with the
// link layer, the tags, the labels and the extension headers where the
// library put them. One capture file per link type.
TEST(FrameLibrary, OuterStacksDecodeInTheIndependentDissector)
{
    if (NerlinTest::runShell("command -v tshark").status != 0)
        GTEST_SKIP() << "tshark is not installed";
    ERSPANLayout v4;
    v4.vlan = 321;
    // Copied after the VLAN is set, so both frames carry 321 and the loop can check one value
    // whatever the IP version.
    ERSPANLayout v6 = v4;
    v6.outer.ipv6 = true;
    const FrameBytes inner = mirroredUDP(41);
    const FrameBytes erspan4 = buildERSPAN(v4, inner);
    const FrameBytes erspan6 = buildERSPAN(v6, inner);
    const struct
    {
        const char* name;
        // A reference to one of the two frames built above, which therefore have to outlive the
        // table.
        const FrameBytes& frame;
        // stackOf() takes the link type, then the tag types, the number of MPLS labels and the
        // IPv6 extension headers; a plain call gives a bare link layer.
        OuterStack stack;
        /// The start of frame.protocols, up to the GRE header.
        std::string protocols;
        // Extra fields for this stack. The tag IDs 100 and 101 and the labels 1000 and 1001 are
        // not passed to stackOf() here, so they follow the library's own numbering and change with
        // it. A family of 2 is IPv4, and a next header of 47 is GRE, which shows that the last
        // extension header leads on to the tunnel.
        Decoded fields;
    } cases[] = {
        {"cooked", erspan4, stackOf(LINKTYPE_LINUX_SLL), "sll:ethertype:ip:gre",
         {{"sll.etype", "0x0800"}}},
        {"cooked v2", erspan6, stackOf(LINKTYPE_LINUX_SLL2), "sll:ethertype:ipv6:gre", {}},
        // libpcap's DLT_RAW; the file says 101.
        {"raw IPv4", erspan4, stackOf(12), "raw:ip:gre", {}},
        {"raw IPv6", erspan6, stackOf(12), "raw:ipv6:gre", {}},
        {"loopback", erspan4, stackOf(LINKTYPE_NULL), "null:ip:gre", {{"null.family", "2"}}},
        {"802.1ad and 802.1Q",
         erspan4,
         stackOf(LINKTYPE_ETHERNET, {ETHERTYPE_DOT1AD, 0x8100}),
         "eth:ethertype:ieee8021ad:ethertype:vlan:ethertype:ip:gre",
         {{"ieee8021ad.id", "100"}, {"vlan.id", "101"}}},
        {"MPLS, two labels",
         erspan4,
         stackOf(LINKTYPE_ETHERNET, {}, 2),
         "eth:ethertype:mpls:ip:gre",
         {{"mpls.label", "1000,1001"}, {"mpls.bottom", "0,1"}}},
        {"IPv6 hop-by-hop, routing, destination options",
         erspan6,
         stackOf(LINKTYPE_ETHERNET, {}, 0,
                 {IPV6_HOP_BY_HOP, IPV6_ROUTING, IPV6_DESTINATION_OPTIONS}),
         "eth:ethertype:ipv6:ipv6.hopopts:ipv6.routing:ipv6.dstopts:gre",
         {{"ipv6.dstopts.nxt", "47"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NerlinTest::Packet packet;
        packet.seconds = 1700000000;
        packet.bytes = restack(c.frame, c.stack);
        NerlinTest::TempDir dir;
        const std::string path = dir.file("outer.pcap");
        // The link type goes into the capture file and tells tshark how to read the first byte, so
        // it must be that of the stack which restack() applied. As it holds for the whole file,
        // each stack gets its own capture.
        NerlinTest::writePcap(path, {packet}, c.stack.linkType);
        // The field list is built per case: three common names and then the case's own. The checks
        // below use at(), so a name they read has to be requested here.
        std::vector<std::string> fields = {"frame.protocols", "erspan.vlan", "udp.srcport"};
        for (const auto& field : c.fields)
            fields.push_back(field.first);
        const std::vector<Decoded> decoded = NerlinTest::tsharkFields(path, fields, "");
        // Guards the decoded[0] accesses that follow.
        ASSERT_EQ(decoded.size(), 1u);
        const std::string protocols = decoded[0].at("frame.protocols");
        // The protocol list is checked in two steps: the stack's own layers first, then the 29
        // characters after them, which is the length of the mirrored part
        // ":erspan:eth:ethertype:ip:udp:" up to its last colon.
        EXPECT_EQ(protocols.substr(0, c.protocols.size()), c.protocols) << protocols;
        // What follows UDP is the dissector's guess by the port.
        EXPECT_EQ(protocols.substr(c.protocols.size(), 29), ":erspan:eth:ethertype:ip:udp:");
        EXPECT_EQ(decoded[0].at("erspan.vlan"), "321");
        // A single value, because the tunnel is GRE: the only UDP header is the mirrored frame's,
        // and reading its port proves that decoding got that far.
        EXPECT_EQ(decoded[0].at("udp.srcport"), "1111");
        for (const auto& field : c.fields)
            EXPECT_EQ(decoded[0].at(field.first), field.second) << field.first;
    }
}

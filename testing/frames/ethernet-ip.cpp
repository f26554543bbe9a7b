/*
 * Writes Ethernet and IP headers in front of a payload and edits finished frames. buildIPFrame
 * appends the headers in wire order and patches the IPv4 checksum last. setIPLength finds its
 * field from the layout instead of parsing the frame, so it needs the layout that the frame was
 * built with.
 */
#include "ethernet-ip.hpp"

#include "checksum.hpp"

namespace NerlinFrames
{
namespace
{
constexpr uint8_t TTL = 64;
constexpr uint16_t DONT_FRAGMENT = 0x4000;
constexpr unsigned char IPV4_OPTION_NOP = 0x01;
} // namespace

size_t ipOffset(const EthernetIPLayout& layout)
{
    return ETHERNET_HEADER_LENGTH + (layout.dot1q ? DOT1Q_TAG_LENGTH : 0);
}

// The defaults give 14 + 20 = 34; a tag makes it 38, and untagged IPv6 gives 54.
size_t outerLength(const EthernetIPLayout& layout)
{
    return ipOffset(layout) + (layout.ipv6 ? IPV6_HEADER_LENGTH : 4 * layout.ihl);
}

void putEthernet(FrameWriter& out, const MACAddress& destination, const MACAddress& source,
                 int vlan, uint16_t etherType)
{
    out.put(destination);
    out.put(source);
    // Only a negative value means no tag; 0 still writes one, with VLAN identifier 0.
    if (vlan >= 0) {
        out.put16(ETHERTYPE_DOT1Q);
        out.put16(static_cast<unsigned>(vlan) & 0x0FFF);
    }
    out.put16(etherType);
}

FrameBytes buildIPFrame(const EthernetIPLayout& layout, uint8_t protocol, const FrameBytes& payload)
{
    FrameBytes bytes;
    bytes.reserve(outerLength(layout) + payload.size());
    FrameWriter out(bytes);
    putEthernet(out, layout.dstMAC, layout.srcMAC, layout.dot1q ? int(layout.outerVLAN) : -1,
                layout.ipv6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4);
    if (layout.ipv6) {
        out.put32(6u << 28); // version 6, traffic class 0, flow label 0
        // IPv6 counts the payload alone, IPv4 its header as well: 100 bytes of payload give 100
        // here and 120 below with an ihl of 5.
        out.put16(static_cast<unsigned>(payload.size()));
        out.put8(protocol);
        out.put8(TTL); // hop limit
        out.put(layout.srcIPv6);
        out.put(layout.dstIPv6);
    } else {
        const size_t at = out.position();
        const size_t headerLength = 4 * layout.ihl;
        // Four bits reach the wire while headerLength uses the whole value, so ihl has to lie
        // between 5 and 15 for header and lengths to agree.
        out.put8(0x40 | (layout.ihl & 0x0F));
        out.put8(0); // type of service
        out.put16(static_cast<unsigned>(headerLength + payload.size()));
        out.put16(layout.identification);
        out.put16(DONT_FRAGMENT);
        out.put8(TTL);
        out.put8(protocol);
        out.put16(0); // checksum, below
        out.put(layout.srcIPv4);
        out.put(layout.dstIPv4);
        if (headerLength > IPV4_HEADER_LENGTH)
            out.fill(headerLength - IPV4_HEADER_LENGTH, IPV4_OPTION_NOP);
        // Has to follow the addresses and options, which the sum covers, while the checksum field
        // still holds the zero written above.
        out.patch16(at + 10, internetChecksum(bytes.data() + at, headerLength));
    }
    out.put(payload);
    return bytes;
}

void setIPLength(FrameBytes& frame, const EthernetIPLayout& layout, uint16_t length)
{
    FrameWriter(frame).patch16(ipOffset(layout) + (layout.ipv6 ? 4 : 2), length);
}

FrameBytes insertTag(const FrameBytes& frame, uint8_t priority, uint16_t vlan)
{
    const size_t addresses = 2 * sizeof(MACAddress);
    // The frame must hold at least the 12 address bytes copied here.
    FrameBytes out(frame.begin(), frame.begin() + addresses);
    FrameWriter writer(out);
    writer.put16(ETHERTYPE_DOT1Q);
    // Priority 5 and VLAN 100 give 0xA064.
    writer.put16(static_cast<unsigned>((priority & 0x07) << 13 | (vlan & 0x0FFF)));
    // The old EtherType follows the new tag, so a tag already in the frame becomes the inner one.
    out.insert(out.end(), frame.begin() + addresses, frame.end());
    return out;
}

FrameBytes buildARPRequest(const ARPRequestLayout& layout)
{
    const MACAddress broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    FrameBytes bytes;
    FrameWriter out(bytes);
    putEthernet(out, broadcast, layout.senderMAC, -1, ETHERTYPE_ARP);
    out.put16(1); // hardware type Ethernet
    out.put16(ETHERTYPE_IPV4);
    out.put8(sizeof(MACAddress));
    out.put8(sizeof(IPv4Address));
    out.put16(1); // request
    out.put(layout.senderMAC);
    out.put(layout.senderIPv4);
    out.fill(sizeof(MACAddress), 0); // target hardware address: unknown
    out.put(layout.targetIPv4);
    // 14 bytes of Ethernet and 28 of ARP make 42, so 18 zeros are added.
    out.fill(ETHERNET_MINIMUM_LENGTH - bytes.size(), 0);
    return bytes;
}
} // namespace NerlinFrames

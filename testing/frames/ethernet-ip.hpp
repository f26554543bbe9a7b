#ifndef NERLIN_FRAMES_ETHERNET_IP_HPP
#define NERLIN_FRAMES_ETHERNET_IP_HPP

// Ethernet II [+ one 802.1Q tag] / IPv4 (any IHL) or IPv6: the outer headers
// of every encapsulation and the headers of plain traffic. ARP requests and
// the tag a decapsulating processor inserts are here too.

#include "frame-bytes.hpp"

#include <cstddef>
#include <cstdint>

namespace NerlinFrames
{
constexpr size_t ETHERNET_HEADER_LENGTH = 14;
constexpr size_t DOT1Q_TAG_LENGTH = 4;
constexpr size_t IPV4_HEADER_LENGTH = 20; // without options
constexpr size_t IPV6_HEADER_LENGTH = 40;
/// The shortest Ethernet frame without its frame check sequence.
constexpr size_t ETHERNET_MINIMUM_LENGTH = 60;

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
constexpr uint16_t ETHERTYPE_DOT1Q = 0x8100;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;

constexpr uint8_t IP_PROTOCOL_TCP = 6;
constexpr uint8_t IP_PROTOCOL_UDP = 17;
constexpr uint8_t IP_PROTOCOL_GRE = 47;

/// Ethernet and IP headers in front of a transport header.
struct EthernetIPLayout
{
    bool dot1q = false;       // one 802.1Q tag (priority 0) after the MAC addresses
    uint16_t outerVLAN = 42;  // its VLAN identifier (12 bits)
    bool ipv6 = false;        // IPv6 instead of IPv4
    unsigned ihl = 5;         // IPv4 header length in 32-bit words; options are NOPs
    uint16_t identification = 0x1234; // IPv4 identification (don't fragment is set)
    MACAddress dstMAC{{0x00, 0x1B, 0x21, 0x0A, 0x4F, 0x5C}};
    MACAddress srcMAC{{0x00, 0x1B, 0x21, 0x0A, 0x4F, 0x5D}};
    IPv4Address srcIPv4{{192, 0, 2, 1}};
    IPv4Address dstIPv4{{192, 0, 2, 2}};
    // 2001:db8::1 and 2001:db8::2
    IPv6Address srcIPv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    IPv6Address dstIPv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
};
/// What an encapsulation puts in front of its own header.
using OuterLayout = EthernetIPLayout;

/// Bytes of the Ethernet and IP headers: where the transport header starts.
size_t outerLength(const EthernetIPLayout& layout);
/// Offset of the IP header (behind the tag, if any).
size_t ipOffset(const EthernetIPLayout& layout);

/// Ethernet [+ 802.1Q] header with `etherType` (priority 0 on the tag when
/// `vlan` is not negative).
void putEthernet(FrameWriter& out, const MACAddress& destination, const MACAddress& source,
                 int vlan, uint16_t etherType);

/// The Ethernet and IP headers of `layout` for `payload` of IP protocol
/// `protocol`, followed by `payload`. The IPv4 header checksum is right.
FrameBytes buildIPFrame(const EthernetIPLayout& layout, uint8_t protocol,
                        const FrameBytes& payload);

/// Overwrites the IP length field (IPv4 total length, IPv6 payload length)
/// of a frame built with `layout`; checksums are left alone.
void setIPLength(FrameBytes& frame, const EthernetIPLayout& layout, uint16_t length);

/// `frame` with an 802.1Q tag (priority, canonical bit 0, vlan) inserted
/// after its two MAC addresses: what a processor makes of a mirrored frame.
FrameBytes insertTag(const FrameBytes& frame, uint8_t priority, uint16_t vlan);

/// An ARP request (Ethernet, IPv4) to the broadcast address, padded to the
/// shortest Ethernet frame.
struct ARPRequestLayout
{
    MACAddress senderMAC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
    IPv4Address senderIPv4{{10, 0, 0, 1}};
    IPv4Address targetIPv4{{10, 0, 0, 2}};
};
FrameBytes buildARPRequest(const ARPRequestLayout& layout);
} // namespace NerlinFrames

#endif

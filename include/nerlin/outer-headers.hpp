#ifndef NERLIN_OUTER_HEADERS_HPP
#define NERLIN_OUTER_HEADERS_HPP

#include <nerlin/link-types.hpp>
#include <nerlin/packet-headers.hpp>

#include <cstddef>
#include <cstdint>

namespace Nerlin
{
/// What one walk of a record's outer headers found: link layer, VLAN tags,
/// MPLS labels, IP header and its extension headers, up to the transport
/// header. Offsets count from the first packet byte. The processors, the
/// fragment reassembler and the session counter all read their outer
/// headers from here, so that they agree on where a layer starts.
struct OuterHeaders
{
    /// An offset that the walk did not reach or that the record has not.
    static constexpr size_t NONE = ~size_t(0);
    /// VLAN tags (802.1Q, 802.1ad) in a row at most; a frame with more is
    /// not walked further.
    static constexpr size_t MAX_VLAN_TAGS = 4;
    /// MPLS labels at most before the bottom of the stack.
    static constexpr size_t MAX_MPLS_LABELS = 8;

    /// The packet bytes of the record that were walked.
    size_t captured = 0;
    /// Where the link-layer header ends: the first tag, MPLS label or the
    /// IP header (0 for raw IP).
    size_t link = NONE;
    /// The link layer's EtherType: of the first tag or label or of the
    /// network header (a loopback family or raw IP's version translated).
    EtherType linkEtherType = EtherType::IPv4;
    /// The sender's Ethernet address in the link-layer header (a cooked
    /// header of an Ethernet device, an Ethernet frame's source), or NONE.
    size_t linkSource = NONE;
    /// VLAN tags walked and the outermost one's identifier (-1: none) and
    /// priority.
    size_t vlanTags = 0;
    int vlan = -1;
    uint8_t vlanPriority = 0;
    /// MPLS labels walked, the bottom of the stack among them.
    size_t mplsLabels = 0;
    /// The outer IP header and its version (4 or 6; 0: not reached).
    size_t ip = NONE;
    uint8_t version = 0;
    /// Where the IP header ends: behind the IPv4 options, behind the fixed
    /// IPv6 header (its extension headers follow).
    size_t ipHeaderEnd = NONE;
    /// Where the IP packet ends (IPv4 total length, IPv6 payload length),
    /// or the captured length when the packet ends beyond the capture or its
    /// length field cannot be one (below the IPv4 header; an IPv6 payload
    /// length of 0, a jumbogram's or segmentation offload's).
    size_t end = 0;
    /// An IPv6 fragment header and the next-header byte that names it (in
    /// the fixed header or the extension header in front), or NONE. The
    /// walk ends at it: the reassembler takes it from there.
    size_t fragment = NONE;
    size_t fragmentNextHeaderAt = NONE;
    /// The header behind IP and its extension headers, and its protocol
    /// (the IPv4 protocol, the last IPv6 next header). An unknown IPv6 next
    /// header, a fragment header among them, ends the walk there.
    size_t transport = NONE;
    ProtocolType protocol = ProtocolType::IPv6NoNext;

    /// The IP header's EtherType (IPv4 or IPv6), once it was reached.
    EtherType ipEtherType() const { return version == 6 ? EtherType::IPv6 : EtherType::IPv4; }
    /// The sender's and the receiver's addresses in the IP header (4 or 16
    /// bytes as the version says); only once it was reached.
    const unsigned char* sourceAddress(const unsigned char* packet) const
    {
        return packet + ip + (version == 6 ? 8 : 12);
    }
    const unsigned char* destinationAddress(const unsigned char* packet) const
    {
        return packet + ip + (version == 6 ? 24 : 16);
    }
    size_t addressSize() const { return version == 6 ? 16 : 4; }
};

/// True for the link types whose outer headers WalkOuterHeaders reads:
/// Ethernet, Linux cooked (SLL, SLL2), raw IP (12, 101, 228, 229) and BSD
/// loopback (0).
bool IsWalkableLinkType(int linkType);

/// The length of the link-layer header of a walkable link type (0 for raw
/// IP and for the others).
size_t LinkHeaderLength(int linkType);

/// The length of the link-layer header of a walkable link type that is not
/// Ethernet, and its payload's EtherType (from the cooked header's protocol,
/// the loopback family or the first nibble of raw IP) and the cooked
/// header's Ethernet source address (NONE when it has none). False when the
/// header is not captured or names no EtherType.
bool ReadLinkHeader(int linkType, const unsigned char* packet, size_t captured, size_t& length,
                    EtherType& etherType, size_t& source);

/// Walks the outer headers of `captured` bytes of `linkType`. True when it
/// found the IP header whole and the transport offset inside the captured
/// bytes (it may equal their end); false otherwise, with what was reached
/// so far filled in (`ip` once the fixed IP header is captured and its
/// version matches). Reads the bytes only; any thread.
bool WalkOuterHeaders(int linkType, const unsigned char* packet, size_t captured,
                      OuterHeaders& headers);

// Inline: every processor walks every record; inlined into its loop, only
// what the caller reads of the description is kept.
namespace OuterHeadersDetail
{
// Linux cooked headers: the protocol field (an EtherType) and, for an
// Ethernet device (ARPHRD_ETHER with a 6-byte address), the sender's
// address.
constexpr size_t SLL_LENGTH = 16;
constexpr size_t SLL_HARDWARE_TYPE = 2;
constexpr size_t SLL_ADDRESS_LENGTH = 4;
constexpr size_t SLL_ADDRESS = 6;
constexpr size_t SLL_PROTOCOL = 14;
constexpr size_t SLL2_LENGTH = 20;
constexpr size_t SLL2_PROTOCOL = 0;
constexpr size_t SLL2_HARDWARE_TYPE = 8;
constexpr size_t SLL2_ADDRESS_LENGTH = 11;
constexpr size_t SLL2_ADDRESS = 12;
constexpr uint16_t ARPHRD_ETHERNET = 1;
constexpr size_t ETHERNET_ADDRESS_LENGTH = 6;

// BSD loopback: the address family, in the capturing host's byte order.
constexpr size_t NULL_LENGTH = 4;
constexpr uint32_t FAMILY_INET = 2;
// AF_INET6 of Linux, NetBSD/OpenBSD, FreeBSD and Darwin.
constexpr uint32_t FAMILIES_INET6[] = {10, 24, 28, 30};

// An 802.1Q or 802.1ad tag behind its EtherType: the tag control word,
// then the next EtherType.
constexpr size_t TAG_LENGTH = 4;
// An MPLS label stack entry; the bottom-of-stack bit is the lowest of its
// third byte.
constexpr size_t MPLS_LABEL_LENGTH = 4;
constexpr uint8_t MPLS_BOTTOM_OF_STACK = 0x01;

// The next-header byte of the fixed IPv6 header.
constexpr size_t IPV6_NEXT_HEADER = 6;

inline uint16_t load16(const unsigned char* bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline bool isMPLS(EtherType type)
{
    return type == EtherType::MPLSUnicast || type == EtherType::MPLSMulticast;
}

inline bool isInet6(uint32_t family)
{
    for (uint32_t inet6 : FAMILIES_INET6)
        if (family == inet6)
            return true;
    return false;
}

// The IP version a raw packet's first nibble names, as an EtherType.
inline bool versionEtherType(const unsigned char* packet, size_t captured, EtherType& etherType)
{
    if (captured < 1)
        return false;
    const unsigned version = packet[0] >> 4;
    if (version != 4 && version != 6)
        return false;
    etherType = version == 4 ? EtherType::IPv4 : EtherType::IPv6;
    return true;
}

// The IPv6 extension headers of the common form that the walk skips.
inline bool isSkippedExtension(ProtocolType next)
{
    return next == ProtocolType::IPv6HopByHop || next == ProtocolType::IPv6Routing ||
           next == ProtocolType::IPv6DestinationOptions;
}
} // namespace OuterHeadersDetail

inline bool IsWalkableLinkType(int linkType)
{
    switch (linkType) {
    case LinkTypeEthernet:
    case LinkTypeNull:
    case LinkTypeRawIP:
    case LinkTypeRawIPFile:
    case LinkTypeIPv4:
    case LinkTypeIPv6:
    case LinkTypeLinuxSLL:
    case LinkTypeLinuxSLL2: return true;
    default: return false;
    }
}

inline size_t LinkHeaderLength(int linkType)
{
    using namespace OuterHeadersDetail;
    switch (linkType) {
    case LinkTypeEthernet: return sizeof(MACHeader);
    case LinkTypeLinuxSLL: return SLL_LENGTH;
    case LinkTypeLinuxSLL2: return SLL2_LENGTH;
    case LinkTypeNull: return NULL_LENGTH;
    default: return 0;
    }
}

inline bool ReadLinkHeader(int linkType, const unsigned char* packet, size_t captured, size_t& length,
                           EtherType& etherType, size_t& source)
{
    using namespace OuterHeadersDetail;
    source = OuterHeaders::NONE;
    switch (linkType) {
    case LinkTypeEthernet:
        length = sizeof(MACHeader);
        if (captured < length)
            return false;
        etherType = reinterpret_cast<const MACHeader*>(packet)->getEtherType();
        source = ETHERNET_ADDRESS_LENGTH;
        return true;
    case LinkTypeLinuxSLL:
        length = SLL_LENGTH;
        if (captured < length)
            return false;
        etherType = static_cast<EtherType>(load16(packet + SLL_PROTOCOL));
        if (load16(packet + SLL_HARDWARE_TYPE) == ARPHRD_ETHERNET &&
            load16(packet + SLL_ADDRESS_LENGTH) == ETHERNET_ADDRESS_LENGTH)
            source = SLL_ADDRESS;
        return true;
    case LinkTypeLinuxSLL2:
        length = SLL2_LENGTH;
        if (captured < length)
            return false;
        etherType = static_cast<EtherType>(load16(packet + SLL2_PROTOCOL));
        if (load16(packet + SLL2_HARDWARE_TYPE) == ARPHRD_ETHERNET &&
            packet[SLL2_ADDRESS_LENGTH] == ETHERNET_ADDRESS_LENGTH)
            source = SLL2_ADDRESS;
        return true;
    case LinkTypeNull: {
        length = NULL_LENGTH;
        if (captured < length)
            return false;
        const uint32_t big = uint32_t(packet[0]) << 24 | uint32_t(packet[1]) << 16 |
                             uint32_t(packet[2]) << 8 | packet[3];
        const uint32_t little = uint32_t(packet[3]) << 24 | uint32_t(packet[2]) << 16 |
                                uint32_t(packet[1]) << 8 | packet[0];
        if (big == FAMILY_INET || little == FAMILY_INET)
            etherType = EtherType::IPv4;
        else if (isInet6(big) || isInet6(little))
            etherType = EtherType::IPv6;
        else
            return false;
        return true;
    }
    case LinkTypeRawIP:
    case LinkTypeRawIPFile: length = 0; return versionEtherType(packet, captured, etherType);
    case LinkTypeIPv4: length = 0; etherType = EtherType::IPv4; return true;
    case LinkTypeIPv6: length = 0; etherType = EtherType::IPv6; return true;
    default: return false;
    }
}

inline bool WalkOuterHeaders(int linkType, const unsigned char* packet, size_t captured,
                             OuterHeaders& headers)
{
    using namespace OuterHeadersDetail;
    headers = OuterHeaders();
    headers.captured = captured;
    headers.end = captured;
    size_t at = 0;
    EtherType etherType;
    // Nearly every record is an Ethernet frame: without the switch.
    if (linkType == LinkTypeEthernet) {
        if (captured < sizeof(MACHeader))
            return false;
        at = sizeof(MACHeader);
        etherType = reinterpret_cast<const MACHeader*>(packet)->getEtherType();
        headers.linkSource = ETHERNET_ADDRESS_LENGTH;
    } else if (!ReadLinkHeader(linkType, packet, captured, at, etherType, headers.linkSource)) {
        return false;
    }
    headers.link = at;
    headers.linkEtherType = etherType;

    // The VLAN stack: each tag's control word, then the next EtherType.
    while (IsVLANTagType(etherType)) {
        if (headers.vlanTags == OuterHeaders::MAX_VLAN_TAGS || captured < at + TAG_LENGTH)
            return false;
        const uint16_t control = load16(packet + at);
        if (headers.vlanTags == 0) {
            headers.vlan = control & 0x0FFF;
            headers.vlanPriority = static_cast<uint8_t>(control >> 13);
        }
        ++headers.vlanTags;
        etherType = static_cast<EtherType>(load16(packet + at + 2));
        at += TAG_LENGTH;
    }

    // An MPLS label stack, down to its bottom; the first nibble behind it
    // tells the IP version.
    if (isMPLS(etherType)) {
        for (;;) {
            if (headers.mplsLabels == OuterHeaders::MAX_MPLS_LABELS ||
                captured < at + MPLS_LABEL_LENGTH)
                return false;
            ++headers.mplsLabels;
            const bool bottom = (packet[at + 2] & MPLS_BOTTOM_OF_STACK) != 0;
            at += MPLS_LABEL_LENGTH;
            if (bottom)
                break;
        }
        if (!versionEtherType(packet + at, captured - at, etherType))
            return false;
    }

    const size_t ip = at;
    size_t ipLength = 0;
    if (etherType == EtherType::IPv4) {
        if (captured < ip + sizeof(IPv4Header))
            return false;
        const IPv4Header* ipv4 = reinterpret_cast<const IPv4Header*>(packet + ip);
        if (ipv4->getVersion() != 4)
            return false;
        headers.ip = ip;
        headers.version = 4;
        const size_t headerLength = 4 * static_cast<size_t>(ipv4->getIHL());
        // Below 5 words the header would end inside its own fixed part.
        if (headerLength < sizeof(IPv4Header))
            return false;
        headers.ipHeaderEnd = ip + headerLength;
        ipLength = ipv4->getTotalLength();
        if (ipLength < headerLength)
            ipLength = 0; // not a length
        // Both lengths are 16-bit fields: the sum cannot wrap.
        if (ipLength != 0 && ip + ipLength <= captured)
            headers.end = ip + ipLength;
        if (captured < headers.ipHeaderEnd)
            return false;
        headers.transport = headers.ipHeaderEnd;
        headers.protocol = ipv4->getProtocol();
        return true;
    }
    if (etherType != EtherType::IPv6 || captured < ip + sizeof(IPv6Header))
        return false;
    const IPv6Header* ipv6 = reinterpret_cast<const IPv6Header*>(packet + ip);
    if (ipv6->getVersion() != 6)
        return false;
    headers.ip = ip;
    headers.version = 6;
    headers.ipHeaderEnd = ip + sizeof(IPv6Header);
    const size_t payloadLength = ipv6->getPayloadLength();
    if (payloadLength != 0 && ip + sizeof(IPv6Header) + payloadLength <= captured)
        headers.end = ip + sizeof(IPv6Header) + payloadLength;

    // The extension headers, each inside the packet before the next one is
    // read; their lengths are at least 8 bytes, so the walk is bounded.
    ProtocolType next = ipv6->getNextHeader();
    size_t nextHeaderAt = ip + IPV6_NEXT_HEADER;
    at = headers.ipHeaderEnd;
    while (isSkippedExtension(next)) {
        if (headers.end < at + sizeof(IPv6ExtensionHeader))
            return false;
        const IPv6ExtensionHeader* extension =
            reinterpret_cast<const IPv6ExtensionHeader*>(packet + at);
        if (headers.end < at + extension->getLength())
            return false;
        nextHeaderAt = at;
        next = extension->getNextHeader();
        at += extension->getLength();
    }
    if (next == ProtocolType::IPv6Fragment) {
        headers.fragment = at;
        headers.fragmentNextHeaderAt = nextHeaderAt;
    }
    headers.transport = at;
    headers.protocol = next;
    return true;
}
} // namespace Nerlin

#endif

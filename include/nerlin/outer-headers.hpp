#ifndef NERLIN_OUTER_HEADERS_HPP
#define NERLIN_OUTER_HEADERS_HPP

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
} // namespace Nerlin

#endif

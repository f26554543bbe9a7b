#ifndef NERLIN_FRAMES_FRAGMENT_HPP
#define NERLIN_FRAMES_FRAGMENT_HPP

// Outer IP fragmentation of Ethernet [+ 802.1Q] / IPv4 or IPv6 frames, as a
// router on a path with a smaller MTU does it, and the orders and faults a
// capture meets: reversed, one missing, overlapping.

#include "frame-bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace NerlinFrames
{
constexpr uint8_t IP_PROTOCOL_IPV6_HOP_BY_HOP = 0;
constexpr uint8_t IP_PROTOCOL_IPV6_ROUTING = 43;
constexpr uint8_t IP_PROTOCOL_IPV6_FRAGMENT = 44;
constexpr uint8_t IP_PROTOCOL_IPV6_DESTINATION_OPTIONS = 60;
constexpr size_t IPV6_FRAGMENT_HEADER_LENGTH = 8;

/// An IPv6 extension header of the common form (next header, length):
/// `type` and its whole length, a multiple of 8 (PadN fills it).
struct IPv6Extension
{
    uint8_t type = IP_PROTOCOL_IPV6_DESTINATION_OPTIONS;
    size_t length = 8;
};

/// `frame` (Ethernet [+ 802.1Q] / IPv6) with `extensions` inserted, in that
/// order, between the IPv6 header and its payload; the next-header chain
/// and the payload length follow.
FrameBytes withIPv6Extensions(const FrameBytes& frame, const std::vector<IPv6Extension>& extensions);

/// One fragment of `frame`'s IP datagram: the bytes [offset, offset +
/// length) of what follows the unfragmentable headers, behind the same
/// link-layer header. IPv4: the header (options and all) with the offset,
/// MF = `more`, the total length and the checksum set, DF cleared; the
/// identification is the frame's. IPv6: a fragment header with
/// `identification` behind the IPv6 header and the Hop-by-Hop, Routing and
/// Destination Options headers in front of the payload (the unfragmentable
/// part), which names what followed them. `offset` is a multiple of 8; the
/// bytes beyond the datagram are not taken.
FrameBytes buildFragment(const FrameBytes& frame, size_t offset, size_t length, bool more,
                         uint32_t identification = 0x5A5A0001);

/// `frame` fragmented so that no IP packet exceeds `mtu` bytes, in order.
/// A datagram that fits is the frame as it is; `mtu` leaves room for at
/// least 8 data bytes. A fragment shorter than the shortest Ethernet frame
/// is padded to it, as on the wire.
std::vector<FrameBytes> fragmentFrame(const FrameBytes& frame, size_t mtu,
                                      uint32_t identification = 0x5A5A0001);

/// The same fragments, last first.
std::vector<FrameBytes> reversedFragments(std::vector<FrameBytes> fragments);
/// The same fragments without the one at `index`.
std::vector<FrameBytes> withoutFragment(std::vector<FrameBytes> fragments, size_t index);
/// `frame` fragmented at `mtu` as fragmentFrame does, with one more
/// fragment in front of fragment `index` (at least 1): that fragment's data
/// from 8 bytes earlier, so that it overlaps fragment `index - 1` (the same
/// bytes, in a place that a reassembler following RFC 5722 refuses).
std::vector<FrameBytes> overlappingFragments(const FrameBytes& frame, size_t mtu, size_t index,
                                             uint32_t identification = 0x5A5A0001);
} // namespace NerlinFrames

#endif

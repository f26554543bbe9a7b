#ifndef NERLIN_FRAMES_CHECKSUM_HPP
#define NERLIN_FRAMES_CHECKSUM_HPP

// The Internet checksum (RFC 1071) of IPv4 headers, GRE, UDP and TCP, the
// only checksum code of the frame builders.

#include "frame-bytes.hpp"

#include <cstddef>
#include <cstdint>

namespace NerlinFrames
{
/// Adds the 16-bit big-endian words of `data` to `sum` (an odd last byte is
/// padded with zero); carries are kept for checksumFold.
uint32_t checksumAdd(const unsigned char* data, size_t size, uint32_t sum = 0);
/// The ones' complement of the folded sum: the value of the checksum field.
uint16_t checksumFold(uint32_t sum);
/// The checksum of `size` bytes whose checksum field is zero.
uint16_t internetChecksum(const unsigned char* data, size_t size);

/// Checksum of a UDP datagram or TCP segment (its checksum field zero) over
/// the IPv4 pseudo header. UDP's zero is sent as 0xFFFF.
uint16_t transportChecksum(const IPv4Address& source, const IPv4Address& destination,
                           uint8_t protocol, const unsigned char* segment, size_t size);
/// The same over the IPv6 pseudo header.
uint16_t transportChecksum(const IPv6Address& source, const IPv6Address& destination,
                           uint8_t protocol, const unsigned char* segment, size_t size);
} // namespace NerlinFrames

#endif

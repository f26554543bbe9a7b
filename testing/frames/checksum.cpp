/*
 * Computes ones' complement checksums in two stages: words are added up in a 32-bit sum, which is
 * then folded to 16 bits and inverted. The split lets transportChecksum run addresses, protocol,
 * length and segment through one sum.
 */
#include "checksum.hpp"

namespace NerlinFrames
{
namespace
{
constexpr uint8_t PROTOCOL_UDP = 17;

uint16_t transportResult(uint32_t sum, uint8_t protocol)
{
    const uint16_t checksum = checksumFold(sum);
    // A zero UDP checksum means "none"; the computed zero goes out as its
    // ones' complement twin.
    return checksum == 0 && protocol == PROTOCOL_UDP ? 0xFFFF : checksum;
}
} // namespace

// Only the last of several chained pieces may have an odd size, as the zero padding is added at
// once. From a sum of zero, 65537 words of 0xFFFF still fit into 32 bits.
uint32_t checksumAdd(const unsigned char* data, size_t size, uint32_t sum)
{
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>(data[i]) << 8 | data[i + 1];
    if (size % 2)
        sum += static_cast<uint32_t>(data[size - 1]) << 8;
    return sum;
}

uint16_t checksumFold(uint32_t sum)
{
    // One pass can produce a new carry, hence the loop: 0x2FFFF becomes 0x10001, then 0x0002, and
    // the result is 0xFFFD.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t internetChecksum(const unsigned char* data, size_t size)
{
    return checksumFold(checksumAdd(data, size));
}

uint16_t transportChecksum(const IPv4Address& source, const IPv4Address& destination,
                           uint8_t protocol, const unsigned char* segment, size_t size)
{
    uint32_t sum = checksumAdd(source.data(), source.size());
    sum = checksumAdd(destination.data(), destination.size(), sum);
    // In the pseudo header a zero byte precedes the protocol, so the word equals its plain value.
    sum += protocol;
    sum += static_cast<uint32_t>(size);
    return transportResult(checksumAdd(segment, size, sum), protocol);
}

uint16_t transportChecksum(const IPv6Address& source, const IPv6Address& destination,
                           uint8_t protocol, const unsigned char* segment, size_t size)
{
    uint32_t sum = checksumAdd(source.data(), source.size());
    sum = checksumAdd(destination.data(), destination.size(), sum);
    // The upper-layer length is 32 bits here.
    sum += static_cast<uint32_t>(size >> 16);
    sum += static_cast<uint32_t>(size & 0xFFFF);
    sum += protocol;
    return transportResult(checksumAdd(segment, size, sum), protocol);
}
} // namespace NerlinFrames

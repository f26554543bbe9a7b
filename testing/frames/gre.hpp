#ifndef NERLIN_FRAMES_GRE_HPP
#define NERLIN_FRAMES_GRE_HPP

// The GRE header (RFC 2784 with the key and sequence number of RFC 2890)
// with its optional fields, shared by the encapsulations carried in GRE.

#include "frame-bytes.hpp"

#include <cstddef>
#include <cstdint>

namespace NerlinFrames
{
constexpr size_t GRE_BASE_LENGTH = 4;
constexpr uint16_t GRE_CHECKSUM_PRESENT = 0x8000;
constexpr uint16_t GRE_KEY_PRESENT = 0x2000;
constexpr uint16_t GRE_SEQUENCE_PRESENT = 0x1000;

constexpr uint16_t GRE_ROUTING_PRESENT = 0x4000;

constexpr uint16_t GRE_PROTOCOL_ERSPAN_II = 0x88BE; // also type I, without a sequence number
constexpr uint16_t GRE_PROTOCOL_ERSPAN_III = 0x22EB;
constexpr uint16_t GRE_PROTOCOL_TEB = 0x6558; // transparent Ethernet bridging

struct GRELayout
{
    uint16_t flags = GRE_SEQUENCE_PRESENT; // flags and version word as on the wire
    uint16_t protocol = GRE_PROTOCOL_ERSPAN_II;
    uint32_t key = 0x0A0B0C0D;      // written when the key bit is set
    uint32_t sequence = 0x01020304; // written when the sequence bit is set
};

/// GRE header length for a flags word: 4 plus 4 for each of the checksum,
/// key and sequence bits.
size_t greLength(uint16_t flags);

/// The GRE header of `layout` followed by `payload`: an IP payload of
/// protocol 47. With the checksum bit, the checksum covers both and the
/// reserved word beside it is zero.
FrameBytes buildGRE(const GRELayout& layout, const FrameBytes& payload);
} // namespace NerlinFrames

#endif

#ifndef NERLIN_FRAMES_ERSPAN_HPP
#define NERLIN_FRAMES_ERSPAN_HPP

// ERSPAN type II: Ethernet [+ 802.1Q] / IPv4 or IPv6 / GRE / the 8-byte
// ERSPAN II header / the mirrored frame.

#include "ethernet-ip.hpp"
#include "frame-bytes.hpp"
#include "gre.hpp"

#include <cstddef>
#include <cstdint>

namespace NerlinFrames
{
constexpr size_t ERSPAN_II_HEADER_LENGTH = 8;

struct ERSPANLayout
{
    OuterLayout outer;
    uint16_t greFlags = GRE_SEQUENCE_PRESENT;      // GRE flags word as on the wire
    uint16_t greProtocol = GRE_PROTOCOL_ERSPAN_II; // GRE protocol type
    uint32_t sequence = 0x01020304;                // GRE sequence number, if present
    uint32_t key = 0x0A0B0C0D;                     // GRE key, if present
    uint16_t vlan = 100;        // ERSPAN VLAN (12 bits)
    uint8_t cos = 5;            // ERSPAN class of service (3 bits)
    uint8_t encapsulation = 0;  // ERSPAN encapsulation field: 0 untagged ... 3 tag kept
    bool truncated = false;     // ERSPAN T bit
    uint16_t session = 7;       // ERSPAN session identifier (10 bits)
    uint32_t index = 0xABCDE;   // ERSPAN port index (20 bits; the 12 bits above it are 0)
};

/// The GRE part of `layout`.
GRELayout greOf(const ERSPANLayout& layout);
/// Offset of the mirrored frame in a frame built by buildERSPAN.
size_t erspanInnerOffset(const ERSPANLayout& layout);
/// The ERSPAN II header followed by `inner`: the GRE payload.
FrameBytes buildERSPANPayload(const ERSPANLayout& layout, const FrameBytes& inner);
/// Outer frame carrying `inner` as the mirrored frame.
FrameBytes buildERSPAN(const ERSPANLayout& layout, const FrameBytes& inner);
} // namespace NerlinFrames

#endif

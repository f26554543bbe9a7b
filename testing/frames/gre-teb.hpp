#ifndef NERLIN_FRAMES_GRE_TEB_HPP
#define NERLIN_FRAMES_GRE_TEB_HPP

// GRE transparent Ethernet bridging (Linux gretap): Ethernet [+ 802.1Q] /
// IPv4 or IPv6 / GRE of protocol type 0x6558 / the carried Ethernet frame.

#include "ethernet-ip.hpp"
#include "frame-bytes.hpp"
#include "gre.hpp"

#include <cstddef>
#include <cstdint>

namespace NerlinFrames
{
struct GRETEBLayout
{
    OuterLayout outer;
    uint16_t greFlags = 0;          // GRE flags and version word as on the wire
    uint32_t key = 0x0A0B0C0D;      // GRE key, if present
    uint32_t sequence = 0x01020304; // GRE sequence number, if present
};

/// Offset of the carried frame in a frame built by buildGRETEB.
size_t greTEBInnerOffset(const GRETEBLayout& layout);
/// Outer frame carrying `inner` right behind the GRE header.
FrameBytes buildGRETEB(const GRETEBLayout& layout, const FrameBytes& inner);
} // namespace NerlinFrames

#endif

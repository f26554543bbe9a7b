#ifndef NERLIN_FRAMES_HP_ERM_HPP
#define NERLIN_FRAMES_HP_ERM_HPP

// HP ERM: Ethernet [+ 802.1Q] / IPv4 or IPv6 / UDP / the 12-byte HP ERM
// header / the mirrored frame, and the raw HP ERM payload (header and
// frame) that the destination host receives.

#include "ethernet-ip.hpp"
#include "frame-bytes.hpp"

#include <cstddef>
#include <cstdint>

namespace NerlinFrames
{
constexpr size_t HP_ERM_HEADER_LENGTH = 12;
constexpr uint16_t HP_ERM_PORT = 7932;

/// The bits of the header's last word that a reader does not interpret:
/// 31-24, 20 and 7-0.
constexpr uint32_t HP_ERM_IGNORED_BITS = 0xFF1000FFu;

struct HPERMLayout
{
    OuterLayout outer;
    uint16_t sourcePort = 50000;
    uint16_t destinationPort = HP_ERM_PORT;
    uint16_t vlan = 100;      // HP ERM VLAN (12 bits)
    uint8_t priorityCode = 3; // HP ERM priority code (3 bits)
    // What is not interpreted: by default a pattern and every bit set, to
    // catch a reader that takes them in. A switch sends zeros.
    std::array<unsigned char, 8> leading{{0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A}};
    uint32_t ignoredBits = HP_ERM_IGNORED_BITS; // only these bits are taken
};

/// The HP ERM header of `layout` followed by `inner`: a UDP payload.
FrameBytes buildHPERMPayload(const HPERMLayout& layout, const FrameBytes& inner);
/// The same with the given VLAN and priority code and the default of the rest.
FrameBytes buildHPERMPayload(uint16_t vlan, uint8_t priorityCode, const FrameBytes& inner);
/// Offset of the mirrored frame in a frame built by buildHPERM.
size_t hpermInnerOffset(const HPERMLayout& layout);
/// Outer frame with a UDP datagram whose payload is buildHPERMPayload.
FrameBytes buildHPERM(const HPERMLayout& layout, const FrameBytes& inner);

/// HP ERM priority code for an 802.1p priority (the codes of 0 and 1 are
/// swapped around 2: priority 1 is code 0, 2 is code 1, 0 is code 2).
uint8_t hpermPriorityCode(uint8_t priority);
} // namespace NerlinFrames

#endif

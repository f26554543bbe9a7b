#ifndef NERLIN_FRAMES_VXLAN_HPP
#define NERLIN_FRAMES_VXLAN_HPP

// VXLAN (RFC 7348): Ethernet [+ 802.1Q] / IPv4 or IPv6 / UDP / the 8-byte
// VXLAN header / the carried Ethernet frame.

#include "ethernet-ip.hpp"
#include "frame-bytes.hpp"

#include <cstddef>
#include <cstdint>

namespace NerlinFrames
{
constexpr size_t VXLAN_HEADER_LENGTH = 8;
constexpr uint16_t VXLAN_PORT = 4789;
/// The I flag: the VNI is valid.
constexpr uint8_t VXLAN_FLAG_VNI = 0x08;

struct VXLANLayout
{
    OuterLayout outer;
    uint16_t sourcePort = 49320;          // a flow hash, as senders choose it
    uint16_t destinationPort = VXLAN_PORT;
    uint8_t flags = VXLAN_FLAG_VNI;       // the flags byte as on the wire
    uint32_t vni = 0x00ABCDEF;            // VXLAN network identifier (24 bits)
    uint32_t reserved = 0;                // the 24 bits behind the flags
    uint8_t lastReserved = 0;             // the byte behind the VNI
};

/// The VXLAN header of `layout` followed by `inner`: a UDP payload.
FrameBytes buildVXLANPayload(const VXLANLayout& layout, const FrameBytes& inner);
/// Offset of the carried frame in a frame built by buildVXLAN.
size_t vxlanInnerOffset(const VXLANLayout& layout);
/// Outer frame with a UDP datagram whose payload is buildVXLANPayload.
FrameBytes buildVXLAN(const VXLANLayout& layout, const FrameBytes& inner);
} // namespace NerlinFrames

#endif

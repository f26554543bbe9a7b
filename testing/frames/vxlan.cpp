/*
 * Builds the VXLAN header and the carried frame as a UDP payload, which buildUDP then puts behind
 * the outer headers. The inner offset is the sum of the fixed header lengths and the outer length.
 */
#include "vxlan.hpp"

#include "transport.hpp"

namespace NerlinFrames
{
FrameBytes buildVXLANPayload(const VXLANLayout& layout, const FrameBytes& inner)
{
    FrameBytes bytes;
    bytes.reserve(VXLAN_HEADER_LENGTH + inner.size());
    FrameWriter out(bytes);
    // The default flags and reserved bits give 0x08000000.
    out.put32(uint32_t(layout.flags) << 24 | (layout.reserved & 0xFFFFFFu));
    // The VNI fills the upper 24 bits: 0xABCDEF becomes 0xABCDEF00.
    out.put32((layout.vni & 0xFFFFFFu) << 8 | layout.lastReserved);
    out.put(inner);
    return bytes;
}

size_t vxlanInnerOffset(const VXLANLayout& layout)
{
    return outerLength(layout.outer) + UDP_HEADER_LENGTH + VXLAN_HEADER_LENGTH;
}

FrameBytes buildVXLAN(const VXLANLayout& layout, const FrameBytes& inner)
{
    UDPLayout udp;
    udp.ip = layout.outer;
    udp.sourcePort = layout.sourcePort;
    udp.destinationPort = layout.destinationPort;
    return buildUDP(udp, buildVXLANPayload(layout, inner));
}
} // namespace NerlinFrames

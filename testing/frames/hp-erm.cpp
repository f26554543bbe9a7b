/*
 * Builds the HP ERM header and the mirrored frame as a UDP payload, and on request the whole outer
 * frame through buildUDP. The short overload fills a default layout and goes through the same
 * writer.
 */
#include "hp-erm.hpp"

#include "transport.hpp"

namespace NerlinFrames
{
FrameBytes buildHPERMPayload(const HPERMLayout& layout, const FrameBytes& inner)
{
    FrameBytes bytes;
    bytes.reserve(HP_ERM_HEADER_LENGTH + inner.size());
    FrameWriter out(bytes);
    out.put(layout.leading);
    // The masks keep each field in its own bits: VLAN 100 and code 3 with the default ignored bits
    // give 0xFF7064FF.
    out.put32((layout.ignoredBits & HP_ERM_IGNORED_BITS) |
              static_cast<uint32_t>(layout.priorityCode & 0x07) << 21 |
              static_cast<uint32_t>(layout.vlan & 0x0FFF) << 8);
    out.put(inner);
    return bytes;
}

FrameBytes buildHPERMPayload(uint16_t vlan, uint8_t priorityCode, const FrameBytes& inner)
{
    HPERMLayout layout;
    layout.vlan = vlan;
    layout.priorityCode = priorityCode;
    return buildHPERMPayload(layout, inner);
}

size_t hpermInnerOffset(const HPERMLayout& layout)
{
    return outerLength(layout.outer) + UDP_HEADER_LENGTH + HP_ERM_HEADER_LENGTH;
}

FrameBytes buildHPERM(const HPERMLayout& layout, const FrameBytes& inner)
{
    UDPLayout udp;
    udp.ip = layout.outer;
    udp.sourcePort = layout.sourcePort;
    udp.destinationPort = layout.destinationPort;
    return buildUDP(udp, buildHPERMPayload(layout, inner));
}

uint8_t hpermPriorityCode(uint8_t priority)
{
    // Indexed by priority; the mask below keeps the index in 0 to 7, so 8 reads as 0 and gives
    // code 2.
    static const uint8_t codes[8] = {2, 0, 1, 3, 4, 5, 6, 7};
    return codes[priority & 0x07];
}
} // namespace NerlinFrames

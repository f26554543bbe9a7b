/*
 * Writes the Geneve base header, the options and the inner packet as one UDP payload, which
 * buildUDP then puts behind the outer headers. The option length field can be overridden, so it
 * may disagree with the options written. The inner offset follows the field, while the bytes
 * follow the options.
 */
#include "geneve.hpp"

#include "transport.hpp"

namespace NerlinFrames
{
size_t geneveOptionsLength(const GeneveLayout& layout)
{
    size_t length = 0;
    for (const GeneveOption& option : layout.options)
        length += GENEVE_OPTION_HEADER_LENGTH + option.data.size();
    return length;
}

size_t geneveInnerOffset(const GeneveLayout& layout)
{
    // With optionLength 3 this counts 12 bytes, whatever `options` holds; a negative value counts
    // the options themselves.
    const size_t options = layout.optionLength < 0 ? geneveOptionsLength(layout)
                                                   : 4 * static_cast<size_t>(layout.optionLength);
    return outerLength(layout.outer) + UDP_HEADER_LENGTH + GENEVE_BASE_LENGTH + options;
}

FrameBytes buildGenevePayload(const GeneveLayout& layout, const FrameBytes& inner)
{
    const size_t options = geneveOptionsLength(layout);
    // One default option takes 4 + 4 = 8 bytes, so the field says 2.
    const unsigned words = layout.optionLength < 0 ? static_cast<unsigned>(options / 4)
                                                   : static_cast<unsigned>(layout.optionLength);
    FrameBytes bytes;
    bytes.reserve(GENEVE_BASE_LENGTH + options + inner.size());
    FrameWriter out(bytes);
    out.put8((layout.version & 0x03u) << 6 | (words & 0x3Fu));
    out.put8((layout.oam ? 0x80u : 0u) | (layout.critical ? 0x40u : 0u) |
             (layout.reservedFlags & 0x3Fu));
    out.put16(layout.protocol);
    out.put32((layout.vni & 0xFFFFFFu) << 8 | layout.reserved);
    for (const GeneveOption& option : layout.options) {
        out.put16(option.optionClass);
        out.put8(option.type);
        // The length counts data words without the option's own header: 4 data bytes give 1.
        out.put8((option.flags & 0x07u) << 5 | ((option.data.size() / 4) & 0x1Fu));
        out.put(option.data);
    }
    out.put(inner);
    return bytes;
}

FrameBytes buildGeneve(const GeneveLayout& layout, const FrameBytes& inner)
{
    UDPLayout udp;
    udp.ip = layout.outer;
    udp.sourcePort = layout.sourcePort;
    udp.destinationPort = layout.destinationPort;
    return buildUDP(udp, buildGenevePayload(layout, inner));
}
} // namespace NerlinFrames

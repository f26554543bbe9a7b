/*
 * Sizes and writes a GRE header whose optional words depend on the flags word alone, in the order
 * checksum, key, sequence.
 */
#include "gre.hpp"

#include "checksum.hpp"

namespace NerlinFrames
{
size_t greLength(uint16_t flags)
{
    // Flags 0x3000 (key and sequence) give 4 + 4 + 4 = 12.
    return GRE_BASE_LENGTH + ((flags & GRE_CHECKSUM_PRESENT) ? 4 : 0) +
           ((flags & GRE_KEY_PRESENT) ? 4 : 0) + ((flags & GRE_SEQUENCE_PRESENT) ? 4 : 0);
}

FrameBytes buildGRE(const GRELayout& layout, const FrameBytes& payload)
{
    FrameBytes gre;
    gre.reserve(greLength(layout.flags) + payload.size());
    FrameWriter out(gre);
    out.put16(layout.flags);
    out.put16(layout.protocol);
    if (layout.flags & GRE_CHECKSUM_PRESENT)
        out.put32(0); // checksum (below) and reserved
    if (layout.flags & GRE_KEY_PRESENT)
        out.put32(layout.key);
    if (layout.flags & GRE_SEQUENCE_PRESENT)
        out.put32(layout.sequence);
    out.put(payload);
    // Comes after the payload is in place, because the sum runs over all of it with its own field
    // still zero.
    if (layout.flags & GRE_CHECKSUM_PRESENT)
        out.patch16(GRE_BASE_LENGTH, internetChecksum(gre.data(), gre.size()));
    return gre;
}
} // namespace NerlinFrames

/*
 * Puts an inner Ethernet frame behind a GRE header of the TEB protocol type and hands both to
 * buildIPFrame for the outer headers; greFlags decides whether key and sequence are written.
 */
#include "gre-teb.hpp"

namespace NerlinFrames
{
size_t greTEBInnerOffset(const GRETEBLayout& layout)
{
    return outerLength(layout.outer) + greLength(layout.greFlags);
}

FrameBytes buildGRETEB(const GRETEBLayout& layout, const FrameBytes& inner)
{
    GRELayout gre;
    gre.flags = layout.greFlags;
    gre.protocol = GRE_PROTOCOL_TEB;
    gre.key = layout.key;
    gre.sequence = layout.sequence;
    return buildIPFrame(layout.outer, IP_PROTOCOL_GRE, buildGRE(gre, inner));
}
} // namespace NerlinFrames

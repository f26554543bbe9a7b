#include "erspan.hpp"

namespace NerlinFrames
{
namespace
{
constexpr unsigned ERSPAN_VERSION_II = 1;
} // namespace

GRELayout greOf(const ERSPANLayout& layout)
{
    GRELayout gre;
    gre.flags = layout.greFlags;
    gre.protocol = layout.greProtocol;
    gre.key = layout.key;
    gre.sequence = layout.sequence;
    return gre;
}

size_t erspanInnerOffset(const ERSPANLayout& layout)
{
    return outerLength(layout.outer) + greLength(layout.greFlags) + ERSPAN_II_HEADER_LENGTH;
}

FrameBytes buildERSPANPayload(const ERSPANLayout& layout, const FrameBytes& inner)
{
    FrameBytes bytes;
    bytes.reserve(ERSPAN_II_HEADER_LENGTH + inner.size());
    FrameWriter out(bytes);
    // Version and VLAN; class of service, encapsulation, truncation and
    // session; reserved and index.
    out.put16(ERSPAN_VERSION_II << 12 | (layout.vlan & 0x0FFFu));
    out.put16(unsigned(layout.cos & 0x07) << 13 | unsigned(layout.encapsulation & 0x03) << 11 |
              (layout.truncated ? 1u : 0u) << 10 | (layout.session & 0x03FFu));
    out.put32(layout.index & 0xFFFFFu);
    out.put(inner);
    return bytes;
}

FrameBytes buildERSPAN(const ERSPANLayout& layout, const FrameBytes& inner)
{
    return buildIPFrame(layout.outer, IP_PROTOCOL_GRE,
                        buildGRE(greOf(layout), buildERSPANPayload(layout, inner)));
}
} // namespace NerlinFrames

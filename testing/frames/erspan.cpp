#include "erspan.hpp"

namespace NerlinFrames
{
namespace
{
// The version field of type II holds 1, one less than the type's name suggests; type III defaults
// to 2.
constexpr unsigned ERSPAN_VERSION_II = 1;

GRELayout greOf(const ERSPAN1Layout& layout)
{
    GRELayout gre;
    gre.flags = layout.greFlags;
    gre.protocol = GRE_PROTOCOL_ERSPAN_II;
    gre.key = layout.key;
    return gre;
}

GRELayout greOf(const ERSPAN3Layout& layout)
{
    GRELayout gre;
    gre.flags = layout.greFlags;
    gre.protocol = layout.greProtocol;
    gre.key = layout.key;
    gre.sequence = layout.sequence;
    return gre;
}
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
    // With the defaults, cos 5 and session 7 give 0xA007; a set truncation bit would add 0x0400.
    out.put16(unsigned(layout.cos & 0x07) << 13 | unsigned(layout.encapsulation & 0x03) << 11 |
              (layout.truncated ? 1u : 0u) << 10 | (layout.session & 0x03FFu));
    // The mask keeps the 12 reserved bits zero: the default index goes out as 0x000ABCDE.
    out.put32(layout.index & 0xFFFFFu);
    out.put(inner);
    return bytes;
}

FrameBytes buildERSPAN(const ERSPANLayout& layout, const FrameBytes& inner)
{
    return buildIPFrame(layout.outer, IP_PROTOCOL_GRE,
                        buildGRE(greOf(layout), buildERSPANPayload(layout, inner)));
}

size_t erspan1InnerOffset(const ERSPAN1Layout& layout)
{
    return outerLength(layout.outer) + greLength(layout.greFlags);
}

FrameBytes buildERSPAN1(const ERSPAN1Layout& layout, const FrameBytes& inner)
{
    return buildIPFrame(layout.outer, IP_PROTOCOL_GRE, buildGRE(greOf(layout), inner));
}

size_t erspan3InnerOffset(const ERSPAN3Layout& layout)
{
    return outerLength(layout.outer) + greLength(layout.greFlags) + ERSPAN_III_HEADER_LENGTH +
           (layout.subheader ? ERSPAN_III_SUBHEADER_LENGTH : 0);
}

FrameBytes buildERSPAN3Payload(const ERSPAN3Layout& layout, const FrameBytes& inner)
{
    FrameBytes bytes;
    // Counts the subheader even if it is not written; this sets the capacity only, not the size.
    bytes.reserve(ERSPAN_III_HEADER_LENGTH + ERSPAN_III_SUBHEADER_LENGTH + inner.size());
    FrameWriter out(bytes);
    // Version and VLAN; class of service, BSO, truncation and session.
    out.put16(unsigned(layout.version & 0x0F) << 12 | (layout.vlan & 0x0FFFu));
    out.put16(unsigned(layout.cos & 0x07) << 13 | unsigned(layout.bso & 0x03) << 11 |
              (layout.truncated ? 1u : 0u) << 10 | (layout.session & 0x03FFu));
    out.put32(layout.timestamp);
    // Security group tag; P, frame type, hardware ID, direction,
    // granularity, O.
    out.put16(layout.sgt);
    // The defaults give 0x83FE: P is 0x8000, hardware ID 0x03F0, direction 0x0008 and granularity
    // 0x0006. A subheader sets the lowest bit too.
    out.put16((layout.ethernetPDU ? 1u : 0u) << 15 | unsigned(layout.frameType & 0x1F) << 10 |
              unsigned(layout.hardwareID & 0x3F) << 4 | (layout.egress ? 1u : 0u) << 3 |
              unsigned(layout.granularity & 0x03) << 1 | (layout.subheader ? 1u : 0u));
    // The O bit above and erspan3InnerOffset depend on the same flag, which keeps bit, subheader
    // and offset in step.
    if (layout.subheader) {
        // Platform ID 3 takes the top six bits, so the default word is 0x0CABCDEF.
        out.put32(uint32_t(layout.platformID & 0x3Fu) << 26 | (layout.platformWord & 0x03FFFFFFu));
        out.put32(layout.platformTimestamp);
    }
    out.put(inner);
    return bytes;
}

FrameBytes buildERSPAN3(const ERSPAN3Layout& layout, const FrameBytes& inner)
{
    return buildIPFrame(layout.outer, IP_PROTOCOL_GRE,
                        buildGRE(greOf(layout), buildERSPAN3Payload(layout, inner)));
}
} // namespace NerlinFrames

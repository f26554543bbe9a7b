/*
 * Builds UDP datagrams and TCP segments and passes them to buildIPFrame for the headers in front.
 * Each builder writes its checksum field as zero, appends the payload and then patches the sum in,
 * since it covers header and payload together. The addresses in the layout's `ip` feed both the
 * pseudo header and the frame, so the two agree.
 */
#include "transport.hpp"

#include "checksum.hpp"

namespace NerlinFrames
{
namespace
{
uint16_t checksumOver(const EthernetIPLayout& ip, uint8_t protocol, const FrameBytes& segment)
{
    // The sum uses the address pair of the chosen IP version; the other pair is ignored.
    return ip.ipv6 ? transportChecksum(ip.srcIPv6, ip.dstIPv6, protocol, segment.data(),
                                       segment.size())
                   : transportChecksum(ip.srcIPv4, ip.dstIPv4, protocol, segment.data(),
                                       segment.size());
}
} // namespace

FrameBytes buildUDPDatagram(const UDPLayout& layout, const FrameBytes& payload)
{
    FrameBytes datagram;
    datagram.reserve(UDP_HEADER_LENGTH + payload.size());
    FrameWriter out(datagram);
    out.put16(layout.sourcePort);
    out.put16(layout.destinationPort);
    // The length includes the header: 100 payload bytes give 108.
    out.put16(static_cast<unsigned>(UDP_HEADER_LENGTH + payload.size()));
    out.put16(0); // checksum, below
    out.put(payload);
    // Offset 6 lies behind the two ports and the length, 2 bytes each.
    out.patch16(6, checksumOver(layout.ip, IP_PROTOCOL_UDP, datagram));
    return datagram;
}

FrameBytes buildUDP(const UDPLayout& layout, const FrameBytes& payload)
{
    return buildIPFrame(layout.ip, IP_PROTOCOL_UDP, buildUDPDatagram(layout, payload));
}

FrameBytes buildTCP(const TCPLayout& layout, const FrameBytes& payload)
{
    FrameBytes segment;
    segment.reserve(TCP_HEADER_LENGTH + payload.size());
    FrameWriter out(segment);
    out.put16(layout.sourcePort);
    out.put16(layout.destinationPort);
    out.put32(layout.sequence);
    out.put32(layout.acknowledgement);
    // 20 / 4 = 5 words in the upper four bits: 0x50.
    out.put8((TCP_HEADER_LENGTH / 4) << 4); // data offset, no options
    out.put8(layout.flags);
    out.put16(layout.window);
    out.put16(0); // checksum, below
    out.put16(0); // urgent pointer
    out.put(payload);
    out.patch16(16, checksumOver(layout.ip, IP_PROTOCOL_TCP, segment));
    return buildIPFrame(layout.ip, IP_PROTOCOL_TCP, segment);
}
} // namespace NerlinFrames

#include "encap-frames.hpp"

#include <cstring>

namespace NerlinTest
{
namespace
{
void put16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

void put32(Bytes& out, uint32_t value)
{
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value));
}

void set16(Bytes& out, size_t at, uint16_t value)
{
    out[at] = static_cast<unsigned char>(value >> 8);
    out[at + 1] = static_cast<unsigned char>(value);
}

template <typename Range>
void append(Bytes& out, const Range& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

/// One's-complement sum of 16-bit big-endian words (odd byte padded).
uint32_t sum16(const unsigned char* data, size_t size, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2)
        sum += static_cast<uint32_t>(data[size - 1] << 8);
    return sum;
}

uint16_t finish(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

/// Outer Ethernet and IP headers for a payload of `payloadSize` bytes of
/// IP protocol `protocol`.
Bytes buildOuter(const OuterLayout& outer, uint8_t protocol, size_t payloadSize)
{
    Bytes out;
    append(out, outer.dstMAC);
    append(out, outer.srcMAC);
    if (outer.dot1q) {
        put16(out, 0x8100);
        put16(out, static_cast<uint16_t>(outer.outerVLAN & 0x0FFF));
    }
    if (outer.ipv6) {
        put16(out, 0x86DD);
        put32(out, 0x60000000);
        put16(out, static_cast<uint16_t>(payloadSize));
        out.push_back(protocol);
        out.push_back(64); // hop limit
        append(out, outer.srcIPv6);
        append(out, outer.dstIPv6);
        return out;
    }
    put16(out, 0x0800);
    const size_t ipStart = out.size();
    const size_t headerLength = 4 * outer.ihl;
    out.push_back(static_cast<unsigned char>(0x40 | (outer.ihl & 0x0F)));
    out.push_back(0); // type of service
    put16(out, static_cast<uint16_t>(headerLength + payloadSize));
    put16(out, 0x1234); // identification
    put16(out, 0x4000); // don't fragment
    out.push_back(64);  // time to live
    out.push_back(protocol);
    put16(out, 0); // checksum, below
    append(out, outer.srcIPv4);
    append(out, outer.dstIPv4);
    while (out.size() < ipStart + headerLength)
        out.push_back(0x01); // no-operation options
    set16(out, ipStart + 10, finish(sum16(out.data() + ipStart, out.size() - ipStart)));
    return out;
}

/// Checksum of a UDP datagram (with a zero checksum field) over the
/// pseudo-header of the outer IP version.
uint16_t udpChecksum(const OuterLayout& outer, const Bytes& datagram)
{
    uint32_t sum = 0;
    if (outer.ipv6) {
        sum = sum16(outer.srcIPv6.data(), 16, sum);
        sum = sum16(outer.dstIPv6.data(), 16, sum);
        sum += static_cast<uint32_t>(datagram.size() >> 16);
        sum += static_cast<uint32_t>(datagram.size() & 0xFFFF);
        sum += 17;
    } else {
        sum = sum16(outer.srcIPv4.data(), 4, sum);
        sum = sum16(outer.dstIPv4.data(), 4, sum);
        sum += 17;
        sum += static_cast<uint32_t>(datagram.size());
    }
    const uint16_t checksum = finish(sum16(datagram.data(), datagram.size(), sum));
    return checksum == 0 ? 0xFFFF : checksum;
}
} // namespace

size_t outerLength(const OuterLayout& outer)
{
    return 14 + (outer.dot1q ? 4 : 0) + (outer.ipv6 ? 40 : 4 * outer.ihl);
}

size_t greLength(uint16_t greFlags)
{
    return 4 + ((greFlags & 0x8000) ? 4 : 0) + ((greFlags & 0x2000) ? 4 : 0) +
           ((greFlags & 0x1000) ? 4 : 0);
}

size_t erspanInnerOffset(const ERSPANLayout& layout)
{
    return outerLength(layout.outer) + greLength(layout.greFlags) + 8;
}

Bytes buildERSPAN(const ERSPANLayout& layout, const Bytes& inner)
{
    Bytes gre;
    put16(gre, layout.greFlags);
    put16(gre, layout.greProtocol);
    if (layout.greFlags & 0x8000)
        put32(gre, 0); // checksum (below) and reserved
    if (layout.greFlags & 0x2000)
        put32(gre, layout.key);
    if (layout.greFlags & 0x1000)
        put32(gre, layout.sequence);
    // ERSPAN II: version 1 and VLAN; class of service, encapsulation field,
    // truncation 0, session; reserved and index.
    put16(gre, static_cast<uint16_t>(0x1000 | (layout.vlan & 0x0FFF)));
    put16(gre, static_cast<uint16_t>((layout.cos & 0x07) << 13 | (layout.encapsulation & 0x3) << 11 |
                                     (layout.session & 0x3FF)));
    put32(gre, 0x000ABCDE);
    append(gre, inner);
    if (layout.greFlags & 0x8000)
        set16(gre, 4, finish(sum16(gre.data(), gre.size())));

    Bytes out = buildOuter(layout.outer, 47, gre.size());
    append(out, gre);
    return out;
}

Bytes buildHPERMPayload(uint16_t vlan, uint8_t priorityCode, const Bytes& inner)
{
    Bytes out = {0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A};
    // Bits 31-24 and 7-0 and bit 20 are not interpreted: all set.
    put32(out, 0xFF000000u | static_cast<uint32_t>(priorityCode & 0x07) << 21 | 1u << 20 |
                   static_cast<uint32_t>(vlan & 0x0FFF) << 8 | 0xFFu);
    append(out, inner);
    return out;
}

size_t hpermInnerOffset(const HPERMLayout& layout)
{
    return outerLength(layout.outer) + 8 + 12;
}

Bytes buildHPERM(const HPERMLayout& layout, const Bytes& inner)
{
    const Bytes payload = buildHPERMPayload(layout.vlan, layout.priorityCode, inner);
    Bytes udp;
    put16(udp, layout.sourcePort);
    put16(udp, layout.destinationPort);
    put16(udp, static_cast<uint16_t>(8 + payload.size()));
    put16(udp, 0);
    append(udp, payload);
    set16(udp, 6, udpChecksum(layout.outer, udp));

    Bytes out = buildOuter(layout.outer, 17, udp.size());
    append(out, udp);
    return out;
}

void setIPLength(Bytes& frame, const OuterLayout& outer, uint16_t length)
{
    const size_t ipStart = outer.dot1q ? 18 : 14;
    set16(frame, ipStart + (outer.ipv6 ? 4 : 2), length);
}

Bytes insertTag(const Bytes& frame, uint8_t priority, uint16_t vlan)
{
    Bytes out(frame.begin(), frame.begin() + 12);
    put16(out, 0x8100);
    put16(out, static_cast<uint16_t>((priority & 0x07) << 13 | (vlan & 0x0FFF)));
    out.insert(out.end(), frame.begin() + 12, frame.end());
    return out;
}

Nerlin::PacketInfo* pushRecord(Nerlin::CommonBuffer& buffer, const Bytes& bytes, int linkType,
                               uint32_t originalLength)
{
    const size_t size = sizeof(Nerlin::PacketInfo) + bytes.size();
    Nerlin::PacketInfo* record = buffer.push(size);
    if (!record)
        return nullptr;
    if (!bytes.empty())
        std::memcpy(Nerlin::GetPacket(record), bytes.data(), bytes.size());
    record->init(linkType, Nerlin::Time(1000, 2000), bytes.size(),
                 originalLength ? originalLength : bytes.size(), size);
    return record;
}

Bytes packetBytes(const Nerlin::PacketInfo* record)
{
    const unsigned char* packet = Nerlin::GetPacket(record);
    return Bytes(packet, packet + record->getPCAPHeader()->getCapturedLength());
}

Bytes recordImage(const Nerlin::PacketInfo* record)
{
    const unsigned char* start = reinterpret_cast<const unsigned char*>(record);
    // The processed flag is the one byte that other stages change.
    return Bytes(start + 1, start + record->getAllocatedSize());
}
} // namespace NerlinTest

#include "encap-frames.hpp"

#include <cstring>

namespace NerlinTest
{
Nerlin::PacketInfo* pushRecord(Nerlin::CommonBuffer& buffer, const FrameBytes& bytes, int linkType,
                               uint32_t originalLength)
{
    const size_t size = sizeof(Nerlin::PacketInfo) + bytes.size();
    // Header and packet share one allocation: a 60-byte frame asks the ring for sizeof(PacketInfo)
    // + 60 bytes.
    Nerlin::PacketInfo* record = buffer.push(size);
    if (!record)
        return nullptr;
    if (!bytes.empty())
        std::memcpy(Nerlin::GetPacket(record), bytes.data(), bytes.size());
    record->init(linkType, Nerlin::Time(1000, 2000), bytes.size(),
                 originalLength ? originalLength : bytes.size(), size);
    return record;
}

FrameBytes packetBytes(const Nerlin::PacketInfo* record)
{
    const unsigned char* packet = Nerlin::GetPacket(record);
    return FrameBytes(packet, packet + record->getPCAPHeader()->getCapturedLength());
}

FrameBytes recordImage(const Nerlin::PacketInfo* record)
{
    const unsigned char* start = reinterpret_cast<const unsigned char*>(record);
    // The processed flag is the one byte that other stages change.
    return FrameBytes(start + 1, start + record->getAllocatedSize());
}
OuterLayout outerIPv4(unsigned ihl, bool dot1q)
{
    OuterLayout outer;
    outer.ihl = ihl;
    outer.dot1q = dot1q;
    return outer;
}

OuterLayout outerIPv6(bool dot1q)
{
    OuterLayout outer;
    outer.ipv6 = true;
    outer.dot1q = dot1q;
    return outer;
}

FrameBytes ipPacketOf(const FrameBytes& frame)
{
    return FrameBytes(frame.begin() + ETHERNET_HEADER_LENGTH, frame.end());
}

FrameBytes ipv4Packet(unsigned seed, size_t length)
{
    UDPLayout udp;
    udp.ip.identification = static_cast<uint16_t>(seed);
    udp.sourcePort = static_cast<uint16_t>(1000 + seed);
    udp.destinationPort = 2000;
    FrameBytes payload(length - IPV4_HEADER_LENGTH - UDP_HEADER_LENGTH);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(seed * 131 + i * 7);
    return ipPacketOf(buildUDP(udp, payload));
}

ERSPANLayout erspanLayout(OuterLayout outer, uint16_t greFlags)
{
    ERSPANLayout layout;
    layout.outer = outer;
    layout.greFlags = greFlags;
    return layout;
}

ERSPAN1Layout erspan1Layout(OuterLayout outer, uint16_t greFlags)
{
    ERSPAN1Layout layout;
    layout.outer = outer;
    layout.greFlags = greFlags;
    return layout;
}

ERSPAN3Layout erspan3Layout(OuterLayout outer, uint16_t greFlags, bool subheader)
{
    ERSPAN3Layout layout;
    layout.outer = outer;
    layout.greFlags = greFlags;
    layout.subheader = subheader;
    return layout;
}

GeneveOption geneveOption(uint16_t optionClass, uint8_t type, size_t dataLength)
{
    GeneveOption result;
    result.optionClass = optionClass;
    result.type = type;
    result.data.resize(dataLength);
    for (size_t i = 0; i < dataLength; ++i)
        result.data[i] = static_cast<unsigned char>(0xC0 + i);
    return result;
}

GeneveLayout geneveLayout(const OuterLayout& outer, std::vector<GeneveOption> options,
                          uint16_t sourcePort, uint16_t destinationPort)
{
    GeneveLayout layout;
    layout.outer = outer;
    layout.options = std::move(options);
    layout.sourcePort = sourcePort;
    layout.destinationPort = destinationPort;
    return layout;
}
} // namespace NerlinTest

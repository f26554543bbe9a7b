/*
 * Copies frames into ring records and reads them back as plain byte vectors, either the captured
 * packet alone or nearly the whole record, so that a test can compare a record before and after
 * other code has handled it.
 */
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
} // namespace NerlinTest

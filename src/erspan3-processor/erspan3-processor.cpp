#include <nerlin/erspan3-processor.hpp>

namespace Nerlin
{
namespace
{
constexpr uint16_t GRE_PROTOCOL_ERSPAN3 = 0x22EB;
// Each optional GRE field (checksum and reserved, key, sequence number).
constexpr size_t GRE_OPTION_SIZE = 4;
constexpr uint8_t ERSPAN3_VERSION = 2;
constexpr uint8_t FRAME_TYPE_ETHERNET = 0;
constexpr uint8_t FRAME_TYPE_IP = 2;

/// Whether the mirrored frame at [`offset`, `end`) carries a VLAN tag of its
/// own: the EtherType behind its MAC addresses opens one.
bool isTaggedFrame(const unsigned char* packet, size_t offset, size_t end)
{
    if (end < offset + sizeof(MACHeader))
        return false;
    return IsVLANTagType(reinterpret_cast<const MACHeader*>(packet + offset)->getEtherType());
}
} // namespace

ERSPAN3Processor::ERSPAN3Processor(boost::asio::io_service& service, CommonBuffer& buffer,
                                   bool insertVLANTag, const BurstPolicy& policy)
    : RecordProcessor(service, buffer, policy), m_InsertVLANTag(insertVLANTag)
{
}

ERSPAN3Processor::~ERSPAN3Processor() = default;

bool ERSPAN3Processor::peel(PacketInfo* record) const
{
    size_t offset = 0;
    size_t end = 0;
    ProtocolType protocol;
    if (!getProtocolOffset(record, offset, protocol, end) || protocol != ProtocolType::GRE)
        return false;
    // Every header must lie inside the IP packet, which getProtocolOffset has
    // found inside the captured bytes.
    if (end < offset + sizeof(GREHeader))
        return false;
    const unsigned char* packet = GetPacket(record);
    const GREHeader* gre = reinterpret_cast<const GREHeader*>(packet + offset);
    // The protocol type alone says type III: senders carry the sequence
    // number or leave it out. Routing information has a length of its own
    // and ERSPAN senders never carry it.
    if (gre->getProtocolType() != GRE_PROTOCOL_ERSPAN3 || gre->isRoutingPresent())
        return false;
    offset += sizeof(GREHeader) +
              GRE_OPTION_SIZE * (static_cast<size_t>(gre->isCheksumPresent()) +
                                 gre->isKeyPresent() + gre->isSeqNumPresent());

    if (end < offset + sizeof(ERSPAN3Header))
        return false;
    const ERSPAN3Header* erspan = reinterpret_cast<const ERSPAN3Header*>(packet + offset);
    if (erspan->getVersion() != ERSPAN3_VERSION)
        return false;
    const uint8_t frameType = erspan->getFrameType();
    if (frameType != FRAME_TYPE_ETHERNET && frameType != FRAME_TYPE_IP)
        return false; // a marker or a frame type without a meaning here
    const uint8_t priority = erspan->getPriority();
    const uint16_t vlan = erspan->getVLAN();
    offset += sizeof(ERSPAN3Header);
    if (erspan->isSubheaderPresent()) {
        if (end < offset + ERSPAN3Header::getSubheaderSize())
            return false;
        offset += ERSPAN3Header::getSubheaderSize();
    }

    // Type III has no counterpart of type II's "tag preserved in frame":
    // the bits that held it carry the bad/short/oversized flags. Switches
    // send frames that kept their tag (the header's VLAN again), so the
    // frame itself says it: one with an 802.1Q or 802.1ad tag gets no
    // second one.
    if (frameType == FRAME_TYPE_ETHERNET) {
        const bool insertVLANTag = m_InsertVLANTag && !isTaggedFrame(packet, offset, end);
        return moveInnerFrame(record, offset, end, priority, vlan, insertVLANTag);
    }

    // An IP packet: its version nibble gives the EtherType.
    if (end <= offset)
        return false;
    EtherType etherType;
    switch (packet[offset] >> 4) {
    case 4: etherType = EtherType::IPv4; break;
    case 6: etherType = EtherType::IPv6; break;
    default: return false;
    }
    return moveInnerPacket(record, offset, end, etherType, priority, vlan, m_InsertVLANTag);
}

// The burst loop, with processImpl above inlined into it.
template class RecordProcessor<ERSPAN3Processor>;
} // namespace Nerlin

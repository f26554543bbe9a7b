#include <nerlin/erspan-processor.hpp>

namespace Nerlin
{
namespace
{
constexpr uint16_t GRE_PROTOCOL_ERSPAN = 0x88BE;
// Each optional GRE field (checksum and reserved, key, sequence number).
constexpr size_t GRE_OPTION_SIZE = 4;
// The ERSPAN encapsulation field value "tag preserved in frame": the
// mirrored frame still carries its own 802.1Q tag.
constexpr uint8_t ERSPAN_TAG_PRESERVED = 3;
} // namespace

ERSPANProcessor::ERSPANProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                                 bool insertVLANTag, const BurstPolicy& policy)
    : RecordProcessor(service, buffer, policy), m_InsertVLANTag(insertVLANTag)
{
}

ERSPANProcessor::~ERSPANProcessor() = default;

bool ERSPANProcessor::peel(PacketInfo* record) const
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
    if (gre->getProtocolType() != GRE_PROTOCOL_ERSPAN)
        return false;
    // Routing information has a length of its own; ERSPAN senders never
    // carry it.
    if (gre->isRoutingPresent())
        return false;
    offset += sizeof(GREHeader);

    // The optional fields (checksum, key, sequence number) follow when
    // their bits are set.
    offset += GRE_OPTION_SIZE * (static_cast<size_t>(gre->isCheksumPresent()) +
                                 gre->isKeyPresent() + gre->isSeqNumPresent());

    // Without a sequence number it is type I: no ERSPAN header, the mirrored
    // frame comes straight after the GRE header, and nothing tells its VLAN.
    if (!gre->isSeqNumPresent())
        return moveInnerFrame(record, offset, end, 0, 0, false);

    if (end < offset + sizeof(ERSPANHeader))
        return false;
    const ERSPANHeader* erspan = reinterpret_cast<const ERSPANHeader*>(packet + offset);
    const uint8_t priority = erspan->getPriority();
    const uint16_t vlan = erspan->getVLAN();
    // A frame that kept its own tag gets no second one.
    const bool insertVLANTag =
        m_InsertVLANTag && erspan->getEncapsulationType() != ERSPAN_TAG_PRESERVED;
    offset += sizeof(ERSPANHeader);

    return moveInnerFrame(record, offset, end, priority, vlan, insertVLANTag);
}

// The burst loop, with processImpl above inlined into it.
template class RecordProcessor<ERSPANProcessor>;
} // namespace Nerlin

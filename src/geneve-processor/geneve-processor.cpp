#include <nerlin/geneve-processor.hpp>

namespace Nerlin
{
namespace
{
constexpr uint16_t GENEVE_PROTOCOL_ETHERNET = 0x6558; // transparent Ethernet bridging
constexpr uint8_t GENEVE_VERSION = 0;
} // namespace

GeneveProcessor::GeneveProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                                 unsigned long port, const BurstPolicy& policy)
    : RecordProcessor(service, buffer, policy), m_Port(port)
{
}

GeneveProcessor::~GeneveProcessor() = default;

bool GeneveProcessor::peel(PacketInfo* record) const
{
    size_t offset = 0;
    size_t end = 0;
    if (!getUDPPayload(record, m_Port, offset, end))
        return false;
    const unsigned char* packet = GetPacket(record);

    if (end < offset + sizeof(GeneveHeader))
        return false;
    const GeneveHeader* geneve = reinterpret_cast<const GeneveHeader*>(packet + offset);
    if (geneve->getVersion() != GENEVE_VERSION)
        return false; // another layout
    // A receiver that does not understand a critical option must drop the
    // packet, and C is set exactly when an option is critical. No option is
    // understood here, so C alone decides; the options are never walked,
    // only skipped by their total length.
    if (geneve->isCritical())
        return false;
    // A control message of the tunnel's endpoints: its payload is not
    // traffic, and is never forwarded.
    if (geneve->isOAM())
        return false;
    const uint16_t payloadType = geneve->getProtocolType();
    offset += sizeof(GeneveHeader) + geneve->getOptionsLength();
    if (end < offset)
        return false; // the options end outside the packet

    if (payloadType == GENEVE_PROTOCOL_ETHERNET)
        return moveInnerFrame(record, offset, end, 0, 0, false);
    if (payloadType == static_cast<uint16_t>(EtherType::IPv4))
        return moveInnerPacket(record, offset, end, EtherType::IPv4, 0, 0, false);
    if (payloadType == static_cast<uint16_t>(EtherType::IPv6))
        return moveInnerPacket(record, offset, end, EtherType::IPv6, 0, 0, false);
    return false;
}

// The burst loop, with processImpl above inlined into it.
template class RecordProcessor<GeneveProcessor>;
} // namespace Nerlin

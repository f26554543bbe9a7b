#include <nerlin/hp-erm-processor.hpp>

namespace Nerlin
{

HPERMProcessor::HPERMProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                               unsigned long port, bool insertVLANTag, const BurstPolicy& policy)
    : RecordProcessor(service, buffer, policy), m_InsertVLANTag(insertVLANTag), m_Port(port)
{
}

HPERMProcessor::~HPERMProcessor() = default;

bool HPERMProcessor::peel(PacketInfo* record) const
{
    size_t offset = 0;
    size_t end = 0;
    if (record->getLinkType() != LinkTypeHPERMRaw) {
        if (!getUDPPayload(record, m_Port, offset, end))
            return false;
        if (end < offset + sizeof(HPERMHeader))
            return false;
    } else {
        // A received payload is the datagram's and nothing else. One shorter
        // than the HP ERM header holds no frame; it stays as it is.
        if (!getCapturedBytes(record, end) || end < sizeof(HPERMHeader))
            return false;
    }

    const HPERMHeader* erm = reinterpret_cast<const HPERMHeader*>(GetPacket(record) + offset);
    const uint8_t priority = erm->getPriority();
    const uint16_t vlan = erm->getVLAN();
    offset += sizeof(HPERMHeader);

    if (!moveInnerFrame(record, offset, end, priority, vlan, m_InsertVLANTag))
        return false;
    record->setLinkType(LinkTypeEthernet);
    return true;
}

// The burst loop, with processImpl above inlined into it.
template class RecordProcessor<HPERMProcessor>;
} // namespace Nerlin

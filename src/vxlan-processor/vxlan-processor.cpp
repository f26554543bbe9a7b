#include <nerlin/vxlan-processor.hpp>

namespace Nerlin
{
VXLANProcessor::VXLANProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                               unsigned long port, const BurstPolicy& policy)
    : RecordProcessor(service, buffer, policy), m_Port(port)
{
}

VXLANProcessor::~VXLANProcessor() = default;

bool VXLANProcessor::peel(PacketInfo* record) const
{
    size_t offset = 0;
    size_t end = 0;
    ProtocolType protocol;
    if (!getProtocolOffset(record, offset, protocol, end) || protocol != ProtocolType::UDP)
        return false;
    // Every header must lie inside the IP packet, which getProtocolOffset has
    // found inside the captured bytes.
    if (end < offset + sizeof(UDPHeader))
        return false;
    const unsigned char* packet = GetPacket(record);
    const UDPHeader* udp = reinterpret_cast<const UDPHeader*>(packet + offset);
    // Widened, so that a configured port above 65535 never matches.
    if (static_cast<size_t>(udp->getDestinationPort()) != m_Port &&
        static_cast<size_t>(udp->getSourcePort()) != m_Port)
        return false;
    // The datagram may end before the IP packet, never after it. A length
    // below the UDP header is none (0: a jumbogram, segmentation offload).
    const size_t datagram = udp->getLength();
    if (datagram >= sizeof(UDPHeader) && offset + datagram < end)
        end = offset + datagram;
    offset += sizeof(UDPHeader);

    if (end < offset + sizeof(VXLANHeader))
        return false;
    const VXLANHeader* vxlan = reinterpret_cast<const VXLANHeader*>(packet + offset);
    // Without the I flag the header carries no network identifier: not a
    // frame this format defines.
    if (!vxlan->isVNIValid())
        return false;
    offset += sizeof(VXLANHeader);

    return moveInnerFrame(record, offset, end, 0, 0, false);
}

// The burst loop, with processImpl above inlined into it.
template class RecordProcessor<VXLANProcessor>;
} // namespace Nerlin

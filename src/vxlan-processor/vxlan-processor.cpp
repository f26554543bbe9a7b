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
    if (!getUDPPayload(record, m_Port, offset, end))
        return false;
    const unsigned char* packet = GetPacket(record);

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

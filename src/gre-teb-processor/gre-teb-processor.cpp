#include <nerlin/gre-teb-processor.hpp>

namespace Nerlin
{
namespace
{
constexpr uint16_t GRE_PROTOCOL_TRANSPARENT_ETHERNET = 0x6558;
// Each optional GRE field (checksum and reserved, key, sequence number).
constexpr size_t GRE_OPTION_SIZE = 4;
} // namespace

GRETEBProcessor::GRETEBProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                                 const BurstPolicy& policy)
    : RecordProcessor(service, buffer, policy)
{
}

GRETEBProcessor::~GRETEBProcessor() = default;

bool GRETEBProcessor::peel(PacketInfo* record) const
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
    const GREHeader* gre = reinterpret_cast<const GREHeader*>(GetPacket(record) + offset);
    // Only version 0 has the layout below (version 1 is PPTP's, with fields
    // of its own); routing information would have to be walked.
    if (gre->getProtocolType() != GRE_PROTOCOL_TRANSPARENT_ETHERNET || gre->getVersion() != 0 ||
        gre->isRoutingPresent())
        return false;
    offset += sizeof(GREHeader) +
              GRE_OPTION_SIZE * (static_cast<size_t>(gre->isCheksumPresent()) +
                                 gre->isKeyPresent() + gre->isSeqNumPresent());

    // moveInnerFrame leaves the record as it is when no frame follows.
    return moveInnerFrame(record, offset, end, 0, 0, false);
}

// The burst loop, with processImpl above inlined into it.
template class RecordProcessor<GRETEBProcessor>;
} // namespace Nerlin

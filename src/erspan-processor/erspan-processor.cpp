#include <nerlin/erspan-processor.hpp>

namespace Nerlin
{
ERSPANProcessor::ERSPANProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                                 bool insertVLANTag, const BurstPolicy& policy)
    : TableProcessor(service, buffer, policy,
                     EncapsulationTable::of(ERSPANEncapsulation, insertVLANTag)),
      m_InsertVLANTag(insertVLANTag)
{
}

ERSPANProcessor::~ERSPANProcessor() = default;

// The burst loop, with processImpl inlined into it.
template class RecordProcessor<ERSPANProcessor>;
} // namespace Nerlin

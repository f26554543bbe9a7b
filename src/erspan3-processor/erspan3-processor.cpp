#include <nerlin/erspan3-processor.hpp>

namespace Nerlin
{
ERSPAN3Processor::ERSPAN3Processor(boost::asio::io_service& service, CommonBuffer& buffer,
                                   bool insertVLANTag, const BurstPolicy& policy)
    : TableProcessor(service, buffer, policy,
                     EncapsulationTable::of(ERSPAN3Encapsulation, insertVLANTag)),
      m_InsertVLANTag(insertVLANTag)
{
}

ERSPAN3Processor::~ERSPAN3Processor() = default;

// The burst loop, with processImpl inlined into it.
template class RecordProcessor<ERSPAN3Processor>;
} // namespace Nerlin

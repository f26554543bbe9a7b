#include <nerlin/geneve-processor.hpp>

namespace Nerlin
{
GeneveProcessor::GeneveProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                                 unsigned long port, const BurstPolicy& policy)
    : TableProcessor(service, buffer, policy,
                     EncapsulationTable::of(GeneveEncapsulation, port, false)),
      m_Port(port)
{
}

GeneveProcessor::~GeneveProcessor() = default;

// The burst loop, with processImpl inlined into it.
template class RecordProcessor<GeneveProcessor>;
} // namespace Nerlin

#include <nerlin/gre-teb-processor.hpp>

namespace Nerlin
{
GRETEBProcessor::GRETEBProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                                 const BurstPolicy& policy)
    : TableProcessor(service, buffer, policy,
                     EncapsulationTable::of(GRETEBEncapsulation, false))
{
}

GRETEBProcessor::~GRETEBProcessor() = default;

// The burst loop, with processImpl inlined into it.
template class RecordProcessor<GRETEBProcessor>;
} // namespace Nerlin

#include <nerlin/vxlan-processor.hpp>

namespace Nerlin
{
VXLANProcessor::VXLANProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                               unsigned long port, const BurstPolicy& policy)
    : TableProcessor(service, buffer, policy,
                     EncapsulationTable::of(VXLANEncapsulation, port, false)),
      m_Port(port)
{
}

VXLANProcessor::~VXLANProcessor() = default;

// The burst loop, with processImpl inlined into it.
template class RecordProcessor<VXLANProcessor>;
} // namespace Nerlin

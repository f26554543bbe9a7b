#include <nerlin/decapsulating-processor.hpp>

namespace Nerlin
{
Decapsulator::~Decapsulator() = default;

// An io_service cannot be copied, so the caller's must outlive this object.
DecapsulatingProcessor::DecapsulatingProcessor(boost::asio::io_service& service,
                                               CommonBuffer& buffer)
    : Processor(), m_IOService(service), m_Buffer(buffer)
{
}

DecapsulatingProcessor::~DecapsulatingProcessor() = default;

EncapsulationProcessor::~EncapsulationProcessor() = default;

// The burst loop, with processImpl inlined into it.
template class RecordProcessor<EncapsulationProcessor>;
} // namespace Nerlin

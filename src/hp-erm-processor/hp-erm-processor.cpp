/*
 * Builds the HP ERM decapsulating processor on the table-driven base: the caller's port and VLAN
 * tag choice go into the encapsulation table and are also kept as members.
 */
#include <nerlin/hp-erm-processor.hpp>

namespace Nerlin
{
HPERMProcessor::HPERMProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                               unsigned long port, bool insertVLANTag, const BurstPolicy& policy)
    : TableProcessor(service, buffer, policy,
                     EncapsulationTable::of(HPERMEncapsulation, port, insertVLANTag)),
      m_InsertVLANTag(insertVLANTag), m_Port(port)
{
}

HPERMProcessor::~HPERMProcessor() = default;

// The burst loop, with processImpl inlined into it.
template class RecordProcessor<HPERMProcessor>;
} // namespace Nerlin

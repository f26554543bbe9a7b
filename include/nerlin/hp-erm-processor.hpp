#ifndef NERLIN_HP_ERM_PROCESSOR_HPP
#define NERLIN_HP_ERM_PROCESSOR_HPP

#include <nerlin/decapsulating-processor.hpp>

namespace Nerlin
{
/// Turns HP ERM records back into the mirrored Ethernet frames, optionally
/// tagged with the HP ERM VLAN and priority: Ethernet records carrying a UDP
/// datagram to or from the configured port, and the raw HP ERM payloads of
/// the receiver (LinkTypeHPERMRaw). Decapsulated records become Ethernet
/// frames; every other record, raw IP among them, passes through unchanged.
class HPERMProcessor : public TableProcessor<HPERMProcessor, EncapsulationRows::readHPERM>
{
public:
    /// A port above 65535 never matches a captured datagram. The bursts run
    /// as `policy` says (BurstScheduler).
    HPERMProcessor(boost::asio::io_service& service, CommonBuffer& buffer, unsigned long port,
                   bool insertVLANTag, const BurstPolicy& policy = BurstPolicy());
    ~HPERMProcessor() override;

    /// Fixed at construction; any thread.
    bool isInsertVLANTag() const { return m_InsertVLANTag; }
    size_t getPort() const { return m_Port; }

private:
    const bool m_InsertVLANTag;
    const size_t m_Port;
};

// Instantiated with the per-record function, in hp-erm-processor.cpp.
extern template class RecordProcessor<HPERMProcessor>;
} // namespace Nerlin

#endif

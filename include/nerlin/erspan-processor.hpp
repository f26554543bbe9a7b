#ifndef NERLIN_ERSPAN_PROCESSOR_HPP
#define NERLIN_ERSPAN_PROCESSOR_HPP

#include <nerlin/decapsulating-processor.hpp>

namespace Nerlin
{
/// Turns Cisco ERSPAN type II records (Ethernet / IPv4 or IPv6 / GRE of
/// protocol type 0x88BE / ERSPAN / mirrored frame) back into the mirrored
/// Ethernet frames, optionally tagged with the ERSPAN VLAN and class of
/// service. Every other record passes through unchanged.
class ERSPANProcessor : public RecordProcessor<ERSPANProcessor>, public Decapsulator
{
public:
    /// The bursts run as `policy` says (BurstScheduler).
    ERSPANProcessor(boost::asio::io_service& service, CommonBuffer& buffer, bool insertVLANTag,
                    const BurstPolicy& policy = BurstPolicy());
    ~ERSPANProcessor() override;

    /// Rewrites the record in place if it is ERSPAN; see Decapsulator.
    bool peel(PacketInfo* record) const override;
    /// The per-record function of the burst loop: peel, whatever it finds.
    void processImpl(PacketInfo* record) { ERSPANProcessor::peel(record); }

    /// Fixed at construction; any thread.
    bool isInsertVLANTag() const { return m_InsertVLANTag; }

private:
    const bool m_InsertVLANTag;
};

// Instantiated with the per-record function, in erspan-processor.cpp.
extern template class RecordProcessor<ERSPANProcessor>;
} // namespace Nerlin

#endif

#ifndef NERLIN_ERSPAN_PROCESSOR_HPP
#define NERLIN_ERSPAN_PROCESSOR_HPP

#include <nerlin/decapsulating-processor.hpp>

namespace Nerlin
{
/// Turns Cisco ERSPAN records of types I and II (Ethernet / IPv4 or IPv6 /
/// GRE of protocol type 0x88BE / mirrored frame) back into the mirrored
/// Ethernet frames. The GRE sequence-number bit tells the types apart: type
/// II has it and an 8-byte ERSPAN header in front of the frame, whose VLAN
/// and class of service can be inserted as an 802.1Q tag; type I has neither
/// the bit nor the header, and its frame comes out as it is, untagged. Every
/// other record passes through unchanged.
class ERSPANProcessor : public TableProcessor<ERSPANProcessor, EncapsulationRows::readERSPAN>
{
public:
    /// The bursts run as `policy` says (BurstScheduler).
    ERSPANProcessor(boost::asio::io_service& service, CommonBuffer& buffer, bool insertVLANTag,
                    const BurstPolicy& policy = BurstPolicy());
    ~ERSPANProcessor() override;

    /// Fixed at construction; any thread.
    bool isInsertVLANTag() const { return m_InsertVLANTag; }

private:
    const bool m_InsertVLANTag;
};

// Instantiated with the per-record function, in erspan-processor.cpp.
extern template class RecordProcessor<ERSPANProcessor>;
} // namespace Nerlin

#endif

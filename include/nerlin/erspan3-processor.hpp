#ifndef NERLIN_ERSPAN3_PROCESSOR_HPP
#define NERLIN_ERSPAN3_PROCESSOR_HPP

#include <nerlin/decapsulating-processor.hpp>

namespace Nerlin
{
/// Turns Cisco ERSPAN type III records (Ethernet / IPv4 or IPv6 / GRE of
/// protocol type 0x22EB, with or without a sequence number / ERSPAN III
/// header [/ platform-specific subheader] / mirrored frame or packet) back
/// into the mirrored traffic, optionally tagged with the ERSPAN VLAN and
/// class of service; a mirrored frame that carries an 802.1Q or 802.1ad tag
/// of its own gets none. Frame type 0 is an Ethernet frame; frame type 2 is
/// an IP packet without a link layer, which gets a synthetic Ethernet header
/// (zero addresses, the EtherType of its IP version). Every other record,
/// other frame types and header versions among them, passes through
/// unchanged.
class ERSPAN3Processor : public TableProcessor<ERSPAN3Processor, EncapsulationRows::readERSPAN3>
{
public:
    /// The bursts run as `policy` says (BurstScheduler).
    ERSPAN3Processor(boost::asio::io_service& service, CommonBuffer& buffer, bool insertVLANTag,
                     const BurstPolicy& policy = BurstPolicy());
    ~ERSPAN3Processor() override;

    /// Fixed at construction; any thread.
    bool isInsertVLANTag() const { return m_InsertVLANTag; }

private:
    const bool m_InsertVLANTag;
};

// Instantiated with the per-record function, in erspan3-processor.cpp.
extern template class RecordProcessor<ERSPAN3Processor>;
} // namespace Nerlin

#endif

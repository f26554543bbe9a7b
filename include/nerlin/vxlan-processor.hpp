#ifndef NERLIN_VXLAN_PROCESSOR_HPP
#define NERLIN_VXLAN_PROCESSOR_HPP

#include <nerlin/decapsulating-processor.hpp>

#include <cstdint>

namespace Nerlin
{
/// Turns VXLAN records (Ethernet / IPv4 or IPv6 / UDP to or from the
/// configured port / VXLAN with the I flag / Ethernet frame) back into the
/// carried Ethernet frames. The format has no VLAN or priority of the frame,
/// so no tag is inserted. Every other record, a VXLAN header without the I
/// flag among them, passes through unchanged.
class VXLANProcessor : public TableProcessor<VXLANProcessor, EncapsulationRows::readVXLAN>
{
public:
    /// The port IANA assigned to VXLAN.
    static constexpr uint16_t DEFAULT_PORT = VXLAN_PORT;

    /// A port above 65535 never matches a captured datagram. The bursts run
    /// as `policy` says (BurstScheduler).
    VXLANProcessor(boost::asio::io_service& service, CommonBuffer& buffer, unsigned long port,
                   const BurstPolicy& policy = BurstPolicy());
    ~VXLANProcessor() override;

    /// Fixed at construction; any thread.
    size_t getPort() const { return m_Port; }

private:
    const size_t m_Port;
};

// Instantiated with the per-record function, in vxlan-processor.cpp.
extern template class RecordProcessor<VXLANProcessor>;
} // namespace Nerlin

#endif

#ifndef NERLIN_GENEVE_PROCESSOR_HPP
#define NERLIN_GENEVE_PROCESSOR_HPP

#include <nerlin/decapsulating-processor.hpp>

#include <cstdint>

namespace Nerlin
{
/// Turns Geneve records (Ethernet / IPv4 or IPv6 / UDP to or from the
/// configured port / Geneve base header and options / payload) back into
/// what they carry: an Ethernet frame (protocol type 0x6558) as it is, an
/// IPv4 or IPv6 packet behind a synthetic Ethernet header (zero addresses,
/// the IP version's EtherType), so that the record stays an Ethernet frame.
/// No tag is inserted: the format carries no VLAN of the payload. Records of
/// another version or protocol type, and those that announce a critical
/// option (the C flag: no option is known here), and control messages of
/// the tunnel's endpoints (the O flag), pass through unchanged.
class GeneveProcessor : public TableProcessor<GeneveProcessor, EncapsulationRows::readGeneve>
{
public:
    /// The port IANA assigned to Geneve.
    static constexpr uint16_t DEFAULT_PORT = GENEVE_PORT;

    /// A port above 65535 never matches a captured datagram. The bursts run
    /// as `policy` says (BurstScheduler).
    GeneveProcessor(boost::asio::io_service& service, CommonBuffer& buffer, unsigned long port,
                    const BurstPolicy& policy = BurstPolicy());
    ~GeneveProcessor() override;

    /// Fixed at construction; any thread.
    size_t getPort() const { return m_Port; }

private:
    const size_t m_Port;
};

// Instantiated with the per-record function, in geneve-processor.cpp.
extern template class RecordProcessor<GeneveProcessor>;
} // namespace Nerlin

#endif

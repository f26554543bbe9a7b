#ifndef NERLIN_GRE_TEB_PROCESSOR_HPP
#define NERLIN_GRE_TEB_PROCESSOR_HPP

#include <nerlin/decapsulating-processor.hpp>

namespace Nerlin
{
/// Turns GRE transparent Ethernet bridging records (Ethernet / IPv4 or IPv6
/// / GRE version 0 of protocol type 0x6558 / Ethernet frame), as Linux
/// gretap and switches' GRE mirroring send them, back into the carried
/// frames. The format carries no VLAN, so no tag is ever inserted. Every
/// other record, GRE with routing information among them, passes through
/// unchanged.
class GRETEBProcessor : public TableProcessor<GRETEBProcessor, EncapsulationRows::readGRETEB>
{
public:
    /// The bursts run as `policy` says (BurstScheduler).
    GRETEBProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                    const BurstPolicy& policy = BurstPolicy());
    ~GRETEBProcessor() override;
};

// Instantiated with the per-record function, in gre-teb-processor.cpp.
extern template class RecordProcessor<GRETEBProcessor>;
} // namespace Nerlin

#endif

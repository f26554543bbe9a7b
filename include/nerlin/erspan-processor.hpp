#ifndef NERLIN_ERSPAN_PROCESSOR_HPP
#define NERLIN_ERSPAN_PROCESSOR_HPP

#include <nerlin/decapsulating-processor.hpp>

namespace Nerlin
{
/// Turns Cisco ERSPAN type II records (Ethernet / IPv4 or IPv6 / GRE of
/// protocol type 0x88BE / ERSPAN / mirrored frame) back into the mirrored
/// Ethernet frames, optionally tagged with the ERSPAN VLAN and class of
/// service. Every other record passes through unchanged.
class ERSPANProcessor : public DecapsulatingProcessor
{
public:
    ERSPANProcessor(boost::asio::io_service& service, CommonBuffer& buffer, bool insertVLANTag);
    ~ERSPANProcessor() override;

    /// Posts the processing of the burst to the service and returns at once.
    /// May be called concurrently for different bursts.
    void notify(PacketInfo* first, size_t count) override;
    /// Decapsulates each record of the burst, then notifies the attached
    /// sink with the same burst. Runs on a thread of the service.
    void process(PacketInfo* first, size_t count);
    /// Examines one record and rewrites it in place if it is ERSPAN.
    void processImpl(PacketInfo* record);

    bool isInsertVLANTag() const { return m_InsertVLANTag; }

private:
    const bool m_InsertVLANTag;
};
} // namespace Nerlin

#endif

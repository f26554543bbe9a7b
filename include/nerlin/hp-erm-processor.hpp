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
class HPERMProcessor : public DecapsulatingProcessor
{
public:
    /// A port above 65535 never matches a captured datagram.
    HPERMProcessor(boost::asio::io_service& service, CommonBuffer& buffer, unsigned long port,
                   bool insertVLANTag);
    ~HPERMProcessor() override;

    /// Posts the processing of the burst to the service and returns at once.
    /// May be called concurrently for different bursts.
    void notify(PacketInfo* first, size_t count) override;
    /// Decapsulates each record of the burst, then notifies the attached
    /// sink with the same burst. Runs on a thread of the service.
    void process(PacketInfo* first, size_t count);
    /// Examines one record and rewrites it in place if it is HP ERM.
    void processImpl(PacketInfo* record);

    bool isInsertVLANTag() const { return m_InsertVLANTag; }
    size_t getPort() const { return m_Port; }

private:
    const bool m_InsertVLANTag;
    const size_t m_Port;
};
} // namespace Nerlin

#endif

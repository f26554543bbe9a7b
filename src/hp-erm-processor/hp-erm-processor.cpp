#include <nerlin/hp-erm-processor.hpp>

namespace Nerlin
{
namespace
{
constexpr int ETHERNET_LINK_TYPE = 1;
constexpr int HP_ERM_RAW_LINK_TYPE = 12;
} // namespace

HPERMProcessor::HPERMProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                               unsigned long port, bool insertVLANTag)
    : DecapsulatingProcessor(service, buffer), m_InsertVLANTag(insertVLANTag), m_Port(port)
{
}

HPERMProcessor::~HPERMProcessor() = default;

void HPERMProcessor::notify(PacketInfo* first, size_t count)
{
    postBurst(first, count, [](DecapsulatingProcessor& processor, PacketInfo* burst, size_t size) {
        static_cast<HPERMProcessor&>(processor).process(burst, size);
    });
}

void HPERMProcessor::process(PacketInfo* first, size_t count)
{
    processBurst(first, count, [this](PacketInfo* record) { processImpl(record); });
}

void HPERMProcessor::processImpl(PacketInfo* record)
{
    size_t offset = 0;
    if (record->getLinkType() != HP_ERM_RAW_LINK_TYPE) {
        ProtocolType protocol;
        if (!getProtocolOffset(record, offset, protocol) || protocol != ProtocolType::UDP)
            return;
        // getProtocolOffset has checked the captured length against the
        // allocation.
        const size_t captured = record->getPCAPHeader()->getCapturedLength();
        if (captured < offset + sizeof(UDPHeader))
            return;
        const UDPHeader* udp = reinterpret_cast<const UDPHeader*>(GetPacket(record) + offset);
        // Widened, so that a configured port above 65535 never matches.
        if (static_cast<size_t>(udp->getDestinationPort()) != m_Port &&
            static_cast<size_t>(udp->getSourcePort()) != m_Port)
            return;
        offset += sizeof(UDPHeader);
        if (captured < offset + sizeof(HPERMHeader))
            return;
    } else {
        size_t captured = 0;
        // A payload shorter than the HP ERM header holds no frame; it stays
        // as it is.
        if (!getCapturedBytes(record, captured) || captured < sizeof(HPERMHeader))
            return;
    }

    const HPERMHeader* erm = reinterpret_cast<const HPERMHeader*>(GetPacket(record) + offset);
    const uint8_t priority = erm->getPriority();
    const uint16_t vlan = erm->getVLAN();
    offset += sizeof(HPERMHeader);

    if (moveInnerFrame(record, offset, priority, vlan, m_InsertVLANTag))
        record->setLinkType(ETHERNET_LINK_TYPE);
}
} // namespace Nerlin

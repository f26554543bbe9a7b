#include <nerlin/decapsulation-chain.hpp>

#include <utility>

namespace Nerlin
{
DecapsulationChain::DecapsulationChain(boost::asio::io_service& service, CommonBuffer& buffer,
                                       Layers layers, const BurstPolicy& policy,
                                       Unpeeled unpeeled)
    : RecordProcessor(service, buffer, policy), m_Layers(std::move(layers)),
      m_Unpeeled(unpeeled), m_NotPeeled(0)
{
    for (const boost::shared_ptr<const Decapsulator>& layer : m_Layers) {
        if (const EncapsulationTable* table = layer->getTable())
            m_Table.add(*table);
        else
            m_Others.push_back(layer);
    }
}

DecapsulationChain::DecapsulationChain(boost::asio::io_service& service, CommonBuffer& buffer,
                                       const EncapsulationTable& table,
                                       const BurstPolicy& policy, Unpeeled unpeeled)
    : RecordProcessor(service, buffer, policy), m_Table(table), m_Unpeeled(unpeeled),
      m_NotPeeled(0)
{
}

DecapsulationChain::~DecapsulationChain() = default;

size_t DecapsulationChain::peelLayers(PacketInfo* record) const
{
    size_t layers = 0;
    while (layers < MAX_LAYERS) {
        // The table looks at the outermost headers only; a layer taken off
        // exposes the next one to it again.
        bool peeled = peelLayer(record, m_Table);
        for (size_t i = 0; !peeled && i < m_Others.size(); ++i)
            peeled = m_Others[i]->peel(record);
        if (!peeled)
            break;
        ++layers;
    }
    return layers;
}

void DecapsulationChain::filterOut(PacketInfo* record)
{
    // The sink's release helper passes it over without a write.
    record->setLinkType(LinkTypeFilteredOut);
    m_NotPeeled.fetch_add(1, std::memory_order_relaxed);
}

// The burst loop, with processImpl above inlined into it.
template class RecordProcessor<DecapsulationChain>;
} // namespace Nerlin

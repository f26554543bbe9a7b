#ifndef NERLIN_DECAPSULATION_CHAIN_HPP
#define NERLIN_DECAPSULATION_CHAIN_HPP

#include <nerlin/decapsulating-processor.hpp>

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <vector>

namespace Nerlin
{
/// Peels nested encapsulations off each record: while one of its
/// decapsulators takes a layer off, it tries them all again on what is
/// left, outermost layer first, at most MAX_LAYERS times. The decapsulators
/// are tried in the order given; one that leaves the record as it was
/// passes it to the next. A record that none of them matches passes through
/// unchanged.
class DecapsulationChain : public RecordProcessor<DecapsulationChain>, public Decapsulator
{
public:
    /// The most layers taken off one record: a record nested deeper keeps
    /// what is left after that many.
    static constexpr size_t MAX_LAYERS = 8;

    using Layers = std::vector<boost::shared_ptr<const Decapsulator>>;

    /// The decapsulators must not be null. The bursts run as `policy` says
    /// (BurstScheduler).
    DecapsulationChain(boost::asio::io_service& service, CommonBuffer& buffer, Layers layers,
                       const BurstPolicy& policy = BurstPolicy());
    ~DecapsulationChain() override;

    /// Takes off as many layers as it can; true when it took off at least
    /// one. See Decapsulator.
    bool peel(PacketInfo* record) const override { return peelLayers(record) != 0; }
    /// The number of layers it took off the record. Any thread; it touches
    /// that record only.
    size_t peelLayers(PacketInfo* record) const;
    /// The per-record function of the burst loop.
    void processImpl(PacketInfo* record) { peelLayers(record); }

    /// Fixed at construction; any thread.
    const Layers& getLayers() const { return m_Layers; }

private:
    const Layers m_Layers;
};

// Instantiated with the per-record function, in decapsulation-chain.cpp.
extern template class RecordProcessor<DecapsulationChain>;
} // namespace Nerlin

#endif

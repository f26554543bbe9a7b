#ifndef NERLIN_DECAPSULATION_CHAIN_HPP
#define NERLIN_DECAPSULATION_CHAIN_HPP

#include <nerlin/decapsulating-processor.hpp>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <vector>

namespace Nerlin
{
/// Peels nested encapsulations off each record, outermost layer first, at
/// most MAX_LAYERS times. Each layer is found in one table of the rows of
/// every decapsulator that has them (Decapsulator::getTable), with one walk
/// of the outer headers: behind GRE by protocol type, behind UDP by port,
/// the rows of one port in the order of the decapsulators. Decapsulators
/// without rows (a plug-in's) are asked in turn, in their order, for a
/// layer the table does not find. A record that none of them matches passes
/// through unchanged, or, where every record is to be a mirrored frame (the
/// receivers), is marked filtered out (LinkTypeFilteredOut) and counted,
/// as is one left shorter than an Ethernet header.
class DecapsulationChain : public RecordProcessor<DecapsulationChain>, public Decapsulator
{
public:
    /// The most layers taken off one record: a record nested deeper keeps
    /// what is left after that many.
    static constexpr size_t MAX_LAYERS = 8;

    using Layers = std::vector<boost::shared_ptr<const Decapsulator>>;

    /// What the burst loop does with a record that no layer came off.
    enum class Unpeeled
    {
        Pass,      ///< hands it on unchanged
        FilterOut, ///< marks it filtered out: no sink writes it; counted
    };

    /// The decapsulators must not be null. The bursts run as `policy` says
    /// (BurstScheduler).
    DecapsulationChain(boost::asio::io_service& service, CommonBuffer& buffer, Layers layers,
                       const BurstPolicy& policy = BurstPolicy(),
                       Unpeeled unpeeled = Unpeeled::Pass);
    /// A chain of the rows of `table` alone.
    DecapsulationChain(boost::asio::io_service& service, CommonBuffer& buffer,
                       const EncapsulationTable& table, const BurstPolicy& policy = BurstPolicy(),
                       Unpeeled unpeeled = Unpeeled::Pass);
    ~DecapsulationChain() override;

    /// Takes off as many layers as it can; true when it took off at least
    /// one. See Decapsulator.
    bool peel(PacketInfo* record) const override { return peelLayers(record) != 0; }
    /// Its rows, when every layer it peels is one of them; see Decapsulator.
    const EncapsulationTable* getTable() const override
    {
        return m_Others.empty() ? &m_Table : nullptr;
    }
    /// The number of layers it took off the record. Any thread; it touches
    /// that record only.
    size_t peelLayers(PacketInfo* record) const;
    /// The per-record function of the burst loop.
    void processImpl(PacketInfo* record)
    {
        const size_t layers = peelLayers(record);
        // A layer that left less than an Ethernet header left no frame.
        if (m_Unpeeled == Unpeeled::FilterOut &&
            (layers == 0 || record->getPCAPHeader()->getCapturedLength() < sizeof(MACHeader)))
            filterOut(record);
    }

    /// Fixed at construction; any thread. The decapsulators given, and the
    /// one table of their rows.
    const Layers& getLayers() const { return m_Layers; }
    const EncapsulationTable& getEncapsulations() const { return m_Table; }
    Unpeeled getUnpeeled() const { return m_Unpeeled; }
    /// The records marked filtered out because no layer came off, or what
    /// was left is shorter than an Ethernet header (always 0
    /// with Unpeeled::Pass). Any thread; final once the bursts have run.
    size_t getRecordsNotPeeled() const { return m_NotPeeled.load(std::memory_order_relaxed); }

private:
    /// Marks and counts a record that is no mirrored frame.
    void filterOut(PacketInfo* record);

    const Layers m_Layers;
    EncapsulationTable m_Table;
    /// The decapsulators without rows, asked in turn.
    Layers m_Others;
    const Unpeeled m_Unpeeled;
    // Bursts may run on several threads at once: an atomic add, relaxed (the
    // mark of the burst publishes the link type; the count is read after the
    // threads are joined). Only records that do not decapsulate pay for it.
    std::atomic<size_t> m_NotPeeled;
};

// Instantiated with the per-record function, in decapsulation-chain.cpp.
extern template class RecordProcessor<DecapsulationChain>;
} // namespace Nerlin

#endif

#ifndef NERLIN_FILTER_PROCESSOR_HPP
#define NERLIN_FILTER_PROCESSOR_HPP

#include <nerlin/decapsulating-processor.hpp>

#include <memory>
#include <string>

namespace Nerlin
{
/// Keeps the records that match a BPF filter expression (pcap-filter
/// syntax, compiled by libpcap for Ethernet) and marks every other one with
/// the link type LinkTypeFilteredOut: the stage behind all processors that
/// --inner-filter adds, so that the filter sees the decapsulated frames. The
/// marked records are released by the sink's release helper without a
/// write, and counted there (DataSink::getPacketsFilteredOut); the record
/// layout stays as plug-ins know it, and no sink needs to know about the
/// filter. A record that is not an Ethernet frame (a raw HP ERM payload that
/// did not decapsulate, a raw IP packet) never matches.
///
/// It rewrites nothing but the link type of the records it does not keep,
/// so it must be the last stage in front of the sink.
class FilterProcessor : public RecordProcessor<FilterProcessor>
{
public:
    /// Compiles `expression` for Ethernet frames of up to `snapshot` bytes.
    /// Throws Exception with libpcap's reason when it does not compile. The
    /// bursts run as `policy` says (BurstScheduler).
    FilterProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                    const std::string& expression, int snapshot,
                    const BurstPolicy& policy = BurstPolicy());
    ~FilterProcessor() override;

    /// Throws as the constructor does when `expression` does not compile;
    /// builds nothing. For the checks made before any output exists.
    static void checkExpression(const std::string& expression, int snapshot);

    /// Whether the record is an Ethernet frame that the filter accepts. Any
    /// thread, concurrently for any records; it reads that record only.
    bool matches(const PacketInfo* record) const;
    /// The per-record function of the burst loop: marks a record that does
    /// not match.
    void processImpl(PacketInfo* record)
    {
        if (!FilterProcessor::matches(record))
            record->setLinkType(LinkTypeFilteredOut);
    }

    /// Fixed at construction; any thread.
    const std::string& getExpression() const { return m_Expression; }

private:
    /// libpcap's compiled program, kept out of this header.
    class Program;

    const std::string m_Expression;
    const std::unique_ptr<const Program> m_Program;
};

// Instantiated with the per-record function, in filter-processor.cpp.
extern template class RecordProcessor<FilterProcessor>;
} // namespace Nerlin

#endif

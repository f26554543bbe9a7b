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
    /// libpcap's compiled program for Ethernet frames, kept out of this
    /// header. Immutable once compiled: any number of processors and
    /// threads may run one.
    class Program;

    /// Compiles `expression` for Ethernet frames of up to `snapshot` bytes
    /// (0: libpcap's largest). Throws Exception with libpcap's reason when
    /// it does not compile. Whether a frame matches does not depend on the
    /// snapshot length, so a program compiled before the source is open
    /// serves its processor: a long expression is compiled once.
    static std::shared_ptr<const Program> compile(const std::string& expression, int snapshot);

    /// Runs `program` (from compile). The bursts run as `policy` says
    /// (BurstScheduler).
    FilterProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                    std::shared_ptr<const Program> program,
                    const BurstPolicy& policy = BurstPolicy());
    /// Compiles `expression` as compile() does and runs it.
    FilterProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                    const std::string& expression, int snapshot,
                    const BurstPolicy& policy = BurstPolicy());
    ~FilterProcessor() override;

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
    const std::string& getExpression() const;

private:
    const std::shared_ptr<const Program> m_Program;
};

// Instantiated with the per-record function, in filter-processor.cpp.
extern template class RecordProcessor<FilterProcessor>;
} // namespace Nerlin

#endif

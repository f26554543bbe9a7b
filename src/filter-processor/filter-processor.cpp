#include <nerlin/exception.hpp>
#include <nerlin/filter-processor.hpp>
#include <nerlin/link-types.hpp>

#include <pcap/pcap.h>

#include <memory>
#include <utility>

namespace Nerlin
{
/// A filter program compiled for Ethernet. libpcap needs a handle to
/// compile; a dead one of link type Ethernet stands for the decapsulated
/// frames, whatever the input's link type. The handle is closed once the
/// program exists: running it needs the program alone.
class FilterProcessor::Program
{
public:
    Program(const std::string& expression, int snapshot) : m_Expression(expression), m_Program{}
    {
        std::unique_ptr<pcap_t, void (*)(pcap_t*)> handle(
            // libpcap refuses to compile for a snapshot length of 0 ("rejects
            // all packets"); a source that names none gets libpcap's largest.
            pcap_open_dead(DLT_EN10MB,
                           snapshot > 0 ? snapshot : static_cast<int>(MaximumSnaplen)),
            pcap_close);
        if (!handle)
            NERLIN_THROW("could not parse inner filter \"" << expression
                                                           << "\": out of memory");
        // Optimised, as tcpdump compiles it; the netmask is unknown for
        // mirrored traffic, and 0 is what tcpdump gives for a file: "ip
        // broadcast" matches the all-ones and all-zeros addresses only.
        if (pcap_compile(handle.get(), &m_Program, expression.c_str(), 1, 0) < 0)
            NERLIN_THROW("could not parse inner filter \"" << expression
                                                           << "\": " << pcap_geterr(handle.get()));
    }
    ~Program() { pcap_freecode(&m_Program); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    /// pcap_offline_filter runs the program over the bytes with a scratch
    /// memory of its own on the stack: any number of threads at once.
    bool matches(const pcap_pkthdr& header, const unsigned char* packet) const
    {
        return pcap_offline_filter(&m_Program, &header, packet) != 0;
    }

    const std::string& getExpression() const { return m_Expression; }

private:
    const std::string m_Expression;
    bpf_program m_Program;
};

std::shared_ptr<const FilterProcessor::Program>
FilterProcessor::compile(const std::string& expression, int snapshot)
{
    return std::make_shared<const Program>(expression, snapshot);
}

FilterProcessor::FilterProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                                 std::shared_ptr<const Program> program,
                                 const BurstPolicy& policy)
    : RecordProcessor(service, buffer, policy), m_Program(std::move(program))
{
}

FilterProcessor::FilterProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                                 const std::string& expression, int snapshot,
                                 const BurstPolicy& policy)
    : FilterProcessor(service, buffer, compile(expression, snapshot), policy)
{
}

FilterProcessor::~FilterProcessor() = default;

const std::string& FilterProcessor::getExpression() const
{
    return m_Program->getExpression();
}

bool FilterProcessor::matches(const PacketInfo* record) const
{
    size_t captured = 0;
    if (record->getLinkType() != LinkTypeEthernet || !getCapturedBytes(record, captured))
        return false;
    // The program bounds its loads by the captured length; the original one
    // is what `len`, `less` and `greater` compare, as in a capture file.
    const PCAPPacketHeader* recorded = record->getPCAPHeader();
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(recorded->getTimestamp().getSeconds());
    // The fraction in the capture's precision: a filter never reads it.
    header.ts.tv_usec = static_cast<suseconds_t>(recorded->getTimestamp().getFraction());
    header.caplen = static_cast<bpf_u_int32>(captured);
    header.len = recorded->getOriginalLength();
    return m_Program->matches(header, GetPacket(record));
}

// The burst loop, with processImpl above inlined into it.
template class RecordProcessor<FilterProcessor>;
} // namespace Nerlin

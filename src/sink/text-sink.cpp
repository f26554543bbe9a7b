#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/packet-headers.hpp>
#include <nerlin/text-sink.hpp>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>

namespace Nerlin
{
namespace
{
const char* reason(int error)
{
    return error != 0 ? std::strerror(error) : "unknown error";
}

/// Keeps the caller's number base, case and fill on a shared stream such as
/// standard output: the MAC text form leaves it in upper-case hexadecimal,
/// which would otherwise leak into whatever is printed there later.
class StreamFormatRAII
{
public:
    explicit StreamFormatRAII(std::ostream& out)
        : m_Out(out), m_Flags(out.flags()), m_Fill(out.fill())
    {
    }
    ~StreamFormatRAII()
    {
        m_Out.flags(m_Flags);
        m_Out.fill(m_Fill);
    }
    StreamFormatRAII(const StreamFormatRAII&) = delete;
    StreamFormatRAII& operator=(const StreamFormatRAII&) = delete;

private:
    std::ostream& m_Out;
    std::ios_base::fmtflags m_Flags;
    char m_Fill;
};

/// "HH:MM:SS.uuuuuu " and, for an Ethernet frame, "SRC -> DST"; flushed.
void writeLine(std::ostream& out, PacketInfo* record)
{
    const PCAPPacketHeader* header = record->getPCAPHeader();
    const Time timestamp = header->getTimestamp();
    const std::time_t seconds = static_cast<std::time_t>(timestamp.getSeconds());
    std::tm local{};
    localtime_r(&seconds, &local);

    out << std::dec << std::setfill('0') << std::setw(2) << local.tm_hour << ':' << std::setw(2)
        << local.tm_min << ':' << std::setw(2) << local.tm_sec << '.' << std::setw(6)
        << timestamp.getMicroseconds() << ' ';
    // A frame cut shorter than an Ethernet header by the snapshot length has
    // no addresses to show; reading them would run past the record.
    if (record->getLinkType() == LinkTypeEthernet &&
        header->getCapturedLength() >= sizeof(MACHeader)) {
        const MACHeader* frame = reinterpret_cast<const MACHeader*>(GetPacket(record));
        out << frame->getSMacAddress() << " -> " << frame->getDMacAddress();
    }
    out << std::endl;
}
} // namespace

TextSink::TextSink(boost::asio::io_service& service, DataSource& source,
                   const std::string& outputName)
    : DataSink(service, source), m_OutputName(outputName)
{
}

TextSink::~TextSink() = default;

void TextSink::writeInfo(std::ostream& out, PacketInfo* first, size_t count)
{
    // The claimed record and the rest of the burst are written by the
    // posted call, in buffer order, and released together.
    if (PacketInfo* record = m_Source.getBuffer().markProcessed(first, count))
        boost::asio::post(m_Service,
                          [this, &out, record, count] { writeInfoImpl(out, record, count); });
}

void TextSink::writeInfoImpl(std::ostream& out, PacketInfo* first, size_t count)
{
    CommonBuffer& buffer = m_Source.getBuffer();
    size_t total = 0;
    // Standard output is shared with the report lines, whose failure (a
    // reader gone) nobody looks at: start from a clean state so that a
    // failure here is seen by this sink's own write, with its reason.
    out.clear();
    {
        // Restored before the release below: from then on another thread
        // may own the head and write to the same stream.
        StreamFormatRAII format(out);
        PacketInfo* record = first;
        for (size_t i = 0; i < count; ++i) {
            errno = 0;
            writeLine(out, record);
            if (!out) {
                // The claimed records stay unreleased: nothing else of this
                // sink is written after its output has failed.
                const int error = errno;
                NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
            }
            total += record->getAllocatedSize();
            record = buffer.next(record);
        }
    }
    addProcessed(count);
    buffer.popSequence(total);

    // popSequence (under the buffer lock) is ordered before this seq_cst
    // claim; a marker that missed us as head sees the new head after it.
    if (PacketInfo* head = buffer.claimHead())
        boost::asio::post(m_Service, [this, &out, head] { writeInfoImpl(out, head, 1); });
}

void TextSink::flushStream(std::ostream& out)
{
    errno = 0;
    out.flush();
    if (!out) {
        const int error = errno;
        NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
    }
}

ConsoleSink::ConsoleSink(boost::asio::io_service& service, DataSource& source)
    : TextSink(service, source, "standard output")
{
}

ConsoleSink::~ConsoleSink() = default;

void ConsoleSink::notify(PacketInfo* first, size_t count)
{
    writeInfo(std::cout, first, count);
}

void ConsoleSink::flush()
{
    flushStream(std::cout);
}

TextFileSink::TextFileSink(boost::asio::io_service& service, DataSource& source,
                           const std::string& path)
    : TextSink(service, source, path)
{
    errno = 0;
    m_File.open(path, std::ios_base::out);
    if (!m_File.is_open()) {
        const int error = errno;
        NERLIN_THROW("could not open output file " << path << ": " << reason(error));
    }
}

TextFileSink::~TextFileSink() = default;

void TextFileSink::notify(PacketInfo* first, size_t count)
{
    writeInfo(m_File, first, count);
}

void TextFileSink::flush()
{
    flushStream(m_File);
}
} // namespace Nerlin

#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/packet-headers.hpp>
#include <nerlin/text-sink.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>

namespace Nerlin
{
namespace
{
const char* reason(int error)
{
    return error != 0 ? std::strerror(error) : "unknown error";
}

/// Writes `value` in decimal with at least `width` digits, "0"-filled;
/// returns the end.
char* writeDecimal(char* out, unsigned long value, int width)
{
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < width)
        digits[count++] = '0';
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

/// The MAC text form: two upper-case hexadecimal digits a byte, joined by
/// ":".
char* writeMAC(char* out, const mac_t& address)
{
    static const char HEX[] = "0123456789ABCDEF";
    for (size_t i = 0; i < address.size(); ++i) {
        if (i != 0)
            *out++ = ':';
        *out++ = HEX[address[i] >> 4];
        *out++ = HEX[address[i] & 0xF];
    }
    return out;
}

/// The lines of one run, each "HH:MM:SS.uuuuuu " and, for an
/// Ethernet frame, "SRC -> DST", formatted here and handed to the stream as
/// one piece; the stream's own format settings are neither used nor
/// changed (standard output carries the statistics afterwards). The lines
/// are flushed together at the end of the run, before its records are
/// released. Used by the holder of the buffer's head only.
class LineOutput
{
public:
    /// `fractionDigits`: 6 for a microsecond capture, 9 for nanoseconds.
    LineOutput(std::ostream& out, const std::string& outputName, int fractionDigits)
        : m_Out(out), m_OutputName(outputName), m_FractionDigits(fractionDigits),
          m_HaveTime(false), m_Seconds(0), m_Local{}
    {
    }

    void add(const PacketInfo* record)
    {
        // Time of day, the longest fraction (nanoseconds), two addresses of
        // 17 characters, the arrow and the line end fit.
        char line[80];
        char* end = line;
        const PCAPPacketHeader* header = record->getPCAPHeader();
        const Time timestamp = header->getTimestamp();
        const std::tm& local = localTime(timestamp.getSeconds());
        end = writeDecimal(end, static_cast<unsigned long>(local.tm_hour), 2);
        *end++ = ':';
        end = writeDecimal(end, static_cast<unsigned long>(local.tm_min), 2);
        *end++ = ':';
        end = writeDecimal(end, static_cast<unsigned long>(local.tm_sec), 2);
        *end++ = '.';
        end = writeDecimal(end, timestamp.getFraction(), m_FractionDigits);
        *end++ = ' ';
        // A frame cut shorter than an Ethernet header by the snapshot length
        // has no addresses to show; reading them would run past the record.
        if (record->getLinkType() == LinkTypeEthernet &&
            header->getCapturedLength() >= sizeof(MACHeader)) {
            const MACHeader* frame =
                reinterpret_cast<const MACHeader*>(GetPacket(const_cast<PacketInfo*>(record)));
            end = writeMAC(end, frame->getSMacAddress());
            std::memcpy(end, " -> ", 4);
            end += 4;
            end = writeMAC(end, frame->getDMacAddress());
        }
        *end++ = '\n';

        errno = 0;
        m_Out.write(line, end - line);
        check();
    }

    void finish()
    {
        errno = 0;
        m_Out.flush();
        check();
    }

private:
    /// The local time of `seconds`; consecutive records mostly share their
    /// second, which is broken down once.
    const std::tm& localTime(uint32_t seconds)
    {
        if (!m_HaveTime || seconds != m_Seconds) {
            const std::time_t wide = static_cast<std::time_t>(seconds);
            localtime_r(&wide, &m_Local);
            m_Seconds = seconds;
            m_HaveTime = true;
        }
        return m_Local;
    }

    void check()
    {
        if (!m_Out) {
            // The claimed records stay unreleased: nothing else of this sink
            // is written after its output has failed.
            const int error = errno;
            NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
        }
    }

    std::ostream& m_Out;
    const std::string& m_OutputName;
    const int m_FractionDigits;
    bool m_HaveTime;
    uint32_t m_Seconds;
    std::tm m_Local;
};
} // namespace

TextSink::TextSink(boost::asio::io_service& service, DataSource& source,
                   const std::string& outputName, SinkScheduling scheduling)
    : DataSink(service, source, scheduling), m_OutputName(outputName)
{
}

TextSink::~TextSink() = default;

DataSink::RunWriter TextSink::lineWriter(std::ostream& out)
{
    return [this, &out](PacketInfo* first, size_t count) {
        // Standard output is shared with the report lines, whose failure (a
        // reader gone) nobody looks at: start from a clean state so that a
        // failure here is seen by this sink's own write, with its reason.
        out.clear();
        // As tcpdump shows them: as many digits as the capture's precision.
        LineOutput output(out, m_OutputName,
                          m_Source.getTimestampPrecision() == TimestampPrecision::Nanoseconds
                              ? 9
                              : 6);
        forEachRecord(first, count, [&output](const PacketInfo* record) { output.add(record); });
        output.finish();
        return count;
    };
}

void TextSink::writeInfo(std::ostream& out, PacketInfo* first, size_t count)
{
    releaseBurst(first, count, lineWriter(out));
}

void TextSink::writeInfoImpl(std::ostream& out, PacketInfo* first, size_t count)
{
    releaseRuns(first, count, lineWriter(out));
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

ConsoleSink::ConsoleSink(boost::asio::io_service& service, DataSource& source,
                         SinkScheduling scheduling)
    : TextSink(service, source, "standard output", scheduling)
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
                           const std::string& path, SinkScheduling scheduling)
    : TextSink(service, source, path, scheduling)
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

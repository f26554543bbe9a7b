#include <nerlin/exception.hpp>
#include <nerlin/file-descriptor.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/packet-headers.hpp>
#include <nerlin/text-sink.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>

#include <ext/stdio_filebuf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

size_t ConsoleSink::writeRun(PacketInfo* first, size_t count)
{
    return lineWriter(std::cout)(first, count);
}

void ConsoleSink::flush()
{
    flushStream(std::cout);
}

TextFileSink::TextFileSink(boost::asio::io_service& service, DataSource& source,
                           const std::string& path, SinkScheduling scheduling)
    : TextSink(service, source, path, scheduling)
{
    // Opened without truncating: see commitOutput.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.isOpen() && errno == ENOENT) {
        file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        m_Created = file.isOpen();
        if (!file.isOpen() && errno == EEXIST)
            file.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    }
    if (!file.isOpen()) {
        const int error = errno;
        NERLIN_THROW("could not open output file " << path << ": " << reason(error));
    }
    m_Descriptor = file.get();
    m_Buffer.reset(new __gnu_cxx::stdio_filebuf<char>(file.release(), std::ios_base::out));
    m_File.rdbuf(m_Buffer.get());
}

TextFileSink::~TextFileSink()
{
    // The run never started: a file created for it is not left behind.
    if (!committed() && m_Created)
        ::unlink(m_OutputName.c_str());
}

void TextFileSink::commitOutput()
{
    struct stat status;
    if (::fstat(m_Descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0)
        return;
    if (::ftruncate(m_Descriptor, 0) != 0) {
        const int error = errno;
        NERLIN_THROW("could not truncate output file " << m_OutputName << ": " << reason(error));
    }
}

void TextFileSink::notify(PacketInfo* first, size_t count)
{
    commit();
    writeInfo(m_File, first, count);
}

size_t TextFileSink::writeRun(PacketInfo* first, size_t count)
{
    return lineWriter(m_File)(first, count);
}

void TextFileSink::flush()
{
    commit();
    flushStream(m_File);
}
} // namespace Nerlin

#include "savefile-reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <poll.h>
#include <unistd.h>

namespace Nerlin
{
namespace
{
constexpr uint32_t MAGIC_MICROSECONDS = PCAPFileHeader::MAGIC;
constexpr uint32_t MAGIC_NANOSECONDS = PCAPFileHeader::MAGIC_NANOSECONDS;

uint32_t load32(const unsigned char* bytes, bool swapped)
{
    return CaptureFileField<uint32_t>(bytes, swapped);
}

uint16_t load16(const unsigned char* bytes, bool swapped)
{
    return CaptureFileField<uint16_t>(bytes, swapped);
}

bool isSwapped(const unsigned char* header)
{
    const uint32_t magic = load32(header, false);
    return magic == PCAPFileHeader::MAGIC_SWAPPED ||
           magic == PCAPFileHeader::MAGIC_NANOSECONDS_SWAPPED;
}

std::string format(const char* text, unsigned long first, unsigned long second)
{
    char message[PCAP_ERRBUF_SIZE];
    std::snprintf(message, sizeof(message), text, first, second);
    return message;
}
} // namespace

ssize_t ReadCaptureInput(int fd, int stopEvent, void* buffer, size_t size, int timeout)
{
    if (stopEvent < 0)
        return ::read(fd, buffer, size);
    for (;;) {
        pollfd events[2] = {{fd, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        // An interruption is reported as it is (EINTR): the only signals
        // with a handler are SIGINT and SIGTERM, and the capture takes an
        // interrupted read as the end of its input. Waiting on would hang
        // when this thread is the one that runs the service, which must
        // get to the signal's handler.
        const int ready = poll(events, 2, timeout);
        if (ready < 0)
            return -1;
        if (ready == 0) {
            errno = EAGAIN; // nothing came in time
            return -1;
        }
        // Data that is there already is still taken after a stop: it was
        // sent before the stop, and the capture looks at its stop flag
        // after every burst anyway.
        if (events[0].revents != 0)
            return ::read(fd, buffer, size);
        if (events[1].revents & POLLIN)
            return 0; // stopped: the end of the input
    }
}

bool SavefileReader::takes(const unsigned char* header)
{
    const bool swapped = isSwapped(header);
    const uint32_t magic = load32(header, swapped);
    return (magic == MAGIC_MICROSECONDS || magic == MAGIC_NANOSECONDS) &&
           load16(header + 4, swapped) == PCAPFileHeader::VERSION_MAJOR &&
           load16(header + 6, swapped) == PCAPFileHeader::VERSION_MINOR &&
           load32(header + 20, swapped) == static_cast<uint32_t>(LinkTypeEthernet);
}

bool SavefileReader::isNanosecondFile(const unsigned char* header)
{
    return load32(header, isSwapped(header)) == MAGIC_NANOSECONDS;
}

SavefileReader::SavefileReader(FileDescriptor fd, int stopEvent, const unsigned char* header,
                               int snapshot, int precision)
    : m_File(std::move(fd)), m_StopEvent(stopEvent), m_Swapped(isSwapped(header)),
      m_Scale(isNanosecondFile(header) == (precision == PCAP_TSTAMP_PRECISION_NANO)
                  ? Scale::None
                  : isNanosecondFile(header) ? Scale::Down : Scale::Up),
      m_Rescaled(m_Scale != Scale::None),
      m_Snapshot(static_cast<uint32_t>(snapshot)), m_Interrupted(false), m_WaitLimit(-1),
      m_EndedInRecord(false), m_Block(new unsigned char[BLOCK_SIZE]),
      m_Begin(0), m_End(0)
{
}

SavefileReader::~SavefileReader() = default;

SavefileReader::Fill SavefileReader::fill(size_t size)
{
    if (m_End - m_Begin >= size)
        return Fill::Done;
    // The rest goes to the start of the block, so that reads reuse the same
    // few cache-warm kilobytes: less than one record is moved.
    std::memmove(m_Block.get(), m_Block.get() + m_Begin, m_End - m_Begin);
    m_End -= m_Begin;
    m_Begin = 0;
    while (m_End < size) {
        const size_t wanted = std::max(READ_SIZE, size - m_End);
        const ssize_t got =
            ReadCaptureInput(m_File.get(), m_StopEvent, m_Block.get() + m_End,
                             std::min(wanted, BLOCK_SIZE - m_End), m_Interrupted ? 0 : m_WaitLimit);
        if (got == 0)
            return Fill::End;
        if (got < 0) {
            if (errno == EAGAIN)
                return m_Interrupted ? Fill::End : Fill::Later;
            if (errno == EINTR) {
                // The records that were sent before the signal are still
                // taken; waiting for more could hang this thread.
                m_Interrupted = true;
                continue;
            }
            const int error = errno;
            m_Error = std::string("error reading dump file: ") + std::strerror(error);
            return Fill::Failed;
        }
        m_End += static_cast<size_t>(got);
    }
    return Fill::Done;
}

SavefileReader::Result SavefileReader::readNext(pcap_pkthdr& header, const u_char*& data)
{
    switch (fill(RECORD_HEADER_SIZE)) {
    case Fill::Done:
        break;
    case Fill::End:
        if (m_End == m_Begin)
            return Result::End;
        m_EndedInRecord = true;
        m_Error = format("truncated dump file; tried to read %lu header bytes, only got %lu",
                         RECORD_HEADER_SIZE, m_End - m_Begin);
        return Result::Failed;
    case Fill::Failed:
        return Result::Failed;
    case Fill::Later:
        return Result::Later;
    }
    const uint32_t captured = field32(m_Block.get() + m_Begin + 8);

    if (captured > MAXIMUM_SNAPLEN) {
        // A damaged or made-up record.
        if (captured > m_Snapshot)
            m_Error = format("invalid packet capture length %lu, bigger than snaplen of %lu",
                             captured, m_Snapshot);
        else
            m_Error = format("invalid packet capture length %lu, bigger than maximum of %lu",
                             captured, MAXIMUM_SNAPLEN);
        return Result::Failed;
    }
    switch (fill(RECORD_HEADER_SIZE + captured)) {
    case Fill::Done:
        break;
    case Fill::End: {
        const size_t got = m_End - m_Begin - RECORD_HEADER_SIZE;
        // A record beyond the snapshot length is read up to it first.
        const uint32_t tried = captured > m_Snapshot && got < m_Snapshot ? m_Snapshot : captured;
        m_EndedInRecord = true;
        m_Error = format("truncated dump file; tried to read %lu captured bytes, only got %lu",
                         tried, got);
        return Result::Failed;
    }
    case Fill::Failed:
        return Result::Failed;
    case Fill::Later:
        return Result::Later; // the record stays where it is, in part
    }
    take(m_Block.get() + m_Begin, captured, header, data);
    return Result::Record;
}
} // namespace Nerlin

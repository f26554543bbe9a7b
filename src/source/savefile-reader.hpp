#ifndef NERLIN_SOURCE_SAVEFILE_READER_HPP
#define NERLIN_SOURCE_SAVEFILE_READER_HPP

#include <nerlin/byte-order.hpp>
#include <nerlin/file-descriptor.hpp>
#include <nerlin/pcap.hpp>

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <sys/types.h>

namespace Nerlin
{
/// Reads some bytes of a capture input: a plain read() without a stop event
/// (-1), otherwise a read that first waits for data or for the stop event,
/// whichever comes first (0 then: the end of the input). Returns what read()
/// returns, -1 with errno set on failure (EINTR included). It waits at most
/// `timeout` milliseconds (-1: for ever) and then fails with EAGAIN.
ssize_t ReadCaptureInput(int fd, int stopEvent, void* buffer, size_t size, int timeout = -1);

/// The field of type T at `bytes` of a capture file, in the file's byte
/// order: reversed when the file was written in the other order (`swapped`).
template <typename T>
T CaptureFileField(const unsigned char* bytes, bool swapped)
{
    T value;
    std::memcpy(&value, bytes, sizeof(value));
    return swapped ? ByteSwap(value) : value;
}

/// The records of a classic Ethernet capture file, read straight from its
/// descriptor in large blocks and handed out where they lie in the block.
/// libpcap opens the file and checks its header; reading through its stream
/// would cost two buffered reads and a copy for every packet. The records
/// come out as libpcap would give them for this format: the same lengths,
/// timestamps in the handle's precision (converted from the file's as
/// libpcap converts), records beyond the snapshot length cut to it, and
/// libpcap's texts for damaged records.
class SavefileReader
{
public:
    static constexpr size_t FILE_HEADER_SIZE = sizeof(PCAPFileHeader);

    /// True for the file headers this reader takes: the classic format with
    /// microsecond or nanosecond timestamps in either byte order, version
    /// 2.4, link type Ethernet. Any other file is left to libpcap.
    static bool takes(const unsigned char* header);
    /// Whether a classic file header (24 bytes) says nanosecond timestamps.
    static bool isNanosecondFile(const unsigned char* header);

    /// `fd` is positioned behind the file header, which is `header`;
    /// `snapshot` is the snapshot length that libpcap settled on for it and
    /// `precision` the precision of its handle (PCAP_TSTAMP_PRECISION_*).
    /// `stopEvent` stays the caller's.
    SavefileReader(FileDescriptor fd, int stopEvent, const unsigned char* header, int snapshot,
                   int precision);
    ~SavefileReader();
    SavefileReader(const SavefileReader&) = delete;
    SavefileReader& operator=(const SavefileReader&) = delete;

    enum class Result
    {
        Record, // `header` and `data` describe the next record
        End,    // the end of the input (or an interrupted read)
        Failed, // a damaged record or a read error: see error()
        Later,  // a pipe had no whole record within the wait limit
    };

    /// The next record. `data` stays valid until the next call.
    Result next(pcap_pkthdr& header, const u_char*& data)
    {
        // Nearly every record lies whole in the block already: read where
        // it is, inline. The rest (reads, damaged records, errors) below.
        const size_t available = m_End - m_Begin;
        if (available >= RECORD_HEADER_SIZE) {
            const unsigned char* record = m_Block.get() + m_Begin;
            const uint32_t captured = field32(record + 8);
            if (captured <= MAXIMUM_SNAPLEN && captured <= available - RECORD_HEADER_SIZE) {
                take(record, captured, header, data);
                return Result::Record;
            }
        }
        return readNext(header, data);
    }

    /// How long a read of a pipe may wait for data, in milliseconds (-1,
    /// the default: until data or the stop event comes). A handler of the
    /// service must not wait for ever: the signal's handler may need its
    /// thread.
    void setWaitLimit(int milliseconds) { m_WaitLimit = milliseconds; }

    /// libpcap's text for the last failure.
    const std::string& error() const { return m_Error; }
    /// Whether the last failure was the input ending inside a record.
    bool endedInRecord() const { return m_EndedInRecord; }

private:
    /// Bytes asked for by one read: few system calls, and few enough to
    /// stay in the core's cache until the records are copied out (larger
    /// reads are slower).
    static constexpr size_t READ_SIZE = 64 * 1024;
    /// Room of the block: the largest record and a read.
    /// libpcap's largest sane captured length of an Ethernet record.
    static constexpr uint32_t MAXIMUM_SNAPLEN = MaximumSnapshotLength(LinkTypeEthernet);
    static constexpr size_t RECORD_HEADER_SIZE = sizeof(PCAPPacketHeader);
    static constexpr size_t BLOCK_SIZE = RECORD_HEADER_SIZE + MAXIMUM_SNAPLEN + READ_SIZE;

    enum class Fill
    {
        Done,
        End,
        Failed,
        Later,
    };
    /// Makes at least `size` bytes from the current offset available.
    Fill fill(size_t size);
    /// next() for a record that is not whole in the block, or too long.
    Result readNext(pcap_pkthdr& header, const u_char*& data);
    /// A field of the file in the file's byte order.
    uint32_t field32(const unsigned char* bytes) const
    {
        return CaptureFileField<uint32_t>(bytes, m_Swapped);
    }
    /// Hands out the record at `record` with `captured` bytes, all of them
    /// in the block, and moves behind it.
    void take(const unsigned char* record, uint32_t captured, pcap_pkthdr& header,
              const u_char*& data)
    {
        // The file's timestamps are signed 32-bit fields.
        header.ts.tv_sec = static_cast<int32_t>(field32(record));
        const int32_t fraction = static_cast<int32_t>(field32(record + 4));
        header.ts.tv_usec = fraction;
        header.len = field32(record + 12);
        // Nobody is handed more than the snapshot length.
        header.caplen = captured > m_Snapshot ? m_Snapshot : captured;
        data = record + RECORD_HEADER_SIZE;
        m_Begin += RECORD_HEADER_SIZE + captured;
        // Nearly always the file's precision is the handle's (tested last,
        // so that the rare path rejoins nothing).
        if (__builtin_expect(m_Rescaled, 0))
            header.ts.tv_usec = scaled(fraction);
    }

    /// A fraction of a second of the file in the handle's precision, when
    /// the two differ.
    suseconds_t scaled(int64_t fraction) const
    {
        return m_Scale == Scale::Down ? fraction / 1000 : fraction * 1000;
    }

    const FileDescriptor m_File;
    const int m_StopEvent;
    /// From the file's precision to the handle's.
    enum class Scale : uint8_t
    {
        None,
        Down, // nanoseconds to microseconds
        Up,   // microseconds to nanoseconds
    };

    const bool m_Swapped;
    const Scale m_Scale;
    const bool m_Rescaled; // m_Scale != Scale::None, tested with every record
    const uint32_t m_Snapshot;
    // A signal interrupted a read of a pipe: from then on only what is
    // there already is read, and the input ends where it runs out.
    bool m_Interrupted;
    int m_WaitLimit;
    bool m_EndedInRecord;
    std::unique_ptr<unsigned char[]> m_Block;
    size_t m_Begin; // first unread byte in the block
    size_t m_End;   // behind the last byte read into the block
    std::string m_Error;
};
} // namespace Nerlin

#endif

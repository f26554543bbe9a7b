#ifndef NERLIN_SOURCE_FILE_CAPTURE_HPP
#define NERLIN_SOURCE_FILE_CAPTURE_HPP

#include "pcap-capture.hpp"

#include <nerlin/file-descriptor.hpp>
#include <nerlin/pcap.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>

namespace Nerlin
{
class SavefileReader;
class StopAwareStream;

/// Capture of a capture file, standard input or a pipe, read packet by
/// packet: a packet that does not fit is kept pending (where it was read,
/// which stays valid until the next read) until the sinks have released
/// enough room, so reading a file never loses packets. A classic Ethernet
/// capture is read in large blocks straight from the file (SavefileReader;
/// libpcap checks its header and runs the filter); any other file with
/// pcap_next_ex. The reads of a pipe or FIFO wait for data or for stop(),
/// and a pipe that ends inside a record just after a stop has simply ended.
class FileCapture : public PCAPCapture
{
public:
    /// Opens the named capture file, or standard input for "-"; null with
    /// libpcap's error text in `error` (PCAP_ERRBUF_SIZE bytes) on failure.
    /// Set-up thread.
    static std::unique_ptr<FileCapture> open(const Context& context, const std::string& name,
                                             char* error);
    ~FileCapture() override;

    void start(Sink* sink) override;
    /// libpcap refuses non-blocking mode on capture files: the posted
    /// handler reads a bounded number of packets and queues itself again,
    /// and a stalled pipe is waited for a bounded time only.
    void startAsync(Sink* sink) override;

    /// Bytes of a capture file that one read of libpcap's file stream takes
    /// in: few system calls, and small enough to stay in the core's cache
    /// while libpcap copies the packets out of it (larger buffers read
    /// slower).
    static constexpr size_t READ_BUFFER_SIZE = 64 * 1024;
    /// How long a pipe that ended inside a record waits for the stop that a
    /// signal to the whole pipeline is about to bring.
    static constexpr std::chrono::seconds STOP_GRACE{2};

private:
    enum class FileStep
    {
        More,  // the packet limit was reached, the file goes on
        Full,  // a packet is pending until the ring has room for it
        Ended, // end of the file, or stopped
    };
    enum class Progress
    {
        Read,  // packets were taken
        Idle,  // none: the pending one waits for room, or a pipe stalls
        Ended, // the capture is over
    };

    explicit FileCapture(const Context& context);

    /// Opens the handle (on the file header read into m_FileHeader, for a
    /// classic Ethernet capture) and whatever reads the records.
    pcap_t* openInput(const std::string& name, char* error);
    /// Opens the handle on m_FileHeader, and the reader on `input`;
    /// `records` is the offset of the first record in a regular file, -1
    /// for a pipe (already there).
    pcap_t* openClassicFile(FileDescriptor input, off_t records, char* error);
    /// The precision (PCAP_TSTAMP_PRECISION_*) to open the file at: the one
    /// asked for, or that of its 24-byte classic `header` (null: none read).
    int precisionFor(const unsigned char* header) const;
    /// Reads up to `limit` packets (0: no limit), handed on as one batch.
    Progress step(size_t limit);
    /// Reads up to `limit` packets (0: no limit), storing them when a sink
    /// is attached, counting them otherwise.
    FileStep readFile(size_t limit);
    /// The synchronous capture's wait for room in the ring.
    void awaitRoom();
    /// The posted handler.
    void dispatch();
    /// A pipe or FIFO ended inside a record (libpcap's text in `error`):
    /// the end of the input when a stop is requested within a short grace,
    /// a failure otherwise. A regular file fails at once.
    FileStep endedInRecord(const std::string& error);
    /// Waits (a bounded time in posted capture) for the stop that the
    /// pending end inside a record is waiting for.
    FileStep awaitStop();
    void wake() override;
    int regularFileDescriptor() const override { return m_RegularInput; }

    // The descriptor that a regular input file is read through, for its
    // offset (owned by the reader or by libpcap's stream); -1 for a pipe or
    // a FIFO.
    int m_RegularInput = -1;
    // Storage of libpcap's file stream; it goes after the destructor has
    // closed the handle, and with it the stream.
    std::unique_ptr<char[]> m_ReadBuffer;
    // Signalled by stop(): wakes the read of a pipe or FIFO that stalls.
    // Not open for regular files.
    FileDescriptor m_StopEvent;
    // The header of the file as read to choose its reader; libpcap reads it
    // from here (from memory) for a classic Ethernet capture.
    unsigned char m_FileHeader[sizeof(PCAPFileHeader)];
    // The reader of a classic Ethernet capture (null otherwise) and the
    // header of the record it handed out last.
    std::unique_ptr<SavefileReader> m_Reader;
    pcap_pkthdr m_ReaderHeader;
    // The stream of a pipe or FIFO read through libpcap's stream (null
    // otherwise); it is closed, and freed, with the handle.
    StopAwareStream* m_Stream;
    // Packet read that did not fit yet.
    pcap_pkthdr* m_PendingHeader;
    const u_char* m_PendingData;
    // Consecutive reads that made no progress; paces the wait for room.
    size_t m_IdleRounds;
    // The text of a pipe's end inside a record while a stop is awaited
    // (empty otherwise), and until when it is awaited.
    std::string m_CutShort;
    std::chrono::steady_clock::time_point m_CutShortDeadline;
};
} // namespace Nerlin

#endif

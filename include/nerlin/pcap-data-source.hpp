#ifndef NERLIN_PCAP_DATA_SOURCE_HPP
#define NERLIN_PCAP_DATA_SOURCE_HPP

#include <nerlin/source.hpp>

#include <pcap/pcap.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace Nerlin
{
class SavefileReader;

/// Capture source for live devices, capture files and standard input, all
/// through one libpcap handle. Each packet is copied once into a record of
/// the ring buffer; the records of one capture call go to the attached sink
/// as one batch. Without an attached sink packets are only counted.
///
/// Live devices use pcap_dispatch: a packet that finds no room in the ring is
/// counted as dropped. Posted capture of a live device waits on the service
/// for the device's descriptor to become readable (the kernel hands on a
/// partly filled block when the read timeout expires) instead of polling. Capture files and standard input are read packet by
/// packet instead, and a packet that does not fit is kept pending (where it
/// was read, which stays valid until the next read) until the sinks have
/// released enough room, so reading a file never loses packets. A classic
/// Ethernet capture is read in large blocks straight from the file (libpcap
/// checks its header and runs the filter); any other file with
/// pcap_next_ex.
class PCAPDataSource : public DataSource
{
public:
    PCAPDataSource(boost::asio::io_service& service, std::function<void()> terminationCallback,
                   size_t bufferSize, bool lockMemory, size_t burstSize, size_t timeout);
    ~PCAPDataSource() override;
    PCAPDataSource(const PCAPDataSource&) = delete;
    PCAPDataSource& operator=(const PCAPDataSource&) = delete;

    // Exactly one open call, before anything else; each throws on failure.
    void openDevice(const std::string& device, size_t snapshotLength);
    void openDefaultDevice(size_t snapshotLength);
    /// "-" reads standard input.
    void openFile(const std::string& fileName);
    void openStdin();

    /// Compiles and installs a filter; after opening, before starting.
    void setFilterExpression(const std::string& expression) override;

    /// Captures on the calling thread; returns after the termination
    /// callback ran.
    void start() override;
    /// Posts the capture work to the service and returns at once.
    void startAsync() override;
    /// Safe from any thread: the running loop or handler ends the capture
    /// and calls the termination callback. After it, a pipe or FIFO input
    /// that ends inside a record (its writer got the same signal) has simply
    /// ended.
    void stop() override;

    std::string getName() const override;
    bool isFile() const override;
    int getLinkType() const override;
    int getSnapshot() const override;
    std::string getLinkTypeName() const override;
    // Counters: read them after the capture has ended.
    size_t getPacketsCaptured() const override;
    // Kernel statistics of a live device; 0 when libpcap has none (files).
    size_t getPacketsCapturedKernel() const override;
    size_t getPacketsDroppedKernel() const override;
    size_t getPacketsDroppedDriver() const override;
    size_t getPacketsDroppedBuffer() const override;

    pcap_t* _getHandle() const { return m_Handle; }

protected:
    /// Posted capture handlers; at most one of them is queued or running.
    void dispatch();
    void dispatchDummy();

    /// libpcap per-packet callbacks; `user` is the source.
    static void handler(u_char* user, const pcap_pkthdr* header, const u_char* data);
    static void dummyHandler(u_char* user, const pcap_pkthdr* header, const u_char* data);

private:
    enum class FileStep
    {
        More,  // the packet limit was reached, the file goes on
        Full,  // a packet is pending until the ring has room for it
        Ended, // end of the file, or stopped
    };

    void openLive(size_t snapshotLength);
    /// Opens and activates the device m_Name; null with the text that
    /// pcap_open_live would give in `error` on failure.
    pcap_t* openDeviceHandle(int snapshotLength, char* error) const;
    /// Opens the named capture file or standard input; null with libpcap's
    /// error text in `error` on failure.
    pcap_t* openOffline(char* error);
    /// Opens the handle on the file header read into m_FileHeader, and the
    /// reader on `fd`; `records` is the offset of the first record in a
    /// regular file, -1 for a pipe (already there).
    pcap_t* openClassicFile(int fd, off_t records, char* error);
    void requireHandle() const;
    /// Copies a packet into a new record of the current call; false when the
    /// ring has no room for it now.
    bool store(const pcap_pkthdr* header, const u_char* data);
    /// Hands the records of the current call to the sink, if there are any.
    void notifyStored();
    void terminate();
    /// Reads up to `limit` packets of a file (0: no limit), storing them when
    /// `keep` is set, counting them otherwise.
    FileStep readFile(size_t limit, bool keep);
    void startFile();
    void startLive();
    void dispatchFile(bool keep);
    /// Posted capture of a live device: waits for the device's descriptor to
    /// become readable, then runs dispatch (or dispatchDummy when `keep` is
    /// not set).
    void awaitPackets(bool keep);
    /// A pipe or FIFO ended inside a record (libpcap's text in `error`):
    /// the end of the input when a stop is requested within a short grace,
    /// a failure otherwise. A regular file fails at once.
    FileStep endedInRecord(const std::string& error);
    /// Waits (a bounded time in posted capture) for the stop that the
    /// pending end inside a record is waiting for.
    FileStep awaitStop();
    [[noreturn]] void throwCaptureError();

    /// Bytes of a capture file that one read of the file stream takes in:
    /// few system calls, and small enough to stay in the core's cache while
    /// libpcap copies the packets out of it (larger buffers read slower).
    static constexpr size_t FILE_READ_BUFFER_SIZE = 64 * 1024;
    /// Bytes of the kernel's packet ring of a live device.
    static constexpr size_t LIVE_KERNEL_BUFFER_SIZE = 8 << 20;
    /// How long a pipe that ended inside a record waits for the stop that a
    /// signal to the whole pipeline is about to bring.
    static constexpr std::chrono::seconds STOP_GRACE{2};

    std::string m_Name;
    // Storage of a capture file's stream buffer; members go after the
    // destructor has closed the handle, and with it the stream.
    std::unique_ptr<char[]> m_FileReadBuffer;
    bpf_program m_FilterProgram;
    pcap_t* m_Handle;
    PacketInfo* m_FirstRecord;
    size_t m_RecordCount;
    size_t m_DroppedBuffer;
    size_t m_Captured;

    int m_LinkType;
    // The reader of a classic Ethernet capture, with the file header that
    // libpcap read (from memory) when it opened the handle; null for other
    // files and for live devices.
    unsigned char m_FileHeader[24];
    std::unique_ptr<SavefileReader> m_Reader;
    pcap_pkthdr m_ReaderHeader;
    // Packet read that did not fit yet (files only).
    pcap_pkthdr* m_PendingHeader;
    const u_char* m_PendingData;
    // Consecutive file reads that made no progress; paces the wait for room.
    size_t m_IdleRounds;
    bool m_Terminated;
    // Set by stop() on any thread, read by the capture thread; libpcap's own
    // break flag is not consulted while a packet waits for room.
    std::atomic<bool> m_Stopped;
    // Signalled by stop(): wakes the read of a pipe or FIFO that stalls.
    // -1 for regular files and live devices.
    int m_StopEvent;
    // Set by startAsync: the capture runs as handlers of the service.
    bool m_Posted;
    // The text of a pipe's end inside a record while a stop is awaited
    // (empty otherwise), and until when it is awaited.
    std::string m_CutShort;
    std::chrono::steady_clock::time_point m_CutShortDeadline;
    // The device's descriptor on the service, for posted capture of a live
    // device (null otherwise, or where libpcap wants to be called at times
    // whatever the descriptor says). It does not own the descriptor.
    std::unique_ptr<boost::asio::posix::stream_descriptor> m_Descriptor;
    // Serialises arming the wait on m_Descriptor against stop()'s cancel.
    std::mutex m_WaitLock;

    /// The stream behind a pipe or FIFO input: its reads wait for data or
    /// for the stop event, whichever comes first.
    struct StopAwareStream
    {
        int fd;
        int stopEvent;
        // Bytes read from `fd` before the stream existed, served first.
        unsigned char prefix[24];
        size_t prefixSize;
        size_t prefixOffset;
        // A read found the end of the input (or the stop).
        bool ended;
    };
    // The stream of a pipe or FIFO read through libpcap's stream (null
    // otherwise); the stream is closed, and this freed, with the handle.
    StopAwareStream* m_Stream;
    static ssize_t readStopAware(void* cookie, char* buffer, size_t size);
    static int closeStopAware(void* cookie);
};
} // namespace Nerlin

#endif

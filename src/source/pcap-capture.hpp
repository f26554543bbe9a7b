#ifndef NERLIN_SOURCE_PCAP_CAPTURE_HPP
#define NERLIN_SOURCE_PCAP_CAPTURE_HPP

#include "ip-reassembly.hpp"

#include <nerlin/link-types.hpp>

#include <nerlin/common-buffer.hpp>
#include <nerlin/reassembly-counts.hpp>
#include <nerlin/relaxed-count.hpp>
#include <nerlin/source.hpp>

#include <pcap/pcap.h>

#include <boost/asio/io_service.hpp>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace Nerlin
{
/// libpcap takes counts and lengths as int.
inline int toInt(size_t value)
{
    return value > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

/// The work behind a PCAPDataSource once it is open: a live device
/// (LiveCapture) or a capture file, standard input or a pipe (FileCapture).
/// This part is what both share: the libpcap handle and the filter program
/// it owns, the records of the capture call in progress, the counters, the
/// stop flag and the one call of the termination callback.
///
/// Threads: start() runs on the thread that calls it; after startAsync()
/// the capture runs as a chain of handlers on the service, at most one of
/// them queued or running, each posting its successor at its end. Either
/// way one thread at a time touches the handle, the records of the call
/// and the counters. Only stop() may come from any thread.
class PCAPCapture
{
public:
    /// What a capture takes from its source, which outlives it.
    struct Context
    {
        CommonBuffer& buffer;
        boost::asio::io_service& service;
        const std::function<void()>& terminationCallback;
        size_t burstSize;
        size_t timeout;
        /// libpcap's PCAP_TSTAMP_PRECISION_* of the records, or -1: a
        /// file's own (its magic number), microseconds for a device.
        int precision;
    };

    explicit PCAPCapture(const Context& context);
    virtual ~PCAPCapture();
    PCAPCapture(const PCAPCapture&) = delete;
    PCAPCapture& operator=(const PCAPCapture&) = delete;

    /// Captures on the calling thread into `sink` (null: only counts) and
    /// returns after the termination callback ran.
    virtual void start(Sink* sink) = 0;
    /// Posts the capture to the service and returns at once.
    virtual void startAsync(Sink* sink) = 0;
    /// Any thread: ends the capture; the running loop or handler calls the
    /// termination callback.
    void stop();

    /// Set-up thread (before starting) and the capture thread.
    pcap_t* handle() const { return m_Handle; }
    bpf_program& filterProgram() { return m_FilterProgram; }
    bool isFile() const { return pcap_file(m_Handle) != nullptr; }
    /// Set-up thread, after opening: outer IP fragments of an Ethernet
    /// capture are rebuilt into their datagrams before they are stored,
    /// each datagram one record no longer than the snapshot length (nor
    /// than the ring can hold). Other link types are stored as they are.
    void enableReassembly();
    /// Stores the packets of a walkable link type other than Ethernet
    /// (IsWalkableLinkType) as Ethernet frames: a synthetic header (source
    /// address from a cooked header of an Ethernet device, otherwise zero;
    /// EtherType from the cooked header, the loopback family or the IP
    /// version) in place of the link-layer header. Nothing changes for
    /// Ethernet and the other link types. Set-up thread, before starting.
    void storeEthernetFrames();
    /// The link type of the stored records.
    int getRecordLinkType() const { return m_EthernetFrames ? LinkTypeEthernet : m_LinkType; }
    /// How many bytes a stored record may have beyond the captured ones:
    /// the synthetic Ethernet header in place of a shorter link header.
    size_t getRecordGrowth() const;

    // Written by the capture thread; any thread may read them while it
    // captures, and they are final once the capture has ended.
    size_t getCaptured() const { return m_Captured; }
    size_t getDroppedBuffer() const { return m_DroppedBuffer; }
    /// All zero unless reassembly is on.
    ReassemblyCounts getReassemblyCounts() const;
    /// The descriptor of the regular file being read, -1 for any other input.
    virtual int regularFileDescriptor() const { return -1; }

protected:
    /// Takes the opened handle (set-up thread).
    void setHandle(pcap_t* handle);
    /// Closes the handle; a capture whose handle's stream uses storage of
    /// its own calls it first in its destructor.
    void closeHandle();

    /// Chooses what becomes of a packet, once per capture: stored when a
    /// sink is attached, counted otherwise.
    void choose(Sink* sink);
    /// The libpcap callback chosen by choose(); its user pointer is
    /// userPointer().
    pcap_handler callback() const { return m_Callback; }
    u_char* userPointer() { return reinterpret_cast<u_char*>(this); }
    bool keeps() const { return m_Sink != nullptr; }

    /// Copies a packet into a new record of the current call; false when the
    /// ring has no room for it now. With reassembly on, a fragment is taken
    /// by the reassembler instead (true: nothing to store), and the one that
    /// completes a datagram stores the datagram. A datagram that found no
    /// room stays pending: the next call stores it, whatever packet it is
    /// given (a file retries the same one), until discardPending().
    bool store(const pcap_pkthdr* header, const u_char* data);
    /// The bytes of the record that store() would reserve for `header`'s
    /// packet, or for the pending datagram.
    size_t recordSize(const pcap_pkthdr* header) const;
    /// Gives up the pending datagram, if there is one (it found no room and
    /// is not tried again).
    void discardPending() { m_DatagramPending = false; }
    /// Hands the records of the current call to the sink, if there are any.
    void notifyStored();
    /// Calls the termination callback, once.
    void terminate();
    [[noreturn]] void throwCaptureError() const;

    /// Pairs with the release store of stop(): what stop() did before it is
    /// seen once this is true.
    bool stopped() const { return m_Stopped.load(std::memory_order_acquire); }
    /// What stop() adds for the capture that may be waiting (any thread).
    virtual void wake() {}

    const Context m_Context;
    Sink* m_Sink;
    // Set by startAsync: the capture runs as handlers of the service.
    bool m_Posted;
    RelaxedCount m_DroppedBuffer;
    RelaxedCount m_Captured;

private:
    static void storePacket(u_char* user, const pcap_pkthdr* header, const u_char* data);
    static void countPacket(u_char* user, const pcap_pkthdr* header, const u_char* data);
    /// Copies the bytes into a new record of the current call.
    bool storeRecord(const pcap_pkthdr* header, const u_char* data);
    /// store() for a packet that the reassembler must examine, or while a
    /// completed datagram is pending.
    bool storeReassembling(const pcap_pkthdr* header, const u_char* data);
    /// storeRecord() behind a synthetic Ethernet header.
    bool storeEthernetFrame(const pcap_pkthdr* header, const u_char* data);

    pcap_t* m_Handle;
    bpf_program m_FilterProgram;
    int m_LinkType;
    pcap_handler m_Callback;
    PacketInfo* m_FirstRecord;
    size_t m_RecordCount;
    bool m_Terminated;
    // Set by stop() on any thread, read by the capture thread; libpcap's own
    // break flag is not consulted while a file's packet waits for room.
    std::atomic<bool> m_Stopped;
    // Null unless enableReassembly() was called on a capture of a walkable
    // link type;
    // the capture thread's alone.
    std::unique_ptr<IPReassembler> m_Reassembler;
    // The reassembler's completed datagram waits for room in the ring.
    bool m_DatagramPending;
    // storeEthernetFrames() was called on a capture of another link type.
    bool m_EthernetFrames;
};

// Inline: the capture loops run these for every packet.

inline bool PCAPCapture::store(const pcap_pkthdr* header, const u_char* data)
{
    // Without reassembly, and for nearly every packet with it, at once.
    if (!m_Reassembler ||
        (!m_DatagramPending && m_Reassembler->passes(header->caplen, data)))
        return storeRecord(header, data);
    return storeReassembling(header, data);
}

inline bool PCAPCapture::storeRecord(const pcap_pkthdr* header, const u_char* data)
{
    if (m_EthernetFrames)
        return storeEthernetFrame(header, data);
    const size_t size = sizeof(PacketInfo) + header->caplen;
    PacketInfo* record = m_Context.buffer.push(size);
    if (!record)
        return false;
    record->init(m_LinkType, Time(header->ts), header->caplen, header->len, size);
    if (m_RecordCount == 0)
        m_FirstRecord = record;
    ++m_RecordCount;
    // The copy last: nothing of the header needs to outlive it.
    std::memcpy(GetPacket(record), data, header->caplen);
    return true;
}
} // namespace Nerlin

#endif

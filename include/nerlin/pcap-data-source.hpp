#ifndef NERLIN_PCAP_DATA_SOURCE_HPP
#define NERLIN_PCAP_DATA_SOURCE_HPP

#include <nerlin/reassembly-counts.hpp>
#include <nerlin/source.hpp>

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Nerlin
{
class LiveCapture;
class PCAPCapture;

/// Capture source for live devices, capture files and standard input, all
/// through one libpcap handle. Each packet is copied once into a record of
/// the ring buffer; the records of one capture call go to the attached sink
/// as one batch. Without an attached sink packets are only counted.
///
/// Live devices use pcap_dispatch: a packet that finds no room in the ring is
/// counted as dropped. Posted capture of a live device waits on the service
/// for the device's descriptor to become readable (the kernel hands on a
/// partly filled block when the read timeout expires) instead of polling.
/// Capture files and standard input are read packet by packet instead, and
/// a packet that does not fit is kept pending until the sinks have released
/// enough room, so reading a file never loses packets.
///
/// Threads: the set-up calls (open, filter, attach, start or startAsync)
/// come from one thread, before the capture runs. start() captures on its
/// caller; after startAsync() the capture runs as handlers of the service,
/// one at a time. stop() may come from any thread at any time.
class PCAPDataSource : public DataSource
{
public:
    /// With `lockMemory` the ring is locked in memory. A lock that the
    /// system refuses fails the opening of a device, while a file is read
    /// with the ring unlocked (getBuffer().getLockError() says why).
    PCAPDataSource(boost::asio::io_service& service, std::function<void()> terminationCallback,
                   size_t bufferSize, bool lockMemory, size_t burstSize, size_t timeout);
    ~PCAPDataSource() override;
    PCAPDataSource(const PCAPDataSource&) = delete;
    PCAPDataSource& operator=(const PCAPDataSource&) = delete;

    /// Before opening: a device captures at `precision` (otherwise in
    /// microseconds), a file is converted to it, as libpcap converts
    /// (otherwise it keeps its own, the precision of its magic number; a
    /// pcapng file's is microseconds). Set-up thread.
    void setTimestampPrecision(TimestampPrecision precision);

    // Exactly one open call, before anything else; each throws on failure.
    // Set-up thread.
    void openDevice(const std::string& device, size_t snapshotLength);
    void openDefaultDevice(size_t snapshotLength);
    /// "-" reads standard input.
    void openFile(const std::string& fileName);
    void openStdin();

    /// Compiles and installs a filter; after opening, before starting.
    /// Set-up thread.
    void setFilterExpression(const std::string& expression) override;

    /// A fanout group of the kernel spreads a device's packets over the
    /// handles in it by the hash of their flow (addresses, protocol and
    /// ports, the same both ways): each packet reaches one handle, a flow's
    /// packets all reach the same one, in order. makeFanoutGroup makes a
    /// new group of the device with this handle in it, with an id that no
    /// other group of the network namespace has (0 is one of the ids), and
    /// returns the id; joinFanout joins another handle of the same device
    /// to it. Each handle keeps its own kernel ring, filter (set the same
    /// filter on each) and statistics.
    /// The kernel reassembles IPv4 fragments before it hashes them: the
    /// handles see each datagram whole, as one packet (cut to the snapshot
    /// length), and never its fragments; the fragments of a datagram that
    /// never completes are not seen at all. IPv6 fragments arrive as they
    /// are, all those of a datagram at one handle (their hash has no ports),
    /// which rebuilds them with enableReassembly.
    /// A handle captures every packet of the device from its opening until
    /// it is in the group: open, filter and join every handle before the
    /// capture starts. After openDevice or openDefaultDevice, before
    /// starting, once per handle; not for a file. Throws when the kernel
    /// refuses. Set-up thread.
    uint32_t makeFanoutGroup();
    /// Takes no packet from now on (a kernel filter that rejects them all,
    /// whose installation also empties the handle), until the next
    /// setFilterExpression or acceptEveryPacket: for the handles of a
    /// fanout group while it is being formed. Needs no address of the
    /// device. After opening a live device, before starting; set-up thread.
    void rejectEveryPacket();
    /// Takes every packet again, without a filter (after rejectEveryPacket).
    void acceptEveryPacket();
    void joinFanout(uint32_t group);

    /// Rebuilds outer IPv4 and IPv6 fragments (of a capture of a link type
    /// that the outer walk reads, IsWalkableLinkType) into
    /// their datagrams before they are stored: a datagram is one record,
    /// stored when its last fragment arrives, with that fragment's time; the
    /// fragments themselves are not stored. Bounded as the kernel's
    /// reassembly: 4 MiB of fragments held, 30 s of capture time (the
    /// packets' timestamps) per datagram, 64 datagrams in progress per
    /// source address; a datagram longer than the snapshot length is
    /// dropped. Off unless called; after opening, before starting. Set-up
    /// thread.
    /// From then on the statistics carry the reassembly's counts: datagrams
    /// rebuilt, timed out (those still incomplete included) and dropped.
    void enableReassembly();
    /// Stores the packets of a capture of a link type that the outer walk
    /// reads (Linux cooked, raw IP, BSD loopback) as Ethernet frames behind
    /// a synthetic header, so that a decapsulating run writes one link type;
    /// getLinkType() says Ethernet from then on, getLinkTypeName() still
    /// names the input's. Off unless called; after opening, before starting.
    /// Set-up thread.
    void storeEthernetFrames();
    /// How many bytes a record may hold beyond the packet's captured bytes:
    /// with storeEthernetFrames, a synthetic Ethernet header longer than the
    /// input's link header (raw IP: 14, loopback: 10); otherwise 0.
    /// Set-up thread, after opening.
    size_t getRecordGrowth() const;
    /// Captures on the calling thread; returns after the termination
    /// callback ran.
    void start() override;
    /// Posts the capture work to the service and returns at once; the
    /// thread that runs the service runs the capture.
    void startAsync() override;
    /// Safe from any thread: the running loop or handler ends the capture
    /// and calls the termination callback. After it, a pipe or FIFO input
    /// that ends inside a record (its writer got the same signal) has simply
    /// ended. Before opening it does nothing.
    void stop() override;

    // Any thread, after opening.
    std::string getName() const override;
    bool isFile() const override;
    int getLinkType() const override;
    int getSnapshot() const override;
    std::string getLinkTypeName() const override;
    /// libpcap's precision of the handle: what was asked for, or a file's
    /// own.
    TimestampPrecision getTimestampPrecision() const override;
    /// Any thread, also while the capture runs, one caller at a time (the
    /// kernel's counts of a live device are asked of libpcap, zero when it
    /// has none: a file); final once it has ended.
    SourceStatistics getStatistics() const override;

    /// How far the reading of a capture file has come.
    struct FileProgress
    {
        /// Its bytes read so far, up to the reader's look-ahead.
        uint64_t read = 0;
        /// Its size now.
        uint64_t size = 0;
        /// Packets captured so far (SourceStatistics::captured).
        size_t captured = 0;
    };
    /// For a capture file that is a regular file: false for a device,
    /// standard input, a pipe or a FIFO. Any thread, while the capture runs
    /// too, and beside getStatistics (it asks nothing of libpcap).
    bool getFileProgress(FileProgress& progress) const;

    /// The libpcap handle; null until an open call succeeded. Set-up thread,
    /// or after the capture has ended.
    pcap_t* _getHandle() const;

private:
    void requireHandle() const;
    void requireClosed() const;
    /// The live capture, for a fanout group; throws for a file.
    LiveCapture& requireLive() const;
    /// Opens the device m_Name live.
    void openLive(size_t snapshotLength);

    std::string m_Name;
    // The live or file capture once open; null before.
    std::unique_ptr<PCAPCapture> m_Capture;
    // libpcap's PCAP_TSTAMP_PRECISION_* asked for, -1: none.
    int m_Precision;
    // enableReassembly was called (the link type may have nothing to
    // reassemble: its counts stay zero).
    bool m_Reassembles = false;
};
} // namespace Nerlin

#endif

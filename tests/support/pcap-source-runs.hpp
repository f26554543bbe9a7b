#ifndef NERLIN_TEST_PCAP_SOURCE_RUNS_HPP
#define NERLIN_TEST_PCAP_SOURCE_RUNS_HPP

// Helpers for the libpcap source tests: a sink that records what it was
// handed and releases it inline or from a handler posted to the service,
// frames for filter tests, and one driver that reads a capture file through
// a PCAPDataSource in either capture mode on a chosen number of threads.

#include "test-support.hpp"

#include <nerlin/pcap-data-source.hpp>
#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace NerlinTest
{
/// What a sink was handed, in notification order.
struct SinkLog
{
    std::vector<size_t> batches;  // records per notify call
    std::vector<Packet> packets;  // copies of the records, in order
    std::vector<int> linkTypes;   // per record
};

/// Records every batch and then releases it with the discard protocol,
/// either inside notify or from a handler posted to the service (so the
/// release happens on whichever thread runs the service, later).
class RecordingSink : public Nerlin::DiscardSink
{
public:
    enum class Release
    {
        Inline,
        Posted,
        /// Posted, and the handler sleeps a millisecond first: an output
        /// slower than the capture, whose ring fills.
        PostedLate,
    };

    RecordingSink(boost::asio::io_service& service, Nerlin::DataSource& source, Release release);

    void notify(Nerlin::PacketInfo* first, size_t count) override;

    /// Copy of the log; take it once notify calls have stopped.
    SinkLog log() const;
    /// Records seen so far; may be polled while capture runs.
    size_t recordsSeen() const { return m_Seen.load(); }

private:
    Release m_Release;
    mutable std::mutex m_Lock;
    SinkLog m_Log;
    std::atomic<size_t> m_Seen;
};

const char* toString(RecordingSink::Release release);

/// Ethernet + IPv4 + UDP (protocol 17) or TCP (6) frame; the payload starts
/// with the index as 4 big-endian bytes. `payload` >= 4.
std::vector<unsigned char> makeIPv4Frame(uint32_t index, uint8_t protocol, size_t payload);

/// Packets with distinct timestamps and lengths; frames from makeFrame
/// (index readable from bytes 14..17) of sizes between minLength and
/// maxLength.
std::vector<Packet> makePackets(size_t count, size_t minLength = 60, size_t maxLength = 200);

/// How to read a file through a PCAPDataSource.
struct FileRun
{
    bool async = false;
    size_t threads = 1;        // threads running the service
    bool attachSink = true;
    RecordingSink::Release release = RecordingSink::Release::Inline;
    size_t burst = 64;
    size_t ringBytes = 1 << 20;
    std::string filter;        // empty: none
    bool reassembly = false;   // outer IP fragments rebuilt (enableReassembly)
};

struct FileRunResult
{
    SinkLog log;
    size_t captured = 0;
    size_t droppedBuffer = 0;
    size_t kernelCaptured = 0, kernelDropped = 0, driverDropped = 0;
    int terminations = 0;
    bool timedOut = false;      // the safety bound had to stop the source
    size_t leftInRing = 0;      // bytes still held after the run
    size_t processed = 0;       // records the sink released
    Nerlin::ReassemblyCounts reassembly;
};

/// Opens `path` (or standard input when path is "-"), runs the capture to
/// its end and joins every thread. A run that has not ended within a
/// generous bound is stopped and reported as timed out.
FileRunResult readThroughSource(const std::string& path, const FileRun& run);

/// A file larger than (or fitting) the ring, read in one of the capture
/// modes: it must arrive whole, in order, with nothing dropped.
struct WholeFileCase
{
    const char* name;
    bool async;
    size_t threads;
    RecordingSink::Release release;
    size_t packets;
    size_t ringBytes;
    size_t burst;
};
void PrintTo(const WholeFileCase& c, std::ostream* os);
/// Writes `c.packets` frames of 200..600 bytes (a burst of 1000, or one
/// posted handler's 256 packets, overfills a 64 KB ring), reads them through
/// a PCAPDataSource and checks that they all arrived, once, in file order.
void expectFileArrivesWhole(const WholeFileCase& c);

/// Two network namespaces made for one test, joined by a veth pair: the
/// sender side "plv0" (10.213.0.1/24) and the capture side "plv1"
/// (10.213.0.2/24). The sender knows the capture side's MAC address
/// statically, so no ARP frame precedes the first datagram.
class VethRig
{
public:
    explicit VethRig(const std::string& tag);
    static constexpr const char* CAPTURE_DEVICE = "plv1";
    static constexpr const char* CAPTURE_ADDRESS = "10.213.0.2";

    const NetNs& sender() const { return m_Sender; }
    const NetNs& capture() const { return m_Capture; }

    /// Sends `count` UDP datagrams from a socket made in the sender
    /// namespace to the capture side's address and `port`; each payload is
    /// `payload` bytes (>= 4) starting with its index, big-endian.
    void sendUdp(size_t count, size_t payload, uint16_t port) const;

private:
    NetNs m_Sender;
    NetNs m_Capture;
};

/// Polls `condition` until it holds or `seconds` passed (a safety bound).
bool waitFor(const std::function<bool()>& condition, int seconds);

/// Compares two packet lists field by field, reporting the first mismatch.
::testing::AssertionResult samePackets(const std::vector<Packet>& expected,
                                       const std::vector<Packet>& actual);
} // namespace NerlinTest

#endif

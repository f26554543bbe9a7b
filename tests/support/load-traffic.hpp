#ifndef NERLIN_TEST_LOAD_TRAFFIC_HPP
#define NERLIN_TEST_LOAD_TRAFFIC_HPP

// Numbered mirrored traffic for load runs of the program inside a network
// namespace: frames that carry their sequence number, senders that push them
// out as fast as the kernel takes them, the checks that a capture holds
// correctly decapsulated frames in the order they were sent, and the
// figures of a run.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace NerlinTest
{
/// Runs `work` on a thread that has entered the namespace; sockets and
/// capture handles made there belong to the namespace for good.
void runInNetNs(const NetNs& ns, const std::function<void()>& work);

/// Kills whatever still runs in the namespace when a test stops early.
class NetNsProcessReaper
{
public:
    explicit NetNsProcessReaper(const NetNs& ns) : m_Name(ns.name()) {}
    ~NetNsProcessReaper();
    NetNsProcessReaper(const NetNsProcessReaper&) = delete;
    NetNsProcessReaper& operator=(const NetNsProcessReaper&) = delete;

private:
    std::string m_Name;
};

/// The numbered traffic. Sequence number `seq` is carried big-endian in the
/// first four payload bytes of the mirrored frame; frame lengths vary with it.
namespace Numbered
{
constexpr uint16_t VLAN = 300;
constexpr uint8_t PRIORITY = 6;

/// The frame the switch mirrored.
FrameBytes mirroredFrame(uint32_t seq);
/// What the decapsulating processor makes of it (tag inserted).
FrameBytes decapsulatedFrame(uint32_t seq);
/// The mirrored frame in ERSPAN II over GRE over IPv4.
FrameBytes erspanFrame(uint32_t seq);
/// The mirrored frame behind an HP ERM header: a UDP payload to the
/// destination host.
FrameBytes hpermPayload(uint32_t seq);
/// The frame as decapsulated, behind a VXLAN header: a UDP payload to the
/// destination host (VXLAN puts no tag back, the frame carries its own).
FrameBytes vxlanPayload(uint32_t seq);
/// The sequence number of a decapsulated frame; false when it is too short
/// to carry one.
bool sequenceOf(const FrameBytes& decapsulated, uint32_t& seq);
} // namespace Numbered

/// Checks that `written` holds correctly decapsulated frames of the numbered
/// traffic, with strictly increasing sequence numbers below `sent`: a
/// subsequence of what was sent, in its order.
void expectOrderedDecapsulatedSubsequence(const std::vector<Packet>& written, size_t sent);

/// Raw link-layer sender onto one interface of a namespace. The socket
/// receives nothing.
class FrameFlooder
{
public:
    FrameFlooder(const NetNs& ns, const std::string& device);
    ~FrameFlooder();
    FrameFlooder(const FrameFlooder&) = delete;
    FrameFlooder& operator=(const FrameFlooder&) = delete;

    /// Sends frame(seq) for seq = 0, 1, ... as fast as the socket takes them,
    /// until `count` frames have gone out, `stop` is set, or a send fails
    /// for a reason other than a full queue. The number of frames sent.
    size_t flood(const std::function<FrameBytes(uint32_t)>& frame, size_t count,
                 const std::atomic<bool>* stop = nullptr);
    /// The error text of the send that ended a flood early, empty if none.
    const std::string& lastError() const { return m_LastError; }

private:
    int m_Socket = -1;
    int m_Index = 0;
    std::string m_LastError;
};

/// Sends payload(seq) for seq = 0 .. count-1 as UDP datagrams from inside
/// the namespace to 127.0.0.1:port, as fast as the socket takes them. The
/// number of datagrams sent.
size_t floodUDP(const NetNs& ns, uint16_t port, const std::function<FrameBytes(uint32_t)>& payload,
                size_t count);

/// Waits until `value` has kept the same value for `quietSeconds`, polling
/// every few milliseconds, for at most `boundSeconds`. Whether it settled.
bool waitUntilSteady(const std::function<long()>& value, double quietSeconds,
                     double boundSeconds);

/// The UDP counters of the namespace's /proc/net/snmp, by name
/// (InDatagrams, RcvbufErrors, ...).
std::map<std::string, long> udpCounters(const NetNs& ns);
/// The bytes in the receive queues of the UDP sockets bound to `port` in the
/// namespace (one, or a SO_REUSEPORT group), -1 when there is none.
long udpReceiveQueue(const NetNs& ns, uint16_t port);
/// The kernel's count of datagrams dropped on the UDP sockets bound to
/// `port` in the namespace (a queue was full), -1 when there is none.
long udpSocketDrops(const NetNs& ns, uint16_t port);

/// A named pipe as an output that is read late: opened for reading at once
/// (so that the writer's open does not wait), read only once `drain` is
/// called, everything read copied into a file.
class SlowFIFOReader
{
public:
    SlowFIFOReader(const std::string& fifoPath, const std::string& copyPath);
    /// Stops reading and closes the pipe.
    ~SlowFIFOReader();
    SlowFIFOReader(const SlowFIFOReader&) = delete;
    SlowFIFOReader& operator=(const SlowFIFOReader&) = delete;

    /// Starts copying, on a thread of its own, until the writer closes.
    void drain();
    /// Waits at most `seconds` for the writer's end; whether it came.
    bool waitForEnd(double seconds);
    /// Bytes copied so far.
    long copied() const { return m_Copied.load(); }

private:
    int m_Descriptor = -1;
    std::string m_CopyPath;
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Ended{false};
    std::atomic<long> m_Copied{0};
};

/// Size of a file, 0 when it does not exist (yet).
long fileSize(const std::string& path);

/// The end-of-run figures of one load run, read from the report.
struct LoadFigures
{
    long sent = 0;
    long captured = -1;       // by the application
    long kernelCaptured = -1; // -1 where the report has no such line
    long kernelDropped = -1;
    long driverDropped = -1;
    long bufferDropped = -1;
    long processed = -1;
    long written = -1;        // packets in the output capture
};

/// Reads the statistics of a report; `sent` and `written` are the caller's.
LoadFigures figuresOf(const std::string& report, long sent, long written);
/// One line with every figure, for the test log.
std::string describe(const LoadFigures& figures);
} // namespace NerlinTest

#endif

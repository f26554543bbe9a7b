#ifndef NERLIN_TEST_LIVE_TRAFFIC_HPP
#define NERLIN_TEST_LIVE_TRAFFIC_HPP

// Live traffic in a test's network namespace: frames sent onto an interface
// through a raw socket, frames captured where they arrive, and the running
// program waited for until it captures.

#include "cli-process.hpp"
#include "encap-frames.hpp"
#include "load-traffic.hpp"
#include "test-support.hpp"

#include <pcap/pcap.h>

#include <cstddef>
#include <string>
#include <vector>

namespace NerlinTest
{
/// Sends frames as they are onto one interface through a raw socket.
class RawSender
{
public:
    RawSender(const NetNs& ns, const std::string& device);
    ~RawSender();
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;

    void send(const std::vector<FrameBytes>& frames);

private:
    int m_Socket = -1;
};

/// Captures what arrives on an interface, keeping only the frames a test
/// expects (the kernel may add traffic of its own).
class LiveCapture
{
public:
    LiveCapture(const NetNs& ns, const std::string& device);
    ~LiveCapture();
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    /// Frames found in `expected`, in arrival order, until there are as many
    /// as expected or the safety bound has passed.
    std::vector<FrameBytes> collect(const std::vector<FrameBytes>& expected, double seconds = 20);

private:
    pcap_t* m_Handle = nullptr;
};

/// Ends whatever still runs in the namespace when a test stops early.
using NetNsReaper = NetNsProcessReaper;

/// Waits for the worker-thread line (on standard output, or on standard
/// error while the summaries are on standard output): the pipeline is then
/// assembled, every device is open and capture is about to start.
void waitUntilCapturing(NerlinProcess& nerlin);

/// Sends each payload to `port` of the loopback address from `from`, an
/// address of the loopback network, in the namespace.
void sendFrom(const NetNs& ns, const char* from, uint16_t port,
              const std::vector<FrameBytes>& payloads);

/// ERSPAN frames carrying numbered mirrored frames, and what comes out of
/// the processor with tag insertion on.
void makeERSPANTraffic(size_t count, std::vector<FrameBytes>& wire, std::vector<FrameBytes>& frames);
} // namespace NerlinTest

#endif

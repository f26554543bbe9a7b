#ifndef NERLIN_TEST_NET_SINKS_HPP
#define NERLIN_TEST_NET_SINKS_HPP

// Helpers of the TAP and injection sink tests: a libpcap capture of the frames
// that arrive on a device, interface counters and descriptor counts.

#include "fake-source.hpp"
#include "test-support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pcap;

namespace NerlinTest
{
/// EtherType of the test frames (IEEE local experimental): the kernel leaves
/// such frames alone and the captures filter on it.
constexpr uint16_t TEST_ETHER_TYPE = 0x88B5;

/// makeFrame with the test EtherType.
std::vector<unsigned char> makeTestFrame(size_t index, size_t length);

/// A burst of four records for a sink that must pass one kind of record
/// over: a record of `length` captured bytes (of `originalLength` on the
/// wire, 0: as captured) first, again behind a whole 60-byte frame, then a
/// whole 1514-byte frame. Returns the first record; `whole` gets the two
/// frames that must arrive.
Nerlin::PacketInfo* pushBadBetweenWhole(FakeSource& source, size_t length,
                                        uint32_t originalLength,
                                        std::vector<std::vector<unsigned char>>& whole);

/// Captures incoming frames of the test EtherType on one device through
/// libpcap. Open it on a thread that has entered the device's namespace,
/// before the frames are sent.
class FrameCapture
{
public:
    explicit FrameCapture(const std::string& device);
    ~FrameCapture();
    FrameCapture(const FrameCapture&) = delete;
    FrameCapture& operator=(const FrameCapture&) = delete;

    /// Reads until `count` frames have arrived or `boundSeconds` have passed
    /// (a safety bound only), and returns what arrived.
    std::vector<std::vector<unsigned char>> collect(size_t count, int boundSeconds = 20);
    /// Frames the kernel dropped for this capture.
    unsigned int dropped();

private:
    pcap* m_Handle;
};

/// A counter of /sys/class/net/<device>/statistics inside the namespace.
uint64_t interfaceCounter(const NetNs& ns, const std::string& device, const std::string& counter);
/// Whether the namespace has a device of this name.
bool deviceExists(const NetNs& ns, const std::string& device);
/// Descriptors the process holds right now.
size_t openDescriptors();
} // namespace NerlinTest

#endif

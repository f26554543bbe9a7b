#ifndef NERLIN_SOURCE_LIVE_CAPTURE_HPP
#define NERLIN_SOURCE_LIVE_CAPTURE_HPP

#include "pcap-capture.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Nerlin
{
/// Capture of a live device through pcap_dispatch: a packet that finds no
/// room in the ring is counted as dropped. Posted capture waits on the
/// service for the device's descriptor to become readable (the kernel hands
/// on a partly filled block when the read timeout expires) instead of
/// polling.
class LiveCapture : public PCAPCapture
{
public:
    /// Opens and activates the device `name`; null with the text that
    /// pcap_open_live would give in `error` (PCAP_ERRBUF_SIZE bytes) on
    /// failure. Set-up thread.
    static std::unique_ptr<LiveCapture> open(const Context& context, const std::string& name,
                                             size_t snapshotLength, char* error);
    ~LiveCapture() override;

    void start(Sink* sink) override;
    /// Switches the handle to non-blocking mode (throws when libpcap refuses)
    /// and posts the capture.
    void startAsync(Sink* sink) override;

    /// Makes a new fanout group of the device with the handle's packet
    /// socket in it, with an id that no other group of the network
    /// namespace has (the kernel's choice, 0 included), and returns the id.
    /// Packets are spread by the hash of their flow, IPv4 fragments
    /// reassembled by the kernel first. Throws when the kernel refuses.
    /// Set-up thread, before starting.
    uint32_t makeFanoutGroup();
    /// Joins the handle's packet socket to the device's fanout group
    /// `group`, which makeFanoutGroup made. Throws when the kernel refuses.
    void joinFanout(uint32_t group);

    /// Bytes of the kernel's packet ring of a live device.
    static constexpr size_t KERNEL_BUFFER_SIZE = 8 << 20;

private:
    LiveCapture(const Context& context, const std::string& name);

    /// One pcap_dispatch of up to `count` packets (-1: what is there) with
    /// the chosen callback, its records handed on; false when the capture
    /// is to end.
    bool dispatchOnce(int count);
    /// The posted handler: one dispatch, then the wait for the next packets.
    void dispatch();
    /// Waits for the device's descriptor to become readable, then runs
    /// dispatch; without a descriptor posts dispatch at once.
    void awaitPackets();
    void wake() override;
    /// Joins `group`, or a new group when `unique`; returns the group's id.
    uint32_t enterFanout(uint32_t group, bool unique);

    const std::string m_Name;

    // The device's descriptor on the service, for posted capture (null
    // otherwise, or where libpcap wants to be called at times whatever the
    // descriptor says). It does not own the descriptor: libpcap does.
    std::unique_ptr<boost::asio::posix::stream_descriptor> m_Descriptor;
    // Serialises arming the wait on m_Descriptor (the capture's handler)
    // against the cancel of stop() (any thread), and the descriptor's
    // creation in startAsync against that cancel.
    std::mutex m_WaitLock;
};
} // namespace Nerlin

#endif

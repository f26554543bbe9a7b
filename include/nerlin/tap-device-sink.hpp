#ifndef NERLIN_TAP_DEVICE_SINK_HPP
#define NERLIN_TAP_DEVICE_SINK_HPP

#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct ifreq;

namespace Nerlin
{
/// Replays every record as an Ethernet frame into a Linux TAP device, in
/// buffer order, one asynchronous write per frame on the event-dispatch
/// service. The device is created (or attached to), given an IPv4 address
/// if one is asked for, and brought up by the constructor.
///
/// A record the device cannot take (not captured whole, shorter than an
/// Ethernet header, refused by the device, or met while the device is
/// down) is released in its place without output and counted in
/// getPacketsNotWritten; the first such record is reported as a warning on
/// standard error. Any other write failure (the device is gone) ends the
/// output.
///
/// Completions hold a plain pointer to the sink: destroy it only after the
/// service has stopped running handlers.
class TAPDeviceSink : public DataSink
{
public:
    /// `address` is the IPv4 address in network byte order, 0 for none: the
    /// device then keeps whatever address it has. An empty `name` lets the
    /// system choose the device name. A device that exists already keeps
    /// its flags (UP and RUNNING are added) and, unless `persistent` asks
    /// for it, its persistence: only a device this sink created goes with
    /// the sink. Throws Exception when the device cannot be set up.
    TAPDeviceSink(boost::asio::io_service& service, DataSource& source, unsigned int address,
                  const std::string& name, bool persistent);
    ~TAPDeviceSink() override;

    /// Marks the burst; the caller that claims the buffer's head starts
    /// writing from there.
    void notify(PacketInfo* first, size_t count) override;

    /// The name the system gave the device (asked from the device itself).
    std::string getDeviceName() const;

    uint64_t getPacketsNotWritten() const override
    {
        return m_NotWritten.load(std::memory_order_relaxed);
    }
    /// The device's name as it was when the sink set it up.
    std::string getOutputName() const override { return m_Name; }

protected:
    // Construction steps, in the order the constructor calls them. The one
    // request record travels through all three.
    void createTapDevice(ifreq& request, const std::string& name, bool persistent);
    void setIP(ifreq& request, int& configurationSocket, unsigned int address);
    void start(ifreq& request, int configurationSocket);

    /// Starts the write of the first record of a claimed sequence of
    /// `count` records that the device can take, passing over (and
    /// counting) those before it that it cannot.
    void writeSequence(PacketInfo* first, size_t count);
    /// Completion of the frame of `packetInfo`: `remaining` records of the
    /// sequence still to write, `total` bytes of the sequence so far.
    void writeCompleted(PacketInfo* packetInfo, size_t remaining, size_t total,
                        const boost::system::error_code& error, size_t bytesTransferred);

private:
    /// writeSequence from `record` on, `remaining` records of the sequence
    /// behind it, `total` bytes of the sequence before it.
    void writeFrom(PacketInfo* record, size_t remaining, size_t total);
    void startWrite(PacketInfo* record, size_t remaining, size_t total);
    /// Counts a record released without output; `reason` is the warning.
    void passOver(const std::string& reason);

    boost::asio::posix::stream_descriptor m_Device;
    std::string m_Name;
    /// Changed only by the thread holding the buffer's head, like the
    /// processed count.
    std::atomic<uint64_t> m_NotWritten;
    bool m_Warned;
};
} // namespace Nerlin

#endif

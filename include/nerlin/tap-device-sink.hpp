#ifndef NERLIN_TAP_DEVICE_SINK_HPP
#define NERLIN_TAP_DEVICE_SINK_HPP

#include <nerlin/file-descriptor.hpp>
#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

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
                  const std::string& name, bool persistent,
                  SinkScheduling scheduling = SinkScheduling::Inline);
    ~TAPDeviceSink() override;

    /// Any thread, several at once: marks the burst; the caller that claims
    /// the buffer's head starts writing from there (Inline, as built by
    /// default: on its own thread; the completions run on the service).
    void notify(PacketInfo* first, size_t count) override;

    /// The name the system gave the device (asked from the device itself).
    /// Any thread.
    std::string getDeviceName() const;

    /// The device's name as it was when the sink set it up. Any thread.
    std::string getOutputName() const override { return m_Name; }

protected:
    // Construction steps, in the order the constructor calls them. The one
    // request record travels through all of them.
    void createTapDevice(ifreq& request, const std::string& name, bool persistent);
    /// The socket the address and flag requests go through.
    static FileDescriptor openConfigurationSocket();
    void setIP(ifreq& request, int configurationSocket, unsigned int address);
    void start(ifreq& request, int configurationSocket);

    /// Starts the write of the run's first record that the device can take,
    /// passing over those it cannot; the head holder only. Returns
    /// RUN_PENDING, or 0 when the device could take none of them. A member
    /// of an output set writes the whole run before it returns instead.
    size_t writeRun(PacketInfo* first, size_t count) override;
    /// Completion of the frame of `record`, on a thread of the service:
    /// starts the next write of the run, or ends the run.
    void writeCompleted(PacketInfo* record, const boost::system::error_code& error,
                        size_t bytesTransferred);

private:
    /// writeRun of a member of an output set: one write per frame, each
    /// complete when it returns.
    size_t writeRunNow(PacketInfo* first, size_t count);
    /// Starts the write of the next record of the run the device can take,
    /// passing over those it cannot; false when the run has no record left.
    bool startNext();
    /// Reports a record passed over; `reason` is the warning.
    void passOver(const std::string& reason);

    boost::asio::posix::stream_descriptor m_Device;
    std::string m_Name;
    // The run being written, one record per write: set by writeRun, then
    // used by the chain of completions (each write's start is ordered
    // before its completion), never by two threads at once.
    PacketInfo* m_Next;
    size_t m_Left;
    size_t m_Written;
    bool m_Warned;
};
} // namespace Nerlin

#endif

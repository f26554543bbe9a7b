#ifndef NERLIN_TAP_DEVICE_SINK_HPP
#define NERLIN_TAP_DEVICE_SINK_HPP

#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

struct ifreq;

namespace Nerlin
{
/// Replays every record as an Ethernet frame into a Linux TAP device, in
/// buffer order, one asynchronous write per frame on the event-dispatch
/// service. The device is created (or attached to), given an IPv4 address
/// and brought up by the constructor.
///
/// Completions hold a plain pointer to the sink: destroy it only after the
/// service has stopped running handlers.
class TAPDeviceSink : public DataSink
{
public:
    /// `address` is the IPv4 address in network byte order (0 for none,
    /// which is set like any other); an empty `name` lets the system choose
    /// the device name. Throws Exception when the device cannot be set up.
    TAPDeviceSink(boost::asio::io_service& service, DataSource& source, unsigned int address,
                  const std::string& name, bool persistent);
    ~TAPDeviceSink() override;

    /// Marks the burst; the caller that claims the buffer's head starts
    /// writing from there. Throws Exception when the first record of the
    /// claimed sequence was not captured whole.
    void notify(PacketInfo* first, size_t count) override;

    /// The name the system gave the device (asked from the device itself).
    std::string getDeviceName() const;

protected:
    // Construction steps, in the order the constructor calls them. The one
    // request record travels through all three.
    void createTapDevice(ifreq& request, const std::string& name, bool persistent);
    void setIP(ifreq& request, int& configurationSocket, unsigned int address);
    void start(ifreq& request, int configurationSocket);

    /// Checks the first record of a claimed sequence of `count` records and
    /// starts the write of its frame.
    void writeSequence(PacketInfo* first, size_t count);
    /// Completion of the frame of `packetInfo`: `remaining` records of the
    /// sequence still to write, `total` bytes of the sequence so far.
    void writeCompleted(PacketInfo* packetInfo, size_t remaining, size_t total,
                        const boost::system::error_code& error, size_t bytesTransferred);

private:
    void startWrite(PacketInfo* record, size_t remaining, size_t total);

    boost::asio::posix::stream_descriptor m_Device;
};
} // namespace Nerlin

#endif

#ifndef NERLIN_INJECTION_SINK_HPP
#define NERLIN_INJECTION_SINK_HPP

#include <nerlin/file-descriptor.hpp>
#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Nerlin
{
/// Sends every record unchanged as an Ethernet frame out of a named
/// interface through a raw link-layer socket. Sending happens inside
/// notify, on the notifying thread (Inline, as built by default), in buffer
/// order; the service is not used then.
///
/// A record the interface cannot take (not captured whole, too short or too
/// long for it, met while it is down or short of buffers) is released in its
/// place without output and counted in getPacketsNotWritten; the first such
/// record is reported as a warning on standard error. Any other failure of
/// a send (the interface is gone) ends the output.
class InjectionSink : public DataSink
{
public:
    /// Opens the raw socket and looks up the interface's index and hardware
    /// address; the interface must carry an IPv4 address. A name of 16 or
    /// more characters is cut to its first 15. Throws Exception on failure.
    InjectionSink(boost::asio::io_service& service, DataSource& source,
                  const std::string& interface,
                  SinkScheduling scheduling = SinkScheduling::Inline);
    ~InjectionSink() override;

    /// Any thread, several at once: marks the burst; the caller that claims
    /// the buffer's head sends and releases before it returns. Throws
    /// Exception when a send fails for another reason than the frame or a
    /// passing state of the interface; that run then stays in the buffer.
    void notify(PacketInfo* first, size_t count) override;

    /// Fixed at construction; any thread.
    int getInterfaceIndex() const { return m_InterfaceIndex; }
    const std::array<unsigned char, 6>& getHardwareAddress() const { return m_HardwareAddress; }

    /// The interface's name as looked up (at most 15 characters).
    std::string getOutputName() const override { return m_InterfaceName; }

protected:
    /// Sends the frame of `record`, or passes it over (false); the head
    /// holder only.
    bool writeRecord(PacketInfo* record) override;

private:
    FileDescriptor m_Socket;
    std::array<unsigned char, 6> m_HardwareAddress;
    int m_InterfaceIndex;
    std::string m_InterfaceName;
    /// The first record passed over has been reported; the head holder only.
    bool m_Warned;
};
} // namespace Nerlin

#endif

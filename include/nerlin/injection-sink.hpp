#ifndef NERLIN_INJECTION_SINK_HPP
#define NERLIN_INJECTION_SINK_HPP

#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>

#include <array>
#include <cstddef>
#include <string>

namespace Nerlin
{
/// Sends every record unchanged as an Ethernet frame out of a named
/// interface through a raw link-layer socket. Sending happens inside
/// notify, on the notifying thread, in buffer order; the service is not used.
class InjectionSink : public DataSink
{
public:
    /// Opens the raw socket and looks up the interface's index and hardware
    /// address; the interface must carry an IPv4 address. A name of 16 or
    /// more characters is cut to its first 15. Throws Exception on failure.
    InjectionSink(boost::asio::io_service& service, DataSource& source,
                  const std::string& interface);
    ~InjectionSink() override;

    /// Marks the burst; the caller that claims the buffer's head sends and
    /// releases before it returns. Throws Exception when a record was not
    /// captured whole or a send fails; that sequence stays in the buffer.
    void notify(PacketInfo* first, size_t count) override;

    int getInterfaceIndex() const { return m_InterfaceIndex; }
    const std::array<unsigned char, 6>& getHardwareAddress() const { return m_HardwareAddress; }

protected:
    /// Sends `count` records starting at `first`, then releases them together.
    void writeSequence(PacketInfo* first, size_t count);

private:
    int m_Socket;
    std::array<unsigned char, 6> m_HardwareAddress;
    int m_InterfaceIndex;
};
} // namespace Nerlin

#endif

#include "live-traffic.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NerlinTest
{
RawSender::RawSender(const NetNs& ns, const std::string& device)
{
    inNetNs(ns, [&] {
        m_Socket = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
        if (m_Socket < 0 || address.sll_ifindex == 0 ||
            bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            ADD_FAILURE() << "raw socket on " << device << ": " << std::strerror(errno);
    });
}

RawSender::~RawSender()
{
    if (m_Socket >= 0)
        close(m_Socket);
}

void RawSender::send(const std::vector<FrameBytes>& frames)
{
    for (const FrameBytes& frame : frames)
        ASSERT_EQ(::send(m_Socket, frame.data(), frame.size(), 0),
                  static_cast<ssize_t>(frame.size()))
            << std::strerror(errno);
}

LiveCapture::LiveCapture(const NetNs& ns, const std::string& device)
{
    inNetNs(ns, [&] {
        char error[PCAP_ERRBUF_SIZE] = {};
        m_Handle = pcap_open_live(device.c_str(), 65535, 1, 20, error);
        if (!m_Handle)
            ADD_FAILURE() << "pcap_open_live " << device << ": " << error;
    });
}

LiveCapture::~LiveCapture()
{
    if (m_Handle)
        pcap_close(m_Handle);
}

std::vector<FrameBytes> LiveCapture::collect(const std::vector<FrameBytes>& expected,
                                             double seconds)
{
    std::vector<FrameBytes> frames;
    if (!m_Handle)
        return frames;
    waitFor(
        [&] {
            pcap_pkthdr* header = nullptr;
            const u_char* data = nullptr;
            while (frames.size() < expected.size() && pcap_next_ex(m_Handle, &header, &data) == 1) {
                FrameBytes frame(data, data + header->caplen);
                if (std::find(expected.begin(), expected.end(), frame) != expected.end())
                    frames.push_back(frame);
            }
            return frames.size() >= expected.size();
        },
        seconds);
    return frames;
}

void waitUntilCapturing(NerlinProcess& nerlin)
{
    ASSERT_TRUE(waitFor([&] {
        return (nerlin.out() + nerlin.err()).find("worker threads:") != std::string::npos ||
               nerlin.ended();
    })) << nerlin.err();
    ASSERT_FALSE(nerlin.ended()) << nerlin.out() << nerlin.err();
}

void makeERSPANTraffic(size_t count, std::vector<FrameBytes>& wire, std::vector<FrameBytes>& frames)
{
    for (size_t i = 0; i < count; ++i) {
        ERSPANLayout layout;
        layout.vlan = 300;
        layout.cos = 6;
        const FrameBytes inner = makeFrame(i, 60 + i * 11, 0x88B5);
        wire.push_back(buildERSPAN(layout, inner));
        frames.push_back(insertTag(inner, layout.cos, layout.vlan));
    }
}
void sendFrom(const NetNs& ns, const char* from, uint16_t port,
              const std::vector<FrameBytes>& payloads)
{
    inNetNs(ns, [&] {
        const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sender, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, from, &address.sin_addr), 1);
        ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const FrameBytes& payload : payloads)
            EXPECT_EQ(sendto(sender, payload.data(), payload.size(), 0,
                             reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                      static_cast<ssize_t>(payload.size()));
        close(sender);
    });
}

} // namespace NerlinTest

// A live capture on Linux's "any" device (cooked headers) decapsulates as an
// Ethernet capture does and writes Ethernet: ERSPAN sent over a veth pair in
// a namespace of the test's own.

#include <frames/all.hpp>

#include "cli-process.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace NerlinFrames;
using namespace NerlinTest;

namespace
{
/// Sends each frame as it is onto `device` of the namespace.
void sendFrames(const NetNs& ns, const std::string& device, const std::vector<FrameBytes>& frames)
{
    inNetNs(ns, [&] {
        const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        ASSERT_GE(fd, 0) << std::strerror(errno);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
            << std::strerror(errno);
        for (const FrameBytes& frame : frames)
            EXPECT_EQ(::send(fd, frame.data(), frame.size(), 0),
                      static_cast<ssize_t>(frame.size()))
                << std::strerror(errno);
        close(fd);
    });
}

TEST(AnyDevice, DecapsulatesCookedCapturesIntoEthernet)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("cliany");
    makeVethPair(ns, "any0", "any1", "10.81.0.1/24", "10.81.0.2/24");
    std::vector<FrameBytes> wire, expected;
    for (size_t i = 0; i < 5; ++i) {
        ERSPANLayout layout;
        layout.vlan = 310;
        layout.cos = 4;
        const FrameBytes inner = makeFrame(i, 64 + 10 * i, 0x88B5);
        wire.push_back(buildERSPAN(layout, inner));
        expected.push_back(insertTag(inner, layout.cos, layout.vlan));
    }

    TempDir dir;
    const std::string out = dir.file("out.pcap");
    // Each frame leaves any0 and arrives at any1: only the arrivals.
    NerlinProcess nerlin({"-i", "any", "--erspan", "-U", "-w", out, "inbound", "and", "ip",
                          "proto", "47"},
                         ns.name());
    // The report's last line before the capture starts.
    ASSERT_TRUE(waitFor([&] {
        return (nerlin.out() + nerlin.err()).find("worker threads:") != std::string::npos ||
               nerlin.ended();
    })) << nerlin.err();
    ASSERT_FALSE(nerlin.ended()) << nerlin.out() << nerlin.err();
    // The input's link type, whatever its records become.
    EXPECT_NE(nerlin.out().find("listening on any (LINUX_SLL"), std::string::npos) << nerlin.out();

    sendFrames(ns, "any0", wire);
    PcapReading reading;
    EXPECT_TRUE(waitFor([&] {
        reading = readPcapAsFarAsItGoes(out);
        return reading.packets.size() >= expected.size();
    })) << nerlin.err();
    nerlin.signal(SIGINT);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();

    int linkType = -1;
    const std::vector<Packet> records = readPcap(out, &linkType);
    EXPECT_EQ(linkType, LINKTYPE_ETHERNET);
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(records[i].bytes, expected[i]) << "record " << i;
}
} // namespace

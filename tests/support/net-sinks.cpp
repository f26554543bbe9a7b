/*
 * Captures test frames from an interface through libpcap, and reads interface counters, devices
 * and the process's own open descriptors. A FrameCapture has to exist before the traffic starts;
 * collect then takes the frames out of it until it has enough or time runs out. makeTestFrame uses
 * the EtherType that the capture filters on, so its frames pass and unrelated traffic does not.
 */
#include "net-sinks.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <poll.h>
#include <stdexcept>

namespace NerlinTest
{
std::vector<unsigned char> makeTestFrame(size_t index, size_t length)
{
    return makeFrame(index, length, TEST_ETHER_TYPE);
}

FrameCapture::FrameCapture(const std::string& device) : m_Handle(nullptr)
{
    char error[PCAP_ERRBUF_SIZE] = {};
    m_Handle = pcap_open_live(device.c_str(), 65535, 0, 50, error);
    if (!m_Handle)
        throw std::runtime_error("pcap_open_live " + device + ": " + error);
    bpf_program program;
    const std::string filter = "ether proto " + std::to_string(TEST_ETHER_TYPE);
    // Without the direction, frames that the device itself sends would be captured as well.
    if (pcap_setdirection(m_Handle, PCAP_D_IN) != 0 ||
        pcap_compile(m_Handle, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        // The text is copied before the close because pcap_geterr points into the handle. The
        // handle is closed here because the destructor does not run for a constructor that throws.
        const std::string text = pcap_geterr(m_Handle);
        pcap_close(m_Handle);
        throw std::runtime_error("capture set-up on " + device + ": " + text);
    }
    // The result is kept so that the compiled program is freed on both paths.
    const int installed = pcap_setfilter(m_Handle, &program);
    pcap_freecode(&program);
    if (installed != 0) {
        const std::string text = pcap_geterr(m_Handle);
        pcap_close(m_Handle);
        throw std::runtime_error("capture filter on " + device + ": " + text);
    }
}

FrameCapture::~FrameCapture()
{
    pcap_close(m_Handle);
}

std::vector<std::vector<unsigned char>> FrameCapture::collect(size_t count, int boundSeconds)
{
    std::vector<std::vector<unsigned char>> frames;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
    // Non-blocking, with a bounded wait of our own: with the kernel's block
    // ring, libpcap waits without a timeout until a frame comes, so a frame
    // that never comes would hold the test for good.
    char error[PCAP_ERRBUF_SIZE] = {};
    if (pcap_setnonblock(m_Handle, 1, error) != 0) {
        ADD_FAILURE() << "pcap_setnonblock: " << error;
        return frames;
    }
    const int descriptor = pcap_get_selectable_fd(m_Handle);
    // The result may hold fewer than `count` frames, so the caller has to check its size.
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int result = pcap_next_ex(m_Handle, &header, &data);
        if (result == 1) {
            // libpcap may reuse `data` on the next read, so the bytes are copied now.
            frames.emplace_back(data, data + header->caplen);
        } else if (result == 0) {
            // No frame is ready: sleep until one comes, but at most 50 ms, so the deadline is
            // overrun only slightly. poll ignores a descriptor of -1 and then simply waits.
            pollfd readable{descriptor, POLLIN, 0};
            poll(&readable, 1, 50);
        } else {
            ADD_FAILURE() << "pcap_next_ex: " << pcap_geterr(m_Handle);
            break;
        }
    }
    return frames;
}

unsigned int FrameCapture::dropped()
{
    pcap_stat statistics{};
    if (pcap_stats(m_Handle, &statistics) != 0)
        return 0;
    return statistics.ps_drop;
}

uint64_t interfaceCounter(const NetNs& ns, const std::string& device, const std::string& counter)
{
    const RunResult result = ns.exec("cat /sys/class/net/" + device + "/statistics/" + counter);
    // stoull stops at the newline that ends the output.
    return std::stoull(result.out.empty() ? "0" : result.out);
}

bool deviceExists(const NetNs& ns, const std::string& device)
{
    return ns.exec("ip link show dev " + shellQuote(device), false).status == 0;
}

size_t openDescriptors()
{
    size_t count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return 0;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(directory);
    return count - 1; // the directory's own descriptor
}
// Pushes bad, whole, bad, whole, and returns the first record, so that the four can be delivered
// as one burst. The ring must have room for all of them, as only the first push is reported back.
// `whole` receives the two intact frames, of 60 and 1514 bytes, in burst order.
Nerlin::PacketInfo* pushBadBetweenWhole(FakeSource& source, size_t length,
                                        uint32_t originalLength,
                                        std::vector<std::vector<unsigned char>>& whole)
{
    // The frame is built with at least the 14 bytes of an Ethernet header and then cut: for a
    // length of 5, 14 bytes are built and 5 kept.
    const std::vector<unsigned char> bad = makeTestFrame(0, std::max<size_t>(length, 14));
    const std::vector<unsigned char> shortened(bad.begin(),
                                               bad.begin() + static_cast<long>(length));
    whole = {makeTestFrame(1, 60), makeTestFrame(2, 1514)};
    Nerlin::PacketInfo* first = source.pushPacket(shortened, originalLength);
    source.pushPacket(whole[0]);
    source.pushPacket(shortened, originalLength);
    source.pushPacket(whole[1]);
    return first;
}
} // namespace NerlinTest

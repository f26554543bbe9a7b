// nerlin-pcap-sink: the bare live capture that nerlin's is measured against.
// One libpcap handle on an interface, opened as nerlin opens its own
// (promiscuous, the same kernel buffer, a read timeout of a millisecond), read
// with pcap_dispatch on one thread; each packet is copied into a ring, as a
// capture stores it, and nothing is written out. With --handles N, N such
// handles, each read by a thread of its own into a ring of its own, join one
// fanout group (PACKET_FANOUT_HASH with the defragmentation flag: the kernel
// hands each flow to one handle). Ends at SIGINT or SIGTERM.
//
// Usage: nerlin-pcap-sink --interface IF [--handles N] [--snaplen N] [--buffer-size BYTES]
// Prints "listening on IF" once capturing (on standard error) and, at the
// end: "captured N packets", "kernel received R", "kernel dropped D",
// "interface dropped I" (libpcap's statistics, summed over the handles), and
// with several handles "handle I: N packets" for each.

#include <pcap/pcap.h>

#include <getopt.h>
#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tool-options.hpp"

namespace
{
constexpr const char* USAGE =
    "usage: nerlin-pcap-sink --interface IF [--handles N] [--snaplen N] [--buffer-size BYTES]\n"
    "  --interface IF       the interface to capture on\n"
    "  --handles N          handles in one fanout group, a thread each (default 1)\n"
    "  --snaplen N          snapshot length (default 65535)\n"
    "  --buffer-size BYTES  kernel buffer of the handle (default 8388608, as nerlin's)\n";

std::vector<pcap_t*> g_Handles;

void interrupt(int)
{
    // Every handle is open before the handler is installed.
    for (pcap_t* handle : g_Handles)
        pcap_breakloop(handle);
}

using BenchTool::fail;
using BenchTool::number;

struct Ring
{
    std::vector<unsigned char> bytes;
    size_t offset = 0;
    unsigned long long packets = 0;
};

void store(u_char* user, const pcap_pkthdr* header, const u_char* data)
{
    Ring& ring = *reinterpret_cast<Ring*>(user);
    const size_t length = header->caplen + sizeof(pcap_pkthdr);
    if (ring.offset + length > ring.bytes.size())
        ring.offset = 0;
    std::memcpy(&ring.bytes[ring.offset], header, sizeof(pcap_pkthdr));
    std::memcpy(&ring.bytes[ring.offset + sizeof(pcap_pkthdr)], data, header->caplen);
    ring.offset += length;
    ++ring.packets;
}
} // namespace

int main(int argc, char** argv)
{
    BenchTool::g_Name = "nerlin-pcap-sink";
    const char* interface = nullptr;
    unsigned long snaplen = 65535, bufferSize = 8u << 20, handles = 1;
    const option options[] = {{"interface", required_argument, nullptr, 'i'},
                              {"handles", required_argument, nullptr, 'n'},
                              {"snaplen", required_argument, nullptr, 's'},
                              {"buffer-size", required_argument, nullptr, 'B'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "i:n:s:B:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'i': interface = optarg; break;
        case 'n': handles = number("handles", optarg, 1, 64); break;
        case 's': snaplen = number("snaplen", optarg, 1, 262144); break;
        case 'B': bufferSize = number("buffer-size", optarg, 65536, 1ul << 30); break;
        case 'h': std::fputs(USAGE, stdout); return 0;
        default: std::fputs(USAGE, stderr); return 2;
        }
    }
    if (interface == nullptr)
        fail("--interface is required (--help lists the options)");

    std::vector<Ring> rings(handles);
    for (Ring& ring : rings) {
        // Touched and locked before the capture starts, as nerlin's ring.
        ring.bytes.assign(64u << 20, 1);
        ::mlock(ring.bytes.data(), ring.bytes.size());
    }
    const int group = static_cast<int>(::getpid() & 0xFFFF);
    for (unsigned long i = 0; i < handles; ++i) {
        char error[PCAP_ERRBUF_SIZE] = {};
        pcap_t* handle = pcap_create(interface, error);
        if (!handle)
            fail(error);
        if (pcap_set_snaplen(handle, static_cast<int>(snaplen)) != 0 ||
            pcap_set_promisc(handle, 1) != 0 || pcap_set_timeout(handle, 1) != 0 ||
            pcap_set_buffer_size(handle, static_cast<int>(bufferSize)) != 0)
            fail("cannot set up the handle");
        const int status = pcap_activate(handle);
        if (status < 0)
            fail(std::string(interface) + ": " + pcap_statustostr(status) + " (" +
                 pcap_geterr(handle) + ")");
        if (handles > 1) {
            const int fanout = group | ((PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG) << 16);
            if (::setsockopt(pcap_fileno(handle), SOL_PACKET, PACKET_FANOUT, &fanout,
                             sizeof(fanout)) != 0)
                fail(std::string("PACKET_FANOUT: ") + std::strerror(errno));
        }
        g_Handles.push_back(handle);
    }
    struct sigaction action{};
    action.sa_handler = interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // The threads leave the signals to the main thread, which waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (unsigned long i = 0; i < handles; ++i)
        threads.emplace_back([&, i] {
            for (;;) {
                const int result = pcap_dispatch(g_Handles[i], -1, store,
                                                 reinterpret_cast<u_char*>(&rings[i]));
                if (result == PCAP_ERROR_BREAK)
                    return;
                if (result == PCAP_ERROR) {
                    std::fprintf(stderr, "nerlin-pcap-sink: %s\n", pcap_geterr(g_Handles[i]));
                    failed = true;
                    return;
                }
            }
        });
    std::fprintf(stderr, "listening on %s\n", interface);
    // A signal breaks every handle's loop; poll() in libpcap sees the flag
    // within its read timeout.
    int signal = 0;
    sigwait(&signals, &signal);
    interrupt(signal);
    for (std::thread& thread : threads)
        thread.join();

    unsigned long long captured = 0, received = 0, dropped = 0, ifDropped = 0;
    for (unsigned long i = 0; i < handles; ++i) {
        pcap_stat statistics{};
        if (pcap_stats(g_Handles[i], &statistics) != 0)
            fail(pcap_geterr(g_Handles[i]));
        captured += rings[i].packets;
        received += statistics.ps_recv;
        dropped += statistics.ps_drop;
        ifDropped += statistics.ps_ifdrop;
    }
    std::printf("captured %llu packets\nkernel received %llu\nkernel dropped %llu\n"
                "interface dropped %llu\n",
                captured, received, dropped, ifDropped);
    if (handles > 1)
        for (unsigned long i = 0; i < handles; ++i)
            std::printf("handle %lu: %llu packets\n", i, rings[i].packets);
    for (pcap_t* handle : g_Handles)
        pcap_close(handle);
    return failed ? 1 : 0;
}

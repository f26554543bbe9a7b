// nerlin-pcap-sink: the bare live capture that nerlin's is measured against.
// One libpcap handle on an interface, opened as nerlin opens its own (promiscuous,
// the same kernel buffer, a read timeout of a millisecond), read with
// pcap_dispatch on one thread; each packet is copied into a ring, as a
// capture stores it, and nothing is written out. Ends at SIGINT or SIGTERM.
//
// Usage: nerlin-pcap-sink --interface IF [--snaplen N] [--buffer-size BYTES]
// Prints "listening on IF" once capturing (on standard error) and, at the
// end: "captured N packets", "kernel received R", "kernel dropped D",
// "interface dropped I" (libpcap's statistics of the handle).

#include <pcap/pcap.h>

#include <getopt.h>
#include <sys/mman.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr const char* USAGE =
    "usage: nerlin-pcap-sink --interface IF [--snaplen N] [--buffer-size BYTES]\n"
    "  --interface IF       the interface to capture on\n"
    "  --snaplen N          snapshot length (default 65535)\n"
    "  --buffer-size BYTES  kernel buffer of the handle (default 8388608, as nerlin's)\n";

pcap_t* g_Handle = nullptr;

void interrupt(int)
{
    if (g_Handle)
        pcap_breakloop(g_Handle);
}

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "nerlin-pcap-sink: %s\n", message.c_str());
    std::exit(2);
}

unsigned long number(const char* option, const char* text, unsigned long low, unsigned long high)
{
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno == ERANGE || value < low || value > high)
        fail(std::string("invalid value '") + text + "' for --" + option);
    return value;
}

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
    const char* interface = nullptr;
    unsigned long snaplen = 65535, bufferSize = 8u << 20;
    const option options[] = {{"interface", required_argument, nullptr, 'i'},
                              {"snaplen", required_argument, nullptr, 's'},
                              {"buffer-size", required_argument, nullptr, 'B'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "i:s:B:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'i': interface = optarg; break;
        case 's': snaplen = number("snaplen", optarg, 1, 262144); break;
        case 'B': bufferSize = number("buffer-size", optarg, 65536, 1ul << 30); break;
        case 'h': std::fputs(USAGE, stdout); return 0;
        default: std::fputs(USAGE, stderr); return 2;
        }
    }
    if (interface == nullptr)
        fail("--interface is required (--help lists the options)");

    // Touched and locked before the capture starts, as nerlin's ring.
    Ring ring;
    ring.bytes.assign(64u << 20, 1);
    ::mlock(ring.bytes.data(), ring.bytes.size());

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
    g_Handle = handle;
    struct sigaction action{};
    action.sa_handler = interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    std::fprintf(stderr, "listening on %s\n", interface);

    for (;;) {
        const int result = pcap_dispatch(handle, -1, store, reinterpret_cast<u_char*>(&ring));
        if (result == PCAP_ERROR_BREAK)
            break;
        if (result == PCAP_ERROR)
            fail(pcap_geterr(handle));
    }
    pcap_stat statistics{};
    if (pcap_stats(handle, &statistics) != 0)
        fail(pcap_geterr(handle));
    std::printf("captured %llu packets\nkernel received %u\nkernel dropped %u\n"
                "interface dropped %u\n",
                ring.packets, statistics.ps_recv, statistics.ps_drop, statistics.ps_ifdrop);
    pcap_close(handle);
    return 0;
}

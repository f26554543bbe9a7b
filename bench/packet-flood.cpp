// nerlin-packet-flood: sends a bounded number of Ethernet frames out of an
// interface at a target rate, through packet sockets (AF_PACKET, SOCK_RAW)
// that bypass the queueing discipline (PACKET_QDISC_BYPASS), in batches of
// sendmmsg, from several threads, each pinned to a CPU of its own if CPUs are
// given. The benchmarks send into one end of a veth pair inside network
// namespaces of their own, to measure a live capture on the other end.
//
// The frames are UDP in IPv4 (laid out by the frame library), of --flows
// different flows (addresses and ports), so that a fanout group that hashes
// by flow can spread them; their lengths are 64, 576 and 1514 bytes in the
// proportion 7:4:1 (--imix, the default), or random between --min-length and
// --max-length. Their destination is a unicast address of no host, so the
// receiving side's IP stack drops them at once.
//
// Each thread sends its share of the count at its share of the rate: it
// sleeps until a whole batch is due, then sends what is due. Prints one line:
// "sent S packets in T s (R packets/s) cpu C s", C the user and system time
// of all threads.

#include <frames/transport.hpp>

#include <getopt.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool-options.hpp"

namespace
{
constexpr size_t BATCH = 64;
constexpr size_t POOL = 4096;
constexpr const char* USAGE =
    "usage: nerlin-packet-flood --interface IF --count N --rate N [--threads N] [--cpus LIST]\n"
    "                           [--flows N] [--imix | --min-length N --max-length N] [--seed N]\n"
    "  --interface IF   the interface to send on\n"
    "  --count N        packets to send in all\n"
    "  --rate N         packets per second in all\n"
    "  --threads N      sending threads (default 4), each with its share\n"
    "  --cpus LIST      comma-separated CPUs; thread i runs on the i-th (round robin)\n"
    "  --flows N        different UDP flows (default 1024)\n"
    "  --imix           frames of 64, 576 and 1514 bytes in 7:4:1 (the default)\n"
    "  --min-length N, --max-length N   random frame lengths instead (60 to 9000)\n"
    "  --seed N         seed of the flows and lengths (default 1)\n";

using BenchTool::fail;
using BenchTool::number;

std::vector<int> cpuList(const char* text)
{
    std::vector<int> cpus;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        cpus.push_back(static_cast<int>(number("cpus", item.c_str(), 0, CPU_SETSIZE - 1)));
    if (cpus.empty())
        fail("--cpus needs at least one CPU");
    return cpus;
}

struct Settings
{
    int ifindex = 0;
    unsigned long long count = 0, rate = 0, flows = 1024, seed = 1;
    unsigned long long minLength = 64, maxLength = 1514;
    bool imix = true;
};

/// The frames one thread sends round robin: flows and lengths drawn from
/// the thread's own seed.
std::vector<NerlinFrames::FrameBytes> makePool(const Settings& settings, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<size_t> lengths;
    if (settings.imix) {
        const size_t pattern[12] = {64, 64, 64, 64, 64, 64, 64, 576, 576, 576, 576, 1514};
        for (size_t i = 0; i < POOL; ++i)
            lengths.push_back(pattern[i % 12]);
        std::shuffle(lengths.begin(), lengths.end(), random);
    } else {
        std::uniform_int_distribution<size_t> length(settings.minLength, settings.maxLength);
        for (size_t i = 0; i < POOL; ++i)
            lengths.push_back(length(random));
    }
    constexpr size_t HEADERS = NerlinFrames::ETHERNET_HEADER_LENGTH +
                               NerlinFrames::IPV4_HEADER_LENGTH + NerlinFrames::UDP_HEADER_LENGTH;
    std::vector<NerlinFrames::FrameBytes> pool;
    for (size_t i = 0; i < POOL; ++i) {
        const uint64_t flow = random() % settings.flows;
        NerlinFrames::UDPLayout layout;
        layout.ip.dstMAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
        layout.ip.srcMAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
        layout.ip.srcIPv4 = {10, 1, static_cast<unsigned char>(flow >> 8),
                             static_cast<unsigned char>(flow)};
        layout.ip.dstIPv4 = {10, 2, 0, static_cast<unsigned char>(flow % 7 + 1)};
        layout.sourcePort = static_cast<uint16_t>(20000 + flow);
        layout.destinationPort = 9;
        const size_t length = std::max(lengths[i], HEADERS);
        NerlinFrames::FrameBytes payload(length - HEADERS);
        for (size_t k = 0; k < payload.size(); ++k)
            payload[k] = static_cast<unsigned char>(i + k);
        pool.push_back(NerlinFrames::buildUDP(layout, payload));
    }
    return pool;
}

using Clock = std::chrono::steady_clock;

/// When a thread started sending and when it ended.
struct Span
{
    Clock::time_point begin, end;
};

/// One thread's sending: `count` packets at `rate` per second. Returns what
/// was sent; sets `error` to the errno of a send that failed for good.
unsigned long long sendShare(const Settings& settings, unsigned long long count, double rate,
                             const std::vector<NerlinFrames::FrameBytes>& pool, int& error,
                             Span& span)
{
    const int fd = ::socket(AF_PACKET, SOCK_RAW, 0); // sends only: no protocol to receive
    if (fd < 0) {
        error = errno;
        return 0;
    }
    const int on = 1;
    const int sendBuffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = settings.ifindex;
    if (::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = errno;
        ::close(fd);
        return 0;
    }
    std::vector<iovec> vectors(BATCH);
    std::vector<mmsghdr> messages(BATCH);
    const auto start = Clock::now();
    span.begin = start;
    const double interval = 1.0 / rate;
    unsigned long long sent = 0;
    while (sent < count) {
        // The packet number i is due at start + i / rate; sleep until a
        // whole batch (or the rest) is due.
        const unsigned long long last = sent + std::min<unsigned long long>(BATCH, count - sent) - 1;
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(last * interval));
        const auto now = Clock::now();
        if (due > now) {
            std::this_thread::sleep_for(due - now);
            continue;
        }
        const size_t batch = static_cast<size_t>(std::min<unsigned long long>(BATCH, count - sent));
        for (size_t i = 0; i < batch; ++i) {
            const NerlinFrames::FrameBytes& frame = pool[(sent + i) % pool.size()];
            vectors[i].iov_base = const_cast<unsigned char*>(frame.data());
            vectors[i].iov_len = frame.size();
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int result = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(batch), 0);
        if (result < 0) {
            if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN)
                continue;
            error = errno;
            break;
        }
        sent += static_cast<unsigned long long>(result);
    }
    span.end = Clock::now();
    ::close(fd);
    return sent;
}
} // namespace

int main(int argc, char** argv)
{
    BenchTool::g_Name = "nerlin-packet-flood";
    Settings settings;
    unsigned long long threads = 4;
    std::vector<int> cpus;
    const char* interface = nullptr;
    const option options[] = {{"interface", required_argument, nullptr, 'i'},
                              {"count", required_argument, nullptr, 'c'},
                              {"rate", required_argument, nullptr, 'r'},
                              {"threads", required_argument, nullptr, 't'},
                              {"cpus", required_argument, nullptr, 'C'},
                              {"flows", required_argument, nullptr, 'f'},
                              {"imix", no_argument, nullptr, 'I'},
                              {"min-length", required_argument, nullptr, 'm'},
                              {"max-length", required_argument, nullptr, 'M'},
                              {"seed", required_argument, nullptr, 's'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "i:c:r:t:C:f:Im:M:s:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'i': interface = optarg; break;
        case 'c': settings.count = number("count", optarg, 1, 1000000000); break;
        case 'r': settings.rate = number("rate", optarg, 1, 100000000); break;
        case 't': threads = number("threads", optarg, 1, 64); break;
        case 'C': cpus = cpuList(optarg); break;
        case 'f': settings.flows = number("flows", optarg, 1, 65536); break;
        case 'I': settings.imix = true; break;
        case 'm':
            settings.minLength = number("min-length", optarg, 60, 9000);
            settings.imix = false;
            break;
        case 'M':
            settings.maxLength = number("max-length", optarg, 60, 9000);
            settings.imix = false;
            break;
        case 's': settings.seed = number("seed", optarg, 0, ~0ull); break;
        case 'h': std::fputs(USAGE, stdout); return 0;
        default: std::fputs(USAGE, stderr); return 2;
        }
    }
    if (interface == nullptr || settings.count == 0 || settings.rate == 0)
        fail("--interface, --count and --rate are required (--help lists the options)");
    if (settings.minLength > settings.maxLength)
        fail("--min-length must not be above --max-length");
    settings.ifindex = static_cast<int>(::if_nametoindex(interface));
    if (settings.ifindex == 0)
        fail(std::string("no interface ") + interface + ": " + std::strerror(errno));
    if (threads > settings.count)
        threads = settings.count;

    std::vector<std::vector<NerlinFrames::FrameBytes>> pools;
    for (unsigned long long t = 0; t < threads; ++t)
        pools.push_back(makePool(settings, settings.seed * 1000 + t));
    std::vector<unsigned long long> sent(threads, 0);
    std::vector<int> errors(threads, 0);
    std::vector<Span> spans(threads, Span{Clock::now(), Clock::now()});
    std::vector<std::thread> workers;
    for (unsigned long long t = 0; t < threads; ++t) {
        const unsigned long long share =
            settings.count / threads + (t < settings.count % threads ? 1 : 0);
        const double rate = static_cast<double>(settings.rate) * static_cast<double>(share) /
                            static_cast<double>(settings.count);
        workers.emplace_back([&, t, share, rate] {
            if (!cpus.empty()) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpus[t % cpus.size()], &set);
                errors[t] = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
                if (errors[t] != 0)
                    return;
            }
            sent[t] = sendShare(settings, share, rate, pools[t], errors[t], spans[t]);
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    // From the first thread's start to the last one's end: the time over
    // which the packets were offered, without the threads' set-up.
    Span all = spans.front();
    for (const Span& span : spans) {
        all.begin = std::min(all.begin, span.begin);
        all.end = std::max(all.end, span.end);
    }
    const double seconds = std::chrono::duration<double>(all.end - all.begin).count();
    unsigned long long total = 0;
    for (const unsigned long long count : sent)
        total += count;
    for (const int error : errors)
        if (error != 0)
            std::fprintf(stderr, "nerlin-packet-flood: %s\n", std::strerror(error));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("sent %llu packets in %.3f s (%.0f packets/s) cpu %.3f s\n", total, seconds,
                static_cast<double>(total) / seconds, cpu);
    for (const int error : errors)
        if (error != 0)
            return 1;
    return 0;
}

// udp-flood: sends a bounded number of HP ERM datagrams (12-byte header and
// a mirrored Ethernet frame), or VXLAN ones (8-byte header, I flag and VNI
// 100), to a UDP port of 127.0.0.1 at a target rate, in batches of sendmmsg.
// The traffic goes to the loopback address only; the benchmark scripts run it
// inside a network namespace of their own.
//
// The mirrored frames are of random lengths between --min-length and
// --max-length, or, with --imix, of 64, 576 and 1514 bytes in the proportion
// 7:4:1 (a simple IMIX, 355.5 bytes on average). With --flows K the
// datagrams go out from K sockets (K source ports) in turn, a batch each:
// K flows, which the kernel may spread over the sockets of a SO_REUSEPORT
// group.
//
// Usage: udp-flood --port N --count N --rate N [--min-length N] [--max-length N] [--imix]
//                  [--flows K] [--seed N] [--vxlan]
// Prints one line: "sent S datagrams in T s (R datagrams/s) cpu C s", C the
// user and system time the sender used.

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tool-options.hpp"

namespace
{
constexpr size_t HP_ERM_HEADER = 12;
constexpr size_t VXLAN_HEADER = 8;
constexpr size_t BATCH = 64;
constexpr size_t POOL = 4096;

using BenchTool::fail;
using BenchTool::number;

/// One datagram: HP ERM header (VLAN 100, priority code 0), or a VXLAN
/// header (I flag, VNI 100), and an Ethernet frame carrying the datagram's
/// number.
std::vector<unsigned char> makeDatagram(size_t index, size_t frameLength, bool vxlan)
{
    const size_t header = vxlan ? VXLAN_HEADER : HP_ERM_HEADER;
    std::vector<unsigned char> bytes(header + frameLength, 0);
    if (vxlan) {
        bytes[0] = 0x08;
        bytes[6] = 100;
    } else {
        const uint32_t word = htonl(100u); // priority code 0, VLAN 100
        std::memcpy(&bytes[8], &word, sizeof(word));
    }
    unsigned char* frame = &bytes[header];
    const unsigned char destination[6] = {0x02, 0, 0, 0, 0, 0x01};
    const unsigned char source[6] = {0x02, 0, 0, 0, 0, 0x02};
    std::memcpy(frame, destination, 6);
    std::memcpy(frame + 6, source, 6);
    frame[12] = 0x08; // IPv4 EtherType; the rest is filler
    frame[13] = 0x00;
    for (size_t i = 14; i < frameLength; ++i)
        frame[i] = static_cast<unsigned char>(index + i);
    return bytes;
}

/// The frame lengths of the pool: random in [low, high], or the IMIX
/// lengths in their proportion, shuffled.
std::vector<size_t> frameLengths(bool imix, size_t low, size_t high, std::mt19937_64& random)
{
    std::vector<size_t> lengths;
    if (imix) {
        const size_t pattern[12] = {64, 64, 64, 64, 64, 64, 64, 576, 576, 576, 576, 1514};
        for (size_t i = 0; i < POOL; ++i)
            lengths.push_back(pattern[i % 12]);
        std::shuffle(lengths.begin(), lengths.end(), random);
    } else {
        std::uniform_int_distribution<size_t> length(low, high);
        for (size_t i = 0; i < POOL; ++i)
            lengths.push_back(length(random));
    }
    return lengths;
}

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
} // namespace

int main(int argc, char** argv)
{
    BenchTool::g_Name = "udp-flood";
    unsigned long long port = 0, count = 0, rate = 0, seed = 1;
    unsigned long long minLength = 64, maxLength = 1514, flows = 1;
    bool vxlan = false, imix = false;
    const option options[] = {{"port", required_argument, nullptr, 'p'},
                              {"count", required_argument, nullptr, 'c'},
                              {"rate", required_argument, nullptr, 'r'},
                              {"min-length", required_argument, nullptr, 'm'},
                              {"max-length", required_argument, nullptr, 'M'},
                              {"imix", no_argument, nullptr, 'I'},
                              {"flows", required_argument, nullptr, 'f'},
                              {"seed", required_argument, nullptr, 's'},
                              {"vxlan", no_argument, nullptr, 'x'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "p:c:r:m:M:If:s:x", options, nullptr)) != -1;) {
        switch (c) {
        case 'p': port = number("port", optarg, 1, 65535); break;
        case 'c': count = number("count", optarg, 1, 100000000); break;
        case 'r': rate = number("rate", optarg, 1, 100000000); break;
        case 'm': minLength = number("min-length", optarg, 60, 8000); break;
        case 'M': maxLength = number("max-length", optarg, 60, 8000); break;
        case 'I': imix = true; break;
        case 'f': flows = number("flows", optarg, 1, 256); break;
        case 's': seed = number("seed", optarg, 0, ~0ull); break;
        case 'x': vxlan = true; break;
        default: fail("usage: udp-flood --port N --count N --rate N [--min-length N] "
                      "[--max-length N] [--imix] [--flows K] [--seed N] [--vxlan]");
        }
    }
    if (port == 0 || count == 0 || rate == 0 || minLength > maxLength)
        fail("--port, --count and --rate are required; --min-length <= --max-length");

    std::vector<int> sockets;
    for (unsigned long long k = 0; k < flows; ++k) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            fail(std::string("socket: ") + std::strerror(errno));
        const int sendBuffer = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(port));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // loopback only
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0)
            fail(std::string("connect: ") + std::strerror(errno));
        sockets.push_back(fd);
    }

    // A pool of prepared datagrams of random lengths, sent round robin.
    std::mt19937_64 random(seed);
    std::vector<std::vector<unsigned char>> pool;
    const std::vector<size_t> lengths = frameLengths(imix, minLength, maxLength, random);
    for (size_t i = 0; i < lengths.size(); ++i)
        pool.push_back(makeDatagram(i, lengths[i], vxlan));

    std::vector<iovec> vectors(BATCH);
    std::vector<mmsghdr> messages(BATCH);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double interval = 1.0 / static_cast<double>(rate);
    unsigned long long sent = 0;
    size_t flow = 0;
    while (sent < count) {
        // Pace: the datagram number i is due at start + i / rate. The sender
        // sleeps until a whole batch is due (or the rest of the count), so
        // that it sends full batches and does not spin between them.
        const unsigned long long last = sent + std::min<unsigned long long>(BATCH, count - sent) - 1;
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(last * interval));
        const auto now = Clock::now();
        if (due > now) {
            std::this_thread::sleep_for(due - now);
            continue;
        }
        // Everything that is due, up to one batch.
        const double elapsed = std::chrono::duration<double>(now - start).count();
        unsigned long long dueCount = static_cast<unsigned long long>(elapsed * rate) + 1;
        if (dueCount > count)
            dueCount = count;
        size_t batch = static_cast<size_t>(std::min<unsigned long long>(dueCount - sent, BATCH));
        if (batch == 0)
            batch = 1;
        for (size_t i = 0; i < batch; ++i) {
            std::vector<unsigned char>& datagram = pool[(sent + i) % pool.size()];
            vectors[i].iov_base = datagram.data();
            vectors[i].iov_len = datagram.size();
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int fd = sockets[flow];
        flow = (flow + 1) % sockets.size();
        const int result = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(batch), 0);
        if (result < 0) {
            if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN)
                continue;
            if (errno == ECONNREFUSED) // nobody listens (yet): the datagram is lost
                continue;
            fail(std::string("sendmmsg: ") + std::strerror(errno));
        }
        sent += static_cast<unsigned long long>(result);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sent %llu datagrams in %.3f s (%.0f datagrams/s) cpu %.3f s\n", sent, seconds,
                static_cast<double>(sent) / seconds, cpuSeconds());
    for (const int fd : sockets)
        ::close(fd);
    return 0;
}

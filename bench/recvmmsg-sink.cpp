// recvmmsg-sink: the bare receiver that nerlin's receivers are measured
// against. Binds a UDP port (IPv4 wildcard address), asks for the same socket
// receive buffer as nerlin's receiver, and counts datagrams received with
// recvmmsg, copying each into a ring of 8192-byte slots as a capture would,
// until no datagram has arrived for --idle-ms after the first one, or
// --max-seconds have passed. With --sockets N, N sockets of one SO_REUSEPORT
// group are bound to the port, each received by a thread of its own into a
// ring of its own (the kernel keeps a flow on one socket).
//
// Usage: recvmmsg-sink --port N [--sockets N] [--idle-ms N] [--max-seconds N]
// Prints "ready" once bound (on standard error) and, at the end, the line
// "received R datagrams" followed by one line per socket
// ("socket I: R datagrams") and "cpu C s", the user and system time used.

#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <getopt.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tool-options.hpp"

namespace
{
constexpr size_t DATAGRAM_SIZE = 8192;
constexpr size_t BATCH = 64;
// What nerlin's receiver asks for (the kernel may grant less).
constexpr int RECEIVE_BUFFER_REQUEST = 4 * 1024 * 1024;

using BenchTool::fail;
using BenchTool::number;

using Clock = std::chrono::steady_clock;

/// The receiving of the sockets: when the last datagram arrived on any of
/// them, and whether any has.
struct Activity
{
    std::atomic<long long> lastNs{0};
    std::atomic<bool> started{false};
};

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

int openSocket(unsigned long port, bool reusePort)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        fail(std::string("socket: ") + std::strerror(errno));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER_REQUEST,
                 sizeof(RECEIVE_BUFFER_REQUEST));
    const int on = 1;
    if (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
        fail(std::string("SO_REUSEPORT: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        fail(std::string("bind: ") + std::strerror(errno));
    return fd;
}

/// Receives on `fd` until the sockets have been idle for `idleMs` after the
/// first datagram on any of them, or until `deadline`; returns the count.
unsigned long long receive(int fd, std::vector<unsigned char>& ring, Activity& activity,
                           unsigned long idleMs, Clock::time_point deadline)
{
    std::vector<unsigned char> area(BATCH * DATAGRAM_SIZE);
    size_t ringOffset = 0;
    std::vector<iovec> vectors(BATCH);
    std::vector<mmsghdr> messages(BATCH);
    for (size_t i = 0; i < BATCH; ++i) {
        vectors[i].iov_base = &area[i * DATAGRAM_SIZE];
        vectors[i].iov_len = DATAGRAM_SIZE;
    }
    const long long idleNs = static_cast<long long>(idleMs) * 1000000;
    unsigned long long received = 0;
    while (Clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, 50);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            fail(std::string("poll: ") + std::strerror(errno));
        if (ready == 0) {
            // Idle after traffic on any socket: the senders are done.
            if (activity.started.load() && nowNs() - activity.lastNs.load() > idleNs)
                break;
            continue;
        }
        for (;;) {
            for (size_t i = 0; i < BATCH; ++i) {
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int count =
                ::recvmmsg(fd, messages.data(), static_cast<unsigned>(BATCH), MSG_DONTWAIT, nullptr);
            if (count < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    break;
                fail(std::string("recvmmsg: ") + std::strerror(errno));
            }
            for (int i = 0; i < count; ++i) {
                const size_t length = messages[i].msg_len;
                if (ringOffset + length > ring.size())
                    ringOffset = 0;
                std::memcpy(&ring[ringOffset], vectors[i].iov_base, length);
                ringOffset += length;
            }
            received += static_cast<unsigned long long>(count);
            if (count > 0) {
                activity.lastNs.store(nowNs());
                activity.started.store(true);
            }
            if (count < static_cast<int>(BATCH))
                break;
        }
    }
    return received;
}
} // namespace

int main(int argc, char** argv)
{
    BenchTool::g_Name = "recvmmsg-sink";
    unsigned long port = 0, sockets = 1, idleMs = 500, maxSeconds = 60;
    const option options[] = {{"port", required_argument, nullptr, 'p'},
                              {"sockets", required_argument, nullptr, 'n'},
                              {"idle-ms", required_argument, nullptr, 'i'},
                              {"max-seconds", required_argument, nullptr, 'm'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "p:n:i:m:", options, nullptr)) != -1;) {
        switch (c) {
        case 'p': port = number("port", optarg, 1, 65535); break;
        case 'n': sockets = number("sockets", optarg, 1, 64); break;
        case 'i': idleMs = number("idle-ms", optarg, 1, 60000); break;
        case 'm': maxSeconds = number("max-seconds", optarg, 1, 3600); break;
        default:
            fail("usage: recvmmsg-sink --port N [--sockets N] [--idle-ms N] [--max-seconds N]");
        }
    }
    if (port == 0)
        fail("--port is required");

    // Where each socket's datagrams are copied to, as a capture stores them;
    // touched (and locked, as nerlin locks its ring) before any socket is
    // bound. Every socket is bound before the first datagram can arrive, so
    // that the group is complete when the senders start.
    std::vector<std::vector<unsigned char>> rings;
    for (unsigned long i = 0; i < sockets; ++i) {
        rings.emplace_back(64u << 20, 1);
        ::mlock(rings.back().data(), rings.back().size());
    }
    std::vector<int> fds;
    for (unsigned long i = 0; i < sockets; ++i)
        fds.push_back(openSocket(port, sockets > 1));
    const auto deadline = Clock::now() + std::chrono::seconds(maxSeconds);
    Activity activity;
    std::vector<unsigned long long> received(sockets, 0);
    std::vector<std::thread> threads;
    for (unsigned long i = 0; i < sockets; ++i)
        threads.emplace_back(
            [&, i] { received[i] = receive(fds[i], rings[i], activity, idleMs, deadline); });
    std::fprintf(stderr, "ready\n");
    for (std::thread& thread : threads)
        thread.join();

    unsigned long long total = 0;
    for (const unsigned long long count : received)
        total += count;
    std::printf("received %llu datagrams\n", total);
    for (unsigned long i = 0; i < sockets; ++i)
        std::printf("socket %lu: %llu datagrams\n", i, received[i]);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("cpu %.3f s\n",
                static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    for (const int fd : fds)
        ::close(fd);
    return 0;
}

// recvmmsg-sink: the bare receiver that the HP ERM destination host is
// measured against. Binds a UDP port (IPv4 wildcard address), asks for the
// same socket receive buffer as nerlin's receiver, and counts datagrams
// received with recvmmsg, copying each into a ring of 8192-byte slots as a
// capture would, until no datagram has arrived for --idle-ms after the first
// one, or --max-seconds have passed.
//
// Usage: recvmmsg-sink --port N [--idle-ms N] [--max-seconds N]
// Prints "ready" once bound (on standard error) and, at the end, one line:
// "received R datagrams".

#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr size_t DATAGRAM_SIZE = 8192;
constexpr size_t BATCH = 64;
// What nerlin's receiver asks for (the kernel may grant less).
constexpr int RECEIVE_BUFFER_REQUEST = 4 * 1024 * 1024;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "recvmmsg-sink: %s\n", message.c_str());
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
} // namespace

int main(int argc, char** argv)
{
    unsigned long port = 0, idleMs = 500, maxSeconds = 60;
    const option options[] = {{"port", required_argument, nullptr, 'p'},
                              {"idle-ms", required_argument, nullptr, 'i'},
                              {"max-seconds", required_argument, nullptr, 'm'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "p:i:m:", options, nullptr)) != -1;) {
        switch (c) {
        case 'p': port = number("port", optarg, 1, 65535); break;
        case 'i': idleMs = number("idle-ms", optarg, 1, 60000); break;
        case 'm': maxSeconds = number("max-seconds", optarg, 1, 3600); break;
        default: fail("usage: recvmmsg-sink --port N [--idle-ms N] [--max-seconds N]");
        }
    }
    if (port == 0)
        fail("--port is required");

    std::vector<unsigned char> area(BATCH * DATAGRAM_SIZE);
    // Where the datagrams are copied to, as a capture stores them; touched
    // (and locked, as nerlin locks its ring) before the first datagram.
    std::vector<unsigned char> ring(64u << 20, 1);
    ::mlock(ring.data(), ring.size());
    size_t ringOffset = 0;
    std::vector<iovec> vectors(BATCH);
    std::vector<mmsghdr> messages(BATCH);
    for (size_t i = 0; i < BATCH; ++i) {
        vectors[i].iov_base = &area[i * DATAGRAM_SIZE];
        vectors[i].iov_len = DATAGRAM_SIZE;
    }

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        fail(std::string("socket: ") + std::strerror(errno));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER_REQUEST,
                 sizeof(RECEIVE_BUFFER_REQUEST));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        fail(std::string("bind: ") + std::strerror(errno));

    std::fprintf(stderr, "ready\n");

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(maxSeconds);
    unsigned long long received = 0;
    while (Clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, received == 0 ? 1000 : static_cast<int>(idleMs));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            fail(std::string("poll: ") + std::strerror(errno));
        if (ready == 0) {
            if (received != 0)
                break; // idle after traffic: the sender is done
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
            if (count < static_cast<int>(BATCH))
                break;
        }
    }
    std::printf("received %llu datagrams\n", received);
    ::close(fd);
    return 0;
}

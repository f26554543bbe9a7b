// The mirror receiver under threads: the completions of several sockets on
// four service threads feed one ring while two senders flood them, and a
// stop() from yet another thread, in the middle of it, ends every socket's
// chain or the loop; what was stored is all released, in order per socket.

#include "collecting-sink.hpp"
#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/mirror-receiver-data-source.hpp>
#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using Nerlin::MirrorReceiverDataSource;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
constexpr auto SAFETY = std::chrono::seconds(30);
constexpr uint32_t DATAGRAMS = 4000;

/// Datagrams received out of the order sent, per address family: the
/// number in the first payload bytes of each record.
size_t outOfOrder(const std::vector<FrameBytes>& records)
{
    uint32_t nextV4 = 0, nextV6 = 0;
    size_t wrong = 0;
    for (const FrameBytes& record : records) {
        const bool v4 = record[12] == 0x08;
        const size_t header = v4 ? 14 + 20 + 8 : 14 + 40 + 8;
        uint32_t seq = 0;
        std::memcpy(&seq, record.data() + header, sizeof(seq));
        uint32_t& expected = v4 ? nextV4 : nextV6;
        if (seq < expected)
            ++wrong;
        expected = seq + 1;
    }
    return wrong;
}

/// Sends numbered datagrams to the port on the loopback address of the
/// family until `count` went out or `stop` is set; from a thread that
/// entered the namespace.
void flood(const NetNs& ns, int family, uint16_t port, const std::atomic<bool>& stop)
{
    EnterNetNs enter(ns);
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    socklen_t size = 0;
    sockaddr_storage to = socketAddress(family == AF_INET ? "127.0.0.1" : "::1", port, size);
    for (uint32_t seq = 0; seq < DATAGRAMS && !stop.load(); ++seq) {
        FrameBytes payload(100, 0);
        std::memcpy(payload.data(), &seq, sizeof(seq));
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), size);
    }
    ::close(fd);
}

class MirrorReceiverThreads : public ::testing::TestWithParam<bool>
{
};

TEST_P(MirrorReceiverThreads, AStopFromAnotherThreadEndsEverySocketWhileTheyAreFlooded)
{
    NERLIN_REQUIRE_ROOT();
    const bool async = GetParam();
    NetNs ns("mrxthreads");
    ns.exec("ip link set lo up");
    boost::asio::io_service service;
    std::atomic<int> terminations{0};
    boost::shared_ptr<MirrorReceiverDataSource> source;
    {
        EnterNetNs enter(ns);
        source = boost::make_shared<MirrorReceiverDataSource>(
            service, [&] { ++terminations; }, 1 << 20, false, 64, 100,
            std::vector<MirrorReceiverDataSource::Listener>{
                {MirrorReceiverDataSource::Transport::UDP, 4789, "vxlan"}});
    }
    auto sink = boost::make_shared<CollectingSink>(service, *source);
    source->attach(sink);

    std::vector<std::future<void>> threads;
    if (async) {
        source->startAsync();
        for (int i = 0; i < 4; ++i)
            threads.push_back(std::async(std::launch::async, [&] { service.run(); }));
    } else {
        threads.push_back(std::async(std::launch::async, [&] { source->start(); }));
    }
    std::atomic<bool> stopSending{false};
    std::vector<std::thread> senders;
    for (int family : {AF_INET, AF_INET6})
        senders.emplace_back([&, family] { flood(ns, family, 4789, stopSending); });

    // Stopped once something arrived, while the senders still send.
    const auto deadline = std::chrono::steady_clock::now() + SAFETY;
    while (source->getStatistics().captured < 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    std::thread stopper([&] { source->stop(); });
    stopper.join();
    bool ended = true;
    for (auto& thread : threads)
        ended = ended && thread.wait_for(SAFETY) == std::future_status::ready;
    stopSending = true;
    for (std::thread& sender : senders)
        sender.join();
    if (!ended)
        service.stop();
    for (auto& thread : threads)
        thread.get();
    ASSERT_TRUE(ended);

    const Nerlin::SourceStatistics statistics = source->getStatistics();
    EXPECT_GE(statistics.captured, 100u);
    const std::vector<FrameBytes> seen = sink->bytes();
    EXPECT_EQ(seen.size() + statistics.droppedBuffer, statistics.captured);
    EXPECT_EQ(outOfOrder(seen), 0u);
    EXPECT_EQ(source->getBuffer().size(), 0u);
    EXPECT_EQ(terminations.load(), async ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, MirrorReceiverThreads, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Async" : "Sync"); });
} // namespace

// The HP ERM receiver on real loopback datagrams: records of the HP ERM raw
// link type, decapsulation behind it, datagrams too long or too short, the
// kernel's drops, a full ring, the asynchronous chain and the synchronous
// loop with their ends.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/hp-erm-processor.hpp>
#include <nerlin/hp-erm-udp-data-source.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Nerlin::DiscardSink;
using Nerlin::HPERMProcessor;
using Nerlin::HPERMUDPDataSource;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
constexpr auto SAFETY = std::chrono::seconds(20);

/// A UDP port that was free a moment ago on the IPv4 wildcard address.
unsigned short pickPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

/// Sends datagrams to a port of the loopback address.
class Sender
{
public:
    explicit Sender(unsigned short port) : m_Socket(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        m_Address.sin_family = AF_INET;
        m_Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Address.sin_port = htons(port);
    }
    ~Sender() { ::close(m_Socket); }

    void send(const FrameBytes& payload)
    {
        const ssize_t sent = ::sendto(m_Socket, payload.data(), payload.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&m_Address),
                                      sizeof(m_Address));
        ASSERT_EQ(sent, static_cast<ssize_t>(payload.size())) << "sendto failed";
    }

private:
    int m_Socket;
    sockaddr_in m_Address{};
};

/// A copy of a record as it reached the sink.
struct Seen
{
    FrameBytes bytes;
    int linkType;
    uint32_t capturedLength;
    uint32_t originalLength;
    size_t allocatedSize;
    Nerlin::Time timestamp;
    size_t count;
    /// The sender noted behind the packet bytes, as text ("" without).
    std::string sender;
};

std::string senderOf(const PacketInfo* record)
{
    Nerlin::SenderNote note;
    char text[INET_ADDRSTRLEN] = {};
    if (!Nerlin::SenderNote::read(record, note) || note.family != 4 ||
        !inet_ntop(AF_INET, note.address, text, sizeof(text)))
        return "";
    return text;
}

/// Copies every record it is notified with (`count` is the size of the
/// notification it came in); releases them through a DiscardSink of the
/// source, or holds them when told to.
class CollectingSink : public Nerlin::Sink
{
public:
    CollectingSink(boost::asio::io_service& service, Nerlin::DataSource& source, bool release)
        : m_Buffer(source.getBuffer()),
          m_Release(release ? boost::make_shared<DiscardSink>(service, source) : nullptr)
    {
    }

    void notify(PacketInfo* first, size_t count) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            PacketInfo* record = first;
            for (size_t i = 0; i < count; ++i) {
                const Nerlin::PCAPPacketHeader* header = record->getPCAPHeader();
                m_Seen.push_back({packetBytes(record), record->getLinkType(),
                                  header->getCapturedLength(), header->getOriginalLength(),
                                  record->getAllocatedSize(), header->getTimestamp(), count,
                                  senderOf(record)});
                if (i + 1 < count)
                    record = m_Buffer.next(record);
            }
            if (!m_Release)
                m_Held.push_back(first);
        }
        m_Changed.notify_all();
        if (m_Release)
            m_Release->notify(first, count);
    }

    /// Waits (bounded) until `n` records have arrived.
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, SAFETY, [&] { return m_Seen.size() >= n; });
    }
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Seen;
    }
    std::vector<PacketInfo*> held()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Held;
    }

private:
    Nerlin::CommonBuffer& m_Buffer;
    boost::shared_ptr<DiscardSink> m_Release;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<Seen> m_Seen;
    std::vector<PacketInfo*> m_Held;
};

/// A receiver on a free port (picked again if someone took it meanwhile),
/// with its service and a count of termination callbacks.
struct Receiver
{
    explicit Receiver(unsigned long bufferSize = 1 << 20)
    {
        for (int attempt = 0; !source; ++attempt) {
            port = pickPort();
            try {
                source = boost::make_shared<HPERMUDPDataSource>(
                    service, [this] { ++terminations; }, bufferSize, false, 64, 100, port);
            } catch (const boost::system::system_error& error) {
                if (error.code() != boost::asio::error::address_in_use || attempt >= 20)
                    throw;
            }
        }
    }

    /// Runs the service on `threads` threads until it runs out of work.
    void runService(int threads = 2)
    {
        for (int i = 0; i < threads; ++i)
            workers.push_back(std::async(std::launch::async, [this] { service.run(); }));
    }

    /// True when every service thread returned by itself within the bound;
    /// otherwise the service is stopped so that the test can end.
    bool serviceEnded()
    {
        bool ended = true;
        for (auto& worker : workers) {
            if (worker.wait_for(SAFETY) != std::future_status::ready) {
                ended = false;
                service.stop();
            }
        }
        for (auto& worker : workers)
            worker.get(); // rethrows what a handler threw
        workers.clear();
        return ended;
    }

    /// Waits (bounded) until the source has counted `n` datagrams.
    bool waitForCaptured(size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + SAFETY;
        while (source->getStatistics().captured < n) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    ~Receiver()
    {
        if (!workers.empty()) {
            service.stop();
            for (auto& worker : workers)
                worker.wait();
        }
    }

    boost::asio::io_service service;
    std::atomic<int> terminations{0};
    unsigned short port = 0;
    boost::shared_ptr<HPERMUDPDataSource> source;
    std::vector<std::future<void>> workers;
};

uint64_t microsecondsNow()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

uint64_t microsecondsOf(const Nerlin::Time& time)
{
    return uint64_t{time.getSeconds()} * 1000000 + time.getMicroseconds();
}

// Its counters are checked where datagrams arrive: each of those tests
// expects exact counts, which a counter that did not start at 0 would miss.
TEST(HPERMUDPSource, DescribesItselfByItsPortAndTheRawLinkType)
{
    Receiver receiver;
    HPERMUDPDataSource& source = *receiver.source;
    EXPECT_EQ(source.getName(), "port " + std::to_string(receiver.port) + " (HP ERM)");
    EXPECT_FALSE(source.isFile());
    // Not 12: that is libpcap's raw IP on Linux.
    EXPECT_EQ(source.getLinkType(), Nerlin::LinkTypeHPERMRaw);
    EXPECT_EQ(source.getLinkTypeName(), "HP ERM RAW");
    EXPECT_EQ(source.getSnapshot(), 8192);
    // Its counts before any datagram: the too short ones among them.
    const Nerlin::SourceStatistics statistics = source.getStatistics();
    EXPECT_EQ(statistics.captured, 0u);
    EXPECT_EQ(statistics.droppedKernel, 0u);
    EXPECT_EQ(statistics.droppedBuffer, 0u);
    EXPECT_EQ(statistics.tooShort, std::optional<size_t>(0));
    EXPECT_FALSE(statistics.reassembly);
}

TEST(HPERMUDPSource, NamesTheConfiguredPortValue)
{
    // The socket uses the low 16 bits; the name shows the value as given.
    boost::asio::io_service service;
    const unsigned short port = pickPort();
    try {
        HPERMUDPDataSource source(service, [] {}, 4096, false, 1, 1, 65536ul + port);
        EXPECT_EQ(source.getName(), "port " + std::to_string(65536ul + port) + " (HP ERM)");
        EXPECT_THROW(HPERMUDPDataSource(service, [] {}, 4096, false, 1, 1, port),
                     boost::system::system_error);
    } catch (const boost::system::system_error& error) {
        if (error.code() != boost::asio::error::address_in_use)
            throw;
        GTEST_SKIP() << "port " << port << " was taken meanwhile";
    }
}

TEST(HPERMUDPSource, RefusesAFilter)
{
    Receiver receiver;
    try {
        receiver.source->setFilterExpression("udp");
        FAIL() << "no exception";
    } catch (const Nerlin::Exception& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("src/hp-erm-processor/hp-erm-udp-data-source.cpp:", 0), 0u)
            << message;
        EXPECT_NE(message.find(": filtering is not supported in this mode"), std::string::npos)
            << message;
    }
}

TEST(HPERMUDPSource, ASecondSourceOnTheSamePortFailsAtConstruction)
{
    Receiver receiver;
    try {
        HPERMUDPDataSource second(receiver.service, [] {}, 4096, false, 1, 1, receiver.port);
        FAIL() << "the second bind succeeded";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::address_in_use);
        EXPECT_EQ(std::string(error.what()), "could not listen on UDP port " +
                                                 std::to_string(receiver.port) +
                                                 " for HP ERM: Address already in use");
    }
}

TEST(HPERMUDPSource, StoresADatagramAsOneRawRecord)
{
    Receiver receiver;
    auto sink = boost::make_shared<CollectingSink>(receiver.service, *receiver.source, true);
    receiver.source->attach(sink);
    receiver.source->startAsync();
    receiver.runService();

    const FrameBytes payload = buildHPERMPayload(100, 3, makeFrame(1, 88));
    const uint64_t before = microsecondsNow();
    Sender(receiver.port).send(payload);
    ASSERT_TRUE(sink->waitFor(1));
    const uint64_t after = microsecondsNow();
    receiver.source->stop();
    EXPECT_TRUE(receiver.serviceEnded());

    const std::vector<Seen> seen = sink->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes, payload);
    EXPECT_EQ(seen[0].linkType, Nerlin::LinkTypeHPERMRaw);
    EXPECT_EQ(seen[0].capturedLength, 100u);
    EXPECT_EQ(seen[0].originalLength, 100u);
    // The sender is noted behind the payload, outside the captured bytes.
    EXPECT_EQ(seen[0].allocatedSize, sizeof(PacketInfo) + 100 + sizeof(Nerlin::SenderNote));
    EXPECT_EQ(seen[0].sender, "127.0.0.1");
    EXPECT_EQ(seen[0].count, 1u);
    EXPECT_LT(seen[0].timestamp.getMicroseconds(), 1000000u);
    EXPECT_GE(microsecondsOf(seen[0].timestamp), before);
    EXPECT_LE(microsecondsOf(seen[0].timestamp), after);
    EXPECT_EQ(receiver.source->getStatistics().captured, 1u);
    EXPECT_EQ(receiver.source->getStatistics().droppedBuffer, 0u);
    EXPECT_EQ(receiver.source->getBuffer().size(), 0u);
    EXPECT_EQ(receiver.terminations.load(), 0);
}

class HPERMUDPDecapsulation : public ::testing::TestWithParam<bool>
{
};

TEST_P(HPERMUDPDecapsulation, ADatagramOf100BytesBecomesAnEthernetFrame)
{
    const bool insertTag = GetParam();
    Receiver receiver;
    auto processor = boost::make_shared<HPERMProcessor>(
        receiver.service, receiver.source->getBuffer(), receiver.port, insertTag);
    auto sink = boost::make_shared<CollectingSink>(receiver.service, *receiver.source, true);
    receiver.source->attach(processor);
    processor->attach(sink);
    receiver.source->startAsync();
    receiver.runService(3);

    const FrameBytes inner = makeFrame(2, 88);
    Sender sender(receiver.port);
    for (size_t i = 0; i < 3; ++i)
        sender.send(buildHPERMPayload(static_cast<uint16_t>(100 + i), 5, inner));
    ASSERT_TRUE(sink->waitFor(3));
    receiver.source->stop();
    EXPECT_TRUE(receiver.serviceEnded());

    std::vector<Seen> seen = sink->seen();
    ASSERT_EQ(seen.size(), 3u);
    std::vector<bool> vlanSeen(3, false);
    for (const Seen& record : seen) {
        EXPECT_EQ(record.linkType, 1);
        EXPECT_EQ(record.capturedLength, insertTag ? 92u : 88u);
        EXPECT_EQ(record.originalLength, insertTag ? 92u : 88u);
        EXPECT_EQ(record.allocatedSize, sizeof(PacketInfo) + 100 + sizeof(Nerlin::SenderNote));
        if (!insertTag) {
            EXPECT_EQ(record.bytes, inner);
            continue;
        }
        ASSERT_EQ(record.bytes.size(), 92u);
        const uint16_t vlan =
            static_cast<uint16_t>((record.bytes[14] & 0x0F) << 8 | record.bytes[15]);
        ASSERT_GE(vlan, 100);
        ASSERT_LT(vlan, 103);
        vlanSeen[vlan - 100] = true;
        EXPECT_EQ(record.bytes, NerlinTest::insertTag(inner, 5, vlan));
    }
    if (insertTag) {
        EXPECT_EQ(vlanSeen, std::vector<bool>(3, true));
    }
    EXPECT_EQ(receiver.source->getBuffer().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tag, HPERMUDPDecapsulation, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

/// Which receive of the source takes a datagram: the asynchronous chain's
/// first receive or the batch behind it, or the synchronous loop's.
enum class Receive { AsyncFirst, AsyncQueued, Sync };

std::string receiveName(const ::testing::TestParamInfo<Receive>& info)
{
    switch (info.param) {
    case Receive::AsyncFirst:
        return "AsyncFirst";
    case Receive::AsyncQueued:
        return "AsyncQueued";
    case Receive::Sync:
        return "Sync";
    }
    return "?";
}

/// Runs `receiver` in the given way; the datagrams sent by `send` are taken
/// by that receive. Returns after the source has counted `datagrams`, and
/// stops it.
void receiveThrough(Receive mode, Receiver& receiver, size_t datagrams,
                    const std::function<void(Sender&)>& send)
{
    Sender sender(receiver.port);
    std::future<void> loop;
    switch (mode) {
    case Receive::AsyncFirst:
        receiver.source->startAsync();
        receiver.runService();
        send(sender);
        break;
    case Receive::AsyncQueued:
        // A datagram queued before the chain starts is taken by the first
        // receive; the ones behind it by the batch that follows.
        sender.send(buildHPERMPayload(1, 1, makeFrame(99, 60)));
        send(sender);
        ++datagrams;
        receiver.source->startAsync();
        receiver.runService();
        break;
    case Receive::Sync:
        loop = std::async(std::launch::async, [&receiver] { receiver.source->start(); });
        send(sender);
        break;
    }
    EXPECT_TRUE(receiver.waitForCaptured(datagrams));
    receiver.source->stop();
    if (loop.valid()) {
        if (loop.wait_for(SAFETY) != std::future_status::ready)
            Sender(receiver.port).send(FrameBytes(40, 0)); // wakes it, the test fails below
        loop.get();
        EXPECT_EQ(receiver.terminations.load(), 1);
    } else {
        EXPECT_TRUE(receiver.serviceEnded());
    }
}

class HPERMUDPReceive : public ::testing::TestWithParam<Receive>
{
};

TEST_P(HPERMUDPReceive, ALongDatagramIsCutToTheReceiveAreaAndKeepsItsLength)
{
    // A jumbo frame mirrored whole: its record must not look complete.
    Receiver receiver;
    auto sink = boost::make_shared<CollectingSink>(receiver.service, *receiver.source, true);
    receiver.source->attach(sink);
    const FrameBytes payload = buildHPERMPayload(1, 1, makeFrame(3, 9000));
    receiveThrough(GetParam(), receiver, 1, [&](Sender& sender) { sender.send(payload); });

    std::vector<Seen> seen = sink->seen();
    ASSERT_FALSE(seen.empty());
    const Seen& jumbo = seen.back();
    EXPECT_EQ(jumbo.capturedLength, 8192u);
    EXPECT_EQ(jumbo.originalLength, 9012u);
    EXPECT_EQ(jumbo.allocatedSize, sizeof(PacketInfo) + 8192 + sizeof(Nerlin::SenderNote));
    // Each way of receiving keeps the sender.
    EXPECT_EQ(jumbo.sender, "127.0.0.1");
    EXPECT_EQ(jumbo.bytes, FrameBytes(payload.begin(), payload.begin() + 8192));
}

TEST_P(HPERMUDPReceive, ADatagramTooShortForAFrameIsCountedAndNotStored)
{
    // Under 12 + 14 bytes there is no HP ERM header with an Ethernet header
    // behind it. Sent between whole ones, which must still arrive.
    Receiver receiver;
    auto sink = boost::make_shared<CollectingSink>(receiver.service, *receiver.source, true);
    receiver.source->attach(sink);
    const std::vector<size_t> shortSizes = {0, 1, 12, 13, 25};
    const FrameBytes smallest = buildHPERMPayload(7, 1, makeFrame(10, 14)); // 26 bytes
    const FrameBytes usual = buildHPERMPayload(8, 1, makeFrame(11, 60));
    receiveThrough(GetParam(), receiver, shortSizes.size() + 2, [&](Sender& sender) {
        for (size_t size : shortSizes) {
            sender.send(FrameBytes(usual.begin(), usual.begin() + static_cast<long>(size)));
            if (size == 12)
                sender.send(smallest);
        }
        sender.send(usual);
    });

    std::vector<Seen> seen = sink->seen();
    if (GetParam() == Receive::AsyncQueued)
        seen.erase(seen.begin()); // the datagram that went first
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].bytes, smallest);
    EXPECT_EQ(seen[1].bytes, usual);
    EXPECT_EQ(receiver.source->getStatistics().tooShort, shortSizes.size());
    EXPECT_EQ(receiver.source->getStatistics().droppedBuffer, 0u);
    EXPECT_EQ(receiver.source->getBuffer().size(), 0u);
}

TEST_P(HPERMUDPReceive, WithoutASinkTooShortDatagramsAreCountedApart)
{
    Receiver receiver;
    receiveThrough(GetParam(), receiver, 3, [&](Sender& sender) {
        sender.send(FrameBytes(5, 1));
        sender.send({});
        sender.send(buildHPERMPayload(1, 1, makeFrame(12, 60)));
    });
    EXPECT_EQ(receiver.source->getStatistics().tooShort, 2u);
    EXPECT_EQ(receiver.source->getBuffer().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Receives, HPERMUDPReceive,
                         ::testing::Values(Receive::AsyncFirst, Receive::AsyncQueued,
                                           Receive::Sync),
                         receiveName);

/// The kernel's drop count of the UDP socket bound to `port`, from
/// /proc/net/udp; -1 when there is no such socket.
long procDrops(unsigned short port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // the column names
    char local[16];
    std::snprintf(local, sizeof(local), ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, field;
        fields >> slot >> localAddress;
        if (localAddress.size() < 5 || localAddress.substr(localAddress.size() - 5) != local)
            continue;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        for (int i = 0; i < 10; ++i)
            fields >> field;
        long drops = -1;
        fields >> drops;
        return drops;
    }
    return -1;
}

TEST(HPERMUDPSource, ReportsTheDatagramsTheKernelDroppedOnTheSocket)
{
    // Nothing reads while the flood comes, so the socket's receive queue
    // runs full and the kernel drops the rest.
    Receiver receiver;
    ASSERT_EQ(procDrops(receiver.port), 0);
    // The source asks for 4 MiB; the kernel grants at most twice rmem_max.
    const size_t limit = std::stoul(readFile("/proc/sys/net/core/rmem_max"));
    const size_t queue = 2 * std::min<size_t>(limit, 4 << 20);
    const FrameBytes payload = buildHPERMPayload(1, 1, makeFrame(13, 1400));
    // More bytes than the queue takes, bounded.
    const size_t flood = queue / payload.size() + 1000;
    Sender sender(receiver.port);
    for (size_t i = 0; i < flood; ++i)
        sender.send(payload);

    const long dropped = procDrops(receiver.port);
    ASSERT_GT(dropped, 0) << "the kernel dropped nothing of " << flood;
    EXPECT_EQ(receiver.source->getStatistics().droppedKernel, static_cast<size_t>(dropped));

    // The figure outlives the socket: statistics are read after the run.
    receiver.source->startAsync();
    receiver.runService();
    receiver.source->stop();
    EXPECT_TRUE(receiver.serviceEnded());
    EXPECT_EQ(receiver.source->getStatistics().droppedKernel, static_cast<size_t>(dropped));
    EXPECT_EQ(receiver.source->getStatistics().capturedKernel, 0u);
    EXPECT_EQ(receiver.source->getStatistics().droppedDriver, 0u);
}

TEST(HPERMUDPSource, WithAFullRingDatagramsAreCountedAsDroppedAndReceivingGoesOn)
{
    // Room for one 100-byte record; the sink holds what it gets.
    Receiver receiver(sizeof(PacketInfo) + 150);
    auto sink = boost::make_shared<CollectingSink>(receiver.service, *receiver.source, false);
    receiver.source->attach(sink);
    receiver.source->startAsync();
    receiver.runService();

    Sender sender(receiver.port);
    const FrameBytes payload = buildHPERMPayload(1, 1, makeFrame(4, 88));
    for (int i = 0; i < 4; ++i)
        sender.send(payload);
    ASSERT_TRUE(receiver.waitForCaptured(4));
    EXPECT_EQ(receiver.source->getStatistics().droppedBuffer, 3u);
    ASSERT_EQ(sink->held().size(), 1u);

    // Once the held record is released there is room again.
    DiscardSink release(receiver.service, *receiver.source);
    release.notify(sink->held()[0], 1);
    sender.send(payload);
    ASSERT_TRUE(sink->waitFor(2));
    receiver.source->stop();
    EXPECT_TRUE(receiver.serviceEnded());
    EXPECT_EQ(receiver.source->getStatistics().captured, 5u);
    EXPECT_EQ(receiver.source->getStatistics().droppedBuffer, 3u);
    EXPECT_EQ(sink->seen().size(), 2u);
}

TEST(HPERMUDPSource, QueuedDatagramsGoOnAsBurstsInArrivalOrder)
{
    // Queued before the chain starts: the first receive takes one, the
    // batches behind it take the rest.
    Receiver receiver;
    auto sink = boost::make_shared<CollectingSink>(receiver.service, *receiver.source, true);
    receiver.source->attach(sink);
    Sender sender(receiver.port);
    constexpr size_t DATAGRAMS = 100;
    for (size_t i = 0; i < DATAGRAMS; ++i)
        sender.send(buildHPERMPayload(static_cast<uint16_t>(i), 1, makeFrame(i, 60)));
    receiver.source->startAsync();
    receiver.runService();
    ASSERT_TRUE(sink->waitFor(DATAGRAMS));
    receiver.source->stop();
    EXPECT_TRUE(receiver.serviceEnded());

    const std::vector<Seen> seen = sink->seen();
    ASSERT_EQ(seen.size(), DATAGRAMS);
    size_t largestBurst = 0;
    for (size_t i = 0; i < DATAGRAMS; ++i) {
        EXPECT_EQ(seen[i].bytes, buildHPERMPayload(static_cast<uint16_t>(i), 1, makeFrame(i, 60)))
            << "datagram " << i;
        largestBurst = std::max(largestBurst, seen[i].count);
    }
    EXPECT_GT(largestBurst, 1u);
    EXPECT_EQ(receiver.source->getStatistics().captured, DATAGRAMS);
    EXPECT_EQ(receiver.source->getBuffer().size(), 0u);
}

TEST(HPERMUDPSource, WithoutASinkDatagramsAreOnlyCounted)
{
    Receiver receiver;
    receiver.source->startAsync();
    receiver.runService();
    Sender sender(receiver.port);
    for (int i = 0; i < 3; ++i)
        sender.send(buildHPERMPayload(1, 1, makeFrame(6, 60)));
    ASSERT_TRUE(receiver.waitForCaptured(3));
    receiver.source->stop();
    EXPECT_TRUE(receiver.serviceEnded());
    EXPECT_EQ(receiver.source->getStatistics().captured, 3u);
    EXPECT_EQ(receiver.source->getStatistics().droppedBuffer, 0u);
    EXPECT_EQ(receiver.source->getBuffer().size(), 0u);
}

TEST(HPERMUDPSource, StopEndsTheAsynchronousChainWithoutTheTerminationCallback)
{
    Receiver receiver;
    auto sink = boost::make_shared<CollectingSink>(receiver.service, *receiver.source, true);
    receiver.source->attach(sink);
    receiver.source->startAsync();
    receiver.runService();
    Sender(receiver.port).send(buildHPERMPayload(1, 1, makeFrame(7, 60)));
    ASSERT_TRUE(sink->waitFor(1));

    // The service runs out of work only if the outstanding receive ended
    // with the close and was not armed again; no handler threw.
    EXPECT_NO_THROW(receiver.source->stop());
    EXPECT_TRUE(receiver.serviceEnded());
    EXPECT_EQ(receiver.terminations.load(), 0);
    EXPECT_NO_THROW(receiver.source->stop());

    // The port is free again.
    boost::asio::io_service service;
    EXPECT_NO_THROW(HPERMUDPDataSource(service, [] {}, 4096, false, 1, 1, receiver.port));
}

TEST(HPERMUDPSource, StopBeforeStartAsyncArmsNothing)
{
    Receiver receiver;
    receiver.source->stop();
    receiver.source->startAsync();
    receiver.runService();
    EXPECT_TRUE(receiver.serviceEnded());
    EXPECT_EQ(receiver.terminations.load(), 0);
}

/// Runs the synchronous loop on a thread of its own.
struct SyncLoop
{
    explicit SyncLoop(Receiver& receiver)
        : receiver(receiver), done(std::async(std::launch::async, [&receiver] {
              receiver.source->start();
          }))
    {
    }

    /// True when the loop returned within the bound. Otherwise a datagram
    /// is sent to wake it, so that the test can end.
    bool ended()
    {
        if (done.wait_for(SAFETY) == std::future_status::ready) {
            done.get();
            return true;
        }
        Sender(receiver.port).send(FrameBytes(20, 0));
        done.wait();
        return false;
    }

    Receiver& receiver;
    std::future<void> done;
};

TEST(HPERMUDPSource, StopEndsTheSynchronousLoopWhichCallsTheCallbackOnce)
{
    Receiver receiver;
    auto sink = boost::make_shared<CollectingSink>(receiver.service, *receiver.source, true);
    receiver.source->attach(sink);
    SyncLoop loop(receiver);
    const FrameBytes payload = buildHPERMPayload(1, 1, makeFrame(8, 60));
    Sender(receiver.port).send(payload);
    ASSERT_TRUE(sink->waitFor(1)); // the loop is receiving

    receiver.source->stop(); // from another thread, while a receive blocks
    EXPECT_TRUE(loop.ended());
    EXPECT_EQ(receiver.terminations.load(), 1);
    ASSERT_EQ(sink->seen().size(), 1u);
    EXPECT_EQ(sink->seen()[0].bytes, payload);
    EXPECT_EQ(sink->seen()[0].linkType, Nerlin::LinkTypeHPERMRaw);
    EXPECT_EQ(receiver.source->getStatistics().captured, 1u);

    // The loop closed the socket as it ended: the port is free again.
    boost::asio::io_service service;
    EXPECT_NO_THROW(HPERMUDPDataSource(service, [] {}, 4096, false, 1, 1, receiver.port));
}

TEST(HPERMUDPSource, TheSynchronousLoopWithoutASinkOnlyCounts)
{
    Receiver receiver;
    SyncLoop loop(receiver);
    Sender sender(receiver.port);
    for (int i = 0; i < 3; ++i)
        sender.send(buildHPERMPayload(1, 1, makeFrame(9, 60)));
    ASSERT_TRUE(receiver.waitForCaptured(3));
    receiver.source->stop();
    EXPECT_TRUE(loop.ended());
    EXPECT_EQ(receiver.terminations.load(), 1);
    EXPECT_EQ(receiver.source->getStatistics().captured, 3u);
    EXPECT_EQ(receiver.source->getBuffer().size(), 0u);
}

TEST(HPERMUDPSource, StopBeforeStartMakesTheLoopEndAtOnce)
{
    Receiver receiver;
    receiver.source->stop();
    SyncLoop loop(receiver);
    EXPECT_TRUE(loop.ended());
    EXPECT_EQ(receiver.terminations.load(), 1);
}

extern "C" void ignoreSignal(int) {}

TEST(HPERMUDPSource, ASignalInterruptingTheReceiveEndsTheLoopWithoutTheCallback)
{
    // A handler without SA_RESTART, so that the blocked receive fails with
    // EINTR.
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Receiver receiver;
    std::promise<pthread_t> loopThread;
    auto done = std::async(std::launch::async, [&] {
        loopThread.set_value(pthread_self());
        receiver.source->start();
    });
    const pthread_t thread = loopThread.get_future().get();
    // A signal that comes before the thread blocks is lost; repeat it.
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        ::pthread_kill(thread, SIGUSR1);
        ended = done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
    }
    if (!ended) {
        receiver.source->stop();
        done.wait();
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(ended);
    done.get();
    EXPECT_EQ(receiver.terminations.load(), 0);
}
} // namespace

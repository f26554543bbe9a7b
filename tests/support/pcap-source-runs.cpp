/*
 * Feeds a capture file through a PCAPDataSource and hands back copies of whatever reached the
 * sink, with the builders and checks that surround such a run. Packets from makePackets are
 * written to a file, readThroughSource sets up source and sink, and RecordingSink copies each
 * batch before giving the ring space back. Its log then goes to samePackets, which compares it
 * with the input. Log and counters are gathered only after the service threads and the watchdog
 * have been joined, so nothing still changes them. VethRig provides live UDP traffic between two
 * namespaces instead of a file.
 */
#include "pcap-source-runs.hpp"

#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>

namespace NerlinTest
{
RecordingSink::RecordingSink(boost::asio::io_service& service, Nerlin::DataSource& source,
                             Release release)
    : Nerlin::DiscardSink(service, source), m_Release(release), m_Seen(0)
{
}

// Copies the whole batch into the log before releasing it, because the records lie in the source's
// ring and must not be read once DiscardSink has given them back. The release mode decides only
// when and on which thread that happens.
void RecordingSink::notify(Nerlin::PacketInfo* first, size_t count)
{
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Log.batches.push_back(count);
        Nerlin::PacketInfo* record = first;
        for (size_t i = 0; i < count; ++i) {
            const Nerlin::PCAPPacketHeader* header = record->getPCAPHeader();
            Packet packet;
            packet.seconds = header->getTimestamp().getSeconds();
            packet.microseconds = header->getTimestamp().getMicroseconds();
            packet.originalLength = header->getOriginalLength();
            const unsigned char* bytes = Nerlin::GetPacket(record);
            packet.bytes.assign(bytes, bytes + header->getCapturedLength());
            m_Log.packets.push_back(std::move(packet));
            m_Log.linkTypes.push_back(record->getLinkType());
            // Steps on only while another record of this batch follows; after the last one there
            // may be nothing valid to step to.
            if (i + 1 < count)
                record = m_Source.getBuffer().next(record);
        }
    }
    // Raised after the batch is in the log, so a poller that sees N records here finds at least N
    // in the log.
    m_Seen.fetch_add(count);
    // The posted handler holds a plain `this` and a pointer into the ring, so sink and source must
    // outlive it. readThroughSource ensures this by joining the service threads before either goes
    // out of scope.
    if (m_Release == Release::Inline)
        DiscardSink::notify(first, count);
    else
        m_Service.post([this, first, count] {
            if (m_Release == Release::PostedLate)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The qualified name calls the base release directly; an unqualified notify would come
            // back to this override and record the batch again.
            DiscardSink::notify(first, count);
        });
}

SinkLog RecordingSink::log() const
{
    // The returned copy is made while the guard is still held, so a concurrent notify cannot
    // change the vectors halfway through.
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Log;
}

const char* toString(RecordingSink::Release release)
{
    switch (release) {
    case RecordingSink::Release::Inline:
        return "inline";
    case RecordingSink::Release::Posted:
        return "posted";
    case RecordingSink::Release::PostedLate:
        return "posted late";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

// Builds on makeFrame and overwrites the headers. With protocol 17 and payload 300 the IP length
// is 20 + 8 + 300 = 328, stored as 0x01 0x48, and the frame is 342 bytes long.
std::vector<unsigned char> makeIPv4Frame(uint32_t index, uint8_t protocol, size_t payload)
{
    const size_t transport = protocol == 6 ? 20 : 8;
    std::vector<unsigned char> frame = makeFrame(index, 14 + 20 + transport + payload, 0x0800);
    unsigned char* ip = frame.data() + 14;
    const size_t ipLength = 20 + transport + payload;
    // Clears what makeFrame left in both headers, so fields not set below are zero, the checksums
    // among them.
    std::fill(ip, ip + 20 + transport, 0);
    ip[0] = 0x45;
    ip[2] = static_cast<unsigned char>(ipLength >> 8);
    ip[3] = static_cast<unsigned char>(ipLength);
    ip[8] = 64;
    ip[9] = protocol;
    const unsigned char addresses[8] = {192, 0, 2, 1, 192, 0, 2, 2};
    std::copy(addresses, addresses + 8, ip + 12);
    unsigned char* l4 = ip + 20;
    l4[0] = 0x30; // source port 12345
    l4[1] = 0x39;
    l4[2] = 0x00; // destination port 9
    l4[3] = 0x09;
    if (protocol == 6) {
        l4[12] = 0x50; // data offset 5 words
    } else {
        // The UDP length counts its own 8-byte header: payload 300 gives 308, stored as 0x01 0x34.
        l4[4] = static_cast<unsigned char>((8 + payload) >> 8);
        l4[5] = static_cast<unsigned char>(8 + payload);
    }
    // The index lands at frame offset 42 for UDP and 54 for TCP. Four bytes are written without a
    // check, hence the minimum payload.
    unsigned char* data = l4 + transport;
    data[0] = static_cast<unsigned char>(index >> 24);
    data[1] = static_cast<unsigned char>(index >> 16);
    data[2] = static_cast<unsigned char>(index >> 8);
    data[3] = static_cast<unsigned char>(index);
    return frame;
}

// `maxLength` must not be below `minLength`, since their difference plus one is the divisor for
// the lengths. Equal values give frames of one size.
std::vector<Packet> makePackets(size_t count, size_t minLength, size_t maxLength)
{
    std::vector<Packet> packets;
    packets.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Packet packet;
        packet.seconds = static_cast<uint32_t>(1700000000 + i / 1000);
        // 997 shares no factor with 1000000, so the 1000 packets within one second all get
        // different microseconds. They are not in rising order throughout: packet 1003 has 999991,
        // packet 1004 wraps to 988.
        packet.microseconds = static_cast<uint32_t>((i * 997) % 1000000);
        // With the default 60 to 200 there are 141 possible lengths: packet 3 gets 60 + 111 = 171,
        // packet 4 gets 60 + 148 % 141 = 67.
        const size_t length = minLength + (i * 37) % (maxLength - minLength + 1);
        packet.bytes = makeFrame(i, length);
        // Every fifth packet looks cut by a snapshot length.
        packet.originalLength = static_cast<uint32_t>(length + (i % 5 == 0 ? 100 : 0));
        packets.push_back(std::move(packet));
    }
    return packets;
}

// Source options and sink are set before any thread exists, so an exception from opening the file
// or setting the filter can leave directly. Later exceptions are held back until every thread is
// joined.
FileRunResult readThroughSource(const std::string& path, const FileRun& run)
{
    FileRunResult result;
    boost::asio::io_service service;
    std::atomic<int> terminations{0};
    auto source = boost::make_shared<Nerlin::PCAPDataSource>(
        service, [&terminations] { terminations.fetch_add(1); }, run.ringBytes, false, run.burst,
        100);
    if (path == "-")
        source->openStdin();
    else
        source->openFile(path);
    if (!run.filter.empty())
        source->setFilterExpression(run.filter);
    if (run.reassembly)
        source->enableReassembly();
    boost::shared_ptr<RecordingSink> sink;
    if (run.attachSink) {
        sink = boost::make_shared<RecordingSink>(service, *source, run.release);
        source->attach(sink);
    }

    // Safety bound only: a run that hangs is stopped so the test fails
    // instead of the suite.
    std::mutex lock;
    std::condition_variable finishedChanged;
    bool finished = false;
    std::atomic<bool> timedOut{false};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate covers both a spurious wake-up and a run that finished before the watchdog
        // began to wait.
        if (!finishedChanged.wait_for(guard, std::chrono::seconds(60), [&] { return finished; })) {
            timedOut = true;
            source->stop();
        }
    });

    std::mutex errorLock;
    std::exception_ptr error;
    // An exception escaping a thread function would end the process, so it is stored for the
    // caller. If several threads throw, the last one stored is reported.
    auto runService = [&] {
        try {
            service.run();
        } catch (...) {
            std::lock_guard<std::mutex> guard(errorLock);
            error = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    if (run.async) {
        // Started before the threads, because run() returns at once on a service that has nothing
        // to do.
        source->startAsync();
        for (size_t i = 0; i < run.threads; ++i)
            threads.emplace_back(runService);
    } else {
        // In this mode start() occupies the calling thread, and the service may be idle until a
        // sink posts a release. The work object keeps run() from returning in the meantime.
        auto work = std::make_unique<boost::asio::io_service::work>(service);
        for (size_t i = 0; i < run.threads; ++i)
            threads.emplace_back(runService);
        try {
            source->start();
        } catch (...) {
            std::lock_guard<std::mutex> guard(errorLock);
            error = std::current_exception();
        }
        // Lets run() return once the handlers already posted have been executed; without it the
        // joins below would wait forever.
        work.reset();
    }
    for (std::thread& thread : threads)
        thread.join();
    {
        // Set under the lock so that the watchdog cannot miss the change between testing the flag
        // and going to sleep.
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
    }
    finishedChanged.notify_all();
    watchdog.join();
    // Read without errorLock, since every thread that could write it has been joined.
    if (error)
        std::rethrow_exception(error);

    // Without a sink the log stays empty and `processed` stays 0.
    if (sink) {
        result.log = sink->log();
        result.processed = sink->getProcessed();
    }
    const Nerlin::SourceStatistics counts = source->getStatistics();
    result.captured = counts.captured;
    result.droppedBuffer = counts.droppedBuffer;
    result.kernelCaptured = counts.capturedKernel;
    result.kernelDropped = counts.droppedKernel;
    result.driverDropped = counts.droppedDriver;
    result.terminations = terminations.load();
    result.timedOut = timedOut.load();
    result.leftInRing = source->getBuffer().size();
    result.reassembly = counts.reassembly.value_or(Nerlin::ReassemblyCounts());
    return result;
}

// Both ends start in the sender's namespace. plv1 gets its address only after the move, because an
// interface loses its addresses when it changes namespace.
VethRig::VethRig(const std::string& tag) : m_Sender(tag + "-s"), m_Capture(tag + "-c")
{
    makeVethPair(m_Sender, "plv0", "plv1");
    m_Sender.exec("ip link set plv1 netns " + shellQuote(m_Capture.name()));
    m_Sender.exec("ip addr add 10.213.0.1/24 dev plv0");
    m_Capture.exec("ip link set plv1 up && ip addr add 10.213.0.2/24 dev plv1");
    // Keeps IPv6 from sending frames of its own, such as neighbour discovery, from the capture
    // end.
    m_Capture.exec("sysctl -qw net.ipv6.conf.plv1.disable_ipv6=1", false);
    const RunResult mac = m_Capture.exec("cat /sys/class/net/plv1/address");
    // Cuts the line end off, which would otherwise split the next shell command in two.
    std::string address = mac.out.substr(0, mac.out.find('\n'));
    m_Sender.exec("ip neigh replace 10.213.0.2 lladdr " + address + " dev plv0 nud permanent");
}

void VethRig::sendUdp(size_t count, size_t payload, uint16_t port) const
{
    std::string failure;
    // A thread of its own: the namespace is entered per thread.
    std::thread sender([&] {
        EnterNetNs inside(m_Sender);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            failure = std::string("socket: ") + std::strerror(errno);
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, CAPTURE_ADDRESS, &to.sin_addr);
        // Payloads below 4 bytes are raised to 4 to leave room for the index; datagram 258 starts
        // with 0, 0, 1, 2.
        std::vector<unsigned char> data(payload < 4 ? 4 : payload);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t index = static_cast<uint32_t>(i);
            data[0] = static_cast<unsigned char>(index >> 24);
            data[1] = static_cast<unsigned char>(index >> 16);
            data[2] = static_cast<unsigned char>(index >> 8);
            data[3] = static_cast<unsigned char>(index);
            // A failed send ends the loop, and the error text is checked on the calling thread
            // after the join.
            if (sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to)) != static_cast<ssize_t>(data.size())) {
                failure = std::string("sendto: ") + std::strerror(errno);
                break;
            }
        }
        close(fd);
    });
    sender.join();
    EXPECT_EQ(failure, "");
}

// The condition is tested before the deadline, so one that already holds succeeds even with
// `seconds` at 0. A condition that blocks can exceed the bound.
bool waitFor(const std::function<bool()>& condition, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

::testing::AssertionResult samePackets(const std::vector<Packet>& expected,
                                       const std::vector<Packet>& actual)
{
    // Checked first, so that the loop can index both lists by the same position.
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure()
               << "expected " << expected.size() << " packets, got " << actual.size();
    for (size_t i = 0; i < expected.size(); ++i) {
        const Packet& e = expected[i];
        const Packet& a = actual[i];
        // An expected original length of 0 means the packet was not cut, so its byte count is used
        // instead.
        const uint32_t originalLength =
            e.originalLength ? e.originalLength : static_cast<uint32_t>(e.bytes.size());
        if (e.seconds != a.seconds || e.microseconds != a.microseconds)
            return ::testing::AssertionFailure()
                   << "packet " << i << ": timestamp " << a.seconds << "." << a.microseconds
                   << ", expected " << e.seconds << "." << e.microseconds;
        if (originalLength != a.originalLength)
            return ::testing::AssertionFailure() << "packet " << i << ": original length "
                                                 << a.originalLength << ", expected "
                                                 << originalLength;
        if (e.bytes != a.bytes)
            return ::testing::AssertionFailure()
                   << "packet " << i << ": bytes differ (" << a.bytes.size() << " bytes, expected "
                   << e.bytes.size() << ")";
    }
    return ::testing::AssertionSuccess();
}

// GoogleTest finds this overload by argument type and shows the case's name in place of a raw byte
// dump.
void PrintTo(const WholeFileCase& c, std::ostream* os)
{
    *os << c.name;
}

// Order and content are judged by samePackets. The counters add that nothing was dropped, that the
// sink released every record, that termination was signalled exactly once and that the ring ended
// empty.
void expectFileArrivesWhole(const WholeFileCase& c)
{
    TempDir dir;
    const std::vector<Packet> packets = makePackets(c.packets, 200, 600);
    writePcap(dir.file("in.pcap"), packets);

    FileRun run;
    run.async = c.async;
    run.threads = c.threads;
    run.release = c.release;
    run.ringBytes = c.ringBytes;
    run.burst = c.burst;
    const FileRunResult result = readThroughSource(dir.file("in.pcap"), run);

    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(samePackets(packets, result.log.packets));
    EXPECT_EQ(result.captured, c.packets);
    EXPECT_EQ(result.droppedBuffer, 0u);
    EXPECT_EQ(result.processed, c.packets);
    EXPECT_EQ(result.terminations, 1);
    EXPECT_EQ(result.leftInRing, 0u);
    for (size_t batch : result.log.batches)
        EXPECT_GT(batch, 0u);
}
} // namespace NerlinTest

// SIGUSR1 sent again and again while the program captures: each one writes
// the statistics so far to standard error, read while the capture and the
// sink count, and the run goes on to write the whole input. In the
// ThreadSanitizer build the program itself is instrumented, and a report of
// it would show up on standard error among the lines.

#include "cli-process.hpp"
#include "session-traffic.hpp"
#include "statistics-blocks.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NerlinTest;

namespace
{
const char Captured[] = "packets were captured by the application";
const char Processed[] = "packets were processed";

/// Sends SIGUSR1 every few milliseconds until the last block on standard
/// error says `captured` and `processed` (at most 30 s); whether it did.
bool askUntil(const NerlinProcess& nerlin, long captured, long processed)
{
    return waitFor(
        [&] {
            nerlin.signal(SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::string stray;
            const std::vector<StatisticsBlock> blocks = statisticsBlocks(nerlin.err(), stray);
            if (blocks.empty())
                return false;
            const StatisticsBlock& last = blocks.back();
            return last.count(Captured) && last.at(Captured) == captured &&
                   (processed < 0 || (last.count(Processed) && last.at(Processed) == processed));
        },
        30);
}

/// The writing end of a FIFO once the program has opened it for reading
/// (at most 30 s), blocking from then on; -1 if it never did.
int openWriter(const std::string& fifo)
{
    int fd = -1;
    waitFor(
        [&] {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        },
        30);
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
} // namespace

// A capture read from a FIFO, half of it first: once that half is read and
// written, the statistics say so exactly; the rest follows and the run ends
// with the whole input written. Whichever thread reads the input.
TEST(StatisticsOnDemand, SIGUSR1DuringACaptureReportsItAndTheRunGoesOn)
{
    // A reader that went away must fail the test, not end it.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--capture-mode", "async"}, {"--worker-threads", "1"}};
    const size_t count = 20000, half = count / 2, length = 100;
    for (const std::vector<std::string>& mode : modes) {
        SCOPED_TRACE(mode.empty() ? std::string("capture loop") : mode[0] + " " + mode[1]);
        TempDir dir;
        std::vector<Packet> packets(count);
        for (size_t i = 0; i < count; ++i) {
            packets[i].seconds = static_cast<uint32_t>(i);
            packets[i].bytes = makeFrame(i, length);
        }
        writePcap(dir.file("whole.pcap"), packets);
        const std::string whole = readFile(dir.file("whole.pcap"));
        // The file header and the first half of the records.
        const size_t cut = 24 + half * (16 + length);
        ASSERT_EQ(whole.size(), 24 + count * (16 + length));

        const std::string fifo = dir.file("in.fifo"), out = dir.file("out.pcap");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        std::vector<std::string> args = {"-r", fifo, "-w", out, "-b", "8MB",
                                         "--disable-memory-locking"};
        args.insert(args.end(), mode.begin(), mode.end());
        NerlinProcess nerlin(args);
        const int writer = openWriter(fifo);
        ASSERT_GE(writer, 0) << nerlin.err();
        ASSERT_TRUE(writeAll(writer, whole.substr(0, cut))) << nerlin.err();
        EXPECT_TRUE(askUntil(nerlin, long(half), long(half))) << nerlin.err();
        ASSERT_TRUE(writeAll(writer, whole.substr(cut))) << nerlin.err();
        EXPECT_TRUE(askUntil(nerlin, long(count), -1)) << nerlin.err();
        close(writer);
        ASSERT_EQ(nerlin.wait(60), 0) << nerlin.err();

        // Nothing but statistics on standard error, every block no further
        // than the input, and the file's three kernel lines left out as at
        // the end.
        std::string stray;
        const std::vector<StatisticsBlock> blocks = statisticsBlocks(nerlin.err(), stray);
        EXPECT_EQ(stray, "");
        ASSERT_FALSE(blocks.empty());
        long before = 0;
        for (const StatisticsBlock& block : blocks) {
            EXPECT_EQ(block.count("packets were captured by the kernel"), 0u);
            EXPECT_EQ(block.count("ms execution time"), 1u);
            EXPECT_LE(block.at(Processed), block.at(Captured));
            EXPECT_LE(block.at(Captured), long(count));
            EXPECT_GE(block.at(Captured), before); // counts never go back
            before = block.at(Captured);
        }
        const std::vector<Packet> written = readPcap(out);
        ASSERT_EQ(written.size(), count);
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(written[i].bytes, packets[i].bytes) << "packet " << i;
        EXPECT_EQ(statistic(nerlin.out(), Captured), long(count));
        EXPECT_EQ(statistic(nerlin.out(), Processed), long(count));
    }
}

// A live capture: the lines come with the kernel's counts, and the capture
// goes on after each SIGUSR1 until SIGTERM ends it.
TEST(StatisticsOnDemand, SIGUSR1DuringALiveCaptureReportsItAndTheCaptureGoesOn)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("sigusr1");
    // An address inside the namespace: libpcap needs one for a filter.
    makeVethPair(ns, "usr0", "usr1", "10.251.0.1/30", "10.251.0.2/30");
    // Only the test's own frames, of an EtherType for local experiments.
    NerlinProcess nerlin({"-i", "usr0", "-D", "ether proto 0x88b5"}, ns.name());
    ASSERT_TRUE(waitFor([&] {
        return nerlin.out().find("worker threads: ") != std::string::npos || nerlin.ended();
    }));
    ASSERT_FALSE(nerlin.ended()) << nerlin.err();

    int sender = -1;
    std::thread([&] {
        EnterNetNs inside(ns);
        sender = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(if_nametoindex("usr1"));
        if (sender >= 0 &&
            bind(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(sender);
            sender = -1;
        }
    }).join();
    ASSERT_GE(sender, 0) << std::strerror(errno);
    const size_t rounds = 2, perRound = 200;
    for (size_t round = 1; round <= rounds; ++round) {
        for (size_t i = 0; i < perRound; ++i) {
            const std::vector<unsigned char> frame = makeFrame(round * perRound + i, 80, 0x88b5);
            ASSERT_EQ(send(sender, frame.data(), frame.size(), 0), ssize_t(frame.size()))
                << std::strerror(errno);
        }
        EXPECT_TRUE(askUntil(nerlin, long(round * perRound), long(round * perRound)))
            << nerlin.err();
    }
    close(sender);
    nerlin.signal(SIGTERM);
    ASSERT_EQ(nerlin.wait(60), 0) << nerlin.err();

    std::string stray;
    const std::vector<StatisticsBlock> blocks = statisticsBlocks(nerlin.err(), stray);
    EXPECT_EQ(stray, "");
    ASSERT_FALSE(blocks.empty());
    for (const StatisticsBlock& block : blocks) {
        EXPECT_EQ(block.count("packets were captured by the kernel"), 1u);
        EXPECT_EQ(block.count("packets were dropped by the kernel"), 1u);
        EXPECT_EQ(block.count("packets were dropped by the driver"), 1u);
    }
    EXPECT_EQ(statistic(nerlin.out(), Captured), long(rounds * perRound));
    EXPECT_EQ(statistic(nerlin.out(), Processed), long(rounds * perRound));
}

// With --sessions the table comes with each SIGUSR1's lines, counted while
// the sessions are: once half the capture is read, its session has exactly
// that many packets, and the run goes on to count the rest.
TEST(StatisticsOnDemand, SIGUSR1WritesTheSessionTableToo)
{
    std::signal(SIGPIPE, SIG_IGN);
    const size_t count = 4000, half = count / 2;
    SessionTraffic traffic;
    for (uint32_t i = 0; i < count; ++i)
        traffic.sequence.push_back(i + 1);
    TempDir dir;
    std::vector<Packet> packets;
    for (size_t i = 0; i < count; ++i) {
        Packet packet;
        packet.seconds = static_cast<uint32_t>(i);
        packet.bytes = buildSessionFrame(traffic, traffic.sequence[i], i);
        packets.push_back(packet);
    }
    writePcap(dir.file("whole.pcap"), packets);
    const std::string whole = readFile(dir.file("whole.pcap"));
    const size_t cut = 24 + half * (16 + packets[0].bytes.size());

    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    NerlinProcess nerlin({"-r", fifo, "--decap", "erspan", "--sessions", "-D"});
    const int writer = openWriter(fifo);
    ASSERT_GE(writer, 0) << nerlin.err();
    ASSERT_TRUE(writeAll(writer, whole.substr(0, cut))) << nerlin.err();
    ASSERT_TRUE(askUntil(nerlin, long(half), long(half))) << nerlin.err();

    // The rows after the last header: the session's, with half the packets.
    const std::string err = nerlin.err();
    const size_t header = err.rfind("session  source");
    ASSERT_NE(header, std::string::npos) << err;
    EXPECT_LT(err.rfind(Processed), header) << err;
    std::istringstream lines(err.substr(header));
    std::string line;
    std::getline(lines, line);
    std::vector<std::vector<std::string>> rows;
    while (std::getline(lines, line) && !line.empty()) {
        std::istringstream words(line);
        rows.emplace_back();
        for (std::string word; words >> word;)
            rows.back().push_back(word);
    }
    const std::vector<std::vector<std::string>> expected = {
        {"erspan2", traffic.sourceText(), std::to_string(traffic.session), std::to_string(half),
         std::to_string(half * SESSION_FRAME_BYTES), "0", "0", "0"}};
    EXPECT_EQ(rows, expected) << err;

    ASSERT_TRUE(writeAll(writer, whole.substr(cut))) << nerlin.err();
    close(writer);
    ASSERT_EQ(nerlin.wait(60), 0) << nerlin.err();
    EXPECT_EQ(statistic(nerlin.out(), Processed), long(count));
    EXPECT_NE(nerlin.out().find("erspan2 "), std::string::npos) << nerlin.out();
}

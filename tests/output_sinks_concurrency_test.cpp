// The writing sinks under real concurrency: one producer wrapping a small
// ring, several threads notifying bursts in random order, and several
// threads running the posted writing calls. Every record must come out
// once, in buffer order.

#include "burst-pool.hpp"
#include "fake-source.hpp"
#include "output-sinks.hpp"
#include "test-support.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/output-set.hpp>
#include <nerlin/text-sink.hpp>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

using Nerlin::DataSink;
using Nerlin::PacketInfo;
using Nerlin::Time;
using NerlinTest::Burst;
using NerlinTest::BurstPool;
using NerlinTest::FakeSource;
using NerlinTest::TempDir;

namespace
{
// This must stay below 86400, because record i is captured at second i and a text line shows only
// the time of day. The last record, 11999, falls at 03:19:59.
constexpr size_t RECORDS = 12000;

/// Record i: captured at second i (so its text line is unique within a
/// day), microsecond i % 1000000, frame numbered i of a length derived
/// from i.
Time timeOf(size_t i)
{
    // Multiplying by 7919 makes the microseconds jump about instead of following the seconds:
    // record 1 has 7919, and record 127 has 1005713 % 1000000 = 5713.
    return Time(static_cast<uint32_t>(i), static_cast<uint32_t>((i * 7919) % 1000000));
}
std::vector<unsigned char> frameOf(size_t i)
{
    // Lengths run from 14 to 413 and neighbouring records differ in length, so records start at
    // varying places in the ring. Record 4 asks for 14 + 524 % 400 = 138 bytes.
    return NerlinTest::makeFrame(i, 14 + (i * 131) % 400);
}

std::string timeText(size_t i)
{
    // The expected text is computed from the seconds alone, with no time zone applied. Record 3661
    // gives 01:01:01.991459, and the microseconds are padded to six digits.
    const Time time = timeOf(i);
    char text[32];
    std::snprintf(text, sizeof(text), "%02u:%02u:%02u.%06u", time.getSeconds() / 3600 % 24,
                  time.getSeconds() / 60 % 60, time.getSeconds() % 60, time.getMicroseconds());
    return text;
}

struct SinkKind
{
    // This becomes the suffix of the test's name, so it may hold only letters, digits and
    // underscores and must differ between kinds.
    const char* name;
    // Builds the sink but does not attach it to the source; the test body does that.
    std::function<boost::shared_ptr<DataSink>(boost::asio::io_service&, FakeSource&,
                                              const std::string&)>
        make;
    // Runs after a flush but while the sink is still alive, so it must not count on anything
    // written by the sink's destructor.
    std::function<void(const std::string& path)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the parameter.
void PrintTo(const SinkKind& kind, std::ostream* out)
{
    *out << kind.name;
}

class OutputSinksConcurrency : public ::testing::TestWithParam<SinkKind>
{
};

TEST_P(OutputSinksConcurrency, BurstsNotifiedOutOfOrderAreWrittenOnceInBufferOrder)
{
    // timeText() knows no zone offset, so local time has to equal UTC for the text lines to match.
    // tzset() makes the C library take up the new value.
    setenv("TZ", "UTC0", 1);
    tzset();
    constexpr int NOTIFIERS = 4;
    constexpr int WORKERS = 3;
    TempDir dir;
    const std::string path = dir.file("output");
    // Declared before the source and the sink, which are built on it, so that it is destroyed
    // after them.
    boost::asio::io_service service;
    FakeSource source(service, 16 * 1024); // small: the producer wraps many times
    boost::shared_ptr<DataSink> sink = GetParam().make(service, source, path);
    source.attach(sink);

    // The workers are passed before the notifiers. The callback derives the record from i alone
    // and keeps no state between calls.
    const NerlinTest::Delivery delivery = NerlinTest::deliverConcurrently(
        service, source, RECORDS, WORKERS, NOTIFIERS, std::chrono::seconds(30),
        [&](size_t i) { return source.pushPacket(frameOf(i), 0, timeOf(i)); });
    // A stalled run has not handled every record, so the test stops here before comparing counts
    // or files. In the next check, failures[0] is evaluated only when the list is not empty.
    ASSERT_FALSE(delivery.stalled) << "the ring never drained after " << delivery.pushed
                                   << " records";
    ASSERT_TRUE(delivery.failures.empty()) << "writing call failed: " << delivery.failures[0];
    EXPECT_EQ(sink->getProcessed(), RECORDS);
    EXPECT_EQ(source.getBuffer().size(), 0u);
    // The sink still exists when the file is read, so whatever it holds back has to be pushed out
    // first.
    sink->flush();
    GetParam().check(path);
}

/// The text file holds record i's line as line i.
void checkText(const std::string& path)
{
    const std::vector<std::string> lines = NerlinTest::splitLines(NerlinTest::readFile(path));
    // Fatal because the loop indexes lines up to RECORDS. It leaves only this function, so the
    // caller goes on.
    ASSERT_EQ(lines.size(), RECORDS);
    size_t wrong = 0;
    for (size_t i = 0; i < RECORDS; ++i) {
        const std::string expected = timeText(i) + " 02:00:00:00:00:01 -> 02:00:00:00:00:02";
        // The counter advances on mismatches only. The first five are reported in detail and the
        // rest are just counted, so one lost line does not produce thousands of messages.
        if (lines[i] != expected && wrong++ < 5)
            ADD_FAILURE() << "line " << i << ": \"" << lines[i] << "\", expected \"" << expected
                          << "\"";
    }
    EXPECT_EQ(wrong, 0u);
}

/// The capture file holds record i as packet i.
void checkCapture(const std::string& path)
{
    const std::vector<NerlinTest::Packet> packets = NerlinTest::readPcap(path);
    ASSERT_EQ(packets.size(), RECORDS);
    size_t wrong = 0;
    for (size_t i = 0; i < RECORDS; ++i) {
        const Time time = timeOf(i);
        // Payload and both halves of the timestamp have to match, so a frame written with its
        // neighbour's time is caught too.
        const bool same = packets[i].bytes == frameOf(i) &&
                          packets[i].seconds == time.getSeconds() &&
                          packets[i].microseconds == time.getMicroseconds();
        if (!same && wrong++ < 5)
            ADD_FAILURE() << "packet " << i << " is not record " << i;
    }
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, OutputSinksConcurrency,
    ::testing::Values(
        SinkKind{"text",
                 [](boost::asio::io_service& service, FakeSource& source, const std::string& path) {
                     return boost::make_shared<Nerlin::TextFileSink>(service, source, path);
                 },
                 checkText},
        SinkKind{"binary",
                 [](boost::asio::io_service& service, FakeSource& source, const std::string& path) {
                     return boost::make_shared<Nerlin::BinaryFileSink>(service, source, path);
                 },
                 checkCapture},
        // Both written by one set, whose writing calls are posted.
        SinkKind{"set",
                 [](boost::asio::io_service& service, FakeSource& source, const std::string& path)
                     -> boost::shared_ptr<DataSink> {
                     auto set = boost::make_shared<Nerlin::OutputSet>(
                         service, source, Nerlin::SinkScheduling::Defer);
                     set->add(boost::make_shared<Nerlin::BinaryFileSink>(
                         service, source, path, Nerlin::SinkScheduling::Member));
                     set->add(boost::make_shared<Nerlin::TextFileSink>(
                         service, source, path + ".txt", Nerlin::SinkScheduling::Member));
                     set->commit();
                     return set;
                 },
                 [](const std::string& path) {
                     // A fatal failure in the first check returns only from that check, so the
                     // text file is examined as well.
                     checkCapture(path);
                     checkText(path + ".txt");
                 }}),
    [](const ::testing::TestParamInfo<SinkKind>& info) { return std::string(info.param.name); });
} // namespace

namespace
{
// Two rings, each with its producer and notifiers, whose records go to one
// capture file through the feeds of one set: every record of each ring is
// written once, each ring's in its order, whatever the interleaving.
TEST(OutputSetFeedsConcurrency, TheRecordsOfEveryRingAreWrittenOnceInTheRingsOrder)
{
    TempDir dir;
    const std::string path = dir.file("rings.pcap");
    boost::asio::io_service service;
    FakeSource first(service, 16 * 1024);
    FakeSource second(service, 16 * 1024);
    auto set = boost::make_shared<Nerlin::OutputSet>(service, first);
    set->add(boost::make_shared<Nerlin::BinaryFileSink>(service, first, path,
                                                        Nerlin::SinkScheduling::Member));
    FakeSource* rings[] = {&first, &second};
    // Each ring gets a feed of its own, while both feeds lead to the one set and its single file
    // member.
    for (FakeSource* ring : rings)
        ring->attach(set->makeFeed(*ring, Nerlin::SinkScheduling::Defer));
    set->commit();

    // Record i of ring r: frameOf(i) with r in its first byte.
    const auto frame = [](unsigned char ring, size_t i) {
        // Both rings use the same frames and times, so only this first byte tells their records
        // apart. frameOf() asks for at least 14 bytes, so the byte exists.
        std::vector<unsigned char> bytes = frameOf(i);
        bytes[0] = ring;
        return bytes;
    };
    NerlinTest::Delivery deliveries[2];
    std::vector<std::thread> producers;
    // r is captured by value because the loop changes it. The other captures are references, which
    // stay valid because the threads are joined below. Each thread writes only its own element of
    // deliveries.
    for (unsigned char r = 0; r < 2; ++r)
        producers.emplace_back([&, r] {
            deliveries[r] = NerlinTest::deliverConcurrently(
                service, *rings[r], RECORDS / 2, 2, 2, std::chrono::seconds(30),
                [&](size_t i) { return rings[r]->pushPacket(frame(r, i), 0, timeOf(i)); });
        });
    for (std::thread& producer : producers)
        producer.join();
    // Both threads are joined before any fatal check, since returning with a joinable std::thread
    // would terminate the process.
    for (const NerlinTest::Delivery& delivery : deliveries) {
        ASSERT_FALSE(delivery.stalled) << "a ring never drained after " << delivery.pushed;
        ASSERT_TRUE(delivery.failures.empty()) << delivery.failures[0];
    }
    set->flush();

    // next[r] is the index of the record expected next from ring r. Packets from rings 0, 1, 0
    // move it from {0, 0} to {1, 0}, {1, 1} and {2, 1}, so any interleaving passes.
    size_t next[2] = {0, 0};
    size_t wrong = 0;
    for (const NerlinTest::Packet& packet : NerlinTest::readPcap(path)) {
        const unsigned char r = packet.bytes.at(0);
        // r > 1 is tested first, which keeps a corrupt first byte from indexing past next.
        if ((r > 1 || packet.bytes != frame(r, next[r])) && wrong++ < 5)
            ADD_FAILURE() << "a record of ring " << unsigned(r) << " out of order or changed";
        if (r <= 1)
            ++next[r];
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(next[0], RECORDS / 2);
    EXPECT_EQ(next[1], RECORDS / 2);
}
} // namespace

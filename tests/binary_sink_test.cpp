// Capture-file output: the file header, files written from a real capture
// and read back by libpcap and tcpdump, the ordered write-and-release chain,
// and outputs that cannot be created or written.

#include "fake-source.hpp"
#include "output-sinks.hpp"
#include "test-support.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/pcap-data-source.hpp>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

using Nerlin::BinaryConsoleSink;
using Nerlin::BinaryFileSink;
using Nerlin::PacketInfo;
using Nerlin::PCAPFileHeader;
using Nerlin::Time;
using NerlinTest::FakeSource;
using NerlinTest::Packet;
using NerlinTest::TempDir;

namespace
{
constexpr size_t RECORD_HEADER = 16;

::testing::AssertionResult messageContains(const std::exception& e, const std::string& part)
{
    const std::string message = e.what();
    if (message.find(part) == std::string::npos)
        return ::testing::AssertionFailure() << "message \"" << message << "\" lacks \"" << part
                                             << "\"";
    if (message.rfind("src/sink/binary-sink.cpp:", 0) != 0)
        return ::testing::AssertionFailure() << "message \"" << message
                                             << "\" lacks the location prefix";
    return ::testing::AssertionSuccess();
}

std::string headerBytes(uint32_t snapLength, uint32_t network)
{
    const PCAPFileHeader header(snapLength, network);
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

/// Packets of many sizes, with microsecond timestamps and some captured
/// short of their original length.
std::vector<Packet> varietyOfPackets(size_t count)
{
    std::vector<Packet> packets;
    for (size_t i = 0; i < count; ++i) {
        Packet packet;
        packet.seconds = 1700000000u + static_cast<uint32_t>(i / 3);
        packet.microseconds = static_cast<uint32_t>((i * 337) % 1000000);
        packet.bytes = NerlinTest::makeFrame(i, 60 + (i * 97) % 1455);
        if (i % 7 == 3)
            packet.originalLength = static_cast<uint32_t>(packet.bytes.size() + 100);
        packets.push_back(std::move(packet));
    }
    return packets;
}

void expectSamePackets(const std::vector<Packet>& actual, const std::vector<Packet>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(actual[i].seconds, expected[i].seconds);
        EXPECT_EQ(actual[i].microseconds, expected[i].microseconds);
        const uint32_t original =
            expected[i].originalLength ? expected[i].originalLength
                                       : static_cast<uint32_t>(expected[i].bytes.size());
        EXPECT_EQ(actual[i].originalLength, original);
        EXPECT_EQ(actual[i].bytes, expected[i].bytes);
    }
}

class BinarySinkTest : public ::testing::Test
{
protected:
    size_t runService()
    {
        const size_t handlers = m_Service.run();
        m_Service.restart();
        return handlers;
    }

    boost::asio::io_service m_Service;
    TempDir m_Dir;
};

TEST(PCAPFileHeader, BytesAndByteOrder)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const unsigned char expected[24] = {0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00,
                                        0,    0,    0,    0,    0,    0,    0,    0,
                                        0xff, 0xff, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    const PCAPFileHeader header(65535, 1);
    EXPECT_EQ(std::memcmp(&header, expected, sizeof(expected)), 0);
    EXPECT_TRUE(header.isValid());
    EXPECT_FALSE(header.isSwappingEnabled());
    EXPECT_EQ(header.getVersionMajor(), 2u);
    EXPECT_EQ(header.getVersionMinor(), 4u);
    EXPECT_EQ(header.getTimezone(), 0);
    EXPECT_EQ(header.getSnapLength(), 65535u);
    EXPECT_EQ(header.getNetwork(), 1u);
#endif
    // A header written in the other byte order is valid and asks for swapping.
    const unsigned char swapped[24] = {0xa1, 0xb2, 0xc3, 0xd4, 0x00, 0x02, 0x00, 0x04};
    PCAPFileHeader other;
    std::memcpy(static_cast<void*>(&other), swapped, sizeof(other));
    EXPECT_TRUE(other.isValid());
    EXPECT_TRUE(other.isSwappingEnabled());

    EXPECT_EQ(other.getTimestampPrecision(), Nerlin::TimestampPrecision::Microseconds);

    // The nanosecond variant, in either order, is valid and says so.
    for (const bool inOtherOrder : {false, true}) {
        const PCAPFileHeader nano(65535, 1, Nerlin::TimestampPrecision::Nanoseconds);
        unsigned char bytes[24];
        std::memcpy(bytes, &nano, sizeof(bytes));
        if (inOtherOrder)
            std::reverse(bytes, bytes + 4);
        PCAPFileHeader read;
        std::memcpy(static_cast<void*>(&read), bytes, sizeof(read));
        EXPECT_TRUE(read.isValid());
        EXPECT_EQ(read.isSwappingEnabled(), inOtherOrder);
        EXPECT_EQ(read.getTimestampPrecision(), Nerlin::TimestampPrecision::Nanoseconds);
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const PCAPFileHeader nano(65535, 1, Nerlin::TimestampPrecision::Nanoseconds);
    EXPECT_EQ(std::memcmp(&nano, "\x4d\x3c\xb2\xa1", 4), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&nano) + 4, expected + 4, 20), 0);
#endif

    // Anything else is not.
    const uint32_t invalid[] = {0xa1b23c4e, 0x4d3cb2a0, 0, 0xa1b2c3d5};
    for (uint32_t magic : invalid) {
        unsigned char bytes[24];
        std::memcpy(bytes, swapped, sizeof(bytes));
        std::memcpy(bytes, &magic, sizeof(magic));
        PCAPFileHeader header;
        std::memcpy(static_cast<void*>(&header), bytes, sizeof(header));
        EXPECT_FALSE(header.isValid()) << std::hex << magic;
        EXPECT_FALSE(header.isSwappingEnabled()) << std::hex << magic;
    }
}

TEST_F(BinarySinkTest, CaptureFileRoundTripsThroughLibpcapAndTcpdump)
{
    const std::string input = m_Dir.file("in.pcap"), output = m_Dir.file("out.pcap");
    // More than the staging buffer holds, through a ring that wraps often.
    const std::vector<Packet> packets = varietyOfPackets(2000);
    NerlinTest::writePcap(input, packets, 1, 65535);
    {
        Nerlin::PCAPDataSource source(m_Service, [] {}, 256 * 1024, false, 64, 10);
        source.openFile(input);
        auto sink = boost::make_shared<BinaryFileSink>(m_Service, source, output);
        source.attach(sink);
        source.startAsync();
        m_Service.run();
        sink->flush();
        EXPECT_EQ(sink->getProcessed(), packets.size());
        EXPECT_EQ(source.getBuffer().size(), 0u);
    }
    int linkType = 0;
    expectSamePackets(NerlinTest::readPcap(output, &linkType), packets);
    EXPECT_EQ(linkType, 1);
    // Classic microsecond format in native order, as libpcap writes it
    // itself: the files are byte for byte the same.
    EXPECT_TRUE(NerlinTest::readFile(output) == NerlinTest::readFile(input));

    auto dump = [&](const std::string& path) {
        return NerlinTest::runShell("tcpdump -r " + NerlinTest::shellQuote(path) +
                                    " -nn -tt -v -xx");
    };
    const NerlinTest::RunResult expected = dump(input), actual = dump(output);
    ASSERT_EQ(actual.status, 0) << actual.err;
    EXPECT_FALSE(actual.out.empty());
    EXPECT_TRUE(actual.out == expected.out) << "tcpdump reads the copy differently";
}

TEST_F(BinarySinkTest, ShortAndLongRunsKeepTheirOrderInTheFile)
{
    // Short runs are collected in the sink, long ones written from the
    // ring: mixed, the file still holds every record in buffer order.
    const std::string output = m_Dir.file("mixed.pcap");
    const size_t longRun = BinaryFileSink::DIRECT_RUN_SIZE / 1530 + 5;
    FakeSource source(m_Service, 4 * 1024 * 1024, 1, 1514);
    std::vector<Packet> expected;
    {
        BinaryFileSink sink(m_Service, source, output);
        size_t index = 0;
        for (const size_t run : {size_t{3}, longRun, size_t{1}, size_t{2}, longRun, size_t{4}}) {
            PacketInfo* first = nullptr;
            for (size_t i = 0; i < run; ++i, ++index) {
                Packet packet;
                packet.seconds = static_cast<uint32_t>(index);
                packet.bytes = NerlinTest::makeFrame(index, run == longRun ? 1514 : 60 + index);
                PacketInfo* record =
                    source.pushPacket(packet.bytes, 0, Time(packet.seconds, 0));
                first = first ? first : record;
                expected.push_back(std::move(packet));
            }
            sink.notify(first, run);
            // The release, which writes a long run itself; a short run is
            // held back and written by a handler of its own.
            EXPECT_EQ(runService(), run == longRun ? 1u : 2u);
        }
        sink.flush();
        EXPECT_EQ(sink.getProcessed(), expected.size());
        EXPECT_EQ(source.getBuffer().size(), 0u);
    }
    expectSamePackets(NerlinTest::readPcap(output), expected);
}

// A regular file: short runs are held back in the ring and handed to the
// service in batches, to be written at their place. Those whose handler
// has not run when the run ends (the service stopped after a failure
// elsewhere) are written, and counted, by the flush after the run; a sink
// that ends without one leaves the file ending in front of the first of
// them, with no hole and no record that is not whole.
TEST_F(BinarySinkTest, HeldRunsWhoseWriteNeverRanAreWrittenByTheFlushOrCutAway)
{
    const size_t longRun = BinaryFileSink::DIRECT_RUN_SIZE / 1530 + 5;
    constexpr size_t SHORT_RECORDS = 300;
    for (const bool flushed : {true, false}) {
        SCOPED_TRACE(flushed ? "flushed" : "sink ended without a flush");
        const std::string output = m_Dir.file(flushed ? "flushed.pcap" : "ended.pcap");
        // A service of its own: the handlers it never ran go with it.
        boost::asio::io_service service;
        FakeSource source(service, 4 * 1024 * 1024, 1, 1514);
        std::vector<Packet> expected;
        auto push = [&](size_t size) {
            Packet packet;
            packet.seconds = static_cast<uint32_t>(expected.size());
            packet.bytes = NerlinTest::makeFrame(expected.size(), size);
            PacketInfo* record = source.pushPacket(packet.bytes, 0, Time(packet.seconds, 0));
            expected.push_back(std::move(packet));
            return record;
        };
        {
            BinaryFileSink sink(service, source, output, Nerlin::SinkScheduling::Dispatch);
            // A long run, which the releasing call writes itself, then short
            // bursts one by one, each of them held and sent at once (nothing
            // stands behind it), all notified on a thread of the service,
            // where the sink releases them at once; only this one handler
            // runs, none of the writes it posts, so the sender writes the
            // batches beyond those itself, behind a hole.
            boost::asio::post(service, [&] {
                PacketInfo* first = push(1514);
                for (size_t i = 1; i < longRun; ++i)
                    push(1514);
                sink.notify(first, longRun);
                for (size_t i = 0; i < SHORT_RECORDS; ++i)
                    sink.notify(push(200 + i % 200), 1);
            });
            ASSERT_EQ(service.run_one(), 1u);
            // Nothing behind the hole is counted: it is not in the file yet.
            EXPECT_EQ(sink.getProcessed(), longRun);
            if (flushed) {
                sink.flush();
                EXPECT_EQ(sink.getProcessed(), expected.size());
                EXPECT_EQ(source.getBuffer().size(), 0u);
            }
        }
        if (!flushed)
            expected.resize(longRun);
        expectSamePackets(NerlinTest::readPcap(output), expected);
        size_t bytes = 24;
        for (const Packet& packet : expected)
            bytes += RECORD_HEADER + packet.bytes.size();
        EXPECT_EQ(NerlinTest::readFile(output).size(), bytes);
    }
}

// A disk that fills while held batches wait to be written: the sender wrote
// the batches behind them itself (no handler ran to take them), and those
// took the space that the waiting ones needed. The flush after the failure
// cuts the file in front of the first record not released and writes on in
// order: the capture is a whole prefix as long as a sequential writer's,
// the disk full but for less than a page and a record (a small tmpfs in a
// private mount namespace of this test's own).
TEST_F(BinarySinkTest, AFullDiskBehindWaitingBatchesKeepsTheLongestWholePrefix)
{
    NERLIN_REQUIRE_ROOT();
    constexpr size_t FRAME = 1500;
    constexpr size_t BURST = 20; // 30 KB: held, and sent at once
    TempDir mountPoint;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::mount("nerlin-full", mountPoint.path().c_str(), "tmpfs", 0, "size=256k"), 0)
        << std::strerror(errno);
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint.path()};

    const std::string output = mountPoint.file("out.pcap");
    boost::asio::io_service service;
    FakeSource source(service, 4 * 1024 * 1024, 1, 1514);
    std::vector<Packet> expected;
    auto push = [&] {
        Packet packet;
        packet.seconds = static_cast<uint32_t>(expected.size());
        packet.bytes = NerlinTest::makeFrame(expected.size(), FRAME);
        PacketInfo* record = source.pushPacket(packet.bytes, 0, Time(packet.seconds, 0));
        expected.push_back(std::move(packet));
        return record;
    };
    {
        BinaryFileSink sink(service, source, output, Nerlin::SinkScheduling::Dispatch);
        // Notified on a thread of the service, which runs this handler only:
        // the first batches wait for the writing handler it posts, and the
        // sender writes the ones behind them, until the disk is full.
        boost::asio::post(service, [&] {
            for (size_t burst = 0; burst < 40; ++burst) {
                PacketInfo* first = push();
                for (size_t i = 1; i < BURST; ++i)
                    push();
                sink.notify(first, BURST);
            }
        });
        try {
            service.run_one();
            ADD_FAILURE() << "the disk never filled";
        } catch (const Nerlin::Exception& e) {
            EXPECT_TRUE(messageContains(e, "could not write to " + output +
                                               ": No space left on device"));
        }
        // The failure was reported by the write that met it.
        EXPECT_NO_THROW(sink.flush());
    }

    struct statvfs disk;
    ASSERT_EQ(::statvfs(mountPoint.path().c_str(), &disk), 0);
    EXPECT_LE(uint64_t{disk.f_bfree} * disk.f_bsize, disk.f_bsize + RECORD_HEADER + FRAME)
        << "a sequential writer would have filled the disk";
    const NerlinTest::PcapReading reading = NerlinTest::readPcapAsFarAsItGoes(output);
    ASSERT_TRUE(reading.opened) << reading.error;
    EXPECT_EQ(reading.error, "") << "the file ends in a partial record";
    ASSERT_GT(reading.packets.size(), 0u);
    ASSERT_LT(reading.packets.size(), expected.size());
    expectSamePackets(reading.packets,
                      std::vector<Packet>(expected.begin(),
                                          expected.begin() +
                                              static_cast<long>(reading.packets.size())));
}

// A capture loop that releases its own records (Capture): nothing stands
// behind a burst when it is placed, yet its batch is not sent then, only
// once full, or at the flush. With a service thread that writes the
// batches, a file several times the ring's size arrives whole while the
// loop waits for room as a file reader does.
TEST_F(BinarySinkTest, ACaptureLoopsBatchesGoWhenFullOrAtTheFlush)
{
    constexpr size_t RING = 1 << 20; // batches of an eighth: 128 KiB
    auto pushInto = [](FakeSource& source, std::vector<Packet>& expected, size_t size) {
        Packet packet;
        packet.seconds = static_cast<uint32_t>(expected.size());
        packet.bytes = NerlinTest::makeFrame(expected.size(), size);
        PacketInfo* record = source.pushPacket(packet.bytes, 0, Time(packet.seconds, 0));
        if (record)
            expected.push_back(std::move(packet));
        return record;
    };
    {
        SCOPED_TRACE("no thread of the service runs");
        const std::string output = m_Dir.file("held.pcap");
        FakeSource source(m_Service, RING, 1, 1514);
        std::vector<Packet> expected;
        BinaryFileSink sink(m_Service, source, output, Nerlin::SinkScheduling::Capture);
        // Some 60 KiB in bursts of one: held, nothing posted.
        for (size_t i = 0; i < 100; ++i)
            sink.notify(pushInto(source, expected, 600), 1);
        EXPECT_EQ(m_Service.poll(), 0u);
        m_Service.restart(); // out of work, the service stopped
        EXPECT_EQ(sink.getProcessed(), 0u);
        // Past the batch's limit: one batch is posted.
        for (size_t i = 0; i < 150; ++i)
            sink.notify(pushInto(source, expected, 600), 1);
        EXPECT_EQ(m_Service.poll(), 1u);
        m_Service.restart();
        const size_t written = sink.getProcessed();
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, expected.size());
        sink.flush();
        EXPECT_EQ(sink.getProcessed(), expected.size());
        EXPECT_EQ(source.getBuffer().size(), 0u);
        expectSamePackets(NerlinTest::readPcap(output), expected);
    }
    {
        SCOPED_TRACE("a thread of the service writes");
        const std::string output = m_Dir.file("whole.pcap");
        boost::asio::io_service service;
        auto work = boost::asio::make_work_guard(service);
        std::thread writer([&service] { service.run(); });
        FakeSource source(service, RING, 1, 1514);
        std::vector<Packet> expected;
        {
            BinaryFileSink sink(service, source, output, Nerlin::SinkScheduling::Capture);
            // About 6 MB, six times the ring.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (expected.size() < 8000 && std::chrono::steady_clock::now() < deadline) {
                PacketInfo* record = pushInto(source, expected, 60 + expected.size() % 1400);
                if (record)
                    sink.notify(record, 1);
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            EXPECT_EQ(expected.size(), 8000u) << "the ring never had room again";
            work.reset();
            writer.join();
            sink.flush();
            EXPECT_EQ(sink.getProcessed(), expected.size());
        }
        expectSamePackets(NerlinTest::readPcap(output), expected);
    }
}

TEST_F(BinarySinkTest, RecordIsItsHeaderAndExactlyTheCapturedBytes)
{
    FakeSource source(m_Service, 64 * 1024, 1, 96);
    const std::string output = m_Dir.file("short.pcap");
    auto sink = boost::make_shared<BinaryFileSink>(m_Service, source, output);
    source.attach(sink);
    const std::vector<unsigned char> frame = NerlinTest::makeFrame(3, 96);
    PacketInfo* first = source.pushPacket(frame, 1514, Time(1234567890, 999999));
    source.pushPacket(std::vector<unsigned char>(frame.begin(), frame.begin() + 14), 0,
                      Time(1234567891, 0));
    source.deliver(first, 2);
    // The release and the write of the run it held back.
    EXPECT_EQ(runService(), 2u);
    sink->flush();

    const std::string bytes = NerlinTest::readFile(output);
    ASSERT_EQ(bytes.size(), 24 + RECORD_HEADER + 96 + RECORD_HEADER + 14);
    EXPECT_EQ(bytes.substr(0, 24), headerBytes(96, 1));
    const uint32_t firstHeader[4] = {1234567890, 999999, 96, 1514};
    EXPECT_EQ(std::memcmp(bytes.data() + 24, firstHeader, sizeof(firstHeader)), 0);
    EXPECT_EQ(bytes.substr(24 + RECORD_HEADER, 96), std::string(frame.begin(), frame.end()));
    const uint32_t secondHeader[4] = {1234567891, 0, 14, 14};
    EXPECT_EQ(std::memcmp(bytes.data() + 24 + RECORD_HEADER + 96, secondHeader,
                          sizeof(secondHeader)),
              0);
    EXPECT_EQ(sink->getProcessed(), 2u);
}

TEST_F(BinarySinkTest, HeaderDeclaresTheLinkTypeAndSnapshot)
{
    const struct
    {
        int linkType;
        int snapshot;
        uint32_t written;
    } cases[] = {
        // Raw HP ERM payloads are Ethernet frames.
        {Nerlin::LinkTypeHPERMRaw, 65535, 1},
        {Nerlin::LinkTypeEthernet, 262144, 1},
        // Data-link types that files declare with another number, as
        // libpcap writes them: raw IP (DLT_RAW, 12 on Linux) and RFC 1483
        // ATM (DLT_ATM_RFC1483, 11).
        {Nerlin::LinkTypeRawIP, 65535, 101},
        {11, 65535, 100},
        {113, 1500, 113},  // Linux cooked capture
        {105, 65535, 105}, // IEEE 802.11
        // A type libpcap cannot write (a plug-in's own): declared unchanged.
        {0x7FFF0000, 65535, 0x7FFF0000},
        {0, 96, 0}, // BSD loopback, last: the file read back below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("link type " + std::to_string(c.linkType));
        FakeSource source(m_Service, 4096, c.linkType, c.snapshot);
        const std::string output = m_Dir.file("header.pcap");
        {
            BinaryFileSink sink(m_Service, source, output);
            sink.commit();
        }
        // No packets: the file is the header alone.
        EXPECT_EQ(NerlinTest::readFile(output),
                  headerBytes(static_cast<uint32_t>(c.snapshot), c.written));
    }
    // libpcap and tcpdump accept the empty file.
    int linkType = 0;
    EXPECT_TRUE(NerlinTest::readPcap(m_Dir.file("header.pcap"), &linkType).empty());
    EXPECT_EQ(linkType, 0);
    const NerlinTest::RunResult dump =
        NerlinTest::runShell("tcpdump -r " + NerlinTest::shellQuote(m_Dir.file("header.pcap")));
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out, "");
}

// An existing file is left as it was until the sink is committed, and then
// truncated and given a new header; a file that a sink created and never
// committed is removed with it.
TEST_F(BinarySinkTest, ExistingFileIsTruncatedAndStartsWithANewHeaderOnlyOnceCommitted)
{
    FakeSource source(m_Service, 4096);
    const std::string output = m_Dir.file("old.pcap");
    const std::string old(1000, 'x');
    NerlinTest::writeFile(output, old);
    {
        BinaryFileSink sink(m_Service, source, output);
    }
    EXPECT_EQ(NerlinTest::readFile(output), old);
    const std::string created = m_Dir.file("new.pcap");
    {
        BinaryFileSink sink(m_Service, source, created);
        EXPECT_EQ(access(created.c_str(), F_OK), 0);
    }
    EXPECT_NE(access(created.c_str(), F_OK), 0);
    {
        BinaryFileSink sink(m_Service, source, output);
        EXPECT_EQ(NerlinTest::readFile(output), old);
        sink.commit();
        EXPECT_EQ(NerlinTest::readFile(output), headerBytes(65535, 1));
    }
    EXPECT_EQ(NerlinTest::readFile(output), headerBytes(65535, 1));
}

TEST_F(BinarySinkTest, LaterBurstsWaitAndAreWrittenByTheCallThatOwnsTheHead)
{
    FakeSource source(m_Service, 64 * 1024);
    const std::string output = m_Dir.file("order.pcap");
    auto sink = boost::make_shared<BinaryFileSink>(m_Service, source, output);
    source.attach(sink);
    std::vector<Packet> expected;
    std::vector<PacketInfo*> records;
    for (uint32_t i = 0; i < 6; ++i) {
        Packet packet;
        packet.seconds = i;
        packet.bytes = NerlinTest::makeFrame(i, 60 + i);
        records.push_back(source.pushPacket(packet.bytes, 0, Time(i, 0)));
        expected.push_back(packet);
    }
    source.deliver(records[4], 2);
    source.deliver(records[2], 2);
    EXPECT_EQ(runService(), 0u) << "bursts behind an unfinished one must not be written";
    source.deliver(records[0], 2);
    // The head burst's call goes on into the records marked behind it: one
    // call in all, not one per waiting record, and one write of them.
    EXPECT_EQ(runService(), 2u);
    EXPECT_EQ(sink->getProcessed(), 6u);
    EXPECT_EQ(source.getBuffer().size(), 0u);
    sink->flush();
    expectSamePackets(NerlinTest::readPcap(output), expected);
}

TEST_F(BinarySinkTest, UncreatableFileFailsAtConstruction)
{
    FakeSource source(m_Service, 4096);
    NerlinTest::writeFile(m_Dir.file("plain"), "x");
    const struct
    {
        std::string path;
        const char* reason;
    } cases[] = {
        {m_Dir.file("missing/out.pcap"), "No such file or directory"},
        {m_Dir.path(), "Is a directory"},
        {m_Dir.file("plain/out.pcap"), "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            BinaryFileSink sink(m_Service, source, c.path);
            ADD_FAILURE() << "constructed on " << c.path;
        } catch (const Nerlin::Exception& e) {
            EXPECT_TRUE(messageContains(
                e, "could not open output file " + c.path + ": " + c.reason));
        }
    }
}

/// Pushes `count` full-size frames as one burst.
PacketInfo* pushFrames(FakeSource& source, size_t count)
{
    PacketInfo* first = nullptr;
    for (size_t i = 0; i < count; ++i) {
        PacketInfo* record = source.pushPacket(NerlinTest::makeFrame(i, 1514));
        EXPECT_NE(record, nullptr);
        first = first ? first : record;
    }
    return first;
}

TEST_F(BinarySinkTest, OutputThatTakesNoHeaderFailsAtCommit)
{
    FakeSource source(m_Service, 4096);
    BinaryFileSink sink(m_Service, source, "/dev/full");
    try {
        sink.commit();
        ADD_FAILURE() << "committed on /dev/full";
    } catch (const Nerlin::Exception& e) {
        EXPECT_TRUE(messageContains(e, "could not write to /dev/full: No space left on device"));
    }
}

/// A burst of full-size frames written into a pipe whose reader has gone: a
/// long run fails in the writing call, and so does a short one with nothing
/// behind it in the ring (a pipe's reader waits for it); a short one with a
/// record behind it (still in a processor) is staged and fails when the
/// sink writes it out.
struct FailingRun
{
    size_t records;
    bool failsInFlush;
};

void PrintTo(const FailingRun& run, std::ostream* os)
{
    *os << run.records << " records";
}

class BinarySinkFailure : public BinarySinkTest, public ::testing::WithParamInterface<FailingRun>
{
};

TEST_P(BinarySinkFailure, FailedWriteIsReportedAndEndsTheOutput)
{
    // The program ignores SIGPIPE; so does this test while the sink exists.
    NerlinTest::IgnoreSigpipe ignore;
    FakeSource source(m_Service, 4 * 1024 * 1024);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
    BinaryFileSink sink(m_Service, source, path);
    sink.commit();
    // The sink has its own write end now; the header is in the pipe.
    close(fds[0]);
    close(fds[1]);
    const std::string message = "could not write to " + path + ": Broken pipe";

    const FailingRun& run = GetParam();
    PacketInfo* first = pushFrames(source, run.records);
    if (run.failsInFlush)
        pushFrames(source, 1); // never marked: the run does not end the traffic
    sink.notify(first, run.records);
    if (run.failsInFlush) {
        EXPECT_EQ(runService(), 1u);
        EXPECT_EQ(sink.getProcessed(), run.records);
        try {
            sink.flush();
            ADD_FAILURE() << "flush succeeded on " << path;
        } catch (const Nerlin::Exception& e) {
            EXPECT_TRUE(messageContains(e, message));
        }
        return;
    }
    const size_t held = source.getBuffer().size();
    try {
        runService();
        ADD_FAILURE() << "writing succeeded on " << path;
    } catch (const Nerlin::Exception& e) {
        EXPECT_TRUE(messageContains(e, message));
    }
    m_Service.restart();
    // The failing run is neither counted nor released, and nothing more is
    // written afterwards.
    EXPECT_EQ(sink.getProcessed(), 0u);
    EXPECT_EQ(source.getBuffer().size(), held);
    sink.notify(pushFrames(source, 1), 1);
    EXPECT_EQ(runService(), 0u);
    EXPECT_EQ(sink.getProcessed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BinarySinkFailure,
    ::testing::Values(FailingRun{3, true}, FailingRun{3, false},
                      FailingRun{BinaryFileSink::DIRECT_RUN_SIZE / 1530 + 1, false},
                      FailingRun{BinaryFileSink::WRITE_VECTOR_SIZE + 10, false}));

// Short runs into a pipe are collected while records stand behind them in
// the ring, and reach the reader once none does (a quiet live capture), or
// at once when every run is to be written as it comes (-U).
TEST_F(BinarySinkTest, AShortRunReachesAPipeOnceNothingStandsBehindIt)
{
    struct Case
    {
        const char* name;
        bool recordBehind;
        bool packetBuffered;
        bool written;
    };
    const Case cases[] = {
        {"nothing behind", false, false, true},
        {"a record behind, still in a processor", true, false, false},
        {"a record behind, each run as it comes", true, true, true},
    };
    constexpr size_t RECORD = sizeof(Nerlin::PCAPPacketHeader) + 1514;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        auto received = [&fds] {
            size_t bytes = 0;
            char chunk[4096];
            for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;)
                bytes += static_cast<size_t>(got);
            return bytes;
        };
        {
            FakeSource source(m_Service, 1 << 20);
            BinaryFileSink sink(m_Service, source, "/proc/self/fd/" + std::to_string(fds[1]));
            if (c.packetBuffered)
                sink.setPacketBuffered();
            // The header goes out once the run is set up.
            EXPECT_EQ(received(), 0u);
            sink.commit();
            EXPECT_EQ(received(), sizeof(PCAPFileHeader));
            PacketInfo* first = pushFrames(source, 3);
            PacketInfo* behind = c.recordBehind ? pushFrames(source, 1) : nullptr;
            sink.notify(first, 3);
            runService();
            EXPECT_EQ(sink.getProcessed(), 3u);
            EXPECT_EQ(received(), c.written ? 3 * RECORD : 0u);
            if (behind) {
                // The last record of the traffic pushes out whatever waits.
                sink.notify(behind, 1);
                runService();
                EXPECT_EQ(received(), c.written ? RECORD : 4 * RECORD);
            }
            sink.flush();
            EXPECT_EQ(received(), 0u);
        }
        close(fds[0]);
        close(fds[1]);
    }
}

TEST_F(BinarySinkTest, ConsoleSinkWritesACaptureToStandardOutput)
{
    const std::string path = m_Dir.file("stdout.pcap");
    NerlinTest::writeFile(path, "");
    const std::vector<Packet> packets = varietyOfPackets(50);
    auto run = [&] {
        FakeSource source(m_Service, 256 * 1024, Nerlin::LinkTypeHPERMRaw, 1600);
        try {
            BinaryConsoleSink sink(m_Service, source);
            PacketInfo* first = nullptr;
            for (const Packet& packet : packets) {
                PacketInfo* record =
                    source.pushPacket(packet.bytes, packet.originalLength,
                                      Time(packet.seconds, packet.microseconds));
                first = first ? first : record;
            }
            sink.notify(first, packets.size());
            m_Service.run();
            sink.flush();
            return "processed " + std::to_string(sink.getProcessed());
        } catch (const Nerlin::Exception& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(NerlinTest::runWithStdout(path, run), "processed 50");
    int linkType = 0;
    expectSamePackets(NerlinTest::readPcap(path, &linkType), packets);
    EXPECT_EQ(linkType, 1);
    EXPECT_EQ(NerlinTest::readFile(path).substr(0, 24), headerBytes(1600, 1));

    const std::string failure = NerlinTest::runWithStdout("/dev/full", run);
    EXPECT_NE(failure.find("src/sink/binary-sink.cpp:"), std::string::npos) << failure;
    EXPECT_NE(failure.find("could not write to standard output: No space left on device"),
              std::string::npos)
        << failure;
}
} // namespace

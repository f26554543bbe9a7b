// Text summaries: the line format against fixed time zones, the ordered
// write-and-release chain, and what happens when the output cannot be
// created or written.

#include "fake-source.hpp"
#include "output-sinks.hpp"
#include "test-support.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/text-sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <unistd.h>

using Nerlin::ConsoleSink;
using Nerlin::PacketInfo;
using Nerlin::TextFileSink;
using Nerlin::Time;
using NerlinTest::FakeSource;
using NerlinTest::TempDir;

namespace
{
// Upper-case hexadecimal, as the sink prints addresses; the frame below holds the same bytes.
const char* const SOURCE_MAC = "00:1B:21:0A:4F:5C";
const char* const DESTINATION_MAC = "0A:0B:0C:0D:0E:0F";

/// An Ethernet frame from 00:1b:21:0a:4f:5c to 0a:0b:0c:0d:0e:0f, cut to
/// `length` bytes.
std::vector<unsigned char> ethernetFrame(size_t length)
{
    // The addresses go in before the cut, so a length below 12 still copies into a full frame; a
    // length of 0 gives an empty record.
    std::vector<unsigned char> frame = NerlinTest::makeFrame(7, 60);
    // Ethernet puts the destination first, while the printed line starts with the source, so a
    // sink that took the fields in wire order would fail the comparison.
    const unsigned char addresses[12] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
                                         0x00, 0x1b, 0x21, 0x0a, 0x4f, 0x5c};
    std::copy(addresses, addresses + 12, frame.begin());
    frame.resize(length);
    return frame;
}

// The zone is state of the whole process. tzset is called at once because localtime_r is not
// required to look at TZ again by itself.
void setTimeZone(const char* zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

// The line comes without its newline, so that it can be compared with split lines as well; a test
// that reads a whole file adds "\n" itself.
std::string expectedEthernetLine(const std::string& time)
{
    return time + " " + SOURCE_MAC + " -> " + DESTINATION_MAC;
}

/// Builds message checks on the part after "src/...: ".
::testing::AssertionResult messageContains(const std::exception& e, const std::string& part)
{
    const std::string message = e.what();
    if (message.find(part) == std::string::npos)
        return ::testing::AssertionFailure() << "message \"" << message << "\" lacks \"" << part
                                             << "\"";
    // rfind with position 0 can match only at the very start. The text between this prefix and the
    // wanted part is not compared, so edits that move code inside the sink's source do not break
    // the tests.
    if (message.rfind("src/sink/text-sink.cpp:", 0) != 0)
        return ::testing::AssertionFailure() << "message \"" << message
                                             << "\" lacks the location prefix";
    return ::testing::AssertionSuccess();
}

class TextSinkTest : public ::testing::Test
{
protected:
    void SetUp() override { setTimeZone("UTC0"); }
    // LineFormat leaves the zone of its last case set; without this reset, later tests in the same
    // process could inherit such a zone.
    void TearDown() override { setTimeZone("UTC0"); }

    // The sink is attached to the source, so tests using it hand records over with deliver. Tests
    // that build a sink on the stack call its notify directly instead.
    boost::shared_ptr<TextFileSink> makeFileSink(const std::string& path)
    {
        auto sink = boost::make_shared<TextFileSink>(m_Service, m_Source, path);
        m_Source.attach(sink);
        return sink;
    }

    /// Runs every posted call; returns how many ran.
    size_t runService()
    {
        // run returns once no work is left and leaves the service stopped; without the restart the
        // next run would return at once with 0. An exception from a handler leaves through here
        // and skips the restart, so the tests that expect one call restart themselves.
        const size_t handlers = m_Service.run();
        m_Service.restart();
        return handlers;
    }

    // The service comes first because the source is built from it; destruction goes the other way
    // round, so the source never outlives the service it refers to.
    boost::asio::io_service m_Service;
    FakeSource m_Source{m_Service, 64 * 1024};
    TempDir m_Dir;
};

// One packet and the line expected for it, without the newline; `length` is the number of frame
// bytes the record holds.
struct LineCase
{
    const char* name;
    const char* zone;
    uint32_t seconds;
    uint32_t microseconds;
    int linkType;
    size_t length;
    std::string expected;
};

TEST_F(TextSinkTest, LineFormat)
{
    // 86400 * 20000 = 1728000000 still fits 32 bits. As a whole multiple of a day it prints as
    // 00:00:00, and day - 1 as 23:59:59.
    const uint32_t day = 86400u * 20000u; // a midnight in 2024 (UTC)
    // A POSIX zone string gives the offset to add to local time to reach UTC, so its sign looks
    // reversed: "<+0530>-5:30" turns second 0 into 05:30:00, and "<-10>10" turns 03:00 into 17:00
    // of the day before. Six digits are a minimum width: 1234567 microseconds are neither cut nor
    // carried into the seconds. At 13 bytes both addresses are complete, yet they are left out
    // because the 14-byte header is not.
    const LineCase cases[] = {
        {"single digits are zero-padded", "UTC0", 9 * 3600 + 5 * 60 + 3, 42, 1, 60,
         expectedEthernetLine("09:05:03.000042")},
        {"midnight", "UTC0", day, 0, 1, 60, expectedEthernetLine("00:00:00.000000")},
        {"last microsecond of a day", "UTC0", day - 1, 999999, 1, 60,
         expectedEthernetLine("23:59:59.999999")},
        {"two-digit fields", "UTC0", day + 13 * 3600 + 47 * 60 + 21, 123456, 1, 60,
         expectedEthernetLine("13:47:21.123456")},
        {"local time east of UTC", "<+0530>-5:30", 0, 7, 1, 60,
         expectedEthernetLine("05:30:00.000007")},
        {"local time west of UTC, previous day", "<-10>10", 3 * 3600, 100000, 1, 60,
         expectedEthernetLine("17:00:00.100000")},
        {"HP ERM raw payload: time and blank only", "UTC0", 9 * 3600 + 5 * 60 + 3, 42,
         Nerlin::LinkTypeHPERMRaw, 60, "09:05:03.000042 "},
        {"raw IP: time and blank only", "UTC0", 9 * 3600 + 5 * 60 + 3, 42, Nerlin::LinkTypeRawIP,
         60, "09:05:03.000042 "},
        {"microseconds beyond a second keep all their digits", "UTC0", 1, 1234567, 1, 60,
         expectedEthernetLine("00:00:01.1234567")},
        {"Linux cooked capture: time and blank only", "UTC0", 1, 0, 113, 60,
         "00:00:01.000000 "},
        {"Ethernet header exactly captured", "UTC0", 1, 0, 1, 14,
         expectedEthernetLine("00:00:01.000000")},
        {"Ethernet cut short of its header: no addresses", "UTC0", 1, 0, 1, 13,
         "00:00:01.000000 "},
        {"Ethernet without captured bytes", "UTC0", 1, 0, 1, 0, "00:00:01.000000 "},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the sink exists and before the record is written, so the whole case runs in
        // one zone.
        setTimeZone(c.zone);
        // All cases share one path. Each new sink truncates the file at its first burst, so the
        // file holds just the line of the current case.
        const std::string path = m_Dir.file("lines.txt");
        auto sink = makeFileSink(path);
        PacketInfo* record = m_Source.pushPacket(ethernetFrame(c.length), 0,
                                                 Time(c.seconds, c.microseconds), c.linkType);
        ASSERT_NE(record, nullptr);
        m_Source.deliver(record, 1);
        runService();
        // The lines are flushed by the writing call: no flush() or close
        // needed.
        EXPECT_EQ(NerlinTest::readFile(path), c.expected + "\n");
        // The count belongs to the sink, which is new in each case, so it is 1 and does not add up
        // over the table.
        EXPECT_EQ(sink->getProcessed(), 1u);
        EXPECT_EQ(m_Source.getBuffer().size(), 0u);
    }
}

TEST_F(TextSinkTest, BurstAtTheHeadIsWrittenByOneCallInOrder)
{
    const std::string path = m_Dir.file("burst.txt");
    auto sink = makeFileSink(path);
    PacketInfo* first = nullptr;
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < 5; ++i) {
        PacketInfo* record = m_Source.pushPacket(ethernetFrame(60), 0, Time(i, i * 11));
        // A burst is handed over as its first record and a count, so only the first pointer is
        // kept.
        first = first ? first : record;
        std::ostringstream time;
        // The microseconds are 0, 11, 22, 33 and 44: four fixed zeros and two digits, with one
        // more zero needed only for i = 0. So i = 1 gives 00:00:01.000011.
        time << "00:00:0" << i << ".0000" << (i * 11 < 10 ? "0" : "") << i * 11;
        expected.push_back(expectedEthernetLine(time.str()));
    }
    m_Source.deliver(first, 5);
    // notify only marks and posts: nothing is written on the caller's thread.
    EXPECT_EQ(NerlinTest::readFile(path), "");
    EXPECT_EQ(sink->getProcessed(), 0u);
    // One handler for five records: the burst is posted as a whole, not record by record.
    EXPECT_EQ(runService(), 1u);
    EXPECT_EQ(NerlinTest::splitLines(NerlinTest::readFile(path)), expected);
    EXPECT_EQ(sink->getProcessed(), 5u);
    EXPECT_EQ(m_Source.getBuffer().size(), 0u);
}

TEST_F(TextSinkTest, LaterBurstsWaitAndAreWrittenByTheCallThatOwnsTheHead)
{
    const std::string path = m_Dir.file("order.txt");
    auto sink = makeFileSink(path);
    std::vector<PacketInfo*> records;
    for (uint32_t i = 0; i < 6; ++i)
        records.push_back(m_Source.pushPacket(ethernetFrame(60), 0, Time(i, 0)));
    // Records 4 and 5 are marked first, then 2 and 3, while 0 and 1 at the head stay pending.
    // Neither call may post a handler, which the count of 0 below shows.
    m_Source.deliver(records[4], 2); // the later bursts first
    m_Source.deliver(records[2], 2);
    EXPECT_EQ(runService(), 0u) << "a burst behind an unfinished one must not be written";
    // All six records still occupy the buffer, header and 60 bytes each: space is given back from
    // the head on, so marked records behind a pending one stay.
    EXPECT_EQ(m_Source.getBuffer().size(), 6 * (sizeof(PacketInfo) + 60));
    m_Source.deliver(records[0], 2);
    // The head burst's call goes on into the records marked behind it: one
    // call in all, not one per waiting record (each a wake-up of a thread).
    EXPECT_EQ(runService(), 1u);
    const std::vector<std::string> lines = NerlinTest::splitLines(NerlinTest::readFile(path));
    ASSERT_EQ(lines.size(), 6u);
    // The first eight characters are the time to the second, and record i was stamped with second
    // i. The lines must therefore follow the order in the buffer, not the order of delivery.
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(lines[i].substr(0, 8), "00:00:0" + std::to_string(i));
    EXPECT_EQ(sink->getProcessed(), 6u);
    EXPECT_EQ(m_Source.getBuffer().size(), 0u);
}

TEST_F(TextSinkTest, EmptyNotifyDoesNothing)
{
    const std::string path = m_Dir.file("empty.txt");
    auto sink = makeFileSink(path);
    PacketInfo* record = m_Source.pushPacket(ethernetFrame(60));
    // A valid record with a count of 0: the count alone decides, and no handler may be posted for
    // it.
    m_Source.deliver(record, 0);
    EXPECT_EQ(runService(), 0u);
    EXPECT_EQ(NerlinTest::readFile(path), "");
    EXPECT_EQ(sink->getProcessed(), 0u);
    // The record is still pending: nothing marked it.
    EXPECT_FALSE(record->tryProcessed());
    EXPECT_EQ(m_Source.getBuffer().size(), sizeof(PacketInfo) + 60);
}

// An existing file is left as it was until the sink is committed (by its
// first burst here), and is truncated then; a file that a sink created and
// never committed is removed with it.
TEST_F(TextSinkTest, ExistingFileIsTruncatedOnlyOnceCommitted)
{
    const std::string path = m_Dir.file("old.txt");
    const std::string old = "an earlier run\nwith two lines\n";
    NerlinTest::writeFile(path, old);
    {
        // Built and destroyed without a burst, so it is never committed.
        TextFileSink unused(m_Service, m_Source, path);
    }
    EXPECT_EQ(NerlinTest::readFile(path), old);
    const std::string created = m_Dir.file("new.txt");
    {
        TextFileSink unused(m_Service, m_Source, created);
        EXPECT_EQ(access(created.c_str(), F_OK), 0);
    }
    EXPECT_NE(access(created.c_str(), F_OK), 0);

    auto sink = makeFileSink(path);
    EXPECT_EQ(NerlinTest::readFile(path), old);
    m_Source.deliver(m_Source.pushPacket(ethernetFrame(60), 0, Time(0, 0)), 1);
    runService();
    // The comparison covers the whole file: had the sink appended, the old two lines would still
    // stand in front.
    EXPECT_EQ(NerlinTest::readFile(path), expectedEthernetLine("00:00:00.000000") + "\n");
}

TEST_F(TextSinkTest, StreamKeepsItsNumberFormat)
{
    // Standard output carries the statistics after the lines: the sink must
    // not leave it in hexadecimal or with a '0' fill.
    auto sink = makeFileSink(m_Dir.file("unused.txt"));
    std::ostringstream out;
    m_Source.pushPacket(ethernetFrame(60), 0, Time(0, 5));
    // writeInfo is called directly with a stream of the test's own, which allows its format state
    // to be inspected afterwards. The record just pushed is the only one, so it lies at the start
    // of the buffer.
    sink->writeInfo(out, m_Source.getBuffer().begin(), 1);
    runService();
    // A stream left in hexadecimal would print ff for 255, and one left with a '0' fill would
    // print 0007 for the padded 7.
    out << 255 << ' ' << std::setw(4) << 7;
    EXPECT_EQ(out.str(), expectedEthernetLine("00:00:00.000005") + "\n255    7");
}

TEST_F(TextSinkTest, UncreatableFileFailsAtConstruction)
{
    NerlinTest::writeFile(m_Dir.file("plain"), "x");
    // Three different ways for the open to fail: a parent directory that does not exist, a path
    // that is itself a directory, and a regular file used as a directory.
    const struct
    {
        std::string path;
        const char* reason;
    } cases[] = {
        {m_Dir.file("missing/lines.txt"), "No such file or directory"},
        {m_Dir.path(), "Is a directory"},
        {m_Dir.file("plain/lines.txt"), "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            TextFileSink sink(m_Service, m_Source, c.path);
            ADD_FAILURE() << "constructed on " << c.path;
        } catch (const Nerlin::Exception& e) {
            EXPECT_TRUE(messageContains(
                e, "could not open output file " + c.path + ": " + c.reason));
        }
    }
}

TEST_F(TextSinkTest, FullDeviceFailsTheWritingCallAndFlush)
{
    // /dev/full opens normally and refuses each write with ENOSPC, so construction succeeds and
    // the error first shows in the handler that writes, from where it leaves through run.
    auto sink = makeFileSink("/dev/full");
    PacketInfo* first = m_Source.pushPacket(ethernetFrame(60));
    m_Source.pushPacket(ethernetFrame(60));
    m_Source.deliver(first, 2);
    try {
        runService();
        ADD_FAILURE() << "writing to /dev/full succeeded";
    } catch (const Nerlin::Exception& e) {
        EXPECT_TRUE(messageContains(e, "could not write to /dev/full: No space left on device"));
    }
    m_Service.restart();
    // The failed records are not reported as processed.
    EXPECT_EQ(sink->getProcessed(), 0u);
    try {
        // The failure must not be forgotten after it was thrown once: a caller that only flushes
        // at the end still has to learn of it.
        sink->flush();
        ADD_FAILURE() << "flush of a failed output succeeded";
    } catch (const Nerlin::Exception& e) {
        EXPECT_TRUE(messageContains(e, "could not write to /dev/full"));
    }
}

TEST_F(TextSinkTest, ClosedPipeIsAnErrorNotASignal)
{
    // The program ignores SIGPIPE; so does this test while the sink exists
    // (its stream tries the failed line once more when it is closed).
    NerlinTest::IgnoreSigpipe ignore;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Opened through /proc while the reader exists, then the reader goes.
    const std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
    // Opening the /proc path gives the sink a descriptor of its own for the write end, so closing
    // fds[1] below does not close the sink's output. With fds[0] closed no reader is left, and the
    // write fails with EPIPE.
    TextFileSink sink(m_Service, m_Source, path);
    close(fds[0]);
    close(fds[1]);
    sink.notify(m_Source.pushPacket(ethernetFrame(60)), 1);
    try {
        runService();
        ADD_FAILURE() << "writing to a pipe without reader succeeded";
    } catch (const Nerlin::Exception& e) {
        EXPECT_TRUE(messageContains(e, "could not write to " + path + ": Broken pipe"));
    }
    m_Service.restart();
    EXPECT_EQ(sink.getProcessed(), 0u);
}

TEST_F(TextSinkTest, ConsoleSinkWritesStandardOutputAndReportsItsFailure)
{
    const std::string path = m_Dir.file("stdout.txt");
    NerlinTest::writeFile(path, "");
    // Used for both outputs. The outcome is returned as text, "ok" or the exception's message, so
    // that the checks are made outside the redirected run.
    auto run = [this] {
        ConsoleSink sink(m_Service, m_Source);
        // 3661 seconds are 1 h, 1 min and 1 s, hence 01:01:01. The second record has link type 12,
        // not Ethernet, so its line ends after the time and a blank.
        PacketInfo* first = m_Source.pushPacket(ethernetFrame(60), 0, Time(3661, 1));
        m_Source.pushPacket(ethernetFrame(60), 0, Time(3662, 2), 12);
        sink.notify(first, 2);
        try {
            m_Service.run();
            sink.flush();
        } catch (const Nerlin::Exception& e) {
            return std::string(e.what());
        }
        // Whatever follows on standard output is printed in decimal again.
        std::cout << "processed " << sink.getProcessed() << ", " << 255 << std::endl;
        return std::string("ok");
    };
    EXPECT_EQ(NerlinTest::runWithStdout(path, run), "ok");
    EXPECT_EQ(NerlinTest::readFile(path),
              expectedEthernetLine("01:01:01.000001") + "\n01:01:02.000002 \nprocessed 2, 255\n");

    // The same steps on a device that refuses writes; a returned "ok" would fail both searches
    // below.
    const std::string failure = NerlinTest::runWithStdout("/dev/full", run);
    EXPECT_NE(failure.find("src/sink/text-sink.cpp:"), std::string::npos) << failure;
    EXPECT_NE(failure.find("could not write to standard output: No space left on device"),
              std::string::npos)
        << failure;
}
} // namespace

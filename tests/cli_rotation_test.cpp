// Capture files cut into several as an operator meets it through the real
// program: -C by size (with the -W ring), -G by packet time with strftime
// names, --post-rotate on each closed file, the lock that keeps a second
// nerlin off a file being written, --pid-file, and files that stay whole on
// SIGTERM and on a full disk.

#include "cli-process.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace NerlinTest;

namespace
{
constexpr uint32_t BaseSeconds = 1700000000; // 2023-11-14 22:13:20 UTC

/// Packets of varied lengths (60 to 1500 bytes) one second apart, and one
/// of `bigLength` bytes at `bigIndex` when that is set.
std::vector<Packet> makePackets(size_t count, size_t bigIndex = SIZE_MAX, size_t bigLength = 0)
{
    std::vector<Packet> packets;
    for (size_t i = 0; i < count; ++i) {
        Packet packet;
        packet.seconds = BaseSeconds + static_cast<uint32_t>(i);
        packet.microseconds = static_cast<uint32_t>(i * 7);
        packet.bytes = makeFrame(i, i == bigIndex ? bigLength : 60 + (i * 397) % 1441);
        packets.push_back(packet);
    }
    return packets;
}

/// The names in `directory`, sorted.
std::vector<std::string> listDirectory(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

off_t sizeOf(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

/// A capture file read to its end without damage; fails the test otherwise.
std::vector<Packet> readWhole(const std::string& path)
{
    const PcapReading reading = readPcapAsFarAsItGoes(path);
    EXPECT_TRUE(reading.opened) << path << ": " << reading.error;
    EXPECT_EQ(reading.error, "") << path;
    return reading.packets;
}

void expectSamePackets(const std::vector<Packet>& got, const std::vector<Packet>& expected,
                       size_t offset = 0)
{
    ASSERT_LE(offset + got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(offset + i));
        EXPECT_EQ(got[i].bytes, expected[offset + i].bytes);
        EXPECT_EQ(got[i].seconds, expected[offset + i].seconds);
        EXPECT_EQ(got[i].microseconds, expected[offset + i].microseconds);
    }
}

/// Lines of a text file.
std::vector<std::string> linesOf(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/// A shell script that appends its argument to `list`.
std::string writeAppender(const TempDir& dir, const std::string& list)
{
    const std::string script = dir.file("append.sh");
    writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + shellQuote(list) + "\n");
    chmod(script.c_str(), 0755);
    return script;
}

/// Sets TZ for the programs this test starts, and restores it.
class ZoneForChildren
{
public:
    explicit ZoneForChildren(const char* zone)
    {
        if (const char* old = getenv("TZ")) {
            m_Had = true;
            m_Old = old;
        }
        setenv("TZ", zone, 1);
    }
    ~ZoneForChildren()
    {
        if (m_Had)
            setenv("TZ", m_Old.c_str(), 1);
        else
            unsetenv("TZ");
    }

private:
    bool m_Had = false;
    std::string m_Old;
};

/// A capture file written by the test into a FIFO, a few records at a time,
/// that nerlin reads with -r: a slow input that keeps the run going.
class FifoFeed
{
public:
    FifoFeed(const std::string& path, const std::vector<Packet>& packets, const TempDir& dir)
        : m_Path(path)
    {
        mkfifo(path.c_str(), 0600);
        const std::string staged = dir.file("feed-staged.pcap");
        writePcap(staged, packets);
        m_Bytes = readFile(staged);
        unlink(staged.c_str());
        size_t end = 24;
        for (const Packet& packet : packets)
            m_Ends.push_back(end += 16 + packet.bytes.size());
    }
    ~FifoFeed()
    {
        if (m_Fd >= 0)
            close(m_Fd);
        unlink(m_Path.c_str());
    }

    /// Opens the FIFO (once the reader has) and writes the file header.
    void open()
    {
        m_Fd = ::open(m_Path.c_str(), O_WRONLY);
        ASSERT_GE(m_Fd, 0);
        writeUpTo(24);
    }
    /// Writes the next `count` records.
    void feed(size_t count)
    {
        for (size_t i = 0; i < count && m_Record < m_Ends.size(); ++i)
            writeUpTo(m_Ends[m_Record++]);
    }
    size_t fed() const { return m_Record; }
    void finish()
    {
        close(m_Fd);
        m_Fd = -1;
    }

private:
    void writeUpTo(size_t end)
    {
        while (m_Next < end) {
            const ssize_t n = write(m_Fd, m_Bytes.data() + m_Next, end - m_Next);
            if (n <= 0)
                return; // the reader has gone
            m_Next += static_cast<size_t>(n);
        }
    }

    std::string m_Path;
    std::string m_Bytes;
    std::vector<size_t> m_Ends;
    size_t m_Next = 0;
    size_t m_Record = 0;
    int m_Fd = -1;
};

class RotationTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // A FIFO whose reader has ended must not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
    }

    std::string input() const { return m_In.file("in.pcap"); }
    std::string out(const std::string& name = "out.pcap") const { return m_Out.file(name); }

    TempDir m_In;
    TempDir m_Out;
};
} // namespace

// -C: every file at most SIZE unless it holds a single packet larger than
// that alone; read one after another, the files hold exactly the packets of
// the single file the same run writes without -C, in order. Names FILE,
// FILE1, FILE2, ...
TEST_F(RotationTest, SizeCutsFilesThatTogetherEqualTheSingleFile)
{
    const size_t limit = 4096;
    const std::vector<Packet> packets = makePackets(120, 50, 5000);
    writePcap(input(), packets);

    const RunResult single = runNerlin({"-r", input(), "-w", out("single.pcap")});
    ASSERT_EQ(single.status, 0) << single.err;
    const std::vector<Packet> expected = readWhole(out("single.pcap"));
    ASSERT_EQ(expected.size(), packets.size());

    TempDir cut;
    const RunResult result = runNerlin({"-r", input(), "-w", cut.file("out.pcap"), "-C", "4KB"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> names = listDirectory(cut.path());
    ASSERT_GT(names.size(), 10u);

    std::vector<Packet> joined;
    bool sawBig = false;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string name = i == 0 ? "out.pcap" : "out.pcap" + std::to_string(i);
        SCOPED_TRACE(name);
        ASSERT_TRUE(exists(cut.file(name)));
        const std::vector<Packet> got = readWhole(cut.file(name));
        ASSERT_FALSE(got.empty());
        if (sizeOf(cut.file(name)) > static_cast<off_t>(limit)) {
            // Only the packet too large for any file, alone in its own.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].bytes.size(), 5000u);
            sawBig = true;
        } else if (i + 1 < names.size()) {
            // Cut because the next packet would not have fitted.
            const size_t next = joined.size() + got.size();
            EXPECT_GT(sizeOf(cut.file(name)) + 16 + static_cast<off_t>(packets[next].bytes.size()),
                      static_cast<off_t>(limit));
        }
        joined.insert(joined.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(sawBig);
    ASSERT_EQ(joined.size(), expected.size());
    expectSamePackets(joined, expected);
}

// -C with -W N: exactly N files, FILE0 to FILE(N-1) zero-padded to the digits
// of N-1, each holding what the file of the same turn holds in a run without
// -W: the last N files, the oldest overwritten.
TEST_F(RotationTest, FileCountKeepsARingOfTheLastFiles)
{
    const std::vector<Packet> packets = makePackets(150);
    writePcap(input(), packets);
    TempDir plain;
    const RunResult unbounded =
        runNerlin({"-r", input(), "-w", plain.file("out.pcap"), "-C", "2KB"});
    ASSERT_EQ(unbounded.status, 0) << unbounded.err;
    const size_t turns = listDirectory(plain.path()).size();
    ASSERT_GT(turns, 20u);
    auto turnFile = [&](size_t turn) {
        return plain.file(turn == 0 ? "out.pcap" : "out.pcap" + std::to_string(turn));
    };

    struct Case
    {
        size_t count;
        size_t width;
    };
    for (const Case c : {Case{3, 1}, Case{10, 1}, Case{11, 2}}) {
        SCOPED_TRACE("-W " + std::to_string(c.count));
        TempDir ring;
        const RunResult result = runNerlin({"-r", input(), "-w", ring.file("out.pcap"), "-C",
                                            "2KB", "-W", std::to_string(c.count)});
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(listDirectory(ring.path()).size(), c.count);
        for (size_t turn = turns - c.count; turn < turns; ++turn) {
            std::string number = std::to_string(turn % c.count);
            number.insert(0, c.width - number.size(), '0');
            SCOPED_TRACE("out.pcap" + number);
            EXPECT_EQ(readFile(ring.file("out.pcap" + number)), readFile(turnFile(turn)));
        }
    }
}

// -G: a new file where a packet's time is SECONDS past the first packet of
// the current file, named by strftime in local time (TZ) of that first
// packet's time.
TEST_F(RotationTest, IntervalsCutWherePacketTimesCrossAndNameFilesByTheirTime)
{
    // Offsets in tenths of a second from BaseSeconds; -G 10.
    const std::vector<unsigned> tenths = {0, 10, 25, 99, 100, 105, 250, 261, 600};
    std::vector<Packet> packets;
    for (size_t i = 0; i < tenths.size(); ++i) {
        Packet packet;
        packet.seconds = BaseSeconds + tenths[i] / 10;
        packet.microseconds = (tenths[i] % 10) * 100000;
        packet.bytes = makeFrame(i, 100);
        packets.push_back(packet);
    }
    writePcap(input(), packets);

    struct Case
    {
        const char* zone;
        std::vector<std::pair<std::string, std::vector<size_t>>> files; // name, packet indexes
    };
    const std::vector<Case> cases = {
        {"UTC",
         {{"cap-20231114-221320.pcap", {0, 1, 2, 3}},
          {"cap-20231114-221330.pcap", {4, 5}},
          {"cap-20231114-221345.pcap", {6, 7}},
          {"cap-20231114-221420.pcap", {8}}}},
        // Two hours east of UTC in POSIX notation: the names follow TZ.
        {"XYZ-2",
         {{"cap-20231115-001320.pcap", {0, 1, 2, 3}},
          {"cap-20231115-001330.pcap", {4, 5}},
          {"cap-20231115-001345.pcap", {6, 7}},
          {"cap-20231115-001420.pcap", {8}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        const ZoneForChildren zone(c.zone);
        TempDir dir;
        const RunResult result =
            runNerlin({"-r", input(), "-w", dir.file("cap-%Y%m%d-%H%M%S.pcap"), "-G", "10"});
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<std::string> expectedNames;
        for (const auto& file : c.files)
            expectedNames.push_back(file.first);
        EXPECT_EQ(listDirectory(dir.path()), expectedNames);
        for (const auto& file : c.files) {
            SCOPED_TRACE(file.first);
            const std::vector<Packet> got = readWhole(dir.file(file.first));
            ASSERT_EQ(got.size(), file.second.size());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i].bytes, packets[file.second[i]].bytes);
        }
    }
}

// -G with -W N ends the run after N files with status 0 and the statistics;
// with -C as well the files of each interval are numbered.
TEST_F(RotationTest, IntervalFileCountEndsTheRunAndSizeNumbersWithinAnInterval)
{
    const ZoneForChildren zone("UTC");
    // 40 packets, one a second: -G 10 gives four intervals.
    const std::vector<Packet> packets = makePackets(40);
    writePcap(input(), packets);

    const RunResult limited =
        runNerlin({"-r", input(), "-w", out("t-%M%S.pcap"), "-G", "10", "-W", "2"});
    ASSERT_EQ(limited.status, 0) << limited.err;
    EXPECT_NE(limited.err.find("maximum file limit reached: 2"), std::string::npos)
        << limited.err;
    EXPECT_NE(limited.out.find("20 packets were processed"), std::string::npos) << limited.out;
    // Named after the file that was refused, not the last one written.
    EXPECT_NE(limited.out.find("20 packets could not be written to " + out("t-1340.pcap") + "\n"),
              std::string::npos)
        << limited.out;
    EXPECT_EQ(listDirectory(m_Out.path()),
              (std::vector<std::string>{"t-1320.pcap", "t-1330.pcap"}));
    expectSamePackets(readWhole(out("t-1320.pcap")), packets, 0);
    expectSamePackets(readWhole(out("t-1330.pcap")), packets, 10);
    EXPECT_EQ(readWhole(out("t-1330.pcap")).size(), 10u);

    TempDir both;
    const RunResult sized =
        runNerlin({"-r", input(), "-w", both.file("t-%M%S.pcap"), "-G", "10", "-C", "4KB"});
    ASSERT_EQ(sized.status, 0) << sized.err;
    std::vector<Packet> joined;
    std::set<std::string> seen;
    for (const char* start : {"t-1320.pcap", "t-1330.pcap", "t-1340.pcap", "t-1350.pcap"}) {
        for (size_t number = 0;; ++number) {
            const std::string name =
                std::string(start) + (number == 0 ? "" : std::to_string(number));
            if (!exists(both.file(name)))
                break;
            seen.insert(name);
            const std::vector<Packet> got = readWhole(both.file(name));
            EXPECT_LE(sizeOf(both.file(name)), 4096);
            joined.insert(joined.end(), got.begin(), got.end());
        }
    }
    EXPECT_EQ(seen.size(), listDirectory(both.path()).size());
    EXPECT_GT(seen.size(), 4u);
    ASSERT_EQ(joined.size(), packets.size());
    expectSamePackets(joined, packets);
}

// A name that repeats within a run (the clock going back in autumn, or a
// pattern coarser than -G) never overwrites a file the run has closed: the
// repeat is written as NAME.1, NAME.2, ..., with one warning for the run.
// Every packet is on disk, in order, and --post-rotate sees each closed file
// once, never the one still being written.
TEST_F(RotationTest, RepeatedNamesGetASuffixAndNoClosedFileIsOverwritten)
{
    // 2026-10-25 00:00:00 UTC is 02:00 CEST in Berlin; an hour later the
    // clocks go back to 02:00 CET.
    constexpr uint32_t BerlinTwoOClock = 1792886400;
    struct Case
    {
        const char* title;
        const char* zone;
        std::string pattern;
        std::vector<std::string> options;
        uint32_t first;
        uint32_t step;
        size_t count;
        /// The files in the order written, with their packet counts.
        std::vector<std::pair<std::string, size_t>> files;
    };
    const std::vector<Case> cases = {
        {"the autumn clock change", "Europe/Berlin", "m-%Y%m%d-%H%M.pcap", {"-G", "3600"},
         BerlinTwoOClock, 600, 24,
         {{"m-20261025-0200.pcap", 6},
          {"m-20261025-0200.pcap.1", 6},
          {"m-20261025-0300.pcap", 6},
          {"m-20261025-0400.pcap", 6}}},
        {"minutes in the name, -G 30", "UTC", "m-%H%M.pcap", {"-G", "30"}, BaseSeconds - 20, 15, 10,
         {{"m-2213.pcap", 2},
          {"m-2213.pcap.1", 2},
          {"m-2214.pcap", 2},
          {"m-2214.pcap.1", 2},
          {"m-2215.pcap", 2}}},
        {"no time in the name", "UTC", "x.pcap", {"-G", "10"}, BaseSeconds, 5, 7,
         {{"x.pcap", 2}, {"x.pcap.1", 2}, {"x.pcap.2", 2}, {"x.pcap.3", 1}}},
        {"numbered by size as well", "UTC", "s.pcap", {"-G", "10", "-C", "300B"}, BaseSeconds, 2,
         10,
         {{"s.pcap", 2},
          {"s.pcap1", 2},
          {"s.pcap2", 1},
          {"s.pcap.1", 2},
          {"s.pcap1.1", 2},
          {"s.pcap2.1", 1}}},
        {"-W counts the suffixed files", "UTC", "w.pcap", {"-G", "10", "-W", "2"}, BaseSeconds, 5,
         6, {{"w.pcap", 2}, {"w.pcap.1", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const ZoneForChildren zone(c.zone);
        std::vector<Packet> packets;
        for (size_t i = 0; i < c.count; ++i)
            packets.push_back(Packet{c.first + static_cast<uint32_t>(i) * c.step, 0, 0,
                                     makeFrame(i, 100 + i)});
        writePcap(input(), packets);
        TempDir dir;
        TempDir lists;
        const std::string list = lists.file("closed.txt");
        std::vector<std::string> args = {"-r", input(), "-w", dir.file(c.pattern), "--post-rotate",
                                         writeAppender(lists, list)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult result = runNerlin(args);
        ASSERT_EQ(result.status, 0) << result.err;

        std::vector<std::string> names;
        size_t written = 0;
        for (const auto& file : c.files) {
            SCOPED_TRACE(file.first);
            names.push_back(file.first);
            const std::vector<Packet> got = readWhole(dir.file(file.first));
            EXPECT_EQ(got.size(), file.second);
            expectSamePackets(got, packets, written);
            written += got.size();
        }
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(listDirectory(dir.path()), sorted);
        const auto repeat = std::find_if(c.files.begin(), c.files.end(), [](const auto& file) {
            return file.first.size() > 2 && file.first.compare(file.first.size() - 2, 2, ".1") == 0;
        });
        ASSERT_NE(repeat, c.files.end());
        const std::string warning = "nerlin: warning: the file name " + dir.file(c.files[0].first) +
                                    " repeats within this run: writing " +
                                    dir.file(repeat->first) + " instead";
        EXPECT_NE(result.err.find(warning), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("nerlin: warning:"), result.err.rfind("nerlin: warning:"))
            << result.err;
        EXPECT_NE(result.out.find(std::to_string(written) + " packets were processed"),
                  std::string::npos)
            << result.out;

        // Every file but the last (closed by the end of the run), once.
        std::vector<std::string> expected;
        for (size_t i = 0; i + 1 < names.size(); ++i)
            expected.push_back(dir.file(names[i]));
        EXPECT_TRUE(waitFor([&] { return linesOf(list).size() >= expected.size(); }, 30));
        std::vector<std::string> got = linesOf(list);
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }
}

// The -C/-W ring overwrites its oldest file by design, but not while the
// --post-rotate command still works on it: the ring waits for it (with one
// warning), so that every copy the commands made is a whole capture of the
// file as it was closed, the first one's included, made after the ring had
// come back to its file.
TEST_F(RotationTest, TheRingWaitsForTheCommandOnTheFileItComesBackTo)
{
    const std::vector<Packet> packets = makePackets(40);
    writePcap(input(), packets);
    TempDir copies;
    TempDir marks;
    const std::string release = marks.file("release");
    const std::string script = m_In.file("copy.sh");
    // The first command holds on until the test releases it (at most a
    // minute), as gzip on a loaded machine might; the others copy at once.
    writeFile(script, "#!/bin/sh\n"
                      "if mkdir " + shellQuote(marks.file("first")) + " 2>/dev/null; then\n"
                      "  n=0\n"
                      "  while [ ! -e " + shellQuote(release) + " ] && [ $n -lt 1200 ]; do\n"
                      "    sleep 0.05; n=$((n + 1))\n"
                      "  done\n"
                      "fi\n"
                      // Complete once it is in the directory of the copies.
                      "cat \"$1\" > " + shellQuote(marks.path()) + "/copy.$$ && mv " +
                      shellQuote(marks.path()) + "/copy.$$ " + shellQuote(copies.path()) + "\n");
    chmod(script.c_str(), 0755);
    NerlinProcess nerlin({"-r", input(), "-w", out(), "-C", "4KB", "-W", "2", "--post-rotate", script});
    // The ring of two comes back to out.pcap0 while its command holds on.
    const std::string warning = "nerlin: warning: the ring is back at " + out("out.pcap0") +
                                " while " + script + " still runs on it: writing waits for it to end";
    EXPECT_TRUE(waitFor([&] { return nerlin.err().find(warning) != std::string::npos; }, 60))
        << nerlin.err();
    EXPECT_FALSE(nerlin.ended());
    writeFile(release, "");
    ASSERT_EQ(nerlin.wait(60), 0) << nerlin.err();
    EXPECT_EQ(nerlin.err().find("nerlin: warning:"), nerlin.err().rfind("nerlin: warning:"))
        << nerlin.err();

    // The files of the run, as they were closed, are runs of consecutive
    // packets that together hold all of them from the first on: each copy
    // starts where the one before it ended.
    const std::vector<Packet> last0 = readWhole(out("out.pcap0"));
    const std::vector<Packet> last1 = readWhole(out("out.pcap1"));
    // As many files as the same cut without the ring, all but the last
    // closed and copied.
    TempDir straight;
    ASSERT_EQ(runNerlin({"-r", input(), "-w", straight.file("s.pcap"), "-C", "4KB"}).status, 0);
    const size_t closed = listDirectory(straight.path()).size() - 1;
    ASSERT_GT(closed, 4u);
    std::vector<std::vector<Packet>> files;
    EXPECT_TRUE(waitFor([&] { return listDirectory(copies.path()).size() >= closed; }, 30));
    EXPECT_EQ(listDirectory(copies.path()).size(), closed);
    for (const std::string& name : listDirectory(copies.path())) {
        SCOPED_TRACE(name);
        files.push_back(readWhole(copies.file(name)));
        ASSERT_FALSE(files.back().empty());
    }
    files.push_back(last0);
    files.push_back(last1);
    std::sort(files.begin(), files.end(),
              [](const std::vector<Packet>& a, const std::vector<Packet>& b) {
                  return a.empty() || (!b.empty() && a[0].seconds < b[0].seconds);
              });
    // The file before the last is on disk and was copied as well.
    std::vector<Packet> joined;
    for (size_t i = 0; i < files.size(); ++i)
        if (i == 0 || files[i][0].seconds != files[i - 1][0].seconds)
            joined.insert(joined.end(), files[i].begin(), files[i].end());
    ASSERT_EQ(joined.size(), packets.size());
    expectSamePackets(joined, packets);
}

// --post-rotate runs the command once on each file closed by a rotation (the
// last file is closed by the end of the run, not rotated: not handed to it,
// as tcpdump does), with the path as one argument that no shell reads; a
// command that cannot be started is reported and the run goes on.
TEST_F(RotationTest, PostRotateRunsOncePerClosedFileWithThePathAsItIs)
{
    const std::vector<Packet> packets = makePackets(60);
    writePcap(input(), packets);
    const std::string list = m_In.file("closed.txt");
    const std::string script = writeAppender(m_In, list);
    // A name a shell would take apart and run.
    const std::string base = out("o;touch $(echo injected).pcap");

    const RunResult result =
        runNerlin({"-r", input(), "-w", base, "-C", "4KB", "--post-rotate", script});
    ASSERT_EQ(result.status, 0) << result.err;
    const size_t files = listDirectory(m_Out.path()).size();
    ASSERT_GT(files, 5u);
    std::vector<std::string> expected;
    for (size_t i = 0; i + 1 < files; ++i)
        expected.push_back(i == 0 ? base : base + std::to_string(i));
    // The commands run on after nerlin has ended; each is bounded.
    EXPECT_TRUE(waitFor([&] { return linesOf(list).size() >= expected.size(); }, 30));
    std::vector<std::string> got = linesOf(list);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(exists(out("injected.pcap")));
    EXPECT_FALSE(exists("injected.pcap"));

}

// --post-rotate is looked up when the run starts, as execvp would find it:
// a name that PATH does not hold, a file that cannot be executed and a
// directory are refused with status 1 before an output exists; a program
// found in PATH, or by a path relative to where nerlin was started, runs.
TEST_F(RotationTest, PostRotateIsFoundOrRefusedBeforeTheFirstFile)
{
    writePcap(input(), makePackets(30));
    const std::string notExecutable = m_In.file("not-executable.sh");
    writeFile(notExecutable, "#!/bin/sh\n");
    chmod(notExecutable.c_str(), 0644);
    const std::string list = m_In.file("closed.txt");
    writeAppender(m_In, list);
    struct Case
    {
        const char* title;
        std::string command;
        std::string path; // PATH for the run
        std::string message; // empty: the run goes on
    };
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    const Case cases[] = {
        {"a name not in PATH", "gzp", path, "--post-rotate gzp: no executable of that name in PATH"},
        {"a file that cannot be executed", notExecutable, path,
         "--post-rotate " + notExecutable + " is not an executable file: Permission denied"},
        {"a directory", m_In.path(), path,
         "--post-rotate " + m_In.path() + " is not an executable file: Is a directory"},
        {"not executable, found in PATH", "not-executable.sh", m_In.path(),
         "--post-rotate not-executable.sh: no executable of that name in PATH"},
        {"found in PATH", "append.sh", m_In.path() + ":" + path, ""},
        {"relative to the working directory", "./append.sh", path, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TempDir dir;
        unlink(list.c_str());
        const RunResult result = runShell(
            "cd " + shellQuote(m_In.path()) + " && PATH=" + shellQuote(c.path) + " " +
            shellQuote(NERLIN_EXECUTABLE) + " -r " + shellQuote(input()) + " -w " +
            shellQuote(dir.file("o.pcap")) + " -C 4KB --post-rotate " + shellQuote(c.command));
        if (!c.message.empty()) {
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find(c.message + "\n"), std::string::npos) << result.err;
            EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const size_t files = listDirectory(dir.path()).size();
        ASSERT_GT(files, 2u);
        EXPECT_TRUE(waitFor([&] { return linesOf(list).size() >= files - 1; }, 30));
        EXPECT_EQ(linesOf(list).size(), files - 1);
    }
}

// SIGTERM while files are being cut from a slow input: the run ends with
// status 0, every file is a whole capture, and read one after another they
// hold the packets fed so far from the first on, none lost at a cut. The
// --post-rotate commands leave no zombie behind.
TEST_F(RotationTest, SigtermDuringRotationLeavesOnlyWholeFiles)
{
    const std::vector<Packet> packets = makePackets(400);
    const std::string fifo = m_In.file("feed");
    FifoFeed feed(fifo, packets, m_In);
    NerlinProcess nerlin({"-r", fifo, "-w", out(), "-C", "2KB", "--post-rotate", "true"});
    feed.open();
    // Until a dozen files exist, and go on feeding while the signal comes.
    ASSERT_TRUE(waitFor(
        [&] {
            feed.feed(2);
            return exists(out("out.pcap12")) || feed.fed() == packets.size();
        },
        30));
    ASSERT_LT(feed.fed(), packets.size()) << nerlin.err() << listDirectory(m_Out.path()).size();

    // The intermediate processes of --post-rotate are reaped, by whichever
    // thread forked them: none stays a zombie (one may be caught in the
    // moment between its exit and its reaping).
    const std::string tasks = "/proc/" + std::to_string(nerlin.pid()) + "/task";
    auto zombies = [&] {
        std::vector<std::string> found;
        for (const std::string& task : listDirectory(tasks)) {
            std::istringstream words(readFile(tasks + "/" + task + "/children"));
            for (std::string child; words >> child;) {
                const std::string stat = readFile("/proc/" + child + "/stat");
                const size_t close = stat.rfind(')');
                if (close != std::string::npos && stat.substr(close + 2, 1) == "Z")
                    found.push_back(child);
            }
        }
        return found;
    };
    const std::vector<std::string> seen = zombies();
    EXPECT_TRUE(waitFor(
        [&] {
            const std::vector<std::string> now = zombies();
            for (const std::string& pid : seen)
                if (std::find(now.begin(), now.end(), pid) != now.end())
                    return false;
            return true;
        },
        10))
        << "zombies: " << seen.size();

    nerlin.signal(SIGTERM);
    feed.feed(10);
    feed.finish();
    ASSERT_EQ(nerlin.wait(30), 0) << nerlin.err();

    const size_t files = listDirectory(m_Out.path()).size();
    std::vector<Packet> joined;
    for (size_t i = 0; i < files; ++i) {
        const std::string name = i == 0 ? "out.pcap" : "out.pcap" + std::to_string(i);
        SCOPED_TRACE(name);
        ASSERT_TRUE(exists(out(name)));
        EXPECT_GE(sizeOf(out(name)), 24);
        const std::vector<Packet> got = readWhole(out(name));
        joined.insert(joined.end(), got.begin(), got.end());
    }
    EXPECT_GE(files, 13u);
    EXPECT_LE(joined.size(), feed.fed());
    expectSamePackets(joined, packets);
    EXPECT_NE(nerlin.out().find(std::to_string(joined.size()) + " packets were processed"),
              std::string::npos)
        << nerlin.out();
}

// A second nerlin with the -w of one that is writing refuses with status 1
// and leaves the file alone, rotated or not; the first run's file ends up
// whole with all it was fed. --pid-file holds the first run's id while it
// runs and is gone after it.
TEST_F(RotationTest, ASecondWriterIsRefusedAndThePidFileLastsTheRun)
{
    // More than the file sink collects before it writes (1 MiB): the file
    // has records on disk while the run waits for more input. The first
    // write may stop a record short of the 1 MiB, so half of it is waited for.
    const std::vector<Packet> packets = makePackets(3000);
    writePcap(input(), packets);
    const std::string fifo = m_In.file("feed");
    const std::string pidFile = m_In.file("nerlin.pid");
    FifoFeed feed(fifo, packets, m_In);
    NerlinProcess first({"-r", fifo, "-w", out(), "--pid-file", pidFile});
    feed.open();
    // The file exists a moment before it holds the id: the id is waited for.
    const std::string id = std::to_string(first.pid()) + "\n";
    ASSERT_TRUE(waitFor([&] { return readFile(pidFile) == id || first.ended(); }, 30))
        << first.err();
    EXPECT_EQ(readFile(pidFile), id);
    feed.feed(2000);
    ASSERT_TRUE(waitFor([&] { return sizeOf(out()) >= (1 << 19); }, 30));
    const std::string before = readFile(out());

    const std::vector<std::vector<std::string>> seconds = {
        {"-r", input(), "-w", out()},
        {"-r", input(), "-w", out(), "-C", "1KB"},
        {"-r", input(), "-w", out(), "-C", "1KB", "-W", "1"},
    };
    for (const std::vector<std::string>& args : seconds) {
        SCOPED_TRACE(args.size());
        const RunResult second = runNerlin(args);
        EXPECT_EQ(second.status, 1) << second.err;
        EXPECT_NE(second.err.find("could not open output file " + out() +
                                  ": it is being written by another nerlin"),
                  std::string::npos)
            << second.err;
        // Not truncated: its header is there and it has not shrunk. (What
        // was read of it may have had a hole where the first run's parallel
        // writes were still going on; the whole file is compared at the end.)
        EXPECT_EQ(readFile(out()).compare(0, 24, before, 0, 24), 0);
        EXPECT_GE(sizeOf(out()), static_cast<off_t>(before.size()));
    }

    feed.feed(packets.size());
    feed.finish();
    ASSERT_EQ(first.wait(30), 0) << first.err();
    const std::vector<Packet> got = readWhole(out());
    ASSERT_EQ(got.size(), packets.size());
    expectSamePackets(got, packets);
    EXPECT_FALSE(exists(pidFile));

    // Once the first has ended the file is free again.
    const RunResult after = runNerlin({"-r", input(), "-w", out(), "-C", "1KB"});
    EXPECT_EQ(after.status, 0) << after.err;
}

// A run that would write into the rotation another nerlin writes (the same
// pattern, a file of its series, or a pattern whose files it names) is
// refused with status 1 and the other's id before it touches any file:
// every file of the series stays as it was, and nothing is added. The first
// run ends with all it was fed, and its lock goes with it.
TEST_F(RotationTest, ARunIntoARotationAnotherNerlinWritesIsRefusedBeforeItTouchesAFile)
{
    const std::vector<Packet> packets = makePackets(200);
    writePcap(input(), packets);
    const std::string fifo = m_In.file("feed");
    FifoFeed feed(fifo, packets, m_In);
    NerlinProcess first({"-r", fifo, "-w", out("r.pcap"), "-C", "2KB"});
    feed.open();
    // Closed files r.pcap to r.pcap4 at least, the run waiting for more.
    ASSERT_TRUE(waitFor(
        [&] {
            if (!exists(out("r.pcap5")))
                feed.feed(1);
            return exists(out("r.pcap5")) || feed.fed() == packets.size();
        },
        30));
    ASSERT_LT(feed.fed(), packets.size()) << first.err();
    const std::vector<std::string> names = listDirectory(m_Out.path());
    std::vector<std::string> contents;
    for (const std::string& name : names)
        contents.push_back(readFile(out(name)));

    struct Second
    {
        const char* title;
        std::vector<std::string> options;
        std::string refused; // the file named in the message
    };
    const std::vector<Second> seconds = {
        {"the same rotation", {"-w", out("r.pcap"), "-C", "2KB"}, out("r.pcap")},
        {"the same pattern in a ring", {"-w", out("r.pcap"), "-C", "1KB", "-W", "3"},
         out("r.pcap")},
        {"the same pattern by time", {"-w", out("r.pcap"), "-G", "5"}, out("r.pcap")},
        {"its first file alone", {"-w", out("r.pcap")}, out("r.pcap")},
        {"a closed file of it alone", {"-w", out("r.pcap3")}, out("r.pcap3")},
        {"a repeated name of its pattern alone", {"-w", out("r.pcap.1")}, out("r.pcap.1")},
        {"a pattern of its names", {"-w", out("r.pcap1"), "-C", "2KB"}, out("r.pcap1")},
    };
    for (const Second& c : seconds) {
        SCOPED_TRACE(c.title);
        std::vector<std::string> args = {"-r", input()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult second = runNerlin(args);
        EXPECT_EQ(second.status, 1) << second.err;
        EXPECT_NE(second.err.find("could not open output file " + c.refused +
                                  ": the rotation of " + out("r.pcap") +
                                  " is being written by nerlin " + std::to_string(first.pid())),
                  std::string::npos)
            << second.err;
        // Nothing changed: the file being written may only have grown. The
        // first run may still have been busy with the last records fed: it
        // alone adds files, behind the last one.
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(readFile(out(names[i])).compare(0, contents[i].size(), contents[i]), 0)
                << names[i];
        for (const std::string& name : listDirectory(m_Out.path())) {
            if (std::find(names.begin(), names.end(), name) != names.end())
                continue;
            const std::string number = name.substr(std::min<size_t>(name.size(), 6));
            EXPECT_TRUE(name.rfind("r.pcap", 0) == 0 && !number.empty() && number[0] != '0' &&
                        number.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoul(number) > 5)
                << name;
        }
    }

    feed.feed(packets.size());
    feed.finish();
    ASSERT_EQ(first.wait(30), 0) << first.err();
    std::vector<Packet> joined;
    for (size_t i = 0; exists(out(i == 0 ? "r.pcap" : "r.pcap" + std::to_string(i))); ++i) {
        const std::vector<Packet> got =
            readWhole(out(i == 0 ? "r.pcap" : "r.pcap" + std::to_string(i)));
        joined.insert(joined.end(), got.begin(), got.end());
    }
    ASSERT_EQ(joined.size(), packets.size());
    expectSamePackets(joined, packets);
    // The series and nothing else: its lock is gone with the run.
    for (const std::string& name : listDirectory(m_Out.path()))
        EXPECT_EQ(name.rfind("r.pcap", 0), 0u) << name;
    const RunResult after = runNerlin({"-r", input(), "-w", out("r.pcap"), "-C", "2KB"});
    EXPECT_EQ(after.status, 0) << after.err;
}

// A full disk (a small tmpfs in a private mount namespace): status 1, a
// message naming the file and the reason, and every file left behind is a
// whole capture holding the packets from the first on, with one file or
// with rotation.
TEST_F(RotationTest, AFullDiskEndsTheRunWithWholeFiles)
{
    NERLIN_REQUIRE_ROOT();
    const std::vector<Packet> packets = makePackets(300);
    writePcap(input(), packets);
    struct Case
    {
        const char* title;
        std::vector<std::string> options;
    };
    for (const Case& c : {Case{"one file", {}}, Case{"rotated", {"-C", "20KB"}},
                          Case{"rotated in a ring", {"-C", "12KB", "-W", "20"}}}) {
        SCOPED_TRACE(c.title);
        TempDir mountPoint;
        TempDir kept;
        std::string command = shellQuote(NERLIN_EXECUTABLE) + " -r " + shellQuote(input()) +
                              " -w " + shellQuote(mountPoint.file("out.pcap"));
        for (const std::string& option : c.options)
            command += " " + shellQuote(option);
        // The files vanish with the mount: copied out before it goes.
        const RunResult result = runShell(
            "timeout -k 5 120 unshare -m sh -c " +
            shellQuote("mount -t tmpfs -o size=64k nerlin-full " + shellQuote(mountPoint.path()) +
                       " || exit 99; " + command + "; status=$?; cp -a " +
                       shellQuote(mountPoint.path()) + "/. " + shellQuote(kept.path()) +
                       "; exit $status"));
        ASSERT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("could not write to " + mountPoint.file("out.pcap")),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(": No space left on device"), std::string::npos) << result.err;

        const std::vector<std::string> names = listDirectory(kept.path());
        ASSERT_FALSE(names.empty());
        std::vector<Packet> all;
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const std::vector<Packet> got = readWhole(kept.file(name));
            // A file the disk had no room for beyond its header is empty.
            if (got.empty())
                continue;
            // Each file holds consecutive packets: find where it starts.
            size_t start = 0;
            while (start < packets.size() && packets[start].bytes != got[0].bytes)
                ++start;
            expectSamePackets(got, packets, start);
            all.insert(all.end(), got.begin(), got.end());
        }
        EXPECT_LT(all.size(), packets.size());
        if (c.options.size() == 2) {
            // Without a ring nothing is overwritten: the files together are
            // the packets from the first on.
            std::vector<Packet> joined;
            for (size_t i = 0; i < names.size(); ++i) {
                const std::vector<Packet> got = readWhole(
                    kept.file(i == 0 ? "out.pcap" : "out.pcap" + std::to_string(i)));
                joined.insert(joined.end(), got.begin(), got.end());
            }
            expectSamePackets(joined, packets);
        }
    }
}

// A series converted back into itself: a later file of the rotation has
// the name of the capture being read. The run stops with the message before
// that file is opened, the input is left as it was, and the files written
// before are whole and hold the first packets in order.
TEST_F(RotationTest, AFileOfTheSeriesThatIsTheInputIsNeverOverwritten)
{
    const std::vector<Packet> packets = makePackets(120);
    struct Case
    {
        const char* title;
        std::string inputName;
        std::vector<std::string> options;
    };
    const std::string third = "out-" + std::to_string(BaseSeconds + 20) + ".pcap";
    for (const Case& c : {Case{"third file by size", "out.pcap2", {"-C", "4KB"}},
                          Case{"first file of a ring", "out.pcap0", {"-C", "4KB", "-W", "5"}},
                          Case{"third interval", third, {"-G", "10"}}}) {
        SCOPED_TRACE(c.title);
        TempDir dir;
        const std::string in = dir.file(c.inputName);
        writePcap(in, packets);
        const std::string original = readFile(in);
        const std::string pattern =
            dir.file(c.options[0] == "-G" ? "out-%s.pcap" : "out.pcap");
        std::vector<std::string> args = {"-r", in, "-w", pattern};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult result = runNerlin(args);
        ASSERT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("could not write to " + in + ": it is the input file"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(readFile(in), original);

        std::vector<Packet> joined;
        for (const std::string& name : listDirectory(dir.path())) {
            if (name == c.inputName)
                continue;
            SCOPED_TRACE(name);
            const std::vector<Packet> got = readWhole(dir.file(name));
            joined.insert(joined.end(), got.begin(), got.end());
        }
        EXPECT_LT(joined.size(), packets.size());
        expectSamePackets(joined, packets);
    }
}

// In daemon mode, with relative -w and --pid-file paths: the files are cut
// where the paths pointed when nerlin was started (the daemon works in /),
// the --post-rotate command's output goes to the daemon log, the pid file
// holds the daemon's id (not the invoking process's) while it runs, and it
// is removed when the daemon ends.
TEST_F(RotationTest, ADaemonRotatesWhereItWasStartedAndLogsTheCommands)
{
    NERLIN_REQUIRE_ROOT();
    const std::vector<Packet> packets = makePackets(60);
    const std::string fifo = m_In.file("feed");
    FifoFeed feed(fifo, packets, m_In);
    TempDir logDir;
    const std::string pidFile = out("nerlin.pid");
    const std::string script = m_In.file("report.sh");
    writeFile(script, "#!/bin/sh\necho \"rotated $1\"\n");
    chmod(script.c_str(), 0755);

    // The daemon's set-up reads the file header, and it goes on with the
    // first half while the invoking process ends.
    std::thread feeder([&] {
        feed.open();
        feed.feed(30);
    });
    const std::string command = "cd " + shellQuote(m_Out.path()) + " && umask 027 && " +
                                shellQuote(NERLIN_EXECUTABLE) + " -r " + shellQuote(fifo) +
                                " -w out.pcap -C 4KB --pid-file nerlin.pid --post-rotate " +
                                shellQuote(script) + " -d & invoker=$!; echo $invoker; wait $invoker";
    const RunResult result = runShell(
        "timeout -k 5 120 unshare -m sh -c " +
        shellQuote("mount --bind " + shellQuote(logDir.path()) + " /var/log || exit 99; " + command));
    feeder.join();
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string invoker = result.out.substr(0, result.out.find('\n'));

    // Written before the daemon reported that it runs.
    const std::string id = readFile(pidFile);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.back(), '\n');
    const std::string daemon = id.substr(0, id.size() - 1);
    EXPECT_NE(daemon, invoker);
    char executable[4096] = {};
    ASSERT_GT(readlink(("/proc/" + daemon + "/exe").c_str(), executable, sizeof executable - 1), 0);
    char* expected = realpath(NERLIN_EXECUTABLE, nullptr);
    EXPECT_STREQ(executable, expected);
    free(expected);

    feed.feed(packets.size());
    feed.finish();
    EXPECT_TRUE(waitFor([&] { return !exists(pidFile); }, 30));
    EXPECT_TRUE(waitFor([&] { return !exists("/proc/" + daemon); }, 30));
    // out.pcap, out.pcap1, ... and nothing else.
    size_t files = 0;
    std::vector<Packet> joined;
    for (;; ++files) {
        const std::string name = out(files == 0 ? "out.pcap" : "out.pcap" + std::to_string(files));
        if (!exists(name))
            break;
        const std::vector<Packet> got = readWhole(name);
        joined.insert(joined.end(), got.begin(), got.end());
        // The daemon kept the umask it was started with.
        struct stat status;
        ASSERT_EQ(stat(name.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u) << name;
    }
    ASSERT_GT(files, 3u);
    EXPECT_EQ(listDirectory(m_Out.path()).size(), files);
    ASSERT_EQ(joined.size(), packets.size());
    expectSamePackets(joined, packets);

    // Every file but the last, once each.
    std::set<std::string> expectedLines;
    for (size_t i = 0; i + 1 < files; ++i)
        expectedLines.insert("rotated " + out(i == 0 ? "out.pcap" : "out.pcap" + std::to_string(i)));
    const std::string log = logDir.file("nerlin");
    auto rotatedLines = [&] {
        std::multiset<std::string> found;
        for (const std::string& line : linesOf(log))
            if (line.rfind("rotated ", 0) == 0)
                found.insert(line);
        return found;
    };
    EXPECT_TRUE(waitFor([&] { return rotatedLines().size() >= expectedLines.size(); }, 30));
    const std::multiset<std::string> found = rotatedLines();
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expectedLines) << readFile(log);
    EXPECT_EQ(found.size(), expectedLines.size()) << readFile(log);
    // The daemon's own lines (the worker threads, the statistics) name its
    // time and pid; the command's output is the command's.
    size_t own = 0;
    for (const std::string& line : linesOf(log)) {
        const LogLine split = splitLogLine(line);
        if (split.pid.empty()) {
            EXPECT_EQ(line.rfind("rotated ", 0), 0u) << line;
            continue;
        }
        EXPECT_EQ(split.pid, daemon) << line;
        ++own;
    }
    EXPECT_NE(withoutLogPrefixes(readFile(log)).find("\n60 packets were processed\n"),
              std::string::npos)
        << readFile(log);
    EXPECT_GT(own, 5u);
}

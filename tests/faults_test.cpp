// The program under faults it must survive with a clear message and exit
// status 1, or end cleanly: broken capture files, outputs that cannot be
// written, signals in the middle of a run, memory locking refused, a UDP
// port already taken.

#include "cli-process.hpp"
#include "statistics-blocks.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace NerlinTest;

namespace
{
// Capture files built byte by byte, so that they can be broken on purpose.
struct RawRecord
{
    uint32_t seconds;
    uint32_t fraction; // microseconds, or nanoseconds with the nanosecond magic
    uint32_t capturedLength;
    uint32_t originalLength;
    std::vector<unsigned char> bytes;
};

/// Size of a file, 0 when it does not exist (yet).
size_t sizeOf(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<size_t>(size);
}

constexpr uint32_t MAGIC_MICROSECONDS = 0xA1B2C3D4;
constexpr uint32_t MAGIC_NANOSECONDS = 0xA1B23C4D;

void put32(std::string& out, uint32_t value, bool bigEndian)
{
    for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian ? 24 - 8 * i : 8 * i;
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

void put16(std::string& out, uint16_t value, bool bigEndian)
{
    out += static_cast<char>(bigEndian ? value >> 8 : value & 0xFF);
    out += static_cast<char>(bigEndian ? value & 0xFF : value >> 8);
}

std::string captureFile(const std::vector<RawRecord>& records, uint32_t magic = MAGIC_MICROSECONDS,
                        bool bigEndian = false, uint32_t snapLength = 65535,
                        uint32_t linkType = 1)
{
    std::string out;
    put32(out, magic, bigEndian);
    put16(out, 2, bigEndian);
    put16(out, 4, bigEndian);
    put32(out, 0, bigEndian);
    put32(out, 0, bigEndian);
    put32(out, snapLength, bigEndian);
    put32(out, linkType, bigEndian);
    for (const RawRecord& record : records) {
        put32(out, record.seconds, bigEndian);
        put32(out, record.fraction, bigEndian);
        put32(out, record.capturedLength, bigEndian);
        put32(out, record.originalLength, bigEndian);
        out.append(record.bytes.begin(), record.bytes.end());
    }
    return out;
}

RawRecord rawRecord(size_t index, size_t length, uint32_t fraction)
{
    RawRecord record{static_cast<uint32_t>(1000 + index), fraction,
                     static_cast<uint32_t>(length), static_cast<uint32_t>(length),
                     makeFrame(index, length)};
    return record;
}

std::vector<RawRecord> threeRecords(uint32_t fractionScale = 1)
{
    return {rawRecord(0, 60, 1 * fractionScale), rawRecord(1, 90, 250000 * fractionScale),
            rawRecord(2, 1514, 999999 * fractionScale)};
}

Packet packetOf(const RawRecord& record, uint32_t microseconds, size_t kept)
{
    Packet packet;
    packet.seconds = record.seconds;
    packet.microseconds = microseconds;
    packet.originalLength = record.originalLength;
    packet.bytes.assign(record.bytes.begin(), record.bytes.begin() + static_cast<long>(kept));
    return packet;
}

std::vector<Packet> packetsOf(const std::vector<RawRecord>& records)
{
    std::vector<Packet> packets;
    for (const RawRecord& record : records)
        packets.push_back(packetOf(record, record.fraction, record.bytes.size()));
    return packets;
}

void expectSamePackets(const std::vector<Packet>& actual, const std::vector<Packet>& expected,
                       size_t count)
{
    ASSERT_LE(count, expected.size());
    ASSERT_EQ(actual.size(), count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(actual[i].seconds, expected[i].seconds);
        EXPECT_EQ(actual[i].microseconds, expected[i].microseconds);
        const uint32_t original =
            expected[i].originalLength ? expected[i].originalLength
                                       : static_cast<uint32_t>(expected[i].bytes.size());
        EXPECT_EQ(actual[i].originalLength ? actual[i].originalLength
                                           : static_cast<uint32_t>(actual[i].bytes.size()),
                  original);
        EXPECT_EQ(actual[i].bytes, expected[i].bytes);
    }
}

struct BrokenInput
{
    const char* name;
    std::function<std::string()> file;
    int status;
    const char* message; // in standard error; empty: nothing is written there
    // Packets the output must hold (all of them on a clean end, a prefix of
    // them after an error).
    std::function<std::vector<Packet>()> packets;
};

std::vector<Packet> noPackets()
{
    return {};
}

const BrokenInput BrokenInputs[] = {
    {"ZeroLength", [] { return std::string(); }, 1, "could not open the specified file: ",
     noPackets},
    {"HeaderCutShort", [] { return captureFile({}).substr(0, 10); }, 1,
     "could not open the specified file: ", noPackets},
    {"WrongMagic",
     [] {
         std::string file = captureFile(threeRecords());
         file[0] = 0x12;
         file[3] = 0x34;
         return file;
     },
     1, "unknown file format", noPackets},
    // libpcap reads these; the output (nanoseconds stay nanoseconds), read
    // back in microseconds, holds the same packets.
    {"NanosecondMagic", [] { return captureFile(threeRecords(1000), MAGIC_NANOSECONDS); }, 0, "",
     [] { return packetsOf(threeRecords()); }},
    {"ByteSwapped", [] { return captureFile(threeRecords(), MAGIC_MICROSECONDS, true); }, 0, "",
     [] { return packetsOf(threeRecords()); }},
    {"LastRecordCutShort",
     [] {
         const std::string file = captureFile(threeRecords());
         return file.substr(0, file.size() - 100);
     },
     1, "truncated dump file", [] { return packetsOf(threeRecords()); }},
    {"CapturedLengthBeyondTheFile",
     [] {
         std::vector<RawRecord> records = threeRecords();
         records.back().capturedLength = 5000;
         records.back().originalLength = 5000;
         return captureFile(records);
     },
     1, "truncated dump file", [] { return packetsOf(threeRecords()); }},
    // A record longer than the file's snapshot is cut to it by libpcap; the
    // original length stays.
    {"CapturedLengthAboveTheSnapshot",
     [] { return captureFile(threeRecords(), MAGIC_MICROSECONDS, false, 100); }, 0, "",
     [] {
         std::vector<Packet> packets;
         for (const RawRecord& record : threeRecords())
             packets.push_back(packetOf(record, record.fraction,
                                        std::min<size_t>(record.bytes.size(), 100)));
         return packets;
     }},
    {"CapturedLengthBeyondAnySnapshot",
     [] {
         std::vector<RawRecord> records = threeRecords();
         records.back().capturedLength = 0x00FFFFFF;
         records.back().originalLength = 0x00FFFFFF;
         return captureFile(records);
     },
     1, "invalid packet capture length", [] { return packetsOf(threeRecords()); }},
};

class BrokenInputTest : public testing::TestWithParam<BrokenInput>
{
};

TEST_P(BrokenInputTest, ClearMessageOrCorrectOutput)
{
    const BrokenInput& input = GetParam();
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    const std::string out = dir.file("out.pcap");
    writeFile(in, input.file());
    const RunResult result =
        runNerlin({"-r", in, "-w", out, "-b", "1MB", "--disable-memory-locking"});
    EXPECT_EQ(result.status, input.status) << result.err;
    if (input.message[0] != '\0') {
        EXPECT_NE(result.err.find(input.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.rfind("nerlin:", 0), 0u) << result.err;
    } else {
        EXPECT_EQ(result.err, "");
    }

    const std::vector<Packet> expected = input.packets();
    if (input.status == 0) {
        expectSamePackets(readPcap(out), expected, expected.size());
        EXPECT_EQ(statistic(result.out, "packets were processed"), long(expected.size()));
    } else if (sizeOf(out) > 0) {
        // The run ended on an error: whatever was written is still a capture
        // file, and holds the packets read before the error.
        // The broken last record is never among them.
        const std::vector<Packet> written = readPcap(out);
        const size_t readable = expected.empty() ? 0 : expected.size() - 1;
        ASSERT_LE(written.size(), readable);
        expectSamePackets(written, expected, written.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenInputTest, testing::ValuesIn(BrokenInputs),
                         [](const testing::TestParamInfo<BrokenInput>& info) {
                             return std::string(info.param.name);
                         });

/// A capture file of `count` small packets.
std::vector<Packet> writeManyPackets(const std::string& path, size_t count)
{
    std::vector<Packet> packets(count);
    for (size_t i = 0; i < count; ++i) {
        packets[i].seconds = static_cast<uint32_t>(i / 1000000);
        packets[i].microseconds = static_cast<uint32_t>(i % 1000000);
        packets[i].bytes = makeFrame(i, 60 + i % 40);
    }
    writePcap(path, packets);
    return packets;
}

// A file cut short in its last record: the error is reported, but every
// record before it was readable and must be in the output, as tcpdump and
// tshark show them before their error.
TEST(BrokenInput, EveryRecordBeforeATruncationIsWritten)
{
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    const std::string out = dir.file("out.pcap");
    std::vector<RawRecord> records;
    for (size_t i = 0; i < 50; ++i)
        records.push_back(rawRecord(i, 60 + i, static_cast<uint32_t>(i)));
    const std::string file = captureFile(records);
    writeFile(in, file.substr(0, file.size() - 10));
    records.pop_back();
    for (const char* burst : {"10", "1000"}) {
        SCOPED_TRACE(std::string("burst size ") + burst);
        const RunResult result = runNerlin(
            {"-r", in, "-w", out, "-b", "1MB", "-B", burst, "--disable-memory-locking"});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("truncated dump file"), std::string::npos) << result.err;
        expectSamePackets(readPcap(out), packetsOf(records), records.size());
    }
}

TEST(BrokenInput, AnyLinkTypeOfAFileLeavesEveryRecordProcessed)
{
    // A file header may name any link type. Values the program uses inside
    // for records of its own (a raw HP ERM payload, a record filtered out)
    // must not be reachable from a file: its records would be taken for
    // those and vanish from the output, or be read as HP ERM payloads.
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    const std::string text = dir.file("out.txt");
    std::vector<RawRecord> records;
    for (size_t i = 0; i < 20; ++i)
        records.push_back(rawRecord(i, 60 + i, static_cast<uint32_t>(i)));
    for (const uint32_t linkType : {0x1000Cu, 0x1FFFFu, 0x3FFFFFFu}) {
        SCOPED_TRACE(linkType);
        writeFile(in, captureFile(records, MAGIC_MICROSECONDS, false, 65535, linkType));
        for (const char* processors : {"--erspan", "--hp-erm=7932"}) {
            const RunResult result =
                runNerlin({"-r", in, "-o", text, processors, "--decap", "all"});
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(statistic(result.out, "packets were processed"), 20);
            const std::string lines = readFile(text);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 20) << lines;
        }
    }
}

struct BadOutput
{
    const char* name;
    std::vector<std::string> (*args)(const TempDir& dir);
    std::string (*message)(const TempDir& dir);
};

const BadOutput BadOutputs[] = {
    {"CaptureToFullDevice",
     [](const TempDir&) { return std::vector<std::string>{"-w", "/dev/full"}; },
     [](const TempDir&) {
         return std::string("could not write to /dev/full: No space left on device");
     }},
    {"TextToFullDevice",
     [](const TempDir&) { return std::vector<std::string>{"-o", "/dev/full"}; },
     [](const TempDir&) {
         return std::string("could not write to /dev/full: No space left on device");
     }},
    {"CaptureToMissingDirectory",
     [](const TempDir& dir) {
         return std::vector<std::string>{"-w", dir.file("missing/out.pcap")};
     },
     [](const TempDir& dir) {
         return "could not open output file " + dir.file("missing/out.pcap") +
                ": No such file or directory";
     }},
    {"TextToMissingDirectory",
     [](const TempDir& dir) {
         return std::vector<std::string>{"-o", dir.file("missing/out.txt")};
     },
     [](const TempDir& dir) {
         return "could not open output file " + dir.file("missing/out.txt") +
                ": No such file or directory";
     }},
};

class BadOutputTest : public testing::TestWithParam<BadOutput>
{
};

TEST_P(BadOutputTest, ReportedWithTheReason)
{
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    writeManyPackets(in, 300);
    std::vector<std::string> args = {"-r", in, "-b", "1MB", "--disable-memory-locking"};
    for (const std::string& arg : GetParam().args(dir))
        args.push_back(arg);
    const RunResult result = runNerlin(args);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find(GetParam().message(dir)), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Faults, BadOutputTest, testing::ValuesIn(BadOutputs),
                         [](const testing::TestParamInfo<BadOutput>& info) {
                             return std::string(info.param.name);
                         });

/// nerlin started directly (no shell, ordinary signal dispositions) with the
/// given descriptors as standard input and output, standard error to a file.
pid_t spawnNerlin(const std::vector<std::string>& args, int in, int out,
                  const std::string& errPath)
{
    std::vector<std::string> words = {NERLIN_EXECUTABLE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        NerlinTest::restoreDefaultSignals();
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

/// Waits at most `seconds` for the child; its exit status (128 + signal
/// number when killed), or -1 when it had to be killed.
int waitChild(pid_t child, double seconds)
{
    int status = 0;
    const bool done = waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, seconds);
    if (!done) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Runs nerlin with standard output on a pipe whose reading end is already
/// closed; the exit status and standard error.
RunResult runIntoClosedPipe(const std::vector<std::string>& args, const TempDir& dir)
{
    RunResult result;
    int ends[2];
    if (pipe(ends) != 0)
        return result;
    close(ends[0]);
    const int in = open("/dev/null", O_RDONLY);
    const std::string errPath = dir.file("closed-pipe.err");
    const pid_t child = spawnNerlin(args, in, ends[1], errPath);
    close(in);
    close(ends[1]);
    if (child > 0)
        result.status = waitChild(child, 60);
    result.err = readFile(errPath);
    return result;
}

TEST(ClosedPipe, CaptureToStandardOutputReportsTheBrokenPipe)
{
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    writeManyPackets(in, 300);
    const RunResult result =
        runIntoClosedPipe({"-r", in, "-w", "-", "-b", "1MB", "--disable-memory-locking"}, dir);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("could not write to standard output: Broken pipe"),
              std::string::npos)
        << result.err;
}

TEST(ClosedPipe, TextToStandardOutputIsReported)
{
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    writeManyPackets(in, 300);
    const RunResult result =
        runIntoClosedPipe({"-r", in, "-b", "1MB", "--disable-memory-locking"}, dir);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("could not write to standard output"), std::string::npos)
        << result.err;
}

// A stop signal at a random moment of a run that writes a capture file: the
// run ends cleanly, the file is a valid capture, its packets are a prefix of
// the input and their number is the one reported as processed. SIGHUP (the
// terminal went away) is a stop signal like the others.
TEST(Signals, CaptureFileIsAValidPrefixAfterAStopSignal)
{
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    const std::vector<Packet> input = writeManyPackets(in, 400000);
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGTERM, SIGINT, SIGHUP};
    for (size_t round = 0; round < std::size(signals); ++round) {
        const std::string out = dir.file("out-" + std::to_string(round) + ".pcap");
        const int number = signals[round];
        SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(number));
        NerlinProcess nerlin({"-r", in, "-w", out, "-b", "8MB", "--disable-memory-locking"});
        // The file exists with its header once the output is open; the stop
        // signals are caught from before that, so the signal may come at
        // any moment from here on.
        ASSERT_TRUE(waitFor([&] { return sizeOf(out) > 0 || nerlin.ended(); }, 60));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(random)));
        if (!nerlin.ended())
            nerlin.signal(number);
        ASSERT_EQ(nerlin.wait(60), 0) << nerlin.err();
        EXPECT_EQ(nerlin.err(), "");
        const std::vector<Packet> written = readPcap(out);
        ASSERT_LE(written.size(), input.size());
        for (size_t i = 0; i < written.size(); ++i) {
            ASSERT_EQ(written[i].bytes, input[i].bytes) << "packet " << i;
            ASSERT_EQ(written[i].microseconds, input[i].microseconds) << "packet " << i;
        }
        EXPECT_EQ(statistic(nerlin.out(), "packets were processed"), long(written.size()));
        std::filesystem::remove(out);
    }
}

// SIGUSR1 only asks for the statistics: sent again and again during a run
// (and its wind-down) it changes nothing of the output, the whole input is
// written and the run ends with 0; standard error holds statistics lines
// only, each block's counts never above the input's.
TEST(Signals, SIGUSR1OnlyReportsTheStatistics)
{
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    const std::string out = dir.file("out.pcap");
    const std::vector<Packet> input = writeManyPackets(in, 400000);
    NerlinProcess nerlin({"-r", in, "-w", out, "-b", "8MB", "--disable-memory-locking"});
    ASSERT_TRUE(waitFor([&] { return sizeOf(out) > 0 || nerlin.ended(); }, 60));
    int sent = 0;
    for (; sent < 200 && !nerlin.ended(); ++sent) {
        nerlin.signal(SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(nerlin.wait(60), 0) << nerlin.err();
    EXPECT_GT(sent, 0);
    std::string stray;
    for (const StatisticsBlock& block : statisticsBlocks(nerlin.err(), stray)) {
        EXPECT_LE(block.at("packets were captured by the application"), long(input.size()));
        EXPECT_LE(block.at("packets were processed"),
                  block.at("packets were captured by the application"));
    }
    EXPECT_EQ(stray, "");
    expectSamePackets(readPcap(out), input, input.size());
    EXPECT_EQ(statistic(nerlin.out(), "packets were processed"), long(input.size()));
}

// Standard input that stalls: the signal interrupts libpcap's blocking read.
// The run must still end as a stop does, with the packets read so far
// written out and the statistics printed.
TEST(Signals, StopSignalWhileStandardInputStallsEndsCleanly)
{
    // Whichever thread reads the input: the main thread's capture loop, the
    // main thread running the service alone, or a worker of the service.
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--worker-threads", "1"}, {"--capture-mode", "async"}};
    std::vector<std::pair<int, std::vector<std::string>>> runs;
    for (const int number : {SIGTERM, SIGHUP})
        for (const std::vector<std::string>& mode : modes)
            runs.emplace_back(number, mode);
    for (const auto& run : runs) {
        const int number = run.first;
        const std::vector<std::string>& mode = run.second;
        SCOPED_TRACE("signal " + std::to_string(number) + ", " +
                     (mode.empty() ? std::string("default") : mode[0] + " " + mode[1]));
        TempDir dir;
        const std::string in = dir.file("in.pcap");
        const std::string out = dir.file("out.pcap");
        const std::string report = dir.file("report");
        const std::vector<Packet> input = writeManyPackets(in, 5);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const int reportFd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {"-r", "-", "-w", out, "-b", "1MB",
                                         "--disable-memory-locking"};
        args.insert(args.end(), mode.begin(), mode.end());
        const pid_t child = spawnNerlin(args, ends[0], reportFd, dir.file("err"));
        close(ends[0]);
        close(reportFd);
        ASSERT_GT(child, 0);
        // The whole file but no end of it: the next read blocks.
        const std::string bytes = readFile(in);
        ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        const bool started = waitFor(
            [&] { return readFile(report).find("worker threads") != std::string::npos; }, 30);
        if (started)
            kill(child, number);
        const int status = waitChild(child, 30);
        close(ends[1]);
        ASSERT_TRUE(started);
        EXPECT_EQ(status, 0) << readFile(dir.file("err"));
        EXPECT_EQ(readFile(dir.file("err")), "");
        expectSamePackets(readPcap(out), input, input.size());
        EXPECT_EQ(statistic(readFile(report), "packets were processed"), long(input.size()));
    }
}

/// The system call that the single-threaded process `pid` waits in, -1
/// while it runs or when that cannot be read.
long waitingSystemCall(pid_t pid)
{
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/syscall");
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return -1;
    return std::stol(text);
}

// A stop signal while the program still waits for its input at start-up (a
// FIFO that has no writer yet, a pipe that has not brought the file header):
// the first signal ends it at once, an output file that exists already is
// left as it was, and the pid file it holds by then is gone.
TEST(StartUp, StopSignalWhileTheInputIsAwaitedEndsAtOnce)
{
    struct Case
    {
        const char* title;
        bool fifo;                  // else a pipe on standard input
        std::vector<long> waitsIn; // the system calls of that wait
    };
    const Case cases[] = {
        {"FIFO without writer", true, {SYS_openat}},
#ifdef SYS_poll
        {"pipe without header", false, {SYS_poll, SYS_ppoll}},
#else
        {"pipe without header", false, {SYS_ppoll}},
#endif
    };
    for (const Case& c : cases) {
        for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.title) + ", signal " + std::to_string(number));
            TempDir dir;
            const std::string fifo = dir.file("fifo");
            const std::string out = dir.file("keep.pcap");
            writeFile(out, "an earlier capture\n");
            int ends[2] = {-1, -1};
            ASSERT_EQ(c.fifo ? mkfifo(fifo.c_str(), 0600) : pipe(ends), 0);
            const int in = c.fifo ? open("/dev/null", O_RDONLY) : ends[0];
            const std::string pidFile = dir.file("run.pid");
            const pid_t child =
                spawnNerlin({"-r", c.fifo ? fifo : "-", "-w", out, "--pid-file", pidFile}, in,
                            STDOUT_FILENO, dir.file("err"));
            close(in);
            ASSERT_GT(child, 0);
            const bool waiting = waitFor(
                [&] {
                    const long call = waitingSystemCall(child);
                    return std::find(c.waitsIn.begin(), c.waitsIn.end(), call) != c.waitsIn.end();
                },
                30);
            if (waiting)
                kill(child, number);
            const int status = waitChild(child, 10);
            if (ends[1] >= 0)
                close(ends[1]);
            ASSERT_TRUE(waiting) << readFile(dir.file("err"));
            EXPECT_EQ(status, 1) << "-1: the first signal did not end it";
            const char* const name =
                number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "SIGHUP";
            EXPECT_EQ(readFile(dir.file("err")), std::string("nerlin: interrupted by ") + name +
                                                     " before the capture started\n");
            EXPECT_EQ(readFile(out), "an earlier capture\n");
            EXPECT_NE(access(pidFile.c_str(), F_OK), 0) << "the pid file was left behind";
        }
    }
}

// Started without standard input, "-r -" meets an empty input: libpcap's
// message for it and status 1 at once, as with /dev/null.
TEST(StartUp, ClosedStandardInputIsAnEmptyInput)
{
    TempDir dir;
    const std::string nerlin = "timeout -k 5 20 " + shellQuote(NERLIN_EXECUTABLE) + " -r - -w " +
                               shellQuote(dir.file("out.pcap"));
    const RunResult empty = runShell(nerlin + " </dev/null");
    ASSERT_EQ(empty.status, 1) << empty.err;
    ASSERT_NE(empty.err.find("truncated dump file"), std::string::npos) << empty.err;
    const RunResult closed = runShell(nerlin + " <&-");
    EXPECT_EQ(closed.status, 1) << closed.err;
    EXPECT_EQ(closed.err, empty.err);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool MLOCK_IS_REAL = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool MLOCK_IS_REAL = false;
#else
constexpr bool MLOCK_IS_REAL = true;
#endif
#else
constexpr bool MLOCK_IS_REAL = true;
#endif

// A locked-memory limit too low for the ring (ulimit -l, as a user has it
// on Debian): a capture file or a pipe loses nothing by paging, so the run
// goes on unlocked with one note; a live capture and the receivers, which
// would drop packets while a page comes back, refuse with the advice. Root's
// CAP_IPC_LOCK ignores the limit: each run is nobody's, or root's without
// that capability.
TEST(MemoryLocking, ARefusedLockEndsOnlyALiveCapture)
{
    NERLIN_REQUIRE_ROOT();
    if (!MLOCK_IS_REAL)
        GTEST_SKIP() << "AddressSanitizer turns mlock into a no-op that always succeeds";
    NetNs ns("memlock");
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    const std::string out = dir.file("out.pcap");
    writeManyPackets(in, 10);
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string withoutLock = "setpriv --bounding-set=-ipc_lock ";
    struct Case
    {
        const char* name;
        std::string user;
        const char* limit; // ulimit -l, KiB
        std::string options;
        int error; // what the lock fails with; 0: not asked for
        bool refused;
    };
    const Case cases[] = {
        {"a pipe, nothing lockable", nobody, "0", "-r - -D", EPERM, false},
        {"a file, the ring beyond the limit", withoutLock, "8192",
         "-r " + shellQuote(in) + " -w " + shellQuote(out), ENOMEM, false},
        {"not asked for", nobody, "0", "-r - -D --disable-memory-locking", 0, false},
        {"a live capture", withoutLock, "8192", "-i lo -D", ENOMEM, true},
        {"the HP ERM receiver", withoutLock, "8192", "-H 7932 -D", ENOMEM, true},
        {"a mirror receiver", withoutLock, "8192", "--listen vxlan -D", ENOMEM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shell opens the input as root.
        const RunResult result =
            ns.exec("ulimit -l " + std::string(c.limit) + " && exec timeout -k 5 60 " + c.user +
                        shellQuote(NERLIN_EXECUTABLE) + " " + c.options + " <" + shellQuote(in),
                    false);
        if (c.refused) {
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find(std::string("could not lock the buffer in memory: ") +
                                      std::strerror(c.error)),
                      std::string::npos)
                << result.err;
            EXPECT_NE(result.err.find("--disable-memory-locking"), std::string::npos)
                << result.err;
            EXPECT_EQ(result.out.find("packets were"), std::string::npos) << result.out;
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, c.error == 0 ? std::string()
                                           : std::string("nerlin: note: could not lock the "
                                                         "buffer in memory: ") +
                                                 std::strerror(c.error) +
                                                 "; reading without the lock\n");
        EXPECT_EQ(statistic(result.out, "packets were processed"), 10) << result.out;
    }
    EXPECT_EQ(readPcap(out).size(), 10u);
}

TEST(HPERMServer, PortAlreadyInUseIsReported)
{
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    const RunResult result = runNerlin({"-H", port, "-D", "-b", "1MB", "--disable-memory-locking"});
    close(holder);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("Address already in use"), std::string::npos) << result.err;
}
} // namespace

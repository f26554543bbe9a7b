// The nerlin program run as a user runs it: messages and exit status,
// help and version, report lines and statistics, capture modes, filters of
// several words and output that fails.

#include "cli-process.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace NerlinTest;

namespace
{
/// `count` Ethernet frames of `length` bytes; every third one of EtherType
/// 0x0806 when `mixed`.
std::vector<Packet> makePackets(size_t count, size_t length, bool mixed = false)
{
    std::vector<Packet> packets;
    for (size_t i = 0; i < count; ++i) {
        Packet packet;
        packet.seconds = static_cast<uint32_t>(1700000000 + i);
        packet.microseconds = static_cast<uint32_t>(i * 1000);
        packet.bytes = makeFrame(i, length, mixed && i % 3 == 0 ? 0x0806 : 0x0800);
        packets.push_back(packet);
    }
    return packets;
}

void expectSamePackets(const std::vector<Packet>& actual, const std::vector<Packet>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].bytes, expected[i].bytes) << "packet " << i;
        EXPECT_EQ(actual[i].seconds, expected[i].seconds) << "packet " << i;
        EXPECT_EQ(actual[i].microseconds, expected[i].microseconds) << "packet " << i;
        EXPECT_EQ(actual[i].originalLength, expected[i].originalLength ? expected[i].originalLength
                                                                       : expected[i].bytes.size())
            << "packet " << i;
    }
}

/// "nerlin:" directly followed by the location prefix "src/<file>.cpp:<line>: ".
bool hasLocationPrefix(const std::string& err)
{
    if (err.rfind("nerlin:src/", 0) != 0)
        return false;
    const size_t file = err.find(".cpp:");
    if (file == std::string::npos)
        return false;
    const size_t line = file + 5;
    const size_t end = err.find_first_not_of("0123456789", line);
    return end != std::string::npos && end > line && err.compare(end, 2, ": ") == 0;
}

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& arg : args)
        text += " " + arg;
    return text;
}

class CliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Packets = makePackets(5, 60);
        writePcap(sample(), m_Packets);
    }

    std::string sample() const { return m_Dir.file("sample.pcap"); }

    TempDir m_Dir;
    std::vector<Packet> m_Packets;
};
} // namespace

// Every refusal of the command line ends with status 1 and its message in the
// form of its kind: an option error followed by the help listing, a system
// error, or one of nerlin's own messages behind its location prefix.
TEST_F(CliTest, RefusalsExitOneWithTheirMessage)
{
    enum Kind { Option, System, Own };
    struct Case
    {
        std::vector<std::string> args;
        Kind kind;
        std::string message;
    };
    const std::string out = m_Dir.file("out");
    const std::vector<Case> cases = {
        {{"-i", "lo", "-r", sample()}, Own,
         "capturing from more than one device or file is currently unsupported"},
        {{"-H", "-r", sample()}, Own,
         "capturing from more than one device or file is currently unsupported"},
        {{"-H", "-i", "lo"}, Own,
         "capturing from more than one device or file is currently unsupported"},
        {{"-r", sample(), "-o", "-", "-w", "-"}, Own,
         "-w - and -o - cannot both write to standard output"},
        {{"-r", sample(), "-o", out, "-w", m_Dir.path() + "/./out"}, Own,
         "could not write to " + out + ": -w writes the capture file there"},
        {{"-r", sample(), "--tap-persist"}, Own,
         "you must specify that you want to initialize a TAP device"},
        {{"-r", sample(), "--worker-threads", "1", "--capture-mode", "sync"}, Own,
         "synchronous capturing mode is not available on a single thread"},
        {{"-r", sample(), "--capture-mode", "fast"}, Own, "unknown capturing mode"},
        {{"-r", sample(), "--worker-threads", "1", "--capture-mode", "fast"}, Own,
         "unknown capturing mode"},
        {{"-r", sample(), "--worker-threads", "0"}, Own,
         "you must specify at least one worker thread"},
        {{"-r", m_Dir.file("missing.pcap")}, Own,
         "could not open the specified file: " + m_Dir.file("missing.pcap")},
        {{"-r", sample(), "-w", out, "port", "(("}, Own, "could not parse filter \"port ((\""},
        {{"-r", sample(), "-t", "--tap-dev-addr", "10.0.0"}, Own,
         "invalid --tap-dev-addr 10.0.0: not an IPv4 address"},
        {{"--bogus"}, Option, "--bogus"},
        {{"-r", sample(), "-b", "100"}, Option, "100"},
        {{"-r", sample(), "-r", sample()}, Option, "read-binary"},
        {{"-r", sample(), "--hp-erm-server=-1"}, Option, "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("nerlin" + joined(c.args));
        const RunResult result = runNerlin(c.args);
        EXPECT_EQ(result.status, 1) << result.err;
        switch (c.kind) {
        case Option:
            EXPECT_EQ(result.err.rfind("nerlin: ", 0), 0u) << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_EQ(result.err.substr(result.err.size() - 2), "\n\n") << result.err;
            EXPECT_NE(result.out.find("Usage: nerlin [OPTIONS]... [EXPRESSION]..."),
                      std::string::npos)
                << result.out;
            break;
        case System:
            EXPECT_EQ(result.err.rfind("nerlin: error: ", 0), 0u) << result.err;
            break;
        case Own: {
            // "nerlin:" then directly the location prefix, then the text.
            EXPECT_TRUE(hasLocationPrefix(result.err)) << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            break;
        }
        }
    }
}

TEST_F(CliTest, HelpWinsOverVersionAndNeitherOpensAnything)
{
    const RunResult both = runNerlin({"--help", "--version", "-i", "no-such-device0"});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.err, "");
    EXPECT_EQ(both.out.rfind("Usage: nerlin [OPTIONS]... [EXPRESSION]...\n\n"
                             "Captures packets from the specified network interface.\n\n"
                             "Available options",
                             0),
              0u)
        << both.out;
    EXPECT_EQ(both.out.find("Nerlin " NERLIN_RELEASE), std::string::npos);

    const RunResult version = runNerlin({"--version", "-r", m_Dir.file("missing.pcap")});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out.rfind("Nerlin " NERLIN_RELEASE "\n", 0), 0u) << version.out;
    EXPECT_GT(version.out.size(), std::string("Nerlin " NERLIN_RELEASE "\n").size()); // the notice follows
    EXPECT_EQ(version.out.find("Usage"), std::string::npos);
}

// Reading a file: the summaries on standard output; the source line and the
// statistics (without the kernel lines) on standard error; the end of the
// file ends the run.
TEST_F(CliTest, ReadingAFileReportsLinesAndStatistics)
{
    for (const bool fromStdin : {false, true}) {
        SCOPED_TRACE(fromStdin ? "standard input" : "file");
        const RunResult result = fromStdin ? runNerlin({"-r", "-"}, "", sample())
                                           : runNerlin({"-r", sample()});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string name = fromStdin ? "-" : sample();
        EXPECT_EQ(result.err.rfind("reading from " + name + " (EN10MB), capture size 65535 bytes\n",
                                   0),
                  0u)
            << result.err;
        EXPECT_NE(result.err.find("\nworker threads: "), std::string::npos) << result.err;
        // One summary line per packet, and nothing else: the time of day,
        // then the addresses.
        size_t lines = 0;
        for (size_t at = result.out.find("02:00:00:00:00:01"); at != std::string::npos;
             at = result.out.find("02:00:00:00:00:01", at + 1))
            ++lines;
        EXPECT_EQ(lines, m_Packets.size()) << result.out;
        EXPECT_EQ(static_cast<size_t>(std::count(result.out.begin(), result.out.end(), '\n')),
                  m_Packets.size())
            << result.out;
        // The statistics close the report, in this order.
        const std::string statistics = "\n\n5 packets were captured by the application\n"
                                       "0 packets were dropped due to buffer overflow\n";
        const size_t at = result.err.find(statistics);
        ASSERT_NE(at, std::string::npos) << result.err;
        const std::string rest = result.err.substr(at + statistics.size());
        const size_t digits = rest.find_first_not_of("0123456789");
        EXPECT_GT(digits, 0u) << rest;
        EXPECT_EQ(rest.substr(digits), " ms execution time\n5 packets were processed\n") << rest;
        EXPECT_EQ(result.err.find("kernel"), std::string::npos) << result.err;
    }
}

// The report lines (source, worker threads, statistics) share no stream with
// the packets: on standard error while the summaries are on standard output,
// on standard output when the packets go anywhere else, and nowhere when
// standard output carries the capture file.
TEST_F(CliTest, ReportLinesKeepOffTheStreamOfThePackets)
{
    enum class Report { Out, Err, None };
    struct Case
    {
        std::vector<std::string> output;
        Report report;
        bool summariesOnOut;
    };
    const std::string text = m_Dir.file("summary.txt");
    const std::string capture = m_Dir.file("out.pcap");
    const std::vector<Case> cases = {
        {{}, Report::Err, true},
        {{"-o", "-"}, Report::Err, true},
        {{"--write-text=-"}, Report::Err, true},
        {{"-o", text}, Report::Out, false},
        {{"-w", capture}, Report::Out, false},
        {{"-D"}, Report::Out, false},
        {{"--dummy"}, Report::Out, false},
        {{"-w", "-"}, Report::None, false},
    };
    const std::string lines[] = {"reading from " + sample(), "worker threads: ",
                                 " packets were captured by the application\n"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.empty() ? "no output option" : joined(c.output));
        std::vector<std::string> args = {"-r", sample()};
        args.insert(args.end(), c.output.begin(), c.output.end());
        const RunResult result = runNerlin(args);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string& report = c.report == Report::Err ? result.err : result.out;
        const std::string& other = c.report == Report::Err ? result.out : result.err;
        for (const std::string& line : lines) {
            if (c.report != Report::None) {
                EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
            }
            EXPECT_EQ(other.find(line), std::string::npos) << line << "\n" << other;
        }
        if (c.summariesOnOut) {
            // nerlin ... | wc -l counts the packets.
            EXPECT_EQ(static_cast<size_t>(std::count(result.out.begin(), result.out.end(), '\n')),
                      m_Packets.size())
                << result.out;
        }
        if (c.report == Report::None) {
            EXPECT_EQ(result.err, "");
            EXPECT_GE(result.out.size(), 24u); // the capture file
        }
    }
}

TEST_F(CliTest, TextFileTakesTheSummariesOffStandardOutput)
{
    const std::string text = m_Dir.file("summary.txt");
    const RunResult result = runNerlin({"-r", sample(), "-o", text});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("02:00:00:00:00:01"), std::string::npos) << result.out;
    const std::string lines = readFile(text);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5) << lines;
    EXPECT_NE(result.out.find("5 packets were processed\n"), std::string::npos) << result.out;
}

TEST_F(CliTest, DummyOnlyCountsAndBuildsNoOutput)
{
    const std::string pcap = m_Dir.file("never.pcap");
    const RunResult result = runNerlin({"--dummy", "-r", sample(), "-w", pcap});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("5 packets were captured by the application\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("packets were processed"), std::string::npos) << result.out;
    EXPECT_EQ(access(pcap.c_str(), F_OK), -1) << "the output file was created";
}

// With the capture file on standard output nothing else may appear there.
TEST_F(CliTest, CaptureFileOnStandardOutputIsTheOnlyOutput)
{
    const RunResult result = runNerlin({"-r", sample(), "-w", "-"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    size_t expectedSize = 24;
    for (const Packet& packet : m_Packets)
        expectedSize += 16 + packet.bytes.size();
    ASSERT_EQ(result.out.size(), expectedSize);
    const std::string stored = m_Dir.file("stdout.pcap");
    writeFile(stored, result.out);
    expectSamePackets(readPcap(stored), m_Packets);

    // And a reader on the other end of a pipe takes it as it comes.
    const RunResult piped = runShell("timeout -k 5 60 " + shellQuote(NERLIN_EXECUTABLE) + " -r " +
                                     shellQuote(sample()) + " -w - | tcpdump -nn -r - 2>&1");
    EXPECT_EQ(piped.status, 0) << piped.out << piped.err;
    EXPECT_NE(piped.out.find("reading from file -, link-type EN10MB"), std::string::npos)
        << piped.out;
    EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'), 6) << piped.out;
}

// A filter written as several words is one expression, as with tcpdump; the
// quoted form gives the same.
TEST_F(CliTest, FilterWordsMakeOneExpression)
{
    const std::vector<Packet> mixed = makePackets(12, 60, true);
    const std::string input = m_Dir.file("mixed.pcap");
    writePcap(input, mixed);
    std::vector<Packet> expected;
    for (size_t i = 0; i < mixed.size(); i += 3)
        expected.push_back(mixed[i]);

    const std::vector<std::vector<std::string>> filters = {{"ether", "proto", "0x0806"},
                                                           {"ether proto 0x0806"}};
    for (const std::vector<std::string>& filter : filters) {
        SCOPED_TRACE(joined(filter));
        const std::string output = m_Dir.file("filtered.pcap");
        std::vector<std::string> args = {"-r", input, "-w", output};
        args.insert(args.end(), filter.begin(), filter.end());
        const RunResult result = runNerlin(args);
        ASSERT_EQ(result.status, 0) << result.err;
        expectSamePackets(readPcap(output), expected);
        EXPECT_NE(result.out.find("4 packets were captured by the application"), std::string::npos)
            << result.out;
    }
}

// Every capture mode on one or several threads writes the whole file, in
// order, through a ring much smaller than the file.
TEST_F(CliTest, CaptureModesCarryTheWholeFile)
{
    const std::vector<Packet> many = makePackets(3000, 300);
    const std::string input = m_Dir.file("many.pcap");
    writePcap(input, many);
    const std::vector<std::vector<std::string>> modes = {
        {"--worker-threads", "1"},
        {"--worker-threads", "1", "--capture-mode", "async"},
        {"--worker-threads", "4", "--capture-mode", "async"},
        {"--worker-threads", "4", "--capture-mode", "sync"},
        {"--worker-threads", "2"},
        {},
    };
    for (const std::vector<std::string>& mode : modes) {
        SCOPED_TRACE(joined(mode));
        const std::string output = m_Dir.file("copy.pcap");
        std::vector<std::string> args = {"-r", input, "-w", output, "-b", "128KB"};
        args.insert(args.end(), mode.begin(), mode.end());
        const RunResult result = runNerlin(args);
        ASSERT_EQ(result.status, 0) << result.err;
        expectSamePackets(readPcap(output), many);
        EXPECT_NE(result.out.find("3000 packets were processed"), std::string::npos) << result.out;
    }
}

// A full disk is a failure with a message, never a silent success.
TEST_F(CliTest, OutputThatCannotBeWrittenFails)
{
    const std::vector<std::vector<std::string>> outputs = {{"-w", "/dev/full"},
                                                           {"-o", "/dev/full"}};
    for (const std::vector<std::string>& output : outputs) {
        SCOPED_TRACE(joined(output));
        std::vector<std::string> args = {"-r", sample()};
        args.insert(args.end(), output.begin(), output.end());
        const RunResult result = runNerlin(args);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_EQ(result.err.rfind("nerlin:", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("/dev/full"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("packets were processed"), std::string::npos) << result.out;
    }
}

// A reader that goes away early is a write error, not a crash by SIGPIPE,
// whatever the program inherited for SIGPIPE.
TEST_F(CliTest, ReaderClosingThePipeIsAWriteError)
{
    const std::vector<Packet> many = makePackets(20000, 500);
    const std::string input = m_Dir.file("big.pcap");
    writePcap(input, many);
    const std::string status = m_Dir.file("status");
    for (const char* option : {"-w", "-o"}) {
        SCOPED_TRACE(option);
        const RunResult result = runShell(
            "( timeout -k 5 60 " + shellQuote(NERLIN_EXECUTABLE) + " -r " + shellQuote(input) +
            " " + std::string(option) + " - 2>" + shellQuote(m_Dir.file("err")) + "; echo $? >" +
            shellQuote(status) + " ) | head -c 100 >/dev/null");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(readFile(status), "1\n");
        // Behind the report lines of -o -, which go to standard error.
        const std::string err = readFile(m_Dir.file("err"));
        const size_t last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
        const std::string error = last == std::string::npos ? err : err.substr(last + 1);
        EXPECT_EQ(error.rfind("nerlin:", 0), 0u) << err;
        EXPECT_NE(error.find("Broken pipe"), std::string::npos) << err;
    }
}

// The first SIGINT asks the run to end; once it winds down the signals have
// their default action again, so a second one ends a run that hangs on its
// output. Here the output is a pipe nobody reads, so the run can never finish
// by itself: a SIGINT cannot end it with status 0, and the first one never
// kills it.
TEST_F(CliTest, SecondInterruptDuringWindDownKills)
{
    const std::vector<Packet> many = makePackets(4000, 1000);
    const std::string input = m_Dir.file("big.pcap");
    writePcap(input, many);
    const std::string fifo = m_Dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); // held open, never read
    ASSERT_GE(reader, 0);

    NerlinProcess nerlin({"-r", input, "-w", fifo, "-b", "128KB"});
    // The writer blocks for good once the pipe is full; the file is far
    // larger than the pipe and the ring together. Writes of whole records
    // can leave the pipe's pages partly used, so "full" is most of it: the
    // ring's records left to write then never fit.
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    ASSERT_TRUE(waitFor([&] {
        int queued = 0;
        return ioctl(reader, FIONREAD, &queued) == 0 && queued >= capacity / 4 * 3;
    })) << nerlin.out() << nerlin.err();
    int sent = 0;
    while (!nerlin.ended() && sent < 100) {
        nerlin.signal(SIGINT);
        ++sent;
        waitFor([&] { return nerlin.ended(); }, 0.2);
    }
    close(reader);
    ASSERT_TRUE(nerlin.ended()) << "still running after " << sent << " SIGINTs";
    EXPECT_EQ(nerlin.status(), 128 + SIGINT) << nerlin.err();
    EXPECT_GE(sent, 2);
    EXPECT_EQ(nerlin.out().find("packets were captured"), std::string::npos) << nerlin.out();
}

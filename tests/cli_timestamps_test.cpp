// Timestamp precision through the program: a nanosecond capture file gives a
// nanosecond capture file (native or swapped input, decapsulated, rotated,
// on standard output) with every timestamp as it was; --time-stamp-precision
// converts a file as libpcap converts; the text output shows as many digits
// as the capture has; a live capture on a veth pair in a namespace made here
// takes nanosecond stamps when asked; and the refusals.

#include "cli-process.hpp"
#include "encap-frames.hpp"
#include "load-traffic.hpp"
#include "pcap-source-runs.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace NerlinTest;

namespace
{
// The first four bytes of a classic capture file carry one of these two values. Which one it is
// tells a reader the unit of the fractions, and whether it reads straight or reversed tells the
// byte order.
constexpr uint32_t MAGIC_MICRO = 0xa1b2c3d4;
constexpr uint32_t MAGIC_NANO = 0xa1b23c4d;

// The unit of `fraction` is not stored here: it is microseconds or nanoseconds according to the
// magic number of the file the record belongs to.
struct Record
{
    uint32_t seconds;
    uint32_t fraction;
    FrameBytes bytes;
};

// Appends the four bytes as they lie in memory, so the result is in host order unless `swapped`
// reverses them first. On a little-endian host, 1 becomes 01 00 00 00, or 00 00 00 01 when
// swapped.
void put32(std::string& out, uint32_t value, bool swapped)
{
    if (swapped)
        value = __builtin_bswap32(value);
    out.append(reinterpret_cast<const char*>(&value), 4);
}

/// A classic capture file of Ethernet records, in this host's byte order
/// or the other one.
std::string captureFile(uint32_t magic, bool swapped, const std::vector<Record>& records)
{
    std::string file;
    put32(file, magic, swapped);
    // The version, 2.4, is two 16-bit fields, which put32 cannot write, so the swapped forms are
    // spelled out: 2 with its bytes exchanged is 0x0200.
    const uint16_t major = swapped ? 0x0200 : 2;
    const uint16_t minor = swapped ? 0x0400 : 4;
    file.append(reinterpret_cast<const char*>(&major), 2);
    file.append(reinterpret_cast<const char*>(&minor), 2);
    // The time zone offset and the timestamp accuracy, both zero; then follow the snapshot length
    // and link type 1, Ethernet. That completes the 24-byte header which parseCapture skips.
    put32(file, 0, swapped);
    put32(file, 0, swapped);
    put32(file, 65535, swapped);
    put32(file, 1, swapped);
    for (const Record& record : records) {
        put32(file, record.seconds, swapped);
        put32(file, record.fraction, swapped);
        // Captured and original length are the same, so no record counts as truncated.
        put32(file, static_cast<uint32_t>(record.bytes.size()), swapped);
        put32(file, static_cast<uint32_t>(record.bytes.size()), swapped);
        // Frame bytes are copied unchanged even in a swapped file: the byte order concerns the
        // file's own header fields, not the packet data.
        file.append(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size());
    }
    return file;
}

/// A capture file as written by this host: its magic number and records.
struct Parsed
{
    uint32_t magic = 0;
    std::vector<Record> records;
};

// Reads the file by hand rather than through libpcap, which would convert the fractions to the
// precision asked of it and hide what was really written. Fields are taken in host order, so it
// suits output files, not the swapped inputs. Damage is recorded as a test failure, and the
// records read up to there are returned.
Parsed parseCapture(const std::string& file)
{
    Parsed parsed;
    // Uses memcpy because a record after one of odd length starts at an unaligned offset. It does
    // not check bounds: the callers make sure that four bytes are there.
    auto load = [&file](size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, file.data() + at, 4);
        return value;
    };
    EXPECT_GE(file.size(), 24u);
    // EXPECT_GE records the failure but lets the function go on, so this return is what keeps the
    // header from being read past the end.
    if (file.size() < 24)
        return parsed;
    parsed.magic = load(0);
    size_t at = 24;
    while (at + 16 <= file.size()) {
        Record record{load(at), load(at + 4), {}};
        // The captured length sets the distance to the next record. The original length at offset
        // 12 is skipped, not compared.
        const uint32_t captured = load(at + 8);
        at += 16;
        if (at + captured > file.size()) {
            ADD_FAILURE() << "a record runs past the end of the file";
            break;
        }
        record.bytes.assign(file.begin() + static_cast<long>(at),
                            file.begin() + static_cast<long>(at + captured));
        at += captured;
        parsed.records.push_back(record);
    }
    // The loop ends when fewer than 16 bytes remain, so a stray tail too short for a record header
    // shows up here.
    EXPECT_EQ(at, file.size());
    return parsed;
}

/// ERSPAN II records around numbered frames; the fractions use every digit
/// of their unit.
std::vector<Record> erspanRecords(bool nanoseconds, std::vector<FrameBytes>* inner = nullptr)
{
    std::vector<Record> records;
    for (uint32_t i = 0; i < 12; ++i) {
        ERSPANLayout layout;
        // Lengths run from 200 to 420 bytes, so a record swapped with another differs in size as
        // well as in content.
        const FrameBytes frame = makeFrame(i, 200 + 20 * i);
        // The expected result of decapsulation is the frame with the VLAN and class of service of
        // the ERSPAN header put back as a tag, not the bare frame.
        if (inner)
            inner->push_back(insertTag(frame, layout.cos, layout.vlan));
        // The steps change the lowest digits too: the nanosecond fractions go 123456789, 124456792
        // and so on. The last ones, 134456822 and 665332, stay below a full second in their units.
        const uint32_t fraction = nanoseconds ? 123456789 + i * 1000003 : 654321 + i * 1001;
        // The second advances after four records while the fraction keeps growing, so the times
        // rise strictly through the file.
        records.push_back({1700000000 + i / 4, fraction, buildERSPAN(layout, frame)});
    }
    return records;
}

// How the expected fraction follows from the input's. None means the number is unchanged,
// whichever unit the file uses.
enum class Scale
{
    None,
    Down, // nanoseconds to microseconds
    Up,   // microseconds to nanoseconds
};

// One run of the program and what its output must be. `name` becomes part of the test's name, so
// it must be unique and made of letters, digits or underscores.
struct ConversionCase
{
    const char* name;
    bool nanoInput;
    bool swapped;
    std::vector<std::string> args; // besides -r and -w
    bool toStdout;
    bool nanoOutput;
    Scale scale;
    // Must agree with `args`: true where they ask for --erspan or --decap erspan, since the test
    // then expects the inner frames instead of the input's bytes.
    bool decapsulated;
};

class TimestampConversions : public ::testing::TestWithParam<ConversionCase>
{
};

// Writes a capture file, runs the program over it and checks the output twice: first field by
// field with parseCapture, then through libpcap at the precision the file should declare.
TEST_P(TimestampConversions, EveryRecordKeepsItsTimeInTheOutputsPrecision)
{
    const ConversionCase& c = GetParam();
    TempDir dir;
    std::vector<FrameBytes> inner;
    const std::vector<Record> input = erspanRecords(c.nanoInput, &inner);
    const std::string in = dir.file("in.pcap");
    writeFile(in, captureFile(c.nanoInput ? MAGIC_NANO : MAGIC_MICRO, c.swapped, input));
    const std::string out = dir.file("out.pcap");
    std::vector<std::string> args = {"-r", in, "-w", c.toStdout ? "-" : out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = runNerlin(args);
    ASSERT_EQ(run.status, 0) << run.err;

    // With "-w -" the capture is the whole of standard output, so other text mixed into it would
    // break the parsing.
    const Parsed parsed = parseCapture(c.toStdout ? run.out : readFile(out));
    EXPECT_EQ(parsed.magic, c.nanoOutput ? MAGIC_NANO : MAGIC_MICRO) << std::hex << parsed.magic;
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the input's
    // size.
    ASSERT_EQ(parsed.records.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        // Going down cuts the digits off without rounding: 123456789 becomes 123456, although .789
        // is dropped. Going up appends zeros: 654321 becomes 654321000.
        const uint32_t fraction = c.scale == Scale::Down ? input[i].fraction / 1000
                                  : c.scale == Scale::Up ? input[i].fraction * 1000
                                                         : input[i].fraction;
        EXPECT_EQ(parsed.records[i].seconds, input[i].seconds);
        EXPECT_EQ(parsed.records[i].fraction, fraction);
        EXPECT_EQ(parsed.records[i].bytes, c.decapsulated ? inner[i] : input[i].bytes);
    }
    // libpcap reads the output at its own precision to the same times.
    const PcapReading reading = readPcapAsFarAsItGoes(
        c.toStdout ? (writeFile(out, run.out), out) : out, nullptr,
        c.nanoOutput ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO);
    // The `microseconds` field of a packet is compared with the raw fraction, so it must hold
    // nanoseconds when the file was opened at nanosecond precision.
    ASSERT_EQ(reading.packets.size(), parsed.records.size()) << reading.error;
    for (size_t i = 0; i < reading.packets.size(); ++i)
        EXPECT_EQ(reading.packets[i].microseconds, parsed.records[i].fraction) << i;
}

// The swapped inputs also expect the plain magic number, since the output is to be in this host's
// byte order whatever the input's was.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampConversions,
    ::testing::Values(
        ConversionCase{"NanosecondsStayNanoseconds", true, false, {}, false, true, Scale::None,
                       false},
        ConversionCase{"SwappedNanosecondsStayNanoseconds", true, true, {}, false, true,
                       Scale::None, false},
        ConversionCase{"NanosecondsDecapsulated", true, false, {"--decap", "erspan"}, false, true,
                       Scale::None, true},
        ConversionCase{"NanosecondsToStandardOutput", true, false, {"--erspan"}, true, true,
                       Scale::None, true},
        ConversionCase{"MicrosecondsStayMicroseconds", false, false, {"--erspan"}, false, false,
                       Scale::None, true},
        ConversionCase{"NanosecondsAskedForMicroseconds", true, false,
                       {"--time-stamp-precision", "micro"}, false, false, Scale::Down, false},
        ConversionCase{"MicrosecondsAskedForNanoseconds", false, true,
                       {"--time-stamp-precision", "nano"}, false, true, Scale::Up, false},
        ConversionCase{"NanosecondsAskedForNanoseconds", true, false,
                       {"--time-stamp-precision=nano", "--erspan"}, false, true, Scale::None,
                       true}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) {
        return std::string(info.param.name);
    });

// Every file of a rotation declares the precision of the capture.
TEST(Timestamps, EveryRotatedFileOfANanosecondCaptureIsNanosecond)
{
    TempDir dir;
    const std::vector<Record> input = erspanRecords(true);
    const std::string in = dir.file("in.pcap");
    writeFile(in, captureFile(MAGIC_NANO, false, input));
    const std::string out = dir.file("r.pcap");
    // The twelve records take well over 1 KB, so the limit forces several files: the first keeps
    // the plain name and the next ones get 1, 2 and so on appended.
    const RunResult run = runNerlin({"-r", in, "-w", out, "-C", "1KB"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<Record> written;
    for (const std::string& name : {std::string(""), std::string("1"), std::string("2")}) {
        SCOPED_TRACE("file r.pcap" + name);
        const Parsed parsed = parseCapture(readFile(out + name));
        EXPECT_EQ(parsed.magic, MAGIC_NANO) << std::hex << parsed.magic;
        // Joined in file order, the records line up with the input by index, so one lost or
        // repeated at a file boundary shifts the fractions that follow.
        written.insert(written.end(), parsed.records.begin(), parsed.records.end());
    }
    // Records of 230 to 450 bytes: at most four to a file of 1 KB; the rest
    // are in further files.
    for (size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(written[i].fraction, input[i].fraction) << i;
}

// The text lines show the capture's digits: nine for nanoseconds, six for
// microseconds, as tcpdump shows them.
TEST(Timestamps, TextLinesShowTheDigitsOfTheCapture)
{
    TempDir dir;
    struct Case
    {
        const char* title;
        bool nanoInput;
        std::vector<std::string> args;
        // The space at the end is part of the check: ".123456 " does not match a line that goes on
        // with 789.
        std::string fraction; // of the first record
    };
    const Case cases[] = {
        {"nanoseconds", true, {}, ".123456789 "},
        {"microseconds", false, {}, ".654321 "},
        {"nanoseconds shown in microseconds", true, {"--time-stamp-precision", "micro"},
         ".123456 "},
        {"microseconds shown in nanoseconds", false, {"--time-stamp-precision", "nano"},
         ".654321000 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string in = dir.file("in.pcap");
        writeFile(in, captureFile(c.nanoInput ? MAGIC_NANO : MAGIC_MICRO, false,
                                  erspanRecords(c.nanoInput)));
        const std::string text = dir.file("out.txt");
        std::vector<std::string> args = {"-r", in, "-o", text};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = runNerlin(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string lines = readFile(text);
        // HH:MM:SS, then the fraction.
        ASSERT_GT(lines.size(), 8u);
        // Position 8 is just after HH:MM:SS. The time of day itself is not compared, so the result
        // does not depend on the time zone.
        EXPECT_EQ(lines.substr(8, c.fraction.size()), c.fraction) << lines;
    }
}

// A refusal has to come before the output file is opened: besides the message and status 1, each
// case checks that the file named by -w still has its old content.
TEST(Timestamps, AnUnknownPrecisionOrAReceiverIsRefused)
{
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    writeFile(in, captureFile(MAGIC_NANO, false, erspanRecords(true)));
    const std::string keep = dir.file("keep.pcap");
    writeFile(keep, "existing capture");
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    // "Nano" is there because the value is matched with regard to case. The last two cases give a
    // valid precision but take their packets from a receiver instead of libpcap.
    const Case cases[] = {
        {{"-r", in, "-w", keep, "--time-stamp-precision", "milli"},
         "unknown time stamp precision milli: it must be micro or nano"},
        {{"-r", in, "-w", keep, "--time-stamp-precision", "Nano"},
         "unknown time stamp precision Nano: it must be micro or nano"},
        {{"-H", "-w", keep, "--time-stamp-precision", "nano"},
         "--time-stamp-precision needs a capture through libpcap (-i or -r)"},
        {{"--listen", "vxlan", "-w", keep, "--time-stamp-precision", "nano"},
         "--time-stamp-precision needs a capture through libpcap (-i or -r)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult run = runNerlin(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(readFile(keep), "existing capture");
    }
}

/// The last "<n> packets were captured by the application" of `out`, -1
/// when there is none.
long lastCaptured(const std::string& out)
{
    // Searches from the end because each SIGUSR1 adds another report to the same text, and the
    // latest count is the one wanted.
    const std::string text = " packets were captured by the application";
    const size_t at = out.rfind(text);
    if (at == std::string::npos)
        return -1;
    // The number starts the line, so the search goes back to the line break before it; with none,
    // the report is on the first line and parsing starts at 0. std::stol stops at the space after
    // the digits.
    const size_t line = out.rfind('\n', at);
    return std::stol(out.substr(line == std::string::npos ? 0 : line + 1));
}

// A live capture stamps in microseconds unless asked for nanoseconds; the
// nanosecond stamps are the kernel's, with digits below the microsecond.
TEST(Timestamps, ALiveCaptureTakesNanosecondsWhenAsked)
{
    NERLIN_REQUIRE_ROOT();
    VethRig rig("tsprec");
    // Declared after the rig, so it is destroyed before it, also when an ASSERT leaves the test
    // early.
    NetNsProcessReaper reaper(rig.capture());
    TempDir dir;
    constexpr size_t DATAGRAMS = 40;
    struct Case
    {
        std::vector<std::string> args;
        bool nanoseconds;
    };
    const Case cases[] = {{{}, false},
                          {{"--time-stamp-precision", "micro"}, false},
                          {{"--time-stamp-precision", "nano"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nanoseconds ? "nanoseconds" : "microseconds");
        const std::string out = dir.file("live.pcap");
        std::vector<std::string> args = {"-i", VethRig::CAPTURE_DEVICE, "-w", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The filter keeps out whatever else crosses the link, such as packets the kernel sends by
        // itself, because the file must hold exactly DATAGRAMS records.
        for (const char* word : {"udp", "port", "9999"})
            args.push_back(word);
        NerlinProcess nerlin(args, rig.capture().name());
        // Datagrams sent before the capture is open would be missed. A program that has ended also
        // stops the wait, so a failed start is reported at once by the next check rather than
        // after the time limit.
        ASSERT_TRUE(waitFor([&] {
            return nerlin.out().find("worker threads:") != std::string::npos || nerlin.ended();
        }));
        ASSERT_FALSE(nerlin.ended()) << nerlin.err();
        rig.sendUdp(DATAGRAMS, 64, 9999);
        // SIGUSR1 reports the count so far (on standard error): every
        // datagram has been taken.
        ASSERT_TRUE(waitFor([&] {
            // The signal is repeated because a report may come before the last datagram is
            // counted; the short inner wait gives each report time to arrive.
            nerlin.signal(SIGUSR1);
            return waitFor([&] { return lastCaptured(nerlin.err()) >= long(DATAGRAMS); }, 0.05);
        }))
            << nerlin.err();
        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
        // The file is read after the program has exited, so records still buffered during the
        // capture have been written by then.
        const Parsed parsed = parseCapture(readFile(out));
        EXPECT_EQ(parsed.magic, c.nanoseconds ? MAGIC_NANO : MAGIC_MICRO)
            << std::hex << parsed.magic;
        ASSERT_EQ(parsed.records.size(), DATAGRAMS) << nerlin.out();
        size_t belowMicrosecond = 0;
        for (const Record& record : parsed.records) {
            // A fraction of a full second or more would mean that the stamps are in a finer unit
            // than the magic number declares.
            EXPECT_LT(record.fraction, c.nanoseconds ? 1000000000u : 1000000u);
            belowMicrosecond += record.fraction % 1000 != 0;
        }
        // 40 kernel stamps that all end in 000 nanoseconds would be
        // microsecond stamps in disguise.
        if (c.nanoseconds) {
            EXPECT_GT(belowMicrosecond, 0u);
        }
    }
}
} // namespace

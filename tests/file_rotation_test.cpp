// The rotation policy of the capture-file sink on its own: which file a
// record goes to by its time and size, the names the files get (numbers,
// repeats within a run), and the command run on each closed file.

#include "test-support.hpp"

#include <nerlin/pcap.hpp>

#include "file-rotation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

using Nerlin::FileRotation;
using Nerlin::Rotator;
using NerlinTest::TempDir;
using Step = Nerlin::Rotator::Step;

namespace
{
constexpr size_t HEADER = sizeof(Nerlin::PCAPFileHeader);

FileRotation rotation(size_t maxFileBytes, uint32_t seconds, size_t fileCount)
{
    FileRotation result;
    result.maxFileBytes = maxFileBytes;
    result.seconds = seconds;
    result.fileCount = fileCount;
    return result;
}

/// A record of the walk: its time and size, and the step the policy gives.
struct Record
{
    uint32_t seconds;
    size_t size;
    Step step;
};

struct PolicyCase
{
    const char* name;
    FileRotation rotation;
    std::vector<Record> records;
};

std::string caseName(const ::testing::TestParamInfo<PolicyCase>& info)
{
    return info.param.name;
}

class RotationPolicy : public ::testing::TestWithParam<PolicyCase>
{
};

// Each record is placed as the sink places it: a step other than Write
// opens the next file before the record goes into it.
TEST_P(RotationPolicy, EachRecordGoesWhereTheLimitsSay)
{
    Rotator rotator("out.pcap", GetParam().rotation);
    bool open = false;
    for (size_t i = 0; i < GetParam().records.size(); ++i) {
        const Record& record = GetParam().records[i];
        rotator.placeRecord(record.seconds);
        const Step step = rotator.step(record.seconds, record.size, open);
        EXPECT_EQ(static_cast<int>(step), static_cast<int>(record.step)) << "record " << i;
        if (step == Step::Limit)
            break;
        if (step == Step::Open || step == Step::NextInterval)
            rotator.startInterval(record.seconds);
        if (step == Step::NextSize)
            rotator.nextNumber();
        if (step != Step::Write) {
            rotator.opened();
            open = true;
        }
        rotator.added(record.size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotationPolicy,
    ::testing::Values(
        PolicyCase{"SizeLimitClosesTheFileBeforeARecordWouldPassIt",
                   rotation(HEADER + 100, 0, 0),
                   {{1, 60, Step::Open},
                    {1, 40, Step::Write},  // exactly at the limit
                    {1, 1, Step::NextSize},
                    {1, 99, Step::Write},
                    {1, 1, Step::NextSize}}},
        PolicyCase{"ARecordLargerThanTheLimitStillGetsAFileOfItsOwn",
                   rotation(HEADER + 10, 0, 0),
                   {{1, 500, Step::Open}, {1, 500, Step::NextSize}, {1, 1, Step::NextSize}}},
        PolicyCase{"IntervalStartsANewFileOnceARecordIsThatFarPastTheFirst",
                   rotation(0, 10, 0),
                   {{100, 50, Step::Open},
                    {109, 50, Step::Write},
                    {110, 50, Step::NextInterval},
                    {119, 50, Step::Write},
                    {200, 50, Step::NextInterval}}},
        PolicyCase{"ARecordFromBeforeTheIntervalStaysInItsFile",
                   rotation(0, 10, 0),
                   {{100, 50, Step::Open}, {50, 50, Step::Write}, {105, 50, Step::Write}}},
        PolicyCase{"IntervalWithAFileCountEndsTheRunAtTheLimit",
                   rotation(0, 10, 2),
                   {{100, 50, Step::Open},
                    {110, 50, Step::NextInterval},
                    {120, 50, Step::Limit}}},
        PolicyCase{"IntervalAndSizeNumberTheFilesWithoutALimit",
                   rotation(HEADER + 100, 10, 2),
                   {{100, 100, Step::Open},
                    {101, 100, Step::NextSize},
                    {110, 10, Step::NextInterval},
                    {120, 10, Step::NextInterval},
                    {130, 10, Step::NextInterval}}}),
    caseName);

struct NamingCase
{
    const char* name;
    FileRotation rotation;
    /// How the sink moves on before each file (after the first): by size
    /// (the next number) or to the interval starting at the given time.
    std::vector<uint32_t> intervals;
    std::vector<std::string> names;
};

std::string namingName(const ::testing::TestParamInfo<NamingCase>& info)
{
    return info.param.name;
}

class RotationNaming : public ::testing::TestWithParam<NamingCase>
{
};

constexpr uint32_t BY_SIZE = 0;

TEST_P(RotationNaming, TheFilesAreNamedInTurn)
{
    ::setenv("TZ", "UTC", 1);
    const NamingCase& naming = GetParam();
    Rotator rotator("out", naming.rotation);
    std::vector<std::string> names;
    for (const uint32_t interval : naming.intervals) {
        if (interval == BY_SIZE)
            rotator.nextNumber();
        else
            rotator.startInterval(interval);
        names.push_back(rotator.nextName(true));
    }
    EXPECT_EQ(names, naming.names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotationNaming,
    ::testing::Values(
        // The first file of -C alone has no number; a ring of -W numbers
        // every file with the digits of its highest number and comes round.
        NamingCase{"SizeAloneNumbersFromTheSecondFile", rotation(1000, 0, 0),
                   {1, BY_SIZE, BY_SIZE},
                   {"out", "out1", "out2"}},
        NamingCase{"ARingComesRoundToItsFirstName", rotation(1000, 0, 3),
                   {1, BY_SIZE, BY_SIZE, BY_SIZE},
                   {"out0", "out1", "out2", "out0"}},
        NamingCase{"ARingIsZeroPaddedToItsHighestNumber", rotation(1000, 0, 11),
                   {1, BY_SIZE},
                   {"out00", "out01"}},
        // A pattern without a time conversion names every interval alike:
        // a repeat gets the next free suffix, and no closed file is
        // overwritten.
        NamingCase{"ARepeatedNameGetsASuffix", rotation(0, 10, 0),
                   {100, 110, 120},
                   {"out", "out.1", "out.2"}},
        NamingCase{"SizeWithinARepeatedIntervalNumbersTheRepeat", rotation(1000, 10, 0),
                   {100, BY_SIZE, 110},
                   {"out", "out1", "out.1"}}),
    namingName);

TEST(RotationNaming, APeekAtTheNextNameClaimsNothing)
{
    Rotator rotator("out", rotation(0, 10, 0));
    rotator.startInterval(100);
    EXPECT_EQ(rotator.nextName(true), "out");
    rotator.startInterval(110);
    EXPECT_EQ(rotator.nextName(false), "out.1");
    EXPECT_EQ(rotator.nextName(false), "out.1");
    EXPECT_EQ(rotator.nextName(true), "out.1");
    EXPECT_EQ(rotator.nextName(false), "out.2");
}

TEST(RotationNaming, TheTimeConversionsFollowTheIntervalStart)
{
    ::setenv("TZ", "UTC", 1);
    Rotator rotator("cap-%Y%m%d-%H%M%S", rotation(0, 60, 0));
    rotator.startInterval(86400 + 3600 + 61);
    EXPECT_EQ(rotator.nextName(true), "cap-19700102-010101");
}

// A file opened at the start takes the first record whatever its time; its
// interval restarts with that record when the record falls outside it.
TEST(RotationPolicy, AFileOpenedEarlyStartsItsIntervalWithALateFirstRecord)
{
    Rotator rotator("out", rotation(0, 10, 0));
    rotator.openedEarly(100);
    rotator.opened();
    rotator.placeRecord(500);
    EXPECT_EQ(rotator.step(500, 10, true), Step::Write);
    rotator.added(10);
    rotator.placeRecord(509);
    EXPECT_EQ(rotator.step(509, 10, true), Step::Write);
    rotator.placeRecord(510);
    EXPECT_EQ(rotator.step(510, 10, true), Step::NextInterval);
}

/// A script that appends its argument to `log` once `gate` exists (bounded
/// to a few seconds), the way a post-rotation command that takes its time
/// would run.
std::string gatedScript(const TempDir& dir, const std::string& log, const std::string& gate)
{
    const std::string path = dir.file("post-rotate.sh");
    std::ofstream(path) << "#!/bin/sh\n"
                        << "i=0\n"
                        << "while [ ! -e " << gate << " ] && [ $i -lt 100 ]; do sleep 0.05; "
                        << "i=$((i+1)); done\n"
                        << "echo \"$1\" >> " << log << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string contents(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The ring does not write a file again while the command on its last
// content still runs: awaitCommandOn returns only once it has ended.
TEST(RotationCommand, TheRingWaitsForTheCommandOnTheFileItIsBackAt)
{
    TempDir dir;
    const std::string log = dir.file("log");
    const std::string gate = dir.file("gate");
    FileRotation ring = rotation(1000, 0, 2);
    ring.postRotate = gatedScript(dir, log, gate);
    Rotator rotator(dir.file("out"), ring);
    ASSERT_TRUE(rotator.ring());
    rotator.closed(dir.file("out0"));
    // Not started yet: the command waits for the gate.
    EXPECT_EQ(contents(log), "");
    std::ofstream(gate) << "open\n";
    rotator.awaitCommandOn(dir.file("out0"));
    EXPECT_EQ(contents(log), dir.file("out0") + "\n");
    // A file with no command on it is not waited for.
    rotator.awaitCommandOn(dir.file("out1"));
}

TEST(RotationCommand, WithoutACommandAClosedFileIsLeftAlone)
{
    TempDir dir;
    Rotator rotator(dir.file("out"), rotation(1000, 0, 0));
    EXPECT_FALSE(rotator.ring());
    rotator.closed(dir.file("out"));
    rotator.awaitCommandOn(dir.file("out"));
}
} // namespace

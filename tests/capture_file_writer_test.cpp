// The writers of the capture-file sink on their own: the gathering writer
// stages short runs and writes long ones from where they are, in the order
// added; the positional writer puts each run at its place and keeps the file
// free of bytes behind a failure.

#include "test-support.hpp"

#include "capture-file-writer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Nerlin::GatheringWriter;
using Nerlin::PositionalWriter;
using NerlinTest::TempDir;

namespace
{
/// The failure the writers report, as the sink's would.
struct WriteError : std::runtime_error
{
    WriteError(const std::string& name, int error)
        : std::runtime_error(name), error(error)
    {
    }
    int error;
};

void fail(const std::string& name, int error)
{
    throw WriteError(name, error);
}

off_t sizeOf(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

/// A file that holds a 24-byte header already, as the sink starts one.
int startedFile(const std::string& path)
{
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string header(24, 'h');
    EXPECT_EQ(::write(file, header.data(), header.size()), 24);
    return file;
}

// Small sizes: 4 vectors per call, 64 bytes of staging, runs of 32 bytes or
// more written from where they are.
constexpr size_t VECTORS = 4;
constexpr size_t STAGING = 64;
constexpr size_t DIRECT = 32;

struct Step
{
    /// The pieces of one run, then the file's size after its finish().
    std::vector<size_t> pieces;
    off_t sizeAfter;
};

TEST(GatheringWriter, ShortRunsWaitInTheStagingAndEverythingKeepsItsOrder)
{
    TempDir dir;
    const std::string path = dir.file("out");
    const int file = startedFile(path);
    const std::string name = path;
    GatheringWriter writer(file, name, fail, VECTORS, STAGING, DIRECT);
    const std::vector<Step> steps = {
        {{10, 5}, 24},         // staged
        {{20}, 24},            // staged: 35 bytes
        {{30}, 24 + 35},       // no room behind the 35: they go first
        {{16, 16}, 24 + 35 + 30 + 32}, // long: the staged 30 go first, then the run
        {{1, 1, 1, 1, 1}, 24 + 35 + 30 + 32}, // a fifth piece fills the vector: still short
    };
    std::vector<std::string> pieces; // kept where they are until written
    std::string expected(24, 'h');
    char fill = 'a';
    for (size_t i = 0; i < steps.size(); ++i) {
        for (const size_t size : steps[i].pieces) {
            pieces.emplace_back(size, fill++);
            expected += pieces.back();
        }
    }
    size_t piece = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        for (size_t j = 0; j < steps[i].pieces.size(); ++j, ++piece)
            writer.addBytes(pieces[piece].data(), pieces[piece].size());
        writer.finish();
        EXPECT_EQ(sizeOf(path), steps[i].sizeAfter) << "after run " << i;
    }
    writer.writeStaged();
    EXPECT_EQ(NerlinTest::readFile(path), expected);
    EXPECT_EQ(writer.written(), expected.size());
    ::close(file);
}

TEST(GatheringWriter, AFailedWriteIsReportedWithItsReason)
{
    ::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const std::string name = "the pipe";
    GatheringWriter writer(ends[1], name, fail, VECTORS, STAGING, DIRECT);
    const std::string run(DIRECT, 'x');
    writer.addBytes(run.data(), run.size());
    try {
        writer.finish();
        FAIL() << "the write to a closed pipe succeeded";
    } catch (const WriteError& e) {
        EXPECT_EQ(std::string(e.what()), name);
        EXPECT_EQ(e.error, EPIPE);
    }
    ::close(ends[1]);
}

/// A started file in a temporary directory, and its positional writer.
class PositionalFile : public ::testing::Test
{
protected:
    PositionalFile() : path(dir.file("out")), file(startedFile(path)), writer(path, fail)
    {
        writer.setFile(file);
    }
    ~PositionalFile() override { ::close(file); }

    TempDir dir;
    const std::string path;
    const int file;
    PositionalWriter writer;
};

TEST_F(PositionalFile, RunsLandAtTheirPlacesInAnyOrder)
{
    std::string first(10, 'a');
    std::string second(20, 'b');
    std::string third(5, 'c');
    iovec late[] = {{&third[0], third.size()}};
    iovec early[] = {{&first[0], first.size()}, {&second[0], second.size()}};
    writer.writeAt(late, 1, 24 + 30, 5);
    writer.writeAt(early, 2, 24, 30);
    EXPECT_EQ(NerlinTest::readFile(path), std::string(24, 'h') + first + second + third);
    EXPECT_FALSE(writer.failed());
}

// Behind a failure the file ends at the failed run's place, whatever is
// written behind it afterwards; a later failure further in front lowers it,
// one further behind does not.
TEST_F(PositionalFile, NothingStaysBehindAFailure)
{
    std::string bytes(100, 'r');
    iovec run[] = {{&bytes[0], bytes.size()}};
    writer.writeAt(run, 1, 24, 100);
    writer.failAt(74);
    EXPECT_TRUE(writer.failed());
    iovec behind[] = {{&bytes[0], bytes.size()}};
    writer.writeAt(behind, 1, 124, 100);
    EXPECT_EQ(sizeOf(path), 74);
    writer.failAt(100);
    writer.cutBack();
    EXPECT_EQ(sizeOf(path), 74);
    writer.failAt(50);
    writer.cutBack();
    EXPECT_EQ(sizeOf(path), 50);
}

TEST(PositionalWriter, AFullDeviceFailsTheWriteAndStopsTheWholeRecords)
{
    const int file = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const std::string name = "/dev/full";
    PositionalWriter writer(name, fail);
    writer.setFile(file);
    std::string bytes(40, 'r');
    iovec run[] = {{&bytes[0], 20}, {&bytes[20], 20}};
    bool stuck = false;
    EXPECT_EQ(writer.writeWholeRecords(run, 2, 0, stuck), 0u);
    EXPECT_TRUE(stuck);
    EXPECT_FALSE(writer.failed());
    iovec again[] = {{&bytes[0], bytes.size()}};
    try {
        writer.writeAt(again, 1, 0, bytes.size());
        FAIL() << "a write to /dev/full succeeded";
    } catch (const WriteError& e) {
        EXPECT_EQ(e.error, ENOSPC);
    }
    EXPECT_TRUE(writer.failed());
    ::close(file);
}

TEST_F(PositionalFile, WholeRecordsGoOnAfterAFailure)
{
    std::string bytes(30, 'w');
    iovec records[] = {{&bytes[0], 10}, {&bytes[10], 20}};
    bool stuck = false;
    EXPECT_EQ(writer.writeWholeRecords(records, 2, 24, stuck), 30u);
    EXPECT_FALSE(stuck);
    EXPECT_EQ(NerlinTest::readFile(path), std::string(24, 'h') + bytes);
}
} // namespace

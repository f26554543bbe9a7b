// The daemon's log lines written by several threads at once through the
// buffer the daemon gives its standard streams: every line arrives whole,
// once, behind the time and the process's id, and each thread's lines in the
// order it wrote them; a line written in pieces waits for its newline.

#include "daemon-log.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace NerlinTest;

namespace
{
/// The lines of `text`, without their newlines.
std::vector<std::string> linesIn(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
} // namespace

TEST(DaemonLogLines, LinesOfSeveralThreadsArriveWholeAndPrefixed)
{
    TempDir dir;
    const std::string path = dir.file("log");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    constexpr size_t Threads = 4;
    constexpr size_t Lines = 400;
    {
        Nerlin::LogLineBuffer buffer(fd);
        std::ostream out(&buffer);
        std::vector<std::thread> writers;
        for (size_t t = 0; t < Threads; ++t)
            writers.emplace_back([&out, t] {
                for (size_t i = 0; i < Lines; ++i) {
                    // As nerlin writes its lines: one call each, some of
                    // them two lines at once.
                    const std::string line = "thread " + std::to_string(t) + " line " +
                                             std::to_string(i) + "\n";
                    if (i % 10 == 9) {
                        out << ("thread " + std::to_string(t) + " line " + std::to_string(i - 1) +
                                "b\n" + line);
                    } else {
                        out << line;
                    }
                    out.flush();
                }
            });
        for (std::thread& writer : writers)
            writer.join();
        EXPECT_TRUE(out.good());

        // Pieces of one line become one line once the newline comes.
        out << "in " << 3 << " pieces" << std::flush;
        EXPECT_EQ(readFile(path).find("in 3"), std::string::npos);
        out << "\n";
    }
    close(fd);

    const std::string pid = std::to_string(getpid());
    std::map<size_t, std::vector<std::string>> byThread;
    size_t pieces = 0;
    for (const std::string& line : linesIn(readFile(path))) {
        const LogLine split = splitLogLine(line);
        ASSERT_EQ(split.pid, pid) << line;
        if (split.text == "in 3 pieces") {
            ++pieces;
            continue;
        }
        std::istringstream words(split.text);
        std::string thread, lineWord;
        size_t t = 0;
        words >> thread >> t >> lineWord;
        ASSERT_EQ(thread, "thread") << line;
        byThread[t].push_back(split.text);
    }
    EXPECT_EQ(pieces, 1u);
    ASSERT_EQ(byThread.size(), Threads);
    for (size_t t = 0; t < Threads; ++t) {
        SCOPED_TRACE(t);
        std::vector<std::string> expected;
        for (size_t i = 0; i < Lines; ++i) {
            if (i % 10 == 9)
                expected.push_back("thread " + std::to_string(t) + " line " +
                                   std::to_string(i - 1) + "b");
            expected.push_back("thread " + std::to_string(t) + " line " + std::to_string(i));
        }
        EXPECT_EQ(byThread[t], expected);
    }
}

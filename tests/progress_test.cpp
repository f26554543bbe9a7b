// The text of the progress line: the part of the file, the rates since the
// start and the time left at that rate, also at the edges (nothing read yet,
// a file that shrank or is empty, hours left).

#include "progress.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace
{
constexpr uint64_t MiB = 1024 * 1024;

struct Case
{
    const char* title;
    uint64_t read, size, packets;
    std::chrono::milliseconds elapsed;
    const char* line;
};

const Case Cases[] = {
    {"nothing read yet", 0, 40 * MiB, 0, std::chrono::milliseconds(0),
     "  0.0%, 0 packets/s, 0.0 MB/s, --:-- left"},
    {"a quarter in two seconds", 10 * MiB, 40 * MiB, 10000, std::chrono::milliseconds(2000),
     " 25.0%, 5000 packets/s, 5.0 MB/s, 00:06 left"},
    {"read past the size of a file that shrank", 50 * MiB, 40 * MiB, 20000,
     std::chrono::milliseconds(4000), "100.0%, 5000 packets/s, 10.0 MB/s, 00:00 left"},
    {"an empty file", 0, 0, 0, std::chrono::milliseconds(1000),
     "100.0%, 0 packets/s, 0.0 MB/s, --:-- left"},
    {"hours left", 1 * MiB, (1 + 3723) * MiB, 700, std::chrono::milliseconds(1000),
     "  0.0%, 700 packets/s, 1.0 MB/s, 1:02:03 left"},
};
} // namespace

TEST(ProgressLine, SaysHowFarAndHowFast)
{
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(Nerlin::ProgressDisplay::describe(c.read, c.size, c.packets, c.elapsed), c.line);
    }
}

#ifndef NERLIN_BENCH_TOOL_OPTIONS_HPP
#define NERLIN_BENCH_TOOL_OPTIONS_HPP

// The command-line helpers of the bench tools, which are programs of one
// file each (CMake builds some, the rate scripts build the others with g++
// alone): a failure behind the tool's name, and a decimal option value
// checked against its range.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace BenchTool
{
/// The name the messages start with; main sets it first.
inline const char* g_Name = "bench";

[[noreturn]] inline void fail(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", g_Name, message.c_str());
    std::exit(2);
}

/// The value of --`option`, `text`, in [`low`, `high`]; fails otherwise.
inline unsigned long long number(const char* option, const char* text, unsigned long long low,
                                 unsigned long long high)
{
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno == ERANGE || value < low || value > high)
        fail(std::string("invalid value '") + text + "' for --" + option);
    return value;
}
} // namespace BenchTool

#endif

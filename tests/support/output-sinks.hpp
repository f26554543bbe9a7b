#ifndef NERLIN_TEST_OUTPUT_SINKS_HPP
#define NERLIN_TEST_OUTPUT_SINKS_HPP

// Helpers for the tests of the writing sinks: running code with standard
// output sent somewhere else, and splitting text output into lines.

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace NerlinTest
{
/// Runs `body` in a child process whose standard output is the file at
/// `path` (opened for writing, e.g. a temporary file or /dev/full) and
/// returns the text `body` returned. A crash or an escaping exception in the
/// child comes back as a text starting with "child ".
std::string runWithStdout(const std::string& path, const std::function<std::string()>& body);

/// The lines of `text` without their line ends; a last line without an end
/// is kept.
std::vector<std::string> splitLines(const std::string& text);

/// Ignores SIGPIPE for its lifetime, as the program does, so that writing to
/// a pipe without reader fails with EPIPE instead of ending the process.
class IgnoreSigpipe
{
public:
    IgnoreSigpipe();
    ~IgnoreSigpipe();
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
    struct sigaction m_Previous;
};
} // namespace NerlinTest

#endif

#ifndef NERLIN_TEST_CLI_PROCESS_HPP
#define NERLIN_TEST_CLI_PROCESS_HPP

// The nerlin program run in the background, so a test can feed it traffic,
// signal it and wait for it, every wait bounded.

#include "test-support.hpp"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace NerlinTest
{
class NerlinProcess
{
public:
    /// Starts nerlin with `args` (inside network namespace `netns` unless
    /// empty), standard input from /dev/null, standard output and error into
    /// files of a private temporary directory; standard output onto the
    /// descriptor `output` instead when it is not -1 (a pipe's writing end,
    /// which the caller then closes).
    explicit NerlinProcess(const std::vector<std::string>& args, const std::string& netns = "",
                           int output = -1);
    /// Kills the process if it still runs.
    ~NerlinProcess();
    NerlinProcess(const NerlinProcess&) = delete;
    NerlinProcess& operator=(const NerlinProcess&) = delete;

    pid_t pid() const { return m_Pid; }
    void signal(int number) const;
    /// Whether the process has ended (reaps it).
    bool ended();
    /// Waits at most `seconds` for the end; the exit status (128 + signal
    /// number when killed), or -1 when it still runs (it is then killed).
    int wait(double seconds = 30);
    int status() const { return m_Status; }
    std::string out() const;
    std::string err() const;

private:
    pid_t m_Pid = -1;
    int m_Status = -1;
    bool m_Reaped = false;
    std::string m_Directory;
};

/// Polls `condition` every few milliseconds for at most `seconds`; whether it
/// became true.
bool waitFor(const std::function<bool()>& condition, double seconds = 30);

/// Waits until exactly one process runs in the namespace (a daemon, once
/// the parents of its double fork have gone) and returns its id; fails the
/// test and returns -1 when that does not happen in time.
int onlyProcessIn(const NetNs& ns);

/// The number at the start of the report line "<number> <text>" in `out`,
/// or -1 when there is no such line.
long statistic(const std::string& out, const std::string& text);
/// In a forked child before exec: no signal blocked, and SIGINT, SIGTERM,
/// SIGHUP, SIGUSR1 and SIGPIPE with their default action. The test runner
/// may block or ignore signals (nohup ignores SIGHUP); the program must
/// start with the ordinary dispositions.
void restoreDefaultSignals();
} // namespace NerlinTest

#endif

#include "cli-process.hpp"

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace NerlinTest
{
NerlinProcess::NerlinProcess(const std::vector<std::string>& args, const std::string& netns,
                             int output)
{
    char pattern[] = "/tmp/nerlin-cli-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    m_Directory = pattern;

    std::vector<std::string> words;
    if (!netns.empty())
        words = {"ip", "netns", "exec", netns};
    words.push_back(NERLIN_EXECUTABLE);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const std::string outPath = m_Directory + "/out", errPath = m_Directory + "/err";

    m_Pid = fork();
    if (m_Pid < 0)
        throw std::runtime_error("fork failed");
    if (m_Pid == 0) {
        // Only async-signal-safe calls from here on.
        const int in = open("/dev/null", O_RDONLY);
        const int out =
            output >= 0 ? output : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0)
            _exit(126);
        restoreDefaultSignals();
        execvp(argv[0], argv.data());
        _exit(127);
    }
}

NerlinProcess::~NerlinProcess()
{
    // The process is stopped and reaped before its directory is removed, so it no longer writes
    // there.
    if (m_Pid > 0 && !m_Reaped) {
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
    }
    const std::string command = "rm -rf " + shellQuote(m_Directory);
    if (std::system(command.c_str()) != 0) {
        // Nothing to do: a leftover directory under /tmp is harmless.
    }
}

void NerlinProcess::signal(int number) const
{
    // Once reaped, the process id may belong to another process. Until then even a finished child
    // keeps its id.
    if (!m_Reaped)
        kill(m_Pid, number);
}

bool NerlinProcess::ended()
{
    if (m_Reaped)
        return true;
    int raw = 0;
    // A successful call reaps the child and cannot be repeated, hence the stored status. An end by
    // SIGTERM, signal 15, is stored as 143.
    if (waitpid(m_Pid, &raw, WNOHANG) != m_Pid)
        return false;
    m_Reaped = true;
    m_Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

int NerlinProcess::wait(double seconds)
{
    // After a timeout the child counts as reaped, so later calls return the same -1 at once.
    if (!waitFor([this] { return ended(); }, seconds)) {
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
        m_Reaped = true;
        m_Status = -1; // it did not end by itself
        return -1;
    }
    return m_Status;
}

std::string NerlinProcess::out() const
{
    return readFile(m_Directory + "/out");
}

std::string NerlinProcess::err() const
{
    return readFile(m_Directory + "/err");
}

bool waitFor(const std::function<bool()>& condition, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    // The condition is tested before the clock, so it is tried at least once even with a limit of
    // 0 seconds.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

long statistic(const std::string& out, const std::string& text)
{
    const std::string tail = " " + text + "\n";
    // In "12 packets seen", searched for "packets seen", the match is at 2 and the digits reach
    // back to 0, giving 12. With "x12" the digits do not start the line, so the search moves on. A
    // last line without a newline does not match.
    for (size_t at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) {
        size_t start = at;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(out[start - 1])))
            --start;
        if (start < at && (start == 0 || out[start - 1] == '\n'))
            return std::stol(out.substr(start, at - start));
    }
    return -1;
}
void restoreDefaultSignals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE})
        std::signal(number, SIG_DFL);
}
int onlyProcessIn(const NetNs& ns)
{
    int process = -1;
    // Retries until exactly one id is listed, one per line. A timeout fails the test without
    // stopping it and returns -1, which callers must not hand to kill(), where it addresses every
    // process they may signal.
    EXPECT_TRUE(waitFor([&] {
        const std::string pids = runShell("ip netns pids " + shellQuote(ns.name())).out;
        if (std::count(pids.begin(), pids.end(), '\n') != 1)
            return false;
        process = std::stoi(pids);
        return true;
    })) << "no single process in " << ns.name();
    return process;
}

} // namespace NerlinTest

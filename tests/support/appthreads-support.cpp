/*
 * Runs test bodies in forked children and carries their results back to the test as key/value
 * records over a pipe. The child writes each record as soon as it is set; the parent reads the
 * pipe to its end, then collects the exit status, then decodes the records. The mount functions
 * act on the mount table of the process that calls them, so they belong in a child that has
 * entered its own namespace. The other helpers count the threads listed under /proc and the stops
 * of a data source.
 */
#include "appthreads-support.hpp"

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace NerlinTest
{
size_t threadsOfProcess()
{
    // A sanitizer runtime starts a helper thread of its own along with the
    // process's first thread: let that happen before anything is counted.
    static const bool helperStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)helperStarted;
    size_t count = 0;
    // If the directory cannot be opened the count stays 0, a value no running process can have.
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(tasks);
    }
    return count;
}

size_t settledThreads(size_t expected)
{
    size_t count = threadsOfProcess();
    // At 5 ms a round, 2000 rounds give up after about 10 seconds. Only a count above the expected
    // one is waited for; a lower one is returned at once.
    for (int attempt = 0; attempt < 2000 && count > expected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = threadsOfProcess();
    }
    return count;
}

CountingSource::CountingSource(boost::asio::io_service& service,
                               std::function<void()> terminationCallback, bool callbackFromStop)
    : Nerlin::DataSource(service, std::move(terminationCallback), 4096, false, 10, 1),
      m_Stops(0), m_CallbackFromStop(callbackFromStop), m_Ended(false)
{
}

void CountingSource::stop()
{
    // Counts repeated calls too. The exchange below sets the flag before the callback runs, so a
    // callback that calls stop() again does not recurse.
    m_Stops.fetch_add(1);
    // A source ends once: only the first stop calls back.
    if (m_CallbackFromStop && !m_Ended.exchange(true) && m_TerminationCallback)
        m_TerminationCallback();
}

namespace
{
void writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    // write() may take only part of the data, so each round goes on from the first unsent byte. An
    // interrupted call is repeated; any other error ends the loop with the rest unsent.
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string errorText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}
} // namespace

// The length lets a value hold blanks and newlines. A key may hold neither, because parseReport()
// ends it at the first blank.
void ChildReport::set(const std::string& key, const std::string& value)
{
    // key, blank, length, newline, the value's bytes.
    writeAll(m_Fd, key + " " + std::to_string(value.size()) + "\n" + value);
}

std::map<std::string, std::string> parseReport(const std::string& data)
{
    std::map<std::string, std::string> report;
    size_t at = 0;
    while (at < data.size()) {
        const size_t blank = data.find(' ', at);
        const size_t newline = data.find('\n', at);
        if (blank == std::string::npos || newline == std::string::npos || blank > newline)
            break;
        const std::string key = data.substr(at, blank - at);
        // For "a 3", a newline and "x y", the blank is at 1 and the newline at 3, so the length is
        // 3, the value starts at 4 and the next record at 7.
        const size_t length = std::stoul(data.substr(blank + 1, newline - blank - 1));
        // substr() stops at the end of the data, so a value cut short is kept as far as it came. A
        // repeated key keeps its last value.
        report[key] = data.substr(newline + 1, length);
        at = newline + 1 + length;
    }
    return report;
}

std::string readUntilEnd(int fd, int timeoutSeconds)
{
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        // Waits at most 200 ms at a time so that the deadline is checked even when nothing
        // arrives.
        const int ready = poll(&wait, 1, 200);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(chunk, static_cast<size_t>(n));
    }
    return data;
}

int waitChild(pid_t pid, int timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so a blocking wait is enough to reap the child. Its status
            // is dropped in favour of -1.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

void enterPrivateMountNamespace()
{
    if (unshare(CLONE_NEWNS) != 0)
        throw std::runtime_error(errorText("unshare(CLONE_NEWNS)"));
    // A new namespace starts with copies of the mounts, which may still be shared with the
    // originals. Without this step, later mounts could propagate back to the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error(errorText("making / private"));
}

void bindMount(const std::string& source, const std::string& target)
{
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(errorText("binding " + source + " over " + target));
}

void mountTmpfs(const std::string& target)
{
    if (mount("none", target.c_str(), "tmpfs", 0, nullptr) != 0)
        throw std::runtime_error(errorText("mounting a tmpfs over " + target));
}

ChildOutcome runInChild(const std::function<void(ChildReport&)>& body, int timeoutSeconds)
{
    ChildOutcome outcome;
    // Close-on-exec: programs the child starts must not hold the report open.
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        throw std::runtime_error(errorText("pipe"));
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(errorText("fork"));
    if (pid == 0) {
        close(channel[0]);
        ChildReport report(channel[1]);
        int code = 0;
        try {
            body(report);
        } catch (const std::exception& error) {
            report.set("exception", error.what());
        } catch (...) {
            report.set("exception", "(not a std::exception)");
            code = 3;
        }
        // _exit() skips the exit handlers and stdio buffers inherited from the test program, which
        // would otherwise run or be flushed a second time.
        _exit(code);
    }
    // While the parent holds a write end of its own, the read below would never see end of file.
    close(channel[1]);
    // Reading comes before waiting: a child whose report overfills the pipe blocks in write() and
    // could not exit. Each step has its own limit, so both together can take about twice
    // timeoutSeconds.
    const std::string data = readUntilEnd(channel[0], timeoutSeconds);
    close(channel[0]);
    outcome.status = waitChild(pid, timeoutSeconds);
    outcome.report = parseReport(data);
    return outcome;
}

ChildOutcome runInPrivateMountChild(const std::function<void(ChildReport&)>& body,
                                    int timeoutSeconds)
{
    return runInChild(
        [&body](ChildReport& report) {
            try {
                enterPrivateMountNamespace();
            } catch (const std::exception& error) {
                report.set("setup", error.what());
                // Leaves here so that the body never mounts anything outside a private namespace.
                // The record is already in the pipe, as set() does not buffer.
                _exit(2);
            }
            body(report);
        },
        timeoutSeconds);
}

void writeTreeFile(const std::string& path, const std::string& content)
{
    // Directories that already exist are left alone, so several files can go into one tree.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}
} // namespace NerlinTest

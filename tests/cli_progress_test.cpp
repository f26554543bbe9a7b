// The progress line of a capture file read with standard error on a
// terminal: the program runs on a pseudo-terminal made here, held in the
// middle of its input by an output FIFO that the test reads only once it has
// seen what it waits for.

#include "cli-process.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace NerlinTest;

namespace
{
/// nerlin on a new pseudo-terminal: standard input from /dev/null, standard
/// output and error on the terminal unless sent to a file.
class TerminalRun
{
public:
    TerminalRun(const std::vector<std::string>& args, const std::string& outFile,
                const std::string& errFile)
    {
        std::vector<std::string> words = {NERLIN_EXECUTABLE};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        winsize window{};
        window.ws_row = 24;
        window.ws_col = 120;
        m_Pid = forkpty(&m_Master, nullptr, nullptr, &window);
        if (m_Pid == 0) {
            // Only async-signal-safe calls from here on.
            const int in = open("/dev/null", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0)
                _exit(126);
            for (const auto& redirect : {std::make_pair(&outFile, 1), std::make_pair(&errFile, 2)}) {
                if (redirect.first->empty())
                    continue;
                const int fd = open(redirect.first->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || dup2(fd, redirect.second) < 0)
                    _exit(126);
            }
            restoreDefaultSignals();
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~TerminalRun()
    {
        if (m_Pid > 0 && !m_Reaped) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        if (m_Master >= 0)
            close(m_Master);
    }
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    bool started() const { return m_Pid > 0 && m_Master >= 0; }

    /// Reads what the terminal shows for at most `seconds`, until `until`
    /// holds for it or the program's side is closed; everything so far.
    const std::string& read(double seconds, const std::function<bool(const std::string&)>& until)
    {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        while (!m_Closed && !until(m_Screen) && std::chrono::steady_clock::now() < deadline) {
            pollfd ready = {m_Master, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(m_Master, buffer, sizeof(buffer));
            if (n > 0)
                m_Screen.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                m_Closed = true; // EIO: no process holds the terminal any more
        }
        return m_Screen;
    }

    /// The exit status after at most 60 s, or -1.
    int wait()
    {
        int raw = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Read on, so that the program never waits on its output.
            read(0.01, [](const std::string&) { return false; });
            if (waitpid(m_Pid, &raw, WNOHANG) == m_Pid) {
                m_Reaped = true;
                read(5, [](const std::string&) { return false; });
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
            // The terminal closes a moment before the process can be waited for.
            if (m_Closed)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    pid_t m_Pid = -1;
    int m_Master = -1;
    bool m_Reaped = false;
    bool m_Closed = false;
    std::string m_Screen;
};

/// Reads a FIFO to its end (at most 60 s); the bytes read.
size_t drain(int fd)
{
    size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n == 0)
            break;
        if (n > 0)
            total += static_cast<size_t>(n);
        else if (errno != EINTR && errno != EAGAIN)
            break;
    }
    return total;
}

// One drawing of the line: back to the start, the figures, the rest cleared.
const std::regex Drawn("\r *[0-9]+\\.[0-9]%, [0-9]+ packets/s, [0-9]+\\.[0-9] MB/s, "
                       "([0-9]+:)?[0-9][0-9]:[0-9][0-9] left\x1b\\[K|"
                       "\r *[0-9]+\\.[0-9]%, [0-9]+ packets/s, [0-9]+\\.[0-9] MB/s, --:-- left\x1b\\[K");
const char Erase[] = "\r\x1b[K";

struct Case
{
    const char* title;
    std::vector<std::string> options;
    bool outputToTerminal; // else to a file
    bool errorToTerminal;  // else to a file
    bool progress;
    bool summaries = false; // text summaries on standard output, not the FIFO
    bool pcapng = false;    // the input as pcapng, read through libpcap's stream
};
} // namespace

TEST(Progress, ALineOnATerminalWhileACaptureFileIsRead)
{
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    std::vector<Packet> packets(20000);
    for (size_t i = 0; i < packets.size(); ++i) {
        packets[i].seconds = static_cast<uint32_t>(i);
        packets[i].bytes = makeFrame(i, 1000);
    }
    writePcap(in, packets);
    const std::string inNG = dir.file("in.pcapng");
    const RunResult converted = runShell("editcap -F pcapng " + shellQuote(in) + " " +
                                         shellQuote(inNG));
    ASSERT_EQ(converted.status, 0) << converted.err;

    const Case cases[] = {
        {"standard error on the terminal", {}, false, true, true},
        {"--no-progress", {"--no-progress"}, false, true, false},
        {"standard error to a file", {}, true, false, false},
        // The statistics on the same terminal come after the line is gone.
        {"standard output on the terminal too", {}, true, true, true},
        // Summaries on the terminal would be drawn over.
        {"summaries on the same terminal", {"-o", "-"}, true, true, false, true},
        {"a pcapng file", {}, false, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string fifo = dir.file("out.fifo"), out = dir.file("out"),
                          err = dir.file("err");
        ::unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        // Open before the program, so that its output opens at once; read
        // only later: until then the program waits with its ring full.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::vector<std::string> args = {"-r", c.pcapng ? inNG : in, "-b", "1MB",
                                         "--disable-memory-locking"};
        if (!c.summaries)
            args.insert(args.end(), {"-w", fifo});
        args.insert(args.end(), c.options.begin(), c.options.end());
        TerminalRun run(args, c.outputToTerminal ? "" : out, c.errorToTerminal ? "" : err);
        ASSERT_TRUE(run.started());

        // With a line to wait for, until it shows; without, for as long as
        // it would have taken four times over.
        const std::string early = run.read(c.progress ? 30 : 1, [](const std::string& screen) {
            return std::regex_search(screen, Drawn);
        });
        EXPECT_EQ(std::regex_search(early, Drawn), c.progress) << early;
        const size_t bytes = c.summaries ? 0 : drain(reader);
        close(reader);
        ASSERT_EQ(run.wait(), 0);
        const std::string screen = run.read(0, [](const std::string&) { return false; });
        if (!c.summaries) {
            EXPECT_GT(bytes, packets.size() * 1000);
        }

        const std::string errors = c.errorToTerminal ? screen : readFile(err);
        if (!c.progress) {
            // (The terminal turns each newline into "\r\n".)
            EXPECT_EQ(errors.find("\x1b["), std::string::npos) << errors;
            EXPECT_EQ(errors.find("packets/s"), std::string::npos) << errors;
            continue;
        }
        // The last drawing is erased, and the statistics come after that.
        const size_t last = screen.rfind("packets/s");
        ASSERT_NE(last, std::string::npos);
        const size_t erased = screen.find(Erase, last);
        ASSERT_NE(erased, std::string::npos) << screen;
        const std::string statistics = c.outputToTerminal ? screen : readFile(out);
        const size_t processed = statistics.find("20000 packets were processed");
        EXPECT_NE(processed, std::string::npos) << statistics;
        if (c.outputToTerminal) {
            EXPECT_GT(processed, erased) << screen;
        } else {
            EXPECT_EQ(screen.substr(erased), Erase) << screen; // nothing after it
        }
    }
}

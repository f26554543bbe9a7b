// Detaching as a daemon: the invoking process ends at once with status 0, the
// daemon runs in a new session in "/" with its output appended to
// /var/log/nerlin (a temporary tree bound over /var/log in a private mount
// namespace), and its service keeps working after the forks.

#include "appthreads-support.hpp"
#include "output-sinks.hpp"
#include "test-support.hpp"

#include "application.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <thread>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using Nerlin::ApplicationTestPeer;
using Nerlin::NerlinApplication;
using NerlinTest::ChildReport;

namespace
{
std::string linkTarget(const std::string& path)
{
    char target[4096] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n < 0 ? std::string("error: ") + std::strerror(errno) : std::string(target, n);
}

std::string messageAfterPrefix(const std::string& message)
{
    const size_t cpp = message.find(".cpp:");
    if (cpp == std::string::npos)
        return message;
    const size_t blank = message.find(": ", cpp + 5);
    return blank == std::string::npos ? message : message.substr(blank + 2);
}

/// Replaces a path with a Unix socket, which open() refuses (ENXIO).
void bindSocketOver(const std::string& socketPath, const std::string& target)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("could not make a socket at " + socketPath);
    NerlinTest::bindMount(socketPath, target);
}

enum class Setting { Ordinary, ExistingLog, LogIsDirectory, NoNullDevice };

struct Case
{
    const char* title;
    Setting setting;
    const char* error; // empty: detaching succeeds
};

/// What one detaching attempt left behind.
struct Outcome
{
    int invokerStatus = -1;      // the process that called daemonize
    // The first child (the daemon's session leader) had ended and been
    // waited for by the invoking process when that one ended.
    bool sessionLeaderGone = false;
    int daemonStatus = -1;
    std::map<std::string, std::string> report;
    std::string log;
    std::string rawLog;
    std::string terminal;
    mode_t logMode = 0;
};

/// Becomes the reaper of orphaned descendants for its lifetime, so that the
/// daemon and its session leader are waited for by this test, not by init.
class SubreaperRAII
{
public:
    SubreaperRAII() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~SubreaperRAII() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

Outcome detach(const Case& c)
{
    Outcome outcome;
    NerlinTest::TempDir logDir, scratch;
    const std::string terminal = scratch.file("terminal");
    if (c.setting == Setting::ExistingLog)
        NerlinTest::writeFile(logDir.file("nerlin"), "line of an earlier run\n");
    if (c.setting == Setting::LogIsDirectory)
        NerlinTest::writeTreeFile(logDir.file("nerlin/.keep"), "");

    SubreaperRAII reaper;
    // The release signal goes through a socket, so that sending it to a
    // daemon that already died gives an error instead of SIGPIPE.
    int results[2], go[2];
    if (pipe(results) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, go) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t invoker = fork();
    if (invoker < 0)
        throw std::runtime_error("fork failed");
    if (invoker == 0) {
        close(results[0]);
        close(go[1]);
        ChildReport report(results[1]);
        try {
            NerlinTest::enterPrivateMountNamespace();
            NerlinTest::bindMount(logDir.path(), "/var/log");
            if (c.setting == Setting::NoNullDevice)
                bindSocketOver(scratch.file("null.sock"), "/dev/null");
            const int out = open(terminal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
                throw std::runtime_error("could not redirect to the terminal file");
            close(out);
        } catch (const std::exception& error) {
            report.set("setup", error.what());
            _exit(2);
        }

        // A report line of the assembly, still unflushed: it belongs to the
        // terminal only.
        std::cout << "listening on test\n";

        NerlinApplication app;
        // Work for the service: a posted handler and the armed signal wait.
        boost::asio::post(app.getService(), [] { std::cout << "handler ran" << std::endl; });
        ApplicationTestPeer::getSignals(app)->async_wait(
            [&app](const boost::system::error_code& error, int signal) {
                if (!error)
                    std::cout << "signal " << signal << std::endl;
                app.terminate();
            });
        const pid_t original = getpid();
        // The daemon keeps it.
        umask(027);
        try {
            app.daemonize();
        } catch (const Nerlin::Exception& error) {
            report.set("pid", std::to_string(getpid()));
            report.set("session", std::to_string(getsid(0)));
            report.set("error", messageAfterPrefix(error.what()));
            report.set("fd1", linkTarget("/proc/self/fd/1"));
            // As the entry point reports it.
            const std::string message = std::string("nerlin:") + error.what() + "\n";
            if (app.handOverStartFailure(message))
                std::cerr << message << std::flush;
            _exit(1);
        }
        // The daemon (grandchild) goes on here.
        report.set("pid", std::to_string(getpid()));
        report.set("original", std::to_string(original));
        report.set("session", std::to_string(getsid(0)));
        report.set("group", std::to_string(getpgrp()));
        char cwd[4096] = {};
        report.set("cwd", getcwd(cwd, sizeof(cwd)) ? cwd : "error");
        const mode_t mask = umask(022);
        umask(mask);
        report.set("umask", std::to_string(mask));
        report.set("fd0", linkTarget("/proc/self/fd/0"));
        report.set("fd1", linkTarget("/proc/self/fd/1"));
        report.set("fd2", linkTarget("/proc/self/fd/2"));
        report.set("fd0flags", std::to_string(fcntl(0, F_GETFL) & O_ACCMODE));
        report.set("fd1append", (fcntl(1, F_GETFL) & O_APPEND) ? "yes" : "no");
        report.set("fd2append", (fcntl(2, F_GETFL) & O_APPEND) ? "yes" : "no");
        // Until now the invoking process waits; reported twice, the second
        // does nothing.
        app.reportRunning();
        app.reportRunning();

        // Hold on until the test has seen the invoking process end.
        char byte;
        while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        std::cout << "standard output of the daemon" << std::endl;
        std::cerr << "standard error of the daemon" << std::endl;
        raise(SIGTERM);
        app.getService().run();
        std::cout << "service ended" << std::endl;
        report.set("done", "yes");
        _exit(0);
    }
    close(results[1]);
    close(go[0]);
    // The invoking process ends while the daemon is still waiting for us.
    outcome.invokerStatus = NerlinTest::waitChild(invoker, 30);
    // A daemon that failed to set up has ended already and reads nothing.
    (void)send(go[1], "x", 1, MSG_NOSIGNAL);
    close(go[1]);
    outcome.report = NerlinTest::parseReport(NerlinTest::readUntilEnd(results[0], 30));
    close(results[0]);
    if (outcome.report.count("pid")) {
        const pid_t leader = static_cast<pid_t>(std::stol(outcome.report["session"]));
        outcome.sessionLeaderGone = kill(leader, 0) != 0 && errno == ESRCH;
        outcome.daemonStatus =
            NerlinTest::waitChild(static_cast<pid_t>(std::stol(outcome.report["pid"])), 30);
    }
    outcome.rawLog = NerlinTest::readFile(logDir.file("nerlin"));
    outcome.log = NerlinTest::withoutLogPrefixes(outcome.rawLog);
    struct stat info{};
    if (stat(logDir.file("nerlin").c_str(), &info) == 0)
        outcome.logMode = info.st_mode & 07777;
    outcome.terminal = NerlinTest::readFile(terminal);
    return outcome;
}
} // namespace

TEST(DaemonTest, DetachesAndAppendsItsOutputToTheLogFile)
{
    NERLIN_REQUIRE_ROOT();
    const std::vector<Case> cases = {
        {"the log file is created", Setting::Ordinary, ""},
        {"an existing log file is appended to", Setting::ExistingLog, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const Outcome outcome = detach(c);
        auto report = outcome.report;
        ASSERT_EQ(report["setup"], "");
        EXPECT_EQ(report["error"], "");
        EXPECT_EQ(outcome.invokerStatus, 0);
        EXPECT_TRUE(outcome.sessionLeaderGone);
        EXPECT_EQ(outcome.daemonStatus, 0);
        EXPECT_EQ(report["done"], "yes");

        // A new session, whose leader was the first child: the daemon itself
        // is no session leader and so can never regain a terminal.
        EXPECT_NE(report["pid"], report["original"]);
        EXPECT_NE(report["session"], report["pid"]);
        EXPECT_NE(report["session"], report["original"]);
        EXPECT_EQ(report["group"], report["session"]);
        EXPECT_EQ(report["cwd"], "/");
        EXPECT_EQ(report["umask"], std::to_string(027));
        EXPECT_EQ(report["fd0"], "/dev/null");
        EXPECT_EQ(report["fd0flags"], std::to_string(O_RDONLY));
        EXPECT_EQ(report["fd1"], "/var/log/nerlin");
        EXPECT_EQ(report["fd2"], "/var/log/nerlin");
        EXPECT_EQ(report["fd1append"], "yes");
        EXPECT_EQ(report["fd2append"], "yes");

        // The line printed before detaching appears once, on the terminal;
        // everything after goes to the log, behind what it held.
        EXPECT_EQ(outcome.terminal, "listening on test\n");
        const std::string earlier =
            c.setting == Setting::ExistingLog ? "line of an earlier run\n" : "";
        // Each line of the daemon names its time and its pid.
        for (const std::string& line : NerlinTest::splitLines(outcome.rawLog)) {
            const NerlinTest::LogLine split = NerlinTest::splitLogLine(line);
            if (split.text != "line of an earlier run") {
                EXPECT_EQ(split.pid, report["pid"]) << line;
            }
        }
        EXPECT_EQ(outcome.log, earlier + "standard output of the daemon\n"
                                         "standard error of the daemon\n"
                                         "handler ran\n"
                                         "signal " +
                                   std::to_string(SIGTERM) +
                                   "\n"
                                   "service ended\n");
        // A log created by this daemon: 0644 under the umask it was started with.
        if (c.setting == Setting::Ordinary)
            EXPECT_EQ(outcome.logMode, 0640u);
        else
            EXPECT_EQ(outcome.logMode, 0644u);
    }
}

TEST(DaemonTest, AFailureToSetUpTheDescriptorsEndsTheInvokerWithIt)
{
    NERLIN_REQUIRE_ROOT();
    const std::vector<Case> cases = {
        {"the log file cannot be opened", Setting::LogIsDirectory,
         "Unable to open output file /var/log/nerlin: Is a directory"},
        {"/dev/null cannot be opened", Setting::NoNullDevice,
         "Unable to open /dev/null: No such device or address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const Outcome outcome = detach(c);
        auto report = outcome.report;
        ASSERT_EQ(report["setup"], "");
        EXPECT_EQ(outcome.invokerStatus, 1);
        EXPECT_EQ(report["error"], c.error);
        EXPECT_EQ(outcome.daemonStatus, 1);
        // The standard descriptors were kept; the invoking process prints
        // the message on the terminal the program was started from, once.
        EXPECT_NE(report["fd1"].find("/terminal"), std::string::npos) << report["fd1"];
        const std::string expected = "listening on test\nnerlin:src/nerlin-main/daemon.cpp:";
        EXPECT_EQ(outcome.terminal.compare(0, expected.size(), expected), 0) << outcome.terminal;
        const size_t at = outcome.terminal.find(c.error);
        EXPECT_NE(at, std::string::npos) << outcome.terminal;
        EXPECT_EQ(outcome.terminal.find(c.error, at + 1), std::string::npos) << outcome.terminal;
        EXPECT_EQ(outcome.terminal.substr(outcome.terminal.size() - 1), "\n");
    }
}

namespace
{
/// The running processes whose parent is the calling process, leaving out
/// session leaders (the daemon is none); ended children are waited for.
std::vector<pid_t> daemonsOfSelf()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<pid_t> children;
    const pid_t self = getpid();
    if (DIR* processes = opendir("/proc")) {
        while (dirent* entry = readdir(processes)) {
            const std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = NerlinTest::readFile("/proc/" + name + "/stat");
            // pid (comm) state ppid pgrp session ...: the command may hold
            // blanks and parentheses.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(close + 1));
            std::string state;
            long parent = 0, group = 0, session = 0;
            fields >> state >> parent >> group >> session;
            const long pid = std::stol(name);
            if (parent == self && state != "Z" && session != pid)
                children.push_back(static_cast<pid_t>(pid));
        }
        closedir(processes);
    }
    return children;
}
} // namespace

namespace
{
/// Kills, when the test ends, whatever still runs inside the test's own
/// network namespace: a daemon that a failing check left behind must not
/// outlive the test.
class NamespaceProcessesReaper
{
public:
    explicit NamespaceProcessesReaper(const NerlinTest::NetNs& ns) : m_Path("/run/netns/" + ns.name())
    {
    }
    ~NamespaceProcessesReaper()
    {
        struct stat target{};
        if (stat(m_Path.c_str(), &target) != 0)
            return;
        DIR* processes = opendir("/proc");
        if (!processes)
            return;
        while (dirent* entry = readdir(processes)) {
            const std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            struct stat net{};
            if (stat(("/proc/" + name + "/ns/net").c_str(), &net) == 0 &&
                net.st_ino == target.st_ino && net.st_dev == target.st_dev) {
                ADD_FAILURE() << "process " << name << " was left running in the namespace";
                kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
            }
        }
        closedir(processes);
    }

private:
    std::string m_Path;
};
} // namespace

TEST(DaemonTest, TheProgramDetachesAndEndsCleanlyOnSIGTERM)
{
    NERLIN_REQUIRE_ROOT();
    NerlinTest::NetNs ns("daemon");
    NerlinTest::makeVethPair(ns, "dmn0", "dmn1");
    NamespaceProcessesReaper reaper(ns);
    NerlinTest::TempDir logDir;
    NerlinTest::writeFile(logDir.file("nerlin"), "line of an earlier run\n");

    NerlinTest::ChildOutcome outcome = NerlinTest::runInPrivateMountChild([&](ChildReport& report) {
        // The daemon is orphaned by its session leader: become the one who
        // inherits (and waits for) it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        NerlinTest::bindMount(logDir.path(), "/var/log");
        const NerlinTest::RunResult started =
            NerlinTest::runNerlin({"--daemonize", "--interface", "dmn0", "--discard-packets",
                                   "--worker-threads", "3"},
                                  ns.name());
        report.set("status", std::to_string(started.status));
        report.set("out", started.out);
        report.set("err", started.err);
        // What the daemon had logged when the invoking process ended.
        report.set("logAtStart", NerlinTest::readDaemonLog("/var/log/nerlin"));
        std::vector<pid_t> daemons;
        for (int attempt = 0; attempt < 2000 && daemons.empty(); ++attempt) {
            daemons = daemonsOfSelf();
            if (daemons.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        report.set("daemons", std::to_string(daemons.size()));
        if (daemons.size() != 1) {
            for (pid_t daemon : daemons) {
                kill(daemon, SIGKILL);
                NerlinTest::waitChild(daemon, 10);
            }
            return;
        }
        // Running once its worker-thread line is in the log.
        for (int attempt = 0; attempt < 2000; ++attempt) {
            if (NerlinTest::readDaemonLog("/var/log/nerlin").find("worker threads: ") !=
                std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(daemons[0], SIGTERM);
        report.set("daemon", std::to_string(NerlinTest::waitChild(daemons[0], 60)));
    });
    auto report = outcome.report;
    ASSERT_EQ(outcome.status, 0) << report["setup"] << report["exception"];
    EXPECT_EQ(report["exception"], "");
    // The invoking shell gets status 0 right after the source line.
    EXPECT_EQ(report["status"], "0") << report["err"];
    EXPECT_EQ(report["out"].find("listening on dmn0"), 0u) << report["out"];
    EXPECT_EQ(report["out"].find("worker threads"), std::string::npos) << report["out"];
    EXPECT_EQ(report["err"], "");
    // It ended only once the daemon had set up its threads.
    EXPECT_NE(report["logAtStart"].find("worker threads: 3 on "), std::string::npos)
        << report["logAtStart"];
    ASSERT_EQ(report["daemons"], "1");
    EXPECT_EQ(report["daemon"], "0");

    const std::string log = NerlinTest::readDaemonLog(logDir.file("nerlin"));
    EXPECT_EQ(log.find("line of an earlier run\nworker threads: 3 on "), 0u) << log;
    EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
    for (const char* line : {" packets were captured by the application\n",
                             " packets were captured by the kernel\n",
                             " packets were dropped due to buffer overflow\n",
                             " ms execution time\n", " packets were processed\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

// A daemon that cannot start is reported by the invoking process: the
// daemon's own message on the invoking terminal and status 1, whether it
// failed on the log file, on its threads or on its capture; and no daemon is
// left behind.
TEST(DaemonTest, AFailedStartEndsTheInvokerWithTheDaemonsMessage)
{
    NERLIN_REQUIRE_ROOT();
    NerlinTest::NetNs ns("daemon");
    NamespaceProcessesReaper reaper(ns);
    enum class Log { Writable, ReadOnly, Directory };
    struct StartCase
    {
        const char* title;
        Log log;
        std::vector<std::string> options;
        std::string message;
    };
    const bool oneCPU = sysconf(_SC_NPROCESSORS_ONLN) < 2;
    const StartCase cases[] = {
        {"read-only log", Log::ReadOnly, {},
         "Unable to open output file /var/log/nerlin: Read-only file system"},
        {"log is a directory", Log::Directory, {},
         "Unable to open output file /var/log/nerlin: Is a directory"},
        {"interrupt steering without an interface", Log::Writable,
         {"--thread-pinning", "irq-different"},
         oneCPU ? "this option is not support on single CPU"
                : "you must specify a regular network interface"},
        {"unknown capture mode", Log::Writable, {"--capture-mode", "Sync"},
         "unknown capturing mode"},
        {"no worker thread", Log::Writable, {"--worker-threads", "0"},
         "you must specify at least one worker thread"},
        {"capture file on standard output", Log::Writable, {"-w", "-"},
         "a daemon cannot write the capture file to standard output"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.title);
        NerlinTest::TempDir logDir;
        if (c.log == Log::Directory)
            NerlinTest::writeTreeFile(logDir.file("nerlin/.keep"), "");
        NerlinTest::ChildOutcome outcome =
            NerlinTest::runInPrivateMountChild([&](ChildReport& report) {
                prctl(PR_SET_CHILD_SUBREAPER, 1);
                NerlinTest::bindMount(logDir.path(), "/var/log");
                if (c.log == Log::ReadOnly &&
                    mount(nullptr, "/var/log", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                          nullptr) != 0)
                    throw std::runtime_error("could not make /var/log read-only");
                std::vector<std::string> args = {"-H", "18101", "-D", "-d"};
                args.insert(args.end(), c.options.begin(), c.options.end());
                const NerlinTest::RunResult started = NerlinTest::runNerlin(args, ns.name());
                report.set("status", std::to_string(started.status));
                report.set("out", started.out);
                report.set("err", started.err);
                // A failed daemon ends by itself, soon.
                std::vector<pid_t> daemons = daemonsOfSelf();
                for (int attempt = 0; attempt < 2000 && !daemons.empty(); ++attempt) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    daemons = daemonsOfSelf();
                }
                report.set("daemons", std::to_string(daemons.size()));
                for (pid_t daemon : daemons) {
                    kill(daemon, SIGKILL);
                    NerlinTest::waitChild(daemon, 10);
                }
            });
        auto report = outcome.report;
        ASSERT_EQ(outcome.status, 0) << report["setup"] << report["exception"];
        EXPECT_EQ(report["status"], "1") << report["err"];
        // The message, once, as the entry point prints it.
        const std::string& err = report["err"];
        EXPECT_EQ(err.rfind("nerlin:src/nerlin-main/", 0), 0u) << err;
        const size_t at = err.find(c.message);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(c.message, at + 1), std::string::npos) << err;
        EXPECT_EQ(report["out"].find("worker threads"), std::string::npos) << report["out"];
        if (c.options.size() == 2 && c.options[0] == "-w") {
            EXPECT_EQ(report["out"], ""); // not even a capture file header
        }
        EXPECT_EQ(report["daemons"], "0");
    }
}

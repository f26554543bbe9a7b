// SIGHUP to a daemon reopens its log, as logrotate expects: once the log is
// renamed, what the daemon writes afterwards goes to a new /var/log/nerlin
// (a temporary tree bound over /var/log in a private mount namespace), and
// the run goes on. SIGUSR1's statistics mark where each line went.

#include "appthreads-support.hpp"
#include "cli-process.hpp"
#include "statistics-blocks.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using NerlinTest::ChildReport;

namespace
{
/// The nerlin processes whose parent is the calling process (the daemons
/// it inherited as the subreaper).
std::vector<pid_t> nerlinChildren()
{
    std::vector<pid_t> children;
    const pid_t self = getpid();
    if (DIR* processes = opendir("/proc")) {
        while (dirent* entry = readdir(processes)) {
            const std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = NerlinTest::readFile("/proc/" + name + "/stat");
            const size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos ||
                stat.substr(open + 1, close - open - 1) != "nerlin")
                continue;
            std::istringstream fields(stat.substr(close + 1));
            std::string state;
            long parent = 0;
            fields >> state >> parent;
            if (parent == self && state != "Z")
                children.push_back(static_cast<pid_t>(std::stol(name)));
        }
        closedir(processes);
    }
    return children;
}

/// The statistics blocks that the log at `path` holds now.
size_t blocksIn(const std::string& path)
{
    std::string stray;
    return NerlinTest::statisticsBlocks(NerlinTest::readDaemonLog(path), stray).size();
}

// Packets of the capture the daemon reads.
const size_t Count = 100;

/// A daemon reading a FIFO (half of a capture at first) with its log renamed
/// as logrotate does, and then SIGHUP; with `blocked`, a directory takes
/// the log's name, so that it cannot be opened again. What the child saw.
std::map<std::string, std::string> rotate(bool blocked)
{
    NerlinTest::TempDir logDir, dir;
    std::vector<NerlinTest::Packet> packets(Count);
    for (size_t i = 0; i < Count; ++i)
        packets[i].bytes = NerlinTest::makeFrame(i, 90);
    NerlinTest::writePcap(dir.file("whole.pcap"), packets);
    const std::string whole = NerlinTest::readFile(dir.file("whole.pcap"));
    const size_t cut = 24 + Count / 2 * (16 + 90);
    const std::string fifo = dir.file("in.fifo");
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return {{"setup", "mkfifo failed"}};

    NerlinTest::ChildOutcome outcome = NerlinTest::runInPrivateMountChild([&](ChildReport& report) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::signal(SIGPIPE, SIG_IGN);
        NerlinTest::bindMount(logDir.path(), "/var/log");
        // Held for reading and writing, the FIFO opens for the daemon at
        // once; it ends when this, its only writer, is closed.
        const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        if (input < 0 || !NerlinTest::writeAll(input, whole.substr(0, cut)))
            throw std::runtime_error("could not open or fill the FIFO");
        const NerlinTest::RunResult started =
            NerlinTest::runNerlin({"--daemonize", "-r", fifo, "--discard-packets"});
        report.set("status", std::to_string(started.status));
        report.set("err", started.err);
        std::vector<pid_t> daemons;
        NerlinTest::waitFor([&] { return !(daemons = nerlinChildren()).empty(); }, 10);
        report.set("daemons", std::to_string(daemons.size()));
        if (daemons.size() != 1) {
            for (pid_t daemon : daemons)
                kill(daemon, SIGKILL);
            return;
        }
        const pid_t daemon = daemons[0];
        const std::string log = "/var/log/nerlin", rotated = "/var/log/nerlin.1";
        // SIGUSR1 until `path` holds more statistics blocks than `before`.
        auto statisticsInto = [&](const std::string& path, size_t before) {
            return NerlinTest::waitFor(
                       [&] {
                           kill(daemon, SIGUSR1);
                           std::this_thread::sleep_for(std::chrono::milliseconds(10));
                           return blocksIn(path) > before;
                       },
                       30)
                       ? "yes"
                       : "no";
        };

        report.set("first", statisticsInto(log, 0));
        std::rename(log.c_str(), rotated.c_str());
        if (blocked)
            mkdir(log.c_str(), 0755);
        kill(daemon, SIGHUP);
        report.set("reopened", NerlinTest::waitFor(
                                   [&] {
                                       struct stat info;
                                       return blocked ? NerlinTest::readDaemonLog(rotated).find(
                                                            "warning") != std::string::npos
                                                      : stat(log.c_str(), &info) == 0;
                                   },
                                   30)
                                   ? "yes"
                                   : "no");
        const size_t before = blocksIn(rotated);
        report.set("second", statisticsInto(blocked ? rotated : log, blocked ? before : 0));
        report.set("rotatedUnchanged", blocksIn(rotated) == before ? "yes" : "no");
        NerlinTest::writeAll(input, whole.substr(cut));
        close(input);
        report.set("daemon", std::to_string(NerlinTest::waitChild(daemon, 60)));
        struct stat info;
        report.set("logIsDirectory", stat(log.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
                                         ? "yes"
                                         : "no");
        if (!blocked)
            report.set("log", NerlinTest::readDaemonLog(log));
        report.set("rotated", NerlinTest::readDaemonLog(rotated));
    });
    outcome.report["child"] = std::to_string(outcome.status);
    return outcome.report;
}
} // namespace

TEST(DaemonLog, SIGHUPReopensTheLogAndTheRunGoesOn)
{
    NERLIN_REQUIRE_ROOT();
    auto report = rotate(false);
    ASSERT_EQ(report["child"], "0") << report["setup"] << report["exception"];
    EXPECT_EQ(report["exception"], "");
    EXPECT_EQ(report["status"], "0") << report["err"];
    ASSERT_EQ(report["daemons"], "1");
    EXPECT_EQ(report["first"], "yes");
    EXPECT_EQ(report["reopened"], "yes");
    EXPECT_EQ(report["second"], "yes");
    EXPECT_EQ(report["rotatedUnchanged"], "yes");
    EXPECT_EQ(report["daemon"], "0") << report["log"];

    // The renamed log has what came before the SIGHUP: the worker-thread
    // line and SIGUSR1's statistics, no end of the run.
    const std::string& rotated = report["rotated"];
    EXPECT_EQ(rotated.find("worker threads: "), 0u) << rotated;
    std::string stray;
    const std::vector<NerlinTest::StatisticsBlock> early =
        NerlinTest::statisticsBlocks(rotated, stray);
    ASSERT_FALSE(early.empty()) << rotated;
    for (const NerlinTest::StatisticsBlock& block : early)
        EXPECT_LE(block.at("packets were captured by the application"), long(Count));
    EXPECT_EQ(rotated.find("\n\n"), std::string::npos) << rotated;

    // The new one has everything after it, from both standard output and
    // standard error: SIGUSR1's lines and the end of the run.
    const std::string& log = report["log"];
    stray.clear();
    const std::vector<NerlinTest::StatisticsBlock> late = NerlinTest::statisticsBlocks(log, stray);
    ASSERT_GE(late.size(), 2u) << log;
    EXPECT_EQ(late.back().at("packets were captured by the application"), long(Count)) << log;
    EXPECT_EQ(late.back().at("packets were processed"), long(Count)) << log;
    EXPECT_EQ(log.find("worker threads: "), std::string::npos) << log;
    EXPECT_NE(log.find("\n\n"), std::string::npos) << log; // the end's blank lines
    EXPECT_EQ(stray, "\n\n") << log;
}

// A log that cannot be opened again (a directory took its name): a warning
// in the old one, which stays in use to the end of the run.
TEST(DaemonLog, ALogThatCannotBeReopenedLeavesTheOldOneInUse)
{
    NERLIN_REQUIRE_ROOT();
    auto report = rotate(true);
    ASSERT_EQ(report["child"], "0") << report["setup"] << report["exception"];
    EXPECT_EQ(report["exception"], "");
    EXPECT_EQ(report["status"], "0") << report["err"];
    ASSERT_EQ(report["daemons"], "1");
    EXPECT_EQ(report["first"], "yes");
    EXPECT_EQ(report["reopened"], "yes");
    EXPECT_EQ(report["second"], "yes");
    EXPECT_EQ(report["daemon"], "0") << report["rotated"];
    EXPECT_EQ(report["logIsDirectory"], "yes");

    const std::string& rotated = report["rotated"];
    EXPECT_NE(rotated.find("nerlin: warning: could not reopen the log file /var/log/nerlin: "
                           "Is a directory\n"),
              std::string::npos)
        << rotated;
    std::string stray;
    const std::vector<NerlinTest::StatisticsBlock> blocks =
        NerlinTest::statisticsBlocks(rotated, stray);
    ASSERT_GE(blocks.size(), 3u) << rotated;
    EXPECT_EQ(blocks.back().at("packets were processed"), long(Count)) << rotated;
}

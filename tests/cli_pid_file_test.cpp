// --pid-file and a set-up that fails, as an operator meets them through the
// real program: a pid file onto a file of the run is refused before anything
// is opened, a pid file is held for the whole run (a second nerlin is
// refused, a stale file is taken over, only the run's own file is removed),
// -Z leaves no pid file behind silently, and a run whose set-up fails leaves
// every existing output byte for byte as it was.

#include "cli-process.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace NerlinTest;

namespace
{
bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

/// A nerlin reading a FIFO that the test holds open with nothing but a
/// file header in it: it runs, set up and waiting, until finish().
class WaitingNerlin
{
public:
    WaitingNerlin(const TempDir& dir, const std::vector<std::string>& args)
        : m_Fifo(dir.file("feed-" + std::to_string(++s_Count)))
    {
        mkfifo(m_Fifo.c_str(), 0600);
        std::vector<std::string> all = {"-r", m_Fifo};
        all.insert(all.end(), args.begin(), args.end());
        m_Process.reset(new NerlinProcess(all));
        // Open once the reader is there (bounded: it may have failed).
        EXPECT_TRUE(waitFor([&] {
            m_Fd = ::open(m_Fifo.c_str(), O_WRONLY | O_NONBLOCK);
            return m_Fd >= 0 || m_Process->ended();
        }))
            << m_Process->err();
        if (m_Fd < 0)
            return;
        const std::string header = dir.file("header-" + std::to_string(s_Count) + ".pcap");
        writePcap(header, {});
        const std::string bytes = readFile(header);
        unlink(header.c_str());
        EXPECT_EQ(write(m_Fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~WaitingNerlin()
    {
        finish();
        unlink(m_Fifo.c_str());
    }

    NerlinProcess& process() { return *m_Process; }
    /// Ends the input; the run then ends by itself.
    void finish()
    {
        if (m_Fd >= 0)
            close(m_Fd);
        m_Fd = -1;
    }

private:
    static int s_Count;
    std::string m_Fifo;
    std::unique_ptr<NerlinProcess> m_Process;
    int m_Fd = -1;
};
int WaitingNerlin::s_Count = 0;

/// Waits until `path` holds the id of `process` (written once it is
/// held); false when it does not in time.
bool namesProcess(const std::string& path, NerlinProcess& process)
{
    const std::string expected = std::to_string(process.pid()) + "\n";
    return waitFor([&] { return readFile(path) == expected || process.ended(); }) &&
           readFile(path) == expected;
}

class PidFileTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        m_Input = m_Dir.file("in.pcap");
        std::vector<Packet> packets;
        for (uint32_t i = 0; i < 40; ++i) {
            Packet packet;
            packet.seconds = 1700000000 + i;
            packet.bytes = makeFrame(i, 60 + i * 31);
            packets.push_back(packet);
        }
        writePcap(m_Input, packets);
    }

    TempDir m_Dir;
    std::string m_Input;
};
} // namespace

// A pid file that names a file of the run: the input, an output (also by
// another path), a file a rotation can create, the daemon log. Refused with
// status 1 before anything is opened: that file is as it was and no output
// is created. A pid file beside a rotation that cannot take its name runs.
TEST_F(PidFileTest, APidFileOntoAFileOfTheRunIsRefusedBeforeAnythingIsOpened)
{
    NERLIN_REQUIRE_ROOT();
    struct Case
    {
        const char* title;
        std::string pidName; // in the directory of the run
        std::vector<std::string> options;
        std::string refusal; // empty: the run goes on
    };
    const std::vector<Case> cases = {
        {"the input", "in.pcap", {"-w", "out.pcap"}, "the input file"},
        {"the capture file", "out.pcap", {"-w", "out.pcap"}, "the output file"},
        {"the capture file by another path", "sub/../out.pcap", {"-w", "out.pcap"},
         "the output file"},
        {"the text file", "out.txt", {"-o", "out.txt"}, "the output file"},
        {"a later file of a rotation by size", "out.pcap3", {"-w", "out.pcap", "-C", "2KB"},
         "a name of the files of out.pcap"},
        {"a file of a ring", "out.pcap07", {"-w", "out.pcap", "-C", "2KB", "-W", "20"},
         "a name of the files of out.pcap"},
        {"a file of a rotation by time", "out-1700000020.pcap",
         {"-w", "out-%s.pcap", "-G", "10"}, "a name of the files of out-%s.pcap"},
        {"a repeated name of a rotation by time", "out-1700000020.pcap.2",
         {"-w", "out-%s.pcap", "-G", "10"}, "a name of the files of out-%s.pcap"},
        {"the daemon log", "/var/log/nerlin", {"-w", "out.pcap"}, "the daemon log"},
        {"beside a rotation by size", "out.pcap.pid", {"-w", "out.pcap", "-C", "2KB"}, ""},
        {"beside a ring", "out.pcap7", {"-w", "out.pcap", "-C", "2KB", "-W", "20"}, ""},
        {"beside a rotation by time", "out-x.pcap", {"-w", "out-%s.pcap", "-G", "10"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TempDir dir;
        TempDir logDir;
        mkdir(dir.file("sub").c_str(), 0755);
        const std::string input = dir.file("in.pcap");
        writeFile(input, readFile(m_Input));
        const std::string pid = c.pidName[0] == '/' ? c.pidName : dir.file(c.pidName);
        // The file the pid file names, where it is not made by the run.
        const std::string kept = "an earlier file\n";
        if (c.pidName != "in.pcap" && c.pidName[0] != '/')
            writeFile(pid, kept);
        std::string command = "cd " + shellQuote(dir.path()) + " && " +
                              shellQuote(NERLIN_EXECUTABLE) + " -r in.pcap --pid-file " +
                              shellQuote(c.pidName);
        for (const std::string& option : c.options)
            command += " " + shellQuote(option);
        // The machine's own /var/log stays out of reach.
        writeFile(logDir.file("nerlin"), kept);
        const RunResult result = runShell(
            "timeout -k 5 60 unshare -m sh -c " +
            shellQuote("mount --bind " + shellQuote(logDir.path()) + " /var/log || exit 99; " +
                       command));
        if (c.refusal.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_FALSE(exists(pid)) << "the pid file is removed at the end";
            continue;
        }
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("could not write the pid file " + c.pidName + ": it is " +
                                  c.refusal),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(readFile(input), readFile(m_Input));
        EXPECT_EQ(readFile(logDir.file("nerlin")), kept);
        if (c.pidName != "in.pcap" && c.pidName[0] != '/') {
            EXPECT_EQ(readFile(pid), kept);
        }
        // Nothing opened for writing: no output of the run was created.
        char* resolved = realpath(pid.c_str(), nullptr);
        const std::string pidFile = resolved ? resolved : pid;
        free(resolved);
        for (const char* name : {"out.pcap", "out.txt", "out.pcap0", "out.pcap00"}) {
            if (dir.file(name) != pidFile) {
                EXPECT_FALSE(exists(dir.file(name))) << name;
            }
        }
    }
}

// Every step of the set-up that can fail after the outputs are opened: the
// run ends with status 1 and its message, and leaves an existing capture
// file (single or the first of a rotation) or text file byte for byte as it
// was, and no file where there was none.
TEST_F(PidFileTest, AFailingSetUpLeavesTheOutputsAsTheyWere)
{
    NERLIN_REQUIRE_ROOT();
    TempDir good;
    const std::string capture = good.file("good.pcap");
    ASSERT_EQ(runNerlin({"-r", m_Input, "-w", capture}).status, 0);
    const std::string text = good.file("good.txt");
    ASSERT_EQ(runNerlin({"-r", m_Input, "-o", text}).status, 0);
    ASSERT_GT(readFile(capture).size(), 1000u);
    // Also for the step that runs as nobody.
    for (const std::string& path : {good.path(), capture, text})
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << path;
    ASSERT_EQ(chmod(m_Dir.path().c_str(), 0755), 0);

    TempDir held;
    const std::string heldPid = held.file("held.pid");
    WaitingNerlin holder(held, {"-w", held.file("held.pcap"), "--pid-file", heldPid});
    ASSERT_TRUE(namesProcess(heldPid, holder.process())) << holder.process().err();

    struct Step
    {
        const char* title;
        std::vector<std::string> options;
        bool daemonLogFails;
        std::string message;
        std::string wrapper; // what starts nerlin
    };
    // A user's process limit of 1, set once the process is that user (its
    // own start is not refused then): no thread can be started. (Root's
    // threads are not limited.) LeakSanitizer needs a thread of its own.
    const std::string noThreads = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
                                  "setpriv --reuid 65534 --regid 65534 --clear-groups "
                                  "prlimit --nproc=1 ";
    const std::vector<Step> steps = {
        {"the pid file cannot be created", {"--pid-file", "/nonexistent/x.pid"}, false,
         "could not write the pid file /nonexistent/x.pid: No such file or directory", ""},
        {"the pid file is held by another nerlin", {"--pid-file", heldPid}, false,
         heldPid + " is held by nerlin " + std::to_string(holder.process().pid()), ""},
        {"the worker threads cannot be started",
         {"--worker-threads", "4", "--disable-memory-locking"}, false,
         "Resource temporarily unavailable", noThreads},
        {"the daemon log cannot be opened", {"-d"}, true,
         "Unable to open output file /var/log/nerlin: Is a directory", ""},
    };
    struct Output
    {
        const char* title;
        std::vector<std::string> options;
        std::string path; // the file to find as it was
    };
    const std::vector<Output> outputs = {
        {"a capture file", {"-w", capture}, capture},
        {"the first file of a rotation", {"-w", capture, "-C", "4KB"}, capture},
        {"a text file", {"-o", text}, text},
        {"a new capture file", {"-w", good.file("new.pcap")}, good.file("new.pcap")},
        {"a new rotation", {"-w", good.file("new.pcap"), "-C", "4KB", "-W", "3"},
         good.file("new.pcap0")},
    };
    for (const Step& step : steps) {
        for (const Output& output : outputs) {
            SCOPED_TRACE(std::string(step.title) + ", " + output.title);
            const bool existed = exists(output.path);
            const std::string before = existed ? readFile(output.path) : "";
            TempDir logDir;
            mkdir(logDir.file("nerlin").c_str(), 0755);
            std::string command =
                step.wrapper + shellQuote(NERLIN_EXECUTABLE) + " -r " + shellQuote(m_Input);
            for (const std::string& option : output.options)
                command += " " + shellQuote(option);
            for (const std::string& option : step.options)
                command += " " + shellQuote(option);
            // A directory where the log would be: the daemon cannot open it.
            const std::string log =
                step.daemonLogFails ? "mount --bind " + shellQuote(logDir.path()) + " /var/log"
                                    : "true";
            const RunResult result = runShell("timeout -k 5 60 unshare -m sh -c " +
                                              shellQuote(log + " || exit 99; " + command));
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_NE(result.err.find(step.message), std::string::npos) << result.err;
            if (existed)
                EXPECT_EQ(readFile(output.path), before);
            else
                EXPECT_FALSE(exists(output.path));
            // Only the files of the set-up before: no lock or rotated file left.
            std::vector<std::string> names;
            for (const std::string name : {".good.pcap.nerlin-lock", ".new.pcap.nerlin-lock",
                                            "good.pcap1", "new.pcap", "new.pcap1"})
                if (exists(good.file(name)) && good.file(name) != output.path)
                    names.push_back(name);
            EXPECT_EQ(names, std::vector<std::string>());
        }
    }
    holder.finish();
    EXPECT_EQ(holder.process().wait(30), 0) << holder.process().err();
}

// A pid file is held by its run: a second nerlin with the same file is
// refused with the first one's id before it touches an output; the first
// one's file still names it; a stale file (nobody holds it) is taken over;
// at the end the file is removed only if it still names the run.
TEST_F(PidFileTest, APidFileIsHeldForTheRunAndOnlyItsOwnIsRemoved)
{
    const std::string pid = m_Dir.file("nerlin.pid");
    const std::string existing = m_Dir.file("existing.pcap");
    writeFile(existing, readFile(m_Input));
    {
        WaitingNerlin first(m_Dir, {"-w", m_Dir.file("first.pcap"), "--pid-file", pid});
        ASSERT_TRUE(namesProcess(pid, first.process())) << first.process().err();
        const std::string named = readFile(pid);
        for (const std::string& output : {existing, m_Dir.file("second.pcap")}) {
            SCOPED_TRACE(output);
            const RunResult second =
                runNerlin({"-r", m_Input, "-w", output, "-C", "4KB", "--pid-file", pid});
            EXPECT_EQ(second.status, 1) << second.err;
            EXPECT_NE(second.err.find(pid + " is held by nerlin " +
                                      std::to_string(first.process().pid())),
                      std::string::npos)
                << second.err;
            EXPECT_EQ(readFile(pid), named);
        }
        EXPECT_EQ(readFile(existing), readFile(m_Input));
        EXPECT_FALSE(exists(m_Dir.file("second.pcap")));
        first.finish();
        EXPECT_EQ(first.process().wait(30), 0) << first.process().err();
        EXPECT_FALSE(exists(pid));
    }

    // Stale: left by a run that was killed, or naming a process long gone.
    writeFile(pid, "999999\n");
    {
        WaitingNerlin taker(m_Dir, {"-w", m_Dir.file("taker.pcap"), "--pid-file", pid});
        EXPECT_TRUE(namesProcess(pid, taker.process())) << taker.process().err();
        taker.finish();
        EXPECT_EQ(taker.process().wait(30), 0) << taker.process().err();
        EXPECT_FALSE(exists(pid));
    }

    // Replaced while the run goes on: the new file is not the run's.
    {
        WaitingNerlin replaced(m_Dir, {"-w", m_Dir.file("replaced.pcap"), "--pid-file", pid});
        ASSERT_TRUE(namesProcess(pid, replaced.process())) << replaced.process().err();
        ASSERT_EQ(rename(pid.c_str(), m_Dir.file("moved.pid").c_str()), 0);
        writeFile(pid, "12345\n");
        replaced.finish();
        EXPECT_EQ(replaced.process().wait(30), 0) << replaced.process().err();
        EXPECT_EQ(readFile(pid), "12345\n");
    }
}

// -Z: a pid file in a directory the user may write (with the sticky bit, as
// /tmp) is given to the user and removed at the end; in one the user may not
// write, the run warns at its start, and leaves the file empty at the end.
TEST_F(PidFileTest, WithZThePidFileIsRemovedByTheUserOrWarnedAbout)
{
    NERLIN_REQUIRE_ROOT();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string open = dir.file("open");
    const std::string closed = dir.file("closed");
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
    const std::string sample = std::string(NERLIN_SOURCE_DIR) + "/samples/mix.pcap";

    const std::string removable = open + "/nerlin.pid";
    const RunResult removed = runNerlin({"-r", sample, "--erspan", "-w", open + "/out.pcap",
                                         "-Z", "nobody", "--pid-file", removable});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.err.find("warning"), std::string::npos) << removed.err;
    EXPECT_FALSE(exists(removable));

    const std::string kept = closed + "/nerlin.pid";
    const RunResult left = runNerlin({"-r", sample, "--erspan", "-w", open + "/out.pcap", "-Z",
                                      "nobody", "--pid-file", kept});
    EXPECT_EQ(left.status, 0) << left.err;
    const std::string warning = "nerlin: warning: nobody may not remove the pid file " + kept +
                                " from " + closed + ": it will be left empty at the end of the run";
    EXPECT_EQ(left.err.find(warning), 0u) << left.err;
    ASSERT_TRUE(exists(kept));
    EXPECT_EQ(readFile(kept), "");
}

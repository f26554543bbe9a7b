// -Z USER through the real program, as root: the run drops to the user once
// its capture, sockets and outputs are open and goes on capturing without
// any privilege (what /proc/PID/status shows of every thread), the output
// created before the drop is still written, a daemon keeps writing its log,
// and a user that cannot be dropped to is refused before any output exists.
// Live traffic stays in network namespaces made here; an extra user comes
// from a password file bound over /etc/passwd in a private mount namespace.

#include "cli-process.hpp"
#include "load-traffic.hpp"
#include "encap-frames.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <thread>

using namespace NerlinTest;

namespace
{
const std::string NoCapabilities = "0000000000000000";

/// The fields of a /proc/PID[/task/TID]/status file, their values with
/// tabs turned into single blanks.
std::map<std::string, std::string> statusOf(const std::string& path)
{
    std::map<std::string, std::string> fields;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::istringstream words(line.substr(colon + 1));
        std::string value, word;
        while (words >> word)
            value += (value.empty() ? "" : " ") + word;
        fields[line.substr(0, colon)] = value;
    }
    return fields;
}

/// The status of every thread of a process.
std::vector<std::map<std::string, std::string>> threadStatuses(pid_t pid)
{
    std::vector<std::map<std::string, std::string>> statuses;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (!directory)
        return statuses;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.')
            statuses.push_back(statusOf(tasks + "/" + entry->d_name + "/status"));
    }
    closedir(directory);
    return statuses;
}

/// nerlin started through a shell command line that ends by exec'ing it
/// (ip netns exec, unshare, setpriv all exec), so that the child's pid is
/// nerlin's own; standard output and error into files.
class LaunchedNerlin
{
public:
    explicit LaunchedNerlin(const std::string& command)
    {
        m_Pid = fork();
        if (m_Pid < 0)
            throw std::runtime_error("fork failed");
        if (m_Pid == 0) {
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(m_Dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(m_Dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
                dup2(err, 2) < 0)
                _exit(126);
            restoreDefaultSignals();
            execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~LaunchedNerlin()
    {
        if (!m_Reaped) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    LaunchedNerlin(const LaunchedNerlin&) = delete;
    LaunchedNerlin& operator=(const LaunchedNerlin&) = delete;

    pid_t pid() const { return m_Pid; }
    std::string out() const { return readFile(m_Dir.file("out")); }
    std::string err() const { return readFile(m_Dir.file("err")); }
    bool ended()
    {
        int raw = 0;
        if (!m_Reaped && waitpid(m_Pid, &raw, WNOHANG) == m_Pid) {
            m_Reaped = true;
            m_Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return m_Reaped;
    }
    /// The exit status after at most `seconds`, -1 if it still runs.
    int wait(double seconds = 30)
    {
        waitFor([&] { return ended(); }, seconds);
        return m_Reaped ? m_Status : -1;
    }

private:
    TempDir m_Dir;
    pid_t m_Pid = -1;
    bool m_Reaped = false;
    int m_Status = -1;
};

/// Ends whatever still runs in the namespace when a test stops early.
class NetNsReaper
{
public:
    explicit NetNsReaper(const NetNs& ns) : m_Name(ns.name()) {}
    ~NetNsReaper() { runShell("ip netns pids " + shellQuote(m_Name) + " | xargs -r kill -9"); }

private:
    std::string m_Name;
};

/// Sends frames as they are onto one interface through a raw socket.
void sendRaw(const NetNs& ns, const std::string& device, const std::vector<FrameBytes>& frames)
{
    inNetNs(ns, [&] {
        const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
        ASSERT_TRUE(fd >= 0 && address.sll_ifindex != 0 &&
                    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            << std::strerror(errno);
        for (const FrameBytes& frame : frames)
            EXPECT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()))
                << std::strerror(errno);
        close(fd);
    });
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

/// A password and a group file: the machine's own plus the user nerlintest
/// (uid and gid 4242) in a supplementary group nerlinextra (4343).
struct ExtraUser
{
    ExtraUser()
    {
        writeFile(dir.file("passwd"), readFile("/etc/passwd") +
                                          "nerlintest:x:4242:4242::/nonexistent:/usr/sbin/nologin\n");
        writeFile(dir.file("group"),
                  readFile("/etc/group") + "nerlintest:x:4242:\nnerlinextra:x:4343:nerlintest\n");
    }
    /// The shell words that bind them over the machine's.
    std::string binds() const
    {
        return "mount --bind " + shellQuote(dir.file("passwd")) + " /etc/passwd && mount --bind " +
               shellQuote(dir.file("group")) + " /etc/group && ";
    }
    TempDir dir;
};

std::string nerlinCommand(const std::vector<std::string>& args)
{
    std::string command = shellQuote(NERLIN_EXECUTABLE);
    for (const std::string& arg : args)
        command += " " + shellQuote(arg);
    return command;
}

/// Expects every thread of `pid` to run as uid/gid with exactly `groups`
/// and no capability in any set.
void expectDropped(pid_t pid, const std::string& id, const std::string& groups)
{
    const auto statuses = threadStatuses(pid);
    ASSERT_GE(statuses.size(), 2u) << "the worker threads are missing";
    for (const auto& status : statuses) {
        SCOPED_TRACE("thread " + status.at("Pid"));
        EXPECT_EQ(status.at("Uid"), id + " " + id + " " + id + " " + id);
        EXPECT_EQ(status.at("Gid"), id + " " + id + " " + id + " " + id);
        EXPECT_EQ(status.at("Groups"), groups);
        for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"})
            EXPECT_EQ(status.at(set), NoCapabilities) << set;
    }
}

/// The uid that owns a file, -1 if it is not there.
long ownerOf(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_uid) : -1;
}
} // namespace

// A live capture and an HP ERM destination host on a privileged port go on
// after the drop: the frames sent once the user has changed reach the
// output that root created. Whatever the process was started with (other
// supplementary groups, secure bits that keep the capabilities across the
// change of user, ambient capabilities), nothing of it is left.
TEST(CliPrivilegesTest, CaptureGoesOnAsTheUserWithoutAnyPrivilege)
{
    NERLIN_REQUIRE_ROOT();
    enum class Input { Live, DestinationHost };
    struct Case
    {
        const char* title;
        Input input;
        std::string option;  // how the user is named
        bool extraUser;      // the user is nerlintest, from the bound password file
        std::string wrapper; // what starts nerlin (setpriv ...)
        std::string id;
        std::string groups;
    };
    const Case cases[] = {
        {"live capture, -Z nobody", Input::Live, "-Z", false, "", "65534", "65534"},
        {"live capture, started in other groups, a user with a supplementary group",
         Input::Live, "--relinquish-privileges", true, "setpriv --groups 4,24 ", "4242",
         "4242 4343"},
        {"live capture, capabilities kept across the change of user by the secure bits",
         Input::Live, "-Z", false,
         "setpriv --securebits +no_setuid_fixup --inh-caps +net_raw --ambient-caps +net_raw ",
         "65534", "65534"},
        {"HP ERM destination host on port 700, -Z nobody", Input::DestinationHost, "-Z", false,
         "setpriv --groups 4 ", "65534", "65534"},
    };
    const ExtraUser extra;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        NetNs ns("priv");
        NetNsReaper reaper(ns);
        makeVethPair(ns, "zp0", "zp1", "10.93.0.1/24", "10.93.0.2/24");
        TempDir work;
        chmod(work.path().c_str(), 0755);
        const std::string user = c.extraUser ? "nerlintest" : "nobody";
        const uint16_t port = 700;

        std::vector<std::string> args = {c.option, user, "--worker-threads", "3"};
        std::string output;
        if (c.input == Input::Live) {
            output = work.file("summaries.txt");
            args.insert(args.end(), {"-i", "zp1", "-o", output, "ether", "proto", "0x88b5"});
        } else {
            output = work.file("frames.pcap");
            args.insert(args.end(), {"-H", std::to_string(port), "-w", output});
        }
        LaunchedNerlin nerlin("ip netns exec " + shellQuote(ns.name()) + " unshare -m sh -c " +
                              shellQuote(extra.binds() + "exec " + c.wrapper + nerlinCommand(args)));
        // The worker-thread line follows the drop.
        ASSERT_TRUE(waitFor([&] {
            return nerlin.out().find("worker threads:") != std::string::npos || nerlin.ended();
        })) << nerlin.err();
        ASSERT_FALSE(nerlin.ended()) << nerlin.out() << nerlin.err();
        expectDropped(nerlin.pid(), c.id, c.groups);
#ifndef __SANITIZE_ADDRESS__
        // The ring was locked in memory while that took no more than root
        // (as the user, the default limit is far below its 100 MB).
        // AddressSanitizer turns mlock into a no-op.
        EXPECT_NE(statusOf("/proc/" + std::to_string(nerlin.pid()) + "/status")["VmLck"], "0 kB");
#endif
        // Created as root before the drop.
        EXPECT_EQ(ownerOf(output), 0);

        const size_t count = 25;
        if (c.input == Input::Live) {
            std::vector<FrameBytes> frames;
            for (size_t i = 0; i < count; ++i)
                frames.push_back(makeFrame(i, 80, 0x88B5));
            sendRaw(ns, "zp0", frames);
            const std::string summary = "02:00:00:00:00:01 -> 02:00:00:00:00:02";
            EXPECT_TRUE(waitFor([&] { return countOf(readFile(output), summary) >= count; }))
                << readFile(output);
            kill(nerlin.pid(), SIGINT);
            ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
            EXPECT_EQ(countOf(readFile(output), summary), count) << readFile(output);
        } else {
            std::vector<FrameBytes> payloads, frames;
            for (size_t i = 0; i < count; ++i) {
                const FrameBytes inner = makeFrame(i, 64 + i * 13);
                payloads.push_back(buildHPERMPayload(400, 3, inner));
                frames.push_back(insertTag(inner, 3, 400));
            }
            sendLoopbackDatagrams(ns, port, payloads);
            ASSERT_TRUE(waitFor([&] { return udpReceiveQueue(ns, port) == 0; }));
            kill(nerlin.pid(), SIGINT);
            ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
            const std::vector<Packet> written = readPcap(output);
            ASSERT_EQ(written.size(), frames.size());
            for (size_t i = 0; i < frames.size(); ++i)
                EXPECT_TRUE(written[i].bytes == frames[i]) << "frame " << i;
        }
        EXPECT_EQ(statistic(nerlin.out(), "packets were captured by the application"),
                  static_cast<long>(count))
            << nerlin.out();
        EXPECT_EQ(statistic(nerlin.out(), "packets were processed"), static_cast<long>(count))
            << nerlin.out();
        EXPECT_EQ(nerlin.err(), "");
    }
}

// A daemon drops after detaching: it runs as nobody without capabilities
// and still appends to the log that root opened in /var/log (a temporary
// tree bound over it in the daemon's own mount namespace), up to the
// statistics after SIGTERM.
TEST(CliPrivilegesTest, ADaemonDropsAfterDetachingAndKeepsWritingItsLog)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("privd");
    NetNsReaper reaper(ns);
    makeVethPair(ns, "zd0", "zd1", "10.94.0.1/24", "10.94.0.2/24");
    TempDir logDir;
    const std::string log = logDir.file("nerlin");

    const RunResult started = runShell(
        "timeout -k 5 60 ip netns exec " + shellQuote(ns.name()) + " unshare -m sh -c " +
        shellQuote("mount --bind " + shellQuote(logDir.path()) + " /var/log && " +
                   nerlinCommand({"-d", "-Z", "nobody", "-i", "zd1", "--worker-threads", "2",
                                  "ether", "proto", "0x88b5"}) +
                   " </dev/null"));
    ASSERT_EQ(started.status, 0) << started.err;
    // The summaries go to standard output: the source line to standard error.
    EXPECT_EQ(started.err, "listening on zd1 (EN10MB), capture size 262144 bytes\n");
    EXPECT_EQ(started.out, "");

    const pid_t daemon = onlyProcessIn(ns);
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(waitFor([&] { return readDaemonLog(log).find("worker threads:") != std::string::npos; }))
        << readDaemonLog(log);
    expectDropped(daemon, "65534", "65534");
    EXPECT_EQ(ownerOf(log), 0);

    std::vector<FrameBytes> frames;
    for (size_t i = 0; i < 5; ++i)
        frames.push_back(makeFrame(i, 80, 0x88B5));
    sendRaw(ns, "zd0", frames);
    const std::string summary = "02:00:00:00:00:01 -> 02:00:00:00:00:02";
    ASSERT_TRUE(waitFor([&] { return countOf(readDaemonLog(log), summary) >= 5; })) << readDaemonLog(log);

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] {
        const std::string stat = readFile("/proc/" + std::to_string(daemon) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    })) << readDaemonLog(log);
    const std::string content = readDaemonLog(log);
    EXPECT_EQ(countOf(content, summary), 5u) << content;
    EXPECT_EQ(statistic(content, "packets were captured by the application"), 5) << content;
    EXPECT_EQ(statistic(content, "packets were processed"), 5) << content;
}

// A user that cannot be dropped to ends the run with status 1 before any
// output is created: no new file, an existing one untouched; with -d the
// invoking process reports it and no daemon is left.
TEST(CliPrivilegesTest, AUserThatCannotBeDroppedToIsRefusedBeforeAnyOutputExists)
{
    NERLIN_REQUIRE_ROOT();
    TempDir work;
    chmod(work.path().c_str(), 0755);
    const std::string input = work.file("in.pcap");
    writePcap(input, {Packet{1, 0, 0, makeFrame(0, 60)}, Packet{2, 0, 0, makeFrame(1, 60)}});

    struct Case
    {
        const char* title;
        std::string wrapper;
        std::vector<std::string> options;
        std::string message;
    };
    const Case cases[] = {
        {"unknown user", "", {"-Z", "nerlin-no-such-user"},
         "unknown user nerlin-no-such-user for -Z: no such user"},
        {"unknown user in daemon mode", "", {"-d", "-Z", "nerlin-no-such-user"},
         "unknown user nerlin-no-such-user for -Z: no such user"},
        {"a user of uid 0", "", {"--relinquish-privileges=root"},
         "user root for -Z has uid 0 and would keep every privilege: name an unprivileged user"},
        {"no privilege to change the user", "setpriv --bounding-set -setuid,-setgid ",
         {"-Z", "nobody"},
         "cannot drop privileges to nobody: the process may not change its user and groups "
         "(it lacks CAP_SETUID or CAP_SETGID)"},
        {"not root", "setpriv --reuid 65534 --regid 65534 --clear-groups ", {"-Z", "nobody"},
         "cannot drop privileges to nobody: the process may not change its user and groups "
         "(it lacks CAP_SETUID or CAP_SETGID)"},
        {"the interrupt steered", "", {"-Z", "nobody", "--thread-pinning", "irq-different", "-i", "lo"},
         "--thread-pinning irq-different cannot be combined with -Z: the interrupt's CPUs could "
         "not be restored without privileges"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        for (const bool existing : {false, true}) {
            const std::string output = work.file("out.pcap");
            unlink(output.c_str());
            if (existing)
                writeFile(output, "an earlier capture");
            std::vector<std::string> args = {"-r", input, "-w", output};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const RunResult run = runShell("cd / && timeout -k 5 60 " + c.wrapper +
                                           nerlinCommand(args) + " </dev/null");
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(run.err.rfind("nerlin:src/nerlin-main/", 0), 0u) << run.err;
            EXPECT_NE(run.err.find(c.message + "\n"), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
            if (existing) {
                EXPECT_EQ(readFile(output), "an earlier capture");
            } else {
                EXPECT_EQ(access(output.c_str(), F_OK), -1) << "the output was created";
            }
        }
    }
}

// What the service unit gives nerlin, short of its sandbox: an unprivileged
// user, no supplementary group, only CAP_NET_RAW, CAP_NET_ADMIN,
// CAP_IPC_LOCK and CAP_SYS_NICE as ambient capabilities and in the bounding
// set. That is enough for a live capture whose ring is locked in memory,
// written to a file in the user's own directory, and for a TAP device.
TEST(CliPrivilegesTest, TheServiceUnitsCapabilitiesAreEnoughForACaptureAndATapDevice)
{
    NERLIN_REQUIRE_ROOT();
    const std::string caps = "+net_raw,+net_admin,+ipc_lock,+sys_nice";
    const std::string asTheUnit = "setpriv --reuid 65534 --regid 65534 --clear-groups --inh-caps " +
                                  caps + " --ambient-caps " + caps + " --bounding-set -all," +
                                  caps + " ";
    struct Case
    {
        const char* title;
        std::vector<std::string> output;
    };
    const Case cases[] = {{"summaries in a file", {"-o", "summaries.txt"}},
                          {"a TAP device", {"-t", "zunit0"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        NetNs ns("privunit");
        NetNsReaper reaper(ns);
        makeVethPair(ns, "zu0", "zu1", "10.95.0.1/24", "10.95.0.2/24");
        TempDir work;
        ASSERT_EQ(chown(work.path().c_str(), 65534, 65534), 0) << std::strerror(errno);

        std::vector<std::string> args = {"-i", "zu1", "--worker-threads", "2"};
        args.insert(args.end(), c.output.begin(), c.output.end());
        args.insert(args.end(), {"ether", "proto", "0x88b5"});
        // A host's udev gives /dev/net/tun mode 0666, which a container may
        // not: a node of that mode is bound over it in a private mount
        // namespace.
        TempDir device;
        const std::string tun = device.file("tun");
        LaunchedNerlin nerlin(
            "ip netns exec " + shellQuote(ns.name()) + " unshare -m sh -c " +
            shellQuote("mknod " + shellQuote(tun) + " c 10 200 && chmod 666 " + shellQuote(tun) +
                       " && mount --bind " + shellQuote(tun) + " /dev/net/tun && cd " +
                       shellQuote(work.path()) + " && exec " + asTheUnit + nerlinCommand(args)));
        ASSERT_TRUE(waitFor([&] {
            return nerlin.out().find("worker threads:") != std::string::npos || nerlin.ended();
        })) << nerlin.err();
        ASSERT_FALSE(nerlin.ended()) << nerlin.out() << nerlin.err();
        const auto status = statusOf("/proc/" + std::to_string(nerlin.pid()) + "/status");
        EXPECT_EQ(status.at("Uid"), "65534 65534 65534 65534");
        EXPECT_EQ(status.at("CapEff"), "0000000000807000"); // the four, nothing else
#ifndef __SANITIZE_ADDRESS__
        EXPECT_NE(status.at("VmLck"), "0 kB");
#endif

        std::vector<FrameBytes> frames;
        for (size_t i = 0; i < 10; ++i)
            frames.push_back(makeFrame(i, 80, 0x88B5));
        if (c.output[0] == "-o") {
            const std::string output = work.file(c.output[1]);
            EXPECT_EQ(ownerOf(output), 65534);
            sendRaw(ns, "zu0", frames);
            const std::string summary = "02:00:00:00:00:01 -> 02:00:00:00:00:02";
            EXPECT_TRUE(waitFor([&] { return countOf(readFile(output), summary) >= 10; }))
                << readFile(output);
        } else {
            EXPECT_EQ(ns.exec("ip link show zunit0 | grep -c UP", false).out, "1\n");
            sendRaw(ns, "zu0", frames);
            // What nerlin writes into the device, the kernel receives on it.
            EXPECT_TRUE(waitFor([&] {
                const std::string received =
                    ns.exec("cat /sys/class/net/zunit0/statistics/rx_packets", false).out;
                return !received.empty() && std::stol(received) >= 10;
            }));
        }
        kill(nerlin.pid(), SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
        EXPECT_EQ(statistic(nerlin.out(), "packets were processed"), 10) << nerlin.out();
        EXPECT_EQ(nerlin.err(), "");
    }
}

// A capture file opened after the drop, the next one of a rotation, is
// created as the user: only the first was opened while the run was root.
TEST(CliPrivilegesTest, RotatedFilesAreCreatedAsTheUser)
{
    NERLIN_REQUIRE_ROOT();
    TempDir work;
    ASSERT_EQ(chown(work.path().c_str(), 65534, 65534), 0);
    const std::string output = work.file("mirror.pcap");
    const RunResult result =
        runNerlin({"-r", std::string(NERLIN_SOURCE_DIR) + "/samples/mix.pcap", "--erspan",
                   "--hp-erm", "7932", "-w", output, "-C", "8KB", "-Z", "nobody"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ownerOf(output), 0);
    for (const char* next : {"1", "2"})
        EXPECT_EQ(ownerOf(output + next), 65534) << next;
    size_t packets = 0;
    packets += readPcap(output).size();
    for (int i = 1; ownerOf(output + std::to_string(i)) >= 0; ++i)
        packets += readPcap(output + std::to_string(i)).size();
    EXPECT_EQ(packets, 48u);
}

// -Z with -C or -G: the files after the first (with -G all of them) and the
// --post-rotate command are created and run as the user. A run that the user
// could not carry on is refused at the start, naming the user and the
// directory or the program, and leaves an existing capture as it was; one
// the user can carry on (the user's directory, a directory of a
// supplementary group) writes every packet, the files after the drop owned
// by the user.
TEST(CliPrivilegesTest, ARotationTheUserCouldNotGoOnWithIsRefusedAtTheStart)
{
    NERLIN_REQUIRE_ROOT();
    TempDir work;
    chmod(work.path().c_str(), 0755);
    const std::string input = work.file("in.pcap");
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 40; ++i)
        packets.push_back(Packet{1700000000 + i, 0, 0, makeFrame(i, 400)});
    writePcap(input, packets);
    const std::string rootOnly = work.file("root-only.sh");
    writeFile(rootOnly, "#!/bin/sh\n");
    chmod(rootOnly.c_str(), 0700);
    const ExtraUser extra;

    struct Case
    {
        const char* title;
        std::string user;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::vector<std::string> options;
        std::string refused; // after "user USER of -Z cannot "; empty: the run goes on
    };
    const Case cases[] = {
        {"-C into a directory only root may write", "nobody", 0, 0, 0755, {"-C", "8KB"},
         "create files in DIR, where the rotation creates its next files: Permission denied"},
        {"-G into it", "nobody", 0, 0, 0755, {"-G", "10"},
         "create files in DIR, where the rotation creates its next files: Permission denied"},
        {"a --post-rotate only root may run", "nobody", 65534, 65534, 0755,
         {"-C", "8KB", "--post-rotate", rootOnly}, "run " + rootOnly + ": Permission denied"},
        {"-G into the user's directory", "nobody", 65534, 65534, 0700, {"-G", "10"}, ""},
        {"-C into a directory of a supplementary group", "nerlintest", 0, 4343, 0770,
         {"-C", "8KB", "--post-rotate", "true"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TempDir parent;
        chmod(parent.path().c_str(), 0755);
        const std::string dir = parent.file("out");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        const std::string output = dir + "/m.pcap";
        writeFile(output, "an earlier capture");
        const bool interval = c.options[0] == "-G";
        std::vector<std::string> args = {"-r", input, "-w", interval ? dir + "/g-%s.pcap" : output,
                                         "-Z", c.user};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult run = runShell("cd / && timeout -k 5 60 unshare -m sh -c " +
                                       shellQuote(extra.binds() + "exec " + nerlinCommand(args)) +
                                       " </dev/null");
        if (!c.refused.empty()) {
            std::string message = "user " + c.user + " of -Z cannot " + c.refused + "\n";
            const size_t at = message.find("DIR");
            if (at != std::string::npos)
                message.replace(at, 3, dir);
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(run.err.rfind("nerlin:src/nerlin-main/", 0), 0u) << run.err;
            EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
            EXPECT_EQ(readFile(output), "an earlier capture");
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // The first file is opened before the drop, as root; with -G it is
        // named after the time of the start.
        const long uid = c.user == "nobody" ? 65534 : 4242;
        size_t total = 0, files = 0, rootFiles = 0;
        DIR* listing = opendir(dir.c_str());
        ASSERT_NE(listing, nullptr);
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || (interval && name == "m.pcap"))
                continue;
            SCOPED_TRACE(name);
            ++files;
            total += readPcap(dir + "/" + name).size();
            const long owner = ownerOf(dir + "/" + name);
            if (owner == 0)
                ++rootFiles;
            else
                EXPECT_EQ(owner, uid);
        }
        closedir(listing);
        EXPECT_EQ(rootFiles, 1u);
        EXPECT_GT(files, 2u);
        EXPECT_EQ(total, packets.size());
        if (interval) {
            EXPECT_EQ(readFile(output), "an earlier capture");
        } else {
            EXPECT_EQ(ownerOf(output), 0);
        }
    }
}

// Worker-thread count, CPU pinning read back from the threads themselves, and
// the interface interrupt's affinity steered through a fake /proc/irq tree in
// a private mount namespace.

#include "appthreads-support.hpp"
#include "test-support.hpp"

#include "application.hpp"
#include "run-options.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace po = boost::program_options;
using Nerlin::NerlinApplication;
using NerlinTest::ChildOutcome;
using NerlinTest::ChildReport;

namespace
{
// Checks how the application creates and pins worker threads, and how it steers an interrupt's
// affinity and puts it back. Command-line words go through parse() and parseRunOptions() into
// spawnWorkerThreads(), and the tests then ask the kernel for the resulting CPU sets instead of
// relying on what the application says. SpawnFixture keeps the service busy so that workers stay
// alive while they are examined, and it must stop and join them before its members go. Tests that
// replace /proc/irq work in a child with private mounts, which passes strings back through a
// ChildReport for the parent to compare. The last tests run whole captures and follow a worker's
// failure to the caller, the exit status and the error output.
size_t onlineCPUs()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

/// The CPUs a thread may run on, as a list such as "0,3".
std::string cpusOf(pthread_t thread)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The pthread calls return the error number directly instead of setting errno. The text
    // "error" can't equal a CPU list, so a failed readback fails the comparison that uses it.
    if (pthread_getaffinity_np(thread, sizeof(set), &set) != 0)
        return "error";
    std::ostringstream out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        // The comma depends on whether anything has been written yet: CPUs 0 and 3 give "0", then
        // ",3". An empty set gives an empty string.
        if (CPU_ISSET(cpu, &set))
            out << (out.tellp() > 0 ? "," : "") << cpu;
    }
    return out.str();
}

// The one-CPU form of what cpusOf() returns, so expected and actual placements compare as plain
// strings.
std::string cpuList(size_t cpu)
{
    return std::to_string(cpu);
}

// Builds the variables map from the application's own option description, so the tests use the
// same option names and defaults as a command line would. Unknown or malformed options throw from
// here, before any thread work starts.
po::variables_map parse(const NerlinApplication& app, const std::vector<std::string>& args)
{
    // The parser skips the first element as the program's name, so without this entry the first
    // real option would be lost.
    std::vector<const char*> argv{"nerlin"};
    // The pointers refer to the strings in args, which must stay unchanged until parsing is done.
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    po::variables_map map;
    po::store(po::parse_command_line(static_cast<int>(argv.size()), argv.data(),
                                     app.getDescription()),
              map);
    po::notify(map);
    return map;
}

// Strips the source position so that tests can compare a message without depending on a line
// number. Text without such a prefix comes back unchanged.
std::string messageAfterPrefix(const std::string& message)
{
    // "src/...cpp:LINE: text" -> "text"
    const size_t cpp = message.find(".cpp:");
    if (cpp == std::string::npos)
        return message;
    // The search starts after the five characters of ".cpp:", at the line number. For
    // "src/a/b.cpp:12: text", ".cpp:" is at 7, the search starts at 12 and finds ": " at 14, and
    // the text from 16 on is returned.
    const size_t blank = message.find(": ", cpp + 5);
    return blank == std::string::npos ? message : message.substr(blank + 2);
}

/// An application whose service has work (as after the signal wait is armed
/// in a real run), so workers keep running until the test lets them go.
class SpawnFixture
{
public:
    SpawnFixture()
    {
        // spawn() may pin the calling thread, which is the test's own thread, so its CPU set is
        // kept here for the destructor to put back.
        pthread_getaffinity_np(pthread_self(), sizeof(m_MainAffinity), &m_MainAffinity);
        // Without outstanding work, io_context::run() returns at once and the workers could end
        // before a test reads their affinity.
        m_Work.emplace(boost::asio::make_work_guard(m_App.getService()));
    }
    ~SpawnFixture()
    {
        // The workers must be joined before the members are destroyed: destroying a std::thread
        // that is still joinable terminates the process.
        finish();
        // Undoes the pinning of the main thread, so a later case starts from the original CPU set
        // and new threads don't inherit a narrowed one.
        pthread_setaffinity_np(pthread_self(), sizeof(m_MainAffinity), &m_MainAffinity);
    }

    // Parses the arguments and creates the workers without running the service on the calling
    // thread. Exceptions from option checks reach the caller, and the destructor still cleans up
    // afterwards.
    void spawn(const std::vector<std::string>& args)
    {
        po::variables_map map = parse(m_App, args);
        m_App.spawnWorkerThreads(Nerlin::parseRunOptions(map), m_CPUSets, m_Threads);
    }
    /// Lets the workers go and joins them.
    void finish()
    {
        // Dropping the guard alone would let run() return once the queue is empty; stop() also
        // ends it with handlers still queued. The joins must follow both, or they would wait for
        // workers that have no reason to return.
        m_Work.reset();
        m_App.getService().stop();
        // The joinable() test lets finish() run twice, as happens when a test calls it and the
        // destructor calls it again.
        for (std::thread& thread : m_Threads)
            if (thread.joinable())
                thread.join();
    }

    // Declared before the work guard, so it is destroyed after it: the guard refers to this
    // application's service.
    NerlinApplication m_App;
    std::vector<cpu_set_t> m_CPUSets;
    Nerlin::ThreadGroup m_Threads;
    cpu_set_t m_MainAffinity;
    // Optional so that finish() can release the guard while the fixture itself lives on.
    boost::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        m_Work;
};

// The fixture is a base class, so its constructor records the main thread's CPUs before the test
// body runs. Tests may use this instance directly or create further SpawnFixture objects for
// separate runs.
class ThreadsTest : public ::testing::Test, public SpawnFixture
{
protected:
    // Formats the CPU set saved at construction in the way cpusOf() does, so the two can be
    // compared even after the main thread has been pinned.
    std::string originalCPUs()
    {
        std::ostringstream out;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &m_MainAffinity))
                out << (out.tellp() > 0 ? "," : "") << cpu;
        return out.str();
    }
};
} // namespace

// One row of the placement table. The expected CPUs are functions of the number of online CPUs,
// because that number differs between machines.
struct PlacementCase
{
    const char* title;
    std::string pinning;
    size_t threads;
    // CPU list expected for the main thread and for worker k (1-based).
    std::function<std::string(size_t n)> mainCPUs;
    // May be null when the row has one thread, since the loop over workers then has no turn and
    // never calls it.
    std::function<std::string(size_t n, size_t k)> workerCPUs;
};

TEST_F(ThreadsTest, PinningPlacesEveryThreadAsTheModeSays)
{
    // With four CPUs, "different" starts six threads: the main thread is on CPU 0 and workers 1 to
    // 5 are on 1, 2, 3, 0 and 1. The two threads beyond the CPU count are there to show the wrap.
    const size_t n = onlineCPUs();
    const std::string original = originalCPUs();
    // "3abc" pins to CPU 3 where there is one; elsewhere the highest CPU
    // followed by letters shows the same reading of the number.
    const size_t letteredCPU = n >= 4 ? 3 : n - 1;
    const std::vector<PlacementCase> cases = {
        {"different wraps round the CPUs", "different", n + 2,
         [](size_t) { return cpuList(0); },
         [](size_t n, size_t k) { return cpuList(k % n); }},
        {"a CPU number puts all threads on it", std::to_string(n - 1), 4,
         [](size_t n) { return cpuList(n - 1); },
         [](size_t n, size_t) { return cpuList(n - 1); }},
        {"a number followed by letters", std::to_string(letteredCPU) + "abc", 3,
         [letteredCPU](size_t) { return cpuList(letteredCPU); },
         [letteredCPU](size_t, size_t) { return cpuList(letteredCPU); }},
        {"leading blanks before the number", " " + std::to_string(n - 1), 2,
         [](size_t n) { return cpuList(n - 1); },
         [](size_t n, size_t) { return cpuList(n - 1); }},
        {"disable leaves the scheduler's choice", "disable", 3,
         [original](size_t) { return original; },
         [original](size_t, size_t) { return original; }},
        {"a single thread creates no worker", "different", 1,
         [](size_t) { return cpuList(0); }, nullptr},
    };

    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.title);
        // A new application for each row. Its destructor restores the main thread's CPUs, so the
        // pinning of one row can't show up in the next, which matters for the row that expects the
        // original set.
        SpawnFixture run;
        // Writing the capture to standard output keeps the thread-count line from being printed,
        // as a later test checks.
        ASSERT_NO_THROW(run.spawn({"--thread-pinning", c.pinning, "--worker-threads",
                                   std::to_string(c.threads), "--write-binary", "-"}));
        // The main thread counts as one of the requested threads, so one fewer is created. The
        // assertion also protects the indexing in the loop below.
        ASSERT_EQ(run.m_Threads.size(), c.threads - 1);
        EXPECT_EQ(cpusOf(pthread_self()), c.mainCPUs(n));
        for (size_t k = 1; k < c.threads; ++k)
            EXPECT_EQ(cpusOf(run.m_Threads[k - 1].native_handle()), c.workerCPUs(n, k))
                << "worker " << k;
        // One set per online CPU, set i holding CPU i only.
        ASSERT_EQ(run.m_CPUSets.size(), n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(CPU_COUNT(&run.m_CPUSets[i]), 1);
            EXPECT_TRUE(CPU_ISSET(i, &run.m_CPUSets[i]));
        }
    }
}

TEST_F(ThreadsTest, RejectedSettingsCreateNoThreadAndLeaveTheMainThreadAlone)
{
    // CPU numbers run from 0 to n - 1, so n is the first one that must be refused. With four CPUs
    // the table tries 4 and 11.
    const size_t n = onlineCPUs();
    const std::string original = originalCPUs();
    struct Case
    {
        std::vector<std::string> args;
        const char* message;
    };
    // Refusals fall into separate messages: text that doesn't begin with a number is an unknown
    // mode, while a number of any length is a CPU that doesn't exist. For "irq-different" the
    // single-CPU check comes before the check for an interface, so the expected text depends on n.
    const std::vector<Case> cases = {
        {{"--worker-threads", "0"}, "you must specify at least one worker thread"},
        {{"--thread-pinning", "same"}, "unknown type of thread pinning"},
        {{"--thread-pinning", "cpu3"}, "unknown type of thread pinning"},
        {{"--thread-pinning", std::to_string(n)}, "there is no such CPU available on this system"},
        {{"--thread-pinning", std::to_string(n + 7)},
         "there is no such CPU available on this system"},
        // Too large for any number type: still a CPU that is not there.
        {{"--thread-pinning", "99999999999999999999999999"},
         "there is no such CPU available on this system"},
        {{"--thread-pinning", "irq-different"},
         n == 1 ? "this option is not support on single CPU"
                : "you must specify a regular network interface"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--write-binary", "-"});
        SpawnFixture run;
        try {
            run.spawn(args);
            // Reached if spawn() returns normally. An exception of another type isn't caught here
            // and fails the test through the framework.
            ADD_FAILURE() << "accepted";
        } catch (const Nerlin::Exception& error) {
            EXPECT_EQ(messageAfterPrefix(error.what()), c.message) << error.what();
            EXPECT_NE(std::string(error.what()).find("src/nerlin-main/threads.cpp:"),
                      std::string::npos)
                << error.what();
        }
        // A rejected setting must leave no partial effect: no worker exists, and the main thread
        // hasn't been pinned before the error was found.
        EXPECT_TRUE(run.m_Threads.empty());
        EXPECT_EQ(cpusOf(pthread_self()), original);
    }
}

TEST_F(ThreadsTest, ReportsTheThreadCountUnlessStandardOutputCarriesACaptureFile)
{
    const size_t n = onlineCPUs();
    {
        SpawnFixture run;
        // Capturing has to begin before spawn(), because the line is printed during that call.
        testing::internal::CaptureStdout();
        run.spawn({"--worker-threads", "3"});
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "worker threads: 3 on " + std::to_string(n) + " CPUs\n");
        EXPECT_EQ(run.m_Threads.size(), 2u);
    }
    {
        // The default count: at least two threads, one per hardware thread.
        SpawnFixture run;
        testing::internal::CaptureStdout();
        run.spawn({"--write-binary", "-"});
        // The capture file itself goes to standard output here, so a line of text would end up
        // among its bytes.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // hardware_concurrency() may return 0 when the number is unknown, and the lower bound of
        // two covers that as well as a single-CPU machine.
        const size_t expected = std::max<size_t>(2, std::thread::hardware_concurrency());
        EXPECT_EQ(run.m_Threads.size(), expected - 1);
    }
    {
        // A capture file elsewhere does not silence the line.
        SpawnFixture run;
        testing::internal::CaptureStdout();
        run.spawn({"--worker-threads", "1", "--write-binary", "out.pcap"});
        // The line counts the main thread too, so it says 1 although no worker was created.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "worker threads: 1 on " + std::to_string(n) + " CPUs\n");
        EXPECT_TRUE(run.m_Threads.empty());
    }
}

TEST_F(ThreadsTest, WorkersRunTheServiceUntilItStops)
{
    spawn({"--worker-threads", "4", "--write-binary", "-"});
    ASSERT_EQ(m_Threads.size(), 3u);
    // Handlers posted now run on the workers (the main thread does not run
    // the service here).
    std::mutex lock;
    std::set<std::thread::id> ran;
    std::atomic<int> done(0);
    for (int i = 0; i < 200; ++i) {
        // The handlers refer to local variables of the test. These stay valid because finish()
        // joins the workers before the variables go out of scope.
        boost::asio::post(m_App.getService(), [&] {
            std::lock_guard<std::mutex> guard(lock);
            ran.insert(std::this_thread::get_id());
            // Raised after the insertion, so once the main thread reads 200, all the thread ids
            // are in the set and it can be read without the lock.
            ++done;
        });
    }
    // Polls for up to 10000 pauses of a millisecond, so a service that doesn't run its handlers
    // gives a failed expectation and not a hang.
    for (int wait = 0; wait < 10000 && done.load() < 200; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(done.load(), 200);
    // The main thread never calls run() here, so its id in the set would mean that a handler ran
    // in the wrong place.
    EXPECT_EQ(ran.count(std::this_thread::get_id()), 0u);
    finish();
    for (const std::thread& thread : m_Threads)
        EXPECT_FALSE(thread.joinable());
}

// --- Interrupt affinity through a fake /proc/irq ----------------------------

namespace
{
/// A /proc/irq look-alike: interrupt directories with handler entries named
/// after devices, an smp_affinity file each, and the top-level files the
/// kernel puts beside them.
void buildIRQTree(const std::string& root, const std::string& targetMask = "ff\n")
{
    // A plain file beside the interrupt directories, which a search through the tree has to pass
    // over.
    NerlinTest::writeTreeFile(root + "/default_smp_affinity", "7fff\n");
    NerlinTest::writeTreeFile(root + "/3/smp_affinity", "0f\n");
    // Interrupts 3 and 4 have handler names that merely begin with "eth-test". They show that the
    // whole name must match, and their masks must stay as they are.
    NerlinTest::writeTreeFile(root + "/3/eth-test-rx-0/.keep", "");
    NerlinTest::writeTreeFile(root + "/4/smp_affinity", "0c\n");
    NerlinTest::writeTreeFile(root + "/4/eth-test0/.keep", "");
    // Interrupt 5 is the one "eth-test" should lead to. It is shared with another device, so the
    // match can't depend on there being a single handler entry.
    NerlinTest::writeTreeFile(root + "/5/smp_affinity", targetMask);
    NerlinTest::writeTreeFile(root + "/5/smp_affinity_list", "0-7\n");
    NerlinTest::writeTreeFile(root + "/5/other-dev/.keep", "");
    NerlinTest::writeTreeFile(root + "/5/eth-test/.keep", "");
    NerlinTest::writeTreeFile(root + "/9/smp_affinity", "01\n");
}

std::string read(const std::string& path)
{
    return NerlinTest::readFile(path);
}

// Runs the body in the child and records its message under "error", without the source position.
// An empty string means that nothing was thrown, which differs from any message the parent
// expects.
void reportFailure(ChildReport& report, const std::function<void()>& body)
{
    try {
        body();
        report.set("error", "");
    } catch (const std::exception& error) {
        report.set("error", messageAfterPrefix(error.what()));
    }
}
} // namespace

TEST(SMPAffinityTest, SteersTheInterfaceInterruptAndRestoresTheOldMask)
{
    NERLIN_REQUIRE_ROOT();
    struct Case
    {
        const char* title;
        std::string mask;  // the file's text before
        uint64_t saved;    // low 64 bits of it
    };
    // The mask is hexadecimal in 32-bit groups, highest first, so the low 64 bits are the last two
    // groups: 00000001 and 000000ff give 0x1000000ff. The long mask also has a bit above that
    // range, which the saved number can't hold.
    const std::vector<Case> cases = {
        {"an ordinary mask", "ff\n", 0xff},
        {"more than 64 CPUs", "00000000,80000000,00000001,000000ff\n", 0x00000001000000ffULL},
        {"upper-case digits, no newline", "00FF", 0xff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        NerlinTest::TempDir tree;
        buildIRQTree(tree.path(), c.mask);
        // The mounts are made in the child's own mount namespace, so the parent and the rest of
        // the system keep the real /proc/irq.
        ChildOutcome outcome = NerlinTest::runInPrivateMountChild([&](ChildReport& report) {
            NerlinTest::bindMount(tree.path(), "/proc/irq");
            {
                // The value 1 is the mask to write, and bit 0 stands for CPU 0. The inner scope
                // ends the object's life before "after" is read, so that reading shows the
                // restored state.
                NerlinApplication::SMPAffinityRAII affinity("eth-test", 1);
                report.set("file", affinity.getAffinityFile());
                report.set("saved", std::to_string(affinity.getSavedMask()));
                report.set("during", read("/proc/irq/5/smp_affinity"));
            }
            report.set("after", read("/proc/irq/5/smp_affinity"));
        });
        ASSERT_EQ(outcome.status, 0) << outcome.report["setup"] << outcome.report["exception"];
        EXPECT_EQ(outcome.report["exception"], "");
        EXPECT_EQ(outcome.report["file"], "/proc/irq/5/smp_affinity");
        EXPECT_EQ(outcome.report["saved"], std::to_string(c.saved));
        EXPECT_EQ(outcome.report["during"], "1\n");
        // The text must come back exactly, including letter case, leading zeros and a missing
        // newline. Rebuilding it from the 64-bit number would fail for the long mask.
        EXPECT_EQ(outcome.report["after"], c.mask);
        // Only the matching interrupt was touched; the real tree was not.
        EXPECT_EQ(read(tree.file("3/smp_affinity")), "0f\n");
        EXPECT_EQ(read(tree.file("4/smp_affinity")), "0c\n");
        EXPECT_EQ(read(tree.file("default_smp_affinity")), "7fff\n");
        // The bind mount shows the same files as the temporary tree, so the parent can see here
        // what the child wrote.
        EXPECT_EQ(read(tree.file("5/smp_affinity")), c.mask);
    }
}

TEST(SMPAffinityTest, FailuresToFindTheInterrupt)
{
    NERLIN_REQUIRE_ROOT();
    struct Case
    {
        const char* title;
        // Each row arranges its own broken state. It runs inside the child because it may cover
        // all of /proc, which the parent still needs.
        std::function<void(const std::string& tree)> prepare; // runs in the child
        std::string interface;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no /proc/irq at all",
         [](const std::string&) { NerlinTest::mountTmpfs("/proc"); }, "eth-test",
         "could not access the IRQ kernel interface at /proc/irq"},
        {"/proc/irq is not a directory",
         [](const std::string&) {
             // An empty tmpfs hides the real /proc, and an ordinary file then takes the place of
             // the interrupt directory.
             NerlinTest::mountTmpfs("/proc");
             NerlinTest::writeTreeFile("/proc/irq", "");
         },
         "eth-test", "could not access the IRQ kernel interface at /proc/irq"},
        {"interrupts only under per-queue names",
         [](const std::string& tree) {
             // The name "eth-tes" begins several handler entries in this tree but equals none of
             // them, so no interrupt may be chosen.
             buildIRQTree(tree);
             NerlinTest::bindMount(tree, "/proc/irq");
         },
         "eth-tes", "could not found the IRQ for the specified device"},
        {"an empty name matches nothing",
         [](const std::string& tree) {
             buildIRQTree(tree);
             NerlinTest::bindMount(tree, "/proc/irq");
         },
         "", "could not found the IRQ for the specified device"},
        {"the interrupt has no smp_affinity",
         [](const std::string& tree) {
             // The handler entry is found here, but there is no mask file beside it. That is a
             // different failure from not finding the interrupt and has its own message.
             NerlinTest::writeTreeFile(tree + "/11/eth-test/.keep", "");
             NerlinTest::writeTreeFile(tree + "/11/spurious", "count 0\n");
             NerlinTest::bindMount(tree, "/proc/irq");
         },
         "eth-test", "SMP affinity is not available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        NerlinTest::TempDir tree;
        ChildOutcome outcome = NerlinTest::runInPrivateMountChild([&](ChildReport& report) {
            c.prepare(tree.path());
            // The object is a temporary, and the constructor is expected to throw. If it didn't,
            // "error" would stay empty and the comparison in the parent would fail.
            reportFailure(report, [&] { NerlinApplication::SMPAffinityRAII(c.interface, 1); });
        });
        ASSERT_EQ(outcome.status, 0) << outcome.report["setup"] << outcome.report["exception"];
        EXPECT_EQ(outcome.report["exception"], "");
        EXPECT_EQ(outcome.report["error"], c.message);
    }
}

TEST(SMPAffinityTest, AnUnreadableMaskIsLeftAlone)
{
    NERLIN_REQUIRE_ROOT();
    // Nothing that could be put back was read, so nothing is overwritten.
    for (const std::string& mask : {std::string(""), std::string("zz\n"), std::string(",ff\n")}) {
        SCOPED_TRACE(mask);
        NerlinTest::TempDir tree;
        buildIRQTree(tree.path(), mask);
        ChildOutcome outcome = NerlinTest::runInPrivateMountChild([&](ChildReport& report) {
            NerlinTest::bindMount(tree.path(), "/proc/irq");
            {
                // Construction succeeds even though the mask can't be parsed, and the file is
                // still reported. The mask must read the same during the object's life and after
                // it.
                NerlinApplication::SMPAffinityRAII affinity("eth-test", 1);
                report.set("file", affinity.getAffinityFile());
                report.set("during", read("/proc/irq/5/smp_affinity"));
            }
            report.set("after", read("/proc/irq/5/smp_affinity"));
        });
        ASSERT_EQ(outcome.status, 0) << outcome.report["setup"] << outcome.report["exception"];
        EXPECT_EQ(outcome.report["exception"], "");
        EXPECT_EQ(outcome.report["file"], "/proc/irq/5/smp_affinity");
        EXPECT_EQ(outcome.report["during"], mask);
        EXPECT_EQ(outcome.report["after"], mask);
    }
}

// Drivers that name their interrupts after the PCI device or the queue
// (virtio, mlx5) are found through the device's MSI vectors; every one of
// them is steered and put back.
TEST(SMPAffinityTest, InterruptsNamedAfterTheDeviceAreFoundThroughItsMSIVectors)
{
    NERLIN_REQUIRE_ROOT();
    NerlinTest::TempDir irqs;
    buildIRQTree(irqs.path());
    // Neither handler name contains "ens5", so a search by name alone finds nothing. The different
    // masks show whether each interrupt gets its own old value back.
    NerlinTest::writeTreeFile(irqs.path() + "/30/smp_affinity", "0f\n");
    NerlinTest::writeTreeFile(irqs.path() + "/30/virtio2-input.0/.keep", "");
    NerlinTest::writeTreeFile(irqs.path() + "/112/smp_affinity", "f0\n");
    NerlinTest::writeTreeFile(irqs.path() + "/112/mlx5_comp0@pci:0000:00:05.0/.keep", "");
    NerlinTest::TempDir net;
    // Vector 112 is written first and would also sort first as text, yet 30 is expected as the
    // reported file, so the choice must follow numeric order.
    NerlinTest::writeTreeFile(net.path() + "/ens5/device/msi_irqs/112", "msi\n");
    NerlinTest::writeTreeFile(net.path() + "/ens5/device/msi_irqs/30", "msi\n");
    // A vector the kernel no longer lists under /proc/irq is passed over.
    NerlinTest::writeTreeFile(net.path() + "/ens5/device/msi_irqs/77", "msi\n");
    // A device directory without msi_irqs, for the case where neither the name nor the vectors
    // lead to an interrupt.
    NerlinTest::writeTreeFile(net.path() + "/nomsi/device/.keep", "");
    ChildOutcome outcome = NerlinTest::runInPrivateMountChild([&](ChildReport& report) {
        NerlinTest::bindMount(irqs.path(), "/proc/irq");
        NerlinTest::bindMount(net.path(), "/sys/class/net");
        {
            NerlinApplication::SMPAffinityRAII affinity("ens5", 1);
            report.set("file", affinity.getAffinityFile());
            report.set("saved", std::to_string(affinity.getSavedMask()));
            report.set("during30", read("/proc/irq/30/smp_affinity"));
            report.set("during112", read("/proc/irq/112/smp_affinity"));
            // Interrupt 5 belongs to "eth-test", so it must keep its mask while the vectors of
            // "ens5" are steered.
            report.set("during5", read("/proc/irq/5/smp_affinity"));
        }
        report.set("after30", read("/proc/irq/30/smp_affinity"));
        report.set("after112", read("/proc/irq/112/smp_affinity"));
        // A name with a path in it must fail with the same message as a device that has no
        // vectors. An empty report would mean that the constructor accepted the name.
        for (const char* name : {"nomsi", "../ens5"}) {
            try {
                NerlinApplication::SMPAffinityRAII refused(name, 1);
                report.set(name, "");
            } catch (const std::exception& error) {
                report.set(name, messageAfterPrefix(error.what()));
            }
        }
    });
    ASSERT_EQ(outcome.status, 0) << outcome.report["setup"] << outcome.report["exception"];
    EXPECT_EQ(outcome.report["exception"], "");
    EXPECT_EQ(outcome.report["file"], "/proc/irq/30/smp_affinity");
    // Decimal for 0x0f, the old mask of interrupt 30 and not the 0xf0 of interrupt 112.
    EXPECT_EQ(outcome.report["saved"], "15");
    EXPECT_EQ(outcome.report["during30"], "1\n");
    EXPECT_EQ(outcome.report["during112"], "1\n");
    EXPECT_EQ(outcome.report["during5"], "ff\n");
    EXPECT_EQ(outcome.report["after30"], "0f\n");
    EXPECT_EQ(outcome.report["after112"], "f0\n");
    EXPECT_EQ(outcome.report["nomsi"], "could not found the IRQ for the specified device");
    EXPECT_EQ(outcome.report["../ens5"], "could not found the IRQ for the specified device");
}

TEST(SMPAffinityTest, IRQDifferentKeepsTheThreadsOffTheInterruptCPU)
{
    NERLIN_REQUIRE_ROOT();
    const size_t n = onlineCPUs();
    if (n < 2)
        GTEST_SKIP() << "needs two CPUs (a single one is refused, see the rejected settings)";
    NerlinTest::TempDir tree;
    buildIRQTree(tree.path());
    // This makes n workers for the n - 1 CPUs that are left besides CPU 0, so the placement has to
    // wrap at least once.
    const size_t threads = n + 1;
    ChildOutcome outcome = NerlinTest::runInPrivateMountChild([&](ChildReport& report) {
        NerlinTest::bindMount(tree.path(), "/proc/irq");
        {
            SpawnFixture run;
            run.spawn({"--thread-pinning", "irq-different", "--interface", "eth-test",
                       "--worker-threads", std::to_string(threads), "--write-binary", "-"});
            report.set("main", cpusOf(pthread_self()));
            for (size_t k = 1; k <= run.m_Threads.size(); ++k)
                report.set("worker" + std::to_string(k),
                           cpusOf(run.m_Threads[k - 1].native_handle()));
            report.set("workers", std::to_string(run.m_Threads.size()));
            // The object that restores the mask must be kept by the application after
            // spawnWorkerThreads() returns. If it were local to that call, the mask would be back
            // to "ff" while the threads still run.
            report.set("kept",
                       Nerlin::ApplicationTestPeer::getSMPAffinity(run.m_App) ? "yes" : "no");
            report.set("during", read("/proc/irq/5/smp_affinity"));
            // Ends the workers while the application still exists. The mask is put back when the
            // scope closes and the application is destroyed, so "after" is read outside it.
            run.finish();
        }
        report.set("after", read("/proc/irq/5/smp_affinity"));
    });
    ASSERT_EQ(outcome.status, 0) << outcome.report["setup"] << outcome.report["exception"];
    EXPECT_EQ(outcome.report["exception"], "");
    EXPECT_EQ(outcome.report["kept"], "yes");
    EXPECT_EQ(outcome.report["main"], "1");
    ASSERT_EQ(outcome.report["workers"], std::to_string(threads - 1));
    // CPU 0 is left to the interrupt. With four CPUs, workers 1 to 4 are expected on 2, 3, 1 and
    // 2; with two CPUs the remainder is 0 each time and all of them share CPU 1.
    for (size_t k = 1; k < threads; ++k)
        EXPECT_EQ(outcome.report["worker" + std::to_string(k)], cpuList(1 + k % (n - 1)))
            << "worker " << k;
    EXPECT_EQ(outcome.report["during"], "1\n");
    EXPECT_EQ(outcome.report["after"], "ff\n");
}

TEST(SMPAffinityTest, AnOptionErrorLeavesTheInterruptAlone)
{
    NERLIN_REQUIRE_ROOT();
    if (onlineCPUs() < 2)
        GTEST_SKIP() << "irq-different needs two CPUs";
    NerlinTest::TempDir tree;
    buildIRQTree(tree.path());
    ChildOutcome outcome = NerlinTest::runInPrivateMountChild([&](ChildReport& report) {
        // A network namespace of the child's own, with a real interface to
        // capture on.
        if (unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error("unshare(CLONE_NEWNET) failed");
        // The interface must really exist, so that the bad capture mode is the error reported and
        // not a missing device. Both ends are brought up because a veth link has no carrier until
        // its peer is up.
        if (std::system("ip link add eth-test type veth peer name eth-peer && "
                        "ip link set eth-test up && ip link set eth-peer up") != 0)
            throw std::runtime_error("could not create the veth pair");
        NerlinTest::bindMount(tree.path(), "/proc/irq");
        // Replaces descriptor 1 of the child, so that what run() prints there doesn't mix with the
        // test's own output.
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        close(quiet);
        {
            NerlinApplication app;
            std::vector<std::string> args = {"nerlin", "--interface", "eth-test",
                                             "--thread-pinning", "irq-different",
                                             "--worker-threads", "3", "--discard-packets",
                                             "--capture-mode", "bogus"};
            std::vector<char*> argv;
            // run() takes writable argument pointers, so they point into the strings of args,
            // which must not change or move while the call lasts.
            for (std::string& arg : args)
                argv.push_back(&arg[0]);
            reportFailure(report,
                          [&] { app.run(static_cast<int>(argv.size()), argv.data()); });
            // The capture mode is checked with the other options, before
            // the interrupt is steered.
            report.set("during", read("/proc/irq/5/smp_affinity"));
        }
        report.set("after", read("/proc/irq/5/smp_affinity"));
    });
    ASSERT_EQ(outcome.status, 0) << outcome.report["setup"] << outcome.report["exception"];
    EXPECT_EQ(outcome.report["exception"], "");
    EXPECT_EQ(outcome.report["error"], "unknown capturing mode");
    // Read while the application is still alive, so a steered interrupt that the application held
    // on to would show "1" here.
    EXPECT_EQ(outcome.report["during"], "ff\n");
    EXPECT_EQ(outcome.report["after"], "ff\n");
}

// --- A handler's failure on a worker ends the run ---------------------------

namespace
{
/// Enough packets that the text output's buffer is written out (and fails on
/// /dev/full) while the capture is still running.
std::string manyPackets(const NerlinTest::TempDir& dir)
{
    std::vector<NerlinTest::Packet> packets;
    for (size_t i = 0; i < 20000; ++i) {
        NerlinTest::Packet packet;
        // Timestamps rise by one second per packet, from 1000 to 20999.
        packet.seconds = static_cast<uint32_t>(1000 + i);
        packet.bytes = NerlinTest::makeFrame(i, 64);
        packets.push_back(std::move(packet));
    }
    // The file lies in the caller's temporary directory, so that object has to outlive any use of
    // the returned path.
    const std::string path = dir.file("many.pcap");
    NerlinTest::writePcap(path, packets);
    return path;
}
} // namespace

TEST(WorkerFailureRunTest, AWriteErrorOnAWorkerEndsTheRunWithItsMessage)
{
    NerlinTest::TempDir dir;
    const std::string input = manyPackets(dir);
    // Taken before any application exists, as the number that the process must return to after
    // each failed run.
    const size_t before = NerlinTest::threadsOfProcess();
    for (const char* mode : {"sync", "async"}) {
        SCOPED_TRACE(mode);
        NerlinApplication app;
        // Writes to /dev/full fail with "no space left on device", which gives a repeatable output
        // error without filling a disk.
        std::vector<std::string> args = {"nerlin", "--read-binary", input, "--write-text",
                                         "/dev/full", "--worker-threads", "3",
                                         "--capture-mode", mode};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        testing::internal::CaptureStdout();
        std::string message;
        try {
            // The failing handler may run on a worker, but its exception has to arrive here, on
            // the thread that called run(). If nothing is thrown, the message stays empty and the
            // search below fails.
            app.run(static_cast<int>(argv.size()), argv.data());
        } catch (const Nerlin::Exception& error) {
            message = error.what();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(message.find("could not write to /dev/full"), std::string::npos) << message;
        // No statistics for a failed run, and no thread left behind.
        EXPECT_EQ(out.find("packets were captured"), std::string::npos) << out;
        EXPECT_TRUE(app.getService().stopped());
        // Checked while the application object still exists, so the workers must have been ended
        // by run() itself and not by the destructor.
        EXPECT_EQ(NerlinTest::settledThreads(before), before);
    }
}

// Threads the system refuses (a user at its limit of processes): the message
// says how many were asked for and why they could not be had, and the run
// writes nothing.
TEST(WorkerFailureRunTest, WorkerThreadsThatCannotStartAreNamedWithTheirCount)
{
    NERLIN_REQUIRE_ROOT();
    NerlinTest::TempDir dir;
    const std::string input = manyPackets(dir);
    const std::string output = dir.file("out.pcap");
    // The program runs as user 65534 below, so that user needs to be able to enter the directory,
    // create files in it and read the input.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(input.c_str(), 0644), 0);
    // The limit counts every process and thread of the user: a few dozen
    // are more than nobody runs, and far fewer than asked for.
    const NerlinTest::RunResult result = NerlinTest::runShell(
        "prlimit --nproc=64 setpriv --reuid 65534 --regid 65534 --clear-groups " +
        NerlinTest::shellQuote(NERLIN_EXECUTABLE) + " -r " + NerlinTest::shellQuote(input) +
        " -w " + NerlinTest::shellQuote(output) +
        " --worker-threads 100000 --disable-memory-locking -b 8MB");
    EXPECT_EQ(result.status, 1) << result.err;
    // This is the system's text for EAGAIN, the error for a thread refused by the limit. The count
    // in the message is the number requested, not the number that could be started.
    EXPECT_NE(result.err.find(": could not start 100000 worker threads: Resource temporarily "
                              "unavailable\n"),
              std::string::npos)
        << result.err;
}

TEST(WorkerFailureRunTest, TheProgramReportsTheWorkersFailure)
{
    NerlinTest::TempDir dir;
    const std::string input = manyPackets(dir);
    for (const char* mode : {"sync", "async", "auto"}) {
        SCOPED_TRACE(mode);
        // The same failure seen from outside the process: it must become exit status 1 and a
        // message on standard error.
        const NerlinTest::RunResult result = NerlinTest::runNerlin(
            {"--read-binary", input, "--write-text", "/dev/full", "--worker-threads", "4",
             "--capture-mode", mode});
        EXPECT_EQ(result.status, 1) << result.err;
        // The source position ties the message to the text output, so a failure from some other
        // part of the program wouldn't pass.
        EXPECT_NE(result.err.find("nerlin:src/sink/text-sink.cpp:"), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("could not write to /dev/full"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find("packets were captured"), std::string::npos) << result.out;
    }
}

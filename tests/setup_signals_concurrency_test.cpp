// The set-up of a run, before its capture starts: a SIGINT, SIGTERM or
// SIGHUP while a long filter compiles ends the run at once with status 1,
// leaving an existing output as it was and creating none; a signal after
// the outputs exist fails the run at its next step; and each filter of a
// run is compiled once.

#include "cli-process.hpp"
#include "test-support.hpp"

#include "application.hpp"
#include "setup-signals.hpp"

#include <nerlin/exception.hpp>

#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace NerlinTest;

// Every filter the library compiles in this process goes through here, to
// be counted, on its way to libpcap's compiler.
namespace
{
std::mutex g_CompiledLock;
std::map<std::string, int> g_Compiled;
} // namespace

extern "C" int pcap_compile(pcap_t* handle, bpf_program* program, const char* expression,
                            int optimize, bpf_u_int32 netmask)
{
    using Compile = int (*)(pcap_t*, bpf_program*, const char*, int, bpf_u_int32);
    static const Compile real = reinterpret_cast<Compile>(dlsym(RTLD_NEXT, "pcap_compile"));
    {
        std::lock_guard<std::mutex> lock(g_CompiledLock);
        ++g_Compiled[expression ? expression : ""];
    }
    return real(handle, program, expression, optimize, netmask);
}

namespace
{
/// A filter that libpcap's optimiser takes minutes over: a run that does
/// not end at the signal is still compiling when the test gives up on it.
std::string longFilter()
{
    std::ostringstream text;
    for (int i = 0; i < 1200; ++i)
        text << (i ? " or " : "") << "host 10." << i / 250 << '.' << i % 250 << ".1";
    return text.str();
}

/// The CPU time the process has used, in clock ticks (user and system).
long cpuTicks(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    long user = -1, system = -1;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    fields >> user >> system;
    return user < 0 || system < 0 ? -1 : user + system;
}

/// Whether the process has a handler for every one of `numbers`.
bool catches(pid_t pid, const std::vector<int>& numbers)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0)
            continue;
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        for (const int number : numbers)
            if (!(caught >> (number - 1) & 1))
                return false;
        return true;
    }
    return false;
}

Packet onePacket()
{
    Packet packet;
    packet.seconds = 1700000000;
    packet.bytes = makeFrame(1, 100);
    return packet;
}

const char* nameOf(int number)
{
    return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// The signal comes while the inner filter compiles, which the run does
// before it opens anything: from a capture file and as a destination host,
// to an output that exists and to one that does not.
TEST(SetUpSignals, ASignalWhileAFilterCompilesEndsTheRunAtOnceAndWritesNothing)
{
    NERLIN_REQUIRE_ROOT();
    TempDir dir;
    const std::string input = dir.file("in.pcap");
    writePcap(input, {onePacket()});
    const std::string earlier = "an earlier capture\n";
    struct Case
    {
        const char* title;
        std::vector<std::string> source;
        bool existing; // the output exists before the run
    };
    const Case cases[] = {
        {"capture file to a new output", {"-r", input, "--erspan"}, false},
        {"capture file to an existing output", {"-r", input, "--erspan"}, true},
        {"destination host to an existing output", {"-H", "7932"}, true},
    };
    NetNs ns("setupsig");
    for (const Case& c : cases) {
        for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.title) + ", " + nameOf(number));
            const std::string output = dir.file("out.pcap");
            ::unlink(output.c_str());
            if (c.existing)
                writeFile(output, earlier);
            std::vector<std::string> args = c.source;
            for (const std::string& word :
                 {std::string("--inner-filter"), longFilter(), std::string("-w"), output,
                  std::string("-b"), std::string("8MB"), std::string("--disable-memory-locking")})
                args.push_back(word);
            NerlinProcess nerlin(args, ns.name());
            // In the set-up: its handlers are in place, and it has been busy
            // for a quarter of a second, far longer than reading the options
            // takes (nothing else it does before the filter takes as long).
            const long quarter = sysconf(_SC_CLK_TCK) / 4;
            const bool compiling = waitFor([&] {
                return nerlin.ended() || (catches(nerlin.pid(), {SIGINT, SIGTERM, SIGHUP}) &&
                                          cpuTicks(nerlin.pid()) >= quarter);
            });
            ASSERT_TRUE(compiling);
            ASSERT_FALSE(nerlin.ended()) << nerlin.err();
            nerlin.signal(number);
            // At once: long before the compiler would have finished.
            EXPECT_EQ(nerlin.wait(60), 1) << nerlin.err();
            EXPECT_EQ(nerlin.err(), std::string("nerlin: interrupted by ") + nameOf(number) +
                                        " before the capture started\n");
            EXPECT_EQ(nerlin.out().find("packets were captured"), std::string::npos)
                << nerlin.out();
            struct stat status;
            if (c.existing)
                EXPECT_EQ(readFile(output), earlier);
            else
                EXPECT_NE(::stat(output.c_str(), &status), 0) << "the output was created";
        }
    }
}

// Once the outputs are being created, a signal no longer ends the process
// on the spot: the run fails at its next step, as any failed step of the
// set-up does, and says why.
TEST(SetUpSignals, ASignalAfterTheOutputsAreCreatedFailsTheNextStep)
{
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(nameOf(number));
        struct sigaction before;
        ASSERT_EQ(sigaction(number, nullptr, &before), 0);
        {
            Nerlin::SetUpSignals signals;
            signals.deferToNextStep();
            EXPECT_NO_THROW(signals.checkInterrupted());
            ASSERT_EQ(raise(number), 0);
            try {
                signals.checkInterrupted();
                ADD_FAILURE() << "the signal was not noted";
            } catch (const Nerlin::Exception& error) {
                EXPECT_EQ(textOf(error), std::string("interrupted by ") + nameOf(number) +
                                             " before the capture started");
            }
            EXPECT_THROW(signals.release(), Nerlin::Exception);
            // Released: the action in place before is back.
            struct sigaction after;
            ASSERT_EQ(sigaction(number, nullptr, &after), 0);
            EXPECT_EQ(after.sa_handler, before.sa_handler);
        }
    }
    // Released with nothing noted: no failure, and the actions are back.
    Nerlin::SetUpSignals signals;
    signals.deferToNextStep();
    EXPECT_NO_THROW(signals.release());
}

// The inner filter is compiled before anything is opened, and that program
// serves the run: it is not compiled again. The outer filter is compiled
// once too.
TEST(SetUpSignals, EachFilterOfARunIsCompiledOnce)
{
    TempDir dir;
    const std::string input = dir.file("in.pcap");
    writePcap(input, {onePacket()});
    const std::string inner = "vlan 100 and tcp port 80";
    const std::string outer = "ip proto 47";
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--worker-threads", "1"}}) {
        SCOPED_TRACE(mode.empty() ? "default" : "one thread");
        {
            std::lock_guard<std::mutex> lock(g_CompiledLock);
            g_Compiled.clear();
        }
        std::vector<std::string> words = {"nerlin",         "-r",         input,
                                          "--erspan",       "--inner-filter", inner,
                                          "-w",             dir.file("out.pcap"),
                                          "-b",             "8MB",        "--disable-memory-locking",
                                          outer};
        words.insert(words.end(), mode.begin(), mode.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        {
            Nerlin::NerlinApplication application;
            EXPECT_NO_THROW(application.run(static_cast<int>(argv.size() - 1), argv.data()));
        }
        testing::internal::GetCapturedStdout();
        std::lock_guard<std::mutex> lock(g_CompiledLock);
        EXPECT_EQ(g_Compiled, (std::map<std::string, int>{{inner, 1}, {outer, 1}}));
    }
}
} // namespace

// A capture file that is a regular file is written by several threads at
// the places of its runs: the file must be exactly what the sequential
// writer (standard output) gives, in every capture mode and with any ring,
// and a write that fails leaves a whole capture that is a prefix of it.

#include "cli-process.hpp"
#include "encap-frames.hpp"
#include "pcap-source-runs.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace NerlinTest;

namespace
{
struct Mode
{
    const char* title;
    std::vector<std::string> options;
};

const Mode Modes[] = {
    {"sync, default threads", {}},
    {"sync, four threads", {"--worker-threads", "4", "--capture-mode", "sync"}},
    {"async, four threads", {"--worker-threads", "4", "--capture-mode", "async"}},
    {"one thread", {"--worker-threads", "1"}},
};

// Rings from one that holds a few runs to the default one.
const char* const Rings[] = {"256KB", "1MB", "8MB", ""};

std::vector<std::string> withOptions(std::vector<std::string> args, const Mode& mode,
                                     const std::string& ring)
{
    args.insert(args.end(), mode.options.begin(), mode.options.end());
    if (!ring.empty()) {
        args.push_back("-b");
        args.push_back(ring);
    }
    args.push_back("--disable-memory-locking");
    return args;
}

// Short packets (runs staged in memory) and long ones (runs written from
// the ring), mixed, so that both kinds of run meet in the file.
std::vector<Packet> mixedPackets()
{
    std::vector<Packet> packets = makePackets(6000, 60, 200);
    const std::vector<Packet> large = makePackets(6000, 600, 1500);
    for (size_t i = 0; i < large.size(); ++i) {
        // Stretches of each kind, of varying length.
        if ((i / (50 + i % 700)) % 2 == 0)
            packets.push_back(large[i]);
        else
            packets.insert(packets.begin() + static_cast<long>(i), large[i]);
    }
    return packets;
}

// The same packets mirrored in ERSPAN and decapsulated (--erspan): the
// processor runs its bursts one at a time and the sink writes on its
// thread, so every run is one burst, staged, and the staged buffers are
// written by the service.
std::vector<Packet> inERSPAN(const std::vector<Packet>& packets)
{
    std::vector<Packet> mirrored = packets;
    for (Packet& packet : mirrored) {
        packet.bytes = buildERSPAN(ERSPANLayout(), packet.bytes);
        packet.originalLength = 0;
    }
    return mirrored;
}

TEST(ParallelWrite, FileIsByteIdenticalToTheSequentialOutput)
{
    struct Input
    {
        const char* title;
        std::vector<Packet> packets;
        std::vector<std::string> options;
    };
    const std::vector<Packet> packets = mixedPackets();
    const Input inputs[] = {
        {"plain", packets, {}},
        {"ERSPAN, decapsulated", inERSPAN(packets), {"--erspan"}},
    };
    TempDir dir;
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.title);
        const std::string in = dir.file("in.pcap");
        writePcap(in, input.packets);
        std::vector<std::string> args = {"-r", in};
        args.insert(args.end(), input.options.begin(), input.options.end());

        std::vector<std::string> sequential = args;
        sequential.insert(sequential.end(), {"-w", "-"});
        const RunResult reference =
            runNerlin(withOptions(sequential, Mode{"sequential", {"--worker-threads", "1"}}, ""));
        ASSERT_EQ(reference.status, 0) << reference.err;
        ASSERT_GT(reference.out.size(), 4u * 1000 * 1000);
        const std::string sequentialOut = dir.file("sequential.pcap");
        writeFile(sequentialOut, reference.out);
        ASSERT_EQ(readPcap(sequentialOut).size(), packets.size());
        if (input.options.empty()) {
            ASSERT_TRUE(readFile(in) == reference.out) << "the sequential output is the input";
        }

        for (const Mode& mode : Modes) {
            for (const char* ring : Rings) {
                SCOPED_TRACE(std::string(mode.title) + ", ring " + (*ring ? ring : "default"));
                const std::string out = dir.file("out.pcap");
                std::vector<std::string> toFile = args;
                toFile.insert(toFile.end(), {"-w", out});
                const RunResult result = runNerlin(withOptions(toFile, mode, ring));
                ASSERT_EQ(result.status, 0) << result.err;
                const std::string written = readFile(out);
                ASSERT_EQ(written.size(), reference.out.size());
                EXPECT_TRUE(written == reference.out)
                    << "the file differs from the sequential output";
            }
        }
    }
}

// Outputs that cannot be written at a place (a pipe on standard output, a
// FIFO) are written in order as before, with several threads too: the
// reader gets exactly the input (a positional write there would fail with
// "Illegal seek").
TEST(ParallelWrite, PipesAndFIFOsKeepSequentialWrites)
{
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    writePcap(in, mixedPackets());
    const std::string copy = dir.file("copy.pcap");
    const std::string fifo = dir.file("fifo");
    const std::string status = dir.file("status");
    // How each output is read into the copy, given the nerlin command.
    struct Output
    {
        const char* title;
        std::function<std::string(const std::string&)> command;
    };
    const Output outputs[] = {
        {"standard output, a pipe",
         [&](const std::string& nerlin) {
             return "{ " + nerlin + " -w -; echo $? > " + shellQuote(status) + "; } | cat > " +
                    shellQuote(copy) + "; exit $(cat " + shellQuote(status) + ")";
         }},
        {"a FIFO",
         [&](const std::string& nerlin) {
             return "mkfifo " + shellQuote(fifo) + " || exit 99; cat " + shellQuote(fifo) + " > " +
                    shellQuote(copy) + " & " + nerlin + " -w " + shellQuote(fifo) +
                    "; s=$?; wait; exit $s";
         }},
    };
    for (const Mode& mode : Modes) {
        std::string nerlin = shellQuote(NERLIN_EXECUTABLE) + " -r " + shellQuote(in) +
                             " -b 256KB --disable-memory-locking";
        for (const std::string& option : mode.options)
            nerlin += " " + shellQuote(option);
        for (const Output& output : outputs) {
            SCOPED_TRACE(std::string(mode.title) + ", " + output.title);
            std::remove(fifo.c_str());
            std::remove(copy.c_str());
            const RunResult result =
                runShell("timeout -k 5 120 sh -c " + shellQuote(output.command(nerlin)));
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(readFile(copy) == readFile(in)) << "the reader did not get the input";
        }
    }
}

// A stop signal at a random moment while runs are written at their places
// (and staged buffers wait for the service): the run ends with 0, and the
// file is a valid capture whose packets are a prefix of the full output,
// as many as the statistics say were processed. Plain (the sink behind the
// source) and decapsulated (behind the processor), in every capture mode.
TEST(ParallelWrite, AStopSignalLeavesAPrefixAsLongAsTheProcessedCount)
{
    std::vector<Packet> packets;
    for (size_t i = 0; i < 150000; ++i) {
        Packet packet;
        packet.seconds = static_cast<uint32_t>(i / 1000000);
        packet.microseconds = static_cast<uint32_t>(i % 1000000);
        packet.bytes = makeFrame(i, 60 + (i * 37) % 600);
        packets.push_back(std::move(packet));
    }
    struct Input
    {
        const char* title;
        std::vector<Packet> packets;
        std::vector<std::string> options;
    };
    const Input inputs[] = {
        {"plain", packets, {}},
        {"ERSPAN, decapsulated", inERSPAN(packets), {"--erspan"}},
    };
    TempDir dir;
    // A feeder writing into a FIFO whose reader has ended gets EPIPE.
    struct IgnorePipe
    {
        IgnorePipe() : previous(std::signal(SIGPIPE, SIG_IGN)) {}
        ~IgnorePipe() { std::signal(SIGPIPE, previous); }
        void (*previous)(int);
    } ignorePipe;
    size_t stopped = 0; // rounds the signal ended before the input did
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.title);
        const std::string in = dir.file("in.pcap");
        writePcap(in, input.packets);
        std::vector<std::string> sequential = {"-r", in, "-w", "-"};
        sequential.insert(sequential.end(), input.options.begin(), input.options.end());
        const RunResult reference =
            runNerlin(withOptions(sequential, Mode{"sequential", {"--worker-threads", "1"}}, ""));
        ASSERT_EQ(reference.status, 0) << reference.err;
        const std::string bytes = readFile(in);
        const std::string fifo = dir.file("fifo");
        std::vector<std::string> args = {"-r", fifo};
        args.insert(args.end(), input.options.begin(), input.options.end());
        const std::string referenceFile = dir.file("reference.pcap");
        writeFile(referenceFile, reference.out);
        const std::vector<Packet> full = readPcap(referenceFile);
        ASSERT_EQ(full.size(), packets.size());

        for (const Mode& mode : Modes) {
            SCOPED_TRACE(mode.title);
            const std::string out = dir.file("out.pcap");
            std::remove(out.c_str());
            std::remove(fifo.c_str());
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            std::vector<std::string> toFile = args;
            toFile.insert(toFile.end(), {"-w", out});
            NerlinProcess nerlin(withOptions(toFile, mode, "8MB"));
            // The input comes through a FIFO in pieces, a few per
            // millisecond, so that the signal meets a run in full flow.
            std::thread feeder([&] {
                const int fd = ::open(fifo.c_str(), O_WRONLY);
                if (fd < 0)
                    return;
                for (size_t at = 0; at < bytes.size();) {
                    const ssize_t done =
                        ::write(fd, bytes.data() + at, std::min<size_t>(256 * 1024, bytes.size() - at));
                    if (done <= 0)
                        break; // the reader has gone (SIGPIPE is ignored here)
                    at += static_cast<size_t>(done);
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                ::close(fd);
            });
            // Writing has begun once the file holds more than its header.
            ASSERT_TRUE(waitFor(
                [&] {
                    struct stat status;
                    return (::stat(out.c_str(), &status) == 0 && status.st_size > 24) ||
                           nerlin.ended();
                },
                60));
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
            if (!nerlin.ended())
                nerlin.signal(SIGTERM);
            const int status = nerlin.wait(60);
            feeder.join();
            ASSERT_EQ(status, 0) << nerlin.err();
            const std::vector<Packet> written = readPcap(out);
            ASSERT_LE(written.size(), full.size());
            stopped += written.size() < full.size() ? 1 : 0;
            for (size_t i = 0; i < written.size(); ++i) {
                ASSERT_EQ(written[i].bytes, full[i].bytes) << "packet " << i;
                ASSERT_EQ(written[i].microseconds, full[i].microseconds) << "packet " << i;
            }
            EXPECT_EQ(statistic(nerlin.out(), "packets were processed"), long(written.size()));
        }
    }
    // Not an assertion on speed: the input takes far longer than the wait.
    EXPECT_GT(stopped, 0u) << "no signal came before the end of the input";
}

// A disk that fills while several runs are being written: status 1, the
// message of a failed write, and a whole capture of the first packets, with
// no hole and no partial record (a small tmpfs in a private mount
// namespace). The capture is as long as a sequential writer's: the disk is
// left full but for the space of less than one record and one page, however
// the writes behind the failing one were ordered (they may have taken the
// space it needed).
TEST(ParallelWrite, AFullDiskLeavesAWholePrefix)
{
    NERLIN_REQUIRE_ROOT();
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    const size_t largestFrame = 1500;
    const std::vector<Packet> packets = makePackets(20000, 600, largestFrame);
    writePcap(in, packets);
    for (const Mode& mode : Modes) {
        SCOPED_TRACE(mode.title);
        TempDir mountPoint;
        TempDir kept;
        const std::string out = mountPoint.file("out.pcap");
        std::string command = shellQuote(NERLIN_EXECUTABLE) + " -r " + shellQuote(in) + " -w " +
                              shellQuote(out) + " --disable-memory-locking";
        for (const std::string& option : mode.options)
            command += " " + shellQuote(option);
        // The file vanishes with the mount: copied out before it goes.
        const RunResult result = runShell(
            "timeout -k 5 120 unshare -m sh -c " +
            shellQuote("mount -t tmpfs -o size=3m nerlin-full " + shellQuote(mountPoint.path()) +
                       " || exit 99; " + command + "; status=$?; stat -f -c '%f %S' " +
                       shellQuote(mountPoint.path()) + " > " + shellQuote(kept.file("free")) +
                       "; cp -a " + shellQuote(mountPoint.path()) + "/. " +
                       shellQuote(kept.path()) + "; exit $status"));
        ASSERT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("could not write to " + out + ": No space left on device"),
                  std::string::npos)
            << result.err;

        // Free blocks and their size.
        std::istringstream free(readFile(kept.file("free")));
        uint64_t freeBlocks = 0;
        uint64_t blockSize = 0;
        ASSERT_TRUE(free >> freeBlocks >> blockSize) << free.str();
        EXPECT_LE(freeBlocks * blockSize, blockSize + 16 + largestFrame)
            << "a sequential writer would have filled the disk";

        const PcapReading reading = readPcapAsFarAsItGoes(kept.file("out.pcap"));
        ASSERT_TRUE(reading.opened) << reading.error;
        EXPECT_EQ(reading.error, "") << "the file ends in a partial record";
        ASSERT_LT(reading.packets.size(), packets.size());
        ASSERT_GT(reading.packets.size(), 0u);
        size_t wrong = 0;
        for (size_t i = 0; i < reading.packets.size(); ++i)
            if (reading.packets[i].bytes != packets[i].bytes && wrong++ < 5)
                ADD_FAILURE() << "packet " << i << " is not input packet " << i;
        EXPECT_EQ(wrong, 0u);
    }
}
} // namespace

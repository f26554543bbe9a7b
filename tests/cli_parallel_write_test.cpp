// A capture file that is a regular file is written by several threads at
// the places of its runs: the file must be exactly what the sequential
// writer (standard output) gives, in every capture mode and with any ring,
// and a write that fails leaves a whole capture that is a prefix of it.

#include "encap-frames.hpp"
#include "pcap-source-runs.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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

// A disk that fills while several runs are being written: status 1, the
// message of a failed write, and a whole capture of the first packets, with
// no hole and no partial record (a small tmpfs in a private mount
// namespace).
TEST(ParallelWrite, AFullDiskLeavesAWholePrefix)
{
    NERLIN_REQUIRE_ROOT();
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    const std::vector<Packet> packets = makePackets(20000, 600, 1500);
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
                       " || exit 99; " + command + "; status=$?; cp -a " +
                       shellQuote(mountPoint.path()) + "/. " + shellQuote(kept.path()) +
                       "; exit $status"));
        ASSERT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("could not write to " + out + ": No space left on device"),
                  std::string::npos)
            << result.err;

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

// Several outputs of one run, through the program on live ERSPAN traffic in
// a network namespace made here: every output of every pair gets the same
// frames in the same order, and a TAP device set down in the middle of the
// run loses its frames alone, counted, while the capture file keeps them.

#include "cli-process.hpp"
#include "live-traffic.hpp"
#include "output-sinks.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

using namespace NerlinTest;

namespace
{
constexpr size_t FRAMES = 30;

/// One output of the program, and where its frames are read back.
enum class Output
{
    File,
    Text,
    Tap,
    Injection,
    Discard,
};

const char* nameOf(Output output)
{
    switch (output) {
    case Output::File:
        return "-w";
    case Output::Text:
        return "-o";
    case Output::Tap:
        return "-t";
    case Output::Injection:
        return "-I";
    case Output::Discard:
        return "-D";
    }
    return "?";
}

struct Outputs
{
    explicit Outputs(const NetNs& ns) : ns(ns) {}

    const NetNs& ns;
    TempDir dir;
    std::string file() const { return dir.file("out.pcap"); }
    std::string text() const { return dir.file("out.txt"); }

    std::vector<std::string> arguments(Output output) const
    {
        switch (output) {
        case Output::File:
            return {"-w", file()};
        case Output::Text:
            return {"-o", text()};
        case Output::Tap:
            return {"--tap-device=otap"};
        case Output::Injection:
            return {"-I", "inj0"};
        case Output::Discard:
            return {"-D"};
        }
        return {};
    }
    /// The device a capture of the output's frames watches, if any.
    std::string watched(Output output) const
    {
        if (output == Output::Tap)
            return "otap";
        if (output == Output::Injection)
            return "inj1";
        return "";
    }
    /// The name of the output in the statistics lines.
    std::string reported(Output output) const
    {
        switch (output) {
        case Output::File:
            return "packets were written to " + file();
        case Output::Text:
            return "packets were written to " + text();
        case Output::Tap:
            return "packets were written to otap";
        case Output::Injection:
            return "packets were written to inj0";
        case Output::Discard:
            return "packets were discarded";
        }
        return "";
    }
};

// Every pair of outputs, and all five at once: each output holds the
// mirrored frames in the order sent, and the statistics name each output's
// count.
TEST(CliOutputsTest, EveryPairOfOutputsGetsTheSameFramesInTheSameOrder)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("cliouts");
    NetNsReaper reaper(ns);
    makeVethPair(ns, "cap0", "cap1", "10.81.0.1/24", "10.81.0.2/24");
    makeVethPair(ns, "inj0", "inj1", "10.82.0.1/24", "10.82.0.2/24");
    std::vector<FrameBytes> wire, frames;
    makeERSPANTraffic(FRAMES, wire, frames);

    const std::vector<Output> all = {Output::File, Output::Text, Output::Tap, Output::Injection,
                                     Output::Discard};
    std::vector<std::vector<Output>> cases;
    for (size_t a = 0; a < all.size(); ++a)
        for (size_t b = a + 1; b < all.size(); ++b)
            cases.push_back({all[a], all[b]});
    cases.push_back(all);

    for (const std::vector<Output>& outputs : cases) {
        Outputs run(ns);
        std::vector<std::string> args = {"-i", "cap1", "--erspan"};
        std::string name;
        for (Output output : outputs) {
            const std::vector<std::string> more = run.arguments(output);
            args.insert(args.end(), more.begin(), more.end());
            name += std::string(" ") + nameOf(output);
        }
        SCOPED_TRACE("outputs" + name);
        args.insert(args.end(), {"ip", "proto", "47"});
        NerlinProcess nerlin(args, ns.name());
        ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));

        std::vector<std::unique_ptr<LiveCapture>> captures;
        for (Output output : outputs)
            if (!run.watched(output).empty())
                captures.push_back(std::make_unique<LiveCapture>(ns, run.watched(output)));
        RawSender(ns, "cap0").send(wire);
        for (const std::unique_ptr<LiveCapture>& capture : captures) {
            const std::vector<FrameBytes> arrived = capture->collect(frames);
            EXPECT_TRUE(arrived == frames) << arrived.size() << " of " << FRAMES
                                           << " frames arrived, or out of order";
        }
        // A record counts as processed once every output has taken it: asked
        // for with SIGUSR1 every tenth of a second until they all have.
        const std::string processed = "\n" + std::to_string(FRAMES) + " packets were processed\n";
        bool through = false;
        for (int attempt = 0; attempt < 300 && !through; ++attempt) {
            nerlin.signal(SIGUSR1);
            through = waitFor([&] { return nerlin.err().find(processed) != std::string::npos; },
                              0.1);
        }
        ASSERT_TRUE(through) << nerlin.err();
        nerlin.signal(SIGINT);
        ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();
        const std::string out = nerlin.out();

        for (Output output : outputs) {
            SCOPED_TRACE(nameOf(output));
            EXPECT_EQ(statistic(out, run.reported(output)), long(FRAMES)) << out;
            if (output == Output::File) {
                std::vector<FrameBytes> written;
                for (const Packet& packet : readPcap(run.file()))
                    written.push_back(packet.bytes);
                EXPECT_TRUE(written == frames) << written.size() << " frames in the file";
            }
            if (output == Output::Text) {
                EXPECT_EQ(splitLines(readFile(run.text())).size(), FRAMES);
            }
        }
        EXPECT_EQ(statistic(out, "packets were processed"), long(FRAMES)) << out;
        EXPECT_EQ(out.find("could not be written"), std::string::npos) << out;
    }
}

// The TAP device is set down halfway: the frames from then on are passed
// over and counted against the device, while the capture file, written
// record by record (-U), holds every frame in order and the run ends well.
TEST(CliOutputsTest, ATapDeviceSetDownLosesItsFramesAloneAndCounted)
{
    NERLIN_REQUIRE_ROOT();
    NetNs ns("clitapdown");
    NetNsReaper reaper(ns);
    makeVethPair(ns, "cap0", "cap1", "10.83.0.1/24", "10.83.0.2/24");
    std::vector<FrameBytes> wire, frames;
    makeERSPANTraffic(FRAMES, wire, frames);
    const size_t half = FRAMES / 2;
    const std::vector<FrameBytes> firstWire(wire.begin(), wire.begin() + half);
    const std::vector<FrameBytes> secondWire(wire.begin() + half, wire.end());
    const std::vector<FrameBytes> firstFrames(frames.begin(), frames.begin() + half);

    TempDir dir;
    const std::string file = dir.file("kept.pcap");
    NerlinProcess nerlin({"-i", "cap1", "--erspan", "-U", "-w", file, "--tap-device=dtap", "ip",
                          "proto", "47"},
                         ns.name());
    ASSERT_NO_FATAL_FAILURE(waitUntilCapturing(nerlin));
    {
        LiveCapture capture(ns, "dtap");
        RawSender(ns, "cap0").send(firstWire);
        ASSERT_TRUE(capture.collect(firstFrames) == firstFrames);
    }
    ns.exec("ip link set dtap down");
    RawSender(ns, "cap0").send(secondWire);
    // Written as it comes: the file holds every frame once the second half
    // is through.
    ASSERT_TRUE(waitFor([&] { return readPcapAsFarAsItGoes(file).packets.size() >= FRAMES; }))
        << readPcapAsFarAsItGoes(file).packets.size() << " frames in the file";
    nerlin.signal(SIGINT);
    ASSERT_EQ(nerlin.wait(), 0) << nerlin.err();

    std::vector<FrameBytes> written;
    for (const Packet& packet : readPcap(file))
        written.push_back(packet.bytes);
    EXPECT_TRUE(written == frames) << written.size() << " frames in the file";
    const std::string out = nerlin.out();
    EXPECT_EQ(statistic(out, "packets were processed"), long(FRAMES)) << out;
    EXPECT_EQ(statistic(out, "packets were written to " + file), long(FRAMES)) << out;
    EXPECT_EQ(statistic(out, "packets were written to dtap"), long(half)) << out;
    EXPECT_EQ(statistic(out, "packets could not be written to dtap"), long(FRAMES - half)) << out;
    // The first frame passed over is reported, once.
    EXPECT_NE(nerlin.err().find("could not write to the TAP device"), std::string::npos)
        << nerlin.err();
}
} // namespace

namespace
{
// An output that cannot be opened fails the run before it starts, and the
// outputs opened before it leave existing files as they were.
TEST(CliOutputsTest, AnOutputThatCannotOpenLeavesTheOthersFilesAsTheyWere)
{
    TempDir dir;
    const std::string in = dir.file("in.pcap");
    writePcap(in, {Packet{1, 0, 0, makeFrame(0, 60)}});
    const std::string file = dir.file("kept.pcap");
    const std::string text = dir.file("kept.txt");
    writeFile(file, "an earlier capture");
    writeFile(text, "earlier summaries");

    const RunResult result =
        runNerlin({"-r", in, "-w", file, "-o", text, "-I", "nerlin-no-such-device"});
    EXPECT_EQ(result.status, 1) << result.err;
    // No such device (or, without the privilege, no raw socket at all).
    EXPECT_EQ(result.err.rfind("nerlin:", 0), 0u) << result.err;
    EXPECT_EQ(readFile(file), "an earlier capture");
    EXPECT_EQ(readFile(text), "earlier summaries");
}
} // namespace

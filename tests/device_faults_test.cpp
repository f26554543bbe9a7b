// Devices that disappear while the program runs: the TAP device it writes
// into, the interface it injects onto and the interface it captures from
// are deleted (`ip link del`) while mirrored traffic flows. The run must end
// by itself, with the system's reason and exit status 1, never by a crash
// or a hang.

#include "cli-process.hpp"
#include "load-traffic.hpp"
#include "test-support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace NerlinTest;

namespace
{
struct VanishingDevice
{
    const char* name;
    std::vector<std::string> output; // output options of the run
    const char* deleted;             // the link deleted during the run
    // What standard error must hold: the program's report of the fault.
    std::vector<std::string> message;
};

void PrintTo(const VanishingDevice& c, std::ostream* out)
{
    *out << c.name;
}

const VanishingDevice VanishingDevices[] = {
    // The reason is the system's own and depends on the moment the write or
    // send meets the deletion (device down, detached, gone).
    {"TapDevice",
     {"-t", "gone0"},
     "gone0",
     {"nerlin: error: ", "could not write to the TAP device: "}},
    {"InjectionInterface", {"-I", "inj0"}, "inj0", {"nerlin:", "failed to send packet: "}},
    // Deleting one end of the veth pair takes the captured end with it.
    {"CaptureInterface", {"-D"}, "flood0", {"nerlin:", "error: The interface "}},
};

class VanishingDeviceTest : public testing::TestWithParam<VanishingDevice>
{
};

TEST_P(VanishingDeviceTest, RunEndsWithTheReason)
{
    NERLIN_REQUIRE_ROOT();
    const VanishingDevice& c = GetParam();
    NetNs ns("devgone");
    NetNsProcessReaper reaper(ns);
    makeVethPair(ns, "flood0", "flood1", "10.79.0.1/24", "10.79.0.2/24");
    makeVethPair(ns, "inj0", "inj1", "10.80.0.1/24", "10.80.0.2/24");

    std::vector<std::string> args = {"-i", "flood1", "--erspan", "-b", "8MB",
                                     "--disable-memory-locking"};
    args.insert(args.end(), c.output.begin(), c.output.end());
    args.push_back("ip proto 47");
    NerlinProcess nerlin(args, ns.name());
    ASSERT_TRUE(waitFor([&] {
        return nerlin.out().find("worker threads:") != std::string::npos || nerlin.ended();
    })) << nerlin.err();
    ASSERT_FALSE(nerlin.ended()) << nerlin.out() << nerlin.err();

    // Traffic flows until the program has ended (or the capture interface
    // has gone), bounded in count.
    FrameFlooder flooder(ns, "flood0");
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::atomic<uint32_t> progress{0};
    std::thread traffic([&] {
        sent = flooder.flood(
            [&](uint32_t seq) {
                progress = seq;
                return Numbered::erspanFrame(seq % 50000);
            },
            5000000, &stop);
    });
    // The device goes while traffic flows through the program.
    waitFor([&] { return progress.load() >= 20000 || nerlin.ended(); }, 30);
    ns.exec(std::string("ip link del ") + c.deleted);
    const int status = nerlin.wait(30);
    stop = true;
    traffic.join();

    std::cout << "[ outcome  ] " << c.name << ": status " << status << ", " << sent
              << " frames sent, standard error: " << nerlin.err() << std::endl;
    ASSERT_NE(status, -1) << "still running 30 s after the device was deleted";
    EXPECT_EQ(status, 1) << nerlin.err();
    for (const std::string& part : c.message)
        EXPECT_NE(nerlin.err().find(part), std::string::npos) << nerlin.err();
    // One report of the fault, not one per thread that met it. The device
    // may have been seen down on its way out: frames passed over then, with
    // one warning before the report.
    std::string report = nerlin.err();
    if (report.rfind("nerlin: warning: ", 0) == 0)
        report.erase(0, report.find('\n') + 1);
    EXPECT_EQ(report.rfind("nerlin:", 0), 0u) << nerlin.err();
    EXPECT_EQ(report.find("nerlin:", 1), std::string::npos) << nerlin.err();
    EXPECT_EQ(nerlin.out().find("packets were processed"), std::string::npos) << nerlin.out();
}

INSTANTIATE_TEST_SUITE_P(DeviceFaults, VanishingDeviceTest, testing::ValuesIn(VanishingDevices),
                         [](const testing::TestParamInfo<VanishingDevice>& info) {
                             return std::string(info.param.name);
                         });
} // namespace

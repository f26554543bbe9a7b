// The TAP device sink against real TAP devices in a network namespace made
// by the test: device set-up, existing devices, frames as they arrive on the
// device, release of sequences, persistence, records the device cannot take
// and the failures.

#include "fake-source.hpp"
#include "net-sinks.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/tap-device-sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <exception>
#include <memory>
#include <thread>

using Nerlin::PacketInfo;
using Nerlin::TAPDeviceSink;
using NerlinTest::EnterNetNs;
using NerlinTest::FakeSource;
using NerlinTest::FrameCapture;
using NerlinTest::NetNs;
using NerlinTest::textOf;

namespace
{
using Frame = std::vector<unsigned char>;

/// Runs the service on a thread of its own, as a worker does, and hands back
/// whatever left run() there.
std::exception_ptr runOnWorker(boost::asio::io_service& service)
{
    // An exception leaving a thread's function would terminate the program, so it is caught there
    // and carried over; it stays null when run() returned normally. The join makes it readable
    // here.
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            // Returns by itself once no work is left, so a test must hand over its records before
            // calling this.
            service.run();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    return failure;
}

/// One test namespace entered by the test thread, so that TAP devices and
/// captures made by the test live there.
class TAPDeviceSinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The skip returns from SetUp, so without root neither pointer below is set and the test
        // body does not run.
        NERLIN_REQUIRE_ROOT();
        m_Ns = std::make_unique<NetNs>("tap");
        // The thread must be inside before a test makes a sink or a capture: both act on the
        // namespace of the calling thread.
        m_Enter = std::make_unique<EnterNetNs>(*m_Ns);
    }
    void TearDown() override
    {
        // Leave the namespace before deleting it. After a skip both pointers are null and the
        // resets do nothing.
        m_Enter.reset();
        m_Ns.reset();
    }

    // Usable only after SetUp got past the root check, since it dereferences the pointer.
    const NetNs& ns() const { return *m_Ns; }

    // Puts the frames into the source's buffer in order and returns their records. Nothing is
    // handed to the sink yet; the tests do that with deliver, in an order of their choosing.
    std::vector<PacketInfo*> push(const std::vector<Frame>& frames)
    {
        std::vector<PacketInfo*> records;
        for (const Frame& frame : frames) {
            records.push_back(m_Source.pushPacket(frame));
            // Reports a record that did not fit here, rather than as a puzzling failure in the
            // sink later.
            EXPECT_NE(records.back(), nullptr);
        }
        return records;
    }

    /// Flags of a device as `ip` shows them, e.g. "BROADCAST,UP,LOWER_UP".
    std::string flagsOf(const std::string& device) const
    {
        const std::string line = ns().exec("ip -o link show dev " + device).out;
        const size_t open = line.find('<'), close = line.find('>');
        // Without both brackets, as when the device does not exist, the result is empty and holds
        // no flag.
        return open == std::string::npos || close == std::string::npos
                   ? std::string()
                   : line.substr(open + 1, close - open - 1);
    }
    bool isPersistent(const std::string& device) const
    {
        const std::string flags = ns().exec("cat /sys/class/net/" + device + "/tun_flags").out;
        // The file holds hexadecimal text, whose 0x prefix base 16 accepts: 0x1802 has the bit
        // set, 0x1002 does not. Empty text makes stoul throw, so the device must exist.
        return (std::stoul(flags, nullptr, 16) & 0x0800) != 0; // IFF_PERSIST
    }
    std::string ipv4Of(const std::string& device) const
    {
        return ns().exec("ip -o -4 addr show dev " + device).out;
    }

    boost::asio::io_service m_Service;
    // Built on m_Service, so it must be declared after it.
    FakeSource m_Source{m_Service, 1 << 20};

private:
    std::unique_ptr<NetNs> m_Ns;
    // Declared after m_Ns so that, also without TearDown, the thread leaves the namespace before
    // it is deleted.
    std::unique_ptr<EnterNetNs> m_Enter;
};

bool hasFlag(const std::string& flags, const std::string& flag)
{
    // The commas on both sides make whole names match: "UP" is not found in "BROADCAST,LOWER_UP",
    // where an underscore stands before it.
    return ("," + flags + ",").find("," + flag + ",") != std::string::npos;
}

// --- Device set-up ---------------------------------------------------------

struct SetUpCase
{
    const char* label;
    const char* name;       // requested; empty lets the system choose
    const char* address;    // dotted
    const char* expectInet; // in `ip -4 addr`, empty: no IPv4 address shown
};

class TAPDeviceSetUp : public TAPDeviceSinkTest,
                       public ::testing::WithParamInterface<SetUpCase>
{
};

TEST_P(TAPDeviceSetUp, DeviceCarriesTheAddressAndIsUp)
{
    const SetUpCase& c = GetParam();
    auto sink = boost::make_shared<TAPDeviceSink>(m_Service, m_Source, inet_addr(c.address),
                                                  c.name, false);
    const std::string device = sink->getDeviceName();

    // The device the sink names is the one TAP device of the namespace.
    const std::string taps = ns().exec("ip -o link show type tun").out;
    // The colons are those ip prints around a name, as in "2: tap0: <...>", so tap1 does not match
    // a line about tap10.
    EXPECT_NE(taps.find(": " + device + ":"), std::string::npos) << taps;
    // With -o each device takes one line, so the newlines count the devices.
    EXPECT_EQ(std::count(taps.begin(), taps.end(), '\n'), 1) << taps;
    if (*c.name) {
        EXPECT_EQ(device, c.name);
    } else {
        // rfind from position 0 can only match at the start, which makes this a test for the
        // prefix.
        EXPECT_EQ(device.rfind("tap", 0), 0u) << device;
    }

    EXPECT_TRUE(hasFlag(flagsOf(device), "UP")) << flagsOf(device);
    const std::string inet = ipv4Of(device);
    if (*c.expectInet) {
        EXPECT_NE(inet.find(c.expectInet), std::string::npos) << inet;
    } else {
        // The list is limited to IPv4, so an IPv6 link-local address of the device does not
        // disturb this.
        EXPECT_EQ(inet.find("inet "), std::string::npos) << inet;
    }
    // Asked while the sink still holds the device; afterwards there would be no device to ask
    // about.
    EXPECT_FALSE(isPersistent(device));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TAPDeviceSetUp,
    ::testing::Values(SetUpCase{"SystemChosenNameAddressZero", "", "0.0.0.0", ""},
                      SetUpCase{"SystemChosenNameAddress10001", "", "10.0.0.1", "inet 10.0.0.1/8"},
                      SetUpCase{"GivenName", "nrl-tap4", "192.168.7.9",
                                "inet 192.168.7.9/24"}),
    [](const ::testing::TestParamInfo<SetUpCase>& info) { return std::string(info.param.label); });

TEST_F(TAPDeviceSinkTest, NameOf16OrMoreCharactersIsCut)
{
    const std::string requested = "nrl-tap-0123456789abc"; // 21 characters
    auto sink = boost::make_shared<TAPDeviceSink>(m_Service, m_Source, inet_addr("10.1.2.3"),
                                                  requested, false);
    // The kernel keeps 15 characters and a terminating zero of the 16 copied.
    const std::string cut = requested.substr(0, 15);
    // The sink must report the name the device really got, here "nrl-tap-0123456", as later
    // lookups by the requested name would find nothing.
    EXPECT_EQ(sink->getDeviceName(), cut);
    EXPECT_TRUE(NerlinTest::deviceExists(ns(), cut));
    EXPECT_NE(ipv4Of(cut).find("inet 10.1.2.3/"), std::string::npos);
}

// --- Persistence -------------------------------------------------------------

struct PersistenceCase
{
    const char* label;
    bool existing;   // a persistent device of that name exists beforehand
    bool persistent; // the sink's choice
};

class TAPDevicePersistence : public TAPDeviceSinkTest,
                             public ::testing::WithParamInterface<PersistenceCase>
{
};

TEST_P(TAPDevicePersistence, OnlyADeviceTheSinkCreatedGoesWithIt)
{
    const PersistenceCase& c = GetParam();
    const std::string device = "nrl-ptap";
    // ip marks the device persistent before it exits, so it exists with nobody holding it open.
    if (c.existing)
        ns().exec("ip tuntap add dev " + device + " mode tap");
    // The device outlives the sink when either is true; only one that is both new and not
    // persistent goes.
    const bool stays = c.existing || c.persistent;
    {
        // The inner block ends the sink's life, and with it the descriptor, before the checks
        // below look for the device.
        auto sink = boost::make_shared<TAPDeviceSink>(m_Service, m_Source,
                                                      inet_addr("10.7.0.1"), device, c.persistent);
        EXPECT_EQ(sink->getDeviceName(), device);
        EXPECT_EQ(sink->getOutputName(), device);
        // For an existing device with persistence not asked for, this shows that the sink leaves
        // the flag set instead of clearing it.
        EXPECT_EQ(isPersistent(device), stays);
    }
    EXPECT_EQ(NerlinTest::deviceExists(ns(), device), stays);
    if (stays) {
        // It stays with its address and flags.
        EXPECT_NE(ipv4Of(device).find("inet 10.7.0.1/"), std::string::npos);
        EXPECT_TRUE(hasFlag(flagsOf(device), "UP")) << flagsOf(device);
        // Succeeds only when nobody holds the device, so it also shows that the sink has let go of
        // it.
        ns().exec("ip tuntap del dev " + device + " mode tap");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TAPDevicePersistence,
    ::testing::Values(PersistenceCase{"NewPersistent", false, true},
                      PersistenceCase{"NewNonPersistent", false, false},
                      PersistenceCase{"ExistingKeptWithoutPersistenceAskedFor", true, false},
                      PersistenceCase{"ExistingKeptPersistent", true, true}),
    [](const ::testing::TestParamInfo<PersistenceCase>& info) {
        return std::string(info.param.label);
    });

TEST_F(TAPDeviceSinkTest, ExistingDeviceKeepsItsAddressAndFlagsWithoutAnAddressAskedFor)
{
    const std::string device = "nrl-keep";
    // ARP and multicast off and allmulticast on are the opposite of a new TAP device's flags, so a
    // sink that overwrote the flags instead of adding UP would be noticed. The device is left
    // down: UP has to come from the sink.
    ns().exec("ip tuntap add dev " + device + " mode tap && ip addr add 10.8.0.5/24 dev " +
              device + " && ip link set dev " + device + " arp off multicast off allmulticast on");
    {
        TAPDeviceSink sink(m_Service, m_Source, 0, device, false);
        const std::string flags = flagsOf(device);
        EXPECT_TRUE(hasFlag(flags, "UP")) << flags;
        EXPECT_TRUE(hasFlag(flags, "NOARP")) << flags;
        EXPECT_TRUE(hasFlag(flags, "ALLMULTI")) << flags;
        EXPECT_FALSE(hasFlag(flags, "MULTICAST")) << flags;
    }
    // Checked after the sink is gone, so neither its set-up nor its end may touch the address.
    EXPECT_NE(ipv4Of(device).find("inet 10.8.0.5/24"), std::string::npos) << ipv4Of(device);
    EXPECT_TRUE(isPersistent(device));
}

// --- Set-up failures -----------------------------------------------------------

struct FailureCase
{
    const char* label;
    const char* prepare; // shell command run in the namespace first
    const char* name;
    const char* address;
    const char* expect; // message text after the location prefix
    bool createdOnTheWay; // the device is made before the failing step
};

class TAPDeviceSetUpFailure : public TAPDeviceSinkTest,
                              public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(TAPDeviceSetUpFailure, ThrowsAndLeavesNothingOpen)
{
    const FailureCase& c = GetParam();
    if (*c.prepare)
        ns().exec(c.prepare);
    // The service's reactor opens its own descriptors on first use.
    boost::asio::posix::stream_descriptor warmUp(m_Service);
    // Counted after the preparation and the warm-up, so that just what the constructor leaves open
    // can make a difference.
    const size_t descriptors = NerlinTest::openDescriptors();
    try {
        TAPDeviceSink sink(m_Service, m_Source, inet_addr(c.address), c.name, false);
        // Returns from the test as a fatal failure and throws nothing, so the handler below does
        // not see it.
        FAIL() << "constructor did not throw";
    } catch (const Nerlin::Exception& error) {
        EXPECT_EQ(textOf(error), c.expect);
        // The line number is left out of the comparison, so edits to the sink's source do not
        // break the test.
        EXPECT_NE(std::string(error.what()).find("src/sink/tap-device-sink.cpp:"),
                  std::string::npos)
            << error.what();
    }
    // The device descriptor and the configuration socket are closed, so a
    // device created on the way is gone again.
    EXPECT_EQ(NerlinTest::openDescriptors(), descriptors);
    // In the other cases the name belongs to a device that was there before, lo or the TUN device,
    // and that one stays.
    if (c.createdOnTheWay) {
        EXPECT_FALSE(NerlinTest::deviceExists(ns(), c.name));
    }
}

// The first two names belong to devices of another kind, so attaching to them already fails. In
// the last case the device is made first and the kernel then refuses a multicast address for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TAPDeviceSetUpFailure,
    ::testing::Values(
        FailureCase{"NameOfANonTAPDevice", "", "lo", "10.0.0.1",
                    "could not create the TAP device: Invalid argument", false},
        FailureCase{"NameOfATUNDevice", "ip tuntap add dev nrl-tun mode tun", "nrl-tun",
                    "10.0.0.1", "could not create the TAP device: Invalid argument", false},
        FailureCase{"MulticastAddress", "", "nrl-ftap", "224.0.0.1",
                    "could not set the specified ip address: Invalid argument", true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// --- Writing ---------------------------------------------------------------------

TEST_F(TAPDeviceSinkTest, FramesArriveWholeInBufferOrderAndRunsAreReleasedTogether)
{
    auto sink =
        boost::make_shared<TAPDeviceSink>(m_Service, m_Source, inet_addr("10.0.0.1"), "", false);
    m_Source.attach(sink);
    const std::string device = sink->getDeviceName();
    // Opened before anything is delivered; frames written earlier would be missing from it.
    FrameCapture capture(device);

    // The lengths run from a bare Ethernet header (14) to a full frame at an MTU of 1500 (1514).
    const std::vector<size_t> lengths = {60, 14, 1514, 61, 200, 98, 1000, 64};
    std::vector<Frame> frames;
    for (size_t i = 0; i < lengths.size(); ++i)
        frames.push_back(NerlinTest::makeTestFrame(i, lengths[i]));
    auto r = push(frames);
    const Nerlin::CommonBuffer& buffer = m_Source.getBuffer();
    // The size with all eight records in place; any release makes it smaller.
    const size_t held = buffer.size();

    // Bursts [0,3), [3,5), [5,8), the later two first: they are only marked.
    m_Source.deliver(r[5], 3);
    // Record 3 follows record 2, which has not been delivered yet, so this burst cannot be written
    // either.
    m_Source.deliver(r[3], 2);
    m_Service.poll(); // would run the completion of a write started too early
    // poll() leaves the service stopped when it finds no work, and run_one() below would then
    // return 0 at once.
    m_Service.restart();
    EXPECT_EQ(sink->getProcessed(), 0u);
    EXPECT_EQ(buffer.size(), held);
    // What a program writes into a TAP device counts as received by the device, hence rx and not
    // tx.
    EXPECT_EQ(NerlinTest::interfaceCounter(ns(), device, "rx_packets"), 0u)
        << "a frame was written behind an unfinished burst";

    // The front burst claims the head; the marked bursts behind it join its
    // run. The run is written frame by frame, one completion each, and is
    // counted and released only after its last frame: never in part.
    m_Source.deliver(r[0], 3);
    size_t handlers = 0;
    // One handler per turn makes the state between two completions visible. The size may change
    // just once, from the full amount to 0; a partial release would end the loop early and fail
    // the checks after it.
    while (buffer.size() == held) {
        // At most 100 * 8 = 800 handlers, so a sink that keeps posting work fails the test instead
        // of hanging it.
        ASSERT_LT(handlers, 100 * frames.size()) << "the run was never released";
        // 0 would mean the service ran out of work with the run still unreleased.
        ASSERT_EQ(m_Service.run_one(), 1u);
        ++handlers;
        if (buffer.size() == held) {
            EXPECT_EQ(sink->getProcessed(), 0u) << "counted before the run was written";
        }
    }
    // Eight frames need at least eight completions; fewer would mean that several were written
    // within one handler.
    EXPECT_GE(handlers, frames.size()) << "fewer completions than frames";
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(sink->getProcessed(), frames.size());
    m_Service.run(); // returns at once: no write is outstanding
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(sink->getProcessed(), frames.size());

    const auto arrived = capture.collect(frames.size());
    ASSERT_EQ(arrived.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(arrived[i], frames[i]) << "frame " << i;
    // Rules out that the capture itself lost frames.
    EXPECT_EQ(capture.dropped(), 0u);
    EXPECT_EQ(NerlinTest::interfaceCounter(ns(), device, "rx_packets"), frames.size());
}

// --- Records the device cannot take, write errors -------------------------------

struct PassedOverCase
{
    const char* label;
    size_t length;           // captured bytes
    uint32_t originalLength; // 0: whole
    const char* warning;     // after "nerlin: warning: "
};

class TAPDevicePassesOver : public TAPDeviceSinkTest,
                            public ::testing::WithParamInterface<PassedOverCase>
{
};

TEST_P(TAPDevicePassesOver, RecordIsReleasedInItsPlaceAndTheFramesAfterItArrive)
{
    const PassedOverCase& c = GetParam();
    auto sink =
        boost::make_shared<TAPDeviceSink>(m_Service, m_Source, inet_addr("10.0.0.1"), "", false);
    m_Source.attach(sink);
    const std::string device = sink->getDeviceName();
    FrameCapture capture(device);

    // The bad record first in the claimed sequence (checked on the notifying
    // thread) and again behind a written frame (checked in a completion).
    std::vector<Frame> whole;
    PacketInfo* first =
        NerlinTest::pushBadBetweenWhole(m_Source, c.length, c.originalLength, whole);

    ::testing::internal::CaptureStderr();
    // Four records: two the device cannot take, each followed by a whole frame.
    m_Source.deliver(first, 4);
    const std::exception_ptr failure = runOnWorker(m_Service);
    // Fetched before the assertion, which may return, so that standard error is restored in any
    // case.
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failure) << "a record the device cannot take ended the output";

    // The exact comparison also demands a single warning, although two records are passed over.
    EXPECT_EQ(warnings, std::string("nerlin: warning: ") + c.warning + "\n");
    // Only written frames count as processed, while the records passed over have their own
    // counter. The buffer is emptied of both kinds.
    EXPECT_EQ(sink->getProcessed(), 2u);
    EXPECT_EQ(sink->getPacketsNotWritten(), 2u);
    EXPECT_EQ(m_Source.getBuffer().size(), 0u);
    EXPECT_EQ(capture.collect(whole.size()), whole);
    EXPECT_EQ(NerlinTest::interfaceCounter(ns(), device, "rx_packets"), whole.size());
}

// The first record is refused for its lengths, 96 bytes of 1514, with a message giving both. The
// other two are whole as far as the source knows, and the kernel turns down their write for
// lacking a complete Ethernet header.
INSTANTIATE_TEST_SUITE_P(
    Cases, TAPDevicePassesOver,
    ::testing::Values(
        PassedOverCase{"CutBySnapshot", 96, 1514,
                       "Invalid length; the complete packet must be captured in order to output "
                       "it to a TAP device.\nOriginal length: 1514; the length of the received "
                       "packet: 96."},
        PassedOverCase{"ShorterThanAnEthernetHeader", 10, 0,
                       "could not write to the TAP device: Invalid argument"},
        PassedOverCase{"NoBytes", 0, 0, "could not write to the TAP device: Invalid argument"}),
    [](const ::testing::TestParamInfo<PassedOverCase>& info) {
        return std::string(info.param.label);
    });

TEST_F(TAPDeviceSinkTest, DeviceDownPassesFramesOverUntilItIsUpAgain)
{
    auto sink = boost::make_shared<TAPDeviceSink>(m_Service, m_Source, inet_addr("10.0.0.1"),
                                                  "nrl-down", false);
    m_Source.attach(sink);
    // After the constructor, which brings the device up itself.
    ns().exec("ip link set dev nrl-down down");
    PacketInfo* first = m_Source.pushPacket(NerlinTest::makeTestFrame(0, 60));
    m_Source.pushPacket(NerlinTest::makeTestFrame(1, 60));

    ::testing::internal::CaptureStderr();
    m_Source.deliver(first, 2);
    std::exception_ptr failure = runOnWorker(m_Service);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failure) << "a device that is down ended the output";
    // The kernel answers a write to a device that is down with EIO. Two frames fail but one
    // warning is printed.
    EXPECT_EQ(warnings, "nerlin: warning: could not write to the TAP device: Input/output error\n");
    EXPECT_EQ(sink->getProcessed(), 0u);
    EXPECT_EQ(sink->getPacketsNotWritten(), 2u);
    EXPECT_EQ(m_Source.getBuffer().size(), 0u);

    ns().exec("ip link set dev nrl-down up");
    // Opened once the device is up again, so it should hold just the frames pushed from here on.
    FrameCapture capture("nrl-down");
    const std::vector<Frame> after = {NerlinTest::makeTestFrame(2, 60),
                                      NerlinTest::makeTestFrame(3, 70)};
    m_Source.deliver(push(after).front(), after.size());
    // The first run() ended for lack of work and left the service stopped; without this the second
    // would return at once and write nothing.
    m_Service.restart();
    failure = runOnWorker(m_Service);
    ASSERT_FALSE(failure);
    EXPECT_EQ(capture.collect(after.size()), after);
    EXPECT_EQ(sink->getProcessed(), 2u);
    // Still the two from the time the device was down: both later frames were written.
    EXPECT_EQ(sink->getPacketsNotWritten(), 2u);
}

TEST_F(TAPDeviceSinkTest, DeletedDeviceEndsTheOutputAndTheSequenceStays)
{
    auto sink = boost::make_shared<TAPDeviceSink>(m_Service, m_Source, inet_addr("10.0.0.1"),
                                                  "nrl-gone", false);
    m_Source.attach(sink);
    PacketInfo* first = m_Source.pushPacket(NerlinTest::makeTestFrame(0, 60));
    m_Source.pushPacket(NerlinTest::makeTestFrame(1, 60));
    const size_t held = m_Source.getBuffer().size();
    // The sink's descriptor stays open but no longer has a device behind it, so the failure shows
    // up at the next write.
    ns().exec("ip link del dev nrl-gone");

    m_Source.deliver(first, 2);
    const std::exception_ptr failure = runOnWorker(m_Service);
    // Unlike a device that is down, a deleted one cannot come back for this descriptor, so the
    // error has to leave run().
    ASSERT_TRUE(failure) << "writing into a deleted device went on";
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        // EBADFD, a descriptor in a bad state, is not EBADF: the descriptor itself is still open.
        EXPECT_EQ(error.code().value(), EBADFD) << error.what();
        EXPECT_NE(std::string(error.what()).find("could not write to the TAP device"),
                  std::string::npos)
            << error.what();
    }
    // Neither counter moves and both records stay in the buffer: the frames are not reported as
    // written or as passed over.
    EXPECT_EQ(sink->getProcessed(), 0u);
    EXPECT_EQ(sink->getPacketsNotWritten(), 0u);
    EXPECT_EQ(m_Source.getBuffer().size(), held);
}
} // namespace

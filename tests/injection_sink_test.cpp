// The injection sink on real veth pairs in a network namespace made by the
// test: frames sent out of one end as they arrive on the other, release of
// sequences, records the interface cannot take, and the failures.

#include "fake-source.hpp"
#include "net-sinks.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/injection-sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <memory>

using Nerlin::InjectionSink;
using Nerlin::PacketInfo;
using NerlinTest::EnterNetNs;
using NerlinTest::FakeSource;
using NerlinTest::FrameCapture;
using NerlinTest::NetNs;
using NerlinTest::textOf;

namespace
{
using Frame = std::vector<unsigned char>;

// Start of the warning expected for a record that was captured only in part. The two lengths are
// appended where it is used, and the result is compared as a whole string, so every character
// counts, the line break included.
constexpr const char* kInvalidLength =
    "Invalid length; the complete packet must be captured in order to output it to a Ethernet "
    "device.\nOriginal length: ";

/// A namespace with the veth pair nrl-inj0 (10.9.0.1/24, where the sink sends)
/// and nrl-inj1 (where the frames are captured), entered by the test thread.
class InjectionSinkTest : public ::testing::Test
{
protected:
    static constexpr const char* kOut = "nrl-inj0";
    static constexpr const char* kIn = "nrl-inj1";

    // The pair has to exist before the test thread enters the namespace. From then on a test opens
    // sinks and captures by bare interface name, and the lookup happens inside the namespace.
    void SetUp() override
    {
        NERLIN_REQUIRE_ROOT();
        m_Ns = std::make_unique<NetNs>("inject");
        NerlinTest::makeVethPair(*m_Ns, kOut, kIn, "10.9.0.1/24");
        m_Enter = std::make_unique<EnterNetNs>(*m_Ns);
    }
    // Leaves the namespace before the object for it is destroyed, the reverse of the set-up.
    // Resetting an empty pointer does nothing, so this also holds when the set-up ended early.
    void TearDown() override
    {
        m_Enter.reset();
        m_Ns.reset();
    }

    const NetNs& ns() const { return *m_Ns; }
    // Reads the kernel's own count of frames sent, independent of the sink's counters. Tests
    // compare it with an earlier reading because it need not start at zero.
    uint64_t sentCount() const { return NerlinTest::interfaceCounter(ns(), kOut, "tx_packets"); }

    // Stores the frames without delivering them, so that a test can choose the bursts and their
    // order. Element i of the result is the record of frames[i]. A null record fails the test but
    // does not stop it.
    std::vector<PacketInfo*> push(const std::vector<Frame>& frames)
    {
        std::vector<PacketInfo*> records;
        for (const Frame& frame : frames) {
            records.push_back(m_Source.pushPacket(frame));
            EXPECT_NE(records.back(), nullptr);
        }
        return records;
    }

    boost::asio::io_service m_Service;
    // Built from m_Service, which must therefore stay declared above it.
    FakeSource m_Source{m_Service, 1 << 20};

private:
    std::unique_ptr<NetNs> m_Ns;
    std::unique_ptr<EnterNetNs> m_Enter;
};

TEST_F(InjectionSinkTest, ReadsTheInterfaceItSendsFrom)
{
    InjectionSink sink(m_Service, m_Source, kOut);
    // The sysfs file ends in a line break, so one is appended to the number before comparing.
    EXPECT_EQ(std::to_string(sink.getInterfaceIndex()) + "\n",
              ns().exec(std::string("cat /sys/class/net/") + kOut + "/ifindex").out);
    // Six pairs of hex digits, five colons and the terminating zero: 12 + 5 + 1 = 18.
    char address[18];
    const auto& mac = sink.getHardwareAddress();
    std::snprintf(address, sizeof address, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    EXPECT_EQ(std::string(address) + "\n",
              ns().exec(std::string("cat /sys/class/net/") + kOut + "/address").out);
}

TEST_F(InjectionSinkTest, FramesArriveUnchangedInBufferOrder)
{
    auto sink = boost::make_shared<InjectionSink>(m_Service, m_Source, kOut);
    m_Source.attach(sink);
    FrameCapture capture(kIn);
    const uint64_t sentBefore = sentCount();

    // Their own MAC addresses are not the interface's and stay as they are.
    const std::vector<size_t> lengths = {60, 14, 1514, 61, 200, 98, 1000, 64};
    // The lengths include the limits of what the link takes: 14 is a bare Ethernet header, and
    // 1514 is that header plus a full MTU of 1500.
    std::vector<Frame> frames;
    for (size_t i = 0; i < lengths.size(); ++i)
        frames.push_back(NerlinTest::makeTestFrame(i, lengths[i]));
    auto r = push(frames);
    const Nerlin::CommonBuffer& buffer = m_Source.getBuffer();
    // The size with all eight records stored. It must not change while bursts are only marked,
    // since space is given back from the front.
    const size_t held = buffer.size();

    // Bursts [0,3), [3,5), [5,8), the later two first: they are only marked.
    m_Source.deliver(r[5], 3);
    m_Source.deliver(r[3], 2);
    EXPECT_EQ(sink->getProcessed(), 0u);
    EXPECT_EQ(buffer.size(), held);
    EXPECT_EQ(sentCount(), sentBefore);

    // The front burst sends itself and then the marked ones, before returning.
    m_Source.deliver(r[0], 3);
    // One call accounts for all eight frames: its own 0 to 2, then 3 and 4, then 5 to 7, although
    // the last two bursts were delivered in the opposite order.
    EXPECT_EQ(sink->getProcessed(), frames.size());
    EXPECT_EQ(buffer.size(), 0u);
    // poll() returns the number of handlers it ran, so zero shows that sending and releasing took
    // place on the calling thread and nothing was posted.
    EXPECT_EQ(m_Service.poll(), 0u) << "the service is not involved";

    const auto arrived = capture.collect(frames.size());
    ASSERT_EQ(arrived.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(arrived[i], frames[i]) << "frame " << i;
    EXPECT_EQ(capture.dropped(), 0u);
    EXPECT_EQ(sentCount(), sentBefore + frames.size());
}

TEST_F(InjectionSinkTest, BurstBehindAnUnmarkedRecordStopsTheDrainThere)
{
    auto sink = boost::make_shared<InjectionSink>(m_Service, m_Source, kOut);
    m_Source.attach(sink);
    FrameCapture capture(kIn);
    std::vector<Frame> frames;
    for (size_t i = 0; i < 4; ++i)
        frames.push_back(NerlinTest::makeTestFrame(i, 70));
    auto r = push(frames);

    m_Source.deliver(r[3], 1);
    m_Source.deliver(r[0], 1); // sends 0, finds 1 unmarked and stops
    EXPECT_EQ(sink->getProcessed(), 1u);
    // Record 0 is gone and record 1 is now the oldest. Record 3 stays behind it although it was
    // delivered first.
    EXPECT_EQ(m_Source.getBuffer().begin(), r[1]);
    m_Source.deliver(r[1], 2); // sends 1, 2, then the marked 3
    EXPECT_EQ(sink->getProcessed(), 4u);
    EXPECT_EQ(m_Source.getBuffer().size(), 0u);

    const auto arrived = capture.collect(frames.size());
    EXPECT_EQ(arrived, frames);
}

TEST_F(InjectionSinkTest, NameOf16OrMoreCharactersIsCutTo15)
{
    const std::string device = "nrl-inj-0123456"; // 15 characters
    NerlinTest::makeVethPair(ns(), device, "nrl-inj-peer", "10.9.1.1/24");
    // The name given has 18 characters. Linux interface names hold 15 and a terminating zero, so
    // the cut removes "789" and leaves the device created above.
    auto sink = boost::make_shared<InjectionSink>(m_Service, m_Source, device + "789");
    m_Source.attach(sink);
    FrameCapture capture("nrl-inj-peer");
    const Frame frame = NerlinTest::makeTestFrame(7, 90);
    PacketInfo* record = m_Source.pushPacket(frame);
    m_Source.deliver(record, 1);
    EXPECT_EQ(capture.collect(1), std::vector<Frame>{frame});
}

// --- Set-up failures -----------------------------------------------------------

struct FailureCase
{
    const char* label;
    const char* name;
    const char* expect; // message text after the location prefix
};

class InjectionSinkSetUpFailure : public InjectionSinkTest,
                                  public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(InjectionSinkSetUpFailure, ThrowsAndLeavesNothingOpen)
{
    const FailureCase& c = GetParam();
    // Counted after the fixture is set up, so what the namespace and the thread's entry into it
    // hold open is in both counts and cancels out.
    const size_t descriptors = NerlinTest::openDescriptors();
    try {
        InjectionSink sink(m_Service, m_Source, c.name);
        FAIL() << "constructor did not throw";
    } catch (const Nerlin::Exception& error) {
        // The text is compared without its location prefix, which is checked separately below by
        // file name only, so that moving code within the file does not break the test.
        EXPECT_EQ(textOf(error), c.expect);
        EXPECT_NE(std::string(error.what()).find("src/sink/injection-sink.cpp:"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(NerlinTest::openDescriptors(), descriptors) << "the raw socket was left open";
}

// The label becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, InjectionSinkSetUpFailure,
    ::testing::Values(
        FailureCase{"MissingInterface", "nrl-nosuch0",
                    "failed to associate socket with network interface: No such device"},
        // The peer end has no IPv4 address.
        FailureCase{"InterfaceWithoutIPv4Address", "nrl-inj1",
                    "failed to get IP address of network interface: nrl-inj1"
                    "Cannot assign requested address"},
        // Cut to "nrl-inj0abcdefg", which does not exist, although nrl-inj0 does.
        FailureCase{"LongNameWithoutMatch", "nrl-inj0abcdefghij",
                    "failed to associate socket with network interface: No such device"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// --- Records the interface cannot take, send failures --------------------------

struct PassedOverCase
{
    const char* label;
    size_t length;           // captured bytes
    uint32_t originalLength; // 0: whole
    std::string warning;     // after "nerlin: warning: "
};

class InjectionSinkPassesOver : public InjectionSinkTest,
                                public ::testing::WithParamInterface<PassedOverCase>
{
};

TEST_P(InjectionSinkPassesOver, RecordIsReleasedInItsPlaceAndTheFramesAfterItArrive)
{
    const PassedOverCase& c = GetParam();
    auto sink = boost::make_shared<InjectionSink>(m_Service, m_Source, kOut);
    m_Source.attach(sink);
    FrameCapture capture(kIn);

    // The bad record first in the claimed sequence and again in its middle.
    std::vector<Frame> whole;
    PacketInfo* first =
        NerlinTest::pushBadBetweenWhole(m_Source, c.length, c.originalLength, whole);

    ::testing::internal::CaptureStderr();
    // An exception is recorded without leaving the test, because the capture of stderr begun above
    // still has to be ended by GetCapturedStderr.
    try {
        m_Source.deliver(first, 4);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "a record the interface cannot take ended the output: " << error.what();
    }
    // Two records are passed over but the text must match exactly, so the second one with the same
    // cause must add no further line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nerlin: warning: " + c.warning + "\n");
    // The four records split into two sent and two not written. Both kinds give their space back,
    // which leaves the buffer empty.
    EXPECT_EQ(sink->getProcessed(), 2u);
    EXPECT_EQ(sink->getPacketsNotWritten(), 2u);
    EXPECT_EQ(sink->getOutputName(), kOut);
    EXPECT_EQ(m_Source.getBuffer().size(), 0u);
    EXPECT_EQ(capture.collect(whole.size()), whole);
}

// The captured length is checked against the original one before sending: 96 of 1514 bytes gives
// the sink's own message. The other records are whole, and the system refuses them: 3000 bytes
// exceed 1500 plus the header, while 10 and 0 are less than the 14 of a header.
INSTANTIATE_TEST_SUITE_P(
    Cases, InjectionSinkPassesOver,
    ::testing::Values(
        PassedOverCase{"CutBySnapshot", 96, 1514,
                       std::string(kInvalidLength) +
                           "1514; the length of the received packet: 96."},
        // Larger than the link takes (MTU 1500).
        PassedOverCase{"LongerThanTheMTU", 3000, 0, "failed to send packet: Message too long"},
        PassedOverCase{"ShorterThanAnEthernetHeader", 10, 0,
                       "failed to send packet: Invalid argument"},
        PassedOverCase{"NoBytes", 0, 0, "failed to send packet: Invalid argument"}),
    [](const ::testing::TestParamInfo<PassedOverCase>& info) {
        return std::string(info.param.label);
    });

TEST_F(InjectionSinkTest, InterfaceDownPassesFramesOverUntilItIsUpAgain)
{
    auto sink = boost::make_shared<InjectionSink>(m_Service, m_Source, kOut);
    m_Source.attach(sink);
    ns().exec(std::string("ip link set dev ") + kOut + " down");
    const std::vector<Frame> during = {NerlinTest::makeTestFrame(0, 60),
                                       NerlinTest::makeTestFrame(1, 60)};
    ::testing::internal::CaptureStderr();
    // The vector returned by push is a temporary, but front() yields a pointer to a record in the
    // source's buffer, which outlives it.
    m_Source.deliver(push(during).front(), during.size());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nerlin: warning: failed to send packet: Network is down\n");
    EXPECT_EQ(sink->getProcessed(), 0u);
    EXPECT_EQ(sink->getPacketsNotWritten(), 2u);
    EXPECT_EQ(m_Source.getBuffer().size(), 0u);

    ns().exec(std::string("ip link set dev ") + kOut + " up");
    // Opened only once the link is up again, so that it sees just the second pair of frames.
    FrameCapture capture(kIn);
    const std::vector<Frame> after = {NerlinTest::makeTestFrame(2, 60),
                                      NerlinTest::makeTestFrame(3, 70)};
    m_Source.deliver(push(after).front(), after.size());
    EXPECT_EQ(capture.collect(after.size()), after);
    // The same sink carries on without being rebuilt, and its counters add up over both phases:
    // two passed over while down, two sent afterwards.
    EXPECT_EQ(sink->getProcessed(), 2u);
    EXPECT_EQ(sink->getPacketsNotWritten(), 2u);
}

// Unlike an interface that is down, one that no longer exists cannot come back for this socket, so
// the error is thrown to the caller of deliver instead of being counted and warned about.
TEST_F(InjectionSinkTest, DeletedInterfaceEndsTheOutputAndReleasesNothing)
{
    auto sink = boost::make_shared<InjectionSink>(m_Service, m_Source, kOut);
    m_Source.attach(sink);
    PacketInfo* first = m_Source.pushPacket(NerlinTest::makeTestFrame(0, 80));
    m_Source.pushPacket(NerlinTest::makeTestFrame(1, 60));
    const size_t held = m_Source.getBuffer().size();
    // Deleting one end of a veth pair removes the other as well. The sink's socket is already open
    // at this point, so the failure shows up at the first send.
    ns().exec(std::string("ip link del dev ") + kOut);

    try {
        m_Source.deliver(first, 2);
        FAIL() << "sending onto a deleted interface went on";
    } catch (const Nerlin::Exception& error) {
        EXPECT_EQ(textOf(error), "failed to send packet: No such device or address");
    }
    EXPECT_EQ(sink->getProcessed(), 0u);
    EXPECT_EQ(sink->getPacketsNotWritten(), 0u);
    // Both records are still held, the one whose send failed and the one after it, and neither
    // counter has moved.
    EXPECT_EQ(m_Source.getBuffer().size(), held);
}
} // namespace

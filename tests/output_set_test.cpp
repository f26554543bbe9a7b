// Several outputs written as one: every member gets every kept record in
// ring order, a member that passes records over counts them without
// stopping the others, one that fails for good ends the output with the
// records unreleased, and flush reaches every member.

#include "fake-source.hpp"
#include "test-support.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/output-set.hpp>
#include <nerlin/text-sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <set>
#include <sstream>
#include <string>
#include <vector>

using Nerlin::DataSink;
using Nerlin::OutputSet;
using Nerlin::PacketInfo;
using Nerlin::SinkScheduling;
using NerlinTest::FakeSource;
using NerlinTest::TempDir;

namespace
{
/// A member that records the first byte of each record it is handed (the
/// record's number), passes over those in `refused`, throws from the run
/// that holds `failAt`, and from flush when `flushFails`.
class RecordingMember : public DataSink
{
public:
    RecordingMember(boost::asio::io_service& service, FakeSource& source, std::string name,
                    SinkScheduling scheduling = SinkScheduling::Member)
        : DataSink(service, source, scheduling), m_Name(std::move(name))
    {
    }

    void notify(PacketInfo* first, size_t count) override { release(first, count); }
    void flush() override
    {
        ++flushes;
        if (flushFails)
            NERLIN_THROW("flush of " << m_Name << " failed");
    }
    std::string getOutputName() const override { return m_Name; }

    std::vector<unsigned> written;
    std::set<unsigned> refused;
    unsigned failAt = 1000;
    bool flushFails = false;
    int flushes = 0;

protected:
    bool writeRecord(PacketInfo* record) override
    {
        const unsigned number = Nerlin::GetPacket(record)[0];
        if (number == failAt)
            NERLIN_THROW(m_Name << " failed for good");
        if (refused.count(number))
            return false;
        written.push_back(number);
        return true;
    }

private:
    std::string m_Name;
};

struct OutputSetTest : ::testing::Test
{
    boost::asio::io_service service;
    FakeSource source{service, 64 * 1024};
    std::vector<PacketInfo*> records;
    TempDir directory;

    void push(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            std::vector<unsigned char> frame = NerlinTest::makeFrame(i, 60);
            frame[0] = static_cast<unsigned char>(i);
            records.push_back(source.pushPacket(frame));
            ASSERT_NE(records.back(), nullptr);
        }
    }
    boost::shared_ptr<OutputSet> makeSet(const std::vector<boost::shared_ptr<DataSink>>& members)
    {
        auto set = boost::make_shared<OutputSet>(service, source);
        for (const boost::shared_ptr<DataSink>& member : members)
            set->add(member);
        source.attach(set);
        set->commit();
        return set;
    }
    void deliver(size_t first, size_t count) { source.deliver(records[first], count); }
};

std::vector<unsigned> numbersOf(const std::vector<NerlinTest::Packet>& packets)
{
    std::vector<unsigned> numbers;
    for (const NerlinTest::Packet& packet : packets)
        numbers.push_back(packet.bytes.at(0));
    return numbers;
}

std::vector<unsigned> upTo(unsigned n, const std::set<unsigned>& without = {})
{
    std::vector<unsigned> numbers;
    for (unsigned i = 0; i < n; ++i)
        if (!without.count(i))
            numbers.push_back(i);
    return numbers;
}

// Bursts finishing out of order, some records filtered out: a capture file,
// text summaries and a recording member each get the kept records in ring
// order, and the ring is empty once the last burst is in.
TEST_F(OutputSetTest, EveryMemberGetsTheKeptRecordsInRingOrder)
{
    push(12);
    const std::string capture = directory.path() + "/out.pcap";
    const std::string text = directory.path() + "/out.txt";
    auto file = boost::make_shared<Nerlin::BinaryFileSink>(service, source, capture,
                                                           SinkScheduling::Member);
    auto lines = boost::make_shared<Nerlin::TextFileSink>(service, source, text,
                                                          SinkScheduling::Member);
    auto recording = boost::make_shared<RecordingMember>(service, source, "recording");
    auto set = makeSet({file, lines, recording});

    records[4]->setLinkType(Nerlin::LinkTypeFilteredOut);
    records[5]->setLinkType(Nerlin::LinkTypeFilteredOut);
    deliver(6, 6);
    deliver(3, 3);
    EXPECT_TRUE(recording->written.empty()) << "written before the head was processed";
    deliver(0, 3);
    set->flush();

    const std::vector<unsigned> kept = upTo(12, {4, 5});
    EXPECT_EQ(recording->written, kept);
    EXPECT_EQ(numbersOf(NerlinTest::readPcap(capture)), kept);
    std::istringstream summaries(NerlinTest::readFile(text));
    size_t count = 0;
    for (std::string line; std::getline(summaries, line);)
        ++count;
    EXPECT_EQ(count, kept.size());
    EXPECT_EQ(source.getBuffer().size(), 0u);
    EXPECT_EQ(set->getProcessed(), kept.size());
    EXPECT_EQ(set->getPacketsFilteredOut(), 2u);
    for (const boost::shared_ptr<DataSink>& member : set->getMembers()) {
        SCOPED_TRACE(member->getOutputName());
        EXPECT_EQ(member->getProcessed(), kept.size());
        EXPECT_EQ(member->getPacketsNotWritten(), 0u);
    }
    EXPECT_EQ(set->getOutputName(), capture + ", " + text + ", recording");
}

// A member that cannot take some records (a TAP device that is down)
// counts them as not written; the others still get every record.
TEST_F(OutputSetTest, AMemberPassingRecordsOverDoesNotStopTheOthers)
{
    push(8);
    auto refusing = boost::make_shared<RecordingMember>(service, source, "refusing");
    refusing->refused = {2, 3, 7};
    auto taking = boost::make_shared<RecordingMember>(service, source, "taking");
    auto set = makeSet({refusing, taking});
    deliver(0, 4);
    deliver(4, 4);

    EXPECT_EQ(refusing->written, upTo(8, {2, 3, 7}));
    EXPECT_EQ(refusing->getProcessed(), 5u);
    EXPECT_EQ(refusing->getPacketsNotWritten(), 3u);
    EXPECT_EQ(taking->written, upTo(8));
    EXPECT_EQ(taking->getProcessed(), 8u);
    EXPECT_EQ(set->getProcessed(), 8u);
    EXPECT_EQ(source.getBuffer().size(), 0u);
}

// A member that fails for good ends the set's output: the failing run and
// everything behind it stay in the ring, the members behind the failing
// one never got that run, and flush still reaches every member (a capture
// file keeps what was written before) and reports the first failure.
TEST_F(OutputSetTest, AMemberFailingForGoodEndsTheOutputAndFlushReachesEveryMember)
{
    push(9);
    const std::string capture = directory.path() + "/kept.pcap";
    auto failing = boost::make_shared<RecordingMember>(service, source, "failing");
    failing->failAt = 5;
    failing->flushFails = true;
    auto behind = boost::make_shared<RecordingMember>(service, source, "behind");
    auto file = boost::make_shared<Nerlin::BinaryFileSink>(service, source, capture,
                                                           SinkScheduling::Member);
    auto set = makeSet({failing, behind, file});
    deliver(0, 3);
    EXPECT_THROW(deliver(3, 3), Nerlin::Exception);
    EXPECT_EQ(behind->written, upTo(3));
    EXPECT_EQ(set->getProcessed(), 3u);
    EXPECT_GT(source.getBuffer().size(), 0u) << "the failed run was released";

    try {
        set->flush();
        ADD_FAILURE() << "the failed flush was not reported";
    } catch (const Nerlin::Exception& error) {
        EXPECT_NE(std::string(error.what()).find("flush of failing failed"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(behind->flushes, 1);
    EXPECT_EQ(numbersOf(NerlinTest::readPcap(capture)), upTo(3));
}

TEST_F(OutputSetTest, RefusesAMemberBuiltToWriteOnItsOwn)
{
    auto set = boost::make_shared<OutputSet>(service, source);
    EXPECT_THROW(set->add(boost::make_shared<RecordingMember>(service, source, "alone",
                                                              SinkScheduling::Inline)),
                 Nerlin::Exception);
    EXPECT_THROW(set->add(nullptr), Nerlin::Exception);
    EXPECT_TRUE(set->getMembers().empty());
}
} // namespace

namespace
{
/// Two rings whose records go to the same outputs through the set's feeds.
struct OutputSetFeedsTest : OutputSetTest
{
    // Small: its records wrap around the end of the storage.
    FakeSource other{service, 2048};

    /// Stores record `number` in `ring` (its first byte is the number).
    PacketInfo* pushTo(FakeSource& ring, unsigned number)
    {
        std::vector<unsigned char> frame = NerlinTest::makeFrame(number, 200);
        frame[0] = static_cast<unsigned char>(number);
        return ring.pushPacket(frame);
    }
};

// Each ring's records reach every member in that ring's order, walked in
// their own ring (across its wrap too), and each feed counts its own.
TEST_F(OutputSetFeedsTest, EveryRingsRecordsReachTheMembersInTheRingsOrder)
{
    auto recording = boost::make_shared<RecordingMember>(service, source, "recording");
    const std::string capture = directory.path() + "/rings.pcap";
    auto file = boost::make_shared<Nerlin::BinaryFileSink>(service, source, capture,
                                                           SinkScheduling::Member);
    auto set = boost::make_shared<OutputSet>(service, source);
    set->add(recording);
    set->add(file);
    const boost::shared_ptr<DataSink> first = set->makeFeed(source, SinkScheduling::Inline);
    const boost::shared_ptr<DataSink> second = set->makeFeed(other, SinkScheduling::Inline);
    source.attach(first);
    other.attach(second);
    set->commit();

    // Ring one: 0..4 in one burst. Ring two: 100..139, four at a time and
    // the last two bursts of each round handed on first, so that its
    // records wrap and its runs span several bursts.
    std::vector<PacketInfo*> ones;
    for (unsigned i = 0; i < 5; ++i)
        ones.push_back(pushTo(source, i));
    source.deliver(ones[0], 5);
    std::vector<unsigned> expected = upTo(5);
    for (unsigned round = 0; round < 10; ++round) {
        std::vector<PacketInfo*> burst;
        for (unsigned i = 0; i < 4; ++i) {
            burst.push_back(pushTo(other, 100 + round * 4 + i));
            ASSERT_NE(burst.back(), nullptr) << "round " << round;
            expected.push_back(100 + round * 4 + i);
        }
        other.deliver(burst[2], 2);
        other.deliver(burst[0], 2);
    }
    set->flush();

    EXPECT_EQ(recording->written, expected);
    EXPECT_EQ(numbersOf(NerlinTest::readPcap(capture)), expected);
    EXPECT_EQ(first->getProcessed(), 5u);
    EXPECT_EQ(second->getProcessed(), 40u);
    EXPECT_EQ(recording->getProcessed(), 45u);
    EXPECT_EQ(other.getBuffer().size(), 0u);
}

// A member that fails for good on one ring's run stops the other ring's
// feed too: its runs stay in its ring, unwritten and uncounted.
TEST_F(OutputSetFeedsTest, AFailureOnOneRingStopsEveryFeed)
{
    auto failing = boost::make_shared<RecordingMember>(service, source, "failing");
    failing->failAt = 1;
    auto set = boost::make_shared<OutputSet>(service, source);
    set->add(failing);
    const boost::shared_ptr<DataSink> first = set->makeFeed(source, SinkScheduling::Inline);
    const boost::shared_ptr<DataSink> second = set->makeFeed(other, SinkScheduling::Inline);
    source.attach(first);
    other.attach(second);
    set->commit();

    PacketInfo* zero = pushTo(source, 0);
    pushTo(source, 1);
    EXPECT_THROW(source.deliver(zero, 2), Nerlin::Exception);
    PacketInfo* later = pushTo(other, 100);
    other.deliver(later, 1);
    EXPECT_EQ(failing->written, std::vector<unsigned>{0});
    EXPECT_EQ(second->getProcessed(), 0u);
    EXPECT_GT(other.getBuffer().size(), 0u) << "the other ring's run was released";
}
} // namespace

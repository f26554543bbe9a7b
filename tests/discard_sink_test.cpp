// The ordered-release protocol as the discard sink follows it, step by step
// on one thread: which batch releases what, and when.

#include "fake-source.hpp"

#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

using Nerlin::DiscardSink;
using Nerlin::PacketInfo;
using NerlinTest::FakeSource;

namespace
{
struct Fixture : ::testing::Test
{
    boost::asio::io_service service;
    FakeSource source{service, 4096};
    boost::shared_ptr<DiscardSink> sink = boost::make_shared<DiscardSink>(service, source);

    std::vector<PacketInfo*> pushMany(size_t n, size_t length = 40)
    {
        std::vector<PacketInfo*> records;
        for (size_t i = 0; i < n; ++i)
            records.push_back(source.pushPacket(std::vector<unsigned char>(length, 0xAB)));
        return records;
    }
};

TEST_F(Fixture, BatchAtTheTailIsReleasedWhole)
{
    auto r = pushMany(5);
    sink->notify(r[0], 5);
    EXPECT_EQ(source.getBuffer().size(), 0u);
    EXPECT_EQ(sink->getProcessed(), 5u);
}

TEST_F(Fixture, BatchBehindAnUnfinishedOneOnlyMarksUntilTheFrontFinishes)
{
    auto r = pushMany(6);
    const size_t held = source.getBuffer().size();
    sink->notify(r[3], 3); // later batch first
    EXPECT_EQ(source.getBuffer().size(), held);
    EXPECT_EQ(sink->getProcessed(), 0u);
    sink->notify(r[0], 3); // releases its own run, then drains the marked ones
    EXPECT_EQ(source.getBuffer().size(), 0u);
    EXPECT_EQ(sink->getProcessed(), 6u);
}

TEST_F(Fixture, ThreeBatchesFinishingInOrderThreeOneTwo)
{
    auto r = pushMany(9);
    sink->notify(r[6], 3);
    sink->notify(r[0], 3);
    // Batch 1 released itself; batch 3 waits behind the unfinished batch 2.
    EXPECT_EQ(sink->getProcessed(), 3u);
    EXPECT_EQ(source.getBuffer().begin(), r[3]);
    sink->notify(r[3], 3);
    EXPECT_EQ(sink->getProcessed(), 9u);
    EXPECT_EQ(source.getBuffer().size(), 0u);
}

TEST_F(Fixture, ReleasesAcrossTheWrapHole)
{
    // Fill most of the ring, release the front, then wrap.
    auto first = pushMany(40, 60); // 40 * 89 = 3560 bytes
    sink->notify(first[0], 20);
    auto wrapped = pushMany(15, 60); // some of these go to the start of the storage
    ASSERT_EQ(wrapped.size(), 15u);
    for (PacketInfo* record : wrapped)
        ASSERT_NE(record, nullptr);
    EXPECT_GT(source.getBuffer().padding(), 0u);
    sink->notify(wrapped[0], 15); // behind the rest of `first`: only marked
    sink->notify(first[20], 20);  // one run release across the hole, then the drain
    EXPECT_EQ(source.getBuffer().size(), 0u);
    EXPECT_EQ(source.getBuffer().padding(), 0u);
    EXPECT_EQ(sink->getProcessed(), 55u);
}

TEST_F(Fixture, AttachingAgainReplacesTheSink)
{
    auto other = boost::make_shared<DiscardSink>(service, source);
    source.attach(sink);
    source.attach(other);
    EXPECT_EQ(source.getMainSink(), other);
    auto r = pushMany(2);
    source.deliver(r[0], 2);
    EXPECT_EQ(other->getProcessed(), 2u);
    EXPECT_EQ(sink->getProcessed(), 0u);
}

TEST(Source, NoAttachedSinkGivesEmptyPointer)
{
    boost::asio::io_service service;
    FakeSource source(service, 256);
    EXPECT_FALSE(source.getMainSink());
}
} // namespace

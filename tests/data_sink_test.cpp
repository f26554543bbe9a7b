// The release helper of every sink, seen through a sink that only records
// the runs it is handed: which runs a mix of bursts makes, what is counted
// and released after a run is written, passed over, filtered out or fails,
// how an asynchronous output ends its run, and where each scheduling writes.

#include "fake-source.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/sink.hpp>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <functional>
#include <set>
#include <utility>
#include <vector>

using Nerlin::DataSink;
using Nerlin::PacketInfo;
using Nerlin::SinkScheduling;
using NerlinTest::FakeSource;

namespace
{
using RunOf = std::pair<size_t, size_t>; // index of the first record, records

/// Records every run as (index of its first record, count). Records whose
/// index is in `refused` are passed over; a run holding `failAt` throws; with
/// `pending` the run is left to complete(). With `perRecord` the sink
/// supplies writeRecord only and keeps DataSink's writeRun.
class RecordingSink : public DataSink
{
public:
    RecordingSink(boost::asio::io_service& service, FakeSource& source, SinkScheduling scheduling,
                  const std::vector<PacketInfo*>& records)
        : DataSink(service, source, scheduling), m_Records(records)
    {
    }

    void notify(PacketInfo* first, size_t count) override { release(first, count); }

    /// Ends a pending run, `written` of its records having gone out.
    void complete(size_t written) { runWritten(written); }

    std::vector<RunOf> runs;
    std::vector<size_t> recordsWritten;
    std::set<size_t> refused;
    size_t failAt = SIZE_MAX;
    bool pending = false;
    bool perRecord = false;
    /// Called with the index of each run's first record while it is written.
    std::function<void(size_t)> whileWriting;

protected:
    size_t writeRun(PacketInfo* first, size_t count) override
    {
        const size_t index = indexOf(first);
        runs.emplace_back(index, count);
        // No sink ever gets a record that the filter stage did not keep.
        for (size_t i = index; i < index + count && i < m_Records.size(); ++i)
            if (m_Records[i]->getLinkType() == Nerlin::LinkTypeFilteredOut)
                ADD_FAILURE() << "record " << i << " was filtered out but handed to the writer";
        if (whileWriting)
            whileWriting(index);
        if (failAt >= index && failAt < index + count)
            NERLIN_THROW("the output failed");
        if (perRecord)
            return DataSink::writeRun(first, count);
        if (pending)
            return RUN_PENDING;
        size_t written = 0;
        for (size_t i = index; i < index + count; ++i)
            written += refused.count(i) ? 0 : 1;
        return written;
    }

    bool writeRecord(PacketInfo* record) override
    {
        const size_t index = indexOf(record);
        if (refused.count(index))
            return false;
        recordsWritten.push_back(index);
        return true;
    }

private:
    size_t indexOf(PacketInfo* record) const
    {
        for (size_t i = 0; i < m_Records.size(); ++i)
            if (m_Records[i] == record)
                return i;
        ADD_FAILURE() << "a run starts at a record that was never pushed";
        return SIZE_MAX;
    }

    const std::vector<PacketInfo*>& m_Records;
};

struct Fixture : ::testing::Test
{
    boost::asio::io_service service;
    FakeSource source{service, 64 * 1024};
    std::vector<PacketInfo*> records;

    boost::shared_ptr<RecordingSink> makeSink(SinkScheduling scheduling = SinkScheduling::Inline)
    {
        auto sink = boost::make_shared<RecordingSink>(service, source, scheduling, records);
        source.attach(sink);
        return sink;
    }
    void push(size_t n, size_t length = 20)
    {
        for (size_t i = 0; i < n; ++i) {
            records.push_back(source.pushPacket(std::vector<unsigned char>(length, 0x5A)));
            ASSERT_NE(records.back(), nullptr);
        }
    }
    void deliver(size_t first, size_t count) { source.deliver(records[first], count); }
    /// What the filter stage does to a record it does not keep.
    void filterOut(const std::set<size_t>& indexes)
    {
        for (size_t i : indexes)
            records[i]->setLinkType(Nerlin::LinkTypeFilteredOut);
    }
};

// --- Runs ------------------------------------------------------------------------

struct RunCase
{
    const char* name;
    size_t records;
    std::vector<RunOf> bursts; // in the order they are notified
    std::set<size_t> refused;
    bool perRecord;
    std::vector<RunOf> runs; // the runs handed to the writer
    std::set<size_t> filtered = {};
};

void PrintTo(const RunCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReleaseRuns : public Fixture, public ::testing::WithParamInterface<RunCase>
{
};

const size_t MAX_RUN = DataSink::MAX_RUN_RECORDS;

TEST_P(ReleaseRuns, BurstsMakeMaximalRunsCountedAndReleasedAfterTheirWrite)
{
    const RunCase& c = GetParam();
    push(c.records);
    auto sink = makeSink();
    sink->refused = c.refused;
    sink->perRecord = c.perRecord;
    filterOut(c.filtered);
    for (const RunOf& burst : c.bursts)
        deliver(burst.first, burst.second);

    EXPECT_EQ(sink->runs, c.runs);
    EXPECT_EQ(source.getBuffer().size(), 0u);
    EXPECT_EQ(sink->getProcessed(), c.records - c.refused.size() - c.filtered.size());
    EXPECT_EQ(sink->getPacketsNotWritten(), c.refused.size());
    EXPECT_EQ(sink->getPacketsFilteredOut(), c.filtered.size());
    if (c.perRecord) {
        // Every record but the refused and filtered ones, once, in buffer
        // order.
        std::vector<size_t> expected;
        for (size_t i = 0; i < c.records; ++i)
            if (!c.refused.count(i) && !c.filtered.count(i))
                expected.push_back(i);
        EXPECT_EQ(sink->recordsWritten, expected);
    }
}

std::vector<RunOf> singles(size_t from, size_t to)
{
    std::vector<RunOf> bursts;
    for (size_t i = from; i < to; ++i)
        bursts.emplace_back(i, 1);
    return bursts;
}

std::vector<RunOf> withFront(std::vector<RunOf> bursts, RunOf front)
{
    bursts.push_back(front);
    return bursts;
}

std::set<size_t> rangeOf(size_t from, size_t to)
{
    std::set<size_t> indexes;
    for (size_t i = from; i < to; ++i)
        indexes.insert(i);
    return indexes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseRuns,
    ::testing::Values(
        RunCase{"BurstAtTheHead", 5, {{0, 5}}, {}, false, {{0, 5}}},
        RunCase{"LaterBurstsJoinTheRunOfTheFront", 9, {{6, 3}, {3, 3}, {0, 3}}, {}, false,
                {{0, 9}}},
        RunCase{"AnUnfinishedBurstEndsTheRun", 9, {{6, 3}, {0, 3}, {3, 3}}, {}, false,
                {{0, 3}, {3, 6}}},
        RunCase{"ABurstInTheMiddleWaitsForBoth", 9, {{3, 3}, {6, 3}, {0, 3}}, {}, false,
                {{0, 9}}},
        // The claimed record and at most MAX_RUN_RECORDS behind it; the
        // rest is the next run of the same call.
        RunCase{"ARunTakesOnABoundedNumberOfRecords", MAX_RUN + 6,
                withFront(singles(1, MAX_RUN + 6), {0, 1}), {}, false,
                {{0, MAX_RUN + 1}, {MAX_RUN + 1, 5}}},
        RunCase{"PassedOverRecordsAreReleasedButNotCounted", 6, {{3, 3}, {0, 3}}, {1, 4}, false,
                {{0, 6}}},
        RunCase{"ARecordWriterSeesEveryRecordInOrder", 8, {{5, 3}, {0, 2}, {2, 3}}, {6}, true,
                {{0, 2}, {2, 6}}},
        // Records that the filter stage did not keep split the runs and are
        // released without a write: in one burst, where they start it, lie
        // in its middle, end it, make all of it or none of it.
        RunCase{"FilteredAtTheStartOfABurst", 6, {{0, 6}}, {}, false, {{2, 4}}, {0, 1}},
        RunCase{"FilteredInTheMiddleOfABurst", 7, {{0, 7}}, {}, false, {{0, 2}, {5, 2}},
                {2, 3, 4}},
        RunCase{"FilteredAtTheEndOfABurst", 6, {{0, 6}}, {}, false, {{0, 5}}, {5}},
        RunCase{"AllFiltered", 5, {{0, 5}}, {}, false, {}, {0, 1, 2, 3, 4}},
        RunCase{"NoneFiltered", 5, {{0, 5}}, {}, false, {{0, 5}}, {}},
        RunCase{"KeptAndFilteredAlternate", 6, {{0, 6}}, {}, false, {{0, 1}, {2, 1}, {4, 1}},
                {1, 3, 5}},
        // Among the records that other bursts marked behind the claimed ones:
        // a filtered one claimed there starts the next run.
        RunCase{"FilteredBehindTheClaimedBurst", 9, {{3, 3}, {6, 3}, {0, 3}}, {}, false,
                {{0, 4}, {6, 3}}, {4, 5}},
        RunCase{"AKeptRecordAfterFilteredOnesBehindTheClaimedBurst", 6, {{2, 4}, {0, 2}}, {},
                false, {{3, 3}}, {0, 1, 2}},
        // A filtered stretch that other bursts marked is no write at all;
        // records kept on both sides of it are two runs.
        RunCase{"AFilteredBurstBetweenKeptOnes", 9, {{6, 3}, {3, 3}, {0, 3}}, {}, false,
                {{0, 3}, {6, 3}}, {3, 4, 5}},
        RunCase{"AFilteredBurstAtTheHeadReleasesWhatFollows", 9, {{3, 6}, {0, 3}}, {}, false,
                {{3, 6}}, {0, 1, 2}},
        // The bound on a run counts the filtered records too.
        RunCase{"AFilteredRunTakesOnABoundedNumberOfRecords", MAX_RUN + 6,
                withFront(singles(1, MAX_RUN + 6), {0, 1}), {}, false, {{MAX_RUN + 1, 5}},
                rangeOf(0, MAX_RUN + 1)},
        // Refused and filtered records together: each counted where it belongs.
        RunCase{"RefusedAndFilteredRecords", 8, {{4, 4}, {0, 4}}, {1, 6}, false,
                {{0, 2}, {4, 4}}, {2, 3}},
        RunCase{"ARecordWriterNeverSeesAFilteredRecord", 8, {{5, 3}, {0, 2}, {2, 3}}, {6}, true,
                {{0, 1}, {2, 2}, {5, 3}}, {1, 4}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// --- Failures and asynchronous outputs --------------------------------------------

TEST_F(Fixture, FailedRunIsNeitherCountedNorReleasedAndNothingIsWrittenAfterIt)
{
    push(7);
    auto sink = makeSink();
    sink->failAt = 4;
    const size_t held = source.getBuffer().size();
    deliver(3, 3);
    EXPECT_THROW(deliver(0, 3), Nerlin::Exception);
    EXPECT_EQ(sink->runs, (std::vector<RunOf>{{0, 6}}));
    EXPECT_EQ(sink->getProcessed(), 0u);
    EXPECT_EQ(sink->getPacketsNotWritten(), 0u);
    EXPECT_EQ(source.getBuffer().size(), held);
    // The failed writer kept the head: a later burst is only marked.
    deliver(6, 1);
    EXPECT_EQ(sink->runs.size(), 1u);
    EXPECT_EQ(source.getBuffer().size(), held);
}

TEST_F(Fixture, PendingRunEndsWhenTheOutputSaysSoAndTheReleaseGoesOnFromThere)
{
    push(8);
    auto sink = makeSink();
    sink->pending = true;
    const size_t held = source.getBuffer().size();
    deliver(0, 3);
    deliver(5, 3); // behind an unfinished burst
    EXPECT_EQ(sink->runs, (std::vector<RunOf>{{0, 3}}));
    deliver(3, 2); // the head is held by the pending run: only marked
    EXPECT_EQ(sink->runs.size(), 1u);
    EXPECT_EQ(sink->getProcessed(), 0u);
    EXPECT_EQ(source.getBuffer().size(), held);

    // Two of three written: counted and released now, and the records
    // marked meanwhile make the next run, started by this very call.
    sink->complete(2);
    EXPECT_EQ(sink->getProcessed(), 2u);
    EXPECT_EQ(sink->getPacketsNotWritten(), 1u);
    EXPECT_EQ(source.getBuffer().begin(), records[3]);
    EXPECT_EQ(sink->runs, (std::vector<RunOf>{{0, 3}, {3, 5}}));
    sink->complete(5);
    EXPECT_EQ(sink->getProcessed(), 7u);
    EXPECT_EQ(source.getBuffer().size(), 0u);
}

// The run in front of filtered records of the same burst is pending: its
// completion releases it and goes on with the records the run stopped in
// front of, which this sink still holds (nobody has marked them).
TEST_F(Fixture, APendingRunInFrontOfFilteredRecordsGoesOnWithThemWhenItEnds)
{
    push(8);
    auto sink = makeSink();
    sink->pending = true;
    filterOut({3, 4});
    deliver(0, 8);
    EXPECT_EQ(sink->runs, (std::vector<RunOf>{{0, 3}}));
    EXPECT_EQ(sink->getPacketsFilteredOut(), 0u);

    sink->complete(3);
    EXPECT_EQ(sink->getProcessed(), 3u);
    EXPECT_EQ(sink->getPacketsFilteredOut(), 2u);
    EXPECT_EQ(sink->runs, (std::vector<RunOf>{{0, 3}, {5, 3}}));
    EXPECT_EQ(source.getBuffer().begin(), records[5]);
    sink->complete(3);
    EXPECT_EQ(sink->getProcessed(), 6u);
    EXPECT_EQ(sink->getPacketsNotWritten(), 0u);
    EXPECT_EQ(source.getBuffer().size(), 0u);
}

// --- Scheduling --------------------------------------------------------------------

struct SchedulingCase
{
    const char* name;
    SinkScheduling scheduling;
    bool fromHandler;      // notified by a handler of the service
    bool writtenInNotify;  // the run is written before notify returns
};

void PrintTo(const SchedulingCase& c, std::ostream* out)
{
    *out << c.name;
}

class Scheduling : public Fixture, public ::testing::WithParamInterface<SchedulingCase>
{
};

TEST_P(Scheduling, WritesWhereThePolicySays)
{
    const SchedulingCase& c = GetParam();
    push(2);
    auto sink = makeSink(c.scheduling);
    EXPECT_EQ(sink->getScheduling(), c.scheduling);
    bool writtenInNotify = false;
    auto notify = [&] {
        deliver(0, 2);
        writtenInNotify = !sink->runs.empty();
    };
    if (c.fromHandler)
        boost::asio::post(service, notify);
    else
        notify();
    service.run();
    EXPECT_EQ(writtenInNotify, c.writtenInNotify);
    EXPECT_EQ(sink->runs, (std::vector<RunOf>{{0, 2}}));
    EXPECT_EQ(source.getBuffer().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, Scheduling,
    ::testing::Values(SchedulingCase{"InlineFromOutside", SinkScheduling::Inline, false, true},
                      SchedulingCase{"InlineFromAHandler", SinkScheduling::Inline, true, true},
                      SchedulingCase{"DispatchFromOutside", SinkScheduling::Dispatch, false, false},
                      SchedulingCase{"DispatchFromAHandler", SinkScheduling::Dispatch, true, true},
                      SchedulingCase{"DeferFromOutside", SinkScheduling::Defer, false, false},
                      SchedulingCase{"DeferFromAHandler", SinkScheduling::Defer, true, false},
                      SchedulingCase{"PostFromOutside", SinkScheduling::Post, false, false},
                      SchedulingCase{"PostFromAHandler", SinkScheduling::Post, true, false}),
    [](const ::testing::TestParamInfo<SchedulingCase>& info) {
        return std::string(info.param.name);
    });

/// Each run marks the record behind it while it is written, so every
/// release finds one more finished record at the head: a chain of runs of
/// one record.
TEST_F(Fixture, ScheduledWriterYieldsToTheServiceAfterABoundedNumberOfRunsInlineDoesNot)
{
    const size_t chain = DataSink::MAX_RUNS_PER_CALL + 36;
    for (SinkScheduling scheduling : {SinkScheduling::Post, SinkScheduling::Inline}) {
        SCOPED_TRACE(scheduling == SinkScheduling::Post ? "Post" : "Inline");
        records.clear();
        push(chain);
        auto sink = makeSink(scheduling);
        sink->whileWriting = [&](size_t index) {
            if (index + 1 < chain)
                deliver(index + 1, 1);
        };
        deliver(0, 1);
        if (scheduling == SinkScheduling::Post) {
            EXPECT_TRUE(sink->runs.empty());
            ASSERT_EQ(service.run_one(), 1u);
            EXPECT_EQ(sink->runs.size(), DataSink::MAX_RUNS_PER_CALL);
            EXPECT_EQ(sink->getProcessed(), DataSink::MAX_RUNS_PER_CALL);
            service.run();
            service.restart();
        }
        EXPECT_EQ(sink->runs.size(), chain);
        EXPECT_EQ(sink->getProcessed(), chain);
        EXPECT_EQ(source.getBuffer().size(), 0u);
    }
}

/// One burst whose records are kept and filtered out by turns: a run of one
/// record each. The continuation that a scheduled writer posts after its
/// bounded number of runs goes on with the rest of the burst, which it
/// still holds and nobody else will mark.
TEST_F(Fixture, AScheduledWriterYieldsInsideABurstAndKeepsTheRestOfItClaimed)
{
    const size_t total = 2 * DataSink::MAX_RUNS_PER_CALL + 11;
    push(total);
    std::set<size_t> filtered;
    std::vector<RunOf> kept;
    for (size_t i = 0; i < total; ++i) {
        if (i % 2)
            filtered.insert(i);
        else
            kept.emplace_back(i, 1);
    }
    filterOut(filtered);
    auto sink = makeSink(SinkScheduling::Post);
    deliver(0, total);
    ASSERT_EQ(service.run_one(), 1u);
    EXPECT_EQ(sink->runs.size(), DataSink::MAX_RUNS_PER_CALL / 2);
    EXPECT_EQ(sink->getPacketsFilteredOut(), DataSink::MAX_RUNS_PER_CALL / 2);
    service.run();
    EXPECT_EQ(sink->runs, kept);
    EXPECT_EQ(sink->getProcessed(), kept.size());
    EXPECT_EQ(sink->getPacketsFilteredOut(), filtered.size());
    EXPECT_EQ(source.getBuffer().size(), 0u);
}
} // namespace

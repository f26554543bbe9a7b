// Ring placement, release and successor arithmetic of CommonBuffer, and the
// small value types inside every record.

#include <nerlin/common-buffer.hpp>
#include <nerlin/exception.hpp>

#include "test-support.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using Nerlin::CommonBuffer;
using Nerlin::PacketInfo;
using Nerlin::Time;

namespace
{
constexpr size_t H = sizeof(PacketInfo);

/// Pushes a record of `bytes` bytes and fills its header so next() works.
PacketInfo* pushRecord(CommonBuffer& buffer, size_t bytes)
{
    PacketInfo* record = buffer.push(bytes);
    if (record)
        record->init(1, Time(0, 0), bytes - H, bytes - H, bytes);
    return record;
}

size_t offsetOf(const CommonBuffer& buffer, const PacketInfo* record)
{
    return static_cast<size_t>(reinterpret_cast<const unsigned char*>(record) - buffer.data());
}

// One step of a scenario: push (bytes > 0) expecting an offset (or failure,
// npos), or pop/popSequence of the oldest k records.
struct Step
{
    enum Kind { Push, Pop, PopSequence } kind;
    size_t value;          // bytes to push, or number of oldest records to release
    size_t expectOffset;   // push: expected offset, npos = null
    size_t expectBegin;    // state after the step
    size_t expectCount;
    size_t expectPadding;
};
constexpr size_t npos = static_cast<size_t>(-1);

struct Scenario
{
    const char* name;
    size_t capacity;
    std::vector<Step> steps;
};

class RingArithmetic : public ::testing::TestWithParam<Scenario>
{
};

TEST_P(RingArithmetic, FollowsPlacementAndReleaseRules)
{
    const Scenario& scenario = GetParam();
    CommonBuffer buffer(scenario.capacity, false);
    std::vector<PacketInfo*> live; // oldest first
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (step.kind == Step::Push) {
            PacketInfo* record = pushRecord(buffer, step.value);
            if (step.expectOffset == npos) {
                EXPECT_EQ(record, nullptr);
            } else {
                ASSERT_NE(record, nullptr);
                EXPECT_EQ(offsetOf(buffer, record), step.expectOffset);
                live.push_back(record);
            }
        } else {
            ASSERT_LE(step.value, live.size());
            size_t total = 0;
            for (size_t k = 0; k < step.value; ++k)
                total += live[k]->getAllocatedSize();
            // The successor chain of the released run must be contiguous.
            for (size_t k = 0; k + 1 < live.size(); ++k)
                EXPECT_EQ(buffer.next(live[k]), live[k + 1]);
            if (step.kind == Step::Pop)
                buffer.pop(total);
            else
                buffer.popSequence(total);
            live.erase(live.begin(), live.begin() + static_cast<long>(step.value));
        }
        EXPECT_EQ(buffer.beginOffset(), step.expectBegin);
        EXPECT_EQ(buffer.size(), step.expectCount);
        EXPECT_EQ(buffer.padding(), step.expectPadding);
        if (!live.empty()) {
            EXPECT_EQ(buffer.begin(), live.front());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingArithmetic,
    ::testing::Values(
        Scenario{"empty_buffer_places_at_zero", 1000,
                 {{Step::Push, 1000, 0, 0, 1000, 0}}},
        Scenario{"oversize_leaves_buffer_unchanged", 1000,
                 {{Step::Push, 1001, npos, 0, 0, 0}, {Step::Push, 100, 0, 0, 100, 0}}},
        Scenario{"exact_fit_at_end_leaves_no_hole", 300,
                 {{Step::Push, 100, 0, 0, 100, 0},
                  {Step::Push, 200, 100, 0, 300, 0},
                  {Step::Pop, 1, npos, 100, 200, 0},
                  // wraps to 0 in front of m_Begin (100) without a hole
                  {Step::Push, 100, 0, 100, 300, 0},
                  {Step::Push, 1 + H, npos, 100, 300, 0}}},
        Scenario{"wrap_with_hole_then_release_across_it", 300,
                 {{Step::Push, 100, 0, 0, 100, 0},
                  {Step::Push, 150, 100, 0, 250, 0},
                  {Step::Pop, 1, npos, 100, 150, 0},
                  // 60 bytes do not fit behind 250: hole of 50, placed at 0
                  {Step::Push, 60, 0, 100, 210, 50},
                  // release of the run 100..250 + 0..60 crosses the hole
                  {Step::PopSequence, 2, npos, 0, 0, 0}}},
        Scenario{"exactly_full_at_begin", 300,
                 {{Step::Push, 100, 0, 0, 100, 0},
                  {Step::Push, 150, 100, 0, 250, 0},
                  {Step::Pop, 1, npos, 100, 150, 0},
                  {Step::Push, 60, 0, 100, 210, 50},
                  {Step::Push, 40, 60, 100, 250, 50}, // ends exactly at m_Begin
                  {Step::Push, 1 + H, npos, 100, 250, 50}}},
        Scenario{"does_not_fit_in_front_of_begin", 300,
                 {{Step::Push, 100, 0, 0, 100, 0},
                  {Step::Push, 150, 100, 0, 250, 0},
                  {Step::Pop, 1, npos, 100, 150, 0},
                  {Step::Push, 101, npos, 100, 150, 0}}},
        Scenario{"pop_of_last_record_before_hole_moves_to_zero", 300,
                 {{Step::Push, 100, 0, 0, 100, 0},
                  {Step::Push, 150, 100, 0, 250, 0},
                  {Step::Pop, 1, npos, 100, 150, 0},
                  {Step::Push, 60, 0, 100, 210, 50},
                  {Step::Pop, 1, npos, 0, 60, 0}, // tail reaches the hole
                  {Step::Pop, 1, npos, 0, 0, 0}}},
        // Sizes near 2^64 in each state of the ring: empty, one run that
        // the record would wrap from, and wrapped (the sums would wrap too).
        Scenario{"sizes_near_2_64_never_fit", 300,
                 {{Step::Push, SIZE_MAX, npos, 0, 0, 0},
                  {Step::Push, SIZE_MAX - H, npos, 0, 0, 0},
                  {Step::Push, 100, 0, 0, 100, 0},
                  {Step::Push, 150, 100, 0, 250, 0},
                  {Step::Pop, 1, npos, 100, 150, 0},
                  {Step::Push, SIZE_MAX - 150, npos, 100, 150, 0},
                  {Step::Push, 60, 0, 100, 210, 50},
                  {Step::Push, SIZE_MAX - 58, npos, 100, 210, 50},
                  {Step::Push, SIZE_MAX, npos, 100, 210, 50},
                  {Step::Push, 40, 60, 100, 250, 50}}},
        Scenario{"release_of_last_record_resets_begin", 1000,
                 {{Step::Push, 100, 0, 0, 100, 0},
                  {Step::Push, 100, 100, 0, 200, 0},
                  {Step::Pop, 1, npos, 100, 100, 0},
                  {Step::Pop, 1, npos, 0, 0, 0},
                  {Step::Push, 100, 0, 0, 100, 0}}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(CommonBuffer, NextOfRecordEndingAtCapacityIsStartOfStorage)
{
    CommonBuffer buffer(200, false);
    PacketInfo* a = pushRecord(buffer, 100);
    PacketInfo* b = pushRecord(buffer, 100);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(buffer.next(a), b);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(buffer.next(b)), buffer.data());
}

// A successor that would lie outside the storage stops the process: a
// corrupt allocated size, or a record that is not one of the ring asked,
// must not send a stage to read or write beyond the storage.
struct CorruptRecord
{
    const char* name;
    // Returns the record to ask next() of and sets the ring to ask (`ring`
    // unless the case says otherwise), after corrupting what it must.
    PacketInfo* (*make)(CommonBuffer& ring, CommonBuffer& other, CommonBuffer*& asked);
};

class NextBounds : public ::testing::TestWithParam<CorruptRecord>
{
};

TEST_P(NextBounds, StopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CommonBuffer ring(300, false);
    CommonBuffer other(300, false);
    CommonBuffer* asked = &ring;
    PacketInfo* record = GetParam().make(ring, other, asked);
    ASSERT_NE(record, nullptr);
    EXPECT_DEATH(asked->next(record), "internal consistency check failed");
}

PacketInfo* setAllocated(PacketInfo* record, size_t allocated)
{
    record->init(1, Time(0, 0), 10, 10, allocated);
    return record;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextBounds,
    ::testing::Values(
        CorruptRecord{"allocated_size_past_the_end",
                      [](CommonBuffer& ring, CommonBuffer&, CommonBuffer*&) {
                          return setAllocated(pushRecord(ring, 100), 301);
                      }},
        // Offset and size add up to more than 2^64: the sum wraps round to
        // a small number.
        CorruptRecord{"allocated_size_that_wraps",
                      [](CommonBuffer& ring, CommonBuffer&, CommonBuffer*&) {
                          pushRecord(ring, 100);
                          return setAllocated(pushRecord(ring, 100), SIZE_MAX - 50);
                      }},
        // Records at 0 (100 bytes) and 100 (150 bytes); the first released,
        // the next one wraps to 0 and leaves a hole of 50 at the end: the
        // record at 100 may not reach past 250.
        CorruptRecord{"allocated_size_into_the_hole_at_the_wrap",
                      [](CommonBuffer& ring, CommonBuffer&, CommonBuffer*&) {
                          pushRecord(ring, 100);
                          PacketInfo* record = pushRecord(ring, 150);
                          ring.pop(100);
                          PacketInfo* wrapped = pushRecord(ring, 80);
                          if (!wrapped || offsetOf(ring, wrapped) != 0 || ring.padding() != 50)
                              return static_cast<PacketInfo*>(nullptr);
                          return setAllocated(record, 160);
                      }},
        // A record of another ring: one whose storage lies below the asked
        // ring's, and one whose storage lies above it.
        CorruptRecord{"record_below_the_storage",
                      [](CommonBuffer& ring, CommonBuffer& other, CommonBuffer*& asked) {
                          const bool otherBelow = other.data() < ring.data();
                          asked = otherBelow ? &ring : &other;
                          return pushRecord(otherBelow ? other : ring, 100);
                      }},
        CorruptRecord{"record_above_the_storage",
                      [](CommonBuffer& ring, CommonBuffer& other, CommonBuffer*& asked) {
                          const bool otherBelow = other.data() < ring.data();
                          asked = otherBelow ? &other : &ring;
                          return pushRecord(otherBelow ? ring : other, 100);
                      }}),
    [](const ::testing::TestParamInfo<CorruptRecord>& info) { return std::string(info.param.name); });

// The hole at the wrap is skipped: the record in front of it is followed by
// the record at the start of the storage.
TEST(CommonBuffer, NextOfRecordInFrontOfTheHoleIsStartOfStorage)
{
    CommonBuffer ring(300, false);
    pushRecord(ring, 100);
    PacketInfo* record = pushRecord(ring, 150);
    ring.pop(100);
    PacketInfo* wrapped = pushRecord(ring, 80);
    ASSERT_TRUE(record && wrapped);
    ASSERT_EQ(ring.padding(), 50u);
    EXPECT_EQ(ring.next(record), wrapped);
    EXPECT_EQ(offsetOf(ring, ring.next(wrapped)), 80u);
}

TEST(CommonBuffer, EmptyBufferBeginIsStorageStart)
{
    CommonBuffer buffer(64, false);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(buffer.begin()), buffer.data());
}

TEST(CommonBuffer, RejectsZeroCapacityAndImpossibleAllocation)
{
    EXPECT_THROW(CommonBuffer(0, false), Nerlin::Exception);
    EXPECT_THROW(CommonBuffer(static_cast<size_t>(1) << 62, false), Nerlin::Exception);
    try {
        CommonBuffer buffer(0, false);
    } catch (const Nerlin::Exception& e) {
        // "path:line: text"
        EXPECT_NE(std::string(e.what()).find("src/common-buffer/common-buffer.cpp:"),
                  std::string::npos)
            << e.what();
    }
}

TEST(CommonBuffer, LockedBufferIsLocked)
{
    // mlock of a small buffer is allowed for root and within RLIMIT_MEMLOCK.
    CommonBuffer buffer(4096, true);
    EXPECT_TRUE(buffer.isMemoryLocked());
}

TEST(CommonBuffer, LockingFaultsTheStorageInWhenAndOnlyWhenItSays)
{
    if (!NerlinTest::mlockFaultsIn())
        GTEST_SKIP() << "mlock faults nothing in here (a sanitizer's mlock)";
    using Locking = CommonBuffer::MemoryLocking;
    struct Case
    {
        const char* name;
        Locking locking;
        bool locked;
        bool residentAtFirst;    // all of it after construction, else none
        bool residentPopulated;  // all of it after populate(), else none
    };
    // Two huge pages: the ring asks for huge pages at this size.
    constexpr size_t CAPACITY = 4 << 20;
    const Case cases[] = {
        {"off", Locking::Off, false, false, false},
        {"populated", Locking::Populated, true, true, true},
        {"on fault", Locking::OnFault, true, false, true},
        {"on fault if granted", Locking::OnFaultIfGranted, true, false, true},
    };
    const size_t pages = CAPACITY / static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CommonBuffer> buffer;
        try {
            buffer.reset(new CommonBuffer(CAPACITY, c.locking));
        } catch (const Nerlin::Exception& error) {
            GTEST_SKIP() << "no lock of 4 MiB here (ulimit -l): " << error.what();
        }
        EXPECT_EQ(buffer->isMemoryLocked(), c.locked);
        const size_t atFirst = NerlinTest::residentPages(buffer->data(), CAPACITY);
        EXPECT_EQ(atFirst, c.residentAtFirst ? pages : 0);
        buffer->populate();
        const size_t populated = NerlinTest::residentPages(buffer->data(), CAPACITY);
        EXPECT_EQ(populated, c.residentPopulated ? pages : 0);
        // A record written is kept either way.
        PacketInfo* record = buffer->push(100);
        ASSERT_NE(record, nullptr);
    }
}

/// What a locked buffer of `capacity` bytes comes to in a child process that
/// may lock at most `limit` bytes and holds no privilege to lock more.
struct LockOutcome
{
    bool mlockIsReal = false; // false: the sanitizers' mlock, which never fails
    std::string message;      // the construction's exception text, empty if none
    // A buffer locked only if granted: constructed unlocked, with the
    // refusal's errno, which its populate() throws.
    bool grantedLocked = true;
    int grantedError = 0;
    std::string populateMessage;
};

LockOutcome lockInChild(size_t capacity, rlim_t limit)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return {};
    const pid_t child = fork();
    if (child < 0)
        return {};
    if (child == 0) {
        close(pipeEnds[0]);
        std::string report = "?";
        const rlimit memlock{limit, limit};
        // Root's CAP_IPC_LOCK ignores the limit: root runs on as nobody,
        // which has no capability left.
        if (setrlimit(RLIMIT_MEMLOCK, &memlock) != 0) {
            report += "setrlimit failed";
        } else if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            report += "could not become nobody";
        } else {
            // A page-aligned region beyond the limit tells a real mlock.
            const size_t probeSize = limit + (2 << 20);
            void* probe = mmap(nullptr, probeSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            report = probe != MAP_FAILED && mlock(probe, probeSize) != 0 ? "R" : "N";
            try {
                CommonBuffer buffer(capacity, true);
            } catch (const Nerlin::Exception& e) {
                report += e.what();
            }
            try {
                CommonBuffer granted(capacity, CommonBuffer::MemoryLocking::OnFaultIfGranted);
                report += std::string("\n") + (granted.isMemoryLocked() ? "L" : "U") +
                          std::to_string(granted.getLockError()) + "\n";
                granted.populate();
            } catch (const Nerlin::Exception& e) {
                report += e.what();
            }
        }
        const ssize_t written = write(pipeEnds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(pipeEnds[1]);
    std::string report;
    char chunk[512];
    for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
        report.append(chunk, static_cast<size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    EXPECT_FALSE(report.empty());
    if (report.empty() || report[0] == '?') {
        ADD_FAILURE() << report;
        return {};
    }
    LockOutcome outcome;
    outcome.mlockIsReal = report[0] == 'R';
    const size_t granted = report.find('\n');
    const size_t populated =
        granted == std::string::npos ? granted : report.find('\n', granted + 1);
    if (populated == std::string::npos) {
        ADD_FAILURE() << report;
        return outcome;
    }
    outcome.message = report.substr(1, granted - 1);
    outcome.grantedLocked = report[granted + 1] == 'L';
    outcome.grantedError = std::stoi(report.substr(granted + 2, populated - granted - 2));
    outcome.populateMessage = report.substr(populated + 1);
    return outcome;
}

TEST(CommonBuffer, RefusedMemoryLockSaysWhyAndHowToRunWithout)
{
    struct Case
    {
        const char* name;
        rlim_t limit;
        int error; // what mlock fails with
    };
    const Case cases[] = {
        {"no locked memory allowed", 0, EPERM},
        {"less allowed than the buffer", 64 << 10, ENOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LockOutcome outcome = lockInChild(1 << 20, c.limit);
        if (!outcome.mlockIsReal)
            GTEST_SKIP() << "mlock of this build never fails (a sanitizer replaces it)";
        const std::string& message = outcome.message;
        EXPECT_NE(message.find("src/common-buffer/common-buffer.cpp:"), std::string::npos)
            << message;
        EXPECT_NE(message.find(std::string("could not lock the buffer in memory: ") +
                               std::strerror(c.error)),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("--disable-memory-locking"), std::string::npos) << message;
        // Put off: the storage is there, unlocked, until populate() refuses.
        EXPECT_FALSE(outcome.grantedLocked);
        EXPECT_EQ(outcome.grantedError, c.error);
        const std::string refusal =
            std::string("could not lock the buffer in memory: ") + std::strerror(c.error);
        EXPECT_NE(outcome.populateMessage.find(refusal), std::string::npos)
            << outcome.populateMessage;
    }
}

TEST(ProcessedFlag, ClaimSucceedsOncePerMarking)
{
    CommonBuffer buffer(256, false);
    PacketInfo* record = pushRecord(buffer, 64);
    EXPECT_FALSE(record->tryProcessed()); // pending after push
    record->setProcessed();
    EXPECT_TRUE(record->tryProcessed());
    EXPECT_FALSE(record->tryProcessed());
}

TEST(ProcessedFlag, RecordReservedOverAMarkedOneIsPending)
{
    // The bytes of a released record still hold its clear (processed) flag;
    // a record reserved over them must not look processed to a releaser,
    // whichever way push placed it: wrapped to the start, behind the newest
    // record in the wrapped part, behind the newest in a single run.
    CommonBuffer buffer(300, false);
    PacketInfo* a1 = pushRecord(buffer, 80);
    PacketInfo* a2 = pushRecord(buffer, 40);
    PacketInfo* b = pushRecord(buffer, 100);
    PacketInfo* c = pushRecord(buffer, 50);
    ASSERT_NE(c, nullptr);
    a1->setProcessed();
    a2->setProcessed();
    buffer.pop(80);
    buffer.pop(40);

    PacketInfo* wrapped = pushRecord(buffer, 80); // does not fit behind c
    ASSERT_EQ(wrapped, a1);
    ASSERT_EQ(buffer.padding(), 30u);
    EXPECT_FALSE(wrapped->tryProcessed());
    PacketInfo* behind = pushRecord(buffer, 40); // ends exactly at b
    ASSERT_EQ(behind, a2);
    EXPECT_FALSE(behind->tryProcessed());

    for (PacketInfo* record : {b, c, wrapped, behind}) {
        record->setProcessed();
        buffer.pop(record->getAllocatedSize());
    }
    ASSERT_EQ(buffer.size(), 0u);
    PacketInfo* again = pushRecord(buffer, 80);
    ASSERT_EQ(again, a1);
    EXPECT_FALSE(again->tryProcessed());
}

TEST(PacketInfo, InitFillsHeaderAndPacketFollows)
{
    alignas(8) unsigned char storage[H + 4] = {};
    PacketInfo* record = reinterpret_cast<PacketInfo*>(storage);
    record->init(12, Time(7, 9), 4, 60, H + 4);
    EXPECT_EQ(record->getLinkType(), 12);
    EXPECT_EQ(record->getAllocatedSize(), H + 4);
    EXPECT_EQ(record->getPCAPHeader()->getCapturedLength(), 4u);
    EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), 60u);
    EXPECT_EQ(record->getPCAPHeader()->getTimestamp(), Time(7, 9));
    EXPECT_EQ(Nerlin::GetPacket(record), storage + H);
    // The capture record header is adjacent to the packet bytes.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(record->getPCAPHeader()) + 16, storage + H);
}

struct TimeCase
{
    Time a, b, difference;
};

TEST(Time, DifferenceNeverGoesBelowZero)
{
    const TimeCase cases[] = {
        {Time(5, 100), Time(3, 200), Time(1, 999900)},
        {Time(3, 200), Time(5, 100), Time(0, 0)},
        {Time(3, 100), Time(3, 200), Time(0, 0)},
        {Time(3, 200), Time(3, 200), Time(0, 0)},
        {Time(3, 300), Time(3, 200), Time(0, 100)},
        {Time(9, 500), Time(4, 100), Time(5, 400)},
    };
    for (const TimeCase& c : cases) {
        Time d = c.a - c.b;
        EXPECT_EQ(d.getSeconds(), c.difference.getSeconds());
        EXPECT_EQ(d.getMicroseconds(), c.difference.getMicroseconds());
    }
}

TEST(Time, SetMicrosecondsReplacesSecondsAndCompare)
{
    Time t(77, 1);
    t.setMicroseconds(2500000);
    EXPECT_EQ(t, Time(2, 500000));
    t.setMicroseconds(999999);
    EXPECT_EQ(t, Time(0, 999999));
    EXPECT_TRUE(Time(3, 5) < Time(3, 6));
    EXPECT_TRUE(Time(3, 6) > Time(3, 5));
    EXPECT_FALSE(Time(3, 5) < Time(3, 5));
    EXPECT_FALSE(Time(3, 5) > Time(3, 5));
    EXPECT_TRUE(Time(2, 999999) < Time(3, 0));
    Time s(0x01020304, 0x0A0B0C0D);
    s.swapBytes();
    EXPECT_EQ(s, Time(0x04030201, 0x0D0C0B0A));
    s.swapBytes();
    EXPECT_EQ(s, Time(0x01020304, 0x0A0B0C0D));
    timeval tv{};
    tv.tv_sec = 0x1'0000'0005; // cut to 32 bits
    tv.tv_usec = 42;
    EXPECT_EQ(Time(tv), Time(5, 42));
}
} // namespace

// PCAPDataSource on real capture files, standard input and live veth devices
// inside network namespaces made by the test; the service runs on at most one
// thread here (multi-threaded runs are in the concurrency test).

#include "pcap-source-runs.hpp"
#include "test-support.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/pcap-data-source.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

using Nerlin::PCAPDataSource;
using NerlinTest::FileRun;
using NerlinTest::FileRunResult;
using NerlinTest::Packet;
using NerlinTest::RecordingSink;
using NerlinTest::TempDir;

namespace
{
// Set-up failures are the source's; failures while a file is read are its
// file capture's.
constexpr const char* LOCATION = "src/source/pcap-data-source.cpp:";
constexpr const char* FILE_CAPTURE_LOCATION = "src/source/file-capture.cpp:";

// Keeps indices 0, step, 2 * step and so on, in their old order: 40 packets with step 2 give the
// 20 at 0, 2, ... 38. The step must not be zero, or the loop would never move past the first
// packet.
std::vector<Packet> onlyIndices(const std::vector<Packet>& packets, size_t step)
{
    std::vector<Packet> kept;
    for (size_t i = 0; i < packets.size(); i += step)
        kept.push_back(packets[i]);
    return kept;
}

// --- Synchronous batches ----------------------------------------------------

struct BurstCase
{
    size_t packets;
    size_t burst;
    // The size of each batch the sink should see, in delivery order; the sizes add up to
    // `packets`.
    std::vector<size_t> batches;
};

// GoogleTest finds this by argument lookup and uses it to name the parameter in its output;
// without it the struct would be shown as raw bytes. It must stay in the namespace of BurstCase.
void PrintTo(const BurstCase& c, std::ostream* os)
{
    *os << c.packets << " packets, burst " << c.burst;
}

class SyncFileBursts : public ::testing::TestWithParam<BurstCase>
{
};

TEST_P(SyncFileBursts, DeliversBatchesOfBurstSizeInFileOrder)
{
    const BurstCase& c = GetParam();
    TempDir dir;
    const std::vector<Packet> packets = NerlinTest::makePackets(c.packets);
    NerlinTest::writePcap(dir.file("in.pcap"), packets);

    FileRun run;
    run.threads = 0; // inline release: nothing else runs
    run.burst = c.burst;
    const FileRunResult result = NerlinTest::readThroughSource(dir.file("in.pcap"), run);

    EXPECT_EQ(result.log.batches, c.batches);
    EXPECT_TRUE(NerlinTest::samePackets(packets, result.log.packets));
    // The log holds one link type per packet, not per batch, so the expected vector has as many
    // entries as packets.
    EXPECT_EQ(result.log.linkTypes, std::vector<int>(c.packets, 1));
    EXPECT_EQ(result.terminations, 1);
    EXPECT_EQ(result.captured, c.packets);
    EXPECT_EQ(result.droppedBuffer, 0u);
    EXPECT_EQ(result.processed, c.packets);
    // With inline release the sink gives each batch back before the next is read, so anything left
    // in the ring here would be a batch that was never released.
    EXPECT_EQ(result.leftInRing, 0u);
    EXPECT_FALSE(result.timedOut);
}

// The cases sit on the edges of the batching rule. 10 packets in bursts of 3 leave a short last
// batch of 1; 9 divide evenly and must not be followed by an empty batch; 5 with burst 10 never
// fill one and still arrive. An empty file gives no batch at all, yet the test still expects
// exactly one termination call.
INSTANTIATE_TEST_SUITE_P(Cases, SyncFileBursts,
                         ::testing::Values(BurstCase{10, 3, {3, 3, 3, 1}},
                                           BurstCase{9, 3, {3, 3, 3}},
                                           BurstCase{5, 10, {5}},
                                           BurstCase{3, 1, {1, 1, 1}},
                                           BurstCase{0, 4, {}}));

// --- Whole files in both modes, rings that fit and rings that do not ----------

using NerlinTest::WholeFileCase;

class FileArrivesWhole : public ::testing::TestWithParam<WholeFileCase>
{
};

TEST_P(FileArrivesWhole, InOrderWithNothingDropped)
{
    NerlinTest::expectFileArrivesWhole(GetParam());
}

using Release = RecordingSink::Release;
// 10000 packets against 64 KiB leave about 6.5 bytes of ring per packet, so these runs can finish
// without drops only if released space is used again and the reader waits for it. The first case,
// 300 packets against 1 MiB, never gets into that position.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileArrivesWhole,
    ::testing::Values(
        WholeFileCase{"AsyncRingFits", true, 1, Release::Inline, 300, 1 << 20, 100},
        WholeFileCase{"SyncLargerThanRing", false, 0, Release::Inline, 10000, 64 << 10, 1000},
        WholeFileCase{"AsyncLargerThanRing", true, 1, Release::Inline, 10000, 64 << 10, 1000},
        // Releases queued behind the capture handler on the one thread.
        WholeFileCase{"AsyncLargerThanRingPostedRelease", true, 1, Release::Posted, 10000,
                      64 << 10, 1000}),
    [](const ::testing::TestParamInfo<WholeFileCase>& info) {
        return std::string(info.param.name);
    });

TEST(PCAPDataSourceFile, PacketLargerThanTheWholeRingIsDroppedAndTheRestArrives)
{
    TempDir dir;
    std::vector<Packet> packets = NerlinTest::makePackets(50, 60, 100);
    // The frame and the original length are changed together, so that the record still describes a
    // whole packet and not one cut short by the snapshot length.
    packets[20].bytes = NerlinTest::makeFrame(20, 3000);
    packets[20].originalLength = 3000;
    NerlinTest::writePcap(dir.file("in.pcap"), packets);

    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        FileRun run;
        run.async = async;
        run.threads = async ? 1 : 0;
        // 3000 bytes can never fit into 2048, however much is released, so waiting for space would
        // hang; the source has to drop this packet and go on. The other 49 frames, of about 60 to
        // 100 bytes, do fit.
        run.ringBytes = 2048;
        run.burst = 8;
        const FileRunResult result = NerlinTest::readThroughSource(dir.file("in.pcap"), run);
        std::vector<Packet> expected = packets;
        // Erased from a copy, because the second pass of the loop needs the full list again.
        expected.erase(expected.begin() + 20);
        EXPECT_FALSE(result.timedOut);
        EXPECT_TRUE(NerlinTest::samePackets(expected, result.log.packets));
        // The dropped packet still counts as captured: 50 captured, 1 of them dropped, 49
        // delivered.
        EXPECT_EQ(result.captured, 50u);
        EXPECT_EQ(result.droppedBuffer, 1u);
        EXPECT_EQ(result.terminations, 1);
    }
}

TEST(PCAPDataSourceFile, WithoutSinkOnlyCounts)
{
    TempDir dir;
    NerlinTest::writePcap(dir.file("in.pcap"), NerlinTest::makePackets(700));
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        FileRun run;
        run.async = async;
        run.threads = async ? 1 : 0;
        // With no sink nobody would release ring space. Had the source stored packets anyway, 700
        // of them would overrun 256 bytes at once and show up as drops or as bytes left behind.
        run.attachSink = false;
        run.ringBytes = 256; // far too small to store anything: nothing is stored
        run.burst = 50;
        const FileRunResult result = NerlinTest::readThroughSource(dir.file("in.pcap"), run);
        EXPECT_EQ(result.captured, 700u);
        EXPECT_EQ(result.droppedBuffer, 0u);
        EXPECT_EQ(result.leftInRing, 0u);
        EXPECT_EQ(result.terminations, 1);
    }
}

TEST(PCAPDataSourceFile, FilterKeepsOnlyMatchingPackets)
{
    TempDir dir;
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 40; ++i) {
        Packet packet;
        packet.seconds = 100 + i;
        // Protocol 17 is UDP and 6 is TCP, so the even indices are the ones the filter "udp" lets
        // through. The length grows with the index, which makes a swapped or missing packet
        // visible in the comparison.
        packet.bytes = NerlinTest::makeIPv4Frame(i, i % 2 == 0 ? 17 : 6, 10 + i);
        packets.push_back(packet);
    }
    NerlinTest::writePcap(dir.file("mix.pcap"), packets);
    // The step of 2 has to match the `i % 2` choice in the loop above.
    const std::vector<Packet> udp = onlyIndices(packets, 2);

    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        FileRun run;
        run.async = async;
        run.threads = async ? 1 : 0;
        run.burst = 7;
        run.filter = "udp";
        const FileRunResult result = NerlinTest::readThroughSource(dir.file("mix.pcap"), run);
        EXPECT_TRUE(NerlinTest::samePackets(udp, result.log.packets));
        // Packets the filter rejects are not counted as captured: the expected number is 20, not
        // 40.
        EXPECT_EQ(result.captured, udp.size());
        EXPECT_EQ(result.terminations, 1);
    }
}

TEST(PCAPDataSourceFile, ReportsWhatTheFileIs)
{
    TempDir dir;
    // The 1 and 1500 go into the file's header as link type and snapshot length, and the getters
    // below must read them back from there.
    NerlinTest::writePcap(dir.file("in.pcap"), NerlinTest::makePackets(3), 1, 1500);
    boost::asio::io_service service;
    // The source is never started in this test: everything checked below must be known as soon as
    // openFile() returns. The callback can stay empty for the same reason.
    PCAPDataSource source(service, [] {}, 4096, false, 8, 100);
    source.openFile(dir.file("in.pcap"));
    EXPECT_EQ(source.getName(), dir.file("in.pcap"));
    EXPECT_TRUE(source.isFile());
    EXPECT_EQ(source.getLinkType(), 1);
    EXPECT_EQ(source.getLinkTypeName(), "EN10MB");
    EXPECT_EQ(source.getSnapshot(), 1500);
    EXPECT_NE(source._getHandle(), nullptr);
    // Files have no kernel statistics.
    EXPECT_EQ(source.getStatistics().capturedKernel, 0u);
    EXPECT_EQ(source.getStatistics().droppedKernel, 0u);
    EXPECT_EQ(source.getStatistics().droppedDriver, 0u);
}

TEST(PCAPDataSourceFile, StatisticsCarryReassemblyCountsOnlyOnceItIsEnabled)
{
    TempDir dir;
    NerlinTest::writePcap(dir.file("in.pcap"), NerlinTest::makePackets(3), 1, 1500);
    for (const bool reassembles : {false, true}) {
        SCOPED_TRACE(reassembles ? "reassembling" : "not reassembling");
        boost::asio::io_service service;
        // The ring has room for all three packets, so the expected zero for dropped packets does
        // not depend on any release; no sink is attached.
        PCAPDataSource source(service, [] {}, 1 << 16, false, 8, 100);
        source.openFile(dir.file("in.pcap"));
        if (reassembles)
            source.enableReassembly();
        // The synchronous start() returns once the file has been read to its end, so the
        // statistics taken next are final.
        source.start();
        const Nerlin::SourceStatistics statistics = source.getStatistics();
        EXPECT_EQ(statistics.captured, 3u);
        EXPECT_EQ(statistics.droppedBuffer, 0u);
        EXPECT_FALSE(statistics.tooShort);
        // An assertion that ends the test on failure, since the optional is dereferenced right
        // below. Its presence tells "reassembly is off" from "on, with nothing rebuilt", which
        // zeros alone could not.
        ASSERT_EQ(statistics.reassembly.has_value(), reassembles);
        if (reassembles) {
            // Whole packets: nothing to rebuild, but counted as nothing.
            EXPECT_EQ(statistics.reassembly->reassembled, 0u);
            EXPECT_EQ(statistics.reassembly->timedOut, 0u);
            EXPECT_EQ(statistics.reassembly->dropped, 0u);
        }
    }
}

TEST(PCAPDataSourceFile, UnnamedLinkTypeIsShownByNumber)
{
    // A file header written by hand: libpcap's dumper refuses unknown types.
    TempDir dir;
    // Six 4-byte words make the whole 24-byte file header, with no record after it; that is enough
    // for openFile(). The last word, 299, is the link type the checks below expect back.
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 299};
    {
        // The inner block closes the stream, and so flushes it, before the source opens the file.
        std::ofstream out(dir.file("odd.pcap"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(header), sizeof(header));
    }
    boost::asio::io_service service;
    PCAPDataSource source(service, [] {}, 4096, false, 8, 100);
    source.openFile(dir.file("odd.pcap"));
    EXPECT_EQ(source.getLinkType(), 299);
    EXPECT_EQ(source.getLinkTypeName(), "DLT 299");
}

// --- Failures -----------------------------------------------------------------

struct FailureCase
{
    const char* name;
    // The last call in the action is the one meant to throw. Calls before it must succeed, since
    // any Nerlin::Exception ends the action and its message is then compared with `fragments`.
    std::function<void(PCAPDataSource&, const TempDir&)> action;
    // "$DIR" stands for the temporary directory, whose path is known only while the test runs. The
    // test replaces the first "$DIR" of each fragment.
    std::vector<std::string> fragments; // in this order in the message
};

class PCAPDataSourceFailure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(PCAPDataSourceFailure, ThrowsWithLocationAndText)
{
    const FailureCase& c = GetParam();
    TempDir dir;
    NerlinTest::writePcap(dir.file("good.pcap"), NerlinTest::makePackets(2));
    // Both files exist for every case, so an action needs to prepare nothing and "none.pcap" is
    // the one name that is missing.
    NerlinTest::writeFile(dir.file("text.pcap"), "this is not a capture file at all\n");
    boost::asio::io_service service;
    PCAPDataSource source(service, [] {}, 4096, false, 8, 100);
    try {
        c.action(source, dir);
        FAIL() << "no exception";
    } catch (const Nerlin::Exception& error) {
        std::string message = error.what();
        // rfind with position 0 can match only at the very start, so this is a "starts with"
        // check. LOCATION ends at the colon after the file name, which leaves the line number free
        // to change.
        EXPECT_EQ(message.rfind(LOCATION, 0), 0u) << message;
        // The search for each fragment begins where the previous one ended, which is what enforces
        // their order and keeps two fragments from matching the same text.
        size_t at = 0;
        for (const std::string& fragment : c.fragments) {
            std::string expanded = fragment;
            const size_t dirAt = expanded.find("$DIR");
            if (dirAt != std::string::npos)
                expanded.replace(dirAt, 4, dir.path());
            const size_t found = message.find(expanded, at);
            // Must end the test on failure: `found` goes into the next start position, and npos
            // plus a length would wrap round to a small number.
            ASSERT_NE(found, std::string::npos) << "'" << expanded << "' in '" << message << "'";
            at = found + expanded.size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PCAPDataSourceFailure,
    ::testing::Values(
        FailureCase{"MissingFile",
                    [](PCAPDataSource& s, const TempDir& d) { s.openFile(d.file("none.pcap")); },
                    {"could not open the specified file: $DIR/none.pcap: ", "No such file"}},
        FailureCase{"NotACaptureFile",
                    [](PCAPDataSource& s, const TempDir& d) { s.openFile(d.file("text.pcap")); },
                    {"could not open the specified file: $DIR/text.pcap: "}},
        FailureCase{"BadFilter",
                    [](PCAPDataSource& s, const TempDir& d) {
                        // The file is opened first so that the failure comes from the filter text
                        // and not from a source with nothing open.
                        s.openFile(d.file("good.pcap"));
                        s.setFilterExpression("udp and ((");
                    },
                    {"could not parse filter \"udp and ((\": ", "syntax error"}},
        FailureCase{"MissingDevice",
                    [](PCAPDataSource& s, const TempDir&) { s.openDevice("nerlinnodev0", 1500); },
                    {"could not open device nerlinnodev0: ",
                     "\nMake sure that you have enough permissions."}},
        FailureCase{"StartBeforeOpen", [](PCAPDataSource& s, const TempDir&) { s.start(); },
                    {"no device or file has been opened"}},
        FailureCase{"OpenTwice",
                    [](PCAPDataSource& s, const TempDir& d) {
                        // The first open has to succeed; the second must be refused even though it
                        // names the same file.
                        s.openFile(d.file("good.pcap"));
                        s.openFile(d.file("good.pcap"));
                    },
                    {"the source is already open on $DIR/good.pcap"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(PCAPDataSourceFile, TruncatedFileHandsOnWhatCameBeforeAndThrows)
{
    TempDir dir;
    const std::vector<Packet> packets = NerlinTest::makePackets(10, 100, 100);
    NerlinTest::writePcap(dir.file("in.pcap"), packets);
    // Cut inside the eighth record's bytes: 24-byte file header, 16 + 100 per record.
    ASSERT_EQ(truncate(dir.file("in.pcap").c_str(), 24 + 7 * 116 + 16 + 50), 0);

    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        boost::asio::io_service service;
        int terminations = 0;
        // The burst of 100 is larger than the whole file, so the seven good packets never fill a
        // batch. They reach the sink only if the source hands on its unfinished batch before it
        // throws.
        PCAPDataSource source(service, [&] { ++terminations; }, 1 << 16, false, 100, 100);
        source.openFile(dir.file("in.pcap"));
        auto sink = boost::make_shared<RecordingSink>(service, source,
                                                      RecordingSink::Release::Inline);
        source.attach(sink);
        try {
            if (async) {
                // In this mode the read error leaves through service.run(), on the thread that
                // runs the handler. Both calls sit in the same try block, so either mode ends in
                // the catch below.
                source.startAsync();
                service.run();
            } else {
                source.start();
            }
            FAIL() << "no exception";
        } catch (const Nerlin::Exception& error) {
            const std::string message = error.what();
            // An error while reading carries the file capture's location, unlike the open and
            // filter errors of the failure cases, which carry the source's.
            EXPECT_EQ(message.rfind(FILE_CAPTURE_LOCATION, 0), 0u) << message;
            EXPECT_NE(message.find(": error: "), std::string::npos) << message;
        }
        EXPECT_TRUE(NerlinTest::samePackets(
            std::vector<Packet>(packets.begin(), packets.begin() + 7), sink->log().packets));
        // The batch handed on before the exception was released like any other, so the ring is
        // empty.
        EXPECT_EQ(source.getBuffer().size(), 0u);
        // The callback reports a normal end. A failed read is reported by the exception alone,
        // never by both.
        EXPECT_EQ(terminations, 0);
    }
}

// --- Standard input -------------------------------------------------------------

/// Puts the read end of a pipe on descriptor 0 for its lifetime; a thread
/// writes `content` into it and closes it.
class PipeOnStdin
{
public:
    // The duplicate keeps the real standard input open while descriptor 0 points to the pipe; the
    // destructor puts it back.
    explicit PipeOnStdin(std::string content) : m_Saved(dup(0))
    {
        // A reader that gives up early must not kill the test by SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        int ends[2];
        if (pipe(ends) != 0 || m_Saved < 0)
            throw std::runtime_error("pipe/dup failed");
        dup2(ends[0], 0);
        // Descriptor 0 now holds the read end, so the extra copy goes. If it stayed open, the pipe
        // would still have a reader after the destructor restored descriptor 0, and a blocked
        // writer would never wake up for the join.
        close(ends[0]);
        // Writing needs a thread of its own: content larger than the pipe's capacity would block
        // the constructor before anyone reads. The thread owns the write end and its own content,
        // so it uses nothing of this object.
        m_Writer = std::thread([fd = ends[1], content = std::move(content)] {
            size_t done = 0;
            while (done < content.size()) {
                // write() may take less than it is offered, so the loop goes on from `done`. With
                // SIGPIPE ignored, a pipe without readers makes it return -1, which ends the loop.
                const ssize_t n = write(fd, content.data() + done, content.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            // Closing the only write end is what gives the reader its end of file; without it a
            // read of the whole input would never finish.
            close(fd);
        });
    }
    ~PipeOnStdin()
    {
        // Closing our end first unblocks a writer whose reader gave up.
        dup2(m_Saved, 0);
        close(m_Saved);
        m_Writer.join();
        // End-of-file and error flags belong to the C stream, not to the descriptor. If they
        // stayed set, a later reader of `stdin` could see the end before reading the next pipe.
        clearerr(stdin);
    }

private:
    int m_Saved;
    std::thread m_Writer;
};

TEST(PCAPDataSourceStdin, OpenStdinAndDashReadThePipe)
{
    TempDir dir;
    // Larger than a pipe holds at once, so the reader really waits on it.
    const std::vector<Packet> packets = NerlinTest::makePackets(2000);
    NerlinTest::writePcap(dir.file("in.pcap"), packets);
    // Kept in memory because each of the four runs below feeds the same bytes into a new pipe.
    const std::string content = NerlinTest::readFile(dir.file("in.pcap"));

    for (bool dash : {false, true}) {
        for (bool async : {false, true}) {
            SCOPED_TRACE(std::string(dash ? "openFile(\"-\")" : "openStdin()") +
                         (async ? " async" : " sync"));
            // Declared before the source, so it is destroyed after it. By then the source's own
            // descriptors for the pipe are gone, and restoring descriptor 0 leaves the writer
            // without a reader, so the join in the destructor can return.
            PipeOnStdin redirect(content);
            boost::asio::io_service service;
            int terminations = 0;
            PCAPDataSource source(service, [&] { ++terminations; }, 16 << 10, false, 64, 100);
            if (dash)
                source.openFile("-");
            else
                source.openStdin();
            EXPECT_EQ(source.getName(), "-");
            EXPECT_TRUE(source.isFile());
            auto sink = boost::make_shared<RecordingSink>(service, source,
                                                          RecordingSink::Release::Inline);
            source.attach(sink);
            if (async) {
                source.startAsync();
                service.run();
            } else {
                source.start();
            }
            EXPECT_TRUE(NerlinTest::samePackets(packets, sink->log().packets));
            EXPECT_EQ(source.getStatistics().droppedBuffer, 0u);
            EXPECT_EQ(terminations, 1);
        }
    }
}

// --- Descriptors ----------------------------------------------------------------

size_t openDescriptors()
{
    // The count includes the descriptor that the directory iterator itself holds while it runs.
    // Each call has the same extra one, so comparing two counts is still exact.
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

struct DescriptorCase
{
    const char* name;
    // Opens (and reads) `source`; returns whether the last open succeeded.
    std::function<bool(PCAPDataSource&, const TempDir&)> steps;
};

void PrintTo(const DescriptorCase& c, std::ostream* os)
{
    *os << c.name;
}

// Returns false only when the open fails. An exception from start() is passed on and fails the
// test, since the files that open here should also read to their end.
bool openAndRead(PCAPDataSource& source, const std::string& name)
{
    try {
        source.openFile(name);
    } catch (const Nerlin::Exception&) {
        return false;
    }
    source.start();
    return true;
}

class SourceDescriptors : public ::testing::TestWithParam<DescriptorCase>
{
};

// Every descriptor a file source opens (the input, its duplicate of
// standard input, the stop event of a pipe) is closed by the time the source
// is gone, whichever reader took the input, whether its open failed, and
// whether it was ever started or given a filter; a source that was never
// opened, only stopped, has nothing to close. A filter program that a second
// one replaces, and the last one, are freed (the leak check of the ASan
// build sees them).
TEST_P(SourceDescriptors, AreAllClosedWithTheSource)
{
    TempDir dir;
    const std::vector<Packet> packets = NerlinTest::makePackets(20, 60, 60);
    NerlinTest::writePcap(dir.file("ethernet.pcap"), packets);
    // The same packets under link type 113 in place of Ethernet's 1, so that the descriptor check
    // also covers the reader used for other link types.
    NerlinTest::writePcap(dir.file("cooked.pcap"), packets, 113);
    NerlinTest::writeFile(dir.file("text.pcap"), "this is not a capture file at all\n");

    // Taken after the files are written, so that only what the inner block opens can change the
    // count. The service is created inside that block because it holds descriptors of its own.
    const size_t before = openDescriptors();
    {
        boost::asio::io_service service;
        PCAPDataSource source(service, [] {}, 1 << 16, false, 8, 100);
        EXPECT_TRUE(GetParam().steps(source, dir));
    }
    EXPECT_EQ(openDescriptors(), before);
}

bool throughStdin(PCAPDataSource& source, const TempDir& dir, const char* file)
{
    // The redirection ends when this function returns, while the source lives on. The input must
    // therefore be fully read, or its open have failed, before that; openAndRead() returns only
    // then.
    PipeOnStdin input(NerlinTest::readFile(dir.file(file)));
    return openAndRead(source, "-");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceDescriptors,
    ::testing::Values(
        DescriptorCase{"EthernetFile",
                       [](PCAPDataSource& s, const TempDir& d) {
                           return openAndRead(s, d.file("ethernet.pcap"));
                       }},
        DescriptorCase{"OtherLinkTypeFile",
                       [](PCAPDataSource& s, const TempDir& d) {
                           return openAndRead(s, d.file("cooked.pcap"));
                       }},
        DescriptorCase{"EthernetPipe",
                       [](PCAPDataSource& s, const TempDir& d) {
                           return throughStdin(s, d, "ethernet.pcap");
                       }},
        DescriptorCase{"OtherLinkTypePipe",
                       [](PCAPDataSource& s, const TempDir& d) {
                           return throughStdin(s, d, "cooked.pcap");
                       }},
        DescriptorCase{"UnopenedAndStopped",
                       [](PCAPDataSource& s, const TempDir&) {
                           // stop() on a source that was never opened must do no harm and must not
                           // create a handle.
                           s.stop();
                           EXPECT_EQ(s._getHandle(), nullptr);
                           return true;
                       }},
        DescriptorCase{"OpenedNeverStarted",
                       [](PCAPDataSource& s, const TempDir& d) {
                           s.openFile(d.file("ethernet.pcap"));
                           return s._getHandle() != nullptr;
                       }},
        DescriptorCase{"FilteredTwiceAndRead",
                       [](PCAPDataSource& s, const TempDir& d) {
                           s.openFile(d.file("ethernet.pcap"));
                           // Which packets match does not matter here. The second call replaces
                           // the first program, and start() then runs with the last one.
                           s.setFilterExpression("udp");
                           s.setFilterExpression("ip or ip6");
                           s.start();
                           return true;
                       }},
        DescriptorCase{"NotACaptureFileThenAFile",
                       [](PCAPDataSource& s, const TempDir& d) {
                           // The same source is used for both calls: a failed open must leave it
                           // unopened, or the second one would be refused as "already open".
                           EXPECT_FALSE(openAndRead(s, d.file("text.pcap")));
                           return openAndRead(s, d.file("ethernet.pcap"));
                       }},
        // Each failed open of a pipe made a stop event of its own.
        DescriptorCase{"NotACapturePipeTwiceThenAPipe",
                       [](PCAPDataSource& s, const TempDir& d) {
                           EXPECT_FALSE(throughStdin(s, d, "text.pcap"));
                           EXPECT_FALSE(throughStdin(s, d, "text.pcap"));
                           return throughStdin(s, d, "ethernet.pcap");
                       }}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) {
        return std::string(info.param.name);
    });

// --- Live devices inside network namespaces ----------------------------------------

constexpr size_t LIVE_DATAGRAMS = 300;
// Must be at least 4, because expectDatagrams() reads a 4-byte index from the start of each
// payload.
constexpr size_t LIVE_PAYLOAD = 100;
constexpr uint16_t LIVE_PORT = 9999;
// Ethernet, IPv4 without options and UDP headers in front of the payload: 14 + 20 + 8 + 100 = 142
// bytes.
constexpr size_t LIVE_FRAME = 14 + 20 + 8 + LIVE_PAYLOAD;

/// Checks the frames of a live run: all datagrams, in order, whole.
void expectDatagrams(const NerlinTest::SinkLog& log)
{
    // A failed ASSERT leaves only this function; the calling test goes on with its own checks.
    ASSERT_EQ(log.packets.size(), LIVE_DATAGRAMS);
    for (size_t i = 0; i < log.packets.size(); ++i) {
        const Packet& packet = log.packets[i];
        // Ends the check before the payload is read, so a short frame cannot lead to a read past
        // its end.
        ASSERT_EQ(packet.bytes.size(), LIVE_FRAME) << i;
        EXPECT_EQ(packet.originalLength, LIVE_FRAME) << i;
        const unsigned char* payload = packet.bytes.data() + 14 + 20 + 8;
        // The index is stored with the high byte first: datagram 299 carries 0, 0, 1, 43, and 1 *
        // 256 + 43 = 299. Comparing it with the position finds losses, repeats and swaps.
        const uint32_t index = (uint32_t(payload[0]) << 24) | (uint32_t(payload[1]) << 16) |
                               (uint32_t(payload[2]) << 8) | payload[3];
        EXPECT_EQ(index, i);
        EXPECT_EQ(log.linkTypes[i], 1);
    }
}

namespace
{
/// Opens the rig's capture device from inside its namespace, with the
/// filter that lets only the test's datagrams through.
void openOnRig(PCAPDataSource& source, const NerlinTest::VethRig& rig)
{
    // A network namespace belongs to the calling thread, so this has to run on the thread that
    // opens the device. The filter is set before leaving too, because setFilterExpression() looks
    // up the device's netmask by name. The open capture keeps working after the thread has left.
    NerlinTest::EnterNetNs inside(rig.capture());
    source.openDevice(NerlinTest::VethRig::CAPTURE_DEVICE, 65535);
    source.setFilterExpression("udp and dst port " + std::to_string(LIVE_PORT));
}
} // namespace

TEST(PCAPDataSourceLive, SynchronousCaptureOnVethStoppedFromAnotherThread)
{
    NERLIN_REQUIRE_ROOT();
    NerlinTest::VethRig rig("pcap-sync");
    boost::asio::io_service service;
    // Atomic, because the callback runs on the capture thread while this thread reads the count.
    std::atomic<int> terminations{0};
    PCAPDataSource source(service, [&] { terminations.fetch_add(1); }, 1 << 20, false, 32, 50);
    auto sink =
        boost::make_shared<RecordingSink>(service, source, RecordingSink::Release::Inline);
    source.attach(sink);

    // Tells this thread that the device is open and the filter set, or why not. Datagrams sent
    // before that moment would be missed and the count of 300 never reached.
    std::promise<std::string> opened;
    std::string captureError;
    std::thread capture([&] {
        try {
            openOnRig(source, rig);
            opened.set_value("");
        } catch (const std::exception& error) {
            opened.set_value(error.what());
            // A failed open is reported through the promise, and start() must not follow it.
            return;
        }
        // A separate try block: the promise already has its value here and cannot be set twice, so
        // a late error goes into `captureError`, which is read only after the join.
        try {
            source.start();
        } catch (const std::exception& error) {
            captureError = error.what();
        }
    });
    std::future<std::string> ready = opened.get_future();
    ASSERT_EQ(ready.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string openError = ready.get();
    if (!openError.empty()) {
        // The thread must be joined before FAIL() returns from the test, since destroying a
        // joinable std::thread ends the process.
        capture.join();
        FAIL() << openError;
    }

    rig.sendUdp(LIVE_DATAGRAMS, LIVE_PAYLOAD, LIVE_PORT);
    // The result of the wait is not checked: after a timeout the test still stops the capture and
    // joins the thread, and expectDatagrams() then reports what is missing.
    NerlinTest::waitFor([&] { return sink->recordsSeen() >= LIVE_DATAGRAMS; }, 20);
    // A live capture has no end of its own, so the callback must not run before stop().
    EXPECT_EQ(terminations.load(), 0);
    source.stop();
    capture.join();

    EXPECT_EQ(captureError, "");
    EXPECT_EQ(terminations.load(), 1);
    // The log is read without a lock, which is fine only because the capture thread has been
    // joined.
    expectDatagrams(sink->log());
    EXPECT_EQ(source.getStatistics().captured, LIVE_DATAGRAMS);
    EXPECT_EQ(source.getStatistics().droppedBuffer, 0u);
    // "At least", because the kernel keeps its own count, which need not equal the number of
    // packets the source handed on.
    EXPECT_GE(source.getStatistics().capturedKernel, LIVE_DATAGRAMS);
    EXPECT_EQ(source.getBuffer().size(), 0u);
    EXPECT_FALSE(source.isFile());
    EXPECT_EQ(source.getName(), NerlinTest::VethRig::CAPTURE_DEVICE);
    EXPECT_EQ(source.getLinkType(), 1);
}

TEST(PCAPDataSourceLive, AsynchronousCaptureOnVethWithOneServiceThread)
{
    NERLIN_REQUIRE_ROOT();
    NerlinTest::VethRig rig("pcap-async");
    boost::asio::io_service service;
    std::atomic<int> terminations{0};
    PCAPDataSource source(service, [&] { terminations.fetch_add(1); }, 1 << 20, false, 32, 50);
    openOnRig(source, rig);
    auto sink =
        boost::make_shared<RecordingSink>(service, source, RecordingSink::Release::Posted);
    source.attach(sink);
    // Must come before the runner starts: run() returns at once when the service has no work, and
    // the posted capture is that work.
    source.startAsync();
    std::string serviceError;
    std::thread runner([&] {
        try {
            service.run();
        } catch (const std::exception& error) {
            serviceError = error.what();
        }
    });

    rig.sendUdp(LIVE_DATAGRAMS, LIVE_PAYLOAD, LIVE_PORT);
    NerlinTest::waitFor([&] { return sink->recordsSeen() >= LIVE_DATAGRAMS; }, 20);
    source.stop();
    runner.join(); // the chain ends, so run() returns

    EXPECT_EQ(serviceError, "");
    EXPECT_EQ(terminations.load(), 1);
    expectDatagrams(sink->log());
    EXPECT_EQ(source.getStatistics().captured, LIVE_DATAGRAMS);
    // Releases were posted to the service, so an empty ring shows that they all ran before run()
    // returned.
    EXPECT_EQ(source.getBuffer().size(), 0u);
}

TEST(PCAPDataSourceLive, PostedCaptureHandsOnAFewPacketsAndAStopEndsItsWait)
{
    // Far too few packets to fill a block of the kernel's ring: posted
    // capture waits for the device's descriptor, which the kernel makes
    // readable when the read timeout hands the block on. A stop while it
    // waits, with no traffic, must end the wait.
    NERLIN_REQUIRE_ROOT();
    NerlinTest::VethRig rig("pcap-few");
    // With one thread the capture and the posted releases take turns; with three they can run at
    // the same time.
    for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " service threads");
        boost::asio::io_service service;
        std::atomic<int> terminations{0};
        PCAPDataSource source(service, [&] { terminations.fetch_add(1); }, 1 << 20, false, 32,
                              20);
        openOnRig(source, rig);
        auto sink =
            boost::make_shared<RecordingSink>(service, source, RecordingSink::Release::Posted);
        source.attach(sink);
        source.startAsync();
        std::vector<std::future<void>> runners;
        // Futures rather than plain threads, so that the end of each run() can be awaited with a
        // time limit and its exception is passed on by get().
        for (int i = 0; i < threads; ++i)
            runners.push_back(std::async(std::launch::async, [&] { service.run(); }));

        rig.sendUdp(3, LIVE_PAYLOAD, LIVE_PORT);
        EXPECT_TRUE(NerlinTest::waitFor([&] { return sink->recordsSeen() >= 3; }, 20));
        EXPECT_EQ(terminations.load(), 0);
        source.stop();
        bool ended = true;
        for (auto& runner : runners) {
            if (runner.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ended = false;
                // Reached only when the capture did not end by itself. It makes run() return so
                // that get() below cannot block, while `ended` remembers the failure.
                service.stop(); // so that the test can end
            }
        }
        for (auto& runner : runners)
            runner.get();
        EXPECT_TRUE(ended) << "the posted capture did not end after stop()";
        EXPECT_EQ(terminations.load(), 1);
        EXPECT_EQ(source.getStatistics().captured, 3u);
        EXPECT_EQ(source.getBuffer().size(), 0u);
    }
}

TEST(PCAPDataSourceLive, FilterOnDeviceWithoutIPv4AddressNeedsNetmask)
{
    NERLIN_REQUIRE_ROOT();
    NerlinTest::NetNs ns("pcap-nomask");
    NerlinTest::makeVethPair(ns, "plm0", "plm1");
    boost::asio::io_service service;
    PCAPDataSource source(service, [] {}, 4096, false, 8, 50);
    // Declared last, so the thread goes back to its own namespace before the source, the service
    // and the namespace object are destroyed.
    NerlinTest::EnterNetNs inside(ns);
    // Outside the try block, because opening must work without an address; only the filter needs
    // the netmask.
    source.openDevice("plm0", 1500);
    try {
        source.setFilterExpression("udp");
        FAIL() << "no exception";
    } catch (const Nerlin::Exception& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind(LOCATION, 0), 0u) << message;
        EXPECT_NE(message.find("could not get netmask for device plm0: "), std::string::npos)
            << message;
    }
}

TEST(PCAPDataSourceLive, OpenFailureCarriesTheTextOfPcapOpenLive)
{
    // The device is opened step by step (for its larger kernel ring); a
    // failure still reads as libpcap's one-call open reports it.
    for (const char* device : {"nerlinnodev0", "nerlin-no-such-device-with-a-long-name"}) {
        SCOPED_TRACE(device);
        char expected[PCAP_ERRBUF_SIZE] = {};
        // The expected text is taken from libpcap at run time because it can differ with its
        // version and with the rights of the user, so this test needs no root. Device, snapshot
        // length and timeout are the same as for the source below.
        pcap_t* handle = pcap_open_live(device, 1500, 1, 100, expected);
        ASSERT_EQ(handle, nullptr);
        boost::asio::io_service service;
        PCAPDataSource source(service, [] {}, 4096, false, 8, 100);
        try {
            source.openDevice(device, 1500);
            // Records the failure without leaving the test, so the second device is still tried.
            ADD_FAILURE() << "opened " << device;
        } catch (const Nerlin::Exception& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(std::string("could not open device ") + device + ": " +
                                   expected + "\nMake sure that you have enough permissions."),
                      std::string::npos)
                << message << "\nlibpcap: " << expected;
        }
    }
}

TEST(PCAPDataSourceLive, ALockedRingIsInRamBeforeTheDeviceOpensAndAFilesFillsAsItIsRead)
{
    NERLIN_REQUIRE_ROOT();
    if (!NerlinTest::mlockFaultsIn())
        GTEST_SKIP() << "mlock faults nothing in here (a sanitizer's mlock)";
    constexpr size_t CAPACITY = 4 << 20;
    // 4 MiB in pages of the running system: with 4096-byte pages this is 1024.
    const size_t pages = CAPACITY / static_cast<size_t>(sysconf(_SC_PAGESIZE));
    TempDir dir;
    const std::string file = dir.path() + "/in.pcap";
    NerlinTest::writePcap(file, {Packet{1, 0, 0, NerlinTest::makeFrame(0, 60)}});
    NerlinTest::NetNs ns("pcap-lock");
    NerlinTest::makeVethPair(ns, "plk0", "plk1");
    boost::asio::io_service service;

    // Nothing of a file's ring is faulted in ahead: its reader fills it.
    PCAPDataSource fromFile(service, [] {}, CAPACITY, true, 8, 50);
    fromFile.openFile(file);
    EXPECT_TRUE(fromFile.getBuffer().isMemoryLocked());
    // Being locked does not mean being resident: the flag is set and yet no page is in RAM.
    // Opening the file must not touch the ring, or this count would not be zero.
    EXPECT_EQ(NerlinTest::residentPages(fromFile.getBuffer().data(), CAPACITY), 0u);

    // A device's packets never wait for a page of the ring.
    PCAPDataSource fromDevice(service, [] {}, CAPACITY, true, 8, 50);
    NerlinTest::EnterNetNs inside(ns);
    fromDevice.openDevice("plk0", 1500);
    EXPECT_TRUE(fromDevice.getBuffer().isMemoryLocked());
    // Checked straight after the open, without a start(): all pages must be in RAM before the
    // first packet can arrive.
    EXPECT_EQ(NerlinTest::residentPages(fromDevice.getBuffer().data(), CAPACITY), pages);
}

TEST(PCAPDataSourceLive, DefaultDeviceIsARunningInterface)
{
    NERLIN_REQUIRE_ROOT();
    NerlinTest::NetNs ns("pcap-default");
    NerlinTest::makeVethPair(ns, "pld0", "pld1");
    boost::asio::io_service service;
    PCAPDataSource source(service, [] {}, 4096, false, 8, 50);
    NerlinTest::EnterNetNs inside(ns);
    source.openDefaultDevice(1500);
    // Either end of the pair may be chosen, as the test does not fix their order. The loopback
    // interface of the namespace would fail this check.
    EXPECT_TRUE(source.getName() == "pld0" || source.getName() == "pld1") << source.getName();
    EXPECT_FALSE(source.isFile());
    EXPECT_EQ(source.getLinkType(), 1);
    EXPECT_EQ(source.getSnapshot(), 1500);
}
} // namespace

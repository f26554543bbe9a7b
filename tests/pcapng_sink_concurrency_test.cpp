// A pcapng file written with real threads: the capture loop notifies the
// session counter, whose bursts run on the service's workers in turn with
// the ERSPAN processor behind them, and the sink writes on whichever worker
// holds the ring's head, while the ring wraps many times. Every frame is in
// the file, in capture order, on the interface of its session.

#include "encap-frames.hpp"
#include "pcapng-blocks.hpp"
#include "test-support.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/erspan-processor.hpp>
#include <nerlin/pcap-data-source.hpp>
#include <nerlin/session-counter.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace NerlinTest;

namespace
{
// Option code of an interface's name inside a pcapng interface description block.
constexpr uint16_t IF_NAME = 2;

struct Case
{
    // Also becomes the last part of the test's name, so it must be unique among the cases and hold
    // only letters, digits and underscores.
    const char* name;
    Nerlin::SinkScheduling scheduling;
    size_t threads;
};

// gtest finds this by argument lookup; without it a failing case is printed as the raw bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class PcapngSinkConcurrency : public ::testing::TestWithParam<Case>
{
};

TEST_P(PcapngSinkConcurrency, EveryFrameIsOnItsSessionsInterfaceInCaptureOrder)
{
    const Case& c = GetParam();
    TempDir dir;
    // Four sessions by session ID and one by sender, and plain frames.
    std::vector<Packet> packets;
    // names[i] is the interface expected for packets[i]; each pass of the loop adds one entry to
    // both.
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 6000; ++i) {
        Packet packet;
        // Frame 2345 gets second 1700000002 and microsecond 345, so neighbouring frames differ in
        // their time.
        packet.seconds = 1700000000 + i / 1000;
        packet.microseconds = i % 1000;
        if (i % 7 == 6) {
            packet.bytes = makeFrame(i, 60 + i % 5, 0x88B5);
            names.push_back("input");
        } else {
            ERSPANLayout erspan;
            erspan.session = static_cast<uint16_t>(i % 4);
            erspan.outer.srcIPv4 = {{192, 0, 2, static_cast<uint8_t>(i % 5 == 0 ? 9 : 1)}};
            erspan.sequence = i;
            packet.bytes = buildERSPAN(erspan, makeFrame(i, 64 + i % 300, 0x88B5));
            names.push_back("erspan 192.0.2." + std::to_string(i % 5 == 0 ? 9 : 1) + " session " +
                            std::to_string(i % 4));
        }
        packets.push_back(packet);
    }
    const std::string input = dir.file("in.pcap"), output = dir.file("out.pcapng");
    writePcap(input, packets);

    // Declared outside the block so that it outlives the objects built on it; the block releases
    // them before the output is read back.
    boost::asio::io_service service;
    {
        auto source = boost::make_shared<Nerlin::PCAPDataSource>(service, [] {}, 64 * 1024, false,
                                                                 16, 100);
        source->openFile(input);
        Nerlin::SessionEncapsulations encapsulations;
        encapsulations.erspan = true;
        auto counter = boost::make_shared<Nerlin::SessionCounter>(
            service, source->getBuffer(), encapsulations, Nerlin::BurstPolicy::queued(0, 64));
        counter->noteRecordSessions();
        auto erspan = boost::make_shared<Nerlin::ERSPANProcessor>(
            service, source->getBuffer(), false, Nerlin::BurstPolicy::onNotifier());
        Nerlin::PcapngOutput pcapng;
        pcapng.captureInterface = "input";
        // A bare pointer: the shared pointer above keeps the counter alive, and being declared
        // before the sink it is released after it.
        pcapng.sessions = {counter.get()};
        auto sink = boost::make_shared<Nerlin::BinaryFileSink>(
            service, *source, output, Nerlin::FileRotation(), pcapng, c.scheduling);
        // The chain is source, counter, ERSPAN processor, sink, and is complete before start()
        // brings in the first frame.
        source->attach(counter);
        counter->attach(erspan);
        erspan->attach(sink);

        // Keeps run() from returning while nothing is queued yet; otherwise the workers could end
        // before the source starts.
        auto work = std::make_unique<boost::asio::io_service::work>(service);
        std::vector<std::thread> workers;
        for (size_t i = 0; i < c.threads; ++i)
            workers.emplace_back([&service] { service.run(); });
        source->start();
        // From here run() returns once the handlers are done; with the work object still held, the
        // joins below would wait forever.
        work.reset();
        for (std::thread& worker : workers)
            worker.join();
        // The workers have ended, so this thread alone touches the sink and the counts checked
        // next.
        sink->flush();
        EXPECT_EQ(sink->getProcessed(), packets.size());
        EXPECT_EQ(source->getBuffer().size(), 0u);
    }

    const std::string bytes = readFile(output);
    const std::vector<ReadBlock> blocks =
        readBlocks(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    // Descriptions are collected in file order, so the index is the interface ID that packets
    // refer to.
    std::vector<std::string> interfaces;
    std::vector<std::string> written;
    for (const ReadBlock& block : blocks) {
        if (block.type == INTERFACE_DESCRIPTION) {
            const auto name = block.options.find(IF_NAME);
            interfaces.push_back(name == block.options.end() ? "" : name->second);
        } else if (block.type == ENHANCED_PACKET) {
            // The ID follows the block's type and length, four bytes each. It is copied because
            // the bytes need not be aligned.
            uint32_t id;
            std::memcpy(&id, bytes.data() + block.offset + 8, sizeof id);
            ASSERT_LT(id, interfaces.size()) << "a packet before its interface";
            written.push_back(interfaces[id]);
        }
    }
    // Eight sessions and "input"; a session described twice would raise the count.
    EXPECT_EQ(interfaces.size(), 9u);
    // Compares position by position, so a frame out of order and a frame on a wrong interface both
    // show.
    EXPECT_EQ(written, names);
    const std::vector<Packet> read = readPcap(output);
    ASSERT_EQ(read.size(), packets.size());
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i].microseconds, packets[i].microseconds) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Writers, PcapngSinkConcurrency,
    ::testing::Values(Case{"dispatched_on_4_workers", Nerlin::SinkScheduling::Dispatch, 4},
                      Case{"posted_on_4_workers", Nerlin::SinkScheduling::Post, 4},
                      Case{"dispatched_on_1_worker", Nerlin::SinkScheduling::Dispatch, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
} // namespace

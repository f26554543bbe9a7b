// A pcapng file of several rings, written with real threads: each ring's
// capture loop on a thread of its own, its session counter, ERSPAN processor
// and inner filter on the service's workers, and its records written through
// its feed of one output set. Every frame is in the file once, each ring's in
// its order, on the interface of its session; a session that every ring
// sees is one interface, whose statistics sum the rings' counts; so does a
// rotated series, file by file.

#include "encap-frames.hpp"
#include "pcapng-blocks.hpp"
#include "test-support.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/erspan-processor.hpp>
#include <nerlin/filter-processor.hpp>
#include <nerlin/output-set.hpp>
#include <nerlin/pcap-data-source.hpp>
#include <nerlin/session-counter.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace NerlinTest;

namespace
{
constexpr size_t RINGS = 3;
constexpr uint32_t RECORDS = 4000;
constexpr uint16_t ISB_IFRECV = 4;
constexpr uint16_t ISB_IFDROP = 5;
const std::string SHARED = "erspan 192.0.2.1 session 1";

/// Record `i` of ring `ring`: its inner frame carries ring * 100000 + i.
size_t indexOf(size_t ring, uint32_t i)
{
    return ring * 100000 + i;
}

/// The inner filter keeps the frames whose index is not a multiple of 4.
bool kept(size_t index)
{
    return index % 4 != 0;
}

std::string ownSession(size_t ring)
{
    return "erspan 192.0.2." + std::to_string(10 + ring) + " session 2";
}

/// Ring `ring`'s capture: plain frames (on the capture's interface), the
/// session every ring sees and the ring's own session; the shared session's
/// sequence numbers skip `ring + 1` numbers once in each ring. `names` gets
/// each frame's interface, by index.
std::vector<Packet> ringCapture(size_t ring, std::map<size_t, std::string>& names)
{
    std::vector<Packet> packets;
    uint32_t shared = static_cast<uint32_t>(ring) * 1000000;
    uint32_t own = 0;
    bool skipped = false;
    for (uint32_t i = 0; i < RECORDS; ++i) {
        const size_t index = indexOf(ring, i);
        const FrameBytes inner = makeFrame(index, 64 + (i * 37) % 600, 0x88B5);
        Packet packet;
        packet.seconds = 1700000000 + i / 1000;
        packet.microseconds = i % 1000;
        if (i % 7 == 6) {
            packet.bytes = inner;
            names[index] = "input";
        } else {
            ERSPANLayout erspan;
            if (i % 3 == 0) {
                erspan.session = 1;
                erspan.outer.srcIPv4 = {{192, 0, 2, 1}};
                if (!skipped && i >= RECORDS / 2) {
                    shared += static_cast<uint32_t>(ring) + 1;
                    skipped = true;
                }
                erspan.sequence = shared++;
                names[index] = SHARED;
            } else {
                erspan.session = 2;
                erspan.outer.srcIPv4 = {{192, 0, 2, static_cast<uint8_t>(10 + ring)}};
                erspan.sequence = own++;
                names[index] = ownSession(ring);
            }
            packet.bytes = buildERSPAN(erspan, inner);
        }
        packets.push_back(packet);
    }
    return packets;
}

size_t frameIndex(const std::vector<unsigned char>& frame)
{
    return size_t{frame.at(14)} << 24 | size_t{frame.at(15)} << 16 | size_t{frame.at(16)} << 8 |
           frame.at(17);
}

struct Case
{
    const char* name;
    size_t maxFileBytes;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class PcapngRingsConcurrency : public ::testing::TestWithParam<Case>
{
};

TEST_P(PcapngRingsConcurrency, EveryRingsFramesAreOnTheirSessionsInterfacesInTheRingsOrder)
{
    TempDir dir;
    std::map<size_t, std::string> names;
    std::vector<std::string> inputs;
    for (size_t ring = 0; ring < RINGS; ++ring) {
        inputs.push_back(dir.file("ring" + std::to_string(ring) + ".pcap"));
        writePcap(inputs.back(), ringCapture(ring, names));
    }
    const std::string output = dir.file("out.pcapng");

    boost::asio::io_service service;
    {
        std::vector<boost::shared_ptr<Nerlin::PCAPDataSource>> sources;
        std::vector<boost::shared_ptr<Nerlin::SessionCounter>> counters;
        std::vector<boost::shared_ptr<Nerlin::Processor>> stages;
        Nerlin::SessionEncapsulations encapsulations;
        encapsulations.erspan = true;
        const auto program = Nerlin::FilterProcessor::compile("ether[17] & 3 != 0", 65535);
        for (size_t ring = 0; ring < RINGS; ++ring) {
            // A small ring, which wraps many times.
            sources.push_back(boost::make_shared<Nerlin::PCAPDataSource>(
                service, [] {}, 64 * 1024, false, 16, 100));
            sources.back()->openFile(inputs[ring]);
            Nerlin::CommonBuffer& buffer = sources.back()->getBuffer();
            counters.push_back(boost::make_shared<Nerlin::SessionCounter>(
                service, buffer, encapsulations, Nerlin::BurstPolicy::queued(0, 64)));
            counters.back()->noteRecordSessions();
            stages.push_back(boost::make_shared<Nerlin::ERSPANProcessor>(
                service, buffer, false, Nerlin::BurstPolicy::onNotifier()));
            stages.push_back(boost::make_shared<Nerlin::FilterProcessor>(
                service, buffer, program, Nerlin::BurstPolicy::onNotifier()));
        }
        Nerlin::PcapngOutput pcapng;
        pcapng.captureInterface = "input";
        // Not in the rings' order: each run's counter is found by its ring.
        for (size_t ring = RINGS; ring-- > 0;)
            pcapng.sessions.push_back(counters[ring].get());
        Nerlin::FileRotation rotation;
        rotation.maxFileBytes = GetParam().maxFileBytes;
        auto set = boost::make_shared<Nerlin::OutputSet>(service, *sources.front());
        auto file = boost::make_shared<Nerlin::BinaryFileSink>(
            service, *sources.front(), output, rotation, pcapng, Nerlin::SinkScheduling::Member);
        set->add(file);
        std::vector<boost::shared_ptr<Nerlin::DataSink>> feeds;
        for (size_t ring = 0; ring < RINGS; ++ring) {
            feeds.push_back(set->makeFeed(*sources[ring], Nerlin::SinkScheduling::Dispatch));
            sources[ring]->attach(counters[ring]);
            counters[ring]->attach(stages[2 * ring]);
            stages[2 * ring]->attach(stages[2 * ring + 1]);
            stages[2 * ring + 1]->attach(feeds.back());
        }
        set->commit();

        auto work = std::make_unique<boost::asio::io_service::work>(service);
        std::vector<std::thread> workers;
        for (size_t i = 0; i < 4; ++i)
            workers.emplace_back([&service] { service.run(); });
        std::vector<std::thread> loops;
        for (const auto& source : sources)
            loops.emplace_back([source] { source->start(); });
        for (std::thread& loop : loops)
            loop.join();
        work.reset();
        for (std::thread& worker : workers)
            worker.join();
        set->flush();
        for (size_t ring = 0; ring < RINGS; ++ring) {
            EXPECT_EQ(feeds[ring]->getProcessed() + feeds[ring]->getPacketsFilteredOut(),
                      RECORDS);
            EXPECT_EQ(sources[ring]->getBuffer().size(), 0u);
        }
    }

    std::vector<std::string> files = {output};
    for (size_t n = 1; runShell("test -e " + shellQuote(output + std::to_string(n))).status == 0;
         ++n)
        files.push_back(output + std::to_string(n));
    if (GetParam().maxFileBytes != 0)
        EXPECT_GT(files.size(), 5u);
    else
        EXPECT_EQ(files.size(), 1u);

    std::vector<size_t> next(RINGS, 0);
    std::map<std::string, uint64_t> perInterface;
    std::vector<std::string> known;
    size_t wrong = 0;
    size_t libpcapRead = 0;
    PcapngContent content;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        content = readPcapngContent(path);
        // Each session once, under the numbers of the files before.
        EXPECT_EQ(std::set<std::string>(content.interfaces.begin(), content.interfaces.end()).size(),
                  content.interfaces.size());
        ASSERT_GE(content.interfaces.size(), known.size());
        EXPECT_EQ(std::vector<std::string>(content.interfaces.begin(),
                                           content.interfaces.begin() + long(known.size())),
                  known);
        known = content.interfaces;
        for (const PcapngContent::Packet& packet : content.packets) {
            const size_t index = frameIndex(packet.bytes);
            const size_t ring = index / 100000;
            ASSERT_LT(ring, RINGS);
            while (next[ring] < RECORDS && !kept(indexOf(ring, uint32_t(next[ring]))))
                ++next[ring];
            const std::string& name = content.interfaces.at(packet.interface);
            if ((index != indexOf(ring, uint32_t(next[ring])) || name != names[index]) &&
                wrong++ < 5)
                ADD_FAILURE() << "frame " << index << " on \"" << name << "\" where "
                              << indexOf(ring, uint32_t(next[ring])) << " on \""
                              << names[indexOf(ring, uint32_t(next[ring]))] << "\" was due";
            ++next[ring];
            ++perInterface[name];
        }
        libpcapRead += readPcap(path).size();
        EXPECT_EQ(content.statistics.size(), content.interfaces.size());
    }
    EXPECT_EQ(wrong, 0u);
    std::map<std::string, uint64_t> expected;
    for (const auto& frame : names)
        if (kept(frame.first))
            ++expected[frame.second];
    EXPECT_EQ(perInterface, expected);
    EXPECT_EQ(known.size(), 2 + RINGS);
    size_t total = 0;
    for (const auto& interface : expected)
        total += interface.second;
    EXPECT_EQ(libpcapRead, total);

    // The last file's statistics: the frames of the whole run on each
    // session's interface, and the shared session's losses in every ring.
    for (const auto& statistics : content.statistics) {
        const std::string& name = content.interfaces.at(statistics.first);
        SCOPED_TRACE(name);
        if (name == "input")
            continue;
        EXPECT_EQ(optionValue(statistics.second, ISB_IFRECV), expected[name]);
        EXPECT_EQ(optionValue(statistics.second, ISB_IFDROP), name == SHARED ? 1u + 2u + 3u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PcapngRingsConcurrency,
    ::testing::Values(Case{"one_file", 0}, Case{"rotated", 256 * 1024}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
} // namespace

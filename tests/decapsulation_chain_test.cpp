// The chain of --decap: nested layers peeled outermost first whatever the
// order of the list, the depth bound, and a record the list does not match
// left alone; and --decap through the program: its list refused before any
// output exists, and the same frames as the single processors.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/decapsulation-chain.hpp>
#include <nerlin/erspan-processor.hpp>
#include <nerlin/hp-erm-processor.hpp>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

using Nerlin::CommonBuffer;
using Nerlin::DecapsulationChain;
using Nerlin::Decapsulator;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
/// Takes one leading marker byte off a record: a layer whose count the
/// test controls.
class MarkerLayer : public Decapsulator
{
public:
    static constexpr unsigned char MARKER = 0xA7;

    bool peel(PacketInfo* record) const override
    {
        Nerlin::PCAPPacketHeader* header = record->getPCAPHeader();
        const size_t captured = header->getCapturedLength();
        unsigned char* packet = Nerlin::GetPacket(record);
        if (captured < 2 || packet[0] != MARKER)
            return false;
        std::memmove(packet, packet + 1, captured - 1);
        header->setCapturedLength(static_cast<unsigned int>(captured - 1));
        header->setOriginalLength(header->getOriginalLength() - 1);
        return true;
    }
};

/// The frame with an 802.1Q tag (priority, VLAN) after its MAC addresses.
FrameBytes tagged(const FrameBytes& frame, uint8_t priority, uint16_t vlan)
{
    FrameBytes out(frame.begin(), frame.begin() + 12);
    out.push_back(0x81);
    out.push_back(0x00);
    out.push_back(static_cast<unsigned char>((priority << 5) | (vlan >> 8)));
    out.push_back(static_cast<unsigned char>(vlan & 0xFF));
    out.insert(out.end(), frame.begin() + 12, frame.end());
    return out;
}

class Chain : public ::testing::Test
{
protected:
    // Records start at odd addresses, as in the processors' tests.
    Chain() : m_Buffer(1 << 16, false) { pushRecord(m_Buffer, FrameBytes(3, 0xEE)); }

    boost::shared_ptr<const Decapsulator> erspan(bool tag)
    {
        return boost::make_shared<Nerlin::ERSPANProcessor>(m_Service, m_Buffer, tag);
    }
    boost::shared_ptr<const Decapsulator> hperm(bool tag)
    {
        return boost::make_shared<Nerlin::HPERMProcessor>(m_Service, m_Buffer, HP_ERM_PORT, tag);
    }

    /// Runs a chain of `layers` over a fresh record of `bytes`; the number
    /// of layers it took off.
    size_t run(const DecapsulationChain::Layers& layers, const FrameBytes& bytes,
               PacketInfo*& record)
    {
        record = pushRecord(m_Buffer, bytes);
        EXPECT_NE(record, nullptr);
        DecapsulationChain chain(m_Service, m_Buffer, layers);
        return chain.peelLayers(record);
    }

    boost::asio::io_service m_Service;
    CommonBuffer m_Buffer;
};

TEST_F(Chain, PeelsNestedLayersOutermostFirstInAnyListOrder)
{
    const FrameBytes inner = makeFrame(5, 80);
    ERSPANLayout erspanLayout;
    erspanLayout.vlan = 300;
    erspanLayout.cos = 6;
    HPERMLayout hpermLayout;
    hpermLayout.vlan = 77;
    // HP ERM carrying an ERSPAN packet carrying the frame: the HP ERM tag
    // goes with the ERSPAN packet's headers, the ERSPAN tag stays.
    const FrameBytes nested = buildHPERM(hpermLayout, buildERSPAN(erspanLayout, inner));

    for (bool erspanFirst : {true, false}) {
        SCOPED_TRACE(erspanFirst ? "erspan,hp-erm" : "hp-erm,erspan");
        DecapsulationChain::Layers layers = {erspan(true), hperm(true)};
        if (!erspanFirst)
            std::swap(layers[0], layers[1]);
        PacketInfo* record = nullptr;
        EXPECT_EQ(run(layers, nested, record), 2u);
        EXPECT_EQ(packetBytes(record), tagged(inner, 6, 300));
    }

    PacketInfo* untagged = nullptr;
    EXPECT_EQ(run({erspan(false), hperm(false)}, nested, untagged), 2u);
    EXPECT_EQ(packetBytes(untagged), inner);
}

TEST_F(Chain, StopsAtALayerItWasNotGiven)
{
    const FrameBytes inner = makeFrame(6, 70);
    const FrameBytes nested = buildHPERM(HPERMLayout(), buildERSPAN(ERSPANLayout(), inner));

    // The outer layer is not in the list: nothing is taken off, although the
    // inner one is.
    PacketInfo* reference = pushRecord(m_Buffer, nested);
    PacketInfo* record = nullptr;
    EXPECT_EQ(run({erspan(false)}, nested, record), 0u);
    EXPECT_EQ(recordImage(record), recordImage(reference));

    // Only the outer one is: it comes off, the inner one stays.
    EXPECT_EQ(run({hperm(false)}, nested, record), 1u);
    EXPECT_EQ(packetBytes(record), buildERSPAN(ERSPANLayout(), inner));

    // An empty list leaves every record alone.
    EXPECT_EQ(run({}, nested, record), 0u);
    EXPECT_EQ(packetBytes(record), nested);
}

TEST_F(Chain, TakesOffAtMostEightLayers)
{
    const FrameBytes payload = makeFrame(7, 60);
    struct Case
    {
        size_t markers;
        size_t peeled;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{7, 7}, Case{8, 8}, Case{9, 8},
                          Case{20, 8}}) {
        SCOPED_TRACE(c.markers);
        FrameBytes bytes(c.markers, MarkerLayer::MARKER);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        PacketInfo* record = nullptr;
        EXPECT_EQ(run({boost::make_shared<MarkerLayer>()}, bytes, record), c.peeled);
        FrameBytes left(c.markers - c.peeled, MarkerLayer::MARKER);
        left.insert(left.end(), payload.begin(), payload.end());
        EXPECT_EQ(packetBytes(record), left);
        EXPECT_EQ(record->getPCAPHeader()->getOriginalLength(), left.size());
    }
    EXPECT_EQ(DecapsulationChain::MAX_LAYERS, 8u);
}

TEST_F(Chain, RunsEveryRecordOfABurstAndHandsItOn)
{
    // Through notify, as the pipeline runs it: three records, the middle
    // one not encapsulated, then the sink sees the same burst.
    const FrameBytes inner = makeFrame(8, 64);
    PacketInfo* first = pushRecord(m_Buffer, buildERSPAN(ERSPANLayout(), inner));
    pushRecord(m_Buffer, makeFrame(9, 64));
    pushRecord(m_Buffer, buildHPERM(HPERMLayout(), inner));

    struct Seen : Nerlin::Sink
    {
        void notify(PacketInfo* f, size_t n) override
        {
            burstFirst = f;
            burstCount = n;
        }
        PacketInfo* burstFirst = nullptr;
        size_t burstCount = 0;
    };
    auto sink = boost::make_shared<Seen>();
    auto chain = boost::make_shared<DecapsulationChain>(
        m_Service, m_Buffer, DecapsulationChain::Layers{erspan(false), hperm(false)},
        Nerlin::BurstPolicy::onNotifier());
    chain->attach(sink);
    chain->notify(first, 3);

    EXPECT_EQ(sink->burstFirst, first);
    EXPECT_EQ(sink->burstCount, 3u);
    PacketInfo* record = first;
    EXPECT_EQ(packetBytes(record), inner);
    record = m_Buffer.next(record);
    EXPECT_EQ(packetBytes(record), makeFrame(9, 64));
    record = m_Buffer.next(record);
    EXPECT_EQ(packetBytes(record), inner);
}

TEST_F(Chain, WhereEveryRecordMustBeAFrameMarksAndCountsWhatDidNotDecapsulate)
{
    // The receivers' chain: a record that no layer came off, or that came
    // out shorter than an Ethernet header, is no mirrored frame.
    const FrameBytes inner = makeFrame(10, 64);
    HPERMLayout shortLayout;
    struct Case
    {
        const char* name;
        FrameBytes bytes;
        bool kept;
        FrameBytes out; // when kept
    };
    const std::vector<Case> cases = {
        {"decapsulates", buildERSPAN(ERSPANLayout(), inner), true, inner},
        {"no layer", makeFrame(11, 64), false, {}},
        {"13 bytes left", buildHPERM(shortLayout, FrameBytes(inner.begin(), inner.begin() + 13)),
         false, {}},
        {"14 bytes left", buildHPERM(shortLayout, FrameBytes(inner.begin(), inner.begin() + 14)),
         true, FrameBytes(inner.begin(), inner.begin() + 14)},
    };
    for (DecapsulationChain::Unpeeled mode :
         {DecapsulationChain::Unpeeled::Pass, DecapsulationChain::Unpeeled::FilterOut}) {
        SCOPED_TRACE(mode == DecapsulationChain::Unpeeled::Pass ? "pass" : "filter out");
        PacketInfo* start = nullptr;
        for (const Case& c : cases) {
            PacketInfo* record = pushRecord(m_Buffer, c.bytes);
            if (!start)
                start = record;
        }
        auto chain = boost::make_shared<DecapsulationChain>(
            m_Service, m_Buffer, DecapsulationChain::Layers{erspan(false), hperm(false)},
            Nerlin::BurstPolicy::onNotifier(), mode);
        chain->notify(start, cases.size());
        const bool filtering = mode == DecapsulationChain::Unpeeled::FilterOut;
        PacketInfo* record = start;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.kept) {
                EXPECT_EQ(record->getLinkType(), Nerlin::LinkTypeEthernet);
                EXPECT_EQ(packetBytes(record), c.out);
            } else {
                EXPECT_EQ(record->getLinkType(),
                          filtering ? Nerlin::LinkTypeFilteredOut : Nerlin::LinkTypeEthernet);
            }
            record = m_Buffer.next(record);
        }
        EXPECT_EQ(chain->getRecordsNotPeeled(), filtering ? 2u : 0u);
    }
}

bool exists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

TEST(DecapOption, RefusesABadListBeforeAnyOutputExists)
{
    TempDir dir;
    const std::string input = std::string(NERLIN_SOURCE_DIR) + "/samples/mix.pcap";
    struct Case
    {
        std::string list;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ersapn", "invalid --decap entry \"ersapn\": expected one of erspan"},
        {"erspan:4789", "invalid --decap entry \"erspan:4789\": erspan takes no port"},
        {"hp-erm:0", "invalid --decap entry \"hp-erm:0\": the port must be between 1 and 65535"},
        {"hp-erm:65536", "the port must be between 1 and 65535"},
        {"hp-erm:", "invalid --decap entry \"hp-erm:\": the port must be a number"},
        {"hp-erm:+7", "the port must be a number"},
        {"hp-erm:99999999999999999999", "the port must be a number"},
        {"all:5", "invalid --decap entry \"all:5\": expected one of"},
        {"erspan,", "invalid --decap list: an entry is empty"},
        {"", "invalid --decap list: an entry is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const std::string output = dir.file("out.pcap");
        const RunResult result = runNerlin({"-r", input, "--decap", c.list, "-w", output});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.rfind("nerlin:", 0), 0u) << result.err; // the location prefix
        EXPECT_FALSE(exists(output));
    }
}

TEST(DecapOption, GivesTheFramesOfTheSingleProcessors)
{
    TempDir dir;
    for (const char* sample : {"mix.pcap", "erspan-ipv4-tagged.pcap", "erspan-ipv6.pcap",
                               "hp-erm-7932.pcap"}) {
        SCOPED_TRACE(sample);
        const std::string input = std::string(NERLIN_SOURCE_DIR) + "/samples/" + sample;
        const std::string single = dir.file("single.pcap");
        const std::string chained = dir.file("chained.pcap");
        ASSERT_EQ(runNerlin({"-r", input, "--hp-erm", "7932", "--erspan", "-w", single}).status, 0);
        // Several --decap add up to one list.
        ASSERT_EQ(runNerlin({"-r", input, "--decap", "erspan", "--decap", "hp-erm", "-w", chained})
                      .status,
                  0);
        const std::vector<Packet> expected = readPcap(single);
        const std::vector<Packet> got = readPcap(chained);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].bytes, expected[i].bytes) << "packet " << i;
    }
}
TEST(DecapOption, AllEqualsTheSingleDecapsulationsOutermostFirst)
{
    // Every bundled sample's packets, interleaved into one capture: each
    // encapsulation, nested Geneve around VXLAN, ERSPAN I, II and III, plain
    // frames.
    TempDir dir;
    std::vector<std::vector<Packet>> samples;
    for (const char* sample : {"mix.pcap", "erspan1.pcap", "erspan3.pcap", "gre-teb.pcap",
                               "vxlan.pcap", "geneve.pcap", "geneve-vxlan.pcap",
                               "erspan-ipv6.pcap", "hp-erm-7932.pcap"})
        samples.push_back(readPcap(std::string(NERLIN_SOURCE_DIR) + "/samples/" + sample));
    std::vector<Packet> mixed;
    for (size_t i = 0; mixed.size() < 300; ++i) {
        for (const std::vector<Packet>& sample : samples) {
            if (i < sample.size()) {
                mixed.push_back(sample[i]);
                // Increasing times, as a capture has them.
                mixed.back().seconds = static_cast<uint32_t>(1700000000 + mixed.size());
            }
        }
        if (i > 64)
            break;
    }
    const std::string input = dir.file("mixed.pcap");
    writePcap(input, mixed);

    for (const bool tag : {true, false}) {
        SCOPED_TRACE(tag ? "tags inserted" : "--disable-vlan-tag");
        const std::vector<std::string> tagOption =
            tag ? std::vector<std::string>{} : std::vector<std::string>{"--disable-vlan-tag"};
        auto run = [&](const std::string& from, const std::string& list, const std::string& to) {
            std::vector<std::string> args = {"-r", from, "--decap", list, "-w", to};
            args.insert(args.end(), tagOption.begin(), tagOption.end());
            const RunResult result = runNerlin(args);
            ASSERT_EQ(result.status, 0) << result.err;
        };
        const std::string all = dir.file("all.pcap");
        run(input, "all", all);

        // One encapsulation per run, the outer ones first: what is left of
        // each run goes into the next.
        std::string from = input;
        int step = 0;
        for (const char* single : {"geneve", "vxlan", "hp-erm", "erspan", "gre-teb"}) {
            const std::string to = dir.file("step" + std::to_string(++step) + ".pcap");
            run(from, single, to);
            from = to;
        }
        const std::vector<Packet> expected = readPcap(from);
        const std::vector<Packet> got = readPcap(all);
        ASSERT_EQ(got.size(), mixed.size());
        ASSERT_EQ(expected.size(), mixed.size());
        size_t changed = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bytes, expected[i].bytes) << "packet " << i + 1;
            EXPECT_EQ(got[i].originalLength, expected[i].originalLength) << "packet " << i + 1;
            changed += got[i].bytes != mixed[i].bytes;
        }
        // The plain frames of the mix pass; everything else came apart.
        EXPECT_GT(changed, mixed.size() * 9 / 10);
    }
}
} // namespace

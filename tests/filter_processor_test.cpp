// The filter stage of --inner-filter on single records held in a real ring
// buffer at odd addresses: which records a compiled expression keeps (by
// the Ethernet bytes, the original length, never a record that is not an
// Ethernet frame or does not fit its allocation), what it does to the ones
// it does not keep, and how an expression that does not compile is refused.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/filter-processor.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <pcap/pcap.h>

#include <string>
#include <vector>

using Nerlin::CommonBuffer;
using Nerlin::FilterProcessor;
using Nerlin::LinkTypeEthernet;
using Nerlin::LinkTypeFilteredOut;
using Nerlin::LinkTypeHPERMRaw;
using Nerlin::LinkTypeRawIP;
using Nerlin::PacketInfo;
using namespace NerlinTest;

namespace
{
FrameBytes tcpFrame(uint16_t port, bool ipv6 = false, int vlan = -1)
{
    TCPLayout layout;
    layout.destinationPort = port;
    layout.ip.ipv6 = ipv6;
    layout.ip.dot1q = vlan >= 0;
    layout.ip.outerVLAN = static_cast<uint16_t>(vlan < 0 ? 0 : vlan);
    return buildTCP(layout, FrameBytes(20, 0x61));
}

FrameBytes udpFrame(uint16_t port)
{
    UDPLayout layout;
    layout.destinationPort = port;
    return buildUDP(layout, FrameBytes(20, 0x62));
}

FrameBytes cut(const FrameBytes& frame, size_t length)
{
    return FrameBytes(frame.begin(), frame.begin() + static_cast<long>(length));
}

/// Records at odd addresses: an odd-sized record in front of the first.
class FilterRecords : public ::testing::Test
{
protected:
    FilterRecords() : m_Buffer(1 << 16, false) { pushRecord(m_Buffer, FrameBytes(3, 0xEE)); }

    PacketInfo* push(const FrameBytes& bytes, int linkType = LinkTypeEthernet,
                     uint32_t originalLength = 0)
    {
        PacketInfo* record = pushRecord(m_Buffer, bytes, linkType, originalLength);
        EXPECT_NE(record, nullptr);
        return record;
    }

    boost::asio::io_service m_Service;
    CommonBuffer m_Buffer;
};

struct MatchCase
{
    const char* name;
    const char* expression;
    FrameBytes bytes;
    bool matches;
    int linkType = LinkTypeEthernet;
    uint32_t originalLength = 0; // 0: the captured length
};

void PrintTo(const MatchCase& c, std::ostream* out)
{
    *out << c.name;
}

class FilterMatches : public FilterRecords, public ::testing::WithParamInterface<MatchCase>
{
};

TEST_P(FilterMatches, KeepsExactlyTheEthernetFramesTheExpressionAccepts)
{
    const MatchCase& c = GetParam();
    FilterProcessor filter(m_Service, m_Buffer, c.expression, 65535);
    PacketInfo* record = push(c.bytes, c.linkType, c.originalLength);
    EXPECT_EQ(filter.matches(record), c.matches);
    EXPECT_EQ(filter.getExpression(), c.expression);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterMatches,
    ::testing::Values(
        MatchCase{"TCPToThePort", "tcp port 80", tcpFrame(80), true},
        MatchCase{"TCPToAnotherPort", "tcp port 80", tcpFrame(8080), false},
        MatchCase{"UDPToThePort", "tcp port 80", udpFrame(80), false},
        MatchCase{"TCPOverIPv6", "tcp port 80", tcpFrame(80, true), true},
        // A tag, the processors' re-inserted one too, moves the IP header:
        // only "vlan" looks behind it, as with tcpdump on a file.
        MatchCase{"TaggedWithoutVlan", "tcp port 80", tcpFrame(80, false, 100), false},
        MatchCase{"TaggedWithItsVlan", "vlan 100 and tcp port 80", tcpFrame(80, false, 100),
                  true},
        MatchCase{"TaggedWithAnotherVlan", "vlan 101 and tcp port 80", tcpFrame(80, false, 100),
                  false},
        MatchCase{"ARP", "arp", buildARPRequest(ARPRequestLayout()), true},
        MatchCase{"ByTheSourceAddress", "ether src 00:1b:21:0a:4f:5d", udpFrame(9), true},
        MatchCase{"TheEmptyExpressionTakesEveryFrame", "", udpFrame(9), true},
        // "len" is the original length, as a capture file records it.
        MatchCase{"OriginalLengthAboveTheCapture", "greater 1000", tcpFrame(80), true,
                  LinkTypeEthernet, 1500},
        MatchCase{"OriginalLengthAsCaptured", "greater 1000", tcpFrame(80), false},
        // A frame cut before the port: the load beyond the captured bytes
        // rejects it; what lies inside the capture still matches.
        MatchCase{"CutBeforeThePort", "tcp port 80", cut(tcpFrame(80), 30), false,
                  LinkTypeEthernet, 74},
        MatchCase{"CutBehindTheEtherType", "ip", cut(tcpFrame(80), 30), true, LinkTypeEthernet,
                  74},
        MatchCase{"EmptyFrame", "", FrameBytes(), true},
        MatchCase{"EmptyFrameAndALoad", "ip", FrameBytes(), false},
        // Bytes that would match, but not as an Ethernet frame.
        MatchCase{"RawHPERMPayload", "", buildHPERMPayload(5, 1, udpFrame(9)), false,
                  LinkTypeHPERMRaw},
        MatchCase{"RawIPPacket", "", udpFrame(9), false, LinkTypeRawIP},
        MatchCase{"AlreadyFilteredOut", "", udpFrame(9), false, LinkTypeFilteredOut}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST_F(FilterRecords, ARecordWhoseCapturedLengthDoesNotFitItsAllocationNeverMatches)
{
    FilterProcessor filter(m_Service, m_Buffer, "", 65535);
    PacketInfo* record = push(udpFrame(9));
    ASSERT_TRUE(filter.matches(record));
    record->getPCAPHeader()->setCapturedLength(
        static_cast<unsigned>(record->getAllocatedSize() - sizeof(PacketInfo) + 1));
    EXPECT_FALSE(filter.matches(record));
}

/// Records the bursts it is notified with.
class BurstRecorder : public Nerlin::Sink
{
public:
    void notify(PacketInfo* first, size_t count) override { bursts.emplace_back(first, count); }
    std::vector<std::pair<PacketInfo*, size_t>> bursts;
};

// A burst through the stage: the records it keeps are untouched, the others
// differ only in their link type, and the same burst goes on to the sink.
TEST_F(FilterRecords, ABurstKeepsItsMatchesAsTheyWereAndMarksTheRest)
{
    const std::vector<FrameBytes> frames = {tcpFrame(80), udpFrame(80), tcpFrame(80, true),
                                            tcpFrame(443), tcpFrame(80)};
    const std::vector<bool> kept = {true, false, true, false, true};
    std::vector<PacketInfo*> records;
    std::vector<FrameBytes> images;
    for (const FrameBytes& frame : frames) {
        records.push_back(push(frame));
        images.push_back(recordImage(records.back()));
    }
    auto filter = boost::make_shared<FilterProcessor>(m_Service, m_Buffer, "tcp port 80", 65535,
                                                      Nerlin::BurstPolicy::onNotifier());
    auto sink = boost::make_shared<BurstRecorder>();
    filter->attach(sink);
    filter->notify(records.front(), records.size());

    ASSERT_EQ(sink->bursts.size(), 1u);
    EXPECT_EQ(sink->bursts[0].first, records.front());
    EXPECT_EQ(sink->bursts[0].second, records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i]->getLinkType(), kept[i] ? LinkTypeEthernet : LinkTypeFilteredOut);
        records[i]->setLinkType(LinkTypeEthernet);
        EXPECT_EQ(recordImage(records[i]), images[i]);
    }
}

/// libpcap's own text for an expression that does not compile.
std::string pcapReason(const std::string& expression)
{
    pcap_t* handle = pcap_open_dead(DLT_EN10MB, 65535);
    bpf_program program{};
    std::string reason;
    if (pcap_compile(handle, &program, expression.c_str(), 1, 0) < 0)
        reason = pcap_geterr(handle);
    else
        pcap_freecode(&program);
    pcap_close(handle);
    return reason;
}

TEST_F(FilterRecords, AnExpressionThatDoesNotCompileIsRefusedWithLibpcapsReason)
{
    for (const char* expression : {"tcp port", "port 99999", "vlan and and", "ether host nowhere",
                                   "udp[70000] = 1 or"}) {
        SCOPED_TRACE(expression);
        const std::string reason = pcapReason(expression);
        ASSERT_FALSE(reason.empty());
        const std::string message =
            std::string("could not parse inner filter \"") + expression + "\": " + reason;
        try {
            FilterProcessor filter(m_Service, m_Buffer, expression, 65535);
            ADD_FAILURE() << "compiled";
        } catch (const Nerlin::Exception& error) {
            EXPECT_EQ(textOf(error), message);
        }
        try {
            FilterProcessor::compile(expression, 65535);
            ADD_FAILURE() << "compiled";
        } catch (const Nerlin::Exception& error) {
            EXPECT_EQ(textOf(error), message);
        }
    }
}

// libpcap refuses to compile for a snapshot length of 0; a source that
// names none (a plug-in's) still gets its filter.
TEST_F(FilterRecords, ASnapshotLengthOfZeroStillCompiles)
{
    FilterProcessor filter(m_Service, m_Buffer, FilterProcessor::compile("tcp port 80", 0));
    EXPECT_TRUE(filter.matches(push(tcpFrame(80))));
    EXPECT_FALSE(filter.matches(push(tcpFrame(81))));
}
} // namespace

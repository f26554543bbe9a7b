// The session counts of --sessions on ring records: the losses, late and
// repeated packets that the GRE sequence numbers of ERSPAN II and III give,
// across the wrap of the numbers and a restart of the sender; the keys of
// each encapsulation; the cap on the sessions kept; the table; and a stage
// that hands every record on untouched.

#include "encap-frames.hpp"
#include "session-traffic.hpp"
#include "test-support.hpp"

#include <nerlin/erspan-processor.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/hp-erm-udp-data-source.hpp>
#include <nerlin/session-counter.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using Nerlin::BurstPolicy;
using Nerlin::CommonBuffer;
using Nerlin::PacketInfo;
using Nerlin::SessionCounter;
using Nerlin::SessionCounts;
using Nerlin::SessionEncapsulations;
using Nerlin::SessionKey;
using Nerlin::SessionLine;
using namespace NerlinTest;

namespace
{
SessionEncapsulations everything()
{
    SessionEncapsulations encapsulations;
    encapsulations.erspan = true;
    encapsulations.erspan3 = true;
    encapsulations.vxlanPorts = {VXLAN_PORT};
    encapsulations.genevePorts = {GENEVE_PORT};
    encapsulations.hpermPorts = {HP_ERM_PORT};
    return encapsulations;
}

/// A counter and a ring; the records go in as bursts of `burst` records,
/// behind a 3-byte record so that none of them is aligned.
class Sessions
{
public:
    explicit Sessions(const SessionEncapsulations& encapsulations = everything(),
                      size_t maxSessions = SessionCounter::DEFAULT_MAX_SESSIONS)
        : m_Buffer(1 << 22, false),
          m_Counter(m_Service, m_Buffer, encapsulations, BurstPolicy::queued(0, 0), maxSessions)
    {
        pushRecord(m_Buffer, FrameBytes(3, 0xEE));
    }

    void feed(const std::vector<FrameBytes>& frames, size_t burst = 7, int linkType = 1,
              uint32_t originalLength = 0)
    {
        for (size_t start = 0; start < frames.size(); start += burst) {
            PacketInfo* first = nullptr;
            size_t count = 0;
            for (size_t i = start; i < frames.size() && i < start + burst; ++i, ++count) {
                PacketInfo* record = pushRecord(m_Buffer, frames[i], linkType, originalLength);
                ASSERT_NE(record, nullptr);
                if (!first)
                    first = record;
            }
            m_Counter.process(first, count);
        }
    }

    SessionCounter& counter() { return m_Counter; }
    CommonBuffer& buffer() { return m_Buffer; }

    /// The one session kept, failing the test when there is not exactly one.
    SessionLine only()
    {
        const std::vector<SessionLine> lines = m_Counter.getSessions();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? SessionLine() : lines.front();
    }

    std::string table()
    {
        std::ostringstream out;
        m_Counter.writeTable(out);
        return out.str();
    }

private:
    boost::asio::io_service m_Service;
    CommonBuffer m_Buffer;
    SessionCounter m_Counter;
};

std::vector<FrameBytes> framesOf(const SessionTraffic& traffic)
{
    return interleaveSessions({traffic});
}

struct SequenceCase
{
    const char* title;
    std::vector<uint32_t> numbers;
    uint64_t lost;
    uint64_t reordered;
    uint64_t repeated;
};

std::vector<uint32_t> range(uint32_t first, uint32_t last)
{
    std::vector<uint32_t> numbers;
    for (uint32_t n = first; n != last + 1; ++n)
        numbers.push_back(n);
    return numbers;
}

std::vector<uint32_t> joined(std::vector<uint32_t> a, const std::vector<uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const uint32_t Top = 0xFFFFFFFFu;
const uint32_t Window = SessionCounter::SEQUENCE_WINDOW;

// One session of each ERSPAN type gets the same numbers; both count them
// the same way.
TEST(SessionCounter, SequenceNumbersGiveTheLostTheLateAndTheRepeatedPackets)
{
    const std::vector<SequenceCase> cases = {
        {"in order", range(1, 20), 0, 0, 0},
        {"one lost", {1, 2, 4, 5}, 1, 0, 0},
        {"five lost", {1, 7, 8}, 5, 0, 0},
        {"a hundred lost", {1, 102}, 100, 0, 0},
        {"one repeated", {1, 2, 2, 3}, 0, 0, 1},
        {"two swapped", {1, 3, 2, 4}, 0, 1, 0},
        {"the late one again", {1, 3, 2, 2, 3}, 0, 1, 2},
        {"one late of three lost", {1, 5, 3}, 2, 1, 0},
        {"late from before the first", {10, 9, 11}, 0, 1, 0},
        {"the damaged path", damagedSequence(500), DAMAGED_LOST, 1, 1},
        {"across the wrap", {Top - 2, Top - 1, Top, 0, 1}, 0, 0, 0},
        {"a gap across the wrap", {Top - 1, 1}, 2, 0, 0},
        {"a swap across the wrap", {Top, 1, 0, 2}, 0, 1, 0},
        {"the damaged path across the wrap", damagedSequence(Top - 70), DAMAGED_LOST, 1, 1},
        // Back by more than the window: the sender started again, nothing
        // lost, and its new numbers are followed from there.
        {"a restart", joined(range(1, 2000), range(1, 10)), 0, 0, 0},
        {"a restart, then a gap", joined(range(1, 2000), {1, 2, 4}), 1, 0, 0},
        {"a restart back across the wrap", joined(range(Top - 1499, 500), range(Top - 3000, Top - 2990)),
         0, 0, 0},
        {"a restart to zero from across the wrap", joined(range(Top - 3, 3000), {0, 1}), 0, 0,
         0},
        // At the edge of the window: the oldest number still in it is one
        // seen before; one further back is a restart.
        {"the oldest of the window again", joined(range(1, 2000), {2000 - Window + 1}), 0, 0, 1},
        {"just beyond the window", joined(range(1, 2000), {2000 - Window, 2000 - Window + 1}), 0,
         0, 0},
        // The slots of the numbers entering the window held numbers a whole
        // window older: they are not seen.
        {"late after a whole window", joined(range(0, Window - 1), {Window + 1, Window}), 0, 1,
         0},
        // A gap wider than the window leaves nothing of it behind.
        {"late behind a gap wider than the window", {1, 3000, 2999, 2000, 2000}, 2998 - 2, 2, 1},
    };
    for (const bool third : {false, true}) {
        for (const SequenceCase& c : cases) {
            SCOPED_TRACE(std::string(third ? "ERSPAN III, " : "ERSPAN II, ") + c.title);
            Sessions sessions;
            SessionTraffic traffic;
            traffic.erspan3 = third;
            traffic.sequence = c.numbers;
            sessions.feed(framesOf(traffic));
            const SessionLine line = sessions.only();
            EXPECT_EQ(line.counts.packets, c.numbers.size());
            EXPECT_EQ(line.counts.bytes, c.numbers.size() * SESSION_FRAME_BYTES);
            EXPECT_EQ(line.counts.lost, c.lost);
            EXPECT_EQ(line.counts.reordered, c.reordered);
            EXPECT_EQ(line.counts.repeated, c.repeated);
        }
    }
}

// Interleaved sessions keep their numbers apart: the same session ID from
// two senders, and of both types from one sender, are four sessions; the
// bursts cut across them.
TEST(SessionCounter, InterleavedSessionsAreCountedApart)
{
    std::vector<SessionTraffic> traffics(5);
    traffics[0].sequence = damagedSequence(1);                     // 192.0.2.1, II, 7
    traffics[1].erspan3 = true;                                    // 192.0.2.1, III, 7
    traffics[1].sequence = damagedSequence(40000);
    traffics[2].ipv6 = true;                                       // 2001:db8::1, II, 7
    traffics[2].sequence = damagedSequence(Top - 20);
    traffics[3].ipv6 = true;                                       // 2001:db8::1, III, 3
    traffics[3].erspan3 = true;
    traffics[3].session = 3;
    traffics[3].dot1q = true;
    traffics[3].sequence = range(5, 60);
    traffics[4].sender = 9;                                        // 192.0.2.9, II, 1023
    traffics[4].session = 1023;
    traffics[4].sequence = {1, 2, 3, 10};

    for (const size_t burst : {size_t(1), size_t(10), size_t(1000)}) {
        SCOPED_TRACE(burst);
        Sessions sessions;
        sessions.feed(interleaveSessions(traffics), burst);
        const std::vector<SessionLine> lines = sessions.counter().getSessions();
        ASSERT_EQ(lines.size(), 5u);
        // Sorted by source (IPv4 first), then identifier.
        const std::vector<size_t> order = {0, 1, 4, 3, 2};
        const std::vector<uint64_t> lost = {DAMAGED_LOST, DAMAGED_LOST, 6, 0, DAMAGED_LOST};
        const std::vector<uint64_t> late = {1, 1, 0, 0, 1};
        for (size_t i = 0; i < order.size(); ++i) {
            const SessionTraffic& traffic = traffics[order[i]];
            SCOPED_TRACE(traffic.sourceText() + " session " + std::to_string(traffic.session));
            EXPECT_EQ(lines[i].key.family, traffic.ipv6 ? 6 : 4);
            EXPECT_EQ(lines[i].key.address[traffic.ipv6 ? 15 : 3], traffic.sender);
            EXPECT_EQ(lines[i].key.kind,
                      traffic.erspan3 ? SessionKey::Kind::ERSPAN3 : SessionKey::Kind::ERSPAN2);
            EXPECT_EQ(lines[i].key.id, traffic.session);
            EXPECT_EQ(lines[i].counts.packets, traffic.sequence.size());
            EXPECT_EQ(lines[i].counts.lost, lost[i]);
            EXPECT_EQ(lines[i].counts.reordered, late[i]);
            EXPECT_EQ(lines[i].counts.repeated, late[i]);
        }
    }
}

struct KeyCase
{
    const char* title;
    FrameBytes frame;
    bool counted;
    SessionKey::Kind kind;
    std::string source; // as the table writes it
    std::string id;
    uint64_t bytes;     // of the mirrored frame
    bool sequenced = false; // GRE sequence numbers: losses are counted
};

/// The session line of the table for a counter fed `frame` alone; empty
/// when it counted nothing.
std::vector<std::string> tableWords(const std::string& table, size_t line)
{
    std::istringstream lines(table);
    std::string text;
    for (size_t i = 0; i <= line && std::getline(lines, text); ++i) {
    }
    std::istringstream words(text);
    std::vector<std::string> result;
    for (std::string word; words >> word;)
        result.push_back(word);
    return result;
}

TEST(SessionCounter, EachEncapsulationHasItsSessionKey)
{
    const FrameBytes inner = makeFrame(1, 100, 0x88B5);
    OuterLayout ipv6;
    ipv6.ipv6 = true;
    OuterLayout tagged;
    tagged.dot1q = true;
    tagged.ihl = 7;

    VXLANLayout vxlan;
    vxlan.vni = 0xABCDEF;
    VXLANLayout vxlanReply = vxlan; // the encapsulation's port at the source
    vxlanReply.sourcePort = VXLAN_PORT;
    vxlanReply.destinationPort = 40000;
    VXLANLayout vxlanNoVNI = vxlan;
    vxlanNoVNI.flags = 0;
    VXLANLayout vxlanOtherPort = vxlan;
    vxlanOtherPort.destinationPort = 4790;
    GeneveLayout geneve;
    geneve.outer = ipv6;
    geneve.vni = 0x123456;
    geneve.options = {GeneveOption()};
    GeneveLayout geneveOAM = geneve;
    geneveOAM.oam = true;
    HPERMLayout erm;
    erm.outer = tagged;
    erm.vlan = 500;
    ERSPAN1Layout first;
    first.greFlags = GRE_KEY_PRESENT;
    ERSPANLayout second;
    second.outer = tagged;
    second.greFlags = GRE_SEQUENCE_PRESENT | GRE_KEY_PRESENT | GRE_CHECKSUM_PRESENT;
    second.session = 1023;
    ERSPANLayout routed = second;
    routed.greFlags |= GRE_ROUTING_PRESENT;
    ERSPAN3Layout third;
    third.outer = ipv6;
    third.session = 300;
    third.subheader = true;
    ERSPAN3Layout thirdVersion = third;
    thirdVersion.version = 1;
    ERSPAN3Layout unsequenced = third;
    unsequenced.greFlags = GRE_KEY_PRESENT; // switches leave the sequence number out
    unsequenced.outer = tagged;
    GRETEBLayout teb;

    const std::vector<KeyCase> cases = {
        {"VXLAN", buildVXLAN(vxlan, inner), true, SessionKey::Kind::VXLAN, "192.0.2.1",
         "11259375", 100},
        {"VXLAN from its port", buildVXLAN(vxlanReply, inner), true, SessionKey::Kind::VXLAN,
         "192.0.2.1", "11259375", 100},
        {"VXLAN without the I flag", buildVXLAN(vxlanNoVNI, inner), false, {}, "", "", 0},
        {"VXLAN on a port not decapsulated", buildVXLAN(vxlanOtherPort, inner), false, {}, "",
         "", 0},
        {"Geneve with an option over IPv6", buildGeneve(geneve, inner), true,
         SessionKey::Kind::Geneve, "2001:db8::1", "1193046", 100},
        {"a Geneve control message", buildGeneve(geneveOAM, inner), false, {}, "", "", 0},
        {"HP ERM behind a tag and IPv4 options", buildHPERM(erm, inner), true,
         SessionKey::Kind::HPERM, "192.0.2.1", "500", 100},
        {"ERSPAN I", buildERSPAN1(first, inner), true, SessionKey::Kind::ERSPAN1, "192.0.2.1",
         "-", 100},
        {"ERSPAN II with every GRE option", buildERSPAN(second, inner), true,
         SessionKey::Kind::ERSPAN2, "192.0.2.1", "1023", 100, true},
        {"ERSPAN II with routing", buildERSPAN(routed, inner), false, {}, "", "", 0},
        {"ERSPAN III with its subheader", buildERSPAN3(third, inner), true,
         SessionKey::Kind::ERSPAN3, "2001:db8::1", "300", 100, true},
        {"ERSPAN III of another version", buildERSPAN3(thirdVersion, inner), false, {}, "", "",
         0},
        {"ERSPAN III without the sequence number", buildERSPAN3(unsequenced, inner), true,
         SessionKey::Kind::ERSPAN3, "192.0.2.1", "300", 100},
        {"GRE transparent bridging", buildGRETEB(teb, inner), false, {}, "", "", 0},
        {"plain traffic", inner, false, {}, "", "", 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.title);
        Sessions sessions;
        // The frame with a trailer behind the IP packet, which is not the
        // mirrored frame's.
        FrameBytes padded = c.frame;
        padded.insert(padded.end(), 6, 0x00);
        sessions.feed({padded});
        const std::vector<SessionLine> lines = sessions.counter().getSessions();
        ASSERT_EQ(lines.size(), c.counted ? 1u : 0u);
        if (!c.counted)
            continue;
        EXPECT_EQ(lines[0].key.kind, c.kind);
        EXPECT_EQ(lines[0].counts.packets, 1u);
        EXPECT_EQ(lines[0].counts.bytes, c.bytes);
        const std::vector<std::string> words = tableWords(sessions.table(), 1);
        ASSERT_EQ(words.size(), 8u) << sessions.table();
        EXPECT_EQ(words[1], c.source);
        EXPECT_EQ(words[2], c.id);
        EXPECT_EQ(words[3], "1");
        EXPECT_EQ(words[4], std::to_string(c.bytes));
        // Losses only where there are sequence numbers.
        EXPECT_EQ(lines[0].sequenced, c.sequenced);
        EXPECT_EQ(words[5], c.sequenced ? "0" : "-");
    }
}

// An ERSPAN III marker, or a packet whose frame type or Geneve payload has
// no meaning here, is still the session's: nothing comes off it, but its
// GRE sequence number is the sender's next one and is no loss.
TEST(SessionCounter, PacketsWithoutAFrameToTakeOffStillCountInTheirSession)
{
    const FrameBytes inner = makeFrame(1, 100);
    std::vector<FrameBytes> frames;
    for (uint32_t number = 1; number <= 4; ++number) {
        ERSPAN3Layout layout;
        layout.sequence = number;
        if (number == 2)
            layout.frameType = 1; // neither an Ethernet frame nor an IP packet
        if (number == 3) {
            layout.frameType = ERSPAN_FRAME_TYPE_IP; // of IP version 5
            frames.push_back(buildERSPAN3(layout, FrameBytes(40, 0x55)));
            continue;
        }
        frames.push_back(buildERSPAN3(layout, inner));
    }
    GeneveLayout geneve = geneveLayout(outerIPv4());
    geneve.protocol = 0x88B5;
    frames.push_back(buildGeneve(geneve, inner));

    Sessions sessions;
    sessions.feed(frames);
    const std::vector<SessionLine> lines = sessions.counter().getSessions();
    ASSERT_EQ(lines.size(), 2u) << sessions.table();
    for (const SessionLine& line : lines) {
        if (line.key.kind == SessionKey::Kind::Geneve) {
            EXPECT_EQ(line.counts.packets, 1u);
            continue;
        }
        EXPECT_EQ(line.key.kind, SessionKey::Kind::ERSPAN3);
        EXPECT_EQ(line.counts.packets, 4u);
        EXPECT_EQ(line.counts.lost, 0u);
        EXPECT_EQ(line.counts.reordered, 0u);
    }
}

// Only what the run decapsulates is a session: --erspan alone is not type
// III, and the ports are those given.
TEST(SessionCounter, OnlyTheEncapsulationsOfTheRunAreCounted)
{
    const FrameBytes inner = makeFrame(1, 100, 0x88B5);
    VXLANLayout vxlan;
    vxlan.destinationPort = 8472;
    const std::vector<FrameBytes> frames = {
        buildERSPAN(ERSPANLayout(), inner), buildERSPAN3(ERSPAN3Layout(), inner),
        buildVXLAN(vxlan, inner), buildVXLAN(VXLANLayout(), inner),
        buildHPERM(HPERMLayout(), inner)};
    SessionEncapsulations erspanOnly;
    erspanOnly.erspan = true;
    SessionEncapsulations otherPort;
    otherPort.vxlanPorts = {8472};
    SessionEncapsulations nothing;
    struct Case
    {
        const char* title;
        SessionEncapsulations encapsulations;
        std::vector<SessionKey::Kind> kinds;
    };
    const std::vector<Case> cases = {
        {"--erspan", erspanOnly, {SessionKey::Kind::ERSPAN2}},
        {"VXLAN on 8472", otherPort, {SessionKey::Kind::VXLAN}},
        {"nothing decapsulated", nothing, {}},
        {"everything", everything(),
         {SessionKey::Kind::ERSPAN2, SessionKey::Kind::ERSPAN3, SessionKey::Kind::VXLAN,
          SessionKey::Kind::HPERM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Sessions sessions(c.encapsulations);
        sessions.feed(frames);
        std::vector<SessionKey::Kind> kinds;
        for (const SessionLine& line : sessions.counter().getSessions())
            kinds.push_back(line.key.kind);
        std::sort(kinds.begin(), kinds.end());
        EXPECT_EQ(kinds, c.kinds);
    }
}

// The raw payloads of the HP ERM destination host carry no sender: "-",
// keyed by the VLAN.
TEST(SessionCounter, RawHPERMPayloadsHaveNoSender)
{
    Sessions sessions;
    const FrameBytes inner = makeFrame(2, 80, 0x88B5);
    sessions.feed({buildHPERMPayload(300, 1, inner), buildHPERMPayload(300, 2, inner),
                   buildHPERMPayload(301, 1, inner), FrameBytes(HP_ERM_HEADER_LENGTH - 1, 0)},
                  7, Nerlin::LinkTypeHPERMRaw);
    const std::vector<SessionLine> lines = sessions.counter().getSessions();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].key.family, 0);
    EXPECT_EQ(lines[0].key.id, 300u);
    EXPECT_EQ(lines[0].counts.packets, 2u);
    EXPECT_EQ(lines[0].counts.bytes, 160u);
    EXPECT_EQ(lines[1].key.id, 301u);
    EXPECT_EQ(tableWords(sessions.table(), 1),
              (std::vector<std::string>{"hp-erm", "-", "300", "2", "160", "-", "-", "-"}));
}

// The HP ERM receiver notes the sender behind the payload: that is the
// session's source.
TEST(SessionCounter, RawHPERMPayloadsWithANotedSenderAreKeyedByIt)
{
    Sessions sessions;
    const FrameBytes payload = buildHPERMPayload(300, 1, makeFrame(2, 80, 0x88B5));
    for (const unsigned char last : {1, 2, 1}) {
        PacketInfo* record = sessions.buffer().push(sizeof(PacketInfo) + payload.size() +
                                                    sizeof(Nerlin::SenderNote));
        ASSERT_NE(record, nullptr);
        std::copy(payload.begin(), payload.end(), Nerlin::GetPacket(record));
        record->init(Nerlin::LinkTypeHPERMRaw, Nerlin::Time(1, 0), payload.size(), payload.size(),
                     sizeof(PacketInfo) + payload.size() + sizeof(Nerlin::SenderNote));
        Nerlin::SenderNote note;
        note.family = 4;
        const unsigned char address[4] = {192, 0, 2, last};
        std::copy(address, address + 4, note.address);
        Nerlin::SenderNote::attach(record, note);
        sessions.counter().process(record, 1);
    }
    EXPECT_EQ(tableWords(sessions.table(), 1),
              (std::vector<std::string>{"hp-erm", "192.0.2.1", "300", "2", "160", "-", "-", "-"}));
    EXPECT_EQ(tableWords(sessions.table(), 2),
              (std::vector<std::string>{"hp-erm", "192.0.2.2", "300", "1", "80", "-", "-", "-"}));
}

// With the outlet in front of the sink, a session's packets and bytes are
// those that came out: decapsulated, and not filtered out on the way. The
// sequence numbers count every packet that arrived.
TEST(SessionCounter, WithItsOutletOnlyWhatCameOutIsCounted)
{
    // Marks the records it is told to as filtered out, as the filter stage
    // does.
    struct Marker : public Nerlin::Processor
    {
        explicit Marker(CommonBuffer& buffer) : buffer(buffer) {}
        void notify(PacketInfo* first, size_t count) override
        {
            PacketInfo* record = first;
            for (size_t i = 0; i < count; ++i, ++seen) {
                if (seen == 3)
                    record->setLinkType(Nerlin::LinkTypeFilteredOut);
                if (i + 1 < count)
                    record = buffer.next(record);
            }
            m_Sink->notify(first, count);
        }
        CommonBuffer& buffer;
        size_t seen = 0;
    };
    struct Recorder : public Nerlin::Sink
    {
        void notify(PacketInfo*, size_t count) override { records += count; }
        size_t records = 0;
    };
    boost::asio::io_service service;
    CommonBuffer buffer(1 << 16, false);
    auto counter = boost::make_shared<SessionCounter>(service, buffer, everything(),
                                                      BurstPolicy::queued(0, 0));
    auto erspan = boost::make_shared<Nerlin::ERSPANProcessor>(service, buffer, true,
                                                              BurstPolicy::onNotifier());
    auto marker = boost::make_shared<Marker>(buffer);
    auto recorder = boost::make_shared<Recorder>();
    const boost::shared_ptr<Nerlin::Processor> outlet = counter->makeOutlet();
    counter->attach(erspan);
    erspan->attach(marker);
    marker->attach(outlet);
    outlet->attach(recorder);

    // Numbers 1 to 5 (one missing, 6) and 7: the third frame is too short to
    // be taken out, the fourth is filtered out.
    ERSPANLayout layout;
    const uint32_t numbers[] = {1, 2, 3, 4, 5, 7};
    for (size_t i = 0; i < 6; ++i) {
        layout.sequence = numbers[i];
        const FrameBytes inner = i == 2 ? FrameBytes(8, 0xAB) : makeFrame(i, 60);
        counter->process(pushRecord(buffer, buildERSPAN(layout, inner)), 1);
    }
    EXPECT_EQ(recorder->records, 6u);
    const std::vector<SessionLine> lines = counter->getSessions();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].counts.packets, 4u);
    // The frames as they were on the wire, before their tag was inserted.
    EXPECT_EQ(lines[0].counts.bytes, 4u * 60);
    EXPECT_EQ(lines[0].counts.lost, 1u);
}

// A capture cut by the snapshot length: the bytes are those the frame had
// on the wire.
TEST(SessionCounter, BytesAreTheMirroredFramesOnTheWire)
{
    ERSPANLayout layout;
    const FrameBytes frame = buildERSPAN(layout, makeFrame(1, 1000, 0x88B5));
    const size_t front = erspanInnerOffset(layout);
    Sessions sessions;
    const FrameBytes cut(frame.begin(), frame.begin() + front + 20);
    sessions.feed({cut}, 1, 1, static_cast<uint32_t>(frame.size()));
    EXPECT_EQ(sessions.only().counts.bytes, 1000u);
}

// The first 1000 sessions are kept; every later one is summed in "other",
// also when its records come between those of kept sessions.
TEST(SessionCounter, AtMostAThousandSessionsAreKept)
{
    const size_t total = SessionCounter::DEFAULT_MAX_SESSIONS + 37;
    std::vector<FrameBytes> frames;
    const FrameBytes inner = makeFrame(1, 50, 0x88B5);
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < total; ++i) {
            VXLANLayout layout;
            layout.vni = static_cast<uint32_t>(i);
            frames.push_back(buildVXLAN(layout, inner));
        }
    }
    Sessions sessions;
    sessions.feed(frames, 64);
    const std::vector<SessionLine> lines = sessions.counter().getSessions();
    ASSERT_EQ(lines.size(), SessionCounter::DEFAULT_MAX_SESSIONS);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].key.id, i);
        EXPECT_EQ(lines[i].counts.packets, 2u);
    }
    const SessionCounts other = sessions.counter().getOther();
    EXPECT_EQ(other.packets, 2 * 37u);
    EXPECT_EQ(other.bytes, 2 * 37u * 50);

    const std::string table = sessions.table();
    EXPECT_EQ(tableWords(table, 0),
              (std::vector<std::string>{"session", "source", "id", "packets", "bytes", "lost",
                                        "reordered", "repeated"}));
    EXPECT_EQ(tableWords(table, SessionCounter::DEFAULT_MAX_SESSIONS + 1),
              (std::vector<std::string>{"other", "-", "-", "74", "3700", "-", "-", "-"}));
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'),
              static_cast<long>(SessionCounter::DEFAULT_MAX_SESSIONS + 2));
}

// Sessions beyond a smaller cap are summed too, ERSPAN ones without their
// sequence numbers.
TEST(SessionCounter, TheCapSumsSequencedSessionsWithoutTheirNumbers)
{
    std::vector<SessionTraffic> traffics(3);
    for (size_t i = 0; i < traffics.size(); ++i) {
        traffics[i].session = static_cast<uint16_t>(i);
        traffics[i].sequence = damagedSequence(1);
    }
    Sessions sessions(everything(), 2);
    sessions.feed(interleaveSessions(traffics));
    const std::vector<SessionLine> lines = sessions.counter().getSessions();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].counts.lost, DAMAGED_LOST);
    EXPECT_EQ(sessions.counter().getOther().packets, traffics[2].sequence.size());
    EXPECT_EQ(sessions.counter().getOther().lost, 0u);
}

// The table lines up its columns and writes the standard address forms.
TEST(SessionCounter, TheTableHasAHeaderAndALinePerSession)
{
    Sessions sessions;
    EXPECT_EQ(sessions.table(), "session  source  id  packets  bytes  lost  reordered  repeated\n");
    SessionTraffic v4;
    v4.sequence = {1, 3};
    SessionTraffic v6;
    v6.ipv6 = true;
    v6.sender = 0xAB;
    v6.erspan3 = true;
    v6.session = 12;
    v6.sequence = {5, 5};
    sessions.feed(interleaveSessions({v6, v4}));
    EXPECT_EQ(sessions.table(),
              "session  source        id  packets  bytes  lost  reordered  repeated\n"
              "erspan2  192.0.2.1     7   2        128    1     0          0\n"
              "erspan3  2001:db8::ab  12  2        128    0     0          1\n");
}

// The rings of a run each count the sessions of the flows they get: the
// table and the live view merge them by key, counts summed, "other" too.
TEST(SessionCounter, TheSessionsOfSeveralCountersAreMergedByKey)
{
    SessionTraffic early;
    early.sequence = {1, 3};
    SessionTraffic late = early;
    late.sequence = {10, 12, 12};
    SessionTraffic other;
    other.sender = 9;
    other.session = 3;
    other.sequence = {1, 2};
    Sessions first;
    first.feed(framesOf(early));
    Sessions second(everything(), 1);
    second.feed(interleaveSessions({late, other}));

    SessionCounts summed;
    const std::vector<SessionLine> lines = SessionCounter::mergeSessions(
        {&first.counter(), &second.counter()}, summed);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].counts.packets, 5u);
    EXPECT_EQ(lines[0].counts.lost, 2u);
    EXPECT_EQ(lines[0].counts.repeated, 1u);
    EXPECT_TRUE(lines[0].sequenced);
    EXPECT_EQ(summed.packets, 2u);
    std::ostringstream table;
    SessionCounter::writeTable(table, {&first.counter(), &second.counter()});
    EXPECT_EQ(table.str(),
              "session  source     id  packets  bytes  lost  reordered  repeated\n"
              "erspan2  192.0.2.1  7   5        320    2     0          1\n"
              "other    -          -   2        128    -     -          -\n");
}

// The stage reads only: every record leaves as it came, and the burst is
// handed on once, whole.
TEST(SessionCounter, HandsEveryBurstOnUnchanged)
{
    struct Recorder : public Nerlin::Sink
    {
        void notify(PacketInfo* first, size_t count) override { bursts.push_back({first, count}); }
        std::vector<std::pair<PacketInfo*, size_t>> bursts;
    };
    boost::asio::io_service service;
    CommonBuffer buffer(1 << 16, false);
    SessionCounter counter(service, buffer, everything(), BurstPolicy::queued(0, 0));
    boost::shared_ptr<Recorder> recorder = boost::make_shared<Recorder>();
    counter.attach(recorder);

    SessionTraffic traffic;
    traffic.sequence = {1, 2, 9};
    std::vector<FrameBytes> frames = interleaveSessions({traffic});
    frames.push_back(buildVXLAN(VXLANLayout(), makeFrame(1, 60)));
    frames.push_back(FrameBytes(5, 0x01));
    std::vector<PacketInfo*> records;
    std::vector<FrameBytes> images;
    for (const FrameBytes& frame : frames) {
        records.push_back(pushRecord(buffer, frame));
        images.push_back(recordImage(records.back()));
    }
    counter.process(records.front(), records.size());
    ASSERT_EQ(recorder->bursts.size(), 1u);
    EXPECT_EQ(recorder->bursts[0].first, records.front());
    EXPECT_EQ(recorder->bursts[0].second, records.size());
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(recordImage(records[i]), images[i]) << i;
    EXPECT_EQ(counter.getSessions().size(), 2u);
}

// Counting in capture order needs bursts one at a time.
TEST(SessionCounter, RefusesAPolicyThatRunsBurstsAtOnce)
{
    boost::asio::io_service service;
    CommonBuffer buffer(1 << 12, false);
    for (const BurstPolicy& policy : {BurstPolicy::posted(), BurstPolicy::onNotifier()}) {
        try {
            SessionCounter counter(service, buffer, everything(), policy);
            ADD_FAILURE() << "accepted";
        } catch (const Nerlin::Exception& error) {
            EXPECT_EQ(textOf(error),
                      "the session counts need the bursts one at a time, in capture order");
        }
    }
}
} // namespace

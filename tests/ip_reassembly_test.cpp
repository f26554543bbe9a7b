// The reassembler of outer IP fragments on its own: sequences of frames with
// their capture times in, the records a source would store and the counts
// out. Every frame is offered from an odd address.

#include "ip-reassembly.hpp"

#include <frames/all.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace NerlinFrames;
using Nerlin::IPReassembler;
using Nerlin::ReassemblyCounts;
using Verdict = IPReassembler::Verdict;

namespace
{
constexpr uint32_t START = 1700000000;

/// One packet of a capture: its bytes, its time and how many of them were
/// captured (all when 0).
struct Step
{
    FrameBytes frame;
    uint32_t seconds = START;
    uint32_t captured = 0;
    uint32_t fraction = 250; // of the second, in the capture's precision
};

/// What the source stores: a record's bytes and time.
struct Stored
{
    FrameBytes bytes;
    uint32_t seconds;
    bool operator==(const Stored& other) const
    {
        return bytes == other.bytes && seconds == other.seconds;
    }
};

std::ostream& operator<<(std::ostream& out, const Stored& stored)
{
    return out << stored.bytes.size() << " bytes at " << stored.seconds;
}

struct Outcome
{
    std::vector<Stored> stored;
    std::vector<Verdict> verdicts;
    ReassemblyCounts counts;
};

Outcome offerAll(IPReassembler& reassembler, const std::vector<Step>& steps)
{
    Outcome run;
    for (const Step& step : steps) {
        // At an odd address, with nothing readable behind the captured bytes
        // but what the sanitizer's redzone guards.
        const size_t captured = step.captured ? step.captured : step.frame.size();
        std::vector<unsigned char> storage(captured + 1);
        std::memcpy(storage.data() + 1, step.frame.data(), captured);
        IPReassembler::Header header;
        header.seconds = step.seconds;
        header.microseconds = step.fraction;
        header.captured = static_cast<uint32_t>(captured);
        header.original = static_cast<uint32_t>(step.frame.size());
        const Verdict verdict = reassembler.offer(header, storage.data() + 1);
        run.verdicts.push_back(verdict);
        if (verdict == Verdict::NotFragment) {
            run.stored.push_back({FrameBytes(step.frame.begin(), step.frame.begin() + long(captured)),
                                  step.seconds});
        } else if (verdict == Verdict::Completed) {
            const IPReassembler::Header& rebuilt = reassembler.datagramHeader();
            EXPECT_EQ(rebuilt.captured, rebuilt.original);
            EXPECT_EQ(rebuilt.microseconds, step.fraction); // the completing fragment's
            run.stored.push_back({FrameBytes(reassembler.datagram(),
                                             reassembler.datagram() + rebuilt.captured),
                                  rebuilt.seconds});
        }
    }
    run.counts = reassembler.getCounts();
    return run;
}

Outcome offerAll(const std::vector<Step>& steps, const IPReassembler::Limits& limits = {})
{
    IPReassembler reassembler(limits);
    return offerAll(reassembler, steps);
}

std::vector<Step> at(const std::vector<FrameBytes>& frames, uint32_t seconds = START)
{
    std::vector<Step> steps;
    for (const FrameBytes& frame : frames)
        steps.push_back({frame, seconds, 0});
    return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// An outer datagram of `size` UDP payload bytes: IPv4 (identification
/// `id`) or IPv6 from `source` (its last address byte), on `vlan` (-1: none).
FrameBytes datagram(bool ipv6, size_t size, uint16_t id = 0x1234, unsigned source = 1,
                    int vlan = -1)
{
    UDPLayout layout;
    layout.ip.ipv6 = ipv6;
    layout.ip.identification = id;
    layout.ip.srcIPv4[3] = static_cast<unsigned char>(source);
    layout.ip.srcIPv6[15] = static_cast<unsigned char>(source);
    layout.ip.dot1q = vlan >= 0;
    layout.ip.outerVLAN = static_cast<uint16_t>(vlan < 0 ? 0 : vlan);
    layout.destinationPort = 4789;
    FrameBytes payload(size);
    for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<unsigned char>(i * 7 + source);
    return buildUDP(layout, payload);
}

/// What a reassembled `frame` looks like: IPv4 keeps the first fragment's
/// header without MF, offset or the don't-fragment bit that fragmentation
/// cleared; IPv6 is the frame as it was.
FrameBytes rebuilt(const FrameBytes& frame)
{
    const size_t ip = frame[12] == 0x81 ? 18 : 14;
    if ((frame[ip] >> 4) == 6)
        return frame;
    return buildFragment(frame, 0, frame.size(), false);
}

/// The fragments of an IPv6 datagram at `mtu` with identification `id`.
std::vector<FrameBytes> fragments(const FrameBytes& frame, size_t mtu = 576, uint32_t id = 0x77)
{
    return fragmentFrame(frame, mtu, id);
}

struct Case
{
    const char* name;
    std::vector<Step> steps;
    std::vector<Stored> stored;
    ReassemblyCounts counts;
};

std::vector<Case> orderCases()
{
    std::vector<Case> cases;
    const FrameBytes v4 = datagram(false, 1400);
    const FrameBytes v6 = datagram(true, 1400);
    const FrameBytes tagged = datagram(false, 1400, 0x1234, 1, 42);
    cases.push_back({"IPv4InOrder", at(fragments(v4)), {{rebuilt(v4), START}}, {1, 0, 0}});
    cases.push_back(
        {"IPv4Reversed", at(reversedFragments(fragments(v4))), {{rebuilt(v4), START}}, {1, 0, 0}});
    cases.push_back({"IPv6InOrder", at(fragments(v6)), {{v6, START}}, {1, 0, 0}});
    cases.push_back(
        {"IPv6Reversed", at(reversedFragments(fragments(v6))), {{v6, START}}, {1, 0, 0}});
    cases.push_back(
        {"TaggedIPv4", at(reversedFragments(fragments(tagged))), {{rebuilt(tagged), START}}, {1, 0, 0}});
    {
        // Hop-by-Hop, Routing and Destination Options in front of the
        // fragment header: the unfragmentable part, repeated in every one.
        const FrameBytes extended = withIPv6Extensions(
            v6, {{IP_PROTOCOL_IPV6_HOP_BY_HOP, 8}, {IP_PROTOCOL_IPV6_ROUTING, 24},
                 {IP_PROTOCOL_IPV6_DESTINATION_OPTIONS, 16}});
        cases.push_back({"IPv6ExtensionHeadersInFront",
                         at(reversedFragments(fragments(extended, 600))),
                         {{extended, START}},
                         {1, 0, 0}});
    }
    {
        // The completing fragment's time is the datagram's.
        std::vector<Step> steps = at(fragments(v4));
        steps.back().seconds = START + 3;
        cases.push_back({"TimeOfTheLastToArrive", steps, {{rebuilt(v4), START + 3}}, {1, 0, 0}});
    }
    {
        // Interleaved: two sources, two VLANs and the same identification
        // everywhere; none may take another's fragments.
        const FrameBytes a = datagram(false, 1400, 9, 1);
        const FrameBytes b = datagram(false, 1300, 9, 2);
        const FrameBytes c = datagram(false, 1200, 9, 1, 100);
        const FrameBytes d = datagram(false, 1100, 9, 1, 200);
        const std::vector<FrameBytes> fa = fragments(a), fb = fragments(b), fc = fragments(c),
                                      fd = reversedFragments(fragments(d));
        std::vector<FrameBytes> mixed;
        for (size_t i = 0; i < 3; ++i)
            for (const auto* f : {&fa, &fb, &fc, &fd})
                mixed.push_back((*f)[i]);
        cases.push_back({"InterleavedAcrossSourcesAndVLANs",
                         at(mixed),
                         {{rebuilt(a), START}, {rebuilt(b), START}, {rebuilt(c), START},
                          {rebuilt(d), START}},
                         {4, 0, 0}});
    }
    {
        // The same in IPv6, where the protocol is not part of the key.
        const FrameBytes a = datagram(true, 1400, 0, 1);
        const FrameBytes b = datagram(true, 1200, 0, 2);
        const auto fa = fragments(a, 576, 5), fb = fragments(b, 576, 5);
        cases.push_back({"IPv6InterleavedAcrossSources",
                         at({fa[0], fb[0], fa[1], fb[1], fb[2], fa[2]}),
                         {{b, START}, {a, START}},
                         {2, 0, 0}});
    }
    {
        // A duplicate is ignored by itself, the datagram goes on.
        const auto f = fragments(v4);
        cases.push_back({"ExactDuplicateIgnored", at({f[0], f[1], f[1], f[0], f[2]}),
                         {{rebuilt(v4), START}}, {1, 0, 0}});
    }
    {
        // The IPv6 atomic fragment (RFC 6946): a whole datagram, rebuilt on
        // its own without the fragment header, even while another fragment
        // of the same identification is held.
        const FrameBytes small = datagram(true, 100, 0, 3);
        const FrameBytes atomic = buildFragment(small, 0, small.size(), false, 0x77);
        const auto f = fragments(v6);
        cases.push_back({"IPv6AtomicFragment", at({f[0], atomic, f[1], f[2]}),
                         {{small, START}, {v6, START}}, {2, 0, 0}});
    }
    return cases;
}

std::vector<Case> faultCases()
{
    std::vector<Case> cases;
    const FrameBytes v4 = datagram(false, 1400);
    const FrameBytes v6 = datagram(true, 1400);
    const FrameBytes other = datagram(false, 1400, 0x4321);
    for (const auto& kind : {std::make_pair("IPv4", v4), std::make_pair("IPv6", v6)}) {
        const bool ipv6 = kind.first == std::string("IPv6");
        // An overlap drops the datagram; the rest of it is thrown away
        // without being counted again, and no later datagram suffers.
        std::vector<FrameBytes> overlap = overlappingFragments(kind.second, 576, 1, 0x77);
        overlap.push_back(ipv6 ? fragments(v6)[0] : fragments(v4)[0]);
        cases.push_back({ipv6 ? "IPv6OverlapDrops" : "IPv4OverlapDrops",
                         at(overlap) + at(fragments(other)),
                         {{rebuilt(other), START}},
                         {1, 0, 1}});
        // The same data at the same place but a different end.
        const FrameBytes longer = datagram(ipv6, 1600);
        const auto f = fragments(kind.second);
        cases.push_back({ipv6 ? "IPv6TwoEndsDrop" : "IPv4TwoEndsDrop",
                         at({f[0], f[2], fragments(longer)[2], f[1]}), {}, {0, 0, 1}});
        // A fragment cut by the snapshot length makes the datagram
        // impossible to rebuild.
        std::vector<Step> cut = at(f);
        cut[1].captured = 200;
        cases.push_back({ipv6 ? "IPv6CutFragmentDrops" : "IPv4CutFragmentDrops", cut, {}, {0, 0, 1}});
    }
    {
        // The last fragment says where the datagram ends; a piece beyond it
        // cannot belong.
        const auto f = fragments(v4);
        FrameBytes early = buildFragment(v4, 8, 8, false); // ends the datagram at 16 bytes
        cases.push_back({"DataBeyondTheEndDrops", at({f[1], early, f[2]}), {}, {0, 0, 1}});
    }
    {
        // A non-last fragment whose data is not a multiple of 8 bytes.
        FrameBytes odd = buildFragment(v4, 0, 13, true);
        cases.push_back({"OddMiddleFragmentDrops", at({odd}), {}, {0, 0, 1}});
    }
    {
        // Cut by the snapshot length in the Ethernet padding only: cut is
        // cut, whatever was lost.
        const auto f = fragments(datagram(false, 1100)); // a last fragment of 4 bytes
        std::vector<Step> steps = at(f);
        steps[2].captured = 14 + 20 + 4;
        cases.push_back({"CutInThePaddingDrops", steps, {}, {0, 0, 1}});
    }
    return cases;
}

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class Order : public ::testing::TestWithParam<Case>
{
};
class Fault : public ::testing::TestWithParam<Case>
{
};

void check(const Case& c, const IPReassembler::Limits& limits = {})
{
    const Outcome run = offerAll(c.steps, limits);
    EXPECT_EQ(run.stored, c.stored);
    EXPECT_EQ(run.counts.reassembled, c.counts.reassembled);
    EXPECT_EQ(run.counts.timedOut, c.counts.timedOut);
    EXPECT_EQ(run.counts.dropped, c.counts.dropped);
}

TEST_P(Order, EveryDatagramRebuiltOnce) { check(GetParam()); }
TEST_P(Fault, TheDatagramIsDroppedAndCountedOnce) { check(GetParam()); }

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(Reassembly, Order, ::testing::ValuesIn(orderCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Reassembly, Fault, ::testing::ValuesIn(faultCases()), caseName);

TEST(Reassembly, EveryOtherPacketIsNotAFragmentAndUntouched)
{
    FrameBytes firstAlone = datagram(false, 100); // don't fragment, offset 0, MF clear
    FrameBytes noDF = buildFragment(firstAlone, 0, 1000, false); // offset 0, MF clear
    FrameBytes v6 = datagram(true, 100);
    FrameBytes hopByHop = withIPv6Extensions(v6, {{IP_PROTOCOL_IPV6_HOP_BY_HOP, 8}});
    FrameBytes notFour = fragments(datagram(false, 1400))[1];
    notFour[14] = 0x55; // version 5
    FrameBytes shortIHL = fragments(datagram(false, 1400))[1];
    shortIHL[14] = 0x44;
    const std::vector<Step> steps = {
        {firstAlone}, {noDF}, {v6}, {hopByHop}, {buildARPRequest(ARPRequestLayout())},
        {notFour}, {shortIHL},
        // Cut inside the headers that would tell: stored as they are.
        {fragments(datagram(false, 1400))[1], START, 30},
        {fragments(datagram(true, 1400))[1], START, 60},
        {withIPv6Extensions(fragments(datagram(true, 1400))[1],
                            {{IP_PROTOCOL_IPV6_DESTINATION_OPTIONS, 64}}),
         START, 90},
        {FrameBytes(10, 0xFF)}};
    const Outcome run = offerAll(steps);
    ASSERT_EQ(run.stored.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(run.verdicts[i], Verdict::NotFragment) << i;
        const size_t captured = steps[i].captured ? steps[i].captured : steps[i].frame.size();
        EXPECT_EQ(run.stored[i].bytes,
                  FrameBytes(steps[i].frame.begin(), steps[i].frame.begin() + long(captured)));
    }
    EXPECT_EQ(run.counts.reassembled + run.counts.timedOut + run.counts.dropped, 0u);
}

TEST(Reassembly, HeldFragmentsAreNotStoredAndTheRebuiltIPv4HeaderIsSound)
{
    const FrameBytes v4 = datagram(false, 1400);
    const Outcome run = offerAll(at(fragments(v4)));
    EXPECT_EQ(run.verdicts, (std::vector<Verdict>{Verdict::Held, Verdict::Held, Verdict::Completed}));
    ASSERT_EQ(run.stored.size(), 1u);
    const FrameBytes& out = run.stored[0].bytes;
    ASSERT_EQ(out.size(), v4.size());
    // Total length, flags and offset clear, and a checksum that sums to 0.
    EXPECT_EQ(out[16] << 8 | out[17], int(v4.size() - 14));
    EXPECT_EQ(out[20], 0);
    EXPECT_EQ(out[21], 0);
    EXPECT_EQ(internetChecksum(out.data() + 14, 20), 0);
    // The rest is the datagram that was sent.
    EXPECT_EQ(FrameBytes(out.begin() + 34, out.end()), FrameBytes(v4.begin() + 34, v4.end()));
}

TEST(Reassembly, AMissingFragmentTimesOutByTheCapturesOwnTime)
{
    const FrameBytes v4 = datagram(false, 1400);
    const FrameBytes plain = datagram(false, 100, 1, 9);
    const auto f = fragments(v4);
    IPReassembler reassembler;
    // 30 s after the first fragment it may still complete; later it is gone.
    Outcome early = offerAll(reassembler, {{f[0], START}, {f[2], START + 10}, {plain, START + 30}});
    EXPECT_EQ(reassembler.getInProgress(), 1u);
    EXPECT_EQ(early.counts.timedOut, 1u); // what it would be if the capture ended now
    Outcome late = offerAll(reassembler, {{plain, START + 31}});
    EXPECT_EQ(late.stored.size(), 1u);
    EXPECT_EQ(reassembler.getInProgress(), 0u);
    EXPECT_EQ(reassembler.getMemory(), 0u);
    EXPECT_EQ(late.counts.timedOut, 1u);
    EXPECT_EQ(late.counts.dropped, 0u);
    // The missing fragment comes too late: a datagram of its own, which the
    // end of the capture times out.
    Outcome after = offerAll(reassembler, {{f[1], START + 32}});
    EXPECT_TRUE(after.stored.empty());
    EXPECT_EQ(after.counts.timedOut, 2u);
    EXPECT_EQ(after.counts.reassembled, 0u);
}

TEST(Reassembly, ANanosecondCaptureTimesOutByItsOwnClock)
{
    // 30 s in nanoseconds: neither the fraction read as microseconds (a
    // second of nanoseconds would be 1000 s) nor the seconds alone.
    const auto f = fragments(datagram(false, 1400));
    IPReassembler::Limits limits;
    limits.nanoseconds = true;
    const Outcome within = offerAll(
        {{f[0], START, 0, 0}, {f[1], START, 0, 999999999}, {f[2], START + 30, 0, 0}}, limits);
    EXPECT_EQ(within.counts.reassembled, 1u);
    EXPECT_EQ(within.counts.timedOut, 0u);
    const Outcome beyond = offerAll(
        {{f[0], START, 0, 999999999}, {f[1], START + 31, 0, 0}, {f[2], START + 31, 0, 1}},
        limits);
    EXPECT_EQ(beyond.counts.reassembled, 0u);
    EXPECT_GE(beyond.counts.timedOut, 1u);
}

TEST(Reassembly, TimeSteppingBackTimesNothingOut)
{
    const auto f = fragments(datagram(false, 1400));
    const Outcome run = offerAll({{f[0], START + 100}, {f[1], START}, {f[2], START + 120}});
    EXPECT_EQ(run.counts.reassembled, 1u);
}

TEST(Reassembly, TheMemoryCapEvictsTheOldestDatagrams)
{
    const FrameBytes a = datagram(false, 1400, 1), b = datagram(false, 1400, 2),
                     c = datagram(false, 1400, 3);
    const auto fa = fragments(a), fb = fragments(b), fc = fragments(c);
    // Room for two whole datagrams, not for a third one's first fragment
    // beside two thirds of two others.
    const size_t whole = IPReassembler::ENTRY_OVERHEAD + a.size();
    IPReassembler::Limits limits;
    limits.memory = 2 * whole + 100;
    IPReassembler reassembler(limits);
    Outcome run = offerAll(reassembler, at({fa[0], fa[1], fb[0], fb[1]}));
    EXPECT_EQ(run.counts.dropped, 0u);
    EXPECT_EQ(reassembler.getInProgress(), 2u);
    // c's first fragment evicts the oldest, a.
    run = offerAll(reassembler, at({fc[0]}));
    EXPECT_EQ(run.counts.dropped, 1u);
    EXPECT_EQ(reassembler.getInProgress(), 2u);
    EXPECT_LE(reassembler.getMemory(), limits.memory);
    run = offerAll(reassembler, at({fb[2], fc[1], fc[2]}));
    EXPECT_EQ(run.stored, (std::vector<Stored>{{rebuilt(b), START}, {rebuilt(c), START}}));
    EXPECT_EQ(run.counts.reassembled, 2u);
    EXPECT_EQ(run.counts.dropped, 1u);
    EXPECT_EQ(run.counts.timedOut, 0u);
    EXPECT_EQ(reassembler.getMemory(), 0u);
}

TEST(Reassembly, ADatagramLargerThanTheCapIsDroppedAlone)
{
    IPReassembler::Limits limits;
    limits.memory = IPReassembler::ENTRY_OVERHEAD + 700;
    const Outcome run = offerAll(at(fragments(datagram(false, 1400))), limits);
    EXPECT_TRUE(run.stored.empty());
    EXPECT_EQ(run.counts.dropped, 1u);
    EXPECT_EQ(run.counts.timedOut, 0u);
}

TEST(Reassembly, ThePerSourceLimitEvictsThatSourcesOldest)
{
    IPReassembler::Limits limits;
    limits.perSource = 2;
    const FrameBytes a = datagram(false, 1400, 1, 1), b = datagram(false, 1400, 2, 1),
                     c = datagram(false, 1400, 3, 1), x = datagram(false, 1400, 1, 7),
                     y = datagram(false, 1400, 2, 7);
    const auto fa = fragments(a), fb = fragments(b), fc = fragments(c), fx = fragments(x),
               fy = fragments(y);
    // Source 7's two datagrams are older than b and c, yet only source 1's
    // oldest (a) makes way for its third.
    const Outcome run = offerAll(at({fx[0], fy[0], fa[0], fb[0], fc[0], fb[1], fb[2], fc[1], fc[2],
                                 fx[1], fx[2], fy[1], fy[2]}),
                             limits);
    EXPECT_EQ(run.stored, (std::vector<Stored>{{rebuilt(b), START}, {rebuilt(c), START},
                                               {rebuilt(x), START}, {rebuilt(y), START}}));
    EXPECT_EQ(run.counts.reassembled, 4u);
    EXPECT_EQ(run.counts.dropped, 1u);
}

TEST(Reassembly, BeyondTheLargestIPDatagramIsDropped)
{
    // A fragment at the largest offset, 65520 bytes, with 100 more: even
    // with room for the frame, no IPv4 total length can say so.
    const FrameBytes v4 = datagram(false, 1400);
    FrameBytes last = buildFragment(v4, 0, 100, false);
    last[14 + 6] = 0x1F;
    last[14 + 7] = 0xFE;
    IPReassembler::Limits limits;
    limits.frame = 1 << 20;
    const Outcome run = offerAll(at({fragments(v4)[0], last}), limits);
    EXPECT_TRUE(run.stored.empty());
    EXPECT_EQ(run.counts.dropped, 1u);
    EXPECT_EQ(run.counts.timedOut, 0u);
}

TEST(Reassembly, ADatagramLongerThanARecordIsDropped)
{
    // The frame limit is the snapshot length (or the ring's room).
    const FrameBytes v6 = datagram(true, 1400);
    IPReassembler::Limits limits;
    limits.frame = v6.size() - 1;
    Outcome run = offerAll(at(fragments(v6)), limits);
    EXPECT_TRUE(run.stored.empty());
    EXPECT_EQ(run.counts.dropped, 1u);
    EXPECT_EQ(run.counts.timedOut, 0u);
    limits.frame = v6.size();
    run = offerAll(at(reversedFragments(fragments(v6))), limits);
    EXPECT_EQ(run.stored, (std::vector<Stored>{{v6, START}}));
}
} // namespace

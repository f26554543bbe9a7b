// Per-record cost of the decapsulating processors (processImpl): ERSPAN II
// over IPv4 and IPv6, ERSPAN I, ERSPAN III (Ethernet frames, IP packets, the
// platform subheader), GRE transparent Ethernet bridging, HP ERM, VXLAN and
// Geneve with options around a frame or an IP packet, with the 802.1Q tag
// re-inserted or not, and the pass-through of records that carry no
// encapsulation; and of the filter stage of --inner-filter over decapsulated
// frames, with a short and a longer expression; and of the session counts of
// --sessions over ERSPAN II (one session, its sequence numbers), VXLAN (one
// session, or a thousand) and records of no session. Each iteration runs
// one batch of records; the batch is restored from a pristine copy between
// iterations, outside the measured time.

#include "bench-source.hpp"
#include "capture-frames.hpp"

#include <nerlin/erspan-processor.hpp>
#include <nerlin/erspan3-processor.hpp>
#include <nerlin/filter-processor.hpp>
#include <nerlin/geneve-processor.hpp>
#include <nerlin/gre-teb-processor.hpp>
#include <nerlin/hp-erm-processor.hpp>
#include <nerlin/session-counter.hpp>
#include <nerlin/vxlan-processor.hpp>

#include <boost/asio/io_service.hpp>

#include <chrono>
#include <cstring>
#include <vector>

using namespace NerlinBench;

namespace
{
constexpr size_t BATCH = 1024;

enum Traffic
{
    ERSPAN_IPV4,
    ERSPAN_IPV6,
    HP_ERM,
    VXLAN,
    GENEVE_FRAME, // three options, as a gateway load balancer sends them
    GENEVE_IP,    // the same around the frame's IPv4 packet
    PLAIN,
    ERSPAN_I,
    ERSPAN_III,           // Ethernet frames
    ERSPAN_III_IP,        // IP packets (frame type 2)
    ERSPAN_III_SUBHEADER, // Ethernet frames behind the platform subheader
    GRE_TEB,
};

FrameBytes makePacket(Traffic traffic, Random& random, size_t length, uint32_t sequence)
{
    const uint8_t priority = static_cast<uint8_t>(random.uniform(0, 7));
    switch (traffic) {
    case ERSPAN_IPV4:
    case ERSPAN_IPV6: {
        ERSPANParameters p;
        p.ipv6 = traffic == ERSPAN_IPV6;
        p.sequence = sequence;
        p.vlan = 100;
        p.cos = priority;
        return encapsulateERSPAN(makeInnerFrame(random, length), p);
    }
    case HP_ERM: {
        HPERMParameters p;
        p.vlan = 100;
        p.priority = priority;
        return encapsulateHPERM(makeInnerFrame(random, length), p);
    }
    case VXLAN: {
        VXLANParameters p;
        p.sourcePort = static_cast<uint16_t>(random.uniform(49152, 65535));
        p.vni = 5000;
        return encapsulateVXLAN(makeInnerFrame(random, length), p);
    }
    case GENEVE_FRAME:
    case GENEVE_IP: {
        GeneveParameters p;
        p.sourcePort = static_cast<uint16_t>(random.uniform(49152, 65535));
        p.vni = 6000;
        p.options.resize(3);
        FrameBytes payload = makeInnerFrame(random, length);
        if (traffic == GENEVE_IP) {
            p.protocol = ETHERTYPE_IPV4;
            payload.erase(payload.begin(), payload.begin() + ETHERNET_HEADER_LENGTH);
        }
        return encapsulateGeneve(payload, p);
    }
    case ERSPAN_I: {
        ERSPAN1Parameters p;
        return encapsulateERSPAN1(makeInnerFrame(random, length), p);
    }
    case ERSPAN_III:
    case ERSPAN_III_IP:
    case ERSPAN_III_SUBHEADER: {
        ERSPAN3Parameters p;
        p.sequence = sequence;
        p.vlan = 100;
        p.cos = priority;
        p.ipPacket = traffic == ERSPAN_III_IP;
        p.subheader = traffic == ERSPAN_III_SUBHEADER;
        const FrameBytes inner = makeInnerFrame(random, length);
        return encapsulateERSPAN3(
            p.ipPacket ? FrameBytes(inner.begin() + ETHERNET_HEADER_LENGTH, inner.end()) : inner,
            p);
    }
    case GRE_TEB: {
        GRETEBParameters p;
        return encapsulateGRETEB(makeInnerFrame(random, length), p);
    }
    case PLAIN:
        break;
    }
    return makeInnerFrame(random, length); // UDP or TCP, no encapsulation
}

/// `Processor` is one of the decapsulating processors or FilterProcessor.
template <typename Processor>
void decapsulate(benchmark::State& state, Processor& processor, BenchSource& source,
                 Traffic traffic)
{
    const size_t length = static_cast<size_t>(state.range(0));
    Random random(7);
    std::vector<Nerlin::PacketInfo*> records;
    for (size_t i = 0; i < BATCH; ++i) {
        Nerlin::PacketInfo* record = source.store(makePacket(traffic, random, length, uint32_t(i)));
        if (!record) {
            state.SkipWithError("ring too small for the batch");
            return;
        }
        records.push_back(record);
    }
    // The batch lies in one run from the first record on.
    unsigned char* base = reinterpret_cast<unsigned char*>(records.front());
    const size_t used = source.getBuffer().size();
    const std::vector<unsigned char> pristine(base, base + used);

    for (auto _ : state) {
        std::memcpy(base, pristine.data(), used);
        const auto start = std::chrono::steady_clock::now();
        for (Nerlin::PacketInfo* record : records)
            processor.processImpl(record);
        const auto stop = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    const uint32_t after = records.front()->getPCAPHeader()->getCapturedLength();
    const uint32_t before =
        reinterpret_cast<const Nerlin::PacketInfo*>(pristine.data())->getPCAPHeader()->getCapturedLength();
    if ((traffic == PLAIN) != (after == before))
        state.SkipWithError("the processor did not do what the traffic asks for");
    reportPackets(state, state.iterations() * BATCH);
}

void erspan(benchmark::State& state, Traffic traffic, bool tag)
{
    boost::asio::io_service service;
    BenchSource source(service, 32 << 20);
    Nerlin::ERSPANProcessor processor(service, source.getBuffer(), tag);
    decapsulate(state, processor, source, traffic);
}

void erspan3(benchmark::State& state, Traffic traffic, bool tag)
{
    boost::asio::io_service service;
    BenchSource source(service, 32 << 20);
    Nerlin::ERSPAN3Processor processor(service, source.getBuffer(), tag);
    decapsulate(state, processor, source, traffic);
}

void greTEB(benchmark::State& state, Traffic traffic, bool tag)
{
    boost::asio::io_service service;
    BenchSource source(service, 32 << 20);
    Nerlin::GRETEBProcessor processor(service, source.getBuffer());
    (void)tag; // the format carries no tag
    decapsulate(state, processor, source, traffic);
}

void hperm(benchmark::State& state, Traffic traffic, bool tag)
{
    boost::asio::io_service service;
    BenchSource source(service, 32 << 20);
    Nerlin::HPERMProcessor processor(service, source.getBuffer(), 7932, tag);
    decapsulate(state, processor, source, traffic);
}

void vxlan(benchmark::State& state, Traffic traffic, bool)
{
    boost::asio::io_service service;
    BenchSource source(service, 32 << 20);
    Nerlin::VXLANProcessor processor(service, source.getBuffer(),
                                     Nerlin::VXLANProcessor::DEFAULT_PORT);
    decapsulate(state, processor, source, traffic);
}

void geneve(benchmark::State& state, Traffic traffic, bool)
{
    boost::asio::io_service service;
    BenchSource source(service, 32 << 20);
    Nerlin::GeneveProcessor processor(service, source.getBuffer(),
                                      Nerlin::GeneveProcessor::DEFAULT_PORT);
    decapsulate(state, processor, source, traffic);
}


/// The filter stage over plain frames (what the processors leave): "ip", or
/// with `ports` an expression of several ports of both transports. It
/// rewrites no lengths, as the pass-through case of a processor.
void filter(benchmark::State& state, Traffic traffic, bool ports)
{
    boost::asio::io_service service;
    BenchSource source(service, 32 << 20);
    Nerlin::FilterProcessor processor(
        service, source.getBuffer(),
        ports ? "tcp port 8000 or udp port 9000 or tcp port 12345 or udp port 5001" : "ip",
        65535);
    decapsulate(state, processor, source, traffic);
}
/// The session counts over one burst of BATCH records, one lock for all of
/// them as a burst of the pipeline takes it. The stage only reads: the
/// records stay as they are, but the GRE sequence numbers of ERSPAN move on
/// by a batch between iterations (outside the measured time), so that every
/// record is the next of its session. With `many`, the VXLAN records belong
/// to a thousand sessions (VNIs) in turn.
void sessions(benchmark::State& state, Traffic traffic, bool many)
{
    boost::asio::io_service service;
    BenchSource source(service, 32 << 20);
    Nerlin::SessionEncapsulations encapsulations;
    encapsulations.erspan = true;
    encapsulations.vxlanPorts = {Nerlin::VXLANProcessor::DEFAULT_PORT};
    Nerlin::SessionCounter counter(service, source.getBuffer(), encapsulations,
                                   Nerlin::BurstPolicy::queued(0, 0));
    const size_t length = static_cast<size_t>(state.range(0));
    Random random(7);
    std::vector<Nerlin::PacketInfo*> records;
    for (size_t i = 0; i < BATCH; ++i) {
        FrameBytes packet;
        if (traffic == VXLAN && many) {
            VXLANParameters p;
            p.vni = static_cast<uint32_t>(i % Nerlin::SessionCounter::DEFAULT_MAX_SESSIONS);
            packet = encapsulateVXLAN(makeInnerFrame(random, length), p);
        } else {
            packet = makePacket(traffic, random, length, uint32_t(i));
        }
        Nerlin::PacketInfo* record = source.store(packet);
        if (!record) {
            state.SkipWithError("ring too small for the batch");
            return;
        }
        records.push_back(record);
    }
    // The sequence number behind the outer headers and the 4-byte GRE header.
    const size_t sequenceAt = ETHERNET_HEADER_LENGTH +
                              (traffic == ERSPAN_IPV6 ? IPV6_HEADER_LENGTH : IPV4_HEADER_LENGTH) +
                              4;
    uint32_t first = 0;
    for (auto _ : state) {
        if (traffic == ERSPAN_IPV4 || traffic == ERSPAN_IPV6) {
            first += BATCH;
            for (size_t i = 0; i < BATCH; ++i) {
                unsigned char* at = Nerlin::GetPacket(records[i]) + sequenceAt;
                const uint32_t sequence = first + static_cast<uint32_t>(i);
                at[0] = static_cast<unsigned char>(sequence >> 24);
                at[1] = static_cast<unsigned char>(sequence >> 16);
                at[2] = static_cast<unsigned char>(sequence >> 8);
                at[3] = static_cast<unsigned char>(sequence);
            }
        }
        const auto start = std::chrono::steady_clock::now();
        counter.process(records.front(), records.size());
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    const std::vector<Nerlin::SessionLine> lines = counter.getSessions();
    const size_t expected = traffic == PLAIN ? 0 : many ? Nerlin::SessionCounter::DEFAULT_MAX_SESSIONS : 1;
    if (lines.size() != expected || (expected == 1 && lines[0].counts.lost != 0))
        state.SkipWithError("the sessions are not those of the traffic");
    reportPackets(state, state.iterations() * BATCH);
}
} // namespace

#define NERLIN_PROCESSOR_BENCHMARK(function, traffic, tag)                                        \
    BENCHMARK_CAPTURE(function, traffic##_tag_##tag, traffic, tag)                                \
        ->ArgName("frame")                                                                         \
        ->Arg(64)                                                                                  \
        ->Arg(512)                                                                                 \
        ->Arg(1514)                                                                                \
        ->UseManualTime()

NERLIN_PROCESSOR_BENCHMARK(erspan, ERSPAN_IPV4, true);
NERLIN_PROCESSOR_BENCHMARK(erspan, ERSPAN_IPV4, false);
NERLIN_PROCESSOR_BENCHMARK(erspan, ERSPAN_IPV6, true);
NERLIN_PROCESSOR_BENCHMARK(erspan, ERSPAN_IPV6, false);
NERLIN_PROCESSOR_BENCHMARK(erspan, PLAIN, true);
NERLIN_PROCESSOR_BENCHMARK(erspan, ERSPAN_I, true);
NERLIN_PROCESSOR_BENCHMARK(erspan3, ERSPAN_III, true);
NERLIN_PROCESSOR_BENCHMARK(erspan3, ERSPAN_III, false);
NERLIN_PROCESSOR_BENCHMARK(erspan3, ERSPAN_III_IP, true);
NERLIN_PROCESSOR_BENCHMARK(erspan3, ERSPAN_III_IP, false);
NERLIN_PROCESSOR_BENCHMARK(erspan3, ERSPAN_III_SUBHEADER, true);
NERLIN_PROCESSOR_BENCHMARK(erspan3, PLAIN, true);
NERLIN_PROCESSOR_BENCHMARK(greTEB, GRE_TEB, false);
NERLIN_PROCESSOR_BENCHMARK(greTEB, PLAIN, false);
NERLIN_PROCESSOR_BENCHMARK(hperm, HP_ERM, true);
NERLIN_PROCESSOR_BENCHMARK(hperm, HP_ERM, false);
NERLIN_PROCESSOR_BENCHMARK(hperm, PLAIN, true);
// No tag: these formats carry no VLAN of the frame.
NERLIN_PROCESSOR_BENCHMARK(vxlan, VXLAN, false);
NERLIN_PROCESSOR_BENCHMARK(vxlan, PLAIN, false);
NERLIN_PROCESSOR_BENCHMARK(geneve, GENEVE_FRAME, false);
NERLIN_PROCESSOR_BENCHMARK(geneve, GENEVE_IP, false);
NERLIN_PROCESSOR_BENCHMARK(geneve, PLAIN, false);
NERLIN_PROCESSOR_BENCHMARK(filter, PLAIN, false);
NERLIN_PROCESSOR_BENCHMARK(filter, PLAIN, true);
// "tag" is the thousand sessions here.
NERLIN_PROCESSOR_BENCHMARK(sessions, ERSPAN_IPV4, false);
NERLIN_PROCESSOR_BENCHMARK(sessions, ERSPAN_IPV6, false);
NERLIN_PROCESSOR_BENCHMARK(sessions, VXLAN, false);
NERLIN_PROCESSOR_BENCHMARK(sessions, VXLAN, true);
NERLIN_PROCESSOR_BENCHMARK(sessions, PLAIN, false);

BENCHMARK_MAIN();

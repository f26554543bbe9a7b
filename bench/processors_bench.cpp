// Per-record cost of the decapsulating processors (processImpl): ERSPAN over
// IPv4 and IPv6 and HP ERM, with the 802.1Q tag re-inserted or not, and the
// pass-through of records that carry no encapsulation; and of the filter
// stage of --inner-filter over decapsulated frames, with a short and a
// longer expression. Each iteration runs
// one batch of records; the batch is restored from a pristine copy between
// iterations, outside the measured time.

#include "bench-source.hpp"
#include "capture-frames.hpp"

#include <nerlin/erspan-processor.hpp>
#include <nerlin/filter-processor.hpp>
#include <nerlin/hp-erm-processor.hpp>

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
    PLAIN,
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
    case PLAIN:
        break;
    }
    return makeInnerFrame(random, length); // UDP or TCP, no encapsulation
}

/// `Processor` is ERSPANProcessor, HPERMProcessor or FilterProcessor.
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

void hperm(benchmark::State& state, Traffic traffic, bool tag)
{
    boost::asio::io_service service;
    BenchSource source(service, 32 << 20);
    Nerlin::HPERMProcessor processor(service, source.getBuffer(), 7932, tag);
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
NERLIN_PROCESSOR_BENCHMARK(hperm, HP_ERM, true);
NERLIN_PROCESSOR_BENCHMARK(hperm, HP_ERM, false);
NERLIN_PROCESSOR_BENCHMARK(hperm, PLAIN, true);
NERLIN_PROCESSOR_BENCHMARK(filter, PLAIN, false);
NERLIN_PROCESSOR_BENCHMARK(filter, PLAIN, true);

BENCHMARK_MAIN();

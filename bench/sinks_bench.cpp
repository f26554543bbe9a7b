// The output paths: bursts stored in the ring, handed to the sink and
// written by its posted work (run here on the benchmark thread), to
// /dev/null: TextFileSink formats one line per record, BinaryFileSink writes
// capture-file records.

#include "bench-source.hpp"
#include "capture-frames.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/text-sink.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <vector>

using namespace NerlinBench;

namespace
{
template <typename Sink>
void writeBursts(benchmark::State& state)
{
    const size_t burst = static_cast<size_t>(state.range(0));
    const size_t length = static_cast<size_t>(state.range(1));
    Random random(3);
    std::vector<FrameBytes> frames;
    for (size_t i = 0; i < 64; ++i)
        frames.push_back(makeInnerFrame(random, length));

    boost::asio::io_service service;
    BenchSource source(service, 16 << 20);
    auto sink = boost::make_shared<Sink>(service, source, "/dev/null");
    source.attach(sink);

    size_t next = 0;
    for (auto _ : state) {
        Nerlin::PacketInfo* first = nullptr;
        for (size_t i = 0; i < burst; ++i) {
            Nerlin::PacketInfo* record = source.store(frames[next++ % frames.size()]);
            if (!first)
                first = record;
        }
        source.deliver(first, burst);
        service.poll();
        service.restart();
    }
    sink->flush();
    if (source.getBuffer().size() != 0 || sink->getProcessed() != state.iterations() * burst)
        state.SkipWithError("records were left in the ring");
    reportPackets(state, state.iterations() * burst);
}
} // namespace

BENCHMARK_TEMPLATE(writeBursts, Nerlin::TextFileSink)
    ->ArgNames({"burst", "frame"})
    ->ArgsProduct({{1, 64}, {64, 1514}});
BENCHMARK_TEMPLATE(writeBursts, Nerlin::BinaryFileSink)
    ->ArgNames({"burst", "frame"})
    ->ArgsProduct({{1, 64}, {64, 1514}});

BENCHMARK_MAIN();

// Ring reservation and release: one producer stores 64-byte packets in
// bursts, DiscardSink releases them by the ordered-release protocol, either
// inline on the producer's thread (0 consumers) or on several worker threads
// running the service, where bursts finish in any order.

#include "bench-source.hpp"
#include "capture-frames.hpp"

#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace NerlinBench;

namespace
{
constexpr size_t RING_BYTES = 16 << 20;

void ringPushRelease(benchmark::State& state)
{
    const size_t burst = static_cast<size_t>(state.range(0));
    const size_t consumers = static_cast<size_t>(state.range(1));
    Random random(1);
    const FrameBytes frame = makeInnerFrame(random, 64);

    boost::asio::io_service service;
    BenchSource source(service, RING_BYTES);
    auto sink = boost::make_shared<Nerlin::DiscardSink>(service, source);
    source.attach(sink);
    Nerlin::DiscardSink* discard = sink.get();

    auto work = std::make_unique<boost::asio::io_service::work>(service);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < consumers; ++i)
        workers.emplace_back([&service] { service.run(); });

    for (auto _ : state) {
        Nerlin::PacketInfo* first = source.storeWaiting(frame);
        for (size_t i = 1; i < burst; ++i)
            source.storeWaiting(frame);
        if (consumers == 0)
            discard->notify(first, burst);
        else
            boost::asio::post(service, [discard, first, burst] { discard->notify(first, burst); });
    }

    // Every posted burst is released before the pipeline goes (bounded wait).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (source.getBuffer().size() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    work.reset();
    for (std::thread& worker : workers)
        worker.join();
    if (source.getBuffer().size() != 0 || discard->getProcessed() != state.iterations() * burst)
        state.SkipWithError("records were left in the ring");
    reportPackets(state, state.iterations() * burst);
}
} // namespace

BENCHMARK(ringPushRelease)
    ->ArgNames({"burst", "consumers"})
    ->ArgsProduct({{1, 10, 64}, {0, 1, 2, 4}})
    ->UseRealTime();

BENCHMARK_MAIN();

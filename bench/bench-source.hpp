#ifndef NERLIN_BENCH_BENCH_SOURCE_HPP
#define NERLIN_BENCH_BENCH_SOURCE_HPP

// A data source for the benchmarks: owns a real ring buffer, stores packets
// into it the way a capture source does (reserve, fill the record header,
// copy the bytes) and hands bursts to the attached element.

#include <nerlin/common-buffer.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/source.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace NerlinBench
{
class BenchSource : public Nerlin::DataSource
{
public:
    BenchSource(boost::asio::io_service& service, size_t bufferSize)
        : DataSource(service, [] {}, bufferSize, false, 64, 1)
    {
    }

    /// Stores one packet; null when the ring has no room.
    Nerlin::PacketInfo* store(const std::vector<unsigned char>& bytes,
                              int linkType = Nerlin::LinkTypeEthernet)
    {
        const size_t size = sizeof(Nerlin::PacketInfo) + bytes.size();
        Nerlin::PacketInfo* record = m_Buffer.push(size);
        if (!record)
            return nullptr;
        record->init(linkType, Nerlin::Time(1700000000, 0), bytes.size(), bytes.size(), size);
        std::memcpy(Nerlin::GetPacket(record), bytes.data(), bytes.size());
        return record;
    }

    /// Stores one packet, waiting (yielding) while the consumers free room.
    Nerlin::PacketInfo* storeWaiting(const std::vector<unsigned char>& bytes)
    {
        Nerlin::PacketInfo* record;
        while (!(record = store(bytes)))
            std::this_thread::yield();
        return record;
    }

    void deliver(Nerlin::PacketInfo* first, size_t count) { m_Sink->notify(first, count); }

    void startAsync() override {}
    void start() override {}
    void stop() override {}
    void setFilterExpression(const std::string&) override {}
    std::string getName() const override { return "bench"; }
    bool isFile() const override { return true; }
    int getLinkType() const override { return Nerlin::LinkTypeEthernet; }
    int getSnapshot() const override { return 65535; }
    std::string getLinkTypeName() const override { return "EN10MB"; }
};

/// Packets per second (items_per_second) and the time per packet (shown
/// as "time/packet" in ns, seconds in the JSON output) for `packets` packets
/// handled in the measured time.
inline void reportPackets(benchmark::State& state, size_t packets)
{
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["time/packet"] =
        benchmark::Counter(static_cast<double>(packets),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
} // namespace NerlinBench

#endif

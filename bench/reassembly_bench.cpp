// What reassembly of outer IP fragments costs the store path on traffic
// that has none: the check every packet pays (IPReassembler::offer on ERSPAN
// over IPv4 and IPv6 and on plain frames), and a whole capture file read
// through a PCAPDataSource into a DiscardSink with reassembly off and on.

#include "bench-source.hpp"
#include "capture-frames.hpp"
#include "ip-reassembly.hpp"

#include <nerlin/pcap-data-source.hpp>
#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <pcap/pcap.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using namespace NerlinBench;

namespace
{
// Used both to write the file and to check the read, so the two counts cannot drift apart.
constexpr size_t FILE_PACKETS = 200000;

// One generator fills all the packets in order, so they form a single stream, built before any
// timing starts.
std::vector<GeneratedPacket> generate(Kind kind, size_t count)
{
    GeneratorOptions options;
    options.kind = kind;
    CaptureGenerator generator(options);
    std::vector<GeneratedPacket> packets(count);
    for (GeneratedPacket& packet : packets)
        generator.next(packet);
    return packets;
}

void offerNotFragment(benchmark::State& state, Kind kind)
{
    // Must stay a power of two that matches the mask in the loop: with 256 packets, index 255 is
    // followed by 256 & 255 = 0, which wraps without a division.
    const std::vector<GeneratedPacket> packets = generate(kind, 256);
    // One reassembler serves all iterations, so whatever state it keeps carries over from packet
    // to packet.
    Nerlin::IPReassembler reassembler;
    size_t i = 0;
    for (auto _ : state) {
        const GeneratedPacket& packet = packets[i++ & 255];
        Nerlin::IPReassembler::Header header;
        header.seconds = packet.seconds;
        header.microseconds = packet.microseconds;
        header.captured = header.original = static_cast<uint32_t>(packet.bytes.size());
        // Keeps the result alive, so that the compiler cannot drop the call being measured.
        benchmark::DoNotOptimize(reassembler.offer(header, packet.bytes.data()));
    }
    reportPackets(state, static_cast<size_t>(state.iterations()));
}
BENCHMARK_CAPTURE(offerNotFragment, erspan_ipv4, Kind::ERSPAN);
BENCHMARK_CAPTURE(offerNotFragment, erspan_ipv6, Kind::ERSPANIPv6);
BENCHMARK_CAPTURE(offerNotFragment, plain, Kind::Plain);

/// A capture file of unfragmented ERSPAN traffic, removed at the end.
class CaptureFile
{
public:
    // The process id keeps benchmarks running at the same time from writing to each other's file.
    CaptureFile() : m_Path("/tmp/nerlin-bench-reassembly-" + std::to_string(getpid()) + ".pcap")
    {
        // Opens no device: the handle only supplies the link type and snapshot length for the file
        // header.
        pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
        pcap_dumper_t* dumper = pcap_dump_open(dead, m_Path.c_str());
        for (const GeneratedPacket& packet : generate(Kind::ERSPAN, FILE_PACKETS)) {
            pcap_pkthdr header{};
            header.ts.tv_sec = packet.seconds;
            header.ts.tv_usec = packet.microseconds;
            header.caplen = header.len = static_cast<bpf_u_int32>(packet.bytes.size());
            pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.bytes.data());
        }
        // Flushes the buffered records, so the file is complete once the constructor returns.
        pcap_dump_close(dumper);
        pcap_close(dead);
    }
    ~CaptureFile() { std::remove(m_Path.c_str()); }
    const std::string& path() const { return m_Path; }

private:
    std::string m_Path;
};

void readCapture(benchmark::State& state)
{
    static const CaptureFile file;
    const bool reassembly = state.range(0) != 0;
    for (auto _ : state) {
        boost::asio::io_service service;
        Nerlin::PCAPDataSource source(service, [] {}, 64 << 20, false, 64, 1);
        source.openFile(file.path());
        if (reassembly)
            source.enableReassembly();
        source.attach(boost::make_shared<Nerlin::DiscardSink>(service, source));
        source.start();
        if (source.getStatistics().captured != FILE_PACKETS)
            state.SkipWithError("the capture was not read whole");
    }
    reportPackets(state, static_cast<size_t>(state.iterations()) * FILE_PACKETS);
}
BENCHMARK(readCapture)->ArgName("reassembly")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();

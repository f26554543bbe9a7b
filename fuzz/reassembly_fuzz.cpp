// libFuzzer target: arbitrary sequences of packets, most of them outer
// IPv4 or IPv6 fragments built from the input, through the reassembler of
// the libpcap source. Every packet lies in a buffer of exactly its captured
// size (the sanitizers catch a read beyond it); a rebuilt datagram must be
// whole, within the frame limit and read to its end; the bytes held never
// exceed the memory limit; the counts add up.
//
// Input: 2 bytes of limits, then records. A record starts with a control
// byte; bit 0 clear: a raw packet (2 bytes of length, 1 of time step, the
// bytes); bit 0 set: a fragment built from 6 bytes:
//   b0: bit 1 IPv6, bit 2 a tag, bit 3 more fragments, bit 4 cut by the
//       snapshot length, bits 5-6 IPv6 extension headers in front, bit 7 a
//       wrong IP length
//   b1: bits 0-1 identification, bit 2 source, bit 3 VLAN
//   b2-b3: offset in 8-byte units (13 bits)
//   b4: data length in 4-byte units
//   b5: time step in seconds
// and its data taken from what follows.

#include "ip-reassembly.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace NerlinReassemblyFuzz
{
using Nerlin::IPReassembler;

class Input
{
public:
    Input(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
    bool empty() const { return m_At >= m_Size; }
    uint8_t byte() { return m_At < m_Size ? m_Data[m_At++] : 0; }
    void take(unsigned char* out, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            out[i] = static_cast<unsigned char>(empty() ? i * 13 : byte());
    }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_At = 0;
};

void put16(std::vector<unsigned char>& out, size_t at, unsigned value)
{
    out[at] = static_cast<unsigned char>(value >> 8);
    out[at + 1] = static_cast<unsigned char>(value);
}

/// A fragment as the input describes it.
std::vector<unsigned char> buildFragment(Input& input, uint8_t flags, uint8_t key,
                                         unsigned offset, size_t length, bool& cut)
{
    const bool ipv6 = flags & 0x02;
    const bool tagged = flags & 0x04;
    const bool more = flags & 0x08;
    const size_t extensions = (flags >> 5) & 0x03;
    cut = flags & 0x10;
    std::vector<unsigned char> frame(12, 0x02);
    if (tagged) {
        frame.insert(frame.end(), {0x81, 0x00, 0x00, static_cast<unsigned char>(key & 0x08 ? 7 : 9)});
    }
    const size_t ip = frame.size() + 2;
    if (!ipv6) {
        frame.insert(frame.end(), {0x08, 0x00});
        frame.resize(ip + 20, 0);
        frame[ip] = 0x45;
        put16(frame, ip + 2, static_cast<unsigned>(20 + length + (flags & 0x80 ? 9 : 0)));
        put16(frame, ip + 4, key & 0x03);
        put16(frame, ip + 6, (more ? 0x2000 : 0) | (offset & 0x1FFF));
        frame[ip + 9] = 47;
        frame[ip + 12] = 10;
        frame[ip + 15] = static_cast<unsigned char>(key & 0x04 ? 1 : 2);
        frame[ip + 16] = 10;
    } else {
        frame.insert(frame.end(), {0x86, 0xDD});
        frame.resize(ip + 40, 0);
        frame[ip] = 0x60;
        frame[ip + 8] = 0x20;
        frame[ip + 23] = static_cast<unsigned char>(key & 0x04 ? 1 : 2);
        frame[ip + 24] = 0x20;
        size_t nextAt = ip + 6;
        for (size_t i = 0; i < extensions; ++i) {
            const size_t at = frame.size();
            frame[nextAt] = i == 0 ? 0 : (i == 1 ? 43 : 60);
            frame.resize(at + 8 * (1 + i), 0);
            frame[at + 1] = static_cast<unsigned char>(i);
            nextAt = at;
        }
        frame[nextAt] = 44;
        const size_t at = frame.size();
        frame.resize(at + 8, 0);
        frame[at] = 47;
        put16(frame, at + 2, ((offset & 0x1FFF) << 3) | (more ? 1 : 0));
        frame[at + 7] = static_cast<unsigned char>(key & 0x03);
        put16(frame, ip + 4,
              static_cast<unsigned>(frame.size() - ip - 40 + length + (flags & 0x80 ? 9 : 0)));
    }
    const size_t data = frame.size();
    frame.resize(data + length);
    input.take(frame.data() + data, length);
    return frame;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "reassembly_fuzz: %s\n", what);
    std::abort();
}
} // namespace NerlinReassemblyFuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace NerlinReassemblyFuzz;
    Input input(data, size);
    IPReassembler::Limits limits;
    const uint8_t limitBits = input.byte();
    limits.memory = IPReassembler::ENTRY_OVERHEAD + (size_t(limitBits & 0x0F) << 9);
    limits.perSource = 1 + ((limitBits >> 4) & 0x03);
    limits.timeoutMicroseconds = (limitBits & 0x40) ? 30000000 : 2000000;
    limits.frame = 200 + (size_t(input.byte()) << 4);
    IPReassembler reassembler(limits);

    uint32_t seconds = 1700000000;
    size_t completed = 0;
    while (!input.empty()) {
        const uint8_t control = input.byte();
        std::vector<unsigned char> frame;
        bool cut = false;
        if (control & 1) {
            const uint8_t flags = input.byte();
            const uint8_t key = input.byte();
            const unsigned offset = unsigned(input.byte()) << 8 | input.byte();
            const size_t length = size_t(input.byte()) * 4;
            seconds += input.byte();
            frame = buildFragment(input, flags, key, offset, length, cut);
        } else {
            const size_t length = size_t(input.byte()) << 8 | input.byte();
            seconds += input.byte() & 0x07;
            frame.resize(length);
            input.take(frame.data(), length);
        }
        // The captured bytes alone, in a buffer of exactly their size.
        const size_t captured = cut && frame.size() > 1 ? frame.size() - 1 : frame.size();
        std::unique_ptr<unsigned char[]> bytes(new unsigned char[captured ? captured : 1]);
        if (captured)
            std::memcpy(bytes.get(), frame.data(), captured);
        IPReassembler::Header header;
        header.seconds = seconds;
        header.captured = static_cast<uint32_t>(captured);
        header.original = static_cast<uint32_t>(frame.size());
        const IPReassembler::Verdict verdict = reassembler.offer(header, bytes.get());
        if (verdict == IPReassembler::Verdict::Completed) {
            ++completed;
            const IPReassembler::Header& rebuilt = reassembler.datagramHeader();
            if (rebuilt.captured != rebuilt.original || rebuilt.captured < 14 + 20 ||
                rebuilt.captured > limits.frame || rebuilt.seconds != seconds)
                fail("rebuilt datagram's header");
            unsigned sum = 0;
            for (size_t i = 0; i < rebuilt.captured; ++i)
                sum += reassembler.datagram()[i];
            if (sum == 0xFFFFFFFFu)
                fail("unreachable");
        }
        if (reassembler.getMemory() > limits.memory)
            fail("more bytes held than the memory limit");
    }
    const Nerlin::ReassemblyCounts counts = reassembler.getCounts();
    if (counts.reassembled != completed)
        fail("reassembled count");
    if (counts.timedOut < reassembler.getInProgress())
        fail("datagrams in progress not counted as timed out");
    return 0;
}

// libFuzzer target: DecapsulatingProcessor::getProtocolOffset over arbitrary
// records, compared with a plain byte-by-byte reading of the same headers.
// Input layout: byte 0 chooses the link type (odd: Ethernet; even: one of
// the other walked link types, 0, 12, 101, 113, 228, 229, 276, or an
// unknown one); the rest is the packet.
// The record is alone in a ring of exactly its size, so the address
// sanitizer catches any read beyond it.

#include "fuzz-check.hpp"

#include <nerlin/common-buffer.hpp>
#include <nerlin/erspan-processor.hpp>

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace NerlinFuzzProtocolOffset
{
struct Expected
{
    bool found = false;
    size_t offset = 0;
    uint8_t protocol = 0;
    size_t end = 0; // where the IP packet ends, or the capture if not inside it
};

/// The transport header's offset read straight from the bytes: the link
/// header (Ethernet, Linux cooked SLL and SLL2, BSD loopback, raw IP), up to
/// 4 VLAN tags, an MPLS stack of up to 8 labels (the version by the first
/// nibble behind it), then IPv4 (version 4, IHL of at least 5 words) or IPv6
/// (version 6; hop-by-hop, routing and destination options headers skipped
/// inside the packet); and the end of the IP packet by its length field, if
/// that is a length (at least the IPv4 header, not an IPv6 payload of 0) and
/// ends inside the capture.
Expected expectedOffset(int linkType, const uint8_t* packet, size_t captured)
{
    Expected result;
    auto be16 = [packet](size_t at) { return unsigned(packet[at]) << 8 | packet[at + 1]; };
    size_t offset = 0;
    unsigned etherType = 0;
    const unsigned firstNibble = captured ? packet[0] >> 4 : 0;
    switch (linkType) {
    case 1:
        if (captured < 14)
            return result;
        etherType = be16(12);
        offset = 14;
        break;
    case 113:
        if (captured < 16)
            return result;
        etherType = be16(14);
        offset = 16;
        break;
    case 276:
        if (captured < 20)
            return result;
        etherType = be16(0);
        offset = 20;
        break;
    case 0: {
        if (captured < 4)
            return result;
        const unsigned a = packet[0] | packet[1] << 8 | packet[2] << 16 | unsigned(packet[3]) << 24;
        const unsigned b = packet[3] | packet[2] << 8 | packet[1] << 16 | unsigned(packet[0]) << 24;
        auto six = [](unsigned f) { return f == 10 || f == 24 || f == 28 || f == 30; };
        etherType = a == 2 || b == 2 ? 0x0800 : six(a) || six(b) ? 0x86DD : 0;
        offset = 4;
        break;
    }
    case 12:
    case 101:
        etherType = firstNibble == 4 ? 0x0800 : firstNibble == 6 ? 0x86DD : 0;
        break;
    case 228: etherType = 0x0800; break;
    case 229: etherType = 0x86DD; break;
    default: return result;
    }
    for (int tags = 0; etherType == 0x8100 || etherType == 0x88A8; ++tags) {
        if (tags == 4 || captured < offset + 4)
            return result;
        etherType = be16(offset + 2);
        offset += 4;
    }
    if (etherType == 0x8847 || etherType == 0x8848) {
        for (int labels = 0;; ++labels) {
            if (labels == 8 || captured < offset + 4)
                return result;
            offset += 4;
            if (packet[offset - 2] & 1)
                break;
        }
        if (captured < offset + 1)
            return result;
        const unsigned version = packet[offset] >> 4;
        etherType = version == 4 ? 0x0800 : version == 6 ? 0x86DD : 0;
    }
    if (etherType == 0x0800) {
        if (captured < offset + 20 || packet[offset] >> 4 != 4)
            return result;
        const size_t headerLength = 4 * size_t(packet[offset] & 0x0F);
        if (headerLength < 20 || captured < offset + headerLength)
            return result;
        result.protocol = packet[offset + 9];
        result.offset = offset + headerLength;
        result.found = true;
        const size_t total = be16(offset + 2);
        result.end = total >= headerLength && offset + total <= captured ? offset + total : captured;
    } else if (etherType == 0x86DD) {
        if (captured < offset + 40 || packet[offset] >> 4 != 6)
            return result;
        const size_t payload = be16(offset + 4);
        result.end = payload != 0 && offset + 40 + payload <= captured ? offset + 40 + payload
                                                                       : captured;
        uint8_t next = packet[offset + 6];
        size_t at = offset + 40;
        while (next == 0 || next == 43 || next == 60) {
            if (result.end < at + 2 || result.end < at + (size_t(packet[at + 1]) + 1) * 8)
                return result;
            next = packet[at];
            at += (size_t(packet[at + 1]) + 1) * 8;
        }
        result.protocol = next;
        result.offset = at;
        result.found = true;
    }
    return result;
}

void run(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    static boost::asio::io_service service;
    static const int linkTypes[] = {0, 12, 101, 113, 228, 229, 276, 2};
    const int linkType = (data[0] & 1) ? 1 : linkTypes[(data[0] / 2) % 8];
    const size_t captured = size - 1;
    const size_t allocated = sizeof(Nerlin::PacketInfo) + captured;

    Nerlin::CommonBuffer buffer(allocated, false);
    Nerlin::PacketInfo* record = buffer.push(allocated);
    NERLIN_FUZZ_CHECK(record != nullptr, "a ring of exactly the record's size takes it");
    if (captured)
        std::memcpy(Nerlin::GetPacket(record), data + 1, captured);
    record->init(linkType, Nerlin::Time(1, 2), static_cast<uint32_t>(captured),
                 static_cast<uint32_t>(captured), allocated);

    const Nerlin::ERSPANProcessor processor(service, buffer, false);
    size_t offset = 12345;
    Nerlin::ProtocolType protocol = Nerlin::ProtocolType(0);
    size_t end = 12345;
    const bool found = processor.getProtocolOffset(record, offset, protocol, end);
    const Expected expected = expectedOffset(linkType, data + 1, captured);
    NERLIN_FUZZ_CHECK(found == expected.found, "found exactly the walkable IPv4 and IPv6 packets");
    size_t plainOffset = 12345;
    NERLIN_FUZZ_CHECK(processor.getProtocolOffset(record, plainOffset, protocol) == found &&
                          (!found || plainOffset == offset),
                      "both forms agree");
    if (found) {
        NERLIN_FUZZ_CHECK(offset == expected.offset, "offset behind the IP header");
        NERLIN_FUZZ_CHECK(offset <= captured, "offset inside the capture");
        NERLIN_FUZZ_CHECK(static_cast<uint8_t>(protocol) == expected.protocol,
                          "protocol of the IP header");
        NERLIN_FUZZ_CHECK(end == expected.end, "end of the IP packet");
        NERLIN_FUZZ_CHECK(end <= captured, "end inside the capture");
    }
    NERLIN_FUZZ_CHECK(std::memcmp(Nerlin::GetPacket(record), data + 1, captured) == 0,
                      "the record is only read");
    buffer.popSequence(allocated);
}
} // namespace NerlinFuzzProtocolOffset

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NerlinFuzzProtocolOffset::run(data, size);
    return 0;
}

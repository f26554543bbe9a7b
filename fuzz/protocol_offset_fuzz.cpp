// libFuzzer target: DecapsulatingProcessor::getProtocolOffset over arbitrary
// records, compared with a plain byte-by-byte reading of the same headers.
// Input layout: byte 0 chooses the link type (odd: Ethernet, even: half of
// it, so 12 and every other small value occur too); the rest is the packet.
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

/// The transport header's offset read straight from the bytes: one optional
/// 802.1Q tag, then IPv4 (IHL of at least 5 words) or IPv6; and the end of
/// the IP packet by its length field, if that is a length (at least the IPv4
/// header, not an IPv6 payload of 0) and ends inside the capture.
Expected expectedOffset(int linkType, const uint8_t* packet, size_t captured)
{
    Expected result;
    if (linkType != 1 || captured < 14)
        return result;
    size_t offset = 14;
    unsigned etherType = unsigned(packet[12]) << 8 | packet[13];
    if (etherType == 0x8100) {
        if (captured < 18)
            return result;
        etherType = unsigned(packet[16]) << 8 | packet[17];
        offset = 18;
    }
    if (etherType == 0x0800) {
        if (captured < offset + 20)
            return result;
        const size_t headerLength = 4 * size_t(packet[offset] & 0x0F);
        if (headerLength < 20 || captured < offset + headerLength)
            return result;
        result.protocol = packet[offset + 9];
        result.offset = offset + headerLength;
        result.found = true;
        const size_t total = size_t(packet[offset + 2]) << 8 | packet[offset + 3];
        result.end = total >= headerLength && offset + total <= captured ? offset + total : captured;
    } else if (etherType == 0x86DD) {
        if (captured < offset + 40)
            return result;
        result.protocol = packet[offset + 6];
        result.offset = offset + 40;
        result.found = true;
        const size_t payload = size_t(packet[offset + 4]) << 8 | packet[offset + 5];
        result.end = payload != 0 && offset + 40 + payload <= captured ? offset + 40 + payload
                                                                       : captured;
    }
    return result;
}

void run(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    static boost::asio::io_service service;
    const int linkType = (data[0] & 1) ? 1 : data[0] / 2;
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
    NERLIN_FUZZ_CHECK(found == expected.found, "found exactly the IPv4 and IPv6 packets");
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

/*
 * Cuts whole Ethernet / IP frames into fragments and rearranges the resulting lists. Functions
 * that take a frame first have locate parse it, and fragment offsets count from the end of the
 * headers that each fragment repeats. fragmentFrame chooses the offsets and buildFragment makes
 * the fragment at each; overlappingFragments adds one more to such a list. withIPv6Extensions can
 * be applied beforehand to lengthen the repeated headers.
 */
#include "fragment.hpp"

#include "checksum.hpp"
#include "ethernet-ip.hpp"

#include <algorithm>
#include <stdexcept>

namespace NerlinFrames
{
namespace
{
constexpr uint16_t IPV4_MORE_FRAGMENTS = 0x2000;
constexpr unsigned char IPV6_OPTION_PADN = 0x01;

unsigned read16(const FrameBytes& bytes, size_t at)
{
    return unsigned(bytes.at(at)) << 8 | bytes.at(at + 1);
}

/// Where the parts of an Ethernet / IP frame lie.
struct Datagram
{
    size_t ip = 0;           // offset of the IP header
    bool ipv6 = false;
    size_t unfragmentable = 0; // end of the headers every fragment repeats
    size_t nextHeaderAt = 0; // IPv6: the next-header byte in front of the payload
    size_t end = 0;          // end of the IP datagram
};

// The end comes from the IP length field, not from the frame size, so Ethernet padding is not
// taken for data: a 60-byte untagged frame with an IPv4 total length of 40 ends at 54. At most one
// 802.1Q tag is skipped, and any version other than 6 is read as IPv4.
Datagram locate(const FrameBytes& frame)
{
    Datagram d;
    d.ip = read16(frame, 12) == ETHERTYPE_DOT1Q ? ETHERNET_HEADER_LENGTH + DOT1Q_TAG_LENGTH
                                                : ETHERNET_HEADER_LENGTH;
    d.ipv6 = (frame.at(d.ip) >> 4) == 6;
    if (!d.ipv6) {
        d.unfragmentable = d.ip + 4 * (frame.at(d.ip) & 0x0F);
        d.end = d.ip + read16(frame, d.ip + 2);
    } else {
        d.end = d.ip + IPV6_HEADER_LENGTH + read16(frame, d.ip + 4);
        d.nextHeaderAt = d.ip + 6;
        size_t at = d.ip + IPV6_HEADER_LENGTH;
        for (;;) {
            const uint8_t next = frame.at(d.nextHeaderAt);
            if (next != IP_PROTOCOL_IPV6_HOP_BY_HOP && next != IP_PROTOCOL_IPV6_ROUTING &&
                next != IP_PROTOCOL_IPV6_DESTINATION_OPTIONS)
                break;
            // The first byte of an extension header names the header after it, so this position is
            // noted before `at` moves on. The length byte counts 8-byte units beyond the first: 0
            // means 8 bytes, 2 means 24.
            d.nextHeaderAt = at;
            at += (size_t(frame.at(at + 1)) + 1) * 8;
        }
        d.unfragmentable = at;
    }
    // Callers form iterators from these offsets, so the headers must end within the datagram and
    // the datagram within the frame.
    if (d.end > frame.size() || d.unfragmentable > d.end)
        throw std::invalid_argument("fragment: not an Ethernet / IP frame of sound lengths");
    return d;
}
} // namespace

FrameBytes withIPv6Extensions(const FrameBytes& frame, const std::vector<IPv6Extension>& extensions)
{
    Datagram d = locate(frame);
    if (!d.ipv6)
        throw std::invalid_argument("withIPv6Extensions: not an IPv6 frame");
    const size_t ipv6End = d.ip + IPV6_HEADER_LENGTH;
    FrameBytes out(frame.begin(), frame.begin() + long(ipv6End));
    uint8_t next = frame.at(d.ip + 6);
    size_t added = 0;
    // Offset of the next-header byte still to be settled. Each extension writes its type there,
    // then its own first byte becomes the open one.
    size_t previous = d.ip + 6;
    for (const IPv6Extension& extension : extensions) {
        if (extension.length < 8 || extension.length % 8 != 0)
            throw std::invalid_argument("withIPv6Extensions: a length of 8-byte units");
        out[previous] = extension.type;
        previous = out.size();
        FrameWriter writer(out);
        writer.put8(0); // next header, set by the following one
        // A length of 16 gives 1 here and 12 in the PadN option: two header bytes, two option
        // bytes and 12 zeros.
        writer.put8(static_cast<unsigned>(extension.length / 8 - 1));
        writer.put8(IPV6_OPTION_PADN);
        writer.put8(static_cast<unsigned>(extension.length - 4));
        writer.fill(extension.length - 4, 0);
        added += extension.length;
    }
    // The original type closes the chain; without extensions this restores the same byte.
    out[previous] = next;
    out.insert(out.end(), frame.begin() + long(ipv6End), frame.end());
    FrameWriter(out).patch16(d.ip + 4, static_cast<unsigned>(read16(frame, d.ip + 4) + added));
    return out;
}

// `offset` must be a multiple of 8, the unit of the fragment offset in both IP versions.
// `identification` is used for IPv6 only; an IPv4 fragment keeps the one in the copied header.
FrameBytes buildFragment(const FrameBytes& frame, size_t offset, size_t length, bool more,
                         uint32_t identification)
{
    const Datagram d = locate(frame);
    const size_t data = d.unfragmentable;
    // Limits the fragment to the data left: of 100 bytes, offset 96 and length 24 take 4. The
    // inner min keeps the unsigned subtraction from wrapping.
    const size_t take = std::min(length, d.end - std::min(d.end, data + offset));
    FrameBytes out(frame.begin(), frame.begin() + long(data));
    FrameWriter writer(out);
    if (!d.ipv6) {
        const size_t headerLength = data - d.ip;
        writer.patch16(d.ip + 2, static_cast<unsigned>(headerLength + take));
        // Offset 1480 with more to follow gives 0x20B9. Writing the whole word also clears the
        // don't-fragment bit that buildIPFrame sets.
        writer.patch16(d.ip + 6, (more ? IPV4_MORE_FRAGMENTS : 0) | static_cast<unsigned>(offset / 8));
        // The copied checksum must be zeroed before the new sum is taken, and the length and
        // offset patched by then.
        writer.patch16(d.ip + 10, 0);
        writer.patch16(d.ip + 10, internetChecksum(out.data() + d.ip, headerLength));
    } else {
        const uint8_t next = frame.at(d.nextHeaderAt);
        // The last repeated header now announces the fragment header, which carries the replaced
        // type onward.
        out[d.nextHeaderAt] = IP_PROTOCOL_IPV6_FRAGMENT;
        writer.put8(next);
        writer.put8(0);
        // The offset field sits above three low bits, so a byte offset divisible by 8 is already
        // in place: 1480 with more to follow gives 0x05C9.
        writer.put16(static_cast<unsigned>(offset) | (more ? 1u : 0u));
        writer.put32(identification);
        // Counts extension headers, fragment header and data, but not the fixed 40 bytes.
        writer.patch16(d.ip + 4, static_cast<unsigned>(data - d.ip - IPV6_HEADER_LENGTH +
                                                       IPV6_FRAGMENT_HEADER_LENGTH + take));
    }
    out.insert(out.end(), frame.begin() + long(data + offset),
               frame.begin() + long(data + offset + take));
    // The padding lies beyond the IP length, so it is not part of the fragment's data.
    if (out.size() < ETHERNET_MINIMUM_LENGTH)
        out.resize(ETHERNET_MINIMUM_LENGTH, 0);
    return out;
}

std::vector<FrameBytes> fragmentFrame(const FrameBytes& frame, size_t mtu, uint32_t identification)
{
    const Datagram d = locate(frame);
    // The MTU bounds the IP datagram without its Ethernet header. A frame that fits comes back
    // unchanged, with no fragment header.
    if (d.end - d.ip <= mtu)
        return {frame};
    const size_t repeated = d.unfragmentable - d.ip + (d.ipv6 ? IPV6_FRAGMENT_HEADER_LENGTH : 0);
    if (mtu < repeated + 8)
        throw std::invalid_argument("fragmentFrame: no room for data under this MTU");
    // Rounded down to whole 8-byte units: an MTU of 1500 leaves 1480 for plain IPv4, and for plain
    // IPv6 1452, cut to 1448.
    const size_t step = (mtu - repeated) & ~size_t(7);
    const size_t total = d.end - d.unfragmentable;
    std::vector<FrameBytes> fragments;
    // 4000 bytes in steps of 1480 start at 0, 1480 and 2960; buildFragment shortens the last to
    // 1040, and its more flag is clear.
    for (size_t offset = 0; offset < total; offset += step)
        fragments.push_back(
            buildFragment(frame, offset, step, offset + step < total, identification));
    return fragments;
}

std::vector<FrameBytes> reversedFragments(std::vector<FrameBytes> fragments)
{
    std::reverse(fragments.begin(), fragments.end());
    return fragments;
}

std::vector<FrameBytes> withoutFragment(std::vector<FrameBytes> fragments, size_t index)
{
    // The index must name an existing fragment, as erase needs an element to remove.
    fragments.erase(fragments.begin() + long(index));
    return fragments;
}

std::vector<FrameBytes> overlappingFragments(const FrameBytes& frame, size_t mtu, size_t index,
                                             uint32_t identification)
{
    std::vector<FrameBytes> fragments = fragmentFrame(frame, mtu, identification);
    // A frame that fits the MTU yields a single entry, so every index is refused for it.
    if (index == 0 || index >= fragments.size())
        throw std::invalid_argument("overlappingFragments: no fragment in front of this one");
    const Datagram d = locate(frame);
    const size_t repeated = d.unfragmentable - d.ip + (d.ipv6 ? IPV6_FRAGMENT_HEADER_LENGTH : 0);
    // Must stay the same calculation as in fragmentFrame, or the offsets would miss its
    // boundaries. An MTU that is too small has already thrown there.
    const size_t step = (mtu - repeated) & ~size_t(7);
    const size_t total = d.end - d.unfragmentable;
    // Starts 8 bytes early and ends where fragment `index` does: with a step of 1480 and index 1
    // it covers 1472 up to 2960 if the data reaches that far. It goes in front of the regular
    // fragment, which stays in the list.
    const size_t offset = index * step - 8;
    const bool more = (index + 1) * step < total;
    fragments.insert(fragments.begin() + long(index),
                     buildFragment(frame, offset, step + 8, more, identification));
    return fragments;
}
} // namespace NerlinFrames

/*
 * Rebuilds an Ethernet frame under other outer headers by working from the inside out. restack
 * copies what lies behind the 14-byte Ethernet header, splices IPv6 extension headers into that
 * copy, collects tags and labels in a second buffer, and finally writes the link header in front
 * of both. The caller's frame is left untouched. Link types and extension types not handled here
 * end in std::invalid_argument.
 */
#include "outer-stack.hpp"

#include "ethernet-ip.hpp"

#include <stdexcept>
#include <utility>

namespace NerlinFrames
{
namespace
{
constexpr size_t SLL_LENGTH = 16;
constexpr size_t SLL2_LENGTH = 20;
constexpr size_t NULL_LENGTH = 4;
constexpr uint16_t SLL_PACKET_OTHERHOST = 3;

// Big-endian read; at() throws std::out_of_range when either byte is missing.
unsigned load16(const FrameBytes& bytes, size_t at)
{
    return unsigned(bytes.at(at)) << 8 | bytes.at(at + 1);
}

FrameBytes extension(uint8_t type, uint8_t next)
{
    FrameBytes bytes;
    FrameWriter out(bytes);
    switch (type) {
    case IPV6_HOP_BY_HOP:
        out.put8(next);
        out.put8(0);
        out.put8(1); // PadN of 4
        out.put8(4);
        out.fill(4, 0);
        break;
    case IPV6_ROUTING:
        out.put8(next);
        out.put8(0);
        out.put8(0); // type 0
        out.put8(0); // segments left
        out.fill(4, 0);
        break;
    case IPV6_DESTINATION_OPTIONS:
        out.put8(next);
        // Counts 8-byte units beyond the first 8, so 1 means 16 bytes: 2 here, 2 of PadN type and
        // length, 12 of padding. The three numbers must change together.
        out.put8(1);
        out.put8(1); // PadN of 12
        out.put8(12);
        out.fill(12, 0);
        break;
    case IPV6_FRAGMENT:
        out.put8(next);
        out.put8(0);
        out.put16(0x0001); // offset 0, more fragments
        out.put32(0x12345678);
        break;
    default: throw std::invalid_argument("restack: no such IPv6 extension header");
    }
    return bytes;
}
} // namespace

OuterStack stackOf(int linkType, std::vector<uint16_t> tags, size_t labels,
                   std::vector<uint8_t> extensions)
{
    OuterStack stack;
    stack.linkType = linkType;
    stack.tags = std::move(tags);
    stack.mplsLabels = labels;
    stack.ipv6Extensions = std::move(extensions);
    return stack;
}

size_t linkHeaderLength(int linkType)
{
    switch (linkType) {
    case LINKTYPE_ETHERNET: return ETHERNET_HEADER_LENGTH;
    case LINKTYPE_LINUX_SLL: return SLL_LENGTH;
    case LINKTYPE_LINUX_SLL2: return SLL2_LENGTH;
    case LINKTYPE_NULL: return NULL_LENGTH;
    case LINKTYPE_RAW:
    // DLT_RAW as Linux numbers it, against 101 in files.
    case 12:
    case LINKTYPE_IPV4:
    case LINKTYPE_IPV6: return 0;
    default: throw std::invalid_argument("restack: no such link type");
    }
}

size_t ipv6ExtensionLength(uint8_t type)
{
    // Measures a header built for the purpose, so the result cannot drift from what restack
    // inserts; IPV6_NO_NEXT throws.
    return extension(type, 0).size();
}

FrameBytes restack(const FrameBytes& frame, const OuterStack& stack)
{
    if (frame.size() < ETHERNET_HEADER_LENGTH)
        throw std::invalid_argument("restack: not an Ethernet frame");
    const unsigned etherType = load16(frame, 12);
    FrameBytes network(frame.begin() + ETHERNET_HEADER_LENGTH, frame.end());
    const bool ipv6 = etherType == ETHERTYPE_IPV6;
    if (!stack.ipv6Extensions.empty()) {
        if (!ipv6)
            throw std::invalid_argument("restack: extension headers need IPv6");
        FrameBytes chain;
        unsigned next = network.at(6);
        // Runs back to front because each header must name the one behind it. With extensions {0,
        // 60} before UDP (17), header 60 gets next 17, header 0 gets next 60, and the fixed header
        // ends up with 0.
        for (size_t i = stack.ipv6Extensions.size(); i-- > 0;) {
            FrameBytes header = extension(stack.ipv6Extensions[i], static_cast<uint8_t>(next));
            header.insert(header.end(), chain.begin(), chain.end());
            chain.swap(header);
            next = stack.ipv6Extensions[i];
        }
        network.at(6) = static_cast<unsigned char>(next);
        // The IPv6 payload length counts everything behind the fixed 40 bytes, extension headers
        // included: 100 with one 8-byte header becomes 108.
        const unsigned payload = load16(network, 4) + static_cast<unsigned>(chain.size());
        network.at(4) = static_cast<unsigned char>(payload >> 8);
        network.at(5) = static_cast<unsigned char>(payload & 0xFF);
        network.insert(network.begin() + IPV6_HEADER_LENGTH, chain.begin(), chain.end());
    }

    // Tags and labels, each behind the EtherType that announces it.
    FrameBytes middle;
    FrameWriter between(middle);
    // The type the link header announces: the outermost tag if there is one, else MPLS, else IP.
    unsigned first = stack.mplsLabels ? ETHERTYPE_MPLS : etherType;
    if (!stack.tags.empty())
        first = stack.tags.front();
    for (size_t i = 0; i < stack.tags.size(); ++i) {
        // Priority in the top three bits, VLAN in the low twelve: tag 1 gives 0x2065. Its own
        // identifier was already written by the layer before it.
        between.put16(static_cast<unsigned>((i % 8) << 13 | (100 + i)));
        between.put16(i + 1 < stack.tags.size() ? stack.tags[i + 1]
                                                : stack.mplsLabels ? ETHERTYPE_MPLS : etherType);
    }
    for (size_t i = 0; i < stack.mplsLabels; ++i) {
        const uint32_t label = static_cast<uint32_t>(1000 + i);
        const bool bottom = i + 1 == stack.mplsLabels;
        // Label 1000 as the only one gives 0x3E8140.
        between.put32(label << 12 | (bottom ? 0x100u : 0u) | 64u);
    }

    FrameBytes out;
    FrameWriter w(out);
    switch (stack.linkType) {
    case LINKTYPE_ETHERNET:
        out.insert(out.end(), frame.begin(), frame.begin() + 12);
        w.put16(first);
        break;
    case LINKTYPE_LINUX_SLL:
        w.put16(SLL_PACKET_OTHERHOST);
        w.put16(stack.hardwareType);
        w.put16(6);
        // The source address fills 6 of the 8 address bytes; the two zeros pad the rest.
        out.insert(out.end(), frame.begin() + 6, frame.begin() + 12);
        w.fill(2, 0);
        w.put16(first);
        break;
    case LINKTYPE_LINUX_SLL2:
        w.put16(first);
        w.put16(0);
        w.put32(3); // interface index
        w.put16(stack.hardwareType);
        w.put8(SLL_PACKET_OTHERHOST);
        w.put8(6);
        out.insert(out.end(), frame.begin() + 6, frame.begin() + 12);
        w.fill(2, 0);
        break;
    case LINKTYPE_NULL: {
        const uint32_t family = stack.nullFamily ? stack.nullFamily : ipv6 ? 24u : 2u;
        // Shifting out the low byte first gives little-endian order on any host.
        for (int i = 0; i < 4; ++i)
            w.put8((family >> (8 * i)) & 0xFF);
        break;
    }
    default:
        // Types with a header have their own case above, so for known types only tags or labels
        // throw here; an unknown type throws inside linkHeaderLength.
        if (linkHeaderLength(stack.linkType) != 0 || !middle.empty())
            throw std::invalid_argument("restack: raw IP takes no tags or labels");
        break;
    }
    w.put(middle);
    w.put(network);
    return out;
}
} // namespace NerlinFrames

#ifndef NERLIN_FRAMES_OUTER_STACK_HPP
#define NERLIN_FRAMES_OUTER_STACK_HPP

// The outer shapes of captures beside plain Ethernet: another link layer
// (Linux cooked SLL and SLL2, raw IP, BSD loopback), a stack of 802.1Q and
// 802.1ad tags, MPLS labels and IPv6 extension headers, built around a frame
// of the other builders (an untagged Ethernet frame with IPv4 or IPv6).

#include "frame-bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace NerlinFrames
{
constexpr int LINKTYPE_NULL = 0;
constexpr int LINKTYPE_ETHERNET = 1;
constexpr int LINKTYPE_RAW = 101;
constexpr int LINKTYPE_LINUX_SLL = 113;
constexpr int LINKTYPE_IPV4 = 228;
constexpr int LINKTYPE_IPV6 = 229;
constexpr int LINKTYPE_LINUX_SLL2 = 276;

constexpr uint16_t ETHERTYPE_DOT1AD = 0x88A8;
constexpr uint16_t ETHERTYPE_MPLS = 0x8847;
constexpr uint8_t IPV6_HOP_BY_HOP = 0;
constexpr uint8_t IPV6_ROUTING = 43;
constexpr uint8_t IPV6_FRAGMENT = 44;
constexpr uint8_t IPV6_NO_NEXT = 59;
constexpr uint8_t IPV6_DESTINATION_OPTIONS = 60;

struct OuterStack
{
    int linkType = LINKTYPE_ETHERNET;
    /// Tag protocol identifiers, outermost first; tag i carries VLAN
    /// 100 + i and priority i % 8.
    std::vector<uint16_t> tags;
    /// MPLS labels (label 1000 + i, TTL 64), the last one bottom of stack.
    size_t mplsLabels = 0;
    /// IPv6 extension headers behind the fixed header, in order: hop-by-hop
    /// and routing (type 0, no segments) take 8 bytes, destination options
    /// 16 (PadN); a fragment header 8 (offset 0, more fragments).
    std::vector<uint8_t> ipv6Extensions;
    /// The cooked header's hardware type (1: Ethernet, 6-byte address).
    uint16_t hardwareType = 1;
    /// The loopback header's family, written in little-endian order (a
    /// capture of an x86 BSD host); 0 chooses by the IP version (2 or 24).
    uint32_t nullFamily = 0;
};

/// An OuterStack of these fields, the others as they start.
OuterStack stackOf(int linkType, std::vector<uint16_t> tags = {}, size_t labels = 0,
                   std::vector<uint8_t> extensions = {});

/// The length of the link-layer header of `linkType` (0 for raw IP).
size_t linkHeaderLength(int linkType);
/// The length of an IPv6 extension header as `restack` writes it.
size_t ipv6ExtensionLength(uint8_t type);

/// `frame` (untagged Ethernet, then IPv4 or IPv6) with the extension headers
/// inserted behind the IPv6 header (the payload length and next-header chain
/// kept right), the tags and labels behind the Ethernet addresses, and the
/// Ethernet header replaced by the link type's (a cooked header gets the
/// frame's source address and EtherType: the first tag's, MPLS or the IP
/// version's).
FrameBytes restack(const FrameBytes& frame, const OuterStack& stack);
} // namespace NerlinFrames

#endif

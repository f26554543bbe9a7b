#ifndef NERLIN_FRAMES_GENEVE_HPP
#define NERLIN_FRAMES_GENEVE_HPP

// Geneve (RFC 8926): Ethernet [+ 802.1Q] / IPv4 or IPv6 / UDP / the 8-byte
// Geneve base header / its options / an Ethernet frame (protocol type
// 0x6558) or an IP packet (0x0800, 0x86DD).

#include "ethernet-ip.hpp"
#include "frame-bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace NerlinFrames
{
constexpr size_t GENEVE_BASE_LENGTH = 8;
constexpr size_t GENEVE_OPTION_HEADER_LENGTH = 4;
constexpr uint16_t GENEVE_PORT = 6081;
constexpr uint16_t GENEVE_PROTOCOL_ETHERNET = 0x6558;
/// The option type's critical bit.
constexpr uint8_t GENEVE_OPTION_CRITICAL = 0x80;

/// One option: class, type, the 3 reserved flag bits and the data, whose
/// length (a multiple of 4, at most 124) the length field gives in words.
struct GeneveOption
{
    uint16_t optionClass = 0x0103; // an experimental class
    uint8_t type = 0x01;
    uint8_t flags = 0;             // 3 bits
    FrameBytes data{0xDE, 0xC0, 0xAD, 0xE5};
};

struct GeneveLayout
{
    OuterLayout outer;
    uint16_t sourcePort = 51234;        // a flow hash, as senders choose it
    uint16_t destinationPort = GENEVE_PORT;
    uint8_t version = 0;                // 2 bits
    bool oam = false;                   // O: a control message
    bool critical = false;              // C: a critical option is present
    uint8_t reservedFlags = 0;          // the 6 bits behind O and C
    uint16_t protocol = GENEVE_PROTOCOL_ETHERNET;
    uint32_t vni = 0x00123456;          // virtual network identifier (24 bits)
    uint8_t reserved = 0;               // the byte behind the VNI
    std::vector<GeneveOption> options;
    /// The option length field in 4-byte words; negative: that of `options`.
    int optionLength = -1;
};

/// Bytes of the options of `layout` as written (headers and data).
size_t geneveOptionsLength(const GeneveLayout& layout);
/// Offset of the payload in a frame built by buildGeneve: behind the options
/// the option length field names.
size_t geneveInnerOffset(const GeneveLayout& layout);
/// The base header and options of `layout` followed by `inner`: a UDP payload.
FrameBytes buildGenevePayload(const GeneveLayout& layout, const FrameBytes& inner);
/// Outer frame with a UDP datagram whose payload is buildGenevePayload.
FrameBytes buildGeneve(const GeneveLayout& layout, const FrameBytes& inner);
} // namespace NerlinFrames

#endif

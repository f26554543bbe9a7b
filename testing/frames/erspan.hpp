#ifndef NERLIN_FRAMES_ERSPAN_HPP
#define NERLIN_FRAMES_ERSPAN_HPP

// ERSPAN type II: Ethernet [+ 802.1Q] / IPv4 or IPv6 / GRE / the 8-byte
// ERSPAN II header / the mirrored frame; type I: the same GRE without a
// sequence number and without the ERSPAN header; type III: GRE of its own
// protocol type / the 12-byte ERSPAN III header [/ the 8-byte platform
// subheader] / the mirrored frame or IP packet.

#include "ethernet-ip.hpp"
#include "frame-bytes.hpp"
#include "gre.hpp"

#include <cstddef>
#include <cstdint>

namespace NerlinFrames
{
constexpr size_t ERSPAN_II_HEADER_LENGTH = 8;
constexpr size_t ERSPAN_III_HEADER_LENGTH = 12;
constexpr size_t ERSPAN_III_SUBHEADER_LENGTH = 8;
/// ERSPAN III frame types: an Ethernet frame, an IP packet without link layer.
constexpr uint8_t ERSPAN_FRAME_TYPE_ETHERNET = 0;
constexpr uint8_t ERSPAN_FRAME_TYPE_IP = 2;

struct ERSPANLayout
{
    OuterLayout outer;
    uint16_t greFlags = GRE_SEQUENCE_PRESENT;      // GRE flags word as on the wire
    uint16_t greProtocol = GRE_PROTOCOL_ERSPAN_II; // GRE protocol type
    uint32_t sequence = 0x01020304;                // GRE sequence number, if present
    uint32_t key = 0x0A0B0C0D;                     // GRE key, if present
    uint16_t vlan = 100;        // ERSPAN VLAN (12 bits)
    uint8_t cos = 5;            // ERSPAN class of service (3 bits)
    uint8_t encapsulation = 0;  // ERSPAN encapsulation field: 0 untagged ... 3 tag kept
    bool truncated = false;     // ERSPAN T bit
    uint16_t session = 7;       // ERSPAN session identifier (10 bits)
    uint32_t index = 0xABCDE;   // ERSPAN port index (20 bits; the 12 bits above it are 0)
};

/// The GRE part of `layout`.
GRELayout greOf(const ERSPANLayout& layout);
/// Offset of the mirrored frame in a frame built by buildERSPAN.
size_t erspanInnerOffset(const ERSPANLayout& layout);
/// The ERSPAN II header followed by `inner`: the GRE payload.
FrameBytes buildERSPANPayload(const ERSPANLayout& layout, const FrameBytes& inner);
/// Outer frame carrying `inner` as the mirrored frame.
FrameBytes buildERSPAN(const ERSPANLayout& layout, const FrameBytes& inner);

/// ERSPAN type I: GRE of protocol type 0x88BE without the sequence bit.
struct ERSPAN1Layout
{
    OuterLayout outer;
    uint16_t greFlags = 0;     // GRE flags word: checksum and key only, or it is type II
    uint32_t key = 0x0A0B0C0D; // GRE key, if present
};

/// Offset of the mirrored frame in a frame built by buildERSPAN1.
size_t erspan1InnerOffset(const ERSPAN1Layout& layout);
/// Outer frame carrying `inner` right behind the GRE header.
FrameBytes buildERSPAN1(const ERSPAN1Layout& layout, const FrameBytes& inner);

/// ERSPAN type III. The defaults set bits beside every field that a reader
/// takes (hardware ID, granularity, the security group tag), to catch one
/// that reads a neighbour.
struct ERSPAN3Layout
{
    OuterLayout outer;
    uint16_t greFlags = GRE_SEQUENCE_PRESENT;       // GRE flags word as on the wire
    uint16_t greProtocol = GRE_PROTOCOL_ERSPAN_III; // GRE protocol type
    uint32_t sequence = 0x01020304;                 // GRE sequence number, if present
    uint32_t key = 0x0A0B0C0D;                      // GRE key, if present
    uint8_t version = 2;          // ERSPAN version (4 bits): 2 is type III
    uint16_t vlan = 100;          // VLAN (12 bits)
    uint8_t cos = 5;              // class of service (3 bits)
    uint8_t bso = 0;              // bad/short/oversized (2 bits)
    bool truncated = false;       // T bit
    uint16_t session = 7;         // session identifier (10 bits)
    uint32_t timestamp = 0xC0FFEE01;
    uint16_t sgt = 0xFFFF;        // security group tag
    bool ethernetPDU = true;      // P bit
    uint8_t frameType = ERSPAN_FRAME_TYPE_ETHERNET; // FT (5 bits)
    uint8_t hardwareID = 0x3F;    // hardware ID (6 bits)
    bool egress = true;           // D bit
    uint8_t granularity = 3;      // timestamp granularity (2 bits)
    bool subheader = false;       // O bit, and the platform subheader behind the header
    uint8_t platformID = 3;       // subheader: platform ID (6 bits)
    uint32_t platformWord = 0x00ABCDEF; // subheader: the 26 bits after the platform ID
    uint32_t platformTimestamp = 0x5A5A0001; // subheader: its second word
};

/// Offset of the mirrored frame or packet in a frame built by buildERSPAN3.
size_t erspan3InnerOffset(const ERSPAN3Layout& layout);
/// The ERSPAN III header [and subheader] followed by `inner`: the GRE payload.
FrameBytes buildERSPAN3Payload(const ERSPAN3Layout& layout, const FrameBytes& inner);
/// Outer frame carrying `inner` (an Ethernet frame or, with frame type 2, an
/// IP packet) as the mirrored traffic.
FrameBytes buildERSPAN3(const ERSPAN3Layout& layout, const FrameBytes& inner);
} // namespace NerlinFrames

#endif

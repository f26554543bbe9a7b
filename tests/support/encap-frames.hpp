#ifndef NERLIN_TEST_ENCAP_FRAMES_HPP
#define NERLIN_TEST_ENCAP_FRAMES_HPP

// Builders of remote-mirroring encapsulations, written byte by byte (not
// through the library's overlays, so that tests check the overlays too):
// outer Ethernet [+ 802.1Q] / IPv4 (any IHL) or IPv6 / GRE / ERSPAN II /
// mirrored frame, outer Ethernet [+ 802.1Q] / IP / UDP / HP ERM / mirrored
// frame, and the raw HP ERM payload a switch sends to its destination host.
// IPv4 header, UDP and GRE checksums are correct, so a dissector accepts
// the frames.

#include <nerlin/common-buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace NerlinTest
{
using Bytes = std::vector<unsigned char>;

/// The headers in front of the encapsulation.
struct OuterLayout
{
    bool dot1q = false;       // one 802.1Q tag on the outer frame
    uint16_t outerVLAN = 42;  // its VLAN identifier (priority 0)
    bool ipv6 = false;        // IPv6 instead of IPv4
    unsigned ihl = 5;         // IPv4 header length in 32-bit words; options are NOPs
    std::array<unsigned char, 6> dstMAC{{0x00, 0x1B, 0x21, 0x0A, 0x4F, 0x5C}};
    std::array<unsigned char, 6> srcMAC{{0x00, 0x1B, 0x21, 0x0A, 0x4F, 0x5D}};
    std::array<unsigned char, 4> srcIPv4{{192, 0, 2, 1}};
    std::array<unsigned char, 4> dstIPv4{{192, 0, 2, 2}};
    std::array<unsigned char, 16> srcIPv6{
        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}; // 2001:db8::1
    std::array<unsigned char, 16> dstIPv6{
        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}; // 2001:db8::2
};

/// Bytes of the outer Ethernet and IP headers: where the transport header
/// starts.
size_t outerLength(const OuterLayout& outer);

struct ERSPANLayout
{
    OuterLayout outer;
    uint16_t greFlags = 0x1000;     // GRE flags word as on the wire (0x1000: sequence only)
    uint16_t greProtocol = 0x88BE;  // GRE protocol type
    uint16_t vlan = 100;            // ERSPAN VLAN (12 bits)
    uint8_t cos = 5;                // ERSPAN class of service (3 bits)
    uint16_t session = 7;           // ERSPAN session identifier (10 bits)
    uint8_t encapsulation = 0;      // ERSPAN encapsulation field: 0 untagged ... 3 tag kept
    uint32_t sequence = 0x01020304; // GRE sequence number, if present
    uint32_t key = 0x0A0B0C0D;      // GRE key, if present
};

/// GRE header length for a flags word: 4 plus 4 per checksum, key and
/// sequence bit.
size_t greLength(uint16_t greFlags);
/// Offset of the mirrored frame in a frame built by buildERSPAN.
size_t erspanInnerOffset(const ERSPANLayout& layout);
/// Outer frame carrying `inner` as the mirrored frame.
Bytes buildERSPAN(const ERSPANLayout& layout, const Bytes& inner);

struct HPERMLayout
{
    OuterLayout outer;
    uint16_t sourcePort = 50000;
    uint16_t destinationPort = 7932;
    uint16_t vlan = 100;      // HP ERM VLAN (12 bits)
    uint8_t priorityCode = 3; // HP ERM priority code (3 bits)
};

/// The 12-byte HP ERM header followed by `inner`: a UDP payload. The bits
/// that are not interpreted are set, to catch a reader that takes them in.
Bytes buildHPERMPayload(uint16_t vlan, uint8_t priorityCode, const Bytes& inner);
/// Offset of the mirrored frame in a frame built by buildHPERM.
size_t hpermInnerOffset(const HPERMLayout& layout);
/// Outer frame with a UDP datagram whose payload is buildHPERMPayload.
Bytes buildHPERM(const HPERMLayout& layout, const Bytes& inner);

/// Overwrites the outer IP packet's length field (IPv4 total length, IPv6
/// payload length) of a frame built with `outer`; checksums are left alone.
void setIPLength(Bytes& frame, const OuterLayout& outer, uint16_t length);

/// `frame` with an 802.1Q tag (priority, canonical bit 0, vlan) inserted
/// after its two MAC addresses: what a processor makes of it.
Bytes insertTag(const Bytes& frame, uint8_t priority, uint16_t vlan);

/// Pushes a record holding `bytes` (original length `originalLength`, or
/// the size of `bytes` when 0); null when the buffer has no room.
Nerlin::PacketInfo* pushRecord(Nerlin::CommonBuffer& buffer, const Bytes& bytes, int linkType = 1,
                               uint32_t originalLength = 0);
/// The captured bytes of a record.
Bytes packetBytes(const Nerlin::PacketInfo* record);
/// The whole record: header and every allocated byte, for unchanged checks.
Bytes recordImage(const Nerlin::PacketInfo* record);
} // namespace NerlinTest

#endif

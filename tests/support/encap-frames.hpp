#ifndef NERLIN_TEST_ENCAP_FRAMES_HPP
#define NERLIN_TEST_ENCAP_FRAMES_HPP

// Remote-mirroring encapsulations for the tests: the builders of the frame
// library (testing/frames: outer Ethernet [+ 802.1Q] / IPv4 (any IHL) or
// IPv6 / GRE / ERSPAN II, or UDP / HP ERM, and the raw HP ERM payload), which
// write the bytes without the library's overlays so that tests check the
// overlays too, and the helpers that put frames into ring records and read
// them back.

#include <frames/all.hpp>

#include <nerlin/common-buffer.hpp>
#include <nerlin/link-types.hpp>

#include <cstdint>

namespace NerlinTest
{
using namespace NerlinFrames;

/// Pushes a record holding `bytes` (original length `originalLength`, or
/// the size of `bytes` when 0); null when the buffer has no room.
Nerlin::PacketInfo* pushRecord(Nerlin::CommonBuffer& buffer, const FrameBytes& bytes,
                               int linkType = Nerlin::LinkTypeEthernet,
                               uint32_t originalLength = 0);
/// The captured bytes of a record.
FrameBytes packetBytes(const Nerlin::PacketInfo* record);
/// The whole record: header and every allocated byte, for unchanged checks.
FrameBytes recordImage(const Nerlin::PacketInfo* record);

/// Outer Ethernet [+ 802.1Q] / IPv4 of header length `ihl` words.
OuterLayout outerIPv4(unsigned ihl = 5, bool dot1q = false);
/// Outer Ethernet [+ 802.1Q] / IPv6.
OuterLayout outerIPv6(bool dot1q = false);
/// The IP packet of a built frame: everything behind its Ethernet header.
FrameBytes ipPacketOf(const FrameBytes& frame);
/// An IPv4 / UDP packet of `length` (at least 28) bytes, its ports and
/// bytes chosen by `seed`.
FrameBytes ipv4Packet(unsigned seed, size_t length);
} // namespace NerlinTest

#endif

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
#include <vector>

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

/// ERSPAN II of `outer` with the GRE flags.
ERSPANLayout erspanLayout(OuterLayout outer, uint16_t greFlags = GRE_SEQUENCE_PRESENT);
/// ERSPAN I of `outer` with the GRE flags (no sequence number).
ERSPAN1Layout erspan1Layout(OuterLayout outer, uint16_t greFlags = 0x0000);
/// ERSPAN III of `outer`: the GRE flags, and the platform subheader or not.
ERSPAN3Layout erspan3Layout(OuterLayout outer, uint16_t greFlags = GRE_SEQUENCE_PRESENT,
                            bool subheader = false);

/// A UDP tunnel's layout (VXLAN, HP ERM): its ports and outer headers.
template <typename Layout>
Layout udpTunnel(uint16_t sourcePort, uint16_t destinationPort, bool ipv6 = false,
                 bool dot1q = false, unsigned ihl = 5)
{
    Layout layout;
    layout.sourcePort = sourcePort;
    layout.destinationPort = destinationPort;
    layout.outer.ipv6 = ipv6;
    layout.outer.dot1q = dot1q;
    layout.outer.ihl = ihl;
    return layout;
}

/// A Geneve option of `dataLength` data bytes 0xC0, 0xC1, ...
GeneveOption geneveOption(uint16_t optionClass, uint8_t type, size_t dataLength);
/// Geneve of `outer` with `options`.
GeneveLayout geneveLayout(const OuterLayout& outer, std::vector<GeneveOption> options = {},
                          uint16_t sourcePort = 50000, uint16_t destinationPort = 6081);
} // namespace NerlinTest

#endif

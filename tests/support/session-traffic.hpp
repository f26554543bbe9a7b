#ifndef NERLIN_TEST_SESSION_TRAFFIC_HPP
#define NERLIN_TEST_SESSION_TRAFFIC_HPP

// Mirrored traffic of several ERSPAN sessions with known sequence numbers,
// for the tests of the session counts: the frames of each session, their
// numbers with the gaps, the repeat and the swap of a damaged mirror path,
// and the sessions interleaved as one capture would see them.

#include "encap-frames.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NerlinTest
{
/// One ERSPAN session: its sender, its type, its identifier and the GRE
/// sequence numbers of its packets in the order they are captured.
struct SessionTraffic
{
    bool ipv6 = false;
    uint8_t sender = 1;  // last byte of the outer source address
    bool erspan3 = false;
    uint16_t session = 7;
    bool dot1q = false;  // an outer 802.1Q tag
    std::vector<uint32_t> sequence;

    /// The outer source address as the table writes it.
    std::string sourceText() const;
};

/// The numbers that a mirror path which loses 1, 5 and 100 packets, repeats
/// one and swaps two delivers, starting at `first`: counted, 106 lost, 1
/// reordered, 1 repeated.
std::vector<uint32_t> damagedSequence(uint32_t first);
constexpr uint64_t DAMAGED_LOST = 106;

/// The number of bytes of the mirrored frame in every frame built here.
constexpr size_t SESSION_FRAME_BYTES = 64;

/// The frame of `traffic` carrying number `sequence`; `index` numbers the
/// mirrored frame.
FrameBytes buildSessionFrame(const SessionTraffic& traffic, uint32_t sequence, size_t index);
/// The frames of every session, taken in turn one at a time while each has
/// any left: the order of each session's own numbers is kept.
std::vector<FrameBytes> interleaveSessions(const std::vector<SessionTraffic>& traffics);
} // namespace NerlinTest

#endif

#ifndef NERLIN_REASSEMBLY_COUNTS_HPP
#define NERLIN_REASSEMBLY_COUNTS_HPP

#include <cstddef>

namespace Nerlin
{
/// What the reassembly of outer IP fragments in a capture source did, in
/// datagrams.
struct ReassemblyCounts
{
    size_t reassembled = 0; // rebuilt from their fragments and handed on
    size_t timedOut = 0;    // incomplete when their time ran out, or when the capture ended
    size_t dropped = 0;     // overlapping, cut by the snapshot length, too long, or evicted
};
} // namespace Nerlin

#endif

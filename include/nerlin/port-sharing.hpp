#ifndef NERLIN_PORT_SHARING_HPP
#define NERLIN_PORT_SHARING_HPP

#include <cstddef>

namespace Nerlin
{
/// Which of `count` receivers that listen on the same ports a receiver is.
/// Each binds a UDP socket of its own to every port with SO_REUSEPORT: the
/// sockets of a port and family form one group, and the kernel hands each
/// sender's flow (its addresses and ports) always to the same socket of it,
/// so that a sender's datagrams keep their order within one receiver.
///
/// The first receiver (index 0) is built first, while none of the others
/// exists: it alone binds its sockets exclusively (a port that any other
/// socket holds, with SO_REUSEPORT or without, is refused as for a single
/// receiver) and then opens them to the others. It alone opens the raw
/// sockets (GRE), which would give each receiver every packet. A socket bound
/// later without SO_REUSEPORT is refused by the kernel as usual; one with it,
/// of the same user, joins the group.
///
/// The default is the one receiver of a port, which shares nothing.
struct PortSharing
{
    size_t index = 0;
    size_t count = 1;

    bool isShared() const { return count > 1; }
    /// The one that opens the raw sockets and refuses a port already held.
    bool isFirst() const { return index == 0; }
};
} // namespace Nerlin

#endif

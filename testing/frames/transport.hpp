#ifndef NERLIN_FRAMES_TRANSPORT_HPP
#define NERLIN_FRAMES_TRANSPORT_HPP

// UDP datagrams and TCP segments in Ethernet [+ 802.1Q] / IPv4 or IPv6, with
// their checksums over the pseudo header of the IP version.

#include "ethernet-ip.hpp"
#include "frame-bytes.hpp"

#include <cstddef>
#include <cstdint>

namespace NerlinFrames
{
constexpr size_t UDP_HEADER_LENGTH = 8;
constexpr size_t TCP_HEADER_LENGTH = 20; // without options

struct UDPLayout
{
    EthernetIPLayout ip;
    uint16_t sourcePort = 50000;
    uint16_t destinationPort = 9;
};

/// The UDP datagram (header and `payload`) alone, its checksum over the
/// pseudo header of `ip`: an IP payload.
FrameBytes buildUDPDatagram(const UDPLayout& layout, const FrameBytes& payload);
/// The frame: the headers of `layout.ip` and the datagram.
FrameBytes buildUDP(const UDPLayout& layout, const FrameBytes& payload);

constexpr uint8_t TCP_FLAG_PSH = 0x08;
constexpr uint8_t TCP_FLAG_ACK = 0x10;

struct TCPLayout
{
    EthernetIPLayout ip;
    uint16_t sourcePort = 50000;
    uint16_t destinationPort = 9;
    uint32_t sequence = 0;
    uint32_t acknowledgement = 0;
    uint8_t flags = TCP_FLAG_ACK;
    uint16_t window = 64240;
};

/// The frame: the headers of `layout.ip` and a TCP segment without options
/// carrying `payload`, its checksum right.
FrameBytes buildTCP(const TCPLayout& layout, const FrameBytes& payload);
} // namespace NerlinFrames

#endif

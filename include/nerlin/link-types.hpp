#ifndef NERLIN_LINK_TYPES_HPP
#define NERLIN_LINK_TYPES_HPP

namespace Nerlin
{
/// The link type a record carries is libpcap's data-link type (a DLT value,
/// as `pcap_datalink` gives it) of the bytes that follow its header.

/// DLT_EN10MB: an Ethernet frame.
constexpr int LinkTypeEthernet = 1;

/// libpcap's largest captured length of a record of most link types.
constexpr unsigned int MaximumSnaplen = 262144;

/// The largest captured length libpcap hands out for a record of
/// `linkType`, whatever a capture file's header claims for its snapshot
/// length: libpcap refuses a longer record as damaged. A few link types
/// carry larger packets (D-Bus messages, EBHSCR, USBPcap transfers).
constexpr unsigned int MaximumSnapshotLength(int linkType)
{
    switch (linkType) {
    case 231: return 128u * 1024 * 1024; // DLT_DBUS
    case 249: return 1024u * 1024;       // DLT_USBPCAP
    case 279: return 8u * 1024 * 1024;   // DLT_EBHSCR
    default: return MaximumSnaplen;
    }
}

/// DLT_RAW on Linux: an IPv4 or IPv6 packet without a link-layer header
/// (tun devices, files of link type 101). Capture files declare it as 101,
/// as libpcap itself writes it.
constexpr int LinkTypeRawIP = 12;

/// DLT_NULL: BSD loopback; a 4-byte address family in the byte order of
/// the capturing host, then the IP packet.
constexpr int LinkTypeNull = 0;

/// LINKTYPE_RAW, the value capture files declare for DLT_RAW; libpcap hands
/// it out as LinkTypeRawIP, a record may still carry it.
constexpr int LinkTypeRawIPFile = 101;

/// DLT_LINUX_SLL: Linux cooked capture (`-i any`), a 16-byte header.
constexpr int LinkTypeLinuxSLL = 113;

/// DLT_IPV4 and DLT_IPV6: an IP packet of that version only.
constexpr int LinkTypeIPv4 = 228;
constexpr int LinkTypeIPv6 = 229;

/// DLT_LINUX_SLL2: Linux cooked capture, version 2, a 20-byte header.
constexpr int LinkTypeLinuxSLL2 = 276;

/// The payload of a UDP datagram received by the HP ERM destination host:
/// the HP ERM header and the mirrored frame. The private values are
/// negative: libpcap gives every capture, a file whatever its header says
/// among them, a data-link type of zero or more, so no input can carry one.
/// It never leaves the pipeline (the HP ERM processor makes such records
/// Ethernet frames).
constexpr int LinkTypeHPERMRaw = -0x1000C;

/// A record that the filter stage behind the processors (FilterProcessor)
/// did not keep. A private value like LinkTypeHPERMRaw; the release helper
/// of DataSink releases such records without handing them to the sink's
/// writer, so no sink ever sees one, and counts them
/// (DataSink::getPacketsFilteredOut).
constexpr int LinkTypeFilteredOut = -0x1FFFF;
} // namespace Nerlin

#endif

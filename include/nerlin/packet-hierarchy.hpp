#ifndef NERLIN_PACKET_HIERARCHY_HPP
#define NERLIN_PACKET_HIERARCHY_HPP

// Views that walk from one header to the next. A view is an empty overlay
// laid at the first byte of its header: its address is the header's address.
// The views check nothing; the caller picks each step from the type fields
// and checks it against the captured length.

#include <nerlin/packet-headers.hpp>

#include <cstddef>

namespace Nerlin
{
namespace detail
{
/// Common part of the views: the header at the view's own address.
template <typename Header>
class HeaderView
{
public:
    Header* header() { return reinterpret_cast<Header*>(this); }
    const Header* header() const { return reinterpret_cast<const Header*>(this); }

protected:
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(this); }

    template <typename View>
    View* at(size_t offset)
    {
        return reinterpret_cast<View*>(bytes() + offset);
    }
    template <typename View>
    const View* at(size_t offset) const
    {
        return reinterpret_cast<const View*>(bytes() + offset);
    }
};
} // namespace detail

class UDP : public detail::HeaderView<UDPHeader>
{
public:
    unsigned char* nextHeader() { return bytes() + sizeof(UDPHeader); }
    const unsigned char* nextHeader() const { return bytes() + sizeof(UDPHeader); }
    size_t size() const { return sizeof(UDPHeader); }
};

class IPv4 : public detail::HeaderView<IPv4Header>
{
public:
    /// After the options: 4 x IHL bytes from the header's start.
    unsigned char* nextHeader() { return bytes() + 4 * size_t(header()->getIHL()); }
    const unsigned char* nextHeader() const { return bytes() + 4 * size_t(header()->getIHL()); }
    /// The fixed part only, whatever the IHL.
    size_t size() const { return sizeof(IPv4Header); }

    UDP* udp() { return reinterpret_cast<UDP*>(nextHeader()); }
    const UDP* udp() const { return reinterpret_cast<const UDP*>(nextHeader()); }
};

class IPv6 : public detail::HeaderView<IPv6Header>
{
public:
    unsigned char* nextHeader() { return bytes() + sizeof(IPv6Header); }
    const unsigned char* nextHeader() const { return bytes() + sizeof(IPv6Header); }
    size_t size() const { return sizeof(IPv6Header); }

    UDP* udp() { return at<UDP>(sizeof(IPv6Header)); }
    const UDP* udp() const { return at<UDP>(sizeof(IPv6Header)); }
};

class ARP : public detail::HeaderView<ARPHeader>
{
public:
    unsigned char* nextHeader() { return bytes() + sizeof(ARPHeader); }
    const unsigned char* nextHeader() const { return bytes() + sizeof(ARPHeader); }
    size_t size() const { return sizeof(ARPHeader); }

    ARPIPv4RequestFields* ipv4Request() { return at<ARPIPv4RequestFields>(sizeof(ARPHeader)); }
    const ARPIPv4RequestFields* ipv4Request() const
    {
        return at<ARPIPv4RequestFields>(sizeof(ARPHeader));
    }
    ARPIPv4ReplyFields* ipv4Reply() { return at<ARPIPv4ReplyFields>(sizeof(ARPHeader)); }
    const ARPIPv4ReplyFields* ipv4Reply() const
    {
        return at<ARPIPv4ReplyFields>(sizeof(ARPHeader));
    }
};

/// Ethernet II frame start (untagged) and the steps into its payload.
template <typename Header>
class LinkView : public detail::HeaderView<Header>
{
public:
    unsigned char* nextHeader() { return this->bytes() + sizeof(Header); }
    const unsigned char* nextHeader() const { return this->bytes() + sizeof(Header); }
    size_t size() const { return sizeof(Header); }

    IPv4* ipv4() { return this->template at<IPv4>(sizeof(Header)); }
    const IPv4* ipv4() const { return this->template at<IPv4>(sizeof(Header)); }
    IPv6* ipv6() { return this->template at<IPv6>(sizeof(Header)); }
    const IPv6* ipv6() const { return this->template at<IPv6>(sizeof(Header)); }
    ARP* arp() { return this->template at<ARP>(sizeof(Header)); }
    const ARP* arp() const { return this->template at<ARP>(sizeof(Header)); }
};

/// Untagged Ethernet frame: 14-byte header.
class Ethernet : public LinkView<MACHeader>
{
};

/// Ethernet frame with one 802.1Q tag: 18-byte header.
class IEEE802_1Q : public LinkView<MACHeader802_1Q>
{
};

/// The start of a frame, seen either way.
class PacketHierarchy
{
public:
    /// The view over a frame's first byte.
    static PacketHierarchy* at(unsigned char* frame)
    {
        return reinterpret_cast<PacketHierarchy*>(frame);
    }
    static const PacketHierarchy* at(const unsigned char* frame)
    {
        return reinterpret_cast<const PacketHierarchy*>(frame);
    }

    Ethernet* ethernet() { return reinterpret_cast<Ethernet*>(this); }
    const Ethernet* ethernet() const { return reinterpret_cast<const Ethernet*>(this); }
    IEEE802_1Q* dotQ() { return reinterpret_cast<IEEE802_1Q*>(this); }
    const IEEE802_1Q* dotQ() const { return reinterpret_cast<const IEEE802_1Q*>(this); }
};

static_assert(alignof(Ethernet) == 1 && alignof(IEEE802_1Q) == 1 && alignof(IPv4) == 1 &&
                  alignof(IPv6) == 1 && alignof(UDP) == 1 && alignof(ARP) == 1 &&
                  alignof(PacketHierarchy) == 1,
              "views may sit at any byte");
} // namespace Nerlin

#endif

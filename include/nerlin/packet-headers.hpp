#ifndef NERLIN_PACKET_HEADERS_HPP
#define NERLIN_PACKET_HEADERS_HPP

// Header overlays: packed structures laid at the first byte of a header
// inside a packet. Fields are in wire order; multi-byte numbers go through
// the network-byte-order wrappers, addresses are raw bytes. No overlay has
// an alignment requirement, so any byte of a packet may be cast to one.

#include <nerlin/byte-order.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace Nerlin
{
/// Ethernet II type / length field values.
enum class EtherType : uint16_t
{
    IPv4 = 0x0800,
    ARP = 0x0806,
    ERSPAN3 = 0x22EB, // the GRE protocol type of ERSPAN type III
    WakeOnLAN = 0x0842,
    TransparentEthernetBridging = 0x6558, // an Ethernet frame (GRE, Geneve)
    RARP = 0x8035,
    IEEE802_1Q = 0x8100,
    IPX = 0x8137,
    IPv6 = 0x86DD,
    EthernetFlowControl = 0x8808,
    MPLSUnicast = 0x8847,
    MPLSMulticast = 0x8848,
    PPPoEDiscovery = 0x8863,
    PPPoESession = 0x8864,
    EAPOL = 0x888E,
    IEEE802_1AD = 0x88A8,
    ERSPAN = 0x88BE, // also the GRE protocol type of ERSPAN type II
    LLDP = 0x88CC,
    MACsec = 0x88E5,
    PTP = 0x88F7,
    QinQ = 0x9100,
};

/// True for the EtherTypes that open an 802.1Q or 802.1ad tag: a frame with
/// one of them at byte 12 is tagged already.
constexpr bool IsVLANTagType(EtherType type)
{
    return type == EtherType::IEEE802_1Q || type == EtherType::IEEE802_1AD;
}

/// IP protocol numbers, also used as IPv6 next-header values.
enum class ProtocolType : uint8_t
{
    IPv6HopByHop = 0,
    ICMP = 1,
    IGMP = 2,
    IPIP = 4,
    TCP = 6,
    UDP = 17,
    IPv6 = 41,
    IPv6Routing = 43,
    IPv6Fragment = 44,
    GRE = 47,
    ESP = 50,
    AH = 51,
    ICMPv6 = 58,
    IPv6NoNext = 59,
    IPv6DestinationOptions = 60,
    SCTP = 132,
};

/// ARP hardware type numbers.
enum class ARPHardwareType : uint16_t
{
    Ethernet = 1,
    ExperimentalEthernet = 2,
    IEEE802 = 6,
    ARCNET = 7,
    FrameRelay = 15,
    ATM = 16,
    HDLC = 17,
    FibreChannel = 18,
    SerialLine = 20,
    IPsecTunnel = 31,
    InfiniBand = 32,
};

/// ARP and RARP operation codes.
enum class ARPOpcode : uint16_t
{
    Request = 1,
    Reply = 2,
    RARPRequest = 3,
    RARPReply = 4,
    InARPRequest = 8,
    InARPReply = 9,
    ARPNAK = 10,
};

/// ICMPv6 message types.
enum class ICMPv6MessageType : uint8_t
{
    DestinationUnreachable = 1,
    PacketTooBig = 2,
    TimeExceeded = 3,
    ParameterProblem = 4,
    EchoRequest = 128,
    EchoReply = 129,
    MulticastListenerQuery = 130,
    MulticastListenerReport = 131,
    MulticastListenerDone = 132,
    RouterSolicitation = 133,
    RouterAdvertisement = 134,
    NeighborSolicitation = 135,
    NeighborAdvertisement = 136,
    Redirect = 137,
    RouterRenumbering = 138,
    MulticastListenerReportV2 = 143,
};

/// Neighbour discovery option types.
enum class NDPOption : uint8_t
{
    SourceLinkLayerAddress = 1,
    TargetLinkLayerAddress = 2,
    PrefixInformation = 3,
    RedirectedHeader = 4,
    MTU = 5,
    RouteInformation = 24,
    RecursiveDNSServer = 25,
    DNSSearchList = 31,
};

/// DHCP (BOOTP vendor extension) option tags.
enum class DHCPOptionTag : uint8_t
{
    Pad = 0,
    SubnetMask = 1,
    TimeOffset = 2,
    Router = 3,
    TimeServer = 4,
    NameServer = 5,
    DomainNameServer = 6,
    LogServer = 7,
    HostName = 12,
    DomainName = 15,
    InterfaceMTU = 26,
    BroadcastAddress = 28,
    StaticRoute = 33,
    NTPServers = 42,
    VendorSpecific = 43,
    RequestedIPAddress = 50,
    IPAddressLeaseTime = 51,
    OptionOverload = 52,
    MessageType = 53,
    ServerIdentifier = 54,
    ParameterRequestList = 55,
    Message = 56,
    MaximumMessageSize = 57,
    RenewalTime = 58,
    RebindingTime = 59,
    VendorClassIdentifier = 60,
    ClientIdentifier = 61,
    TFTPServerName = 66,
    BootfileName = 67,
    UserClass = 77,
    ClientFQDN = 81,
    RelayAgentInformation = 82,
    DomainSearch = 119,
    ClasslessStaticRoute = 121,
    End = 255,
};

/// DHCPv6 option codes.
enum class DHCPv6OptionCode : uint16_t
{
    ClientID = 1,
    ServerID = 2,
    IA_NA = 3,
    IA_TA = 4,
    IAAddress = 5,
    OptionRequest = 6,
    Preference = 7,
    ElapsedTime = 8,
    RelayMessage = 9,
    Authentication = 11,
    ServerUnicast = 12,
    StatusCode = 13,
    RapidCommit = 14,
    UserClass = 15,
    VendorClass = 16,
    VendorOptions = 17,
    InterfaceID = 18,
    ReconfigureMessage = 19,
    ReconfigureAccept = 20,
    SIPServerDomainNames = 21,
    SIPServerAddresses = 22,
    DNSServers = 23,
    DomainList = 24,
    IA_PD = 25,
    IAPrefix = 26,
    InformationRefreshTime = 32,
    ClientFQDN = 39,
    SolMaxRT = 82,
    InfMaxRT = 83,
};

extern template class NetworkByteOrder<EtherType>;
extern template class NetworkByteOrder<ProtocolType>;
extern template class NetworkByteOrder<ARPHardwareType>;
extern template class NetworkByteOrder<ARPOpcode>;
extern template class NetworkByteOrder<ICMPv6MessageType>;
extern template class NetworkByteOrder<NDPOption>;
extern template class NetworkByteOrder<DHCPOptionTag>;
extern template class NetworkByteOrder<DHCPv6OptionCode>;

/// MAC address, wire order.
using mac_t = std::array<unsigned char, 6>;
/// IPv4 address, wire order.
using ip4_t = std::array<unsigned char, 4>;
/// IPv6 address: eight 16-bit groups, each in network order.
using ip6_t = std::array<NetworkByteOrder<uint16_t>, 8>;

static_assert(sizeof(mac_t) == 6 && alignof(mac_t) == 1, "mac_t is 6 raw bytes");
static_assert(sizeof(ip4_t) == 4 && alignof(ip4_t) == 1, "ip4_t is 4 raw bytes");
static_assert(sizeof(ip6_t) == 16 && alignof(ip6_t) == 1, "ip6_t is 16 raw bytes");

/// Compile-time proofs of the overlay layouts (size and every field's wire
/// offset), one specialisation per overlay, after the overlays below.
template <typename Header>
struct HeaderLayout;

#pragma pack(push, 1)

/// Ethernet II header.
class MACHeader
{
public:
    mac_t getDMacAddress() const { return m_DMacAddress; }
    void setDMacAddress(const mac_t& address) { m_DMacAddress = address; }
    mac_t getSMacAddress() const { return m_SMacAddress; }
    void setSMacAddress(const mac_t& address) { m_SMacAddress = address; }
    EtherType getEtherType() const { return m_EtherType; }
    void setEtherType(EtherType type) { m_EtherType = type; }

private:
    template <typename>
    friend struct HeaderLayout;
    mac_t m_DMacAddress;                 // destination MAC
    mac_t m_SMacAddress;                 // source MAC
    NetworkByteOrder<EtherType> m_EtherType; // type of the payload
};

/// Ethernet header with one IEEE 802.1Q tag.
class MACHeader802_1Q
{
public:
    /// Zeroes the tag control word only.
    MACHeader802_1Q() = default;

    /// Where a tag goes when one is inserted into an untagged frame.
    static constexpr size_t getVLANTagOffset() { return 12; }
    static constexpr size_t getVLANTagSize() { return 4; }

    mac_t getDMacAddress() const { return m_DMacAddress; }
    void setDMacAddress(const mac_t& address) { m_DMacAddress = address; }
    mac_t getSMacAddress() const { return m_SMacAddress; }
    void setSMacAddress(const mac_t& address) { m_SMacAddress = address; }
    /// Writes the tag protocol identifier 0x8100.
    void setVLANTPID() { m_TPID = EtherType::IEEE802_1Q; }

    uint8_t getVLANPriority() const { return static_cast<uint8_t>(m_TCI.get<0>()); }
    void setVLANPriority(uint8_t priority) { m_TCI.set<0>(priority); }
    bool getVLANCanonical() const { return m_TCI.get<1>() != 0; }
    void setVLANCanonical(bool canonical) { m_TCI.set<1>(canonical ? 1 : 0); }
    uint16_t getVLANIdentifier() const { return m_TCI.get<2>(); }
    void setVLANIdentifier(uint16_t identifier) { m_TCI.set<2>(identifier); }

    EtherType getEtherType() const { return m_EtherType; }
    void setEtherType(EtherType type) { m_EtherType = type; }

private:
    template <typename>
    friend struct HeaderLayout;
    mac_t m_DMacAddress;                       // destination MAC
    mac_t m_SMacAddress;                       // source MAC
    NetworkByteOrder<EtherType> m_TPID;        // tag protocol identifier
    NetworkByteOrderBitfield<uint16_t, 3, 1, 12> m_TCI; // priority, CFI, VLAN id
    NetworkByteOrder<EtherType> m_EtherType;   // type of the payload
};

/// Fixed part of the IPv4 header; options, if any, follow.
class IPv4Header
{
public:
    /// Zeroes the version/IHL byte and the flags/fragment word only.
    IPv4Header() = default;

    uint8_t getVersion() const { return m_VersionIHL.get<0>(); }
    void setVersion(uint8_t version) { m_VersionIHL.set<0>(version); }
    /// Header length in 32-bit words.
    uint8_t getIHL() const { return m_VersionIHL.get<1>(); }
    void setIHL(uint8_t words) { m_VersionIHL.set<1>(words); }
    uint16_t getTotalLength() const { return m_TotalLength; }
    void setTotalLength(uint16_t length) { m_TotalLength = length; }
    uint16_t getIdentification() const { return m_Identification; }
    void setIdentification(uint16_t identification) { m_Identification = identification; }
    uint8_t getFlags() const { return static_cast<uint8_t>(m_FlagsFragment.get<0>()); }
    void setFlags(uint8_t flags) { m_FlagsFragment.set<0>(flags); }
    uint16_t getFragment() const { return m_FlagsFragment.get<1>(); }
    void setFragment(uint16_t offset) { m_FlagsFragment.set<1>(offset); }
    uint8_t getTTL() const { return m_TTL; }
    void setTTL(uint8_t ttl) { m_TTL = ttl; }
    ProtocolType getProtocol() const { return m_Protocol; }
    void setProtocol(ProtocolType protocol) { m_Protocol = protocol; }
    /// The stored checksum; nothing is computed.
    uint16_t getChecksum() const { return m_Checksum; }
    void setChecksum(uint16_t checksum) { m_Checksum = checksum; }
    ip4_t getSourceIP() const { return m_SourceIP; }
    void setSourceIP(const ip4_t& address) { m_SourceIP = address; }
    ip4_t getDestinationIP() const { return m_DestinationIP; }
    void setDestinationIP(const ip4_t& address) { m_DestinationIP = address; }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrderBitfield<uint8_t, 4, 4> m_VersionIHL;         // version, IHL
    uint8_t m_TypeOfService;                                       // type of service
    NetworkByteOrder<uint16_t> m_TotalLength;                      // total length
    NetworkByteOrder<uint16_t> m_Identification;                   // identification
    NetworkByteOrderBitfield<uint16_t, 3, 13> m_FlagsFragment;     // flags, fragment offset
    uint8_t m_TTL;                                                 // time to live
    NetworkByteOrder<ProtocolType> m_Protocol;                     // payload protocol
    NetworkByteOrder<uint16_t> m_Checksum;                         // header checksum
    ip4_t m_SourceIP;                                              // source address
    ip4_t m_DestinationIP;                                         // destination address
};

/// Fixed IPv6 header; extension headers, if any, follow.
class IPv6Header
{
public:
    /// Zeroes the version/traffic class/flow label word only.
    IPv6Header() = default;

    uint32_t getVersion() const { return m_VersionClassFlow.get<0>(); }
    void setVersion(uint32_t version) { m_VersionClassFlow.set<0>(version); }
    uint32_t getTrafficClass() const { return m_VersionClassFlow.get<1>(); }
    void setTrafficClass(uint32_t trafficClass) { m_VersionClassFlow.set<1>(trafficClass); }
    uint32_t getFlowLabel() const { return m_VersionClassFlow.get<2>(); }
    void setFlowLabel(uint32_t label) { m_VersionClassFlow.set<2>(label); }
    uint16_t getPayloadLength() const { return m_PayloadLength; }
    void setPayloadLength(uint16_t length) { m_PayloadLength = length; }
    ProtocolType getNextHeader() const { return m_NextHeader; }
    void setNextHeader(ProtocolType next) { m_NextHeader = next; }
    uint8_t getHopLimit() const { return m_HopLimit; }
    void setHopLimit(uint8_t limit) { m_HopLimit = limit; }
    ip6_t getSourceIP() const { return m_SourceIP; }
    void setSourceIP(const ip6_t& address) { m_SourceIP = address; }
    ip6_t getDestinationIP() const { return m_DestinationIP; }
    void setDestinationIP(const ip6_t& address) { m_DestinationIP = address; }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrderBitfield<uint32_t, 4, 8, 20> m_VersionClassFlow; // version, class, flow label
    NetworkByteOrder<uint16_t> m_PayloadLength;                       // payload length
    NetworkByteOrder<ProtocolType> m_NextHeader;                      // next header
    uint8_t m_HopLimit;                                               // hop limit
    ip6_t m_SourceIP;                                                 // source address
    ip6_t m_DestinationIP;                                            // destination address
};

/// The first two bytes of an IPv6 extension header of the common form
/// (Hop-by-Hop, Routing, Destination Options); its data follows.
class IPv6ExtensionHeader
{
public:
    ProtocolType getNextHeader() const { return m_NextHeader; }
    void setNextHeader(ProtocolType next) { m_NextHeader = next; }
    /// The whole header's length in bytes: (the length field + 1) * 8.
    size_t getLength() const { return (size_t(m_Length) + 1) * 8; }
    uint8_t getLengthField() const { return m_Length; }
    void setLengthField(uint8_t units) { m_Length = units; }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrder<ProtocolType> m_NextHeader; // next header
    uint8_t m_Length;                             // length in 8-byte units, the first not counted
};

/// IPv6 Fragment extension header.
class IPv6FragmentHeader
{
public:
    /// Zeroes the offset/flags word only.
    IPv6FragmentHeader() = default;

    ProtocolType getNextHeader() const { return m_NextHeader; }
    void setNextHeader(ProtocolType next) { m_NextHeader = next; }
    /// Offset of the fragment's data in 8-byte units.
    uint16_t getFragment() const { return m_OffsetFlags.get<0>(); }
    void setFragment(uint16_t offset) { m_OffsetFlags.set<0>(offset); }
    /// The M flag: more fragments follow.
    bool getMoreFragments() const { return m_OffsetFlags.get<2>() != 0; }
    void setMoreFragments(bool more) { m_OffsetFlags.set<2>(more ? 1 : 0); }
    uint32_t getIdentification() const { return m_Identification; }
    void setIdentification(uint32_t identification) { m_Identification = identification; }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrder<ProtocolType> m_NextHeader;               // next header
    uint8_t m_Reserved;                                         // reserved
    NetworkByteOrderBitfield<uint16_t, 13, 2, 1> m_OffsetFlags; // offset, reserved, M
    NetworkByteOrder<uint32_t> m_Identification;               // identification
};

/// UDP header.
class UDPHeader
{
public:
    uint16_t getSourcePort() const { return m_SourcePort; }
    void setSourcePort(uint16_t port) { m_SourcePort = port; }
    uint16_t getDestinationPort() const { return m_DestinationPort; }
    void setDestinationPort(uint16_t port) { m_DestinationPort = port; }
    uint16_t getLength() const { return m_Length; }
    void setLength(uint16_t length) { m_Length = length; }
    uint16_t getChecksum() const { return m_Checksum; }
    void setChecksum(uint16_t checksum) { m_Checksum = checksum; }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrder<uint16_t> m_SourcePort;      // source port
    NetworkByteOrder<uint16_t> m_DestinationPort; // destination port
    NetworkByteOrder<uint16_t> m_Length;          // header and payload length
    NetworkByteOrder<uint16_t> m_Checksum;        // checksum
};

/// Fixed ARP header; the address block follows.
class ARPHeader
{
public:
    ARPHardwareType getHardwareType() const { return m_HardwareType; }
    void setHardwareType(ARPHardwareType type) { m_HardwareType = type; }
    EtherType getProtocolType() const { return m_ProtocolType; }
    void setProtocolType(EtherType type) { m_ProtocolType = type; }
    uint8_t getHardwareAddressLength() const { return m_HardwareAddressLength; }
    void setHardwareAddressLength(uint8_t length) { m_HardwareAddressLength = length; }
    uint8_t getProtocolAddressLength() const { return m_ProtocolAddressLength; }
    void setProtocolAddressLength(uint8_t length) { m_ProtocolAddressLength = length; }
    ARPOpcode getOpcode() const { return m_Opcode; }
    void setOpcode(ARPOpcode opcode) { m_Opcode = opcode; }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrder<ARPHardwareType> m_HardwareType; // hardware type
    NetworkByteOrder<EtherType> m_ProtocolType;       // protocol type
    uint8_t m_HardwareAddressLength;                  // hardware address length
    uint8_t m_ProtocolAddressLength;                  // protocol address length
    NetworkByteOrder<ARPOpcode> m_Opcode;             // operation
};

/// Ethernet/IPv4 address block of an ARP packet.
class ARPIPv4ReplyFields
{
public:
    mac_t getSourceHardwareAddress() const { return m_SourceHardwareAddress; }
    void setSourceHardwareAddress(const mac_t& address) { m_SourceHardwareAddress = address; }
    ip4_t getSourceProtocolAddress() const { return m_SourceProtocolAddress; }
    void setSourceProtocolAddress(const ip4_t& address) { m_SourceProtocolAddress = address; }
    mac_t getDestinationHardwareAddress() const { return m_DestinationHardwareAddress; }
    void setDestinationHardwareAddress(const mac_t& address)
    {
        m_DestinationHardwareAddress = address;
    }
    ip4_t getDestinationProtocolAddress() const { return m_DestinationProtocolAddress; }
    void setDestinationProtocolAddress(const ip4_t& address)
    {
        m_DestinationProtocolAddress = address;
    }

private:
    template <typename>
    friend struct HeaderLayout;
    mac_t m_SourceHardwareAddress;      // sender hardware address
    ip4_t m_SourceProtocolAddress;      // sender protocol address
    mac_t m_DestinationHardwareAddress; // target hardware address
    ip4_t m_DestinationProtocolAddress; // target protocol address
};

/// The same address block seen from a request: only the sender is named.
class ARPIPv4RequestFields
{
public:
    mac_t getSourceHardwareAddress() const { return m_SourceHardwareAddress; }
    void setSourceHardwareAddress(const mac_t& address) { m_SourceHardwareAddress = address; }
    ip4_t getSourceProtocolAddress() const { return m_SourceProtocolAddress; }
    void setSourceProtocolAddress(const ip4_t& address) { m_SourceProtocolAddress = address; }

private:
    template <typename>
    friend struct HeaderLayout;
    mac_t m_SourceHardwareAddress; // sender hardware address
    ip4_t m_SourceProtocolAddress; // sender protocol address
    unsigned char m_Target[10];    // target addresses, not interpreted
};

/// ICMPv6 common header.
class ICMPv6Header
{
public:
    ICMPv6MessageType getType() const { return m_Type; }
    void setType(ICMPv6MessageType type) { m_Type = type; }
    uint8_t getCode() const { return m_Code; }
    void setCode(uint8_t code) { m_Code = code; }
    uint16_t getChecksum() const { return m_Checksum; }
    void setChecksum(uint16_t checksum) { m_Checksum = checksum; }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrder<ICMPv6MessageType> m_Type; // message type
    uint8_t m_Code;                             // code
    NetworkByteOrder<uint16_t> m_Checksum;      // checksum
};

/// ICMPv6 router advertisement (options follow).
class RouterAdvertisementHeader
{
public:
    /// Zeroes the flags byte only.
    RouterAdvertisementHeader() = default;

    ICMPv6MessageType getType() const { return m_Type; }
    void setType(ICMPv6MessageType type) { m_Type = type; }
    uint8_t getCode() const { return m_Code; }
    void setCode(uint8_t code) { m_Code = code; }
    uint16_t getChecksum() const { return m_Checksum; }
    void setChecksum(uint16_t checksum) { m_Checksum = checksum; }

    uint8_t getCurHopLimit() const { return m_CurHopLimit; }
    void setCurHopLimit(uint8_t limit) { m_CurHopLimit = limit; }
    bool isManagedEnabled() const { return m_Flags.get<0>() != 0; }
    void setManaged(bool managed) { m_Flags.set<0>(managed ? 1 : 0); }
    bool isOtherEnabled() const { return m_Flags.get<1>() != 0; }
    void setOther(bool other) { m_Flags.set<1>(other ? 1 : 0); }
    uint16_t getRouterLifetime() const { return m_RouterLifetime; }
    void setRouterLifetime(uint16_t seconds) { m_RouterLifetime = seconds; }
    uint32_t getRechableTime() const { return m_ReachableTime; }
    void setRechableTime(uint32_t milliseconds) { m_ReachableTime = milliseconds; }
    uint32_t getRetransTime() const { return m_RetransTime; }
    void setRetransTime(uint32_t milliseconds) { m_RetransTime = milliseconds; }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrder<ICMPv6MessageType> m_Type;      // message type (134)
    uint8_t m_Code;                                  // code
    NetworkByteOrder<uint16_t> m_Checksum;           // checksum
    uint8_t m_CurHopLimit;                           // current hop limit
    NetworkByteOrderBitfield<uint8_t, 1, 1, 6> m_Flags; // managed, other, reserved
    NetworkByteOrder<uint16_t> m_RouterLifetime;     // router lifetime, seconds
    NetworkByteOrder<uint32_t> m_ReachableTime;      // reachable time, milliseconds
    NetworkByteOrder<uint32_t> m_RetransTime;        // retransmission timer, milliseconds
};

/// ICMPv6 neighbour advertisement (options follow).
class NeighborAdvertisementHeader
{
public:
    /// Zeroes the flags word only.
    NeighborAdvertisementHeader() = default;

    ICMPv6MessageType getType() const { return m_Type; }
    void setType(ICMPv6MessageType type) { m_Type = type; }
    uint8_t getCode() const { return m_Code; }
    void setCode(uint8_t code) { m_Code = code; }
    uint16_t getChecksum() const { return m_Checksum; }
    void setChecksum(uint16_t checksum) { m_Checksum = checksum; }

    bool getRouterFlag() const { return m_Flags.get<0>() != 0; }
    void setRouterFlag(bool flag) { m_Flags.set<0>(flag ? 1 : 0); }
    bool getSolicitedFlag() const { return m_Flags.get<1>() != 0; }
    void setSolicitedFlag(bool flag) { m_Flags.set<1>(flag ? 1 : 0); }
    bool getOverrideFlag() const { return m_Flags.get<2>() != 0; }
    void setOverrideFlag(bool flag) { m_Flags.set<2>(flag ? 1 : 0); }
    ip6_t getTargetAddress() const { return m_TargetAddress; }
    void setTargetAddress(const ip6_t& address) { m_TargetAddress = address; }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrder<ICMPv6MessageType> m_Type;            // message type (136)
    uint8_t m_Code;                                        // code
    NetworkByteOrder<uint16_t> m_Checksum;                 // checksum
    NetworkByteOrderBitfield<uint32_t, 1, 1, 1, 29> m_Flags; // router, solicited, override
    ip6_t m_TargetAddress;                                 // target address
};

/// GRE base header. A set checksum bit adds 4 bytes (checksum, reserved),
/// a set key bit 4 bytes of key and a set sequence bit a 4-byte sequence
/// number, in that order, before the payload.
class GREHeader
{
public:
    /// Zeroes the flags word only.
    GREHeader() = default;

    bool isCheksumPresent() const { return m_Flags.get<0>() != 0; }
    void setChecksumPresent(bool present) { m_Flags.set<0>(present ? 1 : 0); }
    bool isRoutingPresent() const { return m_Flags.get<1>() != 0; }
    void setRoutingPresent(bool present) { m_Flags.set<1>(present ? 1 : 0); }
    bool isKeyPresent() const { return m_Flags.get<2>() != 0; }
    void setKeyPresent(bool present) { m_Flags.set<2>(present ? 1 : 0); }
    bool isSeqNumPresent() const { return m_Flags.get<3>() != 0; }
    void setSeqNumPresent(bool present) { m_Flags.set<3>(present ? 1 : 0); }
    uint8_t getVersion() const { return static_cast<uint8_t>(m_Flags.get<7>()); }
    void setVersion(uint8_t version) { m_Flags.set<7>(version); }
    uint16_t getProtocolType() const { return m_ProtocolType; }
    void setProtocolType(uint16_t type) { m_ProtocolType = type; }

    /// Bytes of each optional field (checksum and reserved, key, sequence
    /// number).
    static constexpr size_t getOptionSize() { return 4; }
    /// Bytes of the optional fields behind the fixed header that the flags
    /// announce. Routing information has a length of its own and is not
    /// counted.
    size_t getOptionsSize() const
    {
        // By the top four flag bits (checksum, routing, key, sequence
        // number) at once: every record carried in GRE asks.
        return OPTIONS_SIZE[reinterpret_cast<const unsigned char*>(this)[0] >> 4];
    }
    /// Where the sequence number lies, from the start of the header: the
    /// last of the optional fields. Meaningful when it is present.
    size_t getSequenceNumberOffset() const
    {
        return sizeof(GREHeader) +
               getOptionSize() * (static_cast<size_t>(isCheksumPresent()) + isKeyPresent());
    }

private:
    /// getOptionsSize by the top four flag bits.
    static constexpr uint8_t OPTIONS_SIZE[16] = {0, 4, 4, 8, 0, 4, 4, 8, 4, 8, 8, 12, 4, 8, 8, 12};

    template <typename>
    friend struct HeaderLayout;
    // checksum, routing, key, sequence present, strict source route,
    // recursion control, flags, version
    NetworkByteOrderBitfield<uint16_t, 1, 1, 1, 1, 1, 3, 5, 3> m_Flags;
    NetworkByteOrder<uint16_t> m_ProtocolType; // protocol type of the payload
};

/// Cisco ERSPAN type II header.
class ERSPANHeader
{
public:
    /// Zeroes all three words.
    ERSPANHeader() = default;

    uint8_t getVersion() const { return static_cast<uint8_t>(m_VersionVLAN.get<0>()); }
    void setVersion(uint8_t version) { m_VersionVLAN.set<0>(version); }
    /// VLAN of the mirrored frame.
    uint16_t getVLAN() const { return m_VersionVLAN.get<1>(); }
    void setVLAN(uint16_t vlan) { m_VersionVLAN.set<1>(vlan); }
    /// Class of service of the mirrored frame.
    uint8_t getPriority() const { return static_cast<uint8_t>(m_CoSSession.get<0>()); }
    void setPriority(uint8_t priority) { m_CoSSession.set<0>(priority); }
    /// The two encapsulation-type bits as one number.
    uint8_t getEncapsulationType() const { return static_cast<uint8_t>(m_CoSSession.get<1>()); }
    void setEncapsulationType(uint8_t type) { m_CoSSession.set<1>(type); }
    bool isTruncated() const { return m_CoSSession.get<2>() != 0; }
    void setTruncated(bool truncated) { m_CoSSession.set<2>(truncated ? 1 : 0); }
    uint16_t getSessionID() const { return m_CoSSession.get<3>(); }
    void setSessionID(uint16_t session) { m_CoSSession.set<3>(session); }
    uint32_t getIndex() const { return m_ReservedIndex.get<1>(); }
    void setIndex(uint32_t index) { m_ReservedIndex.set<1>(index); }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrderBitfield<uint16_t, 4, 12> m_VersionVLAN;          // version, VLAN
    NetworkByteOrderBitfield<uint16_t, 3, 2, 1, 10> m_CoSSession;     // CoS, En, T, session
    NetworkByteOrderBitfield<uint32_t, 12, 20> m_ReservedIndex;       // reserved, index
};

/// Cisco ERSPAN type III header (GRE protocol type 0x22EB). A set O bit
/// adds the 8-byte platform-specific subheader behind it, before the
/// mirrored frame or packet.
class ERSPAN3Header
{
public:
    /// Zeroes the three bit-field words only.
    ERSPAN3Header() = default;

    /// Bytes of the platform-specific subheader that a set O bit adds.
    static constexpr size_t getSubheaderSize() { return 8; }

    /// 2 for type III.
    uint8_t getVersion() const { return static_cast<uint8_t>(m_VersionVLAN.get<0>()); }
    void setVersion(uint8_t version) { m_VersionVLAN.set<0>(version); }
    /// VLAN of the mirrored frame.
    uint16_t getVLAN() const { return m_VersionVLAN.get<1>(); }
    void setVLAN(uint16_t vlan) { m_VersionVLAN.set<1>(vlan); }
    /// Class of service of the mirrored frame.
    uint8_t getPriority() const { return static_cast<uint8_t>(m_CoSSession.get<0>()); }
    void setPriority(uint8_t priority) { m_CoSSession.set<0>(priority); }
    /// Bad, short or oversized frame (2 bits).
    uint8_t getBSO() const { return static_cast<uint8_t>(m_CoSSession.get<1>()); }
    void setBSO(uint8_t bso) { m_CoSSession.set<1>(bso); }
    bool isTruncated() const { return m_CoSSession.get<2>() != 0; }
    void setTruncated(bool truncated) { m_CoSSession.set<2>(truncated ? 1 : 0); }
    uint16_t getSessionID() const { return m_CoSSession.get<3>(); }
    void setSessionID(uint16_t session) { m_CoSSession.set<3>(session); }
    uint32_t getTimestamp() const { return m_Timestamp; }
    void setTimestamp(uint32_t timestamp) { m_Timestamp = timestamp; }
    /// Security group tag.
    uint16_t getSGT() const { return m_SGT; }
    void setSGT(uint16_t sgt) { m_SGT = sgt; }
    bool isEthernetPDU() const { return m_Flags.get<0>() != 0; }
    void setEthernetPDU(bool ethernet) { m_Flags.set<0>(ethernet ? 1 : 0); }
    /// Frame type: 0 an Ethernet frame, 2 an IP packet without link layer.
    uint8_t getFrameType() const { return static_cast<uint8_t>(m_Flags.get<1>()); }
    void setFrameType(uint8_t type) { m_Flags.set<1>(type); }
    uint8_t getHardwareID() const { return static_cast<uint8_t>(m_Flags.get<2>()); }
    void setHardwareID(uint8_t id) { m_Flags.set<2>(id); }
    /// Direction: true for egress.
    bool isEgress() const { return m_Flags.get<3>() != 0; }
    void setEgress(bool egress) { m_Flags.set<3>(egress ? 1 : 0); }
    /// Timestamp granularity (2 bits).
    uint8_t getGranularity() const { return static_cast<uint8_t>(m_Flags.get<4>()); }
    void setGranularity(uint8_t granularity) { m_Flags.set<4>(granularity); }
    /// The O bit: the platform-specific subheader follows.
    bool isSubheaderPresent() const { return m_Flags.get<5>() != 0; }
    void setSubheaderPresent(bool present) { m_Flags.set<5>(present ? 1 : 0); }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrderBitfield<uint16_t, 4, 12> m_VersionVLAN;         // version, VLAN
    NetworkByteOrderBitfield<uint16_t, 3, 2, 1, 10> m_CoSSession;    // CoS, BSO, T, session
    NetworkByteOrder<uint32_t> m_Timestamp;                          // timestamp
    NetworkByteOrder<uint16_t> m_SGT;                                // security group tag
    NetworkByteOrderBitfield<uint16_t, 1, 5, 6, 1, 2, 1> m_Flags;    // P, FT, HW ID, D, Gra, O
};

/// HP ERM header in front of a mirrored Ethernet frame.
class HPERMHeader
{
public:
    /// Zeroes the tag word only.
    HPERMHeader() = default;

    /// 802.1p priority of the mirrored frame, from the 3-bit priority code.
    uint8_t getPriority() const { return m_PriorityLUT[m_Tag.get<1>()]; }
    /// The 3-bit priority code as carried.
    uint8_t getPriorityCode() const { return static_cast<uint8_t>(m_Tag.get<1>()); }
    void setPriorityCode(uint8_t code) { m_Tag.set<1>(code); }
    /// VLAN of the mirrored frame.
    uint16_t getVLAN() const { return static_cast<uint16_t>(m_Tag.get<3>()); }
    void setVLAN(uint16_t vlan) { m_Tag.set<3>(vlan); }

private:
    template <typename>
    friend struct HeaderLayout;
    static const uint8_t m_PriorityLUT[8]; // priority code -> 802.1p priority

    unsigned char m_Unknown[8];                              // not interpreted
    NetworkByteOrderBitfield<uint32_t, 8, 3, 1, 12, 8> m_Tag; // -, priority code, -, VLAN, -
};

/// VXLAN header (RFC 7348) in front of an Ethernet frame. Only the I flag
/// (a valid VNI) is defined; the other bits are reserved.
class VXLANHeader
{
public:
    /// Zeroes both words.
    VXLANHeader() = default;

    /// The I flag: the VNI is valid.
    bool isVNIValid() const { return m_Flags.get<1>() != 0; }
    void setVNIValid(bool valid) { m_Flags.set<1>(valid ? 1 : 0); }
    /// VXLAN network identifier.
    uint32_t getVNI() const { return m_VNI.get<0>(); }
    void setVNI(uint32_t vni) { m_VNI.set<0>(vni); }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrderBitfield<uint32_t, 4, 1, 3, 24> m_Flags; // -, I, -, reserved
    NetworkByteOrderBitfield<uint32_t, 24, 8> m_VNI;         // VNI, reserved
};

/// Geneve base header (RFC 8926); the options (getOptionsLength bytes)
/// follow, then the payload of the protocol type.
class GeneveHeader
{
public:
    /// Zeroes the version and flags word and the VNI word only.
    GeneveHeader() = default;

    uint8_t getVersion() const { return static_cast<uint8_t>(m_VersionFlags.get<0>()); }
    void setVersion(uint8_t version) { m_VersionFlags.set<0>(version); }
    /// The option length field: 4-byte words.
    uint8_t getOptionLength() const { return static_cast<uint8_t>(m_VersionFlags.get<1>()); }
    void setOptionLength(uint8_t words) { m_VersionFlags.set<1>(words); }
    /// Bytes of options behind the base header.
    size_t getOptionsLength() const { return 4 * static_cast<size_t>(getOptionLength()); }
    /// O: a control message between the tunnel end points.
    bool isOAM() const { return m_VersionFlags.get<2>() != 0; }
    void setOAM(bool oam) { m_VersionFlags.set<2>(oam ? 1 : 0); }
    /// C: at least one option is critical.
    bool isCritical() const { return m_VersionFlags.get<3>() != 0; }
    void setCritical(bool critical) { m_VersionFlags.set<3>(critical ? 1 : 0); }
    /// EtherType of the payload (0x6558 for an Ethernet frame).
    uint16_t getProtocolType() const { return m_ProtocolType; }
    void setProtocolType(uint16_t type) { m_ProtocolType = type; }
    /// Virtual network identifier.
    uint32_t getVNI() const { return m_VNI.get<0>(); }
    void setVNI(uint32_t vni) { m_VNI.set<0>(vni); }

private:
    template <typename>
    friend struct HeaderLayout;
    NetworkByteOrderBitfield<uint16_t, 2, 6, 1, 1, 6> m_VersionFlags; // version, opt len, O, C, -
    NetworkByteOrder<uint16_t> m_ProtocolType; // protocol type of the payload
    NetworkByteOrderBitfield<uint32_t, 24, 8> m_VNI; // VNI, reserved
};

#pragma pack(pop)

template <>
struct HeaderLayout<MACHeader>
{
    static_assert(sizeof(MACHeader) == 14 && alignof(MACHeader) == 1);
    static_assert(offsetof(MACHeader, m_DMacAddress) == 0);
    static_assert(offsetof(MACHeader, m_SMacAddress) == 6);
    static_assert(offsetof(MACHeader, m_EtherType) == 12);
};

template <>
struct HeaderLayout<MACHeader802_1Q>
{
    static_assert(sizeof(MACHeader802_1Q) == 18 && alignof(MACHeader802_1Q) == 1);
    static_assert(offsetof(MACHeader802_1Q, m_DMacAddress) == 0);
    static_assert(offsetof(MACHeader802_1Q, m_SMacAddress) == 6);
    static_assert(offsetof(MACHeader802_1Q, m_TPID) == 12);
    static_assert(offsetof(MACHeader802_1Q, m_TPID) == MACHeader802_1Q::getVLANTagOffset());
    static_assert(offsetof(MACHeader802_1Q, m_TCI) == 14);
    static_assert(offsetof(MACHeader802_1Q, m_EtherType) == 16);
    static_assert(sizeof(MACHeader802_1Q) - sizeof(MACHeader) == MACHeader802_1Q::getVLANTagSize());
};

template <>
struct HeaderLayout<IPv4Header>
{
    static_assert(sizeof(IPv4Header) == 20 && alignof(IPv4Header) == 1);
    static_assert(offsetof(IPv4Header, m_VersionIHL) == 0);
    static_assert(offsetof(IPv4Header, m_TypeOfService) == 1);
    static_assert(offsetof(IPv4Header, m_TotalLength) == 2);
    static_assert(offsetof(IPv4Header, m_Identification) == 4);
    static_assert(offsetof(IPv4Header, m_FlagsFragment) == 6);
    static_assert(offsetof(IPv4Header, m_TTL) == 8);
    static_assert(offsetof(IPv4Header, m_Protocol) == 9);
    static_assert(offsetof(IPv4Header, m_Checksum) == 10);
    static_assert(offsetof(IPv4Header, m_SourceIP) == 12);
    static_assert(offsetof(IPv4Header, m_DestinationIP) == 16);
};

template <>
struct HeaderLayout<IPv6Header>
{
    static_assert(sizeof(IPv6Header) == 40 && alignof(IPv6Header) == 1);
    static_assert(offsetof(IPv6Header, m_VersionClassFlow) == 0);
    static_assert(offsetof(IPv6Header, m_PayloadLength) == 4);
    static_assert(offsetof(IPv6Header, m_NextHeader) == 6);
    static_assert(offsetof(IPv6Header, m_HopLimit) == 7);
    static_assert(offsetof(IPv6Header, m_SourceIP) == 8);
    static_assert(offsetof(IPv6Header, m_DestinationIP) == 24);
};

template <>
struct HeaderLayout<IPv6ExtensionHeader>
{
    static_assert(sizeof(IPv6ExtensionHeader) == 2 && alignof(IPv6ExtensionHeader) == 1);
    static_assert(offsetof(IPv6ExtensionHeader, m_NextHeader) == 0);
    static_assert(offsetof(IPv6ExtensionHeader, m_Length) == 1);
};

template <>
struct HeaderLayout<IPv6FragmentHeader>
{
    static_assert(sizeof(IPv6FragmentHeader) == 8 && alignof(IPv6FragmentHeader) == 1);
    static_assert(offsetof(IPv6FragmentHeader, m_NextHeader) == 0);
    static_assert(offsetof(IPv6FragmentHeader, m_Reserved) == 1);
    static_assert(offsetof(IPv6FragmentHeader, m_OffsetFlags) == 2);
    static_assert(offsetof(IPv6FragmentHeader, m_Identification) == 4);
};

template <>
struct HeaderLayout<UDPHeader>
{
    static_assert(sizeof(UDPHeader) == 8 && alignof(UDPHeader) == 1);
    static_assert(offsetof(UDPHeader, m_SourcePort) == 0);
    static_assert(offsetof(UDPHeader, m_DestinationPort) == 2);
    static_assert(offsetof(UDPHeader, m_Length) == 4);
    static_assert(offsetof(UDPHeader, m_Checksum) == 6);
};

template <>
struct HeaderLayout<ARPHeader>
{
    static_assert(sizeof(ARPHeader) == 8 && alignof(ARPHeader) == 1);
    static_assert(offsetof(ARPHeader, m_HardwareType) == 0);
    static_assert(offsetof(ARPHeader, m_ProtocolType) == 2);
    static_assert(offsetof(ARPHeader, m_HardwareAddressLength) == 4);
    static_assert(offsetof(ARPHeader, m_ProtocolAddressLength) == 5);
    static_assert(offsetof(ARPHeader, m_Opcode) == 6);
};

template <>
struct HeaderLayout<ARPIPv4ReplyFields>
{
    static_assert(sizeof(ARPIPv4ReplyFields) == 20 && alignof(ARPIPv4ReplyFields) == 1);
    static_assert(offsetof(ARPIPv4ReplyFields, m_SourceHardwareAddress) == 0);
    static_assert(offsetof(ARPIPv4ReplyFields, m_SourceProtocolAddress) == 6);
    static_assert(offsetof(ARPIPv4ReplyFields, m_DestinationHardwareAddress) == 10);
    static_assert(offsetof(ARPIPv4ReplyFields, m_DestinationProtocolAddress) == 16);
};

template <>
struct HeaderLayout<ARPIPv4RequestFields>
{
    static_assert(sizeof(ARPIPv4RequestFields) == 20 && alignof(ARPIPv4RequestFields) == 1);
    static_assert(offsetof(ARPIPv4RequestFields, m_SourceHardwareAddress) == 0);
    static_assert(offsetof(ARPIPv4RequestFields, m_SourceProtocolAddress) == 6);
    static_assert(offsetof(ARPIPv4RequestFields, m_Target) == 10);
};

template <>
struct HeaderLayout<ICMPv6Header>
{
    static_assert(sizeof(ICMPv6Header) == 4 && alignof(ICMPv6Header) == 1);
    static_assert(offsetof(ICMPv6Header, m_Type) == 0);
    static_assert(offsetof(ICMPv6Header, m_Code) == 1);
    static_assert(offsetof(ICMPv6Header, m_Checksum) == 2);
};

template <>
struct HeaderLayout<RouterAdvertisementHeader>
{
    static_assert(sizeof(RouterAdvertisementHeader) == 16);
    static_assert(alignof(RouterAdvertisementHeader) == 1);
    static_assert(offsetof(RouterAdvertisementHeader, m_Type) == 0);
    static_assert(offsetof(RouterAdvertisementHeader, m_Code) == 1);
    static_assert(offsetof(RouterAdvertisementHeader, m_Checksum) == 2);
    static_assert(offsetof(RouterAdvertisementHeader, m_CurHopLimit) == 4);
    static_assert(offsetof(RouterAdvertisementHeader, m_Flags) == 5);
    static_assert(offsetof(RouterAdvertisementHeader, m_RouterLifetime) == 6);
    static_assert(offsetof(RouterAdvertisementHeader, m_ReachableTime) == 8);
    static_assert(offsetof(RouterAdvertisementHeader, m_RetransTime) == 12);
};

template <>
struct HeaderLayout<NeighborAdvertisementHeader>
{
    static_assert(sizeof(NeighborAdvertisementHeader) == 24);
    static_assert(alignof(NeighborAdvertisementHeader) == 1);
    static_assert(offsetof(NeighborAdvertisementHeader, m_Type) == 0);
    static_assert(offsetof(NeighborAdvertisementHeader, m_Code) == 1);
    static_assert(offsetof(NeighborAdvertisementHeader, m_Checksum) == 2);
    static_assert(offsetof(NeighborAdvertisementHeader, m_Flags) == 4);
    static_assert(offsetof(NeighborAdvertisementHeader, m_TargetAddress) == 8);
};

template <>
struct HeaderLayout<GREHeader>
{
    static_assert(sizeof(GREHeader) == 4 && alignof(GREHeader) == 1);
    static_assert(offsetof(GREHeader, m_Flags) == 0);
    static_assert(offsetof(GREHeader, m_ProtocolType) == 2);
};

template <>
struct HeaderLayout<ERSPANHeader>
{
    static_assert(sizeof(ERSPANHeader) == 8 && alignof(ERSPANHeader) == 1);
    static_assert(offsetof(ERSPANHeader, m_VersionVLAN) == 0);
    static_assert(offsetof(ERSPANHeader, m_CoSSession) == 2);
    static_assert(offsetof(ERSPANHeader, m_ReservedIndex) == 4);
};

template <>
struct HeaderLayout<ERSPAN3Header>
{
    static_assert(sizeof(ERSPAN3Header) == 12 && alignof(ERSPAN3Header) == 1);
    static_assert(offsetof(ERSPAN3Header, m_VersionVLAN) == 0);
    static_assert(offsetof(ERSPAN3Header, m_CoSSession) == 2);
    static_assert(offsetof(ERSPAN3Header, m_Timestamp) == 4);
    static_assert(offsetof(ERSPAN3Header, m_SGT) == 8);
    static_assert(offsetof(ERSPAN3Header, m_Flags) == 10);
};

template <>
struct HeaderLayout<HPERMHeader>
{
    static_assert(sizeof(HPERMHeader) == 12 && alignof(HPERMHeader) == 1);
    static_assert(offsetof(HPERMHeader, m_Unknown) == 0);
    static_assert(offsetof(HPERMHeader, m_Tag) == 8);
};

template <>
struct HeaderLayout<VXLANHeader>
{
    static_assert(sizeof(VXLANHeader) == 8 && alignof(VXLANHeader) == 1);
    static_assert(offsetof(VXLANHeader, m_Flags) == 0);
    static_assert(offsetof(VXLANHeader, m_VNI) == 4);
};

template <>
struct HeaderLayout<GeneveHeader>
{
    static_assert(sizeof(GeneveHeader) == 8 && alignof(GeneveHeader) == 1);
    static_assert(offsetof(GeneveHeader, m_VersionFlags) == 0);
    static_assert(offsetof(GeneveHeader, m_ProtocolType) == 2);
    static_assert(offsetof(GeneveHeader, m_VNI) == 4);
};

// Checksums.

/// The Internet checksum (RFC 1071) of `size` bytes: the ones' complement
/// of the ones'-complement sum of their 16-bit big-endian words, an odd last
/// byte padded with a zero byte. Over bytes whose checksum field is zero it
/// is the value for that field; over bytes that hold a correct checksum, 0.
uint16_t InternetChecksum(const unsigned char* data, size_t size);
/// The header checksum of the IPv4 header `header` with its options (IHL
/// words, which follow it in memory; an IHL below 5 counts as 5), whatever
/// its checksum field holds now.
uint16_t IPv4HeaderChecksum(const IPv4Header& header);

// Address classes.

/// True for 224.0.0.0 to 239.255.255.255.
bool IsMulticast(const ip4_t& address);
/// True for 0.0.0.0 and 255.255.255.255.
bool IsBroadcast(const ip4_t& address);
/// True for ff00::/8.
bool IsMulticast(const ip6_t& address);
/// True for the unspecified address ::.
bool IsBroadcast(const ip6_t& address);
} // namespace Nerlin

// The text forms live in namespace std so that argument-dependent lookup
// finds them for the std::array address types.
namespace std
{
/// Uppercase hexadecimal bytes with ":" between (00:1B:21:0A:4F:5C); the
/// stream keeps hex, uppercase and fill '0' afterwards.
std::ostream& operator<<(std::ostream& out, const Nerlin::mac_t& address);
/// Dotted decimal; the stream keeps the decimal setting afterwards.
std::ostream& operator<<(std::ostream& out, const Nerlin::ip4_t& address);
/// Compact colon form, uppercase hexadecimal; zero groups are written as
/// nothing, so runs of them shrink to "::" (or a single colon at an end).
std::ostream& operator<<(std::ostream& out, const Nerlin::ip6_t& address);
/// Readers consume all remaining input; any trailing character fails the
/// read. Failures set failbit only.
std::istream& operator>>(std::istream& in, Nerlin::mac_t& address);
std::istream& operator>>(std::istream& in, Nerlin::ip4_t& address);
std::istream& operator>>(std::istream& in, Nerlin::ip6_t& address);
} // namespace std

#endif

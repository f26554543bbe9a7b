/*
 * Turns one seeded random stream into complete packets: an inner frame is drawn first, then
 * wrapped in the outer headers of the chosen kind. CaptureGenerator::next picks the kind and fills
 * a parameter struct, the encapsulate functions turn that struct into a layout with fixed
 * addresses, and the frame library's build functions produce the bytes. The generator's random
 * engine, clock, GRE sequence and IP identification carry over from packet to packet, so a packet
 * depends on the ones before it. Adding, removing or reordering a draw changes what an existing
 * seed gives from that point on.
 */
#include "capture-frames.hpp"

#include <stdexcept>

namespace NerlinBench
{
namespace
{
// Outer addresses: the mirroring switch and the collector, from the
// documentation ranges.
const MACAddress SWITCH_MAC = {0x02, 0x00, 0x00, 0x5e, 0xa1, 0x01};
const MACAddress COLLECTOR_MAC = {0x02, 0x00, 0x00, 0xc0, 0x11, 0xec};
const IPv4Address ERSPAN_SOURCE_IP = {192, 0, 2, 1};
const IPv4Address ERSPAN_DESTINATION_IP = {192, 0, 2, 2};
const IPv6Address ERSPAN_SOURCE_IP6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0xe5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const IPv6Address ERSPAN_DESTINATION_IP6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0xe5, 0, 0,
                                            0,    0,    0,    0,    0, 0,    0, 2};
// HP ERM traffic has a mirror and a collector of its own, so its outer addresses differ from those
// of the ERSPAN kinds.
const MACAddress HPERM_MIRROR_MAC = {0x02, 0x00, 0x00, 0x5e, 0xb2, 0x01};
const MACAddress HPERM_COLLECTOR_MAC = {0x02, 0x00, 0x00, 0xc0, 0x11, 0xe7};
const IPv4Address HPERM_SOURCE_IP = {198, 51, 100, 1};
const IPv4Address HPERM_DESTINATION_IP = {198, 51, 100, 2};
// A virtual switch that mirrors with VXLAN, and a gateway that forwards in
// Geneve, to the same collector.
const MACAddress VXLAN_MIRROR_MAC = {0x02, 0x00, 0x00, 0x5e, 0xc3, 0x01};
const MACAddress VXLAN_COLLECTOR_MAC = {0x02, 0x00, 0x00, 0xc0, 0x11, 0xee};
const IPv4Address VXLAN_SOURCE_IP = {203, 0, 113, 1};
const IPv4Address VXLAN_DESTINATION_IP = {203, 0, 113, 2};
const MACAddress GENEVE_GATEWAY_MAC = {0x02, 0x00, 0x00, 0x5e, 0xd4, 0x01};
const IPv4Address GENEVE_SOURCE_IP = {203, 0, 113, 65};
const IPv4Address GENEVE_DESTINATION_IP = {203, 0, 113, 2};
// The option class of the gateway's options (one of the cloud providers').
constexpr uint16_t GENEVE_GATEWAY_OPTION_CLASS = 0x0108;

// Host indexes run from 0 to HOSTS - 1. pickHosts needs at least two hosts, and host + 1 must
// still fit the last address byte.
constexpr size_t HOSTS = 8;
const unsigned SERVICE_PORTS[] = {5001, 5201, 8000, 9000, 12345};

// The hosts of one network: MAC 02:00:00:10:<net>:<n>, IPv4 <prefix>.<n>.
struct Network
{
    // Fifth byte of the MAC; it keeps a host of one network apart from the same host number in the
    // other.
    unsigned char macByte;
    IPv4Address prefix; // last byte replaced by the host number
};
const Network MIRRORED_NETWORK = {0x00, {192, 168, 10, 0}};
const Network PLAIN_NETWORK = {0x01, {10, 20, 0, 0}};

MACAddress hostMAC(const Network& network, size_t host)
{
    return {0x02, 0x00, 0x00, 0x10, network.macByte, static_cast<unsigned char>(host + 1)};
}

IPv4Address hostIP(const Network& network, size_t host)
{
    IPv4Address address = network.prefix;
    address[3] = static_cast<unsigned char>(host + 1);
    return address;
}

/// Two distinct hosts of the network, drawn in this order.
void pickHosts(Random& random, size_t& first, size_t& second)
{
    first = random.uniform(0, HOSTS - 1);
    // The second draw covers one value fewer and is shifted past the first, which gives two
    // distinct hosts without a retry and with two draws each time. With first = 3, a draw of 2
    // stays 2, 3 becomes 4 and 6 becomes 7.
    second = random.uniform(0, HOSTS - 2);
    if (second >= first)
        ++second;
}

uint16_t ephemeralPort(Random& random)
{
    return static_cast<uint16_t>(random.uniform(49152, 65535));
}

uint16_t servicePort(Random& random)
{
    // The bound 4 is the last index of SERVICE_PORTS and has to follow the size of that table.
    return static_cast<uint16_t>(SERVICE_PORTS[random.uniform(0, 4)]);
}

// The draws happen in a fixed order (hosts, protocol, IPv4 identification,
// ports and the other transport fields, payload): the bytes of a seed depend
// on it.
FrameBytes makeIPFrame(Random& random, size_t length, const Network& network)
{
    // The lower limit also keeps the payload sizes below from wrapping: 60 bytes less 14 of
    // Ethernet and 20 of IPv4 leave a segment of 26, so 6 bytes of TCP payload or 18 of UDP.
    if (length < MIN_FRAME_LENGTH || length > MAX_FRAME_LENGTH)
        throw std::invalid_argument("frame length out of range");
    size_t source, destination;
    pickHosts(random, source, destination);
    const bool tcp = random.chance(40);

    EthernetIPLayout ip;
    ip.dstMAC = hostMAC(network, destination);
    ip.srcMAC = hostMAC(network, source);
    ip.srcIPv4 = hostIP(network, source);
    ip.dstIPv4 = hostIP(network, destination);
    ip.identification = static_cast<uint16_t>(random.next());
    const size_t segmentLength = length - ETHERNET_HEADER_LENGTH - IPV4_HEADER_LENGTH;

    if (tcp) {
        TCPLayout layout;
        layout.ip = ip;
        layout.sourcePort = ephemeralPort(random);
        layout.destinationPort = servicePort(random);
        layout.sequence = static_cast<uint32_t>(random.next());
        layout.acknowledgement = static_cast<uint32_t>(random.next());
        layout.flags = random.chance(50) ? TCP_FLAG_PSH | TCP_FLAG_ACK : TCP_FLAG_ACK;
        // The payload takes whatever the headers leave, which is how the frame comes out at the
        // requested length.
        FrameBytes payload(segmentLength - TCP_HEADER_LENGTH);
        random.fill(payload.data(), payload.size());
        return buildTCP(layout, payload);
    }
    UDPLayout layout;
    layout.ip = ip;
    layout.sourcePort = ephemeralPort(random);
    layout.destinationPort = servicePort(random);
    FrameBytes payload(segmentLength - UDP_HEADER_LENGTH);
    random.fill(payload.data(), payload.size());
    return buildUDP(layout, payload);
}

// Takes no length, since a request has a fixed size. The two host draws are the only ones, so an
// ARP packet advances the random stream far less than an IP frame does.
FrameBytes makeARPRequest(Random& random)
{
    size_t source, target;
    pickHosts(random, source, target);
    ARPRequestLayout layout;
    layout.senderMAC = hostMAC(PLAIN_NETWORK, source);
    layout.senderIPv4 = hostIP(PLAIN_NETWORK, source);
    layout.targetIPv4 = hostIP(PLAIN_NETWORK, target);
    return buildARPRequest(layout);
}
} // namespace

// Needs low <= high. Each call costs one draw, whatever the range.
uint64_t Random::uniform(uint64_t low, uint64_t high)
{
    // The full 64-bit range makes the span wrap to 0, and a modulo by 0 would be undefined, so the
    // raw value is returned instead. For 49152 to 65535 the span is 16384 and the remainder is
    // added to 49152.
    const uint64_t span = high - low + 1;
    return span == 0 ? next() : low + next() % span;
}

// Bytes are taken from each value lowest first by shifting, not by copying memory, so the result
// doesn't depend on the byte order of the machine.
void Random::fill(unsigned char* data, size_t size)
{
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t value = next();
        for (size_t j = 0; j < 8; ++j, value >>= 8)
            data[i + j] = static_cast<unsigned char>(value);
    }
    // A remainder of 1 to 7 bytes costs one more draw, whose unused high bytes are dropped: 10
    // bytes take two draws, and a size of 0 takes none.
    if (i < size) {
        uint64_t value = next();
        for (; i < size; ++i, value >>= 8)
            data[i] = static_cast<unsigned char>(value);
    }
}

FrameBytes makeInnerFrame(Random& random, size_t length)
{
    return makeIPFrame(random, length, MIRRORED_NETWORK);
}

FrameBytes makePlainFrame(Random& random, size_t length)
{
    // About one plain frame in ten is an ARP request; the requested length has no effect on it.
    if (random.chance(10))
        return makeARPRequest(random);
    return makeIPFrame(random, length, PLAIN_NETWORK);
}

FrameBytes encapsulateERSPAN(const FrameBytes& inner, const ERSPANParameters& p)
{
    ERSPANLayout layout;
    layout.outer.dstMAC = COLLECTOR_MAC;
    layout.outer.srcMAC = SWITCH_MAC;
    // A negative outerVLAN means no tag. Tag 0 is a tag of its own, so the test is >= 0; the field
    // below gets 0 in the untagged case only to keep -1 from becoming 65535.
    layout.outer.dot1q = p.outerVLAN >= 0;
    layout.outer.outerVLAN = static_cast<uint16_t>(p.outerVLAN < 0 ? 0 : p.outerVLAN);
    layout.outer.ipv6 = p.ipv6;
    layout.outer.identification = p.ipID;
    layout.outer.srcIPv4 = ERSPAN_SOURCE_IP;
    layout.outer.dstIPv4 = ERSPAN_DESTINATION_IP;
    layout.outer.srcIPv6 = ERSPAN_SOURCE_IP6;
    layout.outer.dstIPv6 = ERSPAN_DESTINATION_IP6;
    // The bitwise or promotes its operands to int, hence the cast back to the 16-bit flags field.
    layout.greFlags = static_cast<uint16_t>(
        GRE_SEQUENCE_PRESENT | (p.greChecksum ? GRE_CHECKSUM_PRESENT : 0));
    layout.sequence = p.sequence;
    layout.vlan = p.vlan;
    layout.cos = p.cos;
    layout.encapsulation = 0; // originally without a tag
    layout.session = p.session;
    layout.index = p.index;
    return buildERSPAN(layout, inner);
}

namespace
{
/// The outer headers of the GRE kinds: the mirroring switch to the
/// collector over IPv4.
OuterLayout greOuter(uint16_t ipID)
{
    // Sets only what the ERSPAN I, ERSPAN III and GRE bridging packets have in common; the
    // remaining outer fields keep the defaults of OuterLayout.
    OuterLayout outer;
    outer.dstMAC = COLLECTOR_MAC;
    outer.srcMAC = SWITCH_MAC;
    outer.identification = ipID;
    outer.srcIPv4 = ERSPAN_SOURCE_IP;
    outer.dstIPv4 = ERSPAN_DESTINATION_IP;
    return outer;
}
} // namespace

FrameBytes encapsulateERSPAN1(const FrameBytes& inner, const ERSPAN1Parameters& p)
{
    ERSPAN1Layout layout;
    layout.outer = greOuter(p.ipID);
    layout.greFlags = p.greChecksum ? GRE_CHECKSUM_PRESENT : 0;
    return buildERSPAN1(layout, inner);
}

// The caller passes `inner` in the form that p.ipPacket announces. Nothing is stripped here, so a
// whole frame passed with ipPacket set would be labelled as an IP packet.
FrameBytes encapsulateERSPAN3(const FrameBytes& inner, const ERSPAN3Parameters& p)
{
    ERSPAN3Layout layout;
    layout.outer = greOuter(p.ipID);
    layout.greFlags = static_cast<uint16_t>(
        GRE_SEQUENCE_PRESENT | (p.greChecksum ? GRE_CHECKSUM_PRESENT : 0));
    layout.sequence = p.sequence;
    layout.vlan = p.vlan;
    layout.cos = p.cos;
    layout.bso = 0;
    layout.truncated = false;
    layout.session = p.session;
    // The cast keeps the low 32 bits, and platformTimestamp below takes the high ones. At
    // 1700000000 seconds the count of 100 us units is 17000000000000, which splits into 519442432
    // low and 3958 high.
    layout.timestamp = static_cast<uint32_t>(p.timestamp);
    layout.sgt = 0;
    // Both fields describe the payload and come from the same flag, so they can't contradict each
    // other.
    layout.ethernetPDU = !p.ipPacket;
    layout.frameType = p.ipPacket ? ERSPAN_FRAME_TYPE_IP : ERSPAN_FRAME_TYPE_ETHERNET;
    layout.hardwareID = 1;
    layout.egress = false;
    layout.granularity = 0; // 100 us
    layout.subheader = p.subheader;
    layout.platformID = 3;
    // Keeps the port index within its 14 bits, so a larger value can't spill into the neighbouring
    // bits of the word.
    layout.platformWord = p.portIndex & 0x3FFFu;
    layout.platformTimestamp = static_cast<uint32_t>(p.timestamp >> 32);
    return buildERSPAN3(layout, inner);
}

FrameBytes encapsulateGRETEB(const FrameBytes& inner, const GRETEBParameters& p)
{
    GRETEBLayout layout;
    layout.outer = greOuter(p.ipID);
    layout.greFlags =
        static_cast<uint16_t>(GRE_KEY_PRESENT | (p.greChecksum ? GRE_CHECKSUM_PRESENT : 0));
    layout.key = p.key;
    return buildGRETEB(layout, inner);
}

FrameBytes encapsulateHPERM(const FrameBytes& inner, const HPERMParameters& p)
{
    HPERMLayout layout;
    layout.outer.dstMAC = HPERM_COLLECTOR_MAC;
    layout.outer.srcMAC = HPERM_MIRROR_MAC;
    layout.outer.dot1q = p.outerVLAN >= 0;
    layout.outer.outerVLAN = static_cast<uint16_t>(p.outerVLAN < 0 ? 0 : p.outerVLAN);
    layout.outer.identification = p.ipID;
    layout.outer.srcIPv4 = HPERM_SOURCE_IP;
    layout.outer.dstIPv4 = HPERM_DESTINATION_IP;
    layout.sourcePort = p.sourcePort;
    layout.destinationPort = p.port;
    layout.vlan = p.vlan;
    // The header holds a code for the priority, not the 802.1p number itself.
    layout.priorityCode = hpermPriorityCode(p.priority);
    layout.leading.fill(0); // as a switch sends them
    layout.ignoredBits = 0;
    return buildHPERM(layout, inner);
}

FrameBytes encapsulateVXLAN(const FrameBytes& inner, const VXLANParameters& p)
{
    VXLANLayout layout;
    layout.outer.dstMAC = VXLAN_COLLECTOR_MAC;
    layout.outer.srcMAC = VXLAN_MIRROR_MAC;
    layout.outer.identification = p.ipID;
    layout.outer.srcIPv4 = VXLAN_SOURCE_IP;
    layout.outer.dstIPv4 = VXLAN_DESTINATION_IP;
    layout.sourcePort = p.sourcePort;
    layout.destinationPort = VXLAN_PORT;
    layout.flags = VXLAN_FLAG_VNI;
    layout.vni = p.vni;
    return buildVXLAN(layout, inner);
}

FrameBytes encapsulateGeneve(const FrameBytes& payload, const GeneveParameters& p)
{
    GeneveLayout layout;
    layout.outer.dstMAC = VXLAN_COLLECTOR_MAC;
    layout.outer.srcMAC = GENEVE_GATEWAY_MAC;
    layout.outer.identification = p.ipID;
    layout.outer.srcIPv4 = GENEVE_SOURCE_IP;
    layout.outer.dstIPv4 = GENEVE_DESTINATION_IP;
    layout.sourcePort = p.sourcePort;
    layout.destinationPort = GENEVE_PORT;
    // Has to match `payload`: receivers choose how to parse the bytes after the options by this
    // value alone.
    layout.protocol = p.protocol;
    layout.vni = p.vni;
    layout.options = p.options;
    return buildGeneve(layout, payload);
}

// Matches the exact, case-sensitive name. On failure `kind` is left as it was. A new kind needs an
// entry here and a branch in CaptureGenerator::next, which otherwise treats it as ERSPAN II over
// IPv4.
bool parseKind(const std::string& text, Kind& kind)
{
    static const struct
    {
        const char* name;
        Kind kind;
    } kinds[] = {{"erspan", Kind::ERSPAN},    {"erspan-tagged", Kind::ERSPANTagged},
                 {"erspan-ipv6", Kind::ERSPANIPv6}, {"hp-erm", Kind::HPERM},
                 {"plain", Kind::Plain},      {"mix", Kind::Mix},
                 {"vxlan", Kind::VXLAN},      {"geneve", Kind::Geneve},
                 {"geneve-vxlan", Kind::GeneveVXLAN},
                 {"erspan1", Kind::ERSPAN1},  {"erspan3", Kind::ERSPAN3},
                 {"gre-teb", Kind::GRETEB}};
    for (const auto& entry : kinds) {
        if (text == entry.name) {
            kind = entry.kind;
            return true;
        }
    }
    return false;
}

CaptureGenerator::CaptureGenerator(const GeneratorOptions& options)
    : m_Options(options), m_Random(options.seed),
      m_Time(uint64_t(options.startSeconds) * 1000000), m_Sequence(0), m_IPID(0)
{
    // Resolves the -1 default once, so that next can compare with a plain percentage.
    if (m_Options.plainPercent < 0)
        m_Options.plainPercent = m_Options.kind == Kind::Mix ? 20 : 0;
    // Checked here so that each length next draws is one makeIPFrame accepts; an inverted range
    // would break the precondition of uniform.
    if (m_Options.minLength < MIN_FRAME_LENGTH || m_Options.maxLength > MAX_FRAME_LENGTH ||
        m_Options.minLength > m_Options.maxLength)
        throw std::invalid_argument("frame length range out of bounds");
}

FrameBytes CaptureGenerator::encapsulateUDPTunnel(Kind kind, const FrameBytes& inner)
{
    // Draws: the VXLAN source port, then the Geneve source port, payload
    // kind, option count and each option's type, length and data.
    FrameBytes payload = inner;
    // Both VXLAN and Geneve around VXLAN need the VXLAN layer. For the latter it becomes the
    // Geneve payload, an Ethernet frame again, so the default protocol type stays right.
    if (kind != Kind::Geneve) {
        VXLANParameters vxlan;
        vxlan.sourcePort = static_cast<uint16_t>(m_Random.uniform(49152, 65535));
        vxlan.vni = m_Options.vni;
        // Every IPv4 header built here takes its own identification, so a Geneve packet around
        // VXLAN uses up two: the inner header gets the lower one, except where the counter wraps.
        vxlan.ipID = m_IPID++;
        payload = encapsulateVXLAN(inner, vxlan);
        if (kind == Kind::VXLAN)
            return payload;
    }
    GeneveParameters geneve;
    geneve.sourcePort = static_cast<uint16_t>(m_Random.uniform(49152, 65535));
    geneve.vni = m_Options.vni;
    geneve.ipID = m_IPID++;
    // Half of the plain Geneve packets carry the mirrored frame's IPv4
    // packet without its Ethernet header.
    if (kind == Kind::Geneve && m_Random.chance(50)) {
        geneve.protocol = ETHERTYPE_IPV4;
        // The inner frame comes from makeInnerFrame, so it has at least 60 bytes and carries IPv4
        // behind an untagged Ethernet header; the erase stays in bounds and the type above is
        // true.
        payload.erase(payload.begin(), payload.begin() + ETHERNET_HEADER_LENGTH);
    }
    const size_t options = m_Random.uniform(0, 3);
    for (size_t i = 0; i < options; ++i) {
        GeneveOption option;
        option.optionClass = GENEVE_GATEWAY_OPTION_CLASS;
        option.type = static_cast<uint8_t>(m_Random.uniform(1, 3)); // never critical
        option.flags = 0;
        // Geneve counts option data in words of 4 bytes, so the size must be a multiple of 4; here
        // it is 4 or 8.
        option.data.resize(4 * m_Random.uniform(1, 2));
        m_Random.fill(option.data.data(), option.data.size());
        geneve.options.push_back(option);
    }
    return encapsulateGeneve(payload, geneve);
}

void CaptureGenerator::next(GeneratedPacket& packet)
{
    // The clock moves by at least 1 us for each packet, plain ones included, so timestamps
    // strictly increase.
    m_Time += m_Random.uniform(1, 1000);
    packet.seconds = static_cast<uint32_t>(m_Time / 1000000);
    packet.microseconds = static_cast<uint32_t>(m_Time % 1000000);

    const size_t length = m_Random.uniform(m_Options.minLength, m_Options.maxLength);
    Kind kind = m_Options.kind;
    // Kind::Plain short-circuits and makes no percentage draw; the other kinds make it even at 0
    // percent. With 20, the draws 0 to 19 give a plain frame. Plain frames leave the sequence and
    // identification counters alone.
    if (kind == Kind::Plain || static_cast<int>(m_Random.uniform(0, 99)) < m_Options.plainPercent) {
        packet.bytes = makePlainFrame(m_Random, length);
        return;
    }
    if (kind == Kind::Mix) {
        static const Kind picks[] = {Kind::ERSPAN, Kind::ERSPANTagged, Kind::ERSPANIPv6,
                                     Kind::HPERM};
        // Only the local kind changes. m_Options.kind stays Mix, which the checksum choice further
        // down relies on.
        kind = picks[m_Random.uniform(0, 3)];
    }
    // A fixed priority skips this draw, so it changes the later random bytes as well as the
    // priority field.
    const uint8_t priority = static_cast<uint8_t>(
        m_Options.priority < 0 ? m_Random.uniform(0, 7) : unsigned(m_Options.priority));
    const FrameBytes inner = makeInnerFrame(m_Random, length);

    if (kind == Kind::VXLAN || kind == Kind::Geneve || kind == Kind::GeneveVXLAN) {
        packet.bytes = encapsulateUDPTunnel(kind, inner);
        return;
    }
    if (kind == Kind::ERSPAN1) {
        ERSPAN1Parameters p;
        p.greChecksum = m_Options.greChecksum;
        p.ipID = m_IPID++;
        packet.bytes = encapsulateERSPAN1(inner, p);
        return;
    }
    if (kind == Kind::ERSPAN3) {
        ERSPAN3Parameters p;
        p.greChecksum = m_Options.greChecksum;
        // Only ERSPAN II and III packets advance the sequence, so it has no gaps when plain or HP
        // ERM packets lie between them. It wraps to 0 after 32 bits.
        p.sequence = m_Sequence++;
        p.vlan = m_Options.vlan;
        p.cos = priority;
        p.ipPacket = m_Random.chance(40);
        p.subheader = m_Random.chance(30);
        // Microseconds to units of 100 us, in step with the capture timestamp of the packet.
        p.timestamp = m_Time / 100;
        p.ipID = m_IPID++;
        // An IP packet travels without the frame's Ethernet header.
        packet.bytes = encapsulateERSPAN3(
            p.ipPacket ? FrameBytes(inner.begin() + ETHERNET_HEADER_LENGTH, inner.end()) : inner,
            p);
        return;
    }
    if (kind == Kind::GRETEB) {
        GRETEBParameters p;
        p.greChecksum = m_Options.greChecksum;
        p.ipID = m_IPID++;
        packet.bytes = encapsulateGRETEB(inner, p);
        return;
    }
    if (kind == Kind::HPERM) {
        HPERMParameters p;
        p.port = m_Options.port;
        p.sourcePort = static_cast<uint16_t>(m_Random.uniform(49152, 65535));
        p.vlan = m_Options.vlan;
        p.priority = priority;
        p.ipID = m_IPID++;
        packet.bytes = encapsulateHPERM(inner, p);
        return;
    }
    // What remains is ERSPAN II in its three forms. The random checksum choice is drawn only for a
    // mix without greChecksum; in the other cases the short circuit leaves the random stream
    // untouched.
    ERSPANParameters p;
    p.ipv6 = kind == Kind::ERSPANIPv6;
    p.outerVLAN = kind == Kind::ERSPANTagged ? m_Options.outerVLAN : -1;
    // A mix carries the GRE checksum on some packets unless all are asked for.
    p.greChecksum = m_Options.greChecksum ||
                    (m_Options.kind == Kind::Mix && m_Random.chance(25));
    p.sequence = m_Sequence++;
    p.vlan = m_Options.vlan;
    p.cos = priority;
    p.ipID = m_IPID++;
    packet.bytes = encapsulateERSPAN(inner, p);
}
} // namespace NerlinBench

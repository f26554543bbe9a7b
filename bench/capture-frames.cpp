#include "capture-frames.hpp"

#include <array>
#include <stdexcept>

namespace NerlinBench
{
namespace
{
using MAC = std::array<unsigned char, 6>;
using IPv4Address = std::array<unsigned char, 4>;
using IPv6Address = std::array<unsigned char, 16>;

// Outer addresses: the mirroring switch and the collector, from the
// documentation ranges.
const MAC SWITCH_MAC = {0x02, 0x00, 0x00, 0x5e, 0xa1, 0x01};
const MAC COLLECTOR_MAC = {0x02, 0x00, 0x00, 0xc0, 0x11, 0xec};
const IPv4Address ERSPAN_SOURCE_IP = {192, 0, 2, 1};
const IPv4Address ERSPAN_DESTINATION_IP = {192, 0, 2, 2};
const IPv6Address ERSPAN_SOURCE_IP6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0xe5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const IPv6Address ERSPAN_DESTINATION_IP6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0xe5, 0, 0,
                                            0,    0,    0,    0,    0, 0,    0, 2};
const IPv4Address HPERM_SOURCE_IP = {198, 51, 100, 1};
const IPv4Address HPERM_DESTINATION_IP = {198, 51, 100, 2};

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
constexpr uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr uint16_t GRE_PROTOCOL_ERSPAN = 0x88BE;
constexpr uint8_t PROTOCOL_TCP = 6;
constexpr uint8_t PROTOCOL_UDP = 17;
constexpr uint8_t PROTOCOL_GRE = 47;
constexpr size_t HOSTS = 8;

// The hosts of one network: MAC 02:00:00:10:<net>:<n>, IPv4 <prefix>.<n>.
struct Network
{
    unsigned char macByte;
    IPv4Address prefix; // last byte replaced by the host number
};
const Network MIRRORED_NETWORK = {0x00, {192, 168, 10, 0}};
const Network PLAIN_NETWORK = {0x01, {10, 20, 0, 0}};

MAC hostMAC(const Network& network, size_t host)
{
    return {0x02, 0x00, 0x00, 0x10, network.macByte, static_cast<unsigned char>(host + 1)};
}

IPv4Address hostIP(const Network& network, size_t host)
{
    IPv4Address address = network.prefix;
    address[3] = static_cast<unsigned char>(host + 1);
    return address;
}

class Writer
{
public:
    explicit Writer(Bytes& out) : m_Out(out) {}

    size_t position() const { return m_Out.size(); }
    void put8(unsigned value) { m_Out.push_back(static_cast<unsigned char>(value)); }
    void put16(unsigned value)
    {
        put8(value >> 8);
        put8(value);
    }
    void put32(uint32_t value)
    {
        put16(value >> 16);
        put16(value & 0xffff);
    }
    template <size_t N>
    void put(const std::array<unsigned char, N>& bytes)
    {
        m_Out.insert(m_Out.end(), bytes.begin(), bytes.end());
    }
    void put(const Bytes& bytes) { m_Out.insert(m_Out.end(), bytes.begin(), bytes.end()); }
    void zeros(size_t count) { m_Out.insert(m_Out.end(), count, 0); }
    void patch16(size_t at, unsigned value)
    {
        m_Out.at(at) = static_cast<unsigned char>(value >> 8);
        m_Out.at(at + 1) = static_cast<unsigned char>(value);
    }

private:
    Bytes& m_Out;
};

/// Ones' complement sum of 16-bit big-endian words, odd byte padded.
uint32_t sum16(const unsigned char* data, size_t size, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += (uint32_t(data[i]) << 8) | data[i + 1];
    if (size % 2)
        sum += uint32_t(data[size - 1]) << 8;
    return sum;
}

uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

/// Ethernet header, optionally with one 802.1Q tag (priority 0).
void putEthernet(Writer& out, const MAC& destination, const MAC& source, int vlan,
                 uint16_t etherType)
{
    out.put(destination);
    out.put(source);
    if (vlan >= 0) {
        out.put16(ETHERTYPE_VLAN);
        out.put16(static_cast<unsigned>(vlan) & 0x0fff);
    }
    out.put16(etherType);
}

/// IPv4 header (IHL 5, DF) with its checksum; returns its offset.
size_t putIPv4(Writer& out, Bytes& bytes, size_t payloadLength, uint16_t identification,
               uint8_t protocol, const IPv4Address& source, const IPv4Address& destination)
{
    const size_t at = out.position();
    out.put8(0x45);
    out.put8(0);
    out.put16(static_cast<unsigned>(20 + payloadLength));
    out.put16(identification);
    out.put16(0x4000);
    out.put8(64);
    out.put8(protocol);
    out.put16(0);
    out.put(source);
    out.put(destination);
    out.patch16(at + 10, fold(sum16(bytes.data() + at, 20)));
    return at;
}

/// Checksum of a UDP or TCP segment over IPv4 (pseudo header included).
uint16_t transportChecksum(const unsigned char* segment, size_t size, uint8_t protocol,
                           const IPv4Address& source, const IPv4Address& destination)
{
    uint32_t sum = sum16(source.data(), 4);
    sum = sum16(destination.data(), 4, sum);
    sum += protocol;
    sum += static_cast<uint32_t>(size);
    const uint16_t checksum = fold(sum16(segment, size, sum));
    return checksum == 0 && protocol == PROTOCOL_UDP ? 0xffff : checksum;
}

Bytes makeIPFrame(Random& random, size_t length, const Network& network)
{
    if (length < MIN_FRAME_LENGTH || length > MAX_FRAME_LENGTH)
        throw std::invalid_argument("frame length out of range");
    const size_t source = random.uniform(0, HOSTS - 1);
    size_t destination = random.uniform(0, HOSTS - 2);
    if (destination >= source)
        ++destination; // two distinct hosts
    const bool tcp = random.chance(40);
    const IPv4Address sourceIP = hostIP(network, source);
    const IPv4Address destinationIP = hostIP(network, destination);

    Bytes bytes;
    bytes.reserve(length);
    Writer out(bytes);
    putEthernet(out, hostMAC(network, destination), hostMAC(network, source), -1,
                ETHERTYPE_IPV4);
    const size_t segmentLength = length - 14 - 20;
    putIPv4(out, bytes, segmentLength, static_cast<uint16_t>(random.next()),
            tcp ? PROTOCOL_TCP : PROTOCOL_UDP, sourceIP, destinationIP);
    const size_t segment = out.position();
    size_t header;
    if (tcp) {
        static const unsigned ports[] = {5001, 5201, 8000, 9000, 12345};
        out.put16(static_cast<unsigned>(random.uniform(49152, 65535)));
        out.put16(ports[random.uniform(0, 4)]);
        out.put32(static_cast<uint32_t>(random.next()));
        out.put32(static_cast<uint32_t>(random.next()));
        out.put8(5 << 4);
        out.put8(random.chance(50) ? 0x18 : 0x10); // PSH+ACK or ACK
        out.put16(64240);
        out.put16(0);
        out.put16(0);
        header = 20;
    } else {
        static const unsigned ports[] = {5001, 5201, 8000, 9000, 12345};
        out.put16(static_cast<unsigned>(random.uniform(49152, 65535)));
        out.put16(ports[random.uniform(0, 4)]);
        out.put16(static_cast<unsigned>(segmentLength));
        out.put16(0);
        header = 8;
    }
    const size_t payload = segmentLength - header;
    bytes.resize(bytes.size() + payload);
    random.fill(bytes.data() + segment + header, payload);
    out.patch16(segment + (tcp ? 16 : 6),
                transportChecksum(bytes.data() + segment, segmentLength,
                                  tcp ? PROTOCOL_TCP : PROTOCOL_UDP, sourceIP, destinationIP));
    return bytes;
}

Bytes makeARPRequest(Random& random)
{
    const size_t source = random.uniform(0, HOSTS - 1);
    size_t target = random.uniform(0, HOSTS - 2);
    if (target >= source)
        ++target;
    Bytes bytes;
    Writer out(bytes);
    const MAC broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    putEthernet(out, broadcast, hostMAC(PLAIN_NETWORK, source), -1, ETHERTYPE_ARP);
    out.put16(1);      // Ethernet
    out.put16(ETHERTYPE_IPV4);
    out.put8(6);
    out.put8(4);
    out.put16(1);      // request
    out.put(hostMAC(PLAIN_NETWORK, source));
    out.put(hostIP(PLAIN_NETWORK, source));
    out.zeros(6);
    out.put(hostIP(PLAIN_NETWORK, target));
    out.zeros(MIN_FRAME_LENGTH - bytes.size());
    return bytes;
}
} // namespace

uint64_t Random::uniform(uint64_t low, uint64_t high)
{
    const uint64_t span = high - low + 1;
    return span == 0 ? next() : low + next() % span;
}

void Random::fill(unsigned char* data, size_t size)
{
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t value = next();
        for (size_t j = 0; j < 8; ++j, value >>= 8)
            data[i + j] = static_cast<unsigned char>(value);
    }
    if (i < size) {
        uint64_t value = next();
        for (; i < size; ++i, value >>= 8)
            data[i] = static_cast<unsigned char>(value);
    }
}

Bytes makeInnerFrame(Random& random, size_t length)
{
    return makeIPFrame(random, length, MIRRORED_NETWORK);
}

Bytes makePlainFrame(Random& random, size_t length)
{
    if (random.chance(10))
        return makeARPRequest(random);
    return makeIPFrame(random, length, PLAIN_NETWORK);
}

Bytes encapsulateERSPAN(const Bytes& inner, const ERSPANParameters& p)
{
    Bytes bytes;
    bytes.reserve(inner.size() + 18 + 40 + 16);
    Writer out(bytes);
    putEthernet(out, COLLECTOR_MAC, SWITCH_MAC, p.outerVLAN,
                p.ipv6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4);

    Bytes gre;
    gre.reserve(inner.size() + 16);
    Writer greOut(gre);
    greOut.put16(p.greChecksum ? 0x9000 : 0x1000);
    greOut.put16(GRE_PROTOCOL_ERSPAN);
    if (p.greChecksum) {
        greOut.put16(0); // checksum, filled below
        greOut.put16(0); // reserved
    }
    greOut.put32(p.sequence);
    greOut.put16((1u << 12) | (p.vlan & 0x0fffu));                     // version 1 (type II), VLAN
    greOut.put16((unsigned(p.cos & 7) << 13) | (p.session & 0x03ffu)); // COS, En 0, T 0, session
    greOut.put32(p.index & 0xfffffu);                                  // reserved 0, index
    greOut.put(inner);
    if (p.greChecksum)
        greOut.patch16(4, fold(sum16(gre.data(), gre.size())));

    if (p.ipv6) {
        out.put32(6u << 28); // version 6, traffic class 0, flow label 0
        out.put16(static_cast<unsigned>(gre.size()));
        out.put8(PROTOCOL_GRE);
        out.put8(64);
        out.put(ERSPAN_SOURCE_IP6);
        out.put(ERSPAN_DESTINATION_IP6);
    } else {
        putIPv4(out, bytes, gre.size(), p.ipID, PROTOCOL_GRE, ERSPAN_SOURCE_IP,
                ERSPAN_DESTINATION_IP);
    }
    out.put(gre);
    return bytes;
}

uint8_t hpermPriorityCode(uint8_t priority)
{
    static const uint8_t codes[8] = {2, 0, 1, 3, 4, 5, 6, 7};
    return codes[priority & 7];
}

Bytes encapsulateHPERM(const Bytes& inner, const HPERMParameters& p)
{
    Bytes bytes;
    bytes.reserve(inner.size() + 18 + 20 + 8 + 12);
    Writer out(bytes);
    const MAC collector = {0x02, 0x00, 0x00, 0xc0, 0x11, 0xe7};
    const MAC mirror = {0x02, 0x00, 0x00, 0x5e, 0xb2, 0x01};
    putEthernet(out, collector, mirror, p.outerVLAN, ETHERTYPE_IPV4);
    const size_t datagramLength = 8 + 12 + inner.size();
    putIPv4(out, bytes, datagramLength, p.ipID, PROTOCOL_UDP, HPERM_SOURCE_IP,
            HPERM_DESTINATION_IP);
    const size_t datagram = out.position();
    out.put16(p.sourcePort);
    out.put16(p.port);
    out.put16(static_cast<unsigned>(datagramLength));
    out.put16(0);
    out.zeros(8); // not interpreted
    out.put32((uint32_t(hpermPriorityCode(p.priority)) << 21) | (uint32_t(p.vlan & 0x0fff) << 8));
    out.put(inner);
    out.patch16(datagram + 6, transportChecksum(bytes.data() + datagram, datagramLength,
                                                PROTOCOL_UDP, HPERM_SOURCE_IP,
                                                HPERM_DESTINATION_IP));
    return bytes;
}

bool parseKind(const std::string& text, Kind& kind)
{
    static const struct
    {
        const char* name;
        Kind kind;
    } kinds[] = {{"erspan", Kind::ERSPAN},    {"erspan-tagged", Kind::ERSPANTagged},
                 {"erspan-ipv6", Kind::ERSPANIPv6}, {"hp-erm", Kind::HPERM},
                 {"plain", Kind::Plain},      {"mix", Kind::Mix}};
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
    if (m_Options.plainPercent < 0)
        m_Options.plainPercent = m_Options.kind == Kind::Mix ? 20 : 0;
    if (m_Options.minLength < MIN_FRAME_LENGTH || m_Options.maxLength > MAX_FRAME_LENGTH ||
        m_Options.minLength > m_Options.maxLength)
        throw std::invalid_argument("frame length range out of bounds");
}

void CaptureGenerator::next(GeneratedPacket& packet)
{
    m_Time += m_Random.uniform(1, 1000);
    packet.seconds = static_cast<uint32_t>(m_Time / 1000000);
    packet.microseconds = static_cast<uint32_t>(m_Time % 1000000);

    const size_t length = m_Random.uniform(m_Options.minLength, m_Options.maxLength);
    Kind kind = m_Options.kind;
    if (kind == Kind::Plain || static_cast<int>(m_Random.uniform(0, 99)) < m_Options.plainPercent) {
        packet.bytes = makePlainFrame(m_Random, length);
        return;
    }
    if (kind == Kind::Mix) {
        static const Kind picks[] = {Kind::ERSPAN, Kind::ERSPANTagged, Kind::ERSPANIPv6,
                                     Kind::HPERM};
        kind = picks[m_Random.uniform(0, 3)];
    }
    const uint8_t priority = static_cast<uint8_t>(
        m_Options.priority < 0 ? m_Random.uniform(0, 7) : unsigned(m_Options.priority));
    const Bytes inner = makeInnerFrame(m_Random, length);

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

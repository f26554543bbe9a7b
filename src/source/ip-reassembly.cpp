/*
 * Puts fragmented IPv4 and IPv6 datagrams back together into single records with the headers of an
 * unfragmented packet. Each record first times out old datagrams, then is parsed; a fragment is
 * matched to its datagram by key, checked against the pieces already held, and copied in. When the
 * pieces reach the end set by the last fragment, the record is rebuilt into a buffer owned by the
 * reassembler and the datagram is forgotten. An age-ordered list, a key lookup, per-source counts
 * and a memory total describe the same datagrams, so they must change together. Refused datagrams
 * stay listed as dead, so that their remaining fragments are recognised.
 */
#include "ip-reassembly.hpp"

#include <nerlin/outer-headers.hpp>
#include <nerlin/packet-headers.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

namespace Nerlin
{
namespace
{
/// The largest IPv4 total length and IPv6 payload length.
constexpr size_t IP_LENGTH_MAX = 65535;

// Pads an address with zero bytes to 16, so that both IP versions share one key type. N must not
// exceed 16. Keys also hold the version, which keeps a padded IPv4 address apart from an IPv6
// address with the same bytes.
template <size_t N>
std::array<unsigned char, 16> widen(const std::array<unsigned char, N>& address)
{
    std::array<unsigned char, 16> wide{};
    std::memcpy(wide.data(), address.data(), N);
    return wide;
}

template <typename Address>
std::array<unsigned char, 16> addressBytes(const Address& address)
{
    std::array<unsigned char, sizeof(Address)> bytes;
    std::memcpy(bytes.data(), &address, sizeof(Address));
    return widen(bytes);
}
} // namespace

// Every field that tells datagrams apart must appear on both sides in the same order; one left out
// would merge the fragments of different datagrams.
bool IPReassembler::Key::operator<(const Key& other) const
{
    return std::tie(vlan, version, protocol, identification, source, destination) <
           std::tie(other.vlan, other.version, other.protocol, other.identification, other.source,
                    other.destination);
}

// The VLAN is not compared, so one address shares a single allowance across all VLANs.
bool IPReassembler::SourceKey::operator<(const SourceKey& other) const
{
    return std::tie(version, address) < std::tie(other.version, other.address);
}

IPReassembler::IPReassembler() : IPReassembler(Limits()) {}

IPReassembler::IPReassembler(const Limits& limits)
    : m_Limits(limits), m_Age(), m_Datagrams(), m_PerSource(), m_Memory(0), m_InProgress(),
      m_Counts(), m_CompletedHeader(), m_Completed()
{
}

// Datagrams still incomplete are reported as timed out, so a count taken mid-capture can fall
// again once they complete. Dead ones are not in m_InProgress and appear under dropped alone.
ReassemblyCounts IPReassembler::getCounts() const
{
    ReassemblyCounts counts;
    counts.reassembled = m_Counts.reassembled;
    counts.timedOut = m_Counts.timedOut + m_InProgress;
    counts.dropped = m_Counts.dropped;
    return counts;
}

// Returns false for anything that is not a fragment, possibly with `fragment` partly filled. A
// fragment that is cut or has inconsistent lengths still returns true, with usable false, so that
// the caller can drop its datagram. The payload points into `data` and is not copied here.
bool IPReassembler::parse(int linkType, const Header& header, const unsigned char* data,
                          Fragment& fragment)
{
    const size_t captured = header.captured;
    OuterHeaders outer;
    WalkOuterHeaders(linkType, data, captured, outer);
    if (outer.ip == OuterHeaders::NONE)
        return false;
    const size_t ip = outer.ip;
    fragment.key.vlan = outer.vlan;
    // Cut by the snapshot length: the datagram misses bytes of this one.
    const bool whole = header.captured == header.original;
    fragment.ipOffset = ip;

    if (outer.version == 4) {
        if (outer.ipHeaderEnd == OuterHeaders::NONE)
            return false;
        const IPv4Header* ipv4 = reinterpret_cast<const IPv4Header*>(data + ip);
        const size_t headerLength = outer.ipHeaderEnd - ip;
        // The one test every other packet pays.
        fragment.more = (ipv4->getFlags() & IPV4_MORE_FRAGMENTS) != 0;
        // The field counts units of 8 bytes: 185 means byte 1480.
        fragment.offset = size_t(ipv4->getFragment()) * 8;
        if (!fragment.more && fragment.offset == 0)
            return false;
        fragment.key.version = 4;
        fragment.key.protocol = static_cast<uint8_t>(ipv4->getProtocol());
        fragment.key.identification = ipv4->getIdentification();
        fragment.key.source = addressBytes(ipv4->getSourceIP());
        fragment.key.destination = addressBytes(ipv4->getDestinationIP());
        fragment.headerLength = ip + headerLength;
        fragment.nextHeaderAt = 0;
        fragment.nextHeader = 0;
        fragment.atomic = false;
        const size_t total = ipv4->getTotalLength();
        // The length comes from the IP header, not from the captured size, which leaves out link
        // padding. With IP at 14, a total length of 28 and 60 bytes captured, 14 + 28 fits and the
        // payload is 28 - 20 = 8 bytes.
        fragment.usable = whole && total >= headerLength && ip + total <= captured;
        fragment.length = fragment.usable ? total - headerLength : 0;
        fragment.payload = data + fragment.headerLength;
        return true;
    }

    // The walk ends at a fragment header behind the extension headers.
    const IPv6Header* ipv6 = reinterpret_cast<const IPv6Header*>(data + ip);
    const size_t at = outer.fragment;
    if (at == OuterHeaders::NONE || captured < at + sizeof(IPv6FragmentHeader))
        return false;
    const size_t nextHeaderAt = outer.fragmentNextHeaderAt;
    const IPv6FragmentHeader* header6 = reinterpret_cast<const IPv6FragmentHeader*>(data + at);
    fragment.more = header6->getMoreFragments();
    fragment.offset = size_t(header6->getFragment()) * 8;
    fragment.atomic = !fragment.more && fragment.offset == 0;
    fragment.key.version = 6;
    // The fragment's next header is left out of the key: IPv6 fragments are matched by
    // identification and addresses.
    fragment.key.protocol = 0;
    fragment.key.identification = header6->getIdentification();
    fragment.key.source = addressBytes(ipv6->getSourceIP());
    fragment.key.destination = addressBytes(ipv6->getDestinationIP());
    // Stops in front of the fragment header, so the headers saved from the first fragment already
    // lack it.
    fragment.headerLength = at;
    fragment.nextHeaderAt = nextHeaderAt;
    fragment.nextHeader = static_cast<uint8_t>(header6->getNextHeader());
    const size_t payloadLength = ipv6->getPayloadLength();
    // With IP at 14, a payload length of 1448 and the fragment header at 54, the packet ends at
    // 1502, the data begins at 62 and 1440 bytes remain.
    const size_t ipEnd = ip + sizeof(IPv6Header) + payloadLength;
    const size_t data6 = at + sizeof(IPv6FragmentHeader);
    // A payload length of 0 is a jumbogram's: no fragment has one.
    fragment.usable = whole && payloadLength != 0 && ipEnd <= captured && ipEnd >= data6;
    fragment.length = fragment.usable ? ipEnd - data6 : 0;
    fragment.payload = data + data6;
    return true;
}

IPReassembler::Verdict IPReassembler::examine(const Header& header, const unsigned char* data)
{
    // Time in microseconds, whatever the unit of the fraction: 10 s and 250000000 ns give
    // 10250000. Expiry comes before parsing, so ordinary packets move the clock on too.
    const uint64_t now = uint64_t(header.seconds) * 1000000 +
                         (m_Limits.nanoseconds ? header.microseconds / 1000 : header.microseconds);
    if (!m_Age.empty())
        expire(now);
    Fragment fragment;
    if (!parse(m_Limits.linkType, header, data, fragment))
        return Verdict::NotFragment;

    if (fragment.atomic) {
        // A whole datagram in one fragment (RFC 6946), taken on its own:
        // only its fragment header goes. Cut, it is stored as it is.
        if (!fragment.usable ||
            fragment.headerLength + fragment.length > m_Limits.frame)
            return Verdict::NotFragment;
        // This datagram is a local that never enters the list or the lookups, so it uses no memory
        // allowance and needs no erase.
        Datagram whole;
        whole.key = fragment.key;
        whole.head.assign(data, data + fragment.headerLength);
        whole.ipOffset = fragment.ipOffset;
        whole.nextHeaderAt = fragment.nextHeaderAt;
        whole.nextHeader = fragment.nextHeader;
        whole.end = fragment.length;
        whole.pieces.emplace(0, Piece{fragment.length, false,
                                      std::vector<unsigned char>(
                                          fragment.payload, fragment.payload + fragment.length)});
        rebuild(whole, header);
        ++m_Counts.reassembled;
        return Verdict::Completed;
    }

    auto found = m_Datagrams.find(fragment.key);
    Age::iterator datagram;
    if (found != m_Datagrams.end()) {
        datagram = found->second;
        if (datagram->dead)
            return Verdict::Dropped; // the rest of a datagram dropped before
    } else {
        datagram = start(fragment, now);
    }
    // Even a datagram started just above is dropped rather than erased: the dead entry catches its
    // other fragments, and the loss is counted once.
    if (!fragment.usable) {
        drop(datagram);
        return Verdict::Dropped;
    }
    return add(datagram, fragment, header, data);
}

// Adds an entry for a key that is not yet listed. Room is made before the entry is appended, so
// the eviction cannot hit the new datagram itself.
IPReassembler::Age::iterator IPReassembler::start(const Fragment& fragment, uint64_t now)
{
    const SourceKey source{fragment.key.version, fragment.key.source};
    auto count = m_PerSource.find(source);
    // Dead entries count towards the limit too, as they stay listed. A limit of 0 works like 1.
    if (count != m_PerSource.end() && count->second >= std::max<size_t>(m_Limits.perSource, 1)) {
        // The source's oldest datagram makes way.
        for (auto oldest = m_Age.begin(); oldest != m_Age.end(); ++oldest) {
            if (oldest->key.version == source.version && oldest->key.source == source.address) {
                if (!oldest->dead)
                    ++m_Counts.dropped;
                // erase() invalidates `oldest` and may remove the count found above, hence the
                // break and the fresh lookup further down.
                erase(oldest);
                break;
            }
        }
    }
    makeRoom(ENTRY_OVERHEAD, m_Age.end());
    m_Age.emplace_back();
    Age::iterator datagram = std::prev(m_Age.end());
    datagram->key = fragment.key;
    datagram->started = now;
    charge(*datagram, ENTRY_OVERHEAD);
    m_Datagrams.emplace(fragment.key, datagram);
    ++m_PerSource[source];
    ++m_InProgress;
    return datagram;
}

// Age runs from the first fragment seen and later ones do not renew it. Testing `now > started`
// first keeps the unsigned subtraction from wrapping to a huge age. Dead entries leave here
// without being counted again.
void IPReassembler::expire(uint64_t now)
{
    // Oldest first; a capture whose time steps back times out nothing
    // until it has caught up.
    while (!m_Age.empty() && now > m_Age.front().started &&
           now - m_Age.front().started > m_Limits.timeoutMicroseconds) {
        if (!m_Age.front().dead)
            ++m_Counts.timedOut;
        erase(m_Age.begin());
    }
}

// Keeps m_Memory equal to the sum over all entries, which erase() and drop() rely on when they
// subtract.
void IPReassembler::charge(Datagram& datagram, size_t bytes)
{
    datagram.memory += bytes;
    m_Memory += bytes;
}

// Removes a datagram from every structure but leaves the outcome to the caller, which counts it as
// reassembled, timed out or dropped. The list entry goes last, because the lookups before it still
// read its key.
void IPReassembler::erase(Age::iterator datagram)
{
    m_Memory -= datagram->memory;
    if (!datagram->dead)
        --m_InProgress;
    const SourceKey source{datagram->key.version, datagram->key.source};
    auto count = m_PerSource.find(source);
    if (count != m_PerSource.end() && --count->second == 0)
        m_PerSource.erase(count);
    m_Datagrams.erase(datagram->key);
    m_Age.erase(datagram);
}

void IPReassembler::drop(Age::iterator datagram)
{
    if (datagram->dead)
        return;
    ++m_Counts.dropped;
    --m_InProgress;
    datagram->dead = true;
    // The entry stays charged for its overhead alone: one holding the overhead plus 1480 bytes
    // gives back 1480. Swapping with an empty vector frees the header storage, which clear() would
    // keep.
    m_Memory -= datagram->memory - ENTRY_OVERHEAD;
    datagram->memory = ENTRY_OVERHEAD;
    datagram->pieces.clear();
    std::vector<unsigned char>().swap(datagram->head);
}

// Evicts the oldest datagrams, dead or alive, until `bytes` more fit, sparing `keep`. With a limit
// of 1000 and 900 in use, a request for 200 is met once 100 are freed. On false, everything but
// `keep` has already been evicted.
bool IPReassembler::makeRoom(size_t bytes, Age::iterator keep)
{
    while (m_Memory + bytes > m_Limits.memory) {
        Age::iterator oldest = m_Age.begin();
        // With an empty list and `keep` at end(), the two would compare equal; the first test
        // avoids stepping past the end.
        if (oldest != m_Age.end() && oldest == keep)
            ++oldest;
        if (oldest == m_Age.end())
            return false;
        if (!oldest->dead)
            ++m_Counts.dropped;
        erase(oldest);
    }
    return true;
}

// Runs every check before storing anything. A failed check costs the whole datagram, not just this
// fragment.
IPReassembler::Verdict IPReassembler::add(Age::iterator datagram, const Fragment& fragment,
                                          const Header& header, const unsigned char* data)
{
    Datagram& d = *datagram;
    const size_t end = fragment.offset + fragment.length;
    // Every fragment but the last carries a multiple of 8 bytes, and none
    // is empty.
    if (fragment.length == 0 || (fragment.more && fragment.length % 8 != 0)) {
        drop(datagram);
        return Verdict::Dropped;
    }
    // Too long for an IP datagram or for a record. The first fragment's
    // headers count once it is in; before, this one's stand for them.
    const size_t headerLength = d.head.empty() ? fragment.headerLength : d.head.size();
    // Header bytes that count towards the IP length field. IPv4 includes its header (34 - 14 =
    // 20); IPv6 leaves out its fixed 40 bytes (54 - 14 - 40 = 0). An IPv4 fragment ending at 65520
    // thus gives 65540 and is refused.
    const size_t ipHeader = headerLength - fragment.ipOffset -
                            (fragment.key.version == 6 ? sizeof(IPv6Header) : 0);
    if (ipHeader + end > IP_LENGTH_MAX || headerLength + end > m_Limits.frame) {
        drop(datagram);
        return Verdict::Dropped;
    }
    // An exact duplicate of a fragment held is ignored by itself.
    auto after = d.pieces.lower_bound(fragment.offset);
    // Length is compared before the bytes, so the comparison stays inside the held copy. A resent
    // fragment with one changed byte falls through to the overlap test and drops the datagram.
    if (after != d.pieces.end() && after->first == fragment.offset &&
        after->second.length == fragment.length && after->second.more == fragment.more &&
        std::equal(fragment.payload, fragment.payload + fragment.length,
                   after->second.bytes.begin()))
        return Verdict::Held;
    // Where the last fragment says the datagram ends, nothing may lie beyond.
    if (!fragment.more) {
        // Held pieces do not overlap, so the one with the highest offset also ends furthest.
        const size_t held = d.pieces.empty() ? 0
                                             : std::prev(d.pieces.end())->first +
                                                   std::prev(d.pieces.end())->second.length;
        if ((d.haveLast && d.end != end) || held > end) {
            drop(datagram);
            return Verdict::Dropped;
        }
    } else if (d.haveLast && end > d.end) {
        drop(datagram);
        return Verdict::Dropped;
    }
    // Any other overlap drops the datagram (RFC 5722, and Linux for IPv4
    // as well).
    const bool overlapsNext = after != d.pieces.end() && after->first < end;
    // Pieces that merely touch are fine: after 0 to 1480, offset 1480 passes and 1472 overlaps.
    // Checking the two neighbours is enough because the held pieces are disjoint and sorted.
    const bool overlapsPrevious =
        after != d.pieces.begin() &&
        std::prev(after)->first + std::prev(after)->second.length > fragment.offset;
    if (overlapsNext || overlapsPrevious) {
        drop(datagram);
        return Verdict::Dropped;
    }

    const size_t bytes = fragment.length + (fragment.offset == 0 ? fragment.headerLength : 0);
    if (!makeRoom(bytes, datagram)) {
        drop(datagram);
        return Verdict::Dropped;
    }
    charge(d, bytes);
    if (fragment.offset == 0) {
        d.head.assign(data, data + fragment.headerLength);
        d.ipOffset = fragment.ipOffset;
        d.nextHeaderAt = fragment.nextHeaderAt;
        d.nextHeader = fragment.nextHeader;
    }
    d.pieces.emplace(fragment.offset,
                     Piece{fragment.length, fragment.more,
                           std::vector<unsigned char>(fragment.payload,
                                                      fragment.payload + fragment.length)});
    d.received += fragment.length;
    if (!fragment.more) {
        d.haveLast = true;
        d.end = end;
    }
    if (!d.haveLast || d.head.empty() || d.received != d.end)
        return Verdict::Held;

    // Pieces never overlap, so bytes enough are all of them. The first
    // fragment's headers may be longer than the others' (IPv4 options).
    const size_t fullIP = d.head.size() - d.ipOffset -
                          (d.key.version == 6 ? sizeof(IPv6Header) : 0) + d.end;
    if (fullIP > IP_LENGTH_MAX || d.head.size() + d.end > m_Limits.frame) {
        drop(datagram);
        return Verdict::Dropped;
    }
    // `d` refers to the list entry, so the rebuild must come before the erase.
    rebuild(d, header);
    ++m_Counts.reassembled;
    erase(datagram);
    return Verdict::Completed;
}

// Joins the first fragment's headers and the pieces, in offset order, in m_Completed; the next
// completed datagram overwrites it.
void IPReassembler::rebuild(const Datagram& d, const Header& header)
{
    m_Completed.assign(d.head.begin(), d.head.end());
    m_Completed.reserve(d.head.size() + d.end);
    for (const auto& piece : d.pieces)
        m_Completed.insert(m_Completed.end(), piece.second.bytes.begin(),
                           piece.second.bytes.end());
    unsigned char* ip = m_Completed.data() + d.ipOffset;
    if (d.key.version == 4) {
        IPv4Header* ipv4 = reinterpret_cast<IPv4Header*>(ip);
        const size_t headerLength = size_t(ipv4->getIHL()) * 4;
        ipv4->setTotalLength(static_cast<uint16_t>(headerLength + d.end));
        ipv4->setFlags(static_cast<uint8_t>(ipv4->getFlags() & ~IPV4_MORE_FRAGMENTS));
        ipv4->setFragment(0);
        // Comes last because the checksum covers the length, flags and offset just changed.
        ipv4->setChecksum(IPv4HeaderChecksum(*ipv4));
    } else {
        // The fragment header goes; the header in front of it names what
        // followed it.
        IPv6Header* ipv6 = reinterpret_cast<IPv6Header*>(ip);
        // Extension headers kept in the head count as payload: a head of 62 with IP at 14 adds 62
        // - 14 - 40 = 8 to the data length.
        ipv6->setPayloadLength(
            static_cast<uint16_t>(d.head.size() - d.ipOffset - sizeof(IPv6Header) + d.end));
        m_Completed[d.nextHeaderAt] = d.nextHeader;
    }
    const uint32_t size = static_cast<uint32_t>(m_Completed.size());
    // Carries the time of the fragment that completed the datagram. Equal captured and original
    // sizes mark the record as uncut.
    m_CompletedHeader = Header{header.seconds, header.microseconds, size, size};
}
} // namespace Nerlin

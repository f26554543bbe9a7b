#ifndef NERLIN_SOURCE_IP_REASSEMBLY_HPP
#define NERLIN_SOURCE_IP_REASSEMBLY_HPP

#include <nerlin/link-types.hpp>
#include <nerlin/packet-headers.hpp>
#include <nerlin/reassembly-counts.hpp>
#include <nerlin/relaxed-count.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

namespace Nerlin
{
/// Rebuilds IPv4 and IPv6 datagrams from their fragments behind the outer
/// headers that WalkOuterHeaders reads (any walkable link type, VLAN tags,
/// MPLS labels, IPv6 extension headers in front of the fragment header), as
/// a host's stack
/// would before it hands a datagram on. It is offered every packet of a
/// capture in order and says what becomes of it: not a fragment (stored as
/// it is), held, completed (the rebuilt frame replaces it) or dropped.
///
/// Fragments belong together by the kernel's key: IPv4 source, destination,
/// protocol and identification; IPv6 source, destination and
/// identification; and the outer VLAN, so that two mirrored VLANs never mix.
/// Bounds as the kernel's: the bytes held, the age of a datagram in capture
/// time (the packets' own timestamps, so that a file gives the same result
/// at any reading speed) and the datagrams in progress per source. Whatever
/// cannot be rebuilt (an overlap, a fragment cut by the snapshot length, a
/// datagram too long for a record, one evicted by the bounds) is dropped and
/// counted once; later fragments of it are thrown away until it would have
/// timed out.
///
/// One thread at a time (the capture's); no libpcap and no ring in here.
class IPReassembler
{
public:
    struct Limits
    {
        /// Bytes of fragments held at most (the kernel's ipfrag_high_thresh);
        /// every datagram in progress is charged ENTRY_OVERHEAD on top.
        size_t memory = 4 << 20;
        /// Capture time a datagram may take to complete (ipfrag_time).
        uint64_t timeoutMicroseconds = 30ull * 1000 * 1000;
        /// Datagrams in progress at most per source address. Mirrored
        /// traffic comes from a few mirroring devices, and each sends the
        /// fragments of a datagram back to back, so a source has only a few
        /// datagrams open at once; 64 leaves room for reordering on the path
        /// while a source whose fragments go missing (each datagram waiting
        /// out the timeout) cannot take the memory from the others.
        size_t perSource = 64;
        /// Longest rebuilt frame (link-layer header and IP datagram): the
        /// snapshot length, or the room of a record if that is less.
        size_t frame = 65535;
        /// The link type of the capture's packets (a walkable one,
        /// IsWalkableLinkType).
        int linkType = LinkTypeEthernet;
        /// The capture's times are in nanoseconds (Header::microseconds
        /// holds nanoseconds).
        bool nanoseconds = false;
    };

    /// A packet's capture time and lengths (what libpcap's packet header
    /// says).
    struct Header
    {
        uint32_t seconds = 0;
        uint32_t microseconds = 0; // nanoseconds in a nanosecond capture
        uint32_t captured = 0;
        uint32_t original = 0;
    };

    enum class Verdict
    {
        NotFragment, // store the packet as it is
        Held,        // a fragment kept (or an exact duplicate ignored): store nothing
        Completed,   // store datagramHeader() and datagram() instead
        Dropped,     // a fragment that cannot be used: store nothing
    };

    /// Charged per datagram in progress beyond its bytes, as the kernel
    /// charges the bookkeeping of a queue.
    static constexpr size_t ENTRY_OVERHEAD = 256;

    IPReassembler();
    explicit IPReassembler(const Limits& limits);
    IPReassembler(const IPReassembler&) = delete;
    IPReassembler& operator=(const IPReassembler&) = delete;

    /// Offers the next packet of the capture, `header.captured` bytes of
    /// the link type of the limits. Datagrams older than the timeout (by this
    /// packet's time) are timed out first.
    Verdict offer(const Header& header, const unsigned char* data)
    {
        if (passes(header.captured, data))
            return Verdict::NotFragment;
        return examine(header, data);
    }

    /// True when offer() would say NotFragment for a frame of `captured`
    /// bytes and change nothing; false when only offer() can tell. Nearly
    /// every packet of a capture passes: nothing is in progress, so nothing
    /// can time out, and the first bytes of its headers show that it is no
    /// fragment. Inline, so that it costs a few loads.
    bool passes(size_t captured, const unsigned char* data) const
    {
        return m_Age.empty() && m_Limits.linkType == LinkTypeEthernet &&
               isWholePacket(captured, data);
    }

    /// After Completed, until the next offer: the rebuilt frame.
    const Header& datagramHeader() const { return m_CompletedHeader; }
    const unsigned char* datagram() const { return m_Completed.data(); }

    /// Counts so far; datagrams still in progress count as timed out (at
    /// the end of a capture, that is what they did). Any thread, also while
    /// the capture thread offers packets.
    ReassemblyCounts getCounts() const;
    /// Bytes held now, as charged against Limits::memory.
    size_t getMemory() const { return m_Memory; }
    /// Datagrams in progress (not those dropped and remembered).
    size_t getInProgress() const { return m_InProgress; }

private:
    /// Which datagram a fragment belongs to.
    struct Key
    {
        int vlan;          // outer VLAN identifier, -1 untagged
        uint8_t version;   // 4 or 6
        uint8_t protocol;  // IPv4 protocol, 0 for IPv6
        uint32_t identification;
        std::array<unsigned char, 16> source;
        std::array<unsigned char, 16> destination;
        bool operator<(const Key& other) const;
    };
    /// Whose datagrams the per-source limit counts.
    struct SourceKey
    {
        uint8_t version;
        std::array<unsigned char, 16> address;
        bool operator<(const SourceKey& other) const;
    };
    /// One fragment as parsed from its frame.
    struct Fragment
    {
        Key key;
        size_t ipOffset;      // of the IP header
        size_t headerLength;  // link-layer and IP header bytes (IPv6: before the fragment header)
        size_t nextHeaderAt;  // IPv6: the next-header byte in front of the fragment header
        uint8_t nextHeader;   // IPv6: the fragment header's next header
        size_t offset;        // of the data, in bytes
        size_t length;        // bytes of data
        bool more;            // more fragments follow
        const unsigned char* payload;
        bool usable;          // captured whole, lengths sound
        bool atomic;          // IPv6: offset 0 and no more fragments (RFC 6946)
    };
    struct Piece
    {
        size_t length;
        bool more;
        std::vector<unsigned char> bytes;
    };
    struct Datagram
    {
        Key key;
        uint64_t started = 0;       // capture time of its first fragment, microseconds
        bool dead = false;          // dropped; remembered to throw away the rest
        std::vector<unsigned char> head; // link-layer and IP headers of the offset 0 fragment
        size_t ipOffset = 0;
        size_t nextHeaderAt = 0;
        uint8_t nextHeader = 0;
        std::map<size_t, Piece> pieces; // by offset
        size_t end = 0;              // total data bytes, once the last fragment is in
        bool haveLast = false;
        size_t received = 0;         // data bytes held
        size_t memory = 0;           // charged against the cap
    };
    using Age = std::list<Datagram>;

    /// IPv4's "more fragments" flag in the 3-bit flags field.
    static constexpr uint8_t IPV4_MORE_FRAGMENTS = 0x1;
    /// The IPv6 extension headers that may stand in front of a fragment
    /// header.
    static bool isIPv6Extension(ProtocolType next)
    {
        return next == ProtocolType::IPv6HopByHop || next == ProtocolType::IPv6Routing ||
               next == ProtocolType::IPv6DestinationOptions;
    }
    /// True for a frame that parse() would certainly not take for a
    /// fragment, told from the fewest bytes of an Ethernet frame: an untagged
    /// IPv4 packet without "more fragments" and offset, an untagged IPv6
    /// packet whose first next header is neither a fragment nor an extension
    /// header, any other EtherType but a VLAN tag or MPLS, or a frame too
    /// short for those headers. False leaves the answer to parse().
    static bool isWholePacket(size_t captured, const unsigned char* data);
    /// offer() for a packet that isWholePacket() could not tell, or while
    /// datagrams are in progress.
    Verdict examine(const Header& header, const unsigned char* data);
    /// Reads the fragment fields of an Ethernet frame; false when it is not
    /// a fragment (or its headers are not captured far enough to tell).
    static bool parse(int linkType, const Header& header, const unsigned char* data,
                      Fragment& fragment);
    void expire(uint64_t now);
    /// Frees a datagram's bytes and remembers it as dropped; counted once.
    void drop(Age::iterator datagram);
    void erase(Age::iterator datagram);
    void charge(Datagram& datagram, size_t bytes);
    /// Makes room for `bytes` more by dropping the oldest datagrams other
    /// than `keep`; false when even that is not enough.
    bool makeRoom(size_t bytes, Age::iterator keep);
    Verdict add(Age::iterator datagram, const Fragment& fragment, const Header& header,
                const unsigned char* data);
    bool complete(const Datagram& datagram) const;
    void rebuild(const Datagram& datagram, const Header& header);
    /// Starts a datagram for `fragment`'s key; end() when its source's
    /// limit cannot make room.
    Age::iterator start(const Fragment& fragment, uint64_t now);

    const Limits m_Limits;
    // Oldest first: the timeout and the evictions take from the front.
    Age m_Age;
    std::map<Key, Age::iterator> m_Datagrams;
    std::map<SourceKey, size_t> m_PerSource;
    size_t m_Memory;
    // The counts, read by getCounts on any thread.
    RelaxedCount m_InProgress;
    struct Counts
    {
        RelaxedCount reassembled;
        RelaxedCount timedOut;
        RelaxedCount dropped;
    } m_Counts;
    Header m_CompletedHeader;
    std::vector<unsigned char> m_Completed;
};

inline bool IPReassembler::isWholePacket(size_t captured, const unsigned char* data)
{
    if (captured < sizeof(MACHeader))
        return true;
    const EtherType etherType = reinterpret_cast<const MACHeader*>(data)->getEtherType();
    if (etherType == EtherType::IPv4) {
        if (captured < sizeof(MACHeader) + sizeof(IPv4Header))
            return true;
        const IPv4Header* ip = reinterpret_cast<const IPv4Header*>(data + sizeof(MACHeader));
        return (ip->getFlags() & IPV4_MORE_FRAGMENTS) == 0 && ip->getFragment() == 0;
    }
    if (etherType == EtherType::IPv6) {
        if (captured < sizeof(MACHeader) + sizeof(IPv6Header))
            return true;
        const ProtocolType next =
            reinterpret_cast<const IPv6Header*>(data + sizeof(MACHeader))->getNextHeader();
        return next != ProtocolType::IPv6Fragment && !isIPv6Extension(next);
    }
    return !IsVLANTagType(etherType) && etherType != EtherType::MPLSUnicast &&
           etherType != EtherType::MPLSMulticast;
}
} // namespace Nerlin

#endif

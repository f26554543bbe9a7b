#ifndef NERLIN_ENCAPSULATION_HPP
#define NERLIN_ENCAPSULATION_HPP

#include <nerlin/link-types.hpp>
#include <nerlin/outer-headers.hpp>
#include <nerlin/packet-headers.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace Nerlin
{
/// The kinds of layer that the encapsulations open: what the session
/// counter keys a session by (SessionKey::Kind), and what a found layer is.
enum class LayerKind : uint8_t
{
    ERSPAN1, ///< no identifier
    ERSPAN2, ///< session ID
    ERSPAN3, ///< session ID
    VXLAN,   ///< VNI
    Geneve,  ///< VNI
    HPERM,   ///< VLAN
    GRETEB,  ///< no identifier; no session of its own
};

/// The name of a layer kind in the session table ("erspan2", "vxlan").
const char* GetLayerKindName(LayerKind kind);

/// What the header of one encapsulation says of the layer behind it.
/// Offsets count from the first packet byte.
struct Encapsulation;
struct Layer
{
    /// The row that found it (set by the table), and what it found.
    const Encapsulation* row = nullptr;
    LayerKind kind = LayerKind::ERSPAN1;
    /// The mirrored frame or packet: from `inner` to `end` (where the outer
    /// IP packet or the UDP datagram ends).
    size_t inner = 0;
    size_t end = 0;
    /// An IP packet without a link layer, of `etherType`; otherwise an
    /// Ethernet frame.
    bool packet = false;
    EtherType etherType = EtherType::IPv4;
    /// The mirrored frame's VLAN and priority from the header. `tag`: they
    /// may go back in as an 802.1Q tag (the header carries them and the
    /// frame kept no tag of its own); `insertVLANTag`: they do, as the
    /// table's entry for the row says (set by the table).
    uint8_t priority = 0;
    uint16_t vlan = 0;
    bool tag = false;
    bool insertVLANTag = false;
    /// The session identifier (session ID, VNI, HP ERM VLAN; 0: none).
    uint32_t id = 0;
    /// Where the GRE sequence number lies, when the GRE header has one
    /// (OuterHeaders::NONE: none).
    size_t sequenceAt = OuterHeaders::NONE;

    /// The GRE sequence number; only when `sequenceAt` is not NONE.
    uint32_t getSequence(const unsigned char* packet) const
    {
        const unsigned char* at = packet + sequenceAt;
        return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
    }
};

/// How an encapsulation reaches a collector.
enum class Carrier : uint8_t
{
    GRE, ///< in GRE, by its protocol type
    UDP, ///< in UDP, by a port at either end of the datagram
};

/// One encapsulation: everything the processors, the chain, the session
/// counter and the lists of --decap and --listen know of it.
struct Encapsulation
{
    /// Its name in the lists of --decap and --listen; rows of one name are
    /// named together (erspan: types I and II, and type III).
    const char* name;
    Carrier carrier;
    /// The GRE protocol type, or the default UDP port.
    uint16_t key;
    /// The private link type of records that hold its payload alone (the
    /// HP ERM receiver's), or 0.
    int payloadLinkType;
    /// Its layers make sessions of their own (--sessions).
    bool sessions;
    /// Reads its header at `offset`, behind the GRE header and its optional
    /// fields (`gre`: that header) or behind the UDP header (`gre` null), of
    /// a layer that ends at `end`. True, with `layer` filled in (kind,
    /// inner, end, packet, VLAN, identifier), when it is this encapsulation
    /// and its header lies before `end`: a packet of the session. What
    /// follows may be nothing a processor takes off (an ERSPAN III marker,
    /// a Geneve payload of another type): then `inner` is `end`, and no
    /// move takes the empty layer. Whether anything follows is the caller's
    /// to check. Reads the bytes only.
    using Reader = bool (*)(const unsigned char* packet, size_t offset, size_t end,
                            const GREHeader* gre, Layer& layer);
    Reader read;
};

/// The UDP ports the encapsulations use unless told otherwise: those IANA
/// assigned to VXLAN and Geneve, and HP ERM's.
constexpr uint16_t VXLAN_PORT = 4789;
constexpr uint16_t GENEVE_PORT = 6081;
constexpr uint16_t HP_ERM_PORT = 7932;

/// The rows. A new encapsulation is a row here (and its header overlay).
extern const Encapsulation ERSPANEncapsulation;  // GRE 0x88BE: types I and II
extern const Encapsulation ERSPAN3Encapsulation; // GRE 0x22EB: type III
extern const Encapsulation HPERMEncapsulation;   // UDP 7932
extern const Encapsulation VXLANEncapsulation;   // UDP 4789
extern const Encapsulation GeneveEncapsulation;  // UDP 6081
extern const Encapsulation GRETEBEncapsulation;  // GRE 0x6558

/// Every row, in the order of `all` in the lists.
const std::vector<const Encapsulation*>& GetEncapsulations();

/// Whether a read function is given as a template argument (not null):
/// told by the type, as the comparison of a function's address is no
/// constant expression where the null checks of the sanitizers are on.
template <Encapsulation::Reader Read>
struct ReadsInline : std::true_type
{
};
template <>
struct ReadsInline<nullptr> : std::false_type
{
};

/// The rows a processor, a chain or a session counter looks for, by where
/// they are found: behind GRE by protocol type, behind UDP by port (either
/// end of the datagram; rows of one port tried in the order added), and
/// the records of a row's payload link type. Each entry says whether the
/// layers it finds get their VLAN back as a tag. Fixed once set up; any
/// thread may read it.
class EncapsulationTable
{
public:
    /// Adds a row: a UDP row on `port` (a port outside 1..65535 is never
    /// found), a GRE row on its protocol type (`port` is not used), and the
    /// records of its payload link type. A row already in on the same port
    /// is not added again.
    void add(const Encapsulation& row, unsigned long port, bool insertVLANTag);
    void add(const Encapsulation& row, bool insertVLANTag) { add(row, row.key, insertVLANTag); }
    /// A table of one row.
    static EncapsulationTable of(const Encapsulation& row, unsigned long port, bool insertVLANTag)
    {
        EncapsulationTable table;
        table.add(row, port, insertVLANTag);
        return table;
    }
    static EncapsulationTable of(const Encapsulation& row, bool insertVLANTag)
    {
        return of(row, row.key, insertVLANTag);
    }
    /// Adds the entries of another table behind its own.
    void add(const EncapsulationTable& other);

    bool empty() const { return m_GRE.empty() && m_UDP.empty() && !m_Payload.row; }

    /// Finds the layer of one of its rows behind the outer headers of a
    /// record of `linkType`: its IP packet's GRE header or UDP datagram, or
    /// the whole record of a row's payload link type, into `layer`, which
    /// comes as Layer() makes it. The walk, when there was one, is left in
    /// `outer`. Reads the bytes only; any thread.
    ///
    /// `Read`, when given, is the read function of every row of the table
    /// (a processor of one row): called directly, it is inlined.
    template <Encapsulation::Reader Read = nullptr>
    bool find(int linkType, const unsigned char* packet, size_t captured, OuterHeaders& outer,
              Layer& layer) const;

private:
    struct Entry
    {
        uint16_t key = 0;
        bool insertVLANTag = false;
        const Encapsulation* row = nullptr;
    };
    template <Encapsulation::Reader Read>
    bool findGRE(const unsigned char* packet, size_t offset, size_t end, Layer& layer) const;
    template <Encapsulation::Reader Read>
    bool findUDP(const unsigned char* packet, size_t offset, size_t end, Layer& layer) const;
    template <Encapsulation::Reader Read>
    static bool read(const Entry& entry, const unsigned char* packet, size_t offset, size_t end,
                     const GREHeader* gre, Layer& layer)
    {
        bool found;
        if constexpr (ReadsInline<Read>::value)
            found = Read(packet, offset, end, gre, layer);
        else
            found = entry.row->read(packet, offset, end, gre, layer);
        layer.row = entry.row;
        layer.insertVLANTag = entry.insertVLANTag & layer.tag;
        return found;
    }

    std::vector<Entry> m_GRE;
    std::vector<Entry> m_UDP;
    /// Bit `port % 64` of every UDP entry's port: a datagram with neither
    /// of its ports' bits set is none of them, without the walk of the
    /// entries (the common case of the traffic inside a mirror).
    uint64_t m_UDPPortBits = 0;
    Entry m_Payload;
    /// Its row's payload link type, or one that no record has (not even a
    /// private one: a record filtered out comes through a chain behind a
    /// receiver's).
    int m_PayloadLinkType = std::numeric_limits<int>::min();
};

// Inline: every processor looks up every record.

template <Encapsulation::Reader Read>
inline bool EncapsulationTable::find(int linkType, const unsigned char* packet, size_t captured,
                                     OuterHeaders& outer, Layer& layer) const
{
    if (linkType == m_PayloadLinkType) {
        outer = OuterHeaders();
        return read<Read>(m_Payload, packet, 0, captured, nullptr, layer);
    }
    if (!WalkOuterHeaders(linkType, packet, captured, outer))
        return false;
    if (outer.protocol == ProtocolType::GRE)
        return findGRE<Read>(packet, outer.transport, outer.end, layer);
    if (outer.protocol == ProtocolType::UDP)
        return findUDP<Read>(packet, outer.transport, outer.end, layer);
    return false;
}

template <Encapsulation::Reader Read>
inline bool EncapsulationTable::findGRE(const unsigned char* packet, size_t offset, size_t end,
                                        Layer& layer) const
{
    // Every header must lie inside the IP packet, which the walk has found
    // inside the captured bytes.
    if (end < offset + sizeof(GREHeader))
        return false;
    const GREHeader* gre = reinterpret_cast<const GREHeader*>(packet + offset);
    const uint16_t type = gre->getProtocolType();
    for (const Entry& entry : m_GRE) {
        if (entry.key != type)
            continue;
        // Routing information has a length of its own; no mirroring sender
        // carries it.
        if (gre->isRoutingPresent())
            return false;
        const size_t header = offset + sizeof(GREHeader) + gre->getOptionsSize();
        if (end < header)
            return false;
        if (gre->isSeqNumPresent())
            layer.sequenceAt = offset + gre->getSequenceNumberOffset();
        return read<Read>(entry, packet, header, end, gre, layer);
    }
    return false;
}

template <Encapsulation::Reader Read>
inline bool EncapsulationTable::findUDP(const unsigned char* packet, size_t offset, size_t end,
                                        Layer& layer) const
{
    if (end < offset + sizeof(UDPHeader))
        return false;
    const UDPHeader* udp = reinterpret_cast<const UDPHeader*>(packet + offset);
    const uint16_t source = udp->getSourcePort();
    const uint16_t destination = udp->getDestinationPort();
    // A processor's one entry is as quick to compare as the bits.
    if constexpr (!ReadsInline<Read>::value)
        if ((((m_UDPPortBits >> (source % 64)) | (m_UDPPortBits >> (destination % 64))) & 1) == 0)
            return false;
    // The datagram may end before the IP packet, never after it. A length
    // below the UDP header is none (0: a jumbogram, segmentation offload).
    const size_t datagram = udp->getLength();
    if (datagram >= sizeof(UDPHeader) && offset + datagram < end)
        end = offset + datagram;
    offset += sizeof(UDPHeader);
    if constexpr (ReadsInline<Read>::value) {
        // One row: the first of its ports that the datagram has.
        for (const Entry& entry : m_UDP)
            if (entry.key == destination || entry.key == source)
                return read<Read>(entry, packet, offset, end, nullptr, layer);
        return false;
    }
    // A row that finds its header with nothing to take off behind it (a
    // Geneve payload of another type) is the answer only when no later row
    // of the port finds more.
    bool tried = false;
    bool empty = false;
    Layer first;
    for (const Entry& entry : m_UDP) {
        if (entry.key != destination && entry.key != source)
            continue;
        // What the row before filled in is not the next's.
        if (tried)
            layer = Layer();
        tried = true;
        if (!read<Read>(entry, packet, offset, end, nullptr, layer))
            continue;
        if (layer.inner < layer.end)
            return true;
        if (!empty) {
            first = layer;
            empty = true;
        }
    }
    if (empty)
        layer = first;
    return empty;
}

// ------------------------------------------------------------ the rows
// Inline, so that a processor of one row reads it without a call.

namespace EncapsulationRows
{
// The ERSPAN type II encapsulation field value "tag preserved in frame":
// the mirrored frame still carries its own 802.1Q tag.
constexpr uint8_t ERSPAN_TAG_PRESERVED = 3;
constexpr uint8_t ERSPAN3_VERSION = 2;
constexpr uint8_t ERSPAN3_FRAME_ETHERNET = 0;
constexpr uint8_t ERSPAN3_FRAME_IP = 2;
constexpr uint8_t GENEVE_VERSION = 0;

/// The EtherType of the IP packet at [`offset`, `end`), by its version
/// nibble; false when it is empty or neither IPv4 nor IPv6.
inline bool ipEtherType(const unsigned char* packet, size_t offset, size_t end,
                        EtherType& etherType)
{
    if (end <= offset)
        return false;
    switch (packet[offset] >> 4) {
    case 4: etherType = EtherType::IPv4; return true;
    case 6: etherType = EtherType::IPv6; return true;
    default: return false;
    }
}

// Types I and II: the GRE sequence-number bit tells them apart. Type II has
// it and an 8-byte header in front of the frame; type I has neither, and
// nothing tells its frame's VLAN.
inline bool readERSPAN(const unsigned char* packet, size_t offset, size_t end,
                       const GREHeader* gre, Layer& layer)
{
    layer.end = end;
    if (!gre->isSeqNumPresent()) {
        layer.kind = LayerKind::ERSPAN1;
        layer.inner = offset;
        return true;
    }
    if (end < offset + sizeof(ERSPANHeader))
        return false;
    const ERSPANHeader* erspan = reinterpret_cast<const ERSPANHeader*>(packet + offset);
    layer.kind = LayerKind::ERSPAN2;
    layer.inner = offset + sizeof(ERSPANHeader);
    layer.tag = erspan->getEncapsulationType() != ERSPAN_TAG_PRESERVED;
    layer.priority = erspan->getPriority();
    layer.vlan = erspan->getVLAN();
    layer.id = erspan->getSessionID();
    return true;
}

// Type III: the protocol type alone says it (senders carry the sequence
// number or leave it out). An Ethernet frame or an IP packet follows, and
// the optional platform subheader in front of it.
inline bool readERSPAN3(const unsigned char* packet, size_t offset, size_t end, const GREHeader*,
                        Layer& layer)
{
    if (end < offset + sizeof(ERSPAN3Header))
        return false;
    const ERSPAN3Header* erspan = reinterpret_cast<const ERSPAN3Header*>(packet + offset);
    if (erspan->getVersion() != ERSPAN3_VERSION)
        return false;
    size_t inner = offset + sizeof(ERSPAN3Header);
    if (erspan->isSubheaderPresent())
        inner += ERSPAN3Header::getSubheaderSize();
    if (end < inner)
        return false;
    layer.kind = LayerKind::ERSPAN3;
    layer.inner = inner;
    layer.end = end;
    layer.priority = erspan->getPriority();
    layer.vlan = erspan->getVLAN();
    layer.id = erspan->getSessionID();
    const uint8_t frameType = erspan->getFrameType();
    if (frameType == ERSPAN3_FRAME_IP) {
        layer.packet = true;
        layer.tag = true;
        // Neither IPv4 nor IPv6: nothing to take off.
        if (!ipEtherType(packet, inner, end, layer.etherType))
            layer.inner = end;
        return true;
    }
    if (frameType != ERSPAN3_FRAME_ETHERNET) {
        // A marker or a frame type without a meaning here: no frame, but
        // a packet of the session, whose sequence number counts.
        layer.inner = end;
        return true;
    }
    // Type III has no counterpart of type II's "tag preserved in frame":
    // the bits that held it carry the bad/short/oversized flags. Switches
    // send frames that kept their tag (the header's VLAN again), so the
    // frame itself says it: one with an 802.1Q or 802.1ad tag gets no
    // second one.
    layer.tag =
        end < inner + sizeof(MACHeader) ||
        !IsVLANTagType(reinterpret_cast<const MACHeader*>(packet + inner)->getEtherType());
    return true;
}

// Linux gretap and its kind: version 0 only (version 1 is PPTP's, with
// fields of its own), the frame straight behind the GRE header.
inline bool readGRETEB(const unsigned char*, size_t offset, size_t end, const GREHeader* gre,
                       Layer& layer)
{
    if (gre->getVersion() != 0)
        return false;
    layer.kind = LayerKind::GRETEB;
    layer.inner = offset;
    layer.end = end;
    return true;
}

inline bool readHPERM(const unsigned char* packet, size_t offset, size_t end, const GREHeader*,
                      Layer& layer)
{
    // One shorter than the HP ERM header holds no frame.
    if (end < offset + sizeof(HPERMHeader))
        return false;
    const HPERMHeader* erm = reinterpret_cast<const HPERMHeader*>(packet + offset);
    layer.kind = LayerKind::HPERM;
    layer.inner = offset + sizeof(HPERMHeader);
    layer.end = end;
    layer.tag = true;
    layer.priority = erm->getPriority();
    layer.vlan = erm->getVLAN();
    layer.id = layer.vlan;
    return true;
}

inline bool readVXLAN(const unsigned char* packet, size_t offset, size_t end, const GREHeader*,
                      Layer& layer)
{
    if (end < offset + sizeof(VXLANHeader))
        return false;
    const VXLANHeader* vxlan = reinterpret_cast<const VXLANHeader*>(packet + offset);
    // Without the I flag the header carries no network identifier: not a
    // frame this format defines.
    if (!vxlan->isVNIValid())
        return false;
    layer.kind = LayerKind::VXLAN;
    layer.inner = offset + sizeof(VXLANHeader);
    layer.end = end;
    layer.id = vxlan->getVNI();
    return true;
}

inline bool readGeneve(const unsigned char* packet, size_t offset, size_t end, const GREHeader*,
                       Layer& layer)
{
    if (end < offset + sizeof(GeneveHeader))
        return false;
    const GeneveHeader* geneve = reinterpret_cast<const GeneveHeader*>(packet + offset);
    if (geneve->getVersion() != GENEVE_VERSION)
        return false; // another layout
    // A receiver that does not understand a critical option must drop the
    // packet, and C is set exactly when an option is critical. No option is
    // understood here, so C alone decides; the options are never walked,
    // only skipped by their total length. A control message of the
    // tunnel's end points (O) is not traffic, and is never forwarded.
    if (geneve->isCritical() || geneve->isOAM())
        return false;
    const size_t inner = offset + sizeof(GeneveHeader) + geneve->getOptionsLength();
    if (end < inner)
        return false; // the options end outside the packet
    layer.kind = LayerKind::Geneve;
    layer.inner = inner;
    layer.end = end;
    layer.id = geneve->getVNI();
    const EtherType payload = static_cast<EtherType>(geneve->getProtocolType());
    if (payload == EtherType::IPv4 || payload == EtherType::IPv6) {
        layer.packet = true;
        layer.etherType = payload;
    } else if (payload != EtherType::TransparentEthernetBridging) {
        layer.inner = end; // a payload of another type: nothing to take off
    }
    return true;
}
} // namespace EncapsulationRows
} // namespace Nerlin

#endif

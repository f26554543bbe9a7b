#ifndef NERLIN_ENCAPSULATION_HPP
#define NERLIN_ENCAPSULATION_HPP

#include <nerlin/link-types.hpp>
#include <nerlin/outer-headers.hpp>
#include <nerlin/packet-headers.hpp>

#include <cstddef>
#include <cstdint>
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
    /// The header carries the mirrored frame's VLAN and priority, which may
    /// go back in as an 802.1Q tag; `frameTagged`: the frame kept a tag of
    /// its own, and gets no second one.
    bool carriesVLAN = false;
    bool frameTagged = false;
    uint8_t priority = 0;
    uint16_t vlan = 0;
    /// Whether the tag goes in: the table's choice for the row, for a layer
    /// that carries a VLAN and whose frame kept none (set by the table).
    bool insertVLANTag = false;
    /// The session identifier (session ID, VNI, HP ERM VLAN; 0: none) and
    /// the GRE sequence number, when the GRE header has one.
    uint32_t id = 0;
    bool hasSequence = false;
    uint32_t sequence = 0;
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
    /// and its header lies before `end`; whether anything follows it is the
    /// caller's to check. Reads the bytes only.
    bool (*read)(const unsigned char* packet, size_t offset, size_t end, const GREHeader* gre,
                 Layer& layer);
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
    /// the whole record of a row's payload link type. The walk, when there
    /// was one, is left in `outer`. Reads the bytes only; any thread.
    bool find(int linkType, const unsigned char* packet, size_t captured, OuterHeaders& outer,
              Layer& layer) const;

private:
    struct Entry
    {
        uint16_t key = 0;
        bool insertVLANTag = false;
        const Encapsulation* row = nullptr;
    };
    bool findGRE(const unsigned char* packet, size_t offset, size_t end, Layer& layer) const;
    bool findUDP(const unsigned char* packet, size_t offset, size_t end, Layer& layer) const;
    static void decide(const Entry& entry, Layer& layer)
    {
        layer.row = entry.row;
        layer.insertVLANTag = entry.insertVLANTag && layer.carriesVLAN && !layer.frameTagged;
    }

    std::vector<Entry> m_GRE;
    std::vector<Entry> m_UDP;
    Entry m_Payload;
};

// Inline: every processor looks up every record.

inline bool EncapsulationTable::find(int linkType, const unsigned char* packet, size_t captured,
                                     OuterHeaders& outer, Layer& layer) const
{
    if (m_Payload.row && linkType == m_Payload.row->payloadLinkType) {
        outer = OuterHeaders();
        layer = Layer();
        if (!m_Payload.row->read(packet, 0, captured, nullptr, layer))
            return false;
        decide(m_Payload, layer);
        return true;
    }
    if (!WalkOuterHeaders(linkType, packet, captured, outer))
        return false;
    if (outer.protocol == ProtocolType::GRE)
        return findGRE(packet, outer.transport, outer.end, layer);
    if (outer.protocol == ProtocolType::UDP)
        return findUDP(packet, outer.transport, outer.end, layer);
    return false;
}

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
        layer = Layer();
        layer.hasSequence = gre->isSeqNumPresent();
        if (layer.hasSequence) {
            const unsigned char* at = packet + offset + gre->getSequenceNumberOffset();
            layer.sequence = uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 |
                             uint32_t(at[2]) << 8 | at[3];
        }
        if (!entry.row->read(packet, header, end, gre, layer))
            return false;
        decide(entry, layer);
        return true;
    }
    return false;
}

inline bool EncapsulationTable::findUDP(const unsigned char* packet, size_t offset, size_t end,
                                        Layer& layer) const
{
    if (end < offset + sizeof(UDPHeader))
        return false;
    const UDPHeader* udp = reinterpret_cast<const UDPHeader*>(packet + offset);
    const uint16_t source = udp->getSourcePort();
    const uint16_t destination = udp->getDestinationPort();
    // The datagram may end before the IP packet, never after it. A length
    // below the UDP header is none (0: a jumbogram, segmentation offload).
    const size_t datagram = udp->getLength();
    if (datagram >= sizeof(UDPHeader) && offset + datagram < end)
        end = offset + datagram;
    offset += sizeof(UDPHeader);
    for (const Entry& entry : m_UDP) {
        if (entry.key != destination && entry.key != source)
            continue;
        layer = Layer();
        if (entry.row->read(packet, offset, end, nullptr, layer)) {
            decide(entry, layer);
            return true;
        }
    }
    return false;
}
} // namespace Nerlin

#endif

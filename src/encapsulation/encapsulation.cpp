#include <nerlin/encapsulation.hpp>

#include <algorithm>

namespace Nerlin
{
namespace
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
bool ipEtherType(const unsigned char* packet, size_t offset, size_t end, EtherType& etherType)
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
bool readERSPAN(const unsigned char* packet, size_t offset, size_t end, const GREHeader* gre,
                Layer& layer)
{
    if (!gre->isSeqNumPresent()) {
        layer.kind = LayerKind::ERSPAN1;
        layer.inner = offset;
        layer.end = end;
        return true;
    }
    if (end < offset + sizeof(ERSPANHeader))
        return false;
    const ERSPANHeader* erspan = reinterpret_cast<const ERSPANHeader*>(packet + offset);
    layer.kind = LayerKind::ERSPAN2;
    layer.inner = offset + sizeof(ERSPANHeader);
    layer.end = end;
    layer.carriesVLAN = true;
    layer.frameTagged = erspan->getEncapsulationType() == ERSPAN_TAG_PRESERVED;
    layer.priority = erspan->getPriority();
    layer.vlan = erspan->getVLAN();
    layer.id = erspan->getSessionID();
    return true;
}

// Type III: the protocol type alone says it (senders carry the sequence
// number or leave it out). An Ethernet frame or an IP packet follows, and
// the optional platform subheader in front of it.
bool readERSPAN3(const unsigned char* packet, size_t offset, size_t end, const GREHeader*,
                 Layer& layer)
{
    if (end < offset + sizeof(ERSPAN3Header))
        return false;
    const ERSPAN3Header* erspan = reinterpret_cast<const ERSPAN3Header*>(packet + offset);
    if (erspan->getVersion() != ERSPAN3_VERSION)
        return false;
    const uint8_t frameType = erspan->getFrameType();
    if (frameType != ERSPAN3_FRAME_ETHERNET && frameType != ERSPAN3_FRAME_IP)
        return false; // a marker or a frame type without a meaning here
    size_t inner = offset + sizeof(ERSPAN3Header);
    if (erspan->isSubheaderPresent())
        inner += ERSPAN3Header::getSubheaderSize();
    if (end < inner)
        return false;
    layer.kind = LayerKind::ERSPAN3;
    layer.inner = inner;
    layer.end = end;
    layer.carriesVLAN = true;
    layer.priority = erspan->getPriority();
    layer.vlan = erspan->getVLAN();
    layer.id = erspan->getSessionID();
    if (frameType == ERSPAN3_FRAME_IP) {
        layer.packet = true;
        return ipEtherType(packet, inner, end, layer.etherType);
    }
    // Type III has no counterpart of type II's "tag preserved in frame":
    // the bits that held it carry the bad/short/oversized flags. Switches
    // send frames that kept their tag (the header's VLAN again), so the
    // frame itself says it: one with an 802.1Q or 802.1ad tag gets no
    // second one.
    layer.frameTagged =
        end >= inner + sizeof(MACHeader) &&
        IsVLANTagType(reinterpret_cast<const MACHeader*>(packet + inner)->getEtherType());
    return true;
}

// Linux gretap and its kind: version 0 only (version 1 is PPTP's, with
// fields of its own), the frame straight behind the GRE header.
bool readGRETEB(const unsigned char*, size_t offset, size_t end, const GREHeader* gre,
                Layer& layer)
{
    if (gre->getVersion() != 0)
        return false;
    layer.kind = LayerKind::GRETEB;
    layer.inner = offset;
    layer.end = end;
    return true;
}

bool readHPERM(const unsigned char* packet, size_t offset, size_t end, const GREHeader*,
               Layer& layer)
{
    // One shorter than the HP ERM header holds no frame.
    if (end < offset + sizeof(HPERMHeader))
        return false;
    const HPERMHeader* erm = reinterpret_cast<const HPERMHeader*>(packet + offset);
    layer.kind = LayerKind::HPERM;
    layer.inner = offset + sizeof(HPERMHeader);
    layer.end = end;
    layer.carriesVLAN = true;
    layer.priority = erm->getPriority();
    layer.vlan = erm->getVLAN();
    layer.id = layer.vlan;
    return true;
}

bool readVXLAN(const unsigned char* packet, size_t offset, size_t end, const GREHeader*,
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

bool readGeneve(const unsigned char* packet, size_t offset, size_t end, const GREHeader*,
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
    if (payload == EtherType::TransparentEthernetBridging)
        return true;
    if (payload != EtherType::IPv4 && payload != EtherType::IPv6)
        return false;
    layer.packet = true;
    layer.etherType = payload;
    return true;
}
} // namespace

const Encapsulation ERSPANEncapsulation = {
    "erspan", Carrier::GRE, static_cast<uint16_t>(EtherType::ERSPAN), 0, true, readERSPAN};
const Encapsulation ERSPAN3Encapsulation = {
    "erspan", Carrier::GRE, static_cast<uint16_t>(EtherType::ERSPAN3), 0, true, readERSPAN3};
const Encapsulation HPERMEncapsulation = {"hp-erm", Carrier::UDP, HP_ERM_PORT, LinkTypeHPERMRaw, true,
                                          readHPERM};
const Encapsulation VXLANEncapsulation = {"vxlan", Carrier::UDP, VXLAN_PORT, 0, true, readVXLAN};
const Encapsulation GeneveEncapsulation = {"geneve", Carrier::UDP, GENEVE_PORT, 0, true, readGeneve};
const Encapsulation GRETEBEncapsulation = {
    "gre-teb", Carrier::GRE, static_cast<uint16_t>(EtherType::TransparentEthernetBridging), 0,
    false, readGRETEB};

const std::vector<const Encapsulation*>& GetEncapsulations()
{
    static const std::vector<const Encapsulation*> rows = {
        &ERSPANEncapsulation, &ERSPAN3Encapsulation, &HPERMEncapsulation,
        &VXLANEncapsulation,  &GeneveEncapsulation,  &GRETEBEncapsulation,
    };
    return rows;
}

const char* GetLayerKindName(LayerKind kind)
{
    switch (kind) {
    case LayerKind::ERSPAN1: return "erspan1";
    case LayerKind::ERSPAN2: return "erspan2";
    case LayerKind::ERSPAN3: return "erspan3";
    case LayerKind::VXLAN: return "vxlan";
    case LayerKind::Geneve: return "geneve";
    case LayerKind::HPERM: return "hp-erm";
    case LayerKind::GRETEB: return "gre-teb";
    }
    return "?";
}

void EncapsulationTable::add(const Encapsulation& row, unsigned long port, bool insertVLANTag)
{
    Entry entry;
    entry.row = &row;
    entry.insertVLANTag = insertVLANTag;
    // Its payloads are its own, whatever the port.
    if (row.payloadLinkType != 0 && !m_Payload.row)
        m_Payload = entry;
    std::vector<Entry>* entries = &m_GRE;
    if (row.carrier == Carrier::UDP) {
        if (port < 1 || port > 65535)
            return;
        entries = &m_UDP;
        entry.key = static_cast<uint16_t>(port);
    } else {
        entry.key = row.key;
    }
    const bool known = std::any_of(entries->begin(), entries->end(), [&](const Entry& other) {
        return other.row == &row && other.key == entry.key;
    });
    if (known)
        return;
    entries->push_back(entry);
}

void EncapsulationTable::add(const EncapsulationTable& other)
{
    for (const Entry& entry : other.m_GRE)
        add(*entry.row, entry.key, entry.insertVLANTag);
    for (const Entry& entry : other.m_UDP)
        add(*entry.row, entry.key, entry.insertVLANTag);
    if (other.m_Payload.row && !m_Payload.row)
        m_Payload = other.m_Payload;
}

} // namespace Nerlin

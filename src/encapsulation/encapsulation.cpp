#include <nerlin/encapsulation.hpp>

#include <algorithm>

namespace Nerlin
{
using namespace EncapsulationRows;

const Encapsulation ERSPANEncapsulation = {
    "erspan", Carrier::GRE, static_cast<uint16_t>(EtherType::ERSPAN), 0, true, readERSPAN};
const Encapsulation ERSPAN3Encapsulation = {
    "erspan", Carrier::GRE, static_cast<uint16_t>(EtherType::ERSPAN3), 0, true, readERSPAN3};
const Encapsulation HPERMEncapsulation = {
    "hp-erm", Carrier::UDP, HP_ERM_PORT, LinkTypeHPERMRaw, true, readHPERM};
const Encapsulation VXLANEncapsulation = {"vxlan", Carrier::UDP, VXLAN_PORT, 0, true, readVXLAN};
const Encapsulation GeneveEncapsulation = {
    "geneve", Carrier::UDP, GENEVE_PORT, 0, true, readGeneve};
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
    if (row.payloadLinkType != 0 && !m_Payload.row) {
        m_Payload = entry;
        m_PayloadLinkType = row.payloadLinkType;
    }
    std::vector<Entry>* entries = &m_GRE;
    if (row.carrier == Carrier::UDP) {
        if (port < 1 || port > 65535)
            return;
        entries = &m_UDP;
        entry.key = static_cast<uint16_t>(port);
        m_UDPPortBits |= uint64_t(1) << (entry.key % 64);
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
    if (other.m_Payload.row && !m_Payload.row) {
        m_Payload = other.m_Payload;
        m_PayloadLinkType = other.m_PayloadLinkType;
    }
}

} // namespace Nerlin

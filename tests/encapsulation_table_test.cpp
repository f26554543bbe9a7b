// The dispatch of the encapsulation rows: UDP rows by a port at either end
// of the datagram and in the order added when several share a port, the
// ports that are never found, the records of a row's payload link type, the
// GRE stage every GRE row shares (routing, optional fields, the sequence
// number), and the tag each entry asks for.

#include "encap-frames.hpp"
#include "test-support.hpp"

#include <nerlin/encapsulation.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using Nerlin::EncapsulationTable;
using Nerlin::Layer;
using Nerlin::LayerKind;
using Nerlin::OuterHeaders;
using namespace NerlinTest;

namespace
{
bool find(const EncapsulationTable& table, const FrameBytes& bytes, Layer& layer,
          int linkType = Nerlin::LinkTypeEthernet)
{
    OuterHeaders outer;
    return table.find(linkType, bytes.data(), bytes.size(), outer, layer);
}

FrameBytes vxlanFrame(uint16_t sourcePort, uint16_t destinationPort)
{
    return buildVXLAN(udpTunnel<VXLANLayout>(sourcePort, destinationPort), makeFrame(1, 64));
}

FrameBytes geneveFrame(uint16_t destinationPort)
{
    return buildGeneve(geneveLayout(outerIPv4(), {}, 50000, destinationPort), makeFrame(2, 64));
}

TEST(EncapsulationTable, FindsAUDPRowByAPortAtEitherEnd)
{
    const EncapsulationTable table =
        EncapsulationTable::of(Nerlin::VXLANEncapsulation, 8472, false);
    const struct
    {
        const char* name;
        uint16_t source;
        uint16_t destination;
        bool found;
    } cases[] = {
        {"to the port", 49320, 8472, true},
        {"from the port", 8472, 49320, true},
        {"the default port only", 49320, Nerlin::VXLAN_PORT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layer layer;
        EXPECT_EQ(find(table, vxlanFrame(c.source, c.destination), layer), c.found);
        if (c.found) {
            EXPECT_EQ(layer.kind, LayerKind::VXLAN);
            EXPECT_EQ(layer.row, &Nerlin::VXLANEncapsulation);
            EXPECT_EQ(layer.id, 0x00ABCDEFu);
        }
    }
}

TEST(EncapsulationTable, RowsOfOnePortAreTriedInTheOrderAdded)
{
    // VXLAN and Geneve on one port: a Geneve header has no VXLAN I flag, so
    // VXLAN refuses it and Geneve, behind it, reads it; a VXLAN header is
    // VXLAN's, whichever comes first.
    for (const bool vxlanFirst : {true, false}) {
        SCOPED_TRACE(vxlanFirst ? "VXLAN first" : "Geneve first");
        EncapsulationTable table;
        if (vxlanFirst)
            table.add(Nerlin::VXLANEncapsulation, 6081, false);
        table.add(Nerlin::GeneveEncapsulation, 6081, false);
        if (!vxlanFirst)
            table.add(Nerlin::VXLANEncapsulation, 6081, false);
        Layer geneve;
        ASSERT_TRUE(find(table, geneveFrame(6081), geneve));
        EXPECT_EQ(geneve.kind, LayerKind::Geneve);
        Layer vxlan;
        ASSERT_TRUE(find(table, vxlanFrame(49320, 6081), vxlan));
        EXPECT_EQ(vxlan.kind, LayerKind::VXLAN);
    }
}

TEST(EncapsulationTable, PortsOutsideTheRangeAreNeverFound)
{
    for (const unsigned long port : {0ul, 65536ul, 4789ul + 65536ul}) {
        SCOPED_TRACE(port);
        const EncapsulationTable table =
            EncapsulationTable::of(Nerlin::VXLANEncapsulation, port, false);
        EXPECT_TRUE(table.empty());
        Layer layer;
        EXPECT_FALSE(find(table, vxlanFrame(0, static_cast<uint16_t>(port)), layer));
    }
}

TEST(EncapsulationTable, ARowsPayloadRecordsAreItsOwnWhateverThePort)
{
    // The HP ERM receiver's records: the payload alone, found at offset 0,
    // also by a table whose port no datagram can have.
    const FrameBytes payload = buildHPERMPayload(300, 5, makeFrame(3, 60));
    for (const unsigned long port : {7932ul, 70000ul}) {
        SCOPED_TRACE(port);
        const EncapsulationTable table =
            EncapsulationTable::of(Nerlin::HPERMEncapsulation, port, true);
        Layer layer;
        ASSERT_TRUE(find(table, payload, layer, Nerlin::LinkTypeHPERMRaw));
        EXPECT_EQ(layer.kind, LayerKind::HPERM);
        EXPECT_EQ(layer.inner, 12u);
        EXPECT_EQ(layer.end, payload.size());
        EXPECT_EQ(layer.vlan, 300);
        EXPECT_TRUE(layer.insertVLANTag);
        // Too short for the header: none.
        EXPECT_FALSE(find(table, FrameBytes(payload.begin(), payload.begin() + 11), layer,
                          Nerlin::LinkTypeHPERMRaw));
    }
    // Without the row, the same record is nobody's, and so is a record of
    // any private link type (one filtered out comes through a chain behind
    // a receiver's).
    for (const int linkType : {Nerlin::LinkTypeHPERMRaw, Nerlin::LinkTypeFilteredOut}) {
        Layer layer;
        EXPECT_FALSE(find(EncapsulationTable::of(Nerlin::VXLANEncapsulation, false), payload,
                          layer, linkType));
    }
}

TEST(EncapsulationTable, TheGREStageSkipsTheOptionalFieldsAndFindsTheSequenceNumber)
{
    const EncapsulationTable table = EncapsulationTable::of(Nerlin::ERSPANEncapsulation, false);
    const struct
    {
        const char* name;
        uint16_t flags;
        bool found;
        bool sequence;
    } cases[] = {
        {"type I", 0x0000, true, false},
        {"type I with a key", GRE_KEY_PRESENT, true, false},
        {"type II", GRE_SEQUENCE_PRESENT, true, true},
        {"type II with a key", GRE_KEY_PRESENT | GRE_SEQUENCE_PRESENT, true, true},
        {"type II with every field",
         GRE_CHECKSUM_PRESENT | GRE_KEY_PRESENT | GRE_SEQUENCE_PRESENT, true, true},
        {"routing", GRE_ROUTING_PRESENT | GRE_SEQUENCE_PRESENT, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Type I: the GRE header alone in front of the frame.
        ERSPANLayout layout;
        layout.outer = outerIPv4();
        layout.greFlags = c.flags;
        layout.sequence = 0xFFFFFFFE;
        const FrameBytes bytes = (c.flags & GRE_SEQUENCE_PRESENT) != 0
                                     ? buildERSPAN(layout, makeFrame(4, 64))
                                     : buildERSPAN1(erspan1Layout(layout.outer, c.flags),
                                                    makeFrame(4, 64));
        Layer layer;
        ASSERT_EQ(find(table, bytes, layer), c.found);
        if (!c.found)
            continue;
        EXPECT_EQ(layer.kind, c.sequence ? LayerKind::ERSPAN2 : LayerKind::ERSPAN1);
        EXPECT_EQ(layer.inner, bytes.size() - 64);
        ASSERT_EQ(layer.sequenceAt != OuterHeaders::NONE, c.sequence);
        if (c.sequence) {
            EXPECT_EQ(layer.getSequence(bytes.data()), 0xFFFFFFFEu);
            EXPECT_EQ(layer.id, layout.session);
        }
    }
}

TEST(EncapsulationTable, EachEntryDecidesTheTagOfItsLayers)
{
    // The tag goes in where the entry asks for it and the layer can take
    // one: a VLAN in the header and no tag of the frame's own.
    ERSPANLayout plain;
    plain.outer = outerIPv4();
    ERSPANLayout kept = plain;
    kept.encapsulation = 3; // the frame kept its tag
    const struct
    {
        const char* name;
        bool ask;
        FrameBytes bytes;
        bool inserted;
    } cases[] = {
        {"asked", true, buildERSPAN(plain, makeFrame(5, 64)), true},
        {"not asked", false, buildERSPAN(plain, makeFrame(5, 64)), false},
        {"asked, the frame kept its tag", true, buildERSPAN(kept, makeFrame(5, 64)), false},
        {"asked, type I carries no VLAN", true,
         buildERSPAN1(erspan1Layout(outerIPv4()), makeFrame(5, 64)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layer layer;
        ASSERT_TRUE(find(EncapsulationTable::of(Nerlin::ERSPANEncapsulation, c.ask), c.bytes,
                         layer));
        EXPECT_EQ(layer.insertVLANTag, c.inserted);
    }
}

TEST(EncapsulationTable, TablesAddUpInOrderAndKeepEachEntryOnce)
{
    // A chain's table is its decapsulators' tables, one behind the other:
    // the first entry of a row and port decides its tag.
    EncapsulationTable table = EncapsulationTable::of(Nerlin::ERSPANEncapsulation, false);
    table.add(EncapsulationTable::of(Nerlin::ERSPANEncapsulation, true));
    table.add(EncapsulationTable::of(Nerlin::VXLANEncapsulation, false));
    ERSPANLayout layout;
    layout.outer = outerIPv6(true);
    Layer erspan;
    ASSERT_TRUE(find(table, buildERSPAN(layout, makeFrame(6, 80)), erspan));
    EXPECT_FALSE(erspan.insertVLANTag);
    Layer vxlan;
    ASSERT_TRUE(find(table, vxlanFrame(1, Nerlin::VXLAN_PORT), vxlan));
    EXPECT_EQ(vxlan.kind, LayerKind::VXLAN);
}

TEST(EncapsulationRows, EveryRowIsListedOnceWithItsKey)
{
    std::vector<std::string> seen;
    for (const Nerlin::Encapsulation* row : Nerlin::GetEncapsulations()) {
        SCOPED_TRACE(row->name);
        ASSERT_NE(row->read, nullptr);
        EXPECT_NE(row->key, 0);
        const std::string key = std::to_string(static_cast<int>(row->carrier)) + ":" +
                                std::to_string(row->key);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), key), 0) << "two rows on " << key;
        seen.push_back(key);
    }
}
} // namespace

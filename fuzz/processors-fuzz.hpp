#ifndef NERLIN_FUZZ_PROCESSORS_FUZZ_HPP
#define NERLIN_FUZZ_PROCESSORS_FUZZ_HPP

// One fuzz input through every decapsulating processor (HP ERM, ERSPAN I and
// II, ERSPAN III, GRE transparent Ethernet bridging, Geneve, VXLAN, one after
// the other on the same record) and then the filter stage of --inner-filter,
// shared by the libFuzzer target and the randomised test. Input layout:
//   byte 0: bits 0-1 link type (0, 1: Ethernet; 2: HP ERM raw; 3: byte 3,
//           where 12 is raw IP),
//           bit 2 insert a tag, bit 3 the wire length exceeds the capture,
//           bit 4 Geneve and VXLAN on the port of bytes 1-2 instead of theirs
//   bytes 1-2: HP ERM port (big-endian)
//   byte 3: link type when bits 0-1 are 3
//   the rest: the packet bytes of the record.
// The record is the only thing in a ring buffer of exactly its size, so a
// sanitizer catches any access beyond it.

#include <nerlin/common-buffer.hpp>
#include <nerlin/encapsulation.hpp>
#include <nerlin/erspan-processor.hpp>
#include <nerlin/filter-processor.hpp>
#include <nerlin/hp-erm-processor.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/outer-headers.hpp>

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace NerlinFuzz
{
constexpr size_t CONTROL_SIZE = 4;

/// Checks what a processor may have done to a record; empty when sound.
inline std::string checkRecord(const char* stage, const Nerlin::PacketInfo* record,
                               size_t allocated, int linkTypeBefore, uint32_t capturedBefore,
                               uint32_t originalBefore)
{
    const Nerlin::PCAPPacketHeader* header = record->getPCAPHeader();
    const uint32_t captured = header->getCapturedLength();
    const uint32_t original = header->getOriginalLength();
    if (record->getAllocatedSize() != allocated)
        return std::string(stage) + ": allocated size changed";
    if (captured > capturedBefore)
        return std::string(stage) + ": captured length grew";
    if (captured == 0 && capturedBefore != 0)
        return std::string(stage) + ": record emptied";
    if (original < captured)
        return std::string(stage) + ": original length below the captured length";
    if (captured == capturedBefore) {
        if (original != originalBefore || record->getLinkType() != linkTypeBefore)
            return std::string(stage) + ": lengths kept but header changed";
    } else {
        const uint32_t removed = capturedBefore - captured;
        const uint32_t expectedOriginal =
            (originalBefore > capturedBefore ? originalBefore : capturedBefore) - removed;
        if (original != expectedOriginal)
            return std::string(stage) + ": original length not reduced like the capture";
        // Whatever it was, a decapsulated record is an Ethernet frame.
        if (record->getLinkType() != Nerlin::LinkTypeEthernet)
            return std::string(stage) + ": wrong link type after decapsulation";
        if (!Nerlin::IsWalkableLinkType(linkTypeBefore) &&
            linkTypeBefore != Nerlin::LinkTypeHPERMRaw)
            return std::string(stage) + ": a record of another link type was rewritten";
    }
    return std::string();
}

/// Runs the filter stage over a record: it may only mark it as filtered out,
/// and must leave every byte as it was. Empty when sound.
inline std::string runFilter(Nerlin::PacketInfo* record)
{
    static boost::asio::io_service service;
    static Nerlin::CommonBuffer unused(64, false);
    // Loads at every depth of an Ethernet frame: tags, both IP versions,
    // ports behind a variable IPv4 header, a byte far behind, the length.
    static Nerlin::FilterProcessor filter(
        service, unused,
        "(vlan and tcp port 80) or (ip6 and udp) or (tcp[tcpflags] & tcp-syn != 0) or "
        "ether[1000] = 7 or greater 1200 or arp",
        65535);
    const unsigned char* packet = Nerlin::GetPacket(record);
    const std::vector<unsigned char> before(packet, packet + record->getAllocatedSize() -
                                                        sizeof(Nerlin::PacketInfo));
    const int linkType = record->getLinkType();
    const uint32_t captured = record->getPCAPHeader()->getCapturedLength();
    const uint32_t original = record->getPCAPHeader()->getOriginalLength();
    const bool matches = filter.matches(record);
    filter.processImpl(record);
    if (matches && linkType != Nerlin::LinkTypeEthernet)
        return "filter: a record that is not Ethernet matched";
    if (record->getLinkType() != (matches ? linkType : Nerlin::LinkTypeFilteredOut))
        return "filter: wrong link type";
    if (record->getPCAPHeader()->getCapturedLength() != captured ||
        record->getPCAPHeader()->getOriginalLength() != original ||
        (!before.empty() && std::memcmp(packet, before.data(), before.size()) != 0))
        return "filter: the record changed";
    return std::string();
}

/// Runs the HP ERM, the ERSPAN, the ERSPAN III, the GRE-TEB, the Geneve and
/// then the VXLAN processor over the input's record, in this order, then the
/// filter stage; `changed`, if given, tells whether any processor rewrote it.

inline std::string runProcessors(const uint8_t* data, size_t size, bool* changed = nullptr)
{
    if (changed)
        *changed = false;
    if (size < CONTROL_SIZE)
        return std::string();
    static boost::asio::io_service service;
    const uint8_t control = data[0];
    const unsigned long port = static_cast<unsigned long>(data[1] << 8 | data[2]);
    const int linkTypes[4] = {Nerlin::LinkTypeEthernet, Nerlin::LinkTypeEthernet,
                              Nerlin::LinkTypeHPERMRaw, data[3]};
    const int linkType = linkTypes[control & 0x03];
    const bool insertTag = (control & 0x04) != 0;
    const size_t captured = size - CONTROL_SIZE;
    const size_t original = (control & 0x08) ? captured + 1000 : captured;
    const size_t allocated = sizeof(Nerlin::PacketInfo) + captured;

    Nerlin::CommonBuffer buffer(allocated, false);
    Nerlin::PacketInfo* record = buffer.push(allocated);
    if (!record)
        return "no room for the record";
    if (captured)
        std::memcpy(Nerlin::GetPacket(record), data + CONTROL_SIZE, captured);
    record->init(linkType, Nerlin::Time(1, 2), captured, original, allocated);

    Nerlin::HPERMProcessor hperm(service, buffer, port, insertTag);
    const uint32_t capturedBefore = record->getPCAPHeader()->getCapturedLength();
    const uint32_t originalBefore = record->getPCAPHeader()->getOriginalLength();
    hperm.processImpl(record);
    std::string fault =
        checkRecord("HP ERM", record, allocated, linkType, capturedBefore, originalBefore);
    if (!fault.empty())
        return fault;

    Nerlin::ERSPANProcessor erspan(service, buffer, insertTag);
    const int linkTypeBetween = record->getLinkType();
    const uint32_t capturedBetween = record->getPCAPHeader()->getCapturedLength();
    const uint32_t originalBetween = record->getPCAPHeader()->getOriginalLength();
    erspan.processImpl(record);
    fault = checkRecord("ERSPAN", record, allocated, linkTypeBetween, capturedBetween,
                        originalBetween);
    if (!fault.empty())
        return fault;

    // Every row after it, each alone, twice over: a frame may carry
    // another encapsulation, and every record, rewritten or not, goes on.
    // A new row joins here by being a row.
    const bool tunnelPortGiven = (control & 0x10) != 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (const Nerlin::Encapsulation* row : Nerlin::GetEncapsulations()) {
            const Nerlin::EncapsulationTable table = Nerlin::EncapsulationTable::of(
                *row, tunnelPortGiven ? port : row->key, insertTag);
            const int linkTypeIn = record->getLinkType();
            const uint32_t capturedIn = record->getPCAPHeader()->getCapturedLength();
            const uint32_t originalIn = record->getPCAPHeader()->getOriginalLength();
            const bool peeled = Nerlin::DecapsulatingProcessor::peelLayer(record, table);
            fault = checkRecord(row->name, record, allocated, linkTypeIn, capturedIn, originalIn);
            if (!fault.empty())
                return fault;
            if (peeled != (record->getPCAPHeader()->getCapturedLength() != capturedIn))
                return std::string(row->name) + ": peel's answer differs from what it did";
        }
    }
    const uint32_t capturedAfter = record->getPCAPHeader()->getCapturedLength();
    if (record->getLinkType() == Nerlin::LinkTypeHPERMRaw && capturedAfter != captured)
        return "a raw record was shortened but kept its raw link type";
    if (changed)
        *changed = capturedAfter != captured;
    return runFilter(record);
}
} // namespace NerlinFuzz

#endif

#ifndef NERLIN_PCAPNG_WRITER_HPP
#define NERLIN_PCAPNG_WRITER_HPP

// The blocks of a pcapng capture file (section header, interface
// descriptions, enhanced packets, interface statistics), built in the host's
// byte order into a buffer that the caller writes. Nothing here does I/O, and
// every call appends whole blocks or nothing. Private to the library.

#include <nerlin/pcap.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Nerlin
{
/// The format's block types and option codes that the writer uses.
namespace Pcapng
{
constexpr uint32_t SECTION_HEADER = 0x0A0D0D0A;
constexpr uint32_t INTERFACE_DESCRIPTION = 0x00000001;
constexpr uint32_t INTERFACE_STATISTICS = 0x00000005;
constexpr uint32_t ENHANCED_PACKET = 0x00000006;
/// Written in the host's order: a reader of the other order sees it swapped.
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr uint16_t VERSION_MAJOR = 1;
constexpr uint16_t VERSION_MINOR = 0;

constexpr uint16_t OPT_END_OF_OPTIONS = 0;
constexpr uint16_t SHB_USER_APPLICATION = 4;
constexpr uint16_t IF_NAME = 2;
constexpr uint16_t IF_TSRESOL = 9;
constexpr uint16_t ISB_IFRECV = 4;
constexpr uint16_t ISB_IFDROP = 5;
constexpr uint16_t ISB_OSDROP = 7;

/// Block type, total length; and the total length again at the end.
constexpr size_t BLOCK_HEAD = 8;
constexpr size_t BLOCK_TAIL = 4;
/// An enhanced packet block's fixed part: the block head, the interface,
/// the timestamp's two halves, captured and original length.
constexpr size_t PACKET_HEAD = BLOCK_HEAD + 20;
/// The packet's bytes are padded to 32 bits; at most 3 bytes of padding.
constexpr size_t MAX_PACKET_TAIL = 3 + BLOCK_TAIL;
} // namespace Pcapng

/// One interface of a section: the link type of its packets, their
/// snapshot length (0: none), its name (if_name; none when empty) and the
/// unit of its timestamps (if_tsresol, written for nanoseconds only:
/// microseconds are the format's default).
struct PcapngInterface
{
    uint16_t linkType = 1;
    uint32_t snapLength = 0;
    std::string name;
    TimestampPrecision precision = TimestampPrecision::Microseconds;
};

/// The counters of an interface statistics block; a counter not given is
/// left out of the block.
struct PcapngStatistics
{
    /// isb_ifrecv: packets received by the interface.
    bool hasReceived = false;
    uint64_t received = 0;
    /// isb_ifdrop: packets the interface dropped for lack of resources.
    bool hasInterfaceDropped = false;
    uint64_t interfaceDropped = 0;
    /// isb_osdrop: packets the operating system (or the capture) dropped.
    bool hasSystemDropped = false;
    uint64_t systemDropped = 0;

    void setReceived(uint64_t count)
    {
        hasReceived = true;
        received = count;
    }
    void setInterfaceDropped(uint64_t count)
    {
        hasInterfaceDropped = true;
        interfaceDropped = count;
    }
    void setSystemDropped(uint64_t count)
    {
        hasSystemDropped = true;
        systemDropped = count;
    }
};

/// The framing of one enhanced packet block around the packet's bytes,
/// which stay where they are: `head`, then the captured bytes, then the
/// first `tailSize` bytes of `tail` (the padding and the block's closing
/// length). For gathering writes of the bytes in the ring.
struct PcapngPacketFraming
{
    unsigned char head[Pcapng::PACKET_HEAD];
    unsigned char tail[Pcapng::MAX_PACKET_TAIL];
    size_t tailSize;
};

/// The blocks of one capture file. It remembers the interfaces described,
/// whose numbers the packet and statistics blocks refer to, and can describe
/// them again at the start of the next file (a rotated file stands on its
/// own). Used by one thread at a time.
class PcapngWriter
{
public:
    /// `application` is the section header's shb_userappl (none when empty).
    explicit PcapngWriter(std::string application = std::string());

    /// Appends a section header block, then a description of every
    /// interface added so far, with the same numbers: the start of a file.
    void startSection(std::vector<unsigned char>& out) const;

    /// Appends the description of `interface` and returns its number. Throws
    /// Exception (and appends nothing) for a name too long for an option.
    uint32_t addInterface(std::vector<unsigned char>& out, const PcapngInterface& interface);

    size_t interfaceCount() const { return m_Interfaces.size(); }
    const PcapngInterface& interface(uint32_t id) const { return m_Interfaces.at(id); }

    /// The framing of a packet of interface `id` taken at `time`, whose
    /// fraction is in `precision`; the timestamp is written in the
    /// interface's unit. Throws Exception for an unknown interface or a
    /// captured length that a block cannot hold.
    void packetFraming(PcapngPacketFraming& framing, uint32_t id, const Time& time,
                       TimestampPrecision precision, uint32_t capturedLength,
                       uint32_t originalLength) const;

    /// Appends an enhanced packet block of the `capturedLength` bytes at
    /// `data` (see packetFraming).
    void addPacket(std::vector<unsigned char>& out, uint32_t id, const Time& time,
                   TimestampPrecision precision, const void* data, uint32_t capturedLength,
                   uint32_t originalLength) const;

    /// Appends an interface statistics block of interface `id`, taken at
    /// `time` (in `precision`). Throws Exception for an unknown interface.
    void addStatistics(std::vector<unsigned char>& out, uint32_t id, const Time& time,
                       TimestampPrecision precision, const PcapngStatistics& statistics) const;

    /// `time` (its fraction in `precision`) in units of `unit`.
    static uint64_t timestamp(const Time& time, TimestampPrecision precision,
                              TimestampPrecision unit);

private:
    const PcapngInterface& known(uint32_t id) const;
    static void describe(std::vector<unsigned char>& out, const PcapngInterface& interface);

    std::string m_Application;
    std::vector<PcapngInterface> m_Interfaces;
};
} // namespace Nerlin

#endif

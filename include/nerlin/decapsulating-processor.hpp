#ifndef NERLIN_DECAPSULATING_PROCESSOR_HPP
#define NERLIN_DECAPSULATING_PROCESSOR_HPP

#include <nerlin/burst-scheduler.hpp>
#include <nerlin/common-buffer.hpp>
#include <nerlin/encapsulation.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/outer-headers.hpp>
#include <nerlin/packet-headers.hpp>
#include <nerlin/source.hpp>

#include <boost/asio/io_service.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Nerlin
{
/// One encapsulation that can be taken off a record, the outermost layer
/// only. Every built-in decapsulating processor is one, so that a chain of
/// them (DecapsulationChain) can peel nested layers from one record.
class Decapsulator
{
public:
    virtual ~Decapsulator();

    /// Removes the record's outermost layer if it is this encapsulation.
    /// True when it rewrote the record; false when it left it exactly as it
    /// was. Any thread, concurrently for different records; it touches that
    /// record only.
    virtual bool peel(PacketInfo* record) const = 0;

    /// The rows it peels by, when it is only a lookup in them (the built-in
    /// ones): a chain then finds their layers in one table, with one walk
    /// of a record's outer headers, instead of asking each in turn. Null for
    /// a decapsulator of another kind.
    virtual const EncapsulationTable* getTable() const { return nullptr; }
};

/// Common base of the processors that strip a remote-mirroring encapsulation
/// in place: the references they need and the routines that find the outer
/// headers and move the mirrored frame. A concrete processor derives from
/// RecordProcessor (below) and supplies only its per-record function.
class DecapsulatingProcessor : public Processor
{
public:
    /// The service and the buffer must outlive the processor.
    DecapsulatingProcessor(boost::asio::io_service& service, CommonBuffer& buffer);
    ~DecapsulatingProcessor() override;

    /// Walks the outer headers of a record (WalkOuterHeaders: any walkable
    /// link type, VLAN tags, MPLS, IP and its extension headers). Any
    /// thread; it reads the record only.
    static bool getOuterHeaders(const PacketInfo* record, OuterHeaders& headers);

    /// Finds the header behind the outer link layer, tags, labels and IPv4
    /// or IPv6 header and extension headers of a record (getOuterHeaders).
    /// On true, `offset` is its byte offset from the first packet byte and
    /// `protocol` the IPv4 protocol or last IPv6 next-header value; on false
    /// neither means anything. Any thread; it reads the record only.
    bool getProtocolOffset(PacketInfo* record, size_t& offset, ProtocolType& protocol) const;
    /// The same, and `end`: where the IP packet ends (IPv4 total length,
    /// IPv6 payload length). The bytes from there on are not the packet's
    /// (the padding of a short frame, a trailer). It is the captured length
    /// when the packet ends beyond the capture (cut by the snapshot length)
    /// or its length field cannot be one: below the IPv4 header, or an IPv6
    /// payload length of 0 (a jumbogram; segmentation offload leaves the
    /// same).
    bool getProtocolOffset(PacketInfo* record, size_t& offset, ProtocolType& protocol,
                           size_t& end) const;

    /// Takes off the outermost layer of a record if it is one of the
    /// table's (EncapsulationTable::find, moveLayer). True when it rewrote
    /// the record; false when it left it exactly as it was. Any thread; it
    /// touches that record only.
    /// `Read`: see EncapsulationTable::find.
    template <Encapsulation::Reader Read = nullptr>
    static bool peelLayer(PacketInfo* record, const EncapsulationTable& table);

protected:
    /// Moves the inner frame or packet of a layer found in the record, of
    /// `captured` bytes (getCapturedBytes), to its first byte
    /// (moveInnerFrame, moveInnerPacket), with the tag the layer asks for.
    static bool moveLayer(PacketInfo* record, size_t captured, const Layer& layer);

    /// The number of packet bytes a record really holds, or false when its
    /// captured length does not fit its allocation (then it is not touched).
    static bool getCapturedBytes(const PacketInfo* record, size_t& captured);

    /// Moves the mirrored frame, the bytes [`offset`, `end`), to the first
    /// packet byte, optionally inserting an 802.1Q tag with `priority` and
    /// `vlan` after its MAC addresses, and shortens both lengths to match:
    /// by the bytes in front of the frame and by those after `end`. Returns
    /// false, leaving the record unchanged, when the frame is empty or too
    /// short to take a tag. An `end` beyond the captured bytes counts as
    /// their end. The allocated size is not touched; the link type becomes
    /// Ethernet (the record may have been of any walkable link type).
    static bool moveInnerFrame(PacketInfo* record, size_t offset, size_t end, uint8_t priority,
                               uint16_t vlan, bool insertVLANTag);

    /// Moves a mirrored IP packet without a link-layer header, the bytes
    /// [`offset`, `end`), to the first packet byte behind a synthetic
    /// Ethernet header: both addresses zero, then `etherType` (the IP
    /// version's), or, with `insertVLANTag`, an 802.1Q tag with `priority`
    /// and `vlan` in front of it. The lengths change as in moveInnerFrame.
    /// Returns false, leaving the record unchanged, when the packet is empty
    /// or the header does not fit in front of it. The link type becomes
    /// Ethernet, as in moveInnerFrame.
    static bool moveInnerPacket(PacketInfo* record, size_t offset, size_t end,
                                EtherType etherType, uint8_t priority, uint16_t vlan,
                                bool insertVLANTag);

private:
    /// moveInnerFrame and moveInnerPacket of a record of `captured` bytes.
    static bool moveFrame(PacketInfo* record, size_t captured, size_t offset, size_t end,
                          uint8_t priority, uint16_t vlan, bool insertVLANTag);
    static bool movePacket(PacketInfo* record, size_t captured, size_t offset, size_t end,
                           EtherType etherType, uint8_t priority, uint16_t vlan,
                           bool insertVLANTag);
    /// Sets both lengths of a record whose bytes [`front`, `end`) now start
    /// at its first byte: the captured ones that were in front or behind
    /// are gone from the original length too.
    static void shortenRecord(PacketInfo* record, size_t captured, size_t front, size_t end);

protected:

    boost::asio::io_service& m_IOService;
    CommonBuffer& m_Buffer;
};

/// The burst scheme of a processor that rewrites records one by one:
/// `Derived` supplies `void processImpl(PacketInfo* record)`, which examines
/// one record and rewrites it in place where it applies, touching nothing
/// but that record. Each notified burst is run as the policy given at
/// construction says (BurstScheduler): every record of it goes through
/// processImpl, then the same burst is handed on to the attached sink, from
/// the thread that processed it. Records are never dropped, split or
/// reordered, and a burst is handed on once.
///
///     class MyProcessor : public RecordProcessor<MyProcessor>
///     {
///     public:
///         MyProcessor(boost::asio::io_service& s, CommonBuffer& b, const BurstPolicy& p)
///             : RecordProcessor(s, b, p) {}
///         void processImpl(PacketInfo* record);
///     };
template <typename Derived>
class RecordProcessor : public DecapsulatingProcessor
{
public:
    /// Runs or posts the burst as the policy says. Any thread may call it,
    /// concurrently for different bursts.
    void notify(PacketInfo* first, size_t count) override { m_Scheduler.submit(first, count); }

    /// Rewrites each record of the burst with processImpl, then notifies the
    /// attached sink with the same burst. Runs where the policy puts the
    /// burst; bursts of one processor may run at once on several threads
    /// unless the policy serialises them. Flattened: the per-record function
    /// (a processor's peel is too large for the inliner's own choice) runs
    /// in the loop, without a call, a register save and restore per record.
    [[gnu::flatten]] void process(PacketInfo* first, size_t count)
    {
        Derived& self = static_cast<Derived&>(*this);
        PacketInfo* record = first;
        for (size_t i = 0; i < count; ++i) {
            // The successor is taken after the rewrite: the allocated size
            // that next() reads is never changed by it.
            self.processImpl(record);
            if (i + 1 < count)
                record = m_Buffer.next(record);
        }
        if (m_Sink)
            m_Sink->notify(first, count);
    }

    /// Fixed at construction; any thread.
    const BurstPolicy& getPolicy() const { return m_Scheduler.getPolicy(); }

protected:
    RecordProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                    const BurstPolicy& policy)
        : DecapsulatingProcessor(service, buffer),
          m_Scheduler(service, policy, &RecordProcessor::run, this)
    {
    }
    ~RecordProcessor() override = default;

private:
    static void run(void* context, PacketInfo* first, size_t count)
    {
        static_cast<RecordProcessor*>(context)->process(first, count);
    }

    BurstScheduler m_Scheduler;
};
/// A processor that takes off the layers of its table and nothing else
/// (Decapsulator::getTable): `Derived` fills the table at construction.
/// `Read`, when given, is the read function of every row of the table, as
/// EncapsulationTable::find takes it.
template <typename Derived, Encapsulation::Reader Read = nullptr>
class TableProcessor : public RecordProcessor<Derived>, public Decapsulator
{
public:
    /// Rewrites the record in place if it is a layer of the table; see
    /// Decapsulator.
    bool peel(PacketInfo* record) const override
    {
        return DecapsulatingProcessor::peelLayer<Read>(record, m_Table);
    }
    /// The per-record function of the burst loop: peel, whatever it finds.
    void processImpl(PacketInfo* record)
    {
        DecapsulatingProcessor::peelLayer<Read>(record, m_Table);
    }
    const EncapsulationTable* getTable() const override { return &m_Table; }

protected:
    TableProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                   const BurstPolicy& policy, const EncapsulationTable& table)
        : RecordProcessor<Derived>(service, buffer, policy), m_Table(table)
    {
    }
    ~TableProcessor() override = default;

    const EncapsulationTable m_Table;
};

/// The outermost layer of each record off, if it is one of the rows of a
/// table given: a processor of any rows without a class of its own (an
/// encapsulation that --decap alone takes off, a plug-in's choice of rows).
class EncapsulationProcessor : public TableProcessor<EncapsulationProcessor>
{
public:
    /// The bursts run as `policy` says (BurstScheduler).
    EncapsulationProcessor(boost::asio::io_service& service, CommonBuffer& buffer,
                           const EncapsulationTable& table,
                           const BurstPolicy& policy = BurstPolicy())
        : TableProcessor(service, buffer, policy, table)
    {
    }
    ~EncapsulationProcessor() override;
};

// Instantiated with the per-record function, in decapsulating-processor.cpp.
extern template class RecordProcessor<EncapsulationProcessor>;

// Inline: every processor runs these for every record.

inline bool DecapsulatingProcessor::getCapturedBytes(const PacketInfo* record, size_t& captured)
{
    captured = record->getPCAPHeader()->getCapturedLength();
    const size_t allocated = record->getAllocatedSize();
    return allocated >= sizeof(PacketInfo) && captured <= allocated - sizeof(PacketInfo);
}

inline bool DecapsulatingProcessor::getProtocolOffset(PacketInfo* record, size_t& offset,
                                                      ProtocolType& protocol) const
{
    size_t end = 0;
    return getProtocolOffset(record, offset, protocol, end);
}

inline bool DecapsulatingProcessor::getOuterHeaders(const PacketInfo* record,
                                                    OuterHeaders& headers)
{
    size_t captured = 0;
    if (!getCapturedBytes(record, captured)) {
        headers = OuterHeaders();
        return false;
    }
    return WalkOuterHeaders(record->getLinkType(), GetPacket(record), captured, headers);
}

inline bool DecapsulatingProcessor::getProtocolOffset(PacketInfo* record, size_t& offset,
                                                      ProtocolType& protocol, size_t& end) const
{
    OuterHeaders headers;
    const bool found = getOuterHeaders(record, headers);
    offset = found ? headers.transport : 0;
    protocol = headers.protocol;
    end = headers.end;
    return found;
}

template <Encapsulation::Reader Read>
inline bool DecapsulatingProcessor::peelLayer(PacketInfo* record,
                                              const EncapsulationTable& table)
{
    size_t captured = 0;
    if (!getCapturedBytes(record, captured))
        return false;
    OuterHeaders outer;
    Layer layer;
    return table.template find<Read>(record->getLinkType(), GetPacket(record), captured, outer,
                                     layer) &&
           moveLayer(record, captured, layer);
}

inline bool DecapsulatingProcessor::moveLayer(PacketInfo* record, size_t captured,
                                              const Layer& layer)
{
    if (layer.packet)
        return movePacket(record, captured, layer.inner, layer.end, layer.etherType,
                          layer.priority, layer.vlan, layer.insertVLANTag);
    return moveFrame(record, captured, layer.inner, layer.end, layer.priority, layer.vlan,
                     layer.insertVLANTag);
}

inline bool DecapsulatingProcessor::moveInnerFrame(PacketInfo* record, size_t offset,
                                                   size_t end, uint8_t priority, uint16_t vlan,
                                                   bool insertVLANTag)
{
    size_t captured = 0;
    return getCapturedBytes(record, captured) &&
           moveFrame(record, captured, offset, end, priority, vlan, insertVLANTag);
}

inline bool DecapsulatingProcessor::moveInnerPacket(PacketInfo* record, size_t offset,
                                                    size_t end, EtherType etherType,
                                                    uint8_t priority, uint16_t vlan,
                                                    bool insertVLANTag)
{
    size_t captured = 0;
    return getCapturedBytes(record, captured) &&
           movePacket(record, captured, offset, end, etherType, priority, vlan, insertVLANTag);
}

inline bool DecapsulatingProcessor::moveFrame(PacketInfo* record, size_t captured, size_t offset,
                                              size_t end, uint8_t priority, uint16_t vlan,
                                              bool insertVLANTag)
{
    end = std::min(end, captured);
    if (offset >= end)
        return false; // no mirrored frame behind the encapsulation
    constexpr size_t macAddresses = MACHeader802_1Q::getVLANTagOffset();
    constexpr size_t tagSize = MACHeader802_1Q::getVLANTagSize();
    if (insertVLANTag && (end - offset < macAddresses || offset < tagSize))
        return false; // no room for the MAC addresses in front of the tag

    // The lengths first and the move of the frame last: nothing is left to
    // do after the call, so nothing has to be kept across it. The lengths
    // lose the bytes in front of the frame, less the tag put back, and the
    // bytes after it that were not part of the outer packet.
    unsigned char* packet = GetPacket(record);
    if (!insertVLANTag) {
        shortenRecord(record, captured, offset, end);
        std::memmove(packet, packet + offset, end - offset);
        return true;
    }
    shortenRecord(record, captured, offset - tagSize, end);
    // The addresses through a copy of fixed size: a few moves, no call.
    unsigned char addresses[macAddresses];
    std::memcpy(addresses, packet + offset, macAddresses);
    std::memcpy(packet, addresses, macAddresses);
    // The addresses and the tag end at byte 16, where the rest of the frame
    // goes; that rest starts at `offset` + 12, beyond byte 16 (the tag's
    // room is in front of the frame), so they are written before it moves.
    MACHeader802_1Q* header = reinterpret_cast<MACHeader802_1Q*>(packet);
    header->setVLANTPID();
    header->setVLANPriority(priority);
    header->setVLANCanonical(false);
    header->setVLANIdentifier(vlan);
    std::memmove(packet + macAddresses + tagSize, packet + offset + macAddresses,
                 end - offset - macAddresses);
    return true;
}

inline void DecapsulatingProcessor::shortenRecord(PacketInfo* record, size_t captured,
                                                  size_t front, size_t end)
{
    // Whatever the link layer was, an Ethernet frame is left.
    record->setLinkType(LinkTypeEthernet);
    PCAPPacketHeader* pcapHeader = record->getPCAPHeader();
    // A record never claims fewer bytes on the wire than it holds.
    const size_t original = std::max<size_t>(pcapHeader->getOriginalLength(), captured);
    pcapHeader->setCapturedLength(static_cast<unsigned int>(end - front));
    pcapHeader->setOriginalLength(static_cast<unsigned int>(original - (captured - end) - front));
}

inline bool DecapsulatingProcessor::movePacket(PacketInfo* record, size_t captured,
                                               size_t offset, size_t end, EtherType etherType,
                                               uint8_t priority, uint16_t vlan,
                                               bool insertVLANTag)
{
    end = std::min(end, captured);
    const size_t headerSize = insertVLANTag ? sizeof(MACHeader802_1Q) : sizeof(MACHeader);
    if (offset >= end || offset < headerSize)
        return false;

    // The header is written over the end of the encapsulation, in front of
    // the packet, and then moves with it.
    unsigned char* packet = GetPacket(record);
    const size_t front = offset - headerSize;
    std::memset(packet + front, 0, 2 * sizeof(mac_t));
    if (insertVLANTag) {
        MACHeader802_1Q* header = reinterpret_cast<MACHeader802_1Q*>(packet + front);
        header->setVLANTPID();
        header->setVLANPriority(priority);
        header->setVLANCanonical(false);
        header->setVLANIdentifier(vlan);
        header->setEtherType(etherType);
    } else {
        reinterpret_cast<MACHeader*>(packet + front)->setEtherType(etherType);
    }
    shortenRecord(record, captured, front, end);
    std::memmove(packet, packet + front, end - front);
    return true;
}
} // namespace Nerlin

#endif

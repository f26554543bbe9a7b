/*
 * Carries what live and file captures share: libpcap hands each packet to a callback that either
 * counts it or copies it into the ring as a record. The records of a call gather as a first
 * pointer and a count until notifyStored() passes them on as one batch. With reassembly on,
 * fragments go through the reassembler first, and a rebuilt datagram that finds no room stays
 * pending between calls. setHandle() must come before enableReassembly() and
 * storeEthernetFrames(), which both decide by the link type it reads.
 */
#include "pcap-capture.hpp"

#include "ip-reassembly.hpp"

#include <nerlin/exception.hpp>
#include <nerlin/outer-headers.hpp>

#include <algorithm>
#include <cstring>

namespace Nerlin
{
PCAPCapture::PCAPCapture(const Context& context)
    : m_Context(context), m_Sink(nullptr), m_Posted(false), m_DroppedBuffer(), m_Captured(),
      m_Handle(nullptr), m_FilterProgram(), m_LinkType(-1), m_Callback(&PCAPCapture::countPacket),
      m_FirstRecord(nullptr), m_RecordCount(0), m_Terminated(false), m_Stopped(false),
      m_Reassembler(), m_DatagramPending(false), m_EthernetFrames(false)
{
    // The destructor and every new filter free this program first, so its instruction pointer must
    // be null until one is compiled.
    std::memset(&m_FilterProgram, 0, sizeof(m_FilterProgram));
}

PCAPCapture::~PCAPCapture()
{
    pcap_freecode(&m_FilterProgram); // safe on the zero-filled program
    closeHandle();
}

void PCAPCapture::setHandle(pcap_t* handle)
{
    m_Handle = handle;
    m_LinkType = pcap_datalink(handle);
}

void PCAPCapture::closeHandle()
{
    if (m_Handle)
        pcap_close(m_Handle);
    // A derived destructor may close the handle first; the null turns the base destructor's call
    // into a no-op.
    m_Handle = nullptr;
}

void PCAPCapture::choose(Sink* sink)
{
    m_Sink = sink;
    m_Callback = sink ? &PCAPCapture::storePacket : &PCAPCapture::countPacket;
}

void PCAPCapture::stop()
{
    // Pairs with the acquire loads of stopped() on the capture thread.
    m_Stopped.store(true, std::memory_order_release);
    // The flag is stored first, so that a loop ended by the break, or a wait ended by wake(),
    // finds it set.
    pcap_breakloop(m_Handle);
    wake();
}

void PCAPCapture::enableReassembly()
{
    if (!IsWalkableLinkType(m_LinkType))
        return;
    IPReassembler::Limits limits;
    limits.linkType = m_LinkType;
    // No record is longer than libpcap's limit, whatever the snapshot
    // length says; the limit also stands for a length libpcap does not know.
    const int snapshot = pcap_snapshot(m_Handle);
    const size_t largest = MaximumSnapshotLength(m_LinkType);
    // A ring no larger than the record header gives 0 here instead of an unsigned wrap.
    const size_t room = m_Context.buffer.capacity() > sizeof(PacketInfo)
                            ? m_Context.buffer.capacity() - sizeof(PacketInfo)
                            : 0;
    // The smallest bound wins: a snapshot length of 1500 with more room than that gives 1500, and
    // a snapshot length of 0 falls back to `largest`.
    limits.frame = std::min(snapshot > 0 ? std::min(size_t(snapshot), largest) : largest, room);
    limits.nanoseconds = pcap_get_tstamp_precision(m_Handle) == PCAP_TSTAMP_PRECISION_NANO;
    m_Reassembler.reset(new IPReassembler(limits));
}

void PCAPCapture::storeEthernetFrames()
{
    m_EthernetFrames = m_LinkType != LinkTypeEthernet && IsWalkableLinkType(m_LinkType);
}

size_t PCAPCapture::getRecordGrowth() const
{
    const size_t link = LinkHeaderLength(m_LinkType);
    // A 4-byte link header grows the record by 14 - 4 = 10 bytes; one of 16 bytes shrinks it,
    // which counts as 0.
    return m_EthernetFrames && link < sizeof(MACHeader) ? sizeof(MACHeader) - link : 0;
}

bool PCAPCapture::storeEthernetFrame(const pcap_pkthdr* header, const u_char* data)
{
    size_t link = 0;
    EtherType etherType = EtherType(0);
    size_t source = OuterHeaders::NONE;
    // A header that names no EtherType still goes: the type stays zero.
    if (!ReadLinkHeader(m_LinkType, data, header->caplen, link, etherType, source))
        etherType = EtherType(0);
    // A packet cut off inside its link header has no payload left, and the subtractions below
    // cannot wrap.
    link = std::min<size_t>(LinkHeaderLength(m_LinkType), header->caplen);
    // With 100 of 1500 bytes captured behind a 16-byte link header, the record has 98 captured and
    // 1498 original bytes.
    const size_t captured = sizeof(MACHeader) + header->caplen - link;
    const size_t original =
        sizeof(MACHeader) + std::max<size_t>(header->len, header->caplen) - link;
    const size_t size = sizeof(PacketInfo) + captured;
    PacketInfo* record = m_Context.buffer.push(size);
    if (!record)
        return false;
    record->init(LinkTypeEthernet, Time(header->ts), captured, original, size);
    if (m_RecordCount == 0)
        m_FirstRecord = record;
    ++m_RecordCount;
    unsigned char* packet = GetPacket(record);
    std::memset(packet, 0, 2 * sizeof(mac_t));
    if (source != OuterHeaders::NONE)
        std::memcpy(packet + sizeof(mac_t), data + source, sizeof(mac_t));
    reinterpret_cast<MACHeader*>(packet)->setEtherType(etherType);
    std::memcpy(packet + sizeof(MACHeader), data + link, header->caplen - link);
    return true;
}

ReassemblyCounts PCAPCapture::getReassemblyCounts() const
{
    return m_Reassembler ? m_Reassembler->getCounts() : ReassemblyCounts();
}

size_t PCAPCapture::recordSize(const pcap_pkthdr* header) const
{
    // Must agree with what store() pushes next: a pending datagram goes before the packet at hand.
    size_t captured = m_DatagramPending ? m_Reassembler->datagramHeader().captured : header->caplen;
    // A synthetic Ethernet header in place of the link-layer header.
    if (m_EthernetFrames)
        captured = sizeof(MACHeader) + captured - std::min(captured, LinkHeaderLength(m_LinkType));
    return sizeof(PacketInfo) + captured;
}

bool PCAPCapture::storeReassembling(const pcap_pkthdr* header, const u_char* data)
{
    // While a datagram is pending the packet is not offered: on a file's retry it is the fragment
    // that already completed the datagram.
    if (!m_DatagramPending) {
        const IPReassembler::Header offered{static_cast<uint32_t>(header->ts.tv_sec),
                                            static_cast<uint32_t>(header->ts.tv_usec),
                                            header->caplen, header->len};
        switch (m_Reassembler->offer(offered, data)) {
        case IPReassembler::Verdict::NotFragment: return storeRecord(header, data);
        case IPReassembler::Verdict::Held:
        case IPReassembler::Verdict::Dropped: return true;
        case IPReassembler::Verdict::Completed: m_DatagramPending = true; break;
        }
    }
    const IPReassembler::Header& rebuilt = m_Reassembler->datagramHeader();
    pcap_pkthdr datagram;
    datagram.ts.tv_sec = rebuilt.seconds;
    datagram.ts.tv_usec = rebuilt.microseconds;
    datagram.caplen = rebuilt.captured;
    datagram.len = rebuilt.original;
    // On failure the pending flag stays set, so the next call tries the datagram again.
    if (!storeRecord(&datagram, m_Reassembler->datagram()))
        return false;
    m_DatagramPending = false;
    return true;
}

void PCAPCapture::storePacket(u_char* user, const pcap_pkthdr* header, const u_char* data)
{
    PCAPCapture* self = reinterpret_cast<PCAPCapture*>(user);
    // Counted before storing, so held fragments and dropped packets are included.
    ++self->m_Captured;
    // A live capture does not wait: what finds no room, a rebuilt datagram
    // too, is dropped.
    if (!self->store(header, data)) {
        ++self->m_DroppedBuffer;
        // Otherwise the next packet would be passed over in favour of the old datagram.
        self->discardPending();
    }
}

void PCAPCapture::countPacket(u_char* user, const pcap_pkthdr*, const u_char*)
{
    ++reinterpret_cast<PCAPCapture*>(user)->m_Captured;
}

void PCAPCapture::notifyStored()
{
    if (m_RecordCount == 0)
        return;
    PacketInfo* first = m_FirstRecord;
    const size_t count = m_RecordCount;
    // Reset before the sink runs, so that a sink that throws is not given the same records again.
    m_FirstRecord = nullptr;
    m_RecordCount = 0;
    if (m_Sink)
        m_Sink->notify(first, count);
}

void PCAPCapture::terminate()
{
    if (m_Terminated)
        return;
    // Set before the call, so a callback that leads back here does not run twice.
    m_Terminated = true;
    if (m_Context.terminationCallback)
        m_Context.terminationCallback();
}

void PCAPCapture::throwCaptureError() const
{
    // The text lives in the handle, which must still be open here.
    NERLIN_THROW("error: " << pcap_geterr(m_Handle));
}
} // namespace Nerlin

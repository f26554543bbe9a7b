#include "pcap-capture.hpp"

#include <nerlin/exception.hpp>

#include <cstring>

namespace Nerlin
{
PCAPCapture::PCAPCapture(const Context& context)
    : m_Context(context), m_Sink(nullptr), m_Posted(false), m_DroppedBuffer(0), m_Captured(0),
      m_Handle(nullptr), m_FilterProgram(), m_LinkType(-1), m_Callback(&PCAPCapture::countPacket),
      m_FirstRecord(nullptr), m_RecordCount(0), m_Terminated(false), m_Stopped(false)
{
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
    pcap_breakloop(m_Handle);
    wake();
}

bool PCAPCapture::store(const pcap_pkthdr* header, const u_char* data)
{
    const size_t size = sizeof(PacketInfo) + header->caplen;
    PacketInfo* record = m_Context.buffer.push(size);
    if (!record)
        return false;
    std::memcpy(GetPacket(record), data, header->caplen);
    if (m_RecordCount == 0)
        m_FirstRecord = record;
    ++m_RecordCount;
    record->init(m_LinkType, Time(header->ts), header->caplen, header->len, size);
    return true;
}

void PCAPCapture::storePacket(u_char* user, const pcap_pkthdr* header, const u_char* data)
{
    PCAPCapture* self = reinterpret_cast<PCAPCapture*>(user);
    ++self->m_Captured;
    if (!self->store(header, data))
        ++self->m_DroppedBuffer;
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
    m_FirstRecord = nullptr;
    m_RecordCount = 0;
    if (m_Sink)
        m_Sink->notify(first, count);
}

void PCAPCapture::terminate()
{
    if (m_Terminated)
        return;
    m_Terminated = true;
    if (m_Context.terminationCallback)
        m_Context.terminationCallback();
}

void PCAPCapture::throwCaptureError() const
{
    NERLIN_THROW("error: " << pcap_geterr(m_Handle));
}
} // namespace Nerlin

#include <nerlin/sink.hpp>

namespace Nerlin
{
DataSink::DataSink(boost::asio::io_service& service, DataSource& source)
    : m_Source(source), m_Processed(0), m_Service(service)
{
}

DataSink::~DataSink() = default;

void DataSink::flush() {}

DiscardSink::DiscardSink(boost::asio::io_service& service, DataSource& source)
    : DataSink(service, source)
{
}

DiscardSink::~DiscardSink() = default;

void DiscardSink::notify(PacketInfo* first, size_t count)
{
    CommonBuffer& buffer = m_Source.getBuffer();
    PacketInfo* record = first;
    // Mark the batch; the caller that finds the oldest record marked claims
    // it and releases from there on.
    while (count > 0) {
        PacketInfo* following = buffer.next(record); // before marking: may be reused after
        record->setProcessed();
        if (buffer.tryClaim(record))
            break;
        --count;
        record = following;
    }
    if (count == 0)
        return;

    size_t total = 0;
    size_t released = 0;
    while (count > 0) {
        ++released;
        total += record->getAllocatedSize();
        record = buffer.next(record);
        --count;
    }
    addProcessed(released);
    buffer.popSequence(total);

    // Drain what other batches finished behind us.
    while (PacketInfo* head = buffer.claimHead()) {
        addProcessed(1);
        buffer.pop(head->getAllocatedSize());
    }
}
} // namespace Nerlin

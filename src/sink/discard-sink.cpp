#include <nerlin/sink.hpp>

namespace Nerlin
{
DataSink::DataSink(boost::asio::io_service& service, DataSource& source)
    : m_Source(source), m_Processed(0), m_Service(service)
{
}

DataSink::~DataSink() = default;

void DataSink::flush() {}

std::string DataSink::getOutputName() const
{
    return "the output";
}

DiscardSink::DiscardSink(boost::asio::io_service& service, DataSource& source)
    : DataSink(service, source)
{
}

DiscardSink::~DiscardSink() = default;

void DiscardSink::notify(PacketInfo* first, size_t count)
{
    CommonBuffer& buffer = m_Source.getBuffer();
    PacketInfo* record = buffer.markProcessed(first, count);
    if (!record)
        return; // released later by whoever owns the head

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

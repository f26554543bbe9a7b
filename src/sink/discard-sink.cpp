/*
 * Consumes records without output, releasing each burst through the base class in buffer order.
 */
#include <nerlin/sink.hpp>

namespace Nerlin
{
DiscardSink::DiscardSink(boost::asio::io_service& service, DataSource& source,
                         SinkScheduling scheduling)
    : DataSink(service, source, scheduling)
{
}

DiscardSink::~DiscardSink() = default;

void DiscardSink::notify(PacketInfo* first, size_t count)
{
    release(first, count);
}

size_t DiscardSink::writeRun(PacketInfo*, size_t count)
{
    // The full count makes countRun count the run as processed, none unwritten.
    return count;
}
} // namespace Nerlin

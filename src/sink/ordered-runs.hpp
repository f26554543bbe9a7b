#ifndef NERLIN_ORDERED_RUNS_HPP
#define NERLIN_ORDERED_RUNS_HPP

// The ordered release of the sinks that write on the service (capture files,
// text): the marking and claiming of a burst, and the writing of runs of
// records in buffer order by the one call that holds the buffer's head.

#include <nerlin/common-buffer.hpp>
#include <nerlin/source.hpp>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <utility>

namespace Nerlin
{
namespace OrderedRuns
{
/// Records that one release of the writer may take on behind the run it
/// claimed, and releases that one writing call makes before it re-posts
/// itself: the ring gets room back in steps while a long run is written,
/// and a writer never holds a thread of the service for good.
constexpr size_t MAX_RUN_RECORDS = 1024;
constexpr size_t MAX_RUNS_PER_CALL = 64;

/// Marks the burst; when this caller claims the buffer's head, `write` is
/// called with the claimed record and the count from it, on a thread of the
/// service. `sink` is the sink the burst was handed to.
template <typename Write>
void claimBurst(DataSource& source, const Sink* sink, boost::asio::io_service& service,
                PacketInfo* first, size_t count, Write write)
{
    // The claimed record and the rest of the burst are written in buffer
    // order by one writing call on a thread of the service, and released
    // together.
    PacketInfo* record = source.getBuffer().markProcessed(first, count);
    if (!record)
        return;
    auto call = [write, record, count] { write(record, count); };
    if (source.getMainSink().get() == sink) {
        // Straight behind the source, which may be capturing on this very
        // thread: the write is queued. Deferred, from a capture handler of
        // the service it runs on this thread when that handler returns; from
        // the capture loop it is an ordinary post.
        boost::asio::defer(service, std::move(call));
    } else {
        // Behind a processor, whose handler of the service calls this: the
        // write is done right here, on that thread, instead of as a further
        // handler that would wake another thread for every burst.
        boost::asio::dispatch(service, std::move(call));
    }
}

/// The writing call: writes `count` records from `first`, which it holds
/// claimed, and the records behind them that other bursts have marked
/// meanwhile, releasing each run with one popSequence. `Output` has
/// add(const PacketInfo*), which takes on one record, and finish(), which
/// writes whatever add has left pending; both throw on a failed write, and
/// the run is then neither counted nor released. `counted(n)` adds to the
/// processed count; `repost(head)` queues the continuation.
template <typename Output, typename Counted, typename Repost>
void writeRuns(CommonBuffer& buffer, boost::asio::io_service& service, Output& output,
               PacketInfo* first, size_t count, Counted counted, Repost repost)
{
    PacketInfo* head = first;
    for (size_t round = 0;; ++round) {
        PacketInfo* record = head;
        size_t total = 0;
        size_t written = 0;
        // Bytes held by the records from the head on, as far as known.
        size_t held = 0;
        for (;;) {
            output.add(record);
            total += record->getAllocatedSize();
            ++written;
            if (written < count) {
                record = buffer.next(record);
                continue;
            }
            // The run is ours up to here. The records behind it that other
            // bursts have marked already join it: while this call holds the
            // head nobody else can claim them, so they are written here
            // instead of one posted call each. The held byte count is read
            // before the successor, so that a record pushed behind the run
            // (and the wrap it may have caused) is seen complete; it is read
            // again only when the records known to be held are used up.
            if (written - count >= MAX_RUN_RECORDS)
                break;
            if (total >= held) {
                held = buffer.size();
                if (total >= held)
                    break;
            }
            PacketInfo* following = buffer.next(record);
            if (!following->tryProcessed())
                break;
            record = following;
        }
        // A failed write throws here: the run is neither counted nor
        // released, and nothing else of this sink is written afterwards.
        output.finish();
        counted(written);
        buffer.popSequence(total);

        // popSequence (under the buffer lock) is ordered before this seq_cst
        // claim; a marker that missed us as head sees the new head after it.
        head = buffer.claimHead();
        if (!head)
            return;
        count = 1;
        if (round + 1 >= MAX_RUNS_PER_CALL) {
            // Let the other handlers of the service run in between.
            boost::asio::post(service, [repost, head] { repost(head); });
            return;
        }
    }
}
} // namespace OrderedRuns
} // namespace Nerlin

#endif

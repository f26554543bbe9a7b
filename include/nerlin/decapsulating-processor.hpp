#ifndef NERLIN_DECAPSULATING_PROCESSOR_HPP
#define NERLIN_DECAPSULATING_PROCESSOR_HPP

#include <nerlin/common-buffer.hpp>
#include <nerlin/packet-headers.hpp>
#include <nerlin/source.hpp>

#include <boost/asio/io_service.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Nerlin
{
/// Common base of the processors that strip a remote-mirroring encapsulation
/// in place. A concrete processor posts each burst it is notified with to the
/// service, rewrites every encapsulated record of it so that the record holds
/// the mirrored frame from its first byte, and hands the same burst on to its
/// attached sink. Records it cannot handle pass through unchanged.
///
/// The only mutable state is the queue of bursts waiting for the service;
/// the rewriting itself touches nothing but the burst's own records, and
/// bursts of one processor may be processed on several threads at once.
class DecapsulatingProcessor : public Processor
{
public:
    /// The service and the buffer must outlive the processor.
    DecapsulatingProcessor(boost::asio::io_service& service, CommonBuffer& buffer);
    ~DecapsulatingProcessor() override;

    /// Finds the header behind the outer Ethernet (at most one 802.1Q tag)
    /// and IPv4 or IPv6 header of an Ethernet record. On true, `offset` is
    /// its byte offset from the first packet byte and `protocol` the IPv4
    /// protocol or IPv6 next-header value; on false neither means anything.
    bool getProtocolOffset(PacketInfo* record, size_t& offset, ProtocolType& protocol) const;

protected:
    /// The number of packet bytes a record really holds, or false when its
    /// captured length does not fit its allocation (then it is not touched).
    static bool getCapturedBytes(const PacketInfo* record, size_t& captured);

    /// Moves the mirrored frame starting at `offset` to the first packet
    /// byte, optionally inserting an 802.1Q tag with `priority` and `vlan`
    /// after its MAC addresses, and shortens both lengths to match. Returns
    /// false, leaving the record unchanged, when there is no frame behind
    /// `offset` or the frame is too short to take a tag. The allocated size
    /// and the link type are not touched.
    static bool moveInnerFrame(PacketInfo* record, size_t offset, uint8_t priority, uint16_t vlan,
                               bool insertVLANTag);

    /// A concrete processor's burst routine: its `process`.
    using BurstRoutine = void (*)(DecapsulatingProcessor& processor, PacketInfo* first,
                                  size_t count);

    /// Has `routine` run for the burst on a thread of the service. Bursts
    /// wait in a queue that one posted handler works through in order, so a
    /// stream of bursts costs one posted handler while it lasts rather than
    /// one (and a woken thread) per burst; each burst is still processed and
    /// handed on by itself. When the queue is full a burst is posted alone.
    /// May be called concurrently.
    void postBurst(PacketInfo* first, size_t count, BurstRoutine routine);

    /// The processing of one burst, the same in every processor: rewrites
    /// each record with `rewrite`, then hands the same burst on to the
    /// attached sink. Records are never dropped, split or reordered.
    template <typename Rewrite>
    void processBurst(PacketInfo* first, size_t count, Rewrite rewrite)
    {
        PacketInfo* record = first;
        for (size_t i = 0; i < count; ++i) {
            // The successor is taken after the rewrite: the allocated size
            // that next() reads is never changed by it.
            rewrite(record);
            if (i + 1 < count)
                record = m_Buffer.next(record);
        }
        if (m_Sink)
            m_Sink->notify(first, count);
    }

    boost::asio::io_service& m_IOService;
    CommonBuffer& m_Buffer;

private:
    struct Burst
    {
        PacketInfo* first;
        size_t count;
    };

    /// The posted handler: runs the queued bursts, a bounded number per call.
    void drainBursts(BurstRoutine routine);

    // The burst queue, a ring of fixed size; the lock guards all of it.
    std::mutex m_BurstLock;
    std::unique_ptr<Burst[]> m_Bursts;
    size_t m_BurstHead;
    // Changed under the lock; read without it while the handler waits for
    // the next burst.
    std::atomic<size_t> m_BurstCount;
    // A handler that works through the queue is posted or running.
    bool m_Draining;
    // The last burst came from outside the service (a capture loop of its
    // own): only then can a further one arrive while the handler waits.
    std::atomic<bool> m_NotifiedFromOutside;
};
} // namespace Nerlin

#endif

#ifndef NERLIN_SOURCE_HPP
#define NERLIN_SOURCE_HPP

#include <nerlin/common-buffer.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/reassembly-counts.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace Nerlin
{
/// Abstract root of consumers. A burst travels as notify(first, count).
class Sink
{
public:
    virtual ~Sink();
    /// `first` is the first of `count` consecutive records of the source's
    /// buffer; from this call on the batch belongs to the callee. Called by
    /// the element in front: a data source on its capture thread (the
    /// caller of start(), or a thread of the service after startAsync()),
    /// a processor on whichever thread of the service runs its burst. A
    /// sink must take bursts from more than one thread.
    virtual void notify(PacketInfo* first, size_t count) = 0;
};

/// Abstract root of producers; feeds exactly one attached sink.
class Source
{
public:
    Source();
    virtual ~Source() = 0;
    /// Set-up thread, before the pipeline runs.
    virtual void attach(const boost::shared_ptr<Sink>& sink);
    /// Any thread; the sink does not change once the pipeline runs.
    boost::shared_ptr<Sink> getMainSink() const { return m_Sink; }

protected:
    boost::shared_ptr<Sink> m_Sink;
};

/// A stage that is both a source and a sink.
class Processor : public Source, public Sink
{
public:
    Processor();
    ~Processor() override;
};

/// What a data source has counted, taken at one call: the counts every
/// source keeps (zero where it has none), and those only some keep, present
/// only where the source keeps them.
struct SourceStatistics
{
    /// Packets (datagrams) received from the input, stored or not.
    size_t captured = 0;
    /// The kernel's counts of a live device: received, dropped by the kernel
    /// and by the interface or its driver. A receiver's sockets count only
    /// their drops (datagrams the kernel could not queue on them), in
    /// droppedKernel.
    size_t capturedKernel = 0;
    size_t droppedKernel = 0;
    size_t droppedDriver = 0;
    /// Packets discarded because the ring had no room.
    size_t droppedBuffer = 0;
    /// The HP ERM receiver: datagrams too short for a mirrored frame,
    /// counted as captured but never stored.
    std::optional<size_t> tooShort;
    /// A capture source that reassembles outer IP fragments.
    std::optional<ReassemblyCounts> reassembly;

    /// Adds the counts of another ring of the same capture: every counter,
    /// and those only some sources keep where `other` has them.
    SourceStatistics& operator+=(const SourceStatistics& other);
};

/// Head of every pipeline: owns the ring buffer and captures into it; the
/// single producer of that buffer. The thread that captures (the caller of
/// start(), or the service's threads running the handlers that startAsync()
/// posted, one at a time) is the only one that pushes records and notifies
/// the attached sink.
class DataSource : public Source
{
public:
    DataSource(boost::asio::io_service& service, std::function<void()> terminationCallback,
               size_t bufferSize, bool lockMemory, size_t burstSize, size_t timeout);
    ~DataSource() override;

    // attach() is inherited from Source.
    /// Posts the capture to the service and returns; the set-up thread.
    virtual void startAsync() = 0;
    /// Captures on the calling thread until the input ends or stop().
    virtual void start() = 0;
    /// Any thread, at any time (a signal's handler, a worker that failed):
    /// ends the capture; the capture thread calls the termination callback.
    virtual void stop() = 0;
    /// Set-up thread, before starting.
    virtual void setFilterExpression(const std::string& expression) = 0;
    // The getters: any thread once set up; the counters are final only
    // after the capture has ended.
    virtual std::string getName() const = 0;
    virtual bool isFile() const = 0;
    virtual int getLinkType() const = 0;
    virtual int getSnapshot() const = 0;
    virtual std::string getLinkTypeName() const = 0;
    /// Everything the source has counted so far; the end-of-run and SIGUSR1
    /// statistics print it. Any thread, also while the capture runs, one
    /// caller at a time (a source may ask the kernel, whose counts libpcap
    /// accumulates unlocked); final once the capture has ended. A source
    /// that counts nothing reports zeros, the default.
    virtual SourceStatistics getStatistics() const;
    /// The unit of the fraction in every record's timestamp (Time), the
    /// same for the whole capture; once set up. Microseconds unless a
    /// source says otherwise.
    virtual TimestampPrecision getTimestampPrecision() const
    {
        return TimestampPrecision::Microseconds;
    }

    /// Any thread: sinks release into it (see CommonBuffer for which of its
    /// calls may come from where).
    CommonBuffer& getBuffer() { return m_Buffer; }
    const CommonBuffer& getBuffer() const { return m_Buffer; }
    boost::asio::io_service& getService() { return m_Service; }
    size_t getBurstSize() const { return m_BurstSize; }
    size_t getTimeout() const { return m_Timeout; }

protected:
    /// As above, with the ring held in RAM as `locking` says.
    DataSource(boost::asio::io_service& service, std::function<void()> terminationCallback,
               size_t bufferSize, CommonBuffer::MemoryLocking locking, size_t burstSize,
               size_t timeout);

    CommonBuffer m_Buffer;
    boost::asio::io_service& m_Service;
    std::function<void()> m_TerminationCallback;
    size_t m_BurstSize;
    size_t m_Timeout;
};
} // namespace Nerlin

#endif

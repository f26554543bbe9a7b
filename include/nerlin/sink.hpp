#ifndef NERLIN_SINK_HPP
#define NERLIN_SINK_HPP

#include <nerlin/source.hpp>

#include <boost/asio/io_service.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Nerlin
{
/// Tail of every pipeline: releases records back to the source's buffer and
/// counts them.
class DataSink : public Sink
{
public:
    DataSink(boost::asio::io_service& service, DataSource& source);
    ~DataSink() override;

    size_t getProcessed() const { return m_Processed.load(std::memory_order_relaxed); }

    /// Called once after the run, when no handler runs any more: pushes out
    /// whatever the sink still buffers and throws Exception if that fails,
    /// so a broken output is never reported as success. Does nothing here.
    virtual void flush();

    /// Records released without output because the output could not take
    /// them (a frame the device refuses, a device that is down for a while);
    /// they are not part of getProcessed. Read it after the run.
    virtual uint64_t getPacketsNotWritten() const { return 0; }

    /// The output in report lines: a file, a device, standard output.
    virtual std::string getOutputName() const;

protected:
    /// Only the thread holding the head's claim counts, so a plain
    /// load-add-store suffices; the atomic keeps readers from tearing.
    void addProcessed(size_t n)
    {
        m_Processed.store(m_Processed.load(std::memory_order_relaxed) + n,
                          std::memory_order_relaxed);
    }

    DataSource& m_Source;
    std::atomic<size_t> m_Processed;
    boost::asio::io_service& m_Service;
};

/// Releases every record without doing anything with it: the reference
/// implementation of the ordered-release protocol.
class DiscardSink : public DataSink
{
public:
    DiscardSink(boost::asio::io_service& service, DataSource& source);
    ~DiscardSink() override;

    void notify(PacketInfo* first, size_t count) override;
};
} // namespace Nerlin

#endif

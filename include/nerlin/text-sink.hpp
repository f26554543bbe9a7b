#ifndef NERLIN_TEXT_SINK_HPP
#define NERLIN_TEXT_SINK_HPP

#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace Nerlin
{
/// Terminal sink that writes one summary line per record (time of day and,
/// for Ethernet, the source and destination MAC addresses) in buffer order
/// and releases the records. The subclasses only choose the stream.
class TextSink : public DataSink
{
public:
    ~TextSink() override;

    void notify(PacketInfo* first, size_t count) override = 0;

    /// Any thread, several at once: marks the burst processed; the caller
    /// that claims the buffer's head has writeInfoImpl write from there on,
    /// scheduled as the sink was built to be.
    void writeInfo(std::ostream& out, PacketInfo* first, size_t count);

    /// The writing call, by the holder of the head only: writes `count`
    /// lines from `first` and those of the records behind them that other
    /// bursts have marked meanwhile, in buffer order; each run is flushed and
    /// then counted and released. Throws Exception when the stream fails;
    /// the records of the failing run are then neither counted nor released.
    void writeInfoImpl(std::ostream& out, PacketInfo* first, size_t count);

    std::string getOutputName() const override { return m_OutputName; }

protected:
    /// `outputName` names the output in error messages.
    TextSink(boost::asio::io_service& service, DataSource& source, const std::string& outputName,
             SinkScheduling scheduling = SinkScheduling::Defer);

    /// The run writer of writeInfo for `out`.
    RunWriter lineWriter(std::ostream& out);

    /// Flushes `out`; throws Exception naming the output if that fails.
    void flushStream(std::ostream& out);

    std::string m_OutputName;
};

/// Text summaries on standard output.
class ConsoleSink : public TextSink
{
public:
    /// Straight behind the source the lines are written Deferred; behind a
    /// processor Dispatch saves a handler per burst.
    ConsoleSink(boost::asio::io_service& service, DataSource& source,
                SinkScheduling scheduling = SinkScheduling::Defer);
    ~ConsoleSink() override;

    void notify(PacketInfo* first, size_t count) override;
    void flush() override;

protected:
    /// The lines of the run on standard output (for an output set: a
    /// notify writes its runs the same way).
    size_t writeRun(PacketInfo* first, size_t count) override;
};

/// Text summaries in a file, created or truncated at construction.
class TextFileSink : public TextSink
{
public:
    /// Throws Exception when the file cannot be opened. An existing file is
    /// left as it was until commit() truncates it; one created here and never
    /// committed is removed when the sink is destroyed.
    TextFileSink(boost::asio::io_service& service, DataSource& source, const std::string& path,
                 SinkScheduling scheduling = SinkScheduling::Defer);
    ~TextFileSink() override;

    /// Any thread, several at once.
    void notify(PacketInfo* first, size_t count) override;
    void flush() override;

protected:
    void commitOutput() override;
    /// The lines of the run into the file (for an output set).
    size_t writeRun(PacketInfo* first, size_t count) override;

private:
    /// Owned by m_Buffer.
    int m_Descriptor = -1;
    bool m_Created = false;
    std::unique_ptr<std::filebuf> m_Buffer;
    std::ostream m_File{nullptr};
};
} // namespace Nerlin

#endif

#include <nerlin/exception.hpp>
#include <nerlin/source.hpp>

#include <cstdio>
#include <cstdlib>

namespace Nerlin
{
Exception::Exception(const std::string& message) noexcept : m_Message(message) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    // The pointer leads into m_Message, so it must not be used after this exception is gone.
    return m_Message.c_str();
}

namespace detail
{
std::string locate(const char* file, int line, const std::string& text)
{
    std::string message(file);
    message += ':';
    message += std::to_string(line);
    message += ": ";
    message += text;
    return message;
}

void checkFailed(const char* file, int line, const char* condition) noexcept
{
    std::fprintf(stderr, "%s:%d: internal consistency check failed: %s\n", file, line, condition);
    // Ends the process without unwinding: no handler can catch a failed check and no destructor
    // runs.
    std::abort();
}
} // namespace detail

Sink::~Sink() = default;

Source::Source() = default;

Source::~Source() = default;

void Source::attach(const boost::shared_ptr<Sink>& sink)
{
    m_Sink = sink;
}

Processor::Processor() = default;

Processor::~Processor() = default;

// Maps true to Populated and false to Off, then delegates.
DataSource::DataSource(boost::asio::io_service& service, std::function<void()> terminationCallback,
                       size_t bufferSize, bool lockMemory, size_t burstSize, size_t timeout)
    : DataSource(service, std::move(terminationCallback), bufferSize,
                 lockMemory ? CommonBuffer::MemoryLocking::Populated
                            : CommonBuffer::MemoryLocking::Off,
                 burstSize, timeout)
{
}

DataSource::DataSource(boost::asio::io_service& service, std::function<void()> terminationCallback,
                       size_t bufferSize, CommonBuffer::MemoryLocking locking, size_t burstSize,
                       size_t timeout)
    : m_Buffer(bufferSize, locking), m_Service(service),
      m_TerminationCallback(std::move(terminationCallback)), m_BurstSize(burstSize),
      m_Timeout(timeout)
{
}

DataSource::~DataSource() = default;

SourceStatistics DataSource::getStatistics() const
{
    return SourceStatistics();
}

SourceStatistics& SourceStatistics::operator+=(const SourceStatistics& other)
{
    captured += other.captured;
    capturedKernel += other.capturedKernel;
    droppedKernel += other.droppedKernel;
    droppedDriver += other.droppedDriver;
    droppedBuffer += other.droppedBuffer;
    if (other.tooShort)
        tooShort = tooShort.value_or(0) + *other.tooShort;
    if (other.reassembly) {
        ReassemblyCounts sum = reassembly.value_or(ReassemblyCounts());
        sum.reassembled += other.reassembly->reassembled;
        sum.timedOut += other.reassembly->timedOut;
        sum.dropped += other.reassembly->dropped;
        reassembly = sum;
    }
    return *this;
}
} // namespace Nerlin

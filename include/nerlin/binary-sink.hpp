#ifndef NERLIN_BINARY_SINK_HPP
#define NERLIN_BINARY_SINK_HPP

#include <nerlin/pcap.hpp>
#include <nerlin/sink.hpp>

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace Nerlin
{
/// Terminal sink that writes the records as a classic capture file
/// (microsecond timestamps, native byte order) in buffer order and releases
/// them. The subclasses choose the stream and write the file header when
/// they are built.
class BinarySink : public DataSink
{
public:
    /// Link type of the raw HP ERM payloads; declared as Ethernet in a file.
    static constexpr int LINK_TYPE_HP_ERM_RAW = 12;
    static constexpr int LINK_TYPE_ETHERNET = 1;

    ~BinarySink() override;

    void notify(PacketInfo* first, size_t count) override = 0;

    /// Writes the 24-byte file header for the source's snapshot length and
    /// link type; throws Exception if the stream fails.
    void writeHeader(std::ostream& out);

    /// Marks the burst processed; the caller that finds the buffer's head
    /// marked claims it and posts writePacketImpl for the rest of its burst.
    /// Runs on the notifying thread and never touches the stream.
    void writePacket(std::ostream& out, PacketInfo* first, size_t count);

    /// Posted work: writes `count` records from `first` (record header and
    /// captured bytes with one write each, straight from the ring), releases
    /// them with one popSequence and posts the next head if another burst
    /// already marked it. At most one such call of a sink is posted or
    /// running at a time. Throws Exception when the stream fails; the records
    /// of the failing call are then neither counted nor released.
    void writePacketImpl(std::ostream& out, PacketInfo* first, size_t count);

    /// The link type a capture file declares for records of `linkType`.
    static uint32_t fileLinkType(int linkType);

protected:
    /// `outputName` names the output in error messages.
    BinarySink(boost::asio::io_service& service, DataSource& source,
               const std::string& outputName);

    /// Flushes `out`; throws Exception naming the output if that fails.
    void flushStream(std::ostream& out);

    std::string m_OutputName;
};

/// Capture file on standard output.
class BinaryConsoleSink : public BinarySink
{
public:
    BinaryConsoleSink(boost::asio::io_service& service, DataSource& source);
    ~BinaryConsoleSink() override;

    void notify(PacketInfo* first, size_t count) override;
    void flush() override;
};

/// Capture file on disk, created or truncated at construction.
class BinaryFileSink : public BinarySink
{
public:
    /// Bytes the file stream collects before it writes to the kernel.
    static constexpr size_t STREAM_BUFFER_SIZE = 1 << 20;

    /// Throws Exception when the file cannot be created.
    BinaryFileSink(boost::asio::io_service& service, DataSource& source, const std::string& path);
    ~BinaryFileSink() override;

    void notify(PacketInfo* first, size_t count) override;
    void flush() override;

private:
    /// A file buffer with storage of its own that copies every write that
    /// fits into its buffer. The standard file buffer hands writes of a
    /// kilobyte or more to the kernel at once, which would cost one system
    /// call per full-size frame.
    class FileBuffer : public std::filebuf
    {
    public:
        FileBuffer();
        ~FileBuffer() override;

    protected:
        std::streamsize xsputn(const char* data, std::streamsize size) override;

    private:
        std::unique_ptr<char[]> m_Storage;
    };

    FileBuffer m_FileBuffer;
    std::ostream m_File;
};
} // namespace Nerlin

#endif

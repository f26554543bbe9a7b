#include <nerlin/binary-sink.hpp>
#include <nerlin/exception.hpp>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace Nerlin
{
namespace
{
/// Records that one release of the writer may take on behind the run it
/// claimed, and releases that one posted call makes before it re-posts
/// itself: the ring gets room back in steps while a long run is written,
/// and a writer never holds a thread of the service for good.
constexpr size_t MAX_RUN_RECORDS = 1024;
constexpr size_t MAX_RUNS_PER_CALL = 64;

const char* reason(int error)
{
    return error != 0 ? std::strerror(error) : "unknown error";
}

void writeRecord(std::ostream& out, const PacketInfo* record, const std::string& outputName)
{
    // The record header and the captured bytes are adjacent in the ring:
    // one capture-file record, written as it is.
    const PCAPPacketHeader* header = record->getPCAPHeader();
    errno = 0;
    out.write(reinterpret_cast<const char*>(header),
              static_cast<std::streamsize>(sizeof(PCAPPacketHeader) +
                                           header->getCapturedLength()));
    if (!out) {
        // The claimed records stay unreleased: nothing else of this sink is
        // written after its output has failed.
        const int error = errno;
        NERLIN_THROW("could not write to " << outputName << ": " << reason(error));
    }
}
} // namespace

BinarySink::BinarySink(boost::asio::io_service& service, DataSource& source,
                       const std::string& outputName)
    : DataSink(service, source), m_OutputName(outputName)
{
}

BinarySink::~BinarySink() = default;

uint32_t BinarySink::fileLinkType(int linkType)
{
    // Raw HP ERM payloads are the mirrored Ethernet frames.
    if (linkType == LINK_TYPE_HP_ERM_RAW)
        return LINK_TYPE_ETHERNET;
    return static_cast<uint32_t>(linkType);
}

void BinarySink::writeHeader(std::ostream& out)
{
    const PCAPFileHeader header(static_cast<uint32_t>(m_Source.getSnapshot()),
                                fileLinkType(m_Source.getLinkType()));
    errno = 0;
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));
    if (!out) {
        const int error = errno;
        NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
    }
}

void BinarySink::writePacket(std::ostream& out, PacketInfo* first, size_t count)
{
    // The claimed record and the rest of the burst are written in buffer
    // order by one call of writePacketImpl on a thread of the service, and
    // released together.
    PacketInfo* record = m_Source.getBuffer().markProcessed(first, count);
    if (!record)
        return;
    auto write = [this, &out, record, count] { writePacketImpl(out, record, count); };
    if (m_Source.getMainSink().get() == this) {
        // Straight behind the source, which may be capturing on this very
        // thread: the write is queued. Deferred, from a capture handler of
        // the service it runs on this thread when that handler returns; from
        // the capture loop it is an ordinary post.
        boost::asio::defer(m_Service, std::move(write));
    } else {
        // Behind a processor, whose handler of the service calls this: the
        // write is done right here, on that thread, instead of as a further
        // handler that would wake another thread for every burst.
        boost::asio::dispatch(m_Service, std::move(write));
    }
}

void BinarySink::writePacketImpl(std::ostream& out, PacketInfo* first, size_t count)
{
    CommonBuffer& buffer = m_Source.getBuffer();
    PacketInfo* head = first;
    for (size_t round = 0;; ++round) {
        PacketInfo* record = head;
        size_t total = 0;
        size_t written = 0;
        // Bytes held by the records from the head on, as far as known.
        size_t held = 0;
        for (;;) {
            writeRecord(out, record, m_OutputName);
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
        addProcessed(written);
        buffer.popSequence(total);

        // popSequence (under the buffer lock) is ordered before this seq_cst
        // claim; a marker that missed us as head sees the new head after it.
        head = buffer.claimHead();
        if (!head)
            return;
        count = 1;
        if (round + 1 >= MAX_RUNS_PER_CALL) {
            // Let the other handlers of the service run in between.
            boost::asio::post(m_Service, [this, &out, head] { writePacketImpl(out, head, 1); });
            return;
        }
    }
}

void BinarySink::flushStream(std::ostream& out)
{
    errno = 0;
    out.flush();
    if (!out) {
        const int error = errno;
        NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
    }
}

BinaryConsoleSink::BinaryConsoleSink(boost::asio::io_service& service, DataSource& source)
    : BinarySink(service, source, "standard output")
{
    writeHeader(std::cout);
}

BinaryConsoleSink::~BinaryConsoleSink() = default;

void BinaryConsoleSink::notify(PacketInfo* first, size_t count)
{
    writePacket(std::cout, first, count);
}

void BinaryConsoleSink::flush()
{
    flushStream(std::cout);
}

BinaryFileSink::FileBuffer::FileBuffer() : m_Storage(new char[STREAM_BUFFER_SIZE])
{
    // Only takes effect before the file is opened.
    std::filebuf::setbuf(m_Storage.get(), static_cast<std::streamsize>(STREAM_BUFFER_SIZE));
}

BinaryFileSink::FileBuffer::~FileBuffer()
{
    // Flush into the file while the storage still exists; the base class
    // would only close after it is gone. Errors were reported by flush().
    close();
}

std::streamsize BinaryFileSink::FileBuffer::xsputn(const char* data, std::streamsize size)
{
    // The put area exists once the first write went through the base class.
    if (size > 0 && size <= epptr() - pptr()) {
        std::memcpy(pptr(), data, static_cast<size_t>(size));
        pbump(static_cast<int>(size));
        return size;
    }
    return std::filebuf::xsputn(data, size);
}

BinaryFileSink::BinaryFileSink(boost::asio::io_service& service, DataSource& source,
                               const std::string& path)
    : BinarySink(service, source, path), m_File(&m_FileBuffer)
{
    errno = 0;
    if (!m_FileBuffer.open(path, std::ios_base::out | std::ios_base::binary)) {
        const int error = errno;
        NERLIN_THROW("could not open output file " << path << ": " << reason(error));
    }
    writeHeader(m_File);
}

BinaryFileSink::~BinaryFileSink() = default;

void BinaryFileSink::notify(PacketInfo* first, size_t count)
{
    writePacket(m_File, first, count);
}

void BinaryFileSink::flush()
{
    flushStream(m_File);
}
} // namespace Nerlin

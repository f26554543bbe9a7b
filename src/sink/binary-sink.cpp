#include <nerlin/binary-sink.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <pcap/pcap.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Nerlin
{
namespace
{
const char* reason(int error)
{
    return error != 0 ? std::strerror(error) : "unknown error";
}

void writeStreamRecord(std::ostream& out, const PacketInfo* record, const std::string& outputName)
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
                       const std::string& outputName, SinkScheduling scheduling)
    : DataSink(service, source, scheduling), m_OutputName(outputName)
{
}

BinarySink::~BinarySink() = default;

uint32_t BinarySink::fileLinkType(int linkType)
{
    // Raw HP ERM payloads are the mirrored Ethernet frames.
    if (linkType == LinkTypeHPERMRaw)
        return static_cast<uint32_t>(LinkTypeEthernet);

    // libpcap keeps its table of data-link types and the link types of
    // files to itself: a file header is written for the type into memory
    // and its link-type field read back.
    uint32_t declared = static_cast<uint32_t>(linkType);
    pcap_t* dead = pcap_open_dead(linkType, 65535);
    if (!dead)
        return declared;
    char* bytes = nullptr;
    size_t size = 0;
    if (FILE* memory = open_memstream(&bytes, &size)) {
        // Refused for a type that files cannot carry; the stream is then
        // still ours.
        if (pcap_dumper_t* dumper = pcap_dump_fopen(dead, memory)) {
            pcap_dump_close(dumper);
            if (size >= sizeof(PCAPFileHeader)) {
                PCAPFileHeader header;
                std::memcpy(&header, bytes, sizeof header);
                declared = header.getNetwork();
            }
        } else {
            std::fclose(memory);
        }
    }
    std::free(bytes);
    pcap_close(dead);
    return declared;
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

DataSink::RunWriter BinarySink::streamWriter(std::ostream& out)
{
    return [this, &out](PacketInfo* first, size_t count) {
        forEachRecord(first, count, [this, &out](const PacketInfo* record) {
            writeStreamRecord(out, record, m_OutputName);
        });
        return count;
    };
}

void BinarySink::writePacket(std::ostream& out, PacketInfo* first, size_t count)
{
    releaseBurst(first, count, streamWriter(out));
}

void BinarySink::writePacketImpl(std::ostream& out, PacketInfo* first, size_t count)
{
    releaseRuns(first, count, streamWriter(out));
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

BinaryConsoleSink::BinaryConsoleSink(boost::asio::io_service& service, DataSource& source,
                                     SinkScheduling scheduling)
    : BinarySink(service, source, "standard output", scheduling)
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

/// The records of a run as one vector of the bytes in the ring. At the end
/// of the run (or when the vector is full) a long run is handed to the
/// kernel as it is; a short one is copied behind the runs collected before
/// it, which are written once the staging buffer is full. Everything is
/// written in the order it was added. Used by the holder of the buffer's
/// head only, like the sink's output.
class BinaryFileSink::GatheringWriter
{
public:
    GatheringWriter(int file, const std::string& outputName)
        : m_File(file), m_OutputName(outputName), m_Vector(new iovec[WRITE_VECTOR_SIZE]),
          m_Size(0), m_Bytes(0), m_Staging(new char[STAGING_SIZE]), m_Staged(0)
    {
    }

    void add(const PacketInfo* record)
    {
        // The record header and the captured bytes are adjacent in the
        // ring: one capture-file record.
        const PCAPPacketHeader* header = record->getPCAPHeader();
        addBytes(header, sizeof(PCAPPacketHeader) + header->getCapturedLength());
    }

    /// The bytes must stay where they are until finish() has returned.
    void addBytes(const void* data, size_t size)
    {
        if (m_Size == WRITE_VECTOR_SIZE)
            finish();
        m_Vector[m_Size].iov_base = const_cast<void*>(data);
        m_Vector[m_Size].iov_len = size;
        ++m_Size;
        m_Bytes += size;
    }

    /// Writes or stages what add() has collected; afterwards the added
    /// bytes are no longer needed.
    void finish()
    {
        const size_t size = m_Size;
        const size_t bytes = m_Bytes;
        m_Size = 0;
        m_Bytes = 0;
        if (bytes < DIRECT_RUN_SIZE) {
            if (bytes > STAGING_SIZE - m_Staged)
                writeStaged();
            for (size_t i = 0; i < size; ++i) {
                std::memcpy(m_Staging.get() + m_Staged, m_Vector[i].iov_base, m_Vector[i].iov_len);
                m_Staged += m_Vector[i].iov_len;
            }
            return;
        }
        writeStaged();
        writeAll(m_Vector.get(), size);
    }

    /// Writes the staged runs.
    void writeStaged()
    {
        if (m_Staged == 0)
            return;
        iovec staged{m_Staging.get(), m_Staged};
        m_Staged = 0;
        writeAll(&staged, 1);
    }

private:
    void writeAll(iovec* pending, size_t left)
    {
        while (left != 0) {
            const ssize_t done = ::writev(m_File, pending, static_cast<int>(left));
            if (done < 0) {
                if (errno == EINTR)
                    continue;
                const int error = errno;
                NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
            }
            // A short write (a pipe, a signal): go on behind its last byte.
            size_t rest = static_cast<size_t>(done);
            while (left != 0 && rest >= pending->iov_len) {
                rest -= pending->iov_len;
                ++pending;
                --left;
            }
            if (left != 0) {
                pending->iov_base = static_cast<char*>(pending->iov_base) + rest;
                pending->iov_len -= rest;
            }
        }
    }

    const int m_File;
    const std::string& m_OutputName;
    std::unique_ptr<iovec[]> m_Vector;
    size_t m_Size;
    size_t m_Bytes;
    std::unique_ptr<char[]> m_Staging;
    size_t m_Staged;
};

namespace
{
FileDescriptor createFile(const std::string& path)
{
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.isOpen()) {
        const int error = errno;
        NERLIN_THROW("could not open output file " << path << ": " << reason(error));
    }
    return file;
}
} // namespace

BinaryFileSink::BinaryFileSink(boost::asio::io_service& service, DataSource& source,
                               const std::string& path, SinkScheduling scheduling)
    : BinarySink(service, source, path, scheduling), m_File(createFile(path)),
      m_Writer(new GatheringWriter(m_File.get(), m_OutputName))
{
    const PCAPFileHeader header(static_cast<uint32_t>(m_Source.getSnapshot()),
                                fileLinkType(m_Source.getLinkType()));
    // Written at once: an output that takes nothing fails here (and the
    // file is closed by its owner as the constructor unwinds).
    ssize_t written;
    do {
        errno = 0;
        written = ::write(m_File.get(), &header, sizeof(header));
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(sizeof(header))) {
        const int error = errno;
        NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
    }
}

BinaryFileSink::~BinaryFileSink()
{
    // Whatever is still staged goes into the file; a failure was reported
    // by flush() already, or the run is ending on another error.
    try {
        m_Writer->writeStaged();
    } catch (const Exception&) {
    }
}

void BinaryFileSink::notify(PacketInfo* first, size_t count)
{
    release(first, count);
}

void BinaryFileSink::flush()
{
    m_Writer->writeStaged();
}

size_t BinaryFileSink::writeRun(PacketInfo* first, size_t count)
{
    forEachRecord(first, count, [this](const PacketInfo* record) { m_Writer->add(record); });
    m_Writer->finish();
    return count;
}
} // namespace Nerlin

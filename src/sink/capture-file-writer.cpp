/*
 * Writes captured packet records to a file with gathered writes and, after a failure, truncates it
 * to a recorded cut offset. GatheringWriter appends at the file position: finish() copies small
 * runs into a staging buffer and sends large ones straight from their vectors, both ending in
 * writeAll(). PositionalWriter writes at offsets given by the caller, and its calls share one cut
 * position and failure flag. Both resume short writes through skipWritten().
 */
#include "capture-file-writer.hpp"

#include <nerlin/pcap.hpp>
#include <nerlin/common-buffer.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <unistd.h>

namespace Nerlin
{
// Changes the caller's vectors in place. With lengths 100 and 50 and done = 120, the first is
// dropped and the second starts 20 bytes in with 30 left.
void skipWritten(iovec*& pending, size_t& left, size_t done)
{
    while (left != 0 && done >= pending->iov_len) {
        done -= pending->iov_len;
        ++pending;
        --left;
    }
    if (left != 0) {
        pending->iov_base = static_cast<char*>(pending->iov_base) + done;
        pending->iov_len -= done;
    }
}

// One vector covers header and data, so the captured bytes must lie directly behind the header in
// memory.
iovec recordVector(const PacketInfo* record)
{
    const PCAPPacketHeader* header = record->getPCAPHeader();
    return iovec{const_cast<PCAPPacketHeader*>(header),
                 sizeof(PCAPPacketHeader) + header->getCapturedLength()};
}

GatheringWriter::GatheringWriter(int file, const std::string& outputName, WriteFailure fail,
                                 size_t vectorSize, size_t stagingSize, size_t directRunSize)
    : m_File(file), m_OutputName(outputName), m_Fail(fail), m_VectorSize(vectorSize),
      m_StagingSize(stagingSize), m_DirectRunSize(directRunSize),
      m_Vector(new iovec[vectorSize]), m_Staging(new char[stagingSize]),
      m_Written(sizeof(PCAPFileHeader))
{
}

// Staged bytes are not flushed here: call writeStaged() first, or they go to the new file. The
// count passed in becomes the length that a failed write cuts back to.
void GatheringWriter::setFile(int file, uint64_t written)
{
    m_File = file;
    m_Written = written;
}

void GatheringWriter::finish()
{
    const size_t size = m_Size;
    const size_t bytes = m_Bytes;
    // Reset before writing, since a failure throws out of writeAll() and must not leave the run
    // queued.
    m_Size = 0;
    m_Bytes = 0;
    // A small run stays in memory after this returns, until a later writeStaged(). It must fit an
    // empty staging buffer, so m_DirectRunSize must not exceed m_StagingSize.
    if (bytes < m_DirectRunSize) {
        if (bytes > m_StagingSize - m_Staged)
            writeStaged();
        for (size_t i = 0; i < size; ++i) {
            std::memcpy(m_Staging.get() + m_Staged, m_Vector[i].iov_base, m_Vector[i].iov_len);
            m_Staged += m_Vector[i].iov_len;
        }
        return;
    }
    // Older staged records go out first to keep the file in order.
    writeStaged();
    writeAll(m_Vector.get(), size);
}

void GatheringWriter::writeStaged()
{
    if (m_Staged == 0)
        return;
    iovec staged{m_Staging.get(), m_Staged};
    m_Staged = 0;
    writeAll(&staged, 1);
}

void GatheringWriter::writeAll(iovec* pending, size_t left)
{
    // Every call writes whole records: where it fails, the file is cut
    // back to the end of the last record written before it, so that it
    // ends in a whole record (a full disk leaves a readable capture).
    const off_t complete = static_cast<off_t>(m_Written);
    while (left != 0) {
        const ssize_t done = ::writev(m_File, pending, static_cast<int>(left));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            // Saved because ftruncate may overwrite errno.
            const int error = errno;
            // Fails harmlessly on what is not a regular file.
            if (::ftruncate(m_File, complete) != 0) {
            }
            m_Fail(m_OutputName, error);
            std::terminate(); // m_Fail throws
        }
        m_Written += static_cast<size_t>(done);
        // A short write (a pipe, a signal): go on behind its last byte.
        skipWritten(pending, left, static_cast<size_t>(done));
    }
}

void PositionalWriter::writeAt(iovec* pending, size_t left, uint64_t offset, uint64_t bytes)
{
    const uint64_t start = offset;
    const uint64_t end = offset + bytes;
    while (left != 0) {
        const ssize_t done =
            ::pwritev(m_File, pending, static_cast<int>(left), static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            // Must precede cutBack(), which does nothing until the failure flag is set.
            failAt(start);
            cutBack();
            m_Fail(m_OutputName, error);
            std::terminate(); // m_Fail throws
        }
        offset += static_cast<uint64_t>(done);
        if (offset == end)
            break;
        // A short write (a signal): go on behind its last byte.
        skipWritten(pending, left, static_cast<size_t>(done));
    }
    // A write that ends after another one failed must not leave bytes
    // behind the hole.
    if (m_Failed.load())
        cutBack();
}

uint64_t PositionalWriter::writeWholeRecords(iovec* vectors, size_t count, uint64_t offset,
                                             bool& stuck)
{
    // skipWritten() alters the vectors, so the original lengths are kept for counting whole
    // records.
    std::vector<size_t> lengths(count);
    for (size_t i = 0; i < count; ++i)
        lengths[i] = vectors[i].iov_len;
    uint64_t written = 0;
    iovec* pending = vectors;
    size_t left = count;
    while (left != 0) {
        const ssize_t done = ::pwritev(m_File, pending, static_cast<int>(left),
                                       static_cast<off_t>(offset + written));
        if (done < 0 && errno == EINTR)
            continue;
        // Zero progress also stops the loop, which could otherwise spin forever. stuck is never
        // cleared here, so the caller must initialise it.
        if (done <= 0) {
            stuck = true;
            break;
        }
        written += static_cast<uint64_t>(done);
        skipWritten(pending, left, static_cast<size_t>(done));
    }
    // Lengths 100, 60 and 80 with 190 bytes written give 160: the partial third record is not
    // counted.
    uint64_t whole = 0;
    for (size_t i = 0; i < count && whole + lengths[i] <= written; ++i)
        whole += lengths[i];
    return whole;
}

void PositionalWriter::failAt(uint64_t offset, bool lower)
{
    std::lock_guard<std::mutex> guard(m_CutLock);
    // With lower set, a cut at 500 moves to 300 but not to 800; without it, the new offset
    // replaces the old one.
    if (!lower || !m_Failed.load() || offset < m_Cut)
        m_Cut = offset;
    m_Failed.store(true);
}

void PositionalWriter::cutBack()
{
    if (!m_Failed.load())
        return;
    // Held across the truncation so that an outdated, higher cut cannot be applied after a lower
    // one.
    std::lock_guard<std::mutex> guard(m_CutLock);
    if (::ftruncate(m_File, static_cast<off_t>(m_Cut)) != 0) {
    }
}
} // namespace Nerlin

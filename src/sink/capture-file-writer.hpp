#ifndef NERLIN_CAPTURE_FILE_WRITER_HPP
#define NERLIN_CAPTURE_FILE_WRITER_HPP

// The writing half of the capture-file sink: records go from the ring to the
// kernel with gathering writes, in order (GatheringWriter) or each run at its
// own place in the file (PositionalWriter). Private to the library.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <sys/uio.h>

namespace Nerlin
{
class PacketInfo;

/// Reports a failed write of the output named `outputName` with `error`
/// (an errno value): throws Exception. The sink gives it, so that the
/// message is the sink's.
using WriteFailure = void (*)(const std::string& outputName, int error);

/// Moves `pending` (`left` vectors) past the first `done` bytes, which a
/// write has taken.
void skipWritten(iovec*& pending, size_t& left, size_t done);

/// The ring's bytes of a record as one capture-file record: the record
/// header and the captured bytes are adjacent in the ring.
iovec recordVector(const PacketInfo* record);

/// The records of a run as one vector of the bytes in the ring. At the end
/// of the run (or when the vector is full) a long run is handed to the
/// kernel as it is; a short one is copied behind the runs collected before
/// it, which are written once the staging buffer is full. Everything is
/// written in the order it was added. Used by the holder of the buffer's
/// head only, like the sink's output.
class GatheringWriter
{
public:
    /// `outputName` names the output for `fail` (which must throw); it is
    /// read when a write fails and must outlive the writer. Sizes: records
    /// per call (`vectorSize`), the staging buffer, and the run that is
    /// written straight from the ring.
    GatheringWriter(int file, const std::string& outputName, WriteFailure fail,
                    size_t vectorSize, size_t stagingSize, size_t directRunSize);

    /// The next file, its header written; nothing may be added or staged.
    void setFile(int file, uint64_t written);

    void add(const PacketInfo* record)
    {
        const iovec vector = recordVector(record);
        addBytes(vector.iov_base, vector.iov_len);
    }

    /// The bytes must stay where they are until finish() has returned.
    void addBytes(const void* data, size_t size)
    {
        if (m_Size == m_VectorSize)
            finish();
        m_Vector[m_Size].iov_base = const_cast<void*>(data);
        m_Vector[m_Size].iov_len = size;
        ++m_Size;
        m_Bytes += size;
    }

    /// Writes or stages what add() has collected; afterwards the added
    /// bytes are no longer needed.
    void finish();

    /// Writes the staged runs.
    void writeStaged();

    /// Bytes in the file, its header included.
    uint64_t written() const { return m_Written; }

private:
    void writeAll(iovec* pending, size_t left);

    int m_File;
    const std::string& m_OutputName;
    const WriteFailure m_Fail;
    const size_t m_VectorSize;
    const size_t m_StagingSize;
    const size_t m_DirectRunSize;
    std::unique_ptr<iovec[]> m_Vector;
    size_t m_Size = 0;
    size_t m_Bytes = 0;
    std::unique_ptr<char[]> m_Staging;
    size_t m_Staged = 0;
    uint64_t m_Written;
};

/// Positional gathering writes to one regular file, from several threads at
/// once, each run at the place it was given. A failed write cuts the file
/// back to the start of the failed run (the lowest of them), and every write
/// that ends after a failure cuts it back again, so the file never holds
/// bytes behind a hole.
class PositionalWriter
{
public:
    /// `outputName` and `fail` as for GatheringWriter.
    PositionalWriter(const std::string& outputName, WriteFailure fail)
        : m_OutputName(outputName), m_Fail(fail)
    {
    }

    /// Before the first write, by the owner.
    void setFile(int file) { m_File = file; }

    /// Writes `left` vectors, `bytes` bytes in all, at `offset`; on failure
    /// the file is cut back to `offset` (or further, where an earlier run
    /// failed) and the failure is reported. Any thread, several at once.
    void writeAt(iovec* pending, size_t left, uint64_t offset, uint64_t bytes);

    /// Writes the `count` vectors (one record each) at
    /// `offset` with as many positional writes as it takes; returns the
    /// bytes of the records that reached the file whole, all of them unless
    /// a write made no progress (`stuck` is then set). Throws nothing and
    /// marks no failure: for writing on after one.
    uint64_t writeWholeRecords(iovec* vectors, size_t count, uint64_t offset, bool& stuck);

    /// Whether a write has failed (or failAt was called).
    bool failed() const { return m_Failed.load(); }

    /// Marks the file failed from `offset` on, unless it failed further in
    /// front already (`lower`), or from exactly `offset` (not `lower`).
    void failAt(uint64_t offset, bool lower = true);

    /// After a failure: cuts the file at the place failAt lowered.
    void cutBack();

private:
    int m_File = -1;
    const std::string& m_OutputName;
    const WriteFailure m_Fail;
    /// Set, and m_Cut lowered, under m_CutLock by a failed write; every
    /// write that ends after that cuts the file back again.
    std::atomic<bool> m_Failed{false};
    std::mutex m_CutLock;
    uint64_t m_Cut = 0;
};
} // namespace Nerlin

#endif

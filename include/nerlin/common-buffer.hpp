#ifndef NERLIN_COMMON_BUFFER_HPP
#define NERLIN_COMMON_BUFFER_HPP

#include <nerlin/pcap.hpp>

#include <nerlin/exception.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Nerlin
{
/// Per-record pending/processed marker. Set = pending, clear = processed.
class ProcessedFlag
{
public:
    /// Marks the record pending; used by CommonBuffer::push only. A plain
    /// store: nobody else touches the flag of a record being reserved (its
    /// bytes were released before this push took the buffer lock, and it
    /// reaches other threads only through the count that push publishes
    /// afterwards, or through the pipeline).
    void initFlag() { m_Flag.store(true, std::memory_order_relaxed); }
    /// Marks the record processed.
    void setProcessed() { m_Flag.store(false, std::memory_order_seq_cst); }
    /// Claims a processed record: true exactly when the flag was clear. The
    /// flag is left set, so a marking can be claimed at most once.
    bool tryProcessed() { return !m_Flag.exchange(true, std::memory_order_seq_cst); }

private:
    std::atomic<bool> m_Flag;
};

static_assert(sizeof(ProcessedFlag) == 1, "ProcessedFlag is one byte");
static_assert(std::atomic<bool>::is_always_lock_free, "the flag needs no lock");

/// Header of one record in the ring buffer, followed directly by the packet
/// bytes. Records are not aligned, hence the packed layout.
#pragma pack(push, 1)
class PacketInfo
{
public:
    void init(int linkType, const Time& timestamp, size_t capturedLength, size_t originalLength,
              size_t allocatedSize)
    {
        m_AllocatedSize = allocatedSize;
        m_LinkType = linkType;
        m_PCAPHeader.setTimestamp(timestamp);
        m_PCAPHeader.setCapturedLength(static_cast<unsigned int>(capturedLength));
        m_PCAPHeader.setOriginalLength(static_cast<unsigned int>(originalLength));
    }

    ProcessedFlag& flag() { return m_Flag; }
    void setProcessed() { m_Flag.setProcessed(); }
    bool tryProcessed() { return m_Flag.tryProcessed(); }

    size_t getAllocatedSize() const { return m_AllocatedSize; }
    int getLinkType() const { return m_LinkType; }
    void setLinkType(int linkType) { m_LinkType = linkType; }
    PCAPPacketHeader* getPCAPHeader() { return &m_PCAPHeader; }
    const PCAPPacketHeader* getPCAPHeader() const { return &m_PCAPHeader; }

private:
    friend class CommonBuffer;
    ProcessedFlag m_Flag;
    size_t m_AllocatedSize;
    int32_t m_LinkType;
    PCAPPacketHeader m_PCAPHeader;
};
#pragma pack(pop)

static_assert(sizeof(PacketInfo) == 1 + sizeof(size_t) + 4 + 16, "PacketInfo layout");
static_assert(alignof(PacketInfo) == 1, "records may start at any byte");

/// The first packet byte of a record.
inline unsigned char* GetPacket(PacketInfo* record)
{
    return reinterpret_cast<unsigned char*>(record) + sizeof(PacketInfo);
}
inline const unsigned char* GetPacket(const PacketInfo* record)
{
    return reinterpret_cast<const unsigned char*>(record) + sizeof(PacketInfo);
}

/// The lock of a CommonBuffer. It is held only for the few additions of a
/// reservation, claim or release, and taken for every stored packet, so it
/// is one atomic exchange to take and one store to give back; a thread that
/// finds it taken spins for a moment, then yields, then sleeps briefly.
class BufferLock
{
public:
    void lock()
    {
        if (!m_Taken.exchange(true, std::memory_order_acquire))
            return;
        lockContended();
    }
    bool try_lock() { return !m_Taken.exchange(true, std::memory_order_acquire); }
    void unlock() { m_Taken.store(false, std::memory_order_release); }

private:
    void lockContended();

    std::atomic<bool> m_Taken{false};
};

/// Byte ring of packet records with one producer and ordered release.
class CommonBuffer
{
public:
    /// How the storage is held in RAM.
    enum class MemoryLocking
    {
        /// Not locked: pages come and may go as the kernel likes.
        Off,
        /// Locked and faulted in by the constructor: a capture never waits
        /// for a page of the ring.
        Populated,
        /// Locked (the limit is checked by the constructor), each page
        /// faulted in by its first use: a capture file's reader fills the
        /// ring while the output is written, instead of before.
        OnFault,
        /// As OnFault where the system grants the lock; where it refuses
        /// it, the storage stays unlocked (isMemoryLocked() is false and
        /// getLockError() says why) until populate() throws the refusal.
        /// For a source that may be a capture file, which loses nothing
        /// when a page of its ring is paged out, or a device, which may.
        OnFaultIfGranted,
    };

    /// `lockMemory` is MemoryLocking::Populated, or Off.
    CommonBuffer(size_t capacity, bool lockMemory);
    /// Throws Exception ("could not lock the buffer in memory") when the
    /// system refuses the lock (not for OnFaultIfGranted).
    CommonBuffer(size_t capacity, MemoryLocking locking);
    ~CommonBuffer();
    CommonBuffer(const CommonBuffer&) = delete;
    CommonBuffer& operator=(const CommonBuffer&) = delete;

    /// Reserves a record of `bytes` bytes; null when there is no room (or
    /// more bytes than the whole ring). The producer (the owning source's
    /// capturing thread) only. Inline (below): the source calls it for every
    /// packet.
    PacketInfo* push(size_t bytes);
    /// Releases the oldest record(s) of `bytes` bytes, not crossing the wrap.
    /// The holder of the head's claim only.
    void pop(size_t bytes);
    /// Releases the oldest run of records of `bytes` bytes; may cross the wrap.
    /// The holder of the head's claim only; its release of the buffer lock is
    /// what the next holder's claim acquires. Records handed on are released
    /// by whoever completes them, in order, with the sink's own lock held.
    void popSequence(size_t bytes);

    /// The record behind `record`. Any thread that holds `record` (a stage
    /// working on its burst, the head holder): lock-free, reads m_Padding.
    PacketInfo* next(PacketInfo* record) const
    {
        // Every stage calls this for every record: inline, with one test of
        // the record's bounds instead of one per term. Its offset, its
        // allocated size and the hole behind it, added without wrapping,
        // must end inside the storage. A record below the storage has an
        // offset that wraps round to more than the capacity (the storage
        // itself does not wrap the address space), and the sums only grow
        // from there; an allocated size that runs past the end, or one so
        // large that the sum wraps, fails likewise.
        const size_t start =
            reinterpret_cast<uintptr_t>(record) - reinterpret_cast<uintptr_t>(m_Data);
        const size_t allocated = record->getAllocatedSize();
        size_t offset = 0;
        size_t end = 0;
        NERLIN_CHECK(!__builtin_add_overflow(start, allocated, &offset) &&
                     !__builtin_add_overflow(offset, m_Padding.load(), &end) && end <= m_Capacity);
        unsigned char* const following = reinterpret_cast<unsigned char*>(record) + allocated;
        return reinterpret_cast<PacketInfo*>(end == m_Capacity ? m_Data : following);
    }
    /// The oldest record. Any thread, lock-free; exact only for the head
    /// holder (others use it as a hint).
    PacketInfo* begin() const { return reinterpret_cast<PacketInfo*>(m_Data + m_Begin.load()); }
    /// The record that the next claim at the head takes: the oldest one
    /// that has not been handed on (handOn); begin() unless a sink writes
    /// its runs in parallel. Any thread, lock-free, as begin().
    PacketInfo* claimBegin() const
    {
        return reinterpret_cast<PacketInfo*>(m_Data + m_Claim.load());
    }

    /// Moves the head's claim past the oldest `bytes` bytes that are not
    /// handed on yet, without releasing them: the next claim at the head
    /// takes the record behind them, while their holder still reads them.
    /// They are released later, in order, with popSequence. The holder of
    /// the head's claim only.
    void handOn(size_t bytes);
    /// Bytes held by records that are not handed on: size() less what
    /// handOn has passed and no popSequence released yet. The holder of the
    /// head's claim (no other thread hands on meanwhile), lock-free; never
    /// more than the exact value.
    size_t claimable() const
    {
        // The handed bytes first: a release lowers the count first, so a
        // count read after a handed figure never misses a release that the
        // figure has seen. A release between the two reads lowers only the
        // count read, by a run that may be larger than what is left to
        // claim: the difference is then below zero, which must not wrap
        // round (the holder would walk past the last record); nothing is
        // claimable as far as this read knows.
        const size_t handed = m_Handed.load();
        const size_t count = m_Count.load();
        return count > handed ? count - handed : 0;
    }

    /// Claims `record` if it is the oldest record and marked processed. Any
    /// thread, several at once: exactly one of them wins a record.
    /// The test and the claim happen under the buffer lock, so that they
    /// never touch a record that another thread has already released (its
    /// bytes may belong to a new record by then). Cheap when `record` is not
    /// the oldest: no lock is taken.
    bool tryClaim(PacketInfo* record);
    /// Claims the oldest record if the buffer holds one and it is marked
    /// processed; returns it, or null. Same locking as tryClaim.
    PacketInfo* claimHead();

    /// The first half of the release protocol for a batch handed to a
    /// terminal sink: marks the `count` records from `first` processed, in
    /// order, until one of them is claimed at the head. Returns that record,
    /// with `count` set to the records from it to the end of the batch, which
    /// the caller now owns (they are left unmarked); or null when none was at
    /// the head: whoever owns the head releases them later.
    /// Any thread holding the burst, several at once.
    PacketInfo* markProcessed(PacketInfo* first, size_t& count);
    /// Bytes held by records. Any thread, lock-free; a value seen includes
    /// only records whose flags push has already initialised.
    size_t size() const { return m_Count.load(); }

    /// Any thread.
    size_t capacity() const { return m_Capacity; }
    /// Offsets for tests and diagnostics.
    size_t beginOffset() const { return m_Begin.load(); }
    size_t padding() const { return m_Padding.load(); }
    const unsigned char* data() const { return m_Data; }
    bool isMemoryLocked() const { return m_MemoryLocked; }
    /// The errno of a lock asked for and refused (OnFaultIfGranted); 0
    /// when the storage is locked or no lock was asked for.
    int getLockError() const { return m_LockError; }
    /// Faults in the whole storage of a buffer locked on fault (nothing
    /// otherwise); throws as the constructor when the memory is refused,
    /// also the refusal that OnFaultIfGranted put off.
    /// The set-up thread, before the capture starts.
    void populate();

private:
    /// Keeps the groups of fields below on cache lines of their own: the
    /// producer writes the counters for every record, while every stage reads
    /// the storage and the hole for every successor.
    static constexpr size_t CACHE_LINE_SIZE = 64;

    /// The part of a release for the handed-on bytes; under the lock, the
    /// new head being `begin`.
    void releaseHanded(size_t bytes, size_t begin);
    /// push() for a record of `bytes` bytes (at most the capacity) that does
    /// not fit behind the newest record of a single run: at the start of the
    /// storage, or null. Under the lock; `count` and `end` as push read them.
    PacketInfo* pushWrapping(size_t bytes, size_t count, size_t end);
    /// The end of a reservation, under the lock: the record at `offset` is
    /// marked pending, then the count of `count` + `bytes` is published.
    PacketInfo* place(size_t offset, size_t count, size_t bytes);

    // The members, their order and BufferLock are part of the plug-in
    // interface (include/nerlin/plugin): push and place are inline, so a
    // plug-in's source has this layout compiled in. Any change raises
    // NERLIN_PLUGIN_INTERFACE_VERSION.
    const size_t m_Capacity;
    [[maybe_unused]] char m_CountersApart[CACHE_LINE_SIZE];
    // Read without the lock by next/begin/size, hence atomic (never torn).
    // Written by every push and release.
    std::atomic<size_t> m_Begin;
    std::atomic<size_t> m_Count;
    [[maybe_unused]] char m_StorageApart[CACHE_LINE_SIZE];
    // Where the head's claim stands and the bytes in front of it that are
    // handed on but not released: the head itself and 0, unless a sink
    // writes in parallel. Written under the lock.
    std::atomic<size_t> m_Claim;
    std::atomic<size_t> m_Handed;
    // Written only when the records wrap or unwrap; read by next().
    std::atomic<size_t> m_Padding;
    unsigned char* m_Data;
    [[maybe_unused]] char m_LockApart[CACHE_LINE_SIZE];
    BufferLock m_Lock;
    bool m_MemoryLocked;
    int m_LockError = 0;
};

inline PacketInfo* CommonBuffer::push(size_t bytes)
{
    NERLIN_CHECK(bytes > sizeof(ProcessedFlag));
    // A record larger than the storage never fits; refused first, since the
    // sums below are safe only for sizes up to the capacity.
    if (bytes > m_Capacity)
        return nullptr;
    std::lock_guard<BufferLock> guard(m_Lock);
    // Relaxed: every writer of the counters holds the lock.
    const size_t count = m_Count.load(std::memory_order_relaxed);
    const size_t end = m_Begin.load(std::memory_order_relaxed) + count +
                       m_Padding.load(std::memory_order_relaxed);
    // Nearly every record goes behind the newest one, in a single run.
    if (end < m_Capacity && bytes <= m_Capacity - end)
        return place(end, count, bytes);
    return pushWrapping(bytes, count, end);
}

inline PacketInfo* CommonBuffer::place(size_t offset, size_t count, size_t bytes)
{
    PacketInfo* record = reinterpret_cast<PacketInfo*>(m_Data + offset);
    // Mark pending before publishing the new count: a releaser that sees the
    // count grow may look at this record as the head at once, and must not
    // find a stale clear flag left by the bytes that were here before. The
    // release store pairs with the seq_cst loads of the count without the
    // lock (claimable() and size(), by the head holder that claims the
    // records behind its run): one that sees the new count sees the mark,
    // and a wrap's m_Padding for next(). A reader under the lock has the
    // unlock. A release is enough: nothing that push loads afterwards has
    // to be ordered after this store (its next loads are under the lock).
    record->m_Flag.initFlag();
    m_Count.store(count + bytes, std::memory_order_release);
    return record;
}
} // namespace Nerlin

#endif

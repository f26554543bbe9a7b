#include <nerlin/common-buffer.hpp>
#include <nerlin/exception.hpp>

#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace Nerlin
{
namespace
{
constexpr size_t HUGE_PAGE_SIZE = 2 << 20;

/// Takes the buffer lock for the few additions of a reservation or release.
/// The lock is held only that long, so a thread that finds it taken tries
/// again for a moment before it blocks: going to sleep and being woken
/// would cost the capture thread far more than the wait.
class BufferLockRAII
{
public:
    explicit BufferLockRAII(std::mutex& lock) : m_Lock(lock)
    {
        for (int attempt = 0; attempt < 128; ++attempt) {
            if (m_Lock.try_lock())
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        m_Lock.lock();
    }
    ~BufferLockRAII() { m_Lock.unlock(); }
    BufferLockRAII(const BufferLockRAII&) = delete;
    BufferLockRAII& operator=(const BufferLockRAII&) = delete;

private:
    std::mutex& m_Lock;
};
} // namespace

void PacketInfo::init(int linkType, const Time& timestamp, size_t capturedLength,
                      size_t originalLength, size_t allocatedSize)
{
    m_AllocatedSize = allocatedSize;
    m_LinkType = linkType;
    m_PCAPHeader.setTimestamp(timestamp);
    m_PCAPHeader.setCapturedLength(static_cast<unsigned int>(capturedLength));
    m_PCAPHeader.setOriginalLength(static_cast<unsigned int>(originalLength));
}

CommonBuffer::CommonBuffer(size_t capacity, bool lockMemory)
    : m_Capacity(capacity), m_CountersApart(), m_Begin(0), m_Count(0), m_StorageApart(),
      m_Padding(0), m_Data(nullptr), m_LockApart(), m_MemoryLocked(false)
{
    if (capacity == 0)
        NERLIN_THROW("the buffer size must be larger than 0");
    // A large ring starts on a huge-page boundary and asks for huge pages:
    // locking it then faults in a few dozen pages instead of tens of
    // thousands, and the ring costs few TLB entries. Any alignment of at
    // least 8 bytes suits the records.
    const size_t alignment = capacity >= HUGE_PAGE_SIZE ? HUGE_PAGE_SIZE : 8;
    void* storage = nullptr;
    if (posix_memalign(&storage, alignment, capacity) != 0 || storage == nullptr)
        NERLIN_THROW("could not allocate a buffer of " << capacity << " bytes");
    m_Data = static_cast<unsigned char*>(storage);
    if (alignment == HUGE_PAGE_SIZE)
        madvise(m_Data, capacity / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE, MADV_HUGEPAGE); // a hint
    if (lockMemory) {
        if (mlock(m_Data, m_Capacity) != 0) {
            std::free(m_Data);
            m_Data = nullptr;
            NERLIN_THROW("could not lock the buffer in memory");
        }
        m_MemoryLocked = true;
    }
}

CommonBuffer::~CommonBuffer()
{
    if (m_MemoryLocked)
        munlock(m_Data, m_Capacity);
    std::free(m_Data);
}

PacketInfo* CommonBuffer::push(size_t bytes)
{
    NERLIN_CHECK(bytes > sizeof(ProcessedFlag));
    BufferLockRAII guard(m_Lock);
    const size_t begin = m_Begin.load(std::memory_order_relaxed);
    const size_t count = m_Count.load(std::memory_order_relaxed);
    const size_t padding = m_Padding.load(std::memory_order_relaxed);
    const size_t end = begin + count + padding;
    size_t offset;
    if (end < m_Capacity) {
        if (bytes <= m_Capacity - end) {
            offset = end;
        } else {
            const size_t hole = m_Capacity - end;
            if (count + hole + bytes > m_Capacity)
                return nullptr;
            offset = 0;
            m_Padding.store(hole);
        }
    } else {
        offset = end - m_Capacity;
        if (offset + bytes > begin)
            return nullptr;
    }
    PacketInfo* record = reinterpret_cast<PacketInfo*>(m_Data + offset);
    // Mark pending before publishing the new count: a releaser that sees the
    // count grow may look at this record as the head at once, and must not
    // find a stale clear flag left by the bytes that were here before.
    record->m_Flag.initFlag();
    m_Count.store(count + bytes);
    return record;
}

void CommonBuffer::pop(size_t bytes)
{
    BufferLockRAII guard(m_Lock);
    const size_t count = m_Count.load(std::memory_order_relaxed);
    NERLIN_CHECK(bytes <= count);
    size_t begin = m_Begin.load(std::memory_order_relaxed) + bytes;
    NERLIN_CHECK(begin <= m_Capacity);
    if (begin + m_Padding.load(std::memory_order_relaxed) == m_Capacity) {
        begin = 0;
        m_Padding.store(0);
    }
    if (count - bytes == 0)
        begin = 0;
    m_Begin.store(begin);
    m_Count.store(count - bytes);
}

void CommonBuffer::popSequence(size_t bytes)
{
    BufferLockRAII guard(m_Lock);
    const size_t count = m_Count.load(std::memory_order_relaxed);
    NERLIN_CHECK(bytes <= count);
    size_t begin = m_Begin.load(std::memory_order_relaxed) + bytes;
    const size_t padding = m_Padding.load(std::memory_order_relaxed);
    if (begin + padding >= m_Capacity) {
        begin = (begin + padding) % m_Capacity;
        m_Padding.store(0);
    }
    if (count - bytes == 0)
        begin = 0;
    m_Begin.store(begin);
    m_Count.store(count - bytes);
}

PacketInfo* CommonBuffer::next(PacketInfo* record) const
{
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(record);
    NERLIN_CHECK(raw >= m_Data);
    const size_t start = static_cast<size_t>(raw - m_Data);
    const size_t allocated = record->getAllocatedSize();
    NERLIN_CHECK(start <= m_Capacity && allocated <= m_Capacity - start);
    const size_t offset = start + allocated;
    const size_t padding = m_Padding.load();
    NERLIN_CHECK(offset + padding <= m_Capacity);
    if (offset + padding == m_Capacity)
        return reinterpret_cast<PacketInfo*>(m_Data);
    return reinterpret_cast<PacketInfo*>(m_Data + offset);
}

PacketInfo* CommonBuffer::begin() const
{
    return reinterpret_cast<PacketInfo*>(m_Data + m_Begin.load());
}

bool CommonBuffer::tryClaim(PacketInfo* record)
{
    // The marker's mark is sequentially consistent and so is this read of
    // the head: either this caller sees its record at the head, or the
    // releaser in front sees the mark when it tests the new head.
    if (begin() != record)
        return false;
    BufferLockRAII guard(m_Lock);
    // Releases move the head under this lock: if the record is still the
    // head now, it is still alive and its flag is its own.
    if (m_Count.load(std::memory_order_relaxed) == 0 || begin() != record)
        return false;
    return record->tryProcessed();
}

PacketInfo* CommonBuffer::claimHead()
{
    BufferLockRAII guard(m_Lock);
    if (m_Count.load(std::memory_order_relaxed) == 0)
        return nullptr;
    PacketInfo* head = begin();
    return head->tryProcessed() ? head : nullptr;
}
PacketInfo* CommonBuffer::markProcessed(PacketInfo* first, size_t& count)
{
    PacketInfo* record = first;
    while (count != 0) {
        // The successor first: once marked, the record may be released by
        // the owner of the head and its bytes reused by a new push.
        PacketInfo* following = next(record);
        // The sequentially consistent mark is ordered before the head read
        // in tryClaim; the owner's release is ordered before its claimHead.
        // One of the two always sees the other, so no marked record is left
        // at the head with nobody to release it.
        record->setProcessed();
        if (tryClaim(record))
            return record;
        --count;
        record = following;
    }
    return nullptr;
}
} // namespace Nerlin

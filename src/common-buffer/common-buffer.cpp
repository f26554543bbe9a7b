#include <nerlin/common-buffer.hpp>
#include <nerlin/exception.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <sys/mman.h>

namespace Nerlin
{
namespace
{
constexpr size_t HUGE_PAGE_SIZE = 2 << 20;

using BufferLockRAII = std::lock_guard<BufferLock>;
} // namespace

void BufferLock::lockContended()
{
    unsigned waits = 0;
    do {
        // Wait until the lock looks free before trying again: every
        // exchange would take the cache line away from the holder.
        while (m_Taken.load(std::memory_order_relaxed)) {
            if (waits < 128) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#elif defined(__aarch64__)
                asm volatile("yield");
#endif
            } else if (waits < 192) {
                // The holder may have been preempted on this CPU.
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            ++waits;
        }
    } while (m_Taken.exchange(true, std::memory_order_acquire));
}

namespace
{
[[noreturn]] void refuseLock(int error)
{
    // Without CAP_IPC_LOCK the lock is bounded by RLIMIT_MEMLOCK (EPERM at
    // a limit of 0, ENOMEM above it).
    NERLIN_THROW("could not lock the buffer in memory: "
                 << std::strerror(error)
                 << " (raise the locked-memory limit, ulimit -l, or use "
                    "--disable-memory-locking)");
}
} // namespace

CommonBuffer::CommonBuffer(size_t capacity, bool lockMemory)
    : CommonBuffer(capacity, lockMemory ? MemoryLocking::Populated : MemoryLocking::Off)
{
}

CommonBuffer::CommonBuffer(size_t capacity, MemoryLocking locking)
    : m_Capacity(capacity), m_CountersApart(), m_Begin(0), m_Count(0), m_StorageApart(),
      m_Claim(0), m_Handed(0), m_Padding(0), m_Data(nullptr), m_LockApart(), m_MemoryLocked(false)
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
    if (locking == MemoryLocking::Off)
        return;
    // The limit is checked for the whole storage either way; a kernel
    // without locking on fault locks and faults in at once.
    int locked =
        locking != MemoryLocking::Populated ? mlock2(m_Data, m_Capacity, MLOCK_ONFAULT) : -1;
    if (locking == MemoryLocking::Populated || (locked != 0 && errno == EINVAL))
        locked = mlock(m_Data, m_Capacity);
    if (locked != 0) {
        const int error = errno;
        if (locking == MemoryLocking::OnFaultIfGranted) {
            m_LockError = error;
            return;
        }
        std::free(m_Data);
        m_Data = nullptr;
        refuseLock(error);
    }
    m_MemoryLocked = true;
}

void CommonBuffer::populate()
{
    if (m_LockError != 0)
        refuseLock(m_LockError);
    // A second lock of the locked range faults in what is still missing.
    if (m_MemoryLocked && mlock(m_Data, m_Capacity) != 0)
        refuseLock(errno);
}

CommonBuffer::~CommonBuffer()
{
    if (m_MemoryLocked)
        munlock(m_Data, m_Capacity);
    std::free(m_Data);
}

PacketInfo* CommonBuffer::pushWrapping(size_t bytes, size_t count, size_t end)
{
    if (end < m_Capacity) {
        const size_t hole = m_Capacity - end;
        if (count + hole + bytes > m_Capacity)
            return nullptr;
        m_Padding.store(hole);
        // Everything was handed on: the claim stood where this record
        // would have gone, and goes with it.
        if (m_Claim.load(std::memory_order_relaxed) == end)
            m_Claim.store(0);
        return place(0, count, bytes);
    }
    const size_t offset = end - m_Capacity;
    if (offset + bytes > m_Begin.load(std::memory_order_relaxed))
        return nullptr;
    return place(offset, count, bytes);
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
    releaseHanded(bytes, begin);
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
    releaseHanded(bytes, begin);
}

void CommonBuffer::releaseHanded(size_t bytes, size_t begin)
{
    // After the count (see claimable). Without handed-on records the claim
    // is the head.
    const size_t handed = m_Handed.load(std::memory_order_relaxed);
    const size_t left = handed > bytes ? handed - bytes : 0;
    m_Handed.store(left);
    if (left == 0)
        m_Claim.store(begin);
}

void CommonBuffer::handOn(size_t bytes)
{
    BufferLockRAII guard(m_Lock);
    const size_t handed = m_Handed.load(std::memory_order_relaxed);
    NERLIN_CHECK(bytes <= m_Count.load(std::memory_order_relaxed) - handed);
    size_t claim = m_Claim.load(std::memory_order_relaxed) + bytes;
    const size_t padding = m_Padding.load(std::memory_order_relaxed);
    if (claim + padding >= m_Capacity)
        claim = claim + padding - m_Capacity;
    m_Handed.store(handed + bytes);
    m_Claim.store(claim);
}

bool CommonBuffer::tryClaim(PacketInfo* record)
{
    // The marker's mark is sequentially consistent and so is this read of
    // the head: either this caller sees its record at the head, or the
    // releaser in front sees the mark when it tests the new head.
    if (claimBegin() != record)
        return false;
    BufferLockRAII guard(m_Lock);
    // Releases move the head under this lock: if the record is still the
    // head now, it is still alive and its flag is its own.
    if (m_Count.load(std::memory_order_relaxed) == m_Handed.load(std::memory_order_relaxed) ||
        claimBegin() != record)
        return false;
    return record->tryProcessed();
}

PacketInfo* CommonBuffer::claimHead()
{
    BufferLockRAII guard(m_Lock);
    if (m_Count.load(std::memory_order_relaxed) == m_Handed.load(std::memory_order_relaxed))
        return nullptr;
    PacketInfo* head = claimBegin();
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
        //
        // Between the mark and tryClaim the head holder may release this
        // record and the ring may wrap, so that tryClaim compares the head
        // with an address that belongs to a newer record. That is harmless:
        // while records of the batch are left unmarked the head cannot pass
        // them, so it can only happen to the last record of the batch
        // (count is 1), and tryClaim then takes one record that is at the
        // head and marked processed, which any claimer may release; its own
        // marker's claim fails, as it would against the head holder.
        record->setProcessed();
        if (tryClaim(record))
            return record;
        --count;
        record = following;
    }
    return nullptr;
}
} // namespace Nerlin

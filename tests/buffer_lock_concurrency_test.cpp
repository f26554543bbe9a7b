// The ring's lock under contention: threads that find it taken spin, yield
// and sleep, and every section it guards runs alone (ThreadSanitizer checks
// the ordering as well).

#include <nerlin/common-buffer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
TEST(BufferLock, SectionsRunOneAtATime)
{
    constexpr size_t THREADS = 8;
    constexpr size_t ROUNDS = 20000;
    Nerlin::BufferLock lock;
    size_t counter = 0; // guarded by the lock only
    size_t inside = 0;  // threads inside the section: must stay 1
    size_t overlaps = 0;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < ROUNDS; ++i) {
                std::lock_guard<Nerlin::BufferLock> guard(lock);
                if (++inside != 1)
                    ++overlaps;
                ++counter;
                // Now and then a long section: the waiters get past their
                // spinning into yielding and sleeping.
                if (i % 2000 == t)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                --inside;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, THREADS * ROUNDS);
    EXPECT_EQ(overlaps, 0u);
}

TEST(BufferLock, TryLockFailsWhileTakenAndSucceedsAfterwards)
{
    Nerlin::BufferLock lock;
    ASSERT_TRUE(lock.try_lock());
    bool taken = true;
    std::thread other([&] { taken = lock.try_lock(); });
    other.join();
    EXPECT_FALSE(taken);
    lock.unlock();
    std::thread again([&] {
        taken = lock.try_lock();
        if (taken)
            lock.unlock();
    });
    again.join();
    EXPECT_TRUE(taken);
}
} // namespace

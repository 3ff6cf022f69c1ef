// The catalog's readers-writer lock: readers hold it together, a writer alone, a writer waits
// for the readers inside and readers that come meanwhile wait for the writer (run under
// ThreadSanitizer by the test command, which also sees a reader and writer that overlap).
#include "catalog_reader_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using kestro::catalog::ReaderLock;

TEST(ReaderLock, WritersChangeWhatReadersSeeOnlyWhileNoReaderIsInside) {
    constexpr uint32_t readers = 6, writes = 2000;
    ReaderLock lock;
    uint64_t a = 0, b = 0; // plain data: equal whenever the lock is not held exclusively
    std::atomic<uint32_t> inside{0}, torn{0}, crowded{0}, most_inside{0}, writing{2};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < readers; ++t)
        threads.emplace_back([&] {
            while (writing.load() != 0) {
                std::shared_lock guard(lock);
                const uint32_t now = inside.fetch_add(1) + 1;
                for (uint32_t m = most_inside.load();
                     now > m && !most_inside.compare_exchange_weak(m, now);) {
                }
                if (a != b) ++torn;
                inside.fetch_sub(1);
            }
        });
    for (uint32_t w = 0; w < 2; ++w)
        threads.emplace_back([&] {
            for (uint32_t i = 0; i < writes; ++i) {
                std::unique_lock guard(lock);
                if (inside.load() != 0) ++crowded;
                ++a;
                std::this_thread::yield(); // a reader let in now would see a != b
                ++b;
            }
            --writing;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(crowded.load(), 0u);
    EXPECT_EQ(a, 2u * writes);
    EXPECT_EQ(b, a);
    EXPECT_GT(most_inside.load(), 1u) << "readers never held the lock together";
}

TEST(ReaderLock, AWriterWaitsForTheReaderInsideAndLaterReadersForTheWriter) {
    ReaderLock lock;
    std::atomic<int> step{0};
    lock.lock_shared();
    std::thread writer([&] {
        std::unique_lock guard(lock);
        step = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        step = 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(step.load(), 0) << "the writer went in beside a reader";
    std::thread reader([&] {
        while (step.load() == 0) // the writer is marked before it takes the lock
            std::this_thread::yield();
        std::shared_lock guard(lock);
        EXPECT_EQ(step.load(), 2) << "a reader went in beside the writer";
    });
    lock.unlock_shared();
    writer.join();
    reader.join();
}

} // namespace

/*
 * manager_mt_test.cpp - the reference manager's services used from several threads at once:
 * the allocator's accounting, the handle manager, the log writer and per-thread error
 * information. Run under ThreadSanitizer as well.
 */
#include "kestro_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The expected totals after each threaded run are computed from thread_count, and in the allocator
// test from rounds too, so both can be changed here without touching the checks.
constexpr int thread_count = 8;
constexpr int rounds = 2000;

const kestro_manager_handle_record* manager() {
    return static_cast<const kestro_manager_handle_record*>(kestro_manager_get_handle());
}

// Calls work(t) on its own thread for t from 0 to 7 and returns only when all have been joined.
// Each thread gets its own copy of work, but what a lambda captured by reference is still shared.
// Such locals outlive the threads because of the join, and checks made after the call see the
// finished state.
template <class F> void on_threads(F work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back(work, t);
    for (std::thread& thread : threads)
        thread.join();
}

// Every block counted in either mode, and while another thread flips the mode back and
// forth (blocks then cross modes between alloc, realloc and free).
enum class heap_case { fast, debug, flipping };

class ManagerThreadsAllocator : public ::testing::TestWithParam<heap_case> {};

TEST_P(ManagerThreadsAllocator, AccountsEveryBlock) {
    kestro_test::heap_mode mode(GetParam() == heap_case::debug ? KESTRO_MANAGER_HEAP_DEBUG
                                                               : KESTRO_MANAGER_HEAP_FAST);
    std::atomic<bool> done{false};
    // Started in all three cases so that the join below fits each of them; unless the case is
    // flipping, it returns at once. When flipping, even passes set debugging mode and odd ones
    // fast mode.
    std::thread flipper([&] {
        if (GetParam() != heap_case::flipping) return;
        for (uint32_t i = 0; !done.load(); ++i) {
            kestro_manager_heap_mode_set(i % 2 ? KESTRO_MANAGER_HEAP_FAST : KESTRO_MANAGER_HEAP_DEBUG);
            std::this_thread::yield();
        }
    });
    // Taken before the first worker starts. The flipper only switches the mode, so the differences
    // checked below come from the workers' calls alone.
    kestro_manager_heap_stats before{};
    kestro_manager_test_heap_stats(&before);
    on_threads([](int t) {
        for (int i = 0; i < rounds; ++i) {
            // Sizes run from 8 to 71, so the realloc to 128 grows the block in every round.
            auto* block = static_cast<unsigned char*>(korb_memory_alloc(static_cast<uint32_t>(8 + i % 64)));
            // A failed ASSERT_ returns only from this thread's lambda; the other threads and the
            // checks after on_threads still run.
            ASSERT_NE(block, nullptr);
            // The thread number marks the block: reading it back after the realloc shows that the
            // byte was carried over and that no other thread wrote to the same memory.
            block[0] = static_cast<unsigned char>(t);
            block = static_cast<unsigned char*>(korb_memory_realloc(block, 128));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block[0], static_cast<unsigned char>(t));
            korb_memory_free(block);
        }
    });
    // Has to come before the join, since in the flipping case the loop ends only when it sees
    // done.
    done.store(true);
    flipper.join();
    kestro_manager_heap_stats after{};
    kestro_manager_test_heap_stats(&after);
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.live_bytes, before.live_bytes);
    // An alloc and a realloc count as one allocation each and a free as none, which gives 2 * 8 *
    // 2000 = 32000 more than before.
    EXPECT_EQ(after.total_allocations, before.total_allocations + 2u * thread_count * rounds);
}

// Fast-mode blocks made by threads that have ended, freed by another: the counts of a thread
// outlive it (the next threads take over its record), whichever thread frees its blocks.
TEST(ManagerThreadsAllocatorCounts, BlocksOutliveTheThreadsThatMadeThem) {
    kestro_test::heap_mode mode(KESTRO_MANAGER_HEAP_FAST);
    kestro_manager_heap_stats before{};
    kestro_manager_test_heap_stats(&before);
    constexpr int waves = 3;
    constexpr int per_thread = 50;
    std::vector<void*> blocks(static_cast<size_t>(waves * thread_count * per_thread));
    for (int wave = 0; wave < waves; ++wave) {
        on_threads([&](int t) {
            for (int i = 0; i < per_thread; ++i)
                blocks[static_cast<size_t>((wave * thread_count + t) * per_thread + i)] =
                    korb_memory_alloc(10);
        });
    }
    kestro_manager_heap_stats made{};
    kestro_manager_test_heap_stats(&made);
    EXPECT_EQ(made.live_blocks, before.live_blocks + blocks.size());
    EXPECT_EQ(made.live_bytes, before.live_bytes + 10u * blocks.size());
    EXPECT_EQ(made.total_allocations, before.total_allocations + blocks.size());
    for (void* block : blocks)
        korb_memory_free(block);
    kestro_manager_heap_stats after{};
    kestro_manager_test_heap_stats(&after);
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.live_bytes, before.live_bytes);
}

INSTANTIATE_TEST_SUITE_P(Modes, ManagerThreadsAllocator,
                         ::testing::Values(heap_case::fast, heap_case::debug, heap_case::flipping),
                         [](const ::testing::TestParamInfo<heap_case>& info) {
                             return info.param == heap_case::fast    ? "Fast"
                                    : info.param == heap_case::debug ? "Debug"
                                                                     : "Flipping";
                         });

// Atomic because eight threads release handles, and so reach count_release, at the same time.
std::atomic<uint32_t> released{0};
uint32_t count_release(void*) {
    released.fetch_add(1);
    return 0;
}

TEST(ManagerThreads, HandlesRegisterValidateAndReleaseConcurrently) {
    void* package = nullptr;
    // All threads register their objects under this one package. Unregistering it at the end is
    // refused while any handle is live, so the final 0 also shows that none was left behind.
    ASSERT_EQ(manager()->package_register(0xA2, "THREADS", nullptr, 0, &package), 0u);
    void* record = nullptr;
    ASSERT_EQ(manager()->interface_get(KESTRO_INTERFACE_HANDLEMANAGER, 0, 0, &record), 0u);
    auto* handles = static_cast<kestro_handlemanager_interface*>(record);
    released = 0;
    on_threads([&](int t) {
        // The addresses of the elements are the handles. The vector is not resized after this, so
        // they stay put, and each is released before the vector goes away.
        std::vector<int> objects(100);
        for (int& object : objects)
            ASSERT_EQ(handles->handle_register(package, &object, static_cast<uint32_t>(t), count_release),
                      0u);
        for (int& object : objects) {
            EXPECT_EQ(handles->handle_validate(&object, static_cast<uint32_t>(t)), 0u);
            // Tags in use are 0 to 7 and the wrong ones 100 to 107, so a wrong tag can't match by
            // chance that of another thread.
            EXPECT_EQ(handles->handle_validate(&object, static_cast<uint32_t>(t + 100)),
                      KESTRO_MANAGER_E_HANDLE_TAG);
        }
        for (int& object : objects)
            EXPECT_EQ(handles->handle_release(&object), 0u);
    });
    EXPECT_EQ(released.load(), 100u * thread_count);
    EXPECT_EQ(kestro_manager_test_live_handles(), 0u);
    EXPECT_EQ(handles->release(handles), 0u);
    EXPECT_EQ(manager()->package_unregister(package), 0u);
}

TEST(ManagerThreads, LogRecordsAndErrorinfoStayWhole) {
    // Installed before the threads start and read only after they have been joined, so no record
    // is being added while the vector is walked.
    kestro_test::log_capture capture;
    on_threads([](int t) {
        for (int i = 0; i < 200; ++i) {
            korb_log_writer(static_cast<uint32_t>(i), "thread", KORB_LOG_LEVEL_TRACE,
                            static_cast<uint32_t>(t), "thread %d record %d", t, i);
            std::string api = "api " + std::to_string(t);
            korb_errorinfo_set(static_cast<uint32_t>(t), static_cast<uint32_t>(i), api.c_str(), nullptr);
            // Read back on the thread that posted it. If the information were shared, a post from
            // another thread could slip in between and show up as a foreign number or name.
            kestro_test::errorinfo info = kestro_test::last_errorinfo();
            EXPECT_EQ(info.error, static_cast<uint32_t>(t));
            EXPECT_EQ(info.source_error, static_cast<uint32_t>(i));
            EXPECT_EQ(info.api, api);
        }
    });
    const std::vector<kestro_test::log_record>& records = capture.records();
    ASSERT_EQ(records.size(), 200u * thread_count);
    for (const kestro_test::log_record& record : records)
        EXPECT_EQ(record.text,
                  "thread " + std::to_string(record.code) + " record " + std::to_string(record.line));
}

} // namespace

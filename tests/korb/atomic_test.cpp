// Spin locks, atomic counters and the init counter protocol.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/korb_atomic.h"

namespace {

constexpr uint32_t invalid = KORB_ATOMIC_INVALID_ARGUMENT;

TEST(Spinlock, AcquireReleaseAndMisuse) {
    uint32_t word = 0;
    EXPECT_EQ(korb_spinlock_acquire(&word), 0u);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(korb_spinlock_release(&word), 0u);
    EXPECT_EQ(word, 0u);
    // Releasing a free word reports the misuse and leaves it free.
    EXPECT_EQ(korb_spinlock_release(&word), invalid);
    EXPECT_EQ(word, 0u);
    word = 5; // any value but 1 counts as free
    // Acquire stores 1 whatever the free value was. If 5 counted as held, this call would never
    // return, as no one else releases the word.
    EXPECT_EQ(korb_spinlock_acquire(&word), 0u);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(korb_spinlock_acquire(nullptr), invalid);
    EXPECT_EQ(korb_spinlock_release(nullptr), invalid);
}

TEST(Atomic, OperationsAndWrapAround) {
    // Starts at the largest int32_t, so the next increment has to wrap to the smallest. A plain
    // signed ++ would be undefined there.
    int32_t counter = 0x7FFFFFFF;
    int32_t value = 0;
    EXPECT_EQ(korb_atomic_increment(&counter, &value), 0u);
    EXPECT_EQ(value, static_cast<int32_t>(0x80000000u));
    // The pointer for the result is optional; the counter changes all the same and comes back
    // across the wrap.
    EXPECT_EQ(korb_atomic_decrement(&counter, nullptr), 0u);
    EXPECT_EQ(counter, 0x7FFFFFFF);
    // 0x7FFFFFFF - 0x7FFFFFF0 = 0xF, the 15 read back below.
    EXPECT_EQ(korb_atomic_add(&counter, -0x7FFFFFF0), 0u);
    EXPECT_EQ(korb_atomic_read(&counter, &value), 0u);
    EXPECT_EQ(value, 15);
    EXPECT_EQ(korb_atomic_set(&counter, -3), 0u);
    EXPECT_EQ(counter, -3);
    // The value handed out is the one after the operation: -3 becomes -4.
    EXPECT_EQ(korb_atomic_decrement(&counter, &value), 0u);
    EXPECT_EQ(value, -4);
    // The unary + turns each lambda without captures into a plain function pointer. Otherwise
    // every lambda would have a type of its own and the list could not be deduced.
    for (auto* op :
         {+[] { return korb_atomic_add(nullptr, 1); },
          +[] { return korb_atomic_increment(nullptr, nullptr); },
          +[] { return korb_atomic_decrement(nullptr, nullptr); },
          +[] { return korb_atomic_read(nullptr, nullptr); }, +[] { return korb_atomic_set(nullptr, 1); }})
        EXPECT_EQ(op(), invalid);
}

// Four threads of 20,000 rounds must give exactly 80,000 in both counters. plain is an ordinary
// integer, so updates get lost if the lock ever lets two threads in; the atomic counter is raised
// outside the lock and has to hold without it.
TEST(Spinlock, GuardsACounterAcrossThreads) {
    uint32_t lock = 0;
    uint64_t plain = 0;
    int32_t atomic = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                korb_spinlock_acquire(&lock);
                ++plain;
                korb_spinlock_release(&lock);
                korb_atomic_increment(&atomic, nullptr);
            }
        });
    // Joining also makes the threads' writes visible here, so plain can be read without the lock.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(plain, 80000u);
    EXPECT_EQ(atomic, 80000);
}

// An init routine and shutdown callback that count their runs and can be told to fail.
struct probe {
    int inits = 0;
    int shutdowns = 0;
    uint32_t init_result = 0;
    uint32_t shutdown_result = 0;
    // Static, so that it can be passed as a plain function pointer; the probe comes back through
    // the void pointer. The run is counted before the chosen result is returned, so failed runs
    // are counted too.
    static uint32_t init(void* p) {
        auto* self = static_cast<probe*>(p);
        ++self->inits;
        return self->init_result;
    }
    static uint32_t shutdown(void* p) {
        auto* self = static_cast<probe*>(p);
        ++self->shutdowns;
        return self->shutdown_result;
    }
};

// The count goes 1, 2, 1, 0. The routine runs only on the step from 0 to 1 and the callback only
// on the step from 1 to 0; one shutdown too many is reported without running the callback.
TEST(InitCounter, RoutineRunsOnceCallbackOnLastShutdown) {
    korb_init_counter counter = {0, 0};
    probe p;
    EXPECT_EQ(korb_init_counted_initialize(&counter, probe::init, &p), 0u);
    EXPECT_EQ(korb_init_counted_initialize(&counter, probe::init, &p), 0u);
    EXPECT_EQ(p.inits, 1);
    EXPECT_EQ(korb_init_count(&counter), 2u);
    EXPECT_EQ(korb_init_counted_shutdown(&counter, probe::shutdown, &p), 0u);
    EXPECT_EQ(p.shutdowns, 0);
    EXPECT_EQ(korb_init_counted_shutdown(&counter, probe::shutdown, &p), 0u);
    EXPECT_EQ(p.shutdowns, 1);
    EXPECT_EQ(korb_init_counted_shutdown(&counter, probe::shutdown, &p), KORB_INIT_NOT_INITIALIZED);
    EXPECT_EQ(p.shutdowns, 1);
    // The internal lock must be free again, also after the refused call, or the next call on this
    // counter would spin forever.
    EXPECT_EQ(counter.lock, 0u);
}

TEST(InitCounter, FailuresLeaveTheCountAlone) {
    korb_init_counter counter = {0, 0};
    probe p;
    p.init_result = 0x90050002u;
    // The routine's own code is passed through unchanged and the count stays 0, so the next
    // initialize runs the routine again.
    EXPECT_EQ(korb_init_counted_initialize(&counter, probe::init, &p), 0x90050002u);
    EXPECT_EQ(korb_init_count(&counter), 0u);
    p.init_result = 0;
    EXPECT_EQ(korb_init_counted_initialize(&counter, probe::init, &p), 0u);
    EXPECT_EQ(p.inits, 2); // retried after the failure
    p.shutdown_result = 0x90020001u;
    // When the callback of the last shutdown fails, the count stays at 1. The caller still counts
    // as initialized and can try the shutdown again.
    EXPECT_EQ(korb_init_counted_shutdown(&counter, probe::shutdown, &p), 0x90020001u);
    EXPECT_EQ(korb_init_count(&counter), 1u);
    p.shutdown_result = 0;
    EXPECT_EQ(korb_init_counted_shutdown(&counter, probe::shutdown, &p), 0u);
    EXPECT_EQ(korb_init_count(&counter), 0u);
    // Count 1 without a callback just counts down.
    EXPECT_EQ(korb_init_counted_initialize(&counter, nullptr, nullptr), 0u);
    EXPECT_EQ(korb_init_counted_shutdown(&counter, nullptr, nullptr), 0u);
    EXPECT_EQ(korb_init_count(&counter), 0u);
}

TEST(InitCounter, ShutdownAllFromAnyCount) {
    korb_init_counter counter = {0, 0};
    probe p;
    // At a count of 0 there is nothing to shut down, so the callback is not run; the total at the
    // end of the test confirms it.
    EXPECT_EQ(korb_init_shutdown_all(&counter, probe::shutdown, &p), KORB_INIT_NOT_INITIALIZED);
    for (int i = 0; i < 3; ++i)
        korb_init_counted_initialize(&counter, probe::init, &p);
    p.shutdown_result = 0x900D0001u;
    // A failing callback leaves the full count of 3 in place, not a partly reduced one.
    EXPECT_EQ(korb_init_shutdown_all(&counter, probe::shutdown, &p), 0x900D0001u);
    EXPECT_EQ(korb_init_count(&counter), 3u);
    p.shutdown_result = 0;
    EXPECT_EQ(korb_init_shutdown_all(&counter, probe::shutdown, &p), 0u);
    EXPECT_EQ(korb_init_count(&counter), 0u);
    // One failed and one successful call make two runs: the callback runs once per call, not once
    // for each of the three initializations.
    EXPECT_EQ(p.shutdowns, 2);
}

} // namespace

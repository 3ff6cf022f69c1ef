// Recursive locks, readers-writer locks, events, the thread-local slot and the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/korb_thread.h"
#include "core/korb_time.h"
#include "kestro_manager_contract.h"
#include "platform/korb_platform.h"

namespace {

// Each test on this fixture runs with the thread module initialized once and shut down once. The
// tests of the slot and the clock use plain TEST, because they make their own initialize and
// shutdown calls and check the state around them.
class ThreadModule : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(korb_thread_initialize(), 0u); }
    void TearDown() override {
        // Tests may arm an injected creation failure. It is cleared before the shutdown so that it
        // cannot carry over into the next test.
        korb_platform_fail_object_creation(0, 0, 0);
        EXPECT_EQ(korb_thread_shutdown(), 0u);
    }
};

// Waits (without a time limit on correctness, only on patience) until pred holds. The
// patience is a deadline, not a count of sleeps: MinGW's sleep_for returns at once for
// sleeps below a millisecond.
template <class Pred> bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!pred() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    // The predicate is asked once more after the loop, so a condition that comes true right at the
    // deadline still counts. It must therefore be harmless to call repeatedly.
    return pred();
}

TEST(ThreadMapping, SystemResults) {
    // Each row pairs a raw system result with the code it must map to. Different results can share
    // a code: 0 and 0x80 both give 0, and 22 and 0xFFFFFFFF both give 0x90020001.
    struct {
        uint32_t value, code;
    } const cases[] = {{0, 0},
                       {0x80, 0},
                       {0x102, 0x10020084u},
                       {11, 0x90020280u},
                       {12, 0x90020002u},
                       {22, 0x90020001u},
                       {0xFFFFFFFFu, 0x90020001u},
                       {5, 0x9002003Eu}};
    for (const auto& c : cases)
        EXPECT_EQ(korb_thread_map_system_result(c.value), c.code) << c.value;
    // The code for 0x102 is not zero and yet not a failure. A caller that has to tell the two
    // apart must ask korb_code_is_failure and not compare with 0.
    EXPECT_FALSE(korb_code_is_failure(korb_thread_map_system_result(0x102)));
}

TEST_F(ThreadModule, RecursiveLockSameThread) {
    korb_thread_lock* lock = nullptr;
    ASSERT_EQ(korb_thread_lock_create(&lock), 0u);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(korb_thread_lock_acquire(lock), 0u);
    // Three acquires on one thread give a contention of 3 and a depth of 3. With no other thread
    // waiting, the two counters stay equal.
    EXPECT_EQ(lock->contention, 3);
    EXPECT_EQ(lock->depth, 3u);
    EXPECT_NE(lock->owner, 0u);
    for (int i = 0; i < 3; ++i) {
        // The owner is checked before each release, so it must stay set through the first two and
        // be cleared only by the third.
        EXPECT_NE(lock->owner, 0u);
        EXPECT_EQ(korb_thread_lock_release(lock), 0u);
    }
    EXPECT_EQ(lock->owner, 0u);
    EXPECT_EQ(lock->contention, 0);
    EXPECT_EQ(lock->depth, 0u);
    // The semaphore carries no wake-up: an uncontended run never signalled it.
    EXPECT_EQ(korb_platform_wait_timeout(lock->semaphore, 0), KORB_PLATFORM_WAIT_TIMEOUT);
    EXPECT_EQ(korb_thread_lock_destroy(lock), 0u);
}

TEST_F(ThreadModule, RecursiveLockArgumentsAndCreationFailures) {
    EXPECT_EQ(korb_thread_lock_create(nullptr), KORB_THREAD_INVALID_ARGUMENT);
    EXPECT_EQ(korb_thread_lock_acquire(nullptr), KORB_THREAD_INVALID_ARGUMENT);
    EXPECT_EQ(korb_thread_lock_release(nullptr), KORB_THREAD_INVALID_ARGUMENT);
    // Destroying null succeeds, unlike the other calls on null, so cleanup code can call it
    // without a check.
    EXPECT_EQ(korb_thread_lock_destroy(nullptr), 0u);
    korb_thread_lock* lock = nullptr;
    // The semaphore creation is made to fail with system result 12, which the mapping turns into
    // the out-of-memory code. With 11 below, the same path must give the try-again code, so the
    // cause is passed on and not flattened into one error.
    korb_platform_fail_object_creation(0, 1, 12);
    EXPECT_EQ(korb_thread_lock_create(&lock), KORB_THREAD_OUT_OF_MEMORY);
    EXPECT_EQ(lock, nullptr);
    korb_platform_fail_object_creation(0, 1, 11);
    EXPECT_EQ(korb_thread_lock_create(&lock), KORB_THREAD_SYSTEM_TRY_AGAIN);
}

TEST_F(ThreadModule, FailedWaitTakesNothingAndLeavesTheCountAsItWas) {
    // Held by another thread, with a semaphore the system cannot wait on.
    korb_thread_lock lock = {1, 0xFFFFFFFFu, 1, nullptr};
    // An acquirer counts itself before it waits, so the count goes from 1 to 2 here and must come
    // back to 1 when the wait fails. A count left at 2 would stand for a waiter that does not
    // exist.
    EXPECT_EQ(korb_thread_lock_acquire(&lock), KORB_THREAD_INVALID_ARGUMENT);
    EXPECT_EQ(lock.contention, 1); // the failed acquirer is no longer counted
    EXPECT_EQ(lock.owner, 0xFFFFFFFFu);
    EXPECT_EQ(lock.depth, 1u);
}

TEST_F(ThreadModule, RecursiveLockHandsOverToOneWaiter) {
    korb_thread_lock* lock = nullptr;
    ASSERT_EQ(korb_thread_lock_create(&lock), 0u);
    ASSERT_EQ(korb_thread_lock_acquire(lock), 0u);
    // The second acquire by the same thread means that two releases are needed before the waiter
    // can get the lock.
    ASSERT_EQ(korb_thread_lock_acquire(lock), 0u);
    std::atomic<bool> owned{false};
    std::thread second([&] {
        EXPECT_EQ(korb_thread_lock_acquire(lock), 0u);
        owned = true;
        EXPECT_EQ(korb_thread_lock_release(lock), 0u);
    });
    // A contention of 3 is the main thread's two holds plus the waiter, so the second thread is
    // known to be inside its acquire before the releases start. The field is read through
    // atomic_ref because the other thread changes it at the same time.
    ASSERT_TRUE(eventually([&] { return std::atomic_ref<int32_t>(lock->contention).load() == 3; }));
    EXPECT_FALSE(owned.load());
    EXPECT_EQ(korb_thread_lock_release(lock), 0u); // still one hold left
    EXPECT_FALSE(owned.load());
    EXPECT_EQ(korb_thread_lock_release(lock), 0u);
    // After the join no other thread uses the lock, so its fields can be read directly below.
    second.join();
    EXPECT_TRUE(owned.load());
    EXPECT_EQ(lock->contention, 0);
    EXPECT_EQ(lock->owner, 0u);
    // Exactly one wake-up was given and taken.
    EXPECT_EQ(korb_platform_wait_timeout(lock->semaphore, 0), KORB_PLATFORM_WAIT_TIMEOUT);
    korb_thread_lock_destroy(lock);
}

TEST_F(ThreadModule, RecursiveLockExcludesUnderLoad) {
    korb_thread_lock* lock = nullptr;
    ASSERT_EQ(korb_thread_lock_create(&lock), 0u);
    // The counter is a plain integer, protected only by the lock. If two threads got in together,
    // increments could be lost and the total would fall short of 4 * 5000 = 20000.
    uint64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                korb_thread_lock_acquire(lock);
                // Acquiring twice exercises the nested path under load as well: the first of the
                // two releases must not let another thread in.
                korb_thread_lock_acquire(lock);
                ++counter;
                korb_thread_lock_release(lock);
                korb_thread_lock_release(lock);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 20000u);
    EXPECT_EQ(lock->contention, 0);
    korb_thread_lock_destroy(lock);
}

TEST_F(ThreadModule, ReadersWriterLock) {
    EXPECT_EQ(korb_thread_rwlock_create(nullptr), KORB_THREAD_INVALID_ARGUMENT);
    // These three functions have the same signature, so one loop can check that each refuses null.
    for (auto* op : {korb_thread_rwlock_read_lock, korb_thread_rwlock_write_lock, korb_thread_rwlock_unlock})
        EXPECT_EQ(op(nullptr), KORB_THREAD_INVALID_ARGUMENT);
    EXPECT_EQ(korb_thread_rwlock_destroy(nullptr), 0u);

    korb_thread_rwlock* lock = nullptr;
    ASSERT_EQ(korb_thread_rwlock_create(&lock), 0u);
    EXPECT_EQ(korb_thread_rwlock_unlock(lock), KORB_THREAD_INVALID_ARGUMENT); // nothing held
    ASSERT_EQ(korb_thread_rwlock_read_lock(lock), 0u);
    // The same thread takes a second read hold. Each hold counts separately and needs its own
    // unlock before a writer can enter.
    ASSERT_EQ(korb_thread_rwlock_read_lock(lock), 0u);
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        EXPECT_EQ(korb_thread_rwlock_write_lock(lock), 0u);
        writing = true;
        EXPECT_EQ(korb_thread_rwlock_unlock(lock), 0u);
    });
    // The sleep gives the writer time to reach its lock call. If it has not got there yet the
    // check still passes, so a slow machine cannot make a correct lock fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(writing.load());
    EXPECT_EQ(korb_thread_rwlock_unlock(lock), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(writing.load()); // one reader still holds
    EXPECT_EQ(korb_thread_rwlock_unlock(lock), 0u);
    writer.join();
    EXPECT_TRUE(writing.load());
    // The two reads and the write have each been unlocked once, so one more unlock finds nothing
    // held and is refused, as it was at the start.
    EXPECT_EQ(korb_thread_rwlock_unlock(lock), KORB_THREAD_INVALID_ARGUMENT);

    // The writer may take a read lock inside its write; the next unlock ends the write.
    ASSERT_EQ(korb_thread_rwlock_write_lock(lock), 0u);
    ASSERT_EQ(korb_thread_rwlock_read_lock(lock), 0u);
    EXPECT_EQ(korb_thread_rwlock_unlock(lock), 0u);
    EXPECT_EQ(korb_thread_rwlock_unlock(lock), 0u); // the reader's hold
    EXPECT_EQ(korb_thread_rwlock_unlock(lock), KORB_THREAD_INVALID_ARGUMENT);
    korb_thread_rwlock_destroy(lock);
}

// One writer raises both numbers inside a write lock while three readers compare them inside read
// locks. Seeing them differ, for example 8 and 7, means that a reader got in between the two
// increments.
TEST_F(ThreadModule, ReadersWriterLockProtectsData) {
    korb_thread_rwlock* lock = nullptr;
    ASSERT_EQ(korb_thread_rwlock_create(&lock), 0u);
    uint64_t pair[2] = {0, 0};
    // The flag is atomic because several readers may set it at once. It is only ever set to true,
    // so one torn read is remembered until the end.
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
            korb_thread_rwlock_write_lock(lock);
            ++pair[0];
            ++pair[1];
            korb_thread_rwlock_unlock(lock);
        }
    });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                korb_thread_rwlock_read_lock(lock);
                if (pair[0] != pair[1]) torn = true;
                korb_thread_rwlock_unlock(lock);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(pair[0], 5000u);
    korb_thread_rwlock_destroy(lock);
}

TEST_F(ThreadModule, Events) {
    korb_thread_event* event = nullptr;
    EXPECT_EQ(korb_thread_event_create(nullptr, 0, 0), KORB_THREAD_INVALID_ARGUMENT);
    EXPECT_EQ(korb_thread_event_destroy(nullptr), 0u);
    // Automatic reset: one wait consumes the signal.
    ASSERT_EQ(korb_thread_event_create(&event, 1, 0), 0u);
    // The event was created signalled, so the first wait passes at once and uses up the signal.
    // The second wait with a zero timeout must then time out.
    EXPECT_EQ(korb_thread_event_wait_timeout(event, 0), 0u);
    EXPECT_EQ(korb_thread_event_wait_timeout(event, 0), KORB_THREAD_WAIT_TIMEOUT);
    // The setter may run before or after the main thread starts to wait. Both orders work, because
    // an automatic-reset event keeps its signal until one wait takes it.
    std::thread setter([&] { korb_thread_event_set(event); });
    EXPECT_EQ(korb_thread_event_wait(event), 0u);
    // The join comes before the destroy, so the setter cannot still be using the event when it
    // goes away.
    setter.join();
    korb_thread_event_destroy(event);
    // Manual reset: stays signalled until reset; only the low byte of a flag counts.
    ASSERT_EQ(korb_thread_event_create(&event, 0x100, 0x201), 0u);
    // The low byte of 0x100 is 0, so the event starts unsignalled. The low byte of 0x201 is 1, so
    // it is a manual-reset event. A plain test for non-zero would have made it start signalled.
    EXPECT_EQ(korb_thread_event_wait_timeout(event, 0), KORB_THREAD_WAIT_TIMEOUT);
    EXPECT_EQ(korb_thread_event_set(event), 0u);
    EXPECT_EQ(korb_thread_event_wait_timeout(event, 0), 0u);
    EXPECT_EQ(korb_thread_event_wait_timeout(event, 0), 0u);
    EXPECT_EQ(korb_thread_event_reset(event), 0u);
    EXPECT_EQ(korb_thread_event_wait_timeout(event, 0), KORB_THREAD_WAIT_TIMEOUT);
    korb_thread_event_destroy(event);
    // A refused creation frees the record and reports the mapped system error.
    event = nullptr;
    korb_platform_fail_object_creation(0, 1, 12);
    EXPECT_EQ(korb_thread_event_create(&event, 0, 0), KORB_THREAD_OUT_OF_MEMORY);
    EXPECT_EQ(event, nullptr);
    korb_platform_fail_object_creation(0, 1, 5);
    EXPECT_EQ(korb_thread_event_create(&event, 0, 0), KORB_THREAD_SYSTEM_FAILURE);
}

// The destructor callback receives only the stored value, so the calls are collected in a static
// list. The list has no lock and outlives a test, so a test must clear it before use.
struct destructor_log {
    static inline std::vector<intptr_t> calls;
    static void record(void* value) { calls.push_back(reinterpret_cast<intptr_t>(value)); }
};

TEST(ThreadSlot, OwnedSlotAndPerThreadCleanup) {
    // The test needs to start with no slot. It depends on earlier tests having shut the module
    // down as often as they initialized it.
    ASSERT_EQ(korb_thread_tls_slot, 0u);
    EXPECT_EQ(korb_thread_value_set(1, nullptr, nullptr), KORB_THREAD_INVALID_ARGUMENT); // not initialized
    ASSERT_EQ(korb_thread_initialize(), 0u);
    // The second initialize only adds a user. It takes two shutdowns to give the slot back, and
    // the values must survive the first one.
    ASSERT_EQ(korb_thread_initialize(), 0u);
    EXPECT_NE(korb_thread_tls_slot, 0u);
    EXPECT_EQ(korb_thread_owns_tls_slot(), 1u);
    destructor_log::calls.clear();
    EXPECT_EQ(korb_thread_value_set(7, reinterpret_cast<void*>(70), destructor_log::record), 0u);
    EXPECT_EQ(korb_thread_value_set(8, reinterpret_cast<void*>(80), destructor_log::record), 0u);
    EXPECT_EQ(korb_thread_value_set(9, nullptr, destructor_log::record), 0u); // null value: no call
    // Setting key 7 again replaces 70 with 71. The destructor is not called for the value that was
    // replaced: the final list has no 70.
    EXPECT_EQ(korb_thread_value_set(7, reinterpret_cast<void*>(71), destructor_log::record), 0u);
    EXPECT_EQ(korb_thread_value_get(7), reinterpret_cast<void*>(71));
    EXPECT_EQ(korb_thread_value_get(5), nullptr);
    // Another thread finds nothing under key 7, because each thread has its own set of values
    // behind the shared slot.
    std::thread other([] { EXPECT_EQ(korb_thread_value_get(7), nullptr); });
    other.join();
    EXPECT_EQ(korb_thread_shutdown(), 0u);
    EXPECT_NE(korb_thread_tls_slot, 0u); // still one user
    EXPECT_TRUE(destructor_log::calls.empty());
    EXPECT_EQ(korb_thread_shutdown(), 0u);
    EXPECT_EQ(korb_thread_tls_slot, 0u);
    EXPECT_EQ(korb_thread_owns_tls_slot(), 0u);
    // The last shutdown runs the destructors for this thread in the order in which the keys were
    // first set: key 7 with its new value 71, then key 8 with 80. Key 9 held null and is skipped.
    EXPECT_EQ(destructor_log::calls, (std::vector<intptr_t>{71, 80}));
    EXPECT_EQ(korb_thread_shutdown(), KORB_INIT_NOT_INITIALIZED);
}

TEST(ThreadSlot, ForeignSlotIsLeftAlone) {
    // A slot index that is not zero before initialize counts as belonging to someone else. The
    // module still initializes, but it refuses to store values and must not release or clear the
    // index on shutdown.
    korb_thread_tls_slot = 1234; // someone else's index
    ASSERT_EQ(korb_thread_initialize(), 0u);
    EXPECT_EQ(korb_thread_owns_tls_slot(), 0u);
    EXPECT_EQ(korb_thread_value_set(1, nullptr, nullptr), KORB_THREAD_INVALID_ARGUMENT);
    EXPECT_EQ(korb_thread_shutdown(), 0u);
    EXPECT_EQ(korb_thread_tls_slot, 1234u);
    // Shutdown leaves the foreign index in place, so the test clears it by hand. Other tests
    // expect to start from 0.
    korb_thread_tls_slot = 0;
}

TEST(Time, ConversionAndClock) {
    // 1970-01-01 00:00:01 UTC as a file time.
    EXPECT_EQ(korb_time_file_time_to_us((11644473600ull + 1) * 10000000ull), 1000000u);
    ASSERT_EQ(korb_time_initialize(), 0u);
    EXPECT_GT(korb_time_performance_frequency(), 0u);
    uint64_t now = korb_time_now_us();
    auto reference = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Both values are unsigned at this point, so the smaller is subtracted from the larger; the
    // other way round would wrap to a huge number. The clocks may differ by less than two seconds.
    EXPECT_LT(now > uint64_t(reference) ? now - reference : reference - now, 2000000u);
    EXPECT_LE(now, korb_time_now_us());
    EXPECT_EQ(korb_time_shutdown(), 0u);
}

} // namespace

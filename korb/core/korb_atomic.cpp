/*
 * korb_atomic.cpp - spin locks, atomic counters and the init counter protocol.
 *
 * The spin lock is a word exchanged with 1 until the old value was not 1; it yields the
 * processor every 4000 failed tries. All operations are full barriers (sequentially
 * consistent exchanges and fetch-adds). The init counter's count is also read without
 * the lock by the is-initialized accessors, so it is always accessed atomically.
 */
#include "core/korb_atomic.h"

#include <atomic>

#include "platform/korb_platform.h"

namespace {

// Tries between two yields of the processor while a spin lock is held by another thread.
constexpr uint32_t spin_budget = 4000;

std::atomic_ref<uint32_t> word(uint32_t* address) {
    return std::atomic_ref<uint32_t>(*address);
}

uint32_t load_count(const korb_init_counter* counter) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(counter->count)).load();
}

void store_count(korb_init_counter* counter, uint32_t value) {
    std::atomic_ref<uint32_t>(counter->count).store(value);
}

// Holds an init counter's spin lock for one scope.
class counter_guard {
  public:
    explicit counter_guard(korb_init_counter* counter) : counter_(counter) {
        korb_spinlock_acquire(&counter->lock);
    }
    ~counter_guard() { korb_spinlock_release(&counter_->lock); }
    counter_guard(const counter_guard&) = delete;
    counter_guard& operator=(const counter_guard&) = delete;

  private:
    korb_init_counter* counter_;
};

} // namespace

// ---- Spin lock ---------------------------------------------------------------------------

uint32_t korb_spinlock_acquire(uint32_t* lock) {
    if (!lock) return KORB_ATOMIC_INVALID_ARGUMENT;
    uint32_t budget = spin_budget;
    while (word(lock).exchange(1) == 1) {
        if (--budget == 0) {
            korb_platform_yield();
            budget = spin_budget;
        }
    }
    return 0;
}

uint32_t korb_spinlock_release(uint32_t* lock) {
    if (!lock) return KORB_ATOMIC_INVALID_ARGUMENT;
    return word(lock).exchange(0) == 1 ? 0 : KORB_ATOMIC_INVALID_ARGUMENT;
}

// ---- Atomic counters -----------------------------------------------------------------------
// Arithmetic is done on the unsigned image so that 0x7FFFFFFF + 1 wraps to 0x80000000
// without signed overflow.

namespace {
int32_t fetch_add(int32_t* counter, int32_t delta) {
    std::atomic_ref<uint32_t> cell(*reinterpret_cast<uint32_t*>(counter));
    return static_cast<int32_t>(cell.fetch_add(static_cast<uint32_t>(delta)));
}
int32_t wrapped_sum(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
} // namespace

uint32_t korb_atomic_add(int32_t* counter, int32_t delta) {
    if (!counter) return KORB_ATOMIC_INVALID_ARGUMENT;
    fetch_add(counter, delta);
    return 0;
}

uint32_t korb_atomic_increment(int32_t* counter, int32_t* out_value) {
    if (!counter) return KORB_ATOMIC_INVALID_ARGUMENT;
    int32_t value = wrapped_sum(fetch_add(counter, 1), 1);
    if (out_value) *out_value = value;
    return 0;
}

uint32_t korb_atomic_decrement(int32_t* counter, int32_t* out_value) {
    if (!counter) return KORB_ATOMIC_INVALID_ARGUMENT;
    int32_t value = wrapped_sum(fetch_add(counter, -1), -1);
    if (out_value) *out_value = value;
    return 0;
}

uint32_t korb_atomic_read(int32_t* counter, int32_t* out_value) {
    if (!counter) return KORB_ATOMIC_INVALID_ARGUMENT;
    int32_t value = fetch_add(counter, 0);
    if (out_value) *out_value = value;
    return 0;
}

uint32_t korb_atomic_set(int32_t* counter, int32_t value) {
    if (!counter) return KORB_ATOMIC_INVALID_ARGUMENT;
    std::atomic_ref<int32_t>(*counter).exchange(value);
    return 0;
}

// ---- Init counter protocol ------------------------------------------------------------------

uint32_t korb_init_counted_initialize(korb_init_counter* counter, korb_init_fn routine, void* argument) {
    counter_guard guard(counter);
    uint32_t count = load_count(counter);
    if (count > 0) {
        store_count(counter, count + 1);
        return 0;
    }
    uint32_t result = routine ? routine(argument) : 0;
    if (result == 0) store_count(counter, 1);
    return result;
}

uint32_t korb_init_counted_shutdown(korb_init_counter* counter, korb_init_fn callback, void* argument) {
    counter_guard guard(counter);
    uint32_t count = load_count(counter);
    if (count == 0) return KORB_INIT_NOT_INITIALIZED;
    if (count == 1 && callback) {
        uint32_t result = callback(argument);
        if (result == 0) store_count(counter, 0);
        return result;
    }
    store_count(counter, count - 1);
    return 0;
}

uint32_t korb_init_shutdown_all(korb_init_counter* counter, korb_init_fn callback, void* argument) {
    counter_guard guard(counter);
    if (load_count(counter) == 0) return KORB_INIT_NOT_INITIALIZED;
    if (callback) {
        uint32_t result = callback(argument);
        if (result != 0) return result;
    }
    store_count(counter, 0);
    return 0;
}

uint32_t korb_init_count(const korb_init_counter* counter) {
    return counter ? load_count(counter) : 0;
}

/*
 * korb_thread.cpp - recursive locks, readers-writer locks, events and the shared
 * thread-local slot.
 *
 * The recursive lock's fast path is one locked instruction on acquire and one on release.
 * An acquirer that finds the lock held by another thread first spins for a short, bounded
 * while trying to take it the moment it is free, without counting itself; only then does
 * it count itself as contended and block on the lock's semaphore, which the last release
 * of the holder signals once. A short hold therefore never costs a kernel hand-off. The readers-writer lock
 * serialises readers' entry through the writer gate so that a waiting writer holds back new readers. The
 * module takes the manager's thread-local slot only when nobody else has; it then keeps per-thread value
 * tables there and destroys the calling thread's record at its final shutdown.
 */
#include "core/korb_thread.h"

#include <atomic>

#include "core/korb_atomic.h"
#include "core/korb_memory.h"
#include "core/korb_module.h"
#include "core/korb_runtime.h"
#include "platform/korb_platform.h"

// ---- System results -------------------------------------------------------------------------

namespace {
// POSIX error numbers the system reports for creations.
constexpr uint32_t system_try_again = 11;
constexpr uint32_t system_out_of_memory = 12;
constexpr uint32_t system_invalid_argument = 22;
} // namespace

uint32_t korb_thread_map_system_result(uint32_t value) {
    switch (value) {
    case KORB_PLATFORM_WAIT_SIGNALLED:
    case KORB_PLATFORM_WAIT_ABANDONED:
        return 0;
    case KORB_PLATFORM_WAIT_TIMEOUT:
        return KORB_THREAD_WAIT_TIMEOUT;
    case system_try_again:
        return KORB_THREAD_SYSTEM_TRY_AGAIN;
    case system_out_of_memory:
        return KORB_THREAD_OUT_OF_MEMORY;
    case system_invalid_argument:
    case KORB_PLATFORM_WAIT_FAILED:
        return KORB_THREAD_INVALID_ARGUMENT;
    default:
        return KORB_THREAD_SYSTEM_FAILURE;
    }
}

// ---- Recursive lock -------------------------------------------------------------------------

namespace {
// The contention count orders the holds: acquire semantics on entry, release on exit.
int32_t contention_add(korb_thread_lock* lock, int32_t delta) {
    return std::atomic_ref<int32_t>(lock->contention).fetch_add(delta, std::memory_order_acq_rel) + delta;
}
// The owner is written only by the holder and compared by acquirers only with their own
// id, which a thread can read back only after writing it itself; so it needs no ordering
// beyond atomicity (and the fast path stays at two locked instructions).
uint32_t owner_load(korb_thread_lock* lock) {
    return std::atomic_ref<uint32_t>(lock->owner).load(std::memory_order_relaxed);
}
void owner_store(korb_thread_lock* lock, uint32_t owner) {
    std::atomic_ref<uint32_t>(lock->owner).store(owner, std::memory_order_relaxed);
}
} // namespace

uint32_t korb_thread_lock_create(korb_thread_lock** out_lock) {
    if (!out_lock) return KORB_THREAD_INVALID_ARGUMENT;
    korb_block<korb_thread_lock> lock(korb_alloc_record<korb_thread_lock>());
    if (!lock) return KORB_THREAD_OUT_OF_MEMORY;
    uint32_t error = 0;
    lock->semaphore = korb_platform_semaphore_create(0, 1, &error);
    if (!lock->semaphore) return error ? korb_thread_map_system_result(error) : KORB_THREAD_SYSTEM_FAILURE;
    *out_lock = lock.release();
    return 0;
}

uint32_t korb_thread_lock_destroy(korb_thread_lock* lock) {
    if (!lock) return 0;
    korb_platform_handle_close(lock->semaphore);
    korb_memory_free(lock);
    return 0;
}

namespace {
// The spin before an acquirer counts itself and blocks: it looks at the lock after 16,
// 32, 64, 128 and then 256 processor pause hints, eight looks in all. Rare looks leave the
// holder the lock's cache line for its own writes (looking every few nanoseconds would
// make every hold pay for a transfer of the line); the budget of about 1,300 pauses covers
// short holds and re-takes by another thread, and a longer hold costs the waiter that
// much processor time before it sleeps on the semaphore.
constexpr uint32_t lock_spin_looks = 8;
constexpr uint32_t lock_spin_first_shift = 4; // 16 pauses before the first look
constexpr uint32_t lock_spin_last_shift = 8;  // at most 256 between two looks

// Takes a free lock (contention count 0 -> 1); the compare-and-swap is the count's locked
// add of 1, made only when it would leave exactly the caller's hold.
bool take_if_free(korb_thread_lock* lock) {
    int32_t free_count = 0;
    return std::atomic_ref<int32_t>(lock->contention)
        .compare_exchange_strong(free_count, 1, std::memory_order_acq_rel, std::memory_order_relaxed);
}

// Spins while the lock is held, taking it as soon as it is seen free. The caller is not
// counted while it spins, so a release meanwhile owes it nothing through the semaphore.
bool spin_for_free(korb_thread_lock* lock) {
    std::atomic_ref<int32_t> count(lock->contention);
    uint32_t shift = lock_spin_first_shift;
    for (uint32_t look = 0; look < lock_spin_looks; ++look) {
        for (uint32_t pause = 1u << shift; pause > 0; --pause)
            korb_platform_spin_pause();
        if (shift < lock_spin_last_shift) ++shift;
        if (count.load(std::memory_order_relaxed) == 0 && take_if_free(lock)) return true;
    }
    return false;
}
} // namespace

uint32_t korb_thread_lock_acquire(korb_thread_lock* lock) {
    if (!lock) return KORB_THREAD_INVALID_ARGUMENT;
    uint32_t self = korb_platform_thread_id();
    if (owner_load(lock) == self) {
        contention_add(lock, 1); // a further hold of the holder: counted, never waits
    } else if (!take_if_free(lock) && !spin_for_free(lock) && contention_add(lock, 1) > 1) {
        uint32_t code = korb_thread_map_system_result(korb_platform_wait(lock->semaphore));
        if (code != 0) {
            // The hold was not taken: withdraw from the contention count so that the
            // holder's release does not hand the lock to a waiter that left.
            contention_add(lock, -1);
            return code;
        }
    }
    lock->depth += 1;
    owner_store(lock, self);
    return 0;
}

uint32_t korb_thread_lock_release(korb_thread_lock* lock) {
    if (!lock) return KORB_THREAD_INVALID_ARGUMENT;
    uint32_t depth = --lock->depth;
    if (depth == 0) owner_store(lock, 0);
    if (contention_add(lock, -1) != 0 && depth == 0) korb_platform_semaphore_release(lock->semaphore, 1);
    return 0;
}

// ---- Readers-writer lock --------------------------------------------------------------------

struct korb_thread_rwlock {
    korb_platform_critical_section counter_guard;
    korb_platform_critical_section writer_gate;
    korb_platform_handle no_readers; // manual reset, signalled while the reader count is 0
    uint32_t readers;
    uint8_t writer_holds;
};

namespace {
// Enters a critical section for one scope.
class section_guard {
  public:
    explicit section_guard(korb_platform_critical_section* section) : section_(section) {
        korb_platform_critical_section_enter(section);
    }
    ~section_guard() { korb_platform_critical_section_leave(section_); }
    section_guard(const section_guard&) = delete;
    section_guard& operator=(const section_guard&) = delete;

  private:
    korb_platform_critical_section* section_;
};
} // namespace

uint32_t korb_thread_rwlock_create(korb_thread_rwlock** out_lock) {
    if (!out_lock) return KORB_THREAD_INVALID_ARGUMENT;
    korb_block<korb_thread_rwlock> lock(korb_alloc_record<korb_thread_rwlock>());
    if (!lock) return KORB_THREAD_OUT_OF_MEMORY;
    uint32_t error = 0;
    lock->no_readers = korb_platform_event_create(1, 1, &error);
    if (!lock->no_readers) return error ? korb_thread_map_system_result(error) : KORB_THREAD_SYSTEM_FAILURE;
    korb_platform_critical_section_init(&lock->counter_guard);
    korb_platform_critical_section_init(&lock->writer_gate);
    *out_lock = lock.release();
    return 0;
}

uint32_t korb_thread_rwlock_destroy(korb_thread_rwlock* lock) {
    if (!lock) return 0;
    korb_platform_critical_section_delete(&lock->counter_guard);
    korb_platform_critical_section_delete(&lock->writer_gate);
    korb_platform_handle_close(lock->no_readers);
    korb_memory_free(lock);
    return 0;
}

uint32_t korb_thread_rwlock_read_lock(korb_thread_rwlock* lock) {
    if (!lock) return KORB_THREAD_INVALID_ARGUMENT;
    section_guard gate(&lock->writer_gate);
    section_guard counter(&lock->counter_guard);
    if (lock->readers++ == 0) korb_platform_event_reset(lock->no_readers);
    return 0;
}

uint32_t korb_thread_rwlock_write_lock(korb_thread_rwlock* lock) {
    if (!lock) return KORB_THREAD_INVALID_ARGUMENT;
    korb_platform_critical_section_enter(&lock->writer_gate);
    bool readers_present;
    {
        section_guard counter(&lock->counter_guard);
        readers_present = lock->readers > 0;
    }
    if (readers_present) korb_platform_wait(lock->no_readers);
    std::atomic_ref<uint8_t>(lock->writer_holds).store(1);
    return 0;
}

uint32_t korb_thread_rwlock_unlock(korb_thread_rwlock* lock) {
    if (!lock) return KORB_THREAD_INVALID_ARGUMENT;
    std::atomic_ref<uint8_t> writer(lock->writer_holds);
    if (writer.load()) {
        writer.store(0);
        korb_platform_critical_section_leave(&lock->writer_gate);
        return 0;
    }
    section_guard counter(&lock->counter_guard);
    if (lock->readers == 0) return KORB_THREAD_INVALID_ARGUMENT;
    if (--lock->readers == 0) korb_platform_event_set(lock->no_readers);
    return 0;
}

// ---- Events ---------------------------------------------------------------------------------

struct korb_thread_event {
    korb_platform_handle handle;
};

uint32_t korb_thread_event_create(korb_thread_event** out_event, uint32_t initial_state,
                                  uint32_t manual_reset) {
    if (!out_event) return KORB_THREAD_INVALID_ARGUMENT;
    korb_block<korb_thread_event> event(korb_alloc_record<korb_thread_event>());
    if (!event) return KORB_THREAD_OUT_OF_MEMORY;
    uint32_t error = 0;
    event->handle = korb_platform_event_create(static_cast<uint8_t>(manual_reset & 0xFFu),
                                               static_cast<uint8_t>(initial_state & 0xFFu), &error);
    if (!event->handle) {
        uint32_t code = korb_thread_map_system_result(error);
        if (code != 0) return code;
    }
    *out_event = event.release();
    return 0;
}

uint32_t korb_thread_event_destroy(korb_thread_event* event) {
    if (!event) return 0;
    if (event->handle) korb_platform_handle_close(event->handle);
    korb_memory_free(event);
    return 0;
}

uint32_t korb_thread_event_set(korb_thread_event* event) {
    if (!event || !event->handle) return KORB_THREAD_INVALID_ARGUMENT;
    return korb_platform_event_set(event->handle) == 0 ? 0 : KORB_THREAD_SYSTEM_FAILURE;
}

uint32_t korb_thread_event_reset(korb_thread_event* event) {
    if (!event || !event->handle) return KORB_THREAD_INVALID_ARGUMENT;
    return korb_platform_event_reset(event->handle) == 0 ? 0 : KORB_THREAD_SYSTEM_FAILURE;
}

uint32_t korb_thread_event_wait(korb_thread_event* event) {
    if (!event || !event->handle) return KORB_THREAD_INVALID_ARGUMENT;
    return korb_thread_map_system_result(korb_platform_wait(event->handle));
}

uint32_t korb_thread_event_wait_timeout(korb_thread_event* event, uint32_t milliseconds) {
    if (!event || !event->handle) return KORB_THREAD_INVALID_ARGUMENT;
    return korb_thread_map_system_result(korb_platform_wait_timeout(event->handle, milliseconds));
}

// ---- Thread-local slot and per-thread records -----------------------------------------------
// The shared slot holds 0 while unallocated, so a system index i is stored as i + 1
// (both POSIX keys and Win32 indexes may be 0).

namespace {

struct value_entry {
    uint32_t key;
    void* value;
    korb_thread_value_destructor destructor;
};

struct value_table {
    value_entry* entries;
    int32_t count;
};

struct thread_record {
    korb_platform_handle os_handle; // none is kept by this system: always null
    void* owned_block;              // none is kept by this system: always null
    value_table* values;
};

uint8_t owns_slot = 0;

std::atomic_ref<uint32_t> shared_slot() {
    return std::atomic_ref<uint32_t>(korb_thread_tls_slot);
}

uint32_t system_index() {
    return shared_slot().load() - 1;
}

thread_record* current_record() {
    uint32_t slot = shared_slot().load();
    return slot ? static_cast<thread_record*>(korb_platform_tls_get(slot - 1)) : nullptr;
}

void destroy_record(thread_record* record) {
    if (value_table* table = record->values) {
        for (int32_t i = 0; i < table->count; ++i) {
            value_entry& entry = table->entries[i];
            if (entry.destructor && entry.value) entry.destructor(entry.value);
        }
        korb_memory_free(table->entries);
        korb_memory_free(table);
    }
    if (record->os_handle) korb_platform_handle_close(record->os_handle);
    korb_memory_free(record->owned_block);
    korb_memory_free(record);
}

// The calling thread's record, made with an empty value table on first use.
thread_record* record_for_update() {
    if (thread_record* record = current_record()) return record;
    korb_block<thread_record> record(korb_alloc_record<thread_record>());
    korb_block<value_table> table(korb_alloc_record<value_table>());
    if (!record || !table) return nullptr;
    if (korb_platform_tls_set(system_index(), record.get()) != 0) return nullptr;
    record->values = table.release();
    return record.release();
}

uint32_t take_slot(void*) {
    if (shared_slot().load() != 0) return 0; // the slot belongs to someone else
    uint32_t index = 0;
    if (korb_platform_tls_alloc(&index) != 0) return KORB_THREAD_NO_TLS_INDEX;
    shared_slot().store(index + 1);
    owns_slot = 1;
    return 0;
}

uint32_t give_back_slot(void*) {
    if (!owns_slot) return 0;
    if (shared_slot().load() != 0) {
        if (thread_record* record = current_record()) {
            korb_platform_tls_set(system_index(), nullptr);
            destroy_record(record);
        }
        korb_platform_tls_free(system_index());
        shared_slot().store(0);
    }
    owns_slot = 0;
    return 0;
}

const korb_dependency thread_deps[] = {{korb_runtime_up, korb_runtime_down}};

} // namespace

KORB_MODULE(thread, KORB_MODULE_DEPENDENCIES(thread_deps, thread_deps), .own_init = take_slot,
            .own_teardown = give_back_slot)

uint32_t korb_thread_value_set(uint32_t key, void* value, korb_thread_value_destructor destructor) {
    if (!owns_slot || shared_slot().load() == 0) return KORB_THREAD_INVALID_ARGUMENT;
    thread_record* record = record_for_update();
    if (!record) return KORB_THREAD_OUT_OF_MEMORY;
    value_table* table = record->values;
    for (int32_t i = 0; i < table->count; ++i) {
        if (table->entries[i].key == key) {
            table->entries[i] = {key, value, destructor};
            return 0;
        }
    }
    uint32_t size = static_cast<uint32_t>(sizeof(value_entry)) * static_cast<uint32_t>(table->count + 1);
    void* grown = korb_memory_realloc(table->entries, size);
    if (!grown) return KORB_THREAD_OUT_OF_MEMORY;
    table->entries = static_cast<value_entry*>(grown);
    table->entries[table->count++] = {key, value, destructor};
    return 0;
}

void* korb_thread_value_get(uint32_t key) {
    thread_record* record = current_record();
    if (!record || !owns_slot || !record->values) return nullptr;
    for (int32_t i = 0; i < record->values->count; ++i)
        if (record->values->entries[i].key == key) return record->values->entries[i].value;
    return nullptr;
}

// ---- Lifecycle ------------------------------------------------------------------------------

uint8_t korb_thread_owns_tls_slot(void) {
    return owns_slot;
}

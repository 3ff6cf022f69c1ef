/*
 * korb_platform_posix.cpp - the kernel services over POSIX threads.
 *
 * Semaphores and events are emulated as waitable objects made of a mutex, a condition
 * variable and a state; they stand for kernel objects, so their memory comes from the
 * C heap rather than from the manager's allocator, as a kernel's would.
 */
#include "korb_platform.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <new>

// Gives threads ids, thread-local slots, semaphores, events, recursive locks and time on top of
// pthreads. A semaphore or event is one heap object whose address serves as the handle:
// make_waitable builds it, wait_for branches on its kind, and korb_platform_handle_close tears it
// down. Event state changes under the object's mutex, while semaphore waits go straight to the
// POSIX semaphore and leave that mutex to releases. Critical sections allocate no block here: the
// pthread mutex is laid over the caller's bytes, so it has to fit in them, which is checked at
// compile time.
static_assert(sizeof(pthread_mutex_t) <= sizeof(korb_platform_critical_section), "critical section storage");

namespace {

enum class object_kind { semaphore, event };

// Events are a mutex, a condition variable and a state; semaphores are POSIX
// semaphores, whose uncontended post and wait stay in user space.
struct waitable {
    // Fixed at creation; it decides which members are in use, and release, set and reset refuse a
    // handle of the other kind with EINVAL.
    object_kind kind;
    // For an event this guards count; for a semaphore it only serializes releases, and waiters do
    // not take it.
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t count;   // 1 when the event is signalled
    uint32_t maximum; // semaphore maximum
    bool manual_reset;
    // Initialized only when kind is semaphore, so it must not be touched or destroyed for an
    // event.
    sem_t semaphore;
};

// Tries of a semaphore wait before it sleeps: a lock handed over by a holder that
// releases soon is then taken without a trip through the scheduler.
constexpr int semaphore_spin_tries = 200;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Starts at 1 because 0 in this_thread_id means that the thread has no id yet.
std::atomic<uint32_t> next_thread_id{1};
thread_local uint32_t this_thread_id = 0;

// Builds either kind of object, or returns null with nothing left allocated. The test control is
// asked first, so a refused creation has nothing to undo. For a semaphore, count is just the
// initial value given to sem_init; later changes live in the POSIX semaphore, not in the count
// field.
waitable* make_waitable(object_kind kind, uint32_t count, uint32_t maximum, bool manual,
                        uint32_t* out_error) {
    if (korb_platform_creation_refused(out_error)) return nullptr;
    void* memory = malloc(sizeof(waitable));
    if (!memory) {
        if (out_error) *out_error = ENOMEM;
        return nullptr;
    }
    waitable* object = new (memory) waitable{kind, {}, {}, count, maximum, manual, {}};
    pthread_mutex_init(&object->mutex, nullptr);
    pthread_cond_init(&object->cond, nullptr);
    // sem_init can fail, for instance with EINVAL when the initial count is above the system's
    // limit. The error number is saved before the cleanup calls, which could change errno.
    if (kind == object_kind::semaphore && sem_init(&object->semaphore, 0, count) != 0) {
        if (out_error) *out_error = static_cast<uint32_t>(errno);
        pthread_cond_destroy(&object->cond);
        pthread_mutex_destroy(&object->mutex);
        free(memory);
        return nullptr;
    }
    if (out_error) *out_error = 0;
    return object;
}

pthread_mutex_t* mutex_of(korb_platform_critical_section* section) {
    return reinterpret_cast<pthread_mutex_t*>(section->storage.bytes);
}

// Absolute CLOCK_REALTIME deadline `milliseconds` from now.
timespec deadline_after(uint32_t milliseconds) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds are summed in 64 bits and the carry goes into the seconds, since the timed waits
    // reject a tv_nsec of a full second or more. Example: 1500 ms from 10 s + 700000000 ns gives
    // ns = 1200000000, so the seconds grow by 1 + 1 to 12 and 200000000 ns remain.
    uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(milliseconds % 1000) * 1000000u;
    now.tv_sec += static_cast<time_t>(milliseconds / 1000 + ns / 1000000000u);
    now.tv_nsec = static_cast<long>(ns % 1000000000u);
    return now;
}

// Polls first, then blocks. A bounded wait of 0 ms makes a single try and reports a timeout
// without spinning or sleeping.
uint32_t wait_for_semaphore(waitable* object, bool bounded, uint32_t milliseconds) {
    for (int i = 0; i < semaphore_spin_tries; ++i) {
        if (sem_trywait(&object->semaphore) == 0) return KORB_PLATFORM_WAIT_SIGNALLED;
        if (bounded && milliseconds == 0) return KORB_PLATFORM_WAIT_TIMEOUT;
        cpu_relax();
    }
    timespec deadline = deadline_after(bounded ? milliseconds : 0);
    for (;;) {
        int result = bounded ? sem_timedwait(&object->semaphore, &deadline) : sem_wait(&object->semaphore);
        if (result == 0) return KORB_PLATFORM_WAIT_SIGNALLED;
        // A signal handler can interrupt the wait. Because the deadline is absolute, starting
        // again does not lengthen the total wait.
        if (errno == EINTR) continue;
        return errno == ETIMEDOUT ? KORB_PLATFORM_WAIT_TIMEOUT : KORB_PLATFORM_WAIT_FAILED;
    }
}

// Common path of both public waits; a null handle gives the failed result. For an event it sleeps
// until count is 1. An event set before anyone waits is therefore not lost, but setting an
// auto-reset event twice before a wait still lets just one waiter through.
uint32_t wait_for(korb_platform_handle handle, bool bounded, uint32_t milliseconds) {
    waitable* object = static_cast<waitable*>(handle);
    if (!object) return KORB_PLATFORM_WAIT_FAILED;
    if (object->kind == object_kind::semaphore) return wait_for_semaphore(object, bounded, milliseconds);
    timespec deadline = deadline_after(bounded ? milliseconds : 0);
    pthread_mutex_lock(&object->mutex);
    // Tested again after each wakeup, because condition variables may wake spuriously and another
    // waiter may already have consumed an auto-reset event.
    while (object->count == 0) {
        if (!bounded) {
            pthread_cond_wait(&object->cond, &object->mutex);
        } else if (pthread_cond_timedwait(&object->cond, &object->mutex, &deadline) == ETIMEDOUT) {
            pthread_mutex_unlock(&object->mutex);
            return KORB_PLATFORM_WAIT_TIMEOUT;
        }
    }
    // An auto-reset event resets on the release of one waiter.
    if (!object->manual_reset) object->count = 0;
    pthread_mutex_unlock(&object->mutex);
    return KORB_PLATFORM_WAIT_SIGNALLED;
}

} // namespace

void korb_platform_yield(void) {
    sched_yield();
}

uint32_t korb_platform_thread_id(void) {
    // The id is handed out on a thread's first call and cached in its thread-local variable, so
    // later calls need no atomic operation.
    if (this_thread_id == 0) this_thread_id = next_thread_id.fetch_add(1);
    return this_thread_id;
}

uint32_t korb_platform_tls_alloc(uint32_t* out_index) {
    pthread_key_t key;
    // No destructor is registered, so a value still stored when a thread exits is not released by
    // the key.
    int error = pthread_key_create(&key, nullptr);
    if (error != 0) return static_cast<uint32_t>(error);
    *out_index = static_cast<uint32_t>(key);
    return 0;
}

void* korb_platform_tls_get(uint32_t index) {
    return pthread_getspecific(static_cast<pthread_key_t>(index));
}

uint32_t korb_platform_tls_set(uint32_t index, void* value) {
    return static_cast<uint32_t>(pthread_setspecific(static_cast<pthread_key_t>(index), value));
}

void korb_platform_tls_free(uint32_t index) {
    pthread_key_delete(static_cast<pthread_key_t>(index));
}

korb_platform_handle korb_platform_semaphore_create(uint32_t initial, uint32_t maximum, uint32_t* out_error) {
    return make_waitable(object_kind::semaphore, initial, maximum, false, out_error);
}

uint32_t korb_platform_semaphore_release(korb_platform_handle handle, uint32_t count) {
    waitable* object = static_cast<waitable*>(handle);
    if (!object || object->kind != object_kind::semaphore) return EINVAL;
    // Posting past the maximum is refused, as the kernel does. Posts are serialized by
    // the mutex so that the check and the posts are one step.
    pthread_mutex_lock(&object->mutex);
    int value = 0;
    sem_getvalue(&object->semaphore, &value);
    uint32_t result = 0;
    // Compares against the room left rather than adding count to value, which could wrap. With
    // maximum 5 and value 3 the room is 2: a release of 2 is posted, a release of 3 is refused
    // whole and posts nothing.
    if (value < 0 || count > object->maximum - static_cast<uint32_t>(value)) {
        result = EINVAL;
    } else {
        for (uint32_t i = 0; i < count; ++i)
            sem_post(&object->semaphore);
    }
    pthread_mutex_unlock(&object->mutex);
    return result;
}

korb_platform_handle korb_platform_event_create(uint8_t manual_reset, uint8_t initial_state,
                                                uint32_t* out_error) {
    return make_waitable(object_kind::event, initial_state ? 1 : 0, 1, manual_reset != 0, out_error);
}

uint32_t korb_platform_event_set(korb_platform_handle handle) {
    waitable* object = static_cast<waitable*>(handle);
    if (!object || object->kind != object_kind::event) return EINVAL;
    // Changing count under the mutex keeps a waiter from missing the wakeup between its check of
    // count and its sleep.
    pthread_mutex_lock(&object->mutex);
    object->count = 1;
    // A manual-reset event stays signalled, so all waiters have to wake; an auto-reset event can
    // satisfy just one, so waking one is enough.
    if (object->manual_reset) {
        pthread_cond_broadcast(&object->cond);
    } else {
        pthread_cond_signal(&object->cond);
    }
    pthread_mutex_unlock(&object->mutex);
    return 0;
}

uint32_t korb_platform_event_reset(korb_platform_handle handle) {
    waitable* object = static_cast<waitable*>(handle);
    if (!object || object->kind != object_kind::event) return EINVAL;
    pthread_mutex_lock(&object->mutex);
    object->count = 0;
    pthread_mutex_unlock(&object->mutex);
    return 0;
}

uint32_t korb_platform_wait(korb_platform_handle object) {
    return wait_for(object, false, 0);
}

uint32_t korb_platform_wait_timeout(korb_platform_handle object, uint32_t milliseconds) {
    return wait_for(object, true, milliseconds);
}

// Null is ignored. No thread may still be waiting on the object, since POSIX leaves destroying a
// condition variable or semaphore in use undefined. The object was placed in malloc memory, hence
// the explicit destructor call followed by free.
void korb_platform_handle_close(korb_platform_handle handle) {
    waitable* object = static_cast<waitable*>(handle);
    if (!object) return;
    if (object->kind == object_kind::semaphore) sem_destroy(&object->semaphore);
    pthread_cond_destroy(&object->cond);
    pthread_mutex_destroy(&object->mutex);
    object->~waitable();
    free(object);
}

void korb_platform_critical_section_init(korb_platform_critical_section* section) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The recursive type lets the owning thread enter again without deadlocking itself; each enter
    // then needs its own leave before another thread gets in. The attributes can be destroyed
    // right after the init, as the mutex does not depend on them.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex_of(section), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void korb_platform_critical_section_enter(korb_platform_critical_section* section) {
    pthread_mutex_lock(mutex_of(section));
}

void korb_platform_critical_section_leave(korb_platform_critical_section* section) {
    pthread_mutex_unlock(mutex_of(section));
}

void korb_platform_critical_section_delete(korb_platform_critical_section* section) {
    pthread_mutex_destroy(mutex_of(section));
}

uint64_t korb_platform_system_time_as_file_time(void) {
    // 100 ns units between 1601-01-01 and 1970-01-01.
    constexpr uint64_t epoch_difference = 116444736000000000ull;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // One second is 10000000 units of 100 ns, and the nanoseconds are rounded down: 250 ns adds 2
    // units.
    return epoch_difference + static_cast<uint64_t>(now.tv_sec) * 10000000ull +
           static_cast<uint64_t>(now.tv_nsec) / 100u;
}

uint64_t korb_platform_performance_frequency(void) {
    return 1000000000ull; /* CLOCK_MONOTONIC in ns */
}

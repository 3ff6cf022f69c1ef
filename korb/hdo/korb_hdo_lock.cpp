/*
 * korb_hdo_lock.cpp - the recursive lock held inside each data-object node: the paths
 * that the inline acquire and release in korb_hdo_internal.h leave to this unit.
 *
 * The lock is the core library's recursive lock (contention count, owner, depth, one
 * semaphore of maximum 1 through which a release hands the lock to one waiter) with one
 * difference: the semaphore is made by the first thread that has to wait, not with the
 * node. A thread that finds the lock held spins a little first, trying to take it while
 * it is free and before it counts itself as a waiter; only then does it make the
 * semaphore (when nobody has yet), publish it, and count itself. Every thread counted
 * beside the holder came through that path, so a release that sees other counts always
 * finds the semaphore published. Most trees are built and read on one thread and never
 * make a kernel object at all.
 */
#include "core/korb_thread.h"
#include "hdo/korb_hdo_internal.h"
#include "platform/korb_platform.h"

namespace {

// Tries to take a free lock before waiting: a hold of a few instructions (a reference
// count change) ends well within them, and no kernel object is needed then.
constexpr int spin_tries = 100;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

std::atomic_ref<void*> semaphore_of(korb_hdo_lock* lock) {
    return std::atomic_ref<void*>(lock->semaphore);
}

// The lock's semaphore, made and published by the first thread that needs it. Two
// threads may make one at once: the one that publishes first wins, the other closes its
// own. 0 or the mapped code of a refused creation.
uint32_t semaphore_get(korb_hdo_lock* lock, void** out) {
    void* semaphore = semaphore_of(lock).load(std::memory_order_acquire);
    if (!semaphore) {
        uint32_t error = 0;
        void* made = korb_platform_semaphore_create(0, 1, &error);
        if (!made) return error ? korb_thread_map_system_result(error) : KORB_THREAD_SYSTEM_FAILURE;
        if (semaphore_of(lock).compare_exchange_strong(semaphore, made, std::memory_order_acq_rel,
                                                       std::memory_order_acquire)) {
            semaphore = made;
        } else {
            korb_platform_handle_close(made);
        }
    }
    *out = semaphore;
    return 0;
}

} // namespace

uint32_t korb_hdo_lock_acquire_contended(korb_hdo_lock* lock, uint32_t self) {
    std::atomic_ref<int32_t> contention(lock->contention);
    for (int i = 0; i < spin_tries; ++i) {
        cpu_relax();
        int32_t free_count = 0;
        if (contention.load(std::memory_order_relaxed) == 0 &&
            contention.compare_exchange_weak(free_count, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            korb_hdo_lock_take(lock, self);
            return 0;
        }
    }
    void* semaphore = nullptr;
    if (uint32_t code = semaphore_get(lock, &semaphore)) return code; // nothing counted yet
    if (contention.fetch_add(1, std::memory_order_acq_rel) + 1 > 1) {
        uint32_t code = korb_thread_map_system_result(korb_platform_wait(semaphore));
        if (code != 0) {
            // The hold was not taken: withdraw from the count so that the holder's release
            // does not hand the lock to a waiter that left.
            contention.fetch_sub(1, std::memory_order_acq_rel);
            return code;
        }
    }
    korb_hdo_lock_take(lock, self);
    return 0;
}

void korb_hdo_lock_hand_over(korb_hdo_lock* lock) {
    korb_platform_semaphore_release(semaphore_of(lock).load(std::memory_order_acquire), 1);
}

void korb_hdo_lock_drain(korb_hdo_lock* lock) {
    std::atomic_ref<int32_t> contention(lock->contention);
    for (int i = 0; contention.load(std::memory_order_acquire) != 0; ++i) {
        if (i < spin_tries)
            cpu_relax();
        else
            korb_platform_yield();
    }
}

void korb_hdo_lock_destroy(korb_hdo_lock* lock) {
    korb_hdo_lock_drain(lock);
    if (void* semaphore = semaphore_of(lock).load(std::memory_order_acquire))
        korb_platform_handle_close(semaphore);
    lock->semaphore = nullptr;
}

/*
 * korb_thread.h - recursive locks, readers-writer locks, events and the thread-local
 * slot of the core library (error package 0x02).
 *
 * The recursive lock is a contention count, an owner, a depth and a semaphore: an
 * uncontended acquire or release is one locked add. The readers-writer lock lets a
 * waiting writer block new readers. The module owns the manager's shared thread-local
 * slot when it was the one to allocate it, and then keeps per-thread value tables in it.
 */
#ifndef KORB_THREAD_H
#define KORB_THREAD_H

#include <stdint.h>

#include "core/korb_error.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORB_THREAD_INVALID_ARGUMENT KORB_FAILURE(KORB_PACKAGE_THREAD, 0x0001u)
#define KORB_THREAD_OUT_OF_MEMORY KORB_FAILURE(KORB_PACKAGE_THREAD, 0x0002u)
#define KORB_THREAD_SYSTEM_TRY_AGAIN KORB_FAILURE(KORB_PACKAGE_THREAD, 0x0280u)
#define KORB_THREAD_SYSTEM_FAILURE KORB_FAILURE(KORB_PACKAGE_THREAD, 0x003Eu)
#define KORB_THREAD_NO_TLS_INDEX KORB_FAILURE(KORB_PACKAGE_THREAD, 0x0282u)
#define KORB_THREAD_WAIT_TIMEOUT KORB_STATUS(KORB_PACKAGE_THREAD, 0x0084u) /* a status */

/* ---- Lifecycle ---- */

/* Counted initialize: brings up the runtime and takes the shared thread-local slot when
 * it is still unallocated. 0, or 10 on failure (no index free: runtime released). */
uint32_t korb_thread_initialize(void);
/* Counted shutdown: the final one cleans up the calling thread's record and frees the
 * slot if this module allocated it, then releases the runtime. 0, or 7. */
uint32_t korb_thread_shutdown(void);
uint32_t korb_thread_is_initialized(void);
/* Non-zero while this module owns the shared thread-local slot. */
uint8_t korb_thread_owns_tls_slot(void);

/* Maps a wait result or a system error number to a code of package 0x02:
 * 0 and 0x80 -> 0; 0x102 -> 0x10020084; 11 -> 0x90020280; 12 -> 0x90020002;
 * 22 and 0xFFFFFFFF -> 0x90020001; anything else -> 0x9002003E. */
uint32_t korb_thread_map_system_result(uint32_t value);

/* ---- Recursive lock ---- */

typedef struct korb_thread_lock {
    int32_t contention; /* holds plus waiters, changed only by locked adds */
    uint32_t owner;     /* thread id of the holder, 0 when free */
    uint32_t depth;     /* recursion depth of the holder */
    void* semaphore;    /* initial count 0, maximum 1 */
} korb_thread_lock;

/* 0x90020001 for a null out pointer, 0x90020002 when the record cannot be allocated,
 * or the mapped system error when the semaphore is refused (nothing is left behind). */
uint32_t korb_thread_lock_create(korb_thread_lock** out_lock);
/* Closes the semaphore and frees the record; nothing for null. Returns 0. */
uint32_t korb_thread_lock_destroy(korb_thread_lock* lock);
/* Takes the lock, recursively for its holder; blocks while another thread holds it.
 * 0x90020001 for null; a failed wait returns its mapped code and takes nothing. */
uint32_t korb_thread_lock_acquire(korb_thread_lock* lock);
/* Gives back one hold; the last hold passes the lock to one waiter. 0x90020001 for
 * null, else 0. The caller must be the holder (not checked). */
uint32_t korb_thread_lock_release(korb_thread_lock* lock);

/* ---- Readers-writer lock ---- */

typedef struct korb_thread_rwlock korb_thread_rwlock;

/* 0x90020001 for a null out pointer, 0x90020002 when the record cannot be allocated. */
uint32_t korb_thread_rwlock_create(korb_thread_rwlock** out_lock);
/* Deletes both critical sections, closes the event and frees the record; nothing for null. */
uint32_t korb_thread_rwlock_destroy(korb_thread_rwlock* lock);
/* Shared hold; waits while a writer holds or waits for the gate. 0x90020001 for null. */
uint32_t korb_thread_rwlock_read_lock(korb_thread_rwlock* lock);
/* Exclusive hold; waits until every reader has unlocked. 0x90020001 for null. */
uint32_t korb_thread_rwlock_write_lock(korb_thread_rwlock* lock);
/* Ends the writer's hold, or one reader's. 0x90020001 for null or when nothing is held. */
uint32_t korb_thread_rwlock_unlock(korb_thread_rwlock* lock);

/* ---- Events ---- */

typedef struct korb_thread_event korb_thread_event;

/* Creates an unnamed event with the low byte of each flag. 0x90020001 for a null out
 * pointer, 0x90020002 when the record cannot be allocated; when the system refuses
 * the event, the record is freed and the mapped system error returned. */
uint32_t korb_thread_event_create(korb_thread_event** out_event, uint32_t initial_state,
                                  uint32_t manual_reset);
/* Closes the handle and frees the record; nothing for null. Returns 0. */
uint32_t korb_thread_event_destroy(korb_thread_event* event);
/* Signals, resets and waits on an event; 0x90020001 for null. The timed wait returns
 * 0x10020084 (a status) when the time ran out. */
uint32_t korb_thread_event_set(korb_thread_event* event);
uint32_t korb_thread_event_reset(korb_thread_event* event);
uint32_t korb_thread_event_wait(korb_thread_event* event);
uint32_t korb_thread_event_wait_timeout(korb_thread_event* event, uint32_t milliseconds);

/* ---- Per-thread values ---- */

typedef void (*korb_thread_value_destructor)(void* value);

/* Stores a value under a key in the calling thread's record (made on first use),
 * replacing the entry of that key (the old value's destructor is not called). The
 * destructor, when given, runs with the value when the record is destroyed at the
 * module's final shutdown. 0x90020001 when the module does not own the slot;
 * 0x90020002 when memory runs out (nothing changes). */
uint32_t korb_thread_value_set(uint32_t key, void* value, korb_thread_value_destructor destructor);
/* The calling thread's value of a key, or null. */
void* korb_thread_value_get(uint32_t key);

#ifdef __cplusplus
}
#endif

#endif /* KORB_THREAD_H */

/*
 * korb_atomic.h - spin locks, atomic counters and the init counter protocol.
 *
 * Every core module and the match module itself are initialized and shut down through
 * an init counter: a spin lock word and a reference count, both static and 0 at load.
 * The first successful initialize runs the module's init routine; later ones only
 * count; the shutdown that would take the count from 1 to 0 runs the module's shutdown
 * callback. The protocol is implemented once here and used by every module; the core
 * modules run it through their lifecycle records (korb_module.h).
 *
 * Codes: 0 success; 0x901F0001 for a null address or the release of a spin lock that
 * was not held; the counters report the plain numbers 7 (not initialized) and pass on
 * whatever the init routine or shutdown callback returned.
 */
#ifndef KORB_ATOMIC_H
#define KORB_ATOMIC_H

#include <stdint.h>

#include "core/korb_error.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORB_ATOMIC_INVALID_ARGUMENT KORB_FAILURE(KORB_PACKAGE_ATOMIC, KORB_NUMBER_INVALID_ARGUMENT)

/* Spins until the word is changed from a value other than 1 to 1 by this caller; gives
 * up the processor every 4000 tries. Not recursive. */
uint32_t korb_spinlock_acquire(uint32_t* lock);
/* Exchanges the word with 0; 0x901F0001 if it did not hold 1 (it is 0 afterwards). */
uint32_t korb_spinlock_release(uint32_t* lock);

/* Single locked read-modify-write operations on a 32-bit counter; the out pointers are
 * optional. A null counter returns 0x901F0001 and does nothing. */
uint32_t korb_atomic_add(int32_t* counter, int32_t delta);
uint32_t korb_atomic_increment(int32_t* counter, int32_t* out_value);
uint32_t korb_atomic_decrement(int32_t* counter, int32_t* out_value);
uint32_t korb_atomic_read(int32_t* counter, int32_t* out_value);
uint32_t korb_atomic_set(int32_t* counter, int32_t value);

/* One module's init counter. Static, zero at load. */
typedef struct korb_init_counter {
    uint32_t lock;
    uint32_t count;
} korb_init_counter;

/* An init routine or shutdown callback: given the argument of the counted call. */
typedef uint32_t (*korb_init_fn)(void* argument);

/* Counted initialize: under the lock, count above 0 adds 1 and reports 0; otherwise runs
 * the routine and sets the count to 1 only when it returned 0. Reports the routine's
 * code. */
uint32_t korb_init_counted_initialize(korb_init_counter* counter, korb_init_fn routine, void* argument);

/* Counted shutdown: 7 at count 0; at count 1 with a callback, runs it and drops the
 * count to 0 only when it returned 0 (otherwise reports its code, count unchanged); in
 * every other case subtracts 1 and reports 0. */
uint32_t korb_init_counted_shutdown(korb_init_counter* counter, korb_init_fn callback, void* argument);

/* Shutdown-all: 7 at count 0; otherwise runs the callback (if any) and, when it
 * returned 0, sets the count to 0 whatever it was. */
uint32_t korb_init_shutdown_all(korb_init_counter* counter, korb_init_fn callback, void* argument);

/* The count, read without the lock (atomically). Non-zero means initialized. */
uint32_t korb_init_count(const korb_init_counter* counter);

#ifdef __cplusplus
}
#endif

#endif /* KORB_ATOMIC_H */

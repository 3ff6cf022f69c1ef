/*
 * korb_random.h - lifecycle of the random module and its common front.
 *
 * Only the lifecycle exists in this system: the first initialize of korb_random creates
 * the module's recursive lock and its event (not signalled, automatic reset); the last
 * shutdown releases its two resource slots, destroys both and takes its dependencies
 * down. korb_random_common counts its users over korb_random.
 */
#ifndef KORB_RANDOM_H
#define KORB_RANDOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counted initialize: runtime, korb_thread, korb_string, korb_stream, then the lock and
 * the event. 0, or 10 on failure (everything brought up in the attempt is undone). */
uint32_t korb_random_initialize(void);
/* Counted shutdown: 0, or 7 when not initialized. */
uint32_t korb_random_shutdown(void);
/* The init count, read without the lock: non-zero while initialized. */
uint32_t korb_random_is_initialized(void);
/* Non-zero while the module's lock and event exist. */
uint8_t korb_random_has_lock_and_event(void);

#ifdef __cplusplus
}
#endif

#endif /* KORB_RANDOM_H */

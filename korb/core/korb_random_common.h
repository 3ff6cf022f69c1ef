/*
 * korb_random_common.h - the common front of the random module.
 *
 * Its initialize brings up korb_random when its own count is 0, ignores the result and
 * counts in every case; its last shutdown takes korb_random down.
 */
#ifndef KORB_RANDOM_COMMON_H
#define KORB_RANDOM_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Always 0: counts even when korb_random could not be brought up. */
uint32_t korb_random_common_initialize(void);
/* Counted shutdown: 0, 7 when not initialized, or korb_random's failing code (logged
 * with source korb_random_common). */
uint32_t korb_random_common_shutdown(void);
/* The init count, read without the lock: non-zero while initialized. */
uint32_t korb_random_common_is_initialized(void);

#ifdef __cplusplus
}
#endif

#endif /* KORB_RANDOM_COMMON_H */

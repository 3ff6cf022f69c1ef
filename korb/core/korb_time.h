/*
 * korb_time.h - the wall clock of the core library.
 *
 * The module reads the performance-counter frequency at its first initialize and gives
 * wall-clock readings in microseconds since 1970-01-01 00:00 UTC.
 */
#ifndef KORB_TIME_H
#define KORB_TIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counted initialize: brings up the runtime and korb_string. 0, or 10 on failure. */
uint32_t korb_time_initialize(void);
/* Counted shutdown: releases korb_string and the runtime. 0, or 7 when not initialized. */
uint32_t korb_time_shutdown(void);
/* The init count, read without the lock: non-zero while initialized. */
uint32_t korb_time_is_initialized(void);

/* Microseconds since 1970-01-01 00:00 UTC: the system file time / 10 - 11644473600000000. */
uint64_t korb_time_now_us(void);
/* The same conversion applied to a given file time (100 ns units since 1601-01-01). */
uint64_t korb_time_file_time_to_us(uint64_t file_time);
/* Performance-counter ticks per second, read at the first initialize (0 before). */
uint64_t korb_time_performance_frequency(void);

#ifdef __cplusplus
}
#endif

#endif /* KORB_TIME_H */

/*
 * korb_datatypes.h - lifecycle of the containers' module (error package 0x0D).
 *
 * The hash table, string map and vector refuse work with 0x900D0007 while this module
 * is not initialized.
 */
#ifndef KORB_DATATYPES_H
#define KORB_DATATYPES_H

#include <stdint.h>

#include "core/korb_error.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORB_DATATYPES_NOT_INITIALIZED KORB_FAILURE(KORB_PACKAGE_DATATYPES, KORB_NUMBER_NOT_INITIALIZED)

/* Counted initialize: runtime, korb_thread, korb_string, korb_random_common. 0, or 10
 * on failure (the failing code is logged with source korb_datatypes). */
uint32_t korb_datatypes_initialize(void);
/* Counted shutdown: releases korb_random_common, korb_string, korb_thread and the
 * runtime. 0, or 7 when not initialized. */
uint32_t korb_datatypes_shutdown(void);
/* The init count, read without the lock: non-zero while initialized. */
uint32_t korb_datatypes_is_initialized(void);

#ifdef __cplusplus
}
#endif

#endif /* KORB_DATATYPES_H */

/*
 * korb_hdo.h - the hierarchical data-object module (error package 0x11): lifecycle.
 *
 * Reference-counted trees of named nodes read from XML and queried with paths. Node
 * creation and the XML reader refuse with 0x90110007 while the module is not
 * initialized.
 */
#ifndef KORB_HDO_H
#define KORB_HDO_H

#include <stdint.h>

#include "korb_error.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORB_HDO_NOT_INITIALIZED KORB_FAILURE(KORB_PACKAGE_HDO, KORB_NUMBER_NOT_INITIALIZED)

/* Counted initialize: runtime, korb_string, korb_thread, korb_datatypes, korb_xml. 0, or
 * 10 on failure (the failing code is logged with source korb_hdo). */
uint32_t korb_hdo_initialize(void);
/* Counted shutdown: releases runtime, korb_string, korb_thread, korb_datatypes and
 * korb_xml, in that order. 0, or 7 when not initialized. */
uint32_t korb_hdo_shutdown(void);
/* The init count, read without the lock: non-zero while initialized. */
uint32_t korb_hdo_is_initialized(void);

#ifdef __cplusplus
}
#endif

#endif /* KORB_HDO_H */

/*
 * korb_stringmap.h - string keys to zero-terminated string values (error package 0x0D).
 *
 * A thin layer over korb_hashtable that fixes the value type: a value is stored with its
 * terminator (size = length + 1; a null value is stored as null with size 0) and is
 * checked to still be a zero-terminated string when it is read. Every hash-table creation
 * flag passes through to the table with its meaning there (flags 0: keys without regard
 * to ASCII letter case, a second add under a key replaces its value, values copied); the
 * map adds one flag of its own. The table has no release callback, so by-reference
 * values are never released by the map. The map has no lock of its own; with
 * KORB_HASHTABLE_FLAG_THREADSAFE its table locks each operation.
 */
#ifndef KORB_STRINGMAP_H
#define KORB_STRINGMAP_H

#include <stdint.h>

#include "containers/korb_hashtable.h"
#include "core/korb_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Values are held by reference (the caller keeps them alive); without it they are copied. */
#define KORB_STRINGMAP_FLAG_VALUE_REFERENCE 0x1000u

#define KORB_STRINGMAP_MAGIC 0x1ABCDEF2u

#define KORB_STRINGMAP_INVALID_ARGUMENT KORB_FAILURE(KORB_PACKAGE_DATATYPES, KORB_NUMBER_INVALID_ARGUMENT)
#define KORB_STRINGMAP_OUT_OF_MEMORY KORB_FAILURE(KORB_PACKAGE_DATATYPES, KORB_NUMBER_OUT_OF_MEMORY)
#define KORB_STRINGMAP_NOT_FOUND KORB_STATUS(KORB_PACKAGE_DATATYPES, KORB_NUMBER_NOT_FOUND) /* a status */
#define KORB_STRINGMAP_NOT_INITIALIZED KORB_FAILURE(KORB_PACKAGE_DATATYPES, KORB_NUMBER_NOT_INITIALIZED)
#define KORB_STRINGMAP_BAD_HANDLE KORB_FAILURE(KORB_PACKAGE_DATATYPES, 0x0321u)
#define KORB_STRINGMAP_NOT_A_STRING KORB_FAILURE(KORB_PACKAGE_DATATYPES, 0x0360u)

typedef struct korb_stringmap {
    uint32_t magic;        /* KORB_STRINGMAP_MAGIC */
    korb_hashtable* table; /* the map's flags, no release callback; in the map's block */
    uint32_t flags;
} korb_stringmap;

/* Every function returns 0, a failure (logged under the source name korb_stringmap when
 * package 0x0D's error bit is set) or a status. A handle without the map magic gives
 * 0x900D0321. Errors of the table are passed on as they are. */

/* Makes a new, empty map. 0x900D0007 while korb_datatypes is not initialized; 0x900D0001
 * for a null out; 0x900D0002 without memory for the handle; a failure to create the table
 * is returned with nothing left behind. */
uint32_t korb_stringmap_create(korb_stringmap** out_map, uint32_t flags);

/* Bytes of storage that korb_stringmap_init_in_place needs: the handle, its table and the
 * room the table is lent (see korb_stringmap.cpp). */
#define KORB_STRINGMAP_IN_PLACE_SIZE 512u

/* korb_stringmap_create over storage the caller owns (KORB_STRINGMAP_IN_PLACE_SIZE bytes,
 * 16-byte aligned, any contents), for a map that lives inside a larger block: codes as
 * create, 0x900D0001 for null storage. Such a map is ended with
 * korb_stringmap_finish_in_place, never with delete; copies of it are ordinary maps. */
uint32_t korb_stringmap_init_in_place(void* storage, uint32_t flags, korb_stringmap** out_map);

/* Deletes the table of a map made by init_in_place, leaving the storage to its owner.
 * Null is accepted (0). Codes as delete. */
uint32_t korb_stringmap_finish_in_place(korb_stringmap* map);

/* Deletes the table, then frees the handle. Null is accepted (0). When deleting the table
 * fails, the handle stays and the error is returned. */
uint32_t korb_stringmap_delete(korb_stringmap* map);

/* A new map with the same flags whose table is a copy of this one's: copied values are
 * duplicated, by-reference values shared. 0x900D0001 for a null map or out; on any
 * failure nothing is left behind and the out pointer is not written. */
uint32_t korb_stringmap_copy(korb_stringmap* map, korb_stringmap** out_copy);

/* Adds a value (null allowed) under a key, copying it unless the map holds values by
 * reference; an existing key follows the table's flags (replace by default).
 * 0x900D0001 for a null map or key; 0x900D0002 without memory (nothing changes). */
uint32_t korb_stringmap_value_add(korb_stringmap* map, const char* key, const char* value);

/* The index-th value (from 0; always 0 unless KORB_HASHTABLE_FLAG_MULTIVALUE) of a key.
 * The optional output receives the map's own pointer (null for a null value), which stays
 * owned by the map. 0x100D0003 (a status) when the key is absent or the index is beyond
 * its values; 0x900D0360 when the stored value is not a zero-terminated string (the
 * output is not written); 0x900D0001 for a null map or key. */
uint32_t korb_stringmap_value_find(korb_stringmap* map, const char* key, uint32_t index,
                                   const char** out_value);

#ifdef __cplusplus
}
#endif

#endif /* KORB_STRINGMAP_H */

/*
 * korb_hashtable.h - the core library's keyed container (error package 0x0D).
 *
 * A chained hash table from zero-terminated string keys to one or more opaque values per
 * key, remembering the order in which keys were first added. Keys match without regard to
 * ASCII letter case unless the table is case-sensitive. Values are copied into the table
 * or kept by reference; the release callback given at creation is how the table gives
 * values back (on replacement, removal of copied values, clear and delete). An entry
 * with one value is a single allocation holding the entry, its value record, its list
 * slot, the copied bytes and the key copy. Further values are records of their own, but
 * in a table without a lock a by-reference value's record comes from a pool of blocks
 * that the table frees when it is deleted. Positional enumeration walks all values in
 * insertion order in constant time per step. A key's hash is that of korb_string_hash
 * (5381, then hash * 33 + byte, a..z taken as A..Z unless case-sensitive) and its bucket
 * is hash AND (bucket count - 1); keys match as korb_string_equal with folding unless
 * case-sensitive. Thread-safe tables take a readers-writer lock per operation and keep
 * replaced values that had been handed out alive until the next clear or delete.
 *
 * The records are declared here so that their layout can be pinned and inspected, and so
 * that the step of a positional walk can be served inline; they are read and written only
 * by the table's functions.
 */
#ifndef KORB_HASHTABLE_H
#define KORB_HASHTABLE_H

#include <stdint.h>

#include "core/korb_error.h"
#include "core/korb_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Creation flags ---- */

/* The table owns a readers-writer lock, taken by every operation on it. */
#define KORB_HASHTABLE_FLAG_THREADSAFE 0x1u
/* Keys are hashed and compared byte for byte; without it a..z count as A..Z. */
#define KORB_HASHTABLE_FLAG_CASE_SENSITIVE 0x10u
/* Adding under a key that exists is refused (wins over MULTIVALUE). */
#define KORB_HASHTABLE_FLAG_UNIQUE 0x20u
/* Adding under a key that exists appends a further value. Without UNIQUE and MULTIVALUE
 * it replaces the key's first value. */
#define KORB_HASHTABLE_FLAG_MULTIVALUE 0x40u
/* A replaced value is released at once even if it had been handed out. */
#define KORB_HASHTABLE_FLAG_RELEASE_AT_ONCE 0x80u
/* Keys are not copied; the caller keeps them alive for the table's life. */
#define KORB_HASHTABLE_FLAG_KEY_REFERENCE 0x100u

/* ---- Codes ---- */

#define KORB_HASHTABLE_MAGIC 0x12ABCDEFu

#define KORB_HASHTABLE_INVALID_ARGUMENT KORB_FAILURE(KORB_PACKAGE_DATATYPES, KORB_NUMBER_INVALID_ARGUMENT)
#define KORB_HASHTABLE_OUT_OF_MEMORY KORB_FAILURE(KORB_PACKAGE_DATATYPES, KORB_NUMBER_OUT_OF_MEMORY)
#define KORB_HASHTABLE_NOT_FOUND KORB_STATUS(KORB_PACKAGE_DATATYPES, KORB_NUMBER_NOT_FOUND) /* a status */
#define KORB_HASHTABLE_NOT_INITIALIZED KORB_FAILURE(KORB_PACKAGE_DATATYPES, KORB_NUMBER_NOT_INITIALIZED)
#define KORB_HASHTABLE_BAD_HANDLE KORB_FAILURE(KORB_PACKAGE_DATATYPES, 0x0321u)
#define KORB_HASHTABLE_END KORB_STATUS(KORB_PACKAGE_DATATYPES, 0x0361u) /* a status */
#define KORB_HASHTABLE_KEY_EXISTS KORB_FAILURE(KORB_PACKAGE_DATATYPES, 0x0368u)

/* Bucket count of the first bucket array; later rebuilds double it. */
#define KORB_HASHTABLE_MIN_BUCKETS 16u

/* ---- Records ---- */

/* Gives a value back: its data pointer (never null) and its size. */
typedef void (*korb_hashtable_release_fn)(void* data, uint32_t size);

typedef struct korb_hashtable_value {
    void* data; /* null exactly when size is 0 */
    uint32_t size;
    uint8_t copied;     /* the bytes live inside the record's (or the entry's) allocation */
    uint8_t separate;   /* 0: an entry's first value; 1: its own allocation; 2: from the pool */
    uint8_t handed_out; /* set (atomically) by find and positional get; never cleared */
} korb_hashtable_value;

/* A growable array of value-record pointers. */
typedef struct korb_hashtable_value_list {
    korb_hashtable_value** items;
    uint32_t capacity;
    uint32_t count;
    uint8_t separate; /* items is its own allocation (not the entry's inline slot) */
} korb_hashtable_value_list;

typedef struct korb_hashtable_entry {
    uint32_t hash;
    uint32_t key_length; /* bytes before the key's terminator (fills the slot after hash) */
    const char* key;     /* copy inside the entry, or the caller's with KEY_REFERENCE */
    struct korb_hashtable_entry* chain_next;
    struct korb_hashtable_entry* chain_prev;
    struct korb_hashtable_entry* order_next;
    struct korb_hashtable_entry* order_prev;
    korb_hashtable_value_list values;
    korb_hashtable_value* inline_slot;
    korb_hashtable_value inline_value;
    /* followed, in the same allocation, by the first value's bytes and a zero byte (when
     * copied), then the key's bytes and terminator (unless KEY_REFERENCE) */
} korb_hashtable_entry;

typedef struct korb_hashtable {
    uint32_t magic;           /* KORB_HASHTABLE_MAGIC */
    korb_thread_rwlock* lock; /* only with KORB_HASHTABLE_FLAG_THREADSAFE */
    uint32_t flags;
    korb_hashtable_release_fn release;
    korb_hashtable_entry* first; /* insertion order */
    korb_hashtable_entry* last;
    uint32_t total;                     /* values over all entries */
    korb_hashtable_entry* cursor_entry; /* positional enumeration: an entry ... */
    uint32_t cursor_position;           /* ... and the flat position of its first value */
    korb_hashtable_value_list deferred; /* replaced handed-out values kept until clear */
    uint32_t bucket_count;              /* 0 until the first add, then a power of two >= 16 */
    uint32_t occupied_count;            /* buckets whose chain is not empty */
    uint32_t collision_count;           /* keys added into occupied buckets since the last rebuild */
    korb_hashtable_entry** buckets;
    /* Room lent by the owner of the handle's storage (korb_hashtable_lend_room): a bucket
     * array of KORB_HASHTABLE_MIN_BUCKETS, then room for one entry. Null when none. */
    unsigned char* room;
    uint32_t room_entry_size; /* bytes of the entry's room */
    uint8_t room_entry_taken; /* an entry lives in the room */
    /* The record pool of a table without a lock: further by-reference values take their
     * records from blocks of many, freed with the table. */
    korb_hashtable_value* free_records; /* pooled records not in use, linked through data */
    void* record_blocks;                /* the pool's blocks, each starting with the next's address */
    uint32_t record_block_count;        /* records in the next block (0: the first size) */
} korb_hashtable;

/* ---- Functions ----
 *
 * Every function returns a code: 0, a failure of package 0x0D (logged under the source
 * name korb_hashtable when the package's error bit is set), a status (not logged), or
 * the failure of a lock operation (package 0x02). A handle that does not carry the table
 * magic gives 0x900D0321. Unless said otherwise a failed call leaves the table as it was.
 * Release callbacks run after the table's lock is released, except for deferred values
 * (inside clear's lock) and, in thread-safe tables, for copied bytes that live inside an
 * entry that stays in the table (inside the lock, so that no other thread frees the
 * entry first). */

/* Makes a new, empty table without bucket array. 0x900D0007 while korb_datatypes is not
 * initialized; 0x900D0001 for a null out; 0x900D0002 without memory; with THREADSAFE a
 * failure to create the lock returns the lock's code (nothing is left behind). */
uint32_t korb_hashtable_create(korb_hashtable** out_table, uint32_t flags, korb_hashtable_release_fn release);

/* Clears the table (as korb_hashtable_clear), destroys its lock and frees the bucket array
 * and the handle. Null is accepted (0). When the clear fails nothing is freed. */
uint32_t korb_hashtable_delete(korb_hashtable* table);

/* Releases every value and every deferred value and removes all entries; the bucket array
 * keeps its size. 0x900D0001 for a null table. */
uint32_t korb_hashtable_clear(korb_hashtable* table);

/* The same lifecycle over storage the caller owns (a handle embedded in a larger record,
 * as the string map's): init sets up a zeroed korb_hashtable as a new, empty table
 * (codes as create, 0x900D0001 for null storage); finish is delete without freeing the
 * storage (0x900D0001 for null); copy_in_place fills zeroed storage with a copy of the
 * source (codes as copy; on failure the storage holds nothing that needs finishing). */
uint32_t korb_hashtable_init_in_place(korb_hashtable* storage, uint32_t flags,
                                      korb_hashtable_release_fn release);
uint32_t korb_hashtable_finish_in_place(korb_hashtable* table);
uint32_t korb_hashtable_copy_in_place(korb_hashtable* source, korb_hashtable* storage);

/* The bytes of room that korb_hashtable_lend_room needs to hold the first bucket array
 * and one entry of up to entry_size bytes (record, copied value and key copy included). */
#define KORB_HASHTABLE_ROOM_SIZE(entry_size)                                                                 \
    (KORB_HASHTABLE_MIN_BUCKETS * (sizeof(korb_hashtable_entry*) + sizeof(uint32_t)) + (entry_size))

/* Lends a table without a lock room inside its owner's block (size bytes, pointer-aligned,
 * at least KORB_HASHTABLE_ROOM_SIZE(0), living as long as the handle's storage): the
 * table's first bucket array lives there, and so does one entry that fits the rest, so
 * that a small table costs no allocation of its own. Behaviour and codes are the same
 * either way; only allocations are saved. Called on an empty table after init_in_place,
 * or on zeroed storage before copy_in_place. A table with a lock ignores the room (its
 * entries are freed outside the lock). 0x900D0001 for a null table or room or too little
 * room. */
uint32_t korb_hashtable_lend_room(korb_hashtable* table, void* room, uint32_t size);

/* Makes a new table with the source's flags, callback, keys and values in the same order:
 * copied values are copied again, by-reference values share the source's pointer (so a
 * copy is meant for tables without a callback or with copied values). An empty source
 * gives an empty copy without bucket array. 0x900D0001 for a null source or out;
 * 0x900D0002 without memory: the partial copy is discarded without calling the callback
 * and the out pointer is not written. */
uint32_t korb_hashtable_copy(korb_hashtable* source, korb_hashtable** out_copy);

/* The total number of values (not keys). 0x900D0001 for a null table or out. */
uint32_t korb_hashtable_count(korb_hashtable* table, uint32_t* out_count);

/* Adds a value under a key. copy non-zero: size bytes are copied from data; zero: data is
 * kept by reference. data and size are both given or both absent (null and 0: an empty
 * value). An absent key gets a new entry (the first add makes 16 buckets; a rebuild
 * doubles them at three quarters load). An existing key: UNIQUE refuses with 0x900D0368;
 * MULTIVALUE appends; otherwise the key's first value is replaced and the old value goes
 * to the callback (in a thread-safe table without RELEASE_AT_ONCE, an old value that had
 * been handed out is kept until clear; if that fails it is released at once, the new
 * value stays, and 0x900D0002 is returned). 0x900D0001 for a null table or key or for
 * data without size or size without data; 0x900D0002 without memory (the callback is not
 * called for the caller's value). */
uint32_t korb_hashtable_value_add(korb_hashtable* table, const char* key, const void* data, uint32_t size,
                                  uint8_t copy);

/* The index-th value (from 0) of a key; both outputs optional. Marks the value as handed
 * out. 0x100D0003 (a status) when the key is absent, the index is not below its value
 * count, or the table is null; 0x900D0001 for a null key. Takes the shared lock. */
uint32_t korb_hashtable_value_find(korb_hashtable* table, const char* key, uint32_t index, void** out_data,
                                   uint32_t* out_size);

/* Replaces the index-th value of an existing key with a new value (as add's replacement);
 * the value count does not change. 0x100D0003 when the key is absent or the index is not
 * below its value count; 0x900D0001 and 0x900D0002 as add. */
uint32_t korb_hashtable_value_update(korb_hashtable* table, const char* key, uint32_t index, const void* data,
                                     uint32_t size, uint8_t copy);

/* Removes the index-th value of a key; later values move down. A by-reference value passes
 * to the caller: the outputs given receive its pointer and size and the callback is not
 * called. A copied value goes to the callback; the outputs receive null and 0. The key
 * goes when its last value does. 0x100D0003 when absent; 0x900D0001 for a null table or
 * key. */
uint32_t korb_hashtable_value_remove(korb_hashtable* table, const char* key, uint32_t index, void** out_data,
                                     uint32_t* out_size);

/* The number of values of a key. An absent key gives 0 and leaves the output as it was.
 * 0x900D0001 for a null table, key or out. */
uint32_t korb_hashtable_value_count(korb_hashtable* table, const char* key, uint32_t* out_count);

/* The value records of a key, in list order, read in place: for a caller that keeps the
 * table from changing while it reads them (its own lock over a table made without one).
 * Takes no lock and marks nothing handed out. Null and 0 for an absent key or an empty
 * table; the pointers stay valid until the key's values change. */
void korb_hashtable_values_in_place(const korb_hashtable* table, const char* key,
                                    korb_hashtable_value* const** out_items, uint32_t* out_count);

/* The value at a flat position: entries in insertion order, each entry's values in list
 * order. Walking positions 0, 1, 2, ... costs constant time per step. All outputs are
 * optional; the key is the entry's stored key pointer. Marks the value as handed out.
 * 0x100D0361 (a status) when the position is not below the total count; 0x900D0001 for a
 * null table; 0x900D0321 for a handle that is not a table. Takes the exclusive lock (it
 * moves the cursor). This is the whole operation; korb_hashtable_index_get below is the
 * same with its common step inlined. */
uint32_t korb_hashtable_index_get_at(korb_hashtable* table, uint32_t position, const char** out_key,
                                     void** out_data, uint32_t* out_size);

/* korb_hashtable_index_get_at (same arguments, codes and effects). A table without a lock
 * whose cursor stands on the position's entry or on the entry before it is served here, in
 * the caller, so that a walk costs no call per value; everything else (a lock, a jump, the
 * end, a bad handle) goes to korb_hashtable_index_get_at. */
static inline uint32_t korb_hashtable_index_get(korb_hashtable* table, uint32_t position,
                                                const char** out_key, void** out_data, uint32_t* out_size) {
    if (table && table->magic == KORB_HASHTABLE_MAGIC && !table->lock && table->cursor_entry &&
        position >= table->cursor_position) {
        korb_hashtable_entry* entry = table->cursor_entry;
        uint32_t offset = position - table->cursor_position;
        if (offset == entry->values.count && entry->order_next) {
            /* One past the cursor entry's values: the next entry's first value. */
            table->cursor_position += entry->values.count;
            entry = entry->order_next;
            table->cursor_entry = entry;
            offset = 0;
        }
        if (offset < entry->values.count) {
            korb_hashtable_value* record = entry->values.items[offset];
            /* Without a lock only one thread uses the table: a plain store will do. */
            if (!record->handed_out) record->handed_out = 1;
            if (out_key) *out_key = entry->key;
            if (out_data) *out_data = record->data;
            if (out_size) *out_size = record->size;
            return 0;
        }
    }
    return korb_hashtable_index_get_at(table, position, out_key, out_data, out_size);
}

#ifdef __cplusplus
}
#endif

#endif /* KORB_HASHTABLE_H */

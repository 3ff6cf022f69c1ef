/*
 * korb_vector.h - the core library's growable array of opaque elements (error package
 * 0x0D).
 *
 * Elements are pointer-sized values stored as passed (the vector never copies what they
 * point to), appended or, with KORB_VECTOR_FLAG_SORTED, inserted after the last element
 * that compares equal. The vector owns its elements through the release callback given
 * at creation: clear and delete pass every non-null element to it in index order. The
 * element array starts at 16 slots on the first add and grows by half when full; it
 * never shrinks. A thread-safe vector takes its recursive lock around every operation,
 * and its release callback runs inside that lock.
 */
#ifndef KORB_VECTOR_H
#define KORB_VECTOR_H

#include <stdint.h>

#include "core/korb_error.h"
#include "core/korb_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the inline append's common case for the compiler, where it takes the hint. */
#if defined(__GNUC__)
#define KORB_VECTOR_LIKELY(condition) __builtin_expect(!!(condition), 1)
#else
#define KORB_VECTOR_LIKELY(condition) (condition)
#endif

/* The vector owns a recursive lock, taken by every operation on it. */
#define KORB_VECTOR_FLAG_THREADSAFE 0x1u
/* Adds insert at the sorted position instead of appending. */
#define KORB_VECTOR_FLAG_SORTED 0x10u

#define KORB_VECTOR_MAGIC 0xABCDEF12u

/* Capacity of the first element array; each later growth takes (capacity / 2) * 3. */
#define KORB_VECTOR_INITIAL_CAPACITY 16u

#define KORB_VECTOR_INVALID_ARGUMENT KORB_FAILURE(KORB_PACKAGE_DATATYPES, KORB_NUMBER_INVALID_ARGUMENT)
#define KORB_VECTOR_OUT_OF_MEMORY KORB_FAILURE(KORB_PACKAGE_DATATYPES, KORB_NUMBER_OUT_OF_MEMORY)
#define KORB_VECTOR_NOT_FOUND KORB_STATUS(KORB_PACKAGE_DATATYPES, KORB_NUMBER_NOT_FOUND) /* a status */
#define KORB_VECTOR_NOT_INITIALIZED KORB_FAILURE(KORB_PACKAGE_DATATYPES, KORB_NUMBER_NOT_INITIALIZED)
#define KORB_VECTOR_BAD_HANDLE_ADD KORB_FAILURE(KORB_PACKAGE_DATATYPES, 0x0320u) /* add, delete */
#define KORB_VECTOR_BAD_HANDLE KORB_FAILURE(KORB_PACKAGE_DATATYPES, 0x0321u)     /* clear, count, get */
#define KORB_VECTOR_END KORB_STATUS(KORB_PACKAGE_DATATYPES, 0x0361u)             /* a status */

/* Orders a probe against a stored element: negative when the probe sorts before it, 0
 * when equal, positive after. */
typedef int32_t (*korb_vector_compare_fn)(void* probe, void* stored);
/* Gives one (non-null) element back. */
typedef void (*korb_vector_release_fn)(void* element);

typedef struct korb_vector {
    uint32_t magic;         /* KORB_VECTOR_MAGIC */
    korb_thread_lock* lock; /* only with KORB_VECTOR_FLAG_THREADSAFE */
    uintptr_t* elements;    /* null until the first add; each slot holds an element's bits */
    uint32_t capacity;
    uint32_t count;
    uint32_t flags;
    korb_vector_compare_fn compare; /* null: elements compare as unsigned numbers */
    korb_vector_release_fn release; /* may be null */
} korb_vector;

/* Every function returns 0, a failure (logged under the source name korb_vector when
 * package 0x0D's error bit is set) or a status; a failure to take the lock is returned as
 * the lock reports it (package 0x02). */

/* Makes an empty vector without element array. 0x900D0007 while korb_datatypes is not
 * initialized; 0x900D0001 for a null out; 0x900D0002 without memory; with THREADSAFE a
 * failure to create the lock is returned with nothing left behind. */
uint32_t korb_vector_create(korb_vector** out_vector, uint32_t flags, korb_vector_compare_fn compare,
                            korb_vector_release_fn release);

/* Releases every element (as clear), destroys the lock and frees the array and the
 * handle. Null is accepted (0); 0x900D0320 for a handle without the vector magic (nothing
 * is freed). */
uint32_t korb_vector_delete(korb_vector* vector);

/* Appends an element (null allowed), or with SORTED inserts it after the last element that
 * compares equal (null refused with 0x900D0001). 0x900D0001 for a null vector; 0x900D0320
 * for a handle without the vector magic; 0x900D0002 when the array cannot grow (the
 * vector is unchanged and the element not taken). The common case is inline: an append to
 * an unlocked, unsorted vector with room left is a store and an increment in the caller;
 * everything else is korb_vector_add_slow, with the same contract. A non-null handle is
 * read up to the size of a vector handle before its magic is judged. */
uint32_t korb_vector_add_slow(korb_vector* vector, void* element);
static inline uint32_t korb_vector_add(korb_vector* vector, void* element) {
    /* A vector has its lock exactly when it was made with THREADSAFE, so one test of the
     * flags stands for "no lock and not sorted". Magic and flags are folded into one word,
     * which a loop of appends computes once; room is a branch of its own, since folding it
     * in too put the compare's result on every append's path to the branch (slower). So
     * the count and flags words are read before the magic has said whether this is a
     * vector: a handle must point at memory as large as a vector handle (every record of
     * the core library with a magic is, in its block). The slots are integers so that the
     * store cannot alias a pointer of the caller's (the handle in a local, for one): in a
     * loop of appends the handle then stays in a register. */
    if (KORB_VECTOR_LIKELY(vector != 0)) {
        uint32_t index = vector->count;
        uint32_t refused = (vector->magic ^ KORB_VECTOR_MAGIC) |
                           (vector->flags & (KORB_VECTOR_FLAG_THREADSAFE | KORB_VECTOR_FLAG_SORTED));
        if (KORB_VECTOR_LIKELY(refused == 0) && KORB_VECTOR_LIKELY(index < vector->capacity)) {
            vector->elements[index] = (uintptr_t)element;
            vector->count = index + 1;
            return 0;
        }
    }
    return korb_vector_add_slow(vector, element);
}

/* Passes every non-null element to the release callback in index order, zeroes the array
 * (its capacity stays) and sets the count to 0. 0x900D0001 for a null vector; 0x900D0321
 * for a handle without the vector magic. */
uint32_t korb_vector_clear(korb_vector* vector);

/* The number of elements; a null vector counts as empty (0 and success). 0x900D0001 for a
 * null out; 0x900D0321 for a handle without the vector magic. */
uint32_t korb_vector_count(korb_vector* vector, uint32_t* out_count);

/* The element at index (from 0); it stays owned by the vector and must not be used after
 * clear or delete. 0x100D0361 (a status) when index >= count, the output untouched;
 * 0x900D0001 for a null vector or out; 0x900D0321 for a handle without the vector magic. */
uint32_t korb_vector_get(korb_vector* vector, uint32_t index, void** out_element);

#ifdef __cplusplus
}
#endif

#endif /* KORB_VECTOR_H */

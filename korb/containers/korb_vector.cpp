/*
 * korb_vector.cpp - the growable element array.
 *
 * Appends and sorted inserts share one insertion routine that grows the array first
 * (16 slots, then half again each time) and leaves the vector unchanged when memory runs
 * out. A sorted insert finds its place by a binary search that lands after the last equal
 * element, so equal elements keep the order in which they were added.
 */
#include "containers/korb_vector.h"

#include <cstddef>
#include <cstring>

#include "containers/korb_datatypes.h"
#include "core/korb_log.h"
#include "core/korb_memory.h"

namespace {

constexpr const char* log_source = "korb_vector";

static_assert(offsetof(korb_vector, magic) == 0, "the magic leads the handle");

// Holds the vector's recursive lock (when it has one) for one scope.
class vector_guard {
  public:
    explicit vector_guard(korb_vector* vector) : lock_(vector->lock) {}
    vector_guard(const vector_guard&) = delete;
    vector_guard& operator=(const vector_guard&) = delete;
    ~vector_guard() {
        if (held_) korb_thread_lock_release(lock_);
    }
    uint32_t acquire() {
        if (!lock_) return 0;
        uint32_t code = korb_thread_lock_acquire(lock_);
        held_ = code == 0;
        return code;
    }

  private:
    korb_thread_lock* lock_;
    bool held_ = false;
};

// Makes room for one more element: capacity 16 from 0, else (capacity / 2) * 3.
uint32_t grow(korb_vector* vector) {
    if (vector->capacity >= uint64_t{vector->count} + 1) return 0;
    uint64_t capacity = vector->capacity ? uint64_t{vector->capacity / 2} * 3 : KORB_VECTOR_INITIAL_CAPACITY;
    uint64_t bytes = capacity * sizeof(uintptr_t);
    if (bytes > UINT32_MAX) return KORB_VECTOR_OUT_OF_MEMORY;
    void* elements = vector->elements ? korb_memory_realloc(vector->elements, static_cast<uint32_t>(bytes))
                                      : korb_memory_alloc(static_cast<uint32_t>(bytes));
    if (!elements) return KORB_VECTOR_OUT_OF_MEMORY;
    vector->elements = static_cast<uintptr_t*>(elements);
    vector->capacity = static_cast<uint32_t>(capacity);
    return 0;
}

// An element's bits as a slot holds them, and back.
uintptr_t to_slot(void* element) {
    return reinterpret_cast<uintptr_t>(element);
}
void* from_slot(uintptr_t slot) {
    return reinterpret_cast<void*>(slot);
}

int32_t compare_elements(const korb_vector* vector, void* probe, void* stored) {
    if (vector->compare) return vector->compare(probe, stored);
    uintptr_t a = reinterpret_cast<uintptr_t>(probe), b = reinterpret_cast<uintptr_t>(stored);
    return a > b ? 1 : a < b ? -1 : 0;
}

// The place after the last element equal to the probe. 0 when an equal element exists,
// 0x100D0003 otherwise (an empty vector gives position 0); 0x900D0001 for a null probe.
uint32_t binary_search(const korb_vector* vector, void* probe, uint32_t* out_position) {
    if (!probe) return KORB_VECTOR_INVALID_ARGUMENT;
    *out_position = 0;
    if (vector->count == 0) return KORB_VECTOR_NOT_FOUND;
    uint32_t low = 0, high = vector->count - 1;
    bool equal_seen = false;
    while (low <= high) {
        uint32_t middle = low + (high - low) / 2;
        int32_t order = compare_elements(vector, probe, from_slot(vector->elements[middle]));
        if (order < 0) {
            if (middle == 0) break;
            high = middle - 1;
        } else {
            if (order == 0) equal_seen = true;
            low = middle + 1;
        }
    }
    *out_position = low;
    return equal_seen ? 0 : KORB_VECTOR_NOT_FOUND;
}

uint32_t insert_at(korb_vector* vector, uint32_t index, void* element) {
    uint32_t code = grow(vector);
    if (code) return code;
    if (index < vector->count)
        std::memmove(vector->elements + index + 1, vector->elements + index,
                     (vector->count - index) * sizeof(uintptr_t));
    vector->elements[index] = to_slot(element);
    vector->count++;
    return 0;
}

// Gives every element to the release callback and empties the vector; the slots are
// zeroed unless the array is about to be freed.
void release_all(korb_vector* vector, bool zero_slots) {
    if (vector->release)
        for (uint32_t i = 0; i < vector->count; ++i)
            if (vector->elements[i]) vector->release(from_slot(vector->elements[i]));
    if (zero_slots && vector->elements)
        std::memset(vector->elements, 0, vector->capacity * sizeof(uintptr_t));
    vector->count = 0;
}

} // namespace

uint32_t korb_vector_create(korb_vector** out_vector, uint32_t flags, korb_vector_compare_fn compare,
                            korb_vector_release_fn release) {
    if (!korb_datatypes_is_initialized()) return KORB_FAIL(KORB_VECTOR_NOT_INITIALIZED);
    if (!out_vector) return KORB_FAIL(KORB_VECTOR_INVALID_ARGUMENT);
    korb_block<korb_vector> vector(korb_alloc_record<korb_vector>());
    if (!vector) return KORB_FAIL(KORB_VECTOR_OUT_OF_MEMORY);
    vector->magic = KORB_VECTOR_MAGIC;
    vector->flags = flags;
    vector->compare = compare;
    vector->release = release;
    if (flags & KORB_VECTOR_FLAG_THREADSAFE) {
        uint32_t code = korb_thread_lock_create(&vector->lock);
        if (code) return KORB_FAIL(code);
    }
    *out_vector = vector.release();
    return 0;
}

uint32_t korb_vector_delete(korb_vector* vector) {
    if (!vector) return 0;
    if (vector->magic != KORB_VECTOR_MAGIC) return KORB_FAIL(KORB_VECTOR_BAD_HANDLE_ADD);
    {
        vector_guard guard(vector);
        uint32_t code = guard.acquire();
        if (code) return KORB_FAIL(code);
        release_all(vector, false);
    }
    korb_thread_lock_destroy(vector->lock);
    korb_memory_free(vector->elements);
    vector->magic = 0;
    korb_memory_free(vector);
    return 0;
}

uint32_t korb_vector_add_slow(korb_vector* vector, void* element) {
    if (!vector) return KORB_FAIL(KORB_VECTOR_INVALID_ARGUMENT);
    if (vector->magic != KORB_VECTOR_MAGIC) return KORB_FAIL(KORB_VECTOR_BAD_HANDLE_ADD);
    vector_guard guard(vector);
    uint32_t code = guard.acquire();
    if (code) return KORB_FAIL(code);
    uint32_t index = vector->count;
    if (vector->flags & KORB_VECTOR_FLAG_SORTED) {
        code = binary_search(vector, element, &index);
        if (code && code != KORB_VECTOR_NOT_FOUND) return KORB_FAIL(code);
    }
    return KORB_FAIL(insert_at(vector, index, element));
}

uint32_t korb_vector_clear(korb_vector* vector) {
    if (!vector) return KORB_FAIL(KORB_VECTOR_INVALID_ARGUMENT);
    if (vector->magic != KORB_VECTOR_MAGIC) return KORB_FAIL(KORB_VECTOR_BAD_HANDLE);
    vector_guard guard(vector);
    uint32_t code = guard.acquire();
    if (code) return KORB_FAIL(code);
    release_all(vector, true);
    return 0;
}

uint32_t korb_vector_count(korb_vector* vector, uint32_t* out_count) {
    if (!out_count) return KORB_FAIL(KORB_VECTOR_INVALID_ARGUMENT);
    if (!vector) {
        *out_count = 0;
        return 0;
    }
    if (vector->magic != KORB_VECTOR_MAGIC) return KORB_FAIL(KORB_VECTOR_BAD_HANDLE);
    vector_guard guard(vector);
    uint32_t code = guard.acquire();
    if (code) return KORB_FAIL(code);
    *out_count = vector->count;
    return 0;
}

uint32_t korb_vector_get(korb_vector* vector, uint32_t index, void** out_element) {
    if (!vector || !out_element) return KORB_FAIL(KORB_VECTOR_INVALID_ARGUMENT);
    if (vector->magic != KORB_VECTOR_MAGIC) return KORB_FAIL(KORB_VECTOR_BAD_HANDLE);
    vector_guard guard(vector);
    uint32_t code = guard.acquire();
    if (code) return KORB_FAIL(code);
    if (index >= vector->count) return KORB_VECTOR_END;
    *out_element = from_slot(vector->elements[index]);
    return 0;
}

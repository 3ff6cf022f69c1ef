/*
 * korb_hdo_internal.h - what the data-object units share and do not publish: the node
 * lock and its guard, reading records out of the children and values tables, the values table's
 * creation, the private attach used to build trees no other thread can reach yet
 * (copies and the XML reader), which skips the process-wide structure lock that the
 * public child add takes, and the arena the reader carves its records from.
 */
#ifndef KORB_HDO_INTERNAL_H
#define KORB_HDO_INTERNAL_H

#include "hdo/korb_hdo.h"

#ifdef __cplusplus

#include <atomic>

#include "core/korb_log.h"
#include "platform/korb_platform.h"

struct korb_hdo_drops; // see Arenas below

// ---- Node locks -----------------------------------------------------------------------------

/* The holder's part of an acquire: the recursion depth and the owner. */
inline void korb_hdo_lock_take(korb_hdo_lock* lock, uint32_t self) {
    lock->depth += 1;
    std::atomic_ref<uint32_t>(lock->owner).store(self, std::memory_order_relaxed);
}

/* The wait of an acquire that found the lock held by another thread: a short spin, then
 * the semaphore (made here on first use). The lock's code when the semaphore cannot be
 * made or the wait fails; the hold is then not taken. */
uint32_t korb_hdo_lock_acquire_contended(korb_hdo_lock* lock, uint32_t self);
/* Passes the lock to one waiter through its semaphore. */
void korb_hdo_lock_hand_over(korb_hdo_lock* lock);
/* Waits until no thread is inside the lock (holding it, waiting for it, or still giving
 * it back): a release that did not drop a tree's last reference gives the node's lock
 * back after the tree counter fell, so the thread that frees the record must not free it
 * under that thread. Takes nothing and makes nothing. */
void korb_hdo_lock_drain(korb_hdo_lock* lock);
/* Drains the lock and closes its semaphore, if one was made. */
void korb_hdo_lock_destroy(korb_hdo_lock* lock);

/* Takes a node's lock: a free lock is taken with one compare-and-swap, a held one by its
 * owner with one atomic add; otherwise the contended path. 0 or the lock's code. */
inline uint32_t korb_hdo_lock_acquire(korb_hdo_lock* lock) {
    uint32_t self = korb_platform_thread_id();
    std::atomic_ref<int32_t> contention(lock->contention);
    int32_t free_count = 0;
    if (contention.compare_exchange_strong(free_count, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        korb_hdo_lock_take(lock, self);
        return 0;
    }
    // The owner is written only by the holder; a thread reads its own id there only after
    // writing it itself, so a relaxed read tells whether this is a nested acquire.
    if (std::atomic_ref<uint32_t>(lock->owner).load(std::memory_order_relaxed) == self) {
        contention.fetch_add(1, std::memory_order_acq_rel);
        korb_hdo_lock_take(lock, self);
        return 0;
    }
    return korb_hdo_lock_acquire_contended(lock, self);
}

/* Gives back one hold; the last hold of the holder passes the lock to one waiter when
 * there is one. Always 0. */
inline uint32_t korb_hdo_lock_release(korb_hdo_lock* lock) {
    uint32_t depth = --lock->depth;
    if (depth == 0) std::atomic_ref<uint32_t>(lock->owner).store(0, std::memory_order_relaxed);
    int32_t left = std::atomic_ref<int32_t>(lock->contention).fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0 && depth == 0) korb_hdo_lock_hand_over(lock);
    return 0;
}

/* Holds a node's lock for one scope. The acquire's code is kept: a guard whose acquire
 * failed holds nothing. finish(result) gives the lock back and returns the release's
 * failure in place of result. */
class korb_hdo_lock_guard {
  public:
    explicit korb_hdo_lock_guard(korb_hdo_lock& lock) : lock_(&lock), code_(korb_hdo_lock_acquire(&lock)) {
        held_ = code_ == 0;
    }
    korb_hdo_lock_guard(const korb_hdo_lock_guard&) = delete;
    korb_hdo_lock_guard& operator=(const korb_hdo_lock_guard&) = delete;
    ~korb_hdo_lock_guard() { unlock(); }
    uint32_t code() const { return code_; }
    uint32_t unlock() {
        if (!held_) return 0;
        held_ = false;
        return korb_hdo_lock_release(lock_);
    }
    uint32_t finish(uint32_t result) {
        uint32_t code = unlock();
        return code ? code : result;
    }

  private:
    korb_hdo_lock* lock_;
    uint32_t code_;
    bool held_;
};

constexpr uint32_t korb_hdo_node_size = static_cast<uint32_t>(sizeof(korb_hdo_node));
constexpr uint32_t korb_hdo_value_size = static_cast<uint32_t>(sizeof(korb_hdo_value));

/* A children-table entry as a node: 0x90110360 when its size is not the node's. */
inline uint32_t korb_hdo_entry_node(void* data, uint32_t size, korb_hdo_node** out) {
    if (size != korb_hdo_node_size || !data) return KORB_HDO_BAD_ENTRY;
    *out = static_cast<korb_hdo_node*>(data);
    return 0;
}

/* A values-table entry as a value: 0x90110360 when its size or magic is not the value's. */
inline uint32_t korb_hdo_entry_value(void* data, uint32_t size, korb_hdo_value** out) {
    if (size != korb_hdo_value_size || !data ||
        static_cast<korb_hdo_value*>(data)->magic != KORB_HDO_VALUE_MAGIC)
        return KORB_HDO_BAD_ENTRY;
    *out = static_cast<korb_hdo_value*>(data);
    return 0;
}

// ---- A node's values ------------------------------------------------------------------------
// Up to KORB_HDO_FEW_VALUES values live in the node record; past that in the values table.
// Either way they are enumerated in the table's flat order.

/* Whether the node has ever been given a value (values never leave one by one). */
inline bool korb_hdo_has_values(const korb_hdo_node* node) {
    return node->values || node->few_value_count;
}

/* The value at a flat position, hidden ones included. 0; 0x100D0361 past the end;
 * 0x90110360 for an entry that is not a value. */
uint32_t korb_hdo_value_position(korb_hdo_node* node, uint32_t position, korb_hdo_value** out_value);

/* Adds a value under its name after the name's other values, taking over the caller's
 * reference; the value's flags and the hidden count are left alone. The values table's
 * codes when it has to be made or grown (nothing changes then). */
uint32_t korb_hdo_value_insert(korb_hdo_node* node, korb_hdo_value* value);

/* Gives back the node's references on its values and drops its values table; the table
 * deletion's failure, if any (the node has no values afterwards either way). The blocks of
 * values in the node record that this frees are given back through drops. */
uint32_t korb_hdo_values_drop(korb_hdo_node* node, korb_hdo_drops* drops);

/* The child at a flat position of a node's children (hidden ones included) and, when asked
 * for, its key (borrowed). 0; 0x100D0361 past the end; 0x90110360 for an entry that is
 * not a node. */
uint32_t korb_hdo_child_position(korb_hdo_node* node, uint32_t position, const char** out_key,
                                 korb_hdo_node** out_child);

/* The records of a node's children under name, in order, for a walk with the node's lock
 * held: the children table's value list of that name, read in place. Null and 0 without a
 * table or when no child has the name. */
inline void korb_hdo_children_named(const korb_hdo_node* node, const char* name,
                                    korb_hashtable_value* const** out_items, uint32_t* out_count) {
    korb_hashtable_values_in_place(node->children, name, out_items, out_count);
}

/* korb_hdo_node_child_add for a parent whose tree and a child that only the calling
 * thread can reach (a copy being built, a tree being read): the same steps and codes,
 * without the process-wide structure lock. Logs its failures as child add does. */
uint32_t korb_hdo_node_attach_private(korb_hdo_node* parent, const char* name, korb_hdo_node* child,
                                      uint32_t flags);

// ---- Arenas -----------------------------------------------------------------------------------
// The XML reader carves its nodes and values from chunks (korb_hdo_arena.cpp). A record
// carved so remembers its chunk in its chunk field; records of their own have null there.

/* The header of a chunk, followed by the blocks carved from it. */
struct korb_hdo_chunk {
    int32_t live;  /* records carved and not given back, plus a hold while an arena carves here; atomic */
    uint32_t size; /* bytes of the chunk, header included */
};

/* Where one reader carves: the current chunk and the size of the next. */
struct korb_hdo_arena {
    korb_hdo_chunk* chunk; /* or null before the first block */
    uint32_t used;         /* bytes of chunk handed out, header included */
    uint32_t carved;       /* blocks carved from chunk, settled with its count when it is left */
    uint32_t next_size;    /* bytes of the next chunk */
};

/* Starts an arena; it allocates its first chunk with its first block. */
void korb_hdo_arena_start(korb_hdo_arena* arena);

/* A zeroed block of size bytes: carved from the current chunk (a new chunk when it lacks
 * room) and *out_chunk set to it, or, for a block too large to share a chunk, a block of
 * its own from the allocator and *out_chunk null. 0x90110002 when memory cannot be had
 * (nothing changes). */
uint32_t korb_hdo_arena_carve(korb_hdo_arena* arena, uint32_t size, void** out_block,
                              korb_hdo_chunk** out_chunk);

/* korb_hdo_arena_carve without the fill: the block's contents are undefined. */
uint32_t korb_hdo_arena_take(korb_hdo_arena* arena, uint32_t size, void** out_block,
                             korb_hdo_chunk** out_chunk);

/* Ends carving: gives back the arena's hold on its chunk, which goes with its last record. */
void korb_hdo_arena_finish(korb_hdo_arena* arena);

/* Gives a record's block back: to its chunk, or to the allocator when chunk is null. */
void korb_hdo_block_free(void* block, korb_hdo_chunk* chunk);

/* Record blocks given back while a tree is destroyed, gathered so that consecutive records
 * of one chunk cost one atomic operation: the chunk and how many of its records are
 * waiting. Blocks of their own are freed at once. */
struct korb_hdo_drops {
    korb_hdo_chunk* chunk;
    int32_t count;
};

/* An empty attribute map (string map flags 0) made in a block carved from an arena, and
 * the block's chunk (null for a block of its own) for korb_hdo_attributes_drop.
 * 0x90110002 without memory, or the map's code. */
uint32_t korb_hdo_attributes_carve(korb_hdo_arena* arena, korb_stringmap** out_map,
                                   korb_hdo_chunk** out_chunk);

/* Deletes a record's attribute map, given with the chunk it was carved from (null: a map
 * of its own), and gives a carved block back through drops when they are given. Null is
 * accepted. The map's code; a map that cannot be finished keeps its block. */
uint32_t korb_hdo_attributes_drop(korb_stringmap* map, korb_hdo_chunk* chunk, korb_hdo_drops* drops);

/* Gives a record's block back through drops (korb_hdo_block_free, gathered). */
void korb_hdo_drops_add(korb_hdo_drops* drops, void* block, korb_hdo_chunk* chunk);

/* Gives back the records drops has gathered. */
void korb_hdo_drops_flush(korb_hdo_drops* drops);

/* korb_hdo_node_create with the record carved from an arena (no initialization check:
 * the reader made that). 0x90110002 when the arena has no memory. */
uint32_t korb_hdo_node_carve(korb_hdo_arena* arena, korb_hdo_node** out_node);

/* A text value named name (name_length bytes before its terminator) with room for a text
 * of up to room bytes and its terminator, carved from an arena: kind KORB_HDO_VALUE_TEXT,
 * data pointing at that room (zeroed), size 0 for the caller to set once it has written
 * the text. 0x90110002 when memory cannot be had. */
uint32_t korb_hdo_value_carve_text(korb_hdo_arena* arena, const char* name, uint32_t name_length,
                                   uint32_t room, korb_hdo_value** out_value);

/* Attaches a node made by korb_hdo_node_carve that has never been attached, has no
 * children and holds only its creation reference, under parent, for a tree only the
 * calling thread can reach (the XML reader's): the children list's and the counter's
 * steps of child add with flags 0, without taking locks. The creation reference passes to
 * the tree (the node is held by its parent alone). The children table's codes; on failure
 * nothing changes and the caller still holds the node. */
uint32_t korb_hdo_node_attach_new(korb_hdo_node* parent, const char* name, korb_hdo_node* child);

#endif

#endif /* KORB_HDO_INTERNAL_H */

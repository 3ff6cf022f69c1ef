/*
 * korb_hdo_internal.h - what the data-object units share and do not publish: the lock
 * guard, reading records out of the children and values tables, the values table's
 * creation, and the private attach used to build trees no other thread can reach yet
 * (copies and the XML reader), which skips the process-wide structure lock that the
 * public child add takes.
 */
#ifndef KORB_HDO_INTERNAL_H
#define KORB_HDO_INTERNAL_H

#include "hdo/korb_hdo.h"

#ifdef __cplusplus

#include "core/korb_log.h"

/* Holds a recursive lock for one scope. The acquire's code is kept: a guard whose acquire
 * failed holds nothing. finish(result) gives the lock back and returns the release's
 * failure in place of result. */
class korb_hdo_lock_guard {
  public:
    explicit korb_hdo_lock_guard(korb_thread_lock* lock)
        : lock_(lock), code_(korb_thread_lock_acquire(lock)) {
        held_ = code_ == 0;
    }
    korb_hdo_lock_guard(const korb_hdo_lock_guard&) = delete;
    korb_hdo_lock_guard& operator=(const korb_hdo_lock_guard&) = delete;
    ~korb_hdo_lock_guard() { unlock(); }
    uint32_t code() const { return code_; }
    uint32_t unlock() {
        if (!held_) return 0;
        held_ = false;
        return korb_thread_lock_release(lock_);
    }
    uint32_t finish(uint32_t result) {
        uint32_t code = unlock();
        return code ? code : result;
    }

  private:
    korb_thread_lock* lock_;
    uint32_t code_;
    bool held_;
};

/* Waits until no other thread is inside the lock (holding it or still giving it back),
 * before the lock is destroyed: a release that did not drop the last reference gives the
 * record's lock back after its count fell, so the thread that frees the record must not
 * free the lock under it. */
inline void korb_hdo_lock_drain(korb_thread_lock* lock) {
    if (lock && korb_thread_lock_acquire(lock) == 0) korb_thread_lock_release(lock);
}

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

/* Makes a node's values table: several values per name, each released by the table. */
uint32_t korb_hdo_values_table_create(korb_hashtable** out_table);

/* korb_hdo_node_child_add for a parent whose tree and a child that only the calling
 * thread can reach (a copy being built, a tree being read): the same steps and codes,
 * without the process-wide structure lock. Logs its failures as child add does. */
uint32_t korb_hdo_node_attach_private(korb_hdo_node* parent, const char* name, korb_hdo_node* child,
                                      uint32_t flags);

#endif

#endif /* KORB_HDO_INTERNAL_H */

/*
 * korb_hdo_node.cpp - data-object nodes: creation, reference counting per tree, the
 * children table, attaching and detaching subtrees, and node attributes.
 *
 * All nodes of a tree of two or more nodes point to one tree counter holding the sum of
 * their refcounts, so addref and release cost one lock and one atomic operation, and the
 * thread whose release brings the sum to 0 destroys the tree from its topmost node. Only
 * attaching and detaching walk a subtree: every node of it is locked, top-down, while its
 * references move from one counter to the other, so that no release in the subtree can
 * see a counter that is being merged or split. Public child adds also hold one
 * process-wide structure lock: it is the only place where locks of two trees are held at
 * once, so serializing it rules out the deadlock of two threads adding each one's tree
 * under the other (and, with it, the circular tree such a pair would make).
 */
#include <atomic>

#include "core/korb_atomic.h"
#include "core/korb_memory.h"
#include "hdo/korb_hdo_internal.h"
#include "text/korb_string.h"

namespace {

constexpr const char* log_source = "korb_hdo_node";

// Serializes public child adds; see the file comment. A spin lock word, taken before any
// node lock and never while one is held.
uint32_t structure_lock = 0;

class structure_guard {
  public:
    explicit structure_guard(bool take) : held_(take) {
        if (held_) korb_spinlock_acquire(&structure_lock);
    }
    structure_guard(const structure_guard&) = delete;
    structure_guard& operator=(const structure_guard&) = delete;
    ~structure_guard() {
        if (held_) korb_spinlock_release(&structure_lock);
    }

  private:
    bool held_;
};

// Adds delta to a tree counter atomically and returns the new value (wrapping on the
// unsigned image, as the atomic counters do).
int32_t counter_add(int32_t* counter, int32_t delta) {
    std::atomic_ref<uint32_t> cell(*reinterpret_cast<uint32_t*>(counter));
    uint32_t before = cell.fetch_add(static_cast<uint32_t>(delta));
    return static_cast<int32_t>(before + static_cast<uint32_t>(delta));
}

// A tree's counter is the counter cell of its topmost node. A node's cell is in use only
// while the node is the topmost of a tree of two or more nodes: a node that gets a parent
// has its subtree re-pointed to the parent's counter, and one that loses its parent starts
// a tree of its own in its cell, so starting a tree never allocates.
int32_t* counter_start(korb_hdo_node* node, int32_t value) {
    korb_atomic_set(&node->counter_cell, value);
    return &node->counter_cell;
}

// ---- Destroy -------------------------------------------------------------------------------

uint32_t destroy_into(korb_hdo_node* node, korb_hdo_drops* drops);

// Frees a node and its subtree, gathering their blocks for one give-back per chunk.
uint32_t destroy(korb_hdo_node* node) {
    korb_hdo_drops drops{};
    uint32_t code = destroy_into(node, &drops);
    korb_hdo_drops_flush(&drops);
    return code;
}

// Release callback of every children table: destroys the child's subtree.
void release_child(void* data, uint32_t size) {
    korb_hdo_node* child = nullptr;
    if (korb_hdo_entry_node(data, size, &child) == 0) destroy(child);
}

// Frees a node and its subtree; runs when no reference is held on any node of its tree
// (or on a child through its parent's table). Another thread whose release did not end
// the tree may still be giving back this node's lock: the lock is taken and given back
// once before it goes. The record is freed even when a table deletion fails; the last
// failure is returned.
uint32_t destroy_into(korb_hdo_node* node, korb_hdo_drops* drops) {
    uint32_t last = 0;
    if (node->attributes) {
        uint32_t code = korb_hdo_attributes_drop(node->attributes, node->attributes_chunk, drops);
        if (code) last = KORB_FAIL(code);
        node->attributes = nullptr;
        node->attributes_chunk = nullptr;
    }
    if (uint32_t code = korb_hdo_values_drop(node, drops)) last = KORB_FAIL(code);
    if (node->only_child) {
        destroy_into(node->only_child, drops);
        node->only_child = nullptr;
    }
    if (node->children) {
        uint32_t code = korb_hashtable_delete(node->children);
        if (code) last = KORB_FAIL(code);
        node->children = nullptr;
    }
    korb_hdo_lock_destroy(&node->lock);
    node->magic = 0;
    korb_hdo_drops_add(drops, node, node->chunk);
    return last;
}

korb_hdo_node* topmost(korb_hdo_node* node) {
    while (node->parent)
        node = node->parent;
    return node;
}

// ---- The children list ----------------------------------------------------------------------
// A node's first child lives in its record (only_child, under only_child_key); the children
// table is made for a second child or a name too long for the record, and takes the first
// over. Both read as one table would: names match with ASCII letters folded, the key of a
// name is the name its first child was added under, and once a child was added the node
// answers as a node with a (possibly empty) table.

bool same_name(const char* a, const char* b) {
    return korb_string_equal(a, b, 1);
}

// The index-th child under name: 0, the table's not-found status, or a bad entry.
uint32_t find_child(korb_hdo_node* node, const char* name, uint32_t index, korb_hdo_node** out_child) {
    if (!node->children) {
        if (!node->only_child || index != 0 || !same_name(node->only_child_key, name))
            return KORB_HASHTABLE_NOT_FOUND;
        *out_child = node->only_child;
        return 0;
    }
    void* data = nullptr;
    uint32_t size = 0;
    uint32_t code = korb_hashtable_value_find(node->children, name, index, &data, &size);
    if (code) return code;
    return korb_hdo_entry_node(data, size, out_child);
}

// Takes out the entry find_child found; the child passes to the caller.
uint32_t take_child(korb_hdo_node* node, const char* name, uint32_t index) {
    if (!node->children) {
        node->only_child = nullptr;
        return 0;
    }
    return korb_hashtable_value_remove(node->children, name, index, nullptr, nullptr);
}

uint32_t count_named(korb_hdo_node* node, const char* name, uint32_t* out_count) {
    if (node->children) return korb_hashtable_value_count(node->children, name, out_count);
    if (node->only_child && same_name(node->only_child_key, name)) *out_count = 1;
    return 0;
}

// Adds child under name after the name's other children. The table's codes when it has to
// be made or grown; nothing changes then.
uint32_t insert_child(korb_hdo_node* parent, const char* name, korb_hdo_node* child) {
    if (!parent->children) {
        uint32_t length = korb_string_length(name);
        if (!parent->only_child && length < KORB_HDO_SHORT_KEY) {
            korb_memory_copy(parent->only_child_key, name, length + 1);
            parent->only_child = child;
            parent->had_children = 1;
            return 0;
        }
        korb_hashtable* table = nullptr;
        uint32_t code = korb_hashtable_create(&table, KORB_HASHTABLE_FLAG_MULTIVALUE, release_child);
        if (code) return code;
        korb_hdo_node* first = parent->only_child;
        if (first)
            code = korb_hashtable_value_add(table, parent->only_child_key, first, korb_hdo_node_size, 0);
        if (code == 0) {
            code = korb_hashtable_value_add(table, name, child, korb_hdo_node_size, 0);
            // The first child goes back to the record: the table must not destroy it.
            if (code && first)
                korb_hashtable_value_remove(table, parent->only_child_key, 0, nullptr, nullptr);
        }
        if (code) {
            korb_hashtable_delete(table);
            return code;
        }
        parent->children = table;
        parent->only_child = nullptr;
        parent->had_children = 1;
        return 0;
    }
    uint32_t code = korb_hashtable_value_add(parent->children, name, child, korb_hdo_node_size, 0);
    if (code == 0) parent->had_children = 1;
    return code;
}

// ---- Subtree walks -------------------------------------------------------------------------
// The caller holds the lock of the walk's top node; these take and give back the locks of
// every node below it, top-down, in the children table's flat order.

uint32_t child_at_position(korb_hdo_node* node, uint32_t position, const char** out_key,
                           korb_hdo_node** out_child) {
    return korb_hdo_child_position(node, position, out_key, out_child);
}

uint32_t children_total(korb_hdo_node* node) {
    uint32_t total = 0;
    if (node->children)
        korb_hashtable_count(node->children, &total);
    else if (node->only_child)
        total = 1;
    return total;
}

void unlock_below(korb_hdo_node* node, uint32_t positions) {
    for (uint32_t i = 0; i < positions; ++i) {
        korb_hdo_node* child = nullptr;
        if (child_at_position(node, i, nullptr, &child) != 0) continue;
        unlock_below(child, children_total(child));
        korb_hdo_lock_release(&child->lock);
    }
}

// Locks every node below node; on failure gives back what it took and returns the code.
uint32_t lock_below(korb_hdo_node* node) {
    uint32_t total = children_total(node);
    for (uint32_t i = 0; i < total; ++i) {
        korb_hdo_node* child = nullptr;
        uint32_t code = child_at_position(node, i, nullptr, &child);
        if (code == 0) {
            code = korb_hdo_lock_acquire(&child->lock);
            if (code == 0) {
                code = lock_below(child);
                if (code) korb_hdo_lock_release(&child->lock);
            }
        }
        if (code) {
            unlock_below(node, i);
            return code;
        }
    }
    return 0;
}

// Points every node of a locked subtree at counter and adds their refcounts to *sum.
void repoint(korb_hdo_node* node, int32_t* counter, int32_t* sum) {
    node->tree_counter = counter;
    *sum += node->refcount;
    uint32_t total = children_total(node);
    for (uint32_t i = 0; i < total; ++i) {
        korb_hdo_node* child = nullptr;
        if (child_at_position(node, i, nullptr, &child) == 0) repoint(child, counter, sum);
    }
}

// ---- Detach and remove -----------------------------------------------------------------------

// Makes a locked node whose subtree is locked too a root with a counter of its own (its
// cell). Returns the old tree counter's value after the subtree's references left it.
int32_t detach_locked(korb_hdo_node* node) {
    korb_hdo_node* old_parent = node->parent;
    int32_t* old = node->tree_counter;
    int32_t* fresh = counter_start(node, 0);
    node->parent = nullptr;
    int32_t sum = 0;
    repoint(node, fresh, &sum);
    counter_add(fresh, sum);
    int32_t left = old ? counter_add(old, -sum) : 0;
    if (node->flags & KORB_HDO_FLAG_HIDDEN) --old_parent->hidden_child_count;
    return left;
}

uint32_t release_impl(korb_hdo_node* node);

// Takes the index-th child under name out of a node whose lock the caller holds, as a
// tree of its own, and hands the caller one reference on it (or gives it back when
// out_child is null). Every fallible step comes before the child leaves the table, so a
// failure changes nothing. *orphaned tells that no reference is left on the node's tree.
uint32_t remove_locked(korb_hdo_node* node, const char* name, uint32_t index, korb_hdo_node** out_child,
                       bool* orphaned) {
    *orphaned = false;
    if (!node->had_children) return KORB_HDO_NOT_FOUND;
    korb_hdo_node* child = nullptr;
    uint32_t code = find_child(node, name, index, &child);
    if (code) return code;
    korb_hdo_lock_guard child_lock(child->lock);
    if (child_lock.code()) return child_lock.code();
    if ((code = lock_below(child)) != 0) return code;
    code = take_child(node, name, index);
    if (code) {
        unlock_below(child, children_total(child));
        return code;
    }
    // The caller's reference, taken while the child still counts in the old tree.
    ++child->refcount;
    counter_add(child->tree_counter, 1);
    *orphaned = detach_locked(child) == 0;
    unlock_below(child, children_total(child));
    if ((code = child_lock.unlock()) != 0) return code;
    if (out_child)
        *out_child = child;
    else
        release_impl(child);
    return 0;
}

// ---- Attach ----------------------------------------------------------------------------------

// The steps of child add once the structure lock (if any) is held. *orphaned tells that
// a child taken away by KORB_HDO_FLAG_REPLACE carried the last reference on the parent's
// tree; the caller then destroys that tree if the add fails. A copy made in the child's
// place comes back in *out_copy with its creation reference, which the caller gives back
// once the locks are released (after a successful add the tree holds the copy).
uint32_t attach_locked(korb_hdo_node* parent, const char* name, korb_hdo_node* child, uint32_t flags,
                       bool* orphaned, korb_hdo_node** out_copy) {
    korb_hdo_lock_guard parent_lock(parent->lock);
    if (parent_lock.code()) return parent_lock.code();
    korb_hdo_lock_guard child_lock(child->lock);
    if (child_lock.code()) return child_lock.code();
    // A tree's topmost node attached under one of its own descendants would make the
    // parent links circular: refuse it (a node with a parent is copied below instead).
    if (!child->parent && child->tree_counter && child->tree_counter == parent->tree_counter)
        return KORB_HDO_INVALID_ARGUMENT;

    uint32_t code = 0;
    if ((flags & KORB_HDO_FLAG_REPLACE) && parent->had_children) {
        code = remove_locked(parent, name, 0, nullptr, orphaned);
        if (code && !(korb_code_is_status(code) && korb_code_is_not_found(code))) return code;
    }

    // A node that has a parent is not moved: its deep copy is attached in its place.
    korb_hdo_node* node = child;
    korb_hdo_node* copy = nullptr;
    if (child->parent) {
        if ((code = korb_hdo_node_copy(child, &copy, 1)) != 0) return code;
        *out_copy = copy;
        if ((code = child_lock.unlock()) == 0) code = korb_hdo_lock_acquire(&copy->lock);
        if (code) return code;
        node = copy;
    }

    bool made_counter = false;
    code = 0;
    if (!parent->tree_counter) {
        // A parent without a counter is a lone node, hence the topmost of the new tree.
        parent->tree_counter = counter_start(parent, parent->refcount);
        made_counter = true;
    }
    if (code == 0) code = lock_below(node);
    if (code == 0) {
        code = insert_child(parent, name, node);
        if (code) unlock_below(node, children_total(node));
    }
    if (code == 0) {
        // The subtree's references join the parent's tree; its old counter (its topmost
        // node's cell) is no longer used.
        int32_t sum = 0;
        repoint(node, parent->tree_counter, &sum);
        counter_add(parent->tree_counter, sum);
        node->parent = parent;
        node->flags = flags;
        if (flags & KORB_HDO_FLAG_HIDDEN) ++parent->hidden_child_count;
        unlock_below(node, children_total(node));
    } else {
        // Nothing was added: the parent goes back to how it was.
        if (made_counter) parent->tree_counter = nullptr;
    }
    if (copy) {
        uint32_t unlock_code = korb_hdo_lock_release(&copy->lock);
        if (!code) code = unlock_code;
    }
    return parent_lock.finish(child_lock.finish(code));
}

uint32_t attach(korb_hdo_node* parent, const char* name, korb_hdo_node* child, uint32_t flags, bool shared) {
    if (!parent || !name || !child || parent == child) return KORB_HDO_INVALID_ARGUMENT;
    structure_guard structure(shared);
    bool orphaned = false;
    korb_hdo_node* copy = nullptr;
    uint32_t code = attach_locked(parent, name, child, flags, &orphaned, &copy);
    if (copy) release_impl(copy);
    // The replaced child held the last reference on the parent's tree and nothing joined
    // it: nothing could ever release that tree, so it goes now.
    if (code && orphaned) destroy(topmost(parent));
    return code;
}

// ---- Reference counting ------------------------------------------------------------------------

uint32_t release_impl(korb_hdo_node* node) {
    int32_t left = 0;
    {
        korb_hdo_lock_guard lock(node->lock);
        if (lock.code()) return lock.code();
        left = --node->refcount;
        if (node->tree_counter) korb_atomic_decrement(node->tree_counter, &left);
        if (uint32_t code = lock.unlock()) return code;
    }
    if (left == 0) return destroy(topmost(node));
    return 0;
}

} // namespace

// ---- Internal entries ----------------------------------------------------------------------------

uint32_t korb_hdo_child_position(korb_hdo_node* node, uint32_t position, const char** out_key,
                                 korb_hdo_node** out_child) {
    if (!node->children) {
        if (position != 0 || !node->only_child) return KORB_HASHTABLE_END;
        if (out_key) *out_key = node->only_child_key;
        *out_child = node->only_child;
        return 0;
    }
    void* data = nullptr;
    uint32_t size = 0;
    uint32_t code = korb_hashtable_index_get(node->children, position, out_key, &data, &size);
    if (code) return code;
    return korb_hdo_entry_node(data, size, out_child);
}

uint32_t korb_hdo_node_attach_private(korb_hdo_node* parent, const char* name, korb_hdo_node* child,
                                      uint32_t flags) {
    return KORB_FAIL(attach(parent, name, child, flags, false));
}

uint32_t korb_hdo_node_attach_new(korb_hdo_node* parent, const char* name, korb_hdo_node* child) {
    bool made_counter = false;
    if (!parent->tree_counter) {
        parent->tree_counter = counter_start(parent, parent->refcount);
        made_counter = true;
    }
    if (uint32_t code = insert_child(parent, name, child)) {
        if (made_counter) parent->tree_counter = nullptr;
        return KORB_FAIL(code);
    }
    // The creation reference is the one the tree would take and the caller would give
    // back: both at once leave the counter as it is and the node held by its parent.
    child->refcount = 0;
    child->tree_counter = parent->tree_counter;
    child->parent = parent;
    return 0;
}

uint32_t korb_hdo_node_carve(korb_hdo_arena* arena, korb_hdo_node** out_node) {
    void* block = nullptr;
    korb_hdo_chunk* chunk = nullptr;
    if (uint32_t code = korb_hdo_arena_carve(arena, korb_hdo_node_size, &block, &chunk))
        return KORB_FAIL(code);
    korb_hdo_node* node = static_cast<korb_hdo_node*>(block);
    node->magic = KORB_HDO_NODE_MAGIC;
    node->refcount = 1;
    node->chunk = chunk;
    *out_node = node;
    return 0;
}

// ---- Nodes ---------------------------------------------------------------------------------------

uint32_t korb_hdo_node_create(korb_hdo_node** out_node) {
    if (!korb_hdo_is_initialized()) return KORB_FAIL(KORB_HDO_NOT_INITIALIZED);
    if (!out_node) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    korb_block<korb_hdo_node> node(korb_alloc_record<korb_hdo_node>());
    if (!node) return KORB_FAIL(KORB_HDO_OUT_OF_MEMORY);
    node->magic = KORB_HDO_NODE_MAGIC;
    node->refcount = 1;
    *out_node = node.release();
    return 0;
}

uint32_t korb_hdo_node_addref(korb_hdo_node* node) {
    if (!node) return 0;
    korb_hdo_lock_guard lock(node->lock);
    if (lock.code()) return KORB_FAIL(lock.code());
    ++node->refcount;
    if (node->tree_counter) korb_atomic_increment(node->tree_counter, nullptr);
    return KORB_FAIL(lock.finish(0));
}

uint32_t korb_hdo_node_release(korb_hdo_node* node) {
    if (!node) return 0;
    return KORB_FAIL(release_impl(node));
}

uint32_t korb_hdo_node_parent_get(korb_hdo_node* node, korb_hdo_node** out_parent) {
    if (!node) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    korb_hdo_lock_guard lock(node->lock);
    if (lock.code()) return KORB_FAIL(lock.code());
    uint32_t code = 0;
    if (!node->parent)
        code = KORB_HDO_NOT_FOUND;
    else if (out_parent)
        *out_parent = node->parent;
    return KORB_FAIL(lock.finish(code));
}

uint32_t korb_hdo_node_child_add(korb_hdo_node* parent, const char* name, korb_hdo_node* child,
                                 uint32_t flags) {
    return KORB_FAIL(attach(parent, name, child, flags, true));
}

uint32_t korb_hdo_node_child_get(korb_hdo_node* node, const char* name, uint32_t index,
                                 korb_hdo_node** out_child) {
    if (!node || !name || !out_child) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    korb_hdo_lock_guard lock(node->lock);
    if (lock.code()) return KORB_FAIL(lock.code());
    uint32_t code = KORB_HDO_NOT_FOUND;
    if (node->had_children) code = find_child(node, name, index, out_child);
    return KORB_FAIL(lock.finish(code));
}

uint32_t korb_hdo_node_child_count(korb_hdo_node* node, const char* name, uint32_t* out_count) {
    if (!node || !out_count) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    *out_count = 0;
    if (!node->had_children) return 0;
    uint32_t code = 0;
    if (korb_string_is_empty(name)) {
        uint32_t total = 1;
        if (node->children)
            code = korb_hashtable_count(node->children, &total);
        else if (!node->only_child)
            total = 0;
        if (code == 0) *out_count = total - static_cast<uint32_t>(node->hidden_child_count);
    } else {
        code = count_named(node, name, out_count);
    }
    return KORB_FAIL(code);
}

uint32_t korb_hdo_node_child_at(korb_hdo_node* node, uint32_t ordinal, const char** out_name,
                                korb_hdo_node** out_child) {
    if (!node) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    if (!node->had_children) return KORB_HDO_NOT_FOUND;
    // Without hidden children the ordinal is the flat position: one positional get, which
    // the table's cursor makes constant time when ordinals are walked in order. Otherwise
    // the positions are counted from the first, skipping hidden children.
    uint32_t visible = 0;
    uint32_t position = 0;
    if (node->hidden_child_count == 0) visible = position = ordinal;
    for (;; ++position) {
        const char* key = nullptr;
        korb_hdo_node* child = nullptr;
        uint32_t code = child_at_position(node, position, &key, &child);
        if (code == KORB_HASHTABLE_END) return KORB_HDO_NOT_FOUND;
        if (code) return KORB_FAIL(code);
        if (child->flags & KORB_HDO_FLAG_HIDDEN) continue;
        if (visible++ == ordinal) {
            if (out_name) *out_name = key;
            if (out_child) *out_child = child;
            return 0;
        }
    }
}

uint32_t korb_hdo_node_child_remove(korb_hdo_node* node, const char* name, uint32_t index,
                                    korb_hdo_node** out_child) {
    if (!node || !name) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    bool orphaned = false;
    uint32_t code = 0;
    {
        korb_hdo_lock_guard lock(node->lock);
        if (lock.code()) return KORB_FAIL(lock.code());
        code = lock.finish(remove_locked(node, name, index, out_child, &orphaned));
    }
    // Nobody holds a reference on the node's tree any more (it was held through the
    // removed subtree alone): nothing could ever release it, so it goes now.
    if (orphaned) destroy(topmost(node));
    return KORB_FAIL(code);
}

uint32_t korb_hdo_node_detach(korb_hdo_node* node) {
    if (!node) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    korb_hdo_lock_guard lock(node->lock);
    if (lock.code()) return KORB_FAIL(lock.code());
    if (!node->parent) return KORB_FAIL(lock.finish(0));
    if (uint32_t code = lock_below(node)) return KORB_FAIL(lock.finish(code));
    detach_locked(node);
    unlock_below(node, children_total(node));
    return KORB_FAIL(lock.finish(0));
}

uint32_t korb_hdo_node_unlink(korb_hdo_node* node) {
    korb_hdo_node* parent = nullptr;
    uint32_t code = korb_hdo_node_parent_get(node, &parent);
    if (code == KORB_HDO_NOT_FOUND) return 0;
    if (code) return KORB_FAIL(code);
    uint32_t visible = 0;
    if ((code = korb_hdo_node_child_count(parent, nullptr, &visible)) != 0) return KORB_FAIL(code);
    const char* name = nullptr;
    bool listed = false;
    for (uint32_t ordinal = 0; ordinal < visible && !listed; ++ordinal) {
        korb_hdo_node* child = nullptr;
        listed = korb_hdo_node_child_at(parent, ordinal, &name, &child) == 0 && child == node;
    }
    if (!listed) return KORB_FAIL(KORB_HDO_NOT_FOUND_FAILURE);
    for (uint32_t index = 0; index < visible; ++index) {
        korb_hdo_node* child = nullptr;
        if (korb_hdo_node_child_get(parent, name, index, &child) != 0) break;
        if (child == node) return KORB_FAIL(korb_hdo_node_child_remove(parent, name, index, nullptr));
    }
    return KORB_FAIL(KORB_HDO_NOT_FOUND_FAILURE);
}

uint32_t korb_hdo_node_attribute_get(korb_hdo_node* node, const char* name, const char** out_text) {
    if (!node || !name || !out_text) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    if (!node->attributes) return KORB_HDO_NOT_FOUND;
    return KORB_FAIL(korb_stringmap_value_find(node->attributes, name, 0, out_text));
}

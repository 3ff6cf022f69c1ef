/*
 * korb_hdo_value.cpp - named values of data-object nodes: the reference-counted value
 * record, its kinds of data, attaching values to a node's values table under the node's
 * and the call's flags, and the read operations.
 *
 * A value record, its name and (for a text made by add text) the text are one block; the
 * refcount is changed atomically, so a value needs no lock and no kernel object. A node
 * keeps its first few values in its own record, listed as a values table would list them,
 * and makes the table only when one more arrives, so a typical element costs no table. Each
 * attachment holds one reference, so copies of a node share its values. The values table
 * has no lock of its own and the operations here take none: a node's values are changed
 * by one thread at a time (the XML reader builds its tree alone; queries only read).
 */
#include <atomic>
#include <cstring>

#include "core/korb_memory.h"
#include "hdo/korb_hdo_internal.h"
#include "text/korb_string.h"

namespace {

constexpr const char* log_source = "korb_hdo_value";

// Release callback of every values table: gives back the table's reference.
void release_entry(void* data, uint32_t size) {
    korb_hdo_value* value = nullptr;
    if (korb_hdo_entry_value(data, size, &value) == 0) korb_hdo_value_release(value);
}

bool is_hidden(const korb_hdo_value* value) {
    return (value->flags & KORB_HDO_FLAG_HIDDEN) != 0;
}

// Where add text puts its copy of the text: right after the name in the record's block.
const char* inline_data(const korb_hdo_value* value) {
    return value->name + korb_string_size(value->name);
}

void clear_data(korb_hdo_value* value) {
    if ((value->type == KORB_HDO_VALUE_TEXT || value->type == KORB_HDO_VALUE_BYTES) &&
        value->data != inline_data(value))
        korb_memory_free(value->data);
    else if (value->type == KORB_HDO_VALUE_EXTERNAL && value->release_callback)
        value->release_callback(value->data, value->size);
    value->data = nullptr;
    value->size = 0;
    value->type = KORB_HDO_VALUE_NONE;
    value->release_callback = nullptr;
}

// ---- Values kept in the node record -------------------------------------------------------------
// The record's list mirrors a values table: names match as the table's keys do (ASCII
// letters folded), and a value goes after the last value of its name, or at the end.

bool same_name(const char* a, const char* b) {
    return korb_string_equal(a, b, 1);
}

// The position of the index-th value under name in the record's list, or -1.
int32_t few_find(const korb_hdo_node* node, const char* name, uint32_t index) {
    for (uint32_t i = 0; i < node->few_value_count; ++i)
        if (same_name(node->few_values[i]->name, name) && index-- == 0) return static_cast<int32_t>(i);
    return -1;
}

uint32_t few_count(const korb_hdo_node* node, const char* name) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < node->few_value_count; ++i)
        if (same_name(node->few_values[i]->name, name)) ++count;
    return count;
}

void few_insert(korb_hdo_node* node, korb_hdo_value* value) {
    uint32_t at = node->few_value_count;
    for (uint32_t i = node->few_value_count; i > 0; --i)
        if (same_name(node->few_values[i - 1]->name, value->name)) {
            at = i;
            break;
        }
    for (uint32_t i = node->few_value_count; i > at; --i)
        node->few_values[i] = node->few_values[i - 1];
    node->few_values[at] = value;
    ++node->few_value_count;
}

// Moves the record's values into a new values table, in flat order, with value on top.
// The table takes references of its own while it is filled, so that a failure deletes it
// and leaves the record's list as it was.
uint32_t spill(korb_hdo_node* node, korb_hdo_value* value) {
    korb_hashtable* table = nullptr;
    uint32_t code = korb_hashtable_create(&table, KORB_HASHTABLE_FLAG_MULTIVALUE, release_entry);
    if (code) return code;
    for (uint32_t i = 0; i < node->few_value_count && code == 0; ++i) {
        korb_hdo_value* moved = node->few_values[i];
        korb_hdo_value_addref(moved);
        code = korb_hashtable_value_add(table, moved->name, moved, korb_hdo_value_size, 0);
        if (code) korb_hdo_value_release(moved);
    }
    if (code == 0) code = korb_hashtable_value_add(table, value->name, value, korb_hdo_value_size, 0);
    if (code) {
        korb_hashtable_delete(table);
        return code;
    }
    for (uint32_t i = 0; i < node->few_value_count; ++i) {
        korb_hdo_value_release(node->few_values[i]);
        node->few_values[i] = nullptr;
    }
    node->few_value_count = 0;
    node->values = table;
    return 0;
}

// The name's first value, for the unique and replace rules: 0 with *out set, the
// not-found status, or a bad entry.
uint32_t first_of(korb_hdo_node* node, const char* name, korb_hdo_value** out) {
    if (!node->values) {
        int32_t at = few_find(node, name, 0);
        if (at < 0) return KORB_HASHTABLE_NOT_FOUND;
        *out = node->few_values[static_cast<uint32_t>(at)];
        return 0;
    }
    void* data = nullptr;
    uint32_t size = 0;
    uint32_t code = korb_hashtable_value_find(node->values, name, 0, &data, &size);
    if (code) return code;
    return korb_hdo_entry_value(data, size, out);
}

// Puts value in place of the name's first value (old), which is given back.
uint32_t replace_first(korb_hdo_node* node, korb_hdo_value* old, korb_hdo_value* value) {
    // Keep hidden_value_count equal to the hidden values the node holds; the old value
    // may be freed by the replacement, so read its flags first.
    int32_t change = (is_hidden(value) ? 1 : 0) - (is_hidden(old) ? 1 : 0);
    if (node->values) {
        uint32_t code =
            korb_hashtable_value_update(node->values, value->name, 0, value, korb_hdo_value_size, 0);
        if (code) return code;
    } else {
        // old is the name's first value in the record's list.
        for (uint32_t i = 0; i < node->few_value_count; ++i)
            if (node->few_values[i] == old) {
                node->few_values[i] = value;
                break;
            }
        korb_hdo_value_release(old);
    }
    node->hidden_value_count += change;
    return 0;
}

uint32_t attach(korb_hdo_node* node, korb_hdo_value* value, uint32_t flags) {
    if (!node || !value) return KORB_HDO_INVALID_ARGUMENT;
    if (node->flags & KORB_HDO_FLAG_READONLY) return KORB_HDO_READONLY;
    if (korb_hdo_has_values(node)) {
        uint32_t in_force = node->flags | flags;
        if (in_force & KORB_HDO_FLAG_UNIQUE) {
            korb_hdo_value* old = nullptr;
            uint32_t code = first_of(node, value->name, &old);
            if (code == 0 || code == KORB_HDO_BAD_ENTRY) return KORB_HDO_VALUE_EXISTS;
        } else if (in_force & KORB_HDO_FLAG_REPLACE) {
            korb_hdo_value* old = nullptr;
            uint32_t code = first_of(node, value->name, &old);
            if (code == 0) return replace_first(node, old, value);
            if (!(korb_code_is_status(code) && korb_code_is_not_found(code))) return code;
        }
    }
    if (uint32_t code = korb_hdo_value_insert(node, value)) return code;
    value->flags = flags;
    if (flags & KORB_HDO_FLAG_HIDDEN) ++node->hidden_value_count;
    return 0;
}

// The bytes a value's copy of name takes: the empty name's for a null one.
uint32_t name_size_of(const char* name) {
    uint32_t size = korb_string_size(name);
    return size ? size : 1;
}

std::atomic_ref<int32_t> refcount_of(korb_hdo_value* value) {
    return std::atomic_ref<int32_t>(value->refcount);
}

// A value record with its name (name_size bytes with the terminator; 1 for a null name)
// and room for extra bytes after it, in one zeroed block of its own, or carved from an
// arena when one is given.
uint32_t value_make(const char* name, uint32_t name_size, uint32_t extra, korb_hdo_arena* arena,
                    korb_hdo_value** out_value) {
    if (name_size > 0xFFFFFFFFu - korb_hdo_value_size - extra) return KORB_HDO_OUT_OF_MEMORY;
    uint32_t block_size = korb_hdo_value_size + name_size + extra;
    korb_hdo_value* value = nullptr;
    korb_hdo_chunk* chunk = nullptr;
    if (arena) {
        void* block = nullptr;
        if (uint32_t code = korb_hdo_arena_carve(arena, block_size, &block, &chunk)) return code;
        value = static_cast<korb_hdo_value*>(block);
    } else {
        value = static_cast<korb_hdo_value*>(korb_memory_alloc_zeroed(block_size));
        if (!value) return KORB_HDO_OUT_OF_MEMORY;
    }
    value->chunk = chunk;
    value->magic = KORB_HDO_VALUE_MAGIC;
    value->refcount = 1;
    char* name_copy = reinterpret_cast<char*>(value + 1);
    if (name) std::memcpy(name_copy, name, name_size);
    value->name = name_copy;
    *out_value = value;
    return 0;
}

// Gives back one reference; the last frees the record, its block through drops when they
// are given. The thread whose release ends the count frees the record; the others touch
// it no more after their decrement. A count of 1 is the caller's own reference: no other
// thread can change it (a reference is taken only through one already held), so the last
// release frees without a locked operation.
uint32_t release_into(korb_hdo_value* value, korb_hdo_drops* drops) {
    std::atomic_ref<int32_t> refcount = refcount_of(value);
    if (refcount.load(std::memory_order_acquire) != 1 &&
        refcount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return 0;
    clear_data(value);
    uint32_t code = korb_hdo_attributes_drop(value->attributes, value->attributes_chunk, drops);
    value->magic = 0;
    if (drops)
        korb_hdo_drops_add(drops, value, value->chunk);
    else
        korb_hdo_block_free(value, value->chunk);
    return KORB_FAIL(code);
}

} // namespace

uint32_t korb_hdo_value_insert(korb_hdo_node* node, korb_hdo_value* value) {
    if (node->values)
        return korb_hashtable_value_add(node->values, value->name, value, korb_hdo_value_size, 0);
    if (node->few_value_count < KORB_HDO_FEW_VALUES) {
        few_insert(node, value);
        return 0;
    }
    return spill(node, value);
}

uint32_t korb_hdo_value_position(korb_hdo_node* node, uint32_t position, korb_hdo_value** out_value) {
    if (!node->values) {
        if (position >= node->few_value_count) return KORB_HASHTABLE_END;
        korb_hdo_value* value = node->few_values[position];
        *out_value = value;
        return 0;
    }
    void* data = nullptr;
    uint32_t size = 0;
    uint32_t code = korb_hashtable_index_get(node->values, position, nullptr, &data, &size);
    if (code) return code;
    return korb_hdo_entry_value(data, size, out_value);
}

uint32_t korb_hdo_values_drop(korb_hdo_node* node, korb_hdo_drops* drops) {
    for (uint32_t i = 0; i < node->few_value_count; ++i) {
        release_into(node->few_values[i], drops);
        node->few_values[i] = nullptr;
    }
    node->few_value_count = 0;
    uint32_t code = node->values ? korb_hashtable_delete(node->values) : 0;
    node->values = nullptr;
    return code;
}

uint32_t korb_hdo_value_create(const char* name, korb_hdo_value** out_value) {
    if (!out_value) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    return KORB_FAIL(value_make(name, name_size_of(name), 0, nullptr, out_value));
}

uint32_t korb_hdo_value_add_text(korb_hdo_node* node, const char* name, const char* text, uint32_t flags,
                                 korb_hdo_value** out_value) {
    if (!node) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    // The text is copied into the record's own block, after the name.
    uint32_t size = korb_string_size(text);
    korb_hdo_value* value = nullptr;
    uint32_t name_size = name_size_of(name);
    if (uint32_t code = value_make(name, name_size, size, nullptr, &value)) return KORB_FAIL(code);
    value->type = KORB_HDO_VALUE_TEXT;
    value->size = size;
    if (size) {
        value->data = const_cast<char*>(value->name) + name_size;
        korb_memory_copy(value->data, text, size);
    }
    if (uint32_t code = attach(node, value, flags)) {
        korb_hdo_value_release(value);
        return KORB_FAIL(code);
    }
    if (out_value) *out_value = value;
    return 0;
}

uint32_t korb_hdo_value_attach(korb_hdo_node* node, korb_hdo_value* value, uint32_t flags) {
    return KORB_FAIL(attach(node, value, flags));
}

uint32_t korb_hdo_value_carve_text(korb_hdo_arena* arena, const char* name, uint32_t name_length,
                                   uint32_t room, korb_hdo_value** out_value) {
    if (room == 0xFFFFFFFFu || name_length == 0xFFFFFFFFu) return KORB_FAIL(KORB_HDO_OUT_OF_MEMORY);
    korb_hdo_value* value = nullptr;
    if (uint32_t code = value_make(name, name_length + 1, room + 1, arena, &value)) return KORB_FAIL(code);
    value->type = KORB_HDO_VALUE_TEXT;
    value->data = const_cast<char*>(value->name) + name_length + 1;
    *out_value = value;
    return 0;
}

uint32_t korb_hdo_value_addref(korb_hdo_value* value) {
    if (!value) return 0;
    refcount_of(value).fetch_add(1, std::memory_order_relaxed);
    return 0;
}

uint32_t korb_hdo_value_release(korb_hdo_value* value) {
    if (!value) return 0;
    return release_into(value, nullptr);
}

uint32_t korb_hdo_value_clear(korb_hdo_value* value) {
    if (!value) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    clear_data(value);
    return 0;
}

uint32_t korb_hdo_value_count(korb_hdo_node* node, const char* name, uint32_t* out_count) {
    if (!out_count) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    *out_count = 0;
    if (!node || !korb_hdo_has_values(node)) return 0;
    bool all = korb_string_is_empty(name);
    if (!node->values) {
        uint32_t count = all ? node->few_value_count : few_count(node, name);
        *out_count = all ? count - static_cast<uint32_t>(node->hidden_value_count) : count;
        return 0;
    }
    if (all) {
        uint32_t total = 0;
        uint32_t code = korb_hashtable_count(node->values, &total);
        if (code == 0) *out_count = total - static_cast<uint32_t>(node->hidden_value_count);
        return KORB_FAIL(code);
    }
    return KORB_FAIL(korb_hashtable_value_count(node->values, name, out_count));
}

uint32_t korb_hdo_value_at(korb_hdo_node* node, uint32_t ordinal, korb_hdo_value** out_value) {
    if (!node) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    if (!korb_hdo_has_values(node)) return KORB_HDO_NOT_FOUND;
    // Without hidden values the ordinal is the flat position: one positional get, which
    // the table's cursor makes constant time when ordinals are walked in order.
    uint32_t visible = 0;
    uint32_t position = 0;
    if (node->hidden_value_count == 0) visible = position = ordinal;
    for (;; ++position) {
        korb_hdo_value* value = nullptr;
        uint32_t code = korb_hdo_value_position(node, position, &value);
        if (code == KORB_HASHTABLE_END) return KORB_HDO_NOT_FOUND;
        if (code) return KORB_FAIL(code);
        if (is_hidden(value)) continue;
        if (visible++ == ordinal) {
            if (out_value) *out_value = value;
            return 0;
        }
    }
}

uint32_t korb_hdo_value_get(korb_hdo_node* node, const char* name, uint32_t index,
                            korb_hdo_value** out_value) {
    if (!node || !out_value) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    if (!korb_hdo_has_values(node)) return KORB_HDO_NOT_FOUND;
    if (korb_string_is_empty(name)) return KORB_FAIL(korb_hdo_value_position(node, index, out_value));
    if (!node->values) {
        int32_t at = few_find(node, name, index);
        if (at < 0) return KORB_HASHTABLE_NOT_FOUND;
        *out_value = node->few_values[static_cast<uint32_t>(at)];
        return 0;
    }
    void* data = nullptr;
    uint32_t size = 0;
    uint32_t code = korb_hashtable_value_find(node->values, name, index, &data, &size);
    if (code) return KORB_FAIL(code);
    return KORB_FAIL(korb_hdo_entry_value(data, size, out_value));
}

uint32_t korb_hdo_value_attribute_get(korb_hdo_value* value, const char* name, const char** out_text) {
    if (!value || !name || !out_text) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    if (!value->attributes) return KORB_HDO_NOT_FOUND;
    return KORB_FAIL(korb_stringmap_value_find(value->attributes, name, 0, out_text));
}

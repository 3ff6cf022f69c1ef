/*
 * korb_hdo_value.cpp - named values of data-object nodes: the reference-counted value
 * record, its kinds of data, attaching values to a node's values table under the node's
 * and the call's flags, and the read operations.
 *
 * A value record, its name and (for a text made by add text) the text are one block; the
 * refcount is changed atomically, so a value needs no lock and no kernel object. Each
 * attachment holds one reference, so copies of a node share its values. The values table
 * has no lock of its own and the operations here take none: a node's values are changed
 * by one thread at a time (the XML reader builds its tree alone; queries only read).
 */
#include <atomic>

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

uint32_t attach(korb_hdo_node* node, korb_hdo_value* value, uint32_t flags) {
    if (!node || !value) return KORB_HDO_INVALID_ARGUMENT;
    if (node->flags & KORB_HDO_FLAG_READONLY) return KORB_HDO_READONLY;
    bool made_table = false;
    if (!node->values) {
        if (uint32_t code = korb_hdo_values_table_create(&node->values)) return code;
        made_table = true;
    } else {
        uint32_t in_force = node->flags | flags;
        if (in_force & KORB_HDO_FLAG_UNIQUE) {
            if (korb_hashtable_value_find(node->values, value->name, 0, nullptr, nullptr) == 0)
                return KORB_HDO_VALUE_EXISTS;
        } else if (in_force & KORB_HDO_FLAG_REPLACE) {
            void* data = nullptr;
            uint32_t size = 0;
            uint32_t code = korb_hashtable_value_find(node->values, value->name, 0, &data, &size);
            if (code == 0) {
                korb_hdo_value* old = nullptr;
                if ((code = korb_hdo_entry_value(data, size, &old)) != 0) return code;
                // Keep hidden_value_count equal to the hidden values the table holds; the
                // old value may be freed by the update, so read its flags first.
                int32_t change = (is_hidden(value) ? 1 : 0) - (is_hidden(old) ? 1 : 0);
                code =
                    korb_hashtable_value_update(node->values, value->name, 0, value, korb_hdo_value_size, 0);
                if (code == 0) node->hidden_value_count += change;
                return code;
            }
            if (!(korb_code_is_status(code) && korb_code_is_not_found(code))) return code;
        }
    }
    uint32_t code = korb_hashtable_value_add(node->values, value->name, value, korb_hdo_value_size, 0);
    if (code) {
        if (made_table) {
            korb_hashtable_delete(node->values);
            node->values = nullptr;
        }
        return code;
    }
    value->flags = flags;
    if (flags & KORB_HDO_FLAG_HIDDEN) ++node->hidden_value_count;
    return 0;
}

std::atomic_ref<int32_t> refcount_of(korb_hdo_value* value) {
    return std::atomic_ref<int32_t>(value->refcount);
}

// A value record with its name and room for extra bytes after it, in one zeroed block.
uint32_t value_make(const char* name, uint32_t extra, korb_hdo_value** out_value) {
    uint32_t name_size = korb_string_size(name);
    if (name_size == 0) name_size = 1;
    if (name_size > 0xFFFFFFFFu - korb_hdo_value_size - extra) return KORB_HDO_OUT_OF_MEMORY;
    korb_hdo_value* value =
        static_cast<korb_hdo_value*>(korb_memory_alloc_zeroed(korb_hdo_value_size + name_size + extra));
    if (!value) return KORB_HDO_OUT_OF_MEMORY;
    value->magic = KORB_HDO_VALUE_MAGIC;
    value->refcount = 1;
    char* name_copy = reinterpret_cast<char*>(value + 1);
    if (name) korb_memory_copy(name_copy, name, name_size);
    value->name = name_copy;
    *out_value = value;
    return 0;
}

} // namespace

uint32_t korb_hdo_values_table_create(korb_hashtable** out_table) {
    return korb_hashtable_create(out_table, KORB_HASHTABLE_FLAG_MULTIVALUE, release_entry);
}

uint32_t korb_hdo_value_create(const char* name, korb_hdo_value** out_value) {
    if (!out_value) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    return KORB_FAIL(value_make(name, 0, out_value));
}

uint32_t korb_hdo_value_add_text(korb_hdo_node* node, const char* name, const char* text, uint32_t flags,
                                 korb_hdo_value** out_value) {
    if (!node) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    // The text is copied into the record's own block, after the name.
    uint32_t size = korb_string_size(text);
    korb_hdo_value* value = nullptr;
    if (uint32_t code = value_make(name, size, &value)) return KORB_FAIL(code);
    value->type = KORB_HDO_VALUE_TEXT;
    value->size = size;
    if (size) {
        value->data = const_cast<char*>(inline_data(value));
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

uint32_t korb_hdo_value_addref(korb_hdo_value* value) {
    if (!value) return 0;
    refcount_of(value).fetch_add(1, std::memory_order_relaxed);
    return 0;
}

uint32_t korb_hdo_value_release(korb_hdo_value* value) {
    if (!value) return 0;
    // The thread whose release ends the count frees the record; the others touch it no
    // more after their decrement.
    if (refcount_of(value).fetch_sub(1, std::memory_order_acq_rel) != 1) return 0;
    clear_data(value);
    uint32_t code = korb_stringmap_delete(value->attributes);
    value->magic = 0;
    korb_memory_free(value);
    return KORB_FAIL(code);
}

uint32_t korb_hdo_value_clear(korb_hdo_value* value) {
    if (!value) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    clear_data(value);
    return 0;
}

uint32_t korb_hdo_value_count(korb_hdo_node* node, const char* name, uint32_t* out_count) {
    if (!out_count) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    *out_count = 0;
    if (!node || !node->values) return 0;
    if (korb_string_is_empty(name)) {
        uint32_t total = 0;
        uint32_t code = korb_hashtable_count(node->values, &total);
        if (code == 0) *out_count = total - static_cast<uint32_t>(node->hidden_value_count);
        return KORB_FAIL(code);
    }
    return KORB_FAIL(korb_hashtable_value_count(node->values, name, out_count));
}

uint32_t korb_hdo_value_at(korb_hdo_node* node, uint32_t ordinal, korb_hdo_value** out_value) {
    if (!node) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    if (!node->values) return KORB_HDO_NOT_FOUND;
    // Without hidden values the ordinal is the flat position (see child at).
    uint32_t visible = 0;
    uint32_t position = 0;
    if (node->hidden_value_count == 0) visible = position = ordinal;
    for (;; ++position) {
        void* data = nullptr;
        uint32_t size = 0;
        uint32_t code = korb_hashtable_index_get(node->values, position, nullptr, &data, &size);
        if (code == KORB_HASHTABLE_END) return KORB_HDO_NOT_FOUND;
        korb_hdo_value* value = nullptr;
        if (code == 0) code = korb_hdo_entry_value(data, size, &value);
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
    if (!node->values) return KORB_HDO_NOT_FOUND;
    void* data = nullptr;
    uint32_t size = 0;
    uint32_t code = korb_string_is_empty(name)
                        ? korb_hashtable_index_get(node->values, index, nullptr, &data, &size)
                        : korb_hashtable_value_find(node->values, name, index, &data, &size);
    if (code) return KORB_FAIL(code);
    return KORB_FAIL(korb_hdo_entry_value(data, size, out_value));
}

uint32_t korb_hdo_value_attribute_get(korb_hdo_value* value, const char* name, const char** out_text) {
    if (!value || !name || !out_text) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    if (!value->attributes) return KORB_HDO_NOT_FOUND;
    return KORB_FAIL(korb_stringmap_value_find(value->attributes, name, 0, out_text));
}

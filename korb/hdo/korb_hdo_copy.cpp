/*
 * korb_hdo_copy.cpp - copying a data-object node into a new tree.
 *
 * The copy gets new node records and shares the source's visible values: values are never
 * changed once attached, so one more reference replaces a duplicate of each text.
 * Attribute maps, owned by exactly one node, are duplicated by a deep copy, which also
 * copies the visible children recursively. Each source node is locked while it is copied,
 * with its ancestors in the copy, top-down; the target tree is new and no other thread can
 * reach it, so its children are attached without the structure lock.
 */
#include "hdo/korb_hdo_internal.h"

namespace {

constexpr const char* log_source = "korb_hdo_copy";

// The visible values of source, one more reference each, into target's values table, in
// the source's flat order. The entries are walked once rather than by ordinal.
uint32_t share_values(korb_hdo_node* from, korb_hdo_node* target) {
    if (!korb_hdo_has_values(from)) return 0;
    for (uint32_t position = 0;; ++position) {
        korb_hdo_value* value = nullptr;
        uint32_t code = korb_hdo_value_position(from, position, &value);
        if (code == KORB_HASHTABLE_END) return 0;
        if (code) return code;
        if (value->flags & KORB_HDO_FLAG_HIDDEN) continue;
        if ((code = korb_hdo_value_addref(value)) != 0) return code;
        if ((code = korb_hdo_value_insert(target, value)) != 0) {
            korb_hdo_value_release(value);
            return code;
        }
    }
}

uint32_t copy_into(korb_hdo_node* from, korb_hdo_node* target, bool deep);

// Each visible child of source, copied deep into a new node attached to target under the
// child's name with flags 0, in the source's flat order.
uint32_t copy_children(korb_hdo_node* from, korb_hdo_node* target) {
    for (uint32_t position = 0;; ++position) {
        const char* name = nullptr;
        korb_hdo_node* child = nullptr;
        uint32_t code = korb_hdo_child_position(from, position, &name, &child);
        if (code == KORB_HASHTABLE_END) return 0;
        if (code) return code;
        if (child->flags & KORB_HDO_FLAG_HIDDEN) continue;
        korb_hdo_node* node = nullptr;
        if ((code = korb_hdo_node_create(&node)) != 0) return code;
        code = copy_into(child, node, true);
        if (code == 0) code = korb_hdo_node_attach_private(target, name, node, 0);
        // The creation reference: after the attach the target's tree holds the node;
        // otherwise this destroys the partial copy.
        korb_hdo_node_release(node);
        if (code) return code;
    }
}

uint32_t copy_into(korb_hdo_node* from, korb_hdo_node* target, bool deep) {
    korb_hdo_lock_guard lock(from->lock);
    if (lock.code()) return lock.code();
    uint32_t code = share_values(from, target);
    if (code == 0 && deep && from->attributes) {
        korb_stringmap* attributes = nullptr;
        code = korb_stringmap_copy(from->attributes, &attributes);
        if (code == 0) {
            korb_hdo_attributes_drop(target->attributes, target->attributes_chunk, nullptr);
            target->attributes = attributes;
            target->attributes_chunk = nullptr;
        }
    }
    if (code == 0 && deep) code = copy_children(from, target);
    return lock.finish(code);
}

} // namespace

uint32_t korb_hdo_node_copy(korb_hdo_node* from, korb_hdo_node** out_copy, uint8_t deep) {
    if (!from || !out_copy) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    korb_hdo_node* copy = nullptr;
    if (uint32_t code = korb_hdo_node_create(&copy)) return KORB_FAIL(code);
    if (uint32_t code = copy_into(from, copy, deep != 0)) {
        korb_hdo_node_release(copy);
        return KORB_FAIL(code);
    }
    *out_copy = copy;
    return 0;
}

uint32_t korb_hdo_node_copy_into(korb_hdo_node* from, korb_hdo_node* target, uint8_t deep) {
    if (!from || !target) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    return KORB_FAIL(copy_into(from, target, deep != 0));
}

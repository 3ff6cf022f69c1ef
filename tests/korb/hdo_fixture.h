// What the data-object tests share: a fixture that brings the module up and down, a
// compact text form of a tree for comparing whole trees at once, and small accessors.
#ifndef HDO_FIXTURE_H
#define HDO_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "hdo/korb_hdo.h"
#include "hdo/korb_hdo_internal.h"
#include "kestro_test.h"
#include "text/korb_string.h"

namespace hdo_test {

class hdo : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(korb_hdo_initialize(), 0u); }
    void TearDown() override { EXPECT_EQ(korb_hdo_shutdown(), 0u); }
};

// The tree counter's value, or the node's refcount for a lone node.
inline int32_t tree_count(korb_hdo_node* node) {
    if (!node->tree_counter) return node->refcount;
    return std::atomic_ref<int32_t>(*node->tree_counter).load();
}

inline std::string map_text(korb_stringmap* map) {
    std::string out;
    if (!map) return out;
    for (uint32_t i = 0;; ++i) {
        const char* key = nullptr;
        void* data = nullptr;
        uint32_t size = 0;
        if (korb_hashtable_index_get(map->table, i, &key, &data, &size) != 0) break;
        out += " @" + std::string(key) + "=" + (data ? static_cast<const char*>(data) : "(null)");
    }
    return out;
}

// "{@a=1 NAME='x' CHILD{...}}": attributes, then values (under their own names), then
// children (under their keys), each in flat order; hidden entries are marked with a leading '~', value
// attributes follow the name in brackets.
inline std::string dump(korb_hdo_node* node) {
    std::string out = "{";
    std::string attributes = map_text(node->attributes);
    std::string body = attributes.empty() ? "" : attributes.substr(1);
    auto add = [&](const std::string& item) { body += (body.empty() ? "" : " ") + item; };
    if (korb_hdo_has_values(node)) {
        for (uint32_t i = 0;; ++i) {
            korb_hdo_value* value = nullptr;
            if (korb_hdo_value_position(node, i, &value) != 0) break;
            std::string item = (value->flags & KORB_HDO_FLAG_HIDDEN) ? "~" : "";
            item += value->name;
            std::string value_attributes = map_text(value->attributes);
            if (!value_attributes.empty()) item += "[" + value_attributes.substr(1) + "]";
            if (value->type == KORB_HDO_VALUE_TEXT)
                item +=
                    value->data ? "='" + std::string(static_cast<const char*>(value->data)) + "'" : "=null";
            add(item);
        }
    }
    for (uint32_t i = 0;; ++i) {
        const char* key = nullptr;
        korb_hdo_node* child = nullptr;
        if (korb_hdo_child_position(node, i, &key, &child) != 0) break;
        add(std::string((child->flags & KORB_HDO_FLAG_HIDDEN) ? "~" : "") + key + dump(child));
    }
    return out + body + "}";
}

// Reads a document into a tree; fails the test when the reader does.
inline korb_hdo_node* read(const char* xml, std::string* root_name = nullptr) {
    korb_hdo_node* root = nullptr;
    char* name = nullptr;
    uint32_t code = korb_hdo_xml_read(nullptr, xml, nullptr, nullptr, &root, &name);
    EXPECT_EQ(code, 0u) << xml;
    if (root_name && name) *root_name = name;
    korb_string_free(name);
    return root;
}

inline korb_hdo_node* child(korb_hdo_node* node, const char* name, uint32_t index = 0) {
    korb_hdo_node* found = nullptr;
    EXPECT_EQ(korb_hdo_node_child_get(node, name, index, &found), 0u) << name;
    return found;
}

inline korb_hdo_node* make_node() {
    korb_hdo_node* node = nullptr;
    EXPECT_EQ(korb_hdo_node_create(&node), 0u);
    return node;
}

// A failure a run of the allocation-failure sweep may end with: out of memory of one of
// the packages a data-object operation reaches.
inline bool is_out_of_memory(uint32_t code) {
    return korb_code_is_failure(code) && korb_code_number(code) == KORB_NUMBER_OUT_OF_MEMORY &&
           (korb_code_package(code) == KORB_PACKAGE_HDO ||
            korb_code_package(code) == KORB_PACKAGE_DATATYPES ||
            korb_code_package(code) == KORB_PACKAGE_THREAD || korb_code_package(code) == KORB_PACKAGE_XML ||
            korb_code_package(code) == KORB_PACKAGE_STRING);
}

} // namespace hdo_test

#endif // HDO_FIXTURE_H

// Data-object values: the record and its text data, several values per name, hidden
// values, the node and call flags (unique, replace, read-only), sharing between nodes,
// clearing external data, the values a node keeps before it makes a table, and allocation
// failures of add text.
#include "hdo_fixture.h"

#include <cstring>

namespace {

using hdo_test::dump;
using hdo_test::make_node;

// Adds nothing to the shared fixture; the separate class gives the tests below their own suite
// name.
class hdo_value : public hdo_test::hdo {};

// Looks a value up by name and ordinal and returns a borrowed pointer: the get adds no reference,
// so callers must not release the result. A failed lookup is recorded with EXPECT because
// googletest's ASSERT macros return without a value and can't be used in a function that returns
// one.
korb_hdo_value* value_of(korb_hdo_node* node, const char* name, uint32_t index = 0) {
    korb_hdo_value* value = nullptr;
    EXPECT_EQ(korb_hdo_value_get(node, name, index, &value), 0u) << name;
    return value;
}

TEST_F(hdo_value, text_values_own_a_copy_of_their_text) {
    korb_hdo_node* node = make_node();
    // A writable array, not a literal, so that changing it after the add shows whether the value
    // kept the pointer or the characters.
    char text[] = "abc";
    korb_hdo_value* value = nullptr;
    ASSERT_EQ(korb_hdo_value_add_text(node, "T", text, 0, &value), 0u);
    text[0] = 'x';
    EXPECT_EQ(value->magic, KORB_HDO_VALUE_MAGIC);
    EXPECT_EQ(value->type, KORB_HDO_VALUE_TEXT);
    // Three characters plus the terminator: the size of a text value counts the terminating zero,
    // which is also why the empty text below has size 1 and the null text size 0.
    EXPECT_EQ(value->size, 4u);
    EXPECT_STREQ(static_cast<const char*>(value->data), "abc");
    EXPECT_STREQ(value->name, "T");
    // The single reference belongs to the node. The pointer handed out by add text is borrowed, so
    // the test never releases it and it dies with the node at the end.
    EXPECT_EQ(value->refcount, 1);
    // A null text has no data; the empty text has its terminator.
    korb_hdo_value* none = nullptr;
    korb_hdo_value* empty = nullptr;
    ASSERT_EQ(korb_hdo_value_add_text(node, "N", nullptr, 0, &none), 0u);
    ASSERT_EQ(korb_hdo_value_add_text(node, "E", "", 0, &empty), 0u);
    EXPECT_EQ(none->type, KORB_HDO_VALUE_TEXT);
    EXPECT_EQ(none->size, 0u);
    EXPECT_EQ(none->data, nullptr);
    EXPECT_EQ(empty->size, 1u);
    ASSERT_NE(empty->data, nullptr);
    EXPECT_EQ(static_cast<const char*>(empty->data)[0], 0);
    // A null name is the empty name.
    korb_hdo_value* unnamed = nullptr;
    // A value made outside a node starts with one reference that belongs to the caller, so unlike
    // the three above it needs its own release.
    ASSERT_EQ(korb_hdo_value_create(nullptr, &unnamed), 0u);
    EXPECT_STREQ(unnamed->name, "");
    EXPECT_EQ(unnamed->type, KORB_HDO_VALUE_NONE);
    EXPECT_EQ(korb_hdo_value_release(unnamed), 0u);
    EXPECT_EQ(korb_hdo_node_release(node), 0u);
}

// Names match without regard to case, yet each value keeps the spelling it was added with. A later
// value goes behind the last one of its name, not to the end of the node.
TEST_F(hdo_value, several_values_share_a_name_in_order) {
    korb_hdo_node* node = make_node();
    ASSERT_EQ(korb_hdo_value_add_text(node, "a", "1", 0, nullptr), 0u);
    ASSERT_EQ(korb_hdo_value_add_text(node, "b", "x", 0, nullptr), 0u);
    ASSERT_EQ(korb_hdo_value_add_text(node, "A", "2", 0, nullptr), 0u);
    // Added as a, b, A, but listed as a, A, b: the third value joins the group that "a" opened.
    // Ordinal 1 under "a" is therefore the text "2".
    EXPECT_EQ(dump(node), "{a='1' A='2' b='x'}");
    EXPECT_STREQ(static_cast<const char*>(value_of(node, "a", 1)->data), "2");
    uint32_t count = 0;
    ASSERT_EQ(korb_hdo_value_count(node, "a", &count), 0u);
    EXPECT_EQ(count, 2u);
    korb_hdo_value* missing = nullptr;
    // The two failures differ. Under a name the index counts that name's values, here 0 and 1, so
    // 2 is not found. With the empty name it is a position among all three values, 0 to 2, so 3 is
    // past the end.
    EXPECT_EQ(korb_hdo_value_get(node, "a", 2, &missing), KORB_HASHTABLE_NOT_FOUND);
    EXPECT_EQ(korb_hdo_value_get(node, "", 3, &missing), KORB_HASHTABLE_END);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(korb_hdo_node_release(node), 0u);
}

TEST_F(hdo_value, hidden_values_are_left_out_of_counts_and_ordinals) {
    korb_hdo_node* node = make_node();
    // The hidden value is added first on purpose: were it counted, each ordinal read below would
    // be off by one.
    ASSERT_EQ(korb_hdo_value_add_text(node, "h", "hidden", KORB_HDO_FLAG_HIDDEN, nullptr), 0u);
    ASSERT_EQ(korb_hdo_value_add_text(node, "v", "1", 0, nullptr), 0u);
    ASSERT_EQ(korb_hdo_value_add_text(node, "w", "2", 0, nullptr), 0u);
    uint32_t count = 0;
    ASSERT_EQ(korb_hdo_value_count(node, "", &count), 0u);
    EXPECT_EQ(count, 2u);
    // Asking by name does count hidden values, so "h" gives 1, while the count for the empty name
    // leaves it out and gives 2 of 3.
    ASSERT_EQ(korb_hdo_value_count(node, "h", &count), 0u);
    EXPECT_EQ(count, 1u);
    korb_hdo_value* at = nullptr;
    ASSERT_EQ(korb_hdo_value_at(node, 0, &at), 0u);
    EXPECT_STREQ(at->name, "v");
    ASSERT_EQ(korb_hdo_value_at(node, 1, &at), 0u);
    EXPECT_STREQ(at->name, "w");
    EXPECT_EQ(korb_hdo_value_at(node, 2, &at), KORB_HDO_NOT_FOUND);
    // A flat position reaches the hidden one.
    EXPECT_STREQ(value_of(node, "", 0)->name, "h");
    EXPECT_EQ(korb_hdo_node_release(node), 0u);
}

TEST_F(hdo_value, reads_of_a_node_without_values) {
    korb_hdo_node* node = make_node();
    // Preset to a wrong number, so that the zero checked below must have been written by the call.
    // Counting succeeds with 0 for a node without values and even for a null node.
    uint32_t count = 7;
    EXPECT_EQ(korb_hdo_value_count(node, "", &count), 0u);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(korb_hdo_value_count(nullptr, "a", &count), 0u);
    EXPECT_EQ(count, 0u);
    korb_hdo_value* value = nullptr;
    // A node that holds no values answers with the data-object code, not with the hash table's
    // not-found code that a missing ordinal gives when the node has some.
    EXPECT_EQ(korb_hdo_value_get(node, "a", 0, &value), KORB_HDO_NOT_FOUND);
    EXPECT_EQ(korb_hdo_value_at(node, 0, &value), KORB_HDO_NOT_FOUND);
    // Unlike the count, these calls treat a null output, a null node or a null value as an
    // argument error.
    EXPECT_EQ(korb_hdo_value_get(node, "a", 0, nullptr), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_value_add_text(nullptr, "a", "b", 0, nullptr), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_value_attach(node, nullptr, 0), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_node_release(node), 0u);
}

// The flags in force are the node's OR the call's.
TEST_F(hdo_value, unique_refuses_an_existing_name) {
    // Both rounds run the same steps, first with unique set on the node and a plain call, then
    // with a plain node and the flag passed in each call. The outcome must be identical.
    for (bool on_node : {true, false}) {
        SCOPED_TRACE(on_node ? "flag on the node" : "flag in the call");
        uint32_t before = kestro_test::live_blocks();
        korb_hdo_node* node = make_node();
        node->flags = on_node ? KORB_HDO_FLAG_UNIQUE : 0;
        uint32_t flags = on_node ? 0 : KORB_HDO_FLAG_UNIQUE;
        ASSERT_EQ(korb_hdo_value_add_text(node, "a", "1", flags, nullptr), 0u);
        // Taken after the first add, so that the refused add can be compared with it: add text
        // creates a value before the node turns it down, and that value must not stay allocated.
        uint32_t blocks = kestro_test::live_blocks();
        EXPECT_EQ(korb_hdo_value_add_text(node, "A", "2", flags, nullptr), KORB_HDO_VALUE_EXISTS);
        EXPECT_EQ(kestro_test::live_blocks(), blocks); // the refused value was released
        ASSERT_EQ(korb_hdo_value_add_text(node, "b", "3", flags, nullptr), 0u);
        // attach leaves the caller its reference when it refuses.
        korb_hdo_value* value = nullptr;
        // On success attach takes over the caller's reference. On refusal the count stays 1 and
        // the caller still owns the value, so the release below is needed to get back to the
        // starting block count.
        ASSERT_EQ(korb_hdo_value_create("b", &value), 0u);
        EXPECT_EQ(korb_hdo_value_attach(node, value, flags), KORB_HDO_VALUE_EXISTS);
        EXPECT_EQ(value->refcount, 1);
        EXPECT_EQ(korb_hdo_value_release(value), 0u);
        EXPECT_EQ(dump(node), "{a='1' b='3'}");
        EXPECT_EQ(korb_hdo_node_release(node), 0u);
        EXPECT_EQ(kestro_test::live_blocks(), before);
    }
}

TEST_F(hdo_value, replace_puts_the_value_in_place_of_the_first) {
    korb_hdo_node* node = make_node();
    korb_hdo_node* other = make_node();
    ASSERT_EQ(korb_hdo_value_add_text(node, "a", "old", 0, nullptr), 0u);
    ASSERT_EQ(korb_hdo_value_add_text(node, "a", "second", 0, nullptr), 0u);
    korb_hdo_value* old = value_of(node, "a", 0);
    // Attach takes over a reference and does not add one. The extra one is made first, so that
    // each node ends up owning its own: the count goes from 1 to 2.
    ASSERT_EQ(korb_hdo_value_addref(old), 0u);
    ASSERT_EQ(korb_hdo_value_attach(other, old, 0), 0u); // shared: it outlives the replacement
    // Only the first value of the name gives way, and the new one takes its position with its own
    // spelling, "A". The node drops its reference to the old value, whose count goes from 2 back
    // to 1, held by the other node.
    ASSERT_EQ(korb_hdo_value_add_text(node, "A", "new", KORB_HDO_FLAG_REPLACE, nullptr), 0u);
    EXPECT_EQ(dump(node), "{A='new' a='second'}");
    EXPECT_EQ(old->refcount, 1);
    EXPECT_EQ(dump(other), "{a='old'}");
    // Without a value of that name, replace adds.
    node->flags = KORB_HDO_FLAG_REPLACE;
    ASSERT_EQ(korb_hdo_value_add_text(node, "b", "added", 0, nullptr), 0u);
    EXPECT_EQ(dump(node), "{A='new' a='second' b='added'}");
    EXPECT_EQ(korb_hdo_node_release(node), 0u);
    EXPECT_EQ(korb_hdo_node_release(other), 0u);
}

// Replacing keeps the count of visible values equal to what the ordinals reach.
TEST_F(hdo_value, replacing_a_hidden_value_keeps_counts_consistent) {
    korb_hdo_node* node = make_node();
    ASSERT_EQ(korb_hdo_value_add_text(node, "a", "hidden", KORB_HDO_FLAG_HIDDEN, nullptr), 0u);
    // The replacement does not inherit the hidden state. The node's hidden count has to fall from
    // 1 to 0 along with it; left at 1, it would disagree with the visible value that ordinal 0
    // finds.
    ASSERT_EQ(korb_hdo_value_add_text(node, "a", "visible", KORB_HDO_FLAG_REPLACE, nullptr), 0u);
    uint32_t count = 0;
    ASSERT_EQ(korb_hdo_value_count(node, "", &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(node->hidden_value_count, 0);
    korb_hdo_value* at = nullptr;
    ASSERT_EQ(korb_hdo_value_at(node, 0, &at), 0u);
    EXPECT_STREQ(static_cast<const char*>(at->data), "visible");
    EXPECT_EQ(korb_hdo_node_release(node), 0u);
}

TEST_F(hdo_value, a_readonly_node_refuses_values_but_not_children) {
    korb_hdo_node* root = make_node();
    korb_hdo_node* locked = make_node();
    // The flags given when a child is added become the child's own flags, which is how the node
    // gets locked here. The add below passes no flags and is still refused.
    ASSERT_EQ(korb_hdo_node_child_add(root, "locked", locked, KORB_HDO_FLAG_READONLY), 0u);
    EXPECT_EQ(locked->flags, KORB_HDO_FLAG_READONLY);
    uint32_t blocks = kestro_test::live_blocks();
    EXPECT_EQ(korb_hdo_value_add_text(locked, "a", "1", 0, nullptr), KORB_HDO_READONLY);
    EXPECT_EQ(kestro_test::live_blocks(), blocks);
    korb_hdo_node* inner = make_node();
    EXPECT_EQ(korb_hdo_node_child_add(locked, "inner", inner, 0), 0u);
    EXPECT_EQ(dump(root), "{locked{inner{}}}");
    // Adding a child leaves the creator's reference with the caller, unlike attaching a value.
    // Each of the three nodes therefore needs its own release here, also the two that have a
    // parent.
    for (korb_hdo_node* n : {inner, locked, root})
        EXPECT_EQ(korb_hdo_node_release(n), 0u);
}

TEST_F(hdo_value, a_shared_value_lives_while_any_node_holds_it) {
    korb_hdo_node* first = make_node();
    korb_hdo_node* second = make_node();
    korb_hdo_value* value = nullptr;
    ASSERT_EQ(korb_hdo_value_add_text(first, "s", "shared", 0, &value), 0u);
    // The second node needs a reference of its own, since attach takes one over. Releasing the
    // first node then lowers the count from 2 to 1 and leaves the value readable through the
    // second.
    ASSERT_EQ(korb_hdo_value_addref(value), 0u);
    ASSERT_EQ(korb_hdo_value_attach(second, value, 0), 0u);
    EXPECT_EQ(value->refcount, 2);
    EXPECT_EQ(korb_hdo_node_release(first), 0u);
    EXPECT_EQ(value->refcount, 1);
    EXPECT_EQ(dump(second), "{s='shared'}");
    EXPECT_EQ(korb_hdo_node_release(second), 0u);
}

// What the release callback was called with: how often, and the last data pointer and size.
struct external_log {
    int calls = 0;
    void* data = nullptr;
    uint32_t size = 0;
};
// The callback gets only the data and its size, with no user pointer, so the record to fill is
// reached through this global. It must point to a live record before a value with the callback is
// cleared.
external_log* external_seen = nullptr;

void release_external(void* data, uint32_t size) {
    ++external_seen->calls;
    external_seen->data = data;
    external_seen->size = size;
}

TEST_F(hdo_value, clear_drops_data_as_its_kind_requires) {
    external_log seen;
    external_seen = &seen;
    // Storage on the stack, which the allocator never handed out: the value may only pass it to
    // the callback, not free it.
    char bytes[4] = {1, 2, 3, 4};
    korb_hdo_value* value = nullptr;
    ASSERT_EQ(korb_hdo_value_create("x", &value), 0u);
    value->type = KORB_HDO_VALUE_EXTERNAL;
    value->data = bytes;
    value->size = 4;
    value->release_callback = release_external;
    // Clearing an external value calls its callback once with the data and size and then resets
    // the record, the callback included, so that a later clear or release can't hand the same data
    // back twice.
    ASSERT_EQ(korb_hdo_value_clear(value), 0u);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.data, bytes);
    EXPECT_EQ(seen.size, 4u);
    EXPECT_EQ(value->type, KORB_HDO_VALUE_NONE);
    EXPECT_EQ(value->data, nullptr);
    EXPECT_EQ(value->size, 0u);
    EXPECT_EQ(value->release_callback, nullptr);
    // Owned bytes go back to the allocator, also when the value is released.
    value->type = KORB_HDO_VALUE_BYTES;
    // The cleared record is used again for owned bytes. They must come from this allocator because
    // releasing the value returns them to it. The callback count staying at 1 shows that owned
    // bytes don't go through the callback.
    value->data = korb_memory_alloc(8);
    value->size = 8;
    EXPECT_EQ(korb_hdo_value_release(value), 0u);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(korb_hdo_value_clear(nullptr), KORB_HDO_INVALID_ARGUMENT);
}

// A node keeps its first values in its own record and moves them into a values table when
// one more arrives: order, counts, lookups and the flag rules read the same on both sides.
TEST_F(hdo_value, values_read_the_same_before_and_after_the_table_is_made) {
    // One add and the dump expected right after it.
    struct step {
        const char* name;
        const char* text;
        uint32_t flags;
        const char* tree; // the dump after the step
    };
    // In the dumps "~" marks a hidden value. The texts count the steps, "1" to "7", and the check
    // of values under "A" relies on that. The names mix case so that grouping is tested in the
    // record, at the step that makes the table and after it.
    const step steps[] = {
        {"a", "1", 0, "{a='1'}"},
        {"b", "2", 0, "{a='1' b='2'}"},
        {"A", "3", KORB_HDO_FLAG_HIDDEN, "{a='1' ~A='3' b='2'}"},
        {"c", "4", 0, "{a='1' ~A='3' b='2' c='4'}"},
        {"B", "5", 0, "{a='1' ~A='3' b='2' B='5' c='4'}"}, // the fifth: the table is made
        {"a", "6", 0, "{a='1' ~A='3' a='6' b='2' B='5' c='4'}"},
        {"d", "7", 0, "{a='1' ~A='3' a='6' b='2' B='5' c='4' d='7'}"},
    };
    korb_hdo_node* small = make_node();
    korb_hdo_node* replaced = make_node();
    for (const step& s : steps) {
        ASSERT_EQ(korb_hdo_value_add_text(small, s.name, s.text, s.flags, nullptr), 0u) << s.name;
        EXPECT_EQ(dump(small), s.tree);
        // The same rules at every size: unique refuses, replace takes the first value's
        // place, and a hidden value stays reachable by name and position only.
        EXPECT_EQ(korb_hdo_value_add_text(small, "A", "no", KORB_HDO_FLAG_UNIQUE, nullptr),
                  KORB_HDO_VALUE_EXISTS);
        uint32_t visible = 0;
        ASSERT_EQ(korb_hdo_value_count(small, "", &visible), 0u);
        uint32_t under_a = 0;
        ASSERT_EQ(korb_hdo_value_count(small, "A", &under_a), 0u);
        // Hidden values count under a name. Steps 1 and 2 have one value named a, steps 3 to 5
        // have two with the hidden one, and steps 6 and 7 have three.
        EXPECT_EQ(under_a, s.text[0] >= '6' ? 3u : s.text[0] >= '3' ? 2u : 1u);
        korb_hdo_value* past = nullptr;
        // Ordinals run from 0 to visible - 1, so the visible count itself is the first one that
        // fails. Flat positions include the hidden value, so from step 3 on the first position
        // past the end is visible + 1.
        EXPECT_EQ(korb_hdo_value_at(small, visible, &past), KORB_HDO_NOT_FOUND);
        EXPECT_EQ(korb_hdo_value_get(small, "", visible + 1, &past), KORB_HASHTABLE_END);
        EXPECT_EQ(korb_hdo_value_get(small, "a", under_a, &past), KORB_HASHTABLE_NOT_FOUND);
        EXPECT_EQ(past, nullptr);
    }
    EXPECT_NE(small->values, nullptr);
    uint32_t visible = 0;
    ASSERT_EQ(korb_hdo_value_count(small, nullptr, &visible), 0u);
    // Seven values were added and one is hidden. The refused unique adds in the loop left nothing
    // behind.
    EXPECT_EQ(visible, 6u);
    korb_hdo_value* value = nullptr;
    // The same number means different values. Ordinal 1 skips the hidden "3" and gives "6", flat
    // position 1 gives the hidden "3", and ordinal 2 under "A" counts it and gives "6".
    ASSERT_EQ(korb_hdo_value_at(small, 1, &value), 0u);
    EXPECT_STREQ(static_cast<const char*>(value->data), "6");
    ASSERT_EQ(korb_hdo_value_get(small, "", 1, &value), 0u);
    EXPECT_STREQ(static_cast<const char*>(value->data), "3");
    EXPECT_STREQ(static_cast<const char*>(value_of(small, "A", 2)->data), "6");
    // Replace on both sides of the table: in the record and in the table.
    for (korb_hdo_node* node : {replaced, small}) {
        if (node == replaced) {
            for (const char* name : {"a", "b", "a"}) {
                ASSERT_EQ(korb_hdo_value_add_text(node, name, "x", 0, nullptr), 0u);
            }
        }
        ASSERT_EQ(korb_hdo_value_add_text(node, "B", "new", KORB_HDO_FLAG_REPLACE, nullptr), 0u);
    }
    EXPECT_EQ(dump(replaced), "{a='x' a='x' B='new'}");
    EXPECT_EQ(replaced->values, nullptr);
    EXPECT_EQ(dump(small), "{a='1' ~A='3' a='6' B='new' B='5' c='4' d='7'}");
    EXPECT_EQ(korb_hdo_node_release(small), 0u);
    EXPECT_EQ(korb_hdo_node_release(replaced), 0u);
}

// The value that makes the table fails cleanly: the node keeps the values it had.
TEST_F(hdo_value, making_the_values_table_survives_allocation_failures) {
    uint32_t runs = kestro_test::alloc_failure_sweep([](uint32_t) {
        korb_hdo_node* node = nullptr;
        if (korb_hdo_node_create(&node) != 0) return;
        // Fills the node's own record to its limit, alternating a and b, so that the next add is
        // the one that must make the table. A failure during this set-up ends the run after
        // releasing the node, because only the last add is under test.
        for (uint32_t i = 0; i < KORB_HDO_FEW_VALUES; ++i)
            if (korb_hdo_value_add_text(node, i % 2 ? "b" : "a", "v", 0, nullptr) != 0) {
                korb_hdo_node_release(node);
                return;
            }
        std::string before = dump(node);
        // Hidden, so that a failed add also shows whether the node's hidden count was left alone.
        // On success it lands behind the second "a", between the two groups.
        uint32_t code = korb_hdo_value_add_text(node, "a", "last", KORB_HDO_FLAG_HIDDEN, nullptr);
        if (code == 0) {
            EXPECT_EQ(dump(node), "{a='v' a='v' ~a='last' b='v' b='v'}");
            EXPECT_EQ(node->hidden_value_count, 1);
        } else {
            EXPECT_TRUE(hdo_test::is_out_of_memory(code)) << std::hex << code;
            EXPECT_EQ(dump(node), before);
            EXPECT_EQ(node->values, nullptr);
            EXPECT_EQ(node->hidden_value_count, 0);
        }
        korb_hdo_node_release(node);
    });
    // With room for four values this asks for at least eight runs, so the sweep can't pass by
    // stopping within the first few allocations.
    EXPECT_GT(runs, KORB_HDO_FEW_VALUES + 3);
}

TEST_F(hdo_value, add_text_survives_allocation_failures) {
    uint32_t runs = kestro_test::alloc_failure_sweep([](uint32_t) {
        korb_hdo_node* node = nullptr;
        if (korb_hdo_node_create(&node) != 0) return;
        // A failed first add does not end the run. The node must still be usable, so the second
        // add may then succeed and be the only value, which is why two dumps are possible below.
        bool first_added = korb_hdo_value_add_text(node, "a", "first", 0, nullptr) == 0;
        std::string before = dump(node);
        uint32_t code = korb_hdo_value_add_text(node, "a", "second", 0, nullptr);
        if (code == 0) {
            EXPECT_EQ(dump(node), first_added ? "{a='first' a='second'}" : "{a='second'}");
        } else {
            EXPECT_TRUE(hdo_test::is_out_of_memory(code)) << std::hex << code;
            EXPECT_EQ(dump(node), before);
        }
        korb_hdo_node_release(node);
    });
    EXPECT_GT(runs, 3u);
}

} // namespace

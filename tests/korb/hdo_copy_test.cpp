// Copying data objects: shallow and deep copies share the source's visible values, deep
// ones duplicate attribute maps and visible children; hidden entries stay behind; the copy
// is a tree of its own; a failed copy leaves nothing.
#include "hdo_fixture.h"

namespace {

using hdo_test::child;
using hdo_test::dump;
using hdo_test::read;
using hdo_test::tree_count;

// These tests copy small trees and compare source and copy through their one-line dumps, then look
// at pointers and reference counts for what a dump cannot show: whether a record is shared or
// duplicated. The last argument of the copy call selects shallow (0) or deep (1). Source and copy
// are released separately, in either order, because shared values carry a reference from each
// side.
class hdo_copy : public hdo_test::hdo {};

const char* const document = "<doc kind=\"d\"><V>1</V><W a=\"x\">2</W><C><V>3</V><L/></C><C m=\"y\"/></doc>";

TEST_F(hdo_copy, shallow_copies_share_values_and_nothing_else) {
    korb_hdo_node* source = read(document);
    ASSERT_NE(source, nullptr);
    korb_hdo_node* copy = nullptr;
    ASSERT_EQ(korb_hdo_node_copy(source, &copy, 0), 0u);
    // The kind attribute and both C children are missing, yet W keeps its own attribute: that
    // belongs to the value record, which is shared whole.
    EXPECT_EQ(dump(copy), "{V='1' W[@a=x]='2'}");
    korb_hdo_value* original = nullptr;
    korb_hdo_value* shared = nullptr;
    ASSERT_EQ(korb_hdo_value_get(source, "W", 0, &original), 0u);
    ASSERT_EQ(korb_hdo_value_get(copy, "W", 0, &shared), 0u);
    EXPECT_EQ(original, shared); // the same record, one more reference
    // One reference from each node's table. The two lookups above added none, otherwise the count
    // would be higher.
    EXPECT_EQ(shared->refcount, 2);
    EXPECT_EQ(copy->attributes, nullptr);
    EXPECT_EQ(copy->parent, nullptr);
    EXPECT_EQ(copy->flags, 0u);
    EXPECT_EQ(korb_hdo_node_release(copy), 0u);
    // Reading the value here is still valid because the source holds the remaining reference.
    EXPECT_EQ(shared->refcount, 1);
    EXPECT_EQ(korb_hdo_node_release(source), 0u);
}

TEST_F(hdo_copy, deep_copies_are_trees_of_their_own) {
    korb_hdo_node* source = read(document);
    ASSERT_NE(source, nullptr);
    korb_hdo_node* copy = nullptr;
    ASSERT_EQ(korb_hdo_node_copy(source, &copy, 1), 0u);
    EXPECT_EQ(dump(copy), dump(source));
    // The literal is checked as well as the equality above, so two dumps that lacked the same
    // entry could not pass.
    EXPECT_EQ(dump(copy), "{@kind=d V='1' W[@a=x]='2' C{V='3' L{}} C{@m=y}}");
    EXPECT_NE(copy->attributes, source->attributes);
    EXPECT_NE(copy->tree_counter, source->tree_counter);
    // Nodes of one tree share one counter, so the copied child has to point at the copy's counter
    // and not the source's.
    EXPECT_EQ(child(copy, "C")->tree_counter, copy->tree_counter);
    EXPECT_EQ(tree_count(copy), 1);
    // Releasing the source leaves the copy's shared values readable, back to one reference.
    EXPECT_EQ(korb_hdo_node_release(source), 0u);
    korb_hdo_value* value = nullptr;
    ASSERT_EQ(korb_hdo_value_get(child(copy, "C"), "V", 0, &value), 0u);
    EXPECT_STREQ(static_cast<const char*>(value->data), "3");
    EXPECT_EQ(value->refcount, 1);
    EXPECT_EQ(dump(copy), "{@kind=d V='1' W[@a=x]='2' C{V='3' L{}} C{@m=y}}");
    EXPECT_EQ(korb_hdo_node_release(copy), 0u);
}

TEST_F(hdo_copy, hidden_entries_stay_behind) {
    korb_hdo_node* source = hdo_test::make_node();
    korb_hdo_node* kids[3] = {hdo_test::make_node(), hdo_test::make_node(), hdo_test::make_node()};
    ASSERT_EQ(korb_hdo_value_add_text(source, "v", "1", 0, nullptr), 0u);
    ASSERT_EQ(korb_hdo_value_add_text(source, "h", "2", KORB_HDO_FLAG_HIDDEN, nullptr), 0u);
    // Only the second child under k gets a value, so the dumps show whether the copy keeps both
    // children and their order.
    ASSERT_EQ(korb_hdo_value_add_text(kids[1], "i", "second", 0, nullptr), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(source, "k", kids[0], 0), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(source, "k", kids[1], 0), 0u);
    // This key has nothing but a hidden child, so the copy must drop the key itself, not keep it
    // empty.
    ASSERT_EQ(korb_hdo_node_child_add(source, "only_hidden", kids[2], KORB_HDO_FLAG_HIDDEN), 0u);
    EXPECT_EQ(dump(source), "{v='1' ~h='2' k{} k{i='second'} ~only_hidden{}}");
    korb_hdo_node* copy = nullptr;
    ASSERT_EQ(korb_hdo_node_copy(source, &copy, 1), 0u);
    EXPECT_EQ(dump(copy), "{v='1' k{} k{i='second'}}");
    EXPECT_EQ(copy->hidden_child_count, 0);
    EXPECT_EQ(copy->hidden_value_count, 0);
    // Adding a child leaves the caller's own reference in place, so each child is released here as
    // well as the source.
    for (korb_hdo_node* n : kids)
        EXPECT_EQ(korb_hdo_node_release(n), 0u);
    EXPECT_EQ(korb_hdo_node_release(source), 0u);
    EXPECT_EQ(korb_hdo_node_release(copy), 0u);
}

TEST_F(hdo_copy, an_empty_leaf_copies_to_an_empty_node) {
    korb_hdo_node* leaf = hdo_test::make_node();
    korb_hdo_node* copy = nullptr;
    ASSERT_EQ(korb_hdo_node_copy(leaf, &copy, 1), 0u);
    EXPECT_EQ(dump(copy), "{}");
    // With nothing to copy, the tables are not created at all: the pointers are null, not empty
    // tables.
    EXPECT_EQ(copy->values, nullptr);
    EXPECT_EQ(copy->children, nullptr);
    // The variable still holds the node made above. If this refused call overwrote it, the release
    // below would miss that node.
    EXPECT_EQ(korb_hdo_node_copy(nullptr, &copy, 1), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_node_copy(leaf, nullptr, 1), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_node_copy_into(leaf, nullptr, 1), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_node_release(copy), 0u);
    EXPECT_EQ(korb_hdo_node_release(leaf), 0u);
}

TEST_F(hdo_copy, a_failed_copy_leaves_nothing) {
    korb_hdo_node* source = read(document);
    ASSERT_NE(source, nullptr);
    std::string expected = dump(source);
    // The same copy is run again and again with allocations made to fail. A run ends either in a
    // full copy, released at once, or in an out-of-memory code with the output still null.
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t) {
        korb_hdo_node* copy = nullptr;
        uint32_t code = korb_hdo_node_copy(source, &copy, 1);
        if (code == 0) {
            EXPECT_EQ(dump(copy), expected);
            korb_hdo_node_release(copy);
        } else {
            EXPECT_TRUE(hdo_test::is_out_of_memory(code)) << std::hex << code;
            EXPECT_EQ(copy, nullptr);
        }
        // Checked after failed runs too: undoing a partial copy must not take values or children
        // from the source.
        EXPECT_EQ(dump(source), expected);
    });
    // More than ten runs shows that the failures reached many steps of the copy, not just its
    // first allocation.
    EXPECT_GT(runs, 10u);
    EXPECT_EQ(korb_hdo_node_release(source), 0u);
}

} // namespace

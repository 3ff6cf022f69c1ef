// Data-object nodes: the module guard, per-tree reference counting and destruction, the
// child operations with their flags, the first child kept in the record, removal into a
// tree of its own, unlink, attributes,
// failure records and allocation failures of child add.
#include "hdo_fixture.h"

#include "text/korb_string.h"

#include <vector>

namespace {

using hdo_test::child;
using hdo_test::dump;
using hdo_test::make_node;
using hdo_test::tree_count;

// The empty body means that setup comes from the base class alone. The uninitialized test below is
// a plain TEST in a suite of its own, so it runs without this fixture.
class hdo_node : public hdo_test::hdo {};

TEST(hdo_node_uninitialized, creation_refuses) {
    // Precondition of the whole test: if the module were already initialized, the refusals below
    // could not happen, so the test stops here instead of reporting misleading results.
    ASSERT_EQ(korb_hdo_is_initialized(), 0u);
    korb_hdo_node* node = nullptr;
    EXPECT_EQ(korb_hdo_node_create(&node), KORB_HDO_NOT_INITIALIZED);
    // A refused creation leaves the out pointer as the caller set it, here null, so there is
    // nothing to release.
    EXPECT_EQ(node, nullptr);
    korb_hdo_node* root = nullptr;
    EXPECT_EQ(korb_hdo_xml_read(nullptr, "<a/>", nullptr, nullptr, &root, nullptr), KORB_HDO_NOT_INITIALIZED);
    EXPECT_EQ(korb_hdo_api_create_from_xml("<a/>", &root, nullptr), KORB_HDO_NOT_INITIALIZED);
    EXPECT_EQ(root, nullptr);
}

// ---- Reference counting ------------------------------------------------------------------

TEST_F(hdo_node, lone_node_lives_by_its_refcount) {
    // Baseline taken before the first node exists; coming back to this number at the end shows
    // that the last release freed every block the test caused.
    uint32_t before = kestro_test::live_blocks();
    korb_hdo_node* node = make_node();
    EXPECT_EQ(node->magic, KORB_HDO_NODE_MAGIC);
    EXPECT_EQ(node->refcount, 1);
    // A node on its own counts in its refcount field. The shared tree counter does not exist until
    // the node is joined to another one by a child add.
    EXPECT_EQ(node->tree_counter, nullptr);
    EXPECT_EQ(korb_hdo_node_addref(node), 0u);
    // Creation gives 1 and the addref makes 2, so this release leaves 1 and the block must still
    // be live. The next release reaches 0 and frees it.
    EXPECT_EQ(korb_hdo_node_release(node), 0u);
    EXPECT_GT(kestro_test::live_blocks(), before);
    EXPECT_EQ(korb_hdo_node_release(node), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before);
    // Null is accepted by both calls as a successful no-op, which lets cleanup code release
    // pointers that were never filled.
    EXPECT_EQ(korb_hdo_node_addref(nullptr), 0u);
    EXPECT_EQ(korb_hdo_node_release(nullptr), 0u);
}

TEST_F(hdo_node, a_tree_lives_while_any_of_its_nodes_is_referenced) {
    uint32_t before = kestro_test::live_blocks();
    korb_hdo_node* root = make_node();
    korb_hdo_node* a = make_node();
    korb_hdo_node* b = make_node();
    ASSERT_EQ(korb_hdo_node_child_add(root, "a", a, 0), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(a, "b", b, 0), 0u);
    // One counter for the whole tree, holding every reference.
    EXPECT_EQ(root->tree_counter, a->tree_counter);
    EXPECT_EQ(a->tree_counter, b->tree_counter);
    // Each of the three creations left one reference, and the adds sum them: 1 + 1 + 1 = 3. Adding
    // a child does not take over the caller's reference.
    EXPECT_EQ(tree_count(root), 3);
    // The creators give back a and b: both stay as part of root's tree.
    EXPECT_EQ(korb_hdo_node_release(a), 0u);
    EXPECT_EQ(korb_hdo_node_release(b), 0u);
    EXPECT_EQ(tree_count(root), 1);
    EXPECT_EQ(dump(root), "{a{b{}}}");
    // A reference on the leaf keeps the root alive after the root's own is gone.
    ASSERT_EQ(korb_hdo_node_addref(b), 0u);
    // The count is 2 here, root's own and the new one on b, so this release leaves 1. The root
    // pointer stays usable afterwards because the tree as a whole is still held.
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
    EXPECT_EQ(tree_count(b), 1);
    korb_hdo_node* parent = nullptr;
    // The parent lookup hands out a pointer without adding a reference. That is why, after two
    // lookups, the single release of b below is enough to free the whole tree.
    ASSERT_EQ(korb_hdo_node_parent_get(b, &parent), 0u);
    EXPECT_EQ(parent, a);
    ASSERT_EQ(korb_hdo_node_parent_get(a, &parent), 0u);
    EXPECT_EQ(parent, root);
    EXPECT_EQ(dump(root), "{a{b{}}}");
    EXPECT_EQ(korb_hdo_node_release(b), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before);
}

TEST_F(hdo_node, joining_trees_merges_their_counts) {
    korb_hdo_node* left = make_node();
    korb_hdo_node* right = make_node();
    korb_hdo_node* leaf = make_node();
    ASSERT_EQ(korb_hdo_node_child_add(right, "leaf", leaf, 0), 0u);
    // A second reference on right, so its tree holds right twice and leaf once, 3 in all, before
    // it is joined to left.
    ASSERT_EQ(korb_hdo_node_addref(right), 0u);
    EXPECT_EQ(tree_count(right), 3);
    int32_t* right_counter = right->tree_counter;
    ASSERT_NE(right_counter, nullptr);
    ASSERT_EQ(korb_hdo_node_child_add(left, "right", right, 0), 0u);
    // The 3 references of the right tree are added to left's 1. Nodes below the joined one must
    // switch to the new counter too, which the check on leaf covers.
    EXPECT_EQ(tree_count(left), 4);
    EXPECT_EQ(leaf->tree_counter, left->tree_counter);
    EXPECT_EQ(right->tree_counter, left->tree_counter);
    // right appears twice because it holds two references, from creation and from the addref.
    // These three releases take the count from 4 to 1, which is left's own.
    for (korb_hdo_node* node : {right, right, leaf})
        EXPECT_EQ(korb_hdo_node_release(node), 0u);
    EXPECT_EQ(tree_count(left), 1);
    EXPECT_EQ(korb_hdo_node_release(left), 0u);
}

// ---- Child add -----------------------------------------------------------------------------

TEST_F(hdo_node, adding_a_child_that_has_a_parent_attaches_a_deep_copy) {
    korb_hdo_node* first = make_node();
    korb_hdo_node* second = make_node();
    korb_hdo_node* node = make_node();
    korb_hdo_node* leaf = make_node();
    // The value and the leaf are put in place before the node is added anywhere, so the later
    // comparison of the two trees shows that the copy carries both values and children.
    ASSERT_EQ(korb_hdo_value_add_text(node, "V", "x", 0, nullptr), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(node, "leaf", leaf, 0), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(first, "n", node, 0), 0u);
    // At this point node already has first as its parent, and a node can have one parent only, so
    // this add attaches a copy and leaves the original where it is.
    ASSERT_EQ(korb_hdo_node_child_add(second, "n", node, 0), 0u);
    // The node stays in the first tree; the second holds a copy of it.
    korb_hdo_node* parent = nullptr;
    ASSERT_EQ(korb_hdo_node_parent_get(node, &parent), 0u);
    EXPECT_EQ(parent, first);
    korb_hdo_node* copy = child(second, "n");
    EXPECT_NE(copy, node);
    EXPECT_EQ(dump(second), "{n{V='x' leaf{}}}");
    EXPECT_EQ(dump(first), dump(second));
    EXPECT_EQ(copy->tree_counter, second->tree_counter);
    EXPECT_EQ(tree_count(second), 1); // the copy's creation reference went back
    EXPECT_EQ(tree_count(first), 3);  // first, node and leaf as created
    // The copy is missing from this list on purpose: it lives by second's count and goes when
    // second is released.
    for (korb_hdo_node* n : {leaf, node, first, second})
        EXPECT_EQ(korb_hdo_node_release(n), 0u);
}

TEST_F(hdo_node, replace_takes_away_only_the_first_child_of_the_name) {
    korb_hdo_node* root = make_node();
    korb_hdo_node* kids[3] = {make_node(), make_node(), make_node()};
    // Each child gets its index as a value, since all three share one name and the dump could not
    // tell them apart otherwise.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(korb_hdo_value_add_text(kids[i], "i", std::to_string(i).c_str(), 0, nullptr), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(root, "k", kids[0], 0), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(root, "k", kids[1], 0), 0u);
    ASSERT_EQ(korb_hdo_node_release(kids[0]), 0u); // nobody else holds it: it goes when replaced
    ASSERT_EQ(korb_hdo_node_child_add(root, "k", kids[2], KORB_HDO_FLAG_REPLACE), 0u);
    EXPECT_EQ(dump(root), "{k{i='1'} k{i='2'}}");
    // Without a child of the name the add proceeds normally.
    korb_hdo_node* other = make_node();
    ASSERT_EQ(korb_hdo_node_child_add(root, "other", other, KORB_HDO_FLAG_REPLACE), 0u);
    EXPECT_EQ(dump(root), "{k{i='1'} k{i='2'} other{}}");
    // Re-adding a child with replace under its own name moves that same node to the end.
    ASSERT_EQ(korb_hdo_node_child_add(root, "K", kids[1], KORB_HDO_FLAG_REPLACE), 0u);
    EXPECT_EQ(child(root, "k", 1), kids[1]);
    EXPECT_EQ(dump(root), "{k{i='2'} k{i='1'} other{}}");
    // One reference each for root, kids[1], kids[2] and other. Taking kids[1] out and adding it
    // again must neither lose nor gain a reference.
    EXPECT_EQ(tree_count(root), 4);
    // kids[0] must not be released here: its one reference was given back earlier and the replace
    // destroyed it.
    for (korb_hdo_node* n : {kids[1], kids[2], other, root})
        EXPECT_EQ(korb_hdo_node_release(n), 0u);
}

TEST_F(hdo_node, refuses_null_arguments_and_circular_trees) {
    korb_hdo_node* root = make_node();
    korb_hdo_node* mid = make_node();
    korb_hdo_node* low = make_node();
    EXPECT_EQ(korb_hdo_node_child_add(nullptr, "a", root, 0), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_node_child_add(root, nullptr, mid, 0), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_node_child_add(root, "a", nullptr, 0), KORB_HDO_INVALID_ARGUMENT);
    // A node under itself is the shortest loop. The add further down tests the longer one, where
    // the new parent lies two levels below the node.
    EXPECT_EQ(korb_hdo_node_child_add(root, "self", root, 0), KORB_HDO_INVALID_ARGUMENT);
    ASSERT_EQ(korb_hdo_node_child_add(root, "mid", mid, 0), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(mid, "low", low, 0), 0u);
    // The topmost node under its own descendant would make the parent links a loop.
    EXPECT_EQ(korb_hdo_node_child_add(low, "root", root, 0), KORB_HDO_INVALID_ARGUMENT);
    // The refused adds must leave no trace: the tree reads as before, and root has not been given
    // a parent.
    EXPECT_EQ(dump(root), "{mid{low{}}}");
    EXPECT_EQ(root->parent, nullptr);
    for (korb_hdo_node* n : {low, mid, root})
        EXPECT_EQ(korb_hdo_node_release(n), 0u);
}

// ---- Reading children ---------------------------------------------------------------------------

TEST_F(hdo_node, counts_and_ordinals_leave_hidden_children_out) {
    korb_hdo_node* root = make_node();
    struct {
        const char* name;
        uint32_t flags;
    } adds[] = {{"a", 0}, {"b", KORB_HDO_FLAG_HIDDEN}, {"A", 0}, {"c", 0}, {"B", 0}};
    korb_hdo_node* made[5];
    for (int i = 0; i < 5; ++i) {
        made[i] = make_node();
        ASSERT_EQ(korb_hdo_node_child_add(root, adds[i].name, made[i], adds[i].flags), 0u);
    }
    // Starts at a value that no call below should produce, so a count that was not written would
    // show.
    uint32_t count = 99;
    ASSERT_EQ(korb_hdo_node_child_count(root, "", &count), 0u);
    // Five children were added and one is hidden, so 4 are visible. An empty name and a null name
    // both ask for this total over all names.
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(korb_hdo_node_child_count(root, nullptr, &count), 0u);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(korb_hdo_node_child_count(root, "B", &count), 0u); // hidden ones included
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(korb_hdo_node_child_count(root, "zz", &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(root->hidden_child_count, 1);
    // Flat order: names in order of first addition, within a name in order added; names
    // match without ASCII case.
    const korb_hdo_node* expected[] = {made[0], made[2], made[4], made[3]};
    for (uint32_t i = 0; i < 4; ++i) {
        const char* name = nullptr;
        korb_hdo_node* at = nullptr;
        ASSERT_EQ(korb_hdo_node_child_at(root, i, &name, &at), 0u);
        EXPECT_EQ(at, expected[i]) << i;
        EXPECT_EQ(korb_string_equal(name, i == 3 ? "c" : (i == 2 ? "b" : "a"), 0), true) << name;
    }
    // Valid ordinals run from 0 to 3, so 4 is the first one past the end. Both out pointers may be
    // null.
    EXPECT_EQ(korb_hdo_node_child_at(root, 4, nullptr, nullptr), KORB_HDO_NOT_FOUND);
    // An ordinal within a name counts hidden children, unlike the flat ordinal: index 0 of "b" is
    // the hidden child, which the walk above left out.
    EXPECT_EQ(child(root, "b", 0), made[1]); // reachable by name
    EXPECT_EQ(child(root, "A", 1), made[2]);
    for (korb_hdo_node* n : made)
        EXPECT_EQ(korb_hdo_node_release(n), 0u);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

TEST_F(hdo_node, missing_children_are_statuses) {
    korb_hdo_node* root = make_node();
    korb_hdo_node* found = nullptr;
    // A node that has had no child yet answers a lookup with KORB_HDO_NOT_FOUND. Once it has one,
    // the same kind of miss below gives KORB_HASHTABLE_NOT_FOUND, so a caller has to treat both
    // codes as a miss.
    EXPECT_EQ(korb_hdo_node_child_get(root, "a", 0, &found), KORB_HDO_NOT_FOUND);
    EXPECT_EQ(korb_hdo_node_child_at(root, 0, nullptr, &found), KORB_HDO_NOT_FOUND);
    EXPECT_EQ(korb_hdo_node_child_remove(root, "a", 0, nullptr), KORB_HDO_NOT_FOUND);
    EXPECT_EQ(korb_hdo_node_parent_get(root, &found), KORB_HDO_NOT_FOUND);
    const char* text = nullptr;
    EXPECT_EQ(korb_hdo_node_attribute_get(root, "x", &text), KORB_HDO_NOT_FOUND);
    korb_hdo_node* a = make_node();
    ASSERT_EQ(korb_hdo_node_child_add(root, "a", a, 0), 0u);
    EXPECT_EQ(korb_hdo_node_child_get(root, "b", 0, &found), KORB_HASHTABLE_NOT_FOUND);
    EXPECT_EQ(korb_hdo_node_child_get(root, "a", 1, &found), KORB_HASHTABLE_NOT_FOUND);
    EXPECT_EQ(korb_hdo_node_child_remove(root, "b", 0, nullptr), KORB_HASHTABLE_NOT_FOUND);
    // None of the misses above wrote to the out pointer, which still has its initial null.
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(korb_hdo_node_release(a), 0u);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

// A node keeps its first child in its own record and makes the children table for a
// second child or a long name: keys, counts, statuses and order read the same either way.
TEST_F(hdo_node, the_first_child_reads_as_a_table_entry) {
    const char* long_name = "a_name_longer_than_a_record_keeps";
    struct add {
        const char* name;
        uint32_t flags;
    };
    // One row of the table: the adds are made in order on a fresh root, tree is the expected dump
    // with hidden children marked by ~, and table says whether the root must have made its
    // children table. The visible count is also the first flat ordinal out of range.
    struct case_ {
        const char* label;
        std::vector<add> adds;
        const char* tree;
        bool table;
        uint32_t visible;
    };
    const case_ cases[] = {
        {"one", {{"Item", 0}}, "{Item{}}", false, 1},
        {"same_name_keeps_first_key", {{"Item", 0}, {"ITEM", 0}}, "{Item{} Item{}}", true, 2},
        {"grouped_by_name", {{"a", 0}, {"b", 0}, {"A", 0}}, "{a{} a{} b{}}", true, 3},
        {"long_name", {{long_name, 0}}, "{a_name_longer_than_a_record_keeps{}}", true, 1},
        {"hidden", {{"h", KORB_HDO_FLAG_HIDDEN}}, "{~h{}}", false, 0},
        {"replace_only_child", {{"a", 0}, {"A", KORB_HDO_FLAG_REPLACE}}, "{A{}}", false, 1},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.label);
        korb_hdo_node* root = make_node();
        for (const add& a : c.adds) {
            korb_hdo_node* node = make_node();
            ASSERT_EQ(korb_hdo_node_child_add(root, a.name, node, a.flags), 0u);
            // The creation reference goes back right after the add, so the child lives by root's
            // tree. After all adds the count is therefore 1, however many children the case has.
            EXPECT_EQ(korb_hdo_node_release(node), 0u);
        }
        EXPECT_EQ(dump(root), c.tree);
        EXPECT_EQ(root->children != nullptr, c.table);
        uint32_t count = 0;
        ASSERT_EQ(korb_hdo_node_child_count(root, "", &count), 0u);
        EXPECT_EQ(count, c.visible);
        // Counting by name includes hidden children, so even the hidden case gives 1 here after a
        // visible total of 0. The result is then used as the first index past the end: two
        // children under "Item" have indexes 0 and 1, and 2 must miss.
        ASSERT_EQ(korb_hdo_node_child_count(root, c.adds[0].name, &count), 0u);
        EXPECT_GE(count, 1u);
        korb_hdo_node* found = nullptr;
        EXPECT_EQ(korb_hdo_node_child_at(root, c.visible, nullptr, &found), KORB_HDO_NOT_FOUND);
        // The hashtable status is expected even in the cases where the root has no table, so
        // callers cannot tell from the code how the child is stored.
        EXPECT_EQ(korb_hdo_node_child_get(root, c.adds[0].name, count, &found), KORB_HASHTABLE_NOT_FOUND);
        EXPECT_EQ(found, nullptr);
        EXPECT_EQ(tree_count(root), 1);
        EXPECT_EQ(korb_hdo_node_release(root), 0u);
    }
    // Once its only child is removed, the node answers as one with an empty table; a new
    // child comes under a key of its own.
    korb_hdo_node* root = make_node();
    korb_hdo_node* node = make_node();
    ASSERT_EQ(korb_hdo_node_child_add(root, "a", node, 0), 0u);
    korb_hdo_node* removed = nullptr;
    ASSERT_EQ(korb_hdo_node_child_remove(root, "A", 0, &removed), 0u);
    EXPECT_EQ(removed, node);
    // removed and node are the same object with two references, one from the creation and one
    // handed out by the removal. This gives back the second; node stays valid for the add below.
    EXPECT_EQ(korb_hdo_node_release(removed), 0u);
    korb_hdo_node* found = nullptr;
    // Not KORB_HDO_NOT_FOUND, which a node without any child so far would give: having had a child
    // changes the status of a miss by name.
    EXPECT_EQ(korb_hdo_node_child_get(root, "a", 0, &found), KORB_HASHTABLE_NOT_FOUND);
    EXPECT_EQ(korb_hdo_node_child_remove(root, "a", 0, nullptr), KORB_HASHTABLE_NOT_FOUND);
    EXPECT_EQ(korb_hdo_node_child_at(root, 0, nullptr, &found), KORB_HDO_NOT_FOUND);
    ASSERT_EQ(korb_hdo_node_child_add(root, "B", node, 0), 0u);
    EXPECT_EQ(dump(root), "{B{}}");
    EXPECT_EQ(korb_hdo_node_parent_get(node, &found), 0u);
    EXPECT_EQ(found, root);
    EXPECT_EQ(korb_hdo_node_release(node), 0u);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

// ---- Removal -------------------------------------------------------------------------------------

TEST_F(hdo_node, a_removed_child_becomes_a_tree_of_its_own) {
    korb_hdo_node* root = make_node();
    korb_hdo_node* a = make_node();
    korb_hdo_node* b = make_node();
    korb_hdo_node* other = make_node();
    ASSERT_EQ(korb_hdo_node_child_add(root, "a", a, KORB_HDO_FLAG_HIDDEN), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(a, "b", b, 0), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(root, "o", other, 0), 0u);
    ASSERT_EQ(korb_hdo_node_release(a), 0u);
    ASSERT_EQ(korb_hdo_node_release(other), 0u);
    // References held now: root 1, b 1 (its creator).
    ASSERT_EQ(tree_count(root), 2);
    korb_hdo_node* removed = nullptr;
    // The child is found under "A" although it was added as "a", and although it is hidden, since
    // removal goes by name.
    ASSERT_EQ(korb_hdo_node_child_remove(root, "A", 0, &removed), 0u);
    EXPECT_EQ(removed, a);
    EXPECT_EQ(a->parent, nullptr);
    // The hidden flag stays on the node after it leaves, while the parent's count of hidden
    // children goes down. Both sides have to be kept in step, or the visible count of the parent
    // would be wrong.
    EXPECT_EQ(a->flags, KORB_HDO_FLAG_HIDDEN);
    EXPECT_EQ(root->hidden_child_count, 0);
    // The new tree holds the handed-out reference and b's; the old one lost b's.
    EXPECT_NE(a->tree_counter, root->tree_counter);
    EXPECT_EQ(b->tree_counter, a->tree_counter);
    EXPECT_EQ(tree_count(a), 2);
    EXPECT_EQ(tree_count(root), 1);
    EXPECT_EQ(dump(root), "{o{}}");
    EXPECT_EQ(dump(a), "{b{}}");
    EXPECT_EQ(korb_hdo_node_release(root), 0u); // the old tree goes, the removed one stays
    EXPECT_EQ(dump(a), "{b{}}");
    // The removed tree is still held through b after this, so it is the release of b that frees
    // it.
    EXPECT_EQ(korb_hdo_node_release(a), 0u);
    EXPECT_EQ(korb_hdo_node_release(b), 0u);
}

TEST_F(hdo_node, removing_without_out_destroys_an_unreferenced_subtree) {
    uint32_t before = kestro_test::live_blocks();
    korb_hdo_node* root = make_node();
    korb_hdo_node* a = make_node();
    ASSERT_EQ(korb_hdo_node_child_add(root, "a", a, 0), 0u);
    ASSERT_EQ(korb_hdo_node_release(a), 0u);
    // Measured after the creator's reference on a went back, so nothing but its place under root
    // keeps a alive. The drop below then shows that the removal itself frees the subtree, without
    // waiting for root's release.
    uint32_t with_child = kestro_test::live_blocks();
    ASSERT_EQ(korb_hdo_node_child_remove(root, "a", 0, nullptr), 0u);
    EXPECT_LT(kestro_test::live_blocks(), with_child);
    uint32_t count = 9;
    ASSERT_EQ(korb_hdo_node_child_count(root, "", &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tree_count(root), 1);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before);
}

TEST_F(hdo_node, a_tree_held_only_through_the_removed_subtree_goes_with_the_removal) {
    uint32_t before = kestro_test::live_blocks();
    korb_hdo_node* root = make_node();
    korb_hdo_node* a = make_node();
    ASSERT_EQ(korb_hdo_node_child_add(root, "a", a, 0), 0u);
    ASSERT_EQ(korb_hdo_node_release(root), 0u); // the tree lives through a alone
    uint32_t tree_blocks = kestro_test::live_blocks();
    korb_hdo_node* removed = nullptr;
    // The one reference left belongs to a and moves with it into the new tree. That leaves 0 for
    // the old tree, so root is destroyed inside this call and must not be used afterwards.
    ASSERT_EQ(korb_hdo_node_child_remove(root, "a", 0, &removed), 0u);
    EXPECT_LT(kestro_test::live_blocks(), tree_blocks); // root is gone
    // a's creation reference plus the one handed out through removed. Both pointers name the same
    // node, hence the two releases.
    EXPECT_EQ(tree_count(a), 2);
    EXPECT_EQ(korb_hdo_node_release(a), 0u);
    EXPECT_EQ(korb_hdo_node_release(a), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before);
}

TEST_F(hdo_node, unlink_takes_a_node_out_of_its_parent) {
    korb_hdo_node* root = make_node();
    korb_hdo_node* x = make_node();
    korb_hdo_node* y = make_node();
    korb_hdo_node* hidden = make_node();
    ASSERT_EQ(korb_hdo_node_child_add(root, "n", x, 0), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(root, "n", y, 0), 0u);
    ASSERT_EQ(korb_hdo_node_child_add(root, "h", hidden, KORB_HDO_FLAG_HIDDEN), 0u);
    EXPECT_EQ(korb_hdo_node_unlink(root), 0u); // a root: nothing changes
    EXPECT_EQ(korb_hdo_node_unlink(y), 0u);
    EXPECT_EQ(y->parent, nullptr);
    // Unlink hands out no reference, unlike removal with an out pointer: y keeps just the one from
    // its creation.
    EXPECT_EQ(tree_count(y), 1);
    EXPECT_EQ(dump(root), "{n{} ~h{}}");
    // Hidden children are not among the visible ones that unlink searches.
    EXPECT_EQ(korb_hdo_node_unlink(hidden), KORB_HDO_NOT_FOUND_FAILURE);
    for (korb_hdo_node* n : {x, y, hidden, root})
        EXPECT_EQ(korb_hdo_node_release(n), 0u);
}

TEST_F(hdo_node, attributes_are_read_from_the_map) {
    korb_hdo_node* node = make_node();
    // The map is created directly on the node, because a new node has none. Without a map a read
    // gives KORB_HDO_NOT_FOUND; with one, a missing key gives the map's own status, as checked
    // below.
    ASSERT_EQ(korb_stringmap_create(&node->attributes, 0), 0u);
    ASSERT_EQ(korb_stringmap_value_add(node->attributes, "Key", "v"), 0u);
    const char* text = nullptr;
    ASSERT_EQ(korb_hdo_node_attribute_get(node, "KEY", &text), 0u);
    EXPECT_STREQ(text, "v");
    EXPECT_EQ(korb_hdo_node_attribute_get(node, "other", &text), KORB_STRINGMAP_NOT_FOUND);
    EXPECT_EQ(korb_hdo_node_attribute_get(nullptr, "Key", &text), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_node_release(node), 0u);
}

// ---- Failure records ---------------------------------------------------------------------------

TEST_F(hdo_node, failures_are_logged_statuses_are_not) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_HDO, KORB_LOG_LEVEL_ERROR);
    korb_hdo_node* node = make_node();
    korb_hdo_node* found = nullptr;
    // A miss is an ordinary answer, so it returns its code without writing a record, even with
    // error logging on.
    EXPECT_EQ(korb_hdo_node_child_get(node, "a", 0, &found), KORB_HDO_NOT_FOUND);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(korb_hdo_node_child_add(node, "a", node, 0), KORB_HDO_INVALID_ARGUMENT);
    // An assertion that stops the test, since the lines below index the first record.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].source, "korb_hdo_node");
    EXPECT_EQ(log.records()[0].level, KORB_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.records()[0].code, KORB_HDO_INVALID_ARGUMENT);
    EXPECT_FALSE(log.records()[0].has_format);
    // Level 0 turns the records off for the package. The same bad call still returns its code, but
    // the number of records stays at 1.
    log.enable(KORB_PACKAGE_HDO, 0);
    EXPECT_EQ(korb_hdo_node_child_add(node, "a", node, 0), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(log.records().size(), 1u);
    EXPECT_EQ(korb_hdo_node_release(node), 0u);
}

// ---- Allocation failures ---------------------------------------------------------------------------

// Child add at every allocation point, for a lone child, a child with a subtree of its own,
// a child that has a parent (copied), a replacing add, a second child (which makes the
// children table) and a name too long for the node record. Each run builds its own trees;
// a failed add must leave the parent as it was.
TEST_F(hdo_node, child_add_survives_allocation_failures) {
    enum kind { lone, subtree, has_parent, replacing, second_child, long_name };
    for (kind k : {lone, subtree, has_parent, replacing, second_child, long_name}) {
        SCOPED_TRACE(k);
        // The sweep runs the lambda again and again with the failure at another allocation, so any
        // call inside may fail, the setup included. The lambda must cope with each partial state
        // and release what it made.
        uint32_t runs = kestro_test::alloc_failure_sweep([k](uint32_t) {
            const char* name = k == long_name ? "a_name_longer_than_a_record_keeps" : "n";
            // All start as null so that the releases at the end are harmless for nodes whose
            // creation failed or which the kind does not use.
            korb_hdo_node* parent = nullptr;
            korb_hdo_node* node = nullptr;
            korb_hdo_node* holder = nullptr;
            if (korb_hdo_node_create(&parent) != 0) return;
            korb_hdo_node* first = nullptr;
            // A second child makes the children table and moves the first one into it.
            if ((k == replacing || k == second_child) && korb_hdo_node_create(&first) == 0) {
                // For replacing, the first child has the name that the tested add will use, so
                // there is something to replace. For second_child it is "m", so the tested add
                // brings in a second name.
                if (korb_hdo_node_child_add(parent, k == replacing ? "n" : "m", first, 0) == 0)
                    korb_hdo_value_add_text(first, "v", "1", 0, nullptr);
                korb_hdo_node_release(first);
            }
            if (korb_hdo_node_create(&node) == 0) {
                // The results of setup calls are ignored. If the failure strikes here, the tested
                // add simply works on a smaller node, and the checks compare with what was really
                // built.
                korb_hdo_value_add_text(node, "v", "2", 0, nullptr);
                korb_hdo_node* leaf = nullptr;
                if (k != lone && korb_hdo_node_create(&leaf) == 0) {
                    korb_hdo_node_child_add(node, "leaf", leaf, 0);
                    korb_hdo_node_release(leaf);
                }
                // Being under holder gives node a parent, which sends the tested add down the
                // copying path. Should this add fail, node has no parent and is attached directly.
                if (k == has_parent && korb_hdo_node_create(&holder) == 0)
                    korb_hdo_node_child_add(holder, "n", node, 0);
                // Taken after the setup and just before the tested add, so the comparison covers
                // that one call.
                std::string before = dump(parent);
                int32_t count_before = tree_count(parent);
                uint32_t code =
                    korb_hdo_node_child_add(parent, name, node, k == replacing ? KORB_HDO_FLAG_REPLACE : 0);
                if (code == 0) {
                    uint32_t n = 0;
                    EXPECT_EQ(korb_hdo_node_child_count(parent, name, &n), 0u);
                    EXPECT_GE(n, 1u);
                    korb_hdo_node* last = nullptr;
                    // A new child goes to the end of its name's group, so index n - 1 is the one
                    // just added. The dumps are compared and not the pointers, since for
                    // has_parent the attached node is a copy.
                    EXPECT_EQ(korb_hdo_node_child_get(parent, name, n - 1, &last), 0u);
                    EXPECT_EQ(dump(last), dump(node));
                } else {
                    EXPECT_TRUE(hdo_test::is_out_of_memory(code)) << std::hex << code;
                    // A replacing add is checked for its code alone. The other kinds must leave
                    // the same children and the same count, so a failed add may not leave node's
                    // references merged into the parent's tree.
                    if (k != replacing) {
                        EXPECT_EQ(dump(parent), before);
                        EXPECT_EQ(tree_count(parent), count_before);
                    }
                }
                korb_hdo_node_release(node);
            }
            korb_hdo_node_release(holder);
            korb_hdo_node_release(parent);
        });
        // More than 3 runs show that the sweep went through several allocation points and did not
        // end at the first ones.
        EXPECT_GT(runs, 3u);
    }
}

} // namespace

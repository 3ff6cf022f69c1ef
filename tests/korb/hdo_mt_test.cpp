// Data objects on several threads: references taken and given back on different nodes of
// one tree, subtrees detached and re-attached while references inside them move, trees
// added under each other from two threads in opposite directions (directly and through
// copies), and independent reads and queries in parallel.
#include "hdo_fixture.h"

#include "platform/korb_platform.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The start line of a test's threads, as std::latch: not std::latch itself, whose waits in
// MinGW's libstdc++ 12 (no futex) can miss the last arrival and block for ever.
class start_line {
  public:
    explicit start_line(int count) : count_(count) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> hold(mutex_);
        if (--count_ == 0) {
            everyone_.notify_all();
            return;
        }
        everyone_.wait(hold, [this] { return count_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable everyone_;
    int count_;
};

using hdo_test::child;
using hdo_test::dump;
using hdo_test::make_node;
using hdo_test::tree_count;

class hdo_mt : public hdo_test::hdo {};

constexpr int rounds = 2000;

TEST_F(hdo_mt, references_on_any_node_keep_the_tree_until_the_last_goes) {
    uint32_t before = kestro_test::live_blocks();
    for (int repeat = 0; repeat < 20; ++repeat) {
        korb_hdo_node* root = hdo_test::read("<r><a><b><c/></b></a><d><e/></d><f/></r>");
        ASSERT_NE(root, nullptr);
        korb_hdo_node* nodes[] = {root,
                                  child(root, "a"),
                                  child(child(root, "a"), "b"),
                                  child(root, "d"),
                                  child(child(root, "d"), "e"),
                                  child(root, "f")};
        for (korb_hdo_node* node : nodes)
            ASSERT_EQ(korb_hdo_node_addref(node), 0u);
        ASSERT_EQ(korb_hdo_node_release(root), 0u); // the threads' references alone hold the tree
        start_line start(6);
        std::vector<std::thread> threads;
        for (korb_hdo_node* node : nodes) {
            threads.emplace_back([node, &start] {
                start.arrive_and_wait();
                for (int i = 0; i < rounds / 10; ++i) {
                    EXPECT_EQ(korb_hdo_node_addref(node), 0u);
                    EXPECT_EQ(korb_hdo_node_release(node), 0u);
                }
                EXPECT_EQ(korb_hdo_node_release(node), 0u); // one of these destroys the tree
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(kestro_test::live_blocks(), before);
    }
}

TEST_F(hdo_mt, references_move_with_subtrees_that_are_detached_and_attached) {
    korb_hdo_node* root = hdo_test::read("<r><s><g><x/></g></s></r>");
    ASSERT_NE(root, nullptr);
    korb_hdo_node* sub = child(root, "s");
    korb_hdo_node* grandchild = child(sub, "g");
    start_line start(3);
    std::thread holder([&] {
        start.arrive_and_wait();
        for (int i = 0; i < rounds; ++i) {
            EXPECT_EQ(korb_hdo_node_addref(grandchild), 0u);
            EXPECT_EQ(korb_hdo_node_release(grandchild), 0u);
        }
    });
    std::thread second_holder([&] {
        start.arrive_and_wait();
        korb_hdo_node* leaf = child(grandchild, "x");
        for (int i = 0; i < rounds; ++i) {
            EXPECT_EQ(korb_hdo_node_addref(leaf), 0u);
            EXPECT_EQ(korb_hdo_node_release(leaf), 0u);
        }
    });
    start.arrive_and_wait();
    for (int i = 0; i < rounds / 4; ++i) {
        korb_hdo_node* removed = nullptr;
        ASSERT_EQ(korb_hdo_node_child_remove(root, "s", 0, &removed), 0u);
        ASSERT_EQ(removed, sub);
        ASSERT_EQ(korb_hdo_node_child_add(root, "s", removed, 0), 0u);
        ASSERT_EQ(korb_hdo_node_release(removed), 0u);
    }
    holder.join();
    second_holder.join();
    EXPECT_EQ(tree_count(root), 1);
    EXPECT_EQ(grandchild->tree_counter, root->tree_counter);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

// Each thread adds the other tree's topmost node under a node of its own tree. The structure
// lock serializes the two: the first succeeds, the second would close a loop and is refused.
TEST_F(hdo_mt, opposite_adds_of_two_trees_neither_deadlock_nor_loop) {
    for (int i = 0; i < rounds / 4; ++i) {
        korb_hdo_node* first = hdo_test::read("<r><a/></r>");
        korb_hdo_node* second = hdo_test::read("<r><a/></r>");
        ASSERT_TRUE(first && second);
        korb_hdo_node* first_a = child(first, "a");
        korb_hdo_node* second_a = child(second, "a");
        uint32_t codes[2] = {1, 1};
        start_line start(2);
        std::thread one([&] {
            start.arrive_and_wait();
            codes[0] = korb_hdo_node_child_add(first_a, "x", second, 0);
        });
        std::thread two([&] {
            start.arrive_and_wait();
            codes[1] = korb_hdo_node_child_add(second_a, "x", first, 0);
        });
        one.join();
        two.join();
        ASSERT_TRUE((codes[0] == 0 && codes[1] == KORB_HDO_INVALID_ARGUMENT) ||
                    (codes[1] == 0 && codes[0] == KORB_HDO_INVALID_ARGUMENT))
            << std::hex << codes[0] << " " << codes[1];
        korb_hdo_node* top = codes[0] == 0 ? first : second;
        EXPECT_EQ(first->tree_counter, second->tree_counter);
        EXPECT_EQ(tree_count(top), 2);
        EXPECT_EQ(korb_hdo_node_release(first), 0u);
        EXPECT_EQ(korb_hdo_node_release(second), 0u);
    }
}

// The same with nodes that have parents, which are copied: each thread copies the other
// tree (locking it) while it holds a parent in its own.
TEST_F(hdo_mt, opposite_copying_adds_do_not_deadlock) {
    korb_hdo_node* first = hdo_test::read("<r><b><a/></b></r>");
    korb_hdo_node* second = hdo_test::read("<r><b><a/></b></r>");
    ASSERT_TRUE(first && second);
    korb_hdo_node* first_b = child(first, "b");
    korb_hdo_node* second_b = child(second, "b");
    korb_hdo_node* first_a = child(first_b, "a");
    korb_hdo_node* second_a = child(second_b, "a");
    for (int i = 0; i < rounds / 4; ++i) {
        start_line start(2);
        std::thread one([&] {
            start.arrive_and_wait();
            EXPECT_EQ(korb_hdo_node_child_add(first_a, "copy", second_b, KORB_HDO_FLAG_REPLACE), 0u);
        });
        std::thread two([&] {
            start.arrive_and_wait();
            EXPECT_EQ(korb_hdo_node_child_add(second_a, "copy", first_b, KORB_HDO_FLAG_REPLACE), 0u);
        });
        one.join();
        two.join();
        uint32_t count = 0;
        ASSERT_EQ(korb_hdo_node_child_count(first_a, "copy", &count), 0u);
        EXPECT_EQ(count, 1u);
        // Keep the trees small: the copies would otherwise contain each other, growing.
        if (i % 2 == 1) {
            EXPECT_EQ(korb_hdo_node_child_remove(first_a, "copy", 0, nullptr), 0u);
            EXPECT_EQ(korb_hdo_node_child_remove(second_a, "copy", 0, nullptr), 0u);
        }
    }
    EXPECT_EQ(tree_count(first), 1);
    EXPECT_EQ(korb_hdo_node_release(first), 0u);
    EXPECT_EQ(korb_hdo_node_release(second), 0u);
}

// A node's lock makes its semaphore only when a thread has to wait: a tree read and queried
// on one thread has none; a thread that finds the lock held makes it, waits and then holds
// the lock; when the semaphore cannot be made the acquire fails with the lock's code and
// leaves the lock as the holder has it.
TEST_F(hdo_mt, node_locks_make_a_semaphore_only_when_a_thread_must_wait) {
    korb_hdo_node* root = hdo_test::read("<H><ALGORITHM><NAME>n</NAME></ALGORITHM></H>");
    ASSERT_NE(root, nullptr);
    korb_hdo_node* algorithm = child(root, "ALGORITHM");
    const char* text = nullptr;
    ASSERT_EQ(korb_hdo_api_value_get(root, "ALGORITHM/$NAME", nullptr, 0, &text), 0u);
    ASSERT_EQ(korb_hdo_node_addref(algorithm), 0u);
    ASSERT_EQ(korb_hdo_node_release(algorithm), 0u);
    EXPECT_EQ(root->lock.semaphore, nullptr);
    EXPECT_EQ(algorithm->lock.semaphore, nullptr);

    auto contention = [](korb_hdo_node* node) {
        return std::atomic_ref<int32_t>(node->lock.contention).load();
    };

    // Refused: the waiter gives up with the lock's code; the holder's hold is untouched.
    ASSERT_EQ(korb_hdo_lock_acquire(&root->lock), 0u);
    korb_platform_fail_object_creation(0, 1, 12);
    uint32_t refused = 0;
    std::thread(([&] { refused = korb_hdo_node_addref(root); })).join();
    korb_platform_fail_object_creation(0, 0, 0);
    EXPECT_EQ(refused, KORB_THREAD_OUT_OF_MEMORY);
    EXPECT_EQ(contention(root), 1);
    EXPECT_EQ(root->lock.semaphore, nullptr);
    EXPECT_EQ(tree_count(root), 1);

    // Made: the waiter counts itself once the semaphore is there, and holds the lock after
    // the holder's release.
    uint32_t waited = 1;
    std::thread waiter([&] { waited = korb_hdo_node_addref(root); });
    while (contention(root) != 2)
        std::this_thread::yield();
    EXPECT_NE(root->lock.semaphore, nullptr);
    EXPECT_EQ(tree_count(root), 1); // the waiter has not taken its reference yet
    EXPECT_EQ(korb_hdo_lock_release(&root->lock), 0u);
    waiter.join();
    EXPECT_EQ(waited, 0u);
    EXPECT_EQ(contention(root), 0);
    EXPECT_EQ(tree_count(root), 2);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

// The values of a read tree share blocks: copies holding them, released on several
// threads at once while the tree itself goes, give the blocks back without losing one.
TEST_F(hdo_mt, shared_values_of_a_read_tree_go_from_any_thread) {
    uint32_t before = kestro_test::live_blocks();
    constexpr int copies = 4;
    for (int repeat = 0; repeat < 50; ++repeat) {
        korb_hdo_node* root = hdo_test::read("<r><v>1</v><v>2</v><a><w>3</w></a><b k=\"x\"><w>4</w></b></r>");
        ASSERT_NE(root, nullptr);
        korb_hdo_node* held[copies + 1] = {root};
        for (int c = 1; c <= copies; ++c)
            ASSERT_EQ(korb_hdo_node_copy(root, &held[c], 1), 0u);
        start_line start(copies + 1);
        std::vector<std::thread> threads;
        for (korb_hdo_node* node : held) {
            threads.emplace_back([node, &start] {
                start.arrive_and_wait();
                EXPECT_EQ(dump(node), "{v='1' v='2' a{w='3'} b{@k=x w='4'}}");
                EXPECT_EQ(korb_hdo_node_release(node), 0u);
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(kestro_test::live_blocks(), before);
    }
}

TEST_F(hdo_mt, reads_and_queries_run_in_parallel) {
    korb_hdo_node* shared =
        hdo_test::read("<H><ALGORITHM><NAME>n</NAME><VERSION>7</VERSION></ALGORITHM></H>");
    ASSERT_NE(shared, nullptr);
    korb_hdo_node* algorithm = child(shared, "ALGORITHM");
    start_line start(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            std::string xml = "<T" + std::to_string(t) + "><ALGORITHM><NAME>alg" + std::to_string(t) +
                              "</NAME><VERSION>1</VERSION></ALGORITHM></T" + std::to_string(t) + ">";
            for (int i = 0; i < rounds / 20; ++i) {
                korb_hdo_node* own = nullptr;
                ASSERT_EQ(korb_hdo_api_create_from_xml(xml.c_str(), &own, nullptr), 0u);
                const char* text = nullptr;
                ASSERT_EQ(korb_hdo_api_value_get(own, "ALGORITHM/$NAME", nullptr, 0, &text), 0u);
                EXPECT_EQ(std::string(text), "alg" + std::to_string(t));
                // The shared tree, from two start nodes, while its references move.
                EXPECT_EQ(korb_hdo_node_addref(algorithm), 0u);
                ASSERT_EQ(korb_hdo_api_value_get(shared, "ALGORITHM/$VERSION", nullptr, 0, &text), 0u);
                EXPECT_STREQ(text, "7");
                ASSERT_EQ(korb_hdo_api_value_get(algorithm, "/$NAME", nullptr, 0, &text), 0u);
                EXPECT_STREQ(text, "n");
                EXPECT_EQ(korb_hdo_node_release(algorithm), 0u);
                EXPECT_EQ(korb_hdo_api_release(own), 0u);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(tree_count(shared), 1);
    EXPECT_EQ(korb_hdo_api_release(shared), 0u);
}

} // namespace

// The vector: growth and capacities, sorted insertion with and without a compare
// callback, release of elements on clear and delete, handle and argument checks, a
// randomized differential test against a model, and allocation-failure sweeps over
// growth and creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "containers/korb_datatypes.h"
#include "containers/korb_vector.h"
#include "kestro_test.h"
#include "platform/korb_platform.h"

namespace {

// The release callback is given only the element, with no user pointer, so its calls are collected
// in shared storage. A test that compares this list relies on SetUp, or on its own clear(), having
// emptied it first.
std::vector<void*>& released() {
    static std::vector<void*> calls;
    return calls;
}
void record_release(void* element) {
    released().push_back(element);
}

// Elements that compare by key only, so that equal keys show the order of addition.
struct item {
    int key;
    int id;
};
// The sign of the result places the probe before or after the stored element, and 0 means equal
// keys whatever the ids. The keys are compared instead of subtracted, so no pair of ints can
// overflow. The differential test's model calls this with its arguments in the same order.
int32_t compare_items(void* probe, void* stored) {
    int a = static_cast<item*>(probe)->key, b = static_cast<item*>(stored)->key;
    return a < b ? -1 : a > b ? 1 : 0;
}

// Turns a small number into an element. The vector tests compare these pointers but do not
// dereference them, so they need not point at anything; 0 gives the null element.
void* as_element(uintptr_t value) {
    return reinterpret_cast<void*>(value);
}

class Vector : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(korb_datatypes_initialize(), 0u);
        released().clear();
    }
    // The order matters: the vectors are deleted while the datatypes package is still initialized,
    // and the list is cleared only afterwards because deleting a vector can add to it. Turning off
    // injected object-creation failures here keeps a test that armed one from affecting the next.
    void TearDown() override {
        for (korb_vector* vector : vectors_)
            EXPECT_EQ(korb_vector_delete(vector), 0u);
        released().clear();
        korb_platform_fail_object_creation(0, 0, 0);
        EXPECT_EQ(korb_datatypes_shutdown(), 0u);
    }
    // The vector is handed to TearDown for deletion, so a test must not delete it itself. If
    // creation fails, the null that gets stored does no harm, since deleting null returns 0.
    korb_vector* make(uint32_t flags, korb_vector_compare_fn compare = nullptr) {
        korb_vector* vector = nullptr;
        EXPECT_EQ(korb_vector_create(&vector, flags, compare, record_release), 0u);
        vectors_.push_back(vector);
        return vector;
    }
    std::vector<korb_vector*> vectors_;
};

// Reads by index until a call returns a nonzero code. The code ends the loop, not the value, so a
// null element in the middle is kept in the result.
std::vector<void*> contents(korb_vector* vector) {
    std::vector<void*> out;
    void* element = nullptr;
    for (uint32_t i = 0; korb_vector_get(vector, i, &element) == 0; ++i)
        out.push_back(element);
    return out;
}

TEST_F(Vector, ANewVectorIsEmpty) {
    korb_vector* vector = make(0);
    EXPECT_EQ(vector->magic, KORB_VECTOR_MAGIC);
    // A value other than 0 beforehand, so that the 0 read back must have been written by the call.
    uint32_t count = 99;
    EXPECT_EQ(korb_vector_count(vector, &count), 0u);
    EXPECT_EQ(count, 0u);
    void* element = as_element(7);
    EXPECT_EQ(korb_vector_get(vector, 0, &element), KORB_VECTOR_END);
    EXPECT_EQ(element, as_element(7)) << "the output is left untouched";
    EXPECT_EQ(vector->elements, nullptr);
    EXPECT_EQ(vector->capacity, 0u);
}

TEST_F(Vector, CapacityGrowsByHalfAndClearKeepsIt) {
    korb_vector* vector = make(0);
    // Each capacity is the one before, halved with integer division and multiplied by three: 16 /
    // 2 * 3 = 24, and for the odd 81, 81 / 2 = 40 and 40 * 3 = 120. In the same way 405 gives 606,
    // not 607.
    const uint32_t expected[] = {16, 24, 36, 54, 81, 120, 180, 270, 405, 606};
    uint32_t step = 0;
    for (uintptr_t i = 1; i <= 606; ++i) {
        ASSERT_EQ(korb_vector_add(vector, as_element(i)), 0u);
        // The capacity is checked on the first add and on each add that no longer fits. With step
        // at 0, i == 17 moves on to 24; the last move is at i == 406, to 606. The loop stops at
        // 606 because one more add would look past the end of the expected list.
        if (i == 1 || i == expected[step] + 1) {
            if (i > 1) step++;
            EXPECT_EQ(vector->capacity, expected[step]) << "after " << i << " elements";
        }
        if (i == 17) {
            EXPECT_EQ(vector->capacity, 24u);
        }
    }
    EXPECT_EQ(vector->capacity, 606u);
    // Clearing releases the elements from index 0 upwards, one call for each, while the array
    // itself is kept for later adds.
    ASSERT_EQ(korb_vector_clear(vector), 0u);
    EXPECT_EQ(released().size(), 606u);
    EXPECT_EQ(released()[0], as_element(1));
    EXPECT_EQ(released()[605], as_element(606));
    uint32_t count = 1;
    EXPECT_EQ(korb_vector_count(vector, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vector->capacity, 606u);
    EXPECT_TRUE(std::all_of(vector->elements, vector->elements + vector->capacity, [](uintptr_t e) {
        return !e;
    })) << "the whole array is zeroed";
}

TEST_F(Vector, SortedInsertionKeepsEqualElementsInOrderOfAddition) {
    // With no compare callback the pointer values themselves are ordered. Two equal values cannot
    // be told apart here, which is why the order of equal elements is tested separately with items
    // that carry an id.
    korb_vector* by_value = make(KORB_VECTOR_FLAG_SORTED);
    for (uintptr_t v : {5, 3, 5, 1})
        ASSERT_EQ(korb_vector_add(by_value, as_element(v)), 0u);
    EXPECT_EQ(contents(by_value),
              (std::vector<void*>{as_element(1), as_element(3), as_element(5), as_element(5)}));
    // The default comparison is unsigned: a pointer with the top bit set sorts last.
    ASSERT_EQ(korb_vector_add(by_value, as_element(UINTPTR_MAX)), 0u);
    // This add comes after the largest possible value and must still land between 1 and 3, at
    // index 1.
    ASSERT_EQ(korb_vector_add(by_value, as_element(2)), 0u);
    EXPECT_EQ(contents(by_value).back(), as_element(UINTPTR_MAX));
    EXPECT_EQ(contents(by_value)[1], as_element(2));

    // The vector holds these addresses until TearDown, which runs after the test body has
    // returned, so the items have static storage.
    static item items[] = {{5, 0}, {3, 1}, {5, 2}, {1, 3}, {5, 4}, {0, 5}};
    korb_vector* by_key = make(KORB_VECTOR_FLAG_SORTED, compare_items);
    for (item& i : items)
        ASSERT_EQ(korb_vector_add(by_key, &i), 0u);
    std::vector<int> ids;
    for (void* e : contents(by_key))
        ids.push_back(static_cast<item*>(e)->id);
    // Key 0 is id 5, key 1 is id 3 and key 3 is id 1. The three items with key 5 follow as 0, 2,
    // 4, the order in which they were added.
    EXPECT_EQ(ids, (std::vector<int>{5, 3, 1, 0, 2, 4}));
}

// A sorted vector refuses null and stays empty. An unsorted one stores it as an ordinary element
// that counts and can be read back, but clearing does not pass it to the release callback.
TEST_F(Vector, NullElements) {
    korb_vector* sorted = make(KORB_VECTOR_FLAG_SORTED);
    EXPECT_EQ(korb_vector_add(sorted, nullptr), KORB_VECTOR_INVALID_ARGUMENT);
    EXPECT_EQ(sorted->count, 0u);
    korb_vector* plain = make(0);
    ASSERT_EQ(korb_vector_add(plain, as_element(1)), 0u);
    ASSERT_EQ(korb_vector_add(plain, nullptr), 0u);
    ASSERT_EQ(korb_vector_add(plain, as_element(3)), 0u);
    EXPECT_EQ(contents(plain), (std::vector<void*>{as_element(1), nullptr, as_element(3)}));
    ASSERT_EQ(korb_vector_clear(plain), 0u);
    EXPECT_EQ(released(), (std::vector<void*>{as_element(1), as_element(3)}));
}

TEST_F(Vector, DeleteReleasesEveryElement) {
    korb_vector* vector = nullptr;
    // Created directly and not through make(), because the test deletes the vector itself and
    // TearDown would otherwise delete it a second time.
    ASSERT_EQ(korb_vector_create(&vector, KORB_VECTOR_FLAG_THREADSAFE, nullptr, record_release), 0u);
    ASSERT_NE(vector->lock, nullptr);
    for (uintptr_t v : {4, 2, 9})
        ASSERT_EQ(korb_vector_add(vector, as_element(v)), 0u);
    EXPECT_EQ(korb_vector_delete(vector), 0u);
    EXPECT_EQ(released(), (std::vector<void*>{as_element(4), as_element(2), as_element(9)}));
}

// The callback receives only the element, so it reaches the vector whose lock it inspects through
// this variable, which must be set before anything is released.
korb_vector* watched = nullptr;
uint32_t depth_seen = 0;
void release_checking_lock(void*) {
    depth_seen = watched->lock->depth;
}

TEST_F(Vector, TheReleaseCallbackRunsInsideTheLock) {
    ASSERT_EQ(korb_vector_create(&watched, KORB_VECTOR_FLAG_THREADSAFE, nullptr, release_checking_lock), 0u);
    vectors_.push_back(watched);
    ASSERT_EQ(korb_vector_add(watched, as_element(1)), 0u);
    // Reset so that the 1 seen afterwards can only come from the callback that the clear runs. The
    // depth of 0 after the clear shows that the lock was given back.
    depth_seen = 0;
    ASSERT_EQ(korb_vector_clear(watched), 0u);
    EXPECT_EQ(depth_seen, 1u);
    EXPECT_EQ(watched->lock->depth, 0u);
}

TEST_F(Vector, HandleAndArgumentChecks) {
    korb_vector* vector = make(0);
    // Memory that was never set up as a vector. The calls below must refuse it with a bad-handle
    // code, and the check of its first word afterwards shows that they did not write there.
    uint32_t foreign_words[16] = {0x12ABCDEFu};
    auto* foreign = reinterpret_cast<korb_vector*>(foreign_words);
    uint32_t count = 5;
    void* element = nullptr;
    korb_vector* out = nullptr;
    const uint32_t invalid = KORB_VECTOR_INVALID_ARGUMENT;
    // The calls run while the table is being built, in the order of its rows, and the loop only
    // compares the codes. Add and delete report a foreign handle with a different code from clear,
    // count and get. Null is also treated unevenly: delete accepts it and count takes it as empty,
    // while add, clear and get call it an invalid argument.
    struct {
        const char* what;
        uint32_t got, want;
    } const cases[] = {
        {"create, null out", korb_vector_create(nullptr, 0, nullptr, nullptr), invalid},
        {"delete null", korb_vector_delete(nullptr), 0},
        {"delete foreign", korb_vector_delete(foreign), KORB_VECTOR_BAD_HANDLE_ADD},
        {"add, null", korb_vector_add(nullptr, as_element(1)), invalid},
        {"add, foreign", korb_vector_add(foreign, as_element(1)), KORB_VECTOR_BAD_HANDLE_ADD},
        {"clear, null", korb_vector_clear(nullptr), invalid},
        {"clear, foreign", korb_vector_clear(foreign), KORB_VECTOR_BAD_HANDLE},
        {"count, null out", korb_vector_count(vector, nullptr), invalid},
        {"count, foreign", korb_vector_count(foreign, &count), KORB_VECTOR_BAD_HANDLE},
        {"get, null vector", korb_vector_get(nullptr, 0, &element), invalid},
        {"get, null out", korb_vector_get(vector, 0, nullptr), invalid},
        {"get, foreign", korb_vector_get(foreign, 0, &element), KORB_VECTOR_BAD_HANDLE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(foreign_words[0], 0x12ABCDEFu);
    // A handle that looks like a vector with room in every word but the magic is refused
    // by the inline append too, and nothing is stored through it.
    ASSERT_EQ(korb_vector_add(vector, as_element(1)), 0u);
    // The copy shares its elements array with the real vector, so anything stored through the copy
    // would show up in the original's slot 1. With one element in 16 slots, only the magic stands
    // in the way of an append.
    korb_vector look_alike = *vector;
    look_alike.magic = 0x12ABCDEFu;
    vector->elements[1] = 0xAB; // a spare slot, to see whether anything is stored there
    EXPECT_EQ(korb_vector_add(&look_alike, as_element(2)), KORB_VECTOR_BAD_HANDLE_ADD);
    EXPECT_EQ(look_alike.count, 1u);
    EXPECT_EQ(vector->elements[1], 0xABu);
    count = 5;
    EXPECT_EQ(korb_vector_count(nullptr, &count), 0u) << "a null vector counts as empty";
    EXPECT_EQ(count, 0u);
}

TEST_F(Vector, FailuresAreLoggedAndTheEndIsNot) {
    kestro_test::log_capture capture;
    // Two calls below return a nonzero code but only one record is expected: reading past the end
    // is a normal result, while the refused add is logged once, although both of its arguments are
    // null.
    capture.enable(KORB_PACKAGE_DATATYPES, KORB_LOG_LEVEL_ERROR);
    korb_vector* vector = make(0);
    void* element = nullptr;
    EXPECT_EQ(korb_vector_get(vector, 3, &element), KORB_VECTOR_END);
    EXPECT_EQ(korb_vector_add(nullptr, nullptr), KORB_VECTOR_INVALID_ARGUMENT);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].source, "korb_vector");
    EXPECT_EQ(capture.records()[0].code, KORB_VECTOR_INVALID_ARGUMENT);
}

// Uses no fixture, because the fixture's SetUp would initialize the package. The first check also
// confirms that the tests before it have shut it down.
TEST(VectorLifecycle, RefusedWhileDatatypesIsNotInitialized) {
    ASSERT_EQ(korb_datatypes_is_initialized(), 0u);
    korb_vector* vector = nullptr;
    EXPECT_EQ(korb_vector_create(&vector, 0, nullptr, nullptr), KORB_VECTOR_NOT_INITIALIZED);
    EXPECT_EQ(vector, nullptr);
}

// ---- Differential test against a model --------------------------------------------------------

struct vector_case {
    uint32_t flags;
    bool custom_compare;
};

class VectorDifferential : public Vector, public ::testing::WithParamInterface<vector_case> {};

TEST_P(VectorDifferential, RandomSequencesMatchTheModel) {
    const vector_case c = GetParam();
    const bool sorted = c.flags & KORB_VECTOR_FLAG_SORTED;
    // The seed depends only on the case, so a failure comes back at the same step on every run.
    std::mt19937 rng(1234u + c.flags * 7 + c.custom_compare);
    // The 64 items share nine keys, so equal keys are frequent: items 0 and 9 both have key 0 and
    // differ only by id.
    std::vector<item> items(64);
    for (int i = 0; i < 64; ++i)
        items[i] = {i % 9, i};
    korb_vector* vector = make(c.flags, c.custom_compare ? compare_items : nullptr);
    std::vector<void*> model;
    uint32_t model_capacity = 0;
    // The model's order: after the last element that compares equal.
    auto order = [&](void* a, void* b) {
        // std::upper_bound passes the new element first and the stored one second, which is the
        // probe and stored order that compare_items expects.
        if (c.custom_compare) return compare_items(a, b) < 0;
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    };
    for (int step = 0; step < 8000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        uint32_t roll = rng() % 100;
        // Of 100 rolls, 55 add, 30 read, 12 count and 3 clear. Clears are rare enough for the
        // vector to grow in between.
        if (roll < 55) {
            void* element = c.custom_compare ? static_cast<void*>(&items[rng() % 64])
                                             : as_element(rng() % 8 == 0 ? 0 : 1 + rng() % 40);
            // Unsorted vectors get extra nulls on top of the one in eight drawn above. With sorted
            // vectors the draw is skipped, and a null can come only from the value case.
            if (!sorted && rng() % 10 == 0) element = nullptr;
            uint32_t code = korb_vector_add(vector, element);
            if (sorted && !element) {
                ASSERT_EQ(code, KORB_VECTOR_INVALID_ARGUMENT);
                continue;
            }
            ASSERT_EQ(code, 0u);
            auto at = sorted ? std::upper_bound(model.begin(), model.end(), element, order) : model.end();
            model.insert(at, element);
            // The model grows by the same integer rule, and a clear does not reset this number.
            // The check at the end of each step therefore also verifies that clearing keeps the
            // capacity.
            if (model_capacity < model.size()) model_capacity = model_capacity ? model_capacity / 2 * 3 : 16;
        } else if (roll < 85) {
            // Adding 2 lets the index reach one past the end and the one after it, and keeps the
            // modulus above zero when the model is empty.
            uint32_t index = static_cast<uint32_t>(rng() % (model.size() + 2));
            // No stored element has this value, as the numbers added stay at or below 40, so a
            // write on a failed read would be noticed.
            void* element = as_element(0xAB);
            uint32_t code = korb_vector_get(vector, index, &element);
            if (index < model.size()) {
                ASSERT_EQ(code, 0u);
                ASSERT_EQ(element, model[index]);
            } else {
                ASSERT_EQ(code, KORB_VECTOR_END);
                ASSERT_EQ(element, as_element(0xAB));
            }
        } else if (roll < 97) {
            uint32_t count = 0;
            ASSERT_EQ(korb_vector_count(vector, &count), 0u);
            ASSERT_EQ(count, model.size());
        } else {
            released().clear();
            ASSERT_EQ(korb_vector_clear(vector), 0u);
            std::vector<void*> expected;
            for (void* e : model)
                if (e) expected.push_back(e);
            ASSERT_EQ(released(), expected);
            model.clear();
        }
        ASSERT_EQ(vector->capacity, model_capacity);
    }
    ASSERT_EQ(contents(vector), model);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, VectorDifferential,
    ::testing::Values(vector_case{0, false}, vector_case{KORB_VECTOR_FLAG_THREADSAFE, false},
                      vector_case{KORB_VECTOR_FLAG_SORTED, false}, vector_case{KORB_VECTOR_FLAG_SORTED, true},
                      vector_case{KORB_VECTOR_FLAG_SORTED | KORB_VECTOR_FLAG_THREADSAFE, true}),
    [](const ::testing::TestParamInfo<vector_case>& info) {
        // Test names must be unique, so the suffix is needed to separate the two sorted cases that
        // differ only in the compare callback.
        return "flags_" + std::to_string(info.param.flags) +
               (info.param.custom_compare ? "_compare" : "_default");
    });

// ---- Allocation-failure sweeps -------------------------------------------------------------------

class VectorSweep : public Vector, public ::testing::WithParamInterface<bool> {};

TEST_P(VectorSweep, GrowthLeavesTheVectorUnchangedWhenMemoryRunsOut) {
    // The first add allocates 16 slots; the 17th and 25th grow the array.
    for (uint32_t present : {0u, 16u, 24u}) {
        for (uint32_t flags : {0u, KORB_VECTOR_FLAG_SORTED}) {
            uint32_t failures = 0;
            kestro_test::alloc_failure_sweep(
                [&](uint32_t n) {
                    // Injection is switched off while the vector is created and filled, and armed
                    // again just before the add under test, so that only that add can meet the
                    // failure.
                    kestro_manager_test_fail_allocation(0, 0);
                    korb_vector* vector = nullptr;
                    ASSERT_EQ(korb_vector_create(&vector, flags, nullptr, record_release), 0u);
                    // The values are 100, 102, 104 and so on, so the 101 added later belongs at
                    // index 1 of a sorted vector. A sorted insertion that moved elements before
                    // its allocation failed would show up in the contents.
                    for (uintptr_t i = 0; i < present; ++i)
                        ASSERT_EQ(korb_vector_add(vector, as_element(100 + 2 * i)), 0u);
                    std::vector<void*> before = contents(vector);
                    uint32_t capacity = vector->capacity;
                    released().clear();
                    kestro_manager_test_fail_allocation(n, GetParam() ? 1 : 0);
                    uint32_t code = korb_vector_add(vector, as_element(101));
                    if (code == 0) {
                        EXPECT_EQ(vector->count, present + 1);
                    } else {
                        failures++;
                        EXPECT_EQ(code, KORB_VECTOR_OUT_OF_MEMORY);
                        EXPECT_EQ(contents(vector), before);
                        EXPECT_EQ(vector->capacity, capacity);
                    }
                    EXPECT_TRUE(released().empty()) << "a refused element is not taken";
                    EXPECT_EQ(korb_vector_delete(vector), 0u);
                },
                GetParam());
            // One failing run for each combination means that a growing add depends on a single
            // allocation.
            EXPECT_EQ(failures, 1u);
        }
    }
}

TEST_P(VectorSweep, CreateWithALock) {
    uint32_t failures = 0;
    kestro_test::alloc_failure_sweep(
        [&](uint32_t) {
            korb_vector* vector = nullptr;
            uint32_t code = korb_vector_create(&vector, KORB_VECTOR_FLAG_THREADSAFE, nullptr, nullptr);
            if (code) {
                failures++;
                // Creation can fail either in the vector's own allocation or while the lock is
                // being made, and the lock's code is passed on unchanged. In both cases the output
                // stays null, so there is nothing to delete.
                EXPECT_TRUE(code == KORB_VECTOR_OUT_OF_MEMORY || code == 0x90020002u) << std::hex << code;
                EXPECT_EQ(vector, nullptr);
            } else {
                EXPECT_EQ(korb_vector_delete(vector), 0u);
            }
        },
        GetParam());
    // At least two runs must fail, so the sweep has to reach past the first allocation that
    // creation needs.
    EXPECT_GE(failures, 2u);
    // The kernel refusing the semaphore is returned as the lock reports it.
    korb_platform_fail_object_creation(0, 1, 12);
    korb_vector* vector = nullptr;
    EXPECT_EQ(korb_vector_create(&vector, KORB_VECTOR_FLAG_THREADSAFE, nullptr, nullptr), 0x90020002u);
    EXPECT_EQ(vector, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, VectorSweep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FailAllAfter" : "FailOnce");
                         });

} // namespace

// The string map: replacement and case folding through the table, null and by-reference
// values, the string check on find, copies, handle and argument checks, and
// allocation-failure sweeps over create, add and copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "containers/korb_datatypes.h"
#include "containers/korb_stringmap.h"
#include "kestro_test.h"

namespace {

// Brackets each test between initializing and shutting down the datatypes package. Maps that a
// test registers in maps_, through make() or by pushing them itself, are deleted in TearDown while
// the package is still initialized. A map that a test deletes or finishes itself must stay out of
// maps_, or it would be released twice.
class StringMap : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(korb_datatypes_initialize(), 0u); }
    void TearDown() override {
        for (korb_stringmap* map : maps_)
            EXPECT_EQ(korb_stringmap_delete(map), 0u);
        EXPECT_EQ(korb_datatypes_shutdown(), 0u);
    }
    // A failed create is recorded without stopping the test. If map is still null then, it is
    // registered all the same, which TearDown tolerates because deleting null returns 0.
    korb_stringmap* make(uint32_t flags) {
        korb_stringmap* map = nullptr;
        EXPECT_EQ(korb_stringmap_create(&map, flags), 0u);
        maps_.push_back(map);
        return map;
    }
    std::vector<korb_stringmap*> maps_;
};

// Folds the outcomes of a lookup into one string, so a test can compare them in one line: "<code
// N>" for a refused find, "<null>" for a stored null, otherwise the text. Seeing "<untouched>"
// means the find reported success without writing its out parameter.
std::string find(korb_stringmap* map, const char* key, uint32_t index = 0) {
    const char* value = "<untouched>";
    uint32_t code = korb_stringmap_value_find(map, key, index, &value);
    if (code) return "<code " + std::to_string(code) + ">";
    return value ? value : "<null>";
}

TEST_F(StringMap, ASecondAddUnderAFoldedKeyReplacesTheValue) {
    korb_stringmap* map = make(0);
    EXPECT_EQ(map->magic, KORB_STRINGMAP_MAGIC);
    ASSERT_EQ(korb_stringmap_value_add(map, "Name", "x"), 0u);
    ASSERT_EQ(korb_stringmap_value_add(map, "NAME", "y"), 0u);
    EXPECT_EQ(find(map, "name"), "y");
    uint32_t count = 0;
    // The count is asked of the underlying table: 1 proves that "NAME" replaced the entry of
    // "Name". A second value hidden behind the first would not show in a lookup at index 0.
    ASSERT_EQ(korb_hashtable_count(map->table, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(korb_stringmap_value_find(map, "absent", 0, nullptr), KORB_STRINGMAP_NOT_FOUND);
    // Index 1 is past the only value of an existing key, and gives the same code as an absent key.
    EXPECT_EQ(korb_stringmap_value_find(map, "name", 1, nullptr), KORB_STRINGMAP_NOT_FOUND);
}

TEST_F(StringMap, TableFlagsPassThrough) {
    // With both flags, "k" collects "one" at index 0 and "two" at index 1, while "K" is a separate
    // key with its own index 0.
    korb_stringmap* multi = make(KORB_HASHTABLE_FLAG_MULTIVALUE | KORB_HASHTABLE_FLAG_CASE_SENSITIVE);
    ASSERT_EQ(korb_stringmap_value_add(multi, "k", "one"), 0u);
    ASSERT_EQ(korb_stringmap_value_add(multi, "k", "two"), 0u);
    ASSERT_EQ(korb_stringmap_value_add(multi, "K", "other"), 0u);
    EXPECT_EQ(find(multi, "k", 1), "two");
    EXPECT_EQ(find(multi, "K"), "other");
    korb_stringmap* unique = make(KORB_HASHTABLE_FLAG_UNIQUE);
    ASSERT_EQ(korb_stringmap_value_add(unique, "k", "one"), 0u);
    // Without the case-sensitive flag "K" folds onto "k", so the add is refused and the first
    // value stays. The code that comes back is the table's own, not one of the string map's.
    EXPECT_EQ(korb_stringmap_value_add(unique, "K", "two"), KORB_HASHTABLE_KEY_EXISTS);
    EXPECT_EQ(find(unique, "k"), "one");
}

TEST_F(StringMap, ValuesAreCopiedWithTheirTerminator) {
    korb_stringmap* map = make(0);
    char text[] = "value";
    ASSERT_EQ(korb_stringmap_value_add(map, "k", text), 0u);
    // Changing the caller's buffer after the add tells a copy from a kept pointer: a kept pointer
    // would make the last find return "Xalue".
    text[0] = 'X';
    void* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(korb_hashtable_value_find(map->table, "k", 0, &data, &size), 0u);
    EXPECT_NE(data, text);
    // Five letters plus the terminating zero. The find depends on that zero being part of the
    // stored size.
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(find(map, "k"), "value");
}

TEST_F(StringMap, ANullValueIsFoundAsNull) {
    // A null value counts as present in both storage modes: find returns 0 and hands out null,
    // unlike the not-found code for an absent key.
    for (uint32_t flags : {0u, KORB_STRINGMAP_FLAG_VALUE_REFERENCE}) {
        korb_stringmap* map = make(flags);
        ASSERT_EQ(korb_stringmap_value_add(map, "k", nullptr), 0u);
        EXPECT_EQ(find(map, "k"), "<null>");
    }
}

TEST_F(StringMap, AByReferenceValueThatLostItsTerminatorIsRefused) {
    korb_stringmap* map = make(KORB_STRINGMAP_FLAG_VALUE_REFERENCE);
    char text[] = "abc";
    ASSERT_EQ(korb_stringmap_value_add(map, "k", text), 0u);
    const char* value = nullptr;
    ASSERT_EQ(korb_stringmap_value_find(map, "k", 0, &value), 0u);
    EXPECT_EQ(value, text) << "held by reference";
    text[3] = 'd'; // the last byte of the stored size is no longer zero
    // The marker shows that a refused find leaves the caller's pointer as it was.
    value = "untouched";
    EXPECT_EQ(korb_stringmap_value_find(map, "k", 0, &value), KORB_STRINGMAP_NOT_A_STRING);
    EXPECT_STREQ(value, "untouched");
    // Putting the zero back makes the same entry readable again, so the check looks at the bytes
    // on each find and its result is not stored with the entry.
    text[3] = 0;
    EXPECT_EQ(find(map, "k"), "abc");
}

// The last byte within the stored size decides. {'a', 0, 'b'} passes with size 2, which ends on
// the zero, and is refused with size 3, which ends on 'b' despite the zero inside. An entry of
// size 0 passes as a null value.
TEST_F(StringMap, FindChecksWhatTheTableHolds) {
    // Values put into the table directly, as a map over a shared table could meet them.
    korb_stringmap* map = make(0);
    // Static storage keeps the bytes valid until TearDown deletes the map, which happens after the
    // test body has returned.
    static char unterminated[] = {'a', 'b'};
    static char terminated[] = {'a', 0, 'b'};
    struct {
        const char* key;
        const void* data;
        uint32_t size;
        uint32_t code;
    } const cases[] = {
        {"empty", nullptr, 0, 0},
        {"unterminated", unterminated, 2, KORB_STRINGMAP_NOT_A_STRING},
        {"inner zero", terminated, 2, 0},
        {"last byte", terminated, 3, KORB_STRINGMAP_NOT_A_STRING},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(korb_hashtable_value_add(map->table, c.key, c.data, c.size, 0), 0u);
        // The null out parameter shows that the string check runs even when the caller doesn't ask
        // for the value.
        EXPECT_EQ(korb_stringmap_value_find(map, c.key, 0, nullptr), c.code) << c.key;
    }
}

TEST_F(StringMap, ACopyOutlivesItsSource) {
    korb_stringmap* source = nullptr;
    ASSERT_EQ(korb_stringmap_create(&source, KORB_HASHTABLE_FLAG_MULTIVALUE), 0u);
    ASSERT_EQ(korb_stringmap_value_add(source, "a", "1"), 0u);
    ASSERT_EQ(korb_stringmap_value_add(source, "b", "2"), 0u);
    // "A" folds onto "a", so that key holds "1" and then "3". The copy must keep this order, or
    // the finds at index 0 and 1 below would swap.
    ASSERT_EQ(korb_stringmap_value_add(source, "A", "3"), 0u);
    ASSERT_EQ(korb_stringmap_value_add(source, "n", nullptr), 0u);
    korb_stringmap* copy = nullptr;
    ASSERT_EQ(korb_stringmap_copy(source, &copy), 0u);
    maps_.push_back(copy);
    EXPECT_EQ(copy->flags, source->flags);
    EXPECT_NE(copy->table, source->table);
    // The source goes before the copy is read, so a copy that still borrowed keys, values or the
    // table would fail here. It was never put in maps_, since the test deletes it itself.
    ASSERT_EQ(korb_stringmap_delete(source), 0u);
    EXPECT_EQ(find(copy, "a"), "1");
    EXPECT_EQ(find(copy, "a", 1), "3");
    EXPECT_EQ(find(copy, "B"), "2");
    EXPECT_EQ(find(copy, "n"), "<null>");
}

TEST_F(StringMap, AMapAndItsTableAreOneBlock) {
    // A baseline taken after SetUp keeps blocks already in use out of the counts below.
    uint32_t before = kestro_test::live_blocks();
    korb_stringmap* map = make(0);
    EXPECT_EQ(kestro_test::live_blocks(), before + 1);
    korb_stringmap* copy = nullptr;
    ASSERT_EQ(korb_stringmap_copy(map, &copy), 0u);
    maps_.push_back(copy);
    EXPECT_EQ(kestro_test::live_blocks(), before + 2) << "an empty copy has no bucket array either";
    ASSERT_EQ(korb_stringmap_value_add(copy, "k", "v"), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before + 2) << "buckets and a short entry live in the block";
    ASSERT_EQ(korb_stringmap_value_add(copy, "second", "w"), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before + 3) << "a second entry is a block of its own";
    EXPECT_EQ(find(copy, "K"), "v");
    // The add to the copy must not show up in the map it was copied from.
    EXPECT_EQ(korb_stringmap_value_find(map, "k", 0, nullptr), KORB_STRINGMAP_NOT_FOUND);
}

TEST_F(StringMap, AMapInPlaceLivesInItsOwnersStorage) {
    alignas(16) unsigned char storage[KORB_STRINGMAP_IN_PLACE_SIZE];
    std::memset(storage, 0xA5, sizeof storage); // any contents
    uint32_t before = kestro_test::live_blocks();
    // This map stays out of maps_: it ends with korb_stringmap_finish_in_place, not with the
    // delete that TearDown uses.
    korb_stringmap* map = nullptr;
    ASSERT_EQ(korb_stringmap_init_in_place(storage, 0, &map), 0u);
    EXPECT_EQ(static_cast<void*>(map), static_cast<void*>(storage));
    ASSERT_EQ(korb_stringmap_value_add(map, "id", "17"), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before) << "the table and a short entry use the storage";
    ASSERT_EQ(korb_stringmap_value_add(map, "other", "x"), 0u);
    EXPECT_EQ(find(map, "ID"), "17");
    korb_stringmap* copy = nullptr;
    ASSERT_EQ(korb_stringmap_copy(map, &copy), 0u);
    maps_.push_back(copy); // an ordinary map, deleted by the fixture
    ASSERT_EQ(korb_stringmap_finish_in_place(map), 0u);
    // The second entry of the in-place map was a block too, and finishing released it. What
    // remains is one block for the copy with its short first entry, and one for "other".
    EXPECT_EQ(kestro_test::live_blocks(), before + 2) << "only the copy and its second entry are left";
    EXPECT_EQ(find(copy, "other"), "x");
    EXPECT_EQ(korb_stringmap_finish_in_place(map), KORB_STRINGMAP_BAD_HANDLE) << "finished once";
    EXPECT_EQ(korb_stringmap_finish_in_place(nullptr), 0u);
    EXPECT_EQ(korb_stringmap_init_in_place(nullptr, 0, &map), KORB_STRINGMAP_INVALID_ARGUMENT);
}

TEST_F(StringMap, HandleAndArgumentChecks) {
    korb_stringmap* map = make(0);
    korb_hashtable* table = nullptr;
    ASSERT_EQ(korb_hashtable_create(&table, 0, nullptr), 0u);
    // A live table passed as a map gives the handle check real memory to examine, so the expected
    // answer is a bad handle and not an invalid argument.
    auto* not_a_map = reinterpret_cast<korb_stringmap*>(table);
    korb_stringmap* out = nullptr;
    const char* value = nullptr;
    const uint32_t invalid = KORB_STRINGMAP_INVALID_ARGUMENT, bad = KORB_STRINGMAP_BAD_HANDLE;
    // The calls run from top to bottom while the array is being filled; the loop below only
    // compares the stored codes.
    struct {
        const char* what;
        uint32_t got, want;
    } const cases[] = {
        {"delete null", korb_stringmap_delete(nullptr), 0},
        {"delete a table", korb_stringmap_delete(not_a_map), bad},
        {"create, null out", korb_stringmap_create(nullptr, 0), invalid},
        {"copy, null map", korb_stringmap_copy(nullptr, &out), invalid},
        {"copy, null out", korb_stringmap_copy(map, nullptr), invalid},
        {"copy, a table", korb_stringmap_copy(not_a_map, &out), bad},
        {"add, null map", korb_stringmap_value_add(nullptr, "k", "v"), invalid},
        {"add, null key", korb_stringmap_value_add(map, nullptr, "v"), invalid},
        {"add, a table", korb_stringmap_value_add(not_a_map, "k", "v"), bad},
        {"find, null map", korb_stringmap_value_find(nullptr, "k", 0, &value), invalid},
        {"find, null key", korb_stringmap_value_find(map, nullptr, 0, &value), invalid},
        {"find, a table", korb_stringmap_value_find(not_a_map, "k", 0, &value), bad},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // Two of the refused copies were given this pointer, and neither may write to it.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(korb_hashtable_delete(table), 0u) << "the table survived being passed as a map";
}

TEST_F(StringMap, FailuresAreLoggedUnderTheMapsName) {
    kestro_test::log_capture capture;
    capture.enable(KORB_PACKAGE_DATATYPES, KORB_LOG_LEVEL_ERROR);
    EXPECT_EQ(korb_stringmap_value_add(nullptr, "k", "v"), KORB_STRINGMAP_INVALID_ARGUMENT);
    korb_stringmap* map = make(0);
    // A missing key is an ordinary answer and is not logged as an error, so the null-map add above
    // accounts for the single record.
    EXPECT_EQ(korb_stringmap_value_find(map, "absent", 0, nullptr), KORB_STRINGMAP_NOT_FOUND);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].source, "korb_stringmap");
    EXPECT_EQ(capture.records()[0].code, KORB_STRINGMAP_INVALID_ARGUMENT);
}

// Uses no fixture, because SetUp would initialize the package. The first assertion also relies on
// earlier tests having shut it down.
TEST(StringMapLifecycle, RefusedWhileDatatypesIsNotInitialized) {
    ASSERT_EQ(korb_datatypes_is_initialized(), 0u);
    korb_stringmap* map = nullptr;
    EXPECT_EQ(korb_stringmap_create(&map, 0), KORB_STRINGMAP_NOT_INITIALIZED);
    EXPECT_EQ(map, nullptr);
}

// ---- Allocation-failure sweeps -------------------------------------------------------------------

class StringMapSweep : public StringMap, public ::testing::WithParamInterface<bool> {};

TEST_P(StringMapSweep, CreateAddAndCopy) {
    // Counts failed runs over the whole sweep. The final check wants at least six, so a sweep that
    // never reached the error paths can't pass unnoticed.
    uint32_t failures = 0;
    kestro_test::alloc_failure_sweep(
        [&](uint32_t) {
            korb_stringmap* map = nullptr;
            // The thread-safe flag gives the table a lock, which is why create may also fail with
            // korb_thread's out-of-memory code.
            uint32_t code = korb_stringmap_create(&map, KORB_HASHTABLE_FLAG_THREADSAFE);
            if (code) {
                failures++;
                EXPECT_TRUE(code == KORB_STRINGMAP_OUT_OF_MEMORY || code == KORB_THREAD_OUT_OF_MEMORY)
                    << code;
                EXPECT_EQ(map, nullptr);
                return;
            }
            // The third key folds onto the first, so a run without failures ends with "alpha" as
            // "3" and "beta" as "2".
            const char* const keys[] = {"alpha", "beta", "ALPHA"};
            const char* const values[] = {"1", "2", "3"};
            uint32_t added = 0;
            // Stops at the first failed add, leaving in added how many went through. With added at
            // 2 the replacement itself failed, and "alpha" must still hold "1".
            for (uint32_t i = 0; i < 3 && code == 0; ++i) {
                code = korb_stringmap_value_add(map, keys[i], values[i]);
                if (code == 0) added++;
            }
            if (code) {
                failures++;
                EXPECT_EQ(code, KORB_STRINGMAP_OUT_OF_MEMORY);
                // What was added before stays; the failed add left nothing behind.
                if (added >= 1) {
                    EXPECT_EQ(find(map, "alpha"), "1");
                }
                if (added < 2) {
                    EXPECT_EQ(korb_stringmap_value_find(map, "beta", 0, nullptr), KORB_STRINGMAP_NOT_FOUND);
                }
            } else {
                // Address 1 is only a marker and is never dereferenced. Unlike null, it shows that
                // a failed copy leaves the out parameter alone instead of clearing it.
                korb_stringmap* copy = reinterpret_cast<korb_stringmap*>(1);
                code = korb_stringmap_copy(map, &copy);
                if (code) {
                    failures++;
                    // The copy's table lock is a record of korb_thread, which reports its own code.
                    EXPECT_TRUE(code == KORB_STRINGMAP_OUT_OF_MEMORY || code == KORB_THREAD_OUT_OF_MEMORY)
                        << code;
                    EXPECT_EQ(copy, reinterpret_cast<korb_stringmap*>(1));
                } else {
                    EXPECT_EQ(find(copy, "alpha"), "3");
                    EXPECT_EQ(find(copy, "beta"), "2");
                    EXPECT_EQ(korb_stringmap_delete(copy), 0u);
                }
                // The source must be intact whether the copy succeeded or failed.
                EXPECT_EQ(find(map, "alpha"), "3");
            }
            // The body runs many times, so each run deletes its own map instead of leaving it to
            // TearDown.
            EXPECT_EQ(korb_stringmap_delete(map), 0u);
        },
        GetParam());
    EXPECT_GT(failures, 5u);
}

INSTANTIATE_TEST_SUITE_P(Modes, StringMapSweep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FailAllAfter" : "FailOnce");
                         });

} // namespace

// The hash table: key folding, the three add behaviours, values and their release,
// removal, positional enumeration, rebuilds, copies, deferred release in thread-safe
// tables, argument checks, failure records, a randomized differential test against a
// model for every flag combination, and allocation-failure sweeps.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "containers/korb_datatypes.h"
#include "containers/korb_hashtable.h"
#include "hashtable_model.h"
#include "kestro_test.h"
#include "platform/korb_platform.h"
#include "text/korb_string.h"

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using ht_model::release_calls;

// With this flag a replaced value that a find or index_get has already handed out is kept on the
// deferred list until a clear. A value nobody has read is released at the moment it is replaced.
constexpr uint32_t kThreadsafe = KORB_HASHTABLE_FLAG_THREADSAFE;
constexpr uint32_t kCaseSensitive = KORB_HASHTABLE_FLAG_CASE_SENSITIVE;
// Wins over kMultivalue when both are set: a second add of the key is refused, not appended.
constexpr uint32_t kUnique = KORB_HASHTABLE_FLAG_UNIQUE;
constexpr uint32_t kMultivalue = KORB_HASHTABLE_FLAG_MULTIVALUE;
// Combined with kThreadsafe in these tests, it turns deferral off, so a replaced value goes to the
// callback at once even if it was handed out.
constexpr uint32_t kReleaseAtOnce = KORB_HASHTABLE_FLAG_RELEASE_AT_ONCE;
// The table keeps the caller's key pointer instead of copying the key, so the key text must live
// as long as its entry.
constexpr uint32_t kKeyReference = KORB_HASHTABLE_FLAG_KEY_REFERENCE;

// The fixture brings the datatypes package up and down around each test and owns the tables listed
// in tables_. A test that deletes a listed table itself must take it off the list first, or
// TearDown deletes it a second time.
class HashTable : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs on an
        // uninitialized package.
        ASSERT_EQ(korb_datatypes_initialize(), 0u);
        release_calls().clear();
    }
    void TearDown() override {
        for (korb_hashtable* table : tables_)
            EXPECT_EQ(korb_hashtable_delete(table), 0u);
        // Emptied after the deletes, so that whatever they recorded does not reach the next test.
        release_calls().clear();
        // Disarms the refusal that the lock test sets up, which would otherwise stay in force for
        // later tests.
        korb_platform_fail_object_creation(0, 0, 0);
        // Comes last because the tables must be gone before the package shuts down.
        // HashTableLifecycle also depends on it, since it expects to find the package
        // uninitialized.
        EXPECT_EQ(korb_datatypes_shutdown(), 0u);
    }
    // A table deleted at the end of the test, with the recording release callback.
    korb_hashtable* make(uint32_t flags) {
        korb_hashtable* table = nullptr;
        // EXPECT is used because ASSERT macros need a function returning void. If creation fails,
        // the null pointer still goes on the list, which is harmless since delete accepts null.
        EXPECT_EQ(korb_hashtable_create(&table, flags, ht_model::record_release), 0u);
        tables_.push_back(table);
        return table;
    }
    // Kept in creation order; the copy test relies on its source being at the front.
    std::vector<korb_hashtable*> tables_;
};

uint32_t add_text(korb_hashtable* table, const char* key, const char* text) {
    // The size leaves out the terminating zero, and the final 1 asks the table to copy the bytes,
    // so text may be a temporary. An empty text would pass data with size 0, which the table
    // refuses as an invalid argument.
    return korb_hashtable_value_add(table, key, text, static_cast<uint32_t>(std::strlen(text)), 1);
}

// Turns each outcome into one comparable text: the value's bytes, "<null>" for an empty value, or
// the code in angle brackets, such as "<0x100D0003>" for a key or index that is not there. In a
// thread-safe table the lookup also marks the value as handed out, so calling this before a
// replacement changes when the old value is released.
std::string find_text(korb_hashtable* table, const char* key, uint32_t index = 0) {
    void* data = nullptr;
    uint32_t size = 0;
    uint32_t code = korb_hashtable_value_find(table, key, index, &data, &size);
    if (code) return "<" + ht_model::hex(code) + ">";
    return data ? std::string(static_cast<const char*>(data), size) : "<null>";
}

uint32_t count_of(korb_hashtable* table) {
    // Starts at a value no test expects, so a count call that writes nothing cannot pass for an
    // empty table.
    uint32_t count = 0xFFFFFFFFu;
    EXPECT_EQ(korb_hashtable_count(table, &count), 0u);
    return count;
}

// The flat order as "key=value" texts, walked through the cursor.
std::vector<std::string> flat(korb_hashtable* table) {
    std::vector<std::string> out;
    const char* key = nullptr;
    void* data = nullptr;
    uint32_t size = 0;
    // Any nonzero code ends the walk, normally KORB_HASHTABLE_END one position past the last
    // value. Like a find, each step marks its value as handed out in a thread-safe table.
    for (uint32_t p = 0; korb_hashtable_index_get(table, p, &key, &data, &size) == 0; ++p)
        out.push_back(std::string(key) + "=" +
                      (data ? std::string(static_cast<const char*>(data), size) : "<null>"));
    return out;
}

std::vector<std::string> released_texts() {
    // Keeps the order of the calls, which the deferred release tests compare as well as the
    // contents.
    std::vector<std::string> out;
    for (const auto& call : release_calls())
        out.push_back(call.bytes);
    return out;
}

// ---- Basic behaviour ----------------------------------------------------------------------------

TEST_F(HashTable, NewTableIsEmptyAndFirstAddMakesSixteenBuckets) {
    korb_hashtable* table = make(0);
    EXPECT_EQ(table->magic, KORB_HASHTABLE_MAGIC);
    EXPECT_EQ(count_of(table), 0u);
    // Lookups and enumeration must cope with a table that has no bucket array, because creation
    // does not allocate one; the checks just below confirm these reads did not create it either.
    EXPECT_EQ(korb_hashtable_value_find(table, "any", 0, nullptr, nullptr), KORB_HASHTABLE_NOT_FOUND);
    EXPECT_EQ(korb_hashtable_index_get(table, 0, nullptr, nullptr, nullptr), KORB_HASHTABLE_END);
    EXPECT_EQ(table->bucket_count, 0u);
    EXPECT_EQ(table->buckets, nullptr);
    ASSERT_EQ(add_text(table, "first", "1"), 0u);
    EXPECT_EQ(table->bucket_count, 16u);
    EXPECT_EQ(table->occupied_count, 1u);
    EXPECT_EQ(count_of(table), 1u);
}

TEST_F(HashTable, KeysFoldAsciiLettersOnly) {
    // The unequal pairs mostly differ in the bit 0x20, which separates upper from lower case in
    // ASCII. '[' is 0x5B and '{' is 0x7B, '@' is 0x40 and '`' is 0x60, so folding by clearing that
    // bit without checking for a letter would merge them. The same holds for the bytes 0xC0 and
    // 0xE0, which are not ASCII letters.
    struct {
        uint32_t flags;
        const char *first, *second;
        bool same_key;
    } const cases[] = {
        {0, "Key", "KEY", true},
        {0, "ident-7", "IDENT-7", true},
        {kCaseSensitive, "Key", "KEY", false},
        {0, "[x", "{x", false},
        {0, "@", "`", false},
        // Same length and same folded hash (0xA8551D4D), differing only in the case bit of
        // non-letters: the word-wise compare must not fold them.
        {0, "`A@A`AAA`@A`@@@@@A```A@`", "@A`A@AAA@`A@`````A@@@A`@", false},
        {0, "\xC0", "\xE0", false},
        {0, "key\xE9", "KEY\xE9", true},
        {0, "", "", true},
        {kCaseSensitive, "abc", "abc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        // The log is shared by all rounds, and a round with equal keys leaves its "v1" behind.
        release_calls().clear();
        korb_hashtable* table = make(c.flags);
        ASSERT_EQ(add_text(table, c.first, "v1"), 0u);
        ASSERT_EQ(add_text(table, c.second, "v2"), 0u);
        if (c.same_key) {
            EXPECT_EQ(count_of(table), 1u);
            EXPECT_EQ(find_text(table, c.first), "v2");
            EXPECT_EQ(flat(table), std::vector<std::string>{std::string(c.first) + "=v2"})
                << "the first spelling stays";
            // Without kUnique or kMultivalue, adding an existing key replaces its value, and a
            // table that is not thread-safe releases the old one immediately.
            EXPECT_EQ(released_texts(), std::vector<std::string>{"v1"});
        } else {
            EXPECT_EQ(count_of(table), 2u);
            EXPECT_EQ(find_text(table, c.first), "v1");
            EXPECT_EQ(find_text(table, c.second), "v2");
            EXPECT_TRUE(release_calls().empty());
        }
    }
}

TEST_F(HashTable, StoredHashesAreTheStringHash) {
    // Every key length up to 40, with letters, case pairs that are not letters and high bytes.
    const std::string alphabet = "aZ[{@`\xC0\xE0\xFF-9mQ";
    for (uint32_t flags : {0u, kCaseSensitive}) {
        korb_hashtable* table = make(flags | kMultivalue);
        std::string key;
        for (uint32_t length = 0; length <= 40; ++length) {
            ASSERT_EQ(add_text(table, key.c_str(), "v"), 0u);
            // Each round adds a key one byte longer than the one before, so it is always new and
            // its entry is the last in the list.
            const korb_hashtable_entry* entry = table->last;
            // The second argument of the string hash selects folding, so it has to be the opposite
            // of the case-sensitive flag.
            EXPECT_EQ(entry->hash, korb_string_hash(key.c_str(), flags == 0)) << "length " << length;
            EXPECT_EQ(entry->key_length, length);
            key.push_back(alphabet[(length * 7) % alphabet.size()]);
        }
        // Every key is found again through its folded or exact spelling.
        key.clear();
        // Repeats the key construction of the first loop step by step; the two formulas must stay
        // the same. All 41 keys are in the table by now, so these lookups also cover entries that
        // were moved by rebuilds.
        for (uint32_t length = 0; length <= 40; ++length) {
            std::string probe = key;
            if (flags == 0)
                for (char& c : probe)
                    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            // In the folding table the probe has its ASCII letters in upper case and its other
            // bytes untouched. In the case-sensitive table it is the exact key.
            EXPECT_EQ(find_text(table, probe.c_str()), "v") << "length " << length;
            key.push_back(alphabet[(length * 7) % alphabet.size()]);
        }
    }
}

TEST_F(HashTable, KeysAreReadCorrectlyAtEveryAlignment) {
    // The same key starting at each byte offset of a word hashes and matches alike.
    korb_hashtable* table = make(0);
    ASSERT_EQ(add_text(table, "Alignment-Key", "v"), 0u);
    alignas(8) char buffer[64];
    // Sixteen offsets go twice through the alignments of an eight-byte word.
    for (uint32_t offset = 0; offset < 16; ++offset) {
        // Filling with a nonzero byte puts text on both sides of the key, so a hash or compare
        // that takes in neighbouring bytes of the same word gives a wrong result.
        std::memset(buffer, 'x', sizeof buffer);
        // Copies 14 bytes: the 13 characters and their terminator. The swapped case makes the
        // match depend on folding as well.
        std::memcpy(buffer + offset, "aLIGNMENT-kEY", 14);
        EXPECT_EQ(find_text(table, buffer + offset), "v") << "offset " << offset;
        // With the terminator overwritten, the key runs on to the zero at offset + 20 and is 20
        // characters long. Its first 13 still equal the stored key, so the length has to take part
        // in the match.
        buffer[offset + 13] = 'y'; // no terminator where the key ends: a longer key
        buffer[offset + 20] = 0;
        EXPECT_EQ(find_text(table, buffer + offset), "<0x100D0003>") << "offset " << offset;
    }
}

#if defined(__unix__)
TEST_F(HashTable, KeysEndingAtAPageBoundaryAreReadWithinTheirPage) {
    // A key whose terminator is the last byte before an inaccessible page.
    const long page = sysconf(_SC_PAGESIZE);
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // Any read that crosses into the second page now faults, which turns an overlong word read
    // into a crash of the test.
    ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
    char* end = static_cast<char*>(pages) + page;
    korb_hashtable* table = make(kCaseSensitive);
    ASSERT_EQ(add_text(table, "k", "v"), 0u);
    for (uint32_t length = 0; length < 20; ++length) {
        // Places the terminator at end - 1 whatever the length. For length 3 the key starts at end
        // - 4, its three letters fill end - 4 to end - 2, and the zero follows. The varying length
        // also varies the alignment of the start.
        char* key = end - length - 1;
        std::memset(key, 'k', length);
        key[length] = 0;
        // Only "k" is stored, so length 1 is the one hit. The empty key and the longer runs of 'k'
        // have to miss.
        EXPECT_EQ(find_text(table, key), length == 1 ? "v" : "<0x100D0003>") << "length " << length;
    }
    // The table holds its own copy of "k" and no pointer into these pages, so they may go before
    // TearDown deletes it.
    munmap(pages, 2 * page);
}
#endif

TEST_F(HashTable, MultivalueKeepsValuesTogetherAtTheFirstAddition) {
    korb_hashtable* table = make(kMultivalue);
    ASSERT_EQ(add_text(table, "a", "a1"), 0u);
    ASSERT_EQ(add_text(table, "m", "m1"), 0u);
    ASSERT_EQ(add_text(table, "b", "b1"), 0u);
    // "M" folds to "m", so this value joins the key's existing group, ahead of "b", which was
    // added earlier.
    ASSERT_EQ(add_text(table, "M", "m2"), 0u);
    ASSERT_EQ(add_text(table, "m", "m3"), 0u);
    uint32_t values = 0;
    EXPECT_EQ(korb_hashtable_value_count(table, "m", &values), 0u);
    EXPECT_EQ(values, 3u);
    // The table's count is of values, not keys: three under "m" and one each under "a" and "b".
    EXPECT_EQ(count_of(table), 5u);
    EXPECT_EQ(find_text(table, "m", 2), "m3");
    // Value indexes start at 0, so with three values index 3 is the first that does not exist.
    EXPECT_EQ(find_text(table, "m", 3), "<0x100D0003>");
    EXPECT_EQ(flat(table), (std::vector<std::string>{"a=a1", "m=m1", "m=m2", "m=m3", "b=b1"}));
    EXPECT_TRUE(release_calls().empty());
}

TEST_F(HashTable, UniqueRefusesASecondAdd) {
    for (uint32_t flags : {kUnique, kUnique | kMultivalue}) {
        korb_hashtable* table = make(flags);
        ASSERT_EQ(add_text(table, "k", "v1"), 0u);
        EXPECT_EQ(add_text(table, "K", "v2"), KORB_HASHTABLE_KEY_EXISTS);
        uint32_t values = 0;
        EXPECT_EQ(korb_hashtable_value_count(table, "k", &values), 0u);
        EXPECT_EQ(values, 1u);
        EXPECT_EQ(find_text(table, "k"), "v1");
        // The refused "v2" never became the table's value, so the callback hears nothing about it.
        EXPECT_TRUE(release_calls().empty());
    }
}

TEST_F(HashTable, UpdateReplacesTheIndexedValue) {
    korb_hashtable* table = make(kMultivalue);
    ASSERT_EQ(add_text(table, "k", "v0"), 0u);
    ASSERT_EQ(add_text(table, "k", "v1"), 0u);
    // Replacement happens in place: index 1 keeps its position and "v0" is not touched.
    EXPECT_EQ(korb_hashtable_value_update(table, "K", 1, "new", 3, 1), 0u);
    EXPECT_EQ(flat(table), (std::vector<std::string>{"k=v0", "k=new"}));
    EXPECT_EQ(released_texts(), std::vector<std::string>{"v1"});
    // An index equal to the number of values is not treated as an append, even in a multivalue
    // table, and an update never creates a missing key.
    EXPECT_EQ(korb_hashtable_value_update(table, "k", 2, "x", 1, 1), KORB_HASHTABLE_NOT_FOUND);
    EXPECT_EQ(korb_hashtable_value_update(table, "absent", 0, "x", 1, 1), KORB_HASHTABLE_NOT_FOUND);
    EXPECT_EQ(count_of(table), 2u);
    EXPECT_EQ(release_calls().size(), 1u);
}

TEST_F(HashTable, EmptyValuesAreValidWhetherCopiedOrNot) {
    korb_hashtable* table = make(0);
    // Null data with size 0 is the one accepted form of an empty value. A pointer without a size,
    // or a size without a pointer, is refused.
    EXPECT_EQ(korb_hashtable_value_add(table, "copied", nullptr, 0, 1), 0u);
    EXPECT_EQ(korb_hashtable_value_add(table, "kept", nullptr, 0, 0), 0u);
    for (const char* key : {"copied", "kept"}) {
        // Both outputs start with values the table would not return here, so the checks prove that
        // the find wrote null and 0.
        void* data = reinterpret_cast<void*>(1);
        uint32_t size = 9;
        EXPECT_EQ(korb_hashtable_value_find(table, key, 0, &data, &size), 0u);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
    }
    // Replaces a null value. Neither that value nor the one still under "kept" is passed to the
    // callback, which leaves "x" as the only text after the clear.
    EXPECT_EQ(korb_hashtable_value_add(table, "copied", "x", 1, 1), 0u);
    EXPECT_EQ(korb_hashtable_clear(table), 0u);
    EXPECT_EQ(released_texts(), std::vector<std::string>{"x"}) << "null values never reach the callback";
}

TEST_F(HashTable, RemovingTheOnlyValueRemovesTheKey) {
    korb_hashtable* table = make(kMultivalue);
    for (const char* key : {"a", "b", "c"})
        ASSERT_EQ(add_text(table, key, key), 0u);
    ASSERT_EQ(add_text(table, "c", "c2"), 0u);
    EXPECT_EQ(korb_hashtable_value_remove(table, "B", 0, nullptr, nullptr), 0u);
    EXPECT_EQ(korb_hashtable_value_find(table, "b", 0, nullptr, nullptr), KORB_HASHTABLE_NOT_FOUND);
    EXPECT_EQ(count_of(table), 3u);
    EXPECT_EQ(flat(table), (std::vector<std::string>{"a=a", "c=c", "c=c2"}));
    // Counts buckets in use, not keys or values: "a" and "c" fill one each, and the second value
    // of "c" adds nothing.
    EXPECT_EQ(table->occupied_count, 2u);
    EXPECT_EQ(korb_hashtable_value_remove(table, "b", 0, nullptr, nullptr), KORB_HASHTABLE_NOT_FOUND);
    EXPECT_EQ(korb_hashtable_value_remove(table, "c", 2, nullptr, nullptr), KORB_HASHTABLE_NOT_FOUND);
    // Removing the first of two values keeps the key with the second.
    EXPECT_EQ(korb_hashtable_value_remove(table, "c", 0, nullptr, nullptr), 0u);
    EXPECT_EQ(flat(table), (std::vector<std::string>{"a=a", "c=c2"}));
}

// Shows who owns a removed value. One stored by reference goes back to the caller without a
// callback, while a copied one goes to the callback and the outputs become null and 0.
TEST_F(HashTable, RemoveHandsByReferenceValuesToTheCaller) {
    korb_hashtable* table = make(0);
    static char record[] = "caller's record";
    ASSERT_EQ(korb_hashtable_value_add(table, "ref", record, sizeof record, 0), 0u);
    ASSERT_EQ(add_text(table, "copy", "bytes"), 0u);
    // The address is taken while the value exists and later only compared, never read through.
    void* copy_address = nullptr;
    ASSERT_EQ(korb_hashtable_value_find(table, "copy", 0, &copy_address, nullptr), 0u);

    void* data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(korb_hashtable_value_remove(table, "ref", 0, &data, &size), 0u);
    EXPECT_EQ(data, record);
    EXPECT_EQ(size, sizeof record);
    EXPECT_TRUE(release_calls().empty());

    // Preset to other values, to show that removing a copied value clears the outputs and does not
    // merely leave them alone.
    data = reinterpret_cast<void*>(1);
    size = 1;
    EXPECT_EQ(korb_hashtable_value_remove(table, "copy", 0, &data, &size), 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(release_calls().size(), 1u);
    EXPECT_EQ(release_calls()[0].data, copy_address) << "the callback gets the table's copy";
    EXPECT_EQ(release_calls()[0].bytes, "bytes");

    // Without outputs the by-reference value still passes to the caller.
    ASSERT_EQ(korb_hashtable_value_add(table, "ref", record, sizeof record, 0), 0u);
    // The callback is not a substitute for the missing outputs. A caller who passes null must
    // still hold its own pointer to the record.
    EXPECT_EQ(korb_hashtable_value_remove(table, "ref", 0, nullptr, nullptr), 0u);
    EXPECT_EQ(release_calls().size(), 1u);
}

// An absent key is reported as success with the output untouched, so callers have to set the
// output before the call to tell the cases apart. The value 42 makes that visible, both in an
// empty table and in one with another key.
TEST_F(HashTable, ValueCountOfAnAbsentKeyLeavesTheOutput) {
    korb_hashtable* table = make(0);
    uint32_t values = 42;
    EXPECT_EQ(korb_hashtable_value_count(table, "absent", &values), 0u);
    EXPECT_EQ(values, 42u);
    ASSERT_EQ(add_text(table, "present", "x"), 0u);
    EXPECT_EQ(korb_hashtable_value_count(table, "absent", &values), 0u);
    EXPECT_EQ(values, 42u);
    EXPECT_EQ(korb_hashtable_value_count(table, "PRESENT", &values), 0u);
    EXPECT_EQ(values, 1u);
}

TEST_F(HashTable, PositionsFollowChangesBetweenReads) {
    korb_hashtable* table = make(kMultivalue);
    for (const char* key : {"a", "b", "c"})
        ASSERT_EQ(add_text(table, key, key), 0u);
    const char* key = nullptr;
    void* data = nullptr;
    uint32_t size = 0;
    // Moves the cursor to the end of the list first, so the insertion that follows lands before
    // it. A cursor not brought up to date would return the wrong value from here on.
    ASSERT_EQ(korb_hashtable_index_get(table, 2, &key, &data, &size), 0u);
    EXPECT_STREQ(key, "c");
    ASSERT_EQ(add_text(table, "a", "a2"), 0u); // position 1 now holds a's second value
    ASSERT_EQ(korb_hashtable_index_get(table, 1, &key, &data, &size), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(data), size), "a2");
    // The flat order is now a, a2, b, c, which moves "c" from position 2 to 3 and puts the end at
    // 4.
    ASSERT_EQ(korb_hashtable_index_get(table, 3, &key, &data, &size), 0u);
    EXPECT_STREQ(key, "c");
    EXPECT_EQ(korb_hashtable_index_get(table, 4, &key, &data, &size), KORB_HASHTABLE_END);
    // Removes the entry's first value and leaves a2, b, c, so position 0 is a2 and position 3 is
    // the end.
    ASSERT_EQ(korb_hashtable_value_remove(table, "a", 0, nullptr, nullptr), 0u);
    ASSERT_EQ(korb_hashtable_index_get(table, 0, &key, &data, &size), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(data), size), "a2");
    // Going backwards restarts from the first entry.
    ASSERT_EQ(korb_hashtable_index_get(table, 3, &key, &data, &size), KORB_HASHTABLE_END);
    // This request lies before the position just asked for, so the cursor cannot simply step
    // forward to it.
    ASSERT_EQ(korb_hashtable_index_get(table, 1, &key, &data, &size), 0u);
    EXPECT_STREQ(key, "b");
}

// Keys "Ident-<n>" whose buckets at 16 buckets are pairwise different (or all the same).
std::vector<std::string> keys_in_buckets(uint32_t count, bool same_bucket) {
    // Tries numbered names until enough of them fall where wanted. For different buckets the count
    // must not exceed 16, since the seventeenth key would never be found and the loop would not
    // end.
    std::vector<std::string> keys;
    std::vector<bool> used(16, false);
    // Marks that no bucket has been chosen yet; a real bucket number is at most 15. The first key
    // tried then sets the target for the others.
    uint32_t target = 0xFFFFFFFFu;
    for (uint32_t n = 0; keys.size() < count; ++n) {
        std::string key = "Ident-" + std::to_string(n);
        // The hash is the folded one, and its low four bits pick the bucket in a table of 16. The
        // keys therefore have their planned places only in tables without kCaseSensitive and
        // before the first rebuild.
        uint32_t bucket = korb_string_hash(key.c_str(), 1) & 15u;
        if (same_bucket) {
            if (target == 0xFFFFFFFFu) target = bucket;
            if (bucket != target) continue;
        } else {
            if (used[bucket]) continue;
            used[bucket] = true;
        }
        keys.push_back(key);
    }
    return keys;
}

TEST_F(HashTable, RebuildsAtThreeQuartersAndKeepsInsertionOrder) {
    // Twelve keys in twelve buckets: the thirteenth key rebuilds to 32 buckets first.
    korb_hashtable* table = make(0);
    std::vector<std::string> keys = keys_in_buckets(13, false);
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < 12; ++i) {
        ASSERT_EQ(add_text(table, keys[i].c_str(), "v"), 0u);
        expected.push_back(keys[i] + "=v");
    }
    // Twelve occupied buckets are exactly three quarters of 16, yet no rebuild has happened,
    // because the check runs as a key is added and the twelfth add still found eleven.
    EXPECT_EQ(table->bucket_count, 16u);
    EXPECT_EQ(table->occupied_count, 12u);
    // This add finds twelve buckets occupied and rebuilds before it places its own key.
    ASSERT_EQ(add_text(table, keys[12].c_str(), "v"), 0u);
    expected.push_back(keys[12] + "=v");
    EXPECT_EQ(table->bucket_count, 32u);
    EXPECT_EQ(table->collision_count, 0u);
    EXPECT_EQ(flat(table), expected);

    // Collisions count before the check: twelve keys in one bucket rebuild at the twelfth.
    korb_hashtable* crowded = make(0);
    keys = keys_in_buckets(12, true);
    for (uint32_t i = 0; i < 11; ++i)
        ASSERT_EQ(add_text(crowded, keys[i].c_str(), "v"), 0u);
    // One occupied bucket and ten collisions make eleven, just below the limit of twelve.
    EXPECT_EQ(crowded->bucket_count, 16u);
    EXPECT_EQ(crowded->occupied_count, 1u);
    EXPECT_EQ(crowded->collision_count, 10u);
    // The twelfth key counts its collision first, so the sum is 1 + 11 = 12 and the rebuild starts
    // one key earlier than with spread keys.
    ASSERT_EQ(add_text(crowded, keys[11].c_str(), "v"), 0u);
    EXPECT_EQ(crowded->bucket_count, 32u);
    // Twelve keys from one bucket of 16 can spread over at most two buckets of 32, so some still
    // share a bucket. The zero shows that a rebuild resets this counter and does not recount the
    // collisions that remain.
    EXPECT_EQ(crowded->collision_count, 0u);
    for (const auto& key : keys)
        EXPECT_EQ(find_text(crowded, key.c_str()), "v");

    // Buckets never shrink.
    for (const auto& key : keys)
        ASSERT_EQ(korb_hashtable_value_remove(crowded, key.c_str(), 0, nullptr, nullptr), 0u);
    EXPECT_EQ(crowded->bucket_count, 32u);
    EXPECT_EQ(crowded->occupied_count, 0u);
    // A clear drops the entries but keeps the bucket array at its grown size, just as removing the
    // keys one by one does.
    ASSERT_EQ(korb_hashtable_clear(table), 0u);
    EXPECT_EQ(table->bucket_count, 32u);
}

TEST_F(HashTable, AnEntryWithOneValueIsOneAllocation) {
    korb_hashtable* table = make(kMultivalue);
    // The test works with differences from this number, so blocks that were live before, such as
    // the table's own, do not matter.
    uint32_t before = kestro_test::live_blocks();
    ASSERT_EQ(add_text(table, "first", "abc"), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before + 2) << "the bucket array and the entry";
    ASSERT_EQ(add_text(table, "Second", "defg"), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before + 3);
    // The entry holds its value record, the copied bytes with a zero byte, then the key.
    korb_hashtable_entry* entry = table->last;
    // The bytes directly behind the entry structure, where the variable part of the same
    // allocation starts.
    const char* tail = reinterpret_cast<const char*>(entry + 1);
    // With one value the list points at a slot inside the entry, and that slot at the value record
    // inside the entry. Such an entry contains pointers into itself, so it must not be moved in
    // memory.
    EXPECT_EQ(entry->values.items, &entry->inline_slot);
    EXPECT_EQ(entry->inline_slot, &entry->inline_value);
    EXPECT_EQ(entry->inline_value.data, tail);
    // Twelve bytes: four of value, a zero, six of key, a zero. The key keeps the spelling of its
    // first add.
    EXPECT_EQ(std::memcmp(tail, "defg\0Second\0", 12), 0);
    // The key follows four value bytes and their zero, hence the offset 5.
    EXPECT_EQ(entry->key, tail + 5);
    // A further value is a separate record, and the list moves to its own storage.
    ASSERT_EQ(add_text(table, "second", "h"), 0u);
    // Two blocks more than before: the separate value record and the list's own storage, which
    // replaces the inline slot.
    EXPECT_EQ(kestro_test::live_blocks(), before + 5);
    EXPECT_NE(entry->values.items, &entry->inline_slot);
    EXPECT_EQ(entry->values.capacity, 2u);
    // The third value exceeds the capacity of 2. The enlarged list takes the place of the old one,
    // so the number of live blocks rises only by the new record.
    ASSERT_EQ(add_text(table, "second", "i"), 0u); // the list reallocates: one more record only
    EXPECT_EQ(kestro_test::live_blocks(), before + 6);
    EXPECT_EQ(entry->values.capacity, 4u);
}

TEST_F(HashTable, FurtherByReferenceValuesSharePooledBlocks) {
    korb_hashtable* table = make(kMultivalue);
    static const char texts[] = "0123456789abcdefghij";
    uint32_t before = kestro_test::live_blocks();
    // The first value uses the record inside the entry, so the other eight exactly fill one pool
    // block.
    for (uint32_t i = 0; i < 9; ++i)
        ASSERT_EQ(korb_hashtable_value_add(table, "k", texts + i, 1, 0), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before + 4) << "buckets, entry, list, one block of eight records";
    ASSERT_EQ(korb_hashtable_value_add(table, "k", texts + 9, 1, 0), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before + 5) << "the next block";
    // A removed record goes back to the pool and serves the next value.
    void* data = nullptr;
    uint32_t size = 0;
    // Index 3 is held by a pooled record, not by the entry's inline one, so its removal leaves a
    // free place in the pool.
    ASSERT_EQ(korb_hashtable_value_remove(table, "k", 3, &data, &size), 0u);
    EXPECT_EQ(data, texts + 3) << "a by-reference value passes to the caller";
    // The block count checked next stays the same, because this value takes the freed record. The
    // value itself goes to the end of the list and does not fill the gap at index 3.
    ASSERT_EQ(korb_hashtable_value_add(table, "k", texts + 10, 1, 0), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before + 5);
    EXPECT_EQ(flat(table), (std::vector<std::string>{"k=0", "k=1", "k=2", "k=4", "k=5", "k=6", "k=7", "k=8",
                                                     "k=9", "k=a"}));
    // Copied values keep records of their own; a clear keeps the pool for the next values.
    ASSERT_EQ(add_text(table, "k", "copied"), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before + 6);
    // Frees the entry, its list and the copied value's record, which takes the six blocks down to
    // three.
    ASSERT_EQ(korb_hashtable_clear(table), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before + 3) << "the bucket array and the pool's two blocks";
    // Ten values by reference and one copied. Unlike a remove, a clear passes by-reference values
    // to the callback; the one removed earlier is the caller's and is missing here.
    ASSERT_EQ(release_calls().size(), 11u) << "the callback has every value back";
    EXPECT_EQ(release_calls().back().bytes, "copied");
}

TEST_F(HashTable, KeyReferenceKeepsTheCallersKey) {
    korb_hashtable* table = make(kKeyReference);
    // Static, so the pointer stored in the table is valid until TearDown has deleted it.
    static const char key[] = "Borrowed";
    uint32_t before = kestro_test::live_blocks();
    ASSERT_EQ(add_text(table, key, "v"), 0u);
    // Matches by folding and replaces the value only. The entry goes on pointing at the first key,
    // so this second spelling need not outlive the call.
    ASSERT_EQ(add_text(table, "BORROWED", "w"), 0u);
    const char* stored = nullptr;
    ASSERT_EQ(korb_hashtable_index_get(table, 0, &stored, nullptr, nullptr), 0u);
    EXPECT_EQ(stored, key);
    EXPECT_EQ(kestro_test::live_blocks(), before + 3) << "buckets, entry, replacing record";
}

TEST_F(HashTable, DeleteAcceptsNullAndRefusesForeignHandles) {
    EXPECT_EQ(korb_hashtable_delete(nullptr), 0u);
    // Looks like a handle whose first word is not the table's magic, in an array that leaves room
    // for reads beyond that word.
    uint32_t foreign[32] = {0x1ABCDEF2u};
    uint32_t before = kestro_test::live_blocks();
    EXPECT_EQ(korb_hashtable_delete(reinterpret_cast<korb_hashtable*>(foreign)), KORB_HASHTABLE_BAD_HANDLE);
    EXPECT_EQ(kestro_test::live_blocks(), before);
}

TEST_F(HashTable, ArgumentAndHandleChecks) {
    korb_hashtable* table = make(0);
    ASSERT_EQ(add_text(table, "k", "v"), 0u);
    // Again a first word that differs from the magic. The handle check has to refuse it before the
    // call uses any other field.
    uint32_t foreign_words[32] = {0xABCDEF12u};
    auto* foreign = reinterpret_cast<korb_hashtable*>(foreign_words);
    korb_hashtable* out = nullptr;
    uint32_t n = 0;
    void* data = nullptr;
    const uint32_t invalid = KORB_HASHTABLE_INVALID_ARGUMENT, bad = KORB_HASHTABLE_BAD_HANDLE;
    // The calls run while the array is being built, in the order written, and the loop below only
    // compares their codes. The one exception among the null tables is find, which answers not
    // found where the others report an invalid argument.
    struct {
        const char* what;
        uint32_t got, want;
    } const cases[] = {
        {"create, null out", korb_hashtable_create(nullptr, 0, nullptr), invalid},
        {"clear, null", korb_hashtable_clear(nullptr), invalid},
        {"clear, foreign", korb_hashtable_clear(foreign), bad},
        {"copy, null source", korb_hashtable_copy(nullptr, &out), invalid},
        {"copy, null out", korb_hashtable_copy(table, nullptr), invalid},
        {"copy, foreign", korb_hashtable_copy(foreign, &out), bad},
        {"count, null table", korb_hashtable_count(nullptr, &n), invalid},
        {"count, null out", korb_hashtable_count(table, nullptr), invalid},
        {"count, foreign", korb_hashtable_count(foreign, &n), bad},
        {"add, null table", korb_hashtable_value_add(nullptr, "k", "v", 1, 1), invalid},
        {"add, null key", korb_hashtable_value_add(table, nullptr, "v", 1, 1), invalid},
        {"add, data without size", korb_hashtable_value_add(table, "k", "v", 0, 1), invalid},
        {"add, size without data", korb_hashtable_value_add(table, "k", nullptr, 5, 0), invalid},
        {"add, foreign", korb_hashtable_value_add(foreign, "k", "v", 1, 1), bad},
        {"find, null table", korb_hashtable_value_find(nullptr, "k", 0, &data, &n), KORB_HASHTABLE_NOT_FOUND},
        {"find, null key", korb_hashtable_value_find(table, nullptr, 0, &data, &n), invalid},
        {"find, foreign", korb_hashtable_value_find(foreign, "k", 0, &data, &n), bad},
        {"update, null table", korb_hashtable_value_update(nullptr, "k", 0, "v", 1, 1), invalid},
        {"update, null key", korb_hashtable_value_update(table, nullptr, 0, "v", 1, 1), invalid},
        {"update, size without data", korb_hashtable_value_update(table, "k", 0, nullptr, 1, 1), invalid},
        {"update, foreign", korb_hashtable_value_update(foreign, "k", 0, "v", 1, 1), bad},
        {"remove, null table", korb_hashtable_value_remove(nullptr, "k", 0, nullptr, nullptr), invalid},
        {"remove, null key", korb_hashtable_value_remove(table, nullptr, 0, nullptr, nullptr), invalid},
        {"remove, foreign", korb_hashtable_value_remove(foreign, "k", 0, nullptr, nullptr), bad},
        {"value count, null table", korb_hashtable_value_count(nullptr, "k", &n), invalid},
        {"value count, null key", korb_hashtable_value_count(table, nullptr, &n), invalid},
        {"value count, null out", korb_hashtable_value_count(table, "k", nullptr), invalid},
        {"value count, foreign", korb_hashtable_value_count(foreign, "k", &n), bad},
        {"index get, null table", korb_hashtable_index_get(nullptr, 0, nullptr, nullptr, nullptr), invalid},
        {"index get, foreign", korb_hashtable_index_get(foreign, 0, nullptr, nullptr, nullptr), bad},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // None of the refused copies wrote to its output.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(find_text(table, "k"), "v") << "refused calls change nothing";
    EXPECT_EQ(count_of(table), 1u);
    EXPECT_TRUE(release_calls().empty());
}

TEST_F(HashTable, FailuresAreLoggedAndStatusesAreNot) {
    korb_hashtable* table = make(kUnique);
    ASSERT_EQ(add_text(table, "k", "v"), 0u);
    // Started after the first add, so only the calls below can be recorded.
    kestro_test::log_capture capture;
    capture.enable(KORB_PACKAGE_DATATYPES, KORB_LOG_LEVEL_ERROR);
    EXPECT_EQ(add_text(table, "k", "w"), KORB_HASHTABLE_KEY_EXISTS);
    EXPECT_EQ(korb_hashtable_value_find(table, "absent", 0, nullptr, nullptr), KORB_HASHTABLE_NOT_FOUND);
    EXPECT_EQ(korb_hashtable_index_get(table, 5, nullptr, nullptr, nullptr), KORB_HASHTABLE_END);
    // Three calls returned nonzero codes, but only the refused add counts as a failure. Not found
    // and end are ordinary answers, which callers meet in normal use.
    ASSERT_EQ(capture.records().size(), 1u);
    const auto& record = capture.records()[0];
    EXPECT_EQ(record.source, "korb_hashtable");
    EXPECT_EQ(record.level, KORB_LOG_LEVEL_ERROR);
    EXPECT_EQ(record.code, KORB_HASHTABLE_KEY_EXISTS);
    EXPECT_FALSE(record.has_format);
    capture.clear();
    // An empty level mask for the package silences the same failure that was recorded above.
    capture.enable(KORB_PACKAGE_DATATYPES, 0);
    EXPECT_EQ(add_text(table, "k", "w"), KORB_HASHTABLE_KEY_EXISTS);
    EXPECT_TRUE(capture.records().empty()) << "the package mask decides";
}

// ---- Copy --------------------------------------------------------------------------------------

TEST_F(HashTable, CopyKeepsKeysValueCountsAndOrder) {
    korb_hashtable* source = make(kMultivalue);
    static char shared[] = "shared";
    ASSERT_EQ(add_text(source, "a", "a1"), 0u);
    ASSERT_EQ(add_text(source, "b", "b1"), 0u);
    // "A" folds to "a", so the key now has a copied value followed by one stored by reference, and
    // the copy has to treat the two differently.
    ASSERT_EQ(korb_hashtable_value_add(source, "A", shared, sizeof shared, 0), 0u);
    ASSERT_EQ(add_text(source, "a", "a3"), 0u);
    korb_hashtable* copy = nullptr;
    ASSERT_EQ(korb_hashtable_copy(source, &copy), 0u);
    // Passes the deletion of the copy to TearDown.
    tables_.push_back(copy);
    EXPECT_EQ(copy->flags, source->flags);
    EXPECT_EQ(copy->release, source->release);
    EXPECT_EQ(copy->bucket_count, source->bucket_count);
    EXPECT_EQ(flat(copy), flat(source));
    void* in_source = nullptr;
    void* in_copy = nullptr;
    ASSERT_EQ(korb_hashtable_value_find(source, "a", 0, &in_source, nullptr), 0u);
    ASSERT_EQ(korb_hashtable_value_find(copy, "a", 0, &in_copy, nullptr), 0u);
    EXPECT_NE(in_source, in_copy) << "copied bytes are copied again";
    ASSERT_EQ(korb_hashtable_value_find(copy, "a", 1, &in_copy, nullptr), 0u);
    EXPECT_EQ(in_copy, shared) << "by-reference values are shared";
    // The copy lives on after its source.
    tables_.erase(tables_.begin());
    ASSERT_EQ(korb_hashtable_delete(source), 0u);
    EXPECT_EQ(find_text(copy, "A", 2), "a3");
    EXPECT_EQ(korb_hashtable_value_add(copy, "c", "c1", 2, 1), 0u);
    // Four values came from the source, and "c" was added to the copy alone.
    EXPECT_EQ(count_of(copy), 5u);
}

TEST_F(HashTable, CopyOfAnEmptyTableHasNoBucketArray) {
    korb_hashtable* source = make(kThreadsafe | kCaseSensitive);
    korb_hashtable* copy = nullptr;
    ASSERT_EQ(korb_hashtable_copy(source, &copy), 0u);
    tables_.push_back(copy);
    EXPECT_EQ(copy->buckets, nullptr);
    EXPECT_EQ(copy->bucket_count, 0u);
    // A copy of a thread-safe table gets a lock of its own, so each table can be used and deleted
    // without the other.
    EXPECT_NE(copy->lock, nullptr);
    EXPECT_NE(copy->lock, source->lock);
    // A cleared table with buckets copies as empty too.
    ASSERT_EQ(add_text(source, "k", "v"), 0u);
    ASSERT_EQ(korb_hashtable_clear(source), 0u);
    korb_hashtable* second = nullptr;
    ASSERT_EQ(korb_hashtable_copy(source, &second), 0u);
    tables_.push_back(second);
    // The source keeps its bucket array through the clear, but the copy follows the number of
    // values and allocates none.
    EXPECT_EQ(second->buckets, nullptr);
}

// ---- Deferred release in thread-safe tables ---------------------------------------------------------

TEST_F(HashTable, AHandedOutValueSurvivesReplacementUntilClear) {
    // Deferral is expected exactly where kThreadsafe is set without kReleaseAtOnce; kMultivalue
    // makes no difference. Each row runs twice because find and index_get both have to mark the
    // value as handed out.
    struct {
        uint32_t flags;
        bool deferred;
    } const cases[] = {{kThreadsafe, true},
                       {kThreadsafe | kReleaseAtOnce, false},
                       {0, false},
                       {kThreadsafe | kMultivalue, true}};
    for (const auto& c : cases) {
        for (bool by_index : {false, true}) {
            SCOPED_TRACE(std::to_string(c.flags) + (by_index ? " index_get" : " find"));
            release_calls().clear();
            korb_hashtable* table = make(c.flags);
            ASSERT_EQ(add_text(table, "k", "first"), 0u);
            void* held = nullptr;
            if (by_index)
                ASSERT_EQ(korb_hashtable_index_get(table, 0, nullptr, &held, nullptr), 0u);
            else
                ASSERT_EQ(korb_hashtable_value_find(table, "k", 0, &held, nullptr), 0u);
            // Replace it through update (and, in a replacing table, through add as well).
            ASSERT_EQ(korb_hashtable_value_update(table, "k", 0, "second", 6, 1), 0u);
            if (c.deferred) {
                EXPECT_TRUE(release_calls().empty());
                // Reading through the held pointer is allowed only in this branch. In the other
                // one the value has already been released.
                EXPECT_EQ(std::memcmp(held, "first", 5), 0) << "still readable";
                ASSERT_EQ(table->deferred.count, 1u);
            } else {
                EXPECT_EQ(released_texts(), std::vector<std::string>{"first"});
            }
            // This lookup hands out "second" as well, but that delays nothing further, because a
            // clear releases handed-out values too.
            EXPECT_EQ(find_text(table, "k"), "second");
            release_calls().clear();
            ASSERT_EQ(korb_hashtable_clear(table), 0u);
            EXPECT_EQ(released_texts(), c.deferred ? (std::vector<std::string>{"first", "second"})
                                                   : std::vector<std::string>{"second"})
                << "deferred values go first";
            EXPECT_EQ(table->deferred.count, 0u);
        }
    }
}

TEST_F(HashTable, AValueNotHandedOutIsReleasedAtReplacement) {
    korb_hashtable* table = make(kThreadsafe);
    ASSERT_EQ(add_text(table, "k", "first"), 0u);
    // Nothing reads "first" before this add. Even a check through find_text would mark it as
    // handed out and move it to the deferred list.
    ASSERT_EQ(add_text(table, "K", "second"), 0u);
    EXPECT_EQ(released_texts(), std::vector<std::string>{"first"});
    EXPECT_EQ(table->deferred.count, 0u);
}

TEST_F(HashTable, ADeferredFirstValueOutlivesTheRemovalOfItsKey) {
    // The deferred value's bytes live inside the entry; removing the key must not free them.
    for (uint32_t flags : {kThreadsafe, kThreadsafe | kMultivalue}) {
        release_calls().clear();
        korb_hashtable* table = make(flags);
        ASSERT_EQ(add_text(table, "k", "first"), 0u);
        ASSERT_EQ(add_text(table, "other", "o"), 0u);
        void* held = nullptr;
        ASSERT_EQ(korb_hashtable_value_find(table, "k", 0, &held, nullptr), 0u);
        // The value "first" goes to the deferred list, while "second" gets a record of its own
        // outside the entry.
        ASSERT_EQ(korb_hashtable_value_update(table, "k", 0, "second", 6, 1), 0u);
        ASSERT_EQ(korb_hashtable_value_remove(table, "k", 0, nullptr, nullptr), 0u);
        // The value "second" was never handed out, so the removal releases it at once, while
        // "first" is still waiting.
        EXPECT_EQ(released_texts(), std::vector<std::string>{"second"});
        EXPECT_EQ(korb_hashtable_value_find(table, "k", 0, nullptr, nullptr), KORB_HASHTABLE_NOT_FOUND);
        EXPECT_EQ(std::memcmp(held, "first", 5), 0) << "readable until clear";
        release_calls().clear();
        ASSERT_EQ(korb_hashtable_clear(table), 0u);
        // The deferred value comes first, then the values still in the table, although the key of
        // "first" was removed long before.
        EXPECT_EQ(released_texts(), (std::vector<std::string>{"first", "o"}));
    }
}

TEST_F(HashTable, CreateThreadsafeFailsCleanlyWhenTheLockIsRefused) {
    // Arms a refusal of object creation, which the lock of a thread-safe table runs into. TearDown
    // disarms it.
    korb_platform_fail_object_creation(0, 1, 12);
    korb_hashtable* table = nullptr;
    uint32_t before = kestro_test::live_blocks();
    EXPECT_EQ(korb_hashtable_create(&table, kThreadsafe, nullptr), 0x90020002u);
    EXPECT_EQ(table, nullptr);
    // Whatever the creation had allocated by the time the lock was refused has been given back.
    EXPECT_EQ(kestro_test::live_blocks(), before);
}

// Uses no fixture on purpose of its check: SetUp would initialize the package. It needs the
// earlier tests in the process to have shut it down again.
TEST(HashTableLifecycle, RefusedWhileDatatypesIsNotInitialized) {
    ASSERT_EQ(korb_datatypes_is_initialized(), 0u);
    korb_hashtable* table = nullptr;
    EXPECT_EQ(korb_hashtable_create(&table, 0, nullptr), KORB_HASHTABLE_NOT_INITIALIZED);
    EXPECT_EQ(table, nullptr);
}

// ---- Differential test against the model ----------------------------------------------------------

class HashTableDifferential : public HashTable, public ::testing::WithParamInterface<uint32_t> {};

// Draws one operation for both table and model. The total is the model's current number of values,
// which keeps positions near the real range, and walk carries the caller's enumeration position
// from one call to the next.
ht_model::operation random_operation(std::mt19937& rng, uint32_t total, uint32_t* walk) {
    using ht_model::op_kind;
    // Gives a number from 0 to n - 1, so n must not be 0.
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    ht_model::operation op;
    // The thresholds are shares of a thousand: 300 adds against 120 removes and only 10 clears, so
    // the table gains content over time. A roll of 500, for instance, lies between 450 and 530 and
    // becomes an update.
    uint32_t roll = pick(1000);
    op.kind = roll < 300   ? op_kind::add
              : roll < 450 ? op_kind::find
              : roll < 530 ? op_kind::update
              : roll < 650 ? op_kind::remove
              : roll < 680 ? op_kind::count
              : roll < 730 ? op_kind::value_count
              : roll < 950 ? op_kind::index_get
              : roll < 960 ? op_kind::clear
              : roll < 970 ? op_kind::copy
                           : op_kind::check;
    // Most operations stay on a few keys so that values pile up and replace each other.
    uint32_t keys = static_cast<uint32_t>(ht_model::key_pool().size());
    // Three draws in four stay among the first 24 keys; the others range over the whole pool.
    op.key = pick(4) == 0 ? pick(keys) : pick(24);
    // Mostly 0 or 1, and in one draw of eight anything from 0 to 4, so indexes beyond a key's last
    // value come up too.
    op.index = pick(8) == 0 ? pick(5) : pick(2);
    if (op.kind == op_kind::index_get) {
        // Mostly walks forward through the cursor, sometimes jumps anywhere (or past the end).
        op.index = pick(3) == 0 ? pick(total + 3) : (*walk)++;
        // The walk reads up to two positions past the end before it restarts. With five values it
        // goes from 0 to 6, where 5 and 6 are past the end. The test also brings the walk back
        // when the table has shrunk under it.
        if (*walk > total + 1) *walk = 0;
    }
    op.value = ht_model::make_value(pick(10) == 0, pick(2) == 0, 1 + pick(20), pick(1000));
    return op;
}

TEST_P(HashTableDifferential, RandomSequencesMatchTheModel) {
    const uint32_t flags = GetParam();
    // The fixed seed makes a failing run repeatable, and mixing in the flags gives each
    // combination a sequence of its own.
    std::mt19937 rng(0xC0FFEEu ^ flags);
    ht_model::differential run(flags);
    ASSERT_EQ(run.setup_error(), "");
    uint32_t walk = 0;
    for (int step = 0; step < 6000; ++step) {
        ht_model::operation op = random_operation(rng, run.expected().total(), &walk);
        std::string problem = run.step(op);
        // Stops at the first difference, because table and model may disagree about everything
        // after it. The step number together with the flags in the test's name identifies the
        // failure.
        ASSERT_EQ(problem, "") << "step " << step;
    }
    // A closing comparison, since the last random step need not have been a check.
    ht_model::operation check;
    check.kind = ht_model::op_kind::check;
    ASSERT_EQ(run.step(check), "");
    // Guards the test itself: if the operation mix changed so that the table stayed at 16 buckets,
    // rebuilds would no longer be covered.
    EXPECT_GT(run.expected().bucket_count(), 16u) << "the sequence reached a rebuild";
    EXPECT_EQ(run.finish(), "");
}

std::vector<uint32_t> all_flag_combinations() {
    std::vector<uint32_t> out;
    // Each of the four bits switches one flag, so 5 means case-sensitive with multivalue. With the
    // three variants below this makes 48 combinations.
    for (uint32_t bits = 0; bits < 16; ++bits) {
        uint32_t flags = ((bits & 1) ? kCaseSensitive : 0) | ((bits & 2) ? kUnique : 0) |
                         ((bits & 4) ? kMultivalue : 0) | ((bits & 8) ? kKeyReference : 0);
        // Release-at-once appears only together with thread-safe, the setting in which values are
        // deferred.
        for (uint32_t extra : {0u, kThreadsafe, kThreadsafe | kReleaseAtOnce})
            out.push_back(flags | extra);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(AllFlags, HashTableDifferential, ::testing::ValuesIn(all_flag_combinations()),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // Sixteen bytes are enough for any mask: six for the prefix, at most
                             // eight hexadecimal digits and the terminator. The name has only
                             // letters, digits and underscores, as googletest requires.
                             char name[16];
                             std::snprintf(name, sizeof name, "flags_%03X", info.param);
                             return std::string(name);
                         });

// ---- Allocation-failure sweeps -------------------------------------------------------------------

// Everything a failed operation must leave as it was: the flat order with the values'
// addresses, the counters and the deferred list.
using snapshot = std::tuple<std::vector<std::tuple<std::string, const void*, uint32_t>>, uint32_t, uint32_t,
                            uint32_t, uint32_t, uint32_t>;

// Values are recorded by address, not content, so a failed operation that rebuilt a value with
// equal bytes would still be noticed. In a thread-safe table the walk marks the values as handed
// out, so taking a snapshot is not neutral there.
snapshot snapshot_of(korb_hashtable* table) {
    std::vector<std::tuple<std::string, const void*, uint32_t>> values;
    const char* key = nullptr;
    void* data = nullptr;
    uint32_t size = 0;
    for (uint32_t p = 0; korb_hashtable_index_get(table, p, &key, &data, &size) == 0; ++p)
        values.emplace_back(key, data, size);
    return {values,
            table->total,
            table->bucket_count,
            table->occupied_count,
            table->collision_count,
            table->deferred.count};
}

// Runs op on a table made by setup (with injection off) for every allocation point; a
// failed op must return out of memory and leave the table as it was with no callback call.
void sweep(uint32_t flags, const std::function<void(korb_hashtable*)>& setup,
           const std::function<uint32_t(korb_hashtable*)>& op,
           const std::function<void(korb_hashtable*)>& check_done, bool fail_all_after) {
    // Counts the runs in which op failed, for the check at the end that the sweep exercised
    // something.
    uint32_t failures_seen = 0;
    uint32_t runs = kestro_test::alloc_failure_sweep(
        [&](uint32_t n) {
            // Switches injection off, so that creation and setup cannot be hit and each run starts
            // from the same table.
            kestro_manager_test_fail_allocation(0, 0);
            korb_hashtable* table = nullptr;
            ASSERT_EQ(korb_hashtable_create(&table, flags, ht_model::record_release), 0u);
            setup(table);
            snapshot before = snapshot_of(table);
            // Drops the calls made during setup, which leaves only those caused by op.
            release_calls().clear();
            // Armed as late as possible, so that n counts the allocations of op alone. Nothing in
            // this run switches it off again, so the checks and the delete below have to work with
            // it still set.
            kestro_manager_test_fail_allocation(n, fail_all_after ? 1 : 0);
            uint32_t code = op(table);
            // Read directly after op, before the checks can add to the number.
            bool injected = kestro_manager_test_injected_failures() != 0;
            if (code == 0) {
                check_done(table);
            } else {
                failures_seen++;
                // An error in a run without an injected failure would be a fault of the operation
                // itself.
                EXPECT_TRUE(injected);
                EXPECT_EQ(code, KORB_HASHTABLE_OUT_OF_MEMORY);
                EXPECT_EQ(snapshot_of(table), before) << "failed at allocation " << n;
                EXPECT_TRUE(release_calls().empty());
            }
            // The delete must succeed after a failed op as well, which shows that the table was
            // left in a usable state.
            EXPECT_EQ(korb_hashtable_delete(table), 0u);
        },
        fail_all_after);
    // Without these two checks, an op that allocates nothing would pass the sweep without having
    // tested anything.
    EXPECT_GT(runs, 1u);
    EXPECT_GT(failures_seen, 0u);
}

// The parameter chooses between failing a single allocation and failing that one and all later
// ones. The second mode shows that undoing a change does not itself depend on getting memory.
class HashTableSweep : public HashTable, public ::testing::WithParamInterface<bool> {};

TEST_P(HashTableSweep, AddOfANewKeyThatRebuilds) {
    // Twelve keys in twelve buckets, then one into an occupied bucket: the collision it
    // counts must be undone when the rebuild fails.
    std::vector<std::string> keys = keys_in_buckets(12, false);
    // Looks for a thirteenth key that shares the bucket of keys[0]; the other prefix keeps it
    // different from the twelve.
    for (uint32_t n = 0;; ++n) {
        std::string key = "Other-" + std::to_string(n);
        if ((korb_string_hash(key.c_str(), 1) & 15u) == (korb_string_hash(keys[0].c_str(), 1) & 15u)) {
            keys.push_back(key);
            break;
        }
    }
    sweep(
        0,
        [&](korb_hashtable* t) {
            // Fills twelve buckets without a rebuild, so the rebuild falls into the operation
            // under test.
            for (uint32_t i = 0; i < 12; ++i)
                add_text(t, keys[i].c_str(), "v");
        },
        [&](korb_hashtable* t) { return add_text(t, keys[12].c_str(), "new"); },
        [&](korb_hashtable* t) {
            EXPECT_EQ(t->bucket_count, 32u);
            EXPECT_EQ(find_text(t, keys[12].c_str()), "new");
            EXPECT_EQ(count_of(t), 13u);
        },
        GetParam());
}

TEST_P(HashTableSweep, MultivalueAppendsThatGrowTheList) {
    // With one value the list has to leave the entry for storage of its own, and with two it grows
    // from capacity 2 to 4.
    for (uint32_t present : {1u, 2u}) { // growth away from the inline slot, then a reallocation
        sweep(
            kMultivalue,
            [&](korb_hashtable* t) {
                for (uint32_t i = 0; i < present; ++i)
                    add_text(t, "k", "old");
            },
            [&](korb_hashtable* t) { return add_text(t, "K", "new"); },
            [&](korb_hashtable* t) {
                // Indexes start at 0, so the appended value sits at the number of values there
                // were before.
                EXPECT_EQ(find_text(t, "k", present), "new");
                EXPECT_EQ(count_of(t), present + 1);
            },
            GetParam());
    }
}

TEST_P(HashTableSweep, ByReferenceAppendsThatTakeAPoolBlock) {
    static const char shared[] = "ref";
    // One value present: the first pool block; nine: the first block's eight records are
    // in use and the append takes the second.
    for (uint32_t present : {1u, 9u}) {
        // The first value lives in the entry itself, so nine values use eight pooled records and
        // fill a block.
        sweep(
            kMultivalue,
            [&](korb_hashtable* t) {
                for (uint32_t i = 0; i < present; ++i)
                    korb_hashtable_value_add(t, "k", shared, 3, 0);
            },
            [&](korb_hashtable* t) { return korb_hashtable_value_add(t, "K", "new", 3, 0); },
            [&](korb_hashtable* t) {
                EXPECT_EQ(find_text(t, "k", present), "new");
                EXPECT_EQ(count_of(t), present + 1);
            },
            GetParam());
    }
}

TEST_P(HashTableSweep, ReplacementByAddAndUpdate) {
    for (bool through_update : {false, true}) {
        sweep(
            0, [&](korb_hashtable* t) { add_text(t, "k", "old"); },
            [&](korb_hashtable* t) {
                return through_update ? korb_hashtable_value_update(t, "k", 0, "new", 3, 1)
                                      : add_text(t, "K", "new");
            },
            [&](korb_hashtable* t) {
                EXPECT_EQ(find_text(t, "k"), "new");
                // The old value reaches the callback only when the replacement has succeeded; the
                // failing runs check that no call was made.
                EXPECT_EQ(released_texts(), std::vector<std::string>{"old"});
            },
            GetParam());
    }
}

TEST_P(HashTableSweep, ReplacementThatDefersAHandedOutValue) {
    // When the deferred list cannot grow, the new value stays, the old one is released at
    // once and the code says so; when the record cannot be made, nothing changes.
    uint32_t deferred_failures = 0;
    kestro_test::alloc_failure_sweep(
        [&](uint32_t n) {
            kestro_manager_test_fail_allocation(0, 0);
            korb_hashtable* table = nullptr;
            ASSERT_EQ(korb_hashtable_create(&table, kThreadsafe, ht_model::record_release), 0u);
            ASSERT_EQ(add_text(table, "k", "old"), 0u);
            // Marks the value as handed out even though no output is asked for. Without it the
            // update would release "old" at once and never touch the deferred list.
            ASSERT_EQ(korb_hashtable_value_find(table, "k", 0, nullptr, nullptr), 0u);
            release_calls().clear();
            kestro_manager_test_fail_allocation(n, GetParam() ? 1 : 0);
            uint32_t code = korb_hashtable_value_update(table, "k", 0, "new", 3, 1);
            if (code == 0) {
                EXPECT_TRUE(release_calls().empty());
                EXPECT_EQ(table->deferred.count, 1u);
                EXPECT_EQ(find_text(table, "k"), "new");
            } else if (find_text(table, "k") == "new") {
                // The update has gone through although the code is an error, so a caller must not
                // take out of memory to mean that the old value is still there.
                deferred_failures++;
                EXPECT_EQ(code, KORB_HASHTABLE_OUT_OF_MEMORY);
                EXPECT_EQ(released_texts(), std::vector<std::string>{"old"});
                EXPECT_EQ(table->deferred.count, 0u);
            } else {
                // Here the new record could not be allocated, which happens before anything in the
                // table is changed.
                EXPECT_EQ(code, KORB_HASHTABLE_OUT_OF_MEMORY);
                EXPECT_EQ(find_text(table, "k"), "old");
                EXPECT_TRUE(release_calls().empty());
            }
            EXPECT_EQ(korb_hashtable_delete(table), 0u);
        },
        GetParam());
    // Growing the deferred list is a single allocation, so exactly one run of the sweep fails
    // there, in both modes.
    EXPECT_EQ(deferred_failures, 1u);
}

TEST_P(HashTableSweep, CopyOfAMixedTable) {
    static char shared[] = "shared";
    // The second set of flags adds a lock and borrowed keys. The keys below are string literals,
    // so borrowing them is valid for the life of both tables.
    for (uint32_t flags : {kMultivalue, kMultivalue | kThreadsafe | kKeyReference}) {
        uint32_t failures = 0;
        kestro_test::alloc_failure_sweep(
            [&](uint32_t n) {
                kestro_manager_test_fail_allocation(0, 0);
                korb_hashtable* source = nullptr;
                ASSERT_EQ(korb_hashtable_create(&source, flags, ht_model::record_release), 0u);
                // Together with the adds below, the source has single and multiple values, copied,
                // by-reference and null ones, so the failure points cover each way a value is
                // copied.
                for (const char* key : {"a", "b", "c"})
                    ASSERT_EQ(add_text(source, key, key), 0u);
                ASSERT_EQ(korb_hashtable_value_add(source, "b", shared, sizeof shared, 0), 0u);
                ASSERT_EQ(add_text(source, "b", "b3"), 0u);
                ASSERT_EQ(korb_hashtable_value_add(source, "c", nullptr, 0, 1), 0u);
                snapshot before = snapshot_of(source);
                release_calls().clear();
                kestro_manager_test_fail_allocation(n, GetParam() ? 1 : 0);
                // A marker that is never followed as a pointer. It shows that a failed copy leaves
                // the output alone and does not set it to null.
                korb_hashtable* copy = reinterpret_cast<korb_hashtable*>(1);
                uint32_t code = korb_hashtable_copy(source, &copy);
                if (code == 0) {
                    EXPECT_EQ(flat(copy), flat(source));
                    EXPECT_EQ(korb_hashtable_delete(copy), 0u);
                } else {
                    failures++;
                    EXPECT_EQ(copy, reinterpret_cast<korb_hashtable*>(1)) << "no output on failure";
                    // By-reference values in a half-made copy still belong to the source, so
                    // passing them to the callback while discarding it would release them too
                    // early.
                    EXPECT_TRUE(release_calls().empty()) << "a failed copy gives nothing to the callback";
                }
                // Checked after success and failure alike, and after the copy was deleted, so
                // neither making nor deleting a copy may disturb the source.
                EXPECT_EQ(snapshot_of(source), before);
                EXPECT_EQ(korb_hashtable_delete(source), 0u);
            },
            GetParam());
        // Requires at least six failing runs, so the sweep has to reach well into the copying of
        // the entries and not just the first allocations.
        EXPECT_GT(failures, 5u);
    }
}

// Runs each sweep in both modes; the names below end up in the test names.
INSTANTIATE_TEST_SUITE_P(Modes, HashTableSweep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FailAllAfter" : "FailOnce");
                         });

} // namespace

// A thread-safe hash table under concurrent readers, a positional walker and a writer:
// values found by a reader and then replaced by the writer stay readable and unchanged
// until clear, every value reaches the release callback exactly once, and the counts
// stay consistent. Runs under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "containers/korb_datatypes.h"
#include "containers/korb_hashtable.h"

namespace {

constexpr uint32_t kStableKeys = 24;  // replaced all the time, never removed
// A replacing table holds at most one value for each of these, and their values are 8 bytes long,
// so a size of 48 or 8 tells the two kinds of key apart.
constexpr uint32_t kVolatileKeys = 8; // added and removed; readers never touch their bytes
constexpr uint32_t kValueSize = 48;
constexpr int kReaders = 3;
constexpr int kWriterSteps = 20000;

// A value's bytes: the key number, then the generation repeated, so a torn or freed value
// shows as bytes that do not agree.
std::string make_value(uint32_t key, uint32_t generation) {
    // The mask makes the filler repeat after 128 generations. Key 3 at generation 5, and again at
    // 133, gives the byte 3 followed by 47 bytes of 5.
    std::string bytes(kValueSize, static_cast<char>(generation & 0x7F));
    bytes[0] = static_cast<char>(key);
    return bytes;
}

// The size is checked first, so no byte beyond a 48-byte value is read. Byte 1 serves as the
// reference for bytes 2 to 47, which lets the check work without knowing the generation.
bool value_intact(const void* data, uint32_t size, uint32_t key) {
    if (size != kValueSize) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (bytes[0] != key) return false;
    for (uint32_t i = 2; i < kValueSize; ++i)
        if (bytes[i] != bytes[1]) return false;
    return true;
}

// The release callback has no context argument, so its tallies live at namespace scope. They are
// atomic because several threads can be replacing or removing values at once.
std::atomic<uint32_t> releases{0};
std::atomic<uint32_t> torn_releases{0};

void count_release(void* data, uint32_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The expected key is not known here, so byte 0 is compared with itself and just the filler is
    // tested. Values of other sizes, such as the 8-byte payload, are counted but not inspected.
    if (size == kValueSize && !value_intact(data, size, bytes[0])) torn_releases++;
    releases++;
}

// Odd numbers get the upper-case prefix and even ones the lower-case, so both directions of
// folding are exercised. The number alone keeps the keys distinct once folded.
std::string stable_key(uint32_t i) {
    return (i % 2 ? "STABLE-" : "stable-") + std::to_string(i);
}
std::string volatile_key(uint32_t i) {
    return "volatile-" + std::to_string(i);
}

class HashTableThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(korb_datatypes_initialize(), 0u);
        // The counters outlive a test, so the exact totals checked at the end depend on this
        // reset.
        releases = 0;
        torn_releases = 0;
    }
    void TearDown() override { EXPECT_EQ(korb_datatypes_shutdown(), 0u); }
};

TEST_F(HashTableThreads, ReplacedValuesStayReadableUntilClear) {
    korb_hashtable* table = nullptr;
    ASSERT_EQ(korb_hashtable_create(&table, KORB_HASHTABLE_FLAG_THREADSAFE, count_release), 0u);
    uint32_t added = 0;
    // All stable keys exist before a thread starts. From then on they are replaced but not
    // removed, so a reader may treat a failed lookup as an error.
    for (uint32_t k = 0; k < kStableKeys; ++k) {
        std::string v = make_value(k, 0);
        ASSERT_EQ(korb_hashtable_value_add(table, stable_key(k).c_str(), v.data(), kValueSize, 1), 0u);
        added++;
    }

    std::atomic<bool> writer_done{false};
    std::atomic<uint32_t> bad_reads{0};
    std::atomic<uint32_t> bad_codes{0};
    // Pairs the table's own address with a private copy of the bytes seen there, so a later change
    // or reuse of that memory shows as a difference.
    struct held_value {
        const void* data;
        uint32_t key;
        std::string bytes;
    };
    std::mutex held_mutex;
    std::vector<held_value> held; // values found by readers, checked again after the run

    auto reader = [&](int seed) {
        std::mt19937 rng(seed);
        std::vector<held_value> mine;
        while (!writer_done.load()) {
            uint32_t k = rng() % kStableKeys;
            // Readers look keys up in the other case: the table folds.
            std::string key = stable_key(k);
            // Flipping bit 32 changes the case of a letter and leaves digits and the dash alone:
            // "stable-2" is looked up as "STABLE-2", and "STABLE-3" as "stable-3".
            for (char& c : key)
                c = static_cast<char>(c ^ ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? 32 : 0));
            void* data = nullptr;
            uint32_t size = 0;
            if (korb_hashtable_value_find(table, key.c_str(), 0, &data, &size) != 0) {
                bad_codes++;
                continue;
            }
            // This read happens after the lookup has returned, while the writer may be replacing
            // the same key. It is valid because a value that was handed out stays allocated until
            // clear.
            if (!value_intact(data, size, k)) bad_reads++;
            if (mine.size() < 64 && rng() % 8 == 0)
                mine.push_back({data, k, std::string(static_cast<const char*>(data), size)});
            // Re-read an older value: it may have been replaced since, but not released.
            if (!mine.empty()) {
                // The reference stays valid because nothing is appended to the vector while it is
                // in use.
                const held_value& old = mine[rng() % mine.size()];
                if (std::memcmp(old.data, old.bytes.data(), kValueSize) != 0) bad_reads++;
            }
            uint32_t count = 0;
            if (korb_hashtable_count(table, &count) != 0 || count < kStableKeys ||
                count > kStableKeys + kVolatileKeys * 2)
                bad_codes++;
            // The zero matters: for an absent key the call succeeds and leaves the output as it
            // was.
            uint32_t values = 0;
            if (korb_hashtable_value_count(table, volatile_key(rng() % kVolatileKeys).c_str(), &values) !=
                    0 ||
                values > 2)
                bad_codes++;
        }
        // Samples are merged once, after the loop, so the lock does not order the readers against
        // each other during the run.
        std::lock_guard<std::mutex> guard(held_mutex);
        held.insert(held.end(), mine.begin(), mine.end());
    };

    auto walker = [&] {
        while (!writer_done.load()) {
            // The table may change between two positions, so a walk can miss or repeat values.
            // Just the codes and sizes are checked, and no value bytes are read.
            for (uint32_t p = 0;; ++p) {
                uint32_t size = 0;
                uint32_t code = korb_hashtable_index_get(table, p, nullptr, nullptr, &size);
                if (code == KORB_HASHTABLE_END) break;
                if (code != 0 || (size != kValueSize && size != 8)) {
                    bad_codes++;
                    break;
                }
            }
        }
    };

    std::atomic<uint32_t> writer_added{0};
    auto writer = [&] {
        std::mt19937 rng(99);
        static const uint64_t volatile_payload = 0x1122334455667788u;
        // Generation 0 was used for the initial values, so the first replacement already has
        // different bytes.
        uint32_t generation = 1;
        for (int step = 0; step < kWriterSteps; ++step) {
            // Rolls 0 to 2 replace a stable key through add, 3 to 5 through update, 6 and 7 add a
            // volatile key, and 8 and 9 remove one.
            uint32_t roll = rng() % 10;
            if (roll < 6) {
                uint32_t k = rng() % kStableKeys;
                std::string v = make_value(k, generation++);
                uint32_t code = (roll < 3) ? korb_hashtable_value_add(table, stable_key(k).c_str(), v.data(),
                                                                      kValueSize, 1)
                                           : korb_hashtable_value_update(table, stable_key(k).c_str(), 0,
                                                                         v.data(), kValueSize, 1);
                if (code != 0) bad_codes++;
                // Add and update each give the table one new value, so each adds one to the
                // releases expected at the end.
                writer_added++;
            } else if (roll < 8) {
                uint32_t code = korb_hashtable_value_add(table, volatile_key(rng() % kVolatileKeys).c_str(),
                                                         &volatile_payload, 8, 1);
                if (code != 0) bad_codes++;
                writer_added++;
            } else {
                uint32_t code = korb_hashtable_value_remove(
                    table, volatile_key(rng() % kVolatileKeys).c_str(), 0, nullptr, nullptr);
                // Removing a volatile key that is absent at the moment is an ordinary outcome of
                // the random sequence.
                if (code != 0 && code != KORB_HASHTABLE_NOT_FOUND) bad_codes++;
            }
        }
        writer_done = true;
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i)
        threads.emplace_back(reader, i + 1);
    threads.emplace_back(walker);
    threads.emplace_back(writer);
    // The lambdas refer to locals of this test, and the plain reads below need all threads to be
    // finished.
    for (auto& t : threads)
        t.join();
    added += writer_added.load();

    EXPECT_EQ(bad_reads.load(), 0u);
    EXPECT_EQ(bad_codes.load(), 0u);
    EXPECT_GT(held.size(), 0u);
    // Guards against a run in which no handed-out value was ever replaced, which would leave
    // deferral untested.
    EXPECT_GT(table->deferred.count, 0u) << "some found values were replaced";
    for (const auto& h : held)
        EXPECT_EQ(std::memcmp(h.data, h.bytes.data(), kValueSize), 0) << "before clear";
    // Clear releases the live values as well as the deferred ones, which makes the exact total
    // checkable here. The held pointers must not be read after it.
    ASSERT_EQ(korb_hashtable_clear(table), 0u);
    EXPECT_EQ(releases.load(), added) << "every value reaches the callback exactly once";
    EXPECT_EQ(torn_releases.load(), 0u);
    EXPECT_EQ(table->deferred.count, 0u);
    EXPECT_EQ(korb_hashtable_delete(table), 0u);
}

TEST_F(HashTableThreads, ConcurrentWritersOnDistinctKeys) {
    // Each writer adds and removes its own keys in a multi-value table; the totals add up.
    korb_hashtable* table = nullptr;
    ASSERT_EQ(korb_hashtable_create(&table, KORB_HASHTABLE_FLAG_THREADSAFE | KORB_HASHTABLE_FLAG_MULTIVALUE,
                                    count_release),
              0u);
    constexpr int kWriters = 4, kKeysEach = 200;
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // The writer number is captured by value because the loop changes it while earlier threads
        // are running.
        threads.emplace_back([&, w] {
            for (int i = 0; i < kKeysEach; ++i) {
                std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
                for (int v = 0; v < 2; ++v)
                    if (korb_hashtable_value_add(table, key.c_str(), key.data(), 4, 1) != 0) failures++;
                // Odd keys lose their second value and keep the first, so removals on one thread
                // overlap additions on others.
                if (i % 2 && korb_hashtable_value_remove(table, key.c_str(), 1, nullptr, nullptr) != 0)
                    failures++;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0u);
    uint32_t count = 0;
    ASSERT_EQ(korb_hashtable_count(table, &count), 0u);
    // Each writer leaves 100 even keys with two values and 100 odd keys with one, 300 in all, so
    // four writers leave 1200.
    EXPECT_EQ(count, static_cast<uint32_t>(kWriters * kKeysEach * 3 / 2));
    uint32_t walked = 0;
    while (korb_hashtable_index_get(table, walked, nullptr, nullptr, nullptr) == 0)
        walked++;
    EXPECT_EQ(walked, count);
    EXPECT_EQ(korb_hashtable_delete(table), 0u);
    // The 400 removed values were released during the run and the other 1200 by delete, giving
    // 1600.
    EXPECT_EQ(releases.load(), static_cast<uint32_t>(kWriters * kKeysEach * 2));
}

} // namespace

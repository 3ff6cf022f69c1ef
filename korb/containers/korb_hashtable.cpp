/*
 * korb_hashtable.cpp - the chained hash table with insertion order.
 *
 * Entries hang in bucket chains (head insertion) and in one doubly linked insertion-order
 * list. Each entry stores its key's hash, so a chain walk compares strings only on equal
 * hashes. A new entry is one allocation: record, inline value record, inline list slot,
 * copied value bytes and key copy; further values are separate records in a list that
 * moves to its own storage the first time it grows. The bucket array is rebuilt (doubled)
 * when occupied buckets plus collisions since the last rebuild reach three quarters of it.
 *
 * Every mutating operation collects what it has to give back (a callback call, a record,
 * an unlinked entry) in a pending_release and runs it after the lock is dropped. In a
 * thread-safe table, a replaced value that a reader was handed goes to the deferred list
 * instead and lives until clear. Two details keep that sound: a value whose bytes live in
 * an entry that stays in the table is released inside the lock (another thread could
 * otherwise free the entry first), and an entry whose inline value is deferred is not
 * freed when its last value goes but left for clear to free with the deferred record.
 */
#include "containers/korb_hashtable.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>

#include "containers/korb_datatypes.h"
#include "core/korb_compiler.h"
#include "core/korb_log.h"
#include "core/korb_memory.h"

namespace {

constexpr const char* log_source = "korb_hashtable";

using entry_t = korb_hashtable_entry;
using value_t = korb_hashtable_value;
using list_t = korb_hashtable_value_list;

static_assert(offsetof(korb_hashtable, magic) == 0, "the magic leads the handle");
static_assert(offsetof(entry_t, hash) == 0 && offsetof(entry_t, key_length) < offsetof(entry_t, key) &&
                  offsetof(entry_t, values) < offsetof(entry_t, inline_slot) &&
                  offsetof(entry_t, inline_slot) < offsetof(entry_t, inline_value),
              "the entry record keeps its fields in order, the inline value last");
static_assert(sizeof(value_t::handed_out) == 1 && std::atomic_ref<uint8_t>::required_alignment == 1,
              "the handed-out flag is an atomic byte");

// ---- Keys ------------------------------------------------------------------------------------
//
// The key hash is korb_string_hash's (5381, then hash * 33 + byte, with a..z taken as A..Z
// unless the table is case-sensitive) and keys match as korb_string_equal's. Both run on
// every lookup, so they are done here eight bytes at a time: words are folded with one
// carry-free sum and hashed with the powers of 33 (the polynomial is the same, only
// evaluated in a different order), and the length comes out of the same pass. The length
// is kept in the entry, so a key compares only against keys of its own length, reading
// exactly its bytes.

static_assert(std::endian::native == std::endian::little, "words are read with their first byte lowest");

constexpr uint64_t byte_ones = 0x0101010101010101u;

// A word read through a pointer to bytes.
typedef uint64_t KORB_MAY_ALIAS korb_aliased_word;

// Folds a..z to A..Z in every byte of a word; no other byte changes.
inline uint64_t fold_word(uint64_t word) {
    uint64_t heptets = word & (0x7F * byte_ones);
    uint64_t above_z = heptets + (0x7F - 'z') * byte_ones;
    uint64_t from_a = heptets + (0x80 - 'a') * byte_ones;
    uint64_t lower = ~word & (from_a ^ above_z) & (0x80 * byte_ones);
    return word - (lower >> 2);
}

inline uint32_t fold_byte(uint32_t c) {
    return c - (static_cast<uint32_t>(c - 'a' < 26u) << 5);
}

inline uint64_t load_word(const unsigned char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline uint32_t load_half(const unsigned char* p) {
    uint32_t half;
    std::memcpy(&half, p, sizeof half);
    return half;
}

// Powers of 33 (mod 2^32): byte i of an n-byte group weighs 33^(n - 1 - i).
constexpr uint32_t pow33(uint32_t n) {
    return n == 0 ? 1u : 33u * pow33(n - 1);
}

// The eight bytes of a word, lowest first, as hash * 33 + byte steps from 0: pairs in
// 16-bit lanes, then quads in 32-bit lanes (no lane overflows), then the two quads.
inline uint32_t horner8(uint64_t word) {
    constexpr uint64_t even = 0x00FF00FF00FF00FFu, lanes = 0x0000FFFF0000FFFFu;
    uint64_t pairs = (word & even) * 33u + ((word >> 8) & even);
    uint64_t quads = (pairs & lanes) * pow33(2) + ((pairs >> 16) & lanes);
    return static_cast<uint32_t>(quads) * pow33(4) + static_cast<uint32_t>(quads >> 32);
}

struct key_info {
    uint32_t hash;
    uint32_t length;
};

template <bool CaseSensitive> inline uint64_t fold_if(uint64_t word) {
    return CaseSensitive ? word : fold_word(word);
}

// One whole aligned word, read without the sanitizers' checks (see hash_key_as).
KORB_UNCHECKED_READS inline uint64_t load_aligned_word(const unsigned char* p) {
    return *reinterpret_cast<const korb_aliased_word*>(p);
}

constexpr uint32_t pow33_table[9] = {pow33(0), pow33(1), pow33(2), pow33(3), pow33(4),
                                     pow33(5), pow33(6), pow33(7), pow33(8)};

// Hash and length in one pass over whole aligned words. The word that holds a byte of the
// key never reaches into another page, so reading the bytes beside the key within its
// first and last word (before its start, after its terminator) cannot fault; they are
// shifted out before they count, and the sanitizers are told not to watch these reads.
template <bool CaseSensitive> KORB_UNCHECKED_READS KORB_HOT_INLINE key_info hash_key_as(const char* key) {
    constexpr uint64_t highs = 0x80 * byte_ones;
    const uintptr_t address = reinterpret_cast<uintptr_t>(key);
    const uint32_t skip = static_cast<uint32_t>(address & 7u);
    const unsigned char* at = reinterpret_cast<const unsigned char*>(address - skip);
    uint64_t word = load_aligned_word(at) >> (8 * skip); // the key's first bytes, zeros shifted in above
    uint32_t valid = 8 - skip;
    uint32_t hash = 5381, length = 0;
    for (;;) {
        // The lowest zero byte is the terminator (or, in the first word, the first byte
        // shifted in); the bytes below it are the key's.
        uint64_t zeros = (word - byte_ones) & ~word & highs;
        uint32_t n = zeros ? static_cast<uint32_t>(std::countr_zero(zeros)) / 8 : 8;
        if (n) hash = hash * pow33_table[n] + horner8(fold_if<CaseSensitive>(word << (8 * (8 - n))));
        length += n;
        if (n < valid) return {hash, length};
        at += 8;
        word = load_aligned_word(at);
        valid = 8;
    }
}

inline bool case_sensitive(const korb_hashtable* table) {
    return (table->flags & KORB_HASHTABLE_FLAG_CASE_SENSITIVE) != 0;
}

inline key_info hash_key(const korb_hashtable* table, const char* key) {
    return case_sensitive(table) ? hash_key_as<true>(key) : hash_key_as<false>(key);
}

// Two words equal once a..z count as A..Z: they may differ only in the case bit (0x20) of
// bytes that are letters in either case. One letter test on one word instead of folding
// both.
inline bool words_equal_folded(uint64_t x, uint64_t y) {
    uint64_t diff = x ^ y;
    if (diff == 0) return true;
    if (diff & ~(0x20 * byte_ones)) return false;
    uint64_t lower = x | (0x20 * byte_ones); // letters as a..z
    uint64_t heptets = lower & (0x7F * byte_ones);
    uint64_t above_z = heptets + (0x7F - 'z') * byte_ones;
    uint64_t from_a = heptets + (0x80 - 'a') * byte_ones;
    uint64_t letters = ~lower & (from_a ^ above_z) & (0x80 * byte_ones);
    return (diff & ~(letters >> 2)) == 0;
}

template <bool CaseSensitive> KORB_HOT_INLINE bool words_equal(uint64_t x, uint64_t y) {
    return CaseSensitive ? x == y : words_equal_folded(x, y);
}

// Two keys of the same length: equal bytes, or equal after folding. The last word is read
// overlapping the one before so that no byte past either key is touched.
template <bool CaseSensitive> KORB_HOT_INLINE bool keys_equal(const char* a, const char* b, uint32_t length) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    if (length >= 8) {
        for (uint32_t i = 0; i + 8 < length; i += 8)
            if (!words_equal<CaseSensitive>(load_word(x + i), load_word(y + i))) return false;
        return words_equal<CaseSensitive>(load_word(x + length - 8), load_word(y + length - 8));
    }
    if (length >= 4)
        return words_equal<CaseSensitive>(load_half(x), load_half(y)) &&
               words_equal<CaseSensitive>(load_half(x + length - 4), load_half(y + length - 4));
    for (uint32_t i = 0; i < length; ++i)
        if (CaseSensitive ? x[i] != y[i] : fold_byte(x[i]) != fold_byte(y[i])) return false;
    return true;
}

inline void prefetch(const void* address) {
    KORB_PREFETCH(address);
}

// ---- Buckets and their filters ----------------------------------------------------------------
//
// The bucket block holds the bucket count chain heads followed by one 32-bit filter per
// bucket, made from 31-bit tags (the hash times an odd constant, whose upper bits tell
// apart keys whose low hash bits chose the same bucket). A bucket with one entry keeps
// that entry's tag exactly, marked by the top bit; a bucket with more keeps a 31-bit Bloom
// filter of their tags (one bit each, top bit clear); an empty bucket keeps 0. So most
// lookups of an absent key end at the filter without touching the chain, even in buckets
// that hold keys: the filters are half the heads' size and stay in cache when the heads
// and entries do not.

typedef uint32_t filter_t;

constexpr filter_t single_filter = 0x80000000u;

inline uint64_t bucket_block_size(uint64_t count) {
    return count * (sizeof(entry_t*) + sizeof(filter_t));
}

inline filter_t* bucket_filters(const korb_hashtable* table) {
    return reinterpret_cast<filter_t*>(table->buckets + table->bucket_count);
}

inline uint32_t filter_tag(uint32_t hash) {
    return (hash * 0x9E3779B1u) >> 1;
}

// The Bloom bit of a tag, one of bits 0 to 30.
inline uint32_t bloom_bit(uint32_t tag) {
    return 1u << ((uint64_t{tag} * 31u) >> 31);
}

// The filter of a bucket after an entry with this tag joins it.
inline filter_t filter_with(filter_t filter, uint32_t tag) {
    if (filter == 0) return static_cast<filter_t>(single_filter | tag);
    if (filter & single_filter)
        return static_cast<filter_t>(bloom_bit(filter & ~single_filter) | bloom_bit(tag));
    return static_cast<filter_t>(filter | bloom_bit(tag));
}

// Whether a key with this tag may be in the bucket: its single entry has the tag, or the
// Bloom filter (top bit clear) has its bit.
inline bool filter_admits(filter_t filter, uint32_t tag) {
    uint32_t bit = bloom_bit(tag);
    return filter == (single_filter | tag) || (filter & (single_filter | bit)) == bit;
}

// ---- Lent room ---------------------------------------------------------------------------------
//
// A table without a lock whose owner lent it room (the string map's block) keeps its first
// bucket array and one entry there instead of in blocks of their own. Only allocation and
// freeing look at the room; everything else sees ordinary storage.

constexpr uint64_t room_bucket_bytes = KORB_HASHTABLE_ROOM_SIZE(0);
static_assert(room_bucket_bytes ==
                  uint64_t{KORB_HASHTABLE_MIN_BUCKETS} * (sizeof(entry_t*) + sizeof(filter_t)),
              "the room holds the first bucket block");

inline bool room_usable(const korb_hashtable* table) {
    return table->room && !table->lock;
}

inline unsigned char* room_entry(const korb_hashtable* table) {
    return table->room + room_bucket_bytes;
}

// A zeroed bucket block of count buckets: the room's when it is free and the right size.
entry_t** bucket_block_alloc(korb_hashtable* table, uint64_t count) {
    uint64_t bytes = count * (sizeof(entry_t*) + sizeof(uint32_t));
    if (bytes > UINT32_MAX) return nullptr;
    if (room_usable(table) && bytes == room_bucket_bytes &&
        table->buckets != reinterpret_cast<entry_t**>(table->room)) {
        std::memset(table->room, 0, room_bucket_bytes);
        return reinterpret_cast<entry_t**>(table->room);
    }
    return static_cast<entry_t**>(korb_memory_alloc_zeroed(static_cast<uint32_t>(bytes)));
}

void bucket_block_free(const korb_hashtable* table, entry_t** block) {
    if (!block || block == reinterpret_cast<entry_t**>(table->room)) return;
    korb_memory_free(block);
}

// Storage for a new entry of bytes bytes: the room's when it is free and large enough.
void* entry_storage(korb_hashtable* table, uint64_t bytes) {
    if (room_usable(table) && !table->room_entry_taken && bytes <= table->room_entry_size) {
        table->room_entry_taken = 1;
        return room_entry(table);
    }
    if (bytes > UINT32_MAX) return nullptr;
    return korb_memory_alloc(static_cast<uint32_t>(bytes));
}

void entry_storage_free(korb_hashtable* table, entry_t* entry) {
    if (table->room && reinterpret_cast<unsigned char*>(entry) == room_entry(table))
        table->room_entry_taken = 0;
    else
        korb_memory_free(entry);
}

template <bool CaseSensitive>
KORB_HOT_INLINE entry_t* find_entry_as(const korb_hashtable* table, const char* key, key_info info) {
    uint32_t bucket = info.hash & (table->bucket_count - 1);
    if (!filter_admits(bucket_filters(table)[bucket], filter_tag(info.hash))) return nullptr;
    entry_t* entry = table->buckets[bucket];
    // An entry with its key spans two or three cache lines: ask for the later ones early.
    if (entry) {
        prefetch(reinterpret_cast<const char*>(entry) + 64);
        prefetch(reinterpret_cast<const char*>(entry + 1) + 12);
    }
    for (; entry; entry = entry->chain_next)
        if (entry->hash == info.hash && entry->key_length == info.length &&
            keys_equal<CaseSensitive>(entry->key, key, info.length))
            return entry;
    return nullptr;
}

// The entry of a key, or null; a table without values has no entries at all. The stored
// hash and length are compared before the key.
KORB_HOT_INLINE entry_t* find_entry(const korb_hashtable* table, const char* key, key_info info) {
    if (table->total == 0) return nullptr;
    return case_sensitive(table) ? find_entry_as<true>(table, key, info)
                                 : find_entry_as<false>(table, key, info);
}

// ---- Locking ---------------------------------------------------------------------------------

// Holds the table's lock (when it has one) until unlock() or the end of the scope.
class table_guard {
  public:
    explicit table_guard(const korb_hashtable* table) : lock_(table->lock) {}
    table_guard(const table_guard&) = delete;
    table_guard& operator=(const table_guard&) = delete;
    ~table_guard() { unlock(); }
    uint32_t shared() { return take(korb_thread_rwlock_read_lock); }
    uint32_t exclusive() { return take(korb_thread_rwlock_write_lock); }
    uint32_t unlock() {
        if (!held_) return 0;
        held_ = false;
        return korb_thread_rwlock_unlock(lock_);
    }

  private:
    uint32_t take(uint32_t (*lock_fn)(korb_thread_rwlock*)) {
        if (!lock_) return 0;
        uint32_t code = lock_fn(lock_);
        held_ = code == 0;
        return code;
    }
    korb_thread_rwlock* lock_;
    bool held_ = false;
};

inline bool is_threadsafe(const korb_hashtable* table) {
    return table->lock != nullptr;
}

inline void mark_handed_out(value_t* record) {
    std::atomic_ref<uint8_t> flag(record->handed_out);
    if (!flag.load(std::memory_order_relaxed)) flag.store(1, std::memory_order_relaxed);
}

inline bool was_handed_out(value_t* record) {
    return std::atomic_ref<uint8_t>(record->handed_out).load(std::memory_order_relaxed) != 0;
}

// ---- Value records and lists -----------------------------------------------------------------

// ---- The record pool ---------------------------------------------------------------------------
//
// A table without a lock keeps the records of its further by-reference values (a parent's
// children under one name, say) in blocks of many instead of one allocation each. A block
// holds its successor's address in a header, then records; a record not in use hangs in
// the free list through its data field. Blocks grow from first_record_block records,
// doubling up to largest_record_block, and are freed only with the table (a cleared table
// keeps them for its next values). Thread-safe tables free records outside their lock, so
// they keep records of their own.

constexpr uint8_t record_own = 1;
constexpr uint8_t record_pooled = 2;
constexpr uint32_t first_record_block = 8;
constexpr uint32_t largest_record_block = 512;
constexpr uint32_t record_block_header = 16; // the successor's address, padded for the records

inline bool pools_records(const korb_hashtable* table, const void* data, bool copy) {
    return !table->lock && !(copy && data);
}

// A pooled record, with a new block when the free list is empty; null without memory.
value_t* pool_take(korb_hashtable* table) {
    if (!table->free_records) {
        uint32_t count = table->record_block_count ? table->record_block_count : first_record_block;
        char* block = static_cast<char*>(korb_memory_alloc(record_block_header + count * sizeof(value_t)));
        if (!block) return nullptr;
        std::memcpy(block, &table->record_blocks, sizeof(void*));
        table->record_blocks = block;
        value_t* records = reinterpret_cast<value_t*>(block + record_block_header);
        for (uint32_t i = count; i-- > 0;) {
            records[i].data = table->free_records;
            table->free_records = &records[i];
        }
        table->record_block_count = count < largest_record_block ? count * 2 : count;
    }
    value_t* record = table->free_records;
    table->free_records = static_cast<value_t*>(record->data);
    return record;
}

// Frees every block of the pool (its records are no longer in use).
void pool_free(korb_hashtable* table) {
    void* block = table->record_blocks;
    while (block) {
        void* next = nullptr;
        std::memcpy(&next, block, sizeof(void*));
        korb_memory_free(block);
        block = next;
    }
    table->record_blocks = nullptr;
    table->free_records = nullptr;
    table->record_block_count = 0;
}

// ---- Value records and lists -----------------------------------------------------------------

// A value record of its own or from the pool; copied bytes follow the record directly.
value_t* record_create(korb_hashtable* table, const void* data, uint32_t size, bool copy) {
    if (pools_records(table, data, copy)) {
        value_t* record = pool_take(table);
        if (!record) return nullptr;
        record->data = const_cast<void*>(data);
        record->size = size;
        record->copied = copy ? 1 : 0;
        record->separate = record_pooled;
        record->handed_out = 0;
        return record;
    }
    uint64_t bytes = sizeof(value_t) + (copy && data ? uint64_t{size} : 0);
    if (bytes > UINT32_MAX) return nullptr;
    value_t* record = static_cast<value_t*>(korb_memory_alloc(static_cast<uint32_t>(bytes)));
    if (!record) return nullptr;
    record->size = size;
    record->copied = copy ? 1 : 0;
    record->separate = record_own;
    record->handed_out = 0;
    if (copy && data) {
        record->data = record + 1;
        std::memcpy(record->data, data, size);
    } else {
        record->data = const_cast<void*>(data);
    }
    return record;
}

// Appends to a list, doubling its capacity when full (0 grows to 1). The first growth
// away from an entry's inline slot allocates, later growth reallocates.
uint32_t list_append(list_t* list, value_t* record) {
    if (list->count == list->capacity) {
        uint64_t capacity = list->capacity ? uint64_t{list->capacity} * 2 : 1;
        uint64_t bytes = capacity * sizeof(value_t*);
        if (bytes > UINT32_MAX) return KORB_HASHTABLE_OUT_OF_MEMORY;
        value_t** items;
        if (list->separate) {
            items = static_cast<value_t**>(korb_memory_realloc(list->items, static_cast<uint32_t>(bytes)));
            if (!items) return KORB_HASHTABLE_OUT_OF_MEMORY;
        } else {
            items = static_cast<value_t**>(korb_memory_alloc(static_cast<uint32_t>(bytes)));
            if (!items) return KORB_HASHTABLE_OUT_OF_MEMORY;
            if (list->count) std::memcpy(items, list->items, list->count * sizeof(value_t*));
            list->separate = 1;
        }
        list->items = items;
        list->capacity = static_cast<uint32_t>(capacity);
    }
    list->items[list->count++] = record;
    return 0;
}

// Gives a record that is not an entry's first value back: to the pool or the allocator.
void record_free(korb_hashtable* table, value_t* record) {
    if (record->separate == record_pooled) {
        record->data = table->free_records;
        table->free_records = record;
    } else {
        korb_memory_free(record);
    }
}

void list_free_storage(list_t* list) {
    if (list->separate) korb_memory_free(list->items);
    *list = list_t{};
}

// ---- Entries ---------------------------------------------------------------------------------

// A new entry holding one value, in one allocation: the record, then the copied bytes and
// a zero byte, then the key copy. Not linked anywhere yet.
entry_t* entry_create(korb_hashtable* table, const char* key, key_info info, const void* data, uint32_t size,
                      bool copy) {
    bool copy_bytes = copy && data;
    bool copy_key = !(table->flags & KORB_HASHTABLE_FLAG_KEY_REFERENCE);
    uint64_t key_size = copy_key ? uint64_t{info.length} + 1 : 0;
    uint64_t bytes = sizeof(entry_t) + (copy_bytes ? uint64_t{size} + 1 : 0) + key_size;
    entry_t* entry = static_cast<entry_t*>(entry_storage(table, bytes));
    if (!entry) return nullptr;
    char* tail = reinterpret_cast<char*>(entry + 1);
    entry->hash = info.hash;
    entry->key_length = info.length;
    entry->chain_next = entry->chain_prev = nullptr;
    entry->order_next = entry->order_prev = nullptr;
    entry->inline_value.size = size;
    entry->inline_value.copied = copy ? 1 : 0;
    entry->inline_value.separate = 0;
    entry->inline_value.handed_out = 0;
    if (copy_bytes) {
        std::memcpy(tail, data, size);
        tail[size] = 0;
        entry->inline_value.data = tail;
        tail += size + 1;
    } else {
        entry->inline_value.data = const_cast<void*>(data);
    }
    if (copy_key) {
        std::memcpy(tail, key, key_size);
        entry->key = tail;
    } else {
        entry->key = key;
    }
    entry->inline_slot = &entry->inline_value;
    entry->values.items = &entry->inline_slot;
    entry->values.capacity = 1;
    entry->values.count = 1;
    entry->values.separate = 0;
    return entry;
}

// The index-th value record of an entry; the first value of an entry whose list is still
// the inline slot is read without going through the slot.
inline value_t* value_at(entry_t* entry, uint32_t index) {
    if (index == 0 && entry->values.items == &entry->inline_slot) return entry->inline_slot;
    return entry->values.items[index];
}

inline entry_t* entry_of_inline(value_t* record) {
    return reinterpret_cast<entry_t*>(reinterpret_cast<char*>(record) - offsetof(entry_t, inline_value));
}

// Frees an entry's storage without calling anything (its values are already dealt with).
void entry_free(korb_hashtable* table, entry_t* entry) {
    list_free_storage(&entry->values);
    entry_storage_free(table, entry);
}

// Gives back every value of a detached entry (callback for each value with data, separate
// records freed), then the entry. A null callback only frees.
void entry_release(korb_hashtable* table, entry_t* entry, korb_hashtable_release_fn release) {
    for (uint32_t i = 0; i < entry->values.count; ++i) {
        value_t* record = entry->values.items[i];
        if (release && record->data) release(record->data, record->size);
        if (record->separate) record_free(table, record);
    }
    entry_free(table, entry);
}

inline void reset_cursor(korb_hashtable* table) {
    table->cursor_entry = table->first;
    table->cursor_position = 0;
}

// Links an entry at the head of its chain and at the end of the insertion order.
void entry_link(korb_hashtable* table, entry_t* entry) {
    uint32_t index = entry->hash & (table->bucket_count - 1);
    entry_t** bucket = &table->buckets[index];
    if (!*bucket) table->occupied_count++;
    filter_t* filter = &bucket_filters(table)[index];
    *filter = filter_with(*filter, filter_tag(entry->hash));
    entry->chain_prev = nullptr;
    entry->chain_next = *bucket;
    if (*bucket) (*bucket)->chain_prev = entry;
    *bucket = entry;
    entry->order_next = nullptr;
    entry->order_prev = table->last;
    if (table->last)
        table->last->order_next = entry;
    else
        table->first = entry;
    table->last = entry;
    table->total += entry->values.count;
}

void entry_unlink(korb_hashtable* table, entry_t* entry) {
    uint32_t index = entry->hash & (table->bucket_count - 1);
    entry_t** bucket = &table->buckets[index];
    if (entry->chain_prev)
        entry->chain_prev->chain_next = entry->chain_next;
    else
        *bucket = entry->chain_next;
    if (entry->chain_next) entry->chain_next->chain_prev = entry->chain_prev;
    if (!*bucket) table->occupied_count--;
    filter_t filter = 0;
    for (const entry_t* rest = *bucket; rest; rest = rest->chain_next)
        filter = filter_with(filter, filter_tag(rest->hash));
    bucket_filters(table)[index] = filter;
    if (entry->order_prev)
        entry->order_prev->order_next = entry->order_next;
    else
        table->first = entry->order_next;
    if (entry->order_next)
        entry->order_next->order_prev = entry->order_prev;
    else
        table->last = entry->order_prev;
    entry->chain_next = entry->chain_prev = entry->order_next = entry->order_prev = nullptr;
}

// ---- Rebuild ---------------------------------------------------------------------------------

inline bool needs_rebuild(const korb_hashtable* table) {
    // floor(4x / 3) >= count exactly when 4x >= 3 count, without a division.
    uint64_t x = uint64_t{table->collision_count} + table->occupied_count;
    return 4 * x >= 3 * uint64_t{table->bucket_count};
}

// Replaces the bucket array by one of the smallest power of two (at least 16) above three
// quarters of x = collisions + occupied buckets, and links every entry again in insertion
// order. Nothing changes when that is the current size or memory runs out.
uint32_t rebuild(korb_hashtable* table) {
    uint64_t threshold = 4 * (uint64_t{table->collision_count} + table->occupied_count) / 3;
    uint64_t count = KORB_HASHTABLE_MIN_BUCKETS;
    while (count <= threshold)
        count <<= 1;
    if (count == table->bucket_count) return 0;
    entry_t** buckets = bucket_block_alloc(table, count);
    if (!buckets) return KORB_HASHTABLE_OUT_OF_MEMORY;
    bucket_block_free(table, table->buckets);
    table->buckets = buckets;
    table->bucket_count = static_cast<uint32_t>(count);
    table->occupied_count = 0;
    table->collision_count = 0;
    // Linking every entry again at the end of the insertion order, in that order, gives
    // back the same order list and the same total, so only the chains are rebuilt.
    filter_t* filters = bucket_filters(table);
    const uint32_t mask = table->bucket_count - 1;
    for (entry_t* entry = table->first; entry; entry = entry->order_next) {
        uint32_t index = entry->hash & mask;
        entry_t* head = buckets[index];
        if (head)
            head->chain_prev = entry;
        else
            table->occupied_count++;
        filters[index] = filter_with(filters[index], filter_tag(entry->hash));
        entry->chain_prev = nullptr;
        entry->chain_next = head;
        buckets[index] = entry;
    }
    reset_cursor(table);
    return 0;
}

// ---- Releasing after the lock ------------------------------------------------------------

// What an operation gives back once the table's lock is dropped, in this order: the
// callback for one value, a separate record, an unlinked entry.
struct pending_release {
    korb_hashtable* table;
    korb_hashtable_release_fn release = nullptr;
    void* data = nullptr;
    uint32_t size = 0;
    value_t* record = nullptr;
    entry_t* entry = nullptr;

    void run() {
        if (release && data) release(data, size);
        if (record) record_free(table, record);
        if (entry) entry_free(table, entry);
    }
};

// Stages the release of a record that has left its entry's value list. A record inside
// the entry is emptied so that it reads as released; its bytes, when copied into an entry
// that stays in a thread-safe table, are released right here under the lock.
void stage_release(korb_hashtable* table, value_t* record, bool entry_stays, pending_release* pending) {
    void* data = record->data;
    uint32_t size = record->size;
    if (record->separate) {
        pending->record = record;
    } else {
        record->data = nullptr;
        record->size = 0;
        if (record->copied && entry_stays && is_threadsafe(table)) {
            if (table->release && data) table->release(data, size);
            return;
        }
    }
    pending->release = table->release;
    pending->data = data;
    pending->size = size;
}

// Puts a new record in place of the index-th value. The old one is deferred when a reader
// of a thread-safe table may still hold it, else staged for release.
uint32_t replace_value(korb_hashtable* table, entry_t* entry, uint32_t index, value_t* record,
                       pending_release* pending) {
    value_t* old = entry->values.items[index];
    entry->values.items[index] = record;
    uint32_t code = 0;
    if (is_threadsafe(table) && !(table->flags & KORB_HASHTABLE_FLAG_RELEASE_AT_ONCE) && old->data &&
        was_handed_out(old)) {
        code = list_append(&table->deferred, old);
        if (code == 0) return 0;
    }
    stage_release(table, old, true, pending);
    return code;
}

// ---- Operations under the lock -------------------------------------------------------------

uint32_t add_locked(korb_hashtable* table, const char* key, key_info info, const void* data, uint32_t size,
                    bool copy, pending_release* pending) {
    entry_t* entry = find_entry(table, key, info);
    if (!entry) {
        entry_t* created = entry_create(table, key, info, data, size, copy);
        if (!created) return KORB_HASHTABLE_OUT_OF_MEMORY;
        bool collided = table->buckets && bucket_filters(table)[info.hash & (table->bucket_count - 1)];
        if (collided) table->collision_count++;
        if (needs_rebuild(table)) {
            uint32_t code = rebuild(table);
            if (code) {
                if (collided) table->collision_count--;
                entry_free(table, created);
                return code;
            }
        }
        entry_link(table, created);
        reset_cursor(table);
        return 0;
    }
    if (table->flags & KORB_HASHTABLE_FLAG_UNIQUE) return KORB_HASHTABLE_KEY_EXISTS;
    value_t* record = record_create(table, data, size, copy);
    if (!record) return KORB_HASHTABLE_OUT_OF_MEMORY;
    if (table->flags & KORB_HASHTABLE_FLAG_MULTIVALUE) {
        uint32_t code = list_append(&entry->values, record);
        if (code) {
            record_free(table, record);
            return code;
        }
        table->total++;
        reset_cursor(table);
        return 0;
    }
    return replace_value(table, entry, 0, record, pending);
}

uint32_t remove_locked(korb_hashtable* table, const char* key, key_info info, uint32_t index, void** out_data,
                       uint32_t* out_size, pending_release* pending) {
    entry_t* entry = find_entry(table, key, info);
    if (!entry || index >= entry->values.count) return KORB_HASHTABLE_NOT_FOUND;
    list_t* list = &entry->values;
    value_t* record = list->items[index];
    std::memmove(list->items + index, list->items + index + 1, (list->count - index - 1) * sizeof(value_t*));
    list->count--;
    table->total--;
    void* data = nullptr;
    uint32_t size = 0;
    if (!record->copied) {
        // A by-reference value passes to the caller; the callback must not see it.
        data = record->data;
        size = record->size;
        record->data = nullptr;
        record->size = 0;
    }
    if (out_data) *out_data = data;
    if (out_size) *out_size = size;
    bool last = list->count == 0;
    if (last) entry_unlink(table, entry);
    reset_cursor(table);
    stage_release(table, record, !last, pending);
    // An entry whose inline value still waits on the deferred list is freed by clear.
    if (last && !entry->inline_value.data) pending->entry = entry;
    return 0;
}

// Gives back every deferred record (inside the lock) and empties the list. A deferred
// inline record whose entry has already left the table takes that entry with it.
void release_deferred(korb_hashtable* table) {
    for (uint32_t i = 0; i < table->deferred.count; ++i) {
        value_t* record = table->deferred.items[i];
        if (table->release && record->data) table->release(record->data, record->size);
        if (record->separate) {
            record_free(table, record);
        } else {
            entry_t* entry = entry_of_inline(record);
            record->data = nullptr;
            record->size = 0;
            if (entry->values.count == 0) entry_free(table, entry);
        }
    }
    list_free_storage(&table->deferred);
}

// Frees the contents of a table that never reached a caller (a failed copy) without
// calling anything; the handle's own storage stays.
void table_discard_contents(korb_hashtable* table) {
    entry_t* entry = table->first;
    while (entry) {
        entry_t* next = entry->order_next;
        entry_release(table, entry, nullptr);
        entry = next;
    }
    pool_free(table);
    bucket_block_free(table, table->buckets);
    korb_thread_rwlock_destroy(table->lock);
    table->magic = 0;
}

// Sets up a zeroed handle as an empty table; the lock with THREADSAFE.
uint32_t table_init(korb_hashtable* table, uint32_t flags, korb_hashtable_release_fn release) {
    table->magic = KORB_HASHTABLE_MAGIC;
    table->flags = flags;
    table->release = release;
    if (flags & KORB_HASHTABLE_FLAG_THREADSAFE) return korb_thread_rwlock_create(&table->lock);
    return 0;
}

// Re-creates one source entry with all its values (same copied flags) in the copy and
// links it as a rebuild does.
uint32_t copy_entry(korb_hashtable* copy, const entry_t* source) {
    const value_t* first = source->values.items[0];
    key_info info{source->hash, source->key_length};
    entry_t* entry = entry_create(copy, source->key, info, first->data, first->size, first->copied != 0);
    if (!entry) return KORB_HASHTABLE_OUT_OF_MEMORY;
    for (uint32_t i = 1; i < source->values.count; ++i) {
        const value_t* value = source->values.items[i];
        value_t* record = record_create(copy, value->data, value->size, value->copied != 0);
        uint32_t code = record ? list_append(&entry->values, record) : KORB_HASHTABLE_OUT_OF_MEMORY;
        if (code) {
            if (record) record_free(copy, record);
            entry_release(copy, entry, nullptr);
            return code;
        }
    }
    entry_link(copy, entry);
    return 0;
}

// Fills a zeroed handle with a copy of the source; on failure the handle's contents are
// discarded (its storage stays with the caller).
uint32_t copy_locked_into(korb_hashtable* source, korb_hashtable* copy) {
    uint32_t code = table_init(copy, source->flags, source->release);
    if (code) return code;
    if (source->total > 0) {
        copy->buckets = bucket_block_alloc(copy, source->bucket_count);
        if (!copy->buckets) {
            table_discard_contents(copy);
            return KORB_HASHTABLE_OUT_OF_MEMORY;
        }
        copy->bucket_count = source->bucket_count;
        for (const entry_t* entry = source->first; entry; entry = entry->order_next) {
            code = copy_entry(copy, entry);
            if (code) {
                table_discard_contents(copy);
                return code;
            }
        }
        reset_cursor(copy);
    }
    return 0;
}

// The copy under the source's exclusive lock, into storage or into a new handle.
uint32_t copy_guarded(korb_hashtable* source, korb_hashtable* storage) {
    if (source->magic != KORB_HASHTABLE_MAGIC) return KORB_HASHTABLE_BAD_HANDLE;
    table_guard guard(source);
    uint32_t code = guard.exclusive();
    if (code) return code;
    code = copy_locked_into(source, storage);
    uint32_t unlock = guard.unlock();
    if (code == 0 && unlock != 0) {
        table_discard_contents(storage);
        code = unlock;
    }
    return code;
}

// Find with the table's lock held (or without one): 0 or the not-found status.
template <bool CaseSensitive>
KORB_HOT_INLINE uint32_t find_held_as(korb_hashtable* table, const char* key, key_info info, uint32_t index,
                                      void** out_data, uint32_t* out_size) {
    entry_t* entry = table->total ? find_entry_as<CaseSensitive>(table, key, info) : nullptr;
    if (!entry || index >= entry->values.count) return KORB_HASHTABLE_NOT_FOUND;
    value_t* record = value_at(entry, index);
    mark_handed_out(record);
    if (out_data) *out_data = record->data;
    if (out_size) *out_size = record->size;
    return 0;
}

// The find of a table without a lock: hashing, the filter, the chain walk and the value in
// one leaf function, which the entry point reaches by a tail call.
template <bool CaseSensitive>
KORB_NOINLINE uint32_t find_unlocked(korb_hashtable* table, const char* key, uint32_t index, void** out_data,
                                     uint32_t* out_size) {
    if (table->total == 0) return KORB_HASHTABLE_NOT_FOUND;
    return find_held_as<CaseSensitive>(table, key, hash_key_as<CaseSensitive>(key), index, out_data,
                                       out_size);
}

KORB_COLD uint32_t find_locked(korb_hashtable* table, const char* key, uint32_t index, void** out_data,
                               uint32_t* out_size) {
    key_info info = hash_key(table, key);
    table_guard guard(table);
    uint32_t code = guard.shared();
    if (code) return KORB_FAIL(code);
    code = case_sensitive(table) ? find_held_as<true>(table, key, info, index, out_data, out_size)
                                 : find_held_as<false>(table, key, info, index, out_data, out_size);
    uint32_t unlock = guard.unlock();
    return KORB_FAIL(unlock ? unlock : code);
}

// Positional get with the table's exclusive lock held (or without one). The walk starts
// at the cursor when the position is not before it; the cursor moves to the entry found
// (it only ever rests on an entry, so running off the end costs no rescan later).
KORB_HOT_INLINE uint32_t index_get_held(korb_hashtable* table, uint32_t position, const char** out_key,
                                        void** out_data, uint32_t* out_size) {
    entry_t* entry = table->cursor_entry;
    uint32_t base = table->cursor_position;
    if (!entry || position < base) {
        entry = table->first;
        base = 0;
        reset_cursor(table);
    }
    uint32_t offset = position - base;
    while (entry && entry->values.count <= offset) {
        offset -= entry->values.count;
        base += entry->values.count;
        entry = entry->order_next;
    }
    if (!entry) return KORB_HASHTABLE_END;
    table->cursor_entry = entry;
    table->cursor_position = base;
    value_t* record = value_at(entry, offset);
    // Only this caller holds the table, so the flag is stored without looking first.
    std::atomic_ref<uint8_t>(record->handed_out).store(1, std::memory_order_relaxed);
    if (out_key) *out_key = entry->key;
    if (out_data) *out_data = record->data;
    if (out_size) *out_size = record->size;
    return 0;
}

KORB_COLD uint32_t index_get_locked(korb_hashtable* table, uint32_t position, const char** out_key,
                                    void** out_data, uint32_t* out_size) {
    table_guard guard(table);
    uint32_t code = guard.exclusive();
    if (code) return KORB_FAIL(code);
    code = index_get_held(table, position, out_key, out_data, out_size);
    uint32_t unlock = guard.unlock();
    return KORB_FAIL(unlock ? unlock : code);
}

inline bool valid_value(const void* data, uint32_t size) {
    return (data == nullptr) == (size == 0);
}

// Runs a change of the table under the exclusive lock, then drops the lock and runs what
// the change staged for release. The lock's code, else the change's, else the unlock's.
template <class Change> uint32_t change_exclusive(korb_hashtable* table, Change change) {
    table_guard guard(table);
    uint32_t code = guard.exclusive();
    if (code) return code;
    pending_release pending{table};
    code = change(&pending);
    uint32_t unlock = guard.unlock();
    pending.run();
    return code ? code : unlock;
}

} // namespace

// ---- Public operations ---------------------------------------------------------------------

uint32_t korb_hashtable_create(korb_hashtable** out_table, uint32_t flags,
                               korb_hashtable_release_fn release) {
    if (!korb_datatypes_is_initialized()) return KORB_FAIL(KORB_HASHTABLE_NOT_INITIALIZED);
    if (!out_table) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    korb_block<korb_hashtable> table(korb_alloc_record<korb_hashtable>());
    if (!table) return KORB_FAIL(KORB_HASHTABLE_OUT_OF_MEMORY);
    if (uint32_t code = table_init(table.get(), flags, release)) return KORB_FAIL(code);
    *out_table = table.release();
    return 0;
}

uint32_t korb_hashtable_delete(korb_hashtable* table) {
    if (!table) return 0;
    uint32_t code = korb_hashtable_finish_in_place(table);
    if (code) return code;
    korb_memory_free(table);
    return 0;
}

uint32_t korb_hashtable_init_in_place(korb_hashtable* storage, uint32_t flags,
                                      korb_hashtable_release_fn release) {
    if (!korb_datatypes_is_initialized()) return KORB_FAIL(KORB_HASHTABLE_NOT_INITIALIZED);
    if (!storage) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    return KORB_FAIL(table_init(storage, flags, release));
}

uint32_t korb_hashtable_finish_in_place(korb_hashtable* table) {
    if (!table) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    if (table->magic != KORB_HASHTABLE_MAGIC) return KORB_FAIL(KORB_HASHTABLE_BAD_HANDLE);
    uint32_t code = korb_hashtable_clear(table);
    if (code) return KORB_FAIL(code);
    korb_thread_rwlock_destroy(table->lock);
    pool_free(table);
    bucket_block_free(table, table->buckets);
    table->magic = 0;
    return 0;
}

uint32_t korb_hashtable_copy_in_place(korb_hashtable* source, korb_hashtable* storage) {
    if (!source || !storage) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    return KORB_FAIL(copy_guarded(source, storage));
}

uint32_t korb_hashtable_clear(korb_hashtable* table) {
    if (!table) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    if (table->magic != KORB_HASHTABLE_MAGIC) return KORB_FAIL(KORB_HASHTABLE_BAD_HANDLE);
    table_guard guard(table);
    uint32_t code = guard.exclusive();
    if (code) return KORB_FAIL(code);
    release_deferred(table);
    entry_t* detached = table->first;
    if (table->buckets) std::memset(table->buckets, 0, bucket_block_size(table->bucket_count));
    table->first = table->last = nullptr;
    table->total = 0;
    table->occupied_count = 0;
    reset_cursor(table);
    korb_hashtable_release_fn release = table->release;
    code = guard.unlock();
    while (detached) {
        entry_t* next = detached->order_next;
        entry_release(table, detached, release);
        detached = next;
    }
    return KORB_FAIL(code);
}

uint32_t korb_hashtable_copy(korb_hashtable* source, korb_hashtable** out_copy) {
    if (!source || !out_copy) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    if (source->magic != KORB_HASHTABLE_MAGIC) return KORB_FAIL(KORB_HASHTABLE_BAD_HANDLE);
    korb_block<korb_hashtable> copy(korb_alloc_record<korb_hashtable>());
    if (!copy) return KORB_FAIL(KORB_HASHTABLE_OUT_OF_MEMORY);
    uint32_t code = copy_guarded(source, copy.get());
    if (code == 0) *out_copy = copy.release();
    return KORB_FAIL(code);
}

uint32_t korb_hashtable_count(korb_hashtable* table, uint32_t* out_count) {
    if (!table || !out_count) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    if (table->magic != KORB_HASHTABLE_MAGIC) return KORB_FAIL(KORB_HASHTABLE_BAD_HANDLE);
    table_guard guard(table);
    uint32_t code = guard.shared();
    if (code) return KORB_FAIL(code);
    *out_count = table->total;
    return KORB_FAIL(guard.unlock());
}

uint32_t korb_hashtable_value_add(korb_hashtable* table, const char* key, const void* data, uint32_t size,
                                  uint8_t copy) {
    if (!table) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    if (table->magic != KORB_HASHTABLE_MAGIC) return KORB_FAIL(KORB_HASHTABLE_BAD_HANDLE);
    if (!key || !valid_value(data, size)) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    key_info info = hash_key(table, key);
    return KORB_FAIL(change_exclusive(table, [&](pending_release* pending) {
        return add_locked(table, key, info, data, size, copy != 0, pending);
    }));
}

uint32_t korb_hashtable_value_find(korb_hashtable* table, const char* key, uint32_t index, void** out_data,
                                   uint32_t* out_size) {
    if (!table) return KORB_HASHTABLE_NOT_FOUND;
    if (table->magic != KORB_HASHTABLE_MAGIC) return KORB_FAIL(KORB_HASHTABLE_BAD_HANDLE);
    if (!key) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    if (table->lock) return find_locked(table, key, index, out_data, out_size);
    return case_sensitive(table) ? find_unlocked<true>(table, key, index, out_data, out_size)
                                 : find_unlocked<false>(table, key, index, out_data, out_size);
}

uint32_t korb_hashtable_value_update(korb_hashtable* table, const char* key, uint32_t index, const void* data,
                                     uint32_t size, uint8_t copy) {
    if (!table) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    if (table->magic != KORB_HASHTABLE_MAGIC) return KORB_FAIL(KORB_HASHTABLE_BAD_HANDLE);
    if (!key || !valid_value(data, size)) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    key_info info = hash_key(table, key);
    return KORB_FAIL(change_exclusive(table, [&](pending_release* pending) -> uint32_t {
        entry_t* entry = find_entry(table, key, info);
        if (!entry || index >= entry->values.count) return KORB_HASHTABLE_NOT_FOUND;
        value_t* record = record_create(table, data, size, copy != 0);
        if (!record) return KORB_HASHTABLE_OUT_OF_MEMORY;
        return replace_value(table, entry, index, record, pending);
    }));
}

uint32_t korb_hashtable_value_remove(korb_hashtable* table, const char* key, uint32_t index, void** out_data,
                                     uint32_t* out_size) {
    if (!table || !key) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    if (table->magic != KORB_HASHTABLE_MAGIC) return KORB_FAIL(KORB_HASHTABLE_BAD_HANDLE);
    key_info info = hash_key(table, key);
    return KORB_FAIL(change_exclusive(table, [&](pending_release* pending) {
        return remove_locked(table, key, info, index, out_data, out_size, pending);
    }));
}

uint32_t korb_hashtable_value_count(korb_hashtable* table, const char* key, uint32_t* out_count) {
    if (!table || !key || !out_count) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    if (table->magic != KORB_HASHTABLE_MAGIC) return KORB_FAIL(KORB_HASHTABLE_BAD_HANDLE);
    key_info info = hash_key(table, key);
    table_guard guard(table);
    uint32_t code = guard.shared();
    if (code) return KORB_FAIL(code);
    if (entry_t* entry = find_entry(table, key, info)) *out_count = entry->values.count;
    return KORB_FAIL(guard.unlock());
}

void korb_hashtable_values_in_place(const korb_hashtable* table, const char* key,
                                    korb_hashtable_value* const** out_items, uint32_t* out_count) {
    *out_items = nullptr;
    *out_count = 0;
    if (!table || !key) return;
    if (const entry_t* entry = find_entry(table, key, hash_key(table, key))) {
        *out_items = entry->values.items;
        *out_count = entry->values.count;
    }
}

uint32_t korb_hashtable_index_get_at(korb_hashtable* table, uint32_t position, const char** out_key,
                                     void** out_data, uint32_t* out_size) {
    if (!table) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    if (table->magic != KORB_HASHTABLE_MAGIC) return KORB_FAIL(KORB_HASHTABLE_BAD_HANDLE);
    if (!table->lock) return index_get_held(table, position, out_key, out_data, out_size);
    return index_get_locked(table, position, out_key, out_data, out_size);
}

uint32_t korb_hashtable_lend_room(korb_hashtable* table, void* room, uint32_t size) {
    if (!table || !room || size < room_bucket_bytes) return KORB_FAIL(KORB_HASHTABLE_INVALID_ARGUMENT);
    table->room = static_cast<unsigned char*>(room);
    table->room_entry_size = static_cast<uint32_t>(size - room_bucket_bytes);
    table->room_entry_taken = 0;
    return 0;
}

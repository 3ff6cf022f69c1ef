// hashtable_model.h - a plain model of the hash table and a driver that runs the same
// operation on a real table and on the model and reports any difference.
//
// The model keeps entries in insertion order with their values, the handed-out marks and
// the deferred list of thread-safe tables, and the bucket bookkeeping (bucket count,
// per-bucket use, collisions) so that rebuilds are checked too. The driver compares
// codes, outputs, the release callback's calls (in order), and on request the whole
// flat order and the bucket counters. It is shared by the randomized differential test
// and the fuzz target, so it reports mismatches as text instead of asserting.
#ifndef KESTRO_TESTS_HASHTABLE_MODEL_H
#define KESTRO_TESTS_HASHTABLE_MODEL_H

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "containers/korb_hashtable.h"

namespace ht_model {

// ---- Release recorder ----------------------------------------------------------------------

struct release_call {
    const void* data;
    uint32_t size;
    std::string bytes; // the value's bytes at the time of the call
};

// One list for the whole process, because the callback receives only data and size and has no
// table to tell apart. The driver empties it before each step, so what it holds belongs to the
// operation just run.
inline std::vector<release_call>& release_calls() {
    static std::vector<release_call> calls;
    return calls;
}

// This is the callback the driver passes to korb_hashtable_create. It copies the bytes during the
// call, so same_calls can compare them later without reading the released memory.
inline void record_release(void* data, uint32_t size) {
    release_calls().push_back({data, size, std::string(static_cast<const char*>(data), size)});
}

// ---- Keys and values ---------------------------------------------------------------------

// Keys that differ only in case, in bytes that look like case pairs but are not letters
// ('[' and '{', 0xC0 and 0xE0), the empty key, and enough plain keys to force rebuilds.
inline const std::vector<std::string>& key_pool() {
    // The pool is built once and never changed, so the c_str() pointers that key_of hands out stay
    // valid until the program ends. Tables that keep the caller's key pointer depend on that. It
    // holds 14 hand-picked keys, 48 "Key" ones and 16 "kEY" ones, 78 in all.
    static const std::vector<std::string> pool = [] {
        std::vector<std::string> keys = {"alpha", "ALPHA", "Alpha", "beta", "BETA", "[x", "{x",
                                         "\xC0z", "\xE0z", "",      "a",    "A",    "@",  "`"};
        for (int i = 0; i < 48; ++i) {
            keys.push_back("Key" + std::to_string(i));
            // For i = 3 the pool gets both "Key3" and "kEY3": two keys in a case-sensitive table,
            // but one key where case is folded.
            if (i % 3 == 0) keys.push_back("kEY" + std::to_string(i));
        }
        return keys;
    }();
    return pool;
}

// Buffers that by-reference values point into; each has distinct bytes.
constexpr uint32_t ref_buffer_count = 16;
constexpr uint32_t ref_buffer_size = 32;
inline char* ref_buffer(uint32_t i) {
    static char buffers[ref_buffer_count][ref_buffer_size] = {};
    // The static initializer makes the fill run once, on the first call. The first byte of buffer
    // b is b * 37 + 1 modulo 256 (1, 38, 75 and so on), which differs for all 16 buffers, so even
    // a one-byte value shows which buffer it came from.
    static bool filled = [] {
        for (uint32_t b = 0; b < ref_buffer_count; ++b)
            for (uint32_t k = 0; k < ref_buffer_size; ++k)
                buffers[b][k] = static_cast<char>(b * 37 + k * 11 + 1);
        return true;
    }();
    (void)filled;
    // The index wraps, so any seed is accepted; seeds 3 and 19 give the same buffer.
    return buffers[i % ref_buffer_count];
}

struct value_input {
    bool null = false;         // data null, size 0
    bool copy = false;         // copy the bytes into the table
    std::string bytes;         // the bytes (copied values, or the referenced buffer's prefix)
    const void* ref = nullptr; // by-reference pointer

    // Null takes precedence over copy. For a copied value the pointer leads into this object's own
    // bytes, so it holds only while the object lives and bytes is unchanged; a by-reference
    // pointer leads into the static buffers instead.
    const void* data() const { return null ? nullptr : copy ? static_cast<const void*>(bytes.data()) : ref; }
    uint32_t size() const { return null ? 0 : static_cast<uint32_t>(bytes.size()); }
};

// Builds a value from plain numbers, and the same arguments give the same value. A null value
// ignores size and seed and keeps empty bytes and a null pointer.
inline value_input make_value(bool null, bool copy, uint32_t size, uint32_t seed) {
    value_input v;
    v.null = null;
    v.copy = copy;
    if (null) return v;
    // A size of 0 becomes 1, so a non-null value has at least one byte and size 0 is left to null
    // values.
    if (size == 0) size = 1;
    if (copy) {
        for (uint32_t i = 0; i < size; ++i)
            v.bytes.push_back(static_cast<char>(seed * 131 + i * 7));
    } else {
        // By-reference sizes are capped at the 32 bytes a buffer holds; copied values have no cap
        // here.
        if (size > ref_buffer_size) size = ref_buffer_size;
        v.ref = ref_buffer(seed);
        // The model gets its own copy of the prefix to compare with, while the table is given the
        // pointer itself.
        v.bytes.assign(ref_buffer(seed), size);
    }
    return v;
}

// ---- Operations ----------------------------------------------------------------------------

enum class op_kind { add, find, update, remove, count, value_count, index_get, clear, copy, check };

struct operation {
    op_kind kind;
    uint32_t key = 0;   // into key_pool()
    uint32_t index = 0; // value index or flat position
    value_input value;
};

inline std::string describe(const operation& op) {
    // Indexed by the numeric value of op_kind, so the order must match the enum. A new kind needs
    // its name at the same position.
    static const char* names[] = {"add",         "find",      "update", "remove", "count",
                                  "value_count", "index_get", "clear",  "copy",   "check"};
    std::ostringstream out;
    out << names[static_cast<int>(op.kind)] << "(key \"" << key_pool()[op.key % key_pool().size()]
        << "\", index " << op.index;
    if (op.kind == op_kind::add || op.kind == op_kind::update)
        out << ", "
            << (op.value.null   ? "null"
                : op.value.copy ? "copied"
                                : "by reference")
            << " size " << op.value.size();
    out << ")";
    return out.str();
}

// ---- The model -----------------------------------------------------------------------------

inline uint32_t fold(uint32_t c) {
    // Only ASCII a to z change, by the 32 that separates them from A to Z. '{' and '[' are also 32
    // apart, as are 0xE0 and 0xC0, yet they stay different.
    return c >= 'a' && c <= 'z' ? c - 32 : c;
}

struct model_value {
    bool null;
    bool copied;
    const void* ref;
    std::string bytes;
    // Set by the driver once find or index_get has returned this value. In a deferring table it
    // decides whether a replaced value is released at once or held back.
    bool handed_out = false;
};

struct model_entry {
    const char* key_pointer; // with KEY_REFERENCE the caller's pointer of the first add, else null
    std::string key;         // the spelling of the first add
    uint32_t hash;
    std::vector<model_value> values;
};

// Entries sit in a plain vector in order of first add, and lookups scan it. The buckets exist only
// as counts, so they affect the expected counters but never which entry is found. Each entry keeps
// at least one value, since remove drops an entry along with its last one.
class model {
  public:
    explicit model(uint32_t flags) : flags_(flags) {}

    uint32_t hash(const std::string& key) const {
        uint32_t h = 5381;
        // The unsigned char type makes bytes from 0x80 up add 128 to 255 instead of a negative
        // number. The sum wraps at 32 bits. For "a" it is 5381 * 33 + 97 = 177670 when case
        // counts, and 177638 when folded to 'A'.
        for (unsigned char c : key)
            h = h * 33u + (case_sensitive() ? c : fold(c));
        return h;
    }
    bool keys_equal(const std::string& a, const std::string& b) const {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            unsigned char x = a[i], y = b[i];
            if (case_sensitive() ? x != y : fold(x) != fold(y)) return false;
        }
        return true;
    }
    int find(const std::string& key) const {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (keys_equal(entries_[i].key, key)) return static_cast<int>(i);
        return -1;
    }
    uint32_t total() const {
        uint32_t n = 0;
        for (const auto& e : entries_)
            n += static_cast<uint32_t>(e.values.size());
        return n;
    }
    bool case_sensitive() const { return flags_ & KORB_HASHTABLE_FLAG_CASE_SENSITIVE; }
    // True when replaced values that a caller may still be reading are held until clear or delete:
    // the table is thread-safe and not set to release at once.
    bool defers() const {
        return (flags_ & KORB_HASHTABLE_FLAG_THREADSAFE) && !(flags_ & KORB_HASHTABLE_FLAG_RELEASE_AT_ONCE);
    }

    static model_value value_of(const value_input& v) {
        return {v.null, v.copy, v.copy ? nullptr : v.ref, v.bytes};
    }

    // Each operation returns the expected code and appends the expected callback calls.
    uint32_t add(const char* key, const value_input& v, std::vector<model_value>* released) {
        int i = find(key);
        if (i < 0) {
            const char* pointer = (flags_ & KORB_HASHTABLE_FLAG_KEY_REFERENCE) ? key : nullptr;
            model_entry e{pointer, key, hash(key), {value_of(v)}};
            // This must come before the push_back. A rebuild in link_new recounts the entries
            // already stored and then adds the new one separately, so an entry pushed first would
            // be counted twice.
            link_new(e.hash);
            entries_.push_back(e);
            return 0;
        }
        // Tested before the multi-value flag, so with both set a second add of a key is refused.
        // The stored value stays and nothing is released.
        if (flags_ & KORB_HASHTABLE_FLAG_UNIQUE) return KORB_HASHTABLE_KEY_EXISTS;
        if (flags_ & KORB_HASHTABLE_FLAG_MULTIVALUE) {
            entries_[i].values.push_back(value_of(v));
            return 0;
        }
        // The entry keeps its position and first spelling: adding "ALPHA" after "alpha" in a
        // case-folding table changes the value, and the key still reads "alpha".
        replace(entries_[i].values[0], v, released);
        return 0;
    }
    uint32_t update(const char* key, uint32_t index, const value_input& v,
                    std::vector<model_value>* released) {
        int i = find(key);
        if (i < 0 || index >= entries_[i].values.size()) return KORB_HASHTABLE_NOT_FOUND;
        replace(entries_[i].values[index], v, released);
        return 0;
    }
    // Hands the value back instead of putting it on a released or deferred list; the driver works
    // out from it which outputs and callback call to expect. Later values of the same key move
    // down one index.
    uint32_t remove(const char* key, uint32_t index, model_value* removed) {
        int i = find(key);
        if (i < 0 || index >= entries_[i].values.size()) return KORB_HASHTABLE_NOT_FOUND;
        auto& values = entries_[i].values;
        *removed = values[index];
        values.erase(values.begin() + index);
        if (values.empty()) {
            uint32_t bucket = entries_[i].hash & (bucket_count_ - 1);
            // Emptied buckets are erased from the map, because its size serves as the occupied
            // count. The collision counter is not lowered here; it returns to 0 at the next
            // rebuild.
            if (--use_[bucket] == 0) use_.erase(bucket);
            entries_.erase(entries_.begin() + i);
        }
        return 0;
    }
    // The pointer leads into the entry's vector so that the driver can mark the value as handed
    // out. An add, update, remove or clear may invalidate it.
    model_value* value_at(const char* key, uint32_t index) {
        int i = find(key);
        if (i < 0 || index >= entries_[i].values.size()) return nullptr;
        return &entries_[i].values[index];
    }
    // The entry and value at a flat position, or false.
    bool at(uint32_t position, model_entry** entry, model_value** value) {
        // Steps over whole entries, lowering position by their value counts. With entries of 2, 1
        // and 3 values, position 4 becomes 2, then 1, and lands on the third entry's second value;
        // position 6 runs past the end and gives false.
        for (auto& e : entries_) {
            if (position < e.values.size()) {
                *entry = &e;
                *value = &e.values[position];
                return true;
            }
            position -= static_cast<uint32_t>(e.values.size());
        }
        return false;
    }
    // Everything clear (or delete) gives back, in order: deferred values, then all values.
    std::vector<model_value> clear() {
        std::vector<model_value> released = deferred_;
        for (const auto& e : entries_)
            released.insert(released.end(), e.values.begin(), e.values.end());
        deferred_.clear();
        entries_.clear();
        // The bucket count and the collision counter keep their values across a clear, so later
        // adds start from them and not from a fresh table's zeros.
        use_.clear();
        return released;
    }
    // The model of a copy: same entries, fresh marks, relinked buckets.
    model copy() const {
        // The new model starts with no deferred values and a collision count of 0, and neither is
        // carried over. Values still deferred belong to the original and are released with it.
        model m(flags_);
        m.entries_ = entries_;
        for (auto& e : m.entries_) {
            if (!(flags_ & KORB_HASHTABLE_FLAG_KEY_REFERENCE)) e.key_pointer = nullptr;
            for (auto& v : e.values)
                v.handed_out = false;
        }
        // An empty table copies to one with no buckets. The mask below would then be computed from
        // 0, but there are no entries, so the loop does not run.
        m.bucket_count_ = total() > 0 ? bucket_count_ : 0;
        for (const auto& e : m.entries_)
            m.use_[e.hash & (m.bucket_count_ - 1)]++;
        return m;
    }

    const std::vector<model_entry>& entries() const { return entries_; }
    uint32_t bucket_count() const { return bucket_count_; }
    uint32_t occupied() const { return static_cast<uint32_t>(use_.size()); }
    uint32_t collisions() const { return collisions_; }
    uint32_t flags() const { return flags_; }

  private:
    // Puts the new value in the slot and sends the old one to one of two lists. A non-null value
    // that was handed out by a deferring table waits in deferred_ until clear; anything else
    // counts as released by this operation.
    void replace(model_value& slot, const value_input& v, std::vector<model_value>* released) {
        model_value old = slot;
        slot = value_of(v);
        if (defers() && old.handed_out && !old.null)
            deferred_.push_back(old);
        else
            released->push_back(old);
    }
    // Updates the bucket counters for a key about to be added. The collision is counted against
    // the old bucket count, before the load test, so it can itself trigger the rebuild.
    void link_new(uint32_t h) {
        bool collided = bucket_count_ && use_.count(h & (bucket_count_ - 1));
        if (collided) collisions_++;
        uint64_t x = uint64_t{collisions_} + use_.size();
        // The load is occupied buckets plus collisions, times 4/3 in integer division. The first
        // add has 0 >= 0 and creates 16 buckets. With 16, a load of 11 gives 14 and stays, while
        // 12 gives 16 and rebuilds.
        if (4 * x / 3 >= bucket_count_) {
            uint64_t n = 16;
            // Picks the first power of two above the scaled load: for 16 it passes over 16 and
            // stops at 32. The h & (bucket_count_ - 1) masks need a power of two.
            while (n <= 4 * x / 3)
                n <<= 1;
            if (n != bucket_count_) {
                bucket_count_ = static_cast<uint32_t>(n);
                use_.clear();
                // The bucket of each earlier entry depends on the mask, so all are counted again
                // under the new one. The collisions met during this recount are not added; the
                // counter restarts at 0.
                for (const auto& e : entries_)
                    use_[e.hash & (bucket_count_ - 1)]++;
                collisions_ = 0;
            }
        }
        use_[h & (bucket_count_ - 1)]++;
    }

    uint32_t flags_;
    std::vector<model_entry> entries_;
    std::vector<model_value> deferred_;
    uint32_t bucket_count_ = 0;
    uint32_t collisions_ = 0;
    std::map<uint32_t, uint32_t> use_; // bucket -> entries in it
};

// ---- The driver ------------------------------------------------------------------------------

inline std::string hex(uint32_t code) {
    std::ostringstream out;
    out << "0x" << std::hex << std::uppercase << code;
    return out.str();
}

// Owns one real table and its model and applies each operation to both. Call setup_error first,
// then step as often as needed, then finish; no step may follow finish, which deletes the table.
// Steps of two instances must not overlap, because they share the release recorder.
class differential {
  public:
    explicit differential(uint32_t flags) : model_(flags) {
        release_calls().clear();
        uint32_t code = korb_hashtable_create(&table_, flags, record_release);
        if (code) error_ = "create failed with " + hex(code);
    }
    ~differential() {
        // After finish the pointer is null and there is nothing left to delete. Otherwise the
        // delete may call the recorder, so the list is cleared afterwards.
        if (table_) korb_hashtable_delete(table_);
        release_calls().clear();
    }
    // A copied driver would hold the same raw table pointer and delete it a second time.
    differential(const differential&) = delete;
    differential& operator=(const differential&) = delete;

    const std::string& setup_error() const { return error_; }
    korb_hashtable* table() const { return table_; }
    const model& expected() const { return model_; }

    // Runs one operation on both sides; returns "" or what differed.
    std::string step(const operation& op) {
        release_calls().clear();
        std::string problem = run(op);
        // A copy step has already compared its release calls inside run. The recorder still holds
        // the calls from deleting the original while expected_calls_ is empty, so checking here
        // would report a false difference.
        if (problem.empty() && op.kind != op_kind::copy) problem = same_calls(expected_calls_);
        expected_calls_.clear();
        return problem.empty() ? problem : describe(op) + ": " + problem;
    }

    // Deletes the table and checks that every value (deferred ones first) reaches the callback.
    std::string finish() {
        release_calls().clear();
        std::vector<model_value> expected = model_.clear();
        uint32_t code = korb_hashtable_delete(table_);
        // Cleared before any return, so the destructor does not delete the table again even when
        // an error is reported.
        table_ = nullptr;
        if (code) return "delete returned " + hex(code);
        std::string problem = same_calls(expected);
        return problem.empty() ? problem : "delete: " + problem;
    }

  private:
    // Wraps the index, so any number a test or fuzzer supplies names a key; describe wraps it the
    // same way.
    const char* key_of(const operation& op) const { return key_pool()[op.key % key_pool().size()].c_str(); }

    std::string run(const operation& op) {
        const char* key = key_of(op);
        std::ostringstream why;
        switch (op.kind) {
        case op_kind::add: {
            uint32_t got =
                korb_hashtable_value_add(table_, key, op.value.data(), op.value.size(), op.value.copy);
            uint32_t want = model_.add(key, op.value, &expected_calls_);
            if (got != want) why << "code " << hex(got) << ", expected " << hex(want);
            break;
        }
        case op_kind::update: {
            uint32_t got = korb_hashtable_value_update(table_, key, op.index, op.value.data(),
                                                       op.value.size(), op.value.copy);
            uint32_t want = model_.update(key, op.index, op.value, &expected_calls_);
            if (got != want) why << "code " << hex(got) << ", expected " << hex(want);
            break;
        }
        case op_kind::find: {
            // The outputs start at values that a correct answer for a null value must overwrite:
            // if the table leaves 1 and 77 in place, same_value reports them.
            void* data = reinterpret_cast<void*>(1);
            uint32_t size = 77;
            uint32_t got = korb_hashtable_value_find(table_, key, op.index, &data, &size);
            model_value* v = model_.value_at(key, op.index);
            uint32_t want = v ? 0 : KORB_HASHTABLE_NOT_FOUND;
            if (got != want) {
                why << "code " << hex(got) << ", expected " << hex(want);
            } else if (v) {
                why << same_value(*v, data, size);
                // Marked only after a matching successful read. A later add or update that
                // replaces this value then expects it to be deferred in a deferring table.
                v->handed_out = true;
            }
            break;
        }
        case op_kind::remove: {
            void* data = reinterpret_cast<void*>(1);
            uint32_t size = 77;
            uint32_t got = korb_hashtable_value_remove(table_, key, op.index, &data, &size);
            model_value removed{};
            uint32_t want = model_.remove(key, op.index, &removed);
            if (got != want) {
                why << "code " << hex(got) << ", expected " << hex(want);
            } else if (want == 0) {
                // What remove returns depends on the value. A by-reference one comes back through
                // the outputs with no callback; a copied one gives null and 0 and one release
                // call; a null one gives null and 0 and no call.
                const void* want_data = removed.copied || removed.null ? nullptr : removed.ref;
                uint32_t want_size =
                    removed.copied || removed.null ? 0 : static_cast<uint32_t>(removed.bytes.size());
                if (data != want_data || size != want_size) why << "outputs " << data << "/" << size;
                if (removed.copied && !removed.null) expected_calls_.push_back(removed);
            } else if (data != reinterpret_cast<void*>(1) || size != 77) {
                why << "outputs written on not-found";
            }
            break;
        }
        case op_kind::count: {
            uint32_t count = 0;
            uint32_t got = korb_hashtable_count(table_, &count);
            if (got != 0 || count != model_.total()) why << "count " << count << " code " << hex(got);
            break;
        }
        case op_kind::value_count: {
            // For an absent key the expected code is still 0 and count must stay untouched, which
            // 12345 makes visible.
            uint32_t count = 12345;
            uint32_t got = korb_hashtable_value_count(table_, key, &count);
            int i = model_.find(key);
            uint32_t want = i < 0 ? 12345u : static_cast<uint32_t>(model_.entries()[i].values.size());
            if (got != 0 || count != want)
                why << "value count " << count << " (want " << want << ") code " << hex(got);
            break;
        }
        case op_kind::index_get:
            why << index_get(op.index);
            break;
        case op_kind::clear: {
            expected_calls_ = model_.clear();
            uint32_t got = korb_hashtable_clear(table_);
            if (got != 0) why << "code " << hex(got);
            break;
        }
        case op_kind::copy: {
            korb_hashtable* copy = nullptr;
            uint32_t got = korb_hashtable_copy(table_, &copy);
            if (got != 0) {
                why << "code " << hex(got);
                break;
            }
            if (copy->flags != table_->flags || copy->release != table_->release)
                why << "flags or callback differ";
            if (model_.total() == 0 && copy->buckets) why << "a copy of an empty table has a bucket array";
            // The model is copied before model_.clear() empties it. From here on the copied table
            // replaces the original, so the following steps also test that a copy can be used and
            // changed.
            model copied = model_.copy();
            // The original goes; its values (deferred ones first) reach the callback.
            std::vector<model_value> expected = model_.clear();
            release_calls().clear();
            korb_hashtable_delete(table_);
            why << same_calls(expected);
            table_ = copy;
            model_ = copied;
            // Runs after the original has been deleted, so contents that depended on the
            // original's storage can show up as differences.
            why << check_all();
            break;
        }
        case op_kind::check:
            why << check_all();
            break;
        }
        return why.str();
    }

    // Compares one flat position on both sides. As with find, a successful read marks the value as
    // handed out, so even a plain check changes what later replacements are expected to release.
    std::string index_get(uint32_t position) {
        std::ostringstream why;
        const char* key = reinterpret_cast<const char*>(1);
        void* data = reinterpret_cast<void*>(1);
        uint32_t size = 77;
        uint32_t got = korb_hashtable_index_get(table_, position, &key, &data, &size);
        model_entry* entry = nullptr;
        model_value* value = nullptr;
        bool present = model_.at(position, &entry, &value);
        uint32_t want = present ? 0 : KORB_HASHTABLE_END;
        if (got != want) {
            why << "position " << position << ": code " << hex(got) << ", expected " << hex(want);
        } else if (present) {
            if (std::string(key) != entry->key) why << "position " << position << ": key \"" << key << "\"";
            // Set only for tables that keep the caller's key pointer; there the address must be
            // the one given at the first add, not merely equal text.
            if (entry->key_pointer && key != entry->key_pointer)
                why << "position " << position << ": key pointer";
            why << same_value(*value, data, size);
            value->handed_out = true;
        }
        return why.str();
    }

    static std::string same_value(const model_value& v, const void* data, uint32_t size) {
        std::ostringstream why;
        if (v.null) {
            // A null value must come back as a null pointer and size 0 together.
            if (data || size) why << "a null value came back as " << data << "/" << size;
        } else if (size != v.bytes.size() || !data || std::memcmp(data, v.bytes.data(), size) != 0) {
            // The size is compared first, so memcmp reads no more bytes than the expected value
            // has.
            why << "value bytes or size differ (size " << size << ", expected " << v.bytes.size() << ")";
        } else if (!v.copied && data != v.ref) {
            why << "a by-reference value came back at another address";
        }
        return why.str();
    }

    std::string same_calls(const std::vector<model_value>& expected) {
        std::vector<model_value> want;
        // Null values have no data to release, so the model may list them but no callback is
        // expected for them.
        for (const auto& v : expected)
            if (!v.null) want.push_back(v);
        const auto& got = release_calls();
        std::ostringstream why;
        if (got.size() != want.size()) {
            why << got.size() << " release call(s), expected " << want.size();
            return why.str();
        }
        for (size_t i = 0; i < got.size(); ++i) {
            // Calls are matched in order by size and bytes. The address is compared only for
            // by-reference values; a copied value lives at an address of the table's choosing that
            // the model cannot know.
            if (got[i].size != want[i].bytes.size() || got[i].bytes != want[i].bytes ||
                (!want[i].copied && got[i].data != want[i].ref))
                why << "release call " << i << " differs; ";
        }
        return why.str();
    }

    // The whole flat order (through a walk from 0), the counts and the bucket counters.
    std::string check_all() {
        std::ostringstream why;
        uint32_t count = 0;
        korb_hashtable_count(table_, &count);
        if (count != model_.total()) why << "count " << count << ", expected " << model_.total() << "; ";
        // The walk includes the position just past the last value, where the table must answer
        // with its end code. It stops at the first difference, since one misplaced entry would
        // make the following positions differ too.
        for (uint32_t p = 0; p <= model_.total(); ++p) {
            std::string problem = index_get(p);
            if (!problem.empty()) {
                why << problem << "; ";
                break;
            }
        }
        // Reads the counters directly from the table's struct, so a rebuild at the wrong moment is
        // noticed even when lookups and order are still right.
        if (table_->bucket_count != model_.bucket_count() || table_->occupied_count != model_.occupied() ||
            table_->collision_count != model_.collisions())
            why << "buckets " << table_->bucket_count << "/" << table_->occupied_count << "/"
                << table_->collision_count << ", expected " << model_.bucket_count() << "/"
                << model_.occupied() << "/" << model_.collisions();
        return why.str();
    }

    model model_;
    korb_hashtable* table_ = nullptr;
    std::string error_;
    std::vector<model_value> expected_calls_;
};

} // namespace ht_model

#endif // KESTRO_TESTS_HASHTABLE_MODEL_H

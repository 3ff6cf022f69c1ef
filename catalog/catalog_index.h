/*
 * catalog_index.h - the in-memory inverted index of one id source, and its matcher.
 *
 * Every reference frame gets a position: the references of the index are laid out one
 * after another (with a gap) on one 32-bit frame line. For each of a few bit masks the
 * index maps the masked value of every frame to the positions that hold it, in a table of
 * buckets over one postings array, built in one pass at open and rebuilt when enough
 * changes have piled up; references added since the last build sit in a small table of
 * their own, and removed ones are skipped until the next build.
 *
 * A lookup gathers the positions that share a key with each excerpt frame (and whose
 * check bits, the frame's other bits, nearly agree), votes on the alignment (position minus
 * excerpt frame), and verifies the best-voted alignments by the bit error rate over the
 * overlap, trying the neighbouring alignments too. A compare aligns
 * the excerpt at every offset of one named reference.
 *
 * Not thread-safe for changes: the catalog holds a shared lock over lookups and compares and
 * an exclusive one over changes. Lookups may run concurrently (scratch space is per thread).
 */
#ifndef KESTRO_CATALOG_INDEX_H
#define KESTRO_CATALOG_INDEX_H

#include "catalog_decision.h"
#include "catalog_store.h"

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestro::catalog {

// Allocator of the index's large arrays: blocks of 2 MB and more are aligned to and backed
// by huge pages where the system offers them, so that a lookup's reads across hundreds of
// megabytes of postings miss the address translation cache far less often.
template <class T> struct LargeArrayAllocator {
    using value_type = T;
    LargeArrayAllocator() = default;
    template <class U> LargeArrayAllocator(const LargeArrayAllocator<U>&) {}
    T* allocate(size_t n);
    void deallocate(T* p, size_t n);
    bool operator==(const LargeArrayAllocator&) const { return true; }
};
template <class T> using LargeArray = std::vector<T, LargeArrayAllocator<T>>;

void* large_array_allocate(size_t bytes);
void large_array_free(void* p, size_t bytes);
template <class T> T* LargeArrayAllocator<T>::allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(large_array_allocate(n * sizeof(T)));
}
template <class T> void LargeArrayAllocator<T>::deallocate(T* p, size_t n) {
    large_array_free(p, n * sizeof(T));
}

// Called by lookups and compares now and then; returns true to stop (then E_ABORTED).
struct AbortCheck {
    kestro_catalog_abort_fn fn = nullptr;
    void* data = nullptr;
    void poll() const {
        if (fn && fn(data)) fail(KESTRO_CATALOG_E_ABORTED, "the lookup was aborted");
    }
};

struct Match {
    EntryPtr entry;
    double score = 0;
    double confidence = 0; // set by the accept rule (catalog_decision.h)
    int32_t offset = 0;
    uint32_t overlap = 0;
    uint32_t bit_errors = 0;
};

// Differing bits of a and b over n frames.
uint32_t bit_errors(const uint32_t* a, const uint32_t* b, uint32_t n);

// Best alignment of excerpt against every offset of frames with at least
// KESTRO_CATALOG_MIN_OVERLAP frames of overlap; score 0 and overlap 0 when none has it.
Match align_exhaustive(const uint32_t* excerpt, uint32_t n, const Entry& reference, const AbortCheck& abort);

// The positions of the references added since the last build, by key: an open-addressing
// table of (key, position) pairs in one array, several pairs per key, so that adding a
// reference costs no allocation per frame.
class DeltaTable {
  public:
    // key < 2^22, check < 2^10 (the frame's bits outside the key).
    void insert(uint32_t key, uint32_t check, uint32_t position);
    void clear();
    bool empty() const { return count_ == 0; }
    // Calls f(check, position) for every pair of the key.
    template <class F> void find(uint32_t key, F&& f) const {
        if (count_ == 0) return;
        for (size_t h = slot_of(key);; h = (h + 1) & mask_) {
            const uint64_t c = cells_[h];
            if (c == empty_cell) return;
            if (static_cast<uint32_t>(c >> 42) == key)
                f(static_cast<uint32_t>(c >> 32) & 0x3FF, static_cast<uint32_t>(c));
        }
    }

  private:
    static constexpr uint64_t empty_cell = ~0ull; // no key has all 22 bits set with such a check
    size_t slot_of(uint32_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    std::vector<uint64_t> cells_; // key << 42 | check << 32 | position
    size_t count_ = 0;
    size_t mask_ = 0;
    uint32_t shift_ = 64;
};

class SourceIndex {
  public:
    // The masks whose values are the index keys: bits [shift, shift + 22) of a frame. The
    // other 10 bits of the frame are kept beside each position as its check bits: a
    // position whose check bits differ from the excerpt frame's in more than check_slack
    // bits does not vote. Unrelated frames pass that test about one time in six, frames of
    // the same audio with 15% of their bits flipped 95 times in a hundred.
    static constexpr uint32_t key_bits = 22;
    static constexpr std::array<uint32_t, 2> key_shifts = {0, 10};
    static constexpr uint32_t check_slack = 3;

    SourceIndex() = default;
    SourceIndex(const SourceIndex&) = delete;
    SourceIndex& operator=(const SourceIndex&) = delete;

    // Replaces the index's content with these references (identifiers distinct).
    void build(std::vector<EntryPtr> entries);
    // Adds the entry, replacing a reference with its identifier; true when one was replaced.
    bool add(EntryPtr entry);
    // Adds the entries in order (a later one replacing an earlier one of the same
    // identifier), rebuilding once when they are many.
    void add_batch(std::vector<EntryPtr> entries);
    // Removes the reference; false when there is none.
    bool remove(const std::string& identifier);

    EntryPtr find(const std::string& identifier) const;
    // The references by slot, for drawing random alignments: a removed one is null until
    // the next build.
    size_t slot_count() const { return slots_.size(); }
    const Entry* live_entry(size_t slot) const {
        return slots_[slot].live ? slots_[slot].entry.get() : nullptr;
    }
    // Random windows of the references that measure an excerpt's chance scores.
    std::shared_ptr<const ChancePanel> chance_panel() const { return chance_.get(*this); }
    uint64_t references() const { return by_identifier_.size(); }
    uint64_t frames() const { return live_frames_; }
    template <class F> void for_each(F&& f) const {
        for (const auto& [identifier, slot] : by_identifier_)
            f(slots_[slot].entry);
    }

    // Matches of the excerpt with a score of at least min_score, best first, at most max.
    std::vector<Match> lookup(const uint32_t* excerpt, uint32_t n, uint32_t max, double min_score,
                              const AbortCheck& abort) const;

  private:
    struct Slot {
        EntryPtr entry;
        uint32_t start; // position of frame 0
        bool live;
    };
    uint32_t bucket_of(uint32_t key) const;
    void place(EntryPtr entry); // appends a slot and indexes it in the delta tables
    uint64_t rebuild_threshold() const;
    void rebuild_if_worthwhile();

    std::vector<Slot> slots_; // by start, ascending
    std::unordered_map<std::string, uint32_t> by_identifier_;
    uint32_t next_start_ = 0;
    uint64_t live_frames_ = 0;
    uint64_t dead_frames_ = 0;

    uint32_t bucket_shift_bits_ = 0; // log2 of the bucket count
    uint64_t base_frames_ = 0;
    std::array<LargeArray<uint32_t>, key_shifts.size()> bucket_start_; // bucket -> first posting
    std::array<LargeArray<uint32_t>, key_shifts.size()> postings_;     // positions by bucket
    std::array<LargeArray<uint16_t>, key_shifts.size()> checks_;       // check bits of each position
    std::array<DeltaTable, key_shifts.size()> delta_;
    uint64_t delta_frames_ = 0;
    ChanceCache chance_;
};

} // namespace kestro::catalog

#endif

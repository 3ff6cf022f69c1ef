/*
 * catalog_index.h - the in-memory inverted index of one id source, and its matcher.
 *
 * Every reference frame gets a position: the references of the index are laid out one
 * after another (with a gap) on one 32-bit frame line. For each of a few keys (bit subsets
 * of a frame, see Layout below) the index maps the key of every frame to the positions that
 * hold it, in a table of buckets over one postings array, built in one pass at open and
 * rebuilt when enough changes have piled up; references added since the last build sit in a
 * small table of their own, and removed ones are skipped until the next build. A change
 * names and places its references at once but leaves their keys to the next lookup, which
 * takes in every change since the one before it in one step: an import of many commits
 * indexes its frames once, when the catalog is first searched.
 *
 * A lookup gathers the positions that share a key with each excerpt frame (and whose check
 * bits, the frame's bits outside the key, nearly agree), votes on the alignment (position
 * minus excerpt frame) in bins a few alignments wide, so that an excerpt that drifts against
 * its reference still gathers its votes in one place, and verifies the best-voted bins by the
 * bit error rate over the overlap: straight around the voted alignments, and for the best of
 * them drift-aware (catalog_align.h). A thorough lookup also probes every key one bit away
 * from the excerpt's and verifies more candidates; an exhaustive one (in kestro_catalog.cpp)
 * aligns every reference at every offset.
 *
 * Not thread-safe for changes: the catalog holds a shared lock over lookups and compares and
 * an exclusive one over changes. Lookups may run concurrently (scratch space is per thread;
 * the first lookup after a change indexes it under a lock of the index's own while the
 * others wait for it).
 */
#ifndef KESTRO_CATALOG_INDEX_H
#define KESTRO_CATALOG_INDEX_H

#include "catalog_align.h"
#include "catalog_decision.h"
#include "catalog_index_image.h"
#include "catalog_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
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
    // Growing an array leaves its new elements uninitialised unless a value is given: every
    // build writes each element it sizes for before anything reads it.
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A> void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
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

// ---- Layout ------------------------------------------------------------------------------

// The index's keys and check bits, each derived from the ones before it. A key is key_bits
// chosen bits of a frame; the frame's other check_bits bits, packed in ascending order, are
// its check value.
namespace layout {
inline constexpr uint32_t frame_bits = 32;
// Two keys of 22 bits, with buckets of about one position each: a default lookup reads
// about two positions per key at 10,000 references. Three keys (or shorter ones) vote more
// often at 16% bit errors but read several times the positions and need a third table,
// past 24 bytes a frame; the thorough mode's near keys cover that ground instead.
inline constexpr uint32_t key_count = 2;
inline constexpr uint32_t key_bits = 22;
inline constexpr uint32_t check_bits = frame_bits - key_bits;
inline constexpr uint32_t key_mask = (1u << key_bits) - 1;
inline constexpr uint32_t check_mask = (1u << check_bits) - 1;

// The frame's bits from the one that changes least to the one that changes most when the
// sound is distorted, as measured on real fingerprints of music played 1% fast (bit 31 changed
// in 6% of the frames, bit 18 in 27%; the order at 1% slow and 2% fast is nearly the same,
// and the odd bit of each pair is the steadier one).
inline constexpr std::array<uint8_t, frame_bits> steadiest_bits = {31, 15, 27, 11, 30, 23, 29, 13, 7, 17, 14,
                                                                   5,  26, 22, 12, 21, 25, 16, 6,  4, 10, 28,
                                                                   19, 9,  3,  24, 8,  1,  20, 0,  2, 18};
// Each key takes every other bit of that order (one key the 1st, 3rd, ..., the other the 2nd,
// 4th, ...), so that each holds half of the steadiest bits, and fills up with the steadiest
// bits of the other half. Measured at true alignments of real fingerprints at 1% speed change,
// a frame then votes in 11.2% of frames (at 1% slow 10.0%), where two runs of consecutive
// bits (bits 0-21 and 10-31) voted in 9.3% (8.1%).
static_assert(key_count == 2, "the keys are made for two of them");
inline constexpr uint32_t own_bits = frame_bits / key_count;
inline constexpr uint32_t shared_bits = key_bits - own_bits;
static_assert(shared_bits <= own_bits, "a key takes its shared bits from the other key's own");
// key_bit_of[m][j]: the frame bit that is bit j of key m.
inline constexpr std::array<std::array<uint8_t, key_bits>, key_count> key_bit_of = [] {
    std::array<std::array<uint8_t, key_bits>, key_count> k{};
    for (uint32_t m = 0; m < key_count; ++m) {
        uint32_t j = 0;
        for (uint32_t i = m; i < frame_bits; i += key_count)
            k[m][j++] = steadiest_bits[i];
        for (uint32_t i = 1 - m; j < key_bits; i += key_count)
            k[m][j++] = steadiest_bits[i];
    }
    return k;
}();
// The frame bits of key m as a mask.
constexpr uint32_t key_frame_mask(uint32_t m) {
    uint32_t mask = 0;
    for (uint8_t b : key_bit_of[m])
        mask |= 1u << b;
    return mask;
}
// A key's bits are distinct, and the keys together hold every bit of a frame: a frame whose
// keys all miss a bit could not vote for it.
static_assert(std::popcount(key_frame_mask(0)) == key_bits && std::popcount(key_frame_mask(1)) == key_bits);
static_assert((key_frame_mask(0) | key_frame_mask(1)) == ~0u, "the keys must cover every bit of a frame");
static_assert(
    [] {
        uint32_t seen = 0;
        for (uint8_t b : steadiest_bits)
            seen |= 1u << b;
        return seen == ~0u;
    }(),
    "the order must name every bit once");

// A position whose check value differs from the excerpt frame's in more than check_slack bits
// does not vote: unrelated frames pass about one time in six, frames of the same audio with
// 15% of their bits flipped 95 times in a hundred. A thorough lookup allows one bit more.
inline constexpr uint32_t check_slack = 3;
inline constexpr uint32_t thorough_check_slack = check_slack + 1;
// Buckets per key table: at most one per key (then a bucket holds one key exactly).
inline constexpr uint32_t max_bucket_bits = key_bits;

// Check values are kept in 16 bits beside each position.
static_assert(check_bits <= 16, "check values must fit the uint16_t beside each position");
static_assert(key_bits + check_bits == frame_bits);
// A delta cell packs key, check value and a 32-bit position into 64 bits.
static_assert(key_bits + check_bits + 32 <= 64);
// Positions stay below the delta table's empty cell (every bit set).
static_assert(KESTRO_CATALOG_MAX_TOTAL_FRAMES < UINT32_MAX);
// Bucket numbers hash a key into a table of 2^bits, bits < 32.
static_assert(max_bucket_bits < 32);

// Gathering a key or a check value bit by bit would cost a loop per frame; tables give the
// part of it that each byte of the frame contributes.
struct ByteTables {
    std::array<std::array<std::array<uint32_t, 256>, 4>, key_count> key{};
    std::array<std::array<std::array<uint16_t, 256>, 4>, key_count> check{};
};
inline constexpr ByteTables byte_tables = [] {
    ByteTables t{};
    for (uint32_t m = 0; m < key_count; ++m) {
        std::array<int, frame_bits> key_position{}, check_position{};
        key_position.fill(-1);
        check_position.fill(-1);
        for (uint32_t j = 0; j < key_bits; ++j)
            key_position[key_bit_of[m][j]] = static_cast<int>(j);
        int next = 0;
        for (uint32_t b = 0; b < frame_bits; ++b)
            if (key_position[b] < 0) check_position[b] = next++;
        for (uint32_t byte = 0; byte < 4; ++byte)
            for (uint32_t v = 0; v < 256; ++v)
                for (uint32_t bit = 0; bit < 8; ++bit) {
                    if (!(v >> bit & 1)) continue;
                    const uint32_t b = byte * 8 + bit;
                    if (key_position[b] >= 0)
                        t.key[m][byte][v] |= 1u << key_position[b];
                    else
                        t.check[m][byte][v] |= static_cast<uint16_t>(1u << check_position[b]);
                }
    }
    return t;
}();

// Key m of a frame value, in [0, 2^key_bits).
inline constexpr uint32_t key_of(uint32_t value, uint32_t m) {
    const auto& t = byte_tables.key[m];
    return t[0][value & 255] | t[1][value >> 8 & 255] | t[2][value >> 16 & 255] | t[3][value >> 24];
}
// Check value of key m, in [0, 2^check_bits): the frame's bits outside the key.
inline constexpr uint32_t check_of(uint32_t value, uint32_t m) {
    const auto& t = byte_tables.check[m];
    return t[0][value & 255] | t[1][value >> 8 & 255] | t[2][value >> 16 & 255] | t[3][value >> 24];
}
// The steadiest bit is bit 0 of key 0; a frame of every bit gives every key and check bit.
static_assert(key_of(1u << steadiest_bits[0], 0) == 1 && key_of(~0u, 1) == key_mask &&
              check_of(~0u, 0) == check_mask);
} // namespace layout

// A position of the index with the check value of its frame, side by side so that a lookup
// reads one run of memory per key: 6 bytes, aligned to 2.
struct Posting {
    uint16_t words[3];
    static Posting make(uint32_t position, uint32_t check) {
        Posting p;
        __builtin_memcpy(p.words, &position, 4);
        p.words[2] = static_cast<uint16_t>(check);
        return p;
    }
    uint32_t position() const {
        uint32_t v;
        __builtin_memcpy(&v, words, 4);
        return v;
    }
    uint32_t check() const { return words[2]; }
};
static_assert(sizeof(Posting) == 6, "a posting is a position and a check value, nothing more");

// The positions of the references added since the last build, by key: an open-addressing
// table of (key, position) pairs in one array, several pairs per key, so that adding a
// reference costs no allocation per frame.
class DeltaTable {
  public:
    // key < 2^key_bits, check < 2^check_bits.
    static uint64_t cell(uint32_t key, uint32_t check, uint32_t position) {
        return (static_cast<uint64_t>(key) << key_shift) | (static_cast<uint64_t>(check) << 32) | position;
    }
    // Inserting is two steps, so that several tables can take their cells all or none: prepare
    // makes room for the cells (made by cell) and orders them by slot, so that a large batch
    // writes the table from front to back instead of all over it; insert then writes them and
    // cannot fail. cells is reordered.
    void prepare(std::vector<uint64_t>& cells);
    void insert(const std::vector<uint64_t>& cells) noexcept;
    // Empties the table; its room stays for the next references.
    void clear() noexcept;
    bool empty() const { return count_ == 0; }
    // Calls f(check, position) for every pair of the key.
    template <class F> void find(uint32_t key, F&& f) const {
        if (count_ == 0) return;
        for (size_t h = slot_of(key);; h = (h + 1) & mask_) {
            const uint64_t c = cells_[h];
            if (c == empty_cell) return;
            if (static_cast<uint32_t>(c >> key_shift) == key)
                f(static_cast<uint32_t>(c >> 32) & layout::check_mask, static_cast<uint32_t>(c));
        }
    }

  private:
    // key << key_shift | check << 32 | position
    static constexpr uint32_t key_shift = 32 + layout::check_bits;
    // Every bit set: the position would be at or above KESTRO_CATALOG_MAX_TOTAL_FRAMES.
    static constexpr uint64_t empty_cell = ~0ull;
    size_t slot_of(uint32_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void reserve(size_t count); // room for count pairs, the table at most half full
    std::vector<uint64_t> cells_;
    size_t count_ = 0;
    size_t mask_ = 0;
    uint32_t shift_ = 64;
};

// ---- Vote and verification, shared by every source of postings -------------------------

// A lookup's candidates live on a line of 32-bit positions on which each reference holds a
// run starting at its slot's start: the in-memory index's slots, or the references that the
// postings read from a server name. The vote and the verification reach them only through
// this, so that one implementation decides for every source.
class CandidateLine {
  public:
    virtual ~CandidateLine() = default;
    // The slot that holds the position, and that slot's start.
    virtual uint32_t slot_of(uint32_t position, uint32_t& start) const = 0;
    // Whether the slot's reference may still be a match (not removed, not damaged).
    virtual bool usable(uint32_t slot) const = 0;
    // Called once with the slots picked for verification, before entry() is asked for any
    // of them: a server's line reads their frames here, in one statement per server.
    virtual void fetch(const std::vector<uint32_t>&) {}
    // The slot's reference; null when it has gone since its postings were read.
    virtual EntryPtr entry(uint32_t slot) const = 0;
};

namespace excerpt_keys {
// One key a lookup probes: its value, the excerpt frame it came from and its key number.
struct Probe {
    uint32_t key, frame, mask;
};
// The keys a lookup of the excerpt probes, frame by frame and key by key (with thorough,
// the near keys too), into out.
void probes(const uint32_t* excerpt, uint32_t n, bool thorough, std::vector<Probe>& out);
// Whether a posting's check value is close enough to the excerpt frame's to vote.
bool passes(uint32_t posting_check, uint32_t excerpt_check, bool thorough);
} // namespace excerpt_keys

// A vote: the alignment (position minus excerpt frame) and the position.
using Hit = std::pair<uint32_t, uint32_t>;

// Votes on the hits, verifies the best-voted candidates of the line and gives the matches
// of at least min_score, best first, at most max (best_below as SourceIndex::lookup gives it).
// hit_distances, when given, holds for each hit the bits in which its reference frame differs
// from its excerpt frame; a thorough lookup then also screens the bins the votes leave out,
// reading their references through line.entry without a fetch (a line that holds its
// references in memory).
std::vector<Match> decide_votes(const uint32_t* excerpt, uint32_t n, const std::vector<Hit>& hits,
                                bool thorough, CandidateLine& line, uint32_t max, double min_score,
                                const AbortCheck& abort, Match* best_below,
                                const std::vector<uint8_t>* hit_distances = nullptr);

// Servers that keep a catalog's postings and answer its lookups there
// (catalog_pg_postings.h). Safe from any number of threads.
class RemoteLookup {
  public:
    virtual ~RemoteLookup() = default;
    // As SourceIndex::lookup, among the references of id_source. Throws Failure (E_IO naming
    // the server that failed).
    virtual std::vector<Match> lookup(const std::string& id_source, const uint32_t* excerpt, uint32_t n,
                                      bool thorough, uint32_t max, double min_score, const AbortCheck& abort,
                                      Match* best_below) = 0;
};

class SourceIndex {
  public:
    SourceIndex() = default;
    SourceIndex(const SourceIndex&) = delete;
    SourceIndex& operator=(const SourceIndex&) = delete;

    // Replaces the index's content with these references (identifiers distinct). On failure
    // the index is unchanged.
    void build(std::vector<EntryPtr> entries);
    // Adds the entry, replacing a reference with its identifier; true when one was replaced.
    bool add(EntryPtr entry);
    // Adds the entries in order (a later one replacing an earlier one of the same
    // identifier). They are found by identifier at once and by lookups from the next one on,
    // which indexes every reference added since the last (E_LIMIT when the id source would
    // hold more frames than it can).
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
    const ChancePanel& chance_panel() const { return chance_.get(*this); }
    uint64_t references() const { return by_identifier_.size(); }
    uint64_t frames() const { return live_frames_; }
    template <class F> void for_each(F&& f) const {
        for (const auto& [identifier, slot] : by_identifier_)
            f(slots_[slot].entry);
    }

    struct Budget; // what a lookup spends, by mode (in the implementation)
    // How a lookup searches.
    struct Effort {
        bool thorough = false; // probe the keys one bit away too, verify more candidates
    };
    // Matches of the excerpt with a score of at least min_score, best first, at most max. When
    // best_below is given, it receives the best candidate verified that scored below min_score
    // (overlap 0 when there was none).
    std::vector<Match> lookup(const uint32_t* excerpt, uint32_t n, uint32_t max, double min_score,
                              const Effort& effort, const AbortCheck& abort,
                              Match* best_below = nullptr) const;
    // Lookups go to the servers from here on, the index answering only by identifier and
    // for the chance panel, and holding no postings: given before the index is built or
    // loaded; remote outlives the index.
    void answer_on(RemoteLookup* remote, std::string id_source) {
        remote_ = remote;
        remote_source_ = std::move(id_source);
    }

    // ---- Saved image (catalog_index_image.cpp) ----
    // The index as an image of the content's generation. Builds the index again first when
    // references sit outside the postings or removed ones inside them, so that the image is
    // what a build of the live references gives.
    IndexImage image(uint64_t generation);
    // Takes the index from a saved image instead of building it from entries (the id
    // source's references in the store's order). True when the image is of exactly these
    // references, of this generation and of this program's layout, and the checksum of its
    // header, references and directory holds: the index then keeps the reader and reads each
    // chunk of postings when a lookup first needs it (ensure_chunks). False leaves the index
    // empty, to be built. poll is called between the parts read and may throw to stop.
    bool load_image(const std::vector<EntryPtr>& entries, std::unique_ptr<ImageReader> reader,
                    uint64_t generation, const std::function<void()>& poll);
    // Chunks of a taken image that did not check when read and were made from the frames
    // instead: the saved image is damaged or stale, and worth saving again.
    uint64_t remade_chunks() const;
    // True when the index is as a build of its references leaves it (nothing waits to be
    // indexed, nothing sits in the delta tables or stays of removed references): its image
    // then costs no build or fold.
    bool as_built() const {
        return !changed_.load(std::memory_order_acquire) && built_slots_ == slots_.size() &&
               delta_frames_ == 0 && dead_frames_ == 0;
    }

    // Reads the chunks of a taken image that the buckets key_bucket(j) = {key, bucket} (j <
    // count) fall in, unless read already, so that a lookup may read those buckets. Safe
    // from concurrent lookups. Throws bad_alloc, or Failure (E_CORRUPT) for a chunk that
    // neither checks nor can be made from the frames; a chunk not read stays to be read.
    template <class F> void ensure_chunks(size_t count, F&& key_bucket) const {
        if (!chunks_pending_.load(std::memory_order_acquire)) return;
        thread_local std::vector<uint32_t> wanted;
        wanted.clear();
        for (size_t j = 0; j < count; ++j) {
            const auto [m, b] = key_bucket(j);
            wanted.push_back(chunk_of(m, b));
        }
        load_chunks(wanted);
    }

  private:
    struct Slot {
        EntryPtr entry;
        uint32_t start; // position of frame 0
        bool live;
    };
    uint32_t bucket_of(uint32_t key) const;
    class Line;                                 // the slots as a CandidateLine
    void append(EntryPtr entry);                // a slot at next_start_, named; indexed later
    void retire(uint32_t slot);                 // marks the slot's reference removed
    bool unlink(const std::string& identifier); // retires the reference and forgets its name
    // Indexing of the slots added since the last lookup: ensure_indexed runs index_changes
    // once for every lookup that finds changes waiting; index_changes places the new slots
    // in the delta tables, folds them into the postings or builds the index anew.
    void ensure_indexed() const;
    void index_changes();
    // The first slot that no lookup finds yet: the delta tables hold the slots from
    // built_slots_ to placed_slots_ when the latter is the greater.
    size_t unindexed_from() const { return std::max(built_slots_, placed_slots_); }

    void place();
    void fold();
    void make_postings(uint64_t frames);
    uint64_t rebuild_threshold() const;
    void compact_if_worthwhile();
    // What an image must agree on with the program that reads it: how a build lays out
    // positions and buckets.
    static uint64_t layout_id();
    static uint32_t bucket_bits_of(uint64_t frames); // the bucket table a build of frames makes

    // Chunks of a taken image (catalog_index_image.cpp): chunk_of numbers the chunk of key
    // m's bucket b; load_chunks reads the wanted ones not read yet (reordered), under the
    // chunks' lock; load_all_chunks reads every one, for what reads the whole arrays (a fold,
    // an image); take_chunk reads one unless read, or makes its key's unread ones when it does
    // not check; read_chunk reads one from the store, false when it does not check;
    // remake_chunks makes every chunk of key m not read yet from the frames.
    uint32_t chunk_of(uint32_t m, uint32_t b) const;
    void load_chunks(std::vector<uint32_t>& wanted) const;
    void load_all_chunks();
    void take_chunk(uint32_t chunk);
    bool read_chunk(uint32_t chunk);
    void remake_chunks(uint32_t m);
    void set_chunk_bounds(uint32_t chunk);

    std::vector<Slot> slots_; // by start, ascending
    std::unordered_map<std::string, uint32_t> by_identifier_;
    uint32_t next_start_ = 0;
    uint64_t live_frames_ = 0;
    uint64_t dead_frames_ = 0;

    uint32_t bucket_shift_bits_ = 0; // log2 of the bucket count
    uint64_t base_frames_ = 0;
    std::array<LargeArray<uint32_t>, layout::key_count> bucket_start_; // bucket -> first posting
    std::array<LargeArray<Posting>, layout::key_count> postings_;      // positions by bucket
    std::array<DeltaTable, layout::key_count> delta_;
    uint64_t delta_frames_ = 0;
    size_t built_slots_ = 0;           // slots_[0, built_slots_) are in the postings,
    size_t placed_slots_ = 0;          // slots_[built_slots_, placed_slots_) in delta_ (see unindexed_from)
    std::atomic<bool> changed_{false}; // slots added or removed since the last indexing
    mutable std::mutex indexing_;      // held by the lookup that indexes them
    // The chunks of the image the index was taken from, while some may be unread; null when
    // the arrays were made here. chunks_pending_: some chunk is not read yet.
    std::unique_ptr<ImageChunks> chunks_;
    std::atomic<bool> chunks_pending_{false};
    ChanceCache chance_;
    RemoteLookup* remote_ = nullptr; // answers the lookups when set
    std::string remote_source_;
};

} // namespace kestro::catalog

#endif

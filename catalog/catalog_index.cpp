/*
 * catalog_index.cpp - building the inverted index, voting and the choice of candidates.
 */
#include "catalog_index.h"
#include "catalog_checksum.h"
#include "catalog_platform.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

namespace kestro::catalog {

using layout::check_of;
using layout::key_of;

namespace {

// Positions left free between two references, so that an alignment of an excerpt that
// starts before its reference does not fall on the previous reference's last frames.
constexpr uint32_t reference_gap = 256;
// Steps between requesting a bucket or a run of positions and reading it: enough to keep
// the memory system busy with several reads at once.
constexpr size_t prefetch_distance = 16;
// Builds of this many frames or more make the keys' tables in parallel.
constexpr uint64_t parallel_build_frames = 1u << 20;
// A batch of this many frames (about a hundred references) is folded into the postings at
// once; a smaller one goes to the delta tables.
constexpr uint64_t fold_batch_frames = 1u << 16;

// ---- Effort -----------------------------------------------------------------------------

} // namespace

struct SourceIndex::Budget {
    uint32_t check_slack;       // check bits that may differ for a position to vote
    bool near_keys;             // probe the keys one bit away from each excerpt key too
    size_t verified_candidates; // voted bins verified, the most-voted first
    size_t drift_candidates;    // best straight candidates that are verified for drift too
    uint32_t min_votes;         // fewest votes for a bin to be verified, unless bins are few
    size_t screened_candidates; // bins left out by the votes, the best of them by a screen, verified too
};

namespace {

using Budget = SourceIndex::Budget;
// Default: exact keys; a dozen candidates, as many as the vote of a matching excerpt leaves
// ahead of chance; drift looked for around the best three.
constexpr Budget default_budget{layout::check_slack, false, 12, 3, 2, 0};
// Thorough: the 1 + key_bits keys within one bit of each excerpt key (a key then votes when at
// most one of its bits is wrong: 5% of the time at 20% bit errors instead of 0.7%) and those
// two of its least steady bits away (probe_keys), one more
// check bit of slack, and so many more chance votes that 512 candidates are verified, drift
// looked for around 32 of them (more find little more: the votes are what a hard excerpt lacks).
// The bins the votes leave out (most hold one vote: a true alignment under 2-3% speed change
// often gets no more) are screened (screen_errors) and the best 24 of them verified too, drift
// included. On real music 3% fast or slow, with every such bin screened, the best 32 found 3.7
// and 3.9 points more of the excerpts, the best 8 3.5 and 2.6, the best 256 at most 0.2 more
// than 32 for twice the time; the unknowns matched stayed the same.
constexpr Budget thorough_budget{layout::thorough_check_slack, true, 512, 32, 2, 24};
// Excerpt frames either side of a screened bin's voter: 16 (4 s in all) screened better than 8
// and as well as 24.
constexpr uint32_t screen_half = 16;
// Most bins screened, the closest voters first (the fewest bits from their excerpt frame):
// each reads memory that is seldom cached, and chance bins grow with the catalog (on real
// music of 12.5 hours a thorough lookup leaves out about 1,900, at most 4,800; on generated
// references 6,900 at 10,000, 34,600 at 50,000). At 3% fast and slow the closest 1,024 (the
// best 24 verified) found 2.2 and 2.4 points more, 1,536 3.0 and 3.0, 2,048 (the best 32) 3.2
// and 3.4, every bin 3.7 and 3.9; at 1,536 a thorough lookup of 10,000 generated references
// came to 0.048 of an exhaustive scan, near its budget of 0.05.
constexpr size_t screen_limit = 1024;

// Bins with fewer than the top bin's votes divided by this, and no more than chance_votes,
// are not verified.
constexpr uint32_t candidate_vote_ratio = 4;
constexpr uint32_t chance_votes = 3;
// Most a drifting alignment gains over the straight one near it: at 3% drift over the whole
// excerpt a straight alignment still holds for a third of it.
constexpr double drift_gain = 0.15;

// Neighbouring alignments tried around each voted range (frames that repeat shift the votes
// by a frame or two).
constexpr int32_t alignment_slack = 2;

// Bits that differ between two check values, by table: the portable build has no population
// count instruction.
constexpr std::array<uint8_t, 1u << layout::check_bits> check_distance = [] {
    std::array<uint8_t, 1u << layout::check_bits> t{};
    for (uint32_t x = 0; x < t.size(); ++x)
        t[x] = static_cast<uint8_t>(std::popcount(x));
    return t;
}();

// ---- Voting -----------------------------------------------------------------------------

// Votes are counted per bin of vote_bin_width neighbouring alignments, twice over: once in
// bins that start at multiples of the width and once in bins shifted by half of it. Any
// vote_bin_width / 2 + 1 neighbouring alignments then lie wholly in one bin, so an excerpt
// whose votes spread over a few alignments (repeated frames, a drift of a frame or two)
// still gathers them in one bin.
constexpr uint32_t vote_bin_bits = 2;
constexpr uint32_t vote_bin_width = 1u << vote_bin_bits;
// A bin number is the alignment shifted down, times two, plus its phase: it must fit 32 bits.
static_assert(vote_bin_bits >= 1, "the shifted bins need room for the phase bit");

// Open-addressing counter of votes per bin, reused across the lookups of a thread: a cell
// belongs to the current lookup when its stamp equals the lookup's generation, so a new
// lookup needs no clearing. A cell keeps the first voter's position (to find its reference)
// and alignment, and the range of its voters' alignments around that one.
struct VoteTable {
    struct Cell {
        uint32_t stamp, bin, sample, votes, first;
        int16_t lo, hi;   // voters' alignments minus first
        uint8_t distance; // fewest bits in which a voter's frame differs from its excerpt frame
    };
    std::vector<Cell> cells;
    std::vector<uint32_t> used;
    uint32_t mask = 0;
    uint32_t generation = 0;

    void reset(size_t expected) {
        size_t capacity = 64;
        while (capacity < expected * 4) // two bins per vote, at most half full
            capacity *= 2;
        if (capacity > cells.size()) {
            cells.assign(capacity, Cell{});
            generation = 0;
        }
        if (++generation == 0) {
            for (Cell& c : cells)
                c.stamp = 0;
            generation = 1;
        }
        mask = static_cast<uint32_t>(capacity - 1);
        used.clear();
    }
    void vote(uint32_t alignment, uint32_t position, uint8_t distance) {
        add((alignment >> vote_bin_bits) << 1, alignment, position, distance);
        add(((alignment + vote_bin_width / 2) >> vote_bin_bits) << 1 | 1, alignment, position, distance);
    }

  private:
    void add(uint32_t bin, uint32_t alignment, uint32_t position, uint8_t distance) {
        uint32_t h = (bin * 0x9E3779B1u) & mask;
        for (;;) {
            Cell& c = cells[h];
            if (c.stamp != generation) {
                c = Cell{generation, bin, position, 1, alignment, 0, 0, distance};
                used.push_back(h);
                return;
            }
            if (c.bin == bin) {
                ++c.votes;
                // Within a bin alignments differ by less than its width (even across the
                // wrap of the position line below 0).
                const auto d = static_cast<int16_t>(static_cast<int32_t>(alignment - c.first));
                c.lo = std::min(c.lo, d);
                c.hi = std::max(c.hi, d);
                c.distance = std::min(c.distance, distance);
                return;
            }
            h = (h + 1) & mask;
        }
    }
};

struct Span {
    const Posting* begin;
    const Posting* end;
    uint32_t frame;
    uint32_t check;        // the excerpt frame's check bits
    uint32_t key_distance; // bits in which the probed key differs from the excerpt frame's
};

// Requests the cache lines of a span's postings (the first few of a long one; the processor
// follows a sequential read from there).
void prefetch_span(const Span& span) {
    constexpr size_t line = 64, lines = 4;
    const char* p = reinterpret_cast<const char*>(span.begin);
    const char* end = reinterpret_cast<const char*>(span.end);
    for (size_t k = 0; k < lines && p < end; ++k, p += line)
        __builtin_prefetch(p);
}

// A voted bin verified against its reference.
struct Verified {
    uint32_t slot;
    int64_t lo, hi; // the voted offsets in the reference
    Match match;
};

struct Scratch {
    VoteTable votes;
    std::vector<Span> spans;
    std::vector<excerpt_keys::Probe> probes; // the keys a lookup probes, with their excerpt frame and mask
    std::vector<uint32_t> buckets;
    std::vector<VoteTable::Cell> candidates;
    std::vector<Verified> verified;
    std::vector<uint32_t> fetched;                       // the slots of verified, for the line to read
    std::vector<uint8_t> hit_distances;                  // each vote's frame distance, when screening
    std::vector<VoteTable::Cell> left_out;               // bins the votes leave out, to be screened
    std::vector<std::pair<uint32_t, uint32_t>> screened; // (screen errors, index in left_out)
    std::vector<std::pair<uint32_t, uint32_t>> hits;     // (alignment, position) of each vote
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

} // namespace

// ---- Large arrays -----------------------------------------------------------------------

void* large_array_allocate(size_t bytes) {
    return platform::allocate_large(bytes);
}

void large_array_free(void* p, size_t bytes) {
    platform::free_large(p, bytes);
}

// ---- Delta table ------------------------------------------------------------------------

void DeltaTable::reserve(size_t count) {
    if (count * 2 <= cells_.size()) return;
    // Doubled until at most half full; pairs are placed again.
    size_t size = std::max<size_t>(1024, cells_.size() * 2);
    while (count * 2 > size)
        size *= 2;
    std::vector<uint64_t> old(size, empty_cell);
    old.swap(cells_);
    mask_ = size - 1;
    shift_ = 64 - static_cast<uint32_t>(std::countr_zero(size));
    for (uint64_t c : old)
        if (c != empty_cell) {
            size_t h = slot_of(static_cast<uint32_t>(c >> key_shift));
            while (cells_[h] != empty_cell)
                h = (h + 1) & mask_;
            cells_[h] = c;
        }
}

void DeltaTable::prepare(std::vector<uint64_t>& cells) {
    reserve(count_ + cells.size());
    auto slot = [&](uint64_t c) { return slot_of(static_cast<uint32_t>(c >> key_shift)); };
    // A radix sort by slot, 12 bits a pass, for batches large enough to gain from it.
    constexpr size_t sorted_from = 4096;
    if (cells.size() < sorted_from) return;
    constexpr uint32_t digit_bits = 12, digits = 1u << digit_bits;
    const uint32_t slot_bits = 64 - shift_;
    std::vector<uint64_t> sorted(cells.size());
    std::vector<size_t> at(digits + 1);
    for (uint32_t shift = 0; shift < slot_bits; shift += digit_bits) {
        std::fill(at.begin(), at.end(), 0);
        for (uint64_t c : cells)
            ++at[((slot(c) >> shift) & (digits - 1)) + 1];
        for (uint32_t d = 0; d < digits; ++d)
            at[d + 1] += at[d];
        for (uint64_t c : cells)
            sorted[at[(slot(c) >> shift) & (digits - 1)]++] = c;
        cells.swap(sorted);
    }
}

void DeltaTable::insert(const std::vector<uint64_t>& cells) noexcept {
    for (uint64_t c : cells) {
        size_t h = slot_of(static_cast<uint32_t>(c >> key_shift));
        while (cells_[h] != empty_cell)
            h = (h + 1) & mask_;
        cells_[h] = c;
    }
    count_ += cells.size();
}

void DeltaTable::clear() noexcept {
    if (count_ != 0) std::fill(cells_.begin(), cells_.end(), empty_cell);
    count_ = 0;
}

// ---- Building ---------------------------------------------------------------------------

namespace {

// The bucket of a key in a table of 2^bits buckets: the key's hash, or the key itself when
// there are as many buckets as keys.
uint32_t bucket_in(uint32_t key, uint32_t bits) {
    if (bits >= layout::max_bucket_bits) return key;
    return (key * 0x9E3779B1u) >> (32 - bits);
}

} // namespace

uint32_t SourceIndex::bucket_of(uint32_t key) const {
    return bucket_in(key, bucket_shift_bits_);
}

namespace {

// As many buckets as frames (a power of two, at most one per key): a lookup then reads
// about one position per key that is not its own, whatever the catalog's size.
uint32_t bucket_bits_for(uint64_t frames) {
    uint32_t bits = 10;
    while (bits < layout::max_bucket_bits && (1ull << bits) < frames)
        ++bits;
    return bits;
}

// Runs work(m) for every key. The keys' tables are independent: with parallel set, they are
// made on threads of their own (here when no thread is to be had). What a key's work throws
// is thrown here once every key's work has ended.
template <class F> void for_each_key(bool parallel, F&& work) {
    if (!parallel) {
        for (size_t m = 0; m < layout::key_count; ++m)
            work(m);
        return;
    }
    std::array<std::exception_ptr, layout::key_count> failed;
    std::vector<std::thread> threads;
    threads.reserve(layout::key_count);
    auto guarded = [&](size_t m) {
        try {
            work(m);
        } catch (...) {
            failed[m] = std::current_exception();
        }
    };
    for (size_t m = 1; m < layout::key_count; ++m) {
        try {
            threads.emplace_back(guarded, m);
        } catch (const std::system_error&) {
            guarded(m);
        }
    }
    guarded(0);
    for (std::thread& t : threads)
        t.join();
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
}

// Calls use(frame, bucket, i) for every frame of frames in order, with bucket(frame)
// computed far_steps frames ahead, when far(bucket) requests the cache line that holds the
// bucket's count, and near(bucket) called near_steps frames ahead, when that line has
// arrived and near can request the line the count points to. The counts and postings of a
// large index are far larger than the caches and read in no order: without the requests
// each frame waits for two misses in turn.
template <class Bucket, class Far, class Near, class Use>
void ahead_of_use(const std::vector<uint32_t>& frames, Bucket&& bucket, Far&& far, Near&& near, Use&& use) {
    constexpr uint32_t far_steps = 64, near_steps = 16;
    static_assert(std::has_single_bit(far_steps) && near_steps < far_steps);
    std::array<uint32_t, far_steps> ring;
    const auto n = static_cast<uint32_t>(frames.size());
    for (uint32_t j = 0; j < std::min(n, far_steps); ++j)
        far(ring[j] = bucket(frames[j]));
    for (uint32_t i = 0; i < n; ++i) {
        if (i + near_steps < n) near(ring[(i + near_steps) & (far_steps - 1)]);
        const uint32_t b = ring[i & (far_steps - 1)];
        if (i + far_steps < n) far(ring[i & (far_steps - 1)] = bucket(frames[i + far_steps]));
        use(frames[i], b, i);
    }
}

} // namespace

void SourceIndex::build(std::vector<EntryPtr> entries) {
    // The slots and names are made aside and swapped in with the postings, so that a failure
    // leaves the index as it was.
    std::vector<Slot> slots;
    std::unordered_map<std::string, uint32_t> names;
    slots.reserve(entries.size());
    names.reserve(entries.size());
    uint32_t start = 0;
    uint64_t frames = 0;
    for (EntryPtr& e : entries) {
        const auto len = static_cast<uint32_t>(e->frames.size());
        names[e->identifier] = static_cast<uint32_t>(slots.size());
        slots.push_back(Slot{std::move(e), start, true});
        start += len + reference_gap;
        frames += len;
    }
    slots_.swap(slots);
    by_identifier_.swap(names);
    try {
        make_postings(frames);
    } catch (...) {
        slots_.swap(slots);
        by_identifier_.swap(names);
        throw;
    }
    next_start_ = start;
    live_frames_ = frames;
    dead_frames_ = 0;
    changed_.store(false, std::memory_order_relaxed);
}

// Makes the postings of every live slot anew, with buckets for frames live frames: two
// passes over the frames per key (count, then place). The arrays are made aside, so that a
// failure leaves the index as it was; the delta tables are emptied.
void SourceIndex::make_postings(uint64_t frames) {
    if (remote_) { // the servers hold the postings: the index keeps its references only
        built_slots_ = placed_slots_ = slots_.size();
        return;
    }
    const uint32_t bits = bucket_bits_for(frames);
    const size_t buckets = size_t{1} << bits;
    std::array<LargeArray<uint32_t>, layout::key_count> starts;
    std::array<LargeArray<Posting>, layout::key_count> made;
    for_each_key(frames >= parallel_build_frames, [&](size_t m) {
        const auto key = static_cast<uint32_t>(m);
        LargeArray<uint32_t>& start = starts[m];
        LargeArray<Posting>& postings = made[m];
        start.assign(buckets + 1, 0);
        uint32_t* counts = start.data() + 1;
        auto bucket = [&](uint32_t v) { return bucket_in(key_of(v, key), bits); };
        for (const Slot& s : slots_)
            if (s.live)
                ahead_of_use(
                    s.entry->frames, bucket, [&](uint32_t b) { __builtin_prefetch(counts + b, 1); },
                    [](uint32_t) {}, [&](uint32_t, uint32_t b, uint32_t) { ++counts[b]; });
        // Bucket b is counted at start[b + 1], which then becomes where b begins and serves as
        // its fill cursor: filled, it holds where b ends, that is where b + 1 begins.
        uint32_t earlier = 0;
        for (size_t b = 0; b < buckets; ++b)
            earlier += std::exchange(start[b + 1], earlier);
        postings.resize(frames);
        for (const Slot& s : slots_)
            if (s.live)
                ahead_of_use(
                    s.entry->frames, bucket, [&](uint32_t b) { __builtin_prefetch(counts + b, 1); },
                    [&](uint32_t b) { __builtin_prefetch(postings.data() + counts[b], 1); },
                    [&](uint32_t v, uint32_t b, uint32_t i) {
                        postings[counts[b]++] = Posting::make(s.start + i, check_of(v, key));
                    });
    });
    // From here on nothing fails.
    for (size_t m = 0; m < layout::key_count; ++m) {
        bucket_start_[m].swap(starts[m]);
        postings_[m].swap(made[m]);
        delta_[m] = DeltaTable();
    }
    delta_frames_ = 0;
    bucket_shift_bits_ = bits;
    base_frames_ = frames;
    built_slots_ = placed_slots_ = slots_.size();
    chunks_.reset(); // the arrays are made here, none is to be read
    chunks_pending_.store(false, std::memory_order_relaxed);
}

namespace {

// A posting on its way into the postings, with its bucket.
struct Pending {
    uint32_t bucket;
    Posting posting;
};

// Orders the pending postings by bucket, keeping the order of those of one bucket: a radix
// sort, two passes of 11 bits over buckets below 2^22.
void sort_by_bucket(std::vector<Pending>& items) {
    constexpr uint32_t digit_bits = 11, digits = 1u << digit_bits;
    static_assert(2 * digit_bits >= layout::max_bucket_bits, "two passes cover every bucket bit");
    std::vector<Pending> sorted(items.size());
    for (uint32_t shift = 0; shift < 2 * digit_bits; shift += digit_bits) {
        std::array<size_t, digits + 1> at{};
        for (const Pending& x : items)
            ++at[((x.bucket >> shift) & (digits - 1)) + 1];
        for (uint32_t d = 0; d < digits; ++d)
            at[d + 1] += at[d];
        for (const Pending& x : items)
            sorted[at[(x.bucket >> shift) & (digits - 1)]++] = x;
        items.swap(sorted);
    }
}

} // namespace

// Moves the references of the delta tables and those not yet indexed into the postings, in
// place: every bucket's postings move up by the new ones of the buckets before it, and its
// new ones follow them in position order, as a build would place them. That is one pass over
// the postings and a sort of the new ones, where a build passes over every frame twice and
// makes its arrays anew. The bucket count stays, so the caller builds instead when the frames
// outgrow it. Everything is allocated before the postings move, so a failure leaves the
// index unchanged.
void SourceIndex::fold() {
    load_all_chunks(); // every posting moves
    uint64_t frames = 0;
    for (size_t i = built_slots_; i < slots_.size(); ++i)
        if (slots_[i].live) frames += slots_[i].entry->frames.size();
    const size_t total = postings_[0].size() + frames;
    const bool parallel = total >= parallel_build_frames;
    std::array<std::vector<Pending>, layout::key_count> pending;
    for_each_key(parallel, [&](size_t m) {
        const auto key = static_cast<uint32_t>(m);
        // A quarter more room than needed, so that the folds that follow move in place.
        if (postings_[m].capacity() < total) postings_[m].reserve(total + total / 4);
        std::vector<Pending>& items = pending[m];
        items.reserve(frames);
        for (size_t i = built_slots_; i < slots_.size(); ++i) {
            const Slot& s = slots_[i];
            if (!s.live) continue;
            uint32_t position = s.start;
            for (uint32_t v : s.entry->frames)
                items.push_back({bucket_of(key_of(v, key)), Posting::make(position++, check_of(v, key))});
        }
        sort_by_bucket(items);
    });

    // From here on nothing is allocated.
    const size_t buckets = size_t{1} << bucket_shift_bits_;
    for_each_key(parallel, [&](size_t m) {
        LargeArray<uint32_t>& start = bucket_start_[m];
        LargeArray<Posting>& postings = postings_[m];
        const std::vector<Pending>& items = pending[m];
        postings.resize(total); // within the capacity reserved
        Posting* p = postings.data();
        size_t next = items.size(), to = total;
        for (size_t b = buckets; b-- > 0;) {
            const uint32_t first = start[b], last = start[b + 1];
            start[b + 1] = static_cast<uint32_t>(to);
            for (; next > 0 && items[next - 1].bucket == b; --next)
                p[--to] = items[next - 1].posting;
            for (uint32_t i = last; i > first;)
                p[--to] = p[--i];
        }
    });
    for (DeltaTable& d : delta_)
        d.clear();
    delta_frames_ = 0;
    built_slots_ = placed_slots_ = slots_.size();
    base_frames_ = total;
}

// Indexes the slots not yet indexed in the delta tables: the cells of every key are made
// and ordered first, so that the tables take them all or, on a failure, none.
void SourceIndex::place() {
    const size_t from = unindexed_from();
    uint64_t frames = 0;
    for (size_t i = from; i < slots_.size(); ++i)
        if (slots_[i].live) frames += slots_[i].entry->frames.size();
    std::array<std::vector<uint64_t>, layout::key_count> cells;
    for (size_t m = 0; m < layout::key_count; ++m) {
        const auto key = static_cast<uint32_t>(m);
        cells[m].reserve(frames);
        for (size_t i = from; i < slots_.size(); ++i) {
            const Slot& s = slots_[i];
            if (!s.live) continue;
            uint32_t position = s.start;
            for (uint32_t v : s.entry->frames)
                cells[m].push_back(DeltaTable::cell(key_of(v, key), check_of(v, key), position++));
        }
        delta_[m].prepare(cells[m]);
    }
    for (size_t m = 0; m < layout::key_count; ++m)
        delta_[m].insert(cells[m]);
    delta_frames_ += frames;
    placed_slots_ = slots_.size();
}

void SourceIndex::append(EntryPtr entry) {
    const uint32_t len = static_cast<uint32_t>(entry->frames.size());
    by_identifier_[entry->identifier] = static_cast<uint32_t>(slots_.size());
    slots_.push_back(Slot{std::move(entry), next_start_, true});
    next_start_ += len + reference_gap;
    live_frames_ += len;
}

bool SourceIndex::add(EntryPtr entry) {
    const bool replaced = by_identifier_.count(entry->identifier) != 0;
    add_batch({std::move(entry)});
    return replaced;
}

void SourceIndex::retire(uint32_t slot) {
    Slot& s = slots_[slot];
    s.live = false;
    live_frames_ -= s.entry->frames.size();
    dead_frames_ += s.entry->frames.size();
}

bool SourceIndex::unlink(const std::string& identifier) {
    auto it = by_identifier_.find(identifier);
    if (it == by_identifier_.end()) return false;
    retire(it->second);
    by_identifier_.erase(it);
    return true;
}

bool SourceIndex::remove(const std::string& identifier) {
    if (!unlink(identifier)) return false;
    compact_if_worthwhile();
    return true;
}

void SourceIndex::add_batch(std::vector<EntryPtr> entries) {
    // The last entry of each identifier is the one that stays.
    std::unordered_map<std::string, size_t> last;
    last.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        last[entries[i]->identifier] = i;
    std::vector<EntryPtr> fresh;
    fresh.reserve(last.size());
    uint64_t end = next_start_;
    for (size_t i = 0; i < entries.size(); ++i)
        if (last[entries[i]->identifier] == i) {
            end += entries[i]->frames.size() + reference_gap;
            fresh.push_back(std::move(entries[i]));
        }
    if (end > KESTRO_CATALOG_MAX_TOTAL_FRAMES)
        fail(KESTRO_CATALOG_E_LIMIT, "the catalog holds the most frames an id source can hold");
    slots_.reserve(slots_.size() + fresh.size());
    by_identifier_.reserve(by_identifier_.size() + fresh.size());
    for (EntryPtr& e : fresh) {
        unlink(e->identifier);
        append(std::move(e));
    }
    compact_if_worthwhile();
}

// A fold copies the postings and a build passes over every frame; doing either when the
// frames added to the delta tables or removed reach a quarter of the built ones (and at least
// about a thousand references' worth, which the delta tables answer as fast) keeps the cost
// per change constant on average and the delta tables and dead positions a small part of
// what a lookup reads.
uint64_t SourceIndex::rebuild_threshold() const {
    return std::max<uint64_t>(1u << 20, base_frames_ / 4);
}

// Called by every change: the index is built anew, its references laid out again without
// the gaps of the removed ones, when their frames reach the threshold; otherwise the change
// waits for the next lookup.
void SourceIndex::compact_if_worthwhile() {
    if (dead_frames_ < rebuild_threshold()) {
        changed_.store(true, std::memory_order_relaxed); // published by the catalog's lock
        return;
    }
    std::vector<EntryPtr> live;
    live.reserve(by_identifier_.size());
    for (const Slot& s : slots_)
        if (s.live) live.push_back(s.entry);
    build(std::move(live));
}

// ---- Indexing changes -------------------------------------------------------------------

void SourceIndex::ensure_indexed() const {
    if (!changed_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(indexing_);
    if (!changed_.load(std::memory_order_relaxed)) return;
    // The lookups that share the index hold the catalog's shared lock, so no change runs
    // meanwhile, and those after this one wait for it here; what this changes (postings,
    // delta tables and where they end) only lookups read. Indexes are never const objects.
    const_cast<SourceIndex*>(this)->index_changes();
}

// The references not yet indexed go to the delta tables when they are few against the
// built ones (a quarter of them, and at least fold_batch_frames); the delta tables are
// folded into the postings when they reach the threshold; the postings are made anew when
// there are none yet or the frames outgrow their buckets.
void SourceIndex::index_changes() {
    uint64_t waiting = 0;
    for (size_t i = unindexed_from(); i < slots_.size(); ++i)
        if (slots_[i].live) waiting += slots_[i].entry->frames.size();
    const bool few = waiting < std::max(fold_batch_frames, base_frames_ / 4);
    if (few) place();
    if (!few || delta_frames_ >= rebuild_threshold()) {
        if (base_frames_ != 0 && bucket_bits_for(live_frames_) == bucket_shift_bits_)
            fold();
        else
            make_postings(live_frames_);
    }
    changed_.store(false, std::memory_order_release);
}

// A build's layout: the gap between references, the keys' bits and the bucket hash at every
// table size. An image made under another layout would place positions or buckets elsewhere.
uint64_t SourceIndex::layout_id() {
    Checksum sum;
    sum.add_value(reference_gap);
    sum.add_value(sizeof(Posting));
    sum.add(layout::key_bit_of.data(), sizeof layout::key_bit_of);
    SourceIndex probe;
    for (uint32_t bits = 10; bits <= layout::max_bucket_bits; ++bits) {
        probe.bucket_shift_bits_ = bits;
        sum.add_value(bits);
        sum.add_value(probe.bucket_of(0x2A5F3C1u & layout::key_mask));
    }
    return sum.value();
}

uint32_t SourceIndex::bucket_bits_of(uint64_t frames) {
    return bucket_bits_for(frames);
}

EntryPtr SourceIndex::find(const std::string& identifier) const {
    auto it = by_identifier_.find(identifier);
    return it == by_identifier_.end() ? nullptr : slots_[it->second].entry;
}

// ---- Lookup -----------------------------------------------------------------------------

namespace {

// A key's own bits come in the order of steadiness (key bit j is the frame's (key_count x j +
// m)-th steadiest bit for j < own_bits); its last pair_bits own bits are the least steady of
// all its bits, and there the second wrong bit of a distorted frame is most likely. A
// thorough lookup also flips them two at a time: with a quarter of the bits wrong, each bit
// alike, a key then votes in 1.8% of the frames instead of 1.5% (real distortion flips those
// bits more often than the rest: more), for 15 probes besides the 23 within one bit. On real
// music 3% fast or slow this found 3.4 and 2.2 points more of the excerpts; eight bits (28
// probes) found 0.2 more, for a thorough lookup 3.5 times as slow at 50,000 references.
constexpr uint32_t pair_bits = 6;
constexpr uint32_t first_pair_bit = layout::own_bits - pair_bits;
static_assert(pair_bits <= layout::own_bits, "the pairs are taken from the key's own bits");
static_assert(first_pair_bit >= layout::own_bits / 2,
              "the pairs come from the less steady half of the own bits");
static_assert(
    [] {
        for (uint32_t m = 0; m < layout::key_count; ++m)
            for (uint32_t j = 0; j < layout::own_bits; ++j)
                if (layout::key_bit_of[m][j] != layout::steadiest_bits[layout::key_count * j + m])
                    return false;
        return true;
    }(),
    "a key's own bits must come steadiest first");
constexpr uint32_t max_probes_per_key = 1 + layout::key_bits + pair_bits * (pair_bits - 1) / 2;

// The keys a lookup probes for one key of an excerpt frame: the key itself and, with
// near_keys, every key one bit away and every key two of the least steady bits away. Returns
// how many were written.
uint32_t probe_keys(uint32_t key, bool near_keys, uint32_t* out) {
    out[0] = key;
    if (!near_keys) return 1;
    uint32_t count = 1;
    for (uint32_t b = 0; b < layout::key_bits; ++b)
        out[count++] = key ^ (1u << b);
    for (uint32_t a = first_pair_bit; a < layout::own_bits; ++a)
        for (uint32_t b = a + 1; b < layout::own_bits; ++b)
            out[count++] = key ^ (1u << a) ^ (1u << b);
    return count;
}

} // namespace

// ---- Keys of an excerpt ------------------------------------------------------------------

void excerpt_keys::probes(const uint32_t* excerpt, uint32_t n, bool thorough, std::vector<Probe>& out) {
    const bool near_keys = (thorough ? thorough_budget : default_budget).near_keys;
    out.clear();
    uint32_t keys[max_probes_per_key];
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t m = 0; m < layout::key_count; ++m) {
            const uint32_t count = probe_keys(key_of(excerpt[i], m), near_keys, keys);
            for (uint32_t k = 0; k < count; ++k)
                out.push_back({keys[k], i, m});
        }
}

bool excerpt_keys::passes(uint32_t posting_check, uint32_t excerpt_check, bool thorough) {
    return check_distance[posting_check ^ excerpt_check] <=
           (thorough ? thorough_budget : default_budget).check_slack;
}

// ---- Lookup -----------------------------------------------------------------------------

// The index's slots as the vote's candidates.
class SourceIndex::Line final : public CandidateLine {
  public:
    explicit Line(const std::vector<Slot>& slots) : slots_(slots) {}
    uint32_t slot_of(uint32_t position, uint32_t& start) const override {
        auto it = std::upper_bound(slots_.begin(), slots_.end(), position,
                                   [](uint32_t p, const Slot& slot) { return p < slot.start; });
        start = (it - 1)->start;
        return static_cast<uint32_t>(it - 1 - slots_.begin());
    }
    bool usable(uint32_t slot) const override { return slots_[slot].live && slots_[slot].entry->intact(); }
    EntryPtr entry(uint32_t slot) const override { return slots_[slot].entry; }

  private:
    const std::vector<Slot>& slots_;
};

std::vector<Match> SourceIndex::lookup(const uint32_t* excerpt, uint32_t n, uint32_t max, double min_score,
                                       const Effort& effort, const AbortCheck& abort,
                                       Match* best_below) const {
    if (best_below) *best_below = Match{};
    if (slots_.empty() || n < KESTRO_CATALOG_MIN_OVERLAP) return {};
    if (remote_)
        return remote_->lookup(remote_source_, excerpt, n, effort.thorough, max, min_score, abort,
                               best_below);
    ensure_indexed();
    Scratch& s = scratch();
    const Budget& budget = effort.thorough ? thorough_budget : default_budget;
    excerpt_keys::probes(excerpt, n, effort.thorough, s.probes);
    auto mask_of = [&](size_t j) { return s.probes[j].mask; };

    // Find every key's postings. Each step reads memory that is unlikely to be cached, so
    // every read is requested prefetch_distance steps ahead of its use.
    const bool built = base_frames_ != 0;
    const size_t probes = s.probes.size();
    s.buckets.resize(probes);
    for (size_t j = 0; built && j < probes; ++j)
        s.buckets[j] = bucket_of(s.probes[j].key);
    if (built) ensure_chunks(probes, [&](size_t j) { return std::pair{mask_of(j), s.buckets[j]}; });
    for (size_t j = 0; built && j < std::min(probes, prefetch_distance); ++j)
        __builtin_prefetch(&bucket_start_[mask_of(j)][s.buckets[j]]);
    s.spans.clear();
    // The positions whose check values pass, gathered first: the vote table is then sized by
    // the votes (a small fraction of the positions read), small enough to stay in cache.
    s.hits.clear();
    s.hit_distances.clear();
    const bool screening = budget.screened_candidates != 0;
    size_t total = 0;
    for (size_t j = 0; j < probes; ++j) {
        const uint32_t i = s.probes[j].frame, m = s.probes[j].mask;
        const uint32_t check = check_of(excerpt[i], m);
        if (built) {
            if (j + prefetch_distance < probes)
                __builtin_prefetch(
                    &bucket_start_[mask_of(j + prefetch_distance)][s.buckets[j + prefetch_distance]]);
            const uint32_t b = s.buckets[j];
            const Posting* base = postings_[m].data();
            const auto key_distance =
                static_cast<uint32_t>(std::popcount(s.probes[j].key ^ key_of(excerpt[i], m)));
            Span span{base + bucket_start_[m][b], base + bucket_start_[m][b + 1], i, check, key_distance};
            if (span.begin != span.end) {
                s.spans.push_back(span);
                total += static_cast<size_t>(span.end - span.begin);
            }
        }
        if (delta_frames_ != 0)
            delta_[m].find(s.probes[j].key, [&](uint32_t c, uint32_t position) {
                if (check_distance[c ^ check] > budget.check_slack) return;
                s.hits.push_back({position - i, position});
                if (screening)
                    s.hit_distances.push_back(static_cast<uint8_t>(
                        check_distance[c ^ check] + std::popcount(s.probes[j].key ^ key_of(excerpt[i], m))));
            });
    }

    // Vote on the alignment of every shared key. The check test passes about one posting in
    // six, at random, so a branch on it would be mispredicted often: every posting's hit is
    // written, and the next one goes over it unless it passed (a thorough lookup, which keeps
    // each hit's distance beside it, branches).
    const size_t delta_hits = s.hits.size();
    s.hits.resize(delta_hits + total);
    Hit* out = s.hits.data() + delta_hits;
    size_t since_poll = 0;
    for (size_t j = 0; j < std::min(s.spans.size(), prefetch_distance); ++j)
        prefetch_span(s.spans[j]);
    const uint32_t slack = budget.check_slack;
    for (size_t j = 0; j < s.spans.size(); ++j) {
        if (j + prefetch_distance < s.spans.size()) prefetch_span(s.spans[j + prefetch_distance]);
        const Span& span = s.spans[j];
        if (screening) {
            // Thorough lookups keep each hit's distance for the screen of one-vote bins.
            for (const Posting* p = span.begin; p != span.end; ++p) {
                const uint32_t distance = check_distance[p->check() ^ span.check];
                if (distance > slack) continue;
                const uint32_t position = p->position();
                *out++ = {position - span.frame, position};
                s.hit_distances.push_back(static_cast<uint8_t>(distance + span.key_distance));
            }
        } else {
            for (const Posting* p = span.begin; p != span.end; ++p) {
                const uint32_t position = p->position();
                *out = {position - span.frame, position};
                out += check_distance[p->check() ^ span.check] <= slack;
            }
        }
        since_poll += static_cast<size_t>(span.end - span.begin);
        if (since_poll >= KESTRO_CATALOG_ABORT_STEP) {
            abort.poll();
            since_poll = 0;
        }
    }
    s.hits.resize(static_cast<size_t>(out - s.hits.data()));
    Line line(slots_);
    return decide_votes(excerpt, n, s.hits, effort.thorough, line, max, min_score, abort, best_below,
                        screening ? &s.hit_distances : nullptr);
}

namespace {

// Picks the most-voted bins of the vote table (a bin overlapping one already picked counts
// once), verifies each straight around its voted alignments, then the best few for drift too.
// Leaves the verified candidates in the thread's scratch.
void verify_screened(const uint32_t* excerpt, uint32_t n, const Budget& budget, CandidateLine& line,
                     const AbortCheck& abort);

// Picks a voted bin for verification into the scratch's verified candidates (match still to
// come), unless its reference may not match or a picked candidate already covers its
// alignments. Returns whether it was picked (then it is the last one).
bool pick(const VoteTable::Cell& cell, CandidateLine& line) {
    Scratch& s = scratch();
    uint32_t start = 0;
    const uint32_t slot = line.slot_of(cell.sample, start);
    if (!line.usable(slot)) return false; // a damaged reference is never a match
    // An alignment before the reference's start wraps below 0 on the position line.
    const int64_t first = static_cast<int32_t>(static_cast<uint32_t>(cell.first - start));
    const int64_t lo = first + cell.lo, hi = first + cell.hi;
    const bool repeated = std::any_of(s.verified.begin(), s.verified.end(), [&](const Verified& v) {
        return v.slot == slot && lo <= v.hi + alignment_slack && hi >= v.lo - alignment_slack;
    });
    if (repeated) return false;
    s.verified.push_back(Verified{slot, lo, hi, Match{}});
    return true;
}

// The bit errors of the excerpt frames within screen_half of a one-vote bin's voting frame,
// at the voter's alignment: over a few seconds even 3% drift moves the alignment by about a
// frame, so a true alignment that the keys gave one vote shows there where the whole excerpt
// placed straight would not. UINT32_MAX when the window lies outside the reference.
uint32_t screen_errors(const uint32_t* excerpt, uint32_t n, const Entry& reference, int64_t alignment,
                       uint32_t frame) {
    const int64_t len = static_cast<int64_t>(reference.frames.size());
    const int64_t first = std::max<int64_t>({0, static_cast<int64_t>(frame) - screen_half, -alignment});
    const int64_t last = std::min<int64_t>({n, static_cast<int64_t>(frame) + screen_half, len - alignment});
    if (last - first < static_cast<int64_t>(screen_half)) return UINT32_MAX;
    const auto count = static_cast<uint32_t>(last - first);
    const uint32_t errors = bit_errors(excerpt + first, reference.frames.data() + alignment + first, count);
    // Scaled to a whole window, so that windows cut by an end compare with full ones.
    return static_cast<uint32_t>(uint64_t{errors} * 2 * screen_half / count);
}

void verify_votes(const uint32_t* excerpt, uint32_t n, const Budget& budget, CandidateLine& line, bool screen,
                  const AbortCheck& abort) {
    Scratch& s = scratch();
    s.candidates.clear();
    s.left_out.clear();
    screen = screen && budget.screened_candidates != 0;
    const bool few = s.votes.used.size() <= budget.verified_candidates;
    uint32_t top = 0;
    for (uint32_t h : s.votes.used)
        top = std::max(top, s.votes.cells[h].votes);
    // Next to a well-voted bin, one with a fraction of its votes and no more than chance gives
    // (neighbouring frames that share a key give a bin two or three) is not worth verifying;
    // a bin with more votes may be another copy of the same audio and is.
    const uint32_t needed =
        std::max(budget.min_votes, std::min(top / candidate_vote_ratio, chance_votes + 1));
    for (uint32_t h : s.votes.used) {
        const VoteTable::Cell& c = s.votes.cells[h];
        if (c.votes >= needed || few)
            s.candidates.push_back(c);
        else if (screen && (c.bin & 1) == 0)
            s.left_out.push_back(c); // one phase of bins: the other holds the same votes
    }
    std::sort(s.candidates.begin(), s.candidates.end(),
              [](const VoteTable::Cell& a, const VoteTable::Cell& b) {
                  return a.votes != b.votes ? a.votes > b.votes : a.bin < b.bin;
              });
    // The candidates to verify, first picked (so that a server's line reads their frames at
    // once), then verified straight.
    s.verified.clear();
    size_t c = 0;
    for (; c < s.candidates.size() && s.verified.size() < budget.verified_candidates; ++c)
        pick(s.candidates[c], line);
    if (screen)
        s.left_out.insert(s.left_out.end(), s.candidates.begin() + static_cast<ptrdiff_t>(c),
                          s.candidates.end());
    s.fetched.clear();
    for (const Verified& v : s.verified)
        s.fetched.push_back(v.slot);
    line.fetch(s.fetched);
    for (Verified& v : s.verified) {
        abort.poll();
        EntryPtr entry = line.entry(v.slot);
        if (!entry) continue; // gone since its postings were read: overlap 0, never a match
        v.match = verify_straight(excerpt, n, *entry, v.lo, v.hi, alignment_slack);
        v.match.entry = std::move(entry);
    }
    // Drift: the best straight candidates, wherever they scored, unless one stands so far
    // above them that they cannot catch up.
    const size_t k = std::min(budget.drift_candidates, s.verified.size());
    std::partial_sort(s.verified.begin(), s.verified.begin() + static_cast<ptrdiff_t>(k), s.verified.end(),
                      [](const Verified& a, const Verified& b) { return a.match.score > b.match.score; });
    for (size_t d = 0; d < k; ++d) {
        if (d > 0 && s.verified[d].match.score < s.verified[0].match.score - drift_gain) break;
        Verified& v = s.verified[d];
        if (!v.match.entry) continue;
        abort.poll();
        verify_drift(excerpt, n, *v.match.entry, v.lo, v.hi, alignment_slack, v.match);
    }
    if (screen) verify_screened(excerpt, n, budget, line, abort);
}

// The bins the votes left out, screened by the bit errors near their voting frame: the best
// budget.screened_candidates of them are verified straight and for drift. The line's
// entries are read without a fetch: only the in-memory index screens.
void verify_screened(const uint32_t* excerpt, uint32_t n, const Budget& budget, CandidateLine& line,
                     const AbortCheck& abort) {
    Scratch& s = scratch();
    // The closest voters first when there are more bins than the screen reads.
    if (s.left_out.size() > screen_limit)
        std::nth_element(
            s.left_out.begin(), s.left_out.begin() + screen_limit, s.left_out.end(),
            [](const VoteTable::Cell& a, const VoteTable::Cell& b) { return a.distance < b.distance; });
    const size_t count = std::min(s.left_out.size(), screen_limit);
    s.screened.clear();
    for (size_t j = 0; j < count; ++j) {
        const VoteTable::Cell& cell = s.left_out[j];
        uint32_t start = 0;
        const uint32_t slot = line.slot_of(cell.sample, start);
        if (!line.usable(slot)) continue;
        const EntryPtr entry = line.entry(slot);
        if (!entry) continue;
        const int64_t alignment = static_cast<int32_t>(cell.first - start);
        const uint32_t frame = cell.sample - cell.first; // the excerpt frame of the first voter
        const uint32_t errors = screen_errors(excerpt, n, *entry, alignment, frame);
        if (errors != UINT32_MAX) s.screened.push_back({errors, static_cast<uint32_t>(j)});
        if ((j & 255) == 255) abort.poll();
    }
    const size_t k = std::min(budget.screened_candidates, s.screened.size());
    std::partial_sort(s.screened.begin(), s.screened.begin() + static_cast<ptrdiff_t>(k), s.screened.end());
    for (size_t j = 0; j < k; ++j) {
        abort.poll();
        if (!pick(s.left_out[s.screened[j].second], line)) continue;
        Verified& v = s.verified.back();
        EntryPtr entry = line.entry(v.slot);
        if (!entry) continue;
        v.match = verify_straight(excerpt, n, *entry, v.lo, v.hi, alignment_slack);
        v.match.entry = std::move(entry);
        verify_drift(excerpt, n, *v.match.entry, v.lo, v.hi, alignment_slack, v.match);
    }
}

} // namespace

std::vector<Match> decide_votes(const uint32_t* excerpt, uint32_t n, const std::vector<Hit>& hits,
                                bool thorough, CandidateLine& line, uint32_t max, double min_score,
                                const AbortCheck& abort, Match* best_below,
                                const std::vector<uint8_t>* hit_distances) {
    if (best_below) *best_below = Match{};
    Scratch& s = scratch();
    s.votes.reset(hits.size());
    for (size_t h = 0; h < hits.size(); ++h)
        s.votes.vote(hits[h].first, hits[h].second, hit_distances ? (*hit_distances)[h] : 0);
    verify_votes(excerpt, n, thorough ? thorough_budget : default_budget, line, hit_distances != nullptr,
                 abort);

    // The matches, one per reference (its best alignment), and the best one that missed.
    std::vector<Match> matches;
    std::vector<uint32_t> matched_slots;
    for (const Verified& v : s.verified) {
        const Match& m = v.match;
        if (m.overlap == 0) continue;
        if (m.score < min_score) {
            if (best_below && m.score > best_below->score) *best_below = m;
            continue;
        }
        auto seen = std::find(matched_slots.begin(), matched_slots.end(), v.slot);
        if (seen == matched_slots.end()) {
            matched_slots.push_back(v.slot);
            matches.push_back(m);
        } else {
            Match& earlier = matches[static_cast<size_t>(seen - matched_slots.begin())];
            if (m.score > earlier.score) earlier = m;
        }
    }
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.entry->identifier < b.entry->identifier;
    });
    if (matches.size() > max) matches.resize(max);
    return matches;
}

} // namespace kestro::catalog

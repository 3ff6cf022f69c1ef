/*
 * catalog_index.cpp - building the inverted index, voting and verification.
 */
#include "catalog_index.h"
#include "catalog_platform.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

namespace kestro::catalog {

namespace {

// Positions left free between two references, so that an alignment of an excerpt that
// starts before its reference does not fall on the previous reference's last frames.
constexpr uint32_t reference_gap = 256;
// Alignments verified per lookup, the most-voted first, and the neighbouring alignments
// tried around each (frames that repeat shift the votes by a frame or two).
constexpr size_t verified_candidates = 12;
constexpr int32_t alignment_slack = 2;
// Fewest votes for an alignment to be verified, unless there are few alignments at all.
constexpr uint32_t min_votes = 2;
// Steps between requesting a bucket or a run of positions and reading it: enough to keep
// the memory system busy with several reads at once.
constexpr size_t prefetch_distance = 16;
// Builds of this many frames or more make the masks' tables in parallel.
constexpr uint64_t parallel_build_frames = 1u << 20;

uint32_t key_of(uint32_t value, uint32_t shift) {
    return (value >> shift) & ((1u << SourceIndex::key_bits) - 1);
}
// The 10 bits of the value outside the key at shift (0 or 10), packed.
uint32_t check_of(uint32_t value, uint32_t shift) {
    return shift == 0 ? value >> 22 : value & 0x3FF;
}
// Whether two check values differ in at most check_slack bits, by table: the portable
// build has no population count instruction.
constexpr std::array<bool, 1024> close_checks = [] {
    std::array<bool, 1024> t{};
    for (uint32_t x = 0; x < 1024; ++x)
        t[x] = static_cast<uint32_t>(std::popcount(x)) <= SourceIndex::check_slack;
    return t;
}();
bool check_passes(uint32_t a, uint32_t b) {
    return close_checks[(a ^ b) & 0x3FF];
}

// ---- Voting -----------------------------------------------------------------------------

// Open-addressing counter of votes per alignment, reused across the lookups of a thread: a
// cell belongs to the current lookup when its stamp equals the lookup's generation, so a
// new lookup needs no clearing.
struct VoteTable {
    struct Cell {
        uint32_t stamp, alignment, sample, votes;
    };
    std::vector<Cell> cells;
    std::vector<uint32_t> used;
    uint32_t mask = 0;
    uint32_t generation = 0;

    void reset(size_t expected) {
        size_t capacity = 64;
        while (capacity < expected * 2)
            capacity *= 2;
        if (capacity > cells.size()) {
            cells.assign(capacity, Cell{0, 0, 0, 0});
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
    void vote(uint32_t alignment, uint32_t position) {
        uint32_t h = (alignment * 0x9E3779B1u) & mask;
        for (;;) {
            Cell& c = cells[h];
            if (c.stamp != generation) {
                c = Cell{generation, alignment, position, 1};
                used.push_back(h);
                return;
            }
            if (c.alignment == alignment) {
                ++c.votes;
                return;
            }
            h = (h + 1) & mask;
        }
    }
};

struct Span {
    const uint32_t* begin;
    const uint32_t* end;
    const uint16_t* checks; // beside begin; null when the positions were checked already
    uint32_t frame;
    uint32_t check; // the excerpt frame's check bits
};

struct Scratch {
    VoteTable votes;
    std::vector<Span> spans;
    std::vector<uint32_t> buckets;
    std::vector<VoteTable::Cell> candidates;
    std::vector<uint32_t> delta_positions;
    std::vector<Span> delta_spans;
    std::vector<std::pair<size_t, size_t>> delta_ranges;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Bit errors and overlap of the excerpt placed with its frame 0 on reference frame offset.
bool errors_at(const uint32_t* excerpt, uint32_t n, const Entry& reference, int64_t offset, Match& out) {
    const int64_t len = static_cast<int64_t>(reference.frames.size());
    const int64_t first = std::max<int64_t>(0, -offset);
    const int64_t last = std::min<int64_t>(n, len - offset);
    if (last - first < static_cast<int64_t>(KESTRO_CATALOG_MIN_OVERLAP)) return false;
    const uint32_t overlap = static_cast<uint32_t>(last - first);
    const uint32_t errors = bit_errors(excerpt + first, reference.frames.data() + offset + first, overlap);
    out.offset = static_cast<int32_t>(offset);
    out.overlap = overlap;
    out.bit_errors = errors;
    // Frames of the excerpt outside the reference count as chance agreement, half their bits
    // wrong: a short overlap at the reference's edge cannot score like a whole excerpt.
    const uint64_t missing = n - overlap;
    out.score = 1.0 - static_cast<double>(errors + 16 * missing) / (32.0 * n);
    return true;
}

} // namespace

// ---- Bit errors -------------------------------------------------------------------------

namespace {

inline __attribute__((always_inline)) uint32_t count_bit_errors(const uint32_t* a, const uint32_t* b,
                                                                uint32_t n) {
    uint32_t errors = 0;
    uint32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        uint64_t x, y;
        __builtin_memcpy(&x, a + i, 8);
        __builtin_memcpy(&y, b + i, 8);
        errors += static_cast<uint32_t>(std::popcount(x ^ y));
    }
    if (i < n) errors += static_cast<uint32_t>(std::popcount(a[i] ^ b[i]));
    return errors;
}

using BitErrorsFn = uint32_t (*)(const uint32_t*, const uint32_t*, uint32_t);

uint32_t bit_errors_portable(const uint32_t* a, const uint32_t* b, uint32_t n) {
    return count_bit_errors(a, b, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loop with the population count instruction, for processors that have it.
__attribute__((target("popcnt"))) uint32_t bit_errors_popcnt(const uint32_t* a, const uint32_t* b,
                                                             uint32_t n) {
    return count_bit_errors(a, b, n);
}
BitErrorsFn choose_bit_errors() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") ? bit_errors_popcnt : bit_errors_portable;
}
#else
BitErrorsFn choose_bit_errors() {
    return bit_errors_portable;
}
#endif

} // namespace

uint32_t bit_errors(const uint32_t* a, const uint32_t* b, uint32_t n) {
    static const BitErrorsFn chosen = choose_bit_errors();
    return chosen(a, b, n);
}

Match align_exhaustive(const uint32_t* excerpt, uint32_t n, const Entry& reference, const AbortCheck& abort) {
    Match best;
    const int64_t len = static_cast<int64_t>(reference.frames.size());
    const int64_t lowest = -static_cast<int64_t>(n) + KESTRO_CATALOG_MIN_OVERLAP;
    const int64_t highest = len - KESTRO_CATALOG_MIN_OVERLAP;
    Match m;
    for (int64_t offset = lowest; offset <= highest; ++offset) {
        if (((offset - lowest) & 255) == 0) abort.poll();
        if (errors_at(excerpt, n, reference, offset, m) && m.score > best.score) best = m;
    }
    return best;
}

// ---- Large arrays -----------------------------------------------------------------------

void* large_array_allocate(size_t bytes) {
    return platform::allocate_large(bytes);
}

void large_array_free(void* p, size_t bytes) {
    platform::free_large(p, bytes);
}

// ---- Delta table ------------------------------------------------------------------------

void DeltaTable::insert(uint32_t key, uint32_t check, uint32_t position) {
    if ((count_ + 1) * 2 > cells_.size()) {
        // Grow to keep the table at most half full; pairs are placed again.
        const size_t size = std::max<size_t>(1024, cells_.size() * 2);
        std::vector<uint64_t> old(size, empty_cell);
        old.swap(cells_);
        mask_ = size - 1;
        shift_ = 64 - static_cast<uint32_t>(std::countr_zero(size));
        for (uint64_t c : old)
            if (c != empty_cell) {
                size_t h = slot_of(static_cast<uint32_t>(c >> 42));
                while (cells_[h] != empty_cell)
                    h = (h + 1) & mask_;
                cells_[h] = c;
            }
    }
    size_t h = slot_of(key);
    while (cells_[h] != empty_cell)
        h = (h + 1) & mask_;
    cells_[h] = (static_cast<uint64_t>(key) << 42) | (static_cast<uint64_t>(check) << 32) | position;
    ++count_;
}

void DeltaTable::clear() {
    std::vector<uint64_t>().swap(cells_);
    count_ = 0;
    mask_ = 0;
    shift_ = 64;
}

// ---- Building ---------------------------------------------------------------------------

uint32_t SourceIndex::bucket_of(uint32_t key) const {
    if (bucket_shift_bits_ >= key_bits) return key;
    return (key * 0x9E3779B1u) >> (32 - bucket_shift_bits_);
}

void SourceIndex::build(std::vector<EntryPtr> entries) {
    slots_.clear();
    by_identifier_.clear();
    for (auto& d : delta_)
        d.clear();
    delta_frames_ = 0;
    dead_frames_ = 0;
    live_frames_ = 0;
    next_start_ = 0;
    slots_.reserve(entries.size());
    by_identifier_.reserve(entries.size());
    for (EntryPtr& e : entries) {
        const uint32_t len = static_cast<uint32_t>(e->frames.size());
        by_identifier_[e->identifier] = static_cast<uint32_t>(slots_.size());
        slots_.push_back(Slot{std::move(e), next_start_, true});
        next_start_ += len + reference_gap;
        live_frames_ += len;
    }
    // As many buckets as frames (a power of two, at most one per key): a lookup then reads
    // about one position per key that is not its own, whatever the catalog's size.
    uint32_t bits = 10;
    while (bits < key_bits && (1ull << bits) < live_frames_)
        ++bits;
    bucket_shift_bits_ = bits;
    base_frames_ = live_frames_;
    const size_t buckets = size_t{1} << bits;
    auto build_mask = [&](size_t m) {
        LargeArray<uint32_t>& start = bucket_start_[m];
        LargeArray<uint32_t>& postings = postings_[m];
        start.assign(buckets + 1, 0);
        for (const Slot& s : slots_)
            for (uint32_t v : s.entry->frames)
                ++start[bucket_of(key_of(v, key_shifts[m])) + 1];
        for (size_t b = 0; b < buckets; ++b)
            start[b + 1] += start[b];
        LargeArray<uint16_t>& checks = checks_[m];
        postings.resize(live_frames_);
        checks.resize(live_frames_);
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (const Slot& s : slots_) {
            uint32_t position = s.start;
            for (uint32_t v : s.entry->frames) {
                const uint32_t at = fill[bucket_of(key_of(v, key_shifts[m]))]++;
                postings[at] = position++;
                checks[at] = static_cast<uint16_t>(check_of(v, key_shifts[m]));
            }
        }
    };
    // The masks' tables are independent: a large build makes them on threads of its own.
    if (live_frames_ < parallel_build_frames) {
        for (size_t m = 0; m < key_shifts.size(); ++m)
            build_mask(m);
        return;
    }
    std::array<std::exception_ptr, key_shifts.size()> failed;
    std::vector<std::thread> threads;
    threads.reserve(key_shifts.size());
    for (size_t m = 1; m < key_shifts.size(); ++m) {
        try {
            threads.emplace_back([&, m] {
                try {
                    build_mask(m);
                } catch (...) {
                    failed[m] = std::current_exception();
                }
            });
        } catch (const std::system_error&) { // no thread to be had: build it here
            build_mask(m);
        }
    }
    try {
        build_mask(0);
    } catch (...) {
        failed[0] = std::current_exception();
    }
    for (std::thread& t : threads)
        t.join();
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
}

void SourceIndex::place(EntryPtr entry) {
    const uint32_t len = static_cast<uint32_t>(entry->frames.size());
    if (static_cast<uint64_t>(next_start_) + len + reference_gap > KESTRO_CATALOG_MAX_TOTAL_FRAMES)
        fail(KESTRO_CATALOG_E_LIMIT, "the catalog holds the most frames an id source can hold");
    slots_.reserve(slots_.size() + 1);
    by_identifier_.reserve(by_identifier_.size() + 1);
    uint32_t position = next_start_;
    for (uint32_t v : entry->frames) {
        for (size_t m = 0; m < key_shifts.size(); ++m)
            delta_[m].insert(key_of(v, key_shifts[m]), check_of(v, key_shifts[m]), position);
        ++position;
    }
    by_identifier_[entry->identifier] = static_cast<uint32_t>(slots_.size());
    slots_.push_back(Slot{std::move(entry), next_start_, true});
    next_start_ += len + reference_gap;
    live_frames_ += len;
    delta_frames_ += len;
}

bool SourceIndex::add(EntryPtr entry) {
    const bool replaced = remove(entry->identifier);
    place(std::move(entry));
    rebuild_if_worthwhile();
    return replaced;
}

bool SourceIndex::remove(const std::string& identifier) {
    auto it = by_identifier_.find(identifier);
    if (it == by_identifier_.end()) return false;
    Slot& s = slots_[it->second];
    s.live = false;
    live_frames_ -= s.entry->frames.size();
    dead_frames_ += s.entry->frames.size();
    by_identifier_.erase(it);
    rebuild_if_worthwhile();
    return true;
}

void SourceIndex::add_batch(std::vector<EntryPtr> entries) {
    uint64_t frames = 0;
    for (const EntryPtr& e : entries)
        frames += e->frames.size();
    // A batch of a quarter of the built frames or more is cheaper to build in than to add.
    if (frames < std::max<uint64_t>(1u << 16, base_frames_ / 4)) {
        for (EntryPtr& e : entries)
            add(std::move(e));
        return;
    }
    // One build over the references that stay and the new ones.
    std::unordered_map<std::string, size_t> last; // identifier -> its last entry in the batch
    last.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        last[entries[i]->identifier] = i;
    std::vector<EntryPtr> all;
    all.reserve(by_identifier_.size() + entries.size());
    for (const Slot& s : slots_)
        if (s.live && !last.count(s.entry->identifier)) all.push_back(s.entry);
    for (size_t i = 0; i < entries.size(); ++i)
        if (last[entries[i]->identifier] == i) all.push_back(std::move(entries[i]));
    build(std::move(all));
}

// A rebuild costs a pass over every frame; doing it when the added or removed frames reach
// a quarter of the built ones (and at least about a thousand references' worth, which the
// delta tables answer as fast) keeps the cost per change constant on average and the
// delta tables and dead positions a small part of what a lookup reads.
uint64_t SourceIndex::rebuild_threshold() const {
    return std::max<uint64_t>(1u << 20, base_frames_ / 4);
}

void SourceIndex::rebuild_if_worthwhile() {
    const uint64_t threshold = rebuild_threshold();
    if (delta_frames_ < threshold && dead_frames_ < threshold) return;
    std::vector<EntryPtr> live;
    live.reserve(by_identifier_.size());
    for (const Slot& s : slots_)
        if (s.live) live.push_back(s.entry);
    build(std::move(live));
}

EntryPtr SourceIndex::find(const std::string& identifier) const {
    auto it = by_identifier_.find(identifier);
    return it == by_identifier_.end() ? nullptr : slots_[it->second].entry;
}

// ---- Lookup -----------------------------------------------------------------------------

std::vector<Match> SourceIndex::lookup(const uint32_t* excerpt, uint32_t n, uint32_t max, double min_score,
                                       const AbortCheck& abort) const {
    std::vector<Match> matches;
    if (slots_.empty() || n < KESTRO_CATALOG_MIN_OVERLAP) return matches;
    Scratch& s = scratch();
    constexpr size_t masks = key_shifts.size();

    // Find every key's postings. Each step reads memory that is unlikely to be cached, so
    // every read is requested prefetch_distance steps ahead of its use.
    const bool built = base_frames_ != 0;
    const size_t probes = static_cast<size_t>(n) * masks;
    s.buckets.resize(probes);
    for (uint32_t i = 0; built && i < n; ++i)
        for (size_t m = 0; m < masks; ++m)
            s.buckets[i * masks + m] = bucket_of(key_of(excerpt[i], key_shifts[m]));
    for (size_t j = 0; built && j < std::min(probes, prefetch_distance); ++j)
        __builtin_prefetch(&bucket_start_[j % masks][s.buckets[j]]);
    s.spans.clear();
    s.delta_positions.clear();
    s.delta_spans.clear();
    s.delta_ranges.clear();
    size_t total = 0;
    for (uint32_t i = 0; i < n; ++i)
        for (size_t m = 0; m < masks; ++m) {
            if (built) {
                const size_t j = i * masks + m;
                if (j + prefetch_distance < probes)
                    __builtin_prefetch(
                        &bucket_start_[(j + prefetch_distance) % masks][s.buckets[j + prefetch_distance]]);
                const uint32_t b = s.buckets[j];
                const uint32_t* base = postings_[m].data();
                const uint32_t first = bucket_start_[m][b];
                Span span{base + first, base + bucket_start_[m][b + 1], checks_[m].data() + first, i,
                          check_of(excerpt[i], key_shifts[m])};
                if (span.begin != span.end) {
                    s.spans.push_back(span);
                    total += static_cast<size_t>(span.end - span.begin);
                }
            }
            if (delta_frames_ != 0) {
                // The delta's positions of this key, gathered so that they vote as a span.
                const size_t first = s.delta_positions.size();
                const uint32_t check = check_of(excerpt[i], key_shifts[m]);
                delta_[m].find(key_of(excerpt[i], key_shifts[m]), [&](uint32_t c, uint32_t position) {
                    if (check_passes(c, check)) s.delta_positions.push_back(position);
                });
                if (s.delta_positions.size() != first) {
                    s.delta_spans.push_back(Span{nullptr, nullptr, nullptr, i, check});
                    s.delta_ranges.emplace_back(first, s.delta_positions.size());
                    total += s.delta_positions.size() - first;
                }
            }
        }

    // Vote on the alignment of every shared key. The delta's positions are in one array that
    // no longer grows: their spans point into it now.
    for (size_t d = 0; d < s.delta_spans.size(); ++d) {
        s.delta_spans[d].begin = s.delta_positions.data() + s.delta_ranges[d].first;
        s.delta_spans[d].end = s.delta_positions.data() + s.delta_ranges[d].second;
        s.spans.push_back(s.delta_spans[d]);
    }
    s.votes.reset(total);
    size_t since_poll = 0;
    for (size_t j = 0; j < std::min(s.spans.size(), prefetch_distance); ++j) {
        __builtin_prefetch(s.spans[j].begin);
        if (s.spans[j].checks) __builtin_prefetch(s.spans[j].checks);
    }
    for (size_t j = 0; j < s.spans.size(); ++j) {
        if (j + prefetch_distance < s.spans.size()) {
            const Span& ahead = s.spans[j + prefetch_distance];
            __builtin_prefetch(ahead.begin);
            if (ahead.checks) __builtin_prefetch(ahead.checks);
        }
        const Span& span = s.spans[j];
        if (span.checks) {
            const uint16_t* c = span.checks;
            for (const uint32_t* p = span.begin; p != span.end; ++p, ++c)
                if (check_passes(*c, span.check)) s.votes.vote(*p - span.frame, *p);
        } else {
            for (const uint32_t* p = span.begin; p != span.end; ++p)
                s.votes.vote(*p - span.frame, *p);
        }
        since_poll += static_cast<size_t>(span.end - span.begin);
        if (since_poll >= KESTRO_CATALOG_ABORT_STEP) {
            abort.poll();
            since_poll = 0;
        }
    }

    // The most-voted alignments.
    s.candidates.clear();
    for (uint32_t h : s.votes.used) {
        const VoteTable::Cell& c = s.votes.cells[h];
        if (c.votes >= min_votes || s.votes.used.size() <= verified_candidates) s.candidates.push_back(c);
    }
    const size_t k = std::min(s.candidates.size(), verified_candidates);
    std::partial_sort(s.candidates.begin(), s.candidates.begin() + static_cast<ptrdiff_t>(k),
                      s.candidates.end(), [](const VoteTable::Cell& a, const VoteTable::Cell& b) {
                          return a.votes != b.votes ? a.votes > b.votes : a.alignment < b.alignment;
                      });

    // Verify each by the bit error rate, keeping the best alignment per reference.
    std::vector<uint32_t> matched_slots;
    for (size_t c = 0; c < k; ++c) {
        abort.poll();
        const VoteTable::Cell& cell = s.candidates[c];
        auto it = std::upper_bound(slots_.begin(), slots_.end(), cell.sample,
                                   [](uint32_t position, const Slot& slot) { return position < slot.start; });
        const Slot& slot = *(it - 1);
        if (!slot.live) continue;
        const int64_t voted = static_cast<int64_t>(cell.alignment) - static_cast<int64_t>(slot.start);
        // An alignment before the reference's start wraps below 0 on the position line.
        const int64_t offset = static_cast<int32_t>(static_cast<uint32_t>(voted));
        Match best;
        Match m;
        for (int64_t d = -alignment_slack; d <= alignment_slack; ++d)
            if (errors_at(excerpt, n, *slot.entry, offset + d, m) && m.score > best.score) best = m;
        if (best.overlap == 0 || best.score < min_score) continue;
        const uint32_t index = static_cast<uint32_t>(&slot - slots_.data());
        auto seen = std::find(matched_slots.begin(), matched_slots.end(), index);
        if (seen != matched_slots.end()) {
            Match& earlier = matches[static_cast<size_t>(seen - matched_slots.begin())];
            if (best.score > earlier.score) {
                best.entry = slot.entry;
                earlier = best;
            }
            continue;
        }
        best.entry = slot.entry;
        matched_slots.push_back(index);
        matches.push_back(std::move(best));
    }
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.entry->identifier < b.entry->identifier;
    });
    if (matches.size() > max) matches.resize(max);
    return matches;
}

} // namespace kestro::catalog

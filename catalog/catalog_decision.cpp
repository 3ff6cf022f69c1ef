/*
 * catalog_decision.cpp - the accept rule: the chance panel of an id source, an excerpt's
 * chance scores against it, and the confidence of a score.
 */
#include "catalog_decision.h"

#include "catalog_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <random>

namespace kestro::catalog {

namespace {

// Windows of the chance panel, and the windows an excerpt is scored against: a run of them
// from a place the excerpt chooses. The run is enough for the spread of the excerpt's chance
// scores to be known within about 6% and short enough to cost a small part of a lookup; the
// panel is larger so that its own draw weighs little on every excerpt's figures at once.
constexpr uint32_t panel_windows = 1024;
constexpr uint32_t excerpt_windows = 128;
// Frames of a panel window (about 33 s of audio). A longer excerpt is scored over its first
// panel_frames frames and the spread scaled down by the square root of the frame ratio.
constexpr uint32_t panel_frames = 256;
static_assert(panel_frames == 2 * ChancePanel::half_frames, "a window is two halves");
// Draws per window wanted before the panel is left short (removed references are skipped).
constexpr uint32_t draws_per_window = 4;
// The panel is drawn again when the index's frames or references have changed by more than
// this share since it was drawn: it is a sample of the references, and a sample of a
// catalog a quarter larger or smaller stands for it as well as a new one.
constexpr double panel_drift = 0.25;
// Fewest usable windows that make a measurement, and fewest frames of references per frame
// of excerpt window and panel window: in a smaller catalog the windows that fall on the
// excerpt's own stretch would be a good part of the panel, and the bound below stands in for
// the measurement.
constexpr uint32_t least_samples = 64;
constexpr double least_frames_per_window = 64;
// The highest scores set aside before the centre and spread are taken: windows that fall on
// the excerpt's own reference would widen the spread.
constexpr double trimmed_share = 0.02;
// Widens the normal tail of the chance evidence: on real music the best chance evidence over
// every alignment stands further above the centre, in measured spreads, than a normal tail
// predicts, the more so the more alignments are searched (recordings that resemble each
// other, and the spread's own estimate from 128 windows). On 3,684 excerpts of 40 held-out
// game-music tracks against 118 others and against 10 times as many references, 1.225 keeps
// the excerpts that reach KESTRO_CATALOG_MIN_CONFIDENCE on exhaustive search at 0.19% and
// 0.24%, and their sound files, looked up at seven speeds each, at 0.24% and 0.33% (1.2:
// 0.27% and 0.41%, sound files 0.41% and 0.52%; 1.25: 0.19% and 0.22%, 0.14% and 0.19%, for
// 0.6 to 2.5 points less under speed change).
constexpr double tail_factor = 1.225;
// An excerpt with fewer bit changes than this per frame is nearly constant: silence, a
// held tone. Its chance scores against other still passages are as high as a true match's.
constexpr double least_changes_per_frame = 0.5;
// The panel's draws are the same for the same catalog, so that a lookup's answer is too.
constexpr uint64_t panel_seed = 0x6B6573747265ull;

// ---- Evidence ----------------------------------------------------------------------------

// The statistic the rule weighs is the score with the frame's steadiest bits counted
// steady_weight times: when sound is played faster or slower, or filtered, its bits err
// unevenly (on real music 1% fast, the steadiest bit in 6% of the frames, the least steady
// in 27%), so a true match agrees most where chance agrees no more than elsewhere. On real
// music 1 to 3% fast or slow (934 excerpts per speed, 1,842 held-out windows as unknowns,
// every excerpt's chance measured the same way), the 20 steadiest bits counted 3 times found
// 3 to 18 points more at the same false-match rate than the plain score, 16 or 12 bits or
// weights 2 and 4 less, only the steadiest bits (weight 0 for the rest) less again.
constexpr uint32_t steady_bits = 20;
constexpr uint32_t steady_weight = 3;
constexpr uint32_t steady_mask = [] {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < steady_bits; ++i)
        mask |= 1u << layout::steadiest_bits[i];
    return mask;
}();
static_assert(std::popcount(steady_mask) == steady_bits, "the steady bits are distinct");
// Weight of a frame's bits together, and the sum of their squares (the spread of chance).
constexpr double weighted_bits = layout::frame_bits + (steady_weight - 1.0) * steady_bits;
constexpr double weighted_squares = layout::frame_bits + (steady_weight * steady_weight - 1.0) * steady_bits;

// The weighted errors of errors bit errors, steady_errors of them among the steady bits.
uint64_t weighted_errors(uint64_t errors, uint64_t steady_errors) {
    return errors + (steady_weight - 1) * steady_errors;
}

// The evidence of weighted errors over an overlap of an n-frame excerpt: as the score does,
// frames outside the reference count as chance agreement, half their weight wrong.
double evidence_of(uint64_t weighted, uint32_t overlap, uint32_t n) {
    const double missing = n - overlap;
    return 1.0 - (static_cast<double>(weighted) + 0.5 * weighted_bits * missing) / (weighted_bits * n);
}

// Bits that change from each frame to the next: the bit errors of the excerpt against itself
// one frame on.
uint64_t bit_changes(const uint32_t* excerpt, uint32_t n) {
    return n > 1 ? bit_errors(excerpt + 1, excerpt, n - 1) : 0;
}

// Upper tail of the standard normal distribution, and its inverse by bisection.
double normal_tail(double z) {
    return 0.5 * std::erfc(z / std::sqrt(2.0));
}
double normal_tail_inverse(double p) {
    double lo = -10, hi = 40;
    for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (lo + hi);
        (normal_tail(mid) > p ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// The spread of the evidence of independent bits, against that of the plain score: the
// weights' root mean square over their mean.
const double weighted_spread_factor = std::sqrt(weighted_squares * layout::frame_bits) / weighted_bits;

// The spread of an excerpt's chance evidence when it cannot be measured: the excerpt's bits
// as independent two-state chains with its own rate of change r per bit and frame, c = 1 - 2r
// their frame-to-frame correlation, compared with references that change as the excerpt
// does: the bits that differ are then correlated by c^2 from one frame to the next, and each
// bit counts as (1 - c^2) / (1 + c^2) independent bits.
double spread_bound(const uint32_t* excerpt, uint32_t n) {
    const double rate = n > 1 ? static_cast<double>(bit_changes(excerpt, n)) / (32.0 * (n - 1)) : 0;
    const double c = std::clamp(1.0 - 2.0 * rate, 0.0, 0.999);
    const double independent = 32.0 * n * (1 - c * c) / (1 + c * c);
    return 0.5 / std::sqrt(std::max(independent, 1.0)) * weighted_spread_factor;
}

std::string figures(const char* format, double a, double b = 0, double c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

} // namespace

Verdict assess_frames(const uint32_t* excerpt, uint32_t n) {
    Verdict v;
    if (n < KESTRO_CATALOG_MIN_OVERLAP) {
        v.outcome = KESTRO_CATALOG_RESULTS_LOW_INFORMATION;
        v.reason = figures("the excerpt has %.0f frames, fewer than the %.0f a match needs", n,
                           KESTRO_CATALOG_MIN_OVERLAP);
        return v;
    }
    const uint64_t changes = bit_changes(excerpt, n);
    if (changes == 0) {
        v.outcome = KESTRO_CATALOG_RESULTS_LOW_INFORMATION;
        v.reason = figures("the excerpt is constant: its %.0f frames are all equal", n);
    } else if (static_cast<double>(changes) < least_changes_per_frame * n) {
        v.outcome = KESTRO_CATALOG_RESULTS_LOW_INFORMATION;
        v.reason = figures("the excerpt is nearly constant: %.0f bit changes over %.0f frames, fewer than "
                           "one per two frames",
                           static_cast<double>(changes), n);
    }
    return v;
}

// ---- Chance panel ---------------------------------------------------------------------

std::unique_ptr<const ChancePanel> ChancePanel::draw(const SourceIndex& index) {
    auto panel = std::make_unique<ChancePanel>();
    panel->drawn_frames = index.frames();
    panel->drawn_references = index.references();
    const size_t slots = index.slot_count();
    for (auto& half : panel->halves)
        half.reserve(static_cast<size_t>(panel_windows) * ChancePanel::half_frames);
    std::mt19937_64 random(panel_seed); // its sequence is fixed by the C++ standard
    for (uint32_t draw = 0;
         slots && draw < panel_windows * draws_per_window && panel->windows() < panel_windows; ++draw) {
        const Entry* reference = index.live_entry(static_cast<size_t>(random() % slots));
        const uint64_t pick = random();
        if (!reference || reference->frames.size() < KESTRO_CATALOG_MIN_OVERLAP) continue;
        const size_t length = std::min<size_t>(reference->frames.size(), panel_frames);
        const uint32_t* first = reference->frames.data() + pick % (reference->frames.size() - length + 1);
        for (uint32_t k = 0; k < 2; ++k) {
            std::vector<uint32_t>& half = panel->halves[k];
            const size_t from = std::min<size_t>(length, k * ChancePanel::half_frames);
            const size_t to = std::min<size_t>(length, (k + 1) * ChancePanel::half_frames);
            half.insert(half.end(), first + from, first + to);
            half.resize(half.size() + ChancePanel::half_frames - (to - from), 0);
        }
        panel->lengths.push_back(static_cast<uint32_t>(length));
    }
    return panel;
}

bool ChancePanel::stands_for(const SourceIndex& index) const {
    auto near = [](uint64_t then, uint64_t now) {
        return std::abs(static_cast<double>(now) - static_cast<double>(then)) <=
               panel_drift * static_cast<double>(std::max<uint64_t>(then, 1));
    };
    return near(drawn_frames, index.frames()) && near(drawn_references, index.references());
}

const ChancePanel& ChanceCache::get(const SourceIndex& index) const {
    const ChancePanel* panel = current_.load(std::memory_order_acquire);
    return panel && panel->stands_for(index) ? *panel : draw(index);
}

const ChancePanel& ChanceCache::draw(const SourceIndex& index) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (panel_ && panel_->stands_for(index)) return *panel_; // drawn by another lookup meanwhile
    std::unique_ptr<const ChancePanel> fresh = ChancePanel::draw(index);
    replaced_ = std::move(panel_);
    panel_ = std::move(fresh);
    current_.store(panel_.get(), std::memory_order_release);
    return *panel_;
}

// ---- Chance scores -----------------------------------------------------------------------

namespace {

// Most windows set aside from an excerpt's scores.
constexpr size_t most_set_aside = static_cast<size_t>(trimmed_share * excerpt_windows);
static_assert(most_set_aside > 0 && most_set_aside <= 8, "a handful, kept by insertion");

// Keeps the least values seen in least, ascending.
void keep_least(std::array<uint32_t, most_set_aside>& least, uint32_t value) {
    size_t j = least.size();
    if (value >= least[j - 1]) return;
    for (; j > 1 && least[j - 2] > value; --j)
        least[j - 1] = least[j - 2];
    least[j - 1] = value;
}

// Where an excerpt's run of panel windows begins: a hash of its first frames, so that
// excerpts sample different windows and the same excerpt the same ones.
size_t run_start(const uint32_t* excerpt, uint32_t n, size_t windows) {
    uint64_t h = 0xCBF29CE484222325ull ^ n; // FNV-1a
    for (uint32_t i = 0; i < std::min<uint32_t>(n, 64); ++i)
        h = (h ^ excerpt[i]) * 0x100000001B3ull;
    return static_cast<size_t>(h % windows);
}

// Weighted bit errors of the excerpt's first window frames at the start of up to excerpt_windows panel
// windows at least that long, taken in order from the excerpt's run start; their number.
size_t panel_errors(const ChancePanel& panel, const uint32_t* excerpt, uint32_t n, uint32_t window,
                    std::array<uint32_t, excerpt_windows>& errors) {
    const size_t windows = panel.windows();
    if (windows == 0) return 0;
    // The frames a window is scored over are requested a few windows ahead: the panel is
    // larger than the caches that a lookup's postings leave it.
    constexpr size_t ahead = 4;
    const uint32_t head = std::min(window, ChancePanel::half_frames), tail = window - head;
    auto request = [&](size_t at) {
        for (uint32_t k = 0; k < 2; ++k) {
            const char* first = reinterpret_cast<const char*>(panel.half(at, k));
            for (size_t b = 0; b < (k ? tail : head) * sizeof(uint32_t); b += 64)
                __builtin_prefetch(first + b);
        }
    };
    size_t count = 0;
    size_t w = run_start(excerpt, n, windows);
    for (size_t k = 0; k < ahead && k < windows; ++k)
        request((w + k) % windows);
    auto weighted = [](const uint32_t* a, const uint32_t* b, uint32_t frames) {
        const SplitBitErrors e = bit_errors_split(a, b, frames, steady_mask);
        return static_cast<uint32_t>(weighted_errors(e.all, e.in_mask));
    };
    for (size_t k = 0; k < windows && count < excerpt_windows; ++k, w = w + 1 == windows ? 0 : w + 1) {
        request((w + ahead) % windows);
        if (panel.lengths[w] >= window)
            errors[count++] = weighted(excerpt, panel.half(w, 0), head) +
                              (tail ? weighted(excerpt + head, panel.half(w, 1), tail) : 0);
    }
    return count;
}

} // namespace

ChanceModel chance_in(const SourceIndex* index, const uint32_t* excerpt, uint32_t n) {
    ChanceModel chance;
    const uint32_t window = std::min(n, panel_frames);
    std::array<uint32_t, excerpt_windows> errors;
    size_t count = 0;
    if (index && static_cast<double>(index->frames()) >= least_frames_per_window * (window + panel_frames))
        count = panel_errors(index->chance_panel(), excerpt, n, window, errors);
    // Independent bits: the narrowest chance can be.
    const double floor =
        0.5 * std::sqrt(weighted_squares) / (weighted_bits * std::sqrt(static_cast<double>(n)));
    if (count < least_samples) {
        chance.spread = std::max(spread_bound(excerpt, n), floor);
        return chance;
    }
    // The fewest errors (the highest scores) are set aside: the sums over every window less
    // the few smallest, which the same pass keeps. Sums of whole bit counts are exact.
    const size_t set_aside = static_cast<size_t>(trimmed_share * static_cast<double>(count));
    std::array<uint32_t, most_set_aside> least;
    least.fill(UINT32_MAX);
    uint64_t sum = 0, squares = 0;
    for (size_t k = 0; k < count; ++k) {
        sum += errors[k];
        squares += static_cast<uint64_t>(errors[k]) * errors[k];
        keep_least(least, errors[k]);
    }
    for (size_t k = 0; k < set_aside; ++k) {
        sum -= least[k];
        squares -= static_cast<uint64_t>(least[k]) * least[k];
    }
    const double kept = static_cast<double>(count - set_aside);
    const double mean = static_cast<double>(sum) / kept;
    const double variance = std::max(0.0, (static_cast<double>(squares) - kept * mean * mean) / (kept - 1));
    const double bits = weighted_bits * window;
    chance.centre = 1.0 - mean / bits;
    chance.spread = std::max(std::sqrt(variance) / bits * std::sqrt(static_cast<double>(window) / n), floor);
    return chance;
}

double lookup_alignments(const SourceIndex& index, uint32_t n) {
    // Every frame of every reference, and the alignments that hang over a reference's start.
    return static_cast<double>(index.frames()) + static_cast<double>(index.references()) * n;
}

double compare_alignments(const std::vector<EntryPtr>& candidates, uint32_t n) {
    double alignments = 0;
    for (const EntryPtr& c : candidates)
        if (c) alignments += static_cast<double>(c->frames.size()) + n;
    return std::max(alignments, 1.0);
}

double evidence(const uint32_t* excerpt, uint32_t n, const Match& m) {
    if (!m.entry || m.overlap == 0) return 0;
    return evidence_of(weighted_errors(m.bit_errors, errors_along(excerpt, n, m, steady_mask)), m.overlap, n);
}

double confidence(const ChanceModel& chance, double evidence) {
    if (chance.spread <= 0) return 0;
    const double z = (evidence - chance.centre) / chance.spread;
    return std::exp(-chance.alignments * normal_tail(z / tail_factor));
}

double least_score(const ChanceModel& chance) {
    const double z =
        tail_factor * normal_tail_inverse(-std::log(KESTRO_CATALOG_MIN_CONFIDENCE) / chance.alignments);
    return chance.centre + z * chance.spread;
}

Verdict judge(const SourceIndex* index, const uint32_t* excerpt, uint32_t n, double alignments) {
    Verdict v = assess_frames(excerpt, n);
    if (v.outcome != KESTRO_CATALOG_RESULTS_ANSWERED) return v;
    v.chance = chance_in(index, excerpt, n);
    v.chance.alignments = std::max(alignments, 1.0);
    const double exact = confidence(v.chance, 1.0);
    if (exact < KESTRO_CATALOG_MIN_CONFIDENCE) {
        v.outcome = KESTRO_CATALOG_RESULTS_LOW_INFORMATION;
        v.reason = figures("the excerpt changes too little to stand out from chance: its scores at random "
                           "alignments spread by %.3f, so even an exact copy would have confidence %.4f",
                           v.chance.spread, exact);
    }
    return v;
}

Verdict judge_lookup(const SourceIndex* index, const uint32_t* excerpt, uint32_t n) {
    return judge(index, excerpt, n, index ? lookup_alignments(*index, n) : 1);
}

bool stands(double score, double confidence, double min_score) {
    return score >= min_score && confidence >= KESTRO_CATALOG_MIN_CONFIDENCE;
}

void keep_standing(const ChanceModel& chance, const uint32_t* excerpt, uint32_t n, double min_score,
                   std::vector<Match>& matches) {
    for (Match& m : matches)
        m.confidence = confidence(chance, evidence(excerpt, n, m));
    std::erase_if(matches, [&](const Match& m) { return !stands(m.score, m.confidence, min_score); });
}

} // namespace kestro::catalog

/*
 * catalog_decision.cpp - the accept rule: the excerpt's own chance scores, sampled from the
 * id source's references, and the confidence of a score against them.
 */
#include "catalog_decision.h"

#include "catalog_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace kestro::catalog {

namespace {

// Alignments at random positions of the references that measure an excerpt's chance scores:
// enough for the spread to be known within about 4%, few enough to cost a small part of a
// lookup (one pass over the excerpt each).
constexpr uint32_t chance_samples = 512;
// Fewest samples that make a measurement, and fewest distinct windows of the references to
// draw them from: in a smaller catalog the excerpt's own stretch would be a good part of the
// draws, and the bound below stands in for the measurement.
constexpr uint32_t least_samples = 64;
constexpr double least_windows = 4.0 * chance_samples;
// Draws per sample wanted before giving up (references shorter than the window are skipped).
constexpr uint32_t draws_per_sample = 4;
// The highest samples dropped before the centre and spread are taken: in a small catalog a
// few random alignments fall on the excerpt's own reference and would widen the spread.
constexpr double trimmed_share = 0.02;
// Frames of the excerpt scored per sample: a longer excerpt is sampled over its first
// sample_window frames and the spread scaled down by the square root of the frame ratio.
constexpr uint32_t sample_window = 1024;
// Widens the normal tail of the chance scores: on real music (excerpts of 10 s and 20 s of
// 66 game-music tracks against the others, under seven distortions), the best chance score
// over 120,000 alignments stands up to tail_factor times further above the centre, in
// spreads, than a normal tail predicts. Fitted so that at most 0.5% of the unrelated
// excerpts there reach KESTRO_CATALOG_MIN_CONFIDENCE.
constexpr double tail_factor = 1.2;
// An excerpt with fewer bit changes than this per frame is nearly constant: silence, a
// held tone. Its chance scores against other still passages are as high as a true match's.
constexpr double least_changes_per_frame = 0.5;

// splitmix64, seeded from the excerpt so that a lookup's answer is repeatable.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

uint64_t seed_of(const uint32_t* excerpt, uint32_t n) {
    uint64_t h = 0xCBF29CE484222325ull ^ n; // FNV-1a over a few frames
    for (uint32_t i = 0; i < std::min<uint32_t>(n, 64); ++i)
        h = (h ^ excerpt[i]) * 0x100000001B3ull;
    return h;
}

uint64_t bit_changes(const uint32_t* excerpt, uint32_t n) {
    uint64_t changes = 0;
    for (uint32_t i = 1; i < n; ++i)
        changes += static_cast<uint32_t>(std::popcount(excerpt[i] ^ excerpt[i - 1]));
    return changes;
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

// The spread of an excerpt's chance scores when they cannot be sampled: the excerpt's bits
// as independent two-state chains with its own rate of change r per bit and frame, compared
// with references that never change (the widest case): each bit then counts as
// (1 - c) / (1 + c) independent bits, c = 1 - 2r its frame-to-frame correlation.
double spread_bound(const uint32_t* excerpt, uint32_t n) {
    const double rate = n > 1 ? static_cast<double>(bit_changes(excerpt, n)) / (32.0 * (n - 1)) : 0;
    const double c = std::clamp(1.0 - 2.0 * rate, 0.0, 0.999);
    const double independent = 32.0 * n * (1 - c) / (1 + c);
    return 0.5 / std::sqrt(std::max(independent, 1.0));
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

ChanceModel chance_in(const SourceIndex* index, const uint32_t* excerpt, uint32_t n) {
    ChanceModel chance;
    const uint32_t window = std::min(n, sample_window);
    std::vector<double> scores;
    const size_t slots = index ? index->slot_count() : 0;
    const double windows =
        index ? static_cast<double>(index->frames()) - static_cast<double>(index->references()) * (window - 1)
              : 0;
    if (slots != 0 && windows >= least_windows) {
        scores.reserve(chance_samples);
        Random random{seed_of(excerpt, n)};
        for (uint32_t draw = 0; draw < chance_samples * draws_per_sample && scores.size() < chance_samples;
             ++draw) {
            const Entry* reference = index->live_entry(static_cast<size_t>(random.next() % slots));
            const uint64_t pick = random.next();
            if (!reference || reference->frames.size() < window) continue;
            const size_t offset = static_cast<size_t>(pick % (reference->frames.size() - window + 1));
            const uint32_t errors = bit_errors(excerpt, reference->frames.data() + offset, window);
            scores.push_back(1.0 - errors / (32.0 * window));
        }
    }
    const double floor = 0.5 / std::sqrt(32.0 * n); // independent bits: the narrowest chance can be
    if (scores.size() < least_samples) {
        chance.spread = std::max(spread_bound(excerpt, n), floor);
        return chance;
    }
    std::sort(scores.begin(), scores.end());
    scores.resize(scores.size() - static_cast<size_t>(trimmed_share * static_cast<double>(scores.size())));
    double sum = 0;
    for (double s : scores)
        sum += s;
    const double mean = sum / static_cast<double>(scores.size());
    double squares = 0;
    for (double s : scores)
        squares += (s - mean) * (s - mean);
    const double spread = std::sqrt(squares / static_cast<double>(scores.size() - 1));
    chance.centre = mean;
    chance.spread = std::max(spread * std::sqrt(static_cast<double>(window) / n), floor);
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

double confidence(const ChanceModel& chance, double score) {
    if (chance.spread <= 0) return 0;
    const double z = (score - chance.centre) / chance.spread;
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
                           "alignments spread by %.3f, so even an exact copy would have confidence %.3f",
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

void keep_standing(const ChanceModel& chance, double min_score, std::vector<Match>& matches) {
    for (Match& m : matches)
        m.confidence = confidence(chance, m.score);
    std::erase_if(matches, [&](const Match& m) { return !stands(m.score, m.confidence, min_score); });
}

} // namespace kestro::catalog

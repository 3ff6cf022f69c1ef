// The accept rule seen through lookup, compare and assess: low-information excerpts get no
// match and a reason, slowly changing fingerprints (whose best chance score is far above
// 0.65) match nothing by chance whatever the catalog's size, and a compare, which searches
// few alignments, accepts what a lookup among many must not.
#include "catalog_fixture.h"
#include "fingerprint_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

using kestro_test::add;
using kestro_test::lookup;
using kestro_test::memory_catalog;
using kestro_test::Random;
using kestro_test::ResultsPtr;

constexpr const char* source = "isrc";

// A walk that flips one random bit in 60% of its frames: fingerprints of slowly changing
// sound, whose stretches agree with one another far more often than random frames do.
std::vector<uint32_t> slow_walk(Random& r, uint32_t frames) {
    std::vector<uint32_t> out(frames);
    uint32_t v = static_cast<uint32_t>(r.next());
    for (uint32_t& f : out) {
        if (r.below(10) < 6) v ^= 1u << r.below(32);
        f = v;
    }
    return out;
}

// A memory catalog of count slow references of 1,000 frames, named as the generator names them.
kestro_test::CatalogPtr slow_catalog(Random& r, uint32_t count, std::vector<std::vector<uint32_t>>& refs) {
    for (uint32_t i = 0; i < count; ++i)
        refs.push_back(slow_walk(r, 1000));
    auto catalog = memory_catalog();
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_begin(catalog.get(), &error), KESTRO_CATALOG_OK);
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(add(catalog.get(), source, kestro_test::reference_name(i), refs[i]), KESTRO_CATALOG_OK);
    EXPECT_EQ(kestro_catalog_commit(catalog.get(), &error), KESTRO_CATALOG_OK);
    return catalog;
}

ResultsPtr compare(kestro_catalog* c, const std::vector<uint32_t>& frames, const char* candidate,
                   const kestro_catalog_options* options = nullptr) {
    kestro_catalog_fingerprint fp{static_cast<uint32_t>(frames.size()), frames.data()};
    kestro_catalog_results* r = nullptr;
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_compare(c, source, &fp, &candidate, 1, options, &r, &error), KESTRO_CATALOG_OK)
        << error.message;
    return ResultsPtr(r);
}

kestro_catalog_assessment assess(kestro_catalog* c, const std::vector<uint32_t>& frames) {
    kestro_catalog_fingerprint fp{static_cast<uint32_t>(frames.size()), frames.data()};
    kestro_catalog_assessment a{};
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_assess(c, source, &fp, &a, &error), KESTRO_CATALOG_OK) << error.message;
    return a;
}

// Best score of the excerpt over every whole-overlap alignment of the references: what a
// fixed threshold is up against, or the score of the excerpt's own reference.
double best_chance_score(const std::vector<std::vector<uint32_t>>& refs, const std::vector<uint32_t>& x) {
    uint32_t least = UINT32_MAX;
    for (const auto& r : refs)
        for (size_t off = 0; off + x.size() <= r.size(); ++off) {
            uint32_t e = 0;
            for (size_t i = 0; i < x.size(); ++i)
                e += static_cast<uint32_t>(std::popcount(x[i] ^ r[off + i]));
            least = std::min(least, e);
        }
    return 1.0 - least / (32.0 * static_cast<double>(x.size()));
}

// ---- Low information -------------------------------------------------------------------

// Each excerpt is a stretch of a reference, so a plain score would call it a perfect match.
TEST(Decision, LowInformationExcerptsGetNoMatchAndAReason) {
    Random r(5);
    std::vector<uint32_t> reference = kestro_test::random_walk(r, 400);
    std::fill(reference.begin() + 100, reference.begin() + 220, 0x5A5A5A5Au); // silence: one value
    for (uint32_t i = 250; i < 370; ++i) // a held tone: one bit toggles every fourth frame
        reference[i] = 0x0F0F0F0Fu ^ ((i / 4) % 2);
    auto catalog = memory_catalog();
    ASSERT_EQ(add(catalog.get(), source, "ref", reference), KESTRO_CATALOG_OK);

    struct Case {
        const char* name;
        uint32_t first, frames;
        const char* reason; // a part of the reason
    } cases[] = {
        {"constant", 110, 80, "the excerpt is constant: its 80 frames are all equal"},
        {"nearly constant", 260, 80, "nearly constant: 19 bit changes over 80 frames"},
        {"too short", 20, 12, "the excerpt has 12 frames, fewer than the 16 a match needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> excerpt(reference.begin() + c.first,
                                            reference.begin() + c.first + c.frames);
        ResultsPtr found = lookup(catalog.get(), source, excerpt);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->count, 0u);
        EXPECT_EQ(found->outcome, KESTRO_CATALOG_RESULTS_LOW_INFORMATION);
        EXPECT_NE(std::strstr(found->reason, c.reason), nullptr) << found->reason;

        ResultsPtr compared = compare(catalog.get(), excerpt, "ref");
        ASSERT_TRUE(compared);
        ASSERT_EQ(compared->count, 1u);
        EXPECT_EQ(compared->matches[0].outcome, KESTRO_CATALOG_NO_MATCH);
        EXPECT_EQ(compared->outcome, KESTRO_CATALOG_RESULTS_LOW_INFORMATION);
        EXPECT_STREQ(compared->reason, found->reason);

        const kestro_catalog_assessment a = assess(catalog.get(), excerpt);
        EXPECT_EQ(a.outcome, KESTRO_CATALOG_RESULTS_LOW_INFORMATION);
        EXPECT_STREQ(a.reason, found->reason);
    }

    // A stretch that changes as music does is answered, and found.
    const std::vector<uint32_t> music(reference.begin() + 10, reference.begin() + 90);
    ResultsPtr found = lookup(catalog.get(), source, music);
    EXPECT_EQ(found->outcome, KESTRO_CATALOG_RESULTS_ANSWERED);
    EXPECT_STREQ(found->reason, "");
    ASSERT_EQ(found->count, 1u);
    EXPECT_EQ(found->matches[0].offset, 10);
}

// ---- Chance against catalog size -------------------------------------------------------

// Strangers of the same slow kind as the references: their best chance score stands well
// above the default threshold, and grows with the catalog, yet none is matched; excerpts of
// the references with 10% of their bits flipped are still found, with their confidence.
TEST(Decision, SlowFingerprintsMatchNothingByChanceAtAnyCatalogSize) {
    for (uint32_t count : {100u, 3000u}) {
        SCOPED_TRACE(count);
        Random r(11);
        std::vector<std::vector<uint32_t>> refs;
        auto catalog = slow_catalog(r, count, refs);

        uint32_t matched = 0, above = 0;
        constexpr uint32_t strangers = 60;
        for (uint32_t s = 0; s < strangers; ++s) {
            const std::vector<uint32_t> x = slow_walk(r, 64);
            matched += lookup(catalog.get(), source, x)->count != 0;
            if (s < 3) above += best_chance_score(refs, x) >= KESTRO_CATALOG_DEFAULT_MIN_SCORE;
        }
        EXPECT_EQ(above, 3u) << "the fixture no longer shows what a fixed threshold lets through";
        EXPECT_EQ(matched, 0u);

        uint32_t found = 0;
        for (uint32_t q = 0; q < 20; ++q) {
            const uint32_t ref = r.below(count), offset = r.below(1000 - 240);
            std::vector<uint32_t> x(refs[ref].begin() + offset, refs[ref].begin() + offset + 240);
            kestro_test::add_noise(r, x, 0.10);
            ResultsPtr m = lookup(catalog.get(), source, x);
            if (m->count && m->matches[0].identifier == kestro_test::reference_name(ref)) {
                ++found;
                EXPECT_GE(m->matches[0].confidence, KESTRO_CATALOG_MIN_CONFIDENCE);
                EXPECT_LE(m->matches[0].confidence, 1.0);
            }
        }
        EXPECT_GE(found, 19u);
    }
}

// ---- Evidence ---------------------------------------------------------------------------

// The frame's twelve least steady bits (docs/fingerprints.md, "The decision rule"): the rule
// counts the other twenty three times.
constexpr uint32_t unsteady_mask = (1u << 10) | (1u << 28) | (1u << 19) | (1u << 9) | (1u << 3) | (1u << 24) |
                                   (1u << 8) | (1u << 1) | (1u << 20) | (1u << 0) | (1u << 2) | (1u << 18);
static_assert(std::popcount(unsteady_mask) == 12);

// Flips `flips` distinct bits of each frame from the first one on, drawn among the bits of mask.
std::vector<uint32_t> flipped_in(Random& r, std::vector<uint32_t> frames, uint32_t first, uint32_t mask,
                                 uint32_t flips) {
    std::vector<uint32_t> bits;
    for (uint32_t b = 0; b < 32; ++b)
        if (mask >> b & 1) bits.push_back(b);
    for (uint32_t i = first; i < frames.size(); ++i) {
        uint32_t& f = frames[i];
        for (uint32_t k = 0; k < flips; ++k) {
            std::swap(bits[k], bits[k + r.below(static_cast<uint32_t>(bits.size()) - k)]);
            f ^= 1u << bits[k];
        }
    }
    return frames;
}

// Sound played a little fast or filtered errs mostly in the unsteady bits: with as many bit
// errors, an excerpt whose errors lie there has more confidence than one whose errors lie in
// the steady bits, and is still found at a noise level where the other is not (the score
// floor set low, so that the rule alone decides).
TEST(Decision, ErrorsInUnsteadyBitsWeighLessThanInSteadyOnes) {
    Random r(41);
    std::vector<std::vector<uint32_t>> refs;
    auto catalog = slow_catalog(r, 1000, refs);
    // The first 64 frames, noisy alike in both excerpts, choose the panel windows that the
    // excerpt's chance is measured against: the same for both.
    constexpr uint32_t kept = 64;
    std::vector<uint32_t> cut(refs[7].begin() + 300, refs[7].begin() + 300 + kept);
    kestro_test::add_noise(r, cut, 0.3);
    cut.insert(cut.end(), refs[7].begin() + 300 + kept, refs[7].begin() + 300 + 2 * kept);
    kestro_catalog_options floor{};
    floor.min_score = 0.5;
    const std::string right = kestro_test::reference_name(7);
    bool parted = false;
    for (uint32_t flips = 2; flips <= 12 && !parted; ++flips) {
        SCOPED_TRACE(flips);
        // As many flips per frame either way: the same bit errors and the same score.
        const std::vector<uint32_t> unsteady = flipped_in(r, cut, kept, unsteady_mask, flips);
        const std::vector<uint32_t> steady = flipped_in(r, cut, kept, ~unsteady_mask, flips);
        ResultsPtr a = compare(catalog.get(), unsteady, right.c_str(), &floor);
        ResultsPtr b = compare(catalog.get(), steady, right.c_str(), &floor);
        ASSERT_EQ(a->matches[0].bit_errors, b->matches[0].bit_errors);
        ResultsPtr found_a = lookup(catalog.get(), source, unsteady, &floor);
        ResultsPtr found_b = lookup(catalog.get(), source, steady, &floor);
        ASSERT_GE(found_a->count, 1u) << "the excerpt erring in its unsteady bits was lost first";
        EXPECT_EQ(found_a->matches[0].identifier, right);
        EXPECT_EQ(found_a->matches[0].offset, 300);
        if (found_b->count == 0) {
            parted = true;
        } else if (found_b->matches[0].confidence < 0.999999) {
            EXPECT_GT(found_a->matches[0].confidence, found_b->matches[0].confidence);
        }
    }
    EXPECT_TRUE(parted) << "no noise level lost the excerpt that errs in its steady bits";
}

// ---- Compare --------------------------------------------------------------------------

// A compare searches the candidate's alignments only, so its bar is lower: a noisy excerpt
// whose score falls below what a lookup among 1,000 references needs is matched by a
// compare with its reference and by none with another (the score floor set low for both, so
// that the rule alone decides).
TEST(Decision, CompareAcceptsWhatALookupAmongManyMustNot) {
    Random r(23);
    std::vector<std::vector<uint32_t>> refs;
    auto catalog = slow_catalog(r, 1000, refs);
    const std::vector<uint32_t> cut(refs[7].begin() + 300, refs[7].begin() + 332);
    // More and more noise, until the excerpt's score falls below what a lookup needs.
    std::vector<uint32_t> x;
    kestro_catalog_assessment a{};
    double score = 1;
    for (double p = 0.25; score >= a.least_score && p < 0.45; p += 0.01) {
        x = cut;
        kestro_test::add_noise(r, x, p);
        a = assess(catalog.get(), x);
        ASSERT_EQ(a.outcome, KESTRO_CATALOG_RESULTS_ANSWERED);
        score = best_chance_score({refs[7]}, x);
    }
    ASSERT_LT(score, a.least_score) << "no noise level brought the score below the lookup's bar";

    kestro_catalog_options floor{};
    floor.min_score = 0.5;
    const std::string right = kestro_test::reference_name(7), other = kestro_test::reference_name(8);
    ResultsPtr c = compare(catalog.get(), x, right.c_str(), &floor);
    ASSERT_EQ(c->count, 1u);
    const kestro_catalog_match& m = c->matches[0];
    EXPECT_EQ(m.outcome, KESTRO_CATALOG_MATCHED);
    EXPECT_EQ(m.offset, 300);
    EXPECT_DOUBLE_EQ(m.score, score);
    EXPECT_GE(m.confidence, KESTRO_CATALOG_MIN_CONFIDENCE);
    const std::vector<std::string> looked_up =
        kestro_test::identifiers(lookup(catalog.get(), source, x, &floor).get());
    EXPECT_EQ(std::count(looked_up.begin(), looked_up.end(), right), 0);
    EXPECT_EQ(compare(catalog.get(), x, other.c_str(), &floor)->matches[0].outcome, KESTRO_CATALOG_NO_MATCH);
}

// Every score the rule decides by is a count of differing bits, taken sixteen frames at a
// time where the processor can: a compare reports, for every excerpt length from the
// shortest to past two vectors and on both sides of a panel window's length, exactly the
// bits that differ at the best offset, counted here one frame at a time.
TEST(Decision, BitErrorsAreExactAtEveryLength) {
    auto refs = kestro_test::make_references(31, 2, 1000);
    auto catalog = memory_catalog();
    for (uint32_t i = 0; i < refs.size(); ++i)
        ASSERT_EQ(add(catalog.get(), source, kestro_test::reference_name(i), refs[i]), KESTRO_CATALOG_OK);
    Random r(32);
    std::vector<uint32_t> lengths;
    for (uint32_t n = KESTRO_CATALOG_MIN_OVERLAP; n <= 50; ++n)
        lengths.push_back(n);
    for (uint32_t n : {120u, 255u, 256u, 257u, 301u})
        lengths.push_back(n);
    const std::string name = kestro_test::reference_name(1);
    for (uint32_t n : lengths) {
        const uint32_t offset = 1 + r.below(1000 - n);
        std::vector<uint32_t> x(refs[1].begin() + offset, refs[1].begin() + offset + n);
        kestro_test::add_noise(r, x, 0.05);
        uint32_t errors = 0;
        for (uint32_t i = 0; i < n; ++i)
            errors += static_cast<uint32_t>(std::popcount(x[i] ^ refs[1][offset + i]));
        ResultsPtr c = compare(catalog.get(), x, name.c_str());
        ASSERT_EQ(c->count, 1u) << n << " frames";
        EXPECT_EQ(c->matches[0].offset, static_cast<int32_t>(offset)) << n << " frames";
        EXPECT_EQ(c->matches[0].bit_errors, errors) << n << " frames";
    }
}

} // namespace

// Recall and precision of the catalog's lookup on generated data: references of 1,000
// random-walk frames, queries of 120 frames cut at random offsets with every bit flipped
// with probability p, and strangers that belong to no reference.
#include "catalog_index.h"
#include "fingerprint_generator.h"
#include "kestro_catalog.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using kestro_test::make_queries;
using kestro_test::make_references;

constexpr uint32_t reference_frames = 1000;
constexpr uint32_t query_frames = 120;
// With 1,000 queries per level one miss costs 0.1 percentage points, so a required fraction of
// 0.995 tolerates 5 misses and 0.95 tolerates 50.
constexpr uint32_t query_count = 1000;
constexpr uint32_t stranger_count = 2000;
constexpr const char* source = "isrc";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer build by macro, Clang through __has_feature. The feature test sits in
// a nested #if because a preprocessor without __has_feature could not parse the call in the same
// condition.
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

struct CatalogCloser {
    void operator()(kestro_catalog* c) const { kestro_catalog_close(c); }
};
using CatalogPtr = std::unique_ptr<kestro_catalog, CatalogCloser>;

struct Figures {
    double first_right; // fraction of queries whose first match is their reference
    // Counts queries with at least one match, right or wrong; the strangers are judged by this
    // figure alone.
    uint32_t with_matches;
};

// A memory catalog of count generated references, added in one transaction; the
// generated frames are released as they are added.
CatalogPtr make_catalog(std::vector<std::vector<uint32_t>>& refs) {
    kestro_catalog* c = nullptr;
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_open_memory(&c, &error), KESTRO_CATALOG_OK) << error.message;
    CatalogPtr catalog(c);
    EXPECT_EQ(kestro_catalog_begin(c, &error), KESTRO_CATALOG_OK) << error.message;
    for (uint32_t i = 0; i < refs.size(); ++i) {
        const std::string name = kestro_test::reference_name(i);
        kestro_catalog_reference r{
            name.c_str(), source, refs[i].data(), static_cast<uint32_t>(refs[i].size()), nullptr, 0};
        EXPECT_EQ(kestro_catalog_add(c, &r, nullptr, &error), KESTRO_CATALOG_OK) << error.message;
        // Swapping with an empty temporary gives the memory back at once, which clear() need not
        // do: 50,000 references of 1,000 four-byte frames are 200 MB. The caller's vectors are
        // empty afterwards.
        std::vector<uint32_t>().swap(refs[i]);
    }
    EXPECT_EQ(kestro_catalog_commit(c, &error), KESTRO_CATALOG_OK) << error.message;
    return catalog;
}

// Counts the queries whose first match is their reference at their offset (within
// offset_slack frames) and the queries with any match; lookups with the given flags.
Figures measure(kestro_catalog* catalog, const std::vector<kestro_test::Query>& queries, uint32_t flags = 0,
                int32_t offset_slack = 0, double speed = 1.0) {
    uint32_t right = 0, any = 0;
    kestro_catalog_options options{};
    options.flags = flags;
    for (const auto& q : queries) {
        kestro_catalog_fingerprint fp{static_cast<uint32_t>(q.frames.size()), q.frames.data()};
        kestro_catalog_results* results = nullptr;
        kestro_catalog_error error{};
        EXPECT_EQ(kestro_catalog_lookup(catalog, source, &fp, &options, &results, &error), KESTRO_CATALOG_OK)
            << error.message;
        if (!results) continue;
        if (results->count > 0) {
            ++any;
            const kestro_catalog_match& m = results->matches[0];
            if (kestro_test::reference_name(q.reference) == m.identifier &&
                std::abs(m.offset - static_cast<int32_t>(q.offset)) <= offset_slack) {
                ++right;
                // A drifting excerpt's speed is estimated to a fraction of its drift.
                EXPECT_NEAR(m.speed, speed, 0.005) << "excerpt of " << m.identifier << " at " << q.offset;
            }
        }
        kestro_catalog_results_free(results);
    }
    return {static_cast<double>(right) / static_cast<double>(queries.size()), any};
}

std::vector<kestro_test::Query> strangers(uint64_t seed, uint32_t count) {
    kestro_test::Random r(seed);
    std::vector<kestro_test::Query> out(count);
    for (auto& s : out)
        s.frames = kestro_test::random_walk(r, query_frames);
    return out;
}

struct RecallCase {
    uint32_t references;
};

class Recall : public ::testing::TestWithParam<RecallCase> {};

// The right reference (at the right offset) comes first for nearly every query up to
// p = 0.15, and no stranger matches anything.
TEST_P(Recall, RightReferenceFirstAndNoStrangerMatches) {
    const uint32_t count = GetParam().references;
    if (count > 10000 && sanitized) GTEST_SKIP() << "the large catalog runs in the release build only";
    auto refs = make_references(20261224, count, reference_frames);
    struct Level {
        double p, required;
        std::vector<kestro_test::Query> queries;
    };
    std::vector<Level> levels = {{0.0, 1.0, {}}, {0.05, 0.995, {}}, {0.10, 0.99, {}}, {0.15, 0.95, {}}};
    for (size_t i = 0; i < levels.size(); ++i)
        levels[i].queries = make_queries(1000 + i, refs, query_count, query_frames, levels[i].p);
    const std::vector<kestro_test::Query> unknown = strangers(77, stranger_count);

    CatalogPtr catalog = make_catalog(refs);
    for (const Level& level : levels) {
        const Figures f = measure(catalog.get(), level.queries);
        std::printf("[ figures  ] %u references, p = %.2f: right reference first for %.1f%% of %u queries\n",
                    count, level.p, 100.0 * f.first_right, query_count);
        EXPECT_GE(f.first_right, level.required) << "p = " << level.p;
    }
    const Figures s = measure(catalog.get(), unknown);
    std::printf("[ figures  ] %u references: %u of %u strangers matched\n", count, s.with_matches,
                stranger_count);
    EXPECT_EQ(s.with_matches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Catalog, Recall, ::testing::Values(RecallCase{2000}, RecallCase{50000}),
                         [](const auto& info) {
                             return std::to_string(info.param.references) + "_references";
                         });

// Excerpts played 1-2% fast or slow (a reference resampled in time) with bit errors: the
// votes of such an excerpt spread over the alignments its drift passes through, and a
// straight alignment holds for only part of it. Default lookups find the reference with the
// offset of the excerpt's first frame and its speed; a thorough one finds the noisier ones.
struct DriftCase {
    double speed, p;
    uint32_t frames;
    uint32_t flags;
    double required;
};

class Drift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(Drift, ReferenceOffsetAndSpeedFound) {
    const DriftCase c = GetParam();
    auto refs = make_references(4711, 2000, reference_frames);
    const auto queries = kestro_test::make_drifting_queries(9, refs, 300, c.frames, c.speed, c.p);
    CatalogPtr catalog = make_catalog(refs);
    const Figures f = measure(catalog.get(), queries, c.flags, 1, c.speed);
    std::printf("[ figures  ] speed %.3f, p = %.2f, %u frames, flags %u: right reference first for %.1f%%\n",
                c.speed, c.p, c.frames, c.flags, 100.0 * f.first_right);
    EXPECT_GE(f.first_right, c.required);
}

INSTANTIATE_TEST_SUITE_P(Catalog, Drift,
                         ::testing::Values(DriftCase{1.02, 0.10, 240, 0, 0.99},
                                           DriftCase{0.98, 0.10, 240, 0, 0.99},
                                           DriftCase{1.02, 0.15, 160, 0, 0.95},
                                           DriftCase{0.98, 0.15, 160, 0, 0.95},
                                           DriftCase{1.00, 0.20, 120, KESTRO_CATALOG_LOOKUP_FAST, 0.55},
                                           DriftCase{1.00, 0.20, 120, 0, 0.95},
                                           DriftCase{1.015, 0.20, 160, KESTRO_CATALOG_LOOKUP_THOROUGH, 0.95}),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

// An excerpt whose keys give its true alignment one vote: every frame but one is three bits
// away in each key (beyond the near keys a thorough lookup probes), the one left matches in
// one key. Its bit errors (19%) stand far above chance, so a thorough lookup finds it among
// the thousands of chance bins of one vote, a default one too (it searches again), a fast
// one not.
TEST(Thorough, FindsAnAlignmentTheKeysGiveOneVote) {
    namespace layout = kestro::catalog::layout;
    constexpr uint32_t key0_only = layout::key_frame_mask(0) & ~layout::key_frame_mask(1);
    constexpr uint32_t key1_only = layout::key_frame_mask(1) & ~layout::key_frame_mask(0);
    // The lowest three bits of a mask.
    auto three_of = [](uint32_t mask, uint32_t skip) {
        uint32_t bits = 0;
        for (uint32_t k = 0; k < skip + 3; ++k) {
            if (k >= skip) bits |= mask & -mask;
            mask &= mask - 1;
        }
        return bits;
    };
    // Independent frames: a random walk's neighbouring frames share keys, and their votes
    // would lift the true bin over the bar.
    kestro_test::Random r(2024);
    std::vector<std::vector<uint32_t>> refs(2000, std::vector<uint32_t>(reference_frames));
    for (auto& ref : refs)
        for (uint32_t& frame : ref)
            frame = static_cast<uint32_t>(r.next());
    std::vector<kestro_test::Query> queries;
    for (uint32_t q = 0; q < 8; ++q) {
        kestro_test::Query query;
        query.reference = 97 * q + 5;
        query.offset = 100 + 71 * q;
        const uint32_t voter = query_frames / 2;
        for (uint32_t i = 0; i < query_frames; ++i) {
            // Frames differ in which bits flip, so that no two frames' errors line up.
            const uint32_t flips =
                three_of(key1_only, i % 4) | (i == voter ? 0 : three_of(key0_only, (i / 4) % 4));
            query.frames.push_back(refs[query.reference][query.offset + i] ^ flips);
        }
        queries.push_back(std::move(query));
    }
    CatalogPtr catalog = make_catalog(refs);
    EXPECT_EQ(measure(catalog.get(), queries, KESTRO_CATALOG_LOOKUP_FAST).with_matches, 0u);
    EXPECT_EQ(measure(catalog.get(), queries, KESTRO_CATALOG_LOOKUP_THOROUGH).first_right, 1.0);
    EXPECT_EQ(measure(catalog.get(), queries).first_right, 1.0);
}

// Heavily distorted excerpts (a quarter of their bits wrong): a thorough lookup finds most
// of what an exhaustive one finds, a fast one (one default pass) far fewer; a default lookup
// retries thoroughly what its first pass misses and finds what the thorough one finds. None
// matches a stranger.
TEST(Thorough, FindsNearlyWhatExhaustiveFindsAndNoStranger) {
    auto refs = make_references(31337, 2000, reference_frames);
    const auto queries = make_queries(12, refs, 100, query_frames, 0.25);
    const auto unknown = strangers(78, 100);
    CatalogPtr catalog = make_catalog(refs);
    const Figures fast = measure(catalog.get(), queries, KESTRO_CATALOG_LOOKUP_FAST);
    const Figures plain = measure(catalog.get(), queries);
    const Figures thorough = measure(catalog.get(), queries, KESTRO_CATALOG_LOOKUP_THOROUGH);
    // The exhaustive peer on a share of them: it aligns every reference at every offset.
    const std::vector<kestro_test::Query> share(queries.begin(), queries.begin() + 40);
    const Figures exhaustive = measure(catalog.get(), share, KESTRO_CATALOG_LOOKUP_EXHAUSTIVE);
    std::printf("[ figures  ] p = 0.25: fast %.1f%%, default %.1f%%, thorough %.1f%%, exhaustive %.1f%%\n",
                100.0 * fast.first_right, 100.0 * plain.first_right, 100.0 * thorough.first_right,
                100.0 * exhaustive.first_right);
    EXPECT_GE(exhaustive.first_right, 0.99);
    EXPECT_GE(thorough.first_right, exhaustive.first_right - 0.05);
    EXPECT_LT(fast.first_right, thorough.first_right - 0.5);
    EXPECT_GE(plain.first_right, thorough.first_right - 0.02);
    EXPECT_EQ(measure(catalog.get(), unknown).with_matches, 0u);
    EXPECT_EQ(measure(catalog.get(), unknown, KESTRO_CATALOG_LOOKUP_THOROUGH).with_matches, 0u);
    const std::vector<kestro_test::Query> few_unknown(unknown.begin(), unknown.begin() + 40);
    EXPECT_EQ(measure(catalog.get(), few_unknown, KESTRO_CATALOG_LOOKUP_EXHAUSTIVE).with_matches, 0u);
}

} // namespace

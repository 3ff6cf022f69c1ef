// Lookups from several threads on one catalog while another thread adds, replaces and
// removes references (run under ThreadSanitizer by the test command).
#include "catalog_fixture.h"
#include "fingerprint_generator.h"

#include <atomic>
#include <thread>

namespace {

using namespace kestro_test;

TEST(CatalogThreads, ConcurrentLookupsSeeConsistentAnswersWhileAWriterChangesTheCatalog) {
    // Enough frames that the first build makes its tables on several threads.
    constexpr uint32_t stable = 1100, churned = 100, readers = 4, rounds = 150;
    auto refs = make_references(21, stable + churned, 1000);
    CatalogPtr catalog = memory_catalog();
    ASSERT_EQ(kestro_catalog_begin(catalog.get(), nullptr), KESTRO_CATALOG_OK);
    for (uint32_t i = 0; i < stable; ++i)
        ASSERT_EQ(add(catalog.get(), "isrc", reference_name(i), refs[i]), KESTRO_CATALOG_OK);
    ASSERT_EQ(kestro_catalog_commit(catalog.get(), nullptr), KESTRO_CATALOG_OK);

    std::atomic<bool> writing{true};
    std::atomic<uint32_t> wrong{0}, failed{0};
    std::thread writer([&] {
        // Adds (each its own transaction, through the delta tables), then removes again.
        for (uint32_t i = stable; i < stable + churned; ++i)
            if (add(catalog.get(), "isrc", reference_name(i), refs[i]) != KESTRO_CATALOG_OK) ++failed;
        for (uint32_t i = stable; i < stable + churned; i += 2)
            if (kestro_catalog_remove(catalog.get(), "isrc", reference_name(i).c_str(), nullptr) !=
                KESTRO_CATALOG_OK)
                ++failed;
        writing = false;
    });
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < readers; ++t)
        threads.emplace_back([&, t] {
            const std::vector<std::vector<uint32_t>> stable_refs(refs.begin(), refs.begin() + stable);
            auto queries = make_queries(100 + t, stable_refs, rounds, 120, 0.08);
            for (const Query& q : queries) {
                kestro_catalog_fingerprint fp{120, q.frames.data()};
                kestro_catalog_results* r = nullptr;
                if (kestro_catalog_lookup(catalog.get(), "isrc", &fp, nullptr, &r, nullptr) !=
                    KESTRO_CATALOG_OK) {
                    ++failed;
                    continue;
                }
                if (r->count != 1 || reference_name(q.reference) != r->matches[0].identifier) ++wrong;
                kestro_catalog_results_free(r);
                kestro_catalog_stats* st = nullptr;
                if (kestro_catalog_stats_get(catalog.get(), &st, nullptr) != KESTRO_CATALOG_OK) ++failed;
                kestro_catalog_stats_free(st);
            }
        });
    for (auto& t : threads)
        t.join();
    writer.join();
    EXPECT_FALSE(writing);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(wrong, 0u);
    // Every churned reference ends as the writer left it.
    for (uint32_t i = stable; i < stable + churned; ++i) {
        ResultsPtr r =
            lookup(catalog.get(), "isrc", std::vector<uint32_t>(refs[i].begin() + 5, refs[i].begin() + 125));
        EXPECT_EQ(r->count, (i - stable) % 2 == 0 ? 0u : 1u) << i;
    }
}

TEST(CatalogThreads, LookupsAtOnceAfterAChangeThatRedrawsTheChancePanelAnswerAsOneAlone) {
    // The panel is drawn from 60 references, then the index doubles: the first lookups after
    // it, all at once, meet the panel that no longer stands and the one drawn in its place.
    constexpr uint32_t first = 60, total = 120, readers = 4;
    auto refs = make_references(23, total, 1000);
    auto queries = make_queries(24, refs, 16, 120, 0.08);
    CatalogPtr catalog = memory_catalog();
    auto add_range = [&](uint32_t from, uint32_t to) {
        ASSERT_EQ(kestro_catalog_begin(catalog.get(), nullptr), KESTRO_CATALOG_OK);
        for (uint32_t i = from; i < to; ++i)
            ASSERT_EQ(add(catalog.get(), "isrc", reference_name(i), refs[i]), KESTRO_CATALOG_OK);
        ASSERT_EQ(kestro_catalog_commit(catalog.get(), nullptr), KESTRO_CATALOG_OK);
    };
    auto answers = [&] {
        std::vector<std::pair<std::string, double>> out;
        for (const Query& q : queries) {
            ResultsPtr r = lookup(catalog.get(), "isrc", q.frames);
            out.emplace_back(r->count ? r->matches[0].identifier : "",
                             r->count ? r->matches[0].confidence : 0);
        }
        return out;
    };
    add_range(0, first);
    answers(); // draws the panel of the 60
    add_range(first, total);
    std::vector<std::vector<std::pair<std::string, double>>> seen(readers);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < readers; ++t)
        threads.emplace_back([&, t] { seen[t] = answers(); });
    for (auto& t : threads)
        t.join();
    const auto alone = answers();
    for (uint32_t t = 0; t < readers; ++t)
        EXPECT_EQ(seen[t], alone) << "thread " << t;
    uint32_t matched = 0;
    for (size_t k = 0; k < queries.size(); ++k)
        matched += alone[k].first == reference_name(queries[k].reference);
    EXPECT_GT(matched, queries.size() / 2);
}

} // namespace

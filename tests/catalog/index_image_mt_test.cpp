// Lookups from several threads on a catalog whose index was just taken from its file: their
// first lookups touch the same unread chunks at once (run under ThreadSanitizer by the test
// command).
#include "catalog_file_fixture.h"
#include "fingerprint_generator.h"

#include <atomic>
#include <barrier>
#include <thread>

namespace {

using namespace kestro_test;

// The first identifier each query finds, or "-".
std::vector<std::string> first_matches(kestro_catalog* c, const std::vector<Query>& queries) {
    std::vector<std::string> out;
    for (const Query& q : queries) {
        ResultsPtr r = lookup(c, "isrc", q.frames);
        out.push_back(r && r->count > 0 ? r->matches[0].identifier : "-");
    }
    return out;
}

class IndexImageThreads : public CatalogFileTest {};

// Every thread starts with the same query (the same chunks) at the same moment, then goes
// through the queries from a place of its own; with a chunk damaged on disk, the first thread
// to read it makes its key's unread chunks from the frames while the others wait or read
// chunks already in.
TEST_F(IndexImageThreads, ConcurrentFirstLookupsReadEachChunkOnceAndAnswerAsABuild) {
    constexpr uint32_t threads = 4;
    const auto refs = make_references(51, 300, 400);
    const auto queries = make_queries(52, refs, 24, 120, 0.1);
    std::vector<std::string> built;
    {
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_CREATE | KESTRO_CATALOG_OPEN_SAVE_INDEX);
        ASSERT_EQ(kestro_catalog_begin(c.get(), nullptr), KESTRO_CATALOG_OK);
        for (uint32_t i = 0; i < refs.size(); ++i)
            ASSERT_EQ(add(c.get(), "isrc", reference_name(i), refs[i]), KESTRO_CATALOG_OK);
        ASSERT_EQ(kestro_catalog_commit(c.get(), nullptr), KESTRO_CATALOG_OK);
        built = first_matches(c.get(), queries);
    }
    for (const char* damage : {"", "UPDATE index_image SET data = zeroblob(length(data)) WHERE part = 40"}) {
        if (*damage) sql(damage);
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
        std::atomic<uint32_t> wrong{0};
        std::barrier start(threads);
        std::vector<std::thread> pool;
        for (uint32_t t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                start.arrive_and_wait();
                for (size_t k = 0; k < queries.size(); ++k) {
                    const size_t i = k == 0 ? 0 : (k + t * queries.size() / threads) % queries.size();
                    ResultsPtr r = lookup(c.get(), "isrc", queries[i].frames);
                    if (!r || r->count == 0 || built[i] != r->matches[0].identifier) ++wrong;
                }
            });
        for (std::thread& t : pool)
            t.join();
        EXPECT_EQ(wrong, 0u) << (*damage ? "with a damaged chunk" : "");
        EXPECT_EQ(first_matches(c.get(), queries), built);
    }
}

} // namespace

// A response read from several threads at once: the first child requests of every thread
// race to index the parts, and every thread must see every child where it belongs.
#include "lookup_fixture.h"

#include <atomic>
#include <thread>

namespace {

using namespace lookup_test;

using ResponseThreads = LookupFixture;

TEST_F(ResponseThreads, ThreadsReadEveryChildOfOneResponse) {
    kestro_tonvalematch_query_handle q = create();
    set_id_source(q, "isrc");
    constexpr uint32_t candidates = 400; // 20 parts of 20 identifiers
    add_compare_fp(q, "cmp", identifiers(candidates));
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    void* response = nullptr;
    ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "cmp", &response), 0u);
    std::atomic<int> waiting{4};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            for (uint32_t i = 0; i < candidates; ++i) {
                // Each thread starts at another place and goes round.
                uint32_t k = (i + static_cast<uint32_t>(t) * 97) % candidates + 1;
                void* child = nullptr;
                if (kestro_manager_kdo_child_get(response, "kestro_ctx_matchinfo!", k, &child) != 0 ||
                    kestro_test::kdo_value(child, "kestro_val_candidate").text != "cand" + std::to_string(k))
                    wrong.fetch_add(1);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(kestro_test::kdo_child_count(response), candidates);
    EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
}

} // namespace

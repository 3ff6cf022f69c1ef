// The catalog service seen from threads: its reports reach the module from a thread of the
// service's own, one at a time, while the caller's thread waits in the run; and queries on
// several threads look up in one catalog at once.
#include "catalog_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace catalog_test;

using CatalogServiceThreads = CatalogFixture;

TEST_F(CatalogServiceThreads, ReportsComeFromTheServiceThreadOneAtATime) {
    ASSERT_EQ(kestro_manager_lookup_set_workers(4), 0u);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    uint32_t run_statuses_elsewhere = 0, reports_on_caller = 0;
    std::vector<uint32_t> busy_codes;
    kestro_tonvalematch_query_handle q = nullptr;
    status_recorder recorder;
    recorder.hook = [&](uint32_t status, uint32_t, uint8_t*) {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        bool on_caller = std::this_thread::get_id() == caller;
        if (status <= 3 && !on_caller) ++run_statuses_elsewhere;
        if (status >= 4 && on_caller) ++reports_on_caller;
        if (status == KESTRO_TVAM_STATUS_LOOKUP_ANSWERED && busy_codes.size() < 3) {
            // From the service's thread the query is busy, not locked against it.
            const char* v = nullptr;
            busy_codes.push_back(kestro_tonvalematch_query_option_get(q, "k", &v));
        }
        // Widen the window in which a second report would overlap this one.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside.fetch_sub(1);
    };
    q = create(&recorder);
    set_id_source(q, "isrc");
    for (uint32_t i = 0; i < 20; ++i)
        add_lookup_fp(q, "fp" + std::to_string(i), lookup_text(excerpt(i % 3, 5 * i, 120, 0.05, i)));
    ASSERT_EQ(kestro_tonvalematch_query_set_compare_fp(q, "cmp", compare_text(excerpt(1, 0, 120)).c_str()),
              0u);
    add_compare_data(q, "cmp", "REF-B");
    add_compare_data(q, "cmp", "NOPE"); // one status 4 too
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(run_statuses_elsewhere, 0u);
    EXPECT_EQ(reports_on_caller, 0u);
    EXPECT_EQ(busy_codes, (std::vector<uint32_t>(3, KESTRO_TVAM_BUSY)));
    // Twenty lookup fingerprints fill one lookup; the compare request opens a second.
    uint32_t answered = 0;
    for (const status_event& e : recorder.events)
        answered += e.status == KESTRO_TVAM_STATUS_LOOKUP_ANSWERED;
    EXPECT_EQ(answered, 21u);
    EXPECT_EQ(recorder.events.back(), (status_event{3, 100, 21, 21}));
    for (uint32_t i = 0; i < 20; ++i) {
        std::vector<match_values> m = matches_of(q, ("fp" + std::to_string(i)).c_str());
        ASSERT_EQ(m.size(), 1u) << i;
        EXPECT_EQ(value(m[0], "kestro_val_identifier"), references()[i % 3].identifier);
        EXPECT_EQ(value(m[0], "kestro_val_offset"), std::to_string(5 * i));
    }
}

TEST_F(CatalogServiceThreads, AQueryRunFromInsideAReportCompletes) {
    // The callback of one query's report runs another query on the service's reporting
    // thread: that run cannot wait for the reporter it is running on, and must not hang.
    kestro_tonvalematch_query_handle inner = create();
    set_id_source(inner, "isrc");
    add_lookup_fp(inner, "x", lookup_text(excerpt(2, 30, 120)));
    uint32_t inner_code = 1;
    status_recorder recorder;
    recorder.hook = [&](uint32_t status, uint32_t, uint8_t*) {
        if (status == KESTRO_TVAM_STATUS_LOOKUP_ANSWERED && inner_code == 1)
            inner_code = kestro_tonvalematch_query_find_matches(inner);
    };
    kestro_tonvalematch_query_handle outer = create(&recorder);
    set_id_source(outer, "isrc");
    add_lookup_fp(outer, "y", lookup_text(excerpt(0, 0, 120)));
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(outer), 0u);
    EXPECT_EQ(inner_code, 0u);
    std::vector<match_values> m = matches_of(inner, "x");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(value(m[0], "kestro_val_identifier"), "REF-C");
    EXPECT_EQ(matches_of(outer, "y").size(), 1u);
}

TEST_F(CatalogServiceThreads, SwitchingAwayWaitsForTheRunsUsingTheCatalog) {
    // Another thread runs queries without pause; the switch to the echo service returns only
    // when no run uses the borrowed catalog, which may then be closed: the sanitizers see any
    // run that still touches it. Runs made after the switch are the echo's; a run whose
    // lookups were made before it and executed after fails as withdrawn.
    const std::string text = lookup_text(excerpt(1, 20, 120));
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> catalog_runs{0}, failures{0}, withdrawn{0};
    std::thread runner([&] {
        while (!stop.load()) {
            kestro_tonvalematch_query_handle q = nullptr;
            if (kestro_tonvalematch_query_create(user_->get(), nullptr, nullptr, &q) != 0) {
                ++failures;
                return;
            }
            uint32_t code = kestro_tonvalematch_query_set_id_datasource(q, "isrc");
            if (code == 0) code = kestro_tonvalematch_query_set_lookup_fp(q, "a", text.c_str());
            if (code == 0) code = kestro_tonvalematch_query_find_matches(q);
            void* response = nullptr;
            if (code == 0) code = kestro_tonvalematch_query_get_response(q, "a", &response);
            if (code == 0) {
                void* child = nullptr;
                if (kestro_manager_kdo_child_get(response, "kestro_ctx_matchinfo!", 1, &child) == 0 &&
                    kestro_test::kdo_value(child, "kestro_val_identifier").text == "REF-B")
                    ++catalog_runs;
                kestro_manager_kdo_release(response);
            } else if (code == KESTRO_TVAM_LOOKUP_FAILED &&
                       kestro_test::last_errorinfo().source_error == KESTRO_MANAGER_E_LOOKUP_WITHDRAWN) {
                ++withdrawn;
            } else {
                ++failures;
            }
            kestro_tonvalematch_query_release(q);
        }
    });
    while (catalog_runs.load() < 3)
        std::this_thread::yield();
    ASSERT_EQ(kestro_manager_lookup_use_echo(), 0u);
    kestro_catalog_close(catalog_);
    catalog_ = nullptr;
    uint32_t before = catalog_runs.load();
    for (int i = 0; i < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    runner.join();
    EXPECT_EQ(failures.load(), 0u);
    // At most the run that had begun before the switch, answered or withdrawn.
    EXPECT_LE(catalog_runs.load() + withdrawn.load(), before + 1);
}

TEST_F(CatalogServiceThreads, QueriesOnSeveralThreadsShareOneCatalog) {
    ASSERT_EQ(kestro_manager_lookup_set_workers(3), 0u);
    constexpr uint32_t threads = 4, rounds = 3, fingerprints = 6;
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < fingerprints; ++i)
        texts.push_back(lookup_text(excerpt(i % 3, 20 + 30 * i, 120, 0.08, 100 + i)));
    std::atomic<uint32_t> wrong{0}, failed{0};
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (uint32_t round = 0; round < rounds; ++round) {
                kestro_tonvalematch_query_handle q = nullptr;
                if (kestro_tonvalematch_query_create(user_->get(), nullptr, nullptr, &q) != 0) {
                    ++failed;
                    return;
                }
                uint32_t code = kestro_tonvalematch_query_set_id_datasource(q, "isrc");
                for (uint32_t i = 0; i < fingerprints && code == 0; ++i)
                    code = kestro_tonvalematch_query_set_lookup_fp(q, ("fp" + std::to_string(i)).c_str(),
                                                                   texts[(i + t) % fingerprints].c_str());
                if (code == 0) code = kestro_tonvalematch_query_find_matches(q);
                for (uint32_t i = 0; i < fingerprints && code == 0; ++i) {
                    void* response = nullptr;
                    code = kestro_tonvalematch_query_get_response(q, ("fp" + std::to_string(i)).c_str(),
                                                                  &response);
                    if (code != 0) break;
                    void* child = nullptr;
                    uint32_t expected = (i + t) % fingerprints;
                    if (kestro_manager_kdo_child_get(response, "kestro_ctx_matchinfo!", 1, &child) != 0 ||
                        kestro_test::kdo_value(child, "kestro_val_identifier").text !=
                            references()[expected % 3].identifier)
                        ++wrong;
                    kestro_manager_kdo_release(response);
                }
                if (code != 0) ++failed;
                kestro_tonvalematch_query_release(q);
            }
        });
    }
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u);
}

} // namespace

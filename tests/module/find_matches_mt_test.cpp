// The lookup run seen from other threads: calls on the query while its status callback
// runs are refused at once instead of waiting for the run, and runs of different queries
// on different threads do not disturb each other.
#include "lookup_fixture.h"

#include <atomic>
#include <thread>

namespace {

using namespace lookup_test;

using FindMatchesThreads = LookupFixture;

TEST_F(FindMatchesThreads, OtherThreadIsRefusedWhileTheCallbackRuns) {
    // At the run's begin and inside a report of the lookup service, another thread calls
    // the query; the callback waits for those calls, so they cannot wait for the lock.
    for (uint32_t inside : {1u, 6u, 3u}) {
        SCOPED_TRACE(inside);
        status_recorder recorder;
        kestro_tonvalematch_query_handle q = nullptr;
        std::vector<uint32_t> codes;
        recorder.hook = [&](uint32_t status, uint32_t, uint8_t*) {
            if (status != inside || !codes.empty()) return;
            std::thread other([&] {
                const char* value = nullptr;
                void* response = nullptr;
                codes.push_back(kestro_tonvalematch_query_option_get(q, "k", &value));
                codes.push_back(kestro_tonvalematch_query_get_response(q, "a", &response));
                codes.push_back(kestro_tonvalematch_query_find_matches(q));
                codes.push_back(kestro_tonvalematch_query_release(q));
            });
            other.join();
        };
        q = create(&recorder);
        set_id_source(q, "isrc");
        add_lookup_fp(q, "a", "13 1");
        ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
        EXPECT_EQ(codes, (std::vector<uint32_t>(4, KESTRO_TVAM_BUSY)));
        void* response = nullptr;
        ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "a", &response), 0u);
        EXPECT_EQ(kestro_test::kdo_child_count(response), 3u);
        EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
        release(q);
    }
}

TEST_F(FindMatchesThreads, CallsBetweenCallbacksWaitForTheRun) {
    // A call made while the run holds the lock outside any callback passes the busy check
    // and then waits: it sees the run's results, never a half-built lookup list.
    status_recorder recorder;
    kestro_tonvalematch_query_handle q = nullptr;
    std::atomic<bool> started{false};
    std::thread waiter;
    std::atomic<uint32_t> waiter_code{1};
    std::atomic<uint32_t> waiter_children{0};
    recorder.hook = [&](uint32_t status, uint32_t percent, uint8_t*) {
        if (status != 2 || percent != 10 || waiter.joinable()) return;
        waiter = std::thread([&] {
            // Wait until the callback has returned and the run goes on under the lock.
            while (tvam::in_callback(record_of(q)).load() != 0)
                std::this_thread::yield();
            started = true;
            void* response = nullptr;
            uint32_t code;
            do { // refused while a later callback of the run happens to be running
                code = kestro_tonvalematch_query_get_response(q, "fp7", &response);
                if (code == KESTRO_TVAM_BUSY) std::this_thread::yield();
            } while (code == KESTRO_TVAM_BUSY);
            waiter_code = code;
            if (code == 0) {
                waiter_children = kestro_test::kdo_child_count(response);
                kestro_manager_kdo_release(response);
            }
        });
    };
    q = create(&recorder);
    set_id_source(q, "isrc");
    add_lookup_fps(q, 60);
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    waiter.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(waiter_code.load(), 0u);
    EXPECT_EQ(waiter_children.load(), 7u);
}

TEST_F(FindMatchesThreads, QueriesOnDifferentThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                status_recorder recorder;
                kestro_tonvalematch_query_handle q = nullptr;
                if (kestro_tonvalematch_query_create(user_->get(), status_recorder::callback, &recorder,
                                                     &q) != 0) {
                    ++failures;
                    return;
                }
                set_id_source(q, t % 2 ? "vorneltui" : "isrc");
                add_lookup_fps(q, 25);
                add_compare_fp(q, "cmp", identifiers(30));
                void* response = nullptr;
                if (kestro_tonvalematch_query_find_matches(q) != 0 ||
                    kestro_tonvalematch_query_get_response(q, "cmp", &response) != 0 ||
                    kestro_test::kdo_child_count(response) != 30u || recorder.events.back().status != 3)
                    ++failures;
                if (response) kestro_manager_kdo_release(response);
                kestro_tonvalematch_query_release(q);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace

// Queries on different threads share nothing but the module state.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kestro_test.h"
#include "kestro_tonvalematch.h"

namespace {

// Runs two threads against an initialized module, first with separate queries on each thread, then
// with one query shared by both. Initialize, the user and shutdown stay on the main thread, which
// joins the workers before it releases what they use.
TEST(QueryThreads, EachThreadWorksOnItsOwnQueries) {
    ASSERT_EQ(kestro_tonvalematch_initialize(kestro_test::manager_handle()), 0u);
    {
        kestro_test::user user;
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    kestro_tonvalematch_query_handle q = nullptr;
                    ASSERT_EQ(kestro_tonvalematch_query_create(user.get(), nullptr, nullptr, &q), 0u);
                    // Thread 0 writes 0 to 199 and thread 1 writes 1000 to 1199, so a value
                    // crossing between threads would show.
                    std::string value = std::to_string(t * 1000 + i);
                    ASSERT_EQ(kestro_tonvalematch_query_option_set(q, "Round", value.c_str()), 0u);
                    const char* read = nullptr;
                    // Set as "Round" and read as "ROUND": the option name is found regardless of
                    // case.
                    ASSERT_EQ(kestro_tonvalematch_query_option_get(q, "ROUND", &read), 0u);
                    EXPECT_EQ(value, read);
                    ASSERT_EQ(kestro_tonvalematch_query_release(q), 0u);
                }
            });
        for (auto& t : threads)
            t.join();
        // After 400 creates and releases, only the test's own reference remains.
        EXPECT_EQ(user.refcount(), 1u);
    }
    EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
}

TEST(QueryThreads, OneQueryFromTwoThreads) {
    // Calls on one query from two threads serialize on the query lock.
    ASSERT_EQ(kestro_tonvalematch_initialize(kestro_test::manager_handle()), 0u);
    {
        kestro_test::user user;
        kestro_tonvalematch_query_handle q = nullptr;
        ASSERT_EQ(kestro_tonvalematch_query_create(user.get(), nullptr, nullptr, &q), 0u);
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                // One key per thread, so the get finds what this thread has set, whatever the
                // other is doing.
                std::string key = "key" + std::to_string(t);
                for (int i = 0; i < 200; ++i) {
                    ASSERT_EQ(kestro_tonvalematch_query_option_set(q, key.c_str(), "v"), 0u);
                    const char* read = nullptr;
                    ASSERT_EQ(kestro_tonvalematch_query_option_get(q, key.c_str(), &read), 0u);
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
    }
    EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
}

} // namespace

/*
 * sweep_test.cpp - the shared allocation-failure sweep over the manager's injection: once
 * per allocation point until a run meets none, and a test failure for a run that leaves the
 * heap changed.
 */
#include "manager_fixture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace manager_test;

// ---- Allocation-failure sweep ----------------------------------------------------------------

TEST(ManagerSweep, RunsOncePerAllocationPointUntilNoneFails) {
    std::vector<uint32_t> seen;
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t n) {
        seen.push_back(n);
        void* a = korb_memory_alloc(1);
        void* b = a ? korb_memory_alloc(2) : nullptr;
        void* c = b ? korb_memory_alloc(3) : nullptr;
        EXPECT_EQ(c != nullptr, n > 3);
        korb_memory_free(c);
        korb_memory_free(b);
        korb_memory_free(a);
    });
    EXPECT_EQ(runs, 4u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(ManagerSweep, FailAllAfterFailsEveryLaterAllocation) {
    uint32_t runs = kestro_test::alloc_failure_sweep(
        [](uint32_t n) {
            void* a = korb_memory_alloc(1);
            void* b = korb_memory_alloc(1);
            EXPECT_EQ(a == nullptr, n == 1);
            EXPECT_EQ(b == nullptr, n <= 2);
            korb_memory_free(a);
            korb_memory_free(b);
        },
        true);
    EXPECT_EQ(runs, 3u);
}

void* leaked_by_sweep = nullptr;

TEST(ManagerSweep, ReportsARunThatLeavesTheHeapChanged) {
    EXPECT_NONFATAL_FAILURE(kestro_test::alloc_failure_sweep([](uint32_t) {
                                void* a = korb_memory_alloc(1);
                                void* b = korb_memory_alloc(1);
                                if (!b) {
                                    leaked_by_sweep = a; // the fault: the first block is kept on failure
                                } else {
                                    korb_memory_free(a);
                                }
                                korb_memory_free(b);
                            }),
                            "the heap did not come back after run 2");
    korb_memory_free(leaked_by_sweep);
    leaked_by_sweep = nullptr;
}

} // namespace

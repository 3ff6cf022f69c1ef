/*
 * memory_test.cpp - the reference manager's accounted allocator as the module and the tests
 * rely on it: its modes, counts and fill patterns, failure injection, the checks on bad
 * frees, and the memory services and resource release beside it.
 */
#include "manager_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace manager_test;

// ---- Allocator ---------------------------------------------------------------------------

const char* mode_name(const ::testing::TestParamInfo<uint32_t>& info) {
    return info.param == KESTRO_MANAGER_HEAP_FAST ? "Fast" : "Debug";
}
const auto both_modes = ::testing::Values(KESTRO_MANAGER_HEAP_FAST, KESTRO_MANAGER_HEAP_DEBUG);

// Accounting, contents and alignment hold in either mode of the allocator.
class ManagerAllocatorModes : public ::testing::TestWithParam<uint32_t> {
  protected:
    kestro_test::heap_mode mode_{GetParam()};
};

TEST_P(ManagerAllocatorModes, CountsBlocksBytesAndAllocations) {
    kestro_manager_heap_stats start = heap_stats();
    void* a = korb_memory_alloc(10);
    void* b = korb_memory_alloc(0);
    void* c = korb_memory_alloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(b, c) << "blocks of size 0 are distinct";
    kestro_manager_heap_stats mid = heap_stats();
    EXPECT_EQ(mid.live_blocks, start.live_blocks + 3);
    EXPECT_EQ(mid.live_bytes, start.live_bytes + 10);
    EXPECT_EQ(mid.total_allocations, start.total_allocations + 3);

    std::memcpy(a, "0123456789", 10);
    void* grown = korb_memory_realloc(a, 100);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0) << "realloc keeps the contents";
    EXPECT_EQ(heap_stats().live_bytes, start.live_bytes + 100);
    void* shrunk = korb_memory_realloc(grown, 4);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(std::memcmp(shrunk, "0123", 4), 0);
    void* fresh = korb_memory_realloc(nullptr, 8); // realloc of null allocates
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(heap_stats().live_blocks, start.live_blocks + 4);

    korb_memory_free(shrunk);
    korb_memory_free(b);
    korb_memory_free(c);
    korb_memory_free(fresh);
    korb_memory_free(nullptr);
    kestro_manager_heap_stats end = heap_stats();
    EXPECT_EQ(end.live_blocks, start.live_blocks);
    EXPECT_EQ(end.live_bytes, start.live_bytes);
    EXPECT_EQ(end.total_allocations, start.total_allocations + 6);
}

TEST(ManagerAllocator, FillsFreshBytesSoUninitializedUseShows) {
    auto* block = static_cast<unsigned char*>(korb_memory_alloc(16));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(block[i], 0xCD) << i;
    std::memset(block, 0x11, 16);
    auto* grown = static_cast<unsigned char*>(korb_memory_realloc(block, 24));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(grown[i], 0x11) << i;
    for (int i = 16; i < 24; ++i)
        EXPECT_EQ(grown[i], 0xCD) << i;
    korb_memory_free(grown);
}

TEST_P(ManagerAllocatorModes, BlocksAreAlignedForAnyRecord) {
    std::vector<void*> blocks;
    for (uint32_t size : {1u, 3u, 8u, 17u, 64u})
        blocks.push_back(korb_memory_alloc(size));
    for (void* block : blocks) {
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
        korb_memory_free(block);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ManagerAllocatorModes, both_modes, mode_name);

TEST(ManagerAllocator, DefaultsToFastModeOutsideTheTests) {
    // The shared test main switched the mode; the previous one it got back is the default.
    uint32_t seen = kestro_manager_heap_mode_set(KESTRO_MANAGER_HEAP_FAST);
    EXPECT_EQ(seen, KESTRO_MANAGER_HEAP_DEBUG) << "the test main runs in debugging mode";
    EXPECT_EQ(kestro_manager_heap_mode_get(), KESTRO_MANAGER_HEAP_FAST);
    EXPECT_EQ(kestro_manager_heap_mode_set(7), KESTRO_MANAGER_HEAP_FAST) << "an unknown mode changes nothing";
    EXPECT_EQ(kestro_manager_heap_mode_get(), KESTRO_MANAGER_HEAP_FAST);
    kestro_manager_heap_mode_set(KESTRO_MANAGER_HEAP_DEBUG);
}

// A block is freed and resized as the mode that made it requires, whatever the mode is now;
// only debugging blocks are listed by the visit, but every block is counted.
TEST(ManagerAllocator, BlocksCrossModeSwitches) {
    auto* debug_block = static_cast<unsigned char*>(korb_memory_alloc(8));
    ASSERT_NE(debug_block, nullptr);
    std::memcpy(debug_block, "debug!!!", 8);
    unsigned char* fast_block = nullptr;
    {
        kestro_test::heap_mode fast(KESTRO_MANAGER_HEAP_FAST);
        fast_block = static_cast<unsigned char*>(korb_memory_alloc(6));
        ASSERT_NE(fast_block, nullptr);
        std::memcpy(fast_block, "fast!!", 6);
        EXPECT_EQ(kestro_test::live_blocks(), 2u);
        std::vector<uint32_t> listed;
        kestro_manager_test_live_blocks_visit(
            [](void* data, const void*, uint32_t size, uint64_t) {
                static_cast<std::vector<uint32_t>*>(data)->push_back(size);
            },
            &listed);
        EXPECT_EQ(listed, std::vector<uint32_t>{8u}) << "only the debugging block is listed";
        // A debugging block resized in fast mode becomes a fast block with the same bytes.
        debug_block = static_cast<unsigned char*>(korb_memory_realloc(debug_block, 40));
        ASSERT_NE(debug_block, nullptr);
        EXPECT_EQ(std::memcmp(debug_block, "debug!!!", 8), 0);
    }
    // A fast block resized in debugging mode becomes a debugging block: its new bytes are filled.
    fast_block = static_cast<unsigned char*>(korb_memory_realloc(fast_block, 10));
    ASSERT_NE(fast_block, nullptr);
    EXPECT_EQ(std::memcmp(fast_block, "fast!!", 6), 0);
    for (int i = 6; i < 10; ++i)
        EXPECT_EQ(fast_block[i], 0xCD) << i;
    kestro_manager_heap_stats mid{};
    kestro_manager_test_heap_stats(&mid);
    EXPECT_EQ(mid.live_blocks, 2u);
    EXPECT_EQ(mid.live_bytes, 50u);
    korb_memory_free(debug_block); // a fast block freed in debugging mode
    {
        kestro_test::heap_mode fast(KESTRO_MANAGER_HEAP_FAST);
        korb_memory_free(fast_block); // a debugging block freed in fast mode
    }
    EXPECT_EQ(kestro_test::live_blocks(), 0u);
}

struct injection_case {
    uint32_t n;
    bool all_after;
    const char* pattern; // one letter per call in order: 'a' alloc, 'r' realloc; upper case = must fail
    uint32_t injected;
};

class ManagerAllocatorInjection : public ::testing::TestWithParam<std::tuple<uint32_t, injection_case>> {};

TEST_P(ManagerAllocatorInjection, FailsTheNthCallAndOptionallyAllLater) {
    kestro_test::heap_mode mode(std::get<0>(GetParam()));
    const injection_case& c = std::get<1>(GetParam());
    void* kept = korb_memory_alloc(4); // made before arming: realloc targets
    ASSERT_NE(kept, nullptr);
    std::memcpy(kept, "keep", 4);
    kestro_manager_test_fail_allocation(c.n, c.all_after ? 1 : 0);
    std::vector<void*> made;
    for (const char* p = c.pattern; *p; ++p) {
        bool must_fail = *p == 'A' || *p == 'R';
        if (*p == 'a' || *p == 'A') {
            void* block = korb_memory_alloc(8);
            EXPECT_EQ(block == nullptr, must_fail) << "call " << (p - c.pattern + 1);
            if (block) made.push_back(block);
        } else {
            void* moved = korb_memory_realloc(kept, 32);
            EXPECT_EQ(moved == nullptr, must_fail) << "call " << (p - c.pattern + 1);
            if (moved) {
                kept = moved;
            } else {
                EXPECT_EQ(std::memcmp(kept, "keep", 4), 0) << "a failed realloc leaves the block intact";
            }
        }
    }
    EXPECT_EQ(kestro_manager_test_injected_failures(), c.injected);
    kestro_manager_test_fail_allocation(0, 0);
    for (void* block : made)
        korb_memory_free(block);
    korb_memory_free(kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManagerAllocatorInjection,
    ::testing::Combine(both_modes, ::testing::Values(injection_case{1, false, "Aaaa", 1},
                                                     injection_case{3, false, "aaAa", 1},
                                                     injection_case{2, false, "aRaa", 1},
                                                     injection_case{2, true, "aARA", 3},
                                                     injection_case{5, false, "arra", 0},
                                                     injection_case{0, true, "aaaa", 0})),
    [](const ::testing::TestParamInfo<std::tuple<uint32_t, injection_case>>& info) {
        const injection_case& c = std::get<1>(info.param);
        return std::string(std::get<0>(info.param) == KESTRO_MANAGER_HEAP_FAST ? "Fast_" : "Debug_") + "N" +
               std::to_string(c.n) + (c.all_after ? "AndAfter_" : "_") + c.pattern;
    });

TEST(ManagerAllocator, RearmingResetsTheCount) {
    kestro_manager_test_fail_allocation(1, 0);
    EXPECT_EQ(korb_memory_alloc(1), nullptr);
    EXPECT_EQ(kestro_manager_test_injected_failures(), 1u);
    kestro_manager_test_fail_allocation(2, 0);
    EXPECT_EQ(kestro_manager_test_injected_failures(), 0u);
    void* first = korb_memory_alloc(1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(korb_memory_alloc(1), nullptr);
    korb_memory_free(first);
}

TEST(ManagerAllocatorDeathTest, BadAndDoubleFreeAbortWithAMessage) {
    EXPECT_DEATH(
        {
            void* block = korb_memory_alloc(8);
            korb_memory_free(block);
            korb_memory_free(block);
        },
        "not a live block");
    EXPECT_DEATH(
        {
            static char not_a_block[64];
            korb_memory_free(not_a_block + 32);
        },
        "not a live block");
    EXPECT_DEATH(
        {
            void* block = korb_memory_alloc(8);
            korb_memory_free(block);
            (void)korb_memory_realloc(block, 16);
        },
        "korb_memory_realloc.*not a live block");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* freed_header_message = "use-after-free";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr const char* freed_header_message = "use-after-free";
#else
constexpr const char* freed_header_message = "not a live block";
#endif
#else
constexpr const char* freed_header_message = "not a live block";
#endif

TEST(ManagerAllocatorDeathTest, FastModeCatchesWhatItsMagicWordShows) {
    kestro_test::heap_mode fast(KESTRO_MANAGER_HEAP_FAST);
    EXPECT_DEATH(
        {
            static char not_a_block[64];
            korb_memory_free(not_a_block + 32);
        },
        "korb_memory_free.*not a live block");
    // A free marks the magic word freed (or the C heap reuses its bytes); under the address
    // sanitizer the read of the freed header is reported first.
    EXPECT_DEATH(
        {
            void* block = korb_memory_alloc(8);
            korb_memory_free(block);
            korb_memory_free(block);
        },
        freed_header_message);
}

TEST(ManagerAllocator, SetAsideBlocksStopCountingAndCanStillBeFreed) {
    uint32_t before = kestro_test::live_blocks();
    ASSERT_EQ(before, 0u);
    void* block = korb_memory_alloc(8);
    EXPECT_EQ(kestro_manager_test_heap_set_aside(), 1u);
    EXPECT_EQ(kestro_test::live_blocks(), 0u);
    block = korb_memory_realloc(block, 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(kestro_test::live_blocks(), 1u) << "a realloc makes a new, counted block";
    korb_memory_free(block);
    EXPECT_EQ(kestro_test::live_blocks(), 0u);
}

// ---- Memory services ------------------------------------------------------------------------

TEST(ManagerMemory, CopyMoveSetAndCompare) {
    char buffer[16] = "abcdefgh";
    korb_memory_move(buffer + 2, buffer, 6); // overlapping
    EXPECT_STREQ(buffer, "ababcdef");
    korb_memory_copy(buffer, "XY", 2);
    EXPECT_STREQ(buffer, "XYabcdef");
    korb_memory_set(buffer, 0x141, 3); // only the low byte is written
    EXPECT_EQ(std::memcmp(buffer, "AAAbcdef", 8), 0);
    korb_memory_copy(nullptr, nullptr, 0);
    korb_memory_move(nullptr, nullptr, 0);
    korb_memory_set(nullptr, 0, 0);

    EXPECT_EQ(korb_memory_compare("abc", "abc", 3), 0);
    EXPECT_EQ(korb_memory_compare(nullptr, nullptr, 0), 0);
    EXPECT_LT(korb_memory_compare("abc", "abd", 3), 0);
    EXPECT_GT(korb_memory_compare("\xFF", "\x01", 1), 0);
    EXPECT_NE(korb_memory_compare("a", "b", 1) & 0xFFFF, 0) << "callers test the low 16 bits";
}

TEST(ManagerResource, ReleaseAcceptsAnyHandleAndCounts) {
    uint32_t before = kestro_manager_test_resource_release_count();
    int object = 0;
    EXPECT_EQ(korb_resource_release(&object), 0u);
    EXPECT_EQ(korb_resource_release(nullptr), 0u);
    EXPECT_EQ(kestro_manager_test_resource_release_count(), before + 2);
}

} // namespace

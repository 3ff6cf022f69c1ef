/*
 * manager_test.cpp - the reference manager's services as the module and the tests rely on
 * them: the accounted allocator with its failure injection and fill patterns, the memory
 * services, the runtime counter, the manager handle with packages, interface records,
 * handles and users, the serialized form, the log writer and per-thread error information.
 */
#include "kestro_test.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const kestro_manager_handle_record* manager() {
    return static_cast<const kestro_manager_handle_record*>(kestro_manager_get_handle());
}

// Returns the counters by value, so that a test can keep a snapshot and compare later ones against
// it.
kestro_manager_heap_stats heap_stats() {
    kestro_manager_heap_stats stats{};
    kestro_manager_test_heap_stats(&stats);
    return stats;
}

// Fetches a record that the caller owns and must hand back through release_interface. It uses
// EXPECT_EQ because the ASSERT_ macros can't be used in a function that returns a value; a refused
// call leaves the pointer null, so callers check for that before using it.
template <class T> T* get_interface(const char* name) {
    void* record = nullptr;
    EXPECT_EQ(manager()->interface_get(name, 0, 0, &record), 0u) << name;
    return static_cast<T*>(record);
}

// The release function is a member of the record and takes the record itself as its argument, so
// one template serves every interface type.
template <class T> void release_interface(T* record) {
    EXPECT_EQ(record->release(record), 0u);
}

// ---- Allocator ---------------------------------------------------------------------------

const char* mode_name(const ::testing::TestParamInfo<uint32_t>& info) {
    return info.param == KESTRO_MANAGER_HEAP_FAST ? "Fast" : "Debug";
}
const auto both_modes = ::testing::Values(KESTRO_MANAGER_HEAP_FAST, KESTRO_MANAGER_HEAP_DEBUG);

// Accounting, contents and alignment hold in either mode of the allocator.
class ManagerAllocatorModes : public ::testing::TestWithParam<uint32_t> {
  protected:
    // Built with the fixture and destroyed with it, so the whole test body runs in the mode given
    // by the parameter.
    kestro_test::heap_mode mode_{GetParam()};
};

TEST_P(ManagerAllocatorModes, CountsBlocksBytesAndAllocations) {
    kestro_manager_heap_stats start = heap_stats();
    void* a = korb_memory_alloc(10);
    // Two blocks of size 0 are asked for because one alone couldn't show that such blocks get
    // addresses of their own.
    void* b = korb_memory_alloc(0);
    void* c = korb_memory_alloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(b, c) << "blocks of size 0 are distinct";
    kestro_manager_heap_stats mid = heap_stats();
    // A block of size 0 counts as a live block but adds no bytes: three blocks, yet only the 10
    // bytes of the first.
    EXPECT_EQ(mid.live_blocks, start.live_blocks + 3);
    EXPECT_EQ(mid.live_bytes, start.live_bytes + 10);
    EXPECT_EQ(mid.total_allocations, start.total_allocations + 3);

    std::memcpy(a, "0123456789", 10);
    void* grown = korb_memory_realloc(a, 100);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0) << "realloc keeps the contents";
    // The new size replaces the old one in the count, so live_bytes stands at 100 above the start
    // and not at 110.
    EXPECT_EQ(heap_stats().live_bytes, start.live_bytes + 100);
    void* shrunk = korb_memory_realloc(grown, 4);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(std::memcmp(shrunk, "0123", 4), 0);
    void* fresh = korb_memory_realloc(nullptr, 8); // realloc of null allocates
    ASSERT_NE(fresh, nullptr);
    // The live blocks are shrunk, b, c and fresh. The two earlier reallocs replaced a block each
    // and left the number of blocks as it was.
    EXPECT_EQ(heap_stats().live_blocks, start.live_blocks + 4);

    korb_memory_free(shrunk);
    korb_memory_free(b);
    korb_memory_free(c);
    korb_memory_free(fresh);
    // Freeing null has to leave the counters alone, or the comparison with the start below would
    // be off.
    korb_memory_free(nullptr);
    kestro_manager_heap_stats end = heap_stats();
    EXPECT_EQ(end.live_blocks, start.live_blocks);
    EXPECT_EQ(end.live_bytes, start.live_bytes);
    // Three allocs and three reallocs make 6: growing, shrinking and the realloc of null count as
    // one allocation each, and frees don't count.
    EXPECT_EQ(end.total_allocations, start.total_allocations + 6);
}

TEST(ManagerAllocator, FillsFreshBytesSoUninitializedUseShows) {
    // No mode is chosen here, so this runs in the debugging mode set by the test main, in which
    // fresh bytes are filled.
    auto* block = static_cast<unsigned char*>(korb_memory_alloc(16));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(block[i], 0xCD) << i;
    // Overwriting the fill with another value makes the two kinds of bytes distinguishable after
    // the realloc: 0 to 15 must be carried over as 0x11, and only the added 16 to 23 may hold
    // 0xCD.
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
    // Odd sizes such as 1, 3 and 17 are included so that a block placed right behind the bytes of
    // an earlier one would show up as misaligned. All five are made before the first is freed, so
    // they can't share an address.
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
    // Setting the mode returns the one it replaces, which is how the mode that was in force before
    // this test is seen.
    EXPECT_EQ(seen, KESTRO_MANAGER_HEAP_DEBUG) << "the test main runs in debugging mode";
    EXPECT_EQ(kestro_manager_heap_mode_get(), KESTRO_MANAGER_HEAP_FAST);
    // An unknown value is answered with the mode in force, just as a valid one is, so only the
    // following read shows that nothing changed.
    EXPECT_EQ(kestro_manager_heap_mode_set(7), KESTRO_MANAGER_HEAP_FAST) << "an unknown mode changes nothing";
    EXPECT_EQ(kestro_manager_heap_mode_get(), KESTRO_MANAGER_HEAP_FAST);
    // Put back by hand, as no heap_mode guard is used here. Later tests choose no mode of their
    // own and count on debugging mode for the fill and for the listing of live blocks.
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
        // Fast mode lasts to the end of this inner scope; after it the debugging mode of the test
        // main is in force again, which the second half of the test needs.
        kestro_test::heap_mode fast(KESTRO_MANAGER_HEAP_FAST);
        fast_block = static_cast<unsigned char*>(korb_memory_alloc(6));
        ASSERT_NE(fast_block, nullptr);
        std::memcpy(fast_block, "fast!!", 6);
        EXPECT_EQ(kestro_test::live_blocks(), 2u);
        std::vector<uint32_t> listed;
        // The callback is a lambda without captures, since it has to convert to a plain function
        // pointer. The vector therefore travels through the data argument.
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
    // Bytes 0 to 5 are the old contents, so the fill is expected from offset 6 on. Had the block
    // stayed a fast one, these four bytes would not have to hold the pattern.
    for (int i = 6; i < 10; ++i)
        EXPECT_EQ(fast_block[i], 0xCD) << i;
    kestro_manager_heap_stats mid{};
    kestro_manager_test_heap_stats(&mid);
    EXPECT_EQ(mid.live_blocks, 2u);
    // 40 bytes from the first resized block and 10 from the second. The totals are absolute, so
    // this test needs a heap that is empty when it starts.
    EXPECT_EQ(mid.live_bytes, 50u);
    korb_memory_free(debug_block); // a fast block freed in debugging mode
    {
        kestro_test::heap_mode fast(KESTRO_MANAGER_HEAP_FAST);
        korb_memory_free(fast_block); // a debugging block freed in fast mode
    }
    EXPECT_EQ(kestro_test::live_blocks(), 0u);
}

// One arming of the failure injection with the calls that follow it. Calls are numbered from 1
// after the arming, n picks the one to fail, all_after extends the failure to the calls behind it,
// and injected is the number of refusals expected. An n of 0 arms nothing.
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
    // Counting starts here, so the allocation of kept above is not one of the numbered calls.
    kestro_manager_test_fail_allocation(c.n, c.all_after ? 1 : 0);
    std::vector<void*> made;
    for (const char* p = c.pattern; *p; ++p) {
        // The case of the letter holds the expected result, so the pattern drives the calls and
        // states their outcome at once.
        bool must_fail = *p == 'A' || *p == 'R';
        if (*p == 'a' || *p == 'A') {
            void* block = korb_memory_alloc(8);
            EXPECT_EQ(block == nullptr, must_fail) << "call " << (p - c.pattern + 1);
            // Only blocks that were really handed out are kept for the cleanup; a refused call has
            // nothing to free.
            if (block) made.push_back(block);
        } else {
            // A successful realloc ends the old pointer, so kept must follow the new one. After a
            // refused one the old block still belongs to the test, which reads it and later frees
            // or resizes it. A second realloc to the same 32 bytes still counts as a call.
            void* moved = korb_memory_realloc(kept, 32);
            EXPECT_EQ(moved == nullptr, must_fail) << "call " << (p - c.pattern + 1);
            if (moved) {
                kept = moved;
            } else {
                EXPECT_EQ(std::memcmp(kept, "keep", 4), 0) << "a failed realloc leaves the block intact";
            }
        }
    }
    // Must be read before the next line, because arming anew sets this count back to 0.
    EXPECT_EQ(kestro_manager_test_injected_failures(), c.injected);
    // Disarms the injection, so that it can't reach into allocations made after this loop.
    kestro_manager_test_fail_allocation(0, 0);
    for (void* block : made)
        korb_memory_free(block);
    korb_memory_free(kept);
}

// Each case runs in both modes, which makes twelve tests. With n = 2 and all_after, "aARA" passes
// call 1 and refuses 2, 3 and 4, hence 3 failures. With n = 5, the four calls of "arra" end before
// the failure is due, hence 0. With n = 0, nothing fails even though all_after is set.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManagerAllocatorInjection,
    ::testing::Combine(both_modes, ::testing::Values(injection_case{1, false, "Aaaa", 1},
                                                     injection_case{3, false, "aaAa", 1},
                                                     injection_case{2, false, "aRaa", 1},
                                                     injection_case{2, true, "aARA", 3},
                                                     injection_case{5, false, "arra", 0},
                                                     injection_case{0, true, "aaaa", 0})),
    [](const ::testing::TestParamInfo<std::tuple<uint32_t, injection_case>>& info) {
        // Builds names such as "Fast_N2AndAfter_aARA". GoogleTest needs them to be unique and made
        // of letters, digits and underscores, so a pattern must not contain other characters.
        const injection_case& c = std::get<1>(info.param);
        return std::string(std::get<0>(info.param) == KESTRO_MANAGER_HEAP_FAST ? "Fast_" : "Debug_") + "N" +
               std::to_string(c.n) + (c.all_after ? "AndAfter_" : "_") + c.pattern;
    });

TEST(ManagerAllocator, RearmingResetsTheCount) {
    kestro_manager_test_fail_allocation(1, 0);
    EXPECT_EQ(korb_memory_alloc(1), nullptr);
    EXPECT_EQ(kestro_manager_test_injected_failures(), 1u);
    // The first arming has already spent its failure. Arming again starts both the count of calls
    // and the count of failures from 0, so the next call is number 1 and passes, and the one after
    // it fails.
    kestro_manager_test_fail_allocation(2, 0);
    EXPECT_EQ(kestro_manager_test_injected_failures(), 0u);
    void* first = korb_memory_alloc(1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(korb_memory_alloc(1), nullptr);
    korb_memory_free(first);
}

// Each statement runs in a child process, so the abort and the damaged heap stay there and the
// test goes on with its own heap as it was. The text is a pattern searched for in what the child
// wrote to its error output.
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
    // A realloc of a freed block must be caught as well, and the message has to name the function
    // that was called, not just the state of the block.
    EXPECT_DEATH(
        {
            void* block = korb_memory_alloc(8);
            korb_memory_free(block);
            (void)korb_memory_realloc(block, 16);
        },
        "korb_memory_realloc.*not a live block");
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang is asked through __has_feature. That question sits
// in a nested #if because a preprocessor without __has_feature could not parse it as part of the
// outer condition.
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
    // The pointer lies 32 bytes into a static array, so the bytes in front of it belong to the
    // array and are zero. A look at a header before the pointer stays within the array and finds
    // no magic word.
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
    // The counts below are absolute, so the block made next has to be the only live one.
    ASSERT_EQ(before, 0u);
    void* block = korb_memory_alloc(8);
    // Returns how many blocks were set aside. The block stays usable by its owner; it only drops
    // out of the live count.
    EXPECT_EQ(kestro_manager_test_heap_set_aside(), 1u);
    EXPECT_EQ(kestro_test::live_blocks(), 0u);
    // The old block was no longer counted, so this realloc raises the live count from 0 to 1,
    // where an ordinary one would leave it unchanged.
    block = korb_memory_realloc(block, 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(kestro_test::live_blocks(), 1u) << "a realloc makes a new, counted block";
    korb_memory_free(block);
    EXPECT_EQ(kestro_test::live_blocks(), 0u);
}

// ---- Allocation-failure sweep ----------------------------------------------------------------

TEST(ManagerSweep, RunsOncePerAllocationPointUntilNoneFails) {
    std::vector<uint32_t> seen;
    // The sweep calls the lambda with n = 1, 2, 3 and so on, with allocation n of that run set to
    // fail, and stops after the first run in which nothing failed. Three allocations therefore
    // give four runs: n = 1 to 3 hit one each and n = 4 hits none.
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t n) {
        seen.push_back(n);
        void* a = korb_memory_alloc(1);
        // Each allocation is tried only if the one before it succeeded, as in code that gives up
        // at the first failure. The pointers behind the failed one are null and freeing them does
        // nothing, so every run leaves the heap as it found it.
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
            // Both allocations are made whatever the first one returns, since a later failure can
            // only be seen if the code goes on. With n = 1 both fail, with n = 2 only the second,
            // and with n = 3 neither, which ends the sweep after three runs.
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

// Keeps the block leaked on purpose by the next test. It is at namespace scope so that the lambda
// without captures can reach it and the test can free the block afterwards.
void* leaked_by_sweep = nullptr;

TEST(ManagerSweep, ReportsARunThatLeavesTheHeapChanged) {
    // The macro turns the failure reported by the sweep into the expected result, and demands
    // exactly one with this text. In run 1 the first allocation fails and the second is freed, so
    // the heap is balanced. In run 2 the first succeeds and the second fails, so one block stays
    // behind.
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
    // Given back once the sweep has reported it, because other tests compare the live count with
    // absolute numbers.
    korb_memory_free(leaked_by_sweep);
    leaked_by_sweep = nullptr;
}

// ---- Memory services ------------------------------------------------------------------------

TEST(ManagerMemory, CopyMoveSetAndCompare) {
    char buffer[16] = "abcdefgh";
    // Source bytes 0 to 5 overlap target bytes 2 to 7. A plain copy from the front would read
    // bytes it had already overwritten and give "abababab".
    korb_memory_move(buffer + 2, buffer, 6); // overlapping
    EXPECT_STREQ(buffer, "ababcdef");
    // Exactly two bytes are written and no terminator, so the rest of the buffer follows directly
    // behind "XY".
    korb_memory_copy(buffer, "XY", 2);
    EXPECT_STREQ(buffer, "XYabcdef");
    // The low byte of 0x141 is 0x41, the letter A.
    korb_memory_set(buffer, 0x141, 3); // only the low byte is written
    EXPECT_EQ(std::memcmp(buffer, "AAAbcdef", 8), 0);
    // With a size of 0 the pointers must not be touched, so null is accepted for all three
    // services.
    korb_memory_copy(nullptr, nullptr, 0);
    korb_memory_move(nullptr, nullptr, 0);
    korb_memory_set(nullptr, 0, 0);

    EXPECT_EQ(korb_memory_compare("abc", "abc", 3), 0);
    EXPECT_EQ(korb_memory_compare(nullptr, nullptr, 0), 0);
    EXPECT_LT(korb_memory_compare("abc", "abd", 3), 0);
    // Bytes compare as unsigned values: 0xFF is 255 and so greater than 1. As signed characters it
    // would be -1 and the order would turn round.
    EXPECT_GT(korb_memory_compare("\xFF", "\x01", 1), 0);
    // A difference reported only in the higher bits, such as 0x10000, would be nonzero but look
    // like equality to a caller that keeps 16 bits.
    EXPECT_NE(korb_memory_compare("a", "b", 1) & 0xFFFF, 0) << "callers test the low 16 bits";
}

TEST(ManagerResource, ReleaseAcceptsAnyHandleAndCounts) {
    // The counter runs on across calls, so the test compares with its value at the start. A
    // release of null counts like any other, which makes 2.
    uint32_t before = kestro_manager_test_resource_release_count();
    int object = 0;
    EXPECT_EQ(korb_resource_release(&object), 0u);
    EXPECT_EQ(korb_resource_release(nullptr), 0u);
    EXPECT_EQ(kestro_manager_test_resource_release_count(), before + 2);
}

// ---- Runtime -----------------------------------------------------------------------------

TEST(ManagerRuntime, CountsInitializeAndShutdown) {
    uint32_t base = kestro_manager_test_runtime_count();
    // The expected counts below are absolute, so earlier tests must have paired each initialize
    // with a shutdown.
    ASSERT_EQ(base, 0u);
    EXPECT_NE(korb_runtime_shutdown(), 0u) << "shutdown at 0 is refused";
    EXPECT_EQ(korb_runtime_initialize(), 0u);
    EXPECT_EQ(korb_runtime_initialize(), 0u);
    // The value 2 also shows that the refused shutdown above did not take the counter below 0.
    EXPECT_EQ(kestro_manager_test_runtime_count(), 2u);
    EXPECT_EQ(korb_runtime_shutdown(), 0u);
    EXPECT_EQ(korb_runtime_shutdown(), 0u);
    EXPECT_EQ(korb_runtime_shutdown(), KESTRO_MANAGER_E_RUNTIME_NOT_UP);
}

TEST(ManagerRuntime, FailsTheKthInitializeFromNow) {
    // Counts from this call on: the first initialize passes, the second is refused and the third
    // passes again. Two successes need just two shutdowns to bring the runtime back to 0.
    kestro_manager_test_fail_runtime_initialize(2);
    EXPECT_EQ(korb_runtime_initialize(), 0u);
    EXPECT_EQ(korb_runtime_initialize(), KESTRO_MANAGER_E_RUNTIME_INJECTED);
    EXPECT_EQ(kestro_manager_test_runtime_count(), 1u) << "a failed initialize does not count";
    EXPECT_EQ(korb_runtime_initialize(), 0u) << "only one fails";
    EXPECT_EQ(korb_runtime_shutdown(), 0u);
    EXPECT_EQ(korb_runtime_shutdown(), 0u);
}

TEST(ManagerExports, DataWordsStartAsTheContractSays) {
    // Test controls were reset after earlier tests, which restores these.
    EXPECT_EQ(korb_log_writer, &kestro_manager_log_write);
    for (uint32_t mask : korb_log_package_masks)
        EXPECT_EQ(mask, 0u);
    EXPECT_EQ(korb_thread_tls_slot, 0u);
}

// ---- Manager handle, packages and interface records ---------------------------------------

TEST(ManagerHandle, CarriesMagicVersionAndServices) {
    const kestro_manager_handle_record* handle = manager();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->magic, KESTRO_MANAGER_HANDLE_MAGIC);
    EXPECT_STREQ(handle->version, "3.10.1");
    EXPECT_NE(handle->package_register, nullptr);
    EXPECT_NE(handle->package_unregister, nullptr);
    EXPECT_NE(handle->interface_get, nullptr);
    // Both ways of getting the handle must lead to the same address, so tests may mix them.
    EXPECT_EQ(kestro_manager_get_handle(), kestro_test::manager_handle());
}

TEST(ManagerInterfaces, EachNameGivesAFreshRecordThatReleasesItself) {
    // The order matters below, where records are cast by position: records[3] is the lookup record
    // and records[5] the kdo one. A new name belongs at the end, and the expected record count has
    // to grow with it.
    const char* names[] = {KESTRO_INTERFACE_ERRORINFO,    KESTRO_INTERFACE_HANDLEMANAGER,
                           KESTRO_INTERFACE_USERINFO,     KESTRO_INTERFACE_LOOKUP,
                           KESTRO_INTERFACE_CONTENT,      KESTRO_INTERFACE_KDO,
                           KESTRO_INTERFACE_SERIALIZATION};
    uint32_t live = kestro_manager_test_live_interface_records();
    std::vector<void*> records;
    for (const char* name : names) {
        void* record = nullptr;
        ASSERT_EQ(manager()->interface_get(name, 0, 0, &record), 0u) << name;
        ASSERT_NE(record, nullptr) << name;
        // Compares with all the records fetched so far, which are still held; a released record's
        // address might rightly come back.
        for (void* other : records)
            EXPECT_NE(record, other) << name;
        records.push_back(record);
    }
    void* again = nullptr;
    ASSERT_EQ(manager()->interface_get(KESTRO_INTERFACE_LOOKUP, 0, 0, &again), 0u);
    EXPECT_NE(again, records[3]) << "every call gives its own record";
    records.push_back(again);
    // Seven names and the second lookup record make 8.
    EXPECT_EQ(kestro_manager_test_live_interface_records(), live + 8);

    // The words the module calls are filled in.
    auto* errorinfo = static_cast<kestro_errorinfo_interface*>(records[0]);
    auto* handles = static_cast<kestro_handlemanager_interface*>(records[1]);
    auto* users = static_cast<kestro_userinfo_interface*>(records[2]);
    auto* lookup = static_cast<kestro_lookup_interface*>(records[3]);
    auto* kdo = static_cast<kestro_kdo_interface*>(records[5]);
    auto* serialization = static_cast<kestro_serialization_interface*>(records[6]);
    EXPECT_NE(errorinfo->errorinfo_set, nullptr);
    EXPECT_TRUE(handles->handle_register && handles->handle_validate && handles->handle_release &&
                handles->user_handle_validate);
    EXPECT_TRUE(users->user_addref && users->user_release);
    EXPECT_TRUE(lookup->lookup_create && lookup->lookup_add_request && lookup->lookup_add_data &&
                lookup->lookup_execute && lookup->lookup_get_response && lookup->lookup_release);
    EXPECT_TRUE(kdo->kdo_create && kdo->kdo_release && kdo->kdo_child_count && kdo->kdo_child_get &&
                kdo->kdo_child_apply);
    EXPECT_TRUE(serialization->serialization_decode && serialization->serialization_free);

    for (void* record : records) {
        // The release function is the first word of every record, so it can be read through the
        // untyped pointer without knowing which interface this is. Moving that member in any
        // record type would break this loop.
        auto release = *static_cast<kestro_interface_release_fn*>(record);
        EXPECT_EQ(release(record), 0u);
    }
    EXPECT_EQ(kestro_manager_test_live_interface_records(), live);
}

TEST(ManagerInterfaces, ReleasingARecordTwiceIsRefused) {
    auto* record = get_interface<kestro_content_interface>(KESTRO_INTERFACE_CONTENT);
    ASSERT_NE(record, nullptr);
    // Copied out first, because the record must not be read once it has been released. The second
    // call only passes the old address.
    kestro_interface_release_fn release = record->release;
    EXPECT_EQ(release(record), 0u);
    EXPECT_EQ(release(record), KESTRO_MANAGER_E_INTERFACE_RECORD);
}

TEST(ManagerInterfaces, UnknownNamesAndBadArgumentsAreRefused) {
    // A marker that is never dereferenced. If it is still there after the refused calls, they did
    // not write to the output.
    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(manager()->interface_get("_kestro_nothing_interface", 0, 0, &untouched),
              KESTRO_MANAGER_E_INTERFACE_UNKNOWN);
    EXPECT_EQ(manager()->interface_get("_KESTRO_LOOKUP_INTERFACE", 0, 0, &untouched),
              KESTRO_MANAGER_E_INTERFACE_UNKNOWN)
        << "names are matched exactly";
    EXPECT_EQ(manager()->interface_get(nullptr, 0, 0, &untouched), KESTRO_MANAGER_E_ARGUMENT);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(manager()->interface_get(KESTRO_INTERFACE_KDO, 0, 0, nullptr), KESTRO_MANAGER_E_ARGUMENT);
    EXPECT_EQ(kestro_manager_test_live_interface_records(), 0u);
}

TEST(ManagerInterfaces, FailsTheKthCallFromNow) {
    kestro_manager_test_fail_interface_get(3);
    std::vector<void*> records;
    for (int call = 1; call <= 4; ++call) {
        // Set anew for each call, so that the refused third one can be seen to have left it alone.
        void* record = reinterpret_cast<void*>(0x99);
        uint32_t code = manager()->interface_get(KESTRO_INTERFACE_USERINFO, 0, 0, &record);
        if (call == 3) {
            EXPECT_EQ(code, KESTRO_MANAGER_E_INTERFACE_INJECTED);
            EXPECT_EQ(record, reinterpret_cast<void*>(0x99));
        } else {
            EXPECT_EQ(code, 0u) << call;
            records.push_back(record);
        }
    }
    // Calls 1, 2 and 4 delivered a record; the refused one left none behind.
    EXPECT_EQ(kestro_manager_test_live_interface_records(), 3u);
    for (void* record : records)
        release_interface(static_cast<kestro_userinfo_interface*>(record));
}

// ---- Packages and handles --------------------------------------------------------------------

uint32_t released_objects = 0;
void* last_released = nullptr;
// Registered as the release callback of the handles below. It notes the object it was given, so
// the tests can tell that it ran, how often and for which handle.
uint32_t count_release(void* object) {
    ++released_objects;
    last_released = object;
    return 0;
}

// Gives each test a registered package and a handle manager record, and checks afterwards that
// nothing stays registered. Each test has to release its own handles, since the package can't be
// unregistered while one is live.
class ManagerHandles : public ::testing::Test {
  protected:
    void SetUp() override {
        // These are globals that keep their values from one test to the next, and the tests
        // compare them with absolute numbers.
        released_objects = 0;
        last_released = nullptr;
        ASSERT_EQ(manager()->package_register(0xA2, "TEST PACKAGE", nullptr, 0, &package_), 0u);
        handles_ = get_interface<kestro_handlemanager_interface>(KESTRO_INTERFACE_HANDLEMANAGER);
        ASSERT_NE(handles_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT_ in SetUp has failed, so either member may still be
        // null here.
        if (handles_) release_interface(handles_);
        // Null as well when a test has already unregistered the package itself and cleared the
        // member.
        if (package_) {
            EXPECT_EQ(manager()->package_unregister(package_), 0u);
        }
        EXPECT_EQ(kestro_manager_test_live_packages(), 0u);
    }
    void* package_ = nullptr;
    kestro_handlemanager_interface* handles_ = nullptr;
};

TEST_F(ManagerHandles, ValidateTellsUnknownFromWrongTag) {
    int object = 0;
    ASSERT_EQ(handles_->handle_register(package_, &object, 0x54305430, count_release), 0u);
    EXPECT_EQ(kestro_manager_test_live_handles(), 1u);
    EXPECT_EQ(handles_->handle_validate(&object, 0x54305430), 0u);
    // The address is known but was registered with another tag, which has a code of its own. An
    // address that was never registered, null included, is reported as unknown below.
    EXPECT_EQ(handles_->handle_validate(&object, 0x12345678), KESTRO_MANAGER_E_HANDLE_TAG);
    int other = 0;
    EXPECT_EQ(handles_->handle_validate(&other, 0x54305430), KESTRO_MANAGER_E_HANDLE_UNKNOWN);
    EXPECT_EQ(handles_->handle_validate(nullptr, 0x54305430), KESTRO_MANAGER_E_HANDLE_UNKNOWN);
    // An address can be registered only once while it is live, even with the same package and tag.
    EXPECT_EQ(handles_->handle_register(package_, &object, 0x54305430, count_release),
              KESTRO_MANAGER_E_HANDLE_DUPLICATE);

    EXPECT_EQ(handles_->handle_release(&object), 0u);
    EXPECT_EQ(released_objects, 1u);
    EXPECT_EQ(last_released, &object);
    EXPECT_EQ(handles_->handle_validate(&object, 0x54305430), KESTRO_MANAGER_E_HANDLE_UNKNOWN);
    // The second release must be refused before the callback is reached; otherwise an object would
    // be released twice. The count staying at 1 proves it.
    EXPECT_EQ(handles_->handle_release(&object), KESTRO_MANAGER_E_HANDLE_UNKNOWN);
    EXPECT_EQ(released_objects, 1u) << "a released handle is forgotten";
    EXPECT_EQ(kestro_manager_test_live_handles(), 0u);
}

TEST_F(ManagerHandles, RegisterNeedsAnObjectAndALivePackage) {
    int object = 0;
    int not_a_package = 0;
    EXPECT_EQ(handles_->handle_register(package_, nullptr, 1, count_release),
              KESTRO_MANAGER_E_HANDLE_ARGUMENT);
    // The address of a plain int stands in for a package that was never registered, which must be
    // refused just like a missing object.
    EXPECT_EQ(handles_->handle_register(&not_a_package, &object, 1, count_release),
              KESTRO_MANAGER_E_HANDLE_ARGUMENT);
    EXPECT_EQ(kestro_manager_test_live_handles(), 0u);
}

TEST_F(ManagerHandles, UnregisterIsRefusedWhileHandlesAreLive) {
    int object = 0;
    ASSERT_EQ(handles_->handle_register(package_, &object, 7, count_release), 0u);
    // A refusal changes nothing: the package is still listed and can be unregistered once its last
    // handle is gone.
    EXPECT_EQ(manager()->package_unregister(package_), KESTRO_MANAGER_E_PACKAGE_IN_USE);
    EXPECT_EQ(kestro_manager_test_live_packages(), 1u);
    EXPECT_EQ(handles_->handle_release(&object), 0u);

    // Makes the manager refuse with the given code although no handle is live any more. Setting it
    // to 0 ends this, and the next call succeeds.
    kestro_manager_test_force_unregister_refusal(0x90140099);
    EXPECT_EQ(manager()->package_unregister(package_), 0x90140099u);
    EXPECT_EQ(kestro_manager_test_live_packages(), 1u);
    kestro_manager_test_force_unregister_refusal(0);

    EXPECT_EQ(manager()->package_unregister(package_), 0u);
    EXPECT_EQ(manager()->package_unregister(package_), KESTRO_MANAGER_E_PACKAGE_UNKNOWN);
    // Tells TearDown that the package is gone, as a second unregister there would be refused and
    // fail the test.
    package_ = nullptr;
}

uint32_t shutdown_calls = 0;
// The callback takes no arguments, so it finds its package here.
void* shutdown_package = nullptr;
// Runs from inside kestro_manager_shutdown and calls back into the manager, which must therefore
// cope with being entered again and with a package disappearing during its walk. The nonzero
// answer lets the test see that it is passed on.
uint32_t package_shutdown() {
    ++shutdown_calls;
    // A module's callback releases what it holds, package included.
    EXPECT_EQ(manager()->package_unregister(shutdown_package), 0u);
    return 0x90A20007;
}

TEST(ManagerPackages, ShutdownCallsEveryPackageCallback) {
    shutdown_calls = 0;
    uint32_t before = kestro_manager_test_shutdown_callbacks();
    ASSERT_EQ(manager()->package_register(0xA2, "KESTRO TVAM", package_shutdown, 0, &shutdown_package), 0u);
    void* quiet = nullptr;
    // Registered without a callback: shutdown has to skip it, and it is not counted among the
    // callbacks.
    ASSERT_EQ(manager()->package_register(0x31, "QUIET", nullptr, 0, &quiet), 0u);
    EXPECT_EQ(kestro_manager_test_live_packages(), 2u);
    EXPECT_EQ(kestro_manager_shutdown(), 0x90A20007u) << "the callback's answer is reported";
    EXPECT_EQ(shutdown_calls, 1u);
    EXPECT_EQ(kestro_manager_test_shutdown_callbacks(), before + 1);
    // The package left is the quiet one. Shutdown itself unregisters nothing; the other one went
    // because its own callback did so.
    EXPECT_EQ(kestro_manager_test_live_packages(), 1u);
    EXPECT_EQ(manager()->package_unregister(quiet), 0u);
    EXPECT_EQ(kestro_manager_shutdown(), 0u) << "nothing registered, nothing to report";
    EXPECT_EQ(manager()->package_register(0xA2, "X", nullptr, 0, nullptr), KESTRO_MANAGER_E_ARGUMENT);
    EXPECT_EQ(kestro_manager_test_live_packages(), 0u);
}

// ---- Users ---------------------------------------------------------------------------------

TEST(ManagerUsers, ReferenceCountsThroughTheUserInterface) {
    auto* users = get_interface<kestro_userinfo_interface>(KESTRO_INTERFACE_USERINFO);
    auto* handles = get_interface<kestro_handlemanager_interface>(KESTRO_INTERFACE_HANDLEMANAGER);
    ASSERT_TRUE(users && handles);
    void* user = nullptr;
    ASSERT_EQ(kestro_manager_user_create("alice", &user), 0u);
    EXPECT_EQ(kestro_manager_test_live_users(), 1u);
    // Creating a user hands the caller the first reference, so one release without an addref would
    // already end it.
    EXPECT_EQ(kestro_manager_test_user_refcount(user), 1u);
    EXPECT_EQ(handles->user_handle_validate(user), 0u);
    EXPECT_EQ(users->user_addref(user), 0u);
    EXPECT_EQ(kestro_manager_test_user_refcount(user), 2u);
    EXPECT_EQ(users->user_release(user), 0u);
    // One reference is dropped through the interface and the other through the exported function.
    // Both work on the same count, so the user ends here.
    EXPECT_EQ(kestro_manager_user_release(user), 0u);
    EXPECT_EQ(kestro_manager_test_live_users(), 0u);
    // From here on the pointer is stale. The count answers 0, and validate, addref and release all
    // refuse it by code.
    EXPECT_EQ(kestro_manager_test_user_refcount(user), 0u);
    EXPECT_EQ(handles->user_handle_validate(user), KESTRO_MANAGER_E_USER_INVALID);
    EXPECT_EQ(handles->user_handle_validate(nullptr), KESTRO_MANAGER_E_USER_INVALID);
    EXPECT_EQ(users->user_addref(user), KESTRO_MANAGER_E_USER_INVALID);
    EXPECT_EQ(kestro_manager_user_release(user), KESTRO_MANAGER_E_USER_INVALID);
    EXPECT_EQ(kestro_manager_user_create("bob", nullptr), KESTRO_MANAGER_E_USER_ARGUMENT);
    release_interface(users);
    release_interface(handles);
}

// ---- Serialization ----------------------------------------------------------------------------

class ManagerSerialization : public ::testing::Test {
  protected:
    void SetUp() override {
        serial_ = get_interface<kestro_serialization_interface>(KESTRO_INTERFACE_SERIALIZATION);
        ASSERT_NE(serial_, nullptr);
    }
    void TearDown() override { release_interface(serial_); }
    kestro_serialization_interface* serial_ = nullptr;
};

TEST_F(ManagerSerialization, RoundTripsBytesInABlockOfExactlyTheirSize) {
    // The lengths cover every remainder of the groups of three bytes: "M" needs two padding
    // characters, "Ma" one and "Man" none. The last text is built with an explicit length because
    // it starts with a zero byte, where a plain C string would end.
    const std::string texts[] = {"", "M", "Ma", "Man", "Many", "12345 678\n", std::string("\0\xFF\x10z", 4)};
    for (const std::string& text : texts) {
        char* encoded = nullptr;
        ASSERT_EQ(
            kestro_manager_serialization_encode(text.data(), static_cast<uint32_t>(text.size()), &encoded),
            0u);
        EXPECT_EQ(std::strlen(encoded) % 4, 0u);
        void* buffer = nullptr;
        // Starts at a value that no text here has as its length, so a decode that forgets to write
        // the size is noticed, above all for the empty text.
        uint32_t size = 99;
        ASSERT_EQ(serial_->serialization_decode(encoded, &buffer, &size), 0u) << encoded;
        EXPECT_EQ(size, text.size());
        EXPECT_EQ(std::string(static_cast<char*>(buffer), size), text);
        // The encoded text is still held at this point but not counted, so the one live block is
        // the decoded buffer. That holds for the empty text too, which gets a block of size 0.
        EXPECT_EQ(kestro_test::live_blocks(), 1u) << "the buffer comes from the accounted allocator";
        // No terminator follows the bytes: a reader that goes past the size leaves the block.
        uint32_t block_size = UINT32_MAX;
        // With a single live block the callback writes its size once. The visit lists only
        // debugging blocks, so in fast mode the variable would keep its starting value and the
        // check would fail.
        kestro_manager_test_live_blocks_visit(
            [](void* data, const void*, uint32_t block, uint64_t) { *static_cast<uint32_t*>(data) = block; },
            &block_size);
        EXPECT_EQ(block_size, text.size());
        EXPECT_EQ(serial_->serialization_free(buffer), 0u);
        kestro_manager_serialization_text_free(encoded);
    }
    // "TWFu" is the encoding of "Man"; the four characters in front stand for three bytes that the
    // helper puts before the text.
    EXPECT_EQ(kestro_test::serialized_payload("Man"), "TQVBTWFu");
}

TEST_F(ManagerSerialization, DecodesKnownTextsAndSkipsWhiteSpace) {
    // White space is skipped wherever it stands, even inside a group of four. "+/+/" uses the last
    // two characters of the base64 alphabet, with values 62 and 63, and its bytes are all above
    // 0x7F.
    struct {
        const char* text;
        const char* bytes;
    } cases[] = {{"TWFu", "Man"}, {"TWE=", "Ma"}, {"TQ==", "M"},           {" TW Fu\r\n", "Man"},
                 {"TQ==\n", "M"}, {"", ""},       {"+/+/", "\xFB\xFF\xBF"}};
    for (const auto& c : cases) {
        void* buffer = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(serial_->serialization_decode(c.text, &buffer, &size), 0u) << c.text;
        // The expected value is read as a C string, which works as long as no case decodes to a
        // zero byte.
        EXPECT_EQ(std::string(static_cast<char*>(buffer), size), c.bytes) << c.text;
        EXPECT_EQ(serial_->serialization_free(buffer), 0u);
    }
}

TEST_F(ManagerSerialization, RejectsBadTextsAndLeavesOutputsUntouched) {
    // Character errors come from bytes outside the alphabet, among them '-' and bytes above 0x7F,
    // which are negative where char is signed. Length errors cover texts that aren't whole groups
    // of four and misplaced padding: "T===" carries only 6 bits, less than one byte, and in
    // "TQ==TWFu" a group follows the padded one.
    struct {
        const char* text;
        uint32_t code;
    } cases[] = {{"TW$u", KESTRO_MANAGER_E_SERIAL_CHARACTER},
                 {"TWFu-A==", KESTRO_MANAGER_E_SERIAL_CHARACTER},
                 {"T\xC3\xA9u", KESTRO_MANAGER_E_SERIAL_CHARACTER},
                 {"TWF", KESTRO_MANAGER_E_SERIAL_LENGTH},
                 {"T", KESTRO_MANAGER_E_SERIAL_LENGTH},
                 {"TW=u", KESTRO_MANAGER_E_SERIAL_LENGTH},
                 {"T===", KESTRO_MANAGER_E_SERIAL_LENGTH},
                 {"TQ==TWFu", KESTRO_MANAGER_E_SERIAL_LENGTH},
                 {"====", KESTRO_MANAGER_E_SERIAL_LENGTH}};
    for (const auto& c : cases) {
        // Both outputs start with markers, so a partial write before the error was found would
        // show.
        void* buffer = reinterpret_cast<void*>(0x77);
        uint32_t size = 77;
        EXPECT_EQ(serial_->serialization_decode(c.text, &buffer, &size), c.code) << c.text;
        EXPECT_EQ(buffer, reinterpret_cast<void*>(0x77));
        EXPECT_EQ(size, 77u);
    }
    void* buffer = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(serial_->serialization_decode(nullptr, &buffer, &size), KESTRO_MANAGER_E_SERIAL_ARGUMENT);
    EXPECT_EQ(serial_->serialization_decode("TWFu", nullptr, &size), KESTRO_MANAGER_E_SERIAL_ARGUMENT);
    EXPECT_EQ(serial_->serialization_decode("TWFu", &buffer, nullptr), KESTRO_MANAGER_E_SERIAL_ARGUMENT);
    EXPECT_EQ(serial_->serialization_free(nullptr), KESTRO_MANAGER_E_SERIAL_ARGUMENT);
    // A block from the same allocator that no decode call made. The refusal must leave it alone,
    // since the test still owns it and frees it itself.
    void* foreign = korb_memory_alloc(4);
    EXPECT_EQ(serial_->serialization_free(foreign), KESTRO_MANAGER_E_SERIAL_BUFFER);
    korb_memory_free(foreign);
    EXPECT_EQ(kestro_manager_serialization_encode("x", 1, nullptr), KESTRO_MANAGER_E_SERIAL_ARGUMENT);
}

TEST_F(ManagerSerialization, DecodeReportsOutOfMemoryCleanly) {
    // Decoding makes one accounted allocation: run 1 makes it fail and run 2 passes untouched,
    // hence two runs. A second allocation inside the decoder would change this number.
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t) {
        void* buffer = nullptr;
        uint32_t size = 0;
        uint32_t code = serial_->serialization_decode("TWFu", &buffer, &size);
        // Asks the allocator whether this run was hit instead of relying on n, so the branch stays
        // right if the number of allocations changes.
        if (kestro_manager_test_injected_failures() != 0) {
            EXPECT_EQ(code, KESTRO_MANAGER_E_SERIAL_NO_MEMORY);
            EXPECT_EQ(buffer, nullptr);
        } else {
            ASSERT_EQ(code, 0u);
            EXPECT_EQ(serial_->serialization_free(buffer), 0u);
        }
    });
    EXPECT_EQ(runs, 2u);
}

// ---- Log writer ----------------------------------------------------------------------------

TEST(ManagerLog, FormatsRecordsIntoTheSink) {
    kestro_test::log_capture capture;
    int object = 0;
    char expected_pointer[32];
    // The text that %p produces differs between C libraries, so the expected form is made with the
    // same conversion and not written out.
    std::snprintf(expected_pointer, sizeof expected_pointer, "%p", static_cast<void*>(&object));
    // A null format is allowed and marked in the record, so it can be told from an empty text. The
    // next call does the same with a null source.
    korb_log_writer(12, "korb_hdo_node", KORB_LOG_LEVEL_ERROR, 0x90110001, nullptr);
    korb_log_writer(0, nullptr, KORB_LOG_LEVEL_INFO, 0xA20000, "Version %s  Built %s", "3.10.1", "today");
    korb_log_writer(0, "[api_trace]", KORB_LOG_LEVEL_TRACE, 0xA20000, "f( %p, %u, %s )",
                    static_cast<void*>(&object), 42u, "x");
    const std::vector<kestro_test::log_record>& records = capture.records();
    // ASSERT_ and not EXPECT_, because the records are indexed below.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].line, 12u);
    EXPECT_TRUE(records[0].has_source);
    EXPECT_EQ(records[0].source, "korb_hdo_node");
    EXPECT_EQ(records[0].level, KORB_LOG_LEVEL_ERROR);
    EXPECT_EQ(records[0].code, 0x90110001u);
    EXPECT_FALSE(records[0].has_format);
    EXPECT_FALSE(records[1].has_source);
    EXPECT_TRUE(records[1].has_format);
    EXPECT_EQ(records[1].text, "Version 3.10.1  Built today");
    EXPECT_EQ(records[2].text, std::string("f( ") + expected_pointer + ", 42, x )");
    EXPECT_EQ(capture.with_text("Version 3.10.1  Built today").size(), 1u);
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
}

TEST(ManagerLog, CaptureRestoresMasksAndWriter) {
    // A nonzero mask is set beforehand, so that restoring it can be told from merely clearing it.
    // Package 0x31 covers the other case, a mask that was 0.
    korb_log_package_masks[0xA2] = KORB_LOG_LEVEL_ERROR;
    {
        kestro_test::log_capture capture;
        capture.enable(0xA2, KORB_LOG_LEVEL_ERROR | KORB_LOG_LEVEL_TRACE);
        capture.enable(0x31, KORB_LOG_LEVEL_INFO);
        // The two levels are combined as bits, which gives 9.
        EXPECT_EQ(korb_log_package_masks[0xA2], 9u);
        korb_log_writer = nullptr; // a test may silence the writer
    }
    EXPECT_EQ(korb_log_package_masks[0xA2], KORB_LOG_LEVEL_ERROR);
    EXPECT_EQ(korb_log_package_masks[0x31], 0u);
    EXPECT_EQ(korb_log_writer, &kestro_manager_log_write);
}

// ---- Error information ------------------------------------------------------------------------

TEST(ManagerErrorinfo, KeepsACopyPerThread) {
    kestro_test::clear_errorinfo();
    // The set flag separates a thread that has posted nothing from one that posted only zeros and
    // nulls, as the end of this test does.
    EXPECT_FALSE(kestro_test::last_errorinfo().set);
    std::string api = "kestro_tonvalematch_initialize";
    std::string message = "given manager handle was null";
    korb_errorinfo_set(0x90A20001, 0x90A20002, api.c_str(), message.c_str());
    // The replacements are shorter than the old texts, so they normally land in the same buffers.
    // If only the pointers had been kept, the check below would read "overwritten".
    api.assign("overwritten");
    message.assign("overwritten");
    kestro_test::errorinfo info = kestro_test::last_errorinfo();
    EXPECT_TRUE(info.set);
    EXPECT_EQ(info.error, 0x90A20001u);
    EXPECT_EQ(info.source_error, 0x90A20002u);
    EXPECT_EQ(info.api, "kestro_tonvalematch_initialize");
    EXPECT_EQ(info.message, "given manager handle was null");
    EXPECT_FALSE(info.via_interface);

    std::thread other([] {
        EXPECT_FALSE(kestro_test::last_errorinfo().set) << "another thread sees nothing";
        auto* record = get_interface<kestro_errorinfo_interface>(KESTRO_INTERFACE_ERRORINFO);
        // Posts through the interface record this time. It ends up in the same per-thread
        // information as the exported function, except that via_interface is set, and the null
        // message is reported as missing.
        record->errorinfo_set(0, 0, "kestro_tonvalematch_query_release", nullptr);
        kestro_test::errorinfo mine = kestro_test::last_errorinfo();
        EXPECT_TRUE(mine.set);
        EXPECT_TRUE(mine.via_interface);
        EXPECT_FALSE(mine.has_message);
        EXPECT_EQ(mine.api, "kestro_tonvalematch_query_release");
        release_interface(record);
    });
    // Joined before the check, so the other thread's post has certainly been made by the time this
    // thread looks at its own.
    other.join();
    EXPECT_EQ(kestro_test::last_errorinfo().error, 0x90A20001u) << "the other thread's post stays there";

    // Zeros and nulls still count as a post: set stays true, while the missing texts are flagged
    // and don't keep their earlier values.
    korb_errorinfo_set(0, 0, nullptr, nullptr);
    info = kestro_test::last_errorinfo();
    EXPECT_TRUE(info.set);
    EXPECT_FALSE(info.has_api);
    EXPECT_FALSE(info.has_message);
    // Brings this thread back to having no information, so that later tests on it don't find this
    // post.
    kestro_test::clear_errorinfo();
    EXPECT_FALSE(kestro_test::last_errorinfo().set);
}

} // namespace

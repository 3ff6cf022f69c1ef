// What every fuzz target shares: a check that stops the run on the first broken
// expectation (libFuzzer reports the abort with the input), and the count of blocks the
// reference manager's heap holds, which a target compares before and after an input.
#ifndef KESTRO_FUZZ_SUPPORT_H
#define KESTRO_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdlib>

#include "kestro_manager.h"

namespace fuzz_support {

inline void check(bool ok) {
    if (!ok) std::abort();
}

inline uint64_t live_blocks() {
    kestro_manager_heap_stats stats{};
    kestro_manager_test_heap_stats(&stats);
    return stats.live_blocks;
}

} // namespace fuzz_support

#endif /* KESTRO_FUZZ_SUPPORT_H */

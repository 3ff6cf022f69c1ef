// fuzz_hashtable.cpp - a hash table driven by fuzzer bytes against the test model.
//
// The first two bytes choose the creation flags; every following group of four bytes is
// one operation (kind, key, index or position, value). Each operation runs on the real
// table and on the model; any difference in codes, outputs, release-callback calls, flat
// order or bucket counters aborts, and so does a heap that does not come back empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../tests/korb/hashtable_model.h"
#include "containers/korb_datatypes.h"
#include "containers/korb_hashtable.h"
#include "fuzz_support.h"
#include "kestro_manager.h"

namespace {

using fuzz_support::live_blocks;

constexpr size_t kMaxOperations = 4000;

const uint32_t flag_bits[] = {KORB_HASHTABLE_FLAG_THREADSAFE,      KORB_HASHTABLE_FLAG_CASE_SENSITIVE,
                              KORB_HASHTABLE_FLAG_UNIQUE,          KORB_HASHTABLE_FLAG_MULTIVALUE,
                              KORB_HASHTABLE_FLAG_RELEASE_AT_ONCE, KORB_HASHTABLE_FLAG_KEY_REFERENCE};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_hashtable: %s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialized = korb_datatypes_initialize() == 0;
    if (!initialized) fail("korb_datatypes_initialize failed");
    if (size < 2) return 0;
    uint32_t selector = data[0] | (data[1] << 8);
    uint32_t flags = 0;
    for (uint32_t i = 0; i < 6; ++i)
        if (selector & (1u << i)) flags |= flag_bits[i];
    uint64_t before = live_blocks();
    {
        ht_model::differential run(flags);
        if (!run.setup_error().empty()) fail(run.setup_error());
        size_t count = 0;
        for (size_t at = 2; at + 4 <= size && count < kMaxOperations; at += 4, ++count) {
            ht_model::operation op;
            op.kind = static_cast<ht_model::op_kind>(data[at] % 10);
            op.key = data[at + 1];
            op.index = data[at + 2] & 0x7F;
            uint8_t v = data[at + 3];
            op.value = ht_model::make_value(v % 13 == 0, (v & 1) != 0, (v >> 1) % 24, data[at + 1] ^ v);
            std::string problem = run.step(op);
            if (!problem.empty()) fail("operation " + std::to_string(count) + ": " + problem);
        }
        std::string problem = run.finish();
        if (!problem.empty()) fail(problem);
    }
    if (live_blocks() != before) fail("the heap did not come back empty");
    return 0;
}

/*
 * korb_random_common.cpp - the counted front of korb_random. Its initialize departs from
 * the init counter protocol: it counts whether or not korb_random came up.
 */
#include "core/korb_random_common.h"

#include "core/korb_atomic.h"
#include "core/korb_log.h"
#include "core/korb_random.h"

namespace {

constexpr const char* log_source = "korb_random_common";
// Fixed line of the record, part of the log contract (log readers match on it).
constexpr uint32_t shutdown_log_line = 91;

korb_init_counter counter = {0, 0};

// Runs under the counter's lock when the count is 0; its result is ignored.
uint32_t bring_up_random(void*) {
    korb_random_initialize();
    return 0;
}

// A korb_random that never came up (its initialize failed while this front counted)
// has nothing to take down; that must not keep this front initialized for ever.
uint32_t take_down_random(void*) {
    uint32_t code = korb_random_shutdown();
    return code == KORB_INIT_NOT_INITIALIZED ? 0 : code;
}

} // namespace

uint32_t korb_random_common_initialize(void) {
    korb_init_counted_initialize(&counter, bring_up_random, nullptr);
    return 0;
}

uint32_t korb_random_common_shutdown(void) {
    uint32_t code = korb_init_counted_shutdown(&counter, take_down_random, nullptr);
    if (code != KORB_INIT_NOT_INITIALIZED) korb_log_failure(shutdown_log_line, log_source, code);
    return code;
}

uint32_t korb_random_common_is_initialized(void) {
    return korb_init_count(&counter);
}

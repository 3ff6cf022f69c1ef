/*
 * korb_time.cpp - the wall clock: one system call and one 64-bit division.
 */
#include "core/korb_time.h"

#include <atomic>

#include "core/korb_atomic.h"
#include "core/korb_module.h"
#include "core/korb_runtime.h"
#include "platform/korb_platform.h"
#include "text/korb_string.h"

namespace {

// Microseconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t file_time_epoch_offset_us = 11644473600000000ull;

std::atomic<uint64_t> performance_frequency{0};

uint32_t read_frequency(void*) {
    performance_frequency.store(korb_platform_performance_frequency());
    return 0;
}

// Brought up in this order, taken down in the reverse order.
const korb_dependency time_deps[] = {{korb_runtime_up, korb_runtime_down},
                                     {korb_string_initialize, korb_string_shutdown}};

} // namespace

KORB_MODULE(time, KORB_MODULE_DEPENDENCIES_REVERSED(time_deps), .own_init = read_frequency)

uint64_t korb_time_file_time_to_us(uint64_t file_time) {
    return file_time / 10 - file_time_epoch_offset_us;
}
uint64_t korb_time_now_us(void) {
    return korb_time_file_time_to_us(korb_platform_system_time_as_file_time());
}
uint64_t korb_time_performance_frequency(void) {
    return performance_frequency.load();
}

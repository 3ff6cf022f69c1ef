/*
 * korb_platform_common.cpp - the parts of the platform layer that are the same on every
 * platform: the test control that makes the kernel refuse object creations.
 */
#include "korb_platform.h"

#include <atomic>

namespace {
std::atomic<uint32_t> creations_to_skip{0};
std::atomic<uint32_t> creations_to_fail{0};
std::atomic<uint32_t> failure_error{0};

// Takes one from a counter unless it is 0; true when it took one.
bool take_one(std::atomic<uint32_t>& counter) {
    uint32_t pending = counter.load();
    while (pending > 0)
        if (counter.compare_exchange_weak(pending, pending - 1)) return true;
    return false;
}
} // namespace

void korb_platform_fail_object_creation(uint32_t skip, uint32_t count, uint32_t error) {
    failure_error.store(error);
    creations_to_skip.store(count ? skip : 0);
    creations_to_fail.store(count);
}

bool korb_platform_creation_refused(uint32_t* out_error) {
    if (creations_to_fail.load() == 0 || take_one(creations_to_skip)) return false;
    if (!take_one(creations_to_fail)) return false;
    if (out_error) *out_error = failure_error.load();
    return true;
}

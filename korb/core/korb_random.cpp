/*
 * korb_random.cpp - lifecycle of the random module: its lock, its event and its two
 * resource slots, which nothing in this system fills (they are released all the same).
 */
#include "core/korb_random.h"

#include "core/korb_atomic.h"
#include "core/korb_module.h"
#include "core/korb_runtime.h"
#include "core/korb_thread.h"
#include "text/korb_stream.h"
#include "text/korb_string.h"

namespace {

struct random_state {
    korb_thread_lock* lock;
    korb_thread_event* event;
    void* resources[2];
};
random_state state = {nullptr, nullptr, {nullptr, nullptr}};

uint32_t create_lock_and_event(void*) {
    uint32_t code = korb_thread_lock_create(&state.lock);
    if (code != 0) return code;
    code = korb_thread_event_create(&state.event, 0, 0);
    if (code != 0) {
        korb_thread_lock_destroy(state.lock);
        state.lock = nullptr;
    }
    return code;
}

uint32_t release_lock_and_event(void*) {
    for (int slot = 1; slot >= 0; --slot) {
        korb_resource_release(state.resources[slot]);
        state.resources[slot] = nullptr;
    }
    korb_thread_lock_destroy(state.lock);
    korb_thread_event_destroy(state.event);
    state.lock = nullptr;
    state.event = nullptr;
    return 0;
}

// Brought up in this order, taken down in the reverse order.
const korb_dependency random_deps[] = {{korb_runtime_up, korb_runtime_down},
                                       {korb_thread_initialize, korb_thread_shutdown},
                                       {korb_string_initialize, korb_string_shutdown},
                                       {korb_stream_initialize, korb_stream_shutdown}};

} // namespace

KORB_MODULE(random, KORB_MODULE_DEPENDENCIES_REVERSED(random_deps), .own_init = create_lock_and_event,
            .own_teardown = release_lock_and_event)

uint8_t korb_random_has_lock_and_event(void) {
    return state.lock && state.event ? 1 : 0;
}

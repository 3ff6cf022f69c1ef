/*
 * korb_module.cpp - bring-up and teardown of a core module from its lifecycle record.
 *
 * A module's public initialize and shutdown run the init counter protocol of
 * korb_atomic.h with the record's init routine and shutdown callback; these bring its
 * dependencies up and down in the record's order around the module's own work, and write
 * the module's failure record when one is named.
 */
#include "core/korb_module.h"

#include "core/korb_log.h"

// ---- Dependencies ---------------------------------------------------------------------------

uint32_t korb_dependencies_bring_up(const korb_dependency* dependencies, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t result = dependencies[i].up();
        if (result != 0) {
            korb_dependencies_take_down(dependencies, i);
            return result;
        }
    }
    return 0;
}

void korb_dependencies_take_down(const korb_dependency* dependencies, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        dependencies[i].down();
}

// ---- Core module lifecycle ------------------------------------------------------------------

namespace {

uint32_t module_init_routine(void* argument) {
    korb_module* module = static_cast<korb_module*>(argument);
    uint32_t result = korb_dependencies_bring_up(module->up, module->up_count);
    if (result == 0 && module->own_init) {
        result = module->own_init(module);
        if (result != 0) korb_dependencies_take_down(module->up, module->up_count);
    }
    if (result != 0 && module->log_source)
        korb_log_failure(module->init_log_line, module->log_source, result);
    return result;
}

uint32_t module_shutdown_callback(void* argument) {
    korb_module* module = static_cast<korb_module*>(argument);
    uint32_t result = module->own_teardown ? module->own_teardown(module) : 0;
    if (result != 0) return result;
    if (!module->down_in_reverse) {
        korb_dependencies_take_down(module->down, module->down_count);
        return 0;
    }
    for (uint32_t i = module->down_count; i > 0; --i)
        module->down[i - 1].down();
    return 0;
}

} // namespace

uint32_t korb_module_initialize(korb_module* module) {
    return korb_init_counted_initialize(&module->counter, module_init_routine, module) == 0
               ? 0
               : KORB_INIT_FAILED;
}

uint32_t korb_module_shutdown(korb_module* module) {
    uint32_t result = korb_init_counted_shutdown(&module->counter, module_shutdown_callback, module);
    if (result != KORB_INIT_NOT_INITIALIZED && result != 0 && module->log_source)
        korb_log_failure(module->shutdown_log_line, module->log_source, result);
    return result;
}

/*
 * korb_module.h - the lifecycle record of a core module.
 *
 * Every core module is brought up and taken down through its lifecycle record: an init
 * counter (korb_atomic.h), the modules it brings up and takes down, and its own work.
 * A unit states only its record, with KORB_MODULE: the record is static and written
 * with designated initializers; its dependency counts come from the arrays themselves
 * (KORB_MODULE_DEPENDENCIES, korb_count_of), so a dependency added to a list is counted
 * without anyone counting by hand:
 *
 *     const korb_dependency string_deps[] = {{korb_runtime_up, korb_runtime_down}};
 *     KORB_MODULE(string, KORB_MODULE_DEPENDENCIES(string_deps, string_deps))
 *
 * KORB_MODULE also defines the module's three entry points, korb_<module>_initialize(),
 * korb_<module>_shutdown() and korb_<module>_is_initialized(); the last is the one
 * accessor of a module's initialized state and returns its init count (non-zero:
 * initialized). The header is C++: the records carry default member initializers.
 */
#ifndef KORB_MODULE_H
#define KORB_MODULE_H

#include <stdint.h>

#include "core/korb_atomic.h"

extern "C" {

/* A dependency of a module: how to bring it up and take it down. */
typedef struct korb_dependency {
    uint32_t (*up)(void);
    uint32_t (*down)(void);
} korb_dependency;

/* Brings up the dependencies in order, stopping at the first non-zero result; then
 * takes down again, in the same order, the ones that came up in this attempt and
 * returns the failing code. 0 when all came up. */
uint32_t korb_dependencies_bring_up(const korb_dependency* dependencies, uint32_t count);

/* Takes the dependencies down in the order given. */
void korb_dependencies_take_down(const korb_dependency* dependencies, uint32_t count);

/* A core module's lifecycle: its init counter, what its init routine brings up (in
 * order) and its shutdown callback takes down (in order), and its own work. The init
 * routine brings up the dependencies, then runs own_init; when either fails, the
 * dependencies brought up in this attempt are taken down again in bring-up order. The
 * shutdown callback runs own_teardown, then takes down the `down` list (from its last
 * entry when down_in_reverse is set). When log_source
 * is set, a failing init routine (or shutdown) writes its failure record with that
 * source at the given line. Fields left out of the initializer are zero; records are
 * constinit, so they hold their values before any code runs. */
typedef struct korb_module {
    korb_init_counter counter = {0, 0};
    const korb_dependency* up = nullptr;
    uint32_t up_count = 0;
    const korb_dependency* down = nullptr;
    uint32_t down_count = 0;
    bool down_in_reverse = false;        /* take the `down` list down from its last entry */
    korb_init_fn own_init = nullptr;     /* may be null */
    korb_init_fn own_teardown = nullptr; /* may be null */
    const char* log_source = nullptr;    /* null: the module logs nothing */
    uint32_t init_log_line = 0;
    uint32_t shutdown_log_line = 0;
} korb_module;

/* Public initialize of a core module: 0, or 10 when the init routine failed. */
uint32_t korb_module_initialize(korb_module* module);
/* Public shutdown of a core module: 0, 7 when not initialized, or the callback's code. */
uint32_t korb_module_shutdown(korb_module* module);
}

/* The number of entries of a dependency list (or any array), computed by the compiler. */
template <class T, uint32_t N> constexpr uint32_t korb_count_of(const T (&)[N]) {
    return N;
}

/* The dependency fields of a record: UP_LIST is brought up in order by the init routine,
 * DOWN_LIST taken down in order by the shutdown callback (the same list for a module that
 * takes its dependencies down in bring-up order). */
#define KORB_MODULE_DEPENDENCIES(up_list, down_list)                                                         \
    .up = up_list, .up_count = korb_count_of(up_list), .down = down_list,                                    \
    .down_count = korb_count_of(down_list)

/* The dependency fields of a record whose shutdown takes down, in reverse order, the
 * list its init routine brings up in order. */
#define KORB_MODULE_DEPENDENCIES_REVERSED(list) KORB_MODULE_DEPENDENCIES(list, list), .down_in_reverse = true

/* Defines the three exported entry points of core module NAME over its lifecycle record
 * NAME_module: korb_NAME_initialize, korb_NAME_shutdown and korb_NAME_is_initialized,
 * declared in the module's header. Used at namespace scope, without a trailing semicolon. */
#define KORB_MODULE_ENTRY_POINTS(name)                                                                       \
    uint32_t korb_##name##_initialize(void) {                                                                \
        return korb_module_initialize(&name##_module);                                                       \
    }                                                                                                        \
    uint32_t korb_##name##_shutdown(void) {                                                                  \
        return korb_module_shutdown(&name##_module);                                                         \
    }                                                                                                        \
    uint32_t korb_##name##_is_initialized(void) {                                                            \
        return korb_init_count(&name##_module.counter);                                                      \
    }

/* Defines the lifecycle record NAME_module (internal to the unit) from the designated
 * initializers that follow NAME, and the module's entry points over it
 * (KORB_MODULE_ENTRY_POINTS). Used at namespace scope, without a trailing semicolon. */
#define KORB_MODULE(name, ...)                                                                               \
    namespace {                                                                                              \
    constinit korb_module name##_module = {__VA_ARGS__};                                                     \
    }                                                                                                        \
    KORB_MODULE_ENTRY_POINTS(name)

#endif /* KORB_MODULE_H */

/*
 * korb_runtime.h - the manager's runtime as a dependency of the core modules.
 *
 * Every core module's init routine brings up the manager's runtime first and its
 * shutdown callback takes it down. These inline forwarders give the dependency lists
 * addresses that are constant on every platform (an imported function's address is
 * not, where imports go through a table).
 */
#ifndef KORB_RUNTIME_H
#define KORB_RUNTIME_H

#include "kestro_manager_contract.h"

#ifdef __cplusplus
inline uint32_t korb_runtime_up(void) {
    return korb_runtime_initialize();
}
inline uint32_t korb_runtime_down(void) {
    return korb_runtime_shutdown();
}
#endif

#endif /* KORB_RUNTIME_H */

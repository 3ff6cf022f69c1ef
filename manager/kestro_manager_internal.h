/*
 * kestro_manager_internal.h - what the units of the reference manager share.
 *
 * The manager is split by concern: the accounted allocator (kestro_manager_memory), the
 * runtime counter, log writer and error information (kestro_manager_runtime), the manager
 * handle with packages, interface records, handles and users (kestro_manager_registry),
 * the serialized form (kestro_manager_serialization) and the lookup and data-object
 * services (kestro_manager_lookup, kestro_manager_kdo). Each unit keeps its state to
 * itself behind its own lock; this header declares the few calls that cross units: the
 * interface record templates, the reset of each unit's test controls and the checks one
 * service makes on another's objects.
 */
#ifndef KESTRO_MANAGER_INTERNAL_H
#define KESTRO_MANAGER_INTERNAL_H

#include "kestro_manager.h"

namespace kestro_manager {

// Interface record templates: interface_get hands out a copy of one of these, with word 0
// replaced by the registry's release function.
extern const kestro_serialization_interface serialization_interface_template;
extern const kestro_lookup_interface lookup_interface_template;
extern const kestro_kdo_interface kdo_interface_template;

// Disarms the test controls of each unit (called by kestro_manager_test_reset).
void memory_reset_controls();
void runtime_reset_controls();
void registry_reset_controls();
void lookup_reset_controls();

// Word 1 of the error-information interface: korb_errorinfo_set, marked as posted through
// the interface record.
void errorinfo_set_via_interface(uint32_t error, uint32_t source_error, const char* api, const char* message);

// True when user is a live user of the registry; reference counting of users for the
// services that keep one (data objects hold their user).
bool user_is_live(void* user);
uint32_t user_hold(void* user);
uint32_t user_drop(void* user);

// True when record is a live interface record handed out for the interface `name`.
bool interface_is_live(const void* record, const char* name);

// Data objects made by the manager itself (lookup responses): a handler table and a
// record, as any provider gives them. Returns 0 or a code; *out_kdo holds one reference.
// Not subject to the kdo_create test control.
uint32_t kdo_make(void* record, const kestro_kdo_handler_table* table, void** out_kdo);

} // namespace kestro_manager

#endif // KESTRO_MANAGER_INTERNAL_H

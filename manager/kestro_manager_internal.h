/*
 * kestro_manager_internal.h - what the units of the reference manager share.
 *
 * The manager is split by concern: the accounted allocator (kestro_manager_memory), the
 * runtime counter, log writer and error information (kestro_manager_runtime), the manager
 * handle with packages, interface records, handles and users (kestro_manager_registry),
 * the serialized form (kestro_manager_serialization) and the lookup and data-object
 * services (kestro_manager_lookup, kestro_manager_kdo) and the catalog lookup service over its
 * worker pool (kestro_manager_catalog_service, kestro_manager_pool). Each unit keeps its state to
 * itself behind its own lock; this header declares the few calls that cross units: the
 * interface record templates, the reset of each unit's test controls and the checks one
 * service makes on another's objects.
 */
#ifndef KESTRO_MANAGER_INTERNAL_H
#define KESTRO_MANAGER_INTERNAL_H

#include "kestro_manager.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What a lookup holds when it executes: its requests and data items, in the order added.
// A data item knows the position of the request its ident names. The texts are the lookup's
// copies, each followed by a zero (data() is a C string), valid while the lookup lives.
struct lookup_request {
    std::string_view type;
    std::string_view ident;
    std::string_view tag;
    uint32_t ident_hash; // ident_hash_of(ident): a quick first test when idents are compared
};
struct lookup_data {
    std::string_view ident;
    std::string_view key;
    std::string_view value;
    uint32_t ordinal;
    uint32_t request; // index of its request among the lookup's requests
};

// Named texts of a response or match object, in order (a name may repeat). Names are the
// contract's value keys (literals): the objects keep the pointer, not a copy.
using lookup_values = std::vector<std::pair<const char*, std::string>>;
// Responses of an executed lookup by request ident, each holding one reference.
using lookup_responses = std::vector<std::pair<std::string, void*>>;

bool ascii_equal_nocase(std::string_view a, std::string_view b);
// A hash of an ident with its ASCII letters folded, equal for idents ascii_equal_nocase finds equal.
uint32_t ident_hash_of(std::string_view ident);

// The response object of a request: context "kestro_ctx_lookupresponse" with the values
// "kestro_val_ident" and "kestro_val_type", then `extra`, and one child of context
// "kestro_ctx_matchinfo" per entry of `matches` under "kestro_ctx_matchinfo!". Null when an
// object could not be made (nothing is left behind).
void* lookup_response_make(const lookup_request& request, const lookup_values& extra,
                           const std::vector<lookup_values>& matches);
// Releases every response and empties the list.
void lookup_responses_release(lookup_responses& responses);

// The lookup service a lookup is made with and keeps until it is released: a catalog service,
// or null for the echo service. Copies share the service; the last one lets it go.
struct catalog_service;
using service_ref = std::shared_ptr<catalog_service>;

// The service selected now (kestro_manager_lookup_use_catalog and the like); null for echo.
service_ref service_current();

// Executes a lookup on a catalog service (non-null). Returns 0 with *out_responses holding
// one response per request, or the failure with nothing left in *out_responses:
// KESTRO_MANAGER_E_LOOKUP_WITHDRAWN when the service's lent catalog was given back,
// KESTRO_MANAGER_E_LOOKUP_ABORTED, _NO_MEMORY or _INTERNAL. Reports go to status_cb from a
// thread of the service, one at a time.
uint32_t catalog_execute(const service_ref& service, const std::vector<lookup_request>& requests,
                         const std::vector<lookup_data>& data, kestro_lookup_status_fn status_cb,
                         void* status_data, lookup_responses* out_responses);
// Tells the service's worker pool that an execute is coming (a lookup was made for it), so
// that the threads it will wake are awake when it comes.
void catalog_prepare();

} // namespace kestro_manager

#endif // KESTRO_MANAGER_INTERNAL_H

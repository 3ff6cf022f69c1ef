/*
 * kestro_manager_catalog_absent.cpp - the catalog service's application API where the
 * catalog is not part of the build (Windows: no SQLite for that target).
 *
 * The echo service is the only lookup service here: selecting or configuring the catalog
 * service answers KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE and every execute is the echo's.
 */
#include "kestro_manager_internal.h"

namespace {

// Posts the one failure of this build's catalog API as the thread's error information.
uint32_t unavailable(const char* api) {
    korb_errorinfo_set(KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE, KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE, api,
                       "the catalog service is not part of this build");
    return KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE;
}

} // namespace

kestro_manager::service_ref kestro_manager::service_current() {
    return nullptr;
}

uint32_t kestro_manager::catalog_execute(const service_ref&, const std::vector<lookup_request>&,
                                         const std::vector<lookup_data>&, kestro_lookup_status_fn, void*,
                                         lookup_responses*) {
    return KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE; // never called: no lookup has a catalog service here
}

void kestro_manager::catalog_prepare() {} // never called either: there is no pool to prepare

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_catalog(const char*) {
    return unavailable("kestro_manager_lookup_use_catalog");
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_catalog_with(const char*, uint32_t,
                                                                              kestro_manager_abort_fn,
                                                                              void*) {
    return unavailable("kestro_manager_lookup_use_catalog_with");
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_catalog_handle(struct kestro_catalog*) {
    return unavailable("kestro_manager_lookup_use_catalog_handle");
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_echo(void) {
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_set_workers(uint32_t) {
    return unavailable("kestro_manager_lookup_set_workers");
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_get_workers(void) {
    return 1;
}

/*
 * kestro_manager_catalog_absent.cpp - the catalog service's application API where the
 * catalog is not part of the build (Windows: no SQLite for that target).
 *
 * The echo service is the only lookup service here: selecting or configuring the catalog
 * service answers KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE and every execute is the echo's.
 */
#include "kestro_manager_internal.h"

bool kestro_manager::catalog_selected() {
    return false;
}

bool kestro_manager::catalog_execute(const std::vector<lookup_request>&, const std::vector<lookup_data>&,
                                     kestro_lookup_status_fn, void*, uint32_t*, lookup_responses*) {
    return false;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_catalog(const char*) {
    return KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_catalog_handle(struct kestro_catalog*) {
    return KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_echo(void) {
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_set_workers(uint32_t) {
    return KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_get_workers(void) {
    return 1;
}

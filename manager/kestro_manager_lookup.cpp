/* placeholder, replaced by the lookup service */
#include "kestro_manager_internal.h"

namespace {
uint32_t unsupported() { return KESTRO_MANAGER_E_LOOKUP_UNKNOWN; }
uint32_t lookup_create(void*, kestro_lookup_status_fn, void*, void**) { return unsupported(); }
uint32_t lookup_add_request(void*, const char*, const char*, const char*, uint32_t) { return unsupported(); }
uint32_t lookup_add_data(void*, const char*, const char*, const char*, uint32_t) { return unsupported(); }
uint32_t lookup_execute(void*, void*, uint32_t) { return unsupported(); }
uint32_t lookup_get_response(void*, const char*, void**) { return unsupported(); }
uint32_t lookup_release(void*) { return unsupported(); }
} // namespace

const kestro_lookup_interface kestro_manager::lookup_interface_template = {
    nullptr, nullptr, lookup_create, nullptr, lookup_add_request, lookup_add_data, nullptr, nullptr, nullptr,
    nullptr, nullptr, lookup_execute, lookup_get_response, nullptr, lookup_release};

void kestro_manager::lookup_reset_controls() {}
extern "C" KESTRO_MANAGER_API void kestro_manager_test_fail_lookup_execute(uint32_t) {}
extern "C" KESTRO_MANAGER_API void kestro_manager_test_fail_lookup_get_response(uint32_t) {}
extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_live_lookups(void) { return 0; }

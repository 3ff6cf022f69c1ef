/* placeholder, replaced by the data-object service */
#include "kestro_manager_internal.h"

namespace {
uint32_t kdo_create(void*, void*, const void*, void*, const char*, uint32_t, uint32_t, void**) {
    return KESTRO_MANAGER_E_KDO_UNKNOWN;
}
uint32_t kdo_release(void*) { return KESTRO_MANAGER_E_KDO_UNKNOWN; }
uint32_t kdo_child_count(void*, const char*, uint32_t*) { return KESTRO_MANAGER_E_KDO_UNKNOWN; }
uint32_t kdo_child_get(void*, const char*, uint32_t, uint32_t, void**) { return KESTRO_MANAGER_E_KDO_UNKNOWN; }
uint32_t kdo_child_apply(void*, void*) { return KESTRO_MANAGER_E_KDO_UNKNOWN; }
} // namespace

const kestro_kdo_interface kestro_manager::kdo_interface_template = {
    nullptr, kdo_create, nullptr, nullptr, kdo_release, nullptr, nullptr, nullptr, nullptr,
    kdo_child_count, kdo_child_get, nullptr, nullptr, kdo_child_apply};

uint32_t kestro_manager::kdo_make(void*, const kestro_kdo_handler_table*, void**) { return KESTRO_MANAGER_E_KDO_UNKNOWN; }
extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_kdo_child_count(void* kdo, const char* key, uint32_t* out) { return kdo_child_count(kdo, key, out); }
extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_kdo_addref(void*) { return KESTRO_MANAGER_E_KDO_UNKNOWN; }
extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_kdo_release(void* kdo) { return kdo_release(kdo); }
extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_live_kdos(void) { return 0; }
extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_kdo_refcount(const void*) { return 0; }

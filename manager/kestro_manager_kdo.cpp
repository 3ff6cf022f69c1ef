/*
 * kestro_manager_kdo.cpp - the data-object service.
 *
 * A data object (kdo) is a reference-counted handle over a provider's record and a copy of
 * its handler table. Requests on the object (context, children, values, apply) are routed
 * to the table with the record, outside the service's lock since providers call back into
 * the service (a joined response asks its parts). When the last reference goes the
 * table's release slot gets the record and the user reference the object held is given
 * back. The lookup service makes its responses through kdo_make. Objects are slots of slabs
 * the service keeps (see "Objects"), so making one allocates nothing as a rule and a
 * handle's check is a range test.
 */
#include "kestro_manager_internal.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace {

// ---- Objects -------------------------------------------------------------------------------

constexpr uint32_t kdo_magic = 0x4B444F31u; // "1ODK"

struct kdo_object {
    std::atomic<uint32_t> magic; // kdo_magic while live, 0 while the slot is free
    std::atomic<uint32_t> refs;
    void* record;
    kestro_kdo_handler_table table;
    void* user;       // held while the object lives; null for the manager's own objects
    kdo_object* next; // the next free slot, while this one is free
};

// Objects live in slabs that the service keeps for the life of the process. A handle is live
// when it points at a slot of one of them holding the live magic: the check needs no set of
// live objects, and a handle given back reads a free slot, never freed memory. Slabs double
// in size up to a bound, so a few of them hold any number of objects.
//
// Requests on an object (context, children, values, apply, a reference more or less) use it
// without the lock: its record and table are written before the magic is published (release)
// and stay as they are while the object is live, a caller that holds a reference keeps it
// live, and the count of references is atomic. Only making an object and giving back its slot
// after the last reference take the lock. Slabs are published the same way as objects, in a
// fixed table that only grows.
constexpr size_t first_slab_slots = 256;
constexpr size_t most_slab_slots = 16384;
constexpr size_t most_slabs = 1024; // 16 million objects at least

struct slab {
    kdo_object* slots;
    size_t count;
};

struct kdo_state {
    std::mutex mutex;
    slab slabs[most_slabs] = {};
    std::atomic<size_t> slab_count{0};
    kdo_object* free_slots = nullptr;
    uint32_t live = 0;
    std::atomic<uint32_t> create_fail_countdown{0}; // changed under the lock
};

// The state is allocated once and never deleted, so the lock and the set still exist when objects
// are released during program exit, after static destructors have begun to run.
kdo_state& kdos() {
    static kdo_state* state = new kdo_state;
    return *state;
}

// The live object behind a handle, or null. The newest slab is the largest, so it is tried
// first.
kdo_object* live_kdo(kdo_state& k, void* kdo) {
    const auto address = reinterpret_cast<uintptr_t>(kdo);
    for (size_t i = k.slab_count.load(std::memory_order_acquire); i-- > 0;) {
        const auto first = reinterpret_cast<uintptr_t>(k.slabs[i].slots);
        if (address < first || address >= first + k.slabs[i].count * sizeof(kdo_object)) continue;
        if ((address - first) % sizeof(kdo_object) != 0) return nullptr;
        auto* object = static_cast<kdo_object*>(kdo);
        return object->magic.load(std::memory_order_acquire) == kdo_magic ? object : nullptr;
    }
    return nullptr;
}

// Adds a slab and chains its slots as free; false when memory runs out. Under the lock.
bool grow(kdo_state& k) {
    const size_t made = k.slab_count.load(std::memory_order_relaxed);
    if (made == most_slabs) return false;
    size_t count = made == 0 ? first_slab_slots : k.slabs[made - 1].count * 2;
    if (count > most_slab_slots) count = most_slab_slots;
    kdo_object* slots = new (std::nothrow) kdo_object[count]();
    if (!slots) return false;
    for (size_t i = count; i-- > 0;) {
        slots[i].next = k.free_slots;
        k.free_slots = &slots[i];
    }
    k.slabs[made] = {slots, count};
    k.slab_count.store(made + 1, std::memory_order_release);
    return true;
}

// Copies what a request needs out of a live object; false when the handle is not live.
bool snapshot(void* kdo, void** record, kestro_kdo_handler_table* table) {
    kdo_object* object = live_kdo(kdos(), kdo);
    if (!object) return false;
    *record = object->record;
    *table = object->table;
    return true;
}

uint32_t make_object(void* record, const kestro_kdo_handler_table* table, void* user, void** out_kdo) {
    kdo_state& k = kdos();
    std::lock_guard<std::mutex> guard(k.mutex);
    if (!k.free_slots && !grow(k)) return KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
    kdo_object* object = k.free_slots;
    k.free_slots = object->next;
    object->refs.store(1, std::memory_order_relaxed);
    object->record = record;
    object->table = *table;
    object->user = user;
    object->next = nullptr;
    object->magic.store(kdo_magic, std::memory_order_release);
    ++k.live;
    *out_kdo = object;
    return 0;
}

// ---- Interface words -------------------------------------------------------------------------

uint32_t kdo_create(void*, void* record, const void* handler_table, void* user, const char*, uint32_t,
                    uint32_t, void** out_kdo) {
    if (!handler_table || !out_kdo) return KESTRO_MANAGER_E_KDO_ARGUMENT;
    kdo_state& k = kdos();
    if (k.create_fail_countdown.load(std::memory_order_relaxed) != 0) {
        std::lock_guard<std::mutex> guard(k.mutex);
        uint32_t left = k.create_fail_countdown.load(std::memory_order_relaxed);
        if (left != 0) {
            k.create_fail_countdown.store(left - 1, std::memory_order_relaxed);
            if (left == 1) return KESTRO_MANAGER_E_KDO_INJECTED;
        }
    }
    if (user && kestro_manager::user_hold(user) != 0) return KESTRO_MANAGER_E_USER_INVALID;
    return make_object(record, static_cast<const kestro_kdo_handler_table*>(handler_table), user, out_kdo);
}

uint32_t kdo_addref(void* kdo) {
    kdo_object* object = live_kdo(kdos(), kdo);
    if (!object) return KESTRO_MANAGER_E_KDO_UNKNOWN;
    object->refs.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

uint32_t kdo_release(void* kdo) {
    kdo_state& k = kdos();
    kdo_object* object = live_kdo(k, kdo);
    if (!object) return KESTRO_MANAGER_E_KDO_UNKNOWN;
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return 0;
    void* record = object->record;
    uint32_t (*release)(void*) = object->table.release;
    void* user = object->user;
    {
        std::lock_guard<std::mutex> guard(k.mutex);
        object->magic.store(0, std::memory_order_relaxed);
        object->next = k.free_slots;
        k.free_slots = object;
        --k.live;
    }
    if (release) release(record);
    if (user) kestro_manager::user_drop(user);
    return 0;
}

uint32_t kdo_child_count(void* kdo, const char* key, uint32_t* out_count) {
    void* record = nullptr;
    kestro_kdo_handler_table table{};
    if (!snapshot(kdo, &record, &table)) return KESTRO_MANAGER_E_KDO_UNKNOWN;
    if (!table.child_count) return KESTRO_MANAGER_E_KDO_UNSUPPORTED;
    return table.child_count(record, key, out_count);
}

// The handler's second output is received and dropped, since this call has no way to return it.
// Whether the child comes with a reference is up to the provider's handler; nothing is added here.
uint32_t kdo_child_get(void* kdo, const char* key, uint32_t ordinal, uint32_t, void** out_child) {
    void* record = nullptr;
    kestro_kdo_handler_table table{};
    if (!snapshot(kdo, &record, &table)) return KESTRO_MANAGER_E_KDO_UNKNOWN;
    if (!table.child_get) return KESTRO_MANAGER_E_KDO_UNSUPPORTED;
    uint32_t second = 0;
    return table.child_get(record, key, ordinal, nullptr, out_child, &second);
}

// The argument passes through untouched and its layout is a matter between caller and provider.
// The lookup service's handler, for one, expects a kestro_manager_kdo_visitor.
uint32_t kdo_child_apply(void* kdo, void* argument) {
    void* record = nullptr;
    kestro_kdo_handler_table table{};
    if (!snapshot(kdo, &record, &table)) return KESTRO_MANAGER_E_KDO_UNKNOWN;
    if (!table.child_apply) return KESTRO_MANAGER_E_KDO_UNSUPPORTED;
    return table.child_apply(record, argument);
}

} // namespace

// The initializer is positional, so each function must stay in its slot: create is word 1, release
// 4, child_count 9, child_get 10 and child_apply 13, counting from 0. Words left null have no
// function behind them.
const kestro_kdo_interface kestro_manager::kdo_interface_template = {
    nullptr, kdo_create, nullptr,         nullptr,       kdo_release, nullptr, nullptr,
    nullptr, nullptr,    kdo_child_count, kdo_child_get, nullptr,     nullptr, kdo_child_apply};

// The null user means there is nothing to hold now or drop on the last release.
uint32_t kestro_manager::kdo_make(void* record, const kestro_kdo_handler_table* table, void** out_kdo) {
    return make_object(record, table, nullptr, out_kdo);
}

// ---- Named functions and application API -----------------------------------------------------

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_kdo_child_count(void* kdo, const char* key,
                                                                      uint32_t* out_count) {
    return kdo_child_count(kdo, key, out_count);
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_kdo_addref(void* kdo) {
    return kdo_addref(kdo);
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_kdo_release(void* kdo) {
    return kdo_release(kdo);
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_kdo_context_get(void* kdo, const char** out_context) {
    void* record = nullptr;
    kestro_kdo_handler_table table{};
    if (!snapshot(kdo, &record, &table)) return KESTRO_MANAGER_E_KDO_UNKNOWN;
    if (!table.get_context) return KESTRO_MANAGER_E_KDO_UNSUPPORTED;
    return table.get_context(record, out_context);
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_kdo_child_get(void* kdo, const char* key,
                                                                    uint32_t ordinal, void** out_child) {
    return kdo_child_get(kdo, key, ordinal, 0, out_child);
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_kdo_value_count(void* kdo, const char* key,
                                                                      uint32_t* out_count) {
    void* record = nullptr;
    kestro_kdo_handler_table table{};
    if (!snapshot(kdo, &record, &table)) return KESTRO_MANAGER_E_KDO_UNKNOWN;
    if (!table.value_count) return KESTRO_MANAGER_E_KDO_UNSUPPORTED;
    return table.value_count(record, key, out_count);
}

// The text pointer comes straight from the provider. For lookup responses it points into the
// object's own record, so it is valid only while that object lives.
extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_kdo_value_get(void* kdo, const char* key,
                                                                    uint32_t ordinal, const char** out_text) {
    void* record = nullptr;
    kestro_kdo_handler_table table{};
    if (!snapshot(kdo, &record, &table)) return KESTRO_MANAGER_E_KDO_UNKNOWN;
    if (!table.value_get) return KESTRO_MANAGER_E_KDO_UNSUPPORTED;
    return table.value_get(record, key, ordinal, out_text);
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_kdo_child_apply(void* kdo, void* argument) {
    return kdo_child_apply(kdo, argument);
}

// ---- Test controls -----------------------------------------------------------------------------

extern "C" KESTRO_MANAGER_API void kestro_manager_test_fail_kdo_create(uint32_t k) {
    // Setting 1 makes the next kdo_create fail, and 0 disarms the control. A new value replaces
    // whatever was left of the old countdown.
    kdo_state& state = kdos();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.create_fail_countdown = k;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_live_kdos(void) {
    kdo_state& k = kdos();
    std::lock_guard<std::mutex> guard(k.mutex);
    return k.live;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_kdo_refcount(const void* kdo) {
    kdo_state& k = kdos();
    std::lock_guard<std::mutex> guard(k.mutex);
    kdo_object* object = live_kdo(k, const_cast<void*>(kdo));
    return object ? object->refs.load() : 0;
}

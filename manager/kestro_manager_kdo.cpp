/*
 * kestro_manager_kdo.cpp - the data-object service.
 *
 * A data object (kdo) is a reference-counted handle over a provider's record and a copy of
 * its handler table. Requests on the object (context, children, values, apply) are routed
 * to the table with the record, outside the service's lock since providers call back into
 * the service (a joined response asks its parts). When the last reference goes the
 * table's release slot gets the record and the user reference the object held is given
 * back. The lookup service makes its responses through kdo_make.
 */
#include "kestro_manager_internal.h"

#include <mutex>
#include <unordered_set>

namespace {

// ---- Objects -------------------------------------------------------------------------------

constexpr uint32_t kdo_magic = 0x4B444F31u; // "1ODK"

// One allocation per handle: the void* that callers hold is the address of this struct. refs is
// read and changed only under the service lock, while record, table and user stay fixed after
// creation, which is why a release can use them without the lock once the object has left the live
// set.
struct kdo_object {
    uint32_t magic;
    uint32_t refs;
    void* record;
    kestro_kdo_handler_table table;
    void* user; // held while the object lives; null for the manager's own objects
};

// live decides whether a handle is valid, and an object is in it from creation until its last
// reference goes. The countdown holds how many kdo_create calls remain until the one that fails; 0
// means disarmed.
struct kdo_state {
    std::mutex mutex;
    std::unordered_set<kdo_object*> live;
    uint32_t create_fail_countdown = 0;
};

// The state is allocated once and never deleted, so the lock and the set still exist when objects
// are released during program exit, after static destructors have begun to run.
kdo_state& kdos() {
    static kdo_state* state = new kdo_state;
    return *state;
}

// The live object behind a handle, or null; call with the lock held.
kdo_object* live_kdo(kdo_state& k, void* kdo) {
    // The pointer is only looked up in the set and not dereferenced, so a handle that was never
    // issued or is already released yields null without its memory being read.
    auto* object = static_cast<kdo_object*>(kdo);
    return object && k.live.count(object) ? object : nullptr;
}

// Copies what a request needs out of a live object; false when the handle is not live.
bool snapshot(void* kdo, void** record, kestro_kdo_handler_table* table) {
    // The copies let the caller run a handler after the lock is dropped. No reference is taken
    // here, so the caller of a request must keep its own reference until the handler returns, or
    // the record could go away underneath it.
    kdo_state& k = kdos();
    std::lock_guard<std::mutex> guard(k.mutex);
    kdo_object* object = live_kdo(k, kdo);
    if (!object) return false;
    *record = object->record;
    *table = object->table;
    return true;
}

// Registers a new object with one reference, which belongs to the caller. The table is copied, so
// the provider's own table need not outlive this call; the record is kept as a pointer and must
// stay valid until the release slot receives it.
uint32_t make_object(void* record, const kestro_kdo_handler_table* table, void* user, void** out_kdo) {
    auto* object = new kdo_object{kdo_magic, 1, record, *table, user};
    kdo_state& k = kdos();
    std::lock_guard<std::mutex> guard(k.mutex);
    k.live.insert(object);
    *out_kdo = object;
    return 0;
}

// ---- Interface words -------------------------------------------------------------------------

uint32_t kdo_create(void*, void* record, const void* handler_table, void* user, const char*, uint32_t,
                    uint32_t, void** out_kdo) {
    if (!handler_table || !out_kdo) return KESTRO_MANAGER_E_KDO_ARGUMENT;
    {
        kdo_state& k = kdos();
        std::lock_guard<std::mutex> guard(k.mutex);
        // With the countdown at 3, two calls pass and leave 2 and then 1; the third brings it to 0
        // and fails. It then stays at 0, so later calls succeed again.
        if (k.create_fail_countdown != 0 && --k.create_fail_countdown == 0)
            return KESTRO_MANAGER_E_KDO_INJECTED;
    }
    // The user is held only after the injected failure has been ruled out, so that early return
    // has no reference to give back. On every failure here the record has not been taken over and
    // remains the caller's.
    if (user && kestro_manager::user_hold(user) != 0) return KESTRO_MANAGER_E_USER_INVALID;
    return make_object(record, static_cast<const kestro_kdo_handler_table*>(handler_table), user, out_kdo);
}

uint32_t kdo_addref(void* kdo) {
    kdo_state& k = kdos();
    std::lock_guard<std::mutex> guard(k.mutex);
    kdo_object* object = live_kdo(k, kdo);
    if (!object) return KESTRO_MANAGER_E_KDO_UNKNOWN;
    ++object->refs;
    return 0;
}

// Dropping a reference that is not the last only changes the count. The last one takes the object
// out of the live set under the lock, so exactly one caller goes on to destroy it and the handle
// is already unknown while the release slot runs.
uint32_t kdo_release(void* kdo) {
    kdo_object* gone = nullptr;
    {
        kdo_state& k = kdos();
        std::lock_guard<std::mutex> guard(k.mutex);
        kdo_object* object = live_kdo(k, kdo);
        if (!object) return KESTRO_MANAGER_E_KDO_UNKNOWN;
        if (--object->refs != 0) return 0;
        k.live.erase(object);
        gone = object;
    }
    // This runs without the lock because a provider may release other objects from its release
    // slot, as the lookup service does for its match children; the mutex is not recursive, so
    // holding it would deadlock. The record goes before the user reference, so the user is still
    // held while the provider cleans up.
    if (gone->table.release) gone->table.release(gone->record);
    if (gone->user) kestro_manager::user_drop(gone->user);
    gone->magic = 0;
    delete gone;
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

// Children are objects of their own and count too: a lookup response with three matches adds 4.
extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_live_kdos(void) {
    kdo_state& k = kdos();
    std::lock_guard<std::mutex> guard(k.mutex);
    return static_cast<uint32_t>(k.live.size());
}

// A result of 0 means the handle is not live, since a live object has at least one reference.
extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_kdo_refcount(const void* kdo) {
    kdo_state& k = kdos();
    std::lock_guard<std::mutex> guard(k.mutex);
    kdo_object* object = live_kdo(k, const_cast<void*>(kdo));
    return object ? object->refs : 0;
}

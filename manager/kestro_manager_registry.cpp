/*
 * kestro_manager_registry.cpp - the manager handle, packages, interface records, the
 * handle manager and users.
 *
 * A module finds the manager through the static handle record: it registers its package,
 * acquires interface records by name and registers its objects as handles under the
 * package. The registry keeps all of that on the manager's own heap (not the accounted
 * allocator) behind one mutex: packages in registration order, live interface records,
 * handles by object pointer with their type tag and release callback, and users with
 * their reference counts. Callbacks into a module (a handle's release callback, a
 * package's shutdown callback) always run outside the mutex, since they call back in.
 */
#include "kestro_manager_internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// ---- Registry state ----------------------------------------------------------------------

constexpr uint32_t package_magic = 0x504B4731u; // "1GKP"
constexpr uint32_t user_magic = 0x55534552u;    // "RESU"

// The record's address is the package handle a module holds. The registry owns the record from
// package_register until package_unregister deletes it, and the vector stores pointers, so its
// growth does not move records.
struct package_record {
    uint32_t magic;
    uint32_t id;
    std::string log_name;
    kestro_package_shutdown_fn shutdown_cb;
};

// The package pointer is borrowed. It cannot dangle, because package_unregister refuses while any
// entry still names that package.
struct handle_entry {
    package_record* package;
    uint32_t tag;
    kestro_handle_release_cb release_cb;
};

struct user_record {
    uint32_t magic;
    // Plain integer, read and changed under the registry mutex. It starts at 1 for the creator,
    // and the record is deleted when it reaches 0.
    uint32_t refs;
    std::string name;
};

struct registry_state {
    std::mutex mutex;
    std::vector<package_record*> packages; // registration order
    std::unordered_map<void*, handle_entry> handles;
    // The key is a malloc'd copy owned by the registry. The value points at the name in
    // interface_kinds, so releasing a record frees the key alone.
    std::unordered_map<void*, const char*> interface_records; // record -> its interface name
    std::unordered_set<user_record*> users;
    // 0 means off. Armed with 3 it goes 2, 1, 0 over three interface_get calls; the third fails
    // and the control is then off again.
    uint32_t interface_fail_countdown = 0;
    // While nonzero, package_unregister returns this code for a live package and leaves it
    // registered.
    uint32_t unregister_refusal = 0;
    uint32_t shutdown_callbacks = 0;
};

// Built on first use, so a call made during another static constructor still finds a ready
// registry.
registry_state& registry() {
    static registry_state* state = new registry_state; // outlives static destructors
    return *state;
}

// Compares addresses without reading through the pointer, so a stale, foreign or null pointer can
// be tested. The caller must hold the mutex, and the answer holds only while it does.
bool package_is_live(const registry_state& r, const void* package) {
    for (const package_record* p : r.packages)
        if (p == package) return true;
    return false;
}

// ---- Packages --------------------------------------------------------------------------------

uint32_t package_register(uint32_t package_id, const char* log_name, kestro_package_shutdown_fn shutdown_cb,
                          uint32_t, void** out_package) {
    // Ids run from 0 to 255. Both checks come before the allocation, so a rejected call leaves
    // nothing behind.
    if (!out_package || package_id > 0xFFu) return KESTRO_MANAGER_E_ARGUMENT;
    // A null log name becomes an empty string. Ids are not compared with those already registered:
    // registering one id twice gives two separate packages.
    auto* package = new package_record{package_magic, package_id, log_name ? log_name : "", shutdown_cb};
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.packages.push_back(package);
    *out_package = package;
    return 0;
}

uint32_t package_unregister(void* package) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Liveness comes first, so an unknown pointer is reported as unknown even while a refusal is
    // forced, and the pointer is not used as a record until it is known to be one.
    if (!package_is_live(r, package)) return KESTRO_MANAGER_E_PACKAGE_UNKNOWN;
    if (r.unregister_refusal != 0) return r.unregister_refusal;
    // Walks the handles of all packages. A module must release its own handles before its package
    // can go.
    for (const auto& [object, entry] : r.handles)
        if (entry.package == package) return KESTRO_MANAGER_E_PACKAGE_IN_USE;
    auto* record = static_cast<package_record*>(package);
    // Removes the pointer while keeping the registration order of the others, which is the order
    // kestro_manager_shutdown calls them in.
    std::erase(r.packages, record);
    record->magic = 0;
    delete record;
    return 0;
}

// ---- Interface records -----------------------------------------------------------------------

uint32_t interface_release(void* self) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // The erase doubles as the check: a null, unknown or already released record is not in the
    // map, so it gets an error and does not reach the free.
    if (!r.interface_records.erase(self)) return KESTRO_MANAGER_E_INTERFACE_RECORD;
    std::free(self);
    return 0;
}

// Declared ahead because the templates below store these addresses before the functions are
// defined.
uint32_t handle_register(void* package, void* object, uint32_t tag, kestro_handle_release_cb release_cb);
uint32_t handle_validate(void* handle, uint32_t tag);
uint32_t handle_release(void* handle);
uint32_t user_handle_validate(void* user);
uint32_t user_addref(void* user);
uint32_t user_release(void* user);

// Templates are constant and are not handed out themselves; interface_get gives each caller a
// copy. The initializers are positional, so their order must follow the fields of the interface
// struct.
const kestro_errorinfo_interface errorinfo_template = {interface_release,
                                                       kestro_manager::errorinfo_set_via_interface};
// The null slots have no function behind them, so a module must not call through them.
const kestro_handlemanager_interface handlemanager_template = {
    interface_release, handle_register, handle_validate,     nullptr,
    handle_release,    nullptr,         user_handle_validate};
const kestro_userinfo_interface userinfo_template = {interface_release, nullptr, user_addref, user_release};
const kestro_content_interface content_template = {interface_release};

// The record's type is erased, so size must be the size of the very object record points at:
// interface_get copies exactly that many bytes.
struct interface_kind {
    const char* name;
    const void* record;
    size_t size;
};

// A new interface needs one row here; lookup, copying and release then work without further
// changes.
const interface_kind interface_kinds[] = {
    {KESTRO_INTERFACE_ERRORINFO, &errorinfo_template, sizeof errorinfo_template},
    {KESTRO_INTERFACE_HANDLEMANAGER, &handlemanager_template, sizeof handlemanager_template},
    {KESTRO_INTERFACE_USERINFO, &userinfo_template, sizeof userinfo_template},
    {KESTRO_INTERFACE_LOOKUP, &kestro_manager::lookup_interface_template,
     sizeof kestro_manager::lookup_interface_template},
    {KESTRO_INTERFACE_CONTENT, &content_template, sizeof content_template},
    {KESTRO_INTERFACE_KDO, &kestro_manager::kdo_interface_template,
     sizeof kestro_manager::kdo_interface_template},
    {KESTRO_INTERFACE_SERIALIZATION, &kestro_manager::serialization_interface_template,
     sizeof kestro_manager::serialization_interface_template},
};

// Each successful call makes a new record, even for a name already acquired, and the caller must
// give each one back through its release function. The two unnamed arguments are ignored.
uint32_t interface_get(const char* name, uint32_t, uint32_t, void** out_record) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Every call counts towards the injected failure, even one with bad arguments.
    if (r.interface_fail_countdown != 0 && --r.interface_fail_countdown == 0)
        return KESTRO_MANAGER_E_INTERFACE_INJECTED;
    if (!name || !out_record) return KESTRO_MANAGER_E_ARGUMENT;
    for (const interface_kind& kind : interface_kinds) {
        if (std::strcmp(kind.name, name) != 0) continue;
        void* record = std::malloc(kind.size);
        if (!record) return KESTRO_MANAGER_E_NO_MEMORY;
        std::memcpy(record, kind.record, kind.size);
        // Word 0 of every record is the registry's release function.
        kestro_interface_release_fn release = interface_release;
        // Overwrites the first word whatever the template held there, so records from templates
        // defined elsewhere also come back to this registry. memcpy is used because the record's
        // type is unknown here.
        std::memcpy(record, &release, sizeof release);
        r.interface_records.emplace(record, kind.name);
        *out_record = record;
        return 0;
    }
    return KESTRO_MANAGER_E_INTERFACE_UNKNOWN;
}

// ---- Handle manager --------------------------------------------------------------------------

uint32_t handle_register(void* package, void* object, uint32_t tag, kestro_handle_release_cb release_cb) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Checked under the same lock as the insertion, so the package cannot be unregistered between
    // the two.
    if (!object || !package_is_live(r, package)) return KESTRO_MANAGER_E_HANDLE_ARGUMENT;
    // An object has at most one entry. Registering it again, even with another package or tag,
    // leaves the first entry untouched and reports a duplicate.
    auto [where, added] =
        r.handles.try_emplace(object, handle_entry{static_cast<package_record*>(package), tag, release_cb});
    (void)where;
    return added ? 0 : KESTRO_MANAGER_E_HANDLE_DUPLICATE;
}

uint32_t handle_validate(void* handle, uint32_t tag) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto found = r.handles.find(handle);
    if (found == r.handles.end()) return KESTRO_MANAGER_E_HANDLE_UNKNOWN;
    // The two errors differ: an object registered with tag 5 and validated with tag 6 gives the
    // tag error, while an unregistered one gives the unknown error above.
    return found->second.tag == tag ? 0 : KESTRO_MANAGER_E_HANDLE_TAG;
}

// Forgets the handle, then calls its release callback (outside the lock) and returns what
// the callback returned.
uint32_t handle_release(void* handle) {
    kestro_handle_release_cb release_cb = nullptr;
    {
        registry_state& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        auto found = r.handles.find(handle);
        if (found == r.handles.end()) return KESTRO_MANAGER_E_HANDLE_UNKNOWN;
        release_cb = found->second.release_cb;
        // Erased before the callback runs, so of two releases only one finds the entry and the
        // callback runs once. During the callback the handle already fails validation and no
        // longer holds back package_unregister.
        r.handles.erase(found);
    }
    return release_cb ? release_cb(handle) : 0;
}

// ---- Users -----------------------------------------------------------------------------------

user_record* live_user(registry_state& r, void* user) {
    // The cast pointer is only looked up, not read, so stale pointers can be passed in. Membership
    // of the set decides liveness, not the magic word. The caller holds the mutex for as long as
    // it uses the result.
    auto* record = static_cast<user_record*>(user);
    return record && r.users.count(record) ? record : nullptr;
}

uint32_t user_handle_validate(void* user) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return live_user(r, user) ? 0 : KESTRO_MANAGER_E_USER_INVALID;
}

uint32_t user_addref(void* user) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    user_record* record = live_user(r, user);
    if (!record) return KESTRO_MANAGER_E_USER_INVALID;
    ++record->refs;
    return 0;
}

uint32_t user_release(void* user) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    user_record* record = live_user(r, user);
    if (!record) return KESTRO_MANAGER_E_USER_INVALID;
    // After create and one addref the count is 2; two releases take it to 1, then 0, and the
    // record is deleted. A third fails the lookup instead of counting below zero.
    if (--record->refs == 0) {
        r.users.erase(record);
        record->magic = 0;
        delete record;
    }
    return 0;
}

// ---- Manager handle --------------------------------------------------------------------------

const kestro_manager_handle_record manager_handle = {KESTRO_MANAGER_HANDLE_MAGIC,
                                                     KESTRO_MANAGER_VERSION,
                                                     package_register,
                                                     package_unregister,
                                                     nullptr,
                                                     nullptr,
                                                     interface_get};

} // namespace

// The answer is a snapshot, since the lock is released on return. To keep a user, call user_hold
// and test its result: it checks and counts under one lock.
bool kestro_manager::user_is_live(void* user) {
    return user_handle_validate(user) == 0;
}
uint32_t kestro_manager::user_hold(void* user) {
    return user_addref(user);
}
uint32_t kestro_manager::user_drop(void* user) {
    return user_release(user);
}

bool kestro_manager::interface_is_live(const void* record, const char* name) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto found = r.interface_records.find(const_cast<void*>(record));
    // Names are compared by content, so the caller's string need not be the table's own pointer. A
    // live record of another interface gives false.
    return found != r.interface_records.end() && std::strcmp(found->second, name) == 0;
}

// Disarms the two injected failures only. Registered objects and the running shutdown callback
// count stay.
void kestro_manager::registry_reset_controls() {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.interface_fail_countdown = 0;
    r.unregister_refusal = 0;
}

// ---- Application API -------------------------------------------------------------------------

extern "C" KESTRO_MANAGER_API const void* kestro_manager_get_handle(void) {
    return &manager_handle;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_shutdown(void) {
    // Callbacks are copied out first because one may unregister its package, which locks the same
    // non-recursive mutex and changes the vector being walked.
    std::vector<kestro_package_shutdown_fn> callbacks;
    {
        registry_state& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        for (const package_record* p : r.packages)
            if (p->shutdown_cb) callbacks.push_back(p->shutdown_cb);
        // Added before any callback runs, so the count covers callbacks that go on to return an
        // error.
        r.shutdown_callbacks += static_cast<uint32_t>(callbacks.size());
    }
    uint32_t first = 0;
    for (kestro_package_shutdown_fn callback : callbacks) {
        uint32_t result = callback();
        // A failure does not stop the loop: results 0, 7, 3 run all three callbacks and return 7.
        // Packages are not removed here, so those still registered are called again by a second
        // shutdown.
        if (first == 0) first = result;
    }
    return first;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_user_create(const char* name, void** out_user) {
    if (!out_user) return KESTRO_MANAGER_E_USER_ARGUMENT;
    // The single reference belongs to the caller, who gives it up with
    // kestro_manager_user_release. A null name is stored as empty.
    auto* record = new user_record{user_magic, 1, name ? name : ""};
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.users.insert(record);
    *out_user = record;
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_user_release(void* user) {
    // Drops one reference; the user lives on while a module still holds another.
    return user_release(user);
}

// ---- Test controls ---------------------------------------------------------------------------

extern "C" KESTRO_MANAGER_API void kestro_manager_test_fail_interface_get(uint32_t k) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Replaces any countdown in progress: 1 fails the very next call and 0 disarms.
    r.interface_fail_countdown = k;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_live_interface_records(void) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return static_cast<uint32_t>(r.interface_records.size());
}

extern "C" KESTRO_MANAGER_API void kestro_manager_test_force_unregister_refusal(uint32_t code) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.unregister_refusal = code;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_live_packages(void) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return static_cast<uint32_t>(r.packages.size());
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_shutdown_callbacks(void) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // A running total over all shutdown calls, not the count of the latest one.
    return r.shutdown_callbacks;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_live_handles(void) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return static_cast<uint32_t>(r.handles.size());
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_live_users(void) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return static_cast<uint32_t>(r.users.size());
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_user_refcount(const void* user) {
    registry_state& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    user_record* record = live_user(r, const_cast<void*>(user));
    // 0 means the user is not live, so this can be asked about a user that may already be gone.
    return record ? record->refs : 0;
}

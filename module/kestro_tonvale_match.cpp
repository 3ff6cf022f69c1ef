/*
 * kestro_tonvale_match.cpp - the exports of the match module: lifecycle, the call frame
 * and error mapping, queries and their options, and the query inputs.
 *
 * The module is brought up by a counted initialize against the manager handle: the
 * core modules come up, the log package is registered and the seven interface records
 * are acquired. The last shutdown gives the package back (refused while the manager
 * reports handles in use) and releases everything in a fixed order; the manager's
 * shutdown callback does the same whatever the manager answers. Every export runs the
 * call frame declared in kestro_tonvale_match_internal.h.
 */
#include "kestro_tonvale_match_internal.h"

#include "containers/korb_hashtable.h"
#include "containers/korb_stringmap.h"
#include "containers/korb_vector.h"
#include "core/korb_memory.h"
#include "core/korb_module.h"
#include "core/korb_runtime.h"
#include "hdo/korb_hdo.h"
#include "text/korb_string.h"
#include "xml/korb_xml.h"

namespace tvam {

// Zero-filled at start: no manager, no package and empty interface slots. release_step depends on
// the empty slots to tell what was never acquired.
module_state state = {};

uint32_t init_count() {
    return korb_init_count(&state.counter);
}

// ---- Error mapping -------------------------------------------------------------------------

uint32_t map_error(uint32_t code) {
    if (code == 0) return 0;
    uint32_t package = korb_code_package(code);
    uint32_t number = korb_code_number(code);
    // Codes already in this module's package pass unchanged, so refusals made here, such as
    // input_refused, can go through close like foreign codes.
    if (package == KORB_PACKAGE_TVAM) return code;
    // The number is looked at before the package, so these three conditions keep their meaning
    // whoever raised them: a timeout from the lookups package becomes KESTRO_TVAM_TIMEOUT, not
    // KESTRO_TVAM_LOOKUP_FAILED.
    switch (number) {
    case KORB_NUMBER_OUT_OF_MEMORY:
        return out_of_memory;
    case KORB_NUMBER_NOT_FOUND:
        return not_found;
    case KORB_NUMBER_TIMEOUT:
        return KESTRO_TVAM_TIMEOUT;
    default:
        break;
    }
    switch (package) {
    case KESTRO_MANAGER_PACKAGE_HANDLES:
    case KESTRO_MANAGER_PACKAGE_RUNTIME:
        return KESTRO_TVAM_MANAGER_FAILED;
    case KESTRO_MANAGER_PACKAGE_USERS:
        return KESTRO_TVAM_USER_FAILED;
    case KESTRO_MANAGER_PACKAGE_SERIALIZATION:
        return KESTRO_TVAM_SERIALIZATION_FAILED;
    case KESTRO_MANAGER_PACKAGE_LOOKUPS:
        return KESTRO_TVAM_LOOKUP_FAILED;
    default:
        // For other packages only the number is carried into the result. close still posts the
        // full code as the source error.
        return KESTRO_TVAM_MAPPED(number);
    }
}

// ---- Call frame ----------------------------------------------------------------------------

namespace {
constexpr const char* not_initialized_message = "tonvale_match not initialized!";
// Must stay the same value that complete_query registers queries with, since validate asks the
// manager for a handle of this tag.
constexpr uint32_t handle_release_tag = query_magic;
} // namespace

bool call_frame::module_initialized() const {
    // The failure below goes through the direct log and error calls and not through post, because
    // post needs the error-information interface, which is held only while the module is up.
    if (init_count() != 0) return true;
    korb_log_write(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_ERROR, 0, name_, not_initialized,
                   not_initialized_message);
    korb_errorinfo_set(not_initialized, not_initialized, name_, not_initialized_message);
    return false;
}

uint32_t call_frame::validate(query* q) const {
    // Null is answered here and never reaches the handle manager. The result is not posted or
    // logged; the caller does that with close.
    if (!q) return invalid_argument;
    return handlemanager()->handle_validate(q, handle_release_tag);
}

void call_frame::post(uint32_t error, uint32_t source_error, const char* message) const {
    // Without the interface nothing is recorded, and the caller still gets its code and its log
    // entry.
    if (errorinfo()) errorinfo()->errorinfo_set(error, source_error, name_, message);
}

uint32_t call_frame::refuse(uint32_t code, const char* message) const {
    // For refusals whose code is already one of this module's: it is both the error and the source
    // error, and map_error is not run.
    post(code, code, message);
    return korb_log_failure(0, name_, code);
}

uint32_t call_frame::close(uint32_t code, const char* message) const {
    // Success takes this path too: code 0 maps to 0 and is posted, replacing the record of an
    // earlier failure. On failure the caller sees the mapped code, while the error information
    // keeps the original beside it.
    uint32_t mapped = map_error(code);
    post(mapped, code, message);
    return korb_log_failure(0, name_, mapped);
}

uint32_t call_frame::close_unmapped(uint32_t code) const {
    // Here the two views differ: the error information gets the mapped code, but the caller gets
    // the code as the lower layer gave it.
    post(map_error(code), code, nullptr);
    return korb_log_failure(0, name_, code);
}

// ---- Lifecycle -----------------------------------------------------------------------------

namespace {

constexpr const char* log_source = "kestro_tonvale_match";
// Fixed line of the record, part of the log contract (log readers match on it).
constexpr uint32_t init_failure_line = 223;

// The core modules the module brings up, in bring-up order; shutdown takes them down
// in the same order.
const korb_dependency core_modules[] = {{korb_runtime_up, korb_runtime_down},
                                        {korb_thread_initialize, korb_thread_shutdown},
                                        {korb_string_initialize, korb_string_shutdown},
                                        {korb_hdo_initialize, korb_hdo_shutdown},
                                        {korb_xml_initialize, korb_xml_shutdown}};
// Taken from the table, so a new row is covered by bring-up, rollback and shutdown alike.
constexpr uint32_t core_module_count = korb_count_of(core_modules);

// Interface names by slot, acquired in slot order.
constexpr const char* interface_names[interface_count] = {
    KESTRO_INTERFACE_ERRORINFO,    KESTRO_INTERFACE_HANDLEMANAGER, KESTRO_INTERFACE_USERINFO,
    KESTRO_INTERFACE_LOOKUP,       KESTRO_INTERFACE_CONTENT,       KESTRO_INTERFACE_KDO,
    KESTRO_INTERFACE_SERIALIZATION};
// Release order: data object, content, lookup, handle manager, user, error
// information, serialization.
constexpr interface_index release_order[] = {kdo_slot,           content_slot,  lookup_slot,
                                             handlemanager_slot, userinfo_slot, errorinfo_slot,
                                             serialization_slot};

// Writes a lifecycle record under package 0xA2 and again under package 0x31.
void lifecycle_record(uint32_t level, const char* format, const char* a = nullptr, const char* b = nullptr) {
    // Formats without %s still pass a and b as null. With printf conventions surplus arguments are
    // ignored.
    korb_log_write(KORB_PACKAGE_TVAM, level, 0, nullptr, record_code, format, a, b);
    korb_log_write(KORB_PACKAGE_LIFECYCLE, level, 0, nullptr, lifecycle_record_code, format, a, b);
}

// rollback undoes a failed initialize and leaves the core modules to init_routine. shutdown stops
// if the manager refuses to give up the package. forced goes on regardless of that answer.
enum class release_mode { rollback, shutdown, forced };

uint32_t release_step(release_mode mode) {
    // Asked first, before anything is torn down, so a refused shutdown returns with the manager
    // pointer, the package and the interfaces still in place and usable.
    uint32_t r = state.manager->package_unregister(state.package);
    if (mode != release_mode::forced && r != 0) {
        lifecycle_record(KORB_LOG_LEVEL_ERROR, "Tonvale-Match Shutdown Failed: services still in use");
        return r;
    }
    lifecycle_record(KORB_LOG_LEVEL_INFO, "Tonvale-Match Shutdown");
    for (interface_index index : release_order) {
        // A reference into the table, so that setting it to null below clears the slot itself.
        void*& record = state.interfaces[index];
        // Slots can be empty in a rollback, because acquire_manager_services stops at the first
        // failure. If the fourth interface_get fails, the later slots were never filled.
        if (!record) continue;
        // Word 0 of every interface record releases the record.
        static_cast<kestro_interface_release_fn*>(record)[0](record);
        // An emptied slot cannot be released twice, and the next initialize starts from a clean
        // table.
        record = nullptr;
    }
    // Cleared only now, because the package and manager were needed for package_unregister above.
    state.package = nullptr;
    state.manager = nullptr;
    // In a rollback perhaps only some core modules came up. init_routine knows how many and takes
    // down just those, so taking down the full table here would shut down modules that never
    // started.
    if (mode != release_mode::rollback) korb_dependencies_take_down(core_modules, core_module_count);
    return 0;
}

uint32_t shutdown_release(void*) {
    // The counter is given this routine by kestro_tonvalematch_shutdown. A non-zero result from it
    // reports that the manager refused.
    return release_step(release_mode::shutdown);
}
uint32_t forced_release(void*) {
    return release_step(release_mode::forced);
}

uint32_t shutdown_callback() {
    // Registered with the manager as the package's callback. It uses the forced release, so a
    // non-zero answer from package_unregister does not keep the interfaces or core modules held.
    return korb_init_shutdown_all(&state.counter, forced_release, nullptr);
}

uint32_t acquire_manager_services() {
    // Registration comes before the interfaces because it yields state.package, which release_step
    // gives back and complete_query passes along with each query.
    uint32_t code = state.manager->package_register(KORB_PACKAGE_TVAM, "KESTRO TVAM", shutdown_callback, 0,
                                                    &state.package);
    // The code is tested in the loop condition, so the first failure ends the loop and is
    // returned. Interfaces acquired before it stay in their slots for the rollback to release.
    for (uint32_t index = 0; index < interface_count && code == 0; ++index)
        code = state.manager->interface_get(interface_names[index], 0, 0, &state.interfaces[index]);
    return code;
}

uint32_t init_routine(void* argument) {
    // Stored before any other step, because both acquire_manager_services and release_step reach
    // the manager through it.
    state.manager = static_cast<const kestro_manager_handle_record*>(argument);
    // Counts only successes, since a failing up() leaves the loop before the increment. If the
    // third module fails, came_up is 2 and the rollback takes down the first two.
    uint32_t came_up = 0;
    uint32_t code = 0;
    for (; came_up < core_module_count; ++came_up) {
        code = core_modules[came_up].up();
        if (code != 0) break;
    }
    // The manager is approached only when all core modules are up.
    if (code == 0) code = acquire_manager_services();
    if (code == 0) {
        lifecycle_record(KORB_LOG_LEVEL_INFO, "Tonvale-Match Initialize: Version %s  Built %s", version_text,
                         build_date_text);
        return 0;
    }
    // Same order as a normal shutdown: interfaces go back first, while the core modules that came
    // up are still running, and the modules follow.
    release_step(release_mode::rollback);
    korb_dependencies_take_down(core_modules, came_up);
    return korb_log_failure(init_failure_line, log_source, code);
}

// Manager handle checks of initialize: 0, or the code and its message.
uint32_t check_manager_handle(const kestro_manager_handle_record* handle, const char** message) {
    if (!handle) {
        *message = "given manager handle was null";
        return invalid_argument;
    }
    // The magic is checked before the version pointer is followed, so a record of another kind is
    // turned away before its fields are used. This refusal carries no message, so *message keeps
    // the caller's null.
    if (handle->magic != KESTRO_MANAGER_HANDLE_MAGIC) return bad_manager_magic;
    if (!handle->version || !korb_string_equal(handle->version, version_text, 1)) {
        *message = "given manager handle was from a different version SDK";
        return bad_manager_version;
    }
    return 0;
}

} // namespace

} // namespace tvam

using namespace tvam;

// ---- Module exports ------------------------------------------------------------------------

extern "C" KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_initialize(const void* manager_handle) {
    call_frame frame("kestro_tonvalematch_initialize", "kestro_tonvalematch_initialize( %p )",
                     manager_handle);
    const auto* handle = static_cast<const kestro_manager_handle_record*>(manager_handle);
    const char* message = nullptr;
    // The handle is checked on each call, also when the module is already up, and a refused handle
    // never reaches the counter.
    uint32_t result = check_manager_handle(handle, &message);
    uint32_t source_error = result;
    if (result == 0) {
        // init_routine's code survives as the source error while the result becomes init_failed. A
        // core module that fails with code X therefore gives the caller init_failed, with X in the
        // error information.
        source_error =
            korb_init_counted_initialize(&state.counter, init_routine, const_cast<void*>(manager_handle));
        result = source_error == 0 ? 0 : init_failed;
    }
    // Posted directly and not through the frame, because after a failed initialize the
    // error-information interface is not held. Success is posted too, as 0.
    korb_errorinfo_set(result, source_error, frame.name(), message);
    return korb_log_failure(0, frame.name(), result);
}

extern "C" KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_shutdown(void) {
    call_frame frame("kestro_tonvalematch_shutdown", "kestro_tonvalematch_shutdown");
    // After the last shutdown the interface slots are empty, so the result is only logged and
    // returned, not posted as error information.
    uint32_t mapped = map_error(korb_init_counted_shutdown(&state.counter, shutdown_release, nullptr));
    return korb_log_failure(0, frame.name(), mapped);
}

extern "C" KESTRO_TONVALEMATCH_API const char* kestro_tonvalematch_get_version(void) {
    // No check that the module is up, so the version can be read before initialize and after
    // shutdown.
    call_frame frame("kestro_tonvalematch_get_version", "kestro_tonvalematch_get_version");
    return version_text;
}

extern "C" KESTRO_TONVALEMATCH_API const char* kestro_tonvalematch_get_build_date(void) {
    call_frame frame("kestro_tonvalematch_get_build_date", "kestro_tonvalematch_get_build_date");
    return build_date_text;
}

// ---- Queries -------------------------------------------------------------------------------

namespace tvam {

uint32_t ident_record_create(ident_record** out_record, uint8_t kind) {
    // Only the kind is filled in here: 0 for a lookup fingerprint, 1 for a compare one.
    // ident_record_release and add_compare_data count on the other fields being null in a fresh
    // record.
    ident_record* record = korb_alloc_record<ident_record>();
    if (!record) return out_of_memory;
    record->is_compare = kind;
    *out_record = record;
    return 0;
}

void ident_record_release(ident_record* record) {
    // Null is accepted. The record owns all its texts, its index block and its compare data, and
    // its own memory goes last because the fields are read from it.
    if (!record) return;
    korb_string_free(record->fp_text);
    korb_string_free(record->algorithm_version);
    korb_string_free(record->algorithm_name);
    korb_memory_free(record->extra_lookup_indices);
    korb_vector_delete(record->compare_data);
    korb_memory_free(record);
}

namespace {

// The ident table's release callback: its values are ident records kept by pointer.
void release_ident_value(void* data, uint32_t) {
    ident_record_release(static_cast<ident_record*>(data));
}

} // namespace

// Reached in two ways: from the handle manager's release callback, and straight from query create
// when complete_query fails. In the second case the table or the lock may be missing, so each step
// has to cope with a half-built query.
uint32_t query_free(query* q) {
    if (!q) return 0;
    korb_thread_lock_destroy(q->lock);
    q->lock = nullptr;
    // Pairs with the user_addref in query create, which runs before complete_query, so the
    // reference is balanced on the failure path as well.
    userinfo()->user_release(q->user);
    // Null unless lookups were stored on the query.
    if (q->lookups) {
        korb_vector_clear(q->lookups);
        korb_vector_delete(q->lookups);
        q->lookups = nullptr;
    }
    korb_string_free(q->id_source);
    q->id_source = nullptr;
    // The table was created with release_ident_value, which frees the ident records behind its
    // pointers. It goes before the query's own memory, because q->idents is read from there.
    korb_hashtable_clear(q->idents);
    korb_hashtable_delete(q->idents);
    korb_stringmap_delete(q->options);
    korb_memory_free(q);
    return 0;
}

namespace {

// The release callback given to the handle manager with every query.
uint32_t release_query_handle(void* object) {
    return query_free(static_cast<query*>(object));
}

// Makes the query's table, lock and registration; 0 or the first failing code.
uint32_t complete_query(query* q) {
    // Registration comes last, so the handle manager never learns of a query without its table and
    // lock. If any step fails the query is not registered, and the caller frees it directly.
    uint32_t code = korb_hashtable_create(&q->idents, 0, release_ident_value);
    if (code == 0) code = korb_thread_lock_create(&q->lock);
    if (code == 0)
        code = handlemanager()->handle_register(state.package, q, query_magic, release_query_handle);
    return code;
}

} // namespace

} // namespace tvam

extern "C" KESTRO_TONVALEMATCH_API uint32_t
kestro_tonvalematch_query_create(void* user, kestro_tonvalematch_status_fn callback, void* callback_data,
                                 kestro_tonvalematch_query_handle* out) {
    call_frame frame("kestro_tonvalematch_query_create", "kestro_tonvalematch_query_create( %p, %p, %p, %p )",
                     user, reinterpret_cast<void*>(callback), callback_data, static_cast<void*>(out));
    if (!frame.module_initialized()) return not_initialized;
    if (!out) return frame.early_failure(invalid_argument);
    // A null user becomes invalid_argument without a call to the manager. Any other user must pass
    // the manager's check before memory is spent on a query.
    uint32_t code = user ? handlemanager()->user_handle_validate(user) : invalid_argument;
    if (code != 0) return frame.close(code);
    query* q = korb_alloc_record<query>();
    if (!q) return frame.early_failure(out_of_memory);
    // Every field that query_free reads and that is not set here must be null in the fresh record,
    // since complete_query can fail at its first step.
    q->magic = query_magic;
    q->status_callback = callback;
    q->user = user;
    q->callback_data = callback_data;
    // Taken before complete_query so that query_free can drop the reference whether or not the
    // query was finished.
    userinfo()->user_addref(user);
    code = complete_query(q);
    // *out is written only on success, so after a failure the caller's variable is unchanged.
    if (code == 0)
        *out = reinterpret_cast<kestro_tonvalematch_query_handle>(q);
    else
        query_free(q);
    return frame.close_unmapped(code);
}

extern "C" KESTRO_TONVALEMATCH_API uint32_t
kestro_tonvalematch_query_release(kestro_tonvalematch_query_handle handle) {
    call_frame frame("kestro_tonvalematch_query_release", "kestro_tonvalematch_query_release( %p )",
                     static_cast<void*>(handle));
    if (!frame.module_initialized()) return not_initialized;
    // Releasing a null handle counts as success, much like free on a null pointer.
    if (!handle) return frame.close(0);
    query* q = as_query(handle);
    uint32_t code = frame.validate(q);
    if (code != 0) return frame.close(code);
    // A query in progress is refused and stays registered, so the caller has to release it again
    // later.
    if (frame.is_busy(q)) return frame.refuse_busy();
    // The memory is not freed here: the handle manager calls release_query_handle, which runs
    // query_free. q must not be touched after this call.
    return frame.close_unmapped(handlemanager()->handle_release(q));
}

extern "C" KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_option_set(
    kestro_tonvalematch_query_handle handle, const char* key, const char* value) {
    call_frame frame("kestro_tonvalematch_query_option_set",
                     "kestro_tonvalematch_query_option_set( %p, %s, %s )", static_cast<void*>(handle), key,
                     value);
    if (!frame.module_initialized()) return not_initialized;
    // Empty texts are refused like null ones, so an option cannot be cleared by setting it to an
    // empty value.
    if (korb_string_is_empty(key) || korb_string_is_empty(value))
        return frame.early_failure(invalid_argument);
    query* q = as_query(handle);
    uint32_t code = frame.validate(q);
    if (code != 0) return frame.close(code);
    if (frame.is_busy(q)) return frame.refuse_busy();
    {
        // The inner block ends the lock before close logs and posts the result, so no logging
        // happens while the query is locked.
        query_lock_guard lock(q);
        // The map is made by the first option set. Queries without options keep a null map, which
        // option get reads as nothing found.
        if (!q->options) code = korb_stringmap_create(&q->options, 0);
        if (code == 0) code = korb_stringmap_value_add(q->options, key, value);
    }
    return frame.close(code);
}

extern "C" KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_option_get(
    kestro_tonvalematch_query_handle handle, const char* key, const char** out_value) {
    call_frame frame("kestro_tonvalematch_query_option_get",
                     "kestro_tonvalematch_query_option_get( %p, %s, %p )", static_cast<void*>(handle), key,
                     static_cast<void*>(out_value));
    if (!frame.module_initialized()) return not_initialized;
    // Only null is refused here. Unlike in option set, an empty key goes through to the lookup.
    if (!key || !out_value) return frame.early_failure(invalid_argument);
    query* q = as_query(handle);
    uint32_t code = frame.validate(q);
    if (code != 0) return frame.close(code);
    if (frame.is_busy(q)) return frame.refuse_busy();
    {
        query_lock_guard lock(q);
        if (!q->options) {
            code = not_found;
        } else {
            const char* value = nullptr;
            code = korb_stringmap_value_find(q->options, key, 0, &value);
            // Written only on a hit, so after not found the caller's variable keeps its old value.
            if (code == 0) *out_value = value;
        }
    }
    return frame.close(code);
}

// ---- Query inputs --------------------------------------------------------------------------

namespace tvam {

namespace {

constexpr uint32_t input_refused = KESTRO_TVAM_INPUT_REFUSED;
constexpr uint32_t invalid_utf8 = KESTRO_TVAM_INVALID_UTF8;
constexpr const char* serialized_prefix = "TQVB";
// Must equal the length of serialized_prefix. It is both the number of characters compared and the
// offset at which the base64 payload starts.
constexpr uint32_t serialized_prefix_length = 4;

// A decoded and classified fingerprint, owned until handed on.
struct decoded_fp {
    char* text = nullptr;
    uint8_t is_compare = 0;
    char* algorithm_name = nullptr;
    char* algorithm_version = nullptr;
    // Covers every early return of the functions that hold one. Whoever hands a text on must set
    // the pointer here to null, or the text would be freed twice.
    ~decoded_fp() {
        korb_string_free(text);
        korb_string_free(algorithm_name);
        korb_string_free(algorithm_version);
    }
};

bool has_serialized_prefix(const char* fp_data) {
    // Stops at the first difference, so a shorter text is not read past its end: for "TQ" the
    // terminating zero at i = 2 differs from 'V'. In "TQVBZ..." only the first four characters
    // count, and the Z already belongs to the payload.
    for (uint32_t i = 0; i < serialized_prefix_length; ++i)
        if (fp_data[i] != serialized_prefix[i]) return false;
    return true;
}

// The text at a path of the header tree, duplicated; 0 or the failing code (a path
// that is absent gives the data-object module's not-found status).
uint32_t header_value(korb_hdo_node* root, const char* path, char** out) {
    // Borrowed from the header tree and copied below, because read_header releases the tree before
    // its caller uses the value.
    const char* text = nullptr;
    uint32_t code = korb_hdo_api_value_get(root, path, nullptr, 0, &text);
    if (code != 0) return code;
    // A value without text is kept as no text; only a failed copy is a failure.
    *out = korb_string_dup(text);
    return text && !*out ? out_of_memory : 0;
}

// Reads a compare fingerprint's header for the wanted algorithm values.
uint32_t read_header(decoded_fp& fp, bool want_name, bool want_version) {
    korb_hdo_node* root = nullptr;
    uint32_t code = korb_hdo_api_create_from_xml(fp.text, &root, nullptr);
    if (code != 0) return code;
    // A header lacking a wanted value fails the whole read with the lookup's code. After a failed
    // name the version is not tried.
    if (want_name) code = header_value(root, "ALGORITHM/$NAME", &fp.algorithm_name);
    if (code == 0 && want_version) code = header_value(root, "ALGORITHM/$VERSION", &fp.algorithm_version);
    // Reached on success and on failure alike, so the tree is given back in both cases.
    korb_hdo_api_release(root);
    return code;
}

} // namespace

uint32_t fp_payload_decode(const char* fp_data, char** out_text, uint8_t* out_is_compare, char** out_name,
                           char** out_version) {
    decoded_fp fp;
    if (has_serialized_prefix(fp_data)) {
        void* buffer = nullptr;
        uint32_t size = 0;
        uint32_t code =
            serialization()->serialization_decode(fp_data + serialized_prefix_length, &buffer, &size);
        if (code != 0) return code;
        // The decoded bytes need not be followed by a zero: exactly `size` of them are copied.
        fp.text = korb_string_trim(korb_string_ndup_bytes(buffer, size));
        serialization()->serialization_free(buffer);
    } else {
        fp.text = korb_string_dup_trimmed(fp_data);
        if (!fp.text) return input_refused;
    }
    if (korb_string_to_uint32(fp.text) == 0) {
        uint32_t code = read_header(fp, out_name != nullptr, out_version != nullptr);
        if (code != 0) return code;
        fp.is_compare = 1;
    }
    *out_text = fp.text;
    *out_is_compare = fp.is_compare;
    if (out_name) *out_name = fp.algorithm_name;
    if (out_version) *out_version = fp.algorithm_version;
    fp.text = fp.algorithm_name = fp.algorithm_version = nullptr;
    return 0;
}

namespace {

// The ident record of an ident, or null.
ident_record* find_ident(query* q, const char* ident) {
    // Any failure of the table lookup counts as absent. The record returned still belongs to the
    // table and must not be freed by the caller.
    void* data = nullptr;
    return korb_hashtable_value_find(q->idents, ident, 0, &data, nullptr) == 0
               ? static_cast<ident_record*>(data)
               : nullptr;
}

// The texts of one fingerprint export: what it calls its arguments in its messages and
// which kind it takes.
struct fp_export {
    const char* fp_utf8_message;
    const char* ident_utf8_message;
    // Compared with the is_compare value that decoding finds: 0 for lookup, 1 for compare.
    uint8_t kind;
    const char* wrong_kind_message;
};

const fp_export lookup_fp = {"Parameter fp_data contains invalid UTF8.",
                             "Parameter ident contains invalid UTF8.", 0,
                             "fp_data data must be in Quarvel format"};
const fp_export compare_fp = {"fp_data parameter invalid UTF8", "identity parameter invalid UTF8", 1,
                              "fp_data data must be in TQVBZ format"};

// Decodes a fingerprint and stores it under a new ident; the work of both fingerprint
// exports under the query lock. Sets *message for the refusals that carry one.
uint32_t add_fingerprint(query* q, const fp_export& kind, const char* ident, const char* fp_data,
                         const char** message) {
    // Tested before decoding, so a duplicate costs no decoding and the fingerprint first stored
    // under the ident stays.
    if (find_ident(q, ident)) {
        *message = "ident parameter already exists";
        return input_refused;
    }
    decoded_fp fp;
    // Only the compare export asks for the algorithm name and version. The lookup export passes
    // null for both, so its records keep them empty.
    bool compare = kind.kind == 1;
    uint32_t code =
        fp_payload_decode(fp_data, &fp.text, &fp.is_compare, compare ? &fp.algorithm_name : nullptr,
                          compare ? &fp.algorithm_version : nullptr);
    if (code != 0) return code;
    // Decoding can succeed and the fingerprint still be of the other kind, for example a compare
    // payload given to the lookup export. fp's destructor then frees the texts.
    if (fp.is_compare != kind.kind) {
        *message = kind.wrong_kind_message;
        return input_refused;
    }
    ident_record* record = nullptr;
    code = ident_record_create(&record, kind.kind);
    if (code != 0) return code;
    // The texts move from fp to the record, and the nulls below leave one owner for each. From
    // here ident_record_release is what frees them.
    record->fp_text = fp.text;
    record->algorithm_name = fp.algorithm_name;
    record->algorithm_version = fp.algorithm_version;
    fp.text = fp.algorithm_name = fp.algorithm_version = nullptr;
    code = korb_hashtable_value_add(q->idents, ident, record, sizeof(ident_record), 0);
    // A refused add leaves the record with this function, so it is freed here together with its
    // texts. After a successful add it belongs to the table.
    if (code != 0) ident_record_release(record);
    return code;
}

// The whole frame of a fingerprint export.
uint32_t set_fingerprint(const call_frame& frame, query* q, const fp_export& kind, const char* ident,
                         const char* fp_data) {
    // Checks run from handle to arguments to encoding to busy, all before the lock, so a call with
    // several mistakes reports the first in that order.
    uint32_t code = frame.validate(q);
    if (code != 0) return frame.close(code);
    if (korb_string_is_empty(fp_data) || korb_string_is_empty(ident))
        return frame.refuse(invalid_argument, nullptr);
    if (!korb_string_is_valid_utf8(fp_data)) return frame.refuse(invalid_utf8, kind.fp_utf8_message);
    if (!korb_string_is_valid_utf8(ident)) return frame.refuse(invalid_utf8, kind.ident_utf8_message);
    if (frame.is_busy(q)) return frame.refuse_busy();
    // Stays null unless add_fingerprint refuses the input itself, so decoding and memory failures
    // are posted without a text.
    const char* message = nullptr;
    {
        query_lock_guard lock(q);
        code = add_fingerprint(q, kind, ident, fp_data, &message);
    }
    return frame.close(code, message);
}

// Appends a copy of a compare data item to a compare ident.
uint32_t add_compare_data(query* q, const char* ident, const char* item, const char** message) {
    ident_record* record = find_ident(q, ident);
    if (!record) {
        *message =
            "ident parameter dosen't exist. Must be added through kestro_tonvalematch_query_set_compare_fp";
        return input_refused;
    }
    // Items may go only to records of the compare kind, so a lookup record never gets a
    // compare_data vector.
    if (!record->is_compare) {
        *message = "ident parameter points to a lookup (Quarvel) fingerprint";
        return input_refused;
    }
    // Made when the first item arrives and kept for later ones, so repeated calls add to the same
    // list. It is given korb_string_free because its items are the copies made below.
    if (!record->compare_data && korb_vector_create(&record->compare_data, 0, nullptr, korb_string_free) != 0)
        return out_of_memory;
    char* copy = korb_string_dup(item);
    if (!copy) return out_of_memory;
    if (korb_vector_add(record->compare_data, copy) != 0) {
        // The vector did not take the copy, so it is still owned here.
        korb_string_free(copy);
        return out_of_memory;
    }
    return 0;
}

} // namespace

} // namespace tvam

extern "C" KESTRO_TONVALEMATCH_API uint32_t
kestro_tonvalematch_query_set_id_datasource(kestro_tonvalematch_query_handle handle, const char* id_source) {
    call_frame frame("kestro_tonvalematch_query_set_id_datasource",
                     "kestro_tonvalematch_query_set_id_datasource( %p, %s )", static_cast<void*>(handle),
                     id_source);
    if (!frame.module_initialized()) return not_initialized;
    query* q = as_query(handle);
    uint32_t code = frame.validate(q);
    if (code != 0) return frame.close(code);
    if (korb_string_is_empty(id_source)) return frame.refuse(invalid_argument, nullptr);
    if (!korb_string_is_valid_utf8(id_source))
        return frame.refuse(invalid_utf8, "Parameter id_source contains invalid UTF8.");
    if (frame.is_busy(q)) return frame.refuse_busy();
    {
        query_lock_guard lock(q);
        // The old text goes first, so setting the source again replaces it. If the copy fails,
        // id_source is left null and the call reports out_of_memory.
        korb_string_free(q->id_source);
        q->id_source = korb_string_dup(id_source);
        if (!q->id_source) code = out_of_memory;
    }
    return frame.close(code);
}

extern "C" KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_set_lookup_fp(
    kestro_tonvalematch_query_handle handle, const char* ident, const char* fp_data) {
    call_frame frame("kestro_tonvalematch_query_set_lookup_fp",
                     "kestro_tonvalematch_query_set_lookup_fp( %p, %s, %s )", static_cast<void*>(handle),
                     ident, fp_data);
    if (!frame.module_initialized()) return not_initialized;
    return set_fingerprint(frame, as_query(handle), lookup_fp, ident, fp_data);
}

extern "C" KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_set_compare_fp(
    kestro_tonvalematch_query_handle handle, const char* ident, const char* fp_data) {
    call_frame frame("kestro_tonvalematch_query_set_compare_fp",
                     "kestro_tonvalematch_query_set_compare_fp( %p, %s, %s )", static_cast<void*>(handle),
                     ident, fp_data);
    if (!frame.module_initialized()) return not_initialized;
    return set_fingerprint(frame, as_query(handle), compare_fp, ident, fp_data);
}

extern "C" KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_set_compare_data(
    kestro_tonvalematch_query_handle handle, const char* ident, const char* compare_data) {
    call_frame frame("kestro_tonvalematch_query_set_compare_data",
                     "kestro_tonvalematch_query_set_compare_data( %p, %s, %s )", static_cast<void*>(handle),
                     ident, compare_data);
    if (!frame.module_initialized()) return not_initialized;
    query* q = as_query(handle);
    uint32_t code = frame.validate(q);
    if (code != 0) return frame.close(code);
    if (korb_string_is_empty(ident) || korb_string_is_empty(compare_data))
        return frame.refuse(invalid_argument, "Parameters cannot be null or empty.");
    if (frame.is_busy(q)) return frame.refuse_busy("Tonvale Match query already in progress.");
    const char* message = nullptr;
    {
        query_lock_guard lock(q);
        // The compare fingerprint must be set under this ident beforehand. Each call adds one
        // item, so several items for an ident take several calls.
        code = add_compare_data(q, ident, compare_data, &message);
    }
    return frame.close(code, message);
}

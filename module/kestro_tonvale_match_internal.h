/*
 * kestro_tonvale_match_internal.h - internals of the match module shared by its units.
 *
 * The module state (manager handle, package, interface records, init counter), the
 * mapping of foreign codes into package 0xA2, the call frame every export runs, and the
 * query and ident records. The frame is the one implementation of the export rules:
 * API trace, initialized check, handle and busy checks, error information through the
 * manager, and the failure record.
 */
#ifndef KESTRO_TONVALE_MATCH_INTERNAL_H
#define KESTRO_TONVALE_MATCH_INTERNAL_H

#include <atomic>

#include "core/korb_atomic.h"
#include "core/korb_error.h"
#include "core/korb_log.h"
#include "core/korb_thread.h"
#include "kestro_manager_contract.h"
#include "kestro_tonvalematch.h"
#include "xml/korb_xml.h"

struct korb_hashtable;
struct korb_stringmap;
struct korb_vector;

namespace tvam {

// ---- Codes ---------------------------------------------------------------------------------

// The module's codes are the public ones; the shared code numbers sit where the code layout
// puts them, so the core library's predicates read them as for any other package.
constexpr uint32_t code(uint32_t number) {
    return KORB_FAILURE(KORB_PACKAGE_TVAM, number);
}
constexpr uint32_t invalid_argument = KESTRO_TVAM_INVALID_ARGUMENT;
constexpr uint32_t out_of_memory = KESTRO_TVAM_OUT_OF_MEMORY;
constexpr uint32_t not_found = KESTRO_TVAM_NOT_FOUND;
constexpr uint32_t busy = KESTRO_TVAM_BUSY;
constexpr uint32_t not_initialized = KESTRO_TVAM_NOT_INITIALIZED;
constexpr uint32_t init_failed = KESTRO_TVAM_INIT_FAILED;
constexpr uint32_t bad_manager_magic = KESTRO_TVAM_BAD_MANAGER_MAGIC;
constexpr uint32_t bad_manager_version = KESTRO_TVAM_BAD_MANAGER_VERSION;
static_assert(invalid_argument == code(KORB_NUMBER_INVALID_ARGUMENT));
static_assert(out_of_memory == code(KORB_NUMBER_OUT_OF_MEMORY));
static_assert(not_found == KORB_STATUS(KORB_PACKAGE_TVAM, KORB_NUMBER_NOT_FOUND));
static_assert(not_initialized == code(KORB_NUMBER_NOT_INITIALIZED));
static_assert(KESTRO_TVAM_TIMEOUT == code(KORB_NUMBER_TIMEOUT));
static_assert(KESTRO_TVAM_INVALID_UTF8 == code(KORB_NUMBER_INVALID_UTF8));
static_assert(KESTRO_TVAM_MAPPED(KORB_NUMBER_INVALID_ARGUMENT) == invalid_argument);
static_assert(KESTRO_TVAM_XML_MALFORMED == code(korb_code_number(KORB_XML_MALFORMED)));
static_assert(KESTRO_TVAM_XML_INVALID_CHARACTER == code(korb_code_number(KORB_XML_INVALID_CHARACTER)));
static_assert(KESTRO_TVAM_XML_UNEXPECTED_END == code(korb_code_number(KORB_XML_UNEXPECTED_END)));
static_assert(KESTRO_TVAM_XML_TOO_DEEP == code(korb_code_number(KORB_XML_TOO_DEEP)));
constexpr uint32_t record_code = KORB_PACKAGE_RECORD_CODE(KORB_PACKAGE_TVAM);
constexpr uint32_t lifecycle_record_code = KORB_PACKAGE_RECORD_CODE(KORB_PACKAGE_LIFECYCLE);

// Type tag of query handles; also the query record's magic ("0T0T" in memory).
constexpr uint32_t query_magic = 0x54305430u;

constexpr const char* version_text = KESTRO_MANAGER_VERSION;
constexpr const char* build_date_text = "2016-08-22 10:36-0700";
constexpr const char* busy_message = "Tonvale-Match query already in progress for this handle.";

// Maps any code into package 0xA2: success and own codes unchanged, the shared numbers
// 2, 3 and 0x84 by number, the manager packages 0x04/0x14, 0x07, 0x0E and 0x10 by
// package, everything else keeps its number. The input's failure bit plays no part.
uint32_t map_error(uint32_t code);

// ---- Module state --------------------------------------------------------------------------

// The interface records, by slot, in the order they are acquired.
enum interface_index : uint32_t {
    errorinfo_slot,
    handlemanager_slot,
    userinfo_slot,
    lookup_slot,
    content_slot,
    kdo_slot,
    serialization_slot,
    interface_count
};

struct module_state {
    const kestro_manager_handle_record* manager;
    void* package;
    void* interfaces[interface_count];
    korb_init_counter counter;
};

// Written only under the init counter's lock; read freely by the exports.
extern module_state state;

inline kestro_errorinfo_interface* errorinfo() {
    return static_cast<kestro_errorinfo_interface*>(state.interfaces[errorinfo_slot]);
}
inline kestro_handlemanager_interface* handlemanager() {
    return static_cast<kestro_handlemanager_interface*>(state.interfaces[handlemanager_slot]);
}
inline kestro_userinfo_interface* userinfo() {
    return static_cast<kestro_userinfo_interface*>(state.interfaces[userinfo_slot]);
}
inline kestro_lookup_interface* lookup() {
    return static_cast<kestro_lookup_interface*>(state.interfaces[lookup_slot]);
}
inline kestro_kdo_interface* kdo() {
    return static_cast<kestro_kdo_interface*>(state.interfaces[kdo_slot]);
}
inline kestro_serialization_interface* serialization() {
    return static_cast<kestro_serialization_interface*>(state.interfaces[serialization_slot]);
}

// Non-zero while the module is initialized (the count, read without the lock).
uint32_t init_count();

// ---- Query and ident records ---------------------------------------------------------------

struct query {
    uint32_t magic;
    korb_thread_lock* lock;
    uint8_t callbacks_muted;
    void* user;
    kestro_tonvalematch_status_fn status_callback;
    void* callback_data;
    uint8_t in_callback; // read by other threads: accessed atomically
    uint32_t percent_done;
    uint32_t total_first;
    uint32_t total_second;
    char* id_source;
    korb_stringmap* options;
    korb_vector* lookups;
    korb_hashtable* idents;
};

struct ident_record {
    char* fp_text;
    korb_vector* compare_data;
    uint8_t is_compare;
    char* algorithm_name;
    char* algorithm_version;
    uint32_t lookup_index;
    uint32_t extra_lookup_count;
    uint32_t* extra_lookup_indices;
};

// A new ident record of the kind (1 compare, 0 lookup), every other field zero;
// 0x90A20002 when memory runs out.
uint32_t ident_record_create(ident_record** out_record, uint8_t kind);
// Frees an ident record and everything it owns; null does nothing.
void ident_record_release(ident_record* record);
// Releases everything a query holds and the record; the handle manager's release
// callback for queries. Null returns 0.
uint32_t query_free(query* q);

// Turns a caller's fingerprint text into the text to store and its kind: unwraps the
// serialized form after "TQVB", trims, and reads the leading number (non-zero: a lookup
// fingerprint) or else the XML header of a compare fingerprint, whose algorithm name and
// version are returned when asked for (null out pointers: not wanted). On success the
// caller owns the texts; on failure nothing is output or left allocated.
uint32_t fp_payload_decode(const char* fp_data, char** out_text, uint8_t* out_is_compare, char** out_name,
                           char** out_version);

inline std::atomic_ref<uint8_t> in_callback(query* q) {
    return std::atomic_ref<uint8_t>(q->in_callback);
}

// Holds a query's lock for one scope (when the query has one).
class query_lock_guard {
  public:
    explicit query_lock_guard(query* q) : lock_(q->lock) {
        if (lock_) korb_thread_lock_acquire(lock_);
    }
    ~query_lock_guard() {
        if (lock_) korb_thread_lock_release(lock_);
    }
    query_lock_guard(const query_lock_guard&) = delete;
    query_lock_guard& operator=(const query_lock_guard&) = delete;

  private:
    korb_thread_lock* lock_;
};

// ---- Call frame ----------------------------------------------------------------------------

class call_frame {
  public:
    // Writes the API trace: line 0, source "[api_trace]", level 8, the export's format
    // and its arguments, when package 0xA2's mask has the trace bit.
    template <class... Args>
    call_frame(const char* name, const char* trace_format, Args... args) : name_(name) {
        korb_log_write(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_TRACE, 0, "[api_trace]", record_code, trace_format,
                       args...);
    }
    call_frame(const call_frame&) = delete;
    call_frame& operator=(const call_frame&) = delete;

    const char* name() const { return name_; }

    // The initialized check. When the module is not initialized it writes the error
    // record, posts the error information through the manager's ordinal service and
    // returns false; the export then returns not_initialized.
    bool module_initialized() const;

    // An early argument check: the failure record only; returns the code.
    uint32_t early_failure(uint32_t code) const { return korb_log_failure(0, name_, code); }

    // Null and handle checks of a query: 0, or the code for the closing.
    uint32_t validate(query* q) const;

    // A check with a message: posts (code, code, name, message) through the error
    // information interface, writes the failure record, returns the code.
    uint32_t refuse(uint32_t code, const char* message) const;

    // The busy check: refuses with 0x90A20006 while the query's status callback runs.
    bool is_busy(query* q) const { return in_callback(q).load() != 0; }
    uint32_t refuse_busy(const char* message = busy_message) const { return refuse(busy, message); }

    // The ordinary closing: posts (map_error(code), code, name, message), writes the
    // failure record for the mapped code and returns it.
    uint32_t close(uint32_t code, const char* message = nullptr) const;

    // The closing of create and release: posts the mapped code but records and
    // returns the code itself.
    uint32_t close_unmapped(uint32_t code) const;

  private:
    void post(uint32_t error, uint32_t source_error, const char* message) const;

    const char* name_;
};

inline query* as_query(kestro_tonvalematch_query_handle handle) {
    return reinterpret_cast<query*>(handle);
}

// The common shape of a query export after its own early checks: null and handle
// checks, the busy check, then `work()` under the query lock, then the ordinary closing.
template <class Work> uint32_t run_locked(const call_frame& frame, query* q, Work work) {
    uint32_t code = frame.validate(q);
    if (code != 0) return frame.close(code);
    if (frame.is_busy(q)) return frame.refuse_busy();
    {
        query_lock_guard lock(q);
        code = work();
    }
    return frame.close(code);
}

} // namespace tvam

#endif /* KESTRO_TONVALE_MATCH_INTERNAL_H */

/*
 * kestro_manager_runtime.cpp - runtime counter, log writer, error information and the
 * exported data words.
 *
 * The runtime is a counter: every initialize adds one, every shutdown takes one off, and
 * a shutdown at 0 is refused. The log writer formats a record with the printf conventions
 * and hands it to the sink a test has set, or writes one line to stderr. Error information
 * is kept per thread as copies of what was posted. The test reset that disarms every
 * unit's controls lives here too.
 */
#include "kestro_manager_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// ---- Exported data words ---------------------------------------------------------------------

extern "C" {
// Zero-filled at load. runtime_reset_controls clears it through sizeof, so it has to stay an
// array: as a pointer only the pointer's own bytes would be cleared.
KESTRO_MANAGER_API uint32_t korb_log_package_masks[256] = {};
// Starts at the built-in writer. A pointer stored here from outside stays in force until
// runtime_reset_controls puts this function back.
KESTRO_MANAGER_API korb_log_fn korb_log_writer = kestro_manager_log_write;
KESTRO_MANAGER_API uint32_t korb_thread_tls_slot = 0;
}

// ---- Runtime counter -------------------------------------------------------------------------

namespace {

struct runtime_state {
    std::mutex mutex;
    uint32_t count = 0;
    uint32_t fail_countdown = 0; // the call that brings it to 0 fails
};

runtime_state& runtime() {
    // A function-local static is built on first use and that construction is thread-safe, so an
    // early caller cannot meet a mutex that does not exist yet.
    static runtime_state state;
    return state;
}

} // namespace

extern "C" KESTRO_MANAGER_API uint32_t korb_runtime_initialize(void) {
    runtime_state& r = runtime();
    std::lock_guard<std::mutex> guard(r.mutex);
    // A countdown of 0 means disarmed, and the left test keeps it from wrapping below 0. With 2
    // armed, the first call brings it to 1 and succeeds, the second brings it to 0 and fails
    // before the count is touched, and the third succeeds again: one failure per arming.
    if (r.fail_countdown != 0 && --r.fail_countdown == 0) return KESTRO_MANAGER_E_RUNTIME_INJECTED;
    ++r.count;
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t korb_runtime_shutdown(void) {
    runtime_state& r = runtime();
    std::lock_guard<std::mutex> guard(r.mutex);
    // The test must come before the decrement because count is unsigned: taking one off 0 would
    // give 4294967295.
    if (r.count == 0) return KESTRO_MANAGER_E_RUNTIME_NOT_UP;
    --r.count;
    return 0;
}

extern "C" KESTRO_MANAGER_API void kestro_manager_test_fail_runtime_initialize(uint32_t k) {
    runtime_state& r = runtime();
    std::lock_guard<std::mutex> guard(r.mutex);
    // k counts initialize calls from now on: 1 fails the very next one, 0 disarms. A countdown
    // still running is replaced, not added to.
    r.fail_countdown = k;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_runtime_count(void) {
    runtime_state& r = runtime();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.count;
}

// ---- Log writer ------------------------------------------------------------------------------

namespace {

struct log_state {
    std::mutex mutex; // held while the sink runs, so that clearing it waits for a running call
    kestro_manager_log_sink_fn sink = nullptr;
    void* sink_data = nullptr;
};

log_state& log_sink() {
    static log_state state;
    return state;
}

} // namespace

extern "C" KESTRO_MANAGER_API void kestro_manager_log_write(uint32_t line, const char* source, uint32_t level,
                                                            uint32_t code, const char* format, ...) {
    std::string text;
    if (format) {
        va_list args;
        va_start(args, format);
        // vsnprintf uses up the argument list it is given, so the second pass needs its own copy,
        // taken before the first pass runs.
        va_list again;
        va_copy(again, args);
        // The measuring pass stores nothing and returns the length without the terminating zero. A
        // negative result (formatting failed) or 0 leaves text empty, and the record is still
        // written.
        int length = std::vsnprintf(nullptr, 0, format, args);
        if (length > 0) {
            text.resize(static_cast<size_t>(length));
            // The limit includes the terminating zero, which lands on the string's own terminator:
            // a length of 2 gives a limit of 3.
            std::vsnprintf(text.data(), text.size() + 1, format, again);
        }
        va_end(again);
        va_end(args);
    }
    // Formatting is done before the lock is taken, so the lock covers only delivery. The mutex is
    // not recursive, so a sink must not log through this function or change the sink from inside
    // its call.
    log_state& l = log_sink();
    std::lock_guard<std::mutex> guard(l.mutex);
    if (l.sink) {
        // text lives on this stack frame, so the sink must copy what it wants to keep. A null
        // format arrives as null, which keeps it apart from an empty text.
        l.sink(l.sink_data, line, source, level, code, format ? text.c_str() : nullptr);
        return;
    }
    std::fprintf(stderr, "kestro log: level %u code 0x%08X %s:%u: %s\n", level, code, source ? source : "-",
                 line, format ? text.c_str() : "(no format)");
}

extern "C" KESTRO_MANAGER_API void kestro_manager_test_log_sink_set(kestro_manager_log_sink_fn sink,
                                                                    void* data) {
    log_state& l = log_sink();
    std::lock_guard<std::mutex> guard(l.mutex);
    l.sink = sink;
    l.sink_data = sink ? data : nullptr;
}

// ---- Error information -------------------------------------------------------------------------

namespace {

// has_api and has_message tell a posted null from a posted empty text, which the strings alone
// could not.
struct errorinfo_state {
    bool set = false;
    uint32_t error = 0;
    uint32_t source_error = 0;
    bool has_api = false;
    bool has_message = false;
    bool via_interface = false;
    std::string api;
    std::string message;
};

thread_local errorinfo_state thread_errorinfo;

void errorinfo_store(uint32_t error, uint32_t source_error, const char* api, const char* message,
                     bool via_interface) {
    // Every field is overwritten, so nothing of an earlier record shows through, even when the new
    // texts are null.
    errorinfo_state& e = thread_errorinfo;
    e.set = true;
    e.error = error;
    e.source_error = source_error;
    e.has_api = api != nullptr;
    e.api = api ? api : "";
    e.has_message = message != nullptr;
    e.message = message ? message : "";
    e.via_interface = via_interface;
}

} // namespace

extern "C" KESTRO_MANAGER_API void korb_errorinfo_set(uint32_t error, uint32_t source_error, const char* api,
                                                      const char* message) {
    errorinfo_store(error, source_error, api, message, false);
}

// The error-information interface's word 1.
void kestro_manager::errorinfo_set_via_interface(uint32_t error, uint32_t source_error, const char* api,
                                                 const char* message) {
    errorinfo_store(error, source_error, api, message, true);
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_errorinfo_get(uint32_t* out_error,
                                                                    uint32_t* out_source_error,
                                                                    const char** out_api,
                                                                    const char** out_message) {
    // With nothing posted the outputs stay untouched. The texts handed out point into this
    // thread's record, so they hold only until the next post or clear on the same thread. Reading
    // does not clear the record.
    const errorinfo_state& e = thread_errorinfo;
    if (!e.set) return 0;
    if (out_error) *out_error = e.error;
    if (out_source_error) *out_source_error = e.source_error;
    if (out_api) *out_api = e.has_api ? e.api.c_str() : nullptr;
    if (out_message) *out_message = e.has_message ? e.message.c_str() : nullptr;
    return 1;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_errorinfo_get(uint32_t* out_error,
                                                                         uint32_t* out_source_error,
                                                                         const char** out_api,
                                                                         const char** out_message,
                                                                         uint32_t* out_via_interface) {
    if (!kestro_manager_errorinfo_get(out_error, out_source_error, out_api, out_message)) return 0;
    if (out_via_interface) *out_via_interface = thread_errorinfo.via_interface ? 1u : 0u;
    return 1;
}

extern "C" KESTRO_MANAGER_API void kestro_manager_test_errorinfo_clear(void) {
    thread_errorinfo = errorinfo_state{};
}

// ---- Reset -------------------------------------------------------------------------------------

void kestro_manager::runtime_reset_controls() {
    // Only the countdown is disarmed. The runtime count stays as it is, so initializes made before
    // a reset still need their shutdowns.
    kestro_manager_test_fail_runtime_initialize(0);
    kestro_manager_test_log_sink_set(nullptr, nullptr);
    korb_log_writer = kestro_manager_log_write;
    std::memset(korb_log_package_masks, 0, sizeof korb_log_package_masks);
}

extern "C" KESTRO_MANAGER_API void kestro_manager_test_reset(void) {
    kestro_manager::memory_reset_controls();
    kestro_manager::runtime_reset_controls();
    kestro_manager::registry_reset_controls();
    kestro_manager::lookup_reset_controls();
}

/*
 * kestro_test.h - what every test program shares: the reference manager's heap seen
 * from a test, the allocation-failure sweep, log capture and error information.
 *
 * The shared test main (test_main.cpp) fails any test that ends with live blocks on the
 * manager's heap and resets the manager's test controls after each test; tests use the
 * helpers below to look at the manager's state and to run a scenario once per
 * allocation point.
 */
#ifndef KESTRO_TEST_H
#define KESTRO_TEST_H

#include "kestro_manager.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestro_test {

// The manager allocator's live block count.
uint32_t live_blocks();

// Switches the manager's allocator to mode (KESTRO_MANAGER_HEAP_FAST or _DEBUG) for one
// scope; the shared test main runs every test in debugging mode.
class heap_mode {
  public:
    explicit heap_mode(uint32_t mode) : saved_(kestro_manager_heap_mode_set(mode)) {}
    ~heap_mode() { kestro_manager_heap_mode_set(saved_); }
    heap_mode(const heap_mode&) = delete;
    heap_mode& operator=(const heap_mode&) = delete;

  private:
    uint32_t saved_;
};

// Runs scenario(n) with the n-th allocation from the start of the run failing (and, when
// fail_all_after is true, every later one too) for n = 1, 2, ... until a run meets no
// injected failure. After every run it checks the heap is back where it was before the
// run. The scenario makes its own assertions (a clean code, unchanged state). Returns the
// number of runs. Stops at the first run that fails an assertion, and gives up with a
// test failure after 100000 runs.
uint32_t alloc_failure_sweep(const std::function<void(uint32_t n)>& scenario, bool fail_all_after = false);

struct log_record {
    uint32_t line;
    std::string source;
    bool has_source;
    uint32_t level;
    uint32_t code;
    std::string text; // the formatted record; empty when it had no format
    bool has_format;
};

// Routes the manager's log writer into records(); restores the masks and the writer on exit.
// Records arrive from any thread; read records() once the writers are done.
class log_capture {
  public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Sets korb_log_package_masks[package] to level_bits.
    void enable(uint32_t package, uint32_t level_bits);
    const std::vector<log_record>& records() const;
    void clear();

    // Records whose text (or, with no format, nothing) equals text; a helper for tests.
    std::vector<log_record> with_text(const std::string& text) const;

  private:
    static void sink(void* data, uint32_t line, const char* source, uint32_t level, uint32_t code,
                     const char* text);
    uint32_t saved_masks_[256];
    korb_log_fn saved_writer_;
    mutable std::mutex mutex_;
    std::vector<log_record> records_;
};

struct errorinfo {
    bool set;
    uint32_t error, source_error;
    std::string api, message;
    bool has_api, has_message; // false when the text was posted as null
    bool via_interface;        // posted through the error-information interface record
};

// The calling thread's last korb_errorinfo_set (or interface post), as the manager saw it.
errorinfo last_errorinfo();
void clear_errorinfo();

// The reference manager's handle record, to pass to a module's initialize.
inline const void* manager_handle() {
    return kestro_manager_get_handle();
}

// A user of the reference manager, released when the object goes.
class user {
  public:
    explicit user(const char* name = "test user");
    ~user();
    user(const user&) = delete;
    user& operator=(const user&) = delete;
    void* get() const { return user_; }
    uint32_t refcount() const { return kestro_manager_test_user_refcount(user_); }

  private:
    void* user_ = nullptr;
};

// "TQVB" followed by the manager's serialized form of text.
std::string serialized_payload(const std::string& text);

// The manager's lookup journal: every lookup created since the last reset of the test
// controls (the shared main resets after each test), in creation order.
struct journaled_request {
    std::string type, ident, tag;
};
struct journaled_data {
    std::string ident, key, value;
    uint32_t ordinal;
};
struct journaled_lookup {
    std::vector<journaled_request> requests;
    std::vector<journaled_data> data;
    bool executed, released;
};
std::vector<journaled_lookup> lookup_journal();

// Reading data objects through the manager: the context name, the value at key and ordinal
// (has_value false when absent), and the child count under key (UINT32_MAX when the request
// fails).
std::string kdo_context(void* kdo);
struct kdo_text {
    bool has_value;
    std::string text;
};
kdo_text kdo_value(void* kdo, const char* key, uint32_t ordinal = 1);
uint32_t kdo_child_count(void* kdo, const char* key = "kestro_ctx_matchinfo!");

} // namespace kestro_test

#endif // KESTRO_TEST_H

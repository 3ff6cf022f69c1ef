/*
 * kestro_test.cpp - the shared test helpers over the reference manager's test controls:
 * heap counts, the allocation-failure sweep, log capture, error information, users and
 * serialized payloads.
 */
#include "kestro_test.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kestro_test {

// Narrows the manager's 64-bit count to 32 bits. The sweep below compares two readings of it, and
// the shared main compares it with zero after each test.
uint32_t live_blocks() {
    kestro_manager_heap_stats stats{};
    kestro_manager_test_heap_stats(&stats);
    return static_cast<uint32_t>(stats.live_blocks);
}

// ---- Allocation-failure sweep --------------------------------------------------------------

namespace {
constexpr uint32_t sweep_run_limit = 100000; // a scenario that still meets failures here never settles
}

// Each run arms one failure and the loop ends at the first run that meets none. A scenario with
// three allocations fails in runs 1, 2 and 3, passes untouched in run 4, and the sweep returns 4.
uint32_t alloc_failure_sweep(const std::function<void(uint32_t n)>& scenario, bool fail_all_after) {
    // A failure recorded before the sweep would otherwise look like one of its own and end it
    // after run 1.
    const bool failed_before = ::testing::Test::HasFailure();
    for (uint32_t n = 1; n <= sweep_run_limit; ++n) {
        SCOPED_TRACE("allocation failure " + std::to_string(n) + (fail_all_after ? " and after" : ""));
        // Taken anew for each run, so a block leaked in one run is not reported again in the next.
        uint32_t before = live_blocks();
        kestro_manager_test_fail_allocation(n, fail_all_after ? 1 : 0);
        scenario(n);
        uint32_t injected = kestro_manager_test_injected_failures();
        // Disarmed before anything else runs: in the last run the armed failure was never reached,
        // and it would hit the next allocation after the scenario instead.
        kestro_manager_test_fail_allocation(0, 0);
        EXPECT_EQ(live_blocks(), before) << "the heap did not come back after run " << n;
        // Checked after the heap comparison, so a leak also stops the sweep at the run that caused
        // it.
        if (!failed_before && ::testing::Test::HasFailure()) return n;
        if (injected == 0) return n;
    }
    // Reached only when every run up to the limit still had a failure injected.
    ADD_FAILURE() << "allocation-failure sweep still meets injected failures after " << sweep_run_limit
                  << " runs";
    return sweep_run_limit;
}

// ---- Log capture -----------------------------------------------------------------------------

log_capture::log_capture() : saved_writer_(korb_log_writer) {
    // Copies the whole table of 256 masks, so the destructor can undo any number of enable()
    // calls.
    std::memcpy(saved_masks_, korb_log_package_masks, sizeof saved_masks_);
    korb_log_writer = kestro_manager_log_write;
    kestro_manager_test_log_sink_set(&log_capture::sink, this);
}

// The sink goes first, because it holds a pointer to this object.
log_capture::~log_capture() {
    kestro_manager_test_log_sink_set(nullptr, nullptr);
    std::memcpy(korb_log_package_masks, saved_masks_, sizeof saved_masks_);
    korb_log_writer = saved_writer_;
}

void log_capture::enable(uint32_t package, uint32_t level_bits) {
    // The mask keeps the index inside the 256 entries: package 0x1A2 would set entry 0xA2. The
    // assignment replaces the earlier bits and does not add to them.
    korb_log_package_masks[package & 0xFFu] = level_bits;
}

// Returns the vector itself without the mutex; a record pushed meanwhile could move the elements
// under the reader.
const std::vector<log_record>& log_capture::records() const {
    return records_;
}

void log_capture::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
}

// Returns copies, which stay valid after clear(). A record without a format is left out even when
// text is empty, although its stored text is empty too.
std::vector<log_record> log_capture::with_text(const std::string& text) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<log_record> found;
    for (const log_record& record : records_)
        if (record.has_format && record.text == text) found.push_back(record);
    return found;
}

// Runs on the thread that logs. The strings are copied before the mutex is taken, and a null
// source or text becomes "" with its has_ flag false, so tests can tell null from empty.
void log_capture::sink(void* data, uint32_t line, const char* source, uint32_t level, uint32_t code,
                       const char* text) {
    auto* self = static_cast<log_capture*>(data);
    log_record record{line, source ? source : "", source != nullptr, level,
                      code, text ? text : "",     text != nullptr};
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->records_.push_back(std::move(record));
}

// ---- Error information -----------------------------------------------------------------------

errorinfo last_errorinfo() {
    errorinfo info{false, 0, 0, "", "", false, false, false};
    const char* api = nullptr;
    const char* message = nullptr;
    uint32_t via = 0;
    // A zero result means nothing was posted, and info goes back with set false.
    if (!kestro_manager_test_errorinfo_get(&info.error, &info.source_error, &api, &message, &via))
        return info;
    info.set = true;
    info.has_api = api != nullptr;
    info.api = api ? api : "";
    info.has_message = message != nullptr;
    info.message = message ? message : "";
    info.via_interface = via != 0;
    return info;
}

void clear_errorinfo() {
    kestro_manager_test_errorinfo_clear();
}

// ---- Users and payloads ------------------------------------------------------------------------

user::user(const char* name) {
    // user_ starts as null, so a failed create that writes no handle leaves the destructor nothing
    // to release.
    uint32_t code = kestro_manager_user_create(name, &user_);
    EXPECT_EQ(code, 0u) << "kestro_manager_user_create";
}

user::~user() {
    if (user_) kestro_manager_user_release(user_);
}

std::string serialized_payload(const std::string& text) {
    char* encoded = nullptr;
    uint32_t code =
        kestro_manager_serialization_encode(text.data(), static_cast<uint32_t>(text.size()), &encoded);
    EXPECT_EQ(code, 0u) << "kestro_manager_serialization_encode";
    // The encoded text is copied into the payload before the manager's buffer is freed. If the
    // encoder gave no text, the payload is just the prefix.
    std::string payload = "TQVB" + std::string(encoded ? encoded : "");
    kestro_manager_serialization_text_free(encoded);
    return payload;
}

// ---- Lookup journal and data objects ----------------------------------------------------------

std::vector<journaled_lookup> lookup_journal() {
    std::vector<journaled_lookup> journal;
    uint32_t count = kestro_manager_test_lookup_journal_count();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t requests = 0, data = 0, executed = 0, released = 0;
        // An entry that cannot be read ends the list; the lookups gathered so far are still
        // returned.
        if (kestro_manager_test_lookup_journal_entry(i, &requests, &data, &executed, &released) != 0) break;
        journaled_lookup lookup{{}, {}, executed != 0, released != 0};
        for (uint32_t r = 0; r < requests; ++r) {
            const char* type = nullptr;
            const char* ident = nullptr;
            const char* tag = nullptr;
            kestro_manager_test_lookup_journal_request(i, r, &type, &ident, &tag);
            lookup.requests.push_back({type ? type : "", ident ? ident : "", tag ? tag : ""});
        }
        for (uint32_t d = 0; d < data; ++d) {
            const char* ident = nullptr;
            const char* key = nullptr;
            const char* value = nullptr;
            uint32_t ordinal = 0;
            kestro_manager_test_lookup_journal_data(i, d, &ident, &key, &value, &ordinal);
            lookup.data.push_back({ident ? ident : "", key ? key : "", value ? value : "", ordinal});
        }
        journal.push_back(std::move(lookup));
    }
    return journal;
}

// A failed call and a null context both give "", so a caller cannot tell them apart.
std::string kdo_context(void* kdo) {
    const char* context = nullptr;
    if (kestro_manager_kdo_context_get(kdo, &context) != 0 || !context) return "";
    return context;
}

kdo_text kdo_value(void* kdo, const char* key, uint32_t ordinal) {
    const char* text = nullptr;
    // An empty text that is present still returns has_value true; only a failed call or a null
    // text counts as absent.
    if (kestro_manager_kdo_value_get(kdo, key, ordinal, &text) != 0 || !text) return {false, ""};
    return {true, text};
}

uint32_t kdo_child_count(void* kdo, const char* key) {
    uint32_t count = 0;
    return kestro_manager_kdo_child_count(kdo, key, &count) == 0 ? count : UINT32_MAX;
}

} // namespace kestro_test

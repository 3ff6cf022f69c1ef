// One whole query through the module's fourteen exports per input, against the reference
// manager. The input is a script of commands, each ended by a zero byte; a command is one
// letter followed by its arguments, two arguments parted by the byte 0xFF:
//   S source           set the id data source
//   L ident FF fp      set a lookup fingerprint      l ident FF text   the same, text "TQVB"-wrapped
//   C ident FF fp      set a compare fingerprint     c ident FF text   the same, text "TQVB"-wrapped
//   D ident FF item    add a compare data item
//   O key FF value     set an option, then read it back
//   R                  run the query                 G ident           read the ident's response
//   A n                abort at the n-th status of the next run (n is the byte's value)
//   F n                fail the n-th allocation of the next command
//   B                  from now on, every status callback checks that the query refuses as busy
// After the script the query is run once more and every ident's response is read in full and
// released; then the query is released and the module shut down. Afterwards the manager's
// heap (in its debugging mode) must be back where it was and no handle, lookup or data object
// may be left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kestro_manager.h"
#include "kestro_tonvalematch.h"

namespace {

using fuzz_support::check;
using fuzz_support::live_blocks;

// Commands read from one input; more would only make each input slower.
constexpr size_t max_commands = 64;
constexpr char argument_separator = '\xFF';
constexpr uint32_t busy = KESTRO_TVAM_BUSY;

constexpr const char* child_key = KESTRO_CTX_MATCHINFO_CHILDREN;
constexpr const char* match_values[] = {KESTRO_VAL_IDENT, KESTRO_VAL_ORDINAL, KESTRO_VAL_CANDIDATE,
                                        KESTRO_VAL_ID_SOURCE, KESTRO_VAL_QUERYDATA};

// Every status the module may send, from its header's list.
#define FUZZ_STATUS(name, text) name,
constexpr uint32_t statuses[] = {KESTRO_TVAM_STATUS_LIST(FUZZ_STATUS)};
#undef FUZZ_STATUS

bool is_status(uint32_t status) {
    for (uint32_t s : statuses)
        if (s == status) return true;
    return false;
}

struct run_state {
    kestro_tonvalematch_query_handle query = nullptr;
    uint32_t abort_at = 0; // the status of the next run at which to abort; 0: none
    uint32_t statuses = 0;
    bool check_busy = false;
};

void status_callback(void* data, uint32_t status, uint32_t percent, uint32_t, uint32_t, uint8_t* abort) {
    auto* run = static_cast<run_state*>(data);
    check(is_status(status));
    check(percent <= 100);
    check(abort != nullptr);
    if (run->check_busy) check(kestro_tonvalematch_query_set_id_datasource(run->query, "inside") == busy);
    if (++run->statuses == run->abort_at) *abort = 1;
}

void discard_record(void*, uint32_t, const char*, uint32_t, uint32_t, const char*) {}

std::string wrapped(const std::string& text) {
    char* encoded = nullptr;
    check(kestro_manager_serialization_encode(text.data(), static_cast<uint32_t>(text.size()), &encoded) ==
          0);
    std::string payload = std::string("TQVB") + encoded;
    kestro_manager_serialization_text_free(encoded);
    return payload;
}

// Reads everything a response offers: context, range values, every child and its values.
void read_response(void* response) {
    const char* context = nullptr;
    check(kestro_manager_kdo_context_get(response, &context) == 0);
    check(std::string(context) == "kestro_ctx_matchinfo");
    const char* text = nullptr;
    check(kestro_manager_kdo_value_get(response, "kestro_val_rangestart", 1, &text) == 0);
    check(std::string(text) == "1");
    const char* end = nullptr;
    const char* count_text = nullptr;
    check(kestro_manager_kdo_value_get(response, "kestro_val_rangeend", 1, &end) == 0);
    check(kestro_manager_kdo_value_get(response, "kestro_val_rangecount", 1, &count_text) == 0);
    check(std::string(end) == count_text);
    uint32_t children = 0;
    check(kestro_manager_kdo_child_count(response, child_key, &children) == 0);
    for (uint32_t k = 1; k <= children; ++k) {
        void* child = nullptr;
        check(kestro_manager_kdo_child_get(response, child_key, k, &child) == 0);
        check(child != nullptr);
        for (const char* key : match_values) {
            const char* value = nullptr;
            (void)kestro_manager_kdo_value_get(child, key, 1, &value);
        }
    }
    void* beyond = nullptr;
    check(kestro_manager_kdo_child_get(response, child_key, children + 1, &beyond) != 0);
    check(beyond == nullptr);
}

void get_response(const run_state& run, const std::string& ident) {
    void* response = nullptr;
    uint32_t code = kestro_tonvalematch_query_get_response(run.query, ident.c_str(), &response);
    check((code == 0) == (response != nullptr));
    if (!response) return;
    read_response(response);
    check(kestro_manager_kdo_release(response) == 0);
}

struct command {
    char op;
    std::string first, second;
};

std::vector<command> parse(const uint8_t* data, size_t size) {
    std::vector<command> script;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < input.size() && script.size() < max_commands) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos) end = input.size();
        std::string body = input.substr(start, end - start);
        start = end + 1;
        if (body.empty()) continue;
        command c{body[0], body.substr(1), ""};
        size_t separator = c.first.find(argument_separator);
        if (separator != std::string::npos) {
            c.second = c.first.substr(separator + 1);
            c.first.resize(separator);
        }
        script.push_back(std::move(c));
    }
    return script;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The allocator's debugging mode aborts on a bad or double free and fills fresh and freed bytes.
    static const uint32_t fast_mode = kestro_manager_heap_mode_set(KESTRO_MANAGER_HEAP_DEBUG);
    (void)fast_mode;
    std::vector<command> script = parse(data, size);
    uint64_t before = live_blocks();
    // Every record of the module is formatted (API traces carry the fuzzed texts) and dropped.
    kestro_manager_test_log_sink_set(discard_record, nullptr);
    for (uint32_t package : {0x31u, 0x81u, 0xA2u})
        korb_log_package_masks[package] = 0xFu;

    void* user = nullptr;
    check(kestro_manager_user_create("fuzz user", &user) == 0);
    check(kestro_tonvalematch_initialize(kestro_manager_get_handle()) == 0);
    check(kestro_tonvalematch_get_version() != nullptr && kestro_tonvalematch_get_build_date() != nullptr);
    run_state run;
    check(kestro_tonvalematch_query_create(user, status_callback, &run, &run.query) == 0);

    std::vector<std::string> idents; // every ident named, set or not
    for (const command& c : script) {
        uint32_t fail_at = 0;
        if (c.op == 'F') {
            fail_at = c.first.empty() ? 1 : static_cast<uint8_t>(c.first[0]);
            kestro_manager_test_fail_allocation(fail_at, 0);
            continue;
        }
        run.statuses = 0;
        switch (c.op) {
        case 'S':
            kestro_tonvalematch_query_set_id_datasource(run.query, c.first.c_str());
            break;
        case 'L':
        case 'l':
            kestro_tonvalematch_query_set_lookup_fp(run.query, c.first.c_str(),
                                                    (c.op == 'l' ? wrapped(c.second) : c.second).c_str());
            idents.push_back(c.first);
            break;
        case 'C':
        case 'c':
            kestro_tonvalematch_query_set_compare_fp(run.query, c.first.c_str(),
                                                     (c.op == 'c' ? wrapped(c.second) : c.second).c_str());
            idents.push_back(c.first);
            break;
        case 'D':
            kestro_tonvalematch_query_set_compare_data(run.query, c.first.c_str(), c.second.c_str());
            break;
        case 'O': {
            uint32_t code =
                kestro_tonvalematch_query_option_set(run.query, c.first.c_str(), c.second.c_str());
            const char* value = nullptr;
            uint32_t read = kestro_tonvalematch_query_option_get(run.query, c.first.c_str(), &value);
            if (code == 0) check(read == 0 && value && c.second == value);
            break;
        }
        case 'R':
            kestro_tonvalematch_query_find_matches(run.query);
            run.abort_at = 0;
            break;
        case 'G':
            get_response(run, c.first);
            break;
        case 'A':
            run.abort_at = c.first.empty() ? 1 : static_cast<uint8_t>(c.first[0]);
            break;
        case 'B':
            run.check_busy = true;
            break;
        default:
            break;
        }
        kestro_manager_test_fail_allocation(0, 0);
    }

    kestro_manager_test_fail_allocation(0, 0);
    kestro_tonvalematch_query_find_matches(run.query);
    for (const std::string& ident : idents)
        get_response(run, ident);
    check(kestro_tonvalematch_query_release(run.query) == 0);
    check(kestro_tonvalematch_shutdown() == 0);
    kestro_manager_user_release(user);
    kestro_manager_test_reset(); // also empties the lookup journal

    check(kestro_manager_test_live_handles() == 0);
    check(kestro_manager_test_live_lookups() == 0);
    check(kestro_manager_test_live_kdos() == 0);
    check(kestro_manager_test_live_users() == 0);
    check(live_blocks() == before);
    return 0;
}

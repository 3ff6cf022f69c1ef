/*
 * kestro_manager_catalog_service.cpp - the lookup service that answers from a fingerprint
 * catalog.
 *
 * A lookup made while a catalog is selected keeps that catalog service until it is released
 * (kestro_manager_lookup.cpp holds it); lookup_execute hands the lookup's requests and data
 * here. Every request is one task of a batch on the service's worker pool
 * (kestro_manager_pool.h): a lookup fingerprint is parsed and looked up among the references
 * of its id source, a compare fingerprint scored against the candidates it names, and its
 * response object made through the lookup unit's lookup_response_make, so both services give
 * objects of one shape. A task makes its answer on its own thread and leaves the caller only
 * the response and a code to collect; when the lookup has a status callback, it queues its
 * request's reports in a node of the execute, which the pool's reporter sends on. The abort
 * flag a callback sets stops the tasks through the catalog's abort check.
 *
 * A catalog the service opened is shared by the lookups made with it and closed when the
 * last of them goes. A catalog the application lent (kestro_manager_lookup_use_catalog_handle)
 * is given back at the switch: the switch waits for the executes using it, and a lookup made
 * with it that executes later fails with KESTRO_MANAGER_E_LOOKUP_WITHDRAWN.
 */
#include "kestro_manager_internal.h"
#include "kestro_manager_pool.h"

#include "kestro_catalog.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using kestro_manager::lookup_data;
using kestro_manager::lookup_request;
using kestro_manager::lookup_values;

// The catalog a lookup service answers from. An owned catalog is closed when the last
// reference goes; a lent one is withdrawn at the switch away from it, under the selection
// lock, after which no execute starts on it.
struct kestro_manager::catalog_service {
    catalog_service(kestro_catalog* c, bool o) : catalog(c), owned(o) {}
    ~catalog_service() {
        if (owned) kestro_catalog_close(catalog);
    }
    catalog_service(const catalog_service&) = delete;
    catalog_service& operator=(const catalog_service&) = delete;
    kestro_catalog* const catalog;
    const bool owned;
    uint32_t executing = 0; // executes running on it, under the selection lock
    bool withdrawn = false; // under the selection lock
};

namespace {

using kestro_manager::batch;
using kestro_manager::catalog_service;
using kestro_manager::pending_report;
using kestro_manager::report_channel;
using kestro_manager::report_node;
using kestro_manager::reporter;
using kestro_manager::service_ref;
using kestro_manager::worker_pool;

// ---- Keys, kinds and statuses --------------------------------------------------------------

constexpr char match_type[] = KESTRO_LOOKUP_TYPE_MATCH_ID;
constexpr char compare_type[] = KESTRO_LOOKUP_TYPE_COMPARE_MATCH_ID;
// The identifier space of the identifiers that requests give as TUIs.
constexpr char tui_source[] = KESTRO_LOOKUP_ID_SOURCE_TUI;

constexpr uint32_t kind_connection = KESTRO_LOOKUP_KIND_CONNECTION;
constexpr uint32_t kind_totals = KESTRO_LOOKUP_KIND_REQUESTS;
enum : uint32_t {
    report_connecting = KESTRO_LOOKUP_STATUS_CONNECTING,
    report_started = KESTRO_LOOKUP_STATUS_STARTED,
    report_answered = KESTRO_LOOKUP_STATUS_ANSWERED,
    report_verified = KESTRO_MANAGER_STATUS_CANDIDATES_VERIFIED,
    report_complete = KESTRO_LOOKUP_STATUS_COMPLETE,
    report_error = KESTRO_LOOKUP_STATUS_ERROR,
};

// A pool larger than this gains nothing on the machines the service runs on.
constexpr uint32_t max_workers = 256;

// ---- Service selection -----------------------------------------------------------------------

struct service_state {
    std::mutex mutex;
    std::condition_variable execute_ended;
    service_ref service;               // null: the echo service
    std::shared_ptr<worker_pool> pool; // made at the first execute after a size change
    uint32_t workers = 0;              // 0: the machine's cores
};

service_state& state() {
    static service_state* s = new service_state;
    return *s;
}

uint32_t effective_workers(uint32_t configured) {
    if (configured != 0) return configured;
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<uint32_t>(cores < max_workers ? cores : max_workers);
}

// Makes `next` the service. A lent catalog given up is withdrawn, and the switch waits until
// no execute runs on it, so that its owner may close it on return.
void switch_service(service_ref next) {
    service_state& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    service_ref previous = std::move(s.service);
    s.service = std::move(next);
    if (!previous || previous->owned) return;
    previous->withdrawn = true;
    s.execute_ended.wait(lock, [&previous] { return previous->executing == 0; });
}

// The pool an execute on `service` runs with, taken when it starts; null with *out_code set
// when the service was withdrawn or the pool could not be made.
std::shared_ptr<worker_pool> begin_execute(catalog_service& service, uint32_t* out_code) {
    service_state& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (service.withdrawn) {
        *out_code = KESTRO_MANAGER_E_LOOKUP_WITHDRAWN;
        return nullptr;
    }
    if (!s.pool) {
        try {
            s.pool = std::make_shared<worker_pool>(effective_workers(s.workers));
        } catch (...) {
            *out_code = kestro_manager::failure_of_current_exception().code;
            return nullptr;
        }
    }
    ++service.executing;
    return s.pool;
}

// Ends what begin_execute began; the switch away from a lent catalog sees it go.
void end_execute(catalog_service& service, std::shared_ptr<worker_pool>& pool) {
    service_state& s = state();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        --service.executing;
    }
    s.execute_ended.notify_all();
    pool.reset(); // the last holder of a pool replaced meanwhile joins its threads here
}

// What a request's task reports through: the pool's reporter and its execute's channel.
struct report_sink {
    reporter& r;
    report_channel& ch;
    bool aborted() const { return ch.aborted(); }
    bool wanted() const { return ch.wants_reports(); }
    // The catalog's abort check for the tasks of this execute.
    static int abort_check(void* self) { return static_cast<report_sink*>(self)->aborted() ? 1 : 0; }
};

// ---- Answering one request -------------------------------------------------------------------

// A request's answer while its task makes it, on the stack of the thread that runs the task.
struct request_answer {
    std::vector<pending_report> reports; // what the request reports, queued when it is answered
    std::vector<lookup_values> matches;
    uint32_t verified = 0;
    uint32_t error = 0; // the request failed with this code
    std::string message;
    std::string low_information; // the catalog's reason when the fingerprint says too little
    void* response = nullptr;    // the response object, made by the task
    bool fails_execute = false;  // a report or the response was lost: the execute fails with `error`
};

std::string hex_code(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

std::string fixed4(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

// Six decimals: a confidence's meaning lies in how close to 1 it comes.
std::string fixed6(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Frees a parsed fingerprint or result set when the answer is done.
struct fingerprint_guard {
    kestro_catalog_fingerprint* fp = nullptr;
    ~fingerprint_guard() { kestro_catalog_fingerprint_free(fp); }
};
struct results_guard {
    kestro_catalog_results* results = nullptr;
    ~results_guard() { kestro_catalog_results_free(results); }
};

void add_match_values(lookup_values& values, const kestro_catalog_match& m) {
    values.emplace_back(KESTRO_VAL_IDENTIFIER, m.identifier);
    values.emplace_back(KESTRO_VAL_ID_SOURCE, m.id_source);
    values.emplace_back(KESTRO_VAL_SCORE, fixed4(m.score));
    values.emplace_back(KESTRO_VAL_CONFIDENCE, fixed6(m.confidence));
    values.emplace_back(KESTRO_VAL_OFFSET, std::to_string(m.offset));
    values.emplace_back(KESTRO_VAL_OVERLAP, std::to_string(m.overlap));
    values.emplace_back(KESTRO_VAL_BIT_ERRORS, std::to_string(m.bit_errors));
    for (uint32_t k = 0; k < m.metadata_count; ++k) {
        values.emplace_back(KESTRO_VAL_METADATA_KEY, m.metadata[k].key);
        values.emplace_back(KESTRO_VAL_METADATA_VALUE, m.metadata[k].value);
    }
}

// A low-information fingerprint is an answer without matches, with the catalog's reason.
void note_outcome(const kestro_catalog_results& results, request_answer& answer) {
    if (results.outcome == KESTRO_CATALOG_RESULTS_LOW_INFORMATION) answer.low_information = results.reason;
}

void fail_request(request_answer& answer, const lookup_request& request, uint32_t code,
                  const std::string& what) {
    answer.matches.clear();
    answer.error = code;
    answer.message = "request '" + std::string(request.ident) + "': " + what;
}

// Fails the request with what the exception being handled means; a message that cannot be
// made leaves the code alone.
void fail_on_exception(request_answer& answer, const lookup_request& request) {
    const kestro_manager::caught_failure failure = kestro_manager::failure_of_current_exception();
    answer.matches.clear();
    answer.error = failure.code;
    try {
        answer.message = "request '" + std::string(request.ident) + "': " + failure.text;
    } catch (...) {
        answer.message.clear();
    }
}

// The data items of request number `index`, in the order added.
std::vector<const lookup_data*> data_of(size_t index, const std::vector<lookup_data>& data) {
    std::vector<const lookup_data*> items;
    for (const lookup_data& item : data)
        if (item.request == index) items.push_back(&item);
    return items;
}

const lookup_data* first_with_key(const std::vector<const lookup_data*>& items, const char* key) {
    for (const lookup_data* item : items)
        if (item->key == key) return item;
    return nullptr;
}

void answer_lookup(kestro_catalog* catalog, const lookup_request& request,
                   const std::vector<const lookup_data*>& items, const kestro_catalog_options& options,
                   request_answer& answer) {
    const lookup_data* text = first_with_key(items, KESTRO_LOOKUP_DATA_QVL_QUERYDATA);
    if (!text) return fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST, "no lookup fingerprint");
    std::string id_source;
    if (const lookup_data* source = first_with_key(items, KESTRO_LOOKUP_DATA_ID_SOURCE))
        id_source = source->value;
    else if (const lookup_data* type = first_with_key(items, KESTRO_LOOKUP_DATA_OBJECT_TYPE))
        id_source = ascii_lower(std::string(type->value));
    if (id_source.empty())
        return fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST, "no id source or object type");
    kestro_catalog_error error{};
    fingerprint_guard fp;
    uint32_t code = kestro_catalog_fingerprint_parse_lookup(text->value.data(), &fp.fp, &error);
    results_guard found;
    if (code == 0)
        code = kestro_catalog_lookup(catalog, id_source.c_str(), fp.fp, &options, &found.results, &error);
    if (code != 0) return fail_request(answer, request, code, error.message);
    note_outcome(*found.results, answer);
    for (uint32_t i = 0; i < found.results->count; ++i) {
        lookup_values values{{KESTRO_VAL_IDENT, std::string(request.ident)},
                             {KESTRO_VAL_ORDINAL, std::to_string(i + 1)}};
        add_match_values(values, found.results->matches[i]);
        answer.matches.push_back(std::move(values));
    }
    answer.verified = found.results->count;
}

struct candidate {
    std::string identifier;
    std::string id_source;
    uint32_t ordinal;
};

// The candidates of a compare request, in the order added; false with the answer failed when
// an identifier has no id source.
bool candidates_of(const lookup_request& request, const std::vector<const lookup_data*>& items,
                   std::vector<candidate>& out, request_answer& answer) {
    for (const lookup_data* item : items) {
        if (item->key == KESTRO_LOOKUP_DATA_TUI) {
            out.push_back({std::string(item->value), tui_source, item->ordinal});
        } else if (item->key == KESTRO_LOOKUP_DATA_ID) {
            const lookup_data* source = nullptr;
            for (const lookup_data* other : items)
                if (other->key == KESTRO_LOOKUP_DATA_ID_SOURCE && other->ordinal == item->ordinal)
                    source = other;
            if (!source || source->value.empty()) {
                fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST,
                             "candidate " + std::to_string(item->ordinal) + " has no id source");
                return false;
            }
            out.push_back({std::string(item->value), std::string(source->value), item->ordinal});
        }
    }
    if (out.empty()) {
        fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST, "no compare candidates");
        return false;
    }
    return true;
}

void answer_compare(kestro_catalog* catalog, const lookup_request& request,
                    const std::vector<const lookup_data*>& items, const kestro_catalog_options& options,
                    bool reporting, request_answer& answer) {
    const lookup_data* document = first_with_key(items, KESTRO_LOOKUP_DATA_FPX_QUERYDATA);
    if (!document)
        return fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST, "no compare fingerprint");
    std::vector<candidate> candidates;
    if (!candidates_of(request, items, candidates, answer)) return;
    kestro_catalog_error error{};
    fingerprint_guard fp;
    uint32_t code = kestro_catalog_fingerprint_parse_compare(document->value.data(), &fp.fp, &error);
    if (code != 0) return fail_request(answer, request, code, error.message);
    // One compare per run of candidates that share an id source (usually all of them).
    for (size_t first = 0; first < candidates.size();) {
        size_t end = first + 1;
        while (end < candidates.size() && candidates[end].id_source == candidates[first].id_source)
            ++end;
        std::vector<const char*> identifiers;
        for (size_t i = first; i < end; ++i)
            identifiers.push_back(candidates[i].identifier.c_str());
        results_guard scored;
        code = kestro_catalog_compare(catalog, candidates[first].id_source.c_str(), fp.fp, identifiers.data(),
                                      static_cast<uint32_t>(identifiers.size()), &options, &scored.results,
                                      &error);
        if (code != 0) return fail_request(answer, request, code, error.message);
        note_outcome(*scored.results, answer);
        for (uint32_t k = 0; k < scored.results->count; ++k) {
            const kestro_catalog_match& m = scored.results->matches[k];
            const candidate& c = candidates[first + k];
            if (m.outcome == KESTRO_CATALOG_UNKNOWN) {
                if (reporting)
                    answer.reports.push_back({kind_totals, report_error, KESTRO_MANAGER_E_LOOKUP_CANDIDATE,
                                              "request '" + std::string(request.ident) + "': candidate '" +
                                                  c.identifier + "' is not in the catalog's id source '" +
                                                  c.id_source + "'"});
                continue;
            }
            ++answer.verified;
            if (m.outcome != KESTRO_CATALOG_MATCHED) continue;
            lookup_values values{{KESTRO_VAL_IDENT, std::string(request.ident)},
                                 {KESTRO_VAL_ORDINAL, std::to_string(c.ordinal)},
                                 {KESTRO_VAL_CANDIDATE, c.identifier}};
            add_match_values(values, m);
            answer.matches.push_back(std::move(values));
        }
        first = end;
    }
}

// Queues what an answered request reports: its failure, or its matches and verified
// candidates. False, with the answer failing the execute, when the reports cannot be made.
bool queue_reports(request_answer& answer, report_node& node, report_sink& reports) {
    std::vector<pending_report>& out = answer.reports;
    try {
        if (answer.error != 0) {
            out.emplace_back(kind_totals, report_error, answer.error, answer.message);
        } else {
            out.reserve(out.size() + 2);
            out.emplace_back(kind_totals, report_answered, static_cast<uint32_t>(answer.matches.size()),
                             "request answered");
            out.emplace_back(kind_totals, report_verified, answer.verified, "candidates verified");
        }
    } catch (...) {
        out.clear();
        answer.error = kestro_manager::failure_of_current_exception().code; // a lost report fails the execute
        answer.fails_execute = true;
        return false;
    }
    node.reports = std::move(out);
    reports.r.post(node);
    return true;
}

// Answers one request, posts its reports in `node` when the execute has a callback for them
// and makes its response. Catches every failure: a task never throws.
void answer_request(kestro_catalog* catalog, const lookup_request& request, size_t index,
                    const std::vector<lookup_data>& data, request_answer& answer, report_node& node,
                    report_sink& reports) {
    try {
        kestro_catalog_options options{};
        options.abort = report_sink::abort_check;
        options.abort_data = &reports;
        std::vector<const lookup_data*> items = data_of(index, data);
        if (request.type == match_type)
            answer_lookup(catalog, request, items, options, answer);
        else if (request.type == compare_type)
            answer_compare(catalog, request, items, options, reports.wanted(), answer);
        else
            fail_request(answer, request, KESTRO_MANAGER_E_LOOKUP_REQUEST,
                         "unknown request type '" + std::string(request.type) + "'");
    } catch (...) {
        fail_on_exception(answer, request);
    }
    if (answer.error == KESTRO_CATALOG_E_ABORTED) return; // the execute fails as a whole
    if (reports.wanted() && !queue_reports(answer, node, reports)) return;
    // The response object is made here too, so that the caller only collects.
    try {
        lookup_values extra;
        if (answer.error != 0)
            extra = {{KESTRO_VAL_ERROR_CODE, hex_code(answer.error)},
                     {KESTRO_VAL_ERROR_MESSAGE, answer.message}};
        else if (!answer.low_information.empty())
            extra = {{KESTRO_VAL_OUTCOME, KESTRO_OUTCOME_LOW_INFORMATION},
                     {KESTRO_VAL_REASON, answer.low_information}};
        answer.response = kestro_manager::lookup_response_make(request, extra, answer.matches);
        if (!answer.response) answer.error = KESTRO_MANAGER_E_LOOKUP_NO_MEMORY;
    } catch (...) {
        answer.error = kestro_manager::failure_of_current_exception().code;
    }
    if (!answer.response) answer.fails_execute = true; // a lost response fails the execute
}

// ---- Execute ---------------------------------------------------------------------------------

// What the caller collects of a request after the batch. An answer is made and freed on the
// thread of its task; only this is written where the caller reads it, a few cache lines for
// the whole execute rather than every line of every answer.
struct request_outcome {
    void* response = nullptr;
    uint32_t error = 0;
    bool fails_execute = false;
};

// What the tasks of one execute share. `nodes` holds a report node per request when the
// execute has a callback, none otherwise.
struct execute_work {
    kestro_catalog* catalog;
    const std::vector<lookup_request>& requests;
    const std::vector<lookup_data>& data;
    std::vector<report_node>& nodes;
    std::vector<request_outcome>& outcomes;
    report_sink& sink;
};

void run_request(void* context, size_t i) {
    auto& work = *static_cast<execute_work*>(context);
    if (work.sink.aborted()) return;
    request_answer answer;
    report_node unused;
    report_node& node = work.nodes.empty() ? unused : work.nodes[i];
    answer_request(work.catalog, work.requests[i], i, work.data, answer, node, work.sink);
    work.outcomes[i] = {answer.response, answer.error, answer.fails_execute};
}

// The first and last reports of an execute of `requests` requests, when they go anywhere.
void fill_channel(report_channel& channel, uint32_t requests) {
    if (!channel.wants_reports()) return;
    channel.first.reports = {{kind_connection, report_connecting, 0, "lookup connecting"},
                             {kind_totals, report_started, requests, "lookup started"}};
    channel.last.reports = {{kind_totals, report_complete, requests, "lookup complete"}};
}

// The code an execute ends with: aborted, or the first failure that lost a report or a
// response, or 0.
uint32_t execute_code(const report_sink& sink, const std::vector<request_outcome>& outcomes) {
    if (sink.aborted()) return KESTRO_MANAGER_E_LOOKUP_ABORTED;
    for (const request_outcome& a : outcomes)
        if (a.fails_execute || a.error == KESTRO_MANAGER_E_LOOKUP_NO_MEMORY) return a.error;
    return 0;
}

uint32_t execute_on(kestro_catalog* catalog, worker_pool& pool, const std::vector<lookup_request>& requests,
                    const std::vector<lookup_data>& data, reporter& reports, report_channel& channel,
                    kestro_manager::lookup_responses& responses) {
    report_sink sink{reports, channel};
    std::vector<report_node> nodes(channel.wants_reports() ? requests.size() : 0);
    for (report_node& node : nodes)
        node.channel = &channel;
    std::vector<request_outcome> outcomes(requests.size());
    responses.reserve(requests.size()); // collecting below never needs memory
    execute_work work{catalog, requests, data, nodes, outcomes, sink};
    // From here nothing throws until the last report was handled.
    reports.post(channel.first);
    batch b{run_request, &work, requests.size(), reports, channel};
    if (b.count == 0)
        reports.post_last(channel);
    else
        pool.run(b);
    reports.wait_ended(channel);
    pool.retire(b);
    uint32_t code = execute_code(sink, outcomes);
    // Every response made goes into the list, which the caller releases on failure.
    for (size_t i = 0; i < requests.size(); ++i)
        if (outcomes[i].response) responses.emplace_back(requests[i].ident, outcomes[i].response);
    return code;
}

// Runs the execute on `pool`, with a reporting thread of its own when called from a report's
// callback: the pool's reporter is busy with that callback and cannot wait for itself.
uint32_t execute_reporting(kestro_catalog* catalog, worker_pool& pool,
                           const std::vector<lookup_request>& requests, const std::vector<lookup_data>& data,
                           kestro_lookup_status_fn status_cb, void* status_data,
                           kestro_manager::lookup_responses& responses) {
    try {
        report_channel channel(status_cb, status_data);
        fill_channel(channel, static_cast<uint32_t>(requests.size()));
        if (!reporter::on_reporter_thread())
            return execute_on(catalog, pool, requests, data, pool.reports(), channel, responses);
        reporter own;
        return execute_on(catalog, pool, requests, data, own, channel, responses);
    } catch (...) {
        return kestro_manager::failure_of_current_exception().code;
    }
}

// The application API's failure: posts the code and text as the thread's error information.
uint32_t api_failure(const char* api, uint32_t code, const char* text) {
    korb_errorinfo_set(code, code, api, text);
    return code;
}

// As api_failure with what the exception being handled means.
uint32_t api_exception(const char* api) {
    const kestro_manager::caught_failure failure = kestro_manager::failure_of_current_exception();
    return api_failure(api, failure.code, failure.text);
}

} // namespace

kestro_manager::service_ref kestro_manager::service_current() {
    service_state& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.service;
}

uint32_t kestro_manager::catalog_execute(const service_ref& service,
                                         const std::vector<lookup_request>& requests,
                                         const std::vector<lookup_data>& data,
                                         kestro_lookup_status_fn status_cb, void* status_data,
                                         lookup_responses* out_responses) {
    uint32_t code = 0;
    std::shared_ptr<worker_pool> pool = begin_execute(*service, &code);
    if (!pool) return code;
    lookup_responses responses;
    code = execute_reporting(service->catalog, *pool, requests, data, status_cb, status_data, responses);
    if (code != 0) lookup_responses_release(responses);
    end_execute(*service, pool);
    if (code == 0) *out_responses = std::move(responses);
    return code;
}

void kestro_manager::catalog_prepare() {
    std::shared_ptr<worker_pool> pool;
    {
        service_state& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        pool = s.pool;
    }
    if (pool) pool->prepare();
}

// ---- Application API -------------------------------------------------------------------------

namespace {

// The lookup flags a service's catalog may be given: the search modes. A closest miss
// (BEST_CANDIDATE) would come back among the responses' matches.
constexpr uint32_t service_lookup_flags = KESTRO_CATALOG_LOOKUP_THOROUGH | KESTRO_CATALOG_LOOKUP_EXHAUSTIVE;

// Opens the catalog at path read-only (abort polled meanwhile) with lookup_flags for its
// lookups and makes a service that owns it the lookup service; on failure the service in use
// stays and the failure is posted under api.
uint32_t use_catalog_file(const char* api, const char* path, uint32_t lookup_flags,
                          kestro_manager_abort_fn abort, void* abort_data) {
    if (!path || !*path) return api_failure(api, KESTRO_MANAGER_E_LOOKUP_ARGUMENT, "no catalog path");
    if (lookup_flags & ~service_lookup_flags)
        return api_failure(api, KESTRO_MANAGER_E_LOOKUP_ARGUMENT,
                           "lookup flags other than KESTRO_CATALOG_LOOKUP_THOROUGH and _EXHAUSTIVE");
    kestro_catalog* catalog = nullptr;
    kestro_catalog_error error{};
    const kestro_catalog_open_options options{KESTRO_CATALOG_OPEN_READONLY, abort, abort_data};
    uint32_t code = kestro_catalog_open_with(path, &options, &catalog, &error);
    if (code == 0) code = kestro_catalog_set_lookup_flags(catalog, lookup_flags, &error);
    if (code != 0) {
        kestro_catalog_close(catalog);
        return api_failure(api, code, error.message);
    }
    try {
        switch_service(std::make_shared<catalog_service>(catalog, true));
    } catch (...) {
        kestro_catalog_close(catalog);
        return api_exception(api);
    }
    return 0;
}

} // namespace

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_catalog(const char* path) {
    return use_catalog_file("kestro_manager_lookup_use_catalog", path, 0, nullptr, nullptr);
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_catalog_with(const char* path,
                                                                              uint32_t lookup_flags,
                                                                              kestro_manager_abort_fn abort,
                                                                              void* abort_data) {
    return use_catalog_file("kestro_manager_lookup_use_catalog_with", path, lookup_flags, abort, abort_data);
}

extern "C" KESTRO_MANAGER_API uint32_t
kestro_manager_lookup_use_catalog_handle(struct kestro_catalog* catalog) {
    constexpr char api[] = "kestro_manager_lookup_use_catalog_handle";
    if (!catalog) return api_failure(api, KESTRO_MANAGER_E_LOOKUP_ARGUMENT, "no catalog");
    try {
        switch_service(std::make_shared<catalog_service>(catalog, false));
    } catch (...) {
        return api_exception(api);
    }
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_echo(void) {
    switch_service(nullptr);
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_set_workers(uint32_t count) {
    if (count > max_workers)
        return api_failure("kestro_manager_lookup_set_workers", KESTRO_MANAGER_E_LOOKUP_ARGUMENT,
                           "more workers than 256");
    std::shared_ptr<worker_pool> old;
    {
        service_state& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.workers = count;
        old = std::move(s.pool); // the next execute makes a pool of the new size
    }
    return 0; // `old` joins its threads here once no execute holds it
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_lookup_get_workers(void) {
    service_state& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return effective_workers(s.workers);
}

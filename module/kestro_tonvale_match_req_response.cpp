/*
 * kestro_tonvale_match_req_response.cpp - the lookup run of a query and the retrieval of
 * one ident's response.
 *
 * A run turns the query's idents into lookups of the manager's lookup service, 20 items
 * to a lookup: one per lookup fingerprint, one per compare identifier. Lookup
 * fingerprints fill lookups in the order their idents were added; compare fingerprints
 * then join the last lookup when their identifiers fit in what is left of it, or open
 * lookups of their own, split evenly over several when there are 20 or more. The lookups
 * are executed in order while progress goes to the application's status callback, and
 * stay on the query for the responses. A response joins the answers that the run's
 * lookups hold for one ident into one data object served by the provider of
 * kestro_tonvale_match_kdo.
 */
#include "kestro_tonvale_match_internal.h"
#include "kestro_tonvale_match_kdo.h"

#include "containers/korb_hashtable.h"
#include "containers/korb_vector.h"
#include "core/korb_memory.h"
#include "text/korb_string.h"

namespace tvam {

namespace {

// ---- Codes, keys and texts -----------------------------------------------------------------

constexpr const char* log_source = "kestro_tonvale_match_req_response";

constexpr uint32_t invalid_utf8 = KESTRO_TVAM_INVALID_UTF8;
constexpr uint32_t no_results = KESTRO_TVAM_NO_RESULTS;
constexpr uint32_t aborted = KESTRO_TVAM_ABORTED;
constexpr uint32_t missing_input = KESTRO_TVAM_MISSING_INPUT;
constexpr uint32_t lookup_index_beyond = KESTRO_TVAM_LOOKUP_INDEX_BEYOND;

// The item budget of one lookup: the lookup service takes at most this many fingerprints
// and compare identifiers in one request batch.
constexpr uint32_t items_per_lookup = 20;

constexpr const char* request_tag = "tvam";
constexpr const char* match_type = KESTRO_LOOKUP_TYPE_MATCH_ID;
constexpr const char* compare_type = KESTRO_LOOKUP_TYPE_COMPARE_MATCH_ID;
constexpr const char* qvl_data_key = KESTRO_LOOKUP_DATA_QVL_QUERYDATA;
constexpr const char* fpx_data_key = KESTRO_LOOKUP_DATA_FPX_QUERYDATA;
constexpr const char* object_type_key = KESTRO_LOOKUP_DATA_OBJECT_TYPE;
constexpr const char* id_source_key = KESTRO_LOOKUP_DATA_ID_SOURCE;
constexpr const char* id_key = KESTRO_LOOKUP_DATA_ID;
constexpr const char* tui_key = KESTRO_LOOKUP_DATA_TUI;
// The id data source whose identifiers go as object types and TUIs.
constexpr const char* tui_source = KESTRO_LOOKUP_ID_SOURCE_TUI;
constexpr const char* response_locale = KESTRO_LOCALE_MUSIC;

constexpr const char* abort_message = "Provided callback aborted the Tonvale-Match lookup request.";
constexpr const char* service_abort_message = "Provided callback aborted the Tonvale Match lookup request.";

// Statuses of the lookup service's reports that are passed on, and the statuses sent to
// the application's callback (4 to 8 stand for the service's reports).
enum : uint32_t {
    report_started = KESTRO_LOOKUP_STATUS_STARTED,
    report_answered = KESTRO_LOOKUP_STATUS_ANSWERED,
    report_data_sent = KESTRO_LOOKUP_STATUS_DATA_SENT,
    report_complete = KESTRO_LOOKUP_STATUS_COMPLETE,
    report_error = KESTRO_LOOKUP_STATUS_ERROR,
};
enum : uint32_t {
    status_begin = KESTRO_TVAM_STATUS_BEGIN,
    status_progress = KESTRO_TVAM_STATUS_PROGRESS,
    status_complete = KESTRO_TVAM_STATUS_COMPLETE,
    status_lookup_error = KESTRO_TVAM_STATUS_LOOKUP_ERROR,
    status_lookup_started = KESTRO_TVAM_STATUS_LOOKUP_STARTED,
    status_lookup_answered = KESTRO_TVAM_STATUS_LOOKUP_ANSWERED,
    status_lookup_data_sent = KESTRO_TVAM_STATUS_LOOKUP_DATA_SENT,
    status_lookup_complete = KESTRO_TVAM_STATUS_LOOKUP_COMPLETE,
};

// Progress milestones of a run; executing the lookups moves from placed to executed.
constexpr uint32_t progress_started = 10;
constexpr uint32_t progress_fingerprints_placed = 20;
constexpr uint32_t progress_placed = 30;
constexpr uint32_t progress_execute_span = 50;
constexpr uint32_t progress_executed = 90;
constexpr uint32_t progress_done = 100;

// Only reports of this kind add their amounts to the query's totals.
constexpr uint32_t totals_report_kind = KESTRO_LOOKUP_KIND_REQUESTS;

// ---- Shared fields -------------------------------------------------------------------------
// The lookup service may report from its own thread: the fields its callback touches are
// accessed atomically.

std::atomic_ref<uint32_t> percent_done(query* q) {
    return std::atomic_ref<uint32_t>(q->percent_done);
}
std::atomic_ref<uint32_t> total_first(query* q) {
    return std::atomic_ref<uint32_t>(q->total_first);
}
std::atomic_ref<uint32_t> total_second(query* q) {
    return std::atomic_ref<uint32_t>(q->total_second);
}
std::atomic_ref<uint8_t> callbacks_muted(query* q) {
    return std::atomic_ref<uint8_t>(q->callbacks_muted);
}

// Runs the application's callback with the busy flag set.
void call_application(query* q, uint32_t status, uint8_t* abort) {
    in_callback(q).store(1);
    q->status_callback(q->callback_data, status, percent_done(q).load(), total_first(q).load(),
                       total_second(q).load(), abort);
    in_callback(q).store(0);
}

// ---- Status ----------------------------------------------------------------------------------

// Sends a status of the run with its percentage; aborted when the application asked to stop.
uint32_t send_status(query* q, uint32_t status, uint32_t percent) {
    percent_done(q).store(percent);
    if (!q->status_callback) return 0;
    uint8_t abort = 0;
    call_application(q, status, &abort);
    if (abort == 0) return 0;
    errorinfo()->errorinfo_set(aborted, aborted, nullptr, abort_message);
    korb_log_write(KORB_PACKAGE_KDO_PROVIDER, KORB_LOG_LEVEL_TRACE, __LINE__, log_source,
                   KORB_PACKAGE_RECORD_CODE(KORB_PACKAGE_KDO_PROVIDER), abort_message);
    return aborted;
}

uint32_t send_progress(query* q, uint32_t percent) {
    return send_status(q, status_progress, percent);
}

// The application's status for a status of the lookup service, or 0 for one not passed on.
uint32_t translate_report(uint32_t report_status) {
    switch (report_status) {
    case report_started:
        return status_lookup_started;
    case report_answered:
        return status_lookup_answered;
    case report_data_sent:
        return status_lookup_data_sent;
    case report_complete:
        return status_lookup_complete;
    case report_error:
        return status_lookup_error;
    default:
        return 0;
    }
}

// Given to every lookup with its query: passes the lookup service's reports on. An abort
// the application sets goes back through the service's flag, and the service's execute
// then fails, which ends the run.
void lookup_status_callback(void* data, const kestro_lookup_status_report* report, uint8_t* abort) {
    auto* q = static_cast<query*>(data);
    if (!q || !report) return;
    uint32_t status = translate_report(report->status);
    if (status == 0) return;
    if (status == status_lookup_error)
        errorinfo()->errorinfo_set(report->amount, report->amount, nullptr, report->message);
    if (report->kind == totals_report_kind) {
        if (status == status_lookup_answered) total_first(q).fetch_add(report->amount);
        if (status == status_lookup_data_sent) total_second(q).fetch_add(report->amount);
    }
    if (q->status_callback && callbacks_muted(q).load() == 0) {
        // A service that gives no flag still gets a callback that may write one.
        uint8_t unused_flag = 0;
        call_application(q, status, abort ? abort : &unused_flag);
    }
    if (abort && *abort != 0)
        korb_log_write(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_TRACE, __LINE__, log_source, record_code,
                       service_abort_message);
}

// ---- Lookups -------------------------------------------------------------------------------

// The release callback of every query's lookup list.
void release_lookup(void* lookup_handle) {
    if (lookup()) lookup()->lookup_release(lookup_handle);
}

// Empties the lookup list; what the lookups report while they go is not passed on.
void clear_lookups(query* q) {
    callbacks_muted(q).store(1);
    korb_vector_clear(q->lookups);
    callbacks_muted(q).store(0);
}

bool is_tui_source(const char* id_source) {
    return korb_string_equal(id_source, tui_source, 1);
}

// Where a run stands while it places requests: the lookups made so far, the one being
// filled and what is left of its budget.
struct placement {
    query* q;
    bool tui;
    uint32_t made;
    void* current;
    uint32_t room;
};

// Opens a new lookup at the end of the query's list and makes it the current one. A query
// without a status callback asks for no reports: none of what they carry would reach the
// application (the error information they post is replaced when the run closes), and a
// service then need not hand reports to a thread of its own.
uint32_t open_lookup(placement& at) {
    void* made = nullptr;
    kestro_lookup_status_fn reports = at.q->status_callback ? lookup_status_callback : nullptr;
    uint32_t code = lookup()->lookup_create(lookup(), reports, at.q, &made);
    if (code != 0) return code;
    code = korb_vector_add(at.q->lookups, made);
    if (code != 0) {
        lookup()->lookup_release(made);
        return code;
    }
    ++at.made;
    at.current = made;
    at.room = items_per_lookup;
    return 0;
}

uint32_t add_request(const placement& at, const char* type, const char* ident) {
    return lookup()->lookup_add_request(at.current, type, ident, request_tag, 0);
}

uint32_t add_data(const placement& at, const char* ident, const char* key, const char* value,
                  uint32_t ordinal) {
    return lookup()->lookup_add_data(at.current, ident, key, value, ordinal);
}

// The ident and record at a position of the ident table (the order idents were added).
uint32_t ident_at(query* q, uint32_t position, const char** ident, ident_record** record) {
    void* data = nullptr;
    uint32_t code = korb_hashtable_index_get(q->idents, position, ident, &data, nullptr);
    *record = static_cast<ident_record*>(data);
    return code;
}

// Places every lookup fingerprint, a new lookup for each 20.
uint32_t place_lookup_fingerprints(placement& at, uint32_t ident_count) {
    uint32_t placed = 0;
    for (uint32_t position = 0; position < ident_count; ++position) {
        const char* ident = nullptr;
        ident_record* record = nullptr;
        uint32_t code = ident_at(at.q, position, &ident, &record);
        if (code != 0) return code;
        if (record->is_compare) continue;
        if (placed % items_per_lookup == 0) {
            code = open_lookup(at);
            if (code != 0) return code;
        }
        record->lookup_index = at.made - 1;
        ++placed;
        code = add_request(at, match_type, ident);
        if (code == 0) code = add_data(at, ident, qvl_data_key, record->fp_text, 1);
        if (code == 0)
            code = add_data(at, ident, at.tui ? object_type_key : id_source_key, at.q->id_source, 1);
        if (code != 0) return code;
    }
    at.room = at.made * items_per_lookup - placed;
    return 0;
}

// How a compare fingerprint's identifiers are split: parts of `size` identifiers (the
// last may hold fewer), the first of them going into the current lookup or a new one.
struct compare_split {
    uint32_t parts;
    uint32_t size;
    bool first_in_current;
};

compare_split split_compare(uint32_t identifiers, uint32_t room) {
    if (identifiers < room) return {1, identifiers, true};
    if (identifiers < items_per_lookup) return {1, identifiers, false};
    // The fewest parts (at least two) of at most 20 identifiers each, sized evenly:
    // every part holds the same number rounded up, so none is left empty.
    uint64_t m = identifiers;
    uint64_t parts = (m + items_per_lookup - 1) / items_per_lookup;
    if (parts < 2) parts = 2;
    auto size = static_cast<uint32_t>((m + parts - 1) / parts);
    return {static_cast<uint32_t>(parts), size, size < room};
}

// Places one compare fingerprint and its identifiers, recording the lookups it went to.
uint32_t place_compare_fingerprint(placement& at, const char* ident, ident_record* record) {
    korb_memory_free(record->extra_lookup_indices);
    record->extra_lookup_indices = nullptr;
    record->extra_lookup_count = 0;
    uint32_t identifiers = 0;
    if (record->compare_data) korb_vector_count(record->compare_data, &identifiers);
    if (identifiers == 0) return missing_input;
    compare_split split = split_compare(identifiers, at.room);
    if (split.parts > 1) {
        record->extra_lookup_indices = static_cast<uint32_t*>(
            korb_memory_alloc_zeroed((split.parts - 1) * static_cast<uint32_t>(sizeof(uint32_t))));
        if (!record->extra_lookup_indices) return out_of_memory;
        record->extra_lookup_count = split.parts - 1;
    }
    for (uint32_t part = 0; part < split.parts; ++part) {
        uint32_t code = 0;
        if (part != 0 || !split.first_in_current) code = open_lookup(at);
        if (code != 0) return code;
        if (part == 0)
            record->lookup_index = at.made - 1;
        else
            record->extra_lookup_indices[part - 1] = at.made - 1;
        code = add_request(at, compare_type, ident);
        if (code == 0) code = add_data(at, ident, fpx_data_key, record->fp_text, 1);
        uint32_t first = part * split.size;
        uint32_t end = identifiers - first < split.size ? identifiers : first + split.size;
        for (uint32_t index = first; index < end && code == 0; ++index) {
            void* item = nullptr;
            code = korb_vector_get(record->compare_data, index, &item);
            if (code != 0) break;
            const char* identifier = static_cast<const char*>(item);
            uint32_t ordinal = index - first + 1;
            if (at.tui) {
                code = add_data(at, ident, tui_key, identifier, ordinal);
            } else {
                code = add_data(at, ident, id_key, identifier, ordinal);
                if (code == 0) code = add_data(at, ident, id_source_key, at.q->id_source, ordinal);
            }
        }
        if (code != 0) return code;
        at.room -= end - first;
    }
    return 0;
}

uint32_t place_compare_fingerprints(placement& at, uint32_t ident_count) {
    for (uint32_t position = 0; position < ident_count; ++position) {
        const char* ident = nullptr;
        ident_record* record = nullptr;
        uint32_t code = ident_at(at.q, position, &ident, &record);
        if (code == 0 && record->is_compare) code = place_compare_fingerprint(at, ident, record);
        if (code != 0) return code;
    }
    return 0;
}

uint32_t execute_lookups(query* q) {
    uint32_t count = 0;
    uint32_t code = korb_vector_count(q->lookups, &count);
    for (uint32_t i = 0; i < count && code == 0; ++i) {
        void* handle = nullptr;
        code = korb_vector_get(q->lookups, i, &handle);
        if (code == 0) code = lookup()->lookup_execute(handle, q->user, 0);
        if (code == 0) code = send_progress(q, progress_placed + progress_execute_span * (i + 1) / count);
    }
    return code;
}

// Everything of a run up to its completion, with the lookup list already empty.
uint32_t run_until_complete(query* q) {
    percent_done(q).store(0);
    total_first(q).store(0);
    total_second(q).store(0);
    uint32_t code = send_status(q, status_begin, 0);
    if (code == 0) code = send_progress(q, progress_started);
    if (code != 0) return code;
    uint32_t ident_count = 0;
    if (q->idents) korb_hashtable_count(q->idents, &ident_count);
    if (ident_count == 0) return missing_input;
    placement at{q, is_tui_source(q->id_source), 0, nullptr, 0};
    code = place_lookup_fingerprints(at, ident_count);
    if (code == 0) code = send_progress(q, progress_fingerprints_placed);
    if (code == 0) code = place_compare_fingerprints(at, ident_count);
    if (code == 0) code = send_progress(q, progress_placed);
    if (code == 0) code = execute_lookups(q);
    if (code == 0) code = send_progress(q, progress_executed);
    return code;
}

// Runs the query's lookups afresh; called with the query lock held and the lookup list
// made. After completion (even when the application aborts at it) the lookups stay;
// after any other end they are released.
uint32_t lookup_run(query* q) {
    clear_lookups(q);
    uint32_t code = run_until_complete(q);
    if (code == 0) return send_status(q, status_complete, progress_done);
    clear_lookups(q);
    return KORB_FAIL(code);
}

// ---- Responses -----------------------------------------------------------------------------

// Gives the record its further parts, the per-part counts and the range texts.
uint32_t fill_response(query* q, const char* ident, const ident_record* record, response_record* r) {
    for (uint32_t i = 1; i < r->part_count; ++i) {
        void* handle = nullptr;
        uint32_t code = korb_vector_get(q->lookups, record->extra_lookup_indices[i - 1], &handle);
        if (code == 0) code = lookup()->lookup_get_response(handle, ident, &r->parts[i]);
        if (code != 0) return code;
    }
    for (uint32_t j = 0; j < r->part_count; ++j) {
        uint32_t children = 0;
        uint32_t code = kestro_manager_kdo_child_count(r->parts[j], matchinfo_child_key, &children);
        if (code != 0) return code;
        r->match_counts[j] = children;
        r->match_total += children;
    }
    char digits[32];
    korb_string_u32_to_decimal(r->part_count, digits, sizeof digits);
    r->range_start = korb_string_dup("1");
    r->range_end = korb_string_dup(digits);
    r->range_count = korb_string_dup(r->range_end);
    return r->range_start && r->range_end && r->range_count ? 0 : out_of_memory;
}

// Builds a new response object for one ident of the query; the caller receives the only
// reference. On failure nothing is left: the object, its record and every part taken so
// far are released.
uint32_t response_build(query* q, const char* ident, const ident_record* record, void** out_response) {
    if (!q->lookups) return KORB_FAIL(no_results);
    uint32_t count = 0;
    uint32_t code = korb_vector_count(q->lookups, &count);
    if (code != 0) return KORB_FAIL(code);
    if (record->lookup_index >= count) return KORB_FAIL(lookup_index_beyond);
    void* handle = nullptr;
    void* first = nullptr;
    code = korb_vector_get(q->lookups, record->lookup_index, &handle);
    if (code == 0) code = lookup()->lookup_get_response(handle, ident, &first);
    if (code != 0) return KORB_FAIL(code);
    uint32_t parts = record->extra_lookup_indices ? record->extra_lookup_count + 1 : 1;
    response_record* r = nullptr;
    code = response_record_create(matchinfo_context, parts, &r);
    void* object = nullptr;
    if (code == 0) {
        code = kdo()->kdo_create(state.package, r, &response_provider_table, q->user, response_locale, 0, 0,
                                 &object);
        if (code != 0) response_release(r);
    }
    if (code != 0) {
        kestro_manager_kdo_release(first);
        return KORB_FAIL(code);
    }
    // From here the object owns the record, and the record every part stored in it.
    r->parts[0] = first;
    code = fill_response(q, ident, record, r);
    if (code == 0) code = kestro_manager_kdo_addref(object);
    if (code == 0) *out_response = object;
    kestro_manager_kdo_release(object);
    return KORB_FAIL(code);
}

} // namespace

} // namespace tvam

using namespace tvam;

// ---- Exports -------------------------------------------------------------------------------

extern "C" KESTRO_TONVALEMATCH_API uint32_t
kestro_tonvalematch_query_find_matches(kestro_tonvalematch_query_handle handle) {
    call_frame frame("kestro_tonvalematch_query_find_matches", "kestro_tonvalematch_query_find_matches( %p )",
                     static_cast<void*>(handle));
    if (!frame.module_initialized()) return not_initialized;
    query* q = as_query(handle);
    return run_locked(frame, q, [q] {
        if (!q->id_source) {
            // A failed run leaves no lookups, even one refused before it starts: the
            // earlier run's go, with what they report on the way muted.
            if (q->lookups) clear_lookups(q);
            return missing_input;
        }
        if (!q->lookups) {
            uint32_t code = korb_vector_create(&q->lookups, 0, nullptr, release_lookup);
            if (code != 0) return code;
        }
        return lookup_run(q);
    });
}

extern "C" KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_get_response(
    kestro_tonvalematch_query_handle handle, const char* ident, void** out_response) {
    call_frame frame("kestro_tonvalematch_query_get_response",
                     "kestro_tonvalematch_query_get_response( %p, %s, %p )", static_cast<void*>(handle),
                     ident, static_cast<void*>(out_response));
    if (!frame.module_initialized()) return not_initialized;
    query* q = as_query(handle);
    uint32_t code = frame.validate(q);
    if (code != 0) return frame.close(code);
    if (!out_response) return frame.refuse(invalid_argument, nullptr);
    if (korb_string_is_empty(ident))
        return frame.refuse(invalid_argument, "Parameter ident contains invalid data.");
    if (!korb_string_is_valid_utf8(ident))
        return frame.refuse(invalid_utf8, "Parameter ident contains invalid UTF8.");
    if (frame.is_busy(q)) return frame.refuse_busy();
    {
        query_lock_guard lock(q);
        void* data = nullptr;
        code = korb_hashtable_value_find(q->idents, ident, 0, &data, nullptr);
        if (code == 0 && !data) code = not_found;
        if (code == 0) code = response_build(q, ident, static_cast<ident_record*>(data), out_response);
    }
    return frame.close(code);
}

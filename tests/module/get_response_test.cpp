// Response retrieval: the checks of the export, responses before a run and after a failed
// one, the object joining the lookups' answers for one ident (context, values, children),
// objects living on after later runs and the query, and failures of the lookup and
// data-object services and of memory leaving nothing behind.
#include "lookup_fixture.h"

#include "kestro_tonvale_match_kdo.h"

namespace {

using kestro_test::kdo_child_count;
using kestro_test::kdo_context;
using kestro_test::kdo_value;
using kestro_test::last_errorinfo;
using namespace lookup_test;

// The text goes to the child getter together with an ordinal that counts from 1: a response with 7
// children answers for 1 to 7 and gives KESTRO_TVAM_NOT_FOUND for 8.
constexpr const char* child_key = "kestro_ctx_matchinfo!";

using GetResponse = LookupFixture;

// The value at key of the child at ordinal of a response.
std::string child_value(void* response, uint32_t ordinal, const char* key) {
    void* child = nullptr;
    // Both failures come back as marker texts, so a caller's EXPECT_EQ shows which step failed and
    // its loop over the ordinals goes on. The child is not released here:
    // LookupFingerprintResponse makes 21 of these calls and then finds one more live object than
    // before, the response itself.
    if (kestro_manager_kdo_child_get(response, child_key, ordinal, &child) != 0) return "<no child>";
    kestro_test::kdo_text text = kdo_value(child, key);
    return text.has_value ? text.text : "<no value>";
}

// The three values are compared as text. They number the lookups that were joined, not the
// matches: an ident answered by one lookup has 1, 1, 1 even with no match, and a compare ident
// split over three lookups has 1, 3, 3.
void expect_range(void* response, const char* start, const char* end, const char* count) {
    EXPECT_EQ(kdo_value(response, "kestro_val_rangestart").text, start);
    EXPECT_EQ(kdo_value(response, "kestro_val_rangeend").text, end);
    EXPECT_EQ(kdo_value(response, "kestro_val_rangecount").text, count);
}

// Each case isolates one check by what it leaves valid. The null out case also passes an empty
// ident, which would post a message of its own; that none is posted shows the out pointer is
// checked first. The query has not been run, so NOT_FOUND for "absent" shows that the ident is
// searched for before results are required: a known ident would give NO_RESULTS here.
TEST_F(GetResponse, ChecksInOrder) {
    kestro_tonvalematch_query_handle q = create();
    add_lookup_fp(q, "present", "12 34");
    // A non-null marker that is compared but not dereferenced. Starting from null would hide an
    // export that writes null to the out parameter when it refuses.
    void* untouched = reinterpret_cast<void*>(0x1);
    struct {
        const char* name;
        kestro_tonvalematch_query_handle query;
        // Where the bad byte stands decides the code. In "\xC3(" the lead byte has no continuation
        // byte, so not even the first character can be read and the ident counts as invalid data,
        // like an empty one. "ab\xC3" starts with good characters and breaks later, which gives
        // INVALID_UTF8.
        const char* ident;
        bool out;
        uint32_t code;
        const char* message; // null: none posted
    } const cases[] = {
        {"null query", nullptr, "present", true, KESTRO_TVAM_INVALID_ARGUMENT, nullptr},
        {"null out before the ident", q, "", false, KESTRO_TVAM_INVALID_ARGUMENT, nullptr},
        {"empty ident", q, "", true, KESTRO_TVAM_INVALID_ARGUMENT, "Parameter ident contains invalid data."},
        {"null ident", q, nullptr, true, KESTRO_TVAM_INVALID_ARGUMENT,
         "Parameter ident contains invalid data."},
        {"ident of undecodable start", q, "\xC3(", true, KESTRO_TVAM_INVALID_ARGUMENT,
         "Parameter ident contains invalid data."},
        {"ident not UTF-8", q, "ab\xC3", true, KESTRO_TVAM_INVALID_UTF8,
         "Parameter ident contains invalid UTF8."},
        {"ident never set", q, "absent", true, KESTRO_TVAM_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a call that posts nothing would pass on the record of the case before it,
        // since several cases share the same code.
        kestro_test::clear_errorinfo();
        void* response = untouched;
        EXPECT_EQ(kestro_tonvalematch_query_get_response(c.query, c.ident, c.out ? &response : nullptr),
                  c.code);
        EXPECT_EQ(response, untouched);
        auto info = last_errorinfo();
        ASSERT_TRUE(info.set);
        EXPECT_EQ(info.error, c.code);
        EXPECT_EQ(info.api, "kestro_tonvalematch_query_get_response");
        EXPECT_EQ(info.has_message, c.message != nullptr);
        if (c.message) {
            EXPECT_EQ(info.message, c.message);
        }
    }
}

// Three states are told apart with the same stored ident. No run, and a run refused for want of an
// id data source, both give NO_RESULTS because no lookup list exists yet. A run that gets as far
// as executing its lookup and fails there leaves a list with nothing in it, and the answer becomes
// a different code.
TEST_F(GetResponse, BeforeAnyRunAndAfterAFailedRun) {
    kestro_tonvalematch_query_handle q = create();
    add_lookup_fp(q, "a", "12 34");
    void* response = nullptr;
    EXPECT_EQ(kestro_tonvalematch_query_get_response(q, "a", &response), KESTRO_TVAM_NO_RESULTS);
    // Refused before the lookup list exists: still no results.
    EXPECT_EQ(kestro_tonvalematch_query_find_matches(q), KESTRO_TVAM_MISSING_INPUT);
    EXPECT_EQ(kestro_tonvalematch_query_get_response(q, "a", &response), KESTRO_TVAM_NO_RESULTS);
    // A run that failed leaves an empty list: the ident's lookup lies beyond it.
    set_id_source(q, "isrc");
    kestro_manager_test_fail_lookup_execute(1);
    EXPECT_NE(kestro_tonvalematch_query_find_matches(q), 0u);
    kestro_test::clear_errorinfo();
    EXPECT_EQ(kestro_tonvalematch_query_get_response(q, "a", &response), 0x90A20401u);
    auto info = last_errorinfo();
    EXPECT_EQ(info.error, 0x90A20401u);
    EXPECT_FALSE(info.has_message);
    EXPECT_EQ(response, nullptr);
}

// The refused run here differs from the one in BeforeAnyRunAndAfterAFailedRun, because an earlier
// run has already made the lookup list. The refusal empties that list instead of leaving old
// answers in it, so a caller can't read results that belong to a previous source.
TEST_F(GetResponse, RunRefusedForNoIdSourceDropsTheEarlierResults) {
    status_recorder recorder;
    kestro_tonvalematch_query_handle q = create(&recorder);
    set_id_source(q, "isrc");
    add_lookup_fp(q, "a", "12 34");
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    void* response = nullptr;
    ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "a", &response), 0u);
    kestro_manager_kdo_release(response);
    // The copy of a new source fails for memory after the old one was freed: the query is
    // left without an id data source, and its next run is refused before it starts.
    kestro_manager_test_fail_allocation(1, 0);
    EXPECT_EQ(kestro_tonvalematch_query_set_id_datasource(q, "other"), KESTRO_TVAM_OUT_OF_MEMORY);
    // The injected failure is switched off before the next calls, so the refusal below comes from
    // the null source and not from another failed allocation.
    kestro_manager_test_fail_allocation(0, 0);
    ASSERT_EQ(record_of(q)->id_source, nullptr);
    // The first run has filled the recorder. Clearing it makes the check below speak for the
    // refused run alone: it must report no status.
    recorder.events.clear();
    EXPECT_EQ(kestro_tonvalematch_query_find_matches(q), KESTRO_TVAM_MISSING_INPUT);
    EXPECT_TRUE(recorder.events.empty());
    // The first run's lookup went with the refusal.
    EXPECT_EQ(lookup_count(q), 0u);
    EXPECT_EQ(kestro_manager_test_live_lookups(), 0u);
    // One entry in the journal means the refused run created no lookup of its own, and its
    // released flag means the first run's lookup was let go and not merely taken off the list.
    std::vector<kestro_test::journaled_lookup> journal = kestro_test::lookup_journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_TRUE(journal[0].released);
    response = nullptr;
    // The list exists but is empty, so the ident's index lies past its end. This is why the code
    // is not NO_RESULTS, which stands for a query without a list.
    EXPECT_EQ(kestro_tonvalematch_query_get_response(q, "a", &response), KESTRO_TVAM_LOOKUP_INDEX_BEYOND);
    EXPECT_EQ(response, nullptr);
    // With a source again, the query runs as before.
    set_id_source(q, "isrc");
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "a", &response), 0u);
    kestro_manager_kdo_release(response);
}

// With 21 fingerprints ahead of it, "Track" lands in the second lookup, so its answer is found
// only if the ident's own lookup index is followed. A response read from the first lookup would
// fail here.
TEST_F(GetResponse, LookupFingerprintResponse) {
    kestro_tonvalematch_query_handle q = create();
    set_id_source(q, "isrc");
    add_lookup_fps(q, 21); // "Track" goes into the second lookup
    add_lookup_fp(q, "Track", "17 3 3");
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    // Taken after the run, because objects the service keeps for its lookups are already counted
    // by then. What a response adds is measured against this number.
    uint32_t service_objects = kestro_manager_test_live_kdos();

    void* response = nullptr;
    ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "TRACK", &response), 0u); // any letter case
    auto info = last_errorinfo();
    EXPECT_EQ(info.error, 0u);
    // The caller receives the sole reference, so the single release further down returns 0 and the
    // live count falls back to its earlier value.
    EXPECT_EQ(kestro_manager_test_kdo_refcount(response), 1u);
    EXPECT_EQ(kdo_context(response), "kestro_ctx_matchinfo");
    expect_range(response, "1", "1", "1");
    EXPECT_EQ(kdo_child_count(response), 7u);
    for (uint32_t k = 1; k <= 7; ++k) {
        EXPECT_EQ(child_value(response, k, "kestro_val_ordinal"), std::to_string(k));
        // The ident reads "Track", as it was stored, although the response was asked for as
        // "TRACK".
        EXPECT_EQ(child_value(response, k, "kestro_val_ident"), "Track");
        EXPECT_EQ(child_value(response, k, "kestro_val_querydata"), "17 3 3");
    }
    void* child = nullptr;
    EXPECT_EQ(kestro_manager_kdo_child_get(response, child_key, 8, &child), KESTRO_TVAM_NOT_FOUND);
    EXPECT_EQ(kestro_manager_test_live_kdos(), service_objects + 1);
    EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
    EXPECT_EQ(kestro_manager_test_live_kdos(), service_objects);

    // A fingerprint the service answers with no match still gets a response.
    ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "fp0", &response), 0u);
    EXPECT_EQ(kdo_child_count(response), 0u);
    expect_range(response, "1", "1", "1");
    EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
}

// The 41 identifiers go out as three parts, one lookup plus two extra ones, and must come back as
// one list of children. The ten lookup fingerprints share the query, so the exact count of 41 also
// shows that none of their answers slip in.
TEST_F(GetResponse, SplitCompareJoinsItsParts) {
    kestro_tonvalematch_query_handle q = create();
    set_id_source(q, "isrc");
    add_lookup_fps(q, 10);
    add_compare_fp(q, "cmp", identifiers(41));
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    ASSERT_EQ(ident_of(q, "cmp")->extra_lookup_count, 2u);

    void* response = nullptr;
    ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "cmp", &response), 0u);
    EXPECT_EQ(kdo_context(response), "kestro_ctx_matchinfo");
    expect_range(response, "1", "3", "3");
    EXPECT_EQ(kdo_child_count(response), 41u);
    // The position in the joined response and the ordinal stored in the child part ways after the
    // first part. Child 15 is "cand15" with ordinal 15 - 14 = 1, child 28 has 14, child 29 has 29
    // - 28 = 1 and child 41 has 13.
    for (uint32_t k = 1; k <= 41; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(child_value(response, k, "kestro_val_candidate"), "cand" + std::to_string(k));
        // The ordinal the identifier had within its part: 14, 14 and 13 of them.
        EXPECT_EQ(child_value(response, k, "kestro_val_ordinal"), std::to_string(k <= 14   ? k
                                                                                 : k <= 28 ? k - 14
                                                                                           : k - 28));
    }
    void* child = nullptr;
    EXPECT_EQ(kestro_manager_kdo_child_get(response, child_key, 42, &child), KESTRO_TVAM_NOT_FOUND);

    // Walking the children goes through every part in order.
    struct walk {
        std::vector<std::string> candidates;
        // The visitor takes a plain function and a data pointer, so the function is static and
        // reaches its list through data. It returns 0 for each child, and the walk goes on through
        // all 41.
        static uint32_t visit(void* data, void* c) {
            static_cast<walk*>(data)->candidates.push_back(kdo_value(c, "kestro_val_candidate").text);
            return 0;
        }
    } seen;
    kestro_manager_kdo_visitor visitor{walk::visit, &seen};
    EXPECT_EQ(kestro_manager_kdo_child_apply(response, &visitor), 0u);
    ASSERT_EQ(seen.candidates.size(), 41u);
    EXPECT_EQ(seen.candidates.front(), "cand1");
    EXPECT_EQ(seen.candidates[14], "cand15");
    EXPECT_EQ(seen.candidates.back(), "cand41");
    EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
}

// A new ident starts with lookup index 0, which is a valid index once a run has been made. The
// index check therefore passes and the refusal comes from the service, which was not sent this
// ident. The caller sees the mapped code, and the service's own code stays in source_error.
TEST_F(GetResponse, IdentAddedAfterTheRunAsksTheFirstLookup) {
    kestro_tonvalematch_query_handle q = create();
    set_id_source(q, "isrc");
    add_lookup_fp(q, "before", "13 1");
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    add_lookup_fp(q, "after", "13 1");
    EXPECT_EQ(ident_of(q, "after")->lookup_index, 0u);
    uint32_t objects = kestro_manager_test_live_kdos();
    void* response = reinterpret_cast<void*>(0x1);
    // The first lookup holds no answer for it: the service's code, mapped.
    EXPECT_EQ(kestro_tonvalematch_query_get_response(q, "after", &response), 0x90A20403u);
    EXPECT_EQ(last_errorinfo().source_error, KESTRO_MANAGER_E_LOOKUP_IDENT);
    EXPECT_EQ(response, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(kestro_manager_test_live_kdos(), objects);
}

// The source name echoed in each child tells which run a response came from. The early object must
// keep "first" after the second run has replaced the lookups, and after the query is gone, so each
// response has to hold references of its own to the lookups' answers.
TEST_F(GetResponse, ResponsesOutliveLaterRunsAndTheQuery) {
    kestro_tonvalematch_query_handle q = create();
    set_id_source(q, "first");
    add_compare_fp(q, "cmp", {"x", "y"});
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    void* early = nullptr;
    ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "cmp", &early), 0u);
    EXPECT_EQ(child_value(early, 2, "kestro_val_id_source"), "first");

    // The second run sends the new source; its responses come from its own lookups.
    set_id_source(q, "second");
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    void* late = nullptr;
    void* again = nullptr;
    ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "cmp", &late), 0u);
    ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "cmp", &again), 0u);
    EXPECT_NE(late, again); // a new object per call ...
    EXPECT_EQ(child_value(late, 1, "kestro_val_id_source"), "second");
    EXPECT_EQ(child_value(again, 1, "kestro_val_id_source"), "second");

    // ... over the same lookup response, which each object holds once.
    void* lookup = nullptr;
    ASSERT_EQ(korb_vector_get(record_of(q)->lookups, 0, &lookup), 0u);
    void* part = nullptr;
    // Asking the service directly gives a further reference to the same answer, so its count can
    // be watched. Releasing one of the two joined objects must lower it by exactly one; this extra
    // reference is given back below.
    ASSERT_EQ(tvam::lookup()->lookup_get_response(lookup, "cmp", &part), 0u);
    uint32_t held = kestro_manager_test_kdo_refcount(part);
    EXPECT_EQ(kestro_manager_kdo_release(again), 0u);
    EXPECT_EQ(kestro_manager_test_kdo_refcount(part), held - 1);
    EXPECT_EQ(kestro_manager_kdo_release(part), 0u);

    // The objects need neither the first run's lookups nor the query.
    release(q);
    EXPECT_EQ(child_value(early, 2, "kestro_val_candidate"), "y");
    EXPECT_EQ(child_value(early, 2, "kestro_val_id_source"), "first");
    EXPECT_EQ(child_value(late, 2, "kestro_val_id_source"), "second");
    EXPECT_EQ(kestro_manager_kdo_release(early), 0u);
    EXPECT_EQ(kestro_manager_kdo_release(late), 0u);
}

// The compare ident has three parts, so the k-th get-response call is the one for part k. Failing
// the second or third leaves one or two answers already fetched, and the live count shows they are
// given back. The last case lets the parts through and fails the creation of the joining object.
TEST_F(GetResponse, ServiceFailuresLeaveNothing) {
    struct {
        const char* name;
        void (*arm)(uint32_t);
        uint32_t k;
        uint32_t source_error;
    } const cases[] = {
        {"first part", kestro_manager_test_fail_lookup_get_response, 1, KESTRO_MANAGER_E_LOOKUP_INJECTED},
        {"second part", kestro_manager_test_fail_lookup_get_response, 2, KESTRO_MANAGER_E_LOOKUP_INJECTED},
        {"third part", kestro_manager_test_fail_lookup_get_response, 3, KESTRO_MANAGER_E_LOOKUP_INJECTED},
        {"object", kestro_manager_test_fail_kdo_create, 1, KESTRO_MANAGER_E_KDO_INJECTED},
    };
    kestro_tonvalematch_query_handle q = create();
    set_id_source(q, "isrc");
    add_compare_fp(q, "cmp", identifiers(41));
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    uint32_t objects = kestro_manager_test_live_kdos();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture lives for one pass of the loop, so a record logged for an earlier case can't
        // satisfy the search below.
        kestro_test::log_capture log;
        log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_ERROR);
        log.enable(0x10, KORB_LOG_LEVEL_ERROR);
        c.arm(c.k);
        void* response = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(kestro_tonvalematch_query_get_response(q, "cmp", &response), 0x90A20403u);
        EXPECT_EQ(last_errorinfo().source_error, c.source_error);
        EXPECT_EQ(response, reinterpret_cast<void*>(0x1));
        EXPECT_EQ(kestro_manager_test_live_kdos(), objects);
        // The caller gets one mapped code for all four cases. The log must also carry the
        // service's own code, posted from the source that builds the response, so the two failures
        // can still be told apart.
        bool build_record = false;
        for (const auto& r : log.records())
            build_record |= r.source == "kestro_tonvale_match_req_response" && r.code == c.source_error;
        EXPECT_TRUE(build_record);
        c.arm(0);
    }
    // Still usable.
    void* response = nullptr;
    ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "cmp", &response), 0u);
    EXPECT_EQ(kdo_child_count(response), 41u);
    EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
}

// Both idents go through the sweep because their paths differ: "lfp" reads one lookup and has 4
// children, "cmp" joins three parts into 41. Each run may end in success or in out of memory, and
// either way the out value and the live count must fit the outcome.
TEST_F(GetResponse, AllocationFailures) {
    kestro_tonvalematch_query_handle q = create();
    set_id_source(q, "isrc");
    add_lookup_fp(q, "lfp", "14 1");
    add_compare_fp(q, "cmp", identifiers(41));
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    uint32_t objects = kestro_manager_test_live_kdos();
    for (bool fail_all_after : {false, true}) {
        for (const char* ident : {"lfp", "cmp"}) {
            uint32_t runs = kestro_test::alloc_failure_sweep(
                [&](uint32_t) {
                    void* response = reinterpret_cast<void*>(0x1);
                    uint32_t code = kestro_tonvalematch_query_get_response(q, ident, &response);
                    if (code == 0) {
                        EXPECT_EQ(kdo_child_count(response), std::string(ident) == "cmp" ? 41u : 4u);
                        EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
                    } else {
                        EXPECT_EQ(code, KESTRO_TVAM_OUT_OF_MEMORY);
                        EXPECT_EQ(response, reinterpret_cast<void*>(0x1));
                    }
                    // Checked after success as well as after failure: a response that was built
                    // has been released by now, and one that was not must have given back the
                    // parts it had fetched.
                    EXPECT_EQ(kestro_manager_test_live_kdos(), objects);
                },
                fail_all_after);
            EXPECT_GE(runs, 6u); // record, its two arrays, three range texts
        }
    }
}

} // namespace

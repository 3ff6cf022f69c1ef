// Queries through the fourteen exports answered by the catalog service: the right
// references and scores for lookup and compare fingerprints (plain and wrapped), the id data
// source choosing the identifier space, per-request errors with the catalog's message,
// aborts, switching services, and allocation failures.
#include "catalog_fixture.h"

namespace {

using namespace catalog_test;

using CatalogService = CatalogFixture;

// The score the catalog itself gives an excerpt's best match, as the service writes it.
std::string direct_score(kestro_catalog* catalog, const char* id_source,
                         const std::vector<uint32_t>& frames) {
    kestro_catalog_fingerprint fp{static_cast<uint32_t>(frames.size()), frames.data()};
    kestro_catalog_results* results = nullptr;
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a function that returns a string. After a failed lookup the score stays empty, which the
    // caller must check before comparing with it.
    EXPECT_EQ(kestro_catalog_lookup(catalog, id_source, &fp, nullptr, &results, nullptr), 0u);
    std::string score;
    if (results && results->count > 0) {
        char text[32];
        // Four digits after the point, the form the service writes: a score of 0.93756 becomes
        // "0.9376" and a perfect one "1.0000". Comparing the texts avoids comparing floating-point
        // values.
        std::snprintf(text, sizeof text, "%.4f", results->matches[0].score);
        score = text;
    }
    kestro_catalog_results_free(results);
    return score;
}

// Counts over all events the recorder holds. The figure belongs to one run only if the recorder is
// fresh or is read before the next run, as the callers here do.
uint32_t count_status(const status_recorder& recorder, uint32_t status) {
    uint32_t n = 0;
    for (const status_event& e : recorder.events)
        n += e.status == status;
    return n;
}

// Four requests with known answers go through one query: an untouched excerpt, a noisy one, frames
// that belong to no reference, and a compare against two candidates. The plain and the wrapped
// pass have identical expectations, so the wrapping must leave no trace in the results.
TEST_F(CatalogService, LookupAndCompareFingerprintsFindTheirReferences) {
    const std::vector<uint32_t> exact = excerpt(0, 100, 120);
    // The first argument picks the reference, the second the start frame and the third the length,
    // so this excerpt has to come back as REF-B at offset 37. The last argument adds the noise
    // that lowers its score.
    const std::vector<uint32_t> noisy = excerpt(1, 37, 120, 0.10);
    const std::vector<uint32_t> cut = excerpt(2, 250, 120);
    kestro_test::Random other(99);
    const std::vector<uint32_t> stranger = kestro_test::random_walk(other, 120);
    // Taken from the catalog directly, past the service, so that the test needs no hard-coded
    // score for the noisy excerpt. An empty text would mean the catalog itself finds no match, and
    // the comparison further down would prove nothing.
    const std::string noisy_score = direct_score(catalog_, "isrc", noisy);
    ASSERT_FALSE(noisy_score.empty());
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "wrapped" : "plain");
        auto wrap = [&](const std::string& text) {
            return wrapped ? kestro_test::serialized_payload(text) : text;
        };
        status_recorder recorder;
        kestro_tonvalematch_query_handle q = create(&recorder);
        set_id_source(q, "isrc");
        add_lookup_fp(q, "exact", wrap(lookup_text(exact)));
        add_lookup_fp(q, "noisy", wrap(lookup_text(noisy)));
        add_lookup_fp(q, "stranger", wrap(lookup_text(stranger)));
        ASSERT_EQ(kestro_tonvalematch_query_set_compare_fp(q, "cmp", wrap(compare_text(cut)).c_str()), 0u);
        // The order of these calls numbers the candidates: REF-A is 1 and REF-C is 2. That is why
        // the one match below carries ordinal 2 although it is the sole entry of its response.
        add_compare_data(q, "cmp", "REF-A");
        add_compare_data(q, "cmp", "REF-C");
        ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);

        std::vector<match_values> m = matches_of(q, "exact");
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(value(m[0], "kestro_val_ident"), "exact");
        EXPECT_EQ(value(m[0], "kestro_val_ordinal"), "1");
        EXPECT_EQ(value(m[0], "kestro_val_identifier"), "REF-A");
        EXPECT_EQ(value(m[0], "kestro_val_id_source"), "isrc");
        EXPECT_EQ(value(m[0], "kestro_val_score"), "1.0000");
        EXPECT_EQ(value(m[0], "kestro_val_confidence"), "1.000000"); // the manager's match object
        EXPECT_EQ(value(m[0], "kestro_val_offset"), "100");
        EXPECT_EQ(value(m[0], "kestro_val_overlap"), "120");
        EXPECT_EQ(value(m[0], "kestro_val_bit_errors"), "0");
        EXPECT_EQ(m[0]["kestro_val_metadata_key"], (std::vector<std::string>{"title", "artist"}));
        EXPECT_EQ(m[0]["kestro_val_metadata_value"], (std::vector<std::string>{"Alpha", "Band A"}));
        EXPECT_EQ(m[0].count("kestro_val_candidate"), 0u);

        m = matches_of(q, "noisy");
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(value(m[0], "kestro_val_identifier"), "REF-B");
        EXPECT_EQ(value(m[0], "kestro_val_offset"), "37");
        EXPECT_EQ(value(m[0], "kestro_val_score"), noisy_score);
        // Proves that the noise took effect: had the score rounded to 1.0000, the exact and the
        // noisy case would test the same thing.
        EXPECT_LT(std::stod(value(m[0], "kestro_val_score")), 1.0);

        EXPECT_TRUE(matches_of(q, "stranger").empty());

        m = matches_of(q, "cmp"); // REF-A is compared and does not match
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(value(m[0], "kestro_val_candidate"), "REF-C");
        EXPECT_EQ(value(m[0], "kestro_val_identifier"), "REF-C");
        EXPECT_EQ(value(m[0], "kestro_val_ordinal"), "2");
        EXPECT_EQ(value(m[0], "kestro_val_score"), "1.0000");
        EXPECT_EQ(value(m[0], "kestro_val_offset"), "250");

        // One lookup of four requests: matches 1 + 1 + 0 + 1, candidates verified 1 + 1 + 0 + 2.
        EXPECT_EQ(count_status(recorder, KESTRO_TVAM_STATUS_LOOKUP_STARTED), 1u);
        // The stranger counts as answered although it has no match: an answer with nothing in it
        // is not an error, hence four answers and zero error reports.
        EXPECT_EQ(count_status(recorder, KESTRO_TVAM_STATUS_LOOKUP_ANSWERED), 4u);
        EXPECT_EQ(count_status(recorder, KESTRO_TVAM_STATUS_LOOKUP_DATA_SENT), 4u);
        EXPECT_EQ(count_status(recorder, KESTRO_TVAM_STATUS_LOOKUP_COMPLETE), 1u);
        EXPECT_EQ(count_status(recorder, KESTRO_TVAM_STATUS_LOOKUP_ERROR), 0u);
        EXPECT_EQ(recorder.events.back(), (status_event{3, 100, 3, 4}));
        release(q);
    }
}

TEST_F(CatalogService, IdDataSourceSelectsTheIdentifierSpace) {
    // "vorneltui" in any case: lookup fingerprints go with an object type, compare
    // identifiers as TUIs; both reach the references of "vorneltui" only.
    const std::vector<uint32_t> tui = excerpt(3, 10, 120);
    const std::vector<uint32_t> isrc = excerpt(0, 10, 120);
    // The same three requests run in every row and just the id source changes, so a difference in
    // the outcome comes from the identifier space. T-100 is found in the first row, REF-A in the
    // second, and a space that holds neither gives empty answers, not an error.
    struct {
        const char* id_source;
        const char* expected_lookup; // identifier found for the "tui" excerpt, or "" for none
        const char* expected_isrc;   // identifier found for the "isrc" excerpt
    } const cases[] = {
        {"VornelTUI", "T-100", ""},
        {"isrc", "", "REF-A"},
        {"grid", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id_source);
        kestro_tonvalematch_query_handle q = create();
        set_id_source(q, c.id_source);
        add_lookup_fp(q, "tui", lookup_text(tui));
        add_lookup_fp(q, "isrc", lookup_text(isrc));
        ASSERT_EQ(kestro_tonvalematch_query_set_compare_fp(q, "cmp", compare_text(tui).c_str()), 0u);
        add_compare_data(q, "cmp", "T-100");
        ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
        for (auto [ident, expected] :
             {std::pair{"tui", c.expected_lookup}, std::pair{"isrc", c.expected_isrc}}) {
            std::vector<match_values> m = matches_of(q, ident);
            if (*expected == 0) {
                EXPECT_TRUE(m.empty()) << ident;
            } else {
                ASSERT_EQ(m.size(), 1u) << ident;
                EXPECT_EQ(value(m[0], "kestro_val_identifier"), expected);
            }
        }
        std::vector<match_values> m = matches_of(q, "cmp");
        if (std::string(c.expected_lookup) == "T-100") {
            ASSERT_EQ(m.size(), 1u);
            // The query was given VornelTUI, but the match carries the lower-case spelling, so the
            // reported id source is not simply the query's text handed back.
            EXPECT_EQ(value(m[0], "kestro_val_id_source"), "vorneltui");
        } else {
            EXPECT_TRUE(m.empty()); // T-100 is not an identifier of this space
        }
        release(q);
    }
}

TEST_F(CatalogService, MalformedContentIsARequestErrorWithTheCatalogsMessage) {
    const std::string frames = lookup_text(excerpt(0, 0, 120));
    const std::string good = lookup_text(excerpt(1, 0, 120));
    // Each text breaks one rule of its format: "3,1,2" announces three values and carries two,
    // "2,17,x9" has the right count but a value that is no number. The compare texts fail on the
    // algorithm's name in one case and on the absent sub-fingerprints in the other.
    struct {
        const char* name;
        bool compare;
        std::string text;
        uint32_t catalog_code;
    } const cases[] = {
        {"count differs", false, "3,1,2", KESTRO_CATALOG_E_FINGERPRINT},
        {"not a number", false, "2,17,x9", KESTRO_CATALOG_E_FINGERPRINT},
        {"unknown algorithm", true,
         "<fp><ALGORITHM><NAME>other</NAME><VERSION>1</VERSION></ALGORITHM><SUBFINGERPRINTS>" + frames +
             "</SUBFINGERPRINTS></fp>",
         KESTRO_CATALOG_E_ALGORITHM},
        {"no sub-fingerprints", true,
         "<fp><ALGORITHM><NAME>subfp32</NAME><VERSION>1</VERSION></ALGORITHM></fp>",
         KESTRO_CATALOG_E_FINGERPRINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestro_catalog_fingerprint* fp = nullptr;
        kestro_catalog_error expected{};
        // The catalog's parser is asked first, outside the service, for the code and message of
        // this text. The run below must report the same two, so the test does not repeat the
        // catalog's wording.
        uint32_t code = c.compare ? kestro_catalog_fingerprint_parse_compare(c.text.c_str(), &fp, &expected)
                                  : kestro_catalog_fingerprint_parse_lookup(c.text.c_str(), &fp, &expected);
        ASSERT_EQ(code, c.catalog_code);
        ASSERT_STRNE(expected.message, "");

        // The message is posted on the thread that reports: read it inside the callback.
        std::vector<kestro_test::errorinfo> posted;
        status_recorder recorder;
        recorder.hook = [&](uint32_t status, uint32_t, uint8_t*) {
            if (status == KESTRO_TVAM_STATUS_LOOKUP_ERROR) posted.push_back(kestro_test::last_errorinfo());
        };
        kestro_tonvalematch_query_handle q = create(&recorder);
        set_id_source(q, "isrc");
        // A sound request goes in beside the broken one, to show that the error stays with its own
        // request and does not fail the run.
        add_lookup_fp(q, "good", good);
        if (c.compare) {
            ASSERT_EQ(kestro_tonvalematch_query_set_compare_fp(q, "bad", c.text.c_str()), 0u);
            add_compare_data(q, "bad", "REF-A");
        } else {
            add_lookup_fp(q, "bad", c.text);
        }
        ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u); // the other request is answered
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].error, c.catalog_code);
        EXPECT_EQ(posted[0].message, std::string("request 'bad': ") + expected.message);
        EXPECT_TRUE(matches_of(q, "bad").empty());
        EXPECT_EQ(matches_of(q, "good").size(), 1u);
        EXPECT_EQ(count_status(recorder, KESTRO_TVAM_STATUS_LOOKUP_ANSWERED),
                  1u); // only the good request is answered
        release(q);
    }
}

TEST_F(CatalogService, UnknownCandidateIsReportedAndTheOthersCompared) {
    std::vector<kestro_test::errorinfo> posted;
    status_recorder recorder;
    recorder.hook = [&](uint32_t status, uint32_t, uint8_t*) {
        if (status == KESTRO_TVAM_STATUS_LOOKUP_ERROR) posted.push_back(kestro_test::last_errorinfo());
    };
    kestro_tonvalematch_query_handle q = create(&recorder);
    set_id_source(q, "isrc");
    ASSERT_EQ(kestro_tonvalematch_query_set_compare_fp(q, "cmp", compare_text(excerpt(1, 5, 120)).c_str()),
              0u);
    add_compare_data(q, "cmp", "NOPE");
    add_compare_data(q, "cmp", "REF-B");
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].error, KESTRO_MANAGER_E_LOOKUP_CANDIDATE);
    EXPECT_EQ(posted[0].message, "request 'cmp': candidate 'NOPE' is not in the catalog's id source 'isrc'");
    std::vector<match_values> m = matches_of(q, "cmp");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(value(m[0], "kestro_val_candidate"), "REF-B");
    // The unknown name was added first and REF-B still has ordinal 2, so skipping a candidate does
    // not renumber those after it.
    EXPECT_EQ(value(m[0], "kestro_val_ordinal"), "2");
    EXPECT_EQ(recorder.events.back().total_second, 1u); // one candidate verified
}

TEST_F(CatalogService, AbortDuringExecutionEndsTheRunCleanly) {
    // One worker answers the twenty requests one after another: an abort at the lookup's
    // start or at the first answer leaves the other requests unanswered and no report of
    // them sent. The query then runs again normally.
    ASSERT_EQ(kestro_manager_lookup_set_workers(1), 0u);
    // 5 is the report that a lookup has started, 6 that a request was answered and 8 that the
    // lookup is complete, so the abort arrives before, during and after the answers.
    for (uint32_t at : {5u, 6u, 8u}) {
        SCOPED_TRACE(at);
        status_recorder recorder;
        // Disarmed after the abort, so the same query and recorder can go through a second run
        // that completes.
        bool armed = true;
        recorder.hook = [&](uint32_t status, uint32_t, uint8_t* abort) {
            if (armed && status == at) *abort = 1;
        };
        kestro_tonvalematch_query_handle q = create(&recorder);
        set_id_source(q, "isrc");
        for (uint32_t i = 0; i < 20; ++i)
            add_lookup_fp(q, "fp" + std::to_string(i), lookup_text(excerpt(i % 3, 10 * i, 120)));
        EXPECT_EQ(kestro_tonvalematch_query_find_matches(q), 0x90A20403u);
        // The returned code is the same for other failures of the lookup service, so the source
        // error is what identifies an abort.
        EXPECT_EQ(kestro_test::last_errorinfo().source_error, KESTRO_MANAGER_E_LOOKUP_ABORTED);
        EXPECT_EQ(recorder.events.back().status, at); // nothing reported after the abort
        // At status 5 there is no answer to count yet, at status 6 the aborting answer itself is
        // counted, and at status 8 all twenty have gone out already.
        EXPECT_EQ(count_status(recorder, KESTRO_TVAM_STATUS_LOOKUP_ANSWERED), at == 5   ? 0u
                                                                              : at == 6 ? 1u
                                                                                        : 20u);
        // Even the abort at status 8, with every answer in, drops the lookups: results are kept or
        // discarded for the run as a whole, and a response can then no longer be fetched.
        EXPECT_EQ(lookup_count(q), 0u);
        EXPECT_EQ(kestro_manager_test_live_lookups(), 0u);
        void* response = nullptr;
        EXPECT_EQ(kestro_tonvalematch_query_get_response(q, "fp0", &response), 0x90A20401u);

        armed = false;
        ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
        EXPECT_EQ(matches_of(q, "fp19").size(), 1u);
        release(q);
    }
}

TEST_F(CatalogService, SelectingServices) {
    std::string garbage = dir_ + "/garbage.catalog";
    FILE* f = std::fopen(garbage.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a catalog, only some text that is long enough to be a header", f);
    std::fclose(f);
    struct {
        const char* name;
        std::string path;
        uint32_t code;
    } const refusals[] = {
        {"empty path", "", KESTRO_MANAGER_E_LOOKUP_ARGUMENT},
        {"missing file", dir_ + "/missing.catalog", KESTRO_CATALOG_E_IO},
        {"not a catalog", garbage, KESTRO_CATALOG_E_CORRUPT},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        kestro_test::clear_errorinfo();
        EXPECT_EQ(kestro_manager_lookup_use_catalog(r.path.c_str()), r.code);
        // What an application reads back: the catalog's message behind the code, or the
        // manager's own for an argument refused before the catalog was asked.
        uint32_t error = 1, source_error = 1;
        const char* api = "untouched";
        const char* message = "untouched";
        ASSERT_EQ(kestro_manager_errorinfo_get(&error, &source_error, &api, &message), 1u);
        EXPECT_EQ(error, r.code);
        EXPECT_EQ(source_error, r.code);
        EXPECT_STREQ(api, "kestro_manager_lookup_use_catalog");
        ASSERT_NE(message, nullptr);
        EXPECT_NE(std::string(message), "");
        // Every output may be omitted. The result is 1 again, so reading the record has not
        // cleared it, and the control read after this still finds the same one.
        EXPECT_EQ(kestro_manager_errorinfo_get(nullptr, nullptr, nullptr, nullptr), 1u);
        kestro_test::errorinfo control = kestro_test::last_errorinfo(); // the same record
        EXPECT_EQ(control.error, error);
        EXPECT_EQ(control.message, message);
        EXPECT_FALSE(control.via_interface);
    }
    EXPECT_EQ(kestro_manager_lookup_use_catalog(nullptr), KESTRO_MANAGER_E_LOOKUP_ARGUMENT);
    EXPECT_EQ(kestro_manager_lookup_use_catalog_handle(nullptr), KESTRO_MANAGER_E_LOOKUP_ARGUMENT);
    EXPECT_EQ(kestro_manager_lookup_set_workers(257), KESTRO_MANAGER_E_LOOKUP_ARGUMENT);
    EXPECT_EQ(kestro_manager_lookup_set_workers(3), 0u);
    EXPECT_EQ(kestro_manager_lookup_get_workers(), 3u);

    // A refused switch keeps the service in use; then the catalog file opened by the
    // service itself, then the echo service again.
    const std::string text = lookup_text(excerpt(2, 0, 120));
    // Each call builds a new query, so it is answered by whichever service is selected at that
    // moment. The matches are held as strings of their own and stay readable after the query is
    // released.
    auto first_identifier = [&]() {
        kestro_tonvalematch_query_handle q = create();
        set_id_source(q, "isrc");
        add_lookup_fp(q, "a", text);
        EXPECT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
        std::vector<match_values> m = matches_of(q, "a");
        release(q);
        return m.empty() ? std::string("none") : value(m[0], "kestro_val_identifier");
    };
    EXPECT_EQ(first_identifier(), "REF-C");
    ASSERT_EQ(kestro_manager_lookup_use_catalog(path_.c_str()), 0u);
    EXPECT_EQ(first_identifier(), "REF-C");
    ASSERT_EQ(kestro_manager_lookup_use_echo(), 0u);
    EXPECT_EQ(first_identifier(), "none"); // the echo answers (120 mod 10) = 0 matches
}

TEST_F(CatalogService, AllocationFailures) {
    // The whole query through the catalog: every run either succeeds with the right answer
    // or ends with a clean out-of-memory code; the sweep checks the heap after each.
    const std::string lookup = lookup_text(excerpt(0, 50, 120));
    const std::string compare = compare_text(excerpt(1, 60, 120));
    const std::string wrapped = kestro_test::serialized_payload(lookup_text(excerpt(2, 70, 120)));
    uint32_t completed = 0;
    // The sweep calls the body repeatedly with different allocations failing, so the body must
    // leave nothing behind: success or failure, it ends with the release of any query it got and a
    // check for zero live lookups.
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t) {
        kestro_tonvalematch_query_handle q = nullptr;
        uint32_t code = kestro_tonvalematch_query_create(user_->get(), nullptr, nullptr, &q);
        // Every step runs only if all before it succeeded, so code keeps the first failure and the
        // branches below can tell by q and code how far the run came.
        if (code == 0) code = kestro_tonvalematch_query_set_id_datasource(q, "isrc");
        if (code == 0) code = kestro_tonvalematch_query_set_lookup_fp(q, "a", lookup.c_str());
        if (code == 0) code = kestro_tonvalematch_query_set_lookup_fp(q, "w", wrapped.c_str());
        if (code == 0) code = kestro_tonvalematch_query_set_compare_fp(q, "c", compare.c_str());
        if (code == 0) code = kestro_tonvalematch_query_set_compare_data(q, "c", "REF-B");
        if (!q) { // query_create passes the failing service's own out-of-memory code on
            // The mask keeps the failure bit and the low 16 bits and ignores which service the
            // code came from: 0x90A20002 and 0x80A10002 would both give 0x80000002.
            EXPECT_EQ(code & 0x8000FFFFu, 0x80000002u) << std::hex << code;
        } else if (code != 0) { // an input refused for its failed copy (the inputs' tests pin the codes)
            // Here the mask does the opposite: it keeps the upper half, which marks the code as
            // this module's, and leaves the low half open.
            EXPECT_EQ(code & 0xFFFF0000u, 0x90A20000u) << std::hex << code;
        } else {
            code = kestro_tonvalematch_query_find_matches(q);
            void* response = nullptr;
            if (code == 0) code = kestro_tonvalematch_query_get_response(q, "c", &response);
            if (code == 0) {
                EXPECT_EQ(kestro_test::kdo_child_count(response), 1u);
                EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
                ++completed;
            } else {
                EXPECT_EQ(code, KESTRO_TVAM_OUT_OF_MEMORY);
            }
        }
        if (q) {
            EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
        }
        EXPECT_EQ(kestro_manager_test_live_lookups(), 0u);
    });
    EXPECT_GE(runs, 10u);
    // Guards against a sweep in which every run failed, which would satisfy all the checks on the
    // error codes without a single correct answer.
    EXPECT_GE(completed, 1u);
}

} // namespace

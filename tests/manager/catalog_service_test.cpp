/*
 * catalog_service_test.cpp - the lookup service answering from a catalog, seen through the
 * lookup interface: the reports of an execute with their amounts and messages, and the
 * requests it cannot answer, each failing alone with its code and message on the response.
 */
#include "../catalog/fingerprint_generator.h"
#include "kestro_catalog.h"
#include "kestro_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Sends lookups through the manager's lookup interface to a small in-memory catalog and compares
// the status reports and responses with exact expectations. The fixture lends that catalog to the
// manager, whose service selection and worker count are global settings, so teardown puts both
// back for the next test. A test creates a lookup, adds requests and their data by identifier,
// executes it, then reads one response per identifier and releases it. Lookups are kept by the
// fixture and released only in teardown, before the service is switched away and the catalog
// closed. The last test also builds a catalog file, to interrupt its opening and check that the
// service in use stays in place.
const kestro_manager_handle_record* manager() {
    return static_cast<const kestro_manager_handle_record*>(kestro_manager_get_handle());
}

// One status report, with the message copied into a string so that it can be read after the
// callback has returned. The defaulted comparison covers all four fields, which lets a whole run
// be checked as one vector.
struct seen_report {
    uint32_t kind, status, amount;
    std::string message;
    bool operator==(const seen_report&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails. The
// amount is printed in hex because failure reports carry an error code there; std::dec then puts
// the stream back for the next report.
void PrintTo(const seen_report& r, std::ostream* os) {
    *os << "{" << r.kind << ", " << r.status << ", 0x" << std::hex << r.amount << std::dec << ", \""
        << r.message << "\"}";
}

// Collects the reports of a run. The caller's id is taken at construction, so the log must be
// created on the thread that executes the lookup. There is no lock: tests read the log only after
// lookup_execute has returned.
struct report_log {
    std::vector<seen_report> reports;
    std::thread::id caller = std::this_thread::get_id();
    uint32_t on_caller = 0;
    static void callback(void* data, const kestro_lookup_status_report* report, uint8_t*) {
        auto* log = static_cast<report_log*>(data);
        log->reports.push_back({report->kind, report->status, report->amount, report->message});
        if (std::this_thread::get_id() == log->caller) ++log->on_caller;
    }
};

// One piece of request data. The ordinal counts from 1 and tells repeated keys apart, as with two
// candidates under the same key at ordinals 1 and 2.
struct item {
    const char* key;
    std::string value;
    uint32_t ordinal;
};

// Holds what every test shares: two references of 300 frames, R1 in id source isrc and T1 in
// vorneltui, so a test can address either source.
class ManagerCatalogService : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(
            manager()->interface_get(KESTRO_INTERFACE_LOOKUP, 0, 0, reinterpret_cast<void**>(&lookup_if_)),
            0u);
        ASSERT_EQ(kestro_catalog_open_memory(&catalog_, nullptr), 0u);
        frames_ = kestro_test::make_references(5, 2, 300);
        // The repeated key and the empty value are deliberate test data: a response that merged
        // keys or dropped empty values would fail the metadata check in the first test.
        const kestro_catalog_metadata meta[] = {{"title", "One"}, {"title", "Uno"}, {"note", ""}};
        kestro_catalog_reference refs[] = {{"R1", "isrc", frames_[0].data(), 300, meta, 3},
                                           {"T1", "vorneltui", frames_[1].data(), 300, nullptr, 0}};
        for (const auto& ref : refs)
            ASSERT_EQ(kestro_catalog_add(catalog_, &ref, nullptr, nullptr), 0u);
        // The catalog is lent, not handed over: the fixture keeps the handle and has to leave it
        // open for as long as the service answers from it.
        ASSERT_EQ(kestro_manager_lookup_use_catalog_handle(catalog_), 0u);
        ASSERT_EQ(kestro_manager_lookup_set_workers(1), 0u); // requests answered in order
    }
    // The order matters: lookups go first, since they keep the service they were made with, then
    // the service is switched, and only then is the lent catalog closed.
    void TearDown() override {
        for (void* lookup : lookups_)
            EXPECT_EQ(lookup_if_->lookup_release(lookup), 0u);
        EXPECT_EQ(kestro_manager_lookup_use_echo(), 0u);
        EXPECT_EQ(kestro_manager_lookup_set_workers(0), 0u);
        kestro_catalog_close(catalog_);
        EXPECT_EQ(lookup_if_->release(lookup_if_), 0u);
        // Both counts must be back at zero, so a test that forgets to release a response fails
        // here. Matches fetched as children are not released by the tests and do not count against
        // this.
        EXPECT_EQ(kestro_manager_test_live_lookups(), 0u);
        EXPECT_EQ(kestro_manager_test_live_kdos(), 0u);
    }
    // A lookup that reports to log, or to no callback when log is null.
    void* create(report_log* log) {
        void* lookup = nullptr;
        kestro_lookup_status_fn cb = log ? report_log::callback : nullptr;
        EXPECT_EQ(lookup_if_->lookup_create(lookup_if_, cb, log, &lookup), 0u);
        // Only a lookup that was really made is kept for teardown. It may outlive the log it
        // points to, so it must not be executed again once that log is gone.
        if (lookup) lookups_.push_back(lookup);
        return lookup;
    }
    // The identifier ties the data to its request. A failed ASSERT leaves only this helper; the
    // calling test goes on, already marked as failed.
    void add(void* lookup, const char* type, const char* ident, const std::vector<item>& items) {
        ASSERT_EQ(lookup_if_->lookup_add_request(lookup, type, ident, "tvam", 0), 0u);
        for (const item& i : items)
            ASSERT_EQ(lookup_if_->lookup_add_data(lookup, ident, i.key, i.value.c_str(), i.ordinal), 0u);
    }
    // Formats 100 frames of a reference as lookup text. The offset can be at most 200, because a
    // reference has 300 frames. The text is copied so the catalog's buffer can be freed here.
    std::string lookup_text(size_t ref, uint32_t offset) const {
        char* text = nullptr;
        EXPECT_EQ(kestro_catalog_fingerprint_format_lookup(frames_[ref].data() + offset, 100, &text, nullptr),
                  0u);
        std::string out = text;
        kestro_catalog_text_free(text);
        return out;
    }
    // The same excerpt in the format that compare requests take; the two formats go under
    // different data keys, qvl for match requests and fpx for compare requests.
    std::string compare_text(size_t ref, uint32_t offset) const {
        char* text = nullptr;
        EXPECT_EQ(
            kestro_catalog_fingerprint_format_compare(frames_[ref].data() + offset, 100, &text, nullptr), 0u);
        std::string out = text;
        kestro_catalog_text_free(text);
        return out;
    }
    // The response of ident (a reference the caller releases).
    void* response(void* lookup, const char* ident) {
        void* kdo = nullptr;
        // EXPECT is used because ASSERT cannot return from a function that has a result. The
        // identifier is streamed to show which response was missing.
        EXPECT_EQ(lookup_if_->lookup_get_response(lookup, ident, &kdo), 0u) << ident;
        return kdo;
    }

    kestro_lookup_interface* lookup_if_ = nullptr;
    kestro_catalog* catalog_ = nullptr;
    // The frames behind the references; excerpts cut from them are what the requests search for,
    // so the expected match and offset are known.
    std::vector<std::vector<uint32_t>> frames_;
    // Every lookup made by create, released in teardown.
    std::vector<void*> lookups_;
    kestro_test::user user_;
};

constexpr char match_type[] = "kestro_lookup_type_match_id";
constexpr char compare_type[] = "kestro_lookup_type_compare_match_id";

// Gets the expected message by giving the same bad text to the catalog's own parser, so the test
// follows the catalog's wording instead of repeating it. The text must be one the parser refuses.
std::string catalog_message(const std::string& text) {
    kestro_catalog_fingerprint* fp = nullptr;
    kestro_catalog_error error{};
    EXPECT_NE(kestro_catalog_fingerprint_parse_lookup(text.c_str(), &fp, &error), 0u);
    return error.message;
}

TEST_F(ManagerCatalogService, ExecuteReportsEachRequestFromTheServiceThread) {
    report_log log;
    void* lookup = create(&log);
    add(lookup, match_type, "m",
        {{"kestro_lookup_data_qvl_querydata", lookup_text(0, 40), 1},
         {"kestro_lookup_data_id_source", "isrc", 1}});
    // Candidate X9 is unknown and T1 is stored, so this request produces a candidate failure
    // report and still gets an answer.
    add(lookup, compare_type, "c",
        {{"kestro_lookup_data_fpx_querydata", compare_text(1, 7), 1},
         {"kestro_lookup_data_tui", "X9", 1},
         {"kestro_lookup_data_tui", "T1", 2}});
    // This text does not parse as a fingerprint, so the request fails while its neighbours are
    // answered.
    add(lookup, match_type, "bad",
        {{"kestro_lookup_data_qvl_querydata", "2,5", 1}, {"kestro_lookup_data_id_source", "isrc", 1}});
    // No id source is given here; it has to be derived from the object type, whose mixed case
    // differs from the stored vorneltui.
    add(lookup, match_type, "t",
        {{"kestro_lookup_data_qvl_querydata", lookup_text(1, 0), 1},
         {"kestro_lookup_data_object_type", "VornelTUI", 1}});
    ASSERT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), 0u);
    // The order can be fixed because a single worker answers the requests as added. Started and
    // complete carry 4, the number of requests, failed one included. An answered request adds two
    // reports, the failed one just its failure, whose amount is the error code: 2 + 2 + 3 + 1 + 2
    // + 1 = 11.
    const std::vector<seen_report> expected = {
        {1, 1, 0, "lookup connecting"},
        {20, 8, 4, "lookup started"},
        {20, 10, 1, "request answered"},
        {20, 11, 1, "candidates verified"},
        {20, 14, KESTRO_MANAGER_E_LOOKUP_CANDIDATE,
         "request 'c': candidate 'X9' is not in the catalog's id source 'vorneltui'"},
        {20, 10, 1, "request answered"},
        {20, 11, 1, "candidates verified"},
        {20, 14, KESTRO_CATALOG_E_FINGERPRINT, "request 'bad': " + catalog_message("2,5")},
        {20, 10, 1, "request answered"},
        {20, 11, 1, "candidates verified"},
        {20, 12, 4, "lookup complete"},
    };
    EXPECT_EQ(log.reports, expected);
    // No report arrived on the thread that called lookup_execute, which is the one that built the
    // log.
    EXPECT_EQ(log.on_caller, 0u);

    // Every metadata entry, in order, with repeated keys and an empty value.
    void* m = response(lookup, "m");
    void* match = nullptr;
    ASSERT_EQ(kestro_manager_kdo_child_get(m, "kestro_ctx_matchinfo!", 1, &match), 0u);
    // The excerpt was cut from frame 40 of R1, so the match must report that position.
    EXPECT_EQ(kestro_test::kdo_value(match, "kestro_val_offset").text, "40");
    std::vector<std::string> keys, values;
    // Three entries were stored, but ordinal 4 is read too, so an extra entry would show up.
    // has_value separates the empty value of the note from an entry that does not exist.
    for (uint32_t o = 1; o <= 4; ++o) {
        kestro_test::kdo_text k = kestro_test::kdo_value(match, "kestro_val_metadata_key", o);
        kestro_test::kdo_text v = kestro_test::kdo_value(match, "kestro_val_metadata_value", o);
        if (k.has_value) keys.push_back(k.text);
        if (v.has_value) values.push_back(v.text);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "title", "note"}));
    EXPECT_EQ(values, (std::vector<std::string>{"One", "Uno", ""}));
    EXPECT_FALSE(kestro_test::kdo_value(m, "kestro_val_error_code").has_value);
    EXPECT_EQ(kestro_manager_kdo_release(m), 0u);

    void* t = response(lookup, "t"); // the object type names the id source in lower case
    EXPECT_EQ(kestro_test::kdo_child_count(t), 1u);
    EXPECT_EQ(kestro_manager_kdo_release(t), 0u);
    void* bad = response(lookup, "bad");
    EXPECT_EQ(kestro_test::kdo_child_count(bad), 0u);
    EXPECT_EQ(kestro_test::kdo_value(bad, "kestro_val_error_code").text, "0x90300003");
    // Index 7 is the failure report of this request, so the response must carry the same text as
    // the report, prefix included.
    EXPECT_EQ(kestro_test::kdo_value(bad, "kestro_val_error_message").text, expected[7].message);
    EXPECT_EQ(kestro_manager_kdo_release(bad), 0u);
}

// An execute whose reports go nowhere makes none, and answers as one that reports: the
// failed request and the unknown candidate are on the responses alike.
TEST_F(ManagerCatalogService, WithoutACallbackTheAnswersAreTheSame) {
    // The parts of a response that must not depend on whether a callback was given.
    struct answer {
        uint32_t matches;
        std::string error_code, error_message;
        bool operator==(const answer&) const = default;
    };
    const char* idents[] = {"m", "c", "bad"};
    std::vector<answer> answers[2];
    report_log log;
    for (int run = 0; run < 2; ++run) {
        // Run 0 reports to the log; run 1 gets null, which makes create pass no callback either.
        void* lookup = create(run == 0 ? &log : nullptr);
        add(lookup, match_type, "m",
            {{"kestro_lookup_data_qvl_querydata", lookup_text(0, 40), 1},
             {"kestro_lookup_data_id_source", "isrc", 1}});
        add(lookup, compare_type, "c",
            {{"kestro_lookup_data_fpx_querydata", compare_text(1, 7), 1},
             {"kestro_lookup_data_tui", "X9", 1},
             {"kestro_lookup_data_tui", "T1", 2}});
        add(lookup, match_type, "bad",
            {{"kestro_lookup_data_qvl_querydata", "2,5", 1}, {"kestro_lookup_data_id_source", "isrc", 1}});
        ASSERT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), 0u);
        for (const char* ident : idents) {
            void* r = response(lookup, ident);
            answers[run].push_back({kestro_test::kdo_child_count(r),
                                    kestro_test::kdo_value(r, "kestro_val_error_code").text,
                                    kestro_test::kdo_value(r, "kestro_val_error_message").text});
            EXPECT_EQ(kestro_manager_kdo_release(r), 0u);
        }
    }
    // The log is checked after both runs, so the count of 9 also shows that the second run added
    // nothing to it: 2 + 2 × 2 + 1 + 1 + 1.
    EXPECT_EQ(log.reports.size(), 9u); // first two, two per answer, one candidate, one failure, last
    EXPECT_EQ(answers[1], answers[0]);
    // Equality alone would also hold if both runs were wrong in the same way, so the known results
    // are checked: T1 is found despite the unknown X9.
    EXPECT_EQ(answers[1][1].matches, 1u);
    EXPECT_EQ(answers[1][2].error_code, "0x90300003");
}

// Each case puts one incomplete request ahead of a good one in the same lookup, then checks that
// the first fails with its own message and the second still finds R1.
TEST_F(ManagerCatalogService, RequestsItCannotAnswerFailAlone) {
    const std::string fp = lookup_text(0, 0);
    const std::string doc = compare_text(0, 0);
    struct {
        const char* type;
        // Ordinals pair a candidate with its id source. In the last case the id has ordinal 1 and
        // the source ordinal 2, so candidate 1 is left without one.
        std::vector<item> items;
        const char* message;
    } const cases[] = {
        {"kestro_lookup_type_other",
         {{"kestro_lookup_data_qvl_querydata", fp, 1}},
         "unknown request type 'kestro_lookup_type_other'"},
        {match_type, {{"kestro_lookup_data_id_source", "isrc", 1}}, "no lookup fingerprint"},
        {match_type, {{"kestro_lookup_data_qvl_querydata", fp, 1}}, "no id source or object type"},
        {compare_type, {{"kestro_lookup_data_id", "R1", 1}}, "no compare fingerprint"},
        {compare_type, {{"kestro_lookup_data_fpx_querydata", doc, 1}}, "no compare candidates"},
        {compare_type,
         {{"kestro_lookup_data_fpx_querydata", doc, 1},
          {"kestro_lookup_data_id", "R1", 1},
          {"kestro_lookup_data_id_source", "isrc", 2}},
         "candidate 1 has no id source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        report_log log;
        void* lookup = create(&log);
        add(lookup, c.type, "x", c.items);
        add(lookup, match_type, "ok",
            {{"kestro_lookup_data_qvl_querydata", fp, 1}, {"kestro_lookup_data_id_source", "isrc", 1}});
        ASSERT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), 0u);
        const std::string message = std::string("request 'x': ") + c.message;
        ASSERT_GE(log.reports.size(), 3u);
        // Index 2 follows the connecting and started reports. The bad request was added first and
        // the single worker takes it first, so its failure must be the third report.
        EXPECT_EQ(log.reports[2], (seen_report{20, 14, KESTRO_MANAGER_E_LOOKUP_REQUEST, message}));
        void* x = response(lookup, "x");
        EXPECT_EQ(kestro_test::kdo_child_count(x), 0u);
        EXPECT_EQ(kestro_test::kdo_value(x, "kestro_val_error_code").text, "0x90100017");
        EXPECT_EQ(kestro_test::kdo_value(x, "kestro_val_error_message").text, message);
        EXPECT_EQ(kestro_manager_kdo_release(x), 0u);
        void* ok = response(lookup, "ok");
        EXPECT_EQ(kestro_test::kdo_child_count(ok), 1u);
        EXPECT_EQ(kestro_manager_kdo_release(ok), 0u);
    }
}

// A fingerprint too poor in information is answered, not failed: no matches, the catalog's
// outcome and reason on the response; a match object carries the catalog's confidence.
TEST_F(ManagerCatalogService, LowInformationIsAnAnswerWithTheCatalogsReason) {
    // Sixty equal frames make an excerpt that parses but says nothing about a recording; the
    // expected reason below quotes this count, so the two must change together.
    std::vector<uint32_t> still(60, 0x12345678u);
    char* text = nullptr;
    ASSERT_EQ(kestro_catalog_fingerprint_format_lookup(still.data(), 60, &text, nullptr), 0u);
    const std::string silence = text;
    kestro_catalog_text_free(text);
    ASSERT_EQ(kestro_catalog_fingerprint_format_compare(still.data(), 60, &text, nullptr), 0u);
    const std::string silence_doc = text;
    kestro_catalog_text_free(text);
    const std::string reason = "the excerpt is constant: its 60 frames are all equal";

    report_log log;
    void* lookup = create(&log);
    add(lookup, match_type, "s",
        {{"kestro_lookup_data_qvl_querydata", silence, 1}, {"kestro_lookup_data_id_source", "isrc", 1}});
    // R1 is in the catalog, so the missing match can only come from the poor fingerprint and not
    // from an unknown candidate.
    add(lookup, compare_type, "c",
        {{"kestro_lookup_data_fpx_querydata", silence_doc, 1},
         {"kestro_lookup_data_id", "R1", 1},
         {"kestro_lookup_data_id_source", "isrc", 1}});
    // A normal request in the same lookup shows the contrast: a match with a confidence and no
    // outcome on the response.
    add(lookup, match_type, "m",
        {{"kestro_lookup_data_qvl_querydata", lookup_text(0, 40), 1},
         {"kestro_lookup_data_id_source", "isrc", 1}});
    ASSERT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), 0u);
    // Status 14 is the one the other tests see for failed requests and candidates.
    for (const seen_report& r : log.reports)
        EXPECT_NE(r.status, 14u) << r.message; // no request failed

    for (const char* ident : {"s", "c"}) {
        SCOPED_TRACE(ident);
        void* kdo = response(lookup, ident);
        EXPECT_EQ(kestro_test::kdo_child_count(kdo), 0u);
        EXPECT_EQ(kestro_test::kdo_value(kdo, KESTRO_VAL_OUTCOME).text, KESTRO_OUTCOME_LOW_INFORMATION);
        EXPECT_EQ(kestro_test::kdo_value(kdo, KESTRO_VAL_REASON).text, reason);
        // The reason is given as an outcome, so there must be no error code beside it.
        EXPECT_FALSE(kestro_test::kdo_value(kdo, KESTRO_VAL_ERROR_CODE).has_value);
        EXPECT_EQ(kestro_manager_kdo_release(kdo), 0u);
    }
    void* m = response(lookup, "m");
    EXPECT_FALSE(kestro_test::kdo_value(m, KESTRO_VAL_OUTCOME).has_value);
    void* match = nullptr;
    ASSERT_EQ(kestro_manager_kdo_child_get(m, "kestro_ctx_matchinfo!", 1, &match), 0u);
    EXPECT_EQ(kestro_test::kdo_value(match, KESTRO_VAL_CONFIDENCE).text, "1.000000");
    EXPECT_EQ(kestro_manager_kdo_release(m), 0u);
}

// An abort callback stopping counts its calls and says stop at the n-th (0: never).
struct stop_at {
    uint32_t n = 0, calls = 0;
    static int poll(void* data) {
        auto* self = static_cast<stop_at*>(data);
        // The call is counted before the comparison, so the first one is number 1 and n = 0 is not
        // met. With n = 3 the results are 0, 0, 1; a further call would return 0 but still raise
        // the count, which exposes polling after a stop.
        return ++self->calls == self->n ? 1 : 0;
    }
};

// A long open of a catalog file through the manager stops when its callback says so: the
// catalog's code and message come back as the thread's error information, the callback is not
// called after the return, and lookups are still answered by the service in use before.
TEST_F(ManagerCatalogService, AnAbortedCatalogOpenKeepsTheServiceInUse) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and the string
    // then holds the real directory name.
    std::string dir = (fs::temp_directory_path() / "kestro-manager-open-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/big.catalog";
    // 300 references of 1000 frames, 300,000 in all, make the open long enough to be polled
    // several times.
    const std::vector<std::vector<uint32_t>> big = kestro_test::make_references(11, 300, 1000);
    {
        kestro_catalog* file = nullptr;
        ASSERT_EQ(kestro_catalog_open(path.c_str(), KESTRO_CATALOG_OPEN_CREATE, &file, nullptr), 0u);
        ASSERT_EQ(kestro_catalog_begin(file, nullptr), 0u);
        for (uint32_t i = 0; i < big.size(); ++i) {
            // The reference holds only a pointer to this text, so the string has to live until the
            // add has returned.
            const std::string id = "F" + std::to_string(i);
            const kestro_catalog_reference ref{id.c_str(), "isrc", big[i].data(), 1000, nullptr, 0};
            ASSERT_EQ(kestro_catalog_add(file, &ref, nullptr, nullptr), 0u);
        }
        ASSERT_EQ(kestro_catalog_commit(file, nullptr), 0u);
        // The test's own handle is closed first; the manager opens the file again by its path.
        kestro_catalog_close(file);
    }
    char* text = nullptr;
    // Frames 100 to 219 of reference F7, which exists only in the file, so finding it proves which
    // catalog answered.
    ASSERT_EQ(kestro_catalog_fingerprint_format_lookup(big[7].data() + 100, 120, &text, nullptr), 0u);
    const std::string in_file = text;
    kestro_catalog_text_free(text);
    // The identifiers a lookup of fingerprint finds with the service in use.
    auto found = [&](const std::string& fingerprint) {
        report_log log;
        // A new lookup is made on each call because a lookup keeps the service it was made with;
        // reusing one would not show a switch.
        void* lookup = create(&log);
        add(lookup, match_type, "q",
            {{"kestro_lookup_data_qvl_querydata", fingerprint, 1},
             {"kestro_lookup_data_id_source", "isrc", 1}});
        EXPECT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), 0u);
        void* kdo = response(lookup, "q");
        std::vector<std::string> ids;
        // Child ordinals start at 1, so the count itself is the last valid one.
        for (uint32_t i = 1; i <= kestro_test::kdo_child_count(kdo); ++i) {
            void* match = nullptr;
            EXPECT_EQ(kestro_manager_kdo_child_get(kdo, "kestro_ctx_matchinfo!", i, &match), 0u);
            ids.push_back(kestro_test::kdo_value(match, KESTRO_VAL_IDENTIFIER).text);
        }
        EXPECT_EQ(kestro_manager_kdo_release(kdo), 0u);
        return ids;
    };
    const std::vector<std::string> memory_answer = {"R1"};
    ASSERT_EQ(found(lookup_text(0, 40)), memory_answer);

    // Not stopped, it opens the file with the lookup flags given, and polls many times.
    stop_at count;
    // With n = 0 the callback does not stop the open and just counts the polls, which gives the
    // stopping points used below.
    ASSERT_EQ(kestro_manager_lookup_use_catalog_with(path.c_str(), KESTRO_CATALOG_LOOKUP_THOROUGH,
                                                     stop_at::poll, &count),
              0u);
    EXPECT_EQ(found(in_file), std::vector<std::string>{"F7"});
    // More than two polls are needed for the halved count to be at least 1; a half of 0 would mean
    // not stopping at all.
    ASSERT_GT(count.calls, 2u);
    // The lent catalog is put back in use, so that it is the service each aborted open must leave
    // in place.
    ASSERT_EQ(kestro_manager_lookup_use_catalog_handle(catalog_), 0u);

    // Stops at the first, a middle and the last poll; 10 counted polls would give 1, 5 and 10. The
    // last needs these opens to poll as often as the counted one, though their flags differ.
    for (const uint32_t n : {1u, count.calls / 2, count.calls}) {
        SCOPED_TRACE(n);
        // The error information belongs to the thread and outlasts a call, so it is cleared to
        // make sure that what is read afterwards comes from this open.
        kestro_test::clear_errorinfo();
        stop_at stop{n};
        EXPECT_EQ(kestro_manager_lookup_use_catalog_with(path.c_str(), 0, stop_at::poll, &stop),
                  KESTRO_CATALOG_E_ABORTED);
        kestro_test::errorinfo info = kestro_test::last_errorinfo();
        ASSERT_TRUE(info.set);
        EXPECT_EQ(info.error, KESTRO_CATALOG_E_ABORTED);
        EXPECT_EQ(info.api, "kestro_manager_lookup_use_catalog_with");
        EXPECT_NE(info.message.find("aborted"), std::string::npos) << info.message;
        EXPECT_EQ(found(lookup_text(0, 40)), memory_answer);
        // Checked after another lookup has run, so a late call to the callback would be noticed as
        // well as polling that went on after the stop.
        EXPECT_EQ(stop.calls, n);
    }
    // Flags other than the search modes are refused before the file is opened.
    for (const uint32_t flags : {KESTRO_CATALOG_LOOKUP_BEST_CANDIDATE, 0x80u}) {
        kestro_test::clear_errorinfo();
        stop_at never;
        EXPECT_EQ(kestro_manager_lookup_use_catalog_with(path.c_str(), flags, stop_at::poll, &never),
                  KESTRO_MANAGER_E_LOOKUP_ARGUMENT);
        EXPECT_EQ(kestro_test::last_errorinfo().api, "kestro_manager_lookup_use_catalog_with");
        // Zero calls show that the refusal came before any polling, and the lookup after it shows
        // the service was not changed.
        EXPECT_EQ(never.calls, 0u);
        EXPECT_EQ(found(lookup_text(0, 40)), memory_answer);
    }
    fs::remove_all(dir);
}

} // namespace

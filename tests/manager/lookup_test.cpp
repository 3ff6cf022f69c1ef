/*
 * lookup_test.cpp - the reference manager's lookup and data-object services: the reports a
 * lookup sends while it executes and the abort flag, the responses it derives from its data,
 * references of response objects, the journal, the failure controls, and data objects over a
 * provider's handler table.
 */
#include "kestro_test.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Drives lookups and data objects through the two interfaces taken from the manager handle, with
// answers worked out from the request data alone. A lookup moves one way: requests, then data for
// their idents, then a single execute, after which responses can be fetched but nothing more
// added. Responses are counted references to data objects, and the test that fetched one must
// release it. The later tests put a handler table of their own behind a data object and check that
// calls, codes and references pass through it. Teardown releases the remaining lookups and
// requires both live counts to be zero.
const kestro_manager_handle_record* manager() {
    return static_cast<const kestro_manager_handle_record*>(kestro_manager_get_handle());
}

// The key used to count and fetch matches ends in '!', while the context a match reports for
// itself does not. Keys are compared exactly, so asking without the mark finds 0 children.
constexpr char match_key[] = "kestro_ctx_matchinfo!";

struct seen_report {
    uint32_t kind, status, amount;
    std::string message;
    bool operator==(const seen_report&) const = default;
};

void PrintTo(const seen_report& r, std::ostream* os) {
    *os << "{" << r.kind << ", " << r.status << ", " << r.amount << ", \"" << r.message << "\"}";
}

// Records the reports of one lookup and sets the abort flag at report number abort_at (from 1).
struct report_log {
    std::vector<seen_report> reports;
    // Zero means no abort: the report is stored before the comparison, so the size is at least 1
    // by then and cannot equal 0.
    size_t abort_at = 0;
    static void callback(void* data, const kestro_lookup_status_report* report, uint8_t* abort) {
        auto* log = static_cast<report_log*>(data);
        // A report without a message is stored as an empty string, since building a std::string
        // from a null pointer is undefined.
        log->reports.push_back(
            {report->kind, report->status, report->amount, report->message ? report->message : ""});
        // A failed ASSERT returns from the callback at once, so the flag is not read through a
        // null pointer.
        ASSERT_NE(abort, nullptr);
        EXPECT_EQ(*abort, 0) << "the flag is clear on entry";
        if (log->reports.size() == log->abort_at) *abort = 1;
    }
};

class ManagerLookup : public ::testing::Test {
  protected:
    // Each interface_get here is matched by a release in TearDown; adding another interface means
    // adding its release there too.
    void SetUp() override {
        ASSERT_EQ(
            manager()->interface_get(KESTRO_INTERFACE_LOOKUP, 0, 0, reinterpret_cast<void**>(&lookup_if_)),
            0u);
        ASSERT_EQ(manager()->interface_get(KESTRO_INTERFACE_KDO, 0, 0, reinterpret_cast<void**>(&kdo_if_)),
                  0u);
    }
    // Lookups are released while the interface they came from is still held. The counts are read
    // last, so they also cover what the releases themselves should have freed.
    void TearDown() override {
        for (void* lookup : lookups_)
            EXPECT_EQ(lookup_if_->lookup_release(lookup), 0u);
        EXPECT_EQ(kdo_if_->release(kdo_if_), 0u);
        EXPECT_EQ(lookup_if_->release(lookup_if_), 0u);
        EXPECT_EQ(kestro_manager_test_live_lookups(), 0u);
        EXPECT_EQ(kestro_manager_test_live_kdos(), 0u);
    }
    // Without a log no callback is registered at all, which also covers lookups that run with
    // nobody listening. A successful lookup is queued for TearDown.
    void* create(report_log* log = nullptr) {
        void* lookup = nullptr;
        EXPECT_EQ(lookup_if_->lookup_create(lookup_if_, log ? report_log::callback : nullptr, log, &lookup),
                  0u);
        if (lookup) lookups_.push_back(lookup);
        return lookup;
    }
    // To be called once a test has released a lookup itself; otherwise TearDown would release it a
    // second time and its check for 0 would fail.
    void forget(void* lookup) { std::erase(lookups_, lookup); }
    // A match request for ident with its query data, and a compare request with candidates.
    void add_match(void* lookup, const char* ident, const char* querydata) {
        // A match request made here always has two data items, query and id source. The report
        // amounts and journal sizes expected below count on that.
        ASSERT_EQ(lookup_if_->lookup_add_request(lookup, "kestro_lookup_type_match_id", ident, "tvam", 0),
                  0u);
        ASSERT_EQ(
            lookup_if_->lookup_add_data(lookup, ident, "kestro_lookup_data_qvl_querydata", querydata, 1), 0u);
        ASSERT_EQ(lookup_if_->lookup_add_data(lookup, ident, "kestro_lookup_data_id_source", "src", 1), 0u);
    }
    // With a source, each id is followed by an id source under the same ordinal, which ties the
    // two together. Without one the candidates are given by TUI alone. Two ids with a source make
    // five items: the query and two pairs.
    void add_compare(void* lookup, const char* ident, const std::vector<std::string>& ids, bool with_source) {
        ASSERT_EQ(
            lookup_if_->lookup_add_request(lookup, "kestro_lookup_type_compare_match_id", ident, "tvam", 0),
            0u);
        ASSERT_EQ(lookup_if_->lookup_add_data(lookup, ident, "kestro_lookup_data_fpx_querydata", "<x/>", 1),
                  0u);
        // Ordinals start at 1; lookup_add_data refuses 0.
        uint32_t ordinal = 1;
        for (const std::string& id : ids) {
            const char* key = with_source ? "kestro_lookup_data_id" : "kestro_lookup_data_tui";
            ASSERT_EQ(lookup_if_->lookup_add_data(lookup, ident, key, id.c_str(), ordinal), 0u);
            if (with_source) {
                ASSERT_EQ(lookup_if_->lookup_add_data(lookup, ident, "kestro_lookup_data_id_source", "upc",
                                                      ordinal),
                          0u);
            }
            ++ordinal;
        }
    }
    kestro_lookup_interface* lookup_if_ = nullptr;
    kestro_kdo_interface* kdo_if_ = nullptr;
    std::vector<void*> lookups_;
    kestro_test::user user_;
};

// ---- Execution and responses ------------------------------------------------------------------

TEST_F(ManagerLookup, ExecuteReportsProgressAndAnswersEveryRequest) {
    report_log log;
    void* lookup = create(&log);
    add_match(lookup, "first", "  13 77 8\n");
    add_match(lookup, "second", "20");
    add_compare(lookup, "third", {"A1", "B2"}, true);
    ASSERT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), 0u);
    // The answered amounts are the matches per request: 3 from the leading 13, 0 from 20, and 2
    // for two candidates. The 9 under "data sent" equals the data items added: 2 + 2 for the match
    // requests and 5 for the compare. The closing 3 is the number of requests.
    std::vector<seen_report> expected = {{1, 1, 0, "lookup connecting"},  {20, 8, 3, "lookup started"},
                                         {20, 10, 3, "request answered"}, {20, 10, 0, "request answered"},
                                         {20, 10, 2, "request answered"}, {20, 11, 9, "data sent"},
                                         {20, 12, 3, "lookup complete"}};
    EXPECT_EQ(log.reports, expected);

    void* response = nullptr;
    ASSERT_EQ(lookup_if_->lookup_get_response(lookup, "FIRST", &response), 0u) << "idents ignore letter case";
    EXPECT_EQ(kestro_test::kdo_context(response), "kestro_ctx_lookupresponse");
    EXPECT_EQ(kestro_test::kdo_value(response, "kestro_val_ident").text, "first");
    EXPECT_EQ(kestro_test::kdo_value(response, "kestro_val_type").text, "kestro_lookup_type_match_id");
    uint32_t count = 0;
    ASSERT_EQ(kdo_if_->kdo_child_count(response, match_key, &count), 0u);
    EXPECT_EQ(count, 3u) << "the last digit of the leading number 13";
    EXPECT_EQ(kestro_test::kdo_child_count(response, "kestro_ctx_matchinfo"), 0u) << "keys are exact";
    // Matches are fetched by ordinal from 1 and are not released here: they belong to the response
    // and go when it goes, as the live count in TearDown confirms.
    for (uint32_t k = 1; k <= 3; ++k) {
        void* match = nullptr;
        ASSERT_EQ(kdo_if_->kdo_child_get(response, match_key, k, 0, &match), 0u);
        EXPECT_EQ(kestro_test::kdo_context(match), "kestro_ctx_matchinfo");
        EXPECT_EQ(kestro_test::kdo_value(match, "kestro_val_ordinal").text, std::to_string(k));
        EXPECT_EQ(kestro_test::kdo_value(match, "kestro_val_querydata").text, "  13 77 8\n");
    }
    // A marker no real object would have. Ordinals on either side of the range 1 to 3 give the
    // not-found code, and the output must still hold the marker afterwards.
    void* none = reinterpret_cast<void*>(0x5);
    EXPECT_EQ(kdo_if_->kdo_child_get(response, match_key, 4, 0, &none), KESTRO_MANAGER_S_KDO_NOT_FOUND);
    EXPECT_EQ(kdo_if_->kdo_child_get(response, match_key, 0, 0, &none), KESTRO_MANAGER_S_KDO_NOT_FOUND);
    EXPECT_EQ(none, reinterpret_cast<void*>(0x5));
    EXPECT_FALSE(kestro_test::kdo_value(response, "kestro_val_ident", 2).has_value);
    // Releasing through the plain function or through the interface slot has the same effect; the
    // tests use both forms to cover both.
    EXPECT_EQ(kestro_manager_kdo_release(response), 0u);

    void* second = nullptr;
    ASSERT_EQ(lookup_if_->lookup_get_response(lookup, "second", &second), 0u);
    EXPECT_EQ(kestro_test::kdo_child_count(second), 0u) << "20 ends in 0: no match";
    EXPECT_EQ(kdo_if_->kdo_release(second), 0u);

    void* third = nullptr;
    ASSERT_EQ(lookup_if_->lookup_get_response(lookup, "third", &third), 0u);
    ASSERT_EQ(kestro_test::kdo_child_count(third), 2u) << "one match per candidate";
    void* match = nullptr;
    ASSERT_EQ(kestro_manager_kdo_child_get(third, match_key, 2, &match), 0u);
    EXPECT_EQ(kestro_test::kdo_value(match, "kestro_val_candidate").text, "B2");
    EXPECT_EQ(kestro_test::kdo_value(match, "kestro_val_ordinal").text, "2");
    EXPECT_EQ(kestro_test::kdo_value(match, "kestro_val_id_source").text, "upc");
    EXPECT_EQ(kdo_if_->kdo_release(third), 0u);
}

TEST_F(ManagerLookup, CompareCandidatesByTuiCarryNoSource) {
    void* lookup = create();
    add_compare(lookup, "c", {"T1", "T2", "T3"}, false);
    ASSERT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), 0u);
    void* response = nullptr;
    ASSERT_EQ(lookup_if_->lookup_get_response(lookup, "c", &response), 0u);
    ASSERT_EQ(kestro_test::kdo_child_count(response), 3u);
    void* match = nullptr;
    ASSERT_EQ(kestro_manager_kdo_child_get(response, match_key, 3, &match), 0u);
    EXPECT_EQ(kestro_test::kdo_value(match, "kestro_val_candidate").text, "T3");
    // Starts at 9 so that the 0 checked below must have been written by the call. A missing value
    // is a successful count of 0, not an error.
    uint32_t sources = 9;
    EXPECT_EQ(kestro_manager_kdo_value_count(match, "kestro_val_id_source", &sources), 0u);
    EXPECT_EQ(sources, 0u);
    EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
}

TEST_F(ManagerLookup, ResponsesAreAddedReferencesThatOutliveTheLookup) {
    void* lookup = create();
    add_match(lookup, "a", "2");
    ASSERT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), 0u);
    void* one = nullptr;
    void* two = nullptr;
    ASSERT_EQ(lookup_if_->lookup_get_response(lookup, "a", &one), 0u);
    ASSERT_EQ(lookup_if_->lookup_get_response(lookup, "a", &two), 0u);
    EXPECT_EQ(one, two) << "the lookup's own response, with a reference added each time";
    // One reference is held by the lookup and one was added by each of the two gets: 1 + 2 = 3.
    // Releasing the lookup takes away its own and leaves 2.
    EXPECT_EQ(kestro_manager_test_kdo_refcount(one), 3u);
    EXPECT_EQ(kestro_manager_test_live_kdos(), 3u) << "response and two matches";
    EXPECT_EQ(lookup_if_->lookup_release(lookup), 0u);
    forget(lookup);
    EXPECT_EQ(kestro_manager_test_kdo_refcount(one), 2u);
    // The matches must still be reachable although the lookup that made them is gone, because the
    // response holds them.
    EXPECT_EQ(kestro_test::kdo_child_count(one), 2u);
    EXPECT_EQ(kestro_manager_kdo_release(one), 0u);
    EXPECT_EQ(kestro_manager_kdo_release(two), 0u);
    EXPECT_EQ(kestro_manager_test_live_kdos(), 0u) << "the last reference takes the matches along";
    // The pointer is used only as a handle here. After the last release it is no longer known, so
    // one release too many gives an error code.
    EXPECT_EQ(kestro_manager_kdo_release(one), KESTRO_MANAGER_E_KDO_UNKNOWN);
}

TEST_F(ManagerLookup, VisitorWalksTheChildrenInOrder) {
    void* lookup = create();
    add_compare(lookup, "c", {"X", "Y", "Z"}, false);
    ASSERT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), 0u);
    void* response = nullptr;
    ASSERT_EQ(lookup_if_->lookup_get_response(lookup, "c", &response), 0u);
    struct walk {
        std::vector<std::string> seen;
        // As with abort_at, zero never equals the size after a push, so that walk sees every
        // child.
        size_t stop_after = 0;
        static uint32_t visit(void* data, void* child) {
            auto* w = static_cast<walk*>(data);
            w->seen.push_back(kestro_test::kdo_value(child, "kestro_val_candidate").text);
            // Any result other than 0 ends the walk and becomes the result of the apply call. With
            // stop_after 2 the second child returns the code and the third is not visited.
            return w->seen.size() == w->stop_after ? 0x90A20042u : 0u;
        }
    } all, stopped;
    stopped.stop_after = 2;
    kestro_manager_kdo_visitor visitor{walk::visit, &all};
    EXPECT_EQ(kdo_if_->kdo_child_apply(response, &visitor), 0u);
    EXPECT_EQ(all.seen, (std::vector<std::string>{"X", "Y", "Z"}));
    // Only the data pointer changes, so the second walk runs the same function over the same
    // response with a different stopping point.
    visitor.data = &stopped;
    EXPECT_EQ(kestro_manager_kdo_child_apply(response, &visitor), 0x90A20042u);
    EXPECT_EQ(stopped.seen, (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(kdo_if_->kdo_child_apply(response, nullptr), KESTRO_MANAGER_E_KDO_ARGUMENT);
    EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
}

// A class of its own, so that only the abort test takes a parameter and the other tests can stay
// plain TEST_F.
class ManagerLookupAbort : public ManagerLookup, public ::testing::WithParamInterface<size_t> {};

TEST_P(ManagerLookupAbort, AbortAtAnyReportFailsTheLookupAndKeepsNothing) {
    report_log log;
    log.abort_at = GetParam();
    void* lookup = create(&log);
    // Two requests give six reports: connecting, started, two answered, data sent and complete.
    // Another request here would add a report and need a wider range in the instantiation below.
    add_match(lookup, "a", "3");
    add_compare(lookup, "b", {"X"}, true);
    // This must hold even for the sixth report, "lookup complete": an abort there still fails the
    // execute and throws away the answers already made.
    EXPECT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), KESTRO_MANAGER_E_LOOKUP_ABORTED);
    EXPECT_EQ(log.reports.size(), GetParam()) << "no report after the abort";
    EXPECT_EQ(kestro_manager_test_live_kdos(), 0u);
    void* response = nullptr;
    EXPECT_EQ(lookup_if_->lookup_get_response(lookup, "a", &response), KESTRO_MANAGER_E_LOOKUP_STATE);
    // An aborted lookup cannot be run again, unlike one whose execute was refused because of a bad
    // user; a new lookup has to be created.
    EXPECT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), KESTRO_MANAGER_E_LOOKUP_STATE);
    EXPECT_FALSE(kestro_test::lookup_journal().at(0).executed);
}

// The end of the range is left out, so this runs 1 to 6, one test for each report.
INSTANTIATE_TEST_SUITE_P(Reports, ManagerLookupAbort, ::testing::Range<size_t>(1, 7),
                         [](const auto& info) { return "AtReport" + std::to_string(info.param); });

// ---- Refusals and failure controls ------------------------------------------------------------

TEST_F(ManagerLookup, RefusesBadCallsWithDistinctCodes) {
    void* lookup = create();
    int bogus = 0;
    // Stays in place through all the failing calls below and is compared at the end, so none of
    // them may write to its output.
    void* out = reinterpret_cast<void*>(0x9);
    EXPECT_EQ(lookup_if_->lookup_create(kdo_if_, nullptr, nullptr, &out), KESTRO_MANAGER_E_LOOKUP_ARGUMENT)
        << "the first argument must be the lookup interface record";
    EXPECT_EQ(lookup_if_->lookup_create(lookup_if_, nullptr, nullptr, nullptr),
              KESTRO_MANAGER_E_LOOKUP_ARGUMENT);
    // The address of a local variable stands for a handle the manager never gave out. It must be
    // recognised as unknown without being treated as a lookup.
    EXPECT_EQ(lookup_if_->lookup_add_request(&bogus, "t", "a", "tvam", 0), KESTRO_MANAGER_E_LOOKUP_UNKNOWN);
    EXPECT_EQ(lookup_if_->lookup_add_request(lookup, "t", "", "tvam", 0), KESTRO_MANAGER_E_LOOKUP_ARGUMENT);
    EXPECT_EQ(lookup_if_->lookup_add_data(lookup, "a", "k", "v", 1), KESTRO_MANAGER_E_LOOKUP_IDENT)
        << "data needs a request for its ident";
    ASSERT_EQ(lookup_if_->lookup_add_request(lookup, "t", "a", "tvam", 0), 0u);
    // Idents are compared without regard to case when added as well, so "A" collides with the
    // existing "a".
    EXPECT_EQ(lookup_if_->lookup_add_request(lookup, "t", "A", "tvam", 0), KESTRO_MANAGER_E_LOOKUP_DUPLICATE);
    EXPECT_EQ(lookup_if_->lookup_add_data(lookup, "a", "k", "v", 0), KESTRO_MANAGER_E_LOOKUP_ARGUMENT)
        << "ordinals count from 1";
    EXPECT_EQ(lookup_if_->lookup_add_data(lookup, "a", "k", nullptr, 1), KESTRO_MANAGER_E_LOOKUP_ARGUMENT);
    // Before the execute the state is refused although the ident exists. After it, a wrong ident
    // gets a code of its own, so callers can tell the two apart.
    EXPECT_EQ(lookup_if_->lookup_get_response(lookup, "a", &out), KESTRO_MANAGER_E_LOOKUP_STATE);
    EXPECT_EQ(lookup_if_->lookup_execute(lookup, &bogus, 0), KESTRO_MANAGER_E_USER_INVALID);
    ASSERT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), 0u) << "a refused execute leaves it open";
    EXPECT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), KESTRO_MANAGER_E_LOOKUP_STATE);
    // Executing closes the lookup: from here on neither requests nor data can be added, not even
    // data for an ident that exists.
    EXPECT_EQ(lookup_if_->lookup_add_request(lookup, "t", "b", "tvam", 0), KESTRO_MANAGER_E_LOOKUP_STATE);
    EXPECT_EQ(lookup_if_->lookup_add_data(lookup, "a", "k", "v", 1), KESTRO_MANAGER_E_LOOKUP_STATE);
    EXPECT_EQ(lookup_if_->lookup_get_response(lookup, "nobody", &out), KESTRO_MANAGER_E_LOOKUP_IDENT);
    EXPECT_EQ(lookup_if_->lookup_get_response(lookup, "a", nullptr), KESTRO_MANAGER_E_LOOKUP_ARGUMENT);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x9));
    EXPECT_EQ(lookup_if_->lookup_release(&bogus), KESTRO_MANAGER_E_LOOKUP_UNKNOWN);
}

TEST_F(ManagerLookup, FailureControlsFailTheKthCall) {
    void* out = nullptr;
    // The argument counts calls from now on: 2 lets the next create succeed and fails the one
    // after it.
    kestro_manager_test_fail_lookup_create(2);
    void* first = create();
    EXPECT_EQ(lookup_if_->lookup_create(lookup_if_, nullptr, nullptr, &out),
              KESTRO_MANAGER_E_LOOKUP_INJECTED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(kestro_manager_test_live_lookups(), 1u);

    // Requests and data share one counter. The add_request is call 1, the first add_data is call 2
    // and fails, and the same add_data then succeeds, so the control fires once only.
    kestro_manager_test_fail_lookup_add(2);
    ASSERT_EQ(lookup_if_->lookup_add_request(first, "t", "a", "tvam", 0), 0u);
    EXPECT_EQ(lookup_if_->lookup_add_data(first, "a", "kestro_lookup_data_qvl_querydata", "1", 1),
              KESTRO_MANAGER_E_LOOKUP_INJECTED);
    ASSERT_EQ(lookup_if_->lookup_add_data(first, "a", "kestro_lookup_data_qvl_querydata", "1", 1), 0u);
    EXPECT_EQ(kestro_test::lookup_journal().at(0).data.size(), 1u) << "the failed add stored nothing";

    report_log log;
    void* failing = create(&log);
    kestro_manager_test_fail_lookup_execute(1);
    // The injected failure comes before any progress report: the log holds the error alone,
    // without "lookup connecting".
    EXPECT_EQ(lookup_if_->lookup_execute(failing, user_.get(), 0), KESTRO_MANAGER_E_LOOKUP_INJECTED);
    EXPECT_EQ(log.reports, (std::vector<seen_report>{
                               {20, 14, KESTRO_MANAGER_E_LOOKUP_INJECTED, "injected lookup failure"}}))
        << "an error report carries the code as amount";

    // Uses the earlier lookup, since the injected execute failure was spent on the other one.
    ASSERT_EQ(lookup_if_->lookup_execute(first, user_.get(), 0), 0u);
    kestro_manager_test_fail_lookup_get_response(1);
    // A failed get leaves the lookup as it was, so the same call works straight afterwards and
    // adds one reference to release.
    EXPECT_EQ(lookup_if_->lookup_get_response(first, "a", &out), KESTRO_MANAGER_E_LOOKUP_INJECTED);
    ASSERT_EQ(lookup_if_->lookup_get_response(first, "a", &out), 0u);
    EXPECT_EQ(kestro_manager_kdo_release(out), 0u);
}

// ---- Journal ----------------------------------------------------------------------------------

TEST_F(ManagerLookup, JournalKeepsWhatEachLookupWasGiven) {
    void* one = create();
    add_match(one, "m", "4");
    ASSERT_EQ(lookup_if_->lookup_execute(one, user_.get(), 0), 0u);
    // Released without being executed, to show that the journal tells the two flags apart and
    // keeps entries in order of creation.
    void* two = create();
    add_compare(two, "c", {"Q"}, true);
    EXPECT_EQ(lookup_if_->lookup_release(two), 0u);
    forget(two);

    std::vector<kestro_test::journaled_lookup> journal = kestro_test::lookup_journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_TRUE(journal[0].executed);
    EXPECT_FALSE(journal[0].released);
    ASSERT_EQ(journal[0].requests.size(), 1u);
    EXPECT_EQ(journal[0].requests[0].type, "kestro_lookup_type_match_id");
    EXPECT_EQ(journal[0].requests[0].ident, "m");
    EXPECT_EQ(journal[0].requests[0].tag, "tvam");
    ASSERT_EQ(journal[0].data.size(), 2u);
    EXPECT_EQ(journal[0].data[0].key, "kestro_lookup_data_qvl_querydata");
    EXPECT_EQ(journal[0].data[0].value, "4");
    EXPECT_EQ(journal[0].data[0].ordinal, 1u);
    EXPECT_FALSE(journal[1].executed);
    EXPECT_TRUE(journal[1].released) << "kept after release";
    // The query comes first, then the id and its source, in the order add_compare gave them.
    ASSERT_EQ(journal[1].data.size(), 3u);
    EXPECT_EQ(journal[1].data[1].key, "kestro_lookup_data_id");
    EXPECT_EQ(journal[1].data[2].key, "kestro_lookup_data_id_source");

    const char* text = nullptr;
    // With two lookups in the journal the valid indexes are 0 and 1, so 2 is just past the end.
    EXPECT_EQ(kestro_manager_test_lookup_journal_request(2, 0, &text, nullptr, nullptr),
              KESTRO_MANAGER_E_LOOKUP_ARGUMENT);
    // The reset empties the journal but must leave the first lookup usable, because TearDown still
    // releases it and expects 0.
    kestro_manager_test_reset();
    EXPECT_EQ(kestro_manager_test_lookup_journal_count(), 0u);
}

// Adds a request with its data to the lookup that is executing, from its first report.
struct late_adder {
    kestro_lookup_interface* lookups;
    void* lookup = nullptr;
    uint32_t codes[2] = {1, 1};
    static void callback(void* data, const kestro_lookup_status_report*, uint8_t*) {
        auto* self = static_cast<late_adder*>(data);
        if (self->codes[0] != 1) return;
        self->codes[0] =
            self->lookups->lookup_add_request(self->lookup, "kestro_lookup_type_match_id", "late", "tvam", 0);
        self->codes[1] =
            self->lookups->lookup_add_data(self->lookup, "late", "kestro_lookup_data_qvl_querydata", "3", 1);
    }
};

TEST_F(ManagerLookup, WhatIsAddedDuringAnExecuteIsJournaledButNotAnswered) {
    late_adder adder{lookup_if_};
    ASSERT_EQ(lookup_if_->lookup_create(lookup_if_, late_adder::callback, &adder, &adder.lookup), 0u);
    lookups_.push_back(adder.lookup);
    add_match(adder.lookup, "early", "12");
    ASSERT_EQ(lookup_if_->lookup_execute(adder.lookup, user_.get(), 0), 0u);
    EXPECT_EQ(adder.codes[0], 0u);
    EXPECT_EQ(adder.codes[1], 0u);

    void* response = nullptr;
    ASSERT_EQ(lookup_if_->lookup_get_response(adder.lookup, "early", &response), 0u);
    EXPECT_EQ(kestro_test::kdo_child_count(response), 2u);
    EXPECT_EQ(kestro_test::kdo_value(response, "kestro_val_ident").text, "early");
    EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
    EXPECT_EQ(lookup_if_->lookup_get_response(adder.lookup, "late", &response), KESTRO_MANAGER_E_LOOKUP_IDENT)
        << "the execute answers what the lookup held when it began";
    std::vector<kestro_test::journaled_lookup> journal = kestro_test::lookup_journal();
    ASSERT_EQ(journal.size(), 1u);
    ASSERT_EQ(journal[0].requests.size(), 2u);
    EXPECT_EQ(journal[0].requests[1].ident, "late");
    ASSERT_EQ(journal[0].data.size(), 3u);
    EXPECT_EQ(journal[0].data[2].value, "3");
}

// ---- Data objects over a provider --------------------------------------------------------------

// A provider record with a context, values and borrowed children, counting the calls.
struct provider_record {
    const char* context;
    // Each entry carries a reference taken by the test with lookup_get_response; provider_release
    // is what gives it back.
    std::vector<void*> children;
    uint32_t releases = 0;
    void* last_argument = nullptr;
};

uint32_t provider_context(void* record, const char** out) {
    *out = static_cast<provider_record*>(record)->context;
    return 0;
}
// The key is ignored, so any key, or none, gives the number of joined parts.
uint32_t provider_child_count(void* record, const char*, uint32_t* out) {
    *out = static_cast<uint32_t>(static_cast<provider_record*>(record)->children.size());
    return 0;
}
// Takes the ordinal as the number of a part and returns that part's first child under the same
// key: ordinal 2 asks children[1] for its child 1. Ordinals count from 1, so 0 and anything above
// the size give the provider's own code.
uint32_t provider_child_get(void* record, const char* key, uint32_t ordinal, void*, void** out,
                            uint32_t* second) {
    // A joined object asks its child objects: the service must not hold its lock here.
    auto* r = static_cast<provider_record*>(record);
    if (ordinal == 0 || ordinal > r->children.size()) return 0x10A20003;
    // The second output is set only when the part has a child; a part without one leaves it alone
    // and gives a different code from a bad ordinal.
    return kestro_manager_kdo_child_get(r->children[ordinal - 1], key, 1, out) == 0 ? (*second = 7, 0u)
                                                                                    : 0x90A2000Bu;
}
uint32_t provider_value_count(void*, const char*, uint32_t* out) {
    *out = 1;
    return 0;
}
// Returns the key itself as the value, so a test can see that the key arrived unchanged. The
// pointer is the caller's and lasts only as long as the key does.
uint32_t provider_value_get(void*, const char* key, uint32_t, const char** out) {
    *out = key;
    return 0;
}
// Keeps the argument and returns a fixed code, so that both directions can be checked: what came
// in and what goes back.
uint32_t provider_apply(void* record, void* argument) {
    static_cast<provider_record*>(record)->last_argument = argument;
    return 0x90A20077;
}
// Gives back the parts, which calls into the service while it is releasing the outer object. The
// list is cleared so no part could be released twice.
uint32_t provider_release(void* record) {
    auto* r = static_cast<provider_record*>(record);
    ++r->releases;
    for (void* child : r->children)
        kestro_manager_kdo_release(child);
    r->children.clear();
    return 0;
}

// Filled by position, so the order has to follow the handler table's fields exactly. A null entry
// is a slot the provider does not offer.
const kestro_kdo_handler_table provider_table = {nullptr,
                                                 provider_context,
                                                 provider_child_count,
                                                 provider_child_get,
                                                 provider_value_count,
                                                 provider_value_get,
                                                 nullptr,
                                                 nullptr,
                                                 provider_apply,
                                                 nullptr,
                                                 provider_release};

TEST_F(ManagerLookup, DataObjectsRouteEveryRequestToTheProvider) {
    void* lookup = create();
    add_match(lookup, "a", "1");
    add_match(lookup, "b", "2");
    ASSERT_EQ(lookup_if_->lookup_execute(lookup, user_.get(), 0), 0u);
    // The record lives on the test's stack and is handed over by pointer, so the object has to
    // lose its last reference before the test ends.
    provider_record record{"kestro_ctx_matchinfo", {}};
    for (const char* ident : {"a", "b"}) {
        void* part = nullptr;
        ASSERT_EQ(lookup_if_->lookup_get_response(lookup, ident, &part), 0u);
        record.children.push_back(part);
    }
    // A starting count, not a fixed number, so the test does not depend on how many references the
    // user already has.
    uint32_t user_refs = user_.refcount();
    void* kdo = nullptr;
    ASSERT_EQ(kdo_if_->kdo_create(nullptr, &record, &provider_table, user_.get(), "kestro_locale_music", 0, 0,
                                  &kdo),
              0u);
    EXPECT_EQ(user_.refcount(), user_refs + 1) << "the object holds its user";

    EXPECT_EQ(kestro_test::kdo_context(kdo), "kestro_ctx_matchinfo");
    EXPECT_EQ(kestro_test::kdo_child_count(kdo), 2u);
    uint32_t count = 0;
    EXPECT_EQ(kdo_if_->kdo_child_count(kdo, match_key, &count), 0u);
    EXPECT_EQ(count, 2u);
    void* child = nullptr;
    // Ordinal 2 goes to the second part, the response for "b", and returns its first match; the
    // ident check below shows which part answered.
    ASSERT_EQ(kdo_if_->kdo_child_get(kdo, match_key, 2, 0, &child), 0u);
    EXPECT_EQ(kestro_test::kdo_value(child, "kestro_val_ident").text, "b");
    EXPECT_EQ(kdo_if_->kdo_child_get(kdo, match_key, 3, 0, &child), 0x10A20003u)
        << "provider codes pass unchanged";
    EXPECT_EQ(kestro_test::kdo_value(kdo, "kestro_val_rangeend").text, "kestro_val_rangeend");
    int argument = 0;
    // A visitor record is not required here: the pointer goes to the provider as it is, so the
    // address of a plain int will do.
    EXPECT_EQ(kdo_if_->kdo_child_apply(kdo, &argument), 0x90A20077u);
    EXPECT_EQ(record.last_argument, &argument);

    EXPECT_EQ(kestro_manager_kdo_addref(kdo), 0u);
    EXPECT_EQ(kestro_manager_test_kdo_refcount(kdo), 2u);
    EXPECT_EQ(kestro_manager_kdo_release(kdo), 0u);
    // One of two references is gone, so the provider must not have been told yet; only the next
    // release reaches its slot.
    EXPECT_EQ(record.releases, 0u);
    EXPECT_EQ(kdo_if_->kdo_release(kdo), 0u);
    EXPECT_EQ(record.releases, 1u) << "the release slot runs once, at the last reference";
    // The reference taken on the user at creation must be dropped together with the object.
    EXPECT_EQ(user_.refcount(), user_refs);
    EXPECT_EQ(kestro_manager_kdo_addref(kdo), KESTRO_MANAGER_E_KDO_UNKNOWN);
    EXPECT_EQ(kdo_if_->kdo_child_count(kdo, match_key, &count), KESTRO_MANAGER_E_KDO_UNKNOWN);
}

TEST_F(ManagerLookup, EmptySlotsAndBadCreatesAreRefused) {
    // A table with no handlers at all is accepted at creation, as are a null user and locale. The
    // missing slots are refused one by one, when they are called.
    const kestro_kdo_handler_table empty = {};
    int record = 0;
    void* kdo = nullptr;
    ASSERT_EQ(kdo_if_->kdo_create(nullptr, &record, &empty, nullptr, nullptr, 0, 0, &kdo), 0u);
    uint32_t count = 0;
    const char* text = nullptr;
    void* child = nullptr;
    EXPECT_EQ(kestro_manager_kdo_child_count(kdo, match_key, &count), KESTRO_MANAGER_E_KDO_UNSUPPORTED);
    EXPECT_EQ(kestro_manager_kdo_child_get(kdo, match_key, 1, &child), KESTRO_MANAGER_E_KDO_UNSUPPORTED);
    EXPECT_EQ(kestro_manager_kdo_value_get(kdo, "k", 1, &text), KESTRO_MANAGER_E_KDO_UNSUPPORTED);
    EXPECT_EQ(kestro_manager_kdo_value_count(kdo, "k", &count), KESTRO_MANAGER_E_KDO_UNSUPPORTED);
    EXPECT_EQ(kestro_manager_kdo_context_get(kdo, &text), KESTRO_MANAGER_E_KDO_UNSUPPORTED);
    EXPECT_EQ(kestro_manager_kdo_child_apply(kdo, nullptr), KESTRO_MANAGER_E_KDO_UNSUPPORTED);
    EXPECT_EQ(kestro_manager_kdo_release(kdo), 0u) << "no release slot: nothing to call";

    // Three creates fail for different reasons, a missing table, a user that is not one and an
    // injected failure, and none may write to the output.
    void* untouched = reinterpret_cast<void*>(0x3);
    EXPECT_EQ(kdo_if_->kdo_create(nullptr, &record, nullptr, nullptr, nullptr, 0, 0, &untouched),
              KESTRO_MANAGER_E_KDO_ARGUMENT);
    EXPECT_EQ(kdo_if_->kdo_create(nullptr, &record, &empty, &record, nullptr, 0, 0, &untouched),
              KESTRO_MANAGER_E_USER_INVALID);
    kestro_manager_test_fail_kdo_create(1);
    EXPECT_EQ(kdo_if_->kdo_create(nullptr, &record, &empty, nullptr, nullptr, 0, 0, &untouched),
              KESTRO_MANAGER_E_KDO_INJECTED);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x3));
    // Checked here as well as in TearDown, to show that the failed creates left no half-made
    // object behind.
    EXPECT_EQ(kestro_manager_test_live_kdos(), 0u);
}

} // namespace

// The lookup run: packing fingerprints and compare identifiers into lookups of 20 items,
// the requests and data the lookup service receives, progress and the service's reports
// passed to the status callback, aborts, failures of the service and of memory, the busy
// refusal from inside the callback, and a second run replacing the first.
#include "lookup_fixture.h"

#include <numeric>

namespace {

using kestro_test::journaled_data;
using kestro_test::journaled_lookup;
using kestro_test::last_errorinfo;
using kestro_test::lookup_journal;
using namespace lookup_test;

constexpr const char* match_type = "kestro_lookup_type_match_id";
constexpr const char* compare_type = "kestro_lookup_type_compare_match_id";
// These two texts differ by one hyphen and must stay that way: the first is logged when the
// application aborts at a status of the run itself, the second when it aborts inside a report of
// the lookup service. The abort tests use the difference to tell the two paths apart.
constexpr const char* abort_text = "Provided callback aborted the Tonvale-Match lookup request.";
constexpr const char* service_abort_text = "Provided callback aborted the Tonvale Match lookup request.";
constexpr const char* busy_text = "Tonvale-Match query already in progress for this handle.";

using FindMatches = LookupFixture;

// The data items a lookup holds for an ident, in the order added.
std::vector<journaled_data> data_of(const journaled_lookup& lookup, const std::string& ident) {
    std::vector<journaled_data> items;
    for (const journaled_data& item : lookup.data)
        if (item.ident == ident) items.push_back(item);
    return items;
}

// A request counts just when type, ident and the tag "tvam" agree; one journaled under another tag
// is treated as missing.
bool has_request(const journaled_lookup& lookup, const std::string& type, const std::string& ident) {
    for (const auto& request : lookup.requests)
        if (request.type == type && request.ident == ident && request.tag == "tvam") return true;
    return false;
}

// An empty journal gives true, so a test for a run that made no lookups has to check the journal's
// size as well.
bool all_released(const std::vector<journaled_lookup>& journal) {
    for (const journaled_lookup& lookup : journal)
        if (!lookup.released) return false;
    return true;
}

TEST_F(FindMatches, ChecksBeforeTheRun) {
    EXPECT_EQ(kestro_tonvalematch_query_find_matches(nullptr), KESTRO_TVAM_INVALID_ARGUMENT);
    auto info = last_errorinfo();
    EXPECT_EQ(info.error, KESTRO_TVAM_INVALID_ARGUMENT);
    EXPECT_EQ(info.api, "kestro_tonvalematch_query_find_matches");
    EXPECT_FALSE(info.has_message);

    // Without an id data source nothing starts: no status, no lookup list, no lookup.
    status_recorder recorder;
    kestro_tonvalematch_query_handle q = create(&recorder);
    // Fingerprints are present, so the id data source is the one input of the run that is missing
    // and the refusal can have no other cause.
    add_lookup_fps(q, 3);
    EXPECT_EQ(kestro_tonvalematch_query_find_matches(q), KESTRO_TVAM_MISSING_INPUT);
    info = last_errorinfo();
    EXPECT_EQ(info.error, KESTRO_TVAM_MISSING_INPUT);
    EXPECT_FALSE(info.has_message);
    EXPECT_TRUE(recorder.events.empty());
    // The list pointer is still null here, while the refused runs of the next test leave an empty
    // list behind: the list is made once a run has begun.
    EXPECT_EQ(record_of(q)->lookups, nullptr);
    EXPECT_TRUE(lookup_journal().empty());
}

TEST_F(FindMatches, MissingInputEndsTheRun) {
    // No idents: the run has begun (status 1 and progress 10) when it is refused.
    status_recorder recorder;
    kestro_tonvalematch_query_handle q = create(&recorder);
    set_id_source(q, "isrc");
    EXPECT_EQ(kestro_tonvalematch_query_find_matches(q), KESTRO_TVAM_MISSING_INPUT);
    EXPECT_EQ(recorder.run_statuses(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 10}}));
    ASSERT_NE(record_of(q)->lookups, nullptr);
    EXPECT_EQ(lookup_count(q), 0u);

    // A compare ident without compare data fails the whole run after the lookup
    // fingerprints were placed; their lookups are released again.
    recorder.events.clear();
    // 25 fingerprints take two lookups, 20 and 5, before cmp is found to have no identifiers. cmp2
    // would be valid, but one ident without data is enough to end the run, so the progress stops
    // at 20 and both lookups must be given back.
    add_lookup_fps(q, 25);
    add_compare_fp(q, "cmp", {});
    add_compare_fp(q, "cmp2", identifiers(3));
    EXPECT_EQ(kestro_tonvalematch_query_find_matches(q), KESTRO_TVAM_MISSING_INPUT);
    EXPECT_FALSE(last_errorinfo().has_message);
    EXPECT_EQ(recorder.run_statuses(),
              (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 10}, {2, 20}}));
    auto journal = lookup_journal();
    EXPECT_EQ(journal.size(), 2u);
    EXPECT_TRUE(all_released(journal));
    EXPECT_EQ(lookup_count(q), 0u);
    EXPECT_EQ(kestro_manager_test_live_lookups(), 0u);
}

TEST_F(FindMatches, FortyFiveFingerprintsMakeThreeLookups) {
    status_recorder recorder;
    kestro_tonvalematch_query_handle q = create(&recorder);
    set_id_source(q, "isrc");
    add_lookup_fps(q, 45);
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    auto info = last_errorinfo();
    EXPECT_EQ(info.error, 0u);
    EXPECT_EQ(info.api, "kestro_tonvalematch_query_find_matches");

    auto journal = lookup_journal();
    ASSERT_EQ(journal.size(), 3u);
    const size_t sizes[] = {20, 20, 5};
    for (size_t l = 0; l < 3; ++l) {
        EXPECT_EQ(journal[l].requests.size(), sizes[l]);
        EXPECT_TRUE(journal[l].executed);
        EXPECT_FALSE(journal[l].released);
    }
    EXPECT_EQ(lookup_count(q), 3u);
    EXPECT_EQ(kestro_manager_test_live_lookups(), 3u);
    // fp27, for example, belongs to lookup 27 / 20 = 1 and carries the text "127 5 5". Ordinals
    // count per key and ident, so the fingerprint and the id source both have ordinal 1.
    for (uint32_t i = 0; i < 45; ++i) {
        std::string ident = "fp" + std::to_string(i);
        uint32_t l = i / 20;
        EXPECT_EQ(ident_of(q, ident.c_str())->lookup_index, l) << ident;
        EXPECT_TRUE(has_request(journal[l], match_type, ident)) << ident;
        auto items = data_of(journal[l], ident);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].key, "kestro_lookup_data_qvl_querydata");
        EXPECT_EQ(items[0].value, std::to_string(100 + i) + " 5 5");
        EXPECT_EQ(items[0].ordinal, 1u);
        EXPECT_EQ(items[1].key, "kestro_lookup_data_id_source");
        EXPECT_EQ(items[1].value, "isrc");
        EXPECT_EQ(items[1].ordinal, 1u);
    }

    // The steps between 30 and 80 follow the lookups executed, as 30 + 50 * n / 3 in whole
    // numbers: 46 after the first, 63 after the second and 80 after the third.
    EXPECT_EQ(recorder.run_statuses(),
              (std::vector<std::pair<uint32_t, uint32_t>>{
                  {1, 0}, {2, 10}, {2, 20}, {2, 30}, {2, 46}, {2, 63}, {2, 80}, {2, 90}, {3, 100}}));
    // Between the progress reports the lookup service's reports arrive translated: per
    // lookup 5 (started), 6 per answered request adding its matches to the first total,
    // 7 adding the data items to the second, 8 (complete); at the run's percentage.
    uint32_t matches = 0;
    uint32_t data = 0;
    size_t e = 4; // after begin, 10, 20 and 30
    for (size_t l = 0; l < 3; ++l) {
        ASSERT_LT(e, recorder.events.size());
        const uint32_t percent_before[] = {30, 46, 63};
        // The started report still shows the percentage reached before this lookup, and both
        // totals go on from the lookups before it; they are not reset per lookup.
        EXPECT_EQ(recorder.events[e++], (status_event{5, percent_before[l], matches, data}))
            << "lookup " << l;
        for (size_t r = 0; r < sizes[l]; ++r) {
            // The echo service answers with as many matches as the first number of the text modulo
            // 10. The texts start at 100, so request r = 3 of the second lookup is fp23 with the
            // text "123 5 5" and adds 3.
            matches += static_cast<uint32_t>((l * 20 + r) % 10);
            ASSERT_LT(e, recorder.events.size());
            EXPECT_EQ(recorder.events[e].status, KESTRO_TVAM_STATUS_LOOKUP_ANSWERED);
            EXPECT_EQ(recorder.events[e++].total_first, matches);
        }
        // Two data items per fingerprint, reported once per lookup: the second total goes 40, 80,
        // 90.
        data += static_cast<uint32_t>(sizes[l] * 2);
        ASSERT_LT(e + 2, recorder.events.size());
        EXPECT_EQ(recorder.events[e].status, KESTRO_TVAM_STATUS_LOOKUP_DATA_SENT);
        EXPECT_EQ(recorder.events[e++].total_second, data);
        EXPECT_EQ(recorder.events[e++].status, KESTRO_TVAM_STATUS_LOOKUP_COMPLETE);
        EXPECT_EQ(recorder.events[e++].status, KESTRO_TVAM_STATUS_PROGRESS); // the progress after this lookup
    }
    EXPECT_EQ(recorder.events.back(), (status_event{3, 100, matches, data}));
    EXPECT_EQ(matches, 4 * 45u + 10u); // four decades of 0..9 and 0..4
    EXPECT_EQ(record_of(q)->percent_done, 100u);
}

struct split_case {
    const char* name;
    uint32_t lookup_fps;
    std::vector<uint32_t> compares;                // identifiers of each compare fingerprint
    uint32_t lookups;                              // lookups the run makes
    std::vector<std::vector<uint32_t>> positions;  // per compare: the lookup of each part
    std::vector<std::vector<uint32_t>> part_sizes; // per compare: identifiers of each part
};

// A part joins the open lookup just when it is smaller than the free room: after 45 fingerprints
// 15 places are free, so 14 identifiers fit and 15 do not. What does not fit and is below 20 gets
// one new lookup; 20 or more are cut into max(2, m / 20 rounded up) parts of equal size, the last
// perhaps smaller. 41 give 14, 14 and 13. In the last row the second part of 15 leaves 5 places in
// lookup 4, where the 3 of the next compare go.
const split_case split_cases[] = {
    {"fourteen fill the room of fifteen", 45, {14}, 3, {{2}}, {{14}}},
    {"fifteen open a fourth lookup", 45, {15}, 4, {{3}}, {{15}}},
    {"twenty alone are halved", 0, {20}, 2, {{0, 1}}, {{10, 10}}},
    {"forty-one in three parts", 0, {41}, 3, {{0, 1, 2}}, {{14, 14, 13}}},
    {"nineteen alone in one new lookup", 0, {19}, 1, {{0}}, {{19}}},
    {"first half joins the room", 5, {20}, 2, {{0, 1}}, {{10, 10}}},
    {"a part as large as the room opens a lookup", 10, {20}, 3, {{1, 2}}, {{10, 10}}},
    {"two compares share a lookup", 0, {5, 5}, 1, {{0}, {0}}, {{5}, {5}}},
    {"a small compare joins the last part", 45, {30, 3}, 5, {{3, 4}, {4}}, {{15, 15}, {3}}},
};

TEST_F(FindMatches, CompareFingerprintsAreSplitAndPacked) {
    for (const split_case& c : split_cases) {
        SCOPED_TRACE(c.name);
        kestro_manager_test_reset(); // a fresh journal per case
        kestro_tonvalematch_query_handle q = create();
        set_id_source(q, "isrc");
        add_lookup_fps(q, c.lookup_fps);
        for (size_t k = 0; k < c.compares.size(); ++k)
            add_compare_fp(q, "cmp" + std::to_string(k),
                           identifiers(c.compares[k], "c" + std::to_string(k) + "-"));
        ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
        auto journal = lookup_journal();
        ASSERT_EQ(journal.size(), c.lookups);
        size_t items = 0;
        for (const journaled_lookup& lookup : journal) {
            // The budget: lookup fingerprints and compare identifiers, at most 20.
            size_t used = 0;
            for (const auto& request : lookup.requests)
                used += request.type == match_type ? 1 : 0;
            // The id source beside each identifier and the header of a compare part take no place
            // in the budget, so only the key that holds an identifier is counted.
            for (const auto& item : lookup.data)
                used += item.key == "kestro_lookup_data_id" ? 1 : 0;
            EXPECT_LE(used, 20u);
            items += used;
        }
        // The sum over all lookups must equal the inputs, so a split that drops or repeats an
        // identifier is noticed even before the order is checked.
        EXPECT_EQ(items, c.lookup_fps + std::accumulate(c.compares.begin(), c.compares.end(), size_t{0}));
        for (size_t k = 0; k < c.compares.size(); ++k) {
            std::string ident = "cmp" + std::to_string(k);
            const tvam::ident_record* record = ident_of(q, ident.c_str());
            const auto& positions = c.positions[k];
            // The first part's lookup is kept in lookup_index and the others in the extra array,
            // so an ident that was not split has an extra count of 0.
            EXPECT_EQ(record->lookup_index, positions[0]);
            ASSERT_EQ(record->extra_lookup_count, positions.size() - 1);
            for (size_t p = 1; p < positions.size(); ++p)
                EXPECT_EQ(record->extra_lookup_indices[p - 1], positions[p]);
            uint32_t next = 1; // the next identifier expected, over all parts
            for (size_t p = 0; p < positions.size(); ++p) {
                const journaled_lookup& lookup = journal[positions[p]];
                EXPECT_TRUE(has_request(lookup, compare_type, ident));
                auto data = data_of(lookup, ident);
                // One header, then a pair per identifier: identifier o sits at 2 * o - 1 and its
                // source at 2 * o, so a part of 14 holds 29 items.
                ASSERT_EQ(data.size(), 1 + 2 * c.part_sizes[k][p]) << "part " << p;
                EXPECT_EQ(data[0].key, "kestro_lookup_data_fpx_querydata");
                EXPECT_EQ(data[0].value, compare_header);
                EXPECT_EQ(data[0].ordinal, 1u);
                for (uint32_t o = 1; o <= c.part_sizes[k][p]; ++o, ++next) {
                    const journaled_data& id = data[2 * o - 1];
                    const journaled_data& source = data[2 * o];
                    EXPECT_EQ(id.key, "kestro_lookup_data_id");
                    EXPECT_EQ(id.value, "c" + std::to_string(k) + "-" + std::to_string(next));
                    // Ordinals restart at 1 in every part, while next runs on across the parts: in
                    // the case of 41, c0-15 is the first of the second part and has ordinal 1.
                    EXPECT_EQ(id.ordinal, o);
                    EXPECT_EQ(source.key, "kestro_lookup_data_id_source");
                    EXPECT_EQ(source.value, "isrc");
                    EXPECT_EQ(source.ordinal, o);
                }
            }
            EXPECT_EQ(next, c.compares[k] + 1);
        }
        release(q);
    }
}

TEST_F(FindMatches, EveryIdentifierIsSentOnce) {
    // Large compare sets: parts of equal size (the last may be smaller), at most 20
    // identifiers each, and every identifier sent exactly once in order, even when the
    // split needs more than a thousand parts.
    for (uint32_t m : {40u, 59u, 401u, 20021u}) {
        SCOPED_TRACE(m);
        kestro_manager_test_reset();
        kestro_tonvalematch_query_handle q = create();
        // With this id source an identifier takes one data item and has no source item beside it,
        // so the number of identifiers in a part is its item count less the header.
        set_id_source(q, "vorneltui");
        add_compare_fp(q, "cmp", identifiers(m));
        ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
        auto journal = lookup_journal();
        uint32_t parts = std::max(2u, (m + 19) / 20);
        ASSERT_EQ(journal.size(), parts);
        EXPECT_EQ(ident_of(q, "cmp")->extra_lookup_count, parts - 1);
        uint32_t size = (m + parts - 1) / parts;
        uint32_t next = 1;
        for (uint32_t p = 0; p < parts; ++p) {
            auto data = data_of(journal[p], "cmp");
            ASSERT_GE(data.size(), 2u);
            EXPECT_LE(data.size() - 1, size);
            for (size_t o = 1; o < data.size(); ++o, ++next) {
                ASSERT_EQ(data[o].value, "cand" + std::to_string(next));
                ASSERT_EQ(data[o].ordinal, o);
            }
        }
        EXPECT_EQ(next, m + 1);
        release(q);
    }
}

TEST_F(FindMatches, VorneltuiSourceChangesTheDataKeys) {
    struct {
        const char* id_source;
        // The name is compared as a whole and without regard to case: VornelTUI selects the other
        // keys, vorneltui2 does not.
        bool tui;
    } const cases[] = {{"vorneltui", true}, {"VornelTUI", true}, {"isrc", false}, {"vorneltui2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id_source);
        kestro_manager_test_reset();
        kestro_tonvalematch_query_handle q = create();
        set_id_source(q, c.id_source);
        add_lookup_fp(q, "lfp", "12 34");
        add_compare_fp(q, "cfp", {"x", "y"});
        ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
        auto journal = lookup_journal();
        ASSERT_EQ(journal.size(), 1u);
        auto lookup_data = data_of(journal[0], "lfp");
        ASSERT_EQ(lookup_data.size(), 2u);
        EXPECT_EQ(lookup_data[1].key,
                  c.tui ? "kestro_lookup_data_object_type" : "kestro_lookup_data_id_source");
        // The value keeps the spelling the caller gave; case is ignored in choosing the key, not
        // changed in the data.
        EXPECT_EQ(lookup_data[1].value, c.id_source);
        auto compare_data = data_of(journal[0], "cfp");
        std::vector<std::tuple<std::string, std::string, uint32_t>> seen;
        for (const auto& item : compare_data)
            seen.emplace_back(item.key, item.value, item.ordinal);
        using row = std::tuple<std::string, std::string, uint32_t>;
        std::vector<row> expected{{"kestro_lookup_data_fpx_querydata", compare_header, 1}};
        if (c.tui) {
            expected.push_back({"kestro_lookup_data_tui", "x", 1});
            expected.push_back({"kestro_lookup_data_tui", "y", 2});
        } else {
            expected.push_back({"kestro_lookup_data_id", "x", 1});
            expected.push_back({"kestro_lookup_data_id_source", c.id_source, 1});
            expected.push_back({"kestro_lookup_data_id", "y", 2});
            expected.push_back({"kestro_lookup_data_id_source", c.id_source, 2});
        }
        EXPECT_EQ(seen, expected);
        release(q);
    }
}

TEST_F(FindMatches, RunsWithoutStatusCallback) {
    kestro_tonvalematch_query_handle q = create();
    set_id_source(q, "isrc");
    // 21 fingerprints leave one in the second lookup, and the 3 identifiers join it, which gives
    // two lookups.
    add_lookup_fps(q, 21);
    add_compare_fp(q, "cmp", identifiers(3));
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    auto journal = lookup_journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_TRUE(journal[0].executed && journal[1].executed);
    EXPECT_EQ(record_of(q)->percent_done, 100u);
    EXPECT_EQ(record_of(q)->in_callback, 0u);
}

TEST_F(FindMatches, AbortAtARunStatus) {
    // By 20 percent the 25 fingerprints are placed in two lookups, and by 30 the 20 identifiers
    // are placed too: half of them join the second lookup, which has 15 places free, and the other
    // half open a third. From there on lookups are executed and no more are made.
    struct {
        uint32_t status, percent;
        uint32_t lookups_made; // by the time of the abort
    } const cases[] = {{1, 0, 0}, {2, 10, 0}, {2, 20, 2}, {2, 30, 3}, {2, 46, 3}, {2, 90, 3}, {3, 100, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << "/" << c.percent);
        kestro_manager_test_reset();
        kestro_test::log_capture log;
        log.enable(KORB_PACKAGE_KDO_PROVIDER, KORB_LOG_LEVEL_TRACE);
        status_recorder recorder;
        recorder.hook = [&](uint32_t status, uint32_t percent, uint8_t* abort) {
            if (status == c.status && percent == c.percent) *abort = 1;
        };
        kestro_tonvalematch_query_handle q = create(&recorder);
        set_id_source(q, "isrc");
        add_lookup_fps(q, 25);
        add_compare_fp(q, "cmp", identifiers(20));
        EXPECT_EQ(kestro_tonvalematch_query_find_matches(q), KESTRO_TVAM_ABORTED);
        auto info = last_errorinfo(); // the closing's post follows the abort's
        EXPECT_EQ(info.error, KESTRO_TVAM_ABORTED);
        // An abort at a status of the run is the module's own code and not a mapped one, so error
        // and source error are equal here, unlike in the abort through the lookup service.
        EXPECT_EQ(info.source_error, KESTRO_TVAM_ABORTED);
        EXPECT_FALSE(info.has_message);
        auto traces = log.with_text(abort_text);
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(traces[0].level, KORB_LOG_LEVEL_TRACE);
        EXPECT_EQ(traces[0].code, 0x810000u);
        EXPECT_EQ(traces[0].source, "kestro_tonvale_match_req_response");
        // Nothing is sent after the abort.
        EXPECT_EQ(recorder.run_statuses().back(), std::make_pair(c.status, c.percent));
        EXPECT_EQ(recorder.events.back().status, c.status);
        auto journal = lookup_journal();
        EXPECT_EQ(journal.size(), c.lookups_made);
        // Status 3 goes out when every lookup has been executed. The caller gets the abort code
        // all the same, so that code alone does not tell whether results are there.
        if (c.status == KESTRO_TVAM_STATUS_COMPLETE) {
            // An abort at completion keeps the results.
            EXPECT_EQ(lookup_count(q), 3u);
            EXPECT_EQ(kestro_manager_test_live_lookups(), 3u);
        } else {
            EXPECT_EQ(lookup_count(q), 0u);
            EXPECT_TRUE(all_released(journal));
        }
        release(q);
    }
}

TEST_F(FindMatches, AbortThroughTheLookupService) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_TRACE);
    status_recorder recorder;
    uint32_t answered = 0;
    recorder.hook = [&](uint32_t status, uint32_t, uint8_t* abort) {
        if (status == KESTRO_TVAM_STATUS_LOOKUP_ANSWERED && ++answered == 3)
            *abort = 1; // the third answered request of the first lookup
    };
    kestro_tonvalematch_query_handle q = create(&recorder);
    set_id_source(q, "isrc");
    add_lookup_fps(q, 30);
    uint32_t code = kestro_tonvalematch_query_find_matches(q);
    // The service saw the abort and ended with a code of its own. The module maps it, so the
    // caller gets 0x90A20403, the code of a failing lookup service, and the abort is visible in
    // the source error.
    EXPECT_EQ(code, tvam::map_error(KESTRO_MANAGER_E_LOOKUP_ABORTED));
    EXPECT_EQ(code, 0x90A20403u);
    EXPECT_EQ(last_errorinfo().source_error, KESTRO_MANAGER_E_LOOKUP_ABORTED);
    EXPECT_EQ(recorder.events.back().status,
              KESTRO_TVAM_STATUS_LOOKUP_ANSWERED); // the service stopped; the run ended
    auto traces = log.with_text(service_abort_text);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].code, 0xA20000u);
    EXPECT_EQ(traces[0].level, KORB_LOG_LEVEL_TRACE);
    EXPECT_EQ(traces[0].source, "kestro_tonvale_match_req_response");
    EXPECT_TRUE(log.with_text(abort_text).empty());
    EXPECT_EQ(lookup_count(q), 0u);
    EXPECT_TRUE(all_released(lookup_journal()));
}

TEST_F(FindMatches, LookupServiceFailuresReleaseTheLookups) {
    // k says which call fails. Each of the 25 fingerprints takes three adds, its request and two
    // data items, so 25 * 3 + 4 falls among the adds of the compare fingerprint, while its first
    // part is still being written into the second lookup. The execute case fails after all three
    // lookups were made.
    struct {
        const char* name;
        void (*arm)(uint32_t);
        uint32_t k;
        uint32_t lookups_made;
    } const cases[] = {
        {"first create", kestro_manager_test_fail_lookup_create, 1, 0},
        {"third create", kestro_manager_test_fail_lookup_create, 3, 2},
        {"first add", kestro_manager_test_fail_lookup_add, 1, 1},
        {"add of a compare identifier", kestro_manager_test_fail_lookup_add, 25 * 3 + 4, 2},
        {"second execute", kestro_manager_test_fail_lookup_execute, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestro_manager_test_reset();
        kestro_test::log_capture log;
        log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_ERROR);
        log.enable(0x10, KORB_LOG_LEVEL_ERROR);
        status_recorder recorder;
        kestro_test::errorinfo at_error{};
        recorder.hook = [&](uint32_t status, uint32_t, uint8_t*) {
            // Read inside the callback, because the end of the run posts its own record with the
            // mapped code over this one.
            if (status == KESTRO_TVAM_STATUS_LOOKUP_ERROR)
                at_error = last_errorinfo(); // posted before the callback
        };
        kestro_tonvalematch_query_handle q = create(&recorder);
        set_id_source(q, "isrc");
        add_lookup_fps(q, 25);
        add_compare_fp(q, "cmp", identifiers(20));
        c.arm(c.k);
        EXPECT_EQ(kestro_tonvalematch_query_find_matches(q), 0x90A20403u);
        auto info = last_errorinfo();
        EXPECT_EQ(info.error, 0x90A20403u);
        // The caller sees one mapped code in every case; the code the service gave survives as the
        // source error.
        EXPECT_EQ(info.source_error, KESTRO_MANAGER_E_LOOKUP_INJECTED);
        EXPECT_FALSE(info.has_message);
        // The failure records: the run's under its unit, the export's with line 0.
        bool run_record = false;
        bool export_record = false;
        for (const auto& r : log.records()) {
            run_record |=
                r.source == "kestro_tonvale_match_req_response" && r.code == KESTRO_MANAGER_E_LOOKUP_INJECTED;
            export_record |=
                r.source == "kestro_tonvalematch_query_find_matches" && r.line == 0 && r.code == 0x90A20403u;
        }
        EXPECT_TRUE(run_record);
        EXPECT_TRUE(export_record);
        auto journal = lookup_journal();
        EXPECT_EQ(journal.size(), c.lookups_made);
        EXPECT_TRUE(all_released(journal));
        EXPECT_EQ(lookup_count(q), 0u);
        EXPECT_NE(recorder.events.back().status, KESTRO_TVAM_STATUS_COMPLETE);
        // Of these cases the failing execute is the one checked for a status 4 from the service,
        // which still carries the unmapped code, no API name and the service's own message text.
        if (c.arm == kestro_manager_test_fail_lookup_execute) {
            EXPECT_EQ(recorder.events.back().status, KESTRO_TVAM_STATUS_LOOKUP_ERROR);
            EXPECT_EQ(at_error.error, KESTRO_MANAGER_E_LOOKUP_INJECTED);
            EXPECT_EQ(at_error.source_error, KESTRO_MANAGER_E_LOOKUP_INJECTED);
            EXPECT_FALSE(at_error.has_api);
            EXPECT_EQ(at_error.message, "injected lookup failure");
        }
        release(q);
    }
}

TEST_F(FindMatches, SecondRunReplacesTheFirst) {
    status_recorder recorder;
    kestro_tonvalematch_query_handle q = create(&recorder);
    set_id_source(q, "isrc");
    add_lookup_fps(q, 3);
    add_compare_fp(q, "cmp", identifiers(41));
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    EXPECT_EQ(ident_of(q, "cmp")->lookup_index, 0u); // 14 identifiers fit the room of 17
    uint32_t first_totals = recorder.events.back().total_first;
    EXPECT_EQ(lookup_count(q), 3u);

    // More lookup fingerprints: the compare parts move; the first run's lookups go.
    add_lookup_fps(q, 20, "more");
    recorder.events.clear();
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    auto journal = lookup_journal();
    // The journal keeps the lookups of both runs: three from the first, then four. 23 fingerprints
    // fill one lookup and put 3 in the next, where the first 14 identifiers join them; the
    // remaining parts of 14 and 13 open two more.
    ASSERT_EQ(journal.size(), 3u + 4u);
    for (size_t l = 0; l < 3; ++l)
        EXPECT_TRUE(journal[l].released);
    for (size_t l = 3; l < 7; ++l)
        EXPECT_FALSE(journal[l].released);
    EXPECT_EQ(lookup_count(q), 4u);
    EXPECT_EQ(kestro_manager_test_live_lookups(), 4u);
    const tvam::ident_record* cmp = ident_of(q, "cmp");
    EXPECT_EQ(cmp->lookup_index, 1u); // room 17 again, in the second lookup
    ASSERT_EQ(cmp->extra_lookup_count, 2u);
    EXPECT_EQ(cmp->extra_lookup_indices[0], 2u);
    EXPECT_EQ(cmp->extra_lookup_indices[1], 3u);
    // more19 is the 23rd fingerprint, at position 22, and 22 / 20 = 1; the fingerprints are packed
    // in the order in which they were added.
    EXPECT_EQ(ident_of(q, "more19")->lookup_index, 1u);
    // The totals start again from 0.
    EXPECT_EQ(recorder.events.front(), (status_event{1, 0, 0, 0}));
    EXPECT_GT(recorder.events.back().total_first, first_totals);
}

// Stands between the module and the lookup service to catch the status callback and the
// callback data the module gives with every lookup.
struct lookup_interposer {
    // These members are static because the replacement function is a lambda that must convert to a
    // plain function pointer and so can capture nothing. Just one interposer can be in place at a
    // time, and the values caught outlast it.
    static inline kestro_lookup_interface* real = nullptr;
    static inline kestro_lookup_status_fn callback = nullptr;
    static inline void* callback_data = nullptr;
    kestro_lookup_interface record{};

    lookup_interposer() {
        real = tvam::lookup();
        // A copy of the whole record, so the entries other than lookup_create still lead to the
        // real service.
        record = *real;
        record.lookup_create = [](void*, kestro_lookup_status_fn cb, void* data, void** out) {
            callback = cb;
            callback_data = data;
            return real->lookup_create(real, cb, data, out);
        };
        // The module finds the service through this slot, so from here on its creates go through
        // record. The object must stay where it is until the destructor puts the real pointer
        // back.
        tvam::state.interfaces[tvam::lookup_slot] = &record;
    }
    ~lookup_interposer() { tvam::state.interfaces[tvam::lookup_slot] = real; }
};

TEST_F(FindMatches, ServiceReportsArePassedOn) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_TRACE);
    status_recorder recorder;
    kestro_tonvalematch_query_handle q = create(&recorder);
    set_id_source(q, "isrc");
    add_lookup_fp(q, "a", "10 1");
    {
        // The inner scope ends before the callback is called by hand, so the slot already holds
        // the real service again; the function and data caught during the run are kept in the
        // static members.
        lookup_interposer interposer;
        ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    }
    ASSERT_NE(lookup_interposer::callback, nullptr);
    // The callback data is the query record itself, so calling the callback later needs the query
    // to be alive.
    EXPECT_EQ(lookup_interposer::callback_data, record_of(q));
    uint32_t first = recorder.events.back().total_first;
    uint32_t second = recorder.events.back().total_second;

    // Service status 8, 10, 11 and 12 become 5, 6, 7 and 8, and 14 becomes 4; 1, 9 and 13 are
    // swallowed. An amount enters a total only with kind 20: {20, 10, 5} adds 5 to the first, {1,
    // 10, 5} is passed on with the totals unchanged, and {20, 8, 7} adds nothing in spite of its
    // 7.
    struct {
        uint32_t kind, status, amount;
        const char* message;
        int event; // the status passed on, or -1 for none
        uint32_t add_first, add_second;
    } const reports[] = {
        {20, 8, 7, nullptr, 5, 0, 0},           {20, 10, 5, nullptr, 6, 5, 0}, {1, 10, 5, nullptr, 6, 0, 0},
        {20, 11, 3, nullptr, 7, 0, 3},          {7, 11, 3, nullptr, 7, 0, 0},  {20, 12, 2, nullptr, 8, 0, 0},
        {20, 1, 9, nullptr, -1, 0, 0},          {20, 9, 9, nullptr, -1, 0, 0}, {20, 13, 9, nullptr, -1, 0, 0},
        {20, 14, 0x90100099u, "boom", 4, 0, 0},
    };
    for (const auto& r : reports) {
        SCOPED_TRACE(testing::Message() << r.kind << "/" << r.status);
        recorder.events.clear();
        kestro_test::clear_errorinfo();
        kestro_lookup_status_report report{r.kind, r.status, r.amount, r.message};
        uint8_t flag = 0;
        lookup_interposer::callback(record_of(q), &report, &flag);
        first += r.add_first;
        second += r.add_second;
        if (r.event < 0) {
            EXPECT_TRUE(recorder.events.empty());
        } else {
            ASSERT_EQ(recorder.events.size(), 1u);
            // The totals are cumulative across the rows, so the table's increments are added up
            // before the comparison. The percentage stays at 100, where the finished run left it.
            EXPECT_EQ(recorder.events[0], (status_event{static_cast<uint32_t>(r.event), 100, first, second}));
        }
        auto info = last_errorinfo();
        EXPECT_EQ(info.set, r.status == 14);
        if (r.status == 14) {
            EXPECT_EQ(info.error, r.amount);
            EXPECT_EQ(info.source_error, r.amount);
            EXPECT_FALSE(info.has_api);
            EXPECT_EQ(info.message, "boom");
        }
    }
    EXPECT_EQ(record_of(q)->in_callback, 0u);
    EXPECT_TRUE(log.with_text(service_abort_text).empty());

    // The application's abort goes back through the service's flag, with a trace record.
    recorder.hook = [](uint32_t, uint32_t, uint8_t* abort) { *abort = 1; };
    kestro_lookup_status_report started{20, 8, 0, nullptr};
    uint8_t flag = 0;
    lookup_interposer::callback(record_of(q), &started, &flag);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(log.with_text(service_abort_text).size(), 1u);
    // A service that gives no flag: the callback still gets one to write.
    lookup_interposer::callback(record_of(q), &started, nullptr);
    EXPECT_EQ(log.with_text(service_abort_text).size(), 1u);

    // Muted (while lookups are released): the totals still grow, nothing is passed on.
    recorder.events.clear();
    // Set by hand, as no release is going on here, and cleared before the checks so that the query
    // is released in its normal state.
    record_of(q)->callbacks_muted = 1;
    kestro_lookup_status_report answered{20, 10, 4, nullptr};
    flag = 0;
    lookup_interposer::callback(record_of(q), &answered, &flag);
    record_of(q)->callbacks_muted = 0;
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(record_of(q)->total_first, first + 4);
}

TEST_F(FindMatches, EveryExportIsBusyInsideTheCallback) {
    // Inside a status of the run (1) and inside a report of the lookup service (6).
    for (uint32_t inside : {1u, 6u}) {
        SCOPED_TRACE(inside);
        status_recorder recorder;
        std::vector<uint32_t> codes;
        std::vector<std::string> messages;
        kestro_tonvalematch_query_handle q = nullptr;
        // Status 6 comes once per request, and the calls below are meant for one of them; without
        // the flag the lists would grow past one entry per export.
        bool done = false;
        recorder.hook = [&](uint32_t status, uint32_t, uint8_t*) {
            if (status != inside || done) return;
            done = true;
            for (int which = 0; which < query_export_count; ++which) {
                kestro_test::clear_errorinfo();
                codes.push_back(call_query_export(which, q));
                messages.push_back(last_errorinfo().message);
            }
            // Creating another query is not refused.
            kestro_tonvalematch_query_handle other = nullptr;
            EXPECT_EQ(kestro_tonvalematch_query_create(user_->get(), nullptr, nullptr, &other), 0u);
            // Releasing the other query works too: being busy is a state of one query, not of the
            // thread.
            EXPECT_EQ(kestro_tonvalematch_query_release(other), 0u);
        };
        // The hook holds q by reference, so the handle stored here is the one it uses once the run
        // starts.
        q = create(&recorder);
        set_id_source(q, "isrc");
        add_lookup_fps(q, 2);
        add_compare_fp(q, "cmp", identifiers(2));
        ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
        ASSERT_EQ(codes.size(), static_cast<size_t>(query_export_count));
        for (int which = 0; which < query_export_count; ++which) {
            EXPECT_EQ(codes[which], KESTRO_TVAM_BUSY) << which;
            if (which != 6) { // set compare data words its refusal otherwise
                EXPECT_EQ(messages[which], busy_text) << which;
            }
        }
        // Usable again once the run is over.
        void* response = nullptr;
        ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "fp0", &response), 0u);
        EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
        release(q);
    }
}

TEST_F(FindMatches, AllocationFailures) {
    // Enough lookups to grow the lookup list, and compare splits that need their index
    // arrays. Every run either succeeds or reports out of memory with no lookup left.
    kestro_tonvalematch_query_handle q = create();
    set_id_source(q, "isrc");
    add_lookup_fps(q, 45);
    add_compare_fp(q, "cmp41", identifiers(41));
    add_compare_fp(q, "cmp300", identifiers(300));
    for (bool fail_all_after : {false, true}) {
        uint32_t runs = kestro_test::alloc_failure_sweep(
            [&](uint32_t) {
                uint32_t code = kestro_tonvalematch_query_find_matches(q);
                if (code == 0) {
                    // 45 fingerprints make 3 lookups with 15 places free. The first 14 of the 41
                    // identifiers go there and the other two parts open 2; the 13 of the last
                    // leave 7 places, too few for a part of 20, so the 300 identifiers open 15
                    // more.
                    EXPECT_EQ(lookup_count(q), 3u + 2u + 15u);
                } else {
                    EXPECT_EQ(code, KESTRO_TVAM_OUT_OF_MEMORY);
                    EXPECT_EQ(lookup_count(q), 0u);
                    EXPECT_EQ(kestro_manager_test_live_lookups(), 0u);
                }
                // Back to the heap of before the run: no lookup list, no index arrays.
                tvam::query* r = record_of(q);
                // Brings the query back to the same state before every call of the body, so that
                // each run of the sweep has the same allocations to make. The freed pointers are
                // set to null because the query lives on and uses them again.
                korb_vector_delete(r->lookups);
                r->lookups = nullptr;
                for (const char* ident : {"cmp41", "cmp300"}) {
                    tvam::ident_record* record = ident_of(q, ident);
                    korb_memory_free(record->extra_lookup_indices);
                    record->extra_lookup_indices = nullptr;
                    // The count goes to 0 with the array; a count left over would describe memory
                    // that is gone.
                    record->extra_lookup_count = 0;
                }
            },
            fail_all_after);
        EXPECT_GE(runs, 4u); // list, its array, its growth, the index arrays
    }
}

} // namespace

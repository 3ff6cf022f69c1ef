// The fixture of the lookup-run and response tests: an initialized module, a user, queries
// with their inputs, a status recorder, and the check that every test ends with no live
// lookups, data objects or handles.
#ifndef KESTRO_TESTS_LOOKUP_FIXTURE_H
#define KESTRO_TESTS_LOOKUP_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "containers/korb_hashtable.h"
#include "containers/korb_vector.h"
#include "kestro_manager.h"
#include "kestro_test.h"
#include "kestro_tonvale_match_internal.h"
#include "kestro_tonvalematch.h"

namespace lookup_test {

inline tvam::query* record_of(kestro_tonvalematch_query_handle q) {
    return tvam::as_query(q);
}

// The ident record stored under an ident, or null.
inline tvam::ident_record* ident_of(kestro_tonvalematch_query_handle q, const char* ident) {
    void* data = nullptr;
    if (korb_hashtable_value_find(record_of(q)->idents, ident, 0, &data, nullptr) != 0) return nullptr;
    return static_cast<tvam::ident_record*>(data);
}

// Every export that takes a query, by index (0 to query_export_count - 1), with arguments
// that would otherwise pass its checks; 6 is set compare data.
inline uint32_t call_query_export(int which, kestro_tonvalematch_query_handle q) {
    const char* value = nullptr;
    void* response = nullptr;
    switch (which) {
    case 0:
        return kestro_tonvalematch_query_release(q);
    case 1:
        return kestro_tonvalematch_query_option_set(q, "k", "v");
    case 2:
        return kestro_tonvalematch_query_option_get(q, "k", &value);
    case 3:
        return kestro_tonvalematch_query_set_id_datasource(q, "src");
    case 4:
        return kestro_tonvalematch_query_set_lookup_fp(q, "new", "12 34");
    case 5:
        return kestro_tonvalematch_query_set_compare_fp(q, "new", "<a/>");
    case 6:
        return kestro_tonvalematch_query_set_compare_data(q, "cmp", "c");
    case 7:
        return kestro_tonvalematch_query_find_matches(q);
    default:
        return kestro_tonvalematch_query_get_response(q, "fp0", &response);
    }
}
constexpr int query_export_count = 9;

// One status the application's callback received.
struct status_event {
    uint32_t status, percent, total_first, total_second;
    bool operator==(const status_event&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const status_event& e) {
    return out << "{" << e.status << ", " << e.percent << ", " << e.total_first << ", " << e.total_second
               << "}";
}

// Records every status; `hook` (when set) runs inside the callback and may set the flag.
struct status_recorder {
    std::vector<status_event> events;
    std::function<void(uint32_t status, uint32_t percent, uint8_t* abort)> hook;

    static void callback(void* data, uint32_t status, uint32_t percent, uint32_t first, uint32_t second,
                         uint8_t* abort) {
        auto* self = static_cast<status_recorder*>(data);
        self->events.push_back({status, percent, first, second});
        if (self->hook) self->hook(status, percent, abort);
    }

    // The statuses of the run itself (begin, progress, completion) as {status, percent}.
    std::vector<std::pair<uint32_t, uint32_t>> run_statuses() const {
        std::vector<std::pair<uint32_t, uint32_t>> run;
        for (const status_event& e : events)
            if (e.status <= 3) run.emplace_back(e.status, e.percent);
        return run;
    }
};

class LookupFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kestro_tonvalematch_initialize(kestro_test::manager_handle()), 0u);
        user_ = std::make_unique<kestro_test::user>();
        kestro_test::clear_errorinfo();
    }

    void TearDown() override {
        for (kestro_tonvalematch_query_handle q : queries_)
            EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
        queries_.clear();
        EXPECT_EQ(kestro_manager_test_live_lookups(), 0u);
        EXPECT_EQ(kestro_manager_test_live_kdos(), 0u);
        EXPECT_EQ(kestro_manager_test_live_handles(), 0u);
        user_.reset();
        EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
    }

    // A query released by the fixture at the end of the test.
    kestro_tonvalematch_query_handle create(status_recorder* recorder = nullptr) {
        kestro_tonvalematch_query_handle q = nullptr;
        EXPECT_EQ(kestro_tonvalematch_query_create(
                      user_->get(), recorder ? status_recorder::callback : nullptr, recorder, &q),
                  0u);
        if (q) queries_.push_back(q);
        return q;
    }

    // Releases a query made by create() before the end of the test.
    void release(kestro_tonvalematch_query_handle q) {
        std::erase(queries_, q);
        EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
    }

    // Inputs, through the input exports.
    static void set_id_source(kestro_tonvalematch_query_handle q, const char* id_source) {
        ASSERT_EQ(kestro_tonvalematch_query_set_id_datasource(q, id_source), 0u);
    }

    static void add_lookup_fp(kestro_tonvalematch_query_handle q, const std::string& ident,
                              const std::string& fp_text) {
        ASSERT_EQ(kestro_tonvalematch_query_set_lookup_fp(q, ident.c_str(), fp_text.c_str()), 0u) << ident;
    }

    static void add_compare_fp(kestro_tonvalematch_query_handle q, const std::string& ident,
                               const std::vector<std::string>& identifiers) {
        ASSERT_EQ(kestro_tonvalematch_query_set_compare_fp(q, ident.c_str(), compare_header), 0u) << ident;
        for (const std::string& identifier : identifiers)
            add_compare_data(q, ident, identifier);
    }

    static void add_compare_data(kestro_tonvalematch_query_handle q, const std::string& ident,
                                 const std::string& identifier) {
        ASSERT_EQ(kestro_tonvalematch_query_set_compare_data(q, ident.c_str(), identifier.c_str()), 0u)
            << ident;
    }

    // The compare fingerprint of every compare ident: a header naming its algorithm.
    static constexpr const char* compare_header =
        "<fp><ALGORITHM><NAME>tqvbz</NAME><VERSION>2</VERSION></ALGORITHM><DATA>ab</DATA></fp>";

    // Identifiers "<prefix>1" ... "<prefix>count".
    static std::vector<std::string> identifiers(uint32_t count, const std::string& prefix = "cand") {
        std::vector<std::string> ids;
        for (uint32_t i = 1; i <= count; ++i)
            ids.push_back(prefix + std::to_string(i));
        return ids;
    }

    // Lookup fingerprints "fp0" ... whose texts make the lookup service answer (i mod 10)
    // matches each.
    static void add_lookup_fps(kestro_tonvalematch_query_handle q, uint32_t count,
                               const std::string& prefix = "fp") {
        for (uint32_t i = 0; i < count; ++i)
            add_lookup_fp(q, prefix + std::to_string(i), std::to_string(100 + i) + " 5 5");
    }

    static uint32_t lookup_count(kestro_tonvalematch_query_handle q) {
        uint32_t count = 0;
        if (record_of(q)->lookups) {
            EXPECT_EQ(korb_vector_count(record_of(q)->lookups, &count), 0u);
        }
        return count;
    }

    std::unique_ptr<kestro_test::user> user_;
    std::vector<kestro_tonvalematch_query_handle> queries_;
};

} // namespace lookup_test

#endif // KESTRO_TESTS_LOOKUP_FIXTURE_H

// The module's shared library as an application loads it: the program links only the
// module's library and the manager's, so every service the module takes from the manager,
// the thread-local slot, the log masks and the log writer included, is reached through
// the manager library's exports. On Windows the same program also runs beside a manager
// DLL that exports its ordinal services by ordinal only.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestro_manager.h"
#include "kestro_tonvalematch.h"

namespace {

constexpr uint32_t tvam_package = 0xA2;

struct record {
    std::string source;
    uint32_t level, code;
    std::string text;
};

void collect(void* data, uint32_t, const char* source, uint32_t level, uint32_t code, const char* text) {
    static_cast<std::vector<record>*>(data)->push_back({source ? source : "", level, code, text ? text : ""});
}

uint32_t own_writer_calls = 0;
void own_writer(uint32_t, const char*, uint32_t, uint32_t, const char*, ...) {
    ++own_writer_calls;
}

uint64_t live_blocks() {
    kestro_manager_heap_stats stats{};
    kestro_manager_test_heap_stats(&stats);
    return stats.live_blocks;
}

class SharedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        before_ = live_blocks();
        ASSERT_EQ(korb_thread_tls_slot, 0u);
        ASSERT_EQ(kestro_tonvalematch_initialize(kestro_manager_get_handle()), 0u);
    }
    void TearDown() override {
        kestro_manager_test_reset();
        EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
        EXPECT_EQ(korb_thread_tls_slot, 0u) << "the module gives the shared slot back";
        EXPECT_EQ(kestro_manager_test_live_handles(), 0u);
        EXPECT_EQ(kestro_manager_test_live_lookups(), 0u);
        EXPECT_EQ(kestro_manager_test_live_kdos(), 0u);
        EXPECT_EQ(live_blocks(), before_);
    }
    uint64_t before_ = 0;
};

TEST_F(SharedLibrary, ReachesTheManagersDataExports) {
    // The module took the manager's shared thread-local slot.
    EXPECT_NE(korb_thread_tls_slot, 0u);

    // It reads the manager's masks and writes through the manager's writer.
    std::vector<record> records;
    kestro_manager_test_log_sink_set(collect, &records);
    korb_log_package_masks[tvam_package] = KORB_LOG_LEVEL_ERROR | KORB_LOG_LEVEL_TRACE;
    kestro_tonvalematch_query_handle q = nullptr;
    EXPECT_EQ(kestro_tonvalematch_query_create(nullptr, nullptr, nullptr, &q), KESTRO_TVAM_INVALID_ARGUMENT);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, "[api_trace]");
    EXPECT_EQ(records[0].level, KORB_LOG_LEVEL_TRACE);
    EXPECT_EQ(records[0].text.rfind("kestro_tonvalematch_query_create( ", 0), 0u) << records[0].text;
    EXPECT_EQ(records[1].source, "kestro_tonvalematch_query_create");
    EXPECT_EQ(records[1].level, KORB_LOG_LEVEL_ERROR);
    EXPECT_EQ(records[1].code, KESTRO_TVAM_INVALID_ARGUMENT);

    // A mask cleared, nothing is written; a writer replaced, the new one is called.
    records.clear();
    korb_log_package_masks[tvam_package] = 0;
    kestro_tonvalematch_query_create(nullptr, nullptr, nullptr, &q);
    EXPECT_TRUE(records.empty());
    korb_log_package_masks[tvam_package] = KORB_LOG_LEVEL_ERROR;
    korb_log_writer = own_writer;
    kestro_tonvalematch_query_create(nullptr, nullptr, nullptr, &q);
    EXPECT_EQ(own_writer_calls, 1u);
    EXPECT_TRUE(records.empty());
}

TEST_F(SharedLibrary, RunsAQuery) {
    void* user = nullptr;
    ASSERT_EQ(kestro_manager_user_create("library user", &user), 0u);
    kestro_tonvalematch_query_handle q = nullptr;
    ASSERT_EQ(kestro_tonvalematch_query_create(user, nullptr, nullptr, &q), 0u);
    char* encoded = nullptr;
    ASSERT_EQ(kestro_manager_serialization_encode(" 13 5 5 ", 8, &encoded), 0u);
    std::string wrapped = std::string("TQVB") + encoded;
    kestro_manager_serialization_text_free(encoded);
    EXPECT_EQ(kestro_tonvalematch_query_set_id_datasource(q, "isrc"), 0u);
    EXPECT_EQ(kestro_tonvalematch_query_set_lookup_fp(q, "track", wrapped.c_str()), 0u);
    EXPECT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    void* response = nullptr;
    ASSERT_EQ(kestro_tonvalematch_query_get_response(q, "track", &response), 0u);
    uint32_t children = 0;
    EXPECT_EQ(kestro_manager_kdo_child_count(response, "kestro_ctx_matchinfo!", &children), 0u);
    EXPECT_EQ(children, 3u); // the lookup service answers the leading number's last digit
    EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
    EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
    kestro_manager_user_release(user);
}

} // namespace

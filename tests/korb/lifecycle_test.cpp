// Init counting of the core modules: the dependency table, failure roll-back and the
// random module's lock and event.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "containers/korb_datatypes.h"
#include "core/korb_random.h"
#include "core/korb_random_common.h"
#include "core/korb_thread.h"
#include "core/korb_time.h"
#include "hdo/korb_hdo.h"
#include "kestro_manager.h"
#include "kestro_test.h"
#include "platform/korb_platform.h"
#include "text/korb_stream.h"
#include "text/korb_string.h"
#include "xml/korb_xml.h"

namespace {

using counts = std::map<std::string, uint32_t>;

counts current_counts() {
    return {{"runtime", kestro_manager_test_runtime_count()},
            {"string", korb_string_is_initialized()},
            {"stream", korb_stream_is_initialized()},
            {"thread", korb_thread_is_initialized()},
            {"time", korb_time_is_initialized()},
            {"xml", korb_xml_is_initialized()},
            {"random", korb_random_is_initialized()},
            {"random_common", korb_random_common_is_initialized()},
            {"datatypes", korb_datatypes_is_initialized()},
            {"hdo", korb_hdo_is_initialized()}};
}

counts all_zero() {
    counts c = current_counts();
    for (auto& [name, count] : c)
        count = 0;
    return c;
}

struct module_case {
    const char* name;
    uint32_t (*up)();
    uint32_t (*down)();
    counts expected; // counts after one initialize (absent names: 0)
};

// What one initialize of each module holds, following its dependencies.
const module_case modules[] = {
    {"string", korb_string_initialize, korb_string_shutdown, {{"runtime", 1}, {"string", 1}}},
    {"stream", korb_stream_initialize, korb_stream_shutdown, {{"runtime", 1}, {"stream", 1}}},
    {"thread", korb_thread_initialize, korb_thread_shutdown, {{"runtime", 1}, {"thread", 1}}},
    {"time", korb_time_initialize, korb_time_shutdown, {{"runtime", 2}, {"string", 1}, {"time", 1}}},
    {"xml", korb_xml_initialize, korb_xml_shutdown, {{"runtime", 3}, {"string", 2}, {"time", 1}, {"xml", 1}}},
    {"random",
     korb_random_initialize,
     korb_random_shutdown,
     {{"runtime", 4}, {"thread", 1}, {"string", 1}, {"stream", 1}, {"random", 1}}},
    {"random_common",
     korb_random_common_initialize,
     korb_random_common_shutdown,
     {{"runtime", 4}, {"thread", 1}, {"string", 1}, {"stream", 1}, {"random", 1}, {"random_common", 1}}},
    {"datatypes",
     korb_datatypes_initialize,
     korb_datatypes_shutdown,
     {{"runtime", 5},
      {"thread", 2},
      {"string", 2},
      {"stream", 1},
      {"random", 1},
      {"random_common", 1},
      {"datatypes", 1}}},
    {"hdo",
     korb_hdo_initialize,
     korb_hdo_shutdown,
     {{"runtime", 8},
      {"thread", 3},
      {"string", 5},
      {"stream", 1},
      {"time", 1},
      {"xml", 1},
      {"random", 1},
      {"random_common", 1},
      {"datatypes", 1},
      {"hdo", 1}}},
};

counts with_defaults(const counts& expected) {
    counts c = all_zero();
    for (const auto& [name, count] : expected)
        c[name] = count;
    return c;
}

TEST(CoreLifecycle, EachModuleHoldsItsDependencies) {
    ASSERT_EQ(current_counts(), all_zero());
    for (const auto& m : modules) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(m.up(), 0u);
        EXPECT_EQ(current_counts(), with_defaults(m.expected));
        ASSERT_EQ(m.up(), 0u); // a second initialize only counts
        EXPECT_EQ(current_counts()[m.name], 2u);
        EXPECT_EQ(m.down(), 0u);
        EXPECT_EQ(current_counts(), with_defaults(m.expected));
        EXPECT_EQ(m.down(), 0u);
        EXPECT_EQ(current_counts(), all_zero());
        EXPECT_EQ(m.down(), KORB_INIT_NOT_INITIALIZED);
    }
}

// Failing the k-th runtime bring-up inside a module's init routine, for every k that
// the routine reaches: the public initialize reports 10 and nothing stays up. A failure
// below korb_random_common is absorbed there (it counts regardless), so modules above
// it may come up without korb_random; their shutdown must still take everything down.
TEST(CoreLifecycle, FailedBringUpUndoesEverything) {
    for (const auto& m : modules) {
        SCOPED_TRACE(m.name);
        uint32_t runtime_calls = with_defaults(m.expected)["runtime"];
        bool absorbs = with_defaults(m.expected)["random_common"] != 0;
        for (uint32_t k = 1; k <= runtime_calls; ++k) {
            SCOPED_TRACE(k);
            kestro_manager_test_fail_runtime_initialize(k);
            uint32_t code = m.up();
            kestro_manager_test_fail_runtime_initialize(0);
            if (code == 0) {
                EXPECT_TRUE(absorbs);
                EXPECT_EQ(korb_random_is_initialized(), 0u);
                EXPECT_EQ(m.down(), 0u);
            } else {
                EXPECT_EQ(code, KORB_INIT_FAILED);
            }
            EXPECT_EQ(current_counts(), all_zero());
        }
    }
}

TEST(CoreLifecycle, InitFailuresAreLoggedWhereTheModulesSaySo) {
    kestro_test::log_capture log;
    log.enable(0x14, KORB_LOG_LEVEL_ERROR); // the manager's runtime package
    kestro_manager_test_fail_runtime_initialize(1);
    EXPECT_EQ(korb_datatypes_initialize(), KORB_INIT_FAILED);
    kestro_manager_test_fail_runtime_initialize(1);
    EXPECT_EQ(korb_xml_initialize(), KORB_INIT_FAILED);
    kestro_manager_test_fail_runtime_initialize(2); // inside korb_string: its plain 10 is not logged
    EXPECT_EQ(korb_xml_initialize(), KORB_INIT_FAILED);
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.records()[0].source, "korb_datatypes");
    EXPECT_EQ(log.records()[0].line, 71u);
    EXPECT_EQ(log.records()[0].level, KORB_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.records()[0].code, KESTRO_MANAGER_E_RUNTIME_INJECTED);
    EXPECT_FALSE(log.records()[0].has_format);
    EXPECT_EQ(log.records()[1].source, "korb_xml");
    EXPECT_EQ(log.records()[1].line, 64u);
}

TEST(RandomModule, LockAndEventLiveWithTheModule) {
    uint32_t releases = kestro_manager_test_resource_release_count();
    ASSERT_EQ(korb_random_initialize(), 0u);
    EXPECT_EQ(korb_random_has_lock_and_event(), 1u);
    EXPECT_GT(kestro_test::live_blocks(), 0u);
    EXPECT_EQ(korb_random_shutdown(), 0u);
    EXPECT_EQ(korb_random_has_lock_and_event(), 0u);
    // Both resource slots are given back, second then first.
    EXPECT_EQ(kestro_manager_test_resource_release_count(), releases + 2);
}

TEST(RandomModule, RefusedLockOrEventUndoesEverything) {
    // The lock's semaphore is the first kernel object the init routine makes, the
    // event the second.
    for (uint32_t skip : {0u, 1u}) {
        SCOPED_TRACE(skip);
        korb_platform_fail_object_creation(skip, 1, 12);
        EXPECT_EQ(korb_random_initialize(), KORB_INIT_FAILED);
        korb_platform_fail_object_creation(0, 0, 0);
        EXPECT_EQ(korb_random_has_lock_and_event(), 0u);
        EXPECT_EQ(current_counts(), all_zero());
    }
    ASSERT_EQ(korb_random_initialize(), 0u); // and a later attempt succeeds
    EXPECT_EQ(korb_random_shutdown(), 0u);
}

TEST(RandomModule, CommonFrontCountsEvenWhenRandomFails) {
    kestro_manager_test_fail_runtime_initialize(1);
    EXPECT_EQ(korb_random_common_initialize(), 0u);
    EXPECT_EQ(korb_random_common_is_initialized(), 1u);
    EXPECT_EQ(korb_random_is_initialized(), 0u);
    EXPECT_EQ(korb_random_common_initialize(), 0u);
    EXPECT_EQ(korb_random_common_is_initialized(), 2u);
    EXPECT_EQ(korb_random_is_initialized(), 0u); // only tried while the front's count was 0
    EXPECT_EQ(korb_random_common_shutdown(), 0u);
    // The last shutdown completes although korb_random never came up.
    EXPECT_EQ(korb_random_common_shutdown(), 0u);
    EXPECT_EQ(current_counts(), all_zero());
    EXPECT_EQ(korb_random_common_shutdown(), KORB_INIT_NOT_INITIALIZED);
}

} // namespace

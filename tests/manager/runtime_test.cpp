/*
 * runtime_test.cpp - the reference manager's runtime: the initialize counter, the exported
 * data words, the log writer and per-thread error information.
 */
#include "manager_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace manager_test;

// ---- Runtime -----------------------------------------------------------------------------

TEST(ManagerRuntime, CountsInitializeAndShutdown) {
    uint32_t base = kestro_manager_test_runtime_count();
    ASSERT_EQ(base, 0u);
    EXPECT_NE(korb_runtime_shutdown(), 0u) << "shutdown at 0 is refused";
    EXPECT_EQ(korb_runtime_initialize(), 0u);
    EXPECT_EQ(korb_runtime_initialize(), 0u);
    EXPECT_EQ(kestro_manager_test_runtime_count(), 2u);
    EXPECT_EQ(korb_runtime_shutdown(), 0u);
    EXPECT_EQ(korb_runtime_shutdown(), 0u);
    EXPECT_EQ(korb_runtime_shutdown(), KESTRO_MANAGER_E_RUNTIME_NOT_UP);
}

TEST(ManagerRuntime, FailsTheKthInitializeFromNow) {
    kestro_manager_test_fail_runtime_initialize(2);
    EXPECT_EQ(korb_runtime_initialize(), 0u);
    EXPECT_EQ(korb_runtime_initialize(), KESTRO_MANAGER_E_RUNTIME_INJECTED);
    EXPECT_EQ(kestro_manager_test_runtime_count(), 1u) << "a failed initialize does not count";
    EXPECT_EQ(korb_runtime_initialize(), 0u) << "only one fails";
    EXPECT_EQ(korb_runtime_shutdown(), 0u);
    EXPECT_EQ(korb_runtime_shutdown(), 0u);
}

TEST(ManagerExports, DataWordsStartAsTheContractSays) {
    // Test controls were reset after earlier tests, which restores these.
    EXPECT_EQ(korb_log_writer, &kestro_manager_log_write);
    for (uint32_t mask : korb_log_package_masks)
        EXPECT_EQ(mask, 0u);
    EXPECT_EQ(korb_thread_tls_slot, 0u);
}

// ---- Log writer ----------------------------------------------------------------------------

TEST(ManagerLog, FormatsRecordsIntoTheSink) {
    kestro_test::log_capture capture;
    int object = 0;
    char expected_pointer[32];
    std::snprintf(expected_pointer, sizeof expected_pointer, "%p", static_cast<void*>(&object));
    korb_log_writer(12, "korb_hdo_node", KORB_LOG_LEVEL_ERROR, 0x90110001, nullptr);
    korb_log_writer(0, nullptr, KORB_LOG_LEVEL_INFO, 0xA20000, "Version %s  Built %s", "3.10.1", "today");
    korb_log_writer(0, "[api_trace]", KORB_LOG_LEVEL_TRACE, 0xA20000, "f( %p, %u, %s )",
                    static_cast<void*>(&object), 42u, "x");
    const std::vector<kestro_test::log_record>& records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].line, 12u);
    EXPECT_TRUE(records[0].has_source);
    EXPECT_EQ(records[0].source, "korb_hdo_node");
    EXPECT_EQ(records[0].level, KORB_LOG_LEVEL_ERROR);
    EXPECT_EQ(records[0].code, 0x90110001u);
    EXPECT_FALSE(records[0].has_format);
    EXPECT_FALSE(records[1].has_source);
    EXPECT_TRUE(records[1].has_format);
    EXPECT_EQ(records[1].text, "Version 3.10.1  Built today");
    EXPECT_EQ(records[2].text, std::string("f( ") + expected_pointer + ", 42, x )");
    EXPECT_EQ(capture.with_text("Version 3.10.1  Built today").size(), 1u);
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
}

TEST(ManagerLog, CaptureRestoresMasksAndWriter) {
    korb_log_package_masks[0xA2] = KORB_LOG_LEVEL_ERROR;
    {
        kestro_test::log_capture capture;
        capture.enable(0xA2, KORB_LOG_LEVEL_ERROR | KORB_LOG_LEVEL_TRACE);
        capture.enable(0x31, KORB_LOG_LEVEL_INFO);
        EXPECT_EQ(korb_log_package_masks[0xA2], 9u);
        korb_log_writer = nullptr; // a test may silence the writer
    }
    EXPECT_EQ(korb_log_package_masks[0xA2], KORB_LOG_LEVEL_ERROR);
    EXPECT_EQ(korb_log_package_masks[0x31], 0u);
    EXPECT_EQ(korb_log_writer, &kestro_manager_log_write);
}

// ---- Error information ------------------------------------------------------------------------

TEST(ManagerErrorinfo, KeepsACopyPerThread) {
    kestro_test::clear_errorinfo();
    EXPECT_FALSE(kestro_test::last_errorinfo().set);
    std::string api = "kestro_tonvalematch_initialize";
    std::string message = "given manager handle was null";
    korb_errorinfo_set(0x90A20001, 0x90A20002, api.c_str(), message.c_str());
    api.assign("overwritten");
    message.assign("overwritten");
    kestro_test::errorinfo info = kestro_test::last_errorinfo();
    EXPECT_TRUE(info.set);
    EXPECT_EQ(info.error, 0x90A20001u);
    EXPECT_EQ(info.source_error, 0x90A20002u);
    EXPECT_EQ(info.api, "kestro_tonvalematch_initialize");
    EXPECT_EQ(info.message, "given manager handle was null");
    EXPECT_FALSE(info.via_interface);

    std::thread other([] {
        EXPECT_FALSE(kestro_test::last_errorinfo().set) << "another thread sees nothing";
        auto* record = get_interface<kestro_errorinfo_interface>(KESTRO_INTERFACE_ERRORINFO);
        record->errorinfo_set(0, 0, "kestro_tonvalematch_query_release", nullptr);
        kestro_test::errorinfo mine = kestro_test::last_errorinfo();
        EXPECT_TRUE(mine.set);
        EXPECT_TRUE(mine.via_interface);
        EXPECT_FALSE(mine.has_message);
        EXPECT_EQ(mine.api, "kestro_tonvalematch_query_release");
        release_interface(record);
    });
    other.join();
    EXPECT_EQ(kestro_test::last_errorinfo().error, 0x90A20001u) << "the other thread's post stays there";

    korb_errorinfo_set(0, 0, nullptr, nullptr);
    info = kestro_test::last_errorinfo();
    EXPECT_TRUE(info.set);
    EXPECT_FALSE(info.has_api);
    EXPECT_FALSE(info.has_message);
    kestro_test::clear_errorinfo();
    EXPECT_FALSE(kestro_test::last_errorinfo().set);
}

} // namespace

// Module initialize and shutdown, the manager's shutdown callback, the call frame's
// trace, initialized check and error mapping.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "containers/korb_datatypes.h"
#include "core/korb_random.h"
#include "core/korb_random_common.h"
#include "core/korb_thread.h"
#include "core/korb_time.h"
#include "hdo/korb_hdo.h"
#include "kestro_manager.h"
#include "kestro_test.h"
#include "kestro_tonvale_match_internal.h"
#include "kestro_tonvalematch.h"
#include "text/korb_stream.h"
#include "text/korb_string.h"
#include "xml/korb_xml.h"

namespace {

// Drives the module's initialize and shutdown through success, refusal and injected failure, then
// checks what is left behind: the count, the posted error, the log records and the core modules'
// own counts. Tests on the ModuleLifecycle fixture share its final leftover check. Where exact log
// content matters, a log_capture is opened and enabled before the call under test. The later tests
// walk the query exports, refused before initialize and traced after it. Module state and the
// manager's failure switches outlive a single test, so a test that turns a failure on has to turn
// it off again.
const kestro_manager_handle_record* manager() {
    return static_cast<const kestro_manager_handle_record*>(kestro_manager_get_handle());
}

// Exact text of the record written on a real bring-up. It repeats the version and build date that
// the two getters return, so a version change has to be made here and in the getter test together.
constexpr const char* init_record = "Tonvale-Match Initialize: Version 3.10.1  Built 2016-08-22 10:36-0700";

// Every core module's count, in one list.
std::vector<uint32_t> core_counts() {
    // Position identifies the module, since callers compare the whole vector. Adding or moving an
    // entry means changing the nine-number literal in CountedInitializeAndShutdown and each
    // nine-zero vector as well.
    return {
        korb_string_is_initialized(),        korb_stream_is_initialized(),    korb_thread_is_initialized(),
        korb_time_is_initialized(),          korb_xml_is_initialized(),       korb_random_is_initialized(),
        korb_random_common_is_initialized(), korb_datatypes_is_initialized(), korb_hdo_is_initialized()};
}

class ModuleLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        // The runtime count is compared with its value at the start of the test, while the other
        // leftovers are compared with zero.
        runtime_before = kestro_manager_test_runtime_count();
        // Clears an error posted earlier, so that a check for "nothing posted" speaks only about
        // the calls of this test.
        kestro_test::clear_errorinfo();
    }
    // A failing ASSERT in the loop returns from TearDown. Without that, a shutdown that keeps
    // being refused would leave the count above zero and the loop would never end.
    void TearDown() override {
        // Whatever a test left initialized is released and checked for leftovers.
        while (tvam::init_count() != 0)
            ASSERT_EQ(kestro_tonvalematch_shutdown(), 0u);
        EXPECT_EQ(core_counts(), std::vector<uint32_t>(9, 0));
        EXPECT_EQ(kestro_manager_test_runtime_count(), runtime_before);
        EXPECT_EQ(kestro_manager_test_live_interface_records(), 0u);
        EXPECT_EQ(kestro_manager_test_live_packages(), 0u);
    }
    // Keeps the order of the records, so one comparison checks the texts, their sequence and their
    // number.
    std::vector<std::string> texts(const kestro_test::log_capture& log) const {
        std::vector<std::string> out;
        for (const auto& r : log.records())
            out.push_back(r.text);
        return out;
    }
    uint32_t runtime_before = 0;
};

TEST_F(ModuleLifecycle, VersionAndBuildDateNeedNoInitialize) {
    kestro_test::log_capture log;
    // Error and info are enabled along with trace, so the two records expected below also show
    // that neither getter logs anything beyond its trace.
    log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_ERROR | KORB_LOG_LEVEL_INFO | KORB_LOG_LEVEL_TRACE);
    EXPECT_STREQ(kestro_tonvalematch_get_version(), "3.10.1");
    EXPECT_STREQ(kestro_tonvalematch_get_build_date(), "2016-08-22 10:36-0700");
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(texts(log), (std::vector<std::string>{"kestro_tonvalematch_get_version",
                                                    "kestro_tonvalematch_get_build_date"}));
    EXPECT_FALSE(kestro_test::last_errorinfo().set);
}

TEST_F(ModuleLifecycle, ShutdownWithoutInitialize) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_ERROR);
    // This refusal is logged but not posted as error info. The query exports differ: their refusal
    // before initialize does both.
    EXPECT_EQ(kestro_tonvalematch_shutdown(), KESTRO_TVAM_NOT_INITIALIZED);
    EXPECT_FALSE(kestro_test::last_errorinfo().set);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].source, "kestro_tonvalematch_shutdown");
    EXPECT_EQ(log.records()[0].code, KESTRO_TVAM_NOT_INITIALIZED);
    EXPECT_EQ(log.records()[0].line, 0u);
}

TEST_F(ModuleLifecycle, ManagerHandleChecks) {
    // Each bad handle is a copy of the valid one with a single field spoiled, so the other checks
    // pass and the returned code can only come from that field.
    kestro_manager_handle_record bad_magic = *manager();
    bad_magic.magic = 0x1EEEEEE2u;
    kestro_manager_handle_record null_version = *manager();
    null_version.version = nullptr;
    kestro_manager_handle_record other_version = *manager();
    other_version.version = "3.10.0";
    struct {
        const void* handle;
        uint32_t code;
        // Null stands for "no message": the comparison below then expects an empty string.
        const char* message;
    } const cases[] = {
        {nullptr, KESTRO_TVAM_INVALID_ARGUMENT, "given manager handle was null"},
        {&bad_magic, KESTRO_TVAM_BAD_MANAGER_MAGIC, nullptr},
        {&null_version, KESTRO_TVAM_BAD_MANAGER_VERSION,
         "given manager handle was from a different version SDK"},
        {&other_version, KESTRO_TVAM_BAD_MANAGER_VERSION,
         "given manager handle was from a different version SDK"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the count of one record exact.
        kestro_test::log_capture log;
        log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_ERROR);
        EXPECT_EQ(kestro_tonvalematch_initialize(c.handle), c.code);
        auto info = kestro_test::last_errorinfo();
        ASSERT_TRUE(info.set);
        EXPECT_EQ(info.error, c.code);
        // The handle checks fail in the export itself, so the source error equals the returned
        // error. A failure deeper in the bring-up gives two different codes, as the roll-back test
        // shows.
        EXPECT_EQ(info.source_error, c.code);
        EXPECT_EQ(info.api, "kestro_tonvalematch_initialize");
        EXPECT_EQ(info.message, c.message ? c.message : "");
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].source, "kestro_tonvalematch_initialize");
        EXPECT_EQ(tvam::init_count(), 0u);
    }
}

TEST_F(ModuleLifecycle, CountedInitializeAndShutdown) {
    kestro_test::log_capture log;
    // The module writes its lifecycle message under two packages. With both enabled, one bring-up
    // gives two records, told apart by their codes 0xA20000 and 0x310000.
    log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_INFO);
    log.enable(KORB_PACKAGE_LIFECYCLE, KORB_LOG_LEVEL_INFO);
    ASSERT_EQ(kestro_tonvalematch_initialize(manager()), 0u);
    auto info = kestro_test::last_errorinfo();
    EXPECT_TRUE(info.set); // success is posted too
    EXPECT_EQ(info.error, 0u);
    // Seven is the number of interface records a complete initialize holds. The loop in
    // EveryBringUpFailureIsUndone uses the same number and must follow if it changes.
    EXPECT_EQ(kestro_manager_test_live_interface_records(), 7u);
    EXPECT_EQ(kestro_manager_test_live_packages(), 1u);
    // The whole dependency table is up: runtime, thread, string, hdo, xml and below.
    EXPECT_EQ(core_counts(), (std::vector<uint32_t>{6, 1, 4, 1, 2, 1, 1, 1, 1}));
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.records()[0].text, init_record);
    EXPECT_EQ(log.records()[0].code, 0xA20000u);
    EXPECT_FALSE(log.records()[0].has_source);
    EXPECT_EQ(log.records()[0].level, KORB_LOG_LEVEL_INFO);
    EXPECT_EQ(log.records()[1].code, 0x310000u);

    // A second initialize with another valid handle only counts; the first stays.
    kestro_manager_handle_record copy = *manager();
    ASSERT_EQ(kestro_tonvalematch_initialize(&copy), 0u);
    EXPECT_EQ(tvam::state.manager, manager());
    EXPECT_EQ(tvam::init_count(), 2u);
    // Drops the two initialize records, so the next checks see only what the shutdowns write.
    log.clear();
    // Takes the count from 2 to 1. Nothing is released yet, which is why the log stays empty and
    // the seven records stay live.
    EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(kestro_manager_test_live_interface_records(), 7u);
    // Takes the count from 1 to 0 and runs the real release, which logs once under each of the two
    // packages.
    EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
    EXPECT_EQ(texts(log), (std::vector<std::string>{"Tonvale-Match Shutdown", "Tonvale-Match Shutdown"}));
    EXPECT_EQ(tvam::state.manager, nullptr);
    EXPECT_EQ(tvam::state.package, nullptr);
    EXPECT_EQ(kestro_tonvalematch_shutdown(), KESTRO_TVAM_NOT_INITIALIZED);
    // After a complete release, a new initialize runs the routine again.
    ASSERT_EQ(kestro_tonvalematch_initialize(&copy), 0u);
    // The state holds the caller's pointer itself, not a copy of the record, so the handle has to
    // live as long as the module is up.
    EXPECT_EQ(tvam::state.manager, &copy);
    // Shut down here and not in TearDown: copy is a local and is gone by the time the fixture
    // cleans up.
    EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
}

TEST_F(ModuleLifecycle, ShutdownRefusedWhileServicesInUse) {
    ASSERT_EQ(kestro_tonvalematch_initialize(manager()), 0u);
    // Opened after initialize, so only records of the shutdown are counted.
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_ERROR);
    log.enable(KORB_PACKAGE_LIFECYCLE, KORB_LOG_LEVEL_ERROR);
    // Makes the manager refuse to unregister the package with this code until it is set back to 0.
    kestro_manager_test_force_unregister_refusal(KESTRO_MANAGER_E_PACKAGE_IN_USE);
    // A successful initialize posts error info too. Without this clear, the check that the refused
    // shutdown posts nothing would see that earlier entry.
    kestro_test::clear_errorinfo();
    EXPECT_EQ(kestro_tonvalematch_shutdown(), tvam::map_error(KESTRO_MANAGER_E_PACKAGE_IN_USE));
    EXPECT_EQ(tvam::map_error(KESTRO_MANAGER_E_PACKAGE_IN_USE), 0x90A20400u);
    EXPECT_FALSE(kestro_test::last_errorinfo().set);
    // A refused shutdown changes nothing: the count stays at 1 and the interface records stay
    // live, so the call can be repeated once the services are free.
    EXPECT_EQ(tvam::init_count(), 1u);
    EXPECT_EQ(kestro_manager_test_live_interface_records(), 7u);
    // Three records: the failure text under each of the two packages, then the export's own error
    // record with the mapped code.
    ASSERT_EQ(log.records().size(), 3u);
    EXPECT_EQ(log.records()[0].text, "Tonvale-Match Shutdown Failed: services still in use");
    EXPECT_EQ(log.records()[0].code, 0xA20000u);
    EXPECT_EQ(log.records()[1].text, "Tonvale-Match Shutdown Failed: services still in use");
    EXPECT_EQ(log.records()[1].code, 0x310000u);
    EXPECT_EQ(log.records()[2].source, "kestro_tonvalematch_shutdown");
    EXPECT_EQ(log.records()[2].code, 0x90A20400u);
    // Must come before the next shutdown, which would otherwise be refused again, as would the one
    // in TearDown.
    kestro_manager_test_force_unregister_refusal(0);
    EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
}

TEST_F(ModuleLifecycle, ManagerShutdownCallbackReleasesFromAnyCount) {
    ASSERT_EQ(kestro_tonvalematch_initialize(manager()), 0u);
    ASSERT_EQ(kestro_tonvalematch_initialize(manager()), 0u);
    // Saved now because the release clears the module's state, and the package is needed at the
    // end to unregister it by hand.
    void* package = tvam::state.package;
    kestro_manager_test_force_unregister_refusal(KESTRO_MANAGER_E_PACKAGE_IN_USE);
    // One manager shutdown takes the count from 2 straight to 0. It also succeeds in spite of the
    // refusal that makes the module's own shutdown fail.
    EXPECT_EQ(kestro_manager_shutdown(), 0u);
    kestro_manager_test_force_unregister_refusal(0);
    EXPECT_EQ(tvam::init_count(), 0u);
    EXPECT_EQ(kestro_manager_test_live_interface_records(), 0u);
    EXPECT_EQ(core_counts(), std::vector<uint32_t>(9, 0));
    EXPECT_EQ(kestro_tonvalematch_shutdown(), KESTRO_TVAM_NOT_INITIALIZED);
    // A second manager shutdown finds the module down: its callback reports 7.
    EXPECT_EQ(kestro_manager_shutdown(), KORB_INIT_NOT_INITIALIZED);
    // The manager refused the unregister, so the package is still registered there;
    // give it back as the manager would at its own end.
    EXPECT_EQ(kestro_manager_test_live_packages(), 1u);
    // TearDown expects no live packages, so the one left behind has to be given back here.
    EXPECT_EQ(manager()->package_unregister(package), 0u);
}

// A manager whose interface_get hands out recording stand-ins for the first three
// records and fails the fourth, to observe the roll-back's release order.
std::vector<std::string> released;
struct recording_record {
    // The module gets the record as a plain void pointer and has to find release by its position,
    // so the member order matters. The name is for the test alone and comes last.
    kestro_interface_release_fn release;
    void* words[15];
    const char* name;
};
// Static storage keeps the handed-out pointers valid after the getter returns. There is one slot
// for each call that succeeds.
recording_record recording[3];
uint32_t release_recording(void* self) {
    // Notes the name at the moment of release, so the vector ends up in release order.
    released.push_back(static_cast<recording_record*>(self)->name);
    return 0;
}
// Number of successful calls so far and index of the next free slot. It has to be 0 before each
// initialize that uses the getter.
int interface_calls = 0;
uint32_t failing_interface_get(const char* name, uint32_t, uint32_t, void** out) {
    // Stops before slot 3, which does not exist. The counter is not raised on failure, so further
    // calls fail as well.
    if (interface_calls == 3) return KESTRO_MANAGER_E_INTERFACE_INJECTED;
    // The first call fills slot 0 and leaves the counter at 1. Only the name pointer is stored, so
    // the string must still exist when release reads it.
    recording[interface_calls] = {release_recording, {}, name};
    *out = &recording[interface_calls++];
    return 0;
}

TEST_F(ModuleLifecycle, FailedInterfaceRollsBackInOrder) {
    kestro_manager_handle_record handle = *manager();
    // Only this one function is replaced; the rest of the handle still leads to the real manager.
    handle.interface_get = failing_interface_get;
    released.clear();
    interface_calls = 0;
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_INFO | KORB_LOG_LEVEL_ERROR);
    log.enable(0x14, KORB_LOG_LEVEL_ERROR);
    EXPECT_EQ(kestro_tonvalematch_initialize(&handle), KESTRO_TVAM_INIT_FAILED);
    // Exactly the three records handed out before the failure, each released once. The order is
    // part of the check.
    EXPECT_EQ(released, (std::vector<std::string>{KESTRO_INTERFACE_HANDLEMANAGER, KESTRO_INTERFACE_USERINFO,
                                                  KESTRO_INTERFACE_ERRORINFO}));
    auto info = kestro_test::last_errorinfo();
    EXPECT_EQ(info.error, KESTRO_TVAM_INIT_FAILED);
    // The caller sees the general initialize error, while the posted info keeps the code that
    // caused it.
    EXPECT_EQ(info.source_error, KESTRO_MANAGER_E_INTERFACE_INJECTED);
    ASSERT_EQ(log.records().size(), 3u);
    // The roll-back writes the ordinary shutdown text, and it comes before the error records. No
    // initialize record appears, as the bring-up never finished.
    EXPECT_EQ(log.records()[0].text, "Tonvale-Match Shutdown");
    EXPECT_EQ(log.records()[1].source, "kestro_tonvale_match");
    EXPECT_EQ(log.records()[1].line, 223u);
    EXPECT_EQ(log.records()[1].code, KESTRO_MANAGER_E_INTERFACE_INJECTED);
    EXPECT_EQ(log.records()[2].source, "kestro_tonvalematch_initialize");
    EXPECT_EQ(log.records()[2].code, KESTRO_TVAM_INIT_FAILED);
    EXPECT_EQ(tvam::init_count(), 0u);
    EXPECT_EQ(tvam::state.package, nullptr);
}

TEST_F(ModuleLifecycle, EveryBringUpFailureIsUndone) {
    // Fail each interface_get in turn, then each runtime bring-up the routine makes.
    for (uint32_t k = 1; k <= 7; ++k) {
        SCOPED_TRACE(k);
        // Runs from 1 to 7, one round for each interface record of a complete initialize.
        kestro_manager_test_fail_interface_get(k);
        EXPECT_EQ(kestro_tonvalematch_initialize(manager()), KESTRO_TVAM_INIT_FAILED);
        EXPECT_EQ(kestro_test::last_errorinfo().source_error, KESTRO_MANAGER_E_INTERFACE_INJECTED);
        EXPECT_EQ(kestro_manager_test_live_interface_records(), 0u);
        EXPECT_EQ(core_counts(), std::vector<uint32_t>(9, 0));
    }
    // Zero switches the injection off, so the failures in the next loop come from the runtime
    // bring-ups alone.
    kestro_manager_test_fail_interface_get(0);
    // The number of bring-ups is not fixed here: the first k beyond the last one lets initialize
    // succeed, and the loop ends there. 20 is only an upper limit.
    for (uint32_t k = 1; k <= 20; ++k) {
        SCOPED_TRACE(k);
        kestro_manager_test_fail_runtime_initialize(k);
        uint32_t code = kestro_tonvalematch_initialize(manager());
        // Switched off right after the call, before shutdown and the checks run.
        kestro_manager_test_fail_runtime_initialize(0);
        if (code == 0) {
            EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
            break;
        }
        EXPECT_EQ(code, KESTRO_TVAM_INIT_FAILED);
        uint32_t source = kestro_test::last_errorinfo().source_error;
        // Depending on which bring-up is hit, the source is the injected code itself or the
        // general KORB_INIT_FAILED, so both are accepted.
        EXPECT_TRUE(source == KESTRO_MANAGER_E_RUNTIME_INJECTED || source == KORB_INIT_FAILED)
            << std::hex << source;
        EXPECT_EQ(core_counts(), std::vector<uint32_t>(9, 0));
        EXPECT_EQ(kestro_manager_test_runtime_count(), runtime_before);
    }
}

TEST_F(ModuleLifecycle, InitializeUnderAllocationFailures) {
    // The scenario is run repeatedly, so each run must leave the module down. A success is
    // therefore balanced by a shutdown, and a failure must already have undone itself.
    uint32_t runs = kestro_test::alloc_failure_sweep([](uint32_t) {
        uint32_t code = kestro_tonvalematch_initialize(manager());
        if (code == 0) {
            EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
        } else {
            EXPECT_EQ(code, KESTRO_TVAM_INIT_FAILED);
            EXPECT_EQ(tvam::init_count(), 0u);
        }
        EXPECT_EQ(core_counts(), std::vector<uint32_t>(9, 0));
    });
    EXPECT_GT(runs, 1u); // the scenario allocates: failures were injected
}

// Needs no fixture, as the mapping works while the module is down.
TEST(MapError, Table) {
    // Mostly the low 16 bits stay and A2 replaces the package: 0x90110005 becomes 0x90A20005. Some
    // packages get a fixed number instead, as 0x90070010 becomes 0x90A20404. Zero and codes
    // already carrying A2 pass unchanged. 0x100D0003 keeps its leading 1, while 0x10050008 gets a
    // 9.
    struct {
        uint32_t in, out;
    } const cases[] = {
        {0, 0},
        {0x100D0003u, 0x10A20003u},
        {0x900D0002u, 0x90A20002u},
        {0x90110005u, 0x90A20005u},
        {0x10020084u, 0x90A20084u},
        {0x90140001u, 0x90A20400u},
        {0x10140020u, 0x90A20400u},
        {0x90040010u, 0x90A20400u},
        {0x90070010u, 0x90A20404u},
        {0x900E0011u, 0x90A20405u},
        {0x90100013u, 0x90A20403u},
        {0x90140002u, 0x90A20002u}, // the number wins over the package
        {0x90A20006u, 0x90A20006u},
        {0x10A201A0u, 0x10A201A0u},
        {7, 0x90A20007u},
        {10, 0x90A2000Au},
        {0x10050008u, 0x90A20008u}, // a foreign status becomes a failure
    };
    for (const auto& c : cases)
        EXPECT_EQ(tvam::map_error(c.in), c.out) << std::hex << c.in;
}

// ---- Call frame of the query exports before initialize ---------------------------------------

struct export_call {
    // Also the expected log source and the expected api of the posted error, so it must match the
    // export's name exactly.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    uint32_t (*call)();
};

// Handles are null throughout, so the expected code also proves that the initialized check comes
// before the argument checks.
const export_call query_exports[] = {
    {"kestro_tonvalematch_query_create",
     [] {
         // Left unset on purpose: only its address is passed, and nothing reads it afterwards.
         kestro_tonvalematch_query_handle q;
         return kestro_tonvalematch_query_create(nullptr, nullptr, nullptr, &q);
     }},
    {"kestro_tonvalematch_query_release", [] { return kestro_tonvalematch_query_release(nullptr); }},
    {"kestro_tonvalematch_query_option_set",
     [] { return kestro_tonvalematch_query_option_set(nullptr, "k", "v"); }},
    {"kestro_tonvalematch_query_option_get",
     [] {
         const char* v;
         return kestro_tonvalematch_query_option_get(nullptr, "k", &v);
     }},
    {"kestro_tonvalematch_query_set_id_datasource",
     [] { return kestro_tonvalematch_query_set_id_datasource(nullptr, "src"); }},
    {"kestro_tonvalematch_query_set_lookup_fp",
     [] { return kestro_tonvalematch_query_set_lookup_fp(nullptr, "id", "1"); }},
    {"kestro_tonvalematch_query_set_compare_fp",
     [] { return kestro_tonvalematch_query_set_compare_fp(nullptr, "id", "<a/>"); }},
    {"kestro_tonvalematch_query_set_compare_data",
     [] { return kestro_tonvalematch_query_set_compare_data(nullptr, "id", "x"); }},
    {"kestro_tonvalematch_query_find_matches",
     [] { return kestro_tonvalematch_query_find_matches(nullptr); }},
    {"kestro_tonvalematch_query_get_response",
     [] {
         void* r;
         return kestro_tonvalematch_query_get_response(nullptr, "id", &r);
     }},
};

TEST_F(ModuleLifecycle, QueryExportsRefuseBeforeInitialize) {
    for (const auto& e : query_exports) {
        SCOPED_TRACE(e.name);
        kestro_test::log_capture log;
        log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_ERROR);
        // Cleared in each round, so the posted error checked below belongs to this export and not
        // to the one before.
        kestro_test::clear_errorinfo();
        EXPECT_EQ(e.call(), KESTRO_TVAM_NOT_INITIALIZED);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].source, e.name);
        EXPECT_EQ(log.records()[0].line, 0u);
        EXPECT_EQ(log.records()[0].level, KORB_LOG_LEVEL_ERROR);
        EXPECT_EQ(log.records()[0].code, KESTRO_TVAM_NOT_INITIALIZED);
        EXPECT_EQ(log.records()[0].text, "tonvale_match not initialized!");
        auto info = kestro_test::last_errorinfo();
        ASSERT_TRUE(info.set);
        EXPECT_EQ(info.error, KESTRO_TVAM_NOT_INITIALIZED);
        EXPECT_EQ(info.source_error, KESTRO_TVAM_NOT_INITIALIZED);
        EXPECT_EQ(info.api, e.name);
        EXPECT_EQ(info.message, "tonvale_match not initialized!");
    }
}

// ---- API trace --------------------------------------------------------------------------------

std::string printed(const char* format, ...) {
    // vsnprintf cuts a longer text to fit, so an expected trace line can have at most 511
    // characters.
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

TEST_F(ModuleLifecycle, EveryExportWritesItsTrace) {
    ASSERT_EQ(kestro_tonvalematch_initialize(manager()), 0u);
    // Opened after the first initialize, whose trace is therefore not in the list.
    kestro_test::log_capture log;
    // Only trace is enabled, so errors logged by the calls below stay out of the comparison.
    log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_TRACE);
    // Made-up addresses, distinct so that a swapped argument shows in the text. The calls below
    // must not read or write through them; their results are ignored, as only the trace matters.
    auto* q = reinterpret_cast<kestro_tonvalematch_query_handle>(0x1234);
    auto* out = reinterpret_cast<kestro_tonvalematch_query_handle*>(0x5678);
    auto cb = reinterpret_cast<kestro_tonvalematch_status_fn>(0x9ABC);
    void* user = reinterpret_cast<void*>(0x4321);
    const char* value = nullptr;
    void* response = nullptr;
    std::vector<std::string> expected;
    kestro_tonvalematch_get_version();
    expected.push_back("kestro_tonvalematch_get_version");
    kestro_tonvalematch_get_build_date();
    expected.push_back("kestro_tonvalematch_get_build_date");
    // Raises the count to 2. The shutdown at the end of the list brings it back to 1, and TearDown
    // releases the last one.
    kestro_tonvalematch_initialize(manager());
    expected.push_back(printed("kestro_tonvalematch_initialize( %p )", static_cast<const void*>(manager())));
    kestro_tonvalematch_query_create(user, cb, nullptr, out);
    expected.push_back(printed("kestro_tonvalematch_query_create( %p, %p, %p, %p )", user,
                               reinterpret_cast<void*>(cb), nullptr, static_cast<void*>(out)));
    kestro_tonvalematch_query_release(q);
    expected.push_back(printed("kestro_tonvalematch_query_release( %p )", static_cast<void*>(q)));
    kestro_tonvalematch_query_option_set(q, "Mode", "fast");
    expected.push_back(
        printed("kestro_tonvalematch_query_option_set( %p, %s, %s )", static_cast<void*>(q), "Mode", "fast"));
    kestro_tonvalematch_query_option_get(q, "Mode", &value);
    expected.push_back(printed("kestro_tonvalematch_query_option_get( %p, %s, %p )", static_cast<void*>(q),
                               "Mode", static_cast<void*>(&value)));
    kestro_tonvalematch_query_set_id_datasource(q, "src");
    expected.push_back(
        printed("kestro_tonvalematch_query_set_id_datasource( %p, %s )", static_cast<void*>(q), "src"));
    kestro_tonvalematch_query_set_lookup_fp(q, "id1", "12 34");
    expected.push_back(printed("kestro_tonvalematch_query_set_lookup_fp( %p, %s, %s )", static_cast<void*>(q),
                               "id1", "12 34"));
    kestro_tonvalematch_query_set_compare_fp(q, "id2", "<x/>");
    expected.push_back(printed("kestro_tonvalematch_query_set_compare_fp( %p, %s, %s )",
                               static_cast<void*>(q), "id2", "<x/>"));
    kestro_tonvalematch_query_set_compare_data(q, "id2", "c1");
    expected.push_back(printed("kestro_tonvalematch_query_set_compare_data( %p, %s, %s )",
                               static_cast<void*>(q), "id2", "c1"));
    kestro_tonvalematch_query_find_matches(q);
    expected.push_back(printed("kestro_tonvalematch_query_find_matches( %p )", static_cast<void*>(q)));
    kestro_tonvalematch_query_get_response(q, "id1", &response);
    expected.push_back(printed("kestro_tonvalematch_query_get_response( %p, %s, %p )", static_cast<void*>(q),
                               "id1", static_cast<void*>(&response)));
    kestro_tonvalematch_shutdown();
    expected.push_back("kestro_tonvalematch_shutdown");
    // Compares the whole list, so a missing, extra or misplaced trace line fails the test.
    EXPECT_EQ(texts(log), expected);
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.source, "[api_trace]");
        EXPECT_EQ(r.line, 0u);
        EXPECT_EQ(r.level, KORB_LOG_LEVEL_TRACE);
        EXPECT_EQ(r.code, 0xA20000u);
    }
}

} // namespace

// Query create and release through the handle manager, options, the busy refusal and
// failure paths of create under allocation-failure injection.
#include <gtest/gtest.h>

#include <string>

#include "kestro_manager.h"
#include "kestro_test.h"
#include "kestro_tonvale_match_internal.h"
#include "kestro_tonvalematch.h"
#include "lookup_fixture.h"
#include "text/korb_string.h"

namespace {

using kestro_test::last_errorinfo;

// Each test runs between an initialize and a shutdown of the module, with one user of its own.
// Tests start with the error information cleared, so whatever last_errorinfo returns was posted by
// the calls under test. Creating the user comes after the initialize and dropping it comes before
// the shutdown.
class Query : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kestro_tonvalematch_initialize(kestro_test::manager_handle()), 0u);
        user_ = std::make_unique<kestro_test::user>();
        kestro_test::clear_errorinfo();
    }
    // The live handle count covers queries and not the user: it reads 1 with a user and one query
    // alive. A query that a test forgot to release therefore makes the count nonzero here, before
    // the module is shut down.
    void TearDown() override {
        user_.reset();
        EXPECT_EQ(kestro_manager_test_live_handles(), 0u);
        EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
    }
    // Makes a query without a status callback. A failure is recorded but does not stop the test,
    // which then goes on with a null handle.
    kestro_tonvalematch_query_handle create() {
        kestro_tonvalematch_query_handle q = nullptr;
        EXPECT_EQ(kestro_tonvalematch_query_create(user_->get(), nullptr, nullptr, &q), 0u);
        return q;
    }
    std::unique_ptr<kestro_test::user> user_;
};

// The handle is the address of the query record itself, so a cast is enough to reach its fields.
// Use it only while the handle has not been released.
tvam::query* record(kestro_tonvalematch_query_handle q) {
    return reinterpret_cast<tvam::query*>(q);
}

TEST_F(Query, CreateAndRelease) {
    int data = 0;
    auto callback = [](void*, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t*) {};
    kestro_tonvalematch_query_handle q = nullptr;
    ASSERT_EQ(kestro_tonvalematch_query_create(user_->get(), callback, &data, &q), 0u);
    ASSERT_NE(q, nullptr);
    // Success is posted too: a record with error 0 is set after a create that worked, not just
    // after a failure.
    auto info = last_errorinfo();
    EXPECT_TRUE(info.set && info.via_interface);
    EXPECT_EQ(info.error, 0u);
    EXPECT_EQ(kestro_manager_test_live_handles(), 1u);
    // The fixture holds one reference and the query takes a second, so the user cannot go away
    // under a live query. The release below brings the count from 2 back to 1.
    EXPECT_EQ(user_->refcount(), 2u);
    tvam::query* r = record(q);
    EXPECT_EQ(r->magic, 0x54305430u);
    // The bytes of 0x54305430 lie in memory as 30 54 30 54 on a little-endian machine, which reads
    // "0T0T". The check depends on that byte order.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r->magic), 4), "0T0T");
    EXPECT_EQ(r->callback_data, &data);
    EXPECT_NE(r->lock, nullptr);
    EXPECT_NE(r->idents, nullptr);
    // The lock and the identifier table exist from the start, while options and lookups are still
    // null after create. Code that reads these two must expect null.
    EXPECT_EQ(r->options, nullptr);
    EXPECT_EQ(r->lookups, nullptr);
    EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
    EXPECT_EQ(kestro_manager_test_live_handles(), 0u);
    EXPECT_EQ(user_->refcount(), 1u);
    info = last_errorinfo();
    EXPECT_EQ(info.api, "kestro_tonvalematch_query_release");
    EXPECT_EQ(info.error, 0u);
}

TEST_F(Query, CreateChecks) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_ERROR);
    // A null out pointer: the failure record only.
    EXPECT_EQ(kestro_tonvalematch_query_create(user_->get(), nullptr, nullptr, nullptr),
              KESTRO_TVAM_INVALID_ARGUMENT);
    EXPECT_FALSE(last_errorinfo().set);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].source, "kestro_tonvalematch_query_create");

    // The value 0x1 is a marker that no create returns. It stays in q through both failing calls
    // below, so the later comparison shows that neither of them wrote to the out pointer.
    kestro_tonvalematch_query_handle q = reinterpret_cast<kestro_tonvalematch_query_handle>(0x1);
    // Unlike the null out pointer, a null user is posted as error information, though without a
    // message text.
    EXPECT_EQ(kestro_tonvalematch_query_create(nullptr, nullptr, nullptr, &q), KESTRO_TVAM_INVALID_ARGUMENT);
    auto info = last_errorinfo();
    EXPECT_EQ(info.error, KESTRO_TVAM_INVALID_ARGUMENT);
    EXPECT_FALSE(info.has_message);

    // A user that fails validation: the mapped code, nothing created, no reference taken.
    void* stale = nullptr;
    // Creating a user and releasing it at once gives a pointer that was a real user but is no
    // longer a valid one, which is a different case from null.
    ASSERT_EQ(kestro_manager_user_create("gone", &stale), 0u);
    ASSERT_EQ(kestro_manager_user_release(stale), 0u);
    // Taken after the short-lived user is gone, so a difference later can come only from the
    // failing create.
    uint32_t blocks = kestro_test::live_blocks();
    EXPECT_EQ(kestro_tonvalematch_query_create(stale, nullptr, nullptr, &q),
              tvam::map_error(KESTRO_MANAGER_E_USER_INVALID));
    // Pins the mapped value as a number. The comparison above uses map_error on its expected side
    // and would still pass if the mapping changed.
    EXPECT_EQ(tvam::map_error(KESTRO_MANAGER_E_USER_INVALID), 0x90A20404u);
    info = last_errorinfo();
    EXPECT_EQ(info.error, 0x90A20404u);
    EXPECT_EQ(info.source_error, KESTRO_MANAGER_E_USER_INVALID);
    EXPECT_EQ(q, reinterpret_cast<kestro_tonvalematch_query_handle>(0x1)); // untouched
    EXPECT_EQ(kestro_test::live_blocks(), blocks);
    EXPECT_EQ(kestro_manager_test_live_handles(), 0u);
    EXPECT_EQ(user_->refcount(), 1u);
}

// Runs create again and again with failing allocations. The body has to accept both outcomes: a
// success is released at once, and a failure must leave a null handle, no live handle and the
// user's count at 1.
TEST_F(Query, CreateFailuresHoldNothing) {
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t) {
        // Without this, the record posted by the previous run would still be set and the check
        // that nothing was posted would fail.
        kestro_test::clear_errorinfo();
        kestro_tonvalematch_query_handle q = nullptr;
        uint32_t code = kestro_tonvalematch_query_create(user_->get(), nullptr, nullptr, &q);
        if (code == 0) {
            EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
            return;
        }
        EXPECT_EQ(q, nullptr);
        // Compares only the number part of the code, because the table and the lock report out of
        // memory with codes that differ from KESTRO_TVAM_OUT_OF_MEMORY as a whole.
        EXPECT_EQ(korb_code_number(code), KORB_NUMBER_OUT_OF_MEMORY) << std::hex << code;
        if (code != KESTRO_TVAM_OUT_OF_MEMORY) {
            // The table or lock failed: their own code comes back, the mapped one is posted.
            auto info = last_errorinfo();
            EXPECT_EQ(info.error, KESTRO_TVAM_OUT_OF_MEMORY);
            EXPECT_EQ(info.source_error, code);
        } else {
            EXPECT_FALSE(last_errorinfo().set); // the record itself: nothing posted
        }
        EXPECT_EQ(kestro_manager_test_live_handles(), 0u);
        EXPECT_EQ(user_->refcount(), 1u);
    });
    EXPECT_GT(runs, 1u); // the scenario allocates: failures were injected
}

// A handle manager that refuses registrations, standing in for the manager's own.
uint32_t refuse_registration(void*, void*, uint32_t, kestro_handle_release_cb) {
    return KESTRO_MANAGER_E_HANDLE_ARGUMENT;
}

TEST_F(Query, RefusedRegistrationHoldsNothing) {
    // A reference into the module's interface array, so assigning to slot changes which handle
    // manager the module calls.
    void*& slot = tvam::state.interfaces[tvam::handlemanager_slot];
    // Copies the whole interface and replaces one entry, so calls other than the registration
    // still reach the real functions.
    kestro_handlemanager_interface refusing = *static_cast<kestro_handlemanager_interface*>(slot);
    refusing.handle_register = refuse_registration;
    void* real = slot;
    slot = &refusing;
    uint32_t blocks = kestro_test::live_blocks();
    kestro_tonvalematch_query_handle q = nullptr;
    uint32_t code = kestro_tonvalematch_query_create(user_->get(), nullptr, nullptr, &q);
    // The replacement is a local object, so the real interface must be back before this function
    // returns. It is restored right after the one call, and TearDown runs against the real
    // manager.
    slot = real;
    // The caller gets the manager's code as it is, while the posted record carries the mapped code
    // and keeps the original as its source. An invalid user differs: there the mapped code is also
    // the one returned.
    EXPECT_EQ(code, KESTRO_MANAGER_E_HANDLE_ARGUMENT); // unmapped
    auto info = last_errorinfo();
    EXPECT_EQ(info.error, 0x90A20400u); // posted mapped
    EXPECT_EQ(info.source_error, KESTRO_MANAGER_E_HANDLE_ARGUMENT);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(kestro_test::live_blocks(), blocks); // table, lock and record given back
    EXPECT_EQ(user_->refcount(), 1u);
}

TEST_F(Query, Options) {
    kestro_tonvalematch_query_handle q = create();
    const char* value = "untouched";
    EXPECT_EQ(kestro_tonvalematch_query_option_get(q, "Mode", &value), KESTRO_TVAM_NOT_FOUND);
    // A lookup that finds nothing leaves the caller's pointer as it was, so the return code has to
    // be checked before the value is used.
    EXPECT_STREQ(value, "untouched");
    EXPECT_EQ(kestro_tonvalematch_query_option_set(q, "Mode", "fast"), 0u);
    // Set as "Mode" and found as "MODE": option keys are matched without regard to case.
    EXPECT_EQ(kestro_tonvalematch_query_option_get(q, "MODE", &value), 0u);
    EXPECT_STREQ(value, "fast");
    const char* held = value;
    EXPECT_EQ(kestro_tonvalematch_query_option_set(q, "other", "x"), 0u);
    EXPECT_EQ(held, value); // valid until the same key is set again
    // Reads through the pointer fetched before "other" was added. Adding a key must leave the text
    // of another key in place.
    EXPECT_STREQ(held, "fast");
    // Replaces the value stored under "Mode", since the keys differ only in case. The pointer in
    // held must not be read after this line.
    EXPECT_EQ(kestro_tonvalematch_query_option_set(q, "mode", "slow"), 0u);
    EXPECT_EQ(kestro_tonvalematch_query_option_get(q, "Mode", &value), 0u);
    EXPECT_STREQ(value, "slow");
    EXPECT_EQ(kestro_tonvalematch_query_option_get(q, "absent", &value), KESTRO_TVAM_NOT_FOUND);
    EXPECT_EQ(kestro_tonvalematch_query_option_get(q, "", &value),
              KESTRO_TVAM_NOT_FOUND); // empty key not refused
    EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
}

TEST_F(Query, OptionChecks) {
    kestro_tonvalematch_query_handle q = create();
    const char* value = nullptr;
    // Empty and null are refused for the key and for the value. The last case is a lone 0xC3, the
    // lead byte of a two-byte UTF-8 sequence without its second byte, so the key is not valid
    // UTF-8.
    struct {
        const char* key;
        const char* value;
    } const empty_cases[] = {{"", "v"}, {"k", ""}, {nullptr, "v"}, {"k", nullptr}, {"\xC3", "v"}};
    for (const auto& c : empty_cases) {
        // Needed because the create above posted its own success record, which would otherwise
        // still be set.
        kestro_test::clear_errorinfo();
        EXPECT_EQ(kestro_tonvalematch_query_option_set(q, c.key, c.value), KESTRO_TVAM_INVALID_ARGUMENT);
        EXPECT_FALSE(last_errorinfo().set); // early check: nothing posted
    }
    EXPECT_EQ(kestro_tonvalematch_query_option_get(q, nullptr, &value), KESTRO_TVAM_INVALID_ARGUMENT);
    EXPECT_EQ(kestro_tonvalematch_query_option_get(q, "k", nullptr), KESTRO_TVAM_INVALID_ARGUMENT);
    EXPECT_FALSE(last_errorinfo().set);
    // A null query goes to the closing: posted, no message.
    EXPECT_EQ(kestro_tonvalematch_query_option_set(nullptr, "k", "v"), KESTRO_TVAM_INVALID_ARGUMENT);
    auto info = last_errorinfo();
    EXPECT_TRUE(info.set);
    EXPECT_EQ(info.api, "kestro_tonvalematch_query_option_set");
    EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
}

// Releasing null is a success that still posts a record naming the release call.
TEST_F(Query, ReleaseOfNullPostsSuccess) {
    EXPECT_EQ(kestro_tonvalematch_query_release(nullptr), 0u);
    auto info = last_errorinfo();
    ASSERT_TRUE(info.set);
    EXPECT_EQ(info.error, 0u);
    EXPECT_EQ(info.api, "kestro_tonvalematch_query_release");
}

using lookup_test::call_query_export;
using lookup_test::query_export_count;

TEST_F(Query, ReleasedHandleIsRefusedEverywhere) {
    kestro_tonvalematch_query_handle q = create();
    ASSERT_EQ(kestro_tonvalematch_query_release(q), 0u);
    for (int which = 0; which < query_export_count; ++which) {
        SCOPED_TRACE(which);
        EXPECT_EQ(call_query_export(which, q), tvam::map_error(KESTRO_MANAGER_E_HANDLE_UNKNOWN));
        auto info = last_errorinfo();
        // This mapped code is the same one posted for a refused registration. Two manager errors
        // share it, so only source_error tells them apart.
        EXPECT_EQ(info.error, 0x90A20400u);
        EXPECT_EQ(info.source_error, KESTRO_MANAGER_E_HANDLE_UNKNOWN);
    }
}

TEST_F(Query, BusyQueryRefusesAndStaysUsable) {
    kestro_tonvalematch_query_handle q = create();
    tvam::in_callback(record(q)).store(1); // as while its status callback runs
    for (int which = 0; which < query_export_count; ++which) {
        SCOPED_TRACE(which);
        kestro_test::clear_errorinfo();
        EXPECT_EQ(call_query_export(which, q), KESTRO_TVAM_BUSY);
        auto info = last_errorinfo();
        EXPECT_EQ(info.error, KESTRO_TVAM_BUSY);
        // Compare data words its refusal differently.
        EXPECT_EQ(info.message, which == 6 ? "Tonvale Match query already in progress."
                                           : "Tonvale-Match query already in progress for this handle.");
    }
    // The refusals left the handle registered. Once the flag is back to 0, the same query accepts
    // an option and can be released.
    EXPECT_EQ(kestro_manager_test_live_handles(), 1u);
    tvam::in_callback(record(q)).store(0);
    EXPECT_EQ(kestro_tonvalematch_query_option_set(q, "k", "v"), 0u);
    EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
}

TEST_F(Query, CreateOptionsReleaseUnderAllocationFailures) {
    // The whole life of a query, once per allocation point: every step either works or
    // reports out of memory, and nothing outlives the run.
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t) {
        kestro_tonvalematch_query_handle q = nullptr;
        uint32_t code = kestro_tonvalematch_query_create(user_->get(), nullptr, nullptr, &q);
        if (code != 0) {
            EXPECT_EQ(korb_code_number(code), KORB_NUMBER_OUT_OF_MEMORY);
            return;
        }
        // The third key differs from the first only in case, so the loop covers replacing a value
        // as well as adding one, each under failing allocations.
        for (const char* key : {"Alpha", "Beta", "ALPHA"}) {
            code = kestro_tonvalematch_query_option_set(q, key, key);
            const char* value = nullptr;
            uint32_t found = kestro_tonvalematch_query_option_get(q, key, &value);
            // After a failed set only its code is checked. The lookup is left open, because
            // "ALPHA" may fail at a point where "Alpha" was stored before.
            if (code == 0) {
                EXPECT_EQ(found, 0u);
                EXPECT_STREQ(value, key);
            } else {
                EXPECT_EQ(code, KESTRO_TVAM_OUT_OF_MEMORY);
            }
        }
        // Release has to succeed even when some of the sets ran out of memory.
        EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
        EXPECT_EQ(user_->refcount(), 1u);
    });
    EXPECT_GT(runs, 1u); // the scenario allocates: failures were injected
}

} // namespace

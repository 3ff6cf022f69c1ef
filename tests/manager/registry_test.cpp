/*
 * registry_test.cpp - the manager handle with its packages, interface records, handles and
 * users, as the module reaches them through the handle's service words.
 */
#include "manager_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace manager_test;

// ---- Manager handle, packages and interface records ---------------------------------------

TEST(ManagerHandle, CarriesMagicVersionAndServices) {
    const kestro_manager_handle_record* handle = manager();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->magic, KESTRO_MANAGER_HANDLE_MAGIC);
    EXPECT_STREQ(handle->version, "3.10.1");
    EXPECT_NE(handle->package_register, nullptr);
    EXPECT_NE(handle->package_unregister, nullptr);
    EXPECT_NE(handle->interface_get, nullptr);
    EXPECT_EQ(kestro_manager_get_handle(), kestro_test::manager_handle());
}

TEST(ManagerInterfaces, EachNameGivesAFreshRecordThatReleasesItself) {
    const char* names[] = {KESTRO_INTERFACE_ERRORINFO,    KESTRO_INTERFACE_HANDLEMANAGER,
                           KESTRO_INTERFACE_USERINFO,     KESTRO_INTERFACE_LOOKUP,
                           KESTRO_INTERFACE_CONTENT,      KESTRO_INTERFACE_KDO,
                           KESTRO_INTERFACE_SERIALIZATION};
    uint32_t live = kestro_manager_test_live_interface_records();
    std::vector<void*> records;
    for (const char* name : names) {
        void* record = nullptr;
        ASSERT_EQ(manager()->interface_get(name, 0, 0, &record), 0u) << name;
        ASSERT_NE(record, nullptr) << name;
        for (void* other : records)
            EXPECT_NE(record, other) << name;
        records.push_back(record);
    }
    void* again = nullptr;
    ASSERT_EQ(manager()->interface_get(KESTRO_INTERFACE_LOOKUP, 0, 0, &again), 0u);
    EXPECT_NE(again, records[3]) << "every call gives its own record";
    records.push_back(again);
    EXPECT_EQ(kestro_manager_test_live_interface_records(), live + 8);

    // The words the module calls are filled in.
    auto* errorinfo = static_cast<kestro_errorinfo_interface*>(records[0]);
    auto* handles = static_cast<kestro_handlemanager_interface*>(records[1]);
    auto* users = static_cast<kestro_userinfo_interface*>(records[2]);
    auto* lookup = static_cast<kestro_lookup_interface*>(records[3]);
    auto* kdo = static_cast<kestro_kdo_interface*>(records[5]);
    auto* serialization = static_cast<kestro_serialization_interface*>(records[6]);
    EXPECT_NE(errorinfo->errorinfo_set, nullptr);
    EXPECT_TRUE(handles->handle_register && handles->handle_validate && handles->handle_release &&
                handles->user_handle_validate);
    EXPECT_TRUE(users->user_addref && users->user_release);
    EXPECT_TRUE(lookup->lookup_create && lookup->lookup_add_request && lookup->lookup_add_data &&
                lookup->lookup_execute && lookup->lookup_get_response && lookup->lookup_release);
    EXPECT_TRUE(kdo->kdo_create && kdo->kdo_release && kdo->kdo_child_count && kdo->kdo_child_get &&
                kdo->kdo_child_apply);
    EXPECT_TRUE(serialization->serialization_decode && serialization->serialization_free);

    for (void* record : records) {
        auto release = *static_cast<kestro_interface_release_fn*>(record);
        EXPECT_EQ(release(record), 0u);
    }
    EXPECT_EQ(kestro_manager_test_live_interface_records(), live);
}

TEST(ManagerInterfaces, ReleasingARecordTwiceIsRefused) {
    auto* record = get_interface<kestro_content_interface>(KESTRO_INTERFACE_CONTENT);
    ASSERT_NE(record, nullptr);
    kestro_interface_release_fn release = record->release;
    EXPECT_EQ(release(record), 0u);
    EXPECT_EQ(release(record), KESTRO_MANAGER_E_INTERFACE_RECORD);
}

TEST(ManagerInterfaces, UnknownNamesAndBadArgumentsAreRefused) {
    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(manager()->interface_get("_kestro_nothing_interface", 0, 0, &untouched),
              KESTRO_MANAGER_E_INTERFACE_UNKNOWN);
    EXPECT_EQ(manager()->interface_get("_KESTRO_LOOKUP_INTERFACE", 0, 0, &untouched),
              KESTRO_MANAGER_E_INTERFACE_UNKNOWN)
        << "names are matched exactly";
    EXPECT_EQ(manager()->interface_get(nullptr, 0, 0, &untouched), KESTRO_MANAGER_E_ARGUMENT);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(manager()->interface_get(KESTRO_INTERFACE_KDO, 0, 0, nullptr), KESTRO_MANAGER_E_ARGUMENT);
    EXPECT_EQ(kestro_manager_test_live_interface_records(), 0u);
}

TEST(ManagerInterfaces, FailsTheKthCallFromNow) {
    kestro_manager_test_fail_interface_get(3);
    std::vector<void*> records;
    for (int call = 1; call <= 4; ++call) {
        void* record = reinterpret_cast<void*>(0x99);
        uint32_t code = manager()->interface_get(KESTRO_INTERFACE_USERINFO, 0, 0, &record);
        if (call == 3) {
            EXPECT_EQ(code, KESTRO_MANAGER_E_INTERFACE_INJECTED);
            EXPECT_EQ(record, reinterpret_cast<void*>(0x99));
        } else {
            EXPECT_EQ(code, 0u) << call;
            records.push_back(record);
        }
    }
    EXPECT_EQ(kestro_manager_test_live_interface_records(), 3u);
    for (void* record : records)
        release_interface(static_cast<kestro_userinfo_interface*>(record));
}

// ---- Packages and handles --------------------------------------------------------------------

uint32_t released_objects = 0;
void* last_released = nullptr;
uint32_t count_release(void* object) {
    ++released_objects;
    last_released = object;
    return 0;
}

class ManagerHandles : public ::testing::Test {
  protected:
    void SetUp() override {
        released_objects = 0;
        last_released = nullptr;
        ASSERT_EQ(manager()->package_register(0xA2, "TEST PACKAGE", nullptr, 0, &package_), 0u);
        handles_ = get_interface<kestro_handlemanager_interface>(KESTRO_INTERFACE_HANDLEMANAGER);
        ASSERT_NE(handles_, nullptr);
    }
    void TearDown() override {
        if (handles_) release_interface(handles_);
        if (package_) {
            EXPECT_EQ(manager()->package_unregister(package_), 0u);
        }
        EXPECT_EQ(kestro_manager_test_live_packages(), 0u);
    }
    void* package_ = nullptr;
    kestro_handlemanager_interface* handles_ = nullptr;
};

TEST_F(ManagerHandles, ValidateTellsUnknownFromWrongTag) {
    int object = 0;
    ASSERT_EQ(handles_->handle_register(package_, &object, 0x54305430, count_release), 0u);
    EXPECT_EQ(kestro_manager_test_live_handles(), 1u);
    EXPECT_EQ(handles_->handle_validate(&object, 0x54305430), 0u);
    EXPECT_EQ(handles_->handle_validate(&object, 0x12345678), KESTRO_MANAGER_E_HANDLE_TAG);
    int other = 0;
    EXPECT_EQ(handles_->handle_validate(&other, 0x54305430), KESTRO_MANAGER_E_HANDLE_UNKNOWN);
    EXPECT_EQ(handles_->handle_validate(nullptr, 0x54305430), KESTRO_MANAGER_E_HANDLE_UNKNOWN);
    EXPECT_EQ(handles_->handle_register(package_, &object, 0x54305430, count_release),
              KESTRO_MANAGER_E_HANDLE_DUPLICATE);

    EXPECT_EQ(handles_->handle_release(&object), 0u);
    EXPECT_EQ(released_objects, 1u);
    EXPECT_EQ(last_released, &object);
    EXPECT_EQ(handles_->handle_validate(&object, 0x54305430), KESTRO_MANAGER_E_HANDLE_UNKNOWN);
    EXPECT_EQ(handles_->handle_release(&object), KESTRO_MANAGER_E_HANDLE_UNKNOWN);
    EXPECT_EQ(released_objects, 1u) << "a released handle is forgotten";
    EXPECT_EQ(kestro_manager_test_live_handles(), 0u);
}

TEST_F(ManagerHandles, RegisterNeedsAnObjectAndALivePackage) {
    int object = 0;
    int not_a_package = 0;
    EXPECT_EQ(handles_->handle_register(package_, nullptr, 1, count_release),
              KESTRO_MANAGER_E_HANDLE_ARGUMENT);
    EXPECT_EQ(handles_->handle_register(&not_a_package, &object, 1, count_release),
              KESTRO_MANAGER_E_HANDLE_ARGUMENT);
    EXPECT_EQ(kestro_manager_test_live_handles(), 0u);
}

TEST_F(ManagerHandles, UnregisterIsRefusedWhileHandlesAreLive) {
    int object = 0;
    ASSERT_EQ(handles_->handle_register(package_, &object, 7, count_release), 0u);
    EXPECT_EQ(manager()->package_unregister(package_), KESTRO_MANAGER_E_PACKAGE_IN_USE);
    EXPECT_EQ(kestro_manager_test_live_packages(), 1u);
    EXPECT_EQ(handles_->handle_release(&object), 0u);

    kestro_manager_test_force_unregister_refusal(0x90140099);
    EXPECT_EQ(manager()->package_unregister(package_), 0x90140099u);
    EXPECT_EQ(kestro_manager_test_live_packages(), 1u);
    kestro_manager_test_force_unregister_refusal(0);

    EXPECT_EQ(manager()->package_unregister(package_), 0u);
    EXPECT_EQ(manager()->package_unregister(package_), KESTRO_MANAGER_E_PACKAGE_UNKNOWN);
    package_ = nullptr;
}

uint32_t shutdown_calls = 0;
void* shutdown_package = nullptr;
uint32_t package_shutdown() {
    ++shutdown_calls;
    // A module's callback releases what it holds, package included.
    EXPECT_EQ(manager()->package_unregister(shutdown_package), 0u);
    return 0x90A20007;
}

TEST(ManagerPackages, ShutdownCallsEveryPackageCallback) {
    shutdown_calls = 0;
    uint32_t before = kestro_manager_test_shutdown_callbacks();
    ASSERT_EQ(manager()->package_register(0xA2, "KESTRO TVAM", package_shutdown, 0, &shutdown_package), 0u);
    void* quiet = nullptr;
    ASSERT_EQ(manager()->package_register(0x31, "QUIET", nullptr, 0, &quiet), 0u);
    EXPECT_EQ(kestro_manager_test_live_packages(), 2u);
    EXPECT_EQ(kestro_manager_shutdown(), 0x90A20007u) << "the callback's answer is reported";
    EXPECT_EQ(shutdown_calls, 1u);
    EXPECT_EQ(kestro_manager_test_shutdown_callbacks(), before + 1);
    EXPECT_EQ(kestro_manager_test_live_packages(), 1u);
    EXPECT_EQ(manager()->package_unregister(quiet), 0u);
    EXPECT_EQ(kestro_manager_shutdown(), 0u) << "nothing registered, nothing to report";
    EXPECT_EQ(manager()->package_register(0xA2, "X", nullptr, 0, nullptr), KESTRO_MANAGER_E_ARGUMENT);
    EXPECT_EQ(kestro_manager_test_live_packages(), 0u);
}

// ---- Users ---------------------------------------------------------------------------------

TEST(ManagerUsers, ReferenceCountsThroughTheUserInterface) {
    auto* users = get_interface<kestro_userinfo_interface>(KESTRO_INTERFACE_USERINFO);
    auto* handles = get_interface<kestro_handlemanager_interface>(KESTRO_INTERFACE_HANDLEMANAGER);
    ASSERT_TRUE(users && handles);
    void* user = nullptr;
    ASSERT_EQ(kestro_manager_user_create("alice", &user), 0u);
    EXPECT_EQ(kestro_manager_test_live_users(), 1u);
    EXPECT_EQ(kestro_manager_test_user_refcount(user), 1u);
    EXPECT_EQ(handles->user_handle_validate(user), 0u);
    EXPECT_EQ(users->user_addref(user), 0u);
    EXPECT_EQ(kestro_manager_test_user_refcount(user), 2u);
    EXPECT_EQ(users->user_release(user), 0u);
    EXPECT_EQ(kestro_manager_user_release(user), 0u);
    EXPECT_EQ(kestro_manager_test_live_users(), 0u);
    EXPECT_EQ(kestro_manager_test_user_refcount(user), 0u);
    EXPECT_EQ(handles->user_handle_validate(user), KESTRO_MANAGER_E_USER_INVALID);
    EXPECT_EQ(handles->user_handle_validate(nullptr), KESTRO_MANAGER_E_USER_INVALID);
    EXPECT_EQ(users->user_addref(user), KESTRO_MANAGER_E_USER_INVALID);
    EXPECT_EQ(kestro_manager_user_release(user), KESTRO_MANAGER_E_USER_INVALID);
    EXPECT_EQ(kestro_manager_user_create("bob", nullptr), KESTRO_MANAGER_E_USER_ARGUMENT);
    release_interface(users);
    release_interface(handles);
}

} // namespace

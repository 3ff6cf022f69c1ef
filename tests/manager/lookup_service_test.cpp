/*
 * lookup_service_test.cpp - choosing the lookup service through the application API where
 * every build has it: the echo service by default, the worker count, on Windows (no
 * catalog in that build) the catalog functions answering "not available", and the error
 * information every refused call leaves for the application.
 */
#include "kestro_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace {

TEST(ManagerLookupService, EchoByDefaultAndWorkerCount) {
    EXPECT_EQ(kestro_manager_lookup_use_echo(), 0u); // nothing selected: stays the echo
#if defined(_WIN32)
    const uint32_t unavailable = KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE;
    EXPECT_EQ(kestro_manager_lookup_use_catalog("refs.catalog"), unavailable);
    int not_a_catalog = 0;
    EXPECT_EQ(
        kestro_manager_lookup_use_catalog_handle(reinterpret_cast<struct kestro_catalog*>(&not_a_catalog)),
        unavailable);
    EXPECT_EQ(kestro_manager_lookup_set_workers(2), unavailable);
    EXPECT_EQ(kestro_manager_lookup_get_workers(), 1u);
#else
    const uint32_t cores = std::thread::hardware_concurrency();
    EXPECT_EQ(kestro_manager_lookup_get_workers(), cores == 0 ? 1u : cores);
    ASSERT_EQ(kestro_manager_lookup_set_workers(5), 0u);
    EXPECT_EQ(kestro_manager_lookup_get_workers(), 5u);
    ASSERT_EQ(kestro_manager_lookup_set_workers(0), 0u);
    EXPECT_EQ(kestro_manager_lookup_get_workers(), cores == 0 ? 1u : cores);
#endif
}

TEST(ManagerLookupService, EveryRefusalPostsItsCodeAndText) {
#if defined(_WIN32)
    const uint32_t argument = KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE;
#else
    const uint32_t argument = KESTRO_MANAGER_E_LOOKUP_ARGUMENT;
#endif
    const struct {
        const char* api;
        std::function<uint32_t()> call;
    } refusals[] = {
        {"kestro_manager_lookup_use_catalog", [] { return kestro_manager_lookup_use_catalog(nullptr); }},
        {"kestro_manager_lookup_use_catalog", [] { return kestro_manager_lookup_use_catalog(""); }},
        {"kestro_manager_lookup_use_catalog_with",
         [] { return kestro_manager_lookup_use_catalog_with(nullptr, 0, nullptr, nullptr); }},
        {"kestro_manager_lookup_use_catalog_handle",
         [] { return kestro_manager_lookup_use_catalog_handle(nullptr); }},
        {"kestro_manager_lookup_set_workers", [] { return kestro_manager_lookup_set_workers(257); }},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.api);
        kestro_test::clear_errorinfo();
        EXPECT_EQ(r.call(), argument);
        kestro_test::errorinfo info = kestro_test::last_errorinfo();
        ASSERT_TRUE(info.set);
        EXPECT_EQ(info.error, argument);
        EXPECT_EQ(info.api, r.api);
        EXPECT_TRUE(info.has_message);
        EXPECT_NE(info.message, "");
    }
}

} // namespace

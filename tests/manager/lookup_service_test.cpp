/*
 * lookup_service_test.cpp - choosing the lookup service through the application API where
 * every build has it: the echo service by default, the worker count, and on Windows (no
 * catalog in that build) the catalog functions answering "not available".
 */
#include "kestro_test.h"

#include <gtest/gtest.h>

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

} // namespace

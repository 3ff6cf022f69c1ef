/*
 * catalog_service_mt_test.cpp - a lookup keeps the service it was made with: another thread
 * switches to the echo service while the first of a run's lookups executes, and the run's
 * other lookups still answer from the catalog they were made with (a catalog the service
 * opened), or fail as withdrawn (a catalog the application lent and takes back).
 */
#include "../catalog/fingerprint_generator.h"
#include "kestro_catalog.h"
#include "kestro_test.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t frames = 300, lookups = 3, requests_each = 4;

struct switch_case {
    const char* name;
    bool lent;           // kestro_manager_lookup_use_catalog_handle, else _use_catalog(path)
    uint32_t later_code; // what the lookups executed after the switch return
};

class ManagerServiceSwitch : public ::testing::TestWithParam<switch_case> {
  protected:
    void SetUp() override {
        const auto* manager = static_cast<const kestro_manager_handle_record*>(kestro_manager_get_handle());
        ASSERT_EQ(
            manager->interface_get(KESTRO_INTERFACE_LOOKUP, 0, 0, reinterpret_cast<void**>(&lookup_if_)), 0u);
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-switch-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        frames_ = kestro_test::make_references(17, 1, frames);
        kestro_catalog_reference ref{"R1", "isrc", frames_[0].data(), frames, nullptr, 0};
        const std::string path = dir_ + "/refs.catalog";
        ASSERT_EQ(kestro_catalog_open(path.c_str(), KESTRO_CATALOG_OPEN_CREATE, &catalog_, nullptr), 0u);
        ASSERT_EQ(kestro_catalog_add(catalog_, &ref, nullptr, nullptr), 0u);
        if (GetParam().lent) {
            ASSERT_EQ(kestro_manager_lookup_use_catalog_handle(catalog_), 0u);
        } else {
            kestro_catalog_close(catalog_);
            catalog_ = nullptr;
            ASSERT_EQ(kestro_manager_lookup_use_catalog(path.c_str()), 0u);
        }
        ASSERT_EQ(kestro_manager_lookup_set_workers(2), 0u);
    }
    void TearDown() override {
        for (void* lookup : made_)
            EXPECT_EQ(lookup_if_->lookup_release(lookup), 0u);
        EXPECT_EQ(kestro_manager_lookup_use_echo(), 0u);
        EXPECT_EQ(kestro_manager_lookup_set_workers(0), 0u);
        if (catalog_) kestro_catalog_close(catalog_);
        EXPECT_EQ(lookup_if_->release(lookup_if_), 0u);
        std::filesystem::remove_all(dir_);
        EXPECT_EQ(kestro_manager_test_live_lookups(), 0u);
        EXPECT_EQ(kestro_manager_test_live_kdos(), 0u);
    }

    // A lookup of requests_each excerpts of the reference, made now.
    void* make(kestro_lookup_status_fn cb, void* data) {
        void* lookup = nullptr;
        EXPECT_EQ(lookup_if_->lookup_create(lookup_if_, cb, data, &lookup), 0u);
        made_.push_back(lookup);
        for (uint32_t i = 0; i < requests_each; ++i) {
            const std::string ident = "fp" + std::to_string(i);
            char* text = nullptr;
            EXPECT_EQ(
                kestro_catalog_fingerprint_format_lookup(frames_[0].data() + 40 * i, 120, &text, nullptr),
                0u);
            EXPECT_EQ(
                lookup_if_->lookup_add_request(lookup, KESTRO_LOOKUP_TYPE_MATCH_ID, ident.c_str(), "t", 0),
                0u);
            EXPECT_EQ(
                lookup_if_->lookup_add_data(lookup, ident.c_str(), KESTRO_LOOKUP_DATA_QVL_QUERYDATA, text, 1),
                0u);
            EXPECT_EQ(
                lookup_if_->lookup_add_data(lookup, ident.c_str(), KESTRO_LOOKUP_DATA_ID_SOURCE, "isrc", 1),
                0u);
            kestro_catalog_text_free(text);
        }
        return lookup;
    }

    // The requests of an executed lookup whose first match is the catalog's reference.
    uint32_t catalog_answers(void* lookup) {
        uint32_t answered = 0;
        for (uint32_t i = 0; i < requests_each; ++i) {
            void* response = nullptr;
            if (lookup_if_->lookup_get_response(lookup, ("fp" + std::to_string(i)).c_str(), &response) != 0)
                continue;
            void* match = nullptr;
            if (kestro_manager_kdo_child_get(response, KESTRO_CTX_MATCHINFO_CHILDREN, 1, &match) == 0 &&
                kestro_test::kdo_value(match, "kestro_val_identifier").text == "R1")
                ++answered;
            kestro_manager_kdo_release(response);
        }
        return answered;
    }

    kestro_lookup_interface* lookup_if_ = nullptr;
    kestro_catalog* catalog_ = nullptr; // the lent catalog
    std::string dir_;
    std::vector<std::vector<uint32_t>> frames_;
    std::vector<void*> made_;
    kestro_test::user user_;
};

// Starts the switch to the echo service from another thread at the first report.
struct switcher {
    std::thread thread;
    static void on_report(void* data, const kestro_lookup_status_report*, uint8_t*) {
        auto* self = static_cast<switcher*>(data);
        if (!self->thread.joinable())
            self->thread = std::thread([] { EXPECT_EQ(kestro_manager_lookup_use_echo(), 0u); });
    }
};

TEST_P(ManagerServiceSwitch, TheRunsLookupsKeepTheirService) {
    switcher s;
    std::vector<void*> run;
    for (uint32_t k = 0; k < lookups; ++k)
        run.push_back(make(k == 0 ? switcher::on_report : nullptr, &s));
    EXPECT_EQ(lookup_if_->lookup_execute(run[0], user_.get(), 0), 0u);
    ASSERT_TRUE(s.thread.joinable());
    s.thread.join(); // the echo service is selected from here on
    EXPECT_EQ(catalog_answers(run[0]), requests_each);
    for (uint32_t k = 1; k < lookups; ++k) {
        EXPECT_EQ(lookup_if_->lookup_execute(run[k], user_.get(), 0), GetParam().later_code) << k;
        if (GetParam().later_code == 0) {
            EXPECT_EQ(catalog_answers(run[k]), requests_each) << k;
        }
    }
    if (catalog_) { // given back: the application may close it while the lookups still live
        kestro_catalog_close(catalog_);
        catalog_ = nullptr;
    }
    // A lookup made now is the echo's: (120 mod 10) = 0 matches, not the reference.
    void* echo = make(nullptr, nullptr);
    EXPECT_EQ(lookup_if_->lookup_execute(echo, user_.get(), 0), 0u);
    EXPECT_EQ(catalog_answers(echo), 0u);
}

INSTANTIATE_TEST_SUITE_P(Manager, ManagerServiceSwitch,
                         ::testing::Values(switch_case{"owned", false, 0},
                                           switch_case{"lent", true, KESTRO_MANAGER_E_LOOKUP_WITHDRAWN}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

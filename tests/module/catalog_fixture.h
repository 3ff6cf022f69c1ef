// The fixture of the tests that run queries against the catalog service: a small catalog
// file of generated references, selected as the manager's lookup service for the test and
// given back (echo service again) at its end, and readers for the matches of a response.
#ifndef KESTRO_TESTS_CATALOG_FIXTURE_H
#define KESTRO_TESTS_CATALOG_FIXTURE_H

#include "../catalog/fingerprint_generator.h"
#include "kestro_catalog.h"
#include "lookup_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace catalog_test {

using namespace lookup_test;

// Frames of every generated reference; long enough that excerpts of 120 frames fit at
// several offsets.
constexpr uint32_t reference_frames = 400;

struct reference_spec {
    const char* identifier;
    const char* id_source;
    std::vector<std::pair<std::string, std::string>> metadata;
};

// The references of the small catalog: three of "isrc", one of "vorneltui".
inline const std::vector<reference_spec>& references() {
    static const std::vector<reference_spec> specs = {
        {"REF-A", "isrc", {{"title", "Alpha"}, {"artist", "Band A"}}},
        {"REF-B", "isrc", {{"title", "Beta"}}},
        {"REF-C", "isrc", {}},
        {"T-100", "vorneltui", {{"title", "Tui"}}},
    };
    return specs;
}

// The values of one match object, by key (a key that repeats keeps all its values).
using match_values = std::map<std::string, std::vector<std::string>>;

class CatalogFixture : public LookupFixture {
  protected:
    void SetUp() override {
        LookupFixture::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-service-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/refs.catalog";
        frames_ = kestro_test::make_references(20261224, static_cast<uint32_t>(references().size()),
                                               reference_frames);
        kestro_catalog_error error{};
        ASSERT_EQ(kestro_catalog_open(path_.c_str(), KESTRO_CATALOG_OPEN_CREATE, &catalog_, &error), 0u)
            << error.message;
        ASSERT_NO_FATAL_FAILURE(fill(catalog_));
        ASSERT_EQ(kestro_manager_lookup_use_catalog_handle(catalog_), 0u);
    }

    // Adds the references() to the catalog.
    void fill(kestro_catalog* catalog) {
        kestro_catalog_error error{};
        for (size_t i = 0; i < references().size(); ++i) {
            const reference_spec& spec = references()[i];
            std::vector<kestro_catalog_metadata> metadata;
            for (const auto& [key, value] : spec.metadata)
                metadata.push_back({key.c_str(), value.c_str()});
            kestro_catalog_reference ref{spec.identifier,   spec.id_source,
                                         frames_[i].data(), reference_frames,
                                         metadata.data(),   static_cast<uint32_t>(metadata.size())};
            ASSERT_EQ(kestro_catalog_add(catalog, &ref, nullptr, &error), 0u) << error.message;
        }
    }

    void TearDown() override {
        EXPECT_EQ(kestro_manager_lookup_use_echo(), 0u);
        EXPECT_EQ(kestro_manager_lookup_set_workers(0), 0u);
        kestro_catalog_close(catalog_);
        std::filesystem::remove_all(dir_);
        LookupFixture::TearDown();
    }

    // Frames [offset, offset + length) of reference `index`, every bit flipped with
    // probability p (a fixed seed per call site).
    std::vector<uint32_t> excerpt(size_t index, uint32_t offset, uint32_t length, double p = 0,
                                  uint64_t seed = 7) const {
        std::vector<uint32_t> frames(frames_[index].begin() + offset,
                                     frames_[index].begin() + offset + length);
        kestro_test::Random r(seed);
        kestro_test::add_noise(r, frames, p);
        return frames;
    }

    static std::string lookup_text(const std::vector<uint32_t>& frames) {
        char* text = nullptr;
        EXPECT_EQ(kestro_catalog_fingerprint_format_lookup(
                      frames.data(), static_cast<uint32_t>(frames.size()), &text, nullptr),
                  0u);
        std::string out = text ? text : "";
        kestro_catalog_text_free(text);
        return out;
    }

    static std::string compare_text(const std::vector<uint32_t>& frames) {
        char* text = nullptr;
        EXPECT_EQ(kestro_catalog_fingerprint_format_compare(
                      frames.data(), static_cast<uint32_t>(frames.size()), &text, nullptr),
                  0u);
        std::string out = text ? text : "";
        kestro_catalog_text_free(text);
        return out;
    }

    // The matches of an ident's response, in order, with every value of each.
    static std::vector<match_values> matches_of(kestro_tonvalematch_query_handle q, const char* ident) {
        std::vector<match_values> out;
        void* response = nullptr;
        EXPECT_EQ(kestro_tonvalematch_query_get_response(q, ident, &response), 0u) << ident;
        if (!response) return out;
        uint32_t count = kestro_test::kdo_child_count(response);
        for (uint32_t k = 1; k <= count; ++k) {
            void* child = nullptr;
            EXPECT_EQ(kestro_manager_kdo_child_get(response, "kestro_ctx_matchinfo!", k, &child), 0u);
            if (!child) break;
            EXPECT_EQ(kestro_test::kdo_context(child), "kestro_ctx_matchinfo");
            match_values values;
            for (const char* key :
                 {"kestro_val_ident", "kestro_val_ordinal", "kestro_val_identifier", "kestro_val_id_source",
                  "kestro_val_candidate", "kestro_val_score", "kestro_val_confidence", "kestro_val_offset",
                  "kestro_val_overlap", "kestro_val_bit_errors", "kestro_val_metadata_key",
                  "kestro_val_metadata_value"})
                for (uint32_t o = 1;; ++o) {
                    kestro_test::kdo_text v = kestro_test::kdo_value(child, key, o);
                    if (!v.has_value) break;
                    values[key].push_back(v.text);
                }
            out.push_back(std::move(values));
        }
        EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
        return out;
    }

    // The first value of key in a match ("" when absent).
    static std::string value(const match_values& m, const char* key) {
        auto it = m.find(key);
        return it == m.end() || it->second.empty() ? std::string() : it->second.front();
    }

    std::string dir_, path_;
    std::vector<std::vector<uint32_t>> frames_;
    kestro_catalog* catalog_ = nullptr;
};

} // namespace catalog_test

#endif // KESTRO_TESTS_CATALOG_FIXTURE_H

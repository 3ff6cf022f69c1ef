/*
 * catalog_fixture.h - what the catalog's tests share: owning pointers for the catalog's
 * objects and short forms of adding, looking up and comparing.
 */
#ifndef KESTRO_CATALOG_FIXTURE_H
#define KESTRO_CATALOG_FIXTURE_H

#include "kestro_catalog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestro_test {

// Carries a test from an in-memory catalog through adding references and looking up frames to a
// plain list of identifiers. The deleters let unique_ptr call the C interface's own close and free
// functions, and unique_ptr skips them for a null pointer. Opening and lookup check their status
// with EXPECT_EQ, which records a failure but lets the test run on, while adding returns its code
// for the test to judge.
struct CatalogCloser {
    void operator()(kestro_catalog* c) const { kestro_catalog_close(c); }
};
struct ResultsFree {
    void operator()(kestro_catalog_results* r) const { kestro_catalog_results_free(r); }
};
struct FingerprintFree {
    void operator()(kestro_catalog_fingerprint* f) const { kestro_catalog_fingerprint_free(f); }
};
using CatalogPtr = std::unique_ptr<kestro_catalog, CatalogCloser>;
using ResultsPtr = std::unique_ptr<kestro_catalog_results, ResultsFree>;
using FingerprintPtr = std::unique_ptr<kestro_catalog_fingerprint, FingerprintFree>;

inline CatalogPtr memory_catalog() {
    kestro_catalog* c = nullptr;
    kestro_catalog_error error{};
    // After a failed open the function still returns, so the pointer may be null.
    EXPECT_EQ(kestro_catalog_open_memory(&c, &error), KESTRO_CATALOG_OK) << error.message;
    return CatalogPtr(c);
}

inline uint32_t add(kestro_catalog* c, const std::string& source, const std::string& identifier,
                    const std::vector<uint32_t>& frames,
                    const std::vector<std::pair<std::string, std::string>>& metadata = {},
                    kestro_catalog_error* error = nullptr) {
    std::vector<kestro_catalog_metadata> meta;
    // Binding by reference matters: c_str() must point into the caller's strings, as a copied pair
    // would be gone before the add call.
    for (const auto& [k, v] : metadata)
        meta.push_back({k.c_str(), v.c_str()});
    kestro_catalog_reference r{identifier.c_str(), source.c_str(),
                               frames.data(),      static_cast<uint32_t>(frames.size()),
                               meta.data(),        static_cast<uint32_t>(meta.size())};
    return kestro_catalog_add(c, &r, nullptr, error);
}

inline ResultsPtr lookup(kestro_catalog* c, const std::string& source, const std::vector<uint32_t>& frames,
                         const kestro_catalog_options* options = nullptr) {
    // Borrows the caller's frames without copying them.
    kestro_catalog_fingerprint fp{static_cast<uint32_t>(frames.size()), frames.data()};
    kestro_catalog_results* r = nullptr;
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_lookup(c, source.c_str(), &fp, options, &r, &error), KESTRO_CATALOG_OK)
        << error.message;
    return ResultsPtr(r);
}

// Identifiers of the matches, best first.
inline std::vector<std::string> identifiers(const kestro_catalog_results* r) {
    std::vector<std::string> out;
    // A null result gives an empty list. The strings are copied, so they outlive the results.
    for (uint32_t i = 0; r && i < r->count; ++i)
        out.push_back(r->matches[i].identifier);
    return out;
}

} // namespace kestro_test

#endif

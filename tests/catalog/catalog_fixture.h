/*
 * catalog_fixture.h - what the catalog's tests share: owning pointers for the catalog's
 * objects and short forms of adding, looking up and comparing.
 */
#ifndef KESTRO_CATALOG_FIXTURE_H
#define KESTRO_CATALOG_FIXTURE_H

#include "fingerprint_generator.h"
#include "kestro_catalog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestro_test {

// Wraps the catalog's C handles in owning pointers and its calls in short helpers that take C++
// strings and vectors. Out pointers start null and are wrapped right after the call; unique_ptr
// skips its deleter for null, so a call that gave nothing can be wrapped as well. memory_catalog
// and lookup record a failure in the running test and carry on, while add and open_with_abort hand
// the code back, so that a test can also expect a refusal.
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
    EXPECT_EQ(kestro_catalog_open_memory(&c, &error), KESTRO_CATALOG_OK) << error.message;
    return CatalogPtr(c);
}

inline uint32_t add(kestro_catalog* c, const std::string& source, const std::string& identifier,
                    const std::vector<uint32_t>& frames,
                    const std::vector<std::pair<std::string, std::string>>& metadata = {},
                    kestro_catalog_error* error = nullptr) {
    std::vector<kestro_catalog_metadata> meta;
    // Bound by reference, because meta keeps only the c_str pointers: copies would die at the end
    // of each pass and leave it pointing at freed text.
    for (const auto& [k, v] : metadata)
        meta.push_back({k.c_str(), v.c_str()});
    kestro_catalog_reference r{identifier.c_str(), source.c_str(),
                               frames.data(),      static_cast<uint32_t>(frames.size()),
                               meta.data(),        static_cast<uint32_t>(meta.size())};
    return kestro_catalog_add(c, &r, nullptr, error);
}

inline ResultsPtr lookup(kestro_catalog* c, const std::string& source, const std::vector<uint32_t>& frames,
                         const kestro_catalog_options* options = nullptr) {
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
    // A failed lookup has already failed the test; the check on r turns its null into an empty
    // list.
    for (uint32_t i = 0; r && i < r->count; ++i)
        out.push_back(r->matches[i].identifier);
    return out;
}

// Adds the references, named by reference_name, with a title, in one transaction.
inline void fill(kestro_catalog* c, const std::vector<std::vector<uint32_t>>& refs) {
    // A failed ASSERT returns from fill alone; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_EQ(kestro_catalog_begin(c, nullptr), KESTRO_CATALOG_OK);
    for (uint32_t i = 0; i < refs.size(); ++i)
        ASSERT_EQ(add(c, "isrc", reference_name(i), refs[i], {{"title", "T" + std::to_string(i)}, {"n", ""}}),
                  KESTRO_CATALOG_OK);
    ASSERT_EQ(kestro_catalog_commit(c, nullptr), KESTRO_CATALOG_OK);
}

// Everything a lookup of each query reports, as one comparable text.
inline std::string lookup_answers(kestro_catalog* c, const std::vector<Query>& queries) {
    std::string out;
    for (const Query& q : queries) {
        ResultsPtr r = lookup(c, "isrc", q.frames);
        for (uint32_t i = 0; r && i < r->count; ++i) {
            const kestro_catalog_match& m = r->matches[i];
            out += std::string(m.identifier) + "@" + std::to_string(m.offset) + ":" +
                   std::to_string(m.bit_errors);
            for (uint32_t k = 0; k < m.metadata_count; ++k)
                out += std::string(",") + m.metadata[k].key + "=" + m.metadata[k].value;
        }
        // Written even for a query without matches, so a match that moves to the neighbouring
        // query changes the text.
        out += ";";
    }
    return out;
}

// An abort callback that says stop on its n-th call (never when n is 0), counting its calls.
struct StopAt {
    uint32_t n = 0, calls = 0;
    static int poll(void* data) {
        auto* s = static_cast<StopAt*>(data);
        // The count goes up before it is compared, so n = 0 is never met. With n = 3 the first two
        // calls give 0, the third gives 1 and a fourth would give 0 again.
        return ++s->calls == s->n ? 1 : 0;
    }
};

inline uint32_t open_with_abort(const std::string& path, uint32_t flags, StopAt& stop, CatalogPtr& out,
                                kestro_catalog_error& error) {
    // The options carry a pointer to the caller's StopAt, which lets the caller read the number of
    // calls afterwards.
    const kestro_catalog_open_options options{flags, StopAt::poll, &stop};
    kestro_catalog* c = nullptr;
    const uint32_t code = kestro_catalog_open_with(path.c_str(), &options, &c, &error);
    // Done whatever the code: a catalog that out held before is closed here, after the new open
    // has finished.
    out.reset(c);
    return code;
}

} // namespace kestro_test

#endif

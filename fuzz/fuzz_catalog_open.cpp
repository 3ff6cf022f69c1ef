// Opening damaged catalog files. The input is written to a file in a directory of the
// process's own and opened read-only: the result must be a catalog or a clean failure (a
// code of the catalog's with a message, nothing left open). A catalog that opens must answer
// its statistics, a verify (all well or "damaged") and a lookup in each of its id sources
// with well-formed matches: scores in [0, 1], overlaps of the minimum, offsets in range, at
// most the limit, one match per reference, best first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "kestro_catalog.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const std::string& directory() {
    static const std::string d = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestro_fuzz_catalog_XXXXXX";
        check(mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }();
    static const bool cleaned = [] { return std::atexit([] { rmdir(d.c_str()); }) == 0; }();
    check(cleaned);
    return d;
}

void remove_files(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::remove((path + suffix).c_str());
}

void check_error(uint32_t code, const kestro_catalog_error& error) {
    check(error.code == code);
    check(std::memchr(error.message, 0, sizeof error.message) != nullptr);
    check((code == KESTRO_CATALOG_OK) == (error.message[0] == '\0'));
}

struct ResultsPtr {
    kestro_catalog_results* r = nullptr;
    ~ResultsPtr() { kestro_catalog_results_free(r); }
};

// A lookup of a fixed excerpt: the catalog's frames are whatever the file holds, so only
// the shape of the answer can be checked.
void lookup(kestro_catalog* catalog, const char* source) {
    static const std::vector<uint32_t> excerpt = [] {
        std::vector<uint32_t> frames;
        uint32_t v = 0x9E3779B9u;
        for (uint32_t i = 0; i < 40; ++i)
            frames.push_back(v ^= v << 7 ^ v >> 9 ^ i);
        return frames;
    }();
    const kestro_catalog_fingerprint fp{static_cast<uint32_t>(excerpt.size()), excerpt.data()};
    kestro_catalog_error error{};
    ResultsPtr found;
    const uint32_t code = kestro_catalog_lookup(catalog, source, &fp, nullptr, &found.r, &error);
    check_error(code, error);
    check(code == KESTRO_CATALOG_OK && found.r && found.r->count <= KESTRO_CATALOG_DEFAULT_MAX_RESULTS);
    std::set<std::string> seen;
    for (uint32_t i = 0; i < found.r->count; ++i) {
        const kestro_catalog_match& m = found.r->matches[i];
        check(m.outcome == KESTRO_CATALOG_MATCHED && std::strcmp(m.id_source, source) == 0);
        check(m.score >= KESTRO_CATALOG_DEFAULT_MIN_SCORE && m.score <= 1.0);
        check(m.overlap >= KESTRO_CATALOG_MIN_OVERLAP && m.overlap <= excerpt.size());
        check(m.offset > -static_cast<int32_t>(excerpt.size()));
        check(seen.insert(m.identifier).second);
        if (i > 0) check(found.r->matches[i - 1].score >= m.score);
        for (uint32_t k = 0; k < m.metadata_count; ++k)
            check(m.metadata[k].key && *m.metadata[k].key && m.metadata[k].value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) return 0;
    const std::string path = directory() + "/catalog.db";
    remove_files(path);
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(std::fwrite(data, 1, size, f) == size);
    check(std::fclose(f) == 0);

    kestro_catalog* catalog = nullptr;
    kestro_catalog_error error{};
    const uint32_t code = kestro_catalog_open(path.c_str(), KESTRO_CATALOG_OPEN_READONLY, &catalog, &error);
    check_error(code, error);
    if (code != KESTRO_CATALOG_OK) {
        check(catalog == nullptr);
        // The file is a regular one of the process's own, readable and writable: nothing in
        // its content may be reported as a failure to read it (E_IO).
        check(code == KESTRO_CATALOG_E_CORRUPT || code == KESTRO_CATALOG_E_VERSION);
        remove_files(path);
        return 0;
    }
    check(catalog != nullptr);

    kestro_catalog_stats* stats = nullptr;
    check(kestro_catalog_stats_get(catalog, &stats, nullptr) == KESTRO_CATALOG_OK);
    uint64_t references = 0;
    for (uint32_t i = 0; i < stats->source_count; ++i) {
        check(stats->sources[i].id_source && *stats->sources[i].id_source);
        check(stats->sources[i].references >= 1 && stats->sources[i].frames >= stats->sources[i].references);
        references += stats->sources[i].references;
        lookup(catalog, stats->sources[i].id_source);
    }
    check(references == stats->references);
    kestro_catalog_stats_free(stats);

    const uint32_t verified = kestro_catalog_verify(catalog, &error);
    check_error(verified, error);
    check(verified == KESTRO_CATALOG_OK || verified == KESTRO_CATALOG_E_CORRUPT);
    // The file has not changed since open, so what verify reads back must agree with what
    // open loaded; only the engine's full integrity check may find more damage than open's.
    check(std::strstr(error.message, "from the index") == nullptr &&
          std::strstr(error.message, "the index holds") == nullptr);

    // Read-only: a change is refused and leaves the catalog as it was.
    const uint32_t frame = 1;
    const kestro_catalog_reference ref{"x", "y", &frame, 1, nullptr, 0};
    check(kestro_catalog_add(catalog, &ref, nullptr, &error) == KESTRO_CATALOG_E_STATE);
    kestro_catalog_close(catalog);
    remove_files(path);
    return 0;
}

// The whole life of lookup fingerprints through the module's exports, against the floor of
// what any implementation must do with the same texts, and against the catalog's own work.
// Names: <comparison>/<impl>/<N>; bench/run pairs "ours" with each peer.
//
// module_fingerprint_life/ours/N: one query is created, given an id data source and N lookup
// fingerprints of 2 KB, run against the manager's lookup service (which answers each with
// one match echoing the fingerprint), every response is fetched and read (context, range,
// match count, the match's values) and released, and the query is released.
// module_fingerprint_life/floor/N: one malloc, copy and free of each of the same N texts.
//
// module_lookup_life/ours/N: the same life of N excerpts of 120 frames (every bit flipped with
// probability 0.10) of a memory catalog of 10,000 references of 1,000 frames, answered by
// the manager's catalog lookup service with one worker (so that the catalog's work is done
// on one thread, as in the peer); every response is read (context, range, match count, each
// match's identifier, score and offset). Queries of both lives have no status callback.
// module_lookup_life/catalog_only/N: the same texts parsed and looked up through the
// catalog's C interface on the calling thread, each match's identifier, score and offset
// read: the work the catalog does for the module, with nothing around it.
// The manager's allocator runs in its fast mode (the default outside the tests).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fingerprint_generator.h"
#include "kestro_catalog.h"
#include "kestro_manager.h"
#include "kestro_tonvalematch.h"

namespace {

constexpr size_t fingerprint_size = 2048;
constexpr const char* match_key = KESTRO_CTX_MATCHINFO_CHILDREN;

// N texts of fingerprint_size bytes, each a Quarvel text whose leading number ends in 1 (so
// the lookup service answers one match), and their idents.
struct fingerprints {
    std::vector<std::string> idents, texts;
    explicit fingerprints(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            std::string text = std::to_string(10 * (i + 1) + 1);
            while (text.size() < fingerprint_size)
                text += " " + std::to_string((i * 7919 + text.size()) % 100000);
            text.resize(fingerprint_size);
            if (text.back() == ' ') text.back() = '0';
            texts.push_back(std::move(text));
            idents.push_back("fp" + std::to_string(i));
        }
    }
};

const fingerprints& texts_for(size_t count) {
    static std::vector<std::pair<size_t, fingerprints*>> made;
    for (auto& entry : made)
        if (entry.first == count) return *entry.second;
    made.emplace_back(count, new fingerprints(count));
    return *made.back().second;
}

const char* code_name(uint32_t code) {
    if (const char* name = kestro_tvam_code_name(code)) return name;
    if (const char* name = kestro_manager_code_name(code)) return name;
    return kestro_catalog_code_name(code);
}

void fail(benchmark::State& state, const char* what, uint32_t code) {
    char message[160];
    const char* name = code_name(code);
    std::snprintf(message, sizeof message, "%s: %s (0x%08X)", what, name ? name : "unknown code", code);
    state.SkipWithError(message);
}

// Reads what an application reads from a response: context, the three range values, the
// match count and the values `keys` of every match. Returns the bytes of text seen.
size_t read_response(void* response, std::initializer_list<const char*> keys) {
    size_t seen = 0;
    const char* text = nullptr;
    if (kestro_manager_kdo_context_get(response, &text) == 0 && text) seen += std::strlen(text);
    for (const char* key : {KESTRO_VAL_RANGESTART, KESTRO_VAL_RANGEEND, KESTRO_VAL_RANGECOUNT})
        if (kestro_manager_kdo_value_get(response, key, 1, &text) == 0 && text) seen += std::strlen(text);
    uint32_t matches = 0;
    kestro_manager_kdo_child_count(response, match_key, &matches);
    for (uint32_t k = 1; k <= matches; ++k) {
        void* match = nullptr;
        if (kestro_manager_kdo_child_get(response, match_key, k, &match) != 0) continue;
        for (const char* key : keys)
            if (kestro_manager_kdo_value_get(match, key, 1, &text) == 0 && text) seen += std::strlen(text);
    }
    return seen;
}

// One query's life: created, given the id source and the first `count` texts, run, every
// response fetched and read, released. Returns 0 or the failing code with *what naming the
// export that failed.
uint32_t query_life(void* user, const std::vector<std::string>& idents, const std::vector<std::string>& texts,
                    size_t count, std::initializer_list<const char*> keys, size_t* seen, const char** what) {
    kestro_tonvalematch_query_handle query = nullptr;
    *what = "query_create";
    uint32_t code = kestro_tonvalematch_query_create(user, nullptr, nullptr, &query);
    if (code != 0) return code;
    *what = "set_id_datasource";
    code = kestro_tonvalematch_query_set_id_datasource(query, "isrc");
    for (size_t i = 0; i < count && code == 0; ++i) {
        *what = "set_lookup_fp";
        code = kestro_tonvalematch_query_set_lookup_fp(query, idents[i].c_str(), texts[i].c_str());
    }
    if (code == 0) {
        *what = "find_matches";
        code = kestro_tonvalematch_query_find_matches(query);
    }
    for (size_t i = 0; i < count && code == 0; ++i) {
        *what = "get_response";
        void* response = nullptr;
        code = kestro_tonvalematch_query_get_response(query, idents[i].c_str(), &response);
        if (code != 0) break;
        *seen += read_response(response, keys);
        kestro_manager_kdo_release(response);
    }
    kestro_tonvalematch_query_release(query);
    return code;
}

void module_fingerprint_life_ours(benchmark::State& state) {
    const fingerprints& fps = texts_for(static_cast<size_t>(state.range(0)));
    kestro_manager_heap_mode_set(KESTRO_MANAGER_HEAP_FAST);
    kestro_manager_lookup_use_echo();
    uint32_t code = kestro_tonvalematch_initialize(kestro_manager_get_handle());
    if (code != 0) return fail(state, "initialize", code);
    void* user = nullptr;
    kestro_manager_user_create("bench user", &user);
    size_t seen = 0;
    const char* what = nullptr;
    for (auto _ : state) {
        code = query_life(user, fps.idents, fps.texts, fps.texts.size(),
                          {KESTRO_VAL_IDENT, KESTRO_VAL_ORDINAL, KESTRO_VAL_QUERYDATA}, &seen, &what);
        if (code != 0) break;
        // The lookup service keeps a journal of every lookup for the tests; empty it outside
        // the measured time so that memory does not grow with the iterations.
        state.PauseTiming();
        kestro_manager_test_reset();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(seen);
    kestro_manager_user_release(user);
    kestro_tonvalematch_shutdown();
    if (code != 0) fail(state, what, code);
}
BENCHMARK(module_fingerprint_life_ours)
    ->Name("module_fingerprint_life/ours")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void module_fingerprint_life_floor(benchmark::State& state) {
    const fingerprints& fps = texts_for(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (const std::string& text : fps.texts) {
            void* copy = std::malloc(text.size() + 1);
            std::memcpy(copy, text.c_str(), text.size() + 1);
            benchmark::DoNotOptimize(copy);
            std::free(copy);
        }
    }
}
BENCHMARK(module_fingerprint_life_floor)
    ->Name("module_fingerprint_life/floor")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// ---- Lookups against a catalog -------------------------------------------------------------

constexpr uint32_t catalog_references = 10000;
constexpr uint32_t reference_frames = 1000;
constexpr uint32_t excerpt_frames = 120;
constexpr uint32_t most_excerpts = 1000;
constexpr double excerpt_noise = 0.10;

[[noreturn]] void die(const char* what, uint32_t code) {
    const char* name = code_name(code);
    std::fprintf(stderr, "bench_module: %s failed: %s (0x%08X)\n", what, name ? name : "unknown code", code);
    std::exit(1);
}

// The memory catalog and the texts of its excerpts, made once for the whole program.
struct lookup_catalog {
    kestro_catalog* catalog = nullptr;
    std::vector<std::string> idents, texts;
    uint32_t missed = 0; // excerpts whose best match is not their reference

    lookup_catalog() {
        uint32_t code = kestro_catalog_open_memory(&catalog, nullptr);
        if (code != 0) die("catalog", code);
        auto refs = kestro_test::make_references(1, catalog_references, reference_frames);
        if ((code = kestro_catalog_begin(catalog, nullptr)) != 0) die("begin", code);
        for (uint32_t i = 0; i < catalog_references; ++i) {
            std::string name = kestro_test::reference_name(i);
            kestro_catalog_reference ref{name.c_str(), "isrc", refs[i].data(), reference_frames, nullptr, 0};
            if ((code = kestro_catalog_add(catalog, &ref, nullptr, nullptr)) != 0) die("add", code);
        }
        if ((code = kestro_catalog_commit(catalog, nullptr)) != 0) die("commit", code);
        auto queries = kestro_test::make_queries(2, refs, most_excerpts, excerpt_frames, excerpt_noise);
        for (uint32_t i = 0; i < most_excerpts; ++i) {
            char* text = nullptr;
            code = kestro_catalog_fingerprint_format_lookup(queries[i].frames.data(), excerpt_frames, &text,
                                                            nullptr);
            if (code != 0) die("format", code);
            texts.push_back(text);
            kestro_catalog_text_free(text);
            idents.push_back("excerpt" + std::to_string(i));
            if (!finds_reference(texts.back(), kestro_test::reference_name(queries[i].reference))) ++missed;
        }
        // The excerpts are what the catalog is made to find: almost every one finds its own.
        if (missed > most_excerpts / 50) die("excerpts finding their reference", missed);
    }

    // True when the text's best match is the reference `name`.
    bool finds_reference(const std::string& text, const std::string& name) const {
        kestro_catalog_fingerprint* fp = nullptr;
        kestro_catalog_results* results = nullptr;
        uint32_t code = kestro_catalog_fingerprint_parse_lookup(text.c_str(), &fp, nullptr);
        if (code == 0) code = kestro_catalog_lookup(catalog, "isrc", fp, nullptr, &results, nullptr);
        if (code != 0) die("lookup", code);
        bool found = results->count > 0 && name == results->matches[0].identifier;
        kestro_catalog_results_free(results);
        kestro_catalog_fingerprint_free(fp);
        return found;
    }
};

const lookup_catalog& catalog_for_lookups() {
    static lookup_catalog made;
    return made;
}

void module_lookup_life_ours(benchmark::State& state) {
    const lookup_catalog& c = catalog_for_lookups();
    auto count = static_cast<size_t>(state.range(0));
    kestro_manager_heap_mode_set(KESTRO_MANAGER_HEAP_FAST);
    uint32_t code = kestro_manager_lookup_use_catalog_handle(c.catalog);
    if (code == 0) code = kestro_manager_lookup_set_workers(1);
    if (code == 0) code = kestro_tonvalematch_initialize(kestro_manager_get_handle());
    if (code != 0) return fail(state, "initialize", code);
    void* user = nullptr;
    kestro_manager_user_create("bench user", &user);
    size_t seen = 0;
    const char* what = nullptr;
    for (auto _ : state) {
        code = query_life(user, c.idents, c.texts, count,
                          {KESTRO_VAL_IDENTIFIER, KESTRO_VAL_SCORE, KESTRO_VAL_OFFSET}, &seen, &what);
        if (code != 0) break;
    }
    benchmark::DoNotOptimize(seen);
    kestro_manager_user_release(user);
    kestro_tonvalematch_shutdown();
    // The catalog stays the application's: the switch gives it back.
    kestro_manager_lookup_use_echo();
    kestro_manager_lookup_set_workers(0);
    if (code != 0) fail(state, what, code);
}
BENCHMARK(module_lookup_life_ours)
    ->Name("module_lookup_life/ours")
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

void module_lookup_life_catalog_only(benchmark::State& state) {
    const lookup_catalog& c = catalog_for_lookups();
    auto count = static_cast<size_t>(state.range(0));
    size_t seen = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i) {
            kestro_catalog_fingerprint* fp = nullptr;
            kestro_catalog_results* results = nullptr;
            uint32_t code = kestro_catalog_fingerprint_parse_lookup(c.texts[i].c_str(), &fp, nullptr);
            if (code == 0) code = kestro_catalog_lookup(c.catalog, "isrc", fp, nullptr, &results, nullptr);
            if (code != 0) die("lookup", code);
            for (uint32_t k = 0; k < results->count; ++k) {
                const kestro_catalog_match& m = results->matches[k];
                seen += std::strlen(m.identifier) + static_cast<size_t>(m.score * 1000) +
                        static_cast<size_t>(m.offset);
            }
            kestro_catalog_results_free(results);
            kestro_catalog_fingerprint_free(fp);
        }
    }
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(module_lookup_life_catalog_only)
    ->Name("module_lookup_life/catalog_only")
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

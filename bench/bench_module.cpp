// The whole life of lookup fingerprints through the module's exports, against the floor of
// what any implementation must do with the same texts.
// Names: <comparison>/<impl>/<N>; bench/run pairs "ours" with each peer.
//
// module_fingerprint_life/ours/N: one query is created, given an id data source and N lookup
// fingerprints of 2 KB, run against the manager's lookup service (which answers each with
// one match echoing the fingerprint), every response is fetched and read (context, range,
// match count, the match's values) and released, and the query is released.
// module_fingerprint_life/floor/N: one malloc, copy and free of each of the same N texts.
// The manager's allocator runs in its fast mode (the default outside the tests).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

void fail(benchmark::State& state, const char* what, uint32_t code) {
    char message[160];
    const char* name =
        kestro_tvam_code_name(code) ? kestro_tvam_code_name(code) : kestro_manager_code_name(code);
    std::snprintf(message, sizeof message, "%s: %s (0x%08X)", what, name ? name : "unknown code", code);
    state.SkipWithError(message);
}

// Reads what an application reads from a response: context, the three range values, the
// match count and every match's values. Returns the bytes of text seen.
size_t read_response(void* response) {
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
        for (const char* key : {KESTRO_VAL_IDENT, KESTRO_VAL_ORDINAL, KESTRO_VAL_QUERYDATA})
            if (kestro_manager_kdo_value_get(match, key, 1, &text) == 0 && text) seen += std::strlen(text);
    }
    return seen;
}

void module_fingerprint_life_ours(benchmark::State& state) {
    const fingerprints& fps = texts_for(static_cast<size_t>(state.range(0)));
    kestro_manager_heap_mode_set(KESTRO_MANAGER_HEAP_FAST);
    uint32_t code = kestro_tonvalematch_initialize(kestro_manager_get_handle());
    if (code != 0) return fail(state, "initialize", code);
    void* user = nullptr;
    kestro_manager_user_create("bench user", &user);
    size_t seen = 0;
    for (auto _ : state) {
        kestro_tonvalematch_query_handle query = nullptr;
        code = kestro_tonvalematch_query_create(user, nullptr, nullptr, &query);
        if (code != 0) return fail(state, "query_create", code);
        kestro_tonvalematch_query_set_id_datasource(query, "isrc");
        for (size_t i = 0; i < fps.texts.size(); ++i) {
            code =
                kestro_tonvalematch_query_set_lookup_fp(query, fps.idents[i].c_str(), fps.texts[i].c_str());
            if (code != 0) return fail(state, "set_lookup_fp", code);
        }
        code = kestro_tonvalematch_query_find_matches(query);
        if (code != 0) return fail(state, "find_matches", code);
        for (size_t i = 0; i < fps.texts.size(); ++i) {
            void* response = nullptr;
            code = kestro_tonvalematch_query_get_response(query, fps.idents[i].c_str(), &response);
            if (code != 0) return fail(state, "get_response", code);
            seen += read_response(response);
            kestro_manager_kdo_release(response);
        }
        kestro_tonvalematch_query_release(query);
        // The lookup service keeps a journal of every lookup for the tests; empty it outside
        // the measured time so that memory does not grow with the iterations.
        state.PauseTiming();
        kestro_manager_test_reset();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(seen);
    kestro_manager_user_release(user);
    kestro_tonvalematch_shutdown();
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

} // namespace

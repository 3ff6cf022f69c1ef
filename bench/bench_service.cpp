// bench_service.cpp - throughput of the catalog-backed lookup service through the module.
//
// Comparisons:
//   service_lookup20/<impl>/<W>  one kestro_tonvalematch_query_find_matches of a query with 20
//                                lookup fingerprints (one lookup of 20 requests), each an
//                                excerpt of 120 frames with every bit flipped with
//                                probability 0.10, against a memory catalog of 10,000
//                                generated references of 1,000 frames; W = 2 and W = 0 (the
//                                machine's cores).
//     ours        the service's pool with W workers
//     one_worker  the same run with a pool of one worker: ratio ours/one_worker is the time
//                 with W workers over the time with one (1 / speed-up)
//   counter: requests_per_second
// Before timing, the set-up checks that every fingerprint's first match is its reference.
#include <benchmark/benchmark.h>

#include "fingerprint_generator.h"
#include "kestro_catalog.h"
#include "kestro_manager.h"
#include "kestro_tonvalematch.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t reference_count = 10000;
constexpr uint32_t reference_frames = 1000;
constexpr uint32_t requests = 20;
constexpr uint32_t excerpt_frames = 120;
constexpr double noise = 0.10;

[[noreturn]] void die(const char* what, uint32_t code) {
    std::fprintf(stderr, "bench_service: %s failed (0x%08X)\n", what, code);
    std::exit(1);
}

// The module, a user, the catalog selected as the lookup service and a query with its 20
// fingerprints; made once for the whole program.
struct setup {
    void* user = nullptr;
    kestro_catalog* catalog = nullptr;
    kestro_tonvalematch_query_handle query = nullptr;

    setup() {
        uint32_t code = kestro_tonvalematch_initialize(kestro_manager_get_handle());
        if (code != 0) die("initialize", code);
        if ((code = kestro_manager_user_create("bench", &user)) != 0) die("user", code);
        if ((code = kestro_catalog_open_memory(&catalog, nullptr)) != 0) die("catalog", code);
        auto refs = kestro_test::make_references(1, reference_count, reference_frames);
        if ((code = kestro_catalog_begin(catalog, nullptr)) != 0) die("begin", code);
        for (uint32_t i = 0; i < reference_count; ++i) {
            std::string name = kestro_test::reference_name(i);
            kestro_catalog_reference ref{name.c_str(), "isrc", refs[i].data(), reference_frames, nullptr, 0};
            if ((code = kestro_catalog_add(catalog, &ref, nullptr, nullptr)) != 0) die("add", code);
        }
        if ((code = kestro_catalog_commit(catalog, nullptr)) != 0) die("commit", code);
        if ((code = kestro_manager_lookup_use_catalog_handle(catalog)) != 0) die("use catalog", code);
        if ((code = kestro_tonvalematch_query_create(user, nullptr, nullptr, &query)) != 0)
            die("query", code);
        if ((code = kestro_tonvalematch_query_set_id_datasource(query, "isrc")) != 0) die("id source", code);
        auto queries = kestro_test::make_queries(2, refs, requests, excerpt_frames, noise);
        for (uint32_t i = 0; i < requests; ++i) {
            char* text = nullptr;
            code = kestro_catalog_fingerprint_format_lookup(queries[i].frames.data(), excerpt_frames, &text,
                                                            nullptr);
            if (code != 0) die("format", code);
            std::string ident = "fp" + std::to_string(i);
            code = kestro_tonvalematch_query_set_lookup_fp(query, ident.c_str(), text);
            kestro_catalog_text_free(text);
            if (code != 0) die("lookup fingerprint", code);
        }
        if ((code = kestro_tonvalematch_query_find_matches(query)) != 0) die("find matches", code);
        for (uint32_t i = 0; i < requests; ++i) {
            std::string ident = "fp" + std::to_string(i);
            void* response = nullptr;
            void* match = nullptr;
            const char* identifier = nullptr;
            if (kestro_tonvalematch_query_get_response(query, ident.c_str(), &response) != 0 ||
                kestro_manager_kdo_child_get(response, "kestro_ctx_matchinfo!", 1, &match) != 0 ||
                kestro_manager_kdo_value_get(match, "kestro_val_identifier", 1, &identifier) != 0 ||
                kestro_test::reference_name(queries[i].reference) != identifier)
                die("first match is the reference", i);
            kestro_manager_kdo_release(response);
        }
    }
};

setup& shared() {
    static setup s;
    return s;
}

void run_lookups(benchmark::State& state, uint32_t workers) {
    setup& s = shared();
    uint32_t code = kestro_manager_lookup_set_workers(workers);
    if (code != 0) die("workers", code);
    for (auto _ : state) {
        code = kestro_tonvalematch_query_find_matches(s.query);
        if (code != 0) die("find matches", code);
    }
    state.counters["requests_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * requests, benchmark::Counter::kIsRate);
}

void service_lookup20_ours(benchmark::State& state) {
    run_lookups(state, static_cast<uint32_t>(state.range(0)));
}

void service_lookup20_one_worker(benchmark::State& state) {
    run_lookups(state, 1);
}

} // namespace

BENCHMARK(service_lookup20_ours)
    ->Name("service_lookup20/ours")
    ->Arg(2)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(service_lookup20_one_worker)
    ->Name("service_lookup20/one_worker")
    ->Arg(2)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

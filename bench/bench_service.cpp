// bench_service.cpp - throughput of the catalog-backed lookup service.
//
// Comparisons, on a memory catalog of 10,000 generated references of 1,000 frames and 20
// lookup fingerprints, each an excerpt of 120 frames with every bit flipped with probability
// 0.10; W = 2 and W = 0 (the machine's cores):
//   service_execute20/<impl>/<W>  lookup_execute of one lookup of the 20 requests, made
//                                 through the lookup interface (making and releasing the
//                                 lookup are not timed)
//   service_query20/<impl>/<W>    kestro_tonvalematch_query_find_matches of a query with the
//                                 20 fingerprints: the module's run around the same execute
//   service_spaced20/<impl>/<W>   the same query run after a pause of 2 ms (not timed), as an
//                                 application that fingerprints between queries runs them:
//                                 the pool's threads have gone to sleep when each one starts
//     ours        the service's pool with W workers
//     one_worker  the same with a pool of one worker: ratio ours/one_worker is the time with
//                 W workers over the time with one (1 / speed-up)
//     direct      the catalog work alone: the 20 texts parsed and looked up one after another
//                 on the calling thread, no module and no service (the floor of one worker)
//     direct_threads  the same work shared by the calling thread and W - 1 plain threads that
//                 live for the whole run, claim texts from one atomic counter and wait for the
//                 next iteration by watching a counter (yielding, so that on a busy machine a
//                 waiting thread does not hold a processor the others need): what the catalog
//                 and the machine allow W threads, with no service around them
//   counter: requests_per_second
// Before timing, the set-up checks that every fingerprint's first match is its reference.
#include <benchmark/benchmark.h>

#include "fingerprint_generator.h"
#include "kestro_catalog.h"
#include "kestro_manager.h"
#include "kestro_tonvalematch.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t reference_count = 10000;
constexpr uint32_t reference_frames = 1000;
constexpr uint32_t requests = 20;
constexpr uint32_t excerpt_frames = 120;
constexpr double noise = 0.10;

[[noreturn]] void die(const char* what, uint32_t code) {
    const char* name = kestro_tvam_code_name(code);
    if (!name) name = kestro_manager_code_name(code);
    if (!name) name = kestro_catalog_code_name(code);
    std::fprintf(stderr, "bench_service: %s failed: %s (0x%08X)\n", what, name ? name : "unknown code", code);
    std::exit(1);
}

// The module, a user, the catalog selected as the lookup service and a query with its 20
// fingerprints; made once for the whole program.
struct setup {
    void* user = nullptr;
    kestro_catalog* catalog = nullptr;
    kestro_tonvalematch_query_handle query = nullptr;
    std::vector<std::string> texts;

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
            texts.push_back(text);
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

// Runs the query again and again, after a pause of `gap` (not timed) when there is one.
void run_lookups(benchmark::State& state, uint32_t workers,
                 std::chrono::microseconds gap = std::chrono::microseconds(0)) {
    setup& s = shared();
    uint32_t code = kestro_manager_lookup_set_workers(workers);
    if (code != 0) die("workers", code);
    for (auto _ : state) {
        if (gap.count() != 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(gap);
            state.ResumeTiming();
        }
        code = kestro_tonvalematch_query_find_matches(s.query);
        if (code != 0) die("find matches", code);
    }
    state.counters["requests_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * requests, benchmark::Counter::kIsRate);
}

void ignore_report(void*, const kestro_lookup_status_report*, uint8_t*) {}

// One lookup of the 20 requests through the lookup interface; only its execute is timed.
void run_executes(benchmark::State& state, uint32_t workers) {
    setup& s = shared();
    uint32_t code = kestro_manager_lookup_set_workers(workers);
    if (code != 0) die("workers", code);
    const auto* handle = static_cast<const kestro_manager_handle_record*>(kestro_manager_get_handle());
    kestro_lookup_interface* lookups = nullptr;
    if ((code = handle->interface_get(KESTRO_INTERFACE_LOOKUP, 0, 0, reinterpret_cast<void**>(&lookups))) !=
        0)
        die("lookup interface", code);
    for (auto _ : state) {
        state.PauseTiming();
        void* lookup = nullptr;
        code = lookups->lookup_create(lookups, ignore_report, nullptr, &lookup);
        for (uint32_t i = 0; i < requests && code == 0; ++i) {
            std::string ident = "fp" + std::to_string(i);
            code = lookups->lookup_add_request(lookup, KESTRO_LOOKUP_TYPE_MATCH_ID, ident.c_str(), "tvam", 0);
            if (code == 0)
                code = lookups->lookup_add_data(lookup, ident.c_str(), KESTRO_LOOKUP_DATA_QVL_QUERYDATA,
                                                s.texts[i].c_str(), 1);
            if (code == 0)
                code =
                    lookups->lookup_add_data(lookup, ident.c_str(), KESTRO_LOOKUP_DATA_ID_SOURCE, "isrc", 1);
        }
        if (code != 0) die("lookup", code);
        state.ResumeTiming();
        code = lookups->lookup_execute(lookup, s.user, 0);
        state.PauseTiming();
        if (code != 0) die("execute", code);
        lookups->lookup_release(lookup);
        state.ResumeTiming();
    }
    lookups->release(lookups);
    state.counters["requests_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * requests, benchmark::Counter::kIsRate);
}

void service_execute20_ours(benchmark::State& state) {
    run_executes(state, static_cast<uint32_t>(state.range(0)));
}

void service_execute20_one_worker(benchmark::State& state) {
    run_executes(state, 1);
}

void service_lookup20_ours(benchmark::State& state) {
    run_lookups(state, static_cast<uint32_t>(state.range(0)));
}

void service_lookup20_one_worker(benchmark::State& state) {
    run_lookups(state, 1);
}

// Longer than the pool threads watch for the next batch.
constexpr auto spacing = std::chrono::milliseconds(2);

void service_spaced20_ours(benchmark::State& state) {
    run_lookups(state, static_cast<uint32_t>(state.range(0)), spacing);
}

void service_spaced20_one_worker(benchmark::State& state) {
    run_lookups(state, 1, spacing);
}

// Parses and looks up text number i.
void direct_lookup(const setup& s, size_t i) {
    kestro_catalog_fingerprint* fp = nullptr;
    kestro_catalog_results* results = nullptr;
    uint32_t code = kestro_catalog_fingerprint_parse_lookup(s.texts[i].c_str(), &fp, nullptr);
    if (code == 0) code = kestro_catalog_lookup(s.catalog, "isrc", fp, nullptr, &results, nullptr);
    if (code != 0 || results->count == 0) die("direct lookup", code);
    kestro_catalog_results_free(results);
    kestro_catalog_fingerprint_free(fp);
}

void service_lookup20_direct(benchmark::State& state) {
    setup& s = shared();
    for (auto _ : state)
        for (size_t i = 0; i < s.texts.size(); ++i)
            direct_lookup(s, i);
    state.counters["requests_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * requests, benchmark::Counter::kIsRate);
}

void service_lookup20_direct_threads(benchmark::State& state) {
    setup& s = shared();
    auto count = static_cast<uint32_t>(state.range(0));
    if (count == 0) count = kestro_manager_lookup_get_workers();
    std::atomic<uint64_t> round{0};
    std::atomic<uint32_t> finished{0};
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (uint32_t t = 1; t < count; ++t)
        threads.emplace_back([&] {
            uint64_t seen = 0;
            for (;;) {
                while (round.load(std::memory_order_acquire) == seen && !stop.load(std::memory_order_relaxed))
                    std::this_thread::yield();
                if (stop.load()) return;
                seen = round.load();
                for (size_t i; (i = next.fetch_add(1)) < s.texts.size();)
                    direct_lookup(s, i);
                finished.fetch_add(1, std::memory_order_release);
            }
        });
    for (auto _ : state) {
        next.store(0);
        finished.store(0);
        round.fetch_add(1, std::memory_order_release);
        for (size_t i; (i = next.fetch_add(1)) < s.texts.size();)
            direct_lookup(s, i);
        while (finished.load(std::memory_order_acquire) != count - 1)
            std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    state.counters["requests_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * requests, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(service_lookup20_ours)
    ->Name("service_query20/ours")
    ->Arg(2)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(service_lookup20_one_worker)
    ->Name("service_query20/one_worker")
    ->Arg(2)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(service_spaced20_ours)
    ->Name("service_spaced20/ours")
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(service_spaced20_one_worker)
    ->Name("service_spaced20/one_worker")
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(service_lookup20_direct)
    ->Name("service_query20/direct")
    ->Arg(2)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(service_execute20_ours)
    ->Name("service_execute20/ours")
    ->Arg(2)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(service_execute20_one_worker)
    ->Name("service_execute20/one_worker")
    ->Arg(2)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(service_lookup20_direct)
    ->Name("service_execute20/direct")
    ->Arg(2)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(service_lookup20_direct_threads)
    ->Name("service_query20/direct_threads")
    ->Arg(2)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(service_lookup20_direct_threads)
    ->Name("service_execute20/direct_threads")
    ->Arg(2)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// bench_segments.cpp - segments of a one-hour recording, and what the windows' lookups alone
// cost of it.
//
// Comparison:
//   segments_one_hour/<impl>/<N>  a recording of one hour (29,070 frames) made of references
//                                 of 1,000 frames (124 s) with 240 frames (30 s) of audio of
//                                 no reference after each, every bit flipped with
//                                 probability 0.10, against N = 1,000 and 10,000 generated
//                                 references; default window and hop
//     ours            kestro_catalog_lookup_segments: the lookups, the chains and the
//                     boundaries, the result set
//     window_lookups  only the same windows looked up with kestro_catalog_lookup: the floor
//                     the segment step stands on
//   counter realtime_factor: seconds of audio per second of processing on one thread.
// Before timing, the set-up checks that ours finds every reference of the recording where it
// was put (within a second) and stops with an error otherwise.
#include <benchmark/benchmark.h>

#include "fingerprint_generator.h"
#include "kestro_catalog.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using kestro_test::make_references;

constexpr uint32_t reference_frames = 1000;
constexpr uint32_t gap_frames = 240;
constexpr double noise = 0.10;
constexpr double hour_seconds = 3600;
const uint32_t hour_frames = static_cast<uint32_t>(hour_seconds / KESTRO_CATALOG_FRAME_SECONDS);

struct Placed {
    uint32_t reference, start;
};

struct DataSet {
    kestro_catalog* catalog = nullptr;
    std::vector<uint32_t> recording;
    std::vector<Placed> placed;
    std::string error; // set when the segments miss what was placed
};

std::string check(const DataSet& d) {
    kestro_catalog_fingerprint fp{static_cast<uint32_t>(d.recording.size()), d.recording.data()};
    kestro_catalog_segments* s = nullptr;
    if (kestro_catalog_lookup_segments(d.catalog, "isrc", &fp, nullptr, &s, nullptr) != KESTRO_CATALOG_OK)
        return "the segment lookup failed";
    std::unique_ptr<kestro_catalog_segments, void (*)(kestro_catalog_segments*)> owned(
        s, kestro_catalog_segments_free);
    size_t next = 0;
    for (uint32_t i = 0; i < s->count; ++i) {
        const kestro_catalog_segment& seg = s->segments[i];
        if (seg.outcome != KESTRO_CATALOG_MATCHED) continue;
        if (next == d.placed.size()) return "a segment where no reference was placed";
        const Placed& p = d.placed[next++];
        if (std::to_string(p.reference) != seg.identifier || std::abs(int64_t{seg.start} - p.start) > 8)
            return "the segment of reference " + std::to_string(p.reference) + " is not where it was placed";
    }
    return next == d.placed.size() ? "" : "a placed reference was not found";
}

DataSet& data(uint32_t n) {
    static std::map<uint32_t, std::unique_ptr<DataSet>> sets;
    auto& d = sets[n];
    if (d) return *d;
    d = std::make_unique<DataSet>();
    std::vector<std::vector<uint32_t>> refs = make_references(20261224, n, reference_frames);
    kestro_test::Random r(77);
    while (d->recording.size() + reference_frames + gap_frames <= hour_frames) {
        const uint32_t k = r.below(n);
        d->placed.push_back({k, static_cast<uint32_t>(d->recording.size())});
        d->recording.insert(d->recording.end(), refs[k].begin(), refs[k].end());
        const std::vector<uint32_t> other = kestro_test::random_walk(r, gap_frames);
        d->recording.insert(d->recording.end(), other.begin(), other.end());
    }
    const std::vector<uint32_t> rest = kestro_test::random_walk(r, hour_frames - d->recording.size());
    d->recording.insert(d->recording.end(), rest.begin(), rest.end());
    kestro_test::add_noise(r, d->recording, noise);

    kestro_catalog_open_memory(&d->catalog, nullptr);
    kestro_catalog_begin(d->catalog, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        const std::string name = std::to_string(i);
        kestro_catalog_reference ref{name.c_str(), "isrc", refs[i].data(), reference_frames, nullptr, 0};
        kestro_catalog_add(d->catalog, &ref, nullptr, nullptr);
    }
    kestro_catalog_commit(d->catalog, nullptr);
    d->error = check(*d);
    return *d;
}

void report(benchmark::State& state) {
    state.counters["realtime_factor"] = benchmark::Counter(
        hour_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void segments_ours(benchmark::State& state) {
    DataSet& d = data(static_cast<uint32_t>(state.range(0)));
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    const kestro_catalog_fingerprint fp{static_cast<uint32_t>(d.recording.size()), d.recording.data()};
    for (auto _ : state) {
        kestro_catalog_segments* s = nullptr;
        kestro_catalog_lookup_segments(d.catalog, "isrc", &fp, nullptr, &s, nullptr);
        benchmark::DoNotOptimize(s->count);
        kestro_catalog_segments_free(s);
    }
    report(state);
}

void segments_window_lookups(benchmark::State& state) {
    DataSet& d = data(static_cast<uint32_t>(state.range(0)));
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    const uint32_t window = KESTRO_CATALOG_SEGMENT_DEFAULT_WINDOW, hop = KESTRO_CATALOG_SEGMENT_DEFAULT_HOP;
    const uint32_t n = static_cast<uint32_t>(d.recording.size());
    for (auto _ : state) {
        // The windows of the segment lookup: every hop, the last one ending at the end.
        for (uint32_t start = 0;; start += hop) {
            const uint32_t at = start + window < n ? start : n - window;
            kestro_catalog_fingerprint fp{window, d.recording.data() + at};
            kestro_catalog_results* r = nullptr;
            kestro_catalog_lookup(d.catalog, "isrc", &fp, nullptr, &r, nullptr);
            benchmark::DoNotOptimize(r->count);
            kestro_catalog_results_free(r);
            if (at != start) break;
        }
    }
    report(state);
}

BENCHMARK(segments_ours)
    ->Name("segments_one_hour/ours")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(segments_window_lookups)
    ->Name("segments_one_hour/window_lookups")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

} // namespace

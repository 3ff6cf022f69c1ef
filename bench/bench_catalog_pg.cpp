// bench_catalog_pg.cpp - a catalog on a PostgreSQL server against the same catalog in an
// SQLite file (and in memory): its open, its lookups and its imports.
//
// Comparisons (N generated references of 1,000 frames, two metadata entries each):
//   catalog_open_pg/<impl>/<N>      kestro_catalog_open read-only and close, N = 10,000: the
//                                   references read and the index built
//     ours     the catalog in a PostgreSQL database (the server of KESTRO_PG_SINGLE)
//     sharded  the catalog on two shards (the servers of KESTRO_PG_SHARD_0 and _1)
//     sqlite   the catalog in an SQLite file
//   catalog_lookup_pg/<impl>/<N>    one lookup of a 120-frame excerpt at 10% bit errors, the
//                                   excerpts cycling through 64, N = 10,000
//     ours    the catalog opened from the database; sqlite from the file; memory: built in memory
//   catalog_import_pg/<impl>/<N>/<W>  N = 2,000 references into a new catalog in transactions
//                                   of 500 (tonvale's import batch), by W = 1 or 4 importers at
//                                   once (threads, each with its catalog open on its own
//                                   connection, each a quarter of the references)
//     ours    into the database; sharded onto the two shards (batches in two-phase commits);
//             sqlite into a file
//     counter: references_per_second
// The servers bench/run starts are the test servers: fsync and synchronous commit are off,
// so imports measure the catalog and the server's work, not the disk.
#include <benchmark/benchmark.h>

#include "fingerprint_generator.h"
#include "kestro_catalog.h"
#include "pg_server.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kestro_test::make_queries;
using kestro_test::make_references;
using kestro_test::Query;

constexpr uint32_t reference_frames = 1000;
constexpr uint32_t excerpt_frames = 120;
constexpr uint32_t import_batch = 500;
const kestro_catalog_metadata metadata[] = {{"title", "A title of some length"}, {"artist", "An artist"}};

// Adds references [first, last) of refs in transactions of import_batch.
void import(kestro_catalog* c, const std::vector<std::vector<uint32_t>>& refs, size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
        if ((i - first) % import_batch == 0) kestro_catalog_begin(c, nullptr);
        const std::string name = "ref-" + std::to_string(i);
        kestro_catalog_reference r{name.c_str(), "isrc", refs[i].data(), reference_frames, metadata, 2};
        kestro_catalog_add(c, &r, nullptr, nullptr);
        if ((i - first) % import_batch == import_batch - 1 || i == last - 1)
            kestro_catalog_commit(c, nullptr);
    }
}

kestro_catalog* open(const std::string& name, uint32_t flags) {
    kestro_catalog* c = nullptr;
    kestro_catalog_error error{};
    if (kestro_catalog_open(name.c_str(), flags, &c, &error) != 0)
        std::fprintf(stderr, "bench_catalog_pg: %s\n", error.message);
    return c;
}

std::string scratch_file(const char* what) {
    return (std::filesystem::temp_directory_path() /
            ("kestro-bench-pg-" + std::to_string(getpid()) + "-" + what + ".db"))
        .string();
}

// A database on each shard server and the description of them (in the scratch directory);
// returns the description's path.
std::string sharded_catalog(std::vector<std::unique_ptr<kestro_test::PgDatabase>>& shards,
                            const std::string& tag) {
    for (const std::string& server : kestro_test::pg_shards())
        shards.push_back(std::make_unique<kestro_test::PgDatabase>(server));
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string path = kestro_test::write_description(dir, shards);
    const std::string mine = scratch_file(("shards-" + tag).c_str());
    std::filesystem::rename(path, mine);
    return mine;
}

// ---- Data sets: one catalog of N references per backend ---------------------------------

struct DataSet {
    std::vector<std::vector<uint32_t>> refs;
    std::vector<Query> queries;
    std::unique_ptr<kestro_test::PgDatabase> db;
    std::vector<std::unique_ptr<kestro_test::PgDatabase>> shards;
    std::string file, description;
    std::map<std::string, kestro_catalog*> open; // by impl, for the lookups
    std::string error;
    ~DataSet() {
        for (auto& [impl, c] : open)
            kestro_catalog_close(c);
        if (!file.empty())
            for (const char* suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(file + suffix);
        if (!description.empty()) std::filesystem::remove(description);
    }
    // The catalog name of the impl ("ours": the database, "sharded": the description file,
    // "sqlite": the catalog file).
    std::string name(const std::string& impl) const {
        return impl == "ours" ? db->address() : impl == "sharded" ? description : file;
    }
};

DataSet& data(uint32_t n) {
    static std::map<uint32_t, std::unique_ptr<DataSet>> sets;
    auto& d = sets[n];
    if (d) return *d;
    d = std::make_unique<DataSet>();
    if (kestro_test::pg_server().empty()) {
        d->error = "no PostgreSQL server: KESTRO_PG_SINGLE is not set (bench/run starts one)";
        return *d;
    }
    d->refs = make_references(20270102, n, reference_frames);
    d->queries = make_queries(4242, d->refs, 64, excerpt_frames, 0.10);
    d->db = std::make_unique<kestro_test::PgDatabase>(kestro_test::pg_server());
    d->file = scratch_file(std::to_string(n).c_str());
    if (!d->db->error().empty()) {
        d->error = d->db->error();
        return *d;
    }
    if (kestro_test::pg_shards().empty()) {
        d->error = "no PostgreSQL shards: KESTRO_PG_SHARD_0 and _1 are not set (bench/run starts them)";
        return *d;
    }
    d->description = sharded_catalog(d->shards, std::to_string(n));
    for (const char* impl : {"ours", "sharded", "sqlite"}) {
        kestro_catalog* c = open(d->name(impl), KESTRO_CATALOG_OPEN_CREATE);
        if (!c) {
            d->error = std::string("cannot create the ") + impl + " catalog";
            return *d;
        }
        import(c, d->refs, 0, n);
        kestro_catalog_close(c);
    }
    return *d;
}

// ---- Open ---------------------------------------------------------------------------------

void open_catalog(benchmark::State& state, const char* impl) {
    DataSet& d = data(static_cast<uint32_t>(state.range(0)));
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    const std::string name = d.name(impl);
    for (auto _ : state) {
        kestro_catalog* c = open(name, KESTRO_CATALOG_OPEN_READONLY);
        if (!c) return state.SkipWithError("open failed");
        kestro_catalog_close(c);
    }
}

// ---- Lookup -------------------------------------------------------------------------------

void lookup(benchmark::State& state, const char* impl) {
    DataSet& d = data(static_cast<uint32_t>(state.range(0)));
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    kestro_catalog*& c = d.open[impl];
    if (!c && std::string(impl) == "memory") {
        kestro_catalog_open_memory(&c, nullptr);
        import(c, d.refs, 0, d.refs.size());
    }
    if (!c) c = open(d.name(impl), KESTRO_CATALOG_OPEN_READONLY);
    size_t k = 0;
    for (auto _ : state) {
        const Query& q = d.queries[k++ % d.queries.size()];
        kestro_catalog_fingerprint fp{excerpt_frames, q.frames.data()};
        kestro_catalog_results* r = nullptr;
        kestro_catalog_lookup(c, "isrc", &fp, nullptr, &r, nullptr);
        benchmark::DoNotOptimize(r->count);
        kestro_catalog_results_free(r);
    }
}

// ---- Import -------------------------------------------------------------------------------

void import_catalog(benchmark::State& state, const char* impl) {
    if (kestro_test::pg_server().empty())
        return state.SkipWithError("no PostgreSQL server: KESTRO_PG_SINGLE");
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    const uint32_t importers = static_cast<uint32_t>(state.range(1));
    const auto refs = make_references(5, n, reference_frames);
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<kestro_test::PgDatabase> db;
        std::vector<std::unique_ptr<kestro_test::PgDatabase>> shards;
        std::string name = scratch_file("import");
        if (std::string(impl) == "ours") {
            db = std::make_unique<kestro_test::PgDatabase>(kestro_test::pg_server());
            name = db->address();
        } else if (std::string(impl) == "sharded") {
            name = sharded_catalog(shards, "import");
        }
        kestro_catalog_close(open(name, KESTRO_CATALOG_OPEN_CREATE));
        std::vector<kestro_catalog*> catalogs;
        for (uint32_t w = 0; w < importers; ++w)
            catalogs.push_back(open(name, 0));
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (uint32_t w = 0; w < importers; ++w)
            threads.emplace_back(
                [&, w] { import(catalogs[w], refs, n * w / importers, n * (w + 1) / importers); });
        for (std::thread& t : threads)
            t.join();
        state.PauseTiming();
        for (kestro_catalog* c : catalogs)
            kestro_catalog_close(c);
        if (!db)
            for (const char* suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(name + suffix);
        db.reset();
        shards.clear();
        state.ResumeTiming();
    }
    state.counters["references_per_second"] =
        benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(open_catalog, ours, "ours")
    ->Name("catalog_open_pg/ours")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(open_catalog, sharded, "sharded")
    ->Name("catalog_open_pg/sharded")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(open_catalog, sqlite, "sqlite")
    ->Name("catalog_open_pg/sqlite")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(lookup, ours, "ours")->Name("catalog_lookup_pg/ours")->Arg(10000)->UseRealTime();
BENCHMARK_CAPTURE(lookup, sqlite, "sqlite")->Name("catalog_lookup_pg/sqlite")->Arg(10000)->UseRealTime();
BENCHMARK_CAPTURE(lookup, memory, "memory")->Name("catalog_lookup_pg/memory")->Arg(10000)->UseRealTime();
BENCHMARK_CAPTURE(import_catalog, ours, "ours")
    ->Name("catalog_import_pg/ours")
    ->Args({2000, 1})
    ->Args({2000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(import_catalog, sharded, "sharded")
    ->Name("catalog_import_pg/sharded")
    ->Args({2000, 1})
    ->Args({2000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(import_catalog, sqlite, "sqlite")
    ->Name("catalog_import_pg/sqlite")
    ->Args({2000, 1})
    ->Args({2000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

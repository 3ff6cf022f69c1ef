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
//                                   excerpts cycling through 64, N = 10,000 and 100,000; the
//                                   catalogs on servers compacted after their import
//     ours    the catalog in the database: the postings read from the server
//     sharded the catalog on the two shards, each sent the keys at once
//     sqlite  the catalog file, its index in memory; memory: built in memory (10,000 only)
//     counters: p50_us, p99_us (each lookup timed)
//   catalog_lookup_pg_clients/<impl>/<N>  8 client processes, 1,000 lookups each, at the
//                                   index's level (keys, votes, verification; no decision):
//     ours    each client on its own connection to the database; sharded to both shards
//     memory  each client on the in-memory index of the same references (built before the
//             clients are forked, shared by them)
//     counter: lookups_per_second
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

#include "catalog_index.h"
#include "catalog_pg_postings.h"
#include "fingerprint_generator.h"
#include "kestro_catalog.h"
#include "pg_server.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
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
    std::string mine = scratch_file(("shards-" + tag).c_str());
    mine.replace(mine.size() - 3, 3, ".shards"); // a description must say so by its name
    std::filesystem::rename(path, mine);
    return mine;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

namespace pg = kestro::catalog::pg;
using Databases = std::vector<std::unique_ptr<pg::Tables>>;

Databases connect(const std::vector<std::string>& addresses) {
    Databases out;
    for (const std::string& a : addresses) {
        out.push_back(std::make_unique<pg::Tables>(a));
        pg::prepare_lookups(*out.back());
    }
    return out;
}

// Postings bytes per reference on the databases.
double postings_per_reference(const Databases& dbs, uint32_t n) {
    uint64_t bytes = 0;
    for (const auto& t : dbs) {
        const auto [compacted, runs] = pg::postings_size(*t);
        bytes += compacted + runs;
    }
    return static_cast<double>(bytes) / n;
}

// Compacts the catalog after its import and says on stderr what the postings took before
// and after, and how long the import and the compaction took.
void compact_and_report(kestro_catalog* c, const std::vector<std::string>& addresses, const char* impl,
                        uint32_t n, double import_s) {
    const Databases dbs = connect(addresses);
    const double before = postings_per_reference(dbs, n);
    const auto start = std::chrono::steady_clock::now();
    kestro_catalog_error error{};
    if (kestro_catalog_compact(c, &error) != 0) std::fprintf(stderr, "bench_catalog_pg: %s\n", error.message);
    const double compact_s = seconds_since(start);
    std::fprintf(
        stderr,
        "bench_catalog_pg: %s, %u references: import %.1f s (%.0f/s), postings %.0f bytes a reference;"
        " compaction %.1f s, then %.0f bytes a reference\n",
        impl, n, import_s, n / import_s, before, compact_s, postings_per_reference(dbs, n));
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
    // The addresses of the impl's databases.
    std::vector<std::string> addresses(const std::string& impl) const {
        std::vector<std::string> out;
        if (impl == "ours") out.push_back(db->address());
        if (impl == "sharded")
            for (const auto& s : shards)
                out.push_back(s->address());
        return out;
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
        const auto start = std::chrono::steady_clock::now();
        import(c, d->refs, 0, n);
        const double import_s = seconds_since(start);
        if (std::string(impl) != "sqlite") compact_and_report(c, d->addresses(impl), impl, n, import_s);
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
    if (!c) return state.SkipWithError("open failed");
    size_t k = 0;
    std::vector<double> took;
    for (auto _ : state) {
        const Query& q = d.queries[k++ % d.queries.size()];
        kestro_catalog_fingerprint fp{excerpt_frames, q.frames.data()};
        kestro_catalog_results* r = nullptr;
        const auto start = std::chrono::steady_clock::now();
        if (kestro_catalog_lookup(c, "isrc", &fp, nullptr, &r, nullptr) != 0)
            return state.SkipWithError("lookup failed");
        took.push_back(seconds_since(start));
        benchmark::DoNotOptimize(r->count);
        kestro_catalog_results_free(r);
    }
    std::sort(took.begin(), took.end());
    if (took.empty()) return;
    state.counters["p50_us"] = 1e6 * took[took.size() / 2];
    state.counters["p99_us"] = 1e6 * took[took.size() * 99 / 100];
}

// ---- Clients ------------------------------------------------------------------------------

constexpr uint32_t clients = 8, lookups_per_client = 1000;

// The in-memory index of the data set's references, built once.
const kestro::catalog::SourceIndex& memory_index(DataSet& d) {
    static std::map<size_t, std::unique_ptr<kestro::catalog::SourceIndex>> built;
    auto& index = built[d.refs.size()];
    if (index) return *index;
    std::vector<kestro::catalog::EntryPtr> entries;
    for (size_t i = 0; i < d.refs.size(); ++i) {
        auto e = std::make_shared<kestro::catalog::Entry>();
        e->id_source = "isrc";
        e->identifier = "ref-" + std::to_string(i);
        e->frames = d.refs[i];
        entries.push_back(std::move(e));
    }
    index = std::make_unique<kestro::catalog::SourceIndex>();
    index->build(std::move(entries));
    return *index;
}

// One client's lookups; false when one failed.
bool client_lookups(DataSet& d, const std::string& impl, uint32_t client) {
    using namespace kestro::catalog;
    const AbortCheck never;
    Databases dbs;
    std::vector<pg::Tables*> raw;
    if (impl != "memory") {
        dbs = connect(d.addresses(impl));
        for (const auto& t : dbs)
            raw.push_back(t.get());
    }
    for (uint32_t k = 0; k < lookups_per_client; ++k) {
        const Query& q = d.queries[(client * 7 + k) % d.queries.size()];
        std::vector<Match> m =
            impl == "memory" ? memory_index(d).lookup(q.frames.data(), excerpt_frames, 10, 0.0, {}, never)
                             : pg::lookup_servers(raw, "isrc", q.frames.data(), excerpt_frames, false, 10,
                                                  0.0, never, nullptr);
        if (m.empty()) return false;
    }
    return true;
}

void lookup_clients(benchmark::State& state, const char* impl) {
    DataSet& d = data(static_cast<uint32_t>(state.range(0)));
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    if (std::string(impl) == "memory") memory_index(d);
    for (auto _ : state) {
        std::vector<pid_t> children;
        for (uint32_t w = 0; w < clients; ++w) {
            const pid_t pid = fork();
            if (pid == 0) {
                bool ok = false;
                try {
                    ok = client_lookups(d, impl, w);
                } catch (const kestro::catalog::Failure& f) {
                    std::fprintf(stderr, "bench_catalog_pg: %s\n", f.message.c_str());
                }
                _exit(ok ? 0 : 1);
            }
            children.push_back(pid);
        }
        bool ok = true;
        for (const pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (!ok) return state.SkipWithError("a client failed");
    }
    state.counters["lookups_per_second"] = benchmark::Counter(
        static_cast<double>(clients) * lookups_per_client * state.iterations(), benchmark::Counter::kIsRate);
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
BENCHMARK_CAPTURE(lookup, ours, "ours")
    ->Name("catalog_lookup_pg/ours")
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime();
BENCHMARK_CAPTURE(lookup, sharded, "sharded")
    ->Name("catalog_lookup_pg/sharded")
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime();
BENCHMARK_CAPTURE(lookup, sqlite, "sqlite")
    ->Name("catalog_lookup_pg/sqlite")
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime();
BENCHMARK_CAPTURE(lookup, memory, "memory")->Name("catalog_lookup_pg/memory")->Arg(10000)->UseRealTime();
BENCHMARK_CAPTURE(lookup_clients, ours, "ours")
    ->Name("catalog_lookup_pg_clients/ours")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(lookup_clients, sharded, "sharded")
    ->Name("catalog_lookup_pg_clients/sharded")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(lookup_clients, memory, "memory")
    ->Name("catalog_lookup_pg_clients/memory")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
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

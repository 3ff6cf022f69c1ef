// bench_catalog.cpp - the catalog's lookup against an exhaustive scan and against SQLite
// as the candidate engine, and the catalog's import into its file against plain inserts.
//
// Comparisons:
//   catalog_lookup/<impl>/<N>  one lookup of a 120-frame excerpt (every bit flipped with
//                              probability 0.10) among N generated references of 1,000
//                              frames each, N = 1,000, 10,000, 50,000; the excerpts cycle
//                              through a fixed set of 64.
//     ours         kestro_catalog_lookup on a memory catalog (the index is the same for a file)
//     brute_force  the bit errors at every offset of every reference, the exact answer
//   catalog_lookup_threads/<impl>/<T>  lookups that run at once on one catalog: the same 64
//                              excerpts among N = 10,000 references, one pass through them
//                              (each thread starting elsewhere) timed as one iteration
//     ours         T threads each making the pass at once; the iteration ends when the last
//                  finishes (T = 1, 2, 4, 8, 14)
//     one_thread   the pass on one thread alone: ratio ours/one_thread is how much a lookup
//                  slows when T - 1 others run beside it (1 when they do not meet)
//   catalog_lookup_thorough/<impl>/<N>  the same excerpts, ours with KESTRO_CATALOG_LOOKUP_THOROUGH
//     sqlite_sql   the candidate step as one SQLite statement over a postings table of the
//                  same keys (key, position) with a covering primary key, voting by GROUP BY,
//                  then the same verification as ours; N = 1,000 and 10,000 only (the
//                  postings of 50,000 references, 10^8 rows, take minutes to load)
//   catalog_build/<impl>/<N>/<B>  N = 5,000 references of 1,000 frames with two metadata
//                              entries into a new catalog file, in transactions of B = 100
//                              or 1,000 references
//     ours           kestro_catalog_add between begin and commit
//     sqlite_insert  the same rows inserted with prepared statements, no catalog around them
//     counters: references_per_second, file_bytes_per_reference
//   catalog_build_then_lookup/<impl>/<N>/<B>  the same import followed by one lookup before
//                              the catalog is closed: the lookup indexes what the commits
//                              added, so this is the import's whole cost to a caller that
//                              searches the catalog it imported into
//     ours           as above, then kestro_catalog_lookup of an excerpt of a reference
//     sqlite_insert  the same inserts as above (no lookup)
//   catalog_lookup/opened_file/<N>  (a peer of ours above) the same lookups on a read-only
//                              catalog file of the same references, its index taken from the
//                              file's saved index, read chunk by chunk as lookups touch it and
//                              in full once they have read half of it (every excerpt is looked
//                              up once before timing): a taken index against a built one
//   catalog_open/<impl>/<N>    a read-only open and close of a catalog file of N references of
//                              1,000 frames, N = 10,000 and 50,000
//     ours     the index taken from the file's saved index
//     rebuild  the same file without its saved index: the index built from the references
//   catalog_open_lookup/<impl>/<N>  the same open, one lookup of a 120-frame excerpt (10% of
//                              the bits flipped) and the close: what a one-query match costs
// Before timing, every set-up checks that ours and brute_force give the same first answer
// (identifier and offset) for every excerpt, and stops with an error otherwise.
#include <benchmark/benchmark.h>

#include "catalog_index.h"
#include "fingerprint_generator.h"
#include "kestro_catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
constexpr uint32_t excerpt_count = 64;
constexpr double noise = 0.10;

struct Answer {
    int64_t reference = -1;
    int32_t offset = 0;
};

// ---- Data sets --------------------------------------------------------------------------

struct DataSet {
    std::vector<std::vector<uint32_t>> refs;
    std::vector<Query> queries;
    kestro_catalog* catalog = nullptr;
    sqlite3* db = nullptr;
    sqlite3_stmt* candidates = nullptr;
    std::string error; // set when ours and the exact answer differ
};

Answer brute_force(const DataSet& d, const Query& q);

DataSet& data(uint32_t n) {
    static std::map<uint32_t, std::unique_ptr<DataSet>> sets;
    auto& d = sets[n];
    if (d) return *d;
    d = std::make_unique<DataSet>();
    d->refs = make_references(20261224, n, reference_frames);
    d->queries = make_queries(4242, d->refs, excerpt_count, excerpt_frames, noise);
    kestro_catalog_open_memory(&d->catalog, nullptr);
    kestro_catalog_begin(d->catalog, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        const std::string name = std::to_string(i);
        kestro_catalog_reference r{name.c_str(), "isrc", d->refs[i].data(), reference_frames, nullptr, 0};
        kestro_catalog_add(d->catalog, &r, nullptr, nullptr);
    }
    kestro_catalog_commit(d->catalog, nullptr);
    for (const Query& q : d->queries) {
        const Answer exact = brute_force(*d, q);
        kestro_catalog_fingerprint fp{excerpt_frames, q.frames.data()};
        kestro_catalog_results* r = nullptr;
        kestro_catalog_lookup(d->catalog, "isrc", &fp, nullptr, &r, nullptr);
        const bool same = r && r->count > 0 && exact.reference == std::stoll(r->matches[0].identifier) &&
                          exact.offset == r->matches[0].offset;
        kestro_catalog_results_free(r);
        if (!same)
            d->error =
                "ours and brute_force differ on an excerpt of reference " + std::to_string(q.reference);
    }
    return *d;
}

// ---- Brute force ------------------------------------------------------------------------

Answer brute_force(const DataSet& d, const Query& q) {
    Answer best;
    uint32_t best_errors = UINT32_MAX;
    const uint32_t* e = q.frames.data();
    for (size_t r = 0; r < d.refs.size(); ++r) {
        const uint32_t* f = d.refs[r].data();
        for (uint32_t offset = 0; offset + excerpt_frames <= reference_frames; ++offset) {
            uint32_t errors = 0;
            for (uint32_t i = 0; i < excerpt_frames; ++i)
                errors += static_cast<uint32_t>(__builtin_popcount(e[i] ^ f[offset + i]));
            if (errors < best_errors) {
                best_errors = errors;
                best = {static_cast<int64_t>(r), static_cast<int32_t>(offset)};
            }
        }
    }
    // The exact answer is a match only when it clears the catalog's threshold.
    if (1.0 - best_errors / (32.0 * excerpt_frames) < KESTRO_CATALOG_DEFAULT_MIN_SCORE) return {};
    return best;
}

// ---- SQLite as the candidate engine -----------------------------------------------------

// Position of a reference frame on one line, references 4,096 positions apart.
constexpr uint32_t stride = 4096;

void prepare_sqlite(DataSet& d) {
    if (d.db) return;
    sqlite3_open(":memory:", &d.db);
    sqlite3_exec(d.db,
                 "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                 "CREATE TABLE postings(key INTEGER NOT NULL, pos INTEGER NOT NULL, PRIMARY KEY (key, pos))"
                 " WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    // Sorted rows make the load an append to the B-tree.
    std::vector<uint64_t> rows;
    namespace layout = kestro::catalog::layout;
    rows.reserve(d.refs.size() * reference_frames * layout::key_count);
    for (size_t r = 0; r < d.refs.size(); ++r)
        for (uint32_t f = 0; f < reference_frames; ++f)
            for (uint32_t m = 0; m < layout::key_count; ++m) {
                const uint64_t key =
                    (static_cast<uint64_t>(m) << layout::key_bits) | layout::key_of(d.refs[r][f], m);
                rows.push_back(key << 32 | (static_cast<uint64_t>(r) * stride + f));
            }
    std::sort(rows.begin(), rows.end());
    sqlite3_exec(d.db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(d.db, "INSERT INTO postings VALUES (?1, ?2)", -1, &insert, nullptr);
    for (uint64_t row : rows) {
        sqlite3_bind_int64(insert, 1, static_cast<int64_t>(row >> 32));
        sqlite3_bind_int64(insert, 2, static_cast<int64_t>(row & 0xFFFFFFFF));
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr);
    // One statement: the excerpt's keys with their frame numbers, joined with the postings
    // and voted on by alignment, the twelve most-voted alignments with two votes or more.
    std::string sql = "WITH q(i, key) AS (VALUES ";
    for (uint32_t i = 0; i < excerpt_frames * kestro::catalog::layout::key_count; ++i)
        sql += (i ? ",(?" : "(?") + std::to_string(2 * i + 1) + ",?" + std::to_string(2 * i + 2) + ")";
    sql += ") SELECT p.pos - q.i AS a, COUNT(*) AS votes FROM q JOIN postings p ON p.key = q.key"
           " GROUP BY a HAVING votes >= 2 ORDER BY votes DESC, a LIMIT 12";
    sqlite3_prepare_v2(d.db, sql.c_str(), -1, &d.candidates, nullptr);
}

Answer sqlite_sql(DataSet& d, const Query& q) {
    namespace layout = kestro::catalog::layout;
    sqlite3_stmt* s = d.candidates;
    sqlite3_reset(s);
    int p = 1;
    for (uint32_t i = 0; i < excerpt_frames; ++i)
        for (uint32_t m = 0; m < layout::key_count; ++m) {
            sqlite3_bind_int64(s, p++, i);
            sqlite3_bind_int64(
                s, p++, static_cast<int64_t>((m << layout::key_bits) | layout::key_of(q.frames[i], m)));
        }
    Answer best;
    double best_score = KESTRO_CATALOG_DEFAULT_MIN_SCORE;
    while (sqlite3_step(s) == SQLITE_ROW) {
        const int64_t a = sqlite3_column_int64(s, 0);
        const int64_t r = (a + stride / 2) / stride; // an alignment a little before a reference belongs to it
        if (r < 0 || r >= static_cast<int64_t>(d.refs.size())) continue;
        const int64_t voted = a - r * stride;
        for (int64_t offset = voted - 2; offset <= voted + 2; ++offset) {
            if (offset < 0 || offset + excerpt_frames > reference_frames) continue;
            const uint32_t errors =
                kestro::catalog::bit_errors(q.frames.data(), d.refs[r].data() + offset, excerpt_frames);
            const double score = 1.0 - errors / (32.0 * excerpt_frames);
            if (score > best_score) {
                best_score = score;
                best = {r, static_cast<int32_t>(offset)};
            }
        }
    }
    return best;
}

// ---- Lookup benchmarks ------------------------------------------------------------------

void lookup_ours(benchmark::State& state) {
    DataSet& d = data(static_cast<uint32_t>(state.range(0)));
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    size_t k = 0;
    for (auto _ : state) {
        const Query& q = d.queries[k++ % d.queries.size()];
        kestro_catalog_fingerprint fp{excerpt_frames, q.frames.data()};
        kestro_catalog_results* r = nullptr;
        kestro_catalog_lookup(d.catalog, "isrc", &fp, nullptr, &r, nullptr);
        benchmark::DoNotOptimize(r->count);
        kestro_catalog_results_free(r);
    }
}

// The same lookups in thorough mode (near keys, more candidates), against the same peer.
void lookup_thorough_ours(benchmark::State& state) {
    DataSet& d = data(static_cast<uint32_t>(state.range(0)));
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    kestro_catalog_options options{};
    options.flags = KESTRO_CATALOG_LOOKUP_THOROUGH;
    size_t k = 0;
    for (auto _ : state) {
        const Query& q = d.queries[k++ % d.queries.size()];
        kestro_catalog_fingerprint fp{excerpt_frames, q.frames.data()};
        kestro_catalog_results* r = nullptr;
        kestro_catalog_lookup(d.catalog, "isrc", &fp, &options, &r, nullptr);
        benchmark::DoNotOptimize(r->count);
        kestro_catalog_results_free(r);
    }
}

// One pass through the excerpts from excerpt `first` on; false when a lookup misses.
bool lookup_pass(const DataSet& d, size_t first) {
    bool found = true;
    for (size_t k = 0; k < d.queries.size(); ++k) {
        const Query& q = d.queries[(first + k) % d.queries.size()];
        kestro_catalog_fingerprint fp{excerpt_frames, q.frames.data()};
        kestro_catalog_results* r = nullptr;
        kestro_catalog_lookup(d.catalog, "isrc", &fp, nullptr, &r, nullptr);
        found = found && r && r->count > 0;
        kestro_catalog_results_free(r);
    }
    return found;
}

constexpr uint32_t threads_references = 10000;

// T threads (the benchmark's and T - 1 helpers that live for the whole run) each make one
// pass at once per iteration: helpers wait for the next round by watching a counter
// (yielding, so that on a busy machine a waiting thread leaves its processor to the others).
void lookup_threads_ours(benchmark::State& state) {
    DataSet& d = data(threads_references);
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    const auto count = static_cast<uint32_t>(state.range(0));
    std::atomic<uint64_t> round{0};
    std::atomic<uint32_t> finished{0};
    std::atomic<bool> stop{false}, missed{false};
    std::vector<std::thread> helpers;
    for (uint32_t t = 1; t < count; ++t)
        helpers.emplace_back([&, t] {
            for (uint64_t seen = 0;;) {
                while (round.load(std::memory_order_acquire) == seen && !stop.load(std::memory_order_relaxed))
                    std::this_thread::yield();
                if (stop.load()) return;
                seen = round.load();
                if (!lookup_pass(d, t * d.queries.size() / count)) missed = true;
                finished.fetch_add(1, std::memory_order_release);
            }
        });
    for (auto _ : state) {
        finished.store(0);
        round.fetch_add(1, std::memory_order_release);
        if (!lookup_pass(d, 0)) missed = true;
        while (finished.load(std::memory_order_acquire) != count - 1)
            std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : helpers)
        t.join();
    if (missed) state.SkipWithError("a lookup beside others missed its reference");
}

void lookup_threads_one_thread(benchmark::State& state) {
    DataSet& d = data(threads_references);
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    for (auto _ : state)
        if (!lookup_pass(d, 0)) return state.SkipWithError("a lookup missed its reference");
}

void lookup_brute_force(benchmark::State& state) {
    DataSet& d = data(static_cast<uint32_t>(state.range(0)));
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    size_t k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(brute_force(d, d.queries[k++ % d.queries.size()]));
}

void lookup_sqlite_sql(benchmark::State& state) {
    DataSet& d = data(static_cast<uint32_t>(state.range(0)));
    prepare_sqlite(d);
    uint32_t same = 0;
    for (const Query& q : d.queries) {
        const Answer a = sqlite_sql(d, q), b = brute_force(d, q);
        same += a.reference == b.reference && a.offset == b.offset;
    }
    state.counters["same_answers"] = same;
    size_t k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(sqlite_sql(d, d.queries[k++ % d.queries.size()]));
}

// ---- Build benchmarks -------------------------------------------------------------------

std::string scratch_path() {
    return (std::filesystem::temp_directory_path() / ("kestro-bench-" + std::to_string(getpid()) + ".db"))
        .string();
}

void remove_catalog(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path + suffix);
}

void build_ours(benchmark::State& state, bool then_lookup) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    const uint32_t build_batch = static_cast<uint32_t>(state.range(1));
    const auto refs = make_references(5, n, reference_frames);
    const std::string path = scratch_path();
    const kestro_catalog_metadata meta[] = {{"title", "A title of some length"}, {"artist", "An artist"}};
    uint64_t bytes = 0;
    for (auto _ : state) {
        remove_catalog(path);
        kestro_catalog* c = nullptr;
        kestro_catalog_open(path.c_str(), KESTRO_CATALOG_OPEN_CREATE, &c, nullptr);
        for (uint32_t i = 0; i < n; ++i) {
            if (i % build_batch == 0) kestro_catalog_begin(c, nullptr);
            const std::string name = "ref-" + std::to_string(i);
            kestro_catalog_reference r{name.c_str(), "isrc", refs[i].data(), reference_frames, meta, 2};
            kestro_catalog_add(c, &r, nullptr, nullptr);
            if (i % build_batch == build_batch - 1 || i == n - 1) kestro_catalog_commit(c, nullptr);
        }
        if (then_lookup) {
            const uint32_t* excerpt = refs[n / 2].data() + 100;
            kestro_catalog_fingerprint fp{excerpt_frames, excerpt};
            kestro_catalog_results* r = nullptr;
            kestro_catalog_lookup(c, "isrc", &fp, nullptr, &r, nullptr);
            if (!r || r->count == 0 || r->matches[0].identifier != "ref-" + std::to_string(n / 2))
                state.SkipWithError("the lookup after the import did not find its reference");
            kestro_catalog_results_free(r);
        }
        kestro_catalog_stats* st = nullptr;
        kestro_catalog_stats_get(c, &st, nullptr);
        kestro_catalog_close(c); // checkpoints the log into the file
        bytes = std::filesystem::file_size(path);
        kestro_catalog_stats_free(st);
    }
    remove_catalog(path);
    state.counters["references_per_second"] =
        benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["file_bytes_per_reference"] = static_cast<double>(bytes) / n;
}

void build_sqlite_insert(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    const uint32_t build_batch = static_cast<uint32_t>(state.range(1));
    const auto refs = make_references(5, n, reference_frames);
    const std::string path = scratch_path();
    uint64_t bytes = 0;
    for (auto _ : state) {
        remove_catalog(path);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(
            db,
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
            "CREATE TABLE reference(id INTEGER PRIMARY KEY, id_source TEXT NOT NULL, identifier TEXT NOT"
            " NULL, frame_count INTEGER NOT NULL, frames BLOB NOT NULL, UNIQUE (id_source, identifier));"
            "CREATE TABLE metadata(reference_id INTEGER NOT NULL, ordinal INTEGER NOT NULL, key TEXT NOT"
            " NULL, value TEXT NOT NULL, PRIMARY KEY (reference_id, ordinal)) WITHOUT ROWID;",
            nullptr, nullptr, nullptr);
        sqlite3_stmt *ref = nullptr, *meta = nullptr;
        sqlite3_prepare_v2(
            db, "INSERT INTO reference(id_source, identifier, frame_count, frames) VALUES (?,?,?,?)", -1,
            &ref, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES (?,?,?,?)", -1, &meta, nullptr);
        for (uint32_t i = 0; i < n; ++i) {
            if (i % build_batch == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            const std::string name = "ref-" + std::to_string(i);
            sqlite3_bind_text(ref, 1, "isrc", -1, SQLITE_STATIC);
            sqlite3_bind_text(ref, 2, name.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(ref, 3, reference_frames);
            sqlite3_bind_blob(ref, 4, refs[i].data(), reference_frames * 4, SQLITE_STATIC);
            sqlite3_step(ref);
            sqlite3_reset(ref);
            const int64_t id = sqlite3_last_insert_rowid(db);
            const char* kv[2][2] = {{"title", "A title of some length"}, {"artist", "An artist"}};
            for (int k = 0; k < 2; ++k) {
                sqlite3_bind_int64(meta, 1, id);
                sqlite3_bind_int64(meta, 2, k);
                sqlite3_bind_text(meta, 3, kv[k][0], -1, SQLITE_STATIC);
                sqlite3_bind_text(meta, 4, kv[k][1], -1, SQLITE_STATIC);
                sqlite3_step(meta);
                sqlite3_reset(meta);
            }
            if (i % build_batch == build_batch - 1 || i == n - 1)
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        sqlite3_finalize(ref);
        sqlite3_finalize(meta);
        sqlite3_close(db);
        bytes = std::filesystem::file_size(path);
    }
    remove_catalog(path);
    state.counters["references_per_second"] =
        benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["file_bytes_per_reference"] = static_cast<double>(bytes) / n;
}

// ---- Open benchmarks --------------------------------------------------------------------

// The references of data(n) in a catalog file with its index saved, opened read-only: the
// lookups of lookup_ours on an index read from the file as they touch it.
struct OpenedFile {
    std::string path;
    kestro_catalog* catalog = nullptr;
    ~OpenedFile() {
        kestro_catalog_close(catalog);
        remove_catalog(path);
    }
};

kestro_catalog* opened_file(uint32_t n) {
    static std::map<uint32_t, OpenedFile> opened;
    OpenedFile& f = opened[n];
    kestro_catalog*& c = f.catalog;
    if (c) return c;
    const DataSet& d = data(n);
    const std::string& path = f.path = scratch_path() + "-lookup-" + std::to_string(n);
    remove_catalog(path);
    kestro_catalog* w = nullptr;
    kestro_catalog_open(path.c_str(), KESTRO_CATALOG_OPEN_CREATE | KESTRO_CATALOG_OPEN_SAVE_INDEX, &w,
                        nullptr);
    kestro_catalog_begin(w, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        const std::string name = std::to_string(i);
        kestro_catalog_reference r{name.c_str(), "isrc", d.refs[i].data(), reference_frames, nullptr, 0};
        kestro_catalog_add(w, &r, nullptr, nullptr);
    }
    kestro_catalog_commit(w, nullptr);
    kestro_catalog_close(w);
    kestro_catalog_open(path.c_str(), KESTRO_CATALOG_OPEN_READONLY, &c, nullptr);
    // Every excerpt once, so that the lookups timed are those of an index in steady use (the
    // lookups read half of its chunks, and that one reads the rest).
    for (const Query& q : d.queries) {
        kestro_catalog_fingerprint fp{excerpt_frames, q.frames.data()};
        kestro_catalog_results* r = nullptr;
        kestro_catalog_lookup(c, "isrc", &fp, nullptr, &r, nullptr);
        kestro_catalog_results_free(r);
    }
    return c;
}

void lookup_opened_file(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    DataSet& d = data(n);
    if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
    kestro_catalog* c = opened_file(n);
    size_t k = 0;
    for (auto _ : state) {
        const Query& q = d.queries[k++ % d.queries.size()];
        kestro_catalog_fingerprint fp{excerpt_frames, q.frames.data()};
        kestro_catalog_results* r = nullptr;
        kestro_catalog_lookup(c, "isrc", &fp, nullptr, &r, nullptr);
        if (!r || r->count == 0 || std::stoll(r->matches[0].identifier) != q.reference)
            return state.SkipWithError("the opened file's lookup missed its reference");
        kestro_catalog_results_free(r);
    }
}

// Two copies of one catalog file of n references: one with the index saved at its close, one
// without (the open builds the index from the references). Removed at exit.
struct OpenFiles {
    std::string saved, built;
    ~OpenFiles() {
        remove_catalog(saved);
        remove_catalog(built);
    }
};

const OpenFiles& open_files(uint32_t n) {
    static std::map<uint32_t, std::unique_ptr<OpenFiles>> files;
    auto& f = files[n];
    if (f) return *f;
    f = std::make_unique<OpenFiles>();
    f->saved = scratch_path() + "-open-" + std::to_string(n);
    f->built = f->saved + "-built";
    remove_catalog(f->saved);
    remove_catalog(f->built);
    const auto refs = make_references(7, n, reference_frames);
    const kestro_catalog_metadata meta[] = {{"title", "A title of some length"}, {"artist", "An artist"}};
    kestro_catalog* c = nullptr;
    kestro_catalog_open(f->saved.c_str(), KESTRO_CATALOG_OPEN_CREATE | KESTRO_CATALOG_OPEN_SAVE_INDEX, &c,
                        nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 1000 == 0) kestro_catalog_begin(c, nullptr);
        const std::string name = "ref-" + std::to_string(i);
        kestro_catalog_reference r{name.c_str(), "isrc", refs[i].data(), reference_frames, meta, 2};
        kestro_catalog_add(c, &r, nullptr, nullptr);
        if (i % 1000 == 999 || i == n - 1) kestro_catalog_commit(c, nullptr);
    }
    kestro_catalog_close(c); // saves the index
    std::filesystem::copy_file(f->saved, f->built);
    sqlite3* db = nullptr;
    sqlite3_open(f->built.c_str(), &db);
    sqlite3_exec(db, "DELETE FROM index_image", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return *f;
}

// Opens the catalog read-only and closes it, as a match run does; expects the index to be
// taken from the file (saved) or built. With lookup, one lookup of an excerpt of one of the
// references between the two, which must find it.
void open_catalog(benchmark::State& state, const std::string& path, bool saved, bool lookup) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const auto refs = make_references(7, n, reference_frames); // as open_files makes them
    const auto queries = make_queries(77, refs, excerpt_count, excerpt_frames, noise);
    size_t k = 0;
    for (auto _ : state) {
        kestro_catalog* c = nullptr;
        kestro_catalog_error error{};
        if (kestro_catalog_open(path.c_str(), KESTRO_CATALOG_OPEN_READONLY, &c, &error) !=
            KESTRO_CATALOG_OK) {
            state.SkipWithError(error.message);
            return;
        }
        if (lookup) {
            const Query& q = queries[k++ % queries.size()];
            kestro_catalog_fingerprint fp{excerpt_frames, q.frames.data()};
            kestro_catalog_results* r = nullptr;
            kestro_catalog_lookup(c, "isrc", &fp, nullptr, &r, nullptr);
            const bool found =
                r && r->count > 0 && "ref-" + std::to_string(q.reference) == r->matches[0].identifier;
            kestro_catalog_results_free(r);
            if (!found) {
                kestro_catalog_close(c);
                return state.SkipWithError("the lookup after the open missed its reference");
            }
        }
        kestro_catalog_stats* st = nullptr;
        kestro_catalog_stats_get(c, &st, nullptr);
        const bool taken = st && st->saved_indexes == 1;
        kestro_catalog_stats_free(st);
        kestro_catalog_close(c);
        if (taken != saved) {
            state.SkipWithError(saved ? "the saved index was not taken" : "the index was not built");
            return;
        }
    }
}
void open_ours(benchmark::State& state, bool lookup) {
    open_catalog(state, open_files(static_cast<uint32_t>(state.range(0))).saved, true, lookup);
}
void open_rebuild(benchmark::State& state, bool lookup) {
    open_catalog(state, open_files(static_cast<uint32_t>(state.range(0))).built, false, lookup);
}

[[maybe_unused]] const bool registered = [] {
    for (int64_t n : {1000, 10000, 50000}) {
        benchmark::RegisterBenchmark("catalog_lookup/ours", lookup_ours)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("catalog_lookup/brute_force", lookup_brute_force)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        if (n >= 10000)
            benchmark::RegisterBenchmark("catalog_lookup/opened_file", lookup_opened_file)
                ->Arg(n)
                ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("catalog_lookup_thorough/ours", lookup_thorough_ours)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("catalog_lookup_thorough/brute_force", lookup_brute_force)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        if (n <= 10000)
            benchmark::RegisterBenchmark("catalog_lookup/sqlite_sql", lookup_sqlite_sql)
                ->Arg(n)
                ->Unit(benchmark::kMicrosecond);
    }
    for (int64_t threads : {1, 2, 4, 8, 14}) {
        benchmark::RegisterBenchmark("catalog_lookup_threads/ours", lookup_threads_ours)
            ->Arg(threads)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("catalog_lookup_threads/one_thread", lookup_threads_one_thread)
            ->Arg(threads)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    for (int64_t batch : {100, 1000}) {
        benchmark::RegisterBenchmark("catalog_build/ours", build_ours, false)
            ->Args({5000, batch})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("catalog_build/sqlite_insert", build_sqlite_insert)
            ->Args({5000, batch})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("catalog_build_then_lookup/ours", build_ours, true)
            ->Args({5000, batch})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("catalog_build_then_lookup/sqlite_insert", build_sqlite_insert)
            ->Args({5000, batch})
            ->Unit(benchmark::kMillisecond);
    }
    for (int64_t n : {10000, 50000}) {
        benchmark::RegisterBenchmark("catalog_open/ours", open_ours, false)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("catalog_open/rebuild", open_rebuild, false)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("catalog_open_lookup/ours", open_ours, true)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("catalog_open_lookup/rebuild", open_rebuild, true)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace

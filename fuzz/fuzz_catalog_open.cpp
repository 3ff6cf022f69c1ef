// Opening damaged and hostile catalog files. An input is either the bytes of a file, or,
// when it starts with "--" (an SQL comment), SQL that another program runs on a sound catalog (views,
// triggers, extra tables, a rewritten schema). The file is written in a directory of the process's own and
// opened read-only: the result must be a catalog or a clean failure (a code of the catalog's with a message,
// nothing left open). A catalog that opens must answer its statistics, a verify (all well or "damaged") and a
// lookup in each of its id sources with well-formed matches: scores in [0, 1], overlaps of the minimum,
// offsets in range, at most the limit, one match per reference, best first. It must hold no SQL of its own
// (no view, no trigger, its tables as the catalog makes them), and a reference added to it must change
// nothing else in the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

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

void write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(std::fwrite(data, 1, size, f) == size);
    check(std::fclose(f) == 0);
}

std::string read_file(const std::string& path) {
    std::string bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    check(f != nullptr);
    char block[4096];
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
        bytes.append(block, n);
    std::fclose(f);
    return bytes;
}

// ---- Another program's SQL -----------------------------------------------------------

// A sound catalog of three references with metadata, made once by the catalog itself, and
// the statements its tables were made with, as its schema holds them.
struct Template {
    std::string bytes;
    std::string reference_sql, metadata_sql;
};

// Runs sql on the file at path through a connection of the harness's own (not the
// catalog's). run: ignore the statement's rows.
void on_rows(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        row(st);
    check(rc == SQLITE_DONE);
    sqlite3_finalize(st);
}

std::string text(sqlite3_stmt* st, int column) {
    const unsigned char* t = sqlite3_column_text(st, column);
    return t ? reinterpret_cast<const char*>(t) : "";
}

const Template& sound_catalog() {
    static const Template t = [] {
        const std::string path = directory() + "/template.db";
        remove_files(path);
        kestro_catalog* catalog = nullptr;
        check(kestro_catalog_open(path.c_str(), KESTRO_CATALOG_OPEN_CREATE, &catalog, nullptr) ==
              KESTRO_CATALOG_OK);
        for (uint32_t r = 0; r < 3; ++r) {
            std::vector<uint32_t> frames;
            uint32_t v = 0x2545F491u * (r + 1);
            for (uint32_t i = 0; i < 60; ++i)
                frames.push_back(v ^= v << 13 ^ v >> 17 ^ v << 5);
            const std::string id = "ref-" + std::to_string(r);
            const kestro_catalog_metadata meta[] = {{"title", "T"}, {"n", ""}};
            const kestro_catalog_reference ref{id.c_str(), "isrc", frames.data(), 60, meta, 2};
            check(kestro_catalog_add(catalog, &ref, nullptr, nullptr) == KESTRO_CATALOG_OK);
        }
        kestro_catalog_close(catalog);
        Template made;
        made.bytes = read_file(path);
        sqlite3* db = nullptr;
        check(sqlite3_open(path.c_str(), &db) == SQLITE_OK);
        on_rows(db, "SELECT name, sql FROM sqlite_schema WHERE type = 'table'", [&](sqlite3_stmt* st) {
            if (text(st, 0) == "reference") made.reference_sql = text(st, 1);
            if (text(st, 0) == "metadata") made.metadata_sql = text(st, 1);
        });
        sqlite3_close(db);
        remove_files(path);
        check(!made.reference_sql.empty() && !made.metadata_sql.empty());
        return made;
    }();
    return t;
}

// The harness's SQL may not reach other files (ATTACH, VACUUM INTO) and stops after a bounded
// amount of work, so that only the catalog's open is what the run measures.
int deny_attach(void*, int action, const char*, const char*, const char*, const char*) {
    return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}
int stop_long_sql(void* steps) {
    return ++*static_cast<uint32_t*>(steps) > 2000 ? 1 : 0;
}

// Writes the sound catalog to path and runs sql on it as another program would; whatever the
// SQL does (or fails to do) is what the catalog must then cope with. False: not run.
bool run_foreign_sql(const std::string& path, const std::string& sql) {
    for (size_t i = 0; i + 6 <= sql.size(); ++i)
        if (strncasecmp(sql.data() + i, "vacuum", 6) == 0) return false; // VACUUM INTO writes elsewhere
    const Template& t = sound_catalog();
    write_file(path, t.bytes.data(), t.bytes.size());
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_set_authorizer(db, deny_attach, nullptr);
    uint32_t steps = 0;
    sqlite3_progress_handler(db, 1000, stop_long_sql, &steps);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    check(sqlite3_close(db) == SQLITE_OK);
    return true;
}

// The statement of the reference table of a file of the first version: the current one
// without the checksum column.
std::string first_version(std::string reference_sql) {
    const std::string column = " checksum INTEGER,";
    const size_t at = reference_sql.find(column);
    check(at != std::string::npos);
    return reference_sql.erase(at, column.size());
}

// A catalog that opened holds none of another program's SQL: no view, no trigger, no table
// but its own (the references and metadata as the catalog makes them, its state and saved
// index) and the engine's statistics.
void check_no_foreign_sql(const std::string& path) {
    const Template& t = sound_catalog();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
    on_rows(db, "SELECT type, name, sql FROM sqlite_schema", [&](sqlite3_stmt* st) {
        const std::string type = text(st, 0), name = text(st, 1), sql = text(st, 2);
        check(type == "table" || type == "index");
        if (name == "reference") check(sql == t.reference_sql || sql == first_version(t.reference_sql));
        if (name == "metadata") check(sql == t.metadata_sql);
        if (type == "table")
            check(name == "reference" || name == "metadata" || name == "catalog_state" ||
                  name == "index_image" || name == "sqlite_stat1" || name == "sqlite_stat4");
    });
    sqlite3_close(db);
}

// Every stored row but those of the reference named identifier, as one text.
std::string rows_but(const std::string& path, const char* identifier) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
    std::string rows;
    const std::string sql =
        std::string("SELECT r.id, r.id_source, r.identifier, hex(r.frames), m.ordinal, m.key, m.value FROM "
                    "reference r"
                    " LEFT JOIN metadata m ON m.reference_id = r.id WHERE r.identifier <> '") +
        identifier + "' ORDER BY r.id, m.ordinal";
    on_rows(db, sql.c_str(), [&](sqlite3_stmt* st) {
        for (int c = 0; c < 7; ++c)
            rows += text(st, c) + '|';
        rows += '\n';
    });
    sqlite3_close(db);
    return rows;
}

// A writable open of a catalog that opened read-only: one add stores that reference and
// leaves every other row as it was.
void check_add_changes_nothing_else(const std::string& path) {
    const std::string before = rows_but(path, "fuzz-new");
    kestro_catalog* catalog = nullptr;
    if (kestro_catalog_open(path.c_str(), 0, &catalog, nullptr) != KESTRO_CATALOG_OK) return;
    const uint32_t frames[] = {1, 2, 3};
    const kestro_catalog_reference ref{"fuzz-new", "isrc", frames, 3, nullptr, 0};
    const uint32_t added = kestro_catalog_add(catalog, &ref, nullptr, nullptr);
    kestro_catalog_close(catalog);
    if (added == KESTRO_CATALOG_OK) check(rows_but(path, "fuzz-new") == before);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) return 0;
    const std::string path = directory() + "/catalog.db";
    remove_files(path);
    const bool foreign_sql = size >= 2 && data[0] == '-' && data[1] == '-';
    if (foreign_sql) {
        if (!run_foreign_sql(path, std::string(reinterpret_cast<const char*>(data), size))) return 0;
    } else {
        write_file(path, data, size);
    }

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
    // (Messages name references, whose names may hold any text: their starts are compared.)
    check(std::strncmp(error.message, "stored reference", 16) != 0 &&
          std::strncmp(error.message, "the index holds", 15) != 0);

    // Read-only: a change is refused and leaves the catalog as it was.
    const uint32_t frame = 1;
    const kestro_catalog_reference ref{"x", "y", &frame, 1, nullptr, 0};
    check(kestro_catalog_add(catalog, &ref, nullptr, &error) == KESTRO_CATALOG_E_STATE);
    kestro_catalog_close(catalog);
    check_no_foreign_sql(path);
    if (foreign_sql) check_add_changes_nothing_else(path);
    remove_files(path);
    return 0;
}

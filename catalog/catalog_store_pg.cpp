/*
 * catalog_store_pg.cpp - a catalog held by a PostgreSQL server, shared by every process
 * that opens it by the server's address.
 *
 * Schema (version 1; the catalog owns these tables and refuses a version it does not know):
 *   kestro_catalog(singleton boolean PRIMARY KEY, schema_version integer)   -- one row
 *   kestro_reference(id_source text, identifier text,
 *                    frames bytea,              -- little-endian 32-bit values
 *                    metadata_keys text[], metadata_values text[],  -- in order, same length
 *                    PRIMARY KEY (id_source, identifier))
 * The frames are stored uncompressed (STORAGE EXTERNAL): fingerprints do not compress, and
 * trying costs every write.
 *
 * Writers: a batch is one transaction of upserts and deletes, with every value a binary
 * parameter. Several processes may import at once: the primary key keeps one row per
 * reference, and for one identifier the last batch to commit wins, since an upsert waits for
 * the row of a batch still open. A batch's changes are reduced to the last one per reference
 * and written in key order, so that two batches lock the rows they share in the same order
 * and never wait for each other in a circle. Creators of the same catalog take one advisory
 * lock, so that one makes the tables and the others find them made.
 */
#include "catalog_pg_connection.h"
#include "catalog_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>

namespace kestro::catalog {

namespace {

constexpr uint32_t current_schema = 1;
// The advisory lock that creators of a catalog in one database take (the catalog's mark).
constexpr const char* create_lock = "SELECT pg_advisory_xact_lock(1262703687)";
// The type of a text array's elements, as the binary array format names it.
constexpr uint32_t text_oid = 25;
// Rows read between two calls of the caller's abort callback during an open.
constexpr uint32_t rows_per_poll = 64;

constexpr const char* schema_sql =
    "CREATE TABLE kestro_catalog(singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),"
    " schema_version integer NOT NULL);"
    "CREATE TABLE kestro_reference(id_source text NOT NULL, identifier text NOT NULL,"
    " frames bytea NOT NULL, metadata_keys text[] NOT NULL, metadata_values text[] NOT NULL,"
    " PRIMARY KEY (id_source, identifier));"
    "ALTER TABLE kestro_reference ALTER COLUMN frames SET STORAGE EXTERNAL;"
    "INSERT INTO kestro_catalog(schema_version) VALUES (1)";
constexpr const char* upsert_sql =
    "INSERT INTO kestro_reference(id_source, identifier, frames, metadata_keys, metadata_values)"
    " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (id_source, identifier) DO UPDATE SET"
    " frames = EXCLUDED.frames, metadata_keys = EXCLUDED.metadata_keys,"
    " metadata_values = EXCLUDED.metadata_values";
constexpr const char* delete_sql = "DELETE FROM kestro_reference WHERE id_source = $1 AND identifier = $2";
constexpr const char* select_sql = "SELECT id_source, identifier, frames, metadata_keys, metadata_values"
                                   " FROM kestro_reference ORDER BY id_source, identifier";

// ---- Binary values -----------------------------------------------------------------------

// A one-dimensional text array in the server's binary format.
std::string text_array(const std::vector<std::pair<std::string, std::string>>& metadata, bool keys) {
    std::string out;
    pg::put_u32(out, metadata.empty() ? 0 : 1); // dimensions
    pg::put_u32(out, 0);                        // no nulls
    pg::put_u32(out, text_oid);
    if (metadata.empty()) return out;
    pg::put_u32(out, static_cast<uint32_t>(metadata.size()));
    pg::put_u32(out, 1); // lower bound
    for (const auto& [k, v] : metadata) {
        const std::string& s = keys ? k : v;
        pg::put_u32(out, static_cast<uint32_t>(s.size()));
        out += s;
    }
    return out;
}

// Reads a text array of the binary format into texts; false when it is not one.
bool read_text_array(const char* p, size_t n, std::vector<std::string>& texts) {
    if (n < 12) return false;
    const uint32_t dims = pg::read_u32(p);
    if (pg::read_u32(p + 8) != text_oid || dims > 1) return false;
    if (dims == 0) return n == 12;
    if (n < 20) return false;
    const uint32_t count = pg::read_u32(p + 12);
    size_t at = 20;
    for (uint32_t i = 0; i < count; ++i) {
        if (n - at < 4) return false;
        const uint32_t len = pg::read_u32(p + at);
        at += 4;
        if (len > n - at) return false; // a null (-1) is refused here too
        texts.emplace_back(p + at, len);
        at += len;
    }
    return at == n;
}

class PgStore final : public Store {
  public:
    PgStore(const std::string& address, const OpenRequest& request)
        : readonly_(request.flags & KESTRO_CATALOG_OPEN_READONLY), abort_(request.abort),
          abort_data_(request.abort_data), db_(address) {
        poll();
        if (request.flags & KESTRO_CATALOG_OPEN_CREATE) create_schema();
        check_catalog();
        if (!readonly_) {
            db_.prepare("upsert", upsert_sql, 5, "cannot open catalog " + db_.name());
            db_.prepare("delete", delete_sql, 2, "cannot open catalog " + db_.name());
        }
    }

    void load(const std::function<void(EntryPtr)>& sink) override {
        std::lock_guard lock(mutex_);
        read_all(sink);
        abort_ = nullptr; // the open is over: the callback is not called from here on
    }

    void apply(const std::vector<Change>& changes) override {
        if (readonly_) fail(KESTRO_CATALOG_E_STATE, "the catalog is open read-only");
        std::lock_guard lock(mutex_);
        const std::string what = "cannot write catalog " + db_.name();
        begin(what);
        try {
            for (const Change* c : in_lock_order(changes))
                write(*c, what);
            db_.exec("COMMIT", what);
        } catch (...) {
            if (PQstatus(db_.raw()) == CONNECTION_OK) pg::Result(PQexec(db_.raw(), "ROLLBACK"));
            throw;
        }
    }

    void verify(const std::function<void(EntryPtr)>& sink) override {
        std::lock_guard lock(mutex_);
        db_.reconnect_if_lost();
        check_catalog(); // another program may have changed it since the open
        read_all(sink);
    }

    uint64_t file_size() const override {
        std::lock_guard lock(mutex_);
        pg::Result r = db_.run("SELECT (pg_total_relation_size('kestro_reference') +"
                               " pg_total_relation_size('kestro_catalog'))::bigint",
                               {}, true, "cannot read catalog " + db_.name());
        return PQntuples(r.get()) == 1 && PQgetlength(r.get(), 0, 0) == 8
                   ? static_cast<uint64_t>(pg::read_i64(PQgetvalue(r.get(), 0, 0)))
                   : 0;
    }
    uint32_t schema_version() const override { return schema_; }

  private:
    // ---- Opening ----------------------------------------------------------------------

    void poll() {
        if (abort_ && abort_(abort_data_))
            fail(KESTRO_CATALOG_E_ABORTED, "opening catalog " + db_.name() + " was aborted");
    }

    // Makes the tables unless they are there; creators wait for each other on one lock.
    void create_schema() {
        const std::string what = "cannot create catalog " + db_.name();
        db_.exec("BEGIN", what);
        try {
            db_.run(create_lock, {}, false, what);
            if (!table_exists("kestro_catalog")) db_.exec(schema_sql, what);
            db_.exec("COMMIT", what);
        } catch (...) {
            pg::Result(PQexec(db_.raw(), "ROLLBACK"));
            throw;
        }
    }

    bool table_exists(const char* name) {
        pg::Result r = db_.run("SELECT to_regclass($1) IS NOT NULL", {pg::Param::text(name)}, false,
                               "cannot read catalog " + db_.name());
        return PQntuples(r.get()) == 1 && std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
    }

    // The database holds a catalog of a version this program reads.
    void check_catalog() {
        const std::string& name = db_.name();
        if (!table_exists("kestro_catalog"))
            fail(KESTRO_CATALOG_E_IO, "cannot open catalog " + name +
                                          ": the database holds no catalog (catalog create makes one)");
        pg::Result r =
            db_.run("SELECT schema_version FROM kestro_catalog", {}, false, "cannot read catalog " + name);
        if (PQntuples(r.get()) != 1)
            fail(KESTRO_CATALOG_E_CORRUPT, "catalog " + name +
                                               " is damaged: its table kestro_catalog holds " +
                                               std::to_string(PQntuples(r.get())) + " rows, not one");
        const long version = std::strtol(PQgetvalue(r.get(), 0, 0), nullptr, 10);
        if (version > static_cast<long>(current_schema))
            fail(KESTRO_CATALOG_E_VERSION, "catalog " + name + " has schema version " +
                                               std::to_string(version) + "; this program reads version " +
                                               std::to_string(current_schema));
        if (version < 1)
            fail(KESTRO_CATALOG_E_CORRUPT,
                 "catalog " + name + " is damaged: schema version " + std::to_string(version));
        if (!table_exists("kestro_reference"))
            fail(KESTRO_CATALOG_E_CORRUPT,
                 "catalog " + name + " is damaged: it has no table kestro_reference");
        schema_ = static_cast<uint32_t>(version);
    }

    // ---- Reading ------------------------------------------------------------------------

    // Streams every reference, a row at a time, so that a large catalog is never held twice.
    void read_all(const std::function<void(EntryPtr)>& sink) {
        const std::string what = "cannot read catalog " + db_.name();
        PGconn* conn = db_.raw();
        if (!PQsendQueryParams(conn, select_sql, 0, nullptr, nullptr, nullptr, nullptr, 1) ||
            !PQsetSingleRowMode(conn))
            fail(KESTRO_CATALOG_E_IO, what + ": " + db_.last_error());
        // On a throw the rest of the rows are drained, so that the connection stays usable.
        struct Drain {
            PGconn* conn;
            ~Drain() {
                while (PGresult* r = PQgetResult(conn))
                    PQclear(r);
            }
        } drain{conn};
        uint32_t rows = 0;
        while (PGresult* raw = PQgetResult(conn)) {
            pg::Result r(raw);
            db_.check(raw, what);
            if (PQresultStatus(raw) == PGRES_TUPLES_OK) continue; // the end of the rows
            if (++rows % rows_per_poll == 0) poll();
            sink(decode(raw));
        }
    }

    EntryPtr decode(const PGresult* r) {
        auto e = std::make_shared<Entry>();
        e->id_source.assign(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
        e->identifier.assign(PQgetvalue(r, 0, 1), PQgetlength(r, 0, 1));
        const size_t bytes = static_cast<size_t>(PQgetlength(r, 0, 2));
        if (bytes % 4 != 0)
            fail(KESTRO_CATALOG_E_CORRUPT, "catalog " + db_.name() + " is damaged: reference '" +
                                               e->identifier + "' has " + std::to_string(bytes) +
                                               " bytes of frames");
        e->frames.resize(bytes / 4);
        std::memcpy(e->frames.data(), PQgetvalue(r, 0, 2), bytes);
        std::vector<std::string> keys, values;
        if (!read_text_array(PQgetvalue(r, 0, 3), PQgetlength(r, 0, 3), keys) ||
            !read_text_array(PQgetvalue(r, 0, 4), PQgetlength(r, 0, 4), values) ||
            keys.size() != values.size())
            fail(KESTRO_CATALOG_E_CORRUPT, "catalog " + db_.name() +
                                               " is damaged: the metadata of reference '" + e->identifier +
                                               "' are not pairs of texts");
        for (size_t i = 0; i < keys.size(); ++i)
            e->metadata.emplace_back(std::move(keys[i]), std::move(values[i]));
        check_entry(*e, true);
        return e;
    }

    // ---- Writing ------------------------------------------------------------------------

    // Opens a batch's transaction. A connection the server closed since the last batch (a
    // restart, an idle timeout) shows only when it is used: nothing of the batch has been
    // sent then, so the transaction is begun once more on a new connection.
    void begin(const std::string& what) {
        db_.reconnect_if_lost();
        try {
            db_.exec("BEGIN", what);
        } catch (const Failure&) {
            if (PQstatus(db_.raw()) == CONNECTION_OK) throw;
            db_.reconnect_if_lost();
            db_.exec("BEGIN", what);
        }
    }

    // The last change of each reference, in key order (see the top of the file).
    static std::vector<const Change*> in_lock_order(const std::vector<Change>& changes) {
        std::map<std::pair<std::string_view, std::string_view>, const Change*> last;
        for (const Change& c : changes) {
            const std::string& source = c.remove ? c.id_source : c.entry->id_source;
            const std::string& identifier = c.remove ? c.identifier : c.entry->identifier;
            last[{source, identifier}] = &c;
        }
        std::vector<const Change*> out;
        out.reserve(last.size());
        for (const auto& [key, c] : last)
            out.push_back(c);
        return out;
    }

    void write(const Change& c, const std::string& what) {
        using pg::Param;
        if (c.remove) {
            db_.run_prepared("delete", {Param::text(c.id_source), Param::text(c.identifier)}, false, what);
            return;
        }
        const Entry& e = *c.entry;
        const std::string keys = text_array(e.metadata, true), values = text_array(e.metadata, false);
        db_.run_prepared("upsert",
                         {Param::binary(e.id_source.data(), e.id_source.size()),
                          Param::binary(e.identifier.data(), e.identifier.size()),
                          Param::binary(e.frames.data(), e.frames.size() * 4),
                          Param::binary(keys.data(), keys.size()),
                          Param::binary(values.data(), values.size())},
                         false, what);
    }

    bool readonly_;
    kestro_catalog_abort_fn abort_; // null once the open is over
    void* abort_data_;
    mutable std::mutex mutex_; // one statement at a time on the connection
    mutable pg::Connection db_;
    uint32_t schema_ = current_schema;
};

static_assert(std::endian::native == std::endian::little,
              "frames are stored little-endian as they are in memory");

} // namespace

std::unique_ptr<Store> open_pg_store(const std::string& address, const OpenRequest& request) {
    return std::make_unique<PgStore>(address, request);
}

} // namespace kestro::catalog

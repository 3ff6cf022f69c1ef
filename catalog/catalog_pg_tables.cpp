/*
 * catalog_pg_tables.cpp - the catalog's tables in one PostgreSQL database (see the header).
 */
#include "catalog_pg_tables.h"

#include "catalog_pg_postings.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

namespace kestro::catalog::pg {

namespace {

// The advisory lock that creators of a catalog in one database take (the catalog's mark).
constexpr const char* create_lock = "SELECT pg_advisory_xact_lock(1262703687)";
// Statements of a batch sent before their answers are read: the answers of so many (a few
// kilobytes) always fit the socket's buffers, so that the server never waits for the client
// to read while the client waits for the server to read.
constexpr size_t statements_per_sync = 256;
// The type of a text array's elements, as the binary array format names it.
constexpr uint32_t text_oid = 25;

// The check on the boolean primary key admits only the value true, so kestro_catalog can hold at
// most one row, and check() refuses a catalog that does not hold exactly one. The version inserted
// at the end has to equal current_schema, or check() would refuse the catalog create() has just
// made. EXTERNAL storage keeps large frames out of line and uncompressed.
constexpr const char* schema_sql =
    "CREATE TABLE kestro_catalog(singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),"
    " schema_version integer NOT NULL);"
    "CREATE SEQUENCE kestro_reference_number AS integer;"
    "CREATE TABLE kestro_reference(id_source text NOT NULL, identifier text NOT NULL,"
    " frames bytea NOT NULL, metadata_keys text[] NOT NULL, metadata_values text[] NOT NULL,"
    " number integer NOT NULL UNIQUE DEFAULT nextval('kestro_reference_number'), PRIMARY KEY (id_source, "
    "identifier));"
    "ALTER TABLE kestro_reference ALTER COLUMN frames SET STORAGE EXTERNAL;"
    "INSERT INTO kestro_catalog(schema_version) VALUES (2);";
// A replace overwrites every column outside the key, the number included. Postings written under
// the old number then belong to no row of kestro_reference, so no posting has to be searched for
// and deleted here. The parameters are in the order write() sends them.
constexpr const char* upsert_sql =
    "INSERT INTO kestro_reference(id_source, identifier, frames, metadata_keys, metadata_values, number)"
    " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (id_source, identifier) DO UPDATE SET"
    " frames = EXCLUDED.frames, metadata_keys = EXCLUDED.metadata_keys,"
    " metadata_values = EXCLUDED.metadata_values, number = EXCLUDED.number";
// The two arrays are unnested side by side, so element i of $1 is the group of element i of $3,
// and all rows share batch $2. Groups {3, 7} with two byte strings give two rows. The arrays must
// be equally long: unnest pads the shorter with nulls.
constexpr const char* append_runs_sql = "INSERT INTO kestro_posting_run(grp, batch, postings)"
                                        " SELECT g, $2, p FROM unnest($1::integer[], $3::bytea[]) AS t(g, p)";
// One row, and so one new number, comes back per unit of $1. A sequence does not take part in
// rollback: numbers drawn by a failed batch are skipped, not handed out again.
constexpr const char* numbers_sql =
    "SELECT nextval('kestro_reference_number')::integer FROM generate_series(1, $1::integer)";
constexpr const char* delete_sql = "DELETE FROM kestro_reference WHERE id_source = $1 AND identifier = $2";
// decode() reads these columns by position, so their order here and the indexes there must change
// together.
constexpr const char* select_sql = "SELECT id_source, identifier, frames, metadata_keys, metadata_values"
                                   " FROM kestro_reference ORDER BY id_source, identifier";

// ---- Binary values -----------------------------------------------------------------------

// A one-dimensional text array in the server's binary format.
std::string text_array(const std::vector<std::pair<std::string, std::string>>& metadata, bool keys) {
    // For the single pair ("a", "xy") the keys take 25 bytes: 12 of header, 4 for the element
    // count, 4 for the lower bound, 4 for the length and 1 for the text. Keys and values are built
    // by two calls that walk the same vector, so equal positions in the two arrays belong to one
    // pair.
    std::string out;
    put_u32(out, metadata.empty() ? 0 : 1); // dimensions
    put_u32(out, 0);                        // no nulls
    put_u32(out, text_oid);
    // An empty array has no dimensions, hence neither count nor lower bound: it ends after 12
    // bytes, the form read_text_array() expects for it.
    if (metadata.empty()) return out;
    put_u32(out, static_cast<uint32_t>(metadata.size()));
    put_u32(out, 1); // lower bound
    for (const auto& [k, v] : metadata) {
        const std::string& s = keys ? k : v;
        put_u32(out, static_cast<uint32_t>(s.size()));
        out += s;
    }
    return out;
}

// Reads a text array of the binary format into texts; false when it is not one.
bool read_text_array(const char* p, size_t n, std::vector<std::string>& texts) {
    // The header is three 32-bit values: dimensions, null flag, element type. The flag is not
    // looked at, because a null element is caught by its length below.
    if (n < 12) return false;
    const uint32_t dims = read_u32(p);
    if (read_u32(p + 8) != text_oid || dims > 1) return false;
    if (dims == 0) return n == 12;
    if (n < 20) return false;
    const uint32_t count = read_u32(p + 12);
    size_t at = 20;
    for (uint32_t i = 0; i < count; ++i) {
        // The subtraction cannot wrap: at starts at 20, which n has been checked to reach, and
        // moves on only by amounts found to fit.
        if (n - at < 4) return false;
        const uint32_t len = read_u32(p + at);
        at += 4;
        if (len > n - at) return false; // a null (-1) is refused here too
        texts.emplace_back(p + at, len);
        at += len;
    }
    // Bytes left over after the last element make the value invalid as well.
    return at == n;
}

// write() sends the memory of the frames vector as it is and decode() copies the bytes straight
// back, with no swapping in between.
static_assert(std::endian::native == std::endian::little,
              "frames are stored little-endian as they are in memory");

} // namespace

// ---- Schema --------------------------------------------------------------------------------

void Tables::create(const char* extra) {
    // Table creation is transactional in PostgreSQL, so a failure in any statement, extra
    // included, leaves nothing behind. On a database that already has a catalog, extra is not run.
    const std::string what = "cannot create catalog " + name();
    db_.exec("BEGIN", what);
    try {
        db_.run(create_lock, {}, false, what);
        // Asked only once the lock is held: a second creator waits for the first one's commit,
        // then finds the table and creates nothing. Asked earlier, both could see no table and the
        // later one would fail.
        if (!table_exists("kestro_catalog")) {
            db_.exec(schema_sql, what);
            db_.exec(postings_schema_sql, what);
            if (extra) db_.exec(extra, what);
        }
        db_.exec("COMMIT", what);
    } catch (...) {
        rollback();
        throw;
    }
}

bool Tables::table_exists(const char* table) {
    // to_regclass gives null for an unknown name instead of raising an error, which inside
    // create() would abort the open transaction.
    Result r = db_.run("SELECT to_regclass($1) IS NOT NULL", {Param::text(table)}, false,
                       "cannot read catalog " + name());
    return PQntuples(r.get()) == 1 && std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
}

uint32_t Tables::check() {
    if (!table_exists("kestro_catalog"))
        fail(KESTRO_CATALOG_E_IO,
             "cannot open catalog " + name() + ": the database holds no catalog (catalog create makes one)");
    Result r =
        db_.run("SELECT schema_version FROM kestro_catalog", {}, false, "cannot read catalog " + name());
    if (PQntuples(r.get()) != 1)
        fail(KESTRO_CATALOG_E_CORRUPT, "catalog " + name() + " is damaged: its table kestro_catalog holds " +
                                           std::to_string(PQntuples(r.get())) + " rows, not one");
    const long version = std::strtol(PQgetvalue(r.get(), 0, 0), nullptr, 10);
    if (version > static_cast<long>(current_schema))
        fail(KESTRO_CATALOG_E_VERSION, "catalog " + name() + " has schema version " +
                                           std::to_string(version) + "; this program reads version " +
                                           std::to_string(current_schema));
    if (version < static_cast<long>(current_schema) && version >= 1)
        fail(KESTRO_CATALOG_E_VERSION,
             "catalog " + name() + " has schema version " + std::to_string(version) +
                 ", without postings on the server; this program reads version " +
                 std::to_string(current_schema) + ": copy it into a new catalog (tonvale catalog copy)");
    if (version < 1)
        fail(KESTRO_CATALOG_E_CORRUPT,
             "catalog " + name() + " is damaged: schema version " + std::to_string(version));
    // The tables are looked for after the version is accepted, so that a catalog of an older
    // schema, which has no postings tables, is reported by its version and not as damaged.
    for (const char* table : {"kestro_reference", "kestro_posting", "kestro_posting_run"})
        if (!table_exists(table))
            fail(KESTRO_CATALOG_E_CORRUPT,
                 "catalog " + name() + " is damaged: it has no table " + std::string(table));
    return static_cast<uint32_t>(version);
}

void Tables::prepare_writes() {
    db_.prepare("upsert", upsert_sql, 6, "cannot open catalog " + name());
    db_.prepare("append_runs", append_runs_sql, 3, "cannot open catalog " + name());
    db_.prepare("numbers", numbers_sql, 1, "cannot open catalog " + name());
    db_.prepare("delete", delete_sql, 2, "cannot open catalog " + name());
}

// ---- Writing -------------------------------------------------------------------------------

// A connection the server closed since the last batch (a restart, an idle timeout) shows
// only when it is used: nothing of the batch has been sent then, so the transaction is begun
// once more on a new connection.
void Tables::begin() {
    const std::string what = "cannot write catalog " + name();
    db_.reconnect_if_lost();
    try {
        db_.exec("BEGIN", what);
    } catch (const Failure&) {
        // A failure on a connection that still works is the server's own answer, and is passed on.
        // Only a lost connection earns the second attempt, and a failure of that one reaches the
        // caller.
        if (PQstatus(db_.raw()) == CONNECTION_OK) throw;
        db_.reconnect_if_lost();
        db_.exec("BEGIN", what);
    }
}

// New reference numbers, one per add of the batch, taken before the batch's statements go.
std::vector<uint32_t> Tables::new_numbers(size_t count) {
    std::vector<uint32_t> out;
    if (count == 0) return out;
    std::string n;
    // The server reads these four bytes as a signed integer. A count of 2^31 would arrive
    // negative, generate_series would give no rows, and the size comparison below would fail the
    // batch.
    put_u32(n, static_cast<uint32_t>(count));
    Result r =
        db_.run_prepared("numbers", {Param::binary(n.data(), 4)}, true, "cannot write catalog " + name());
    for (int row = 0; row < PQntuples(r.get()); ++row)
        out.push_back(read_u32(PQgetvalue(r.get(), row, 0)));
    if (out.size() != count)
        fail(KESTRO_CATALOG_E_IO, "cannot write catalog " + name() + ": no reference numbers");
    return out;
}

void Tables::write(const std::vector<const Change*>& changes) {
    // Runs inside the transaction begin() opened and does not commit it. With numbers 41 and 42,
    // the changes add A, remove B, add C give A 41 and C 42, and the postings go in as batch 41. A
    // batch of removals alone draws no numbers and appends no postings.
    const size_t adds = static_cast<size_t>(
        std::count_if(changes.begin(), changes.end(), [](const Change* c) { return !c->remove; }));
    const std::vector<uint32_t> numbers = new_numbers(adds);
    std::vector<std::pair<const Entry*, uint32_t>> numbered;
    Pipeline pipeline(db_, "cannot write catalog " + name());
    size_t sent = 0;
    for (const Change* c : changes) {
        if (c->remove) {
            // Only the reference row goes. Its postings stay in their tables, under a number no
            // row carries any longer, until a compaction drops them.
            pipeline.send_prepared("delete", {Param::text(c->id_source), Param::text(c->identifier)});
        } else {
            const Entry& e = *c->entry;
            // The size before the push is the count of adds so far, which makes it the index of
            // the next unused number; removals do not advance it.
            numbered.push_back({&e, numbers[numbered.size()]});
            std::string number;
            put_u32(number, numbered.back().second);
            const std::string keys = text_array(e.metadata, true), values = text_array(e.metadata, false);
            pipeline.send_prepared("upsert", {Param::binary(e.id_source.data(), e.id_source.size()),
                                              Param::binary(e.identifier.data(), e.identifier.size()),
                                              Param::binary(e.frames.data(), e.frames.size() * 4),
                                              Param::binary(keys.data(), keys.size()),
                                              Param::binary(values.data(), values.size()),
                                              Param::binary(number.data(), 4)});
        }
        // With 600 changes this syncs after 256 and 512, leaving 88 for after the loop. A sync
        // does not commit here, because the transaction was begun explicitly.
        if (++sent % statements_per_sync == 0) pipeline.sync();
    }
    // The batch's postings, numbered by its first reference (a number no other batch has).
    if (!numbered.empty()) append_runs(pipeline, numbered, numbers.front());
    pipeline.sync();
}

void Tables::rollback() noexcept {
    // On a lost connection there is nothing to send: the server itself rolls back a transaction
    // whose client is gone. The result is freed without being examined, so an error being handled
    // by the caller is not replaced by another.
    if (PQstatus(db_.raw()) == CONNECTION_OK) Result(PQexec(db_.raw(), "ROLLBACK"));
}

std::vector<const Change*> in_lock_order(const std::vector<Change>& changes) {
    // The map sorts by source and identifier, so batches that touch the same references lock their
    // rows in the same order and cannot deadlock on them. Its keys are views into the changes, and
    // the pointers returned point there too, so the caller's vector must outlive the result.
    std::map<std::pair<std::string_view, std::string_view>, const Change*> last;
    for (const Change& c : changes) {
        const std::string& source = c.remove ? c.id_source : c.entry->id_source;
        const std::string& identifier = c.remove ? c.identifier : c.entry->identifier;
        // A later change to the same reference replaces the earlier one: add x followed by remove
        // x leaves only the removal.
        last[{source, identifier}] = &c;
    }
    std::vector<const Change*> out;
    out.reserve(last.size());
    for (const auto& [key, c] : last)
        out.push_back(c);
    return out;
}

// ---- Reading -------------------------------------------------------------------------------

void Tables::start_reading() {
    // Single-row mode has to be requested directly after the send, before any result is fetched.
    // The final 1 asks for binary values, which decode() relies on. From here the connection can
    // take no other command until the rows are read to the end or drain() is called.
    PGconn* conn = db_.raw();
    if (!PQsendQueryParams(conn, select_sql, 0, nullptr, nullptr, nullptr, nullptr, 1) ||
        !PQsetSingleRowMode(conn))
        fail(KESTRO_CATALOG_E_IO, "cannot read catalog " + name() + ": " + db_.last_error());
}

EntryPtr Tables::next_row() {
    // Blocks until a row arrives. After the last row libpq delivers an empty result with another
    // status, which the loop passes over, and then null, which ends the reading. Each result is
    // owned before it is checked, so a throw still frees it.
    while (PGresult* raw = PQgetResult(db_.raw())) {
        Result r(raw);
        db_.check(raw, "cannot read catalog " + name());
        if (PQresultStatus(raw) == PGRES_SINGLE_TUPLE) return decode(raw, 0);
    }
    return nullptr;
}

EntryPtr Tables::row_if_ready(bool& done) {
    // A null return has two meanings, told apart by done: false means that no whole row has
    // arrived yet and the caller should try again later, true that the rows have ended.
    done = false;
    // Only when what has arrived holds no whole row: libpq moves the rest of its buffer to the
    // front at every read, which for a buffer of many rows would cost more than the rows.
    if (PQisBusy(db_.raw()) && !PQconsumeInput(db_.raw()))
        fail(KESTRO_CATALOG_E_IO, "cannot read catalog " + name() + ": " + db_.last_error());
    // PQgetResult would block while libpq is busy, so it is called only when a result is complete.
    while (!PQisBusy(db_.raw())) {
        PGresult* raw = PQgetResult(db_.raw());
        if (!raw) {
            done = true;
            return nullptr;
        }
        Result r(raw);
        db_.check(raw, "cannot read catalog " + name());
        if (PQresultStatus(raw) == PGRES_SINGLE_TUPLE) return decode(raw, 0);
    }
    return nullptr;
}

void Tables::drain() noexcept {
    // Waits for the rest of the answer and discards it, errors included, which frees the
    // connection for its next command.
    while (PGresult* r = PQgetResult(db_.raw()))
        PQclear(r);
}

EntryPtr Tables::decode(const PGresult* r, int row) {
    auto e = std::make_shared<Entry>();
    e->id_source.assign(PQgetvalue(r, row, 0), PQgetlength(r, row, 0));
    e->identifier.assign(PQgetvalue(r, row, 1), PQgetlength(r, row, 1));
    const size_t bytes = static_cast<size_t>(PQgetlength(r, row, 2));
    // A frame is 4 bytes: 4000 bytes are 1000 frames, while 4002 could not have come from write().
    if (bytes % 4 != 0)
        fail(KESTRO_CATALOG_E_CORRUPT, "catalog " + name() + " is damaged: reference '" + e->identifier +
                                           "' has " + std::to_string(bytes) + " bytes of frames");
    e->frames.resize(bytes / 4);
    std::memcpy(e->frames.data(), PQgetvalue(r, row, 2), bytes);
    std::vector<std::string> keys, values;
    if (!read_text_array(PQgetvalue(r, row, 3), PQgetlength(r, row, 3), keys) ||
        !read_text_array(PQgetvalue(r, row, 4), PQgetlength(r, row, 4), values) ||
        keys.size() != values.size())
        fail(KESTRO_CATALOG_E_CORRUPT, "catalog " + name() + " is damaged: the metadata of reference '" +
                                           e->identifier + "' are not pairs of texts");
    for (size_t i = 0; i < keys.size(); ++i)
        e->metadata.emplace_back(std::move(keys[i]), std::move(values[i]));
    check_entry(*e, true);
    return e;
}

uint64_t Tables::size() {
    // The total size of a relation covers its indexes and its out-of-line storage, where large
    // frames are kept. An answer of an unexpected shape counts as 0 rather than as an error.
    Result r =
        db_.run("SELECT (pg_total_relation_size('kestro_reference') +"
                " pg_total_relation_size('kestro_catalog') + pg_total_relation_size('kestro_posting') +"
                " pg_total_relation_size('kestro_posting_run'))::bigint",
                {}, true, "cannot read catalog " + name());
    return PQntuples(r.get()) == 1 && PQgetlength(r.get(), 0, 0) == 8
               ? static_cast<uint64_t>(read_i64(PQgetvalue(r.get(), 0, 0)))
               : 0;
}

} // namespace kestro::catalog::pg

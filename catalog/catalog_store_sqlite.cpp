/*
 * catalog_store_sqlite.cpp - the catalog file: one SQLite database in write-ahead-log mode.
 *
 * Schema (version 1, in PRAGMA user_version; the file is marked as a catalog by its
 * application id):
 *   reference(id INTEGER PRIMARY KEY, id_source TEXT, identifier TEXT, frame_count INTEGER,
 *             frames BLOB)  -- frames: frame_count little-endian 32-bit values
 *             UNIQUE (id_source, identifier)
 *   metadata(reference_id INTEGER, ordinal INTEGER, key TEXT, value TEXT)
 *             PRIMARY KEY (reference_id, ordinal)
 * Every batch of changes is one transaction, so a process killed while writing leaves the
 * file with each batch in full or not at all. With synchronous=NORMAL a committed batch
 * survives the process; a power loss may lose the last batches but never half of one.
 */
#include "catalog_store.h"

#include <sqlite3.h>

#include <bit>
#include <cctype>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace kestro::catalog {

namespace {

constexpr int application_id = 0x4B435447; // marks the file as a catalog
constexpr uint32_t current_schema = 1;

const char* const schema_sql =
    "CREATE TABLE reference(id INTEGER PRIMARY KEY, id_source TEXT NOT NULL,"
    " identifier TEXT NOT NULL, frame_count INTEGER NOT NULL, frames BLOB NOT NULL,"
    " UNIQUE (id_source, identifier));"
    "CREATE TABLE metadata(reference_id INTEGER NOT NULL, ordinal INTEGER NOT NULL,"
    " key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (reference_id, ordinal))"
    " WITHOUT ROWID;";

// The code of the catalog for an engine result: damage and foreign files are E_CORRUPT,
// memory E_NO_MEMORY, everything else E_IO. With content set the result comes from reading
// an existing file with the catalog's own fixed statements, so an SQL error there (no such
// column or table, an unsupported file format, a value of the wrong type or size) means the
// file's schema or header is not a catalog's: E_CORRUPT too. Failures to reach the file (I/O,
// permissions, locks) stay E_IO.
uint32_t code_of(int rc, bool content) {
    switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
        return KESTRO_CATALOG_E_CORRUPT;
    case SQLITE_ERROR:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
        return content ? KESTRO_CATALOG_E_CORRUPT : KESTRO_CATALOG_E_IO;
    case SQLITE_NOMEM:
        return KESTRO_CATALOG_E_NO_MEMORY;
    default:
        return KESTRO_CATALOG_E_IO;
    }
}

// The connection and the statements kept on it, closed when a constructor fails part way.
struct Connection {
    sqlite3* p = nullptr;
    ~Connection() { sqlite3_close(p); }
};
struct StatementCache {
    std::vector<sqlite3_stmt*> s;
    ~StatementCache() {
        for (sqlite3_stmt* st : s)
            sqlite3_finalize(st);
    }
};

struct Statement {
    sqlite3_stmt* s = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(s); }
};

// A file: URI naming path, with every byte outside the unreserved set and '/' escaped.
std::string file_uri(const std::string& path, const char* query) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char ch : path) {
        if (std::isalnum(ch) || std::strchr("/-._~", ch)) {
            uri += static_cast<char>(ch);
        } else {
            uri += '%';
            uri += hex[ch >> 4];
            uri += hex[ch & 15];
        }
    }
    return uri + "?" + query;
}

// A catalog that is read where it cannot be written beside: the log's shared-memory file
// cannot be made, so a plain read-only open fails. When no write-ahead log is left beside
// the file (every writer closed cleanly), the file is read as an unchanging snapshot.
bool read_as_snapshot(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return ::access(dir.c_str(), W_OK) != 0 && ::access((path + "-wal").c_str(), F_OK) != 0;
}

class SqliteStore final : public Store {
  public:
    SqliteStore(std::string path, uint32_t flags)
        : path_(std::move(path)), readonly_(flags & KESTRO_CATALOG_OPEN_READONLY) {
        struct stat st;
        const bool exists = ::stat(path_.c_str(), &st) == 0;
        if (!exists && !(flags & KESTRO_CATALOG_OPEN_CREATE))
            fail(KESTRO_CATALOG_E_IO, "cannot open catalog " + path_ + ": no such file");
        if (exists && S_ISREG(st.st_mode) && st.st_size == 0)
            fail(KESTRO_CATALOG_E_CORRUPT, "file is not a catalog: " + path_ + " is empty");
        const int open_flags =
            readonly_ ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        const bool snapshot = readonly_ && exists && read_as_snapshot(path_);
        const std::string name = snapshot ? file_uri(path_, "immutable=1") : path_;
        int rc = sqlite3_open_v2(
            name.c_str(), &db_, open_flags | SQLITE_OPEN_NOMUTEX | (snapshot ? SQLITE_OPEN_URI : 0), nullptr);
        if (rc != SQLITE_OK) fail_db(rc, "cannot open catalog " + path_);
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, 5000);
        if (!exists) {
            exec("PRAGMA journal_mode=WAL", "cannot create catalog " + path_);
            exec(std::string("BEGIN IMMEDIATE;") + schema_sql +
                     "PRAGMA application_id=" + std::to_string(application_id) +
                     ";PRAGMA user_version=" + std::to_string(current_schema) + ";COMMIT",
                 "cannot create catalog " + path_);
        } else {
            const int64_t app = pragma("application_id");
            if (app != application_id)
                fail(KESTRO_CATALOG_E_CORRUPT,
                     "file is not a catalog: " + path_ + " is a database of another kind");
            schema_ = static_cast<uint32_t>(pragma("user_version"));
            if (schema_ > current_schema)
                fail(KESTRO_CATALOG_E_VERSION, "catalog " + path_ + " has schema version " +
                                                   std::to_string(schema_) + "; this program reads version " +
                                                   std::to_string(current_schema));
            if (schema_ == 0)
                fail(KESTRO_CATALOG_E_CORRUPT, "file is not a catalog: " + path_ + " has no catalog schema");
            if (!readonly_) exec("PRAGMA journal_mode=WAL", "cannot open catalog " + path_, true);
            check_integrity("quick_check");
        }
        exec("PRAGMA synchronous=NORMAL", "cannot open catalog " + path_, exists);
    }

    void load(const std::function<void(EntryPtr)>& sink) override { read_all(sink); }

    void apply(const std::vector<Change>& changes) override {
        if (readonly_) fail(KESTRO_CATALOG_E_STATE, "the catalog is open read-only");
        exec("BEGIN IMMEDIATE", "cannot write catalog " + path_);
        try {
            for (const Change& c : changes) {
                if (c.remove) {
                    erase(c.id_source, c.identifier);
                } else {
                    erase(c.entry->id_source, c.entry->identifier);
                    insert(*c.entry);
                }
            }
            exec("COMMIT", "cannot write catalog " + path_);
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    void verify(const std::function<void(EntryPtr)>& sink) override {
        check_integrity("integrity_check");
        read_all(sink);
    }

    uint64_t file_size() const override {
        uint64_t total = 0;
        struct stat st;
        if (::stat(path_.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
        if (::stat((path_ + "-wal").c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
        return total;
    }
    uint32_t schema_version() const override { return schema_ ? schema_ : current_schema; }

  private:
    // ---- Engine helpers ---------------------------------------------------------------

    // content: rc comes from reading what an existing file holds (see code_of).
    [[noreturn]] void fail_db(int rc, const std::string& what, bool content = false) const {
        const char* detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        const uint32_t code = code_of(rc, content);
        if (code == KESTRO_CATALOG_E_NO_MEMORY) throw std::bad_alloc();
        if (code == KESTRO_CATALOG_E_CORRUPT)
            fail(code, "catalog " + path_ + " is damaged or not a catalog: " + detail);
        fail(code, what + ": " + detail);
    }
    void exec(const std::string& sql, const std::string& what, bool content = false) {
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) fail_db(rc, what, content);
    }
    int64_t pragma(const char* name) {
        Statement st;
        int rc = sqlite3_prepare_v2(db_, (std::string("PRAGMA ") + name).c_str(), -1, &st.s, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
        if (rc != SQLITE_ROW) fail_db(rc, "cannot read catalog " + path_, true);
        return sqlite3_column_int64(st.s, 0);
    }
    sqlite3_stmt* cached(size_t which, const char* sql) {
        if (cached_.size() <= which) cached_.resize(which + 1, nullptr);
        if (!cached_[which]) {
            int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached_[which], nullptr);
            if (rc != SQLITE_OK) fail_db(rc, "cannot write catalog " + path_);
        }
        sqlite3_reset(cached_[which]);
        sqlite3_clear_bindings(cached_[which]);
        return cached_[which];
    }
    void step_done(sqlite3_stmt* s) {
        int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) fail_db(rc, "cannot write catalog " + path_);
        sqlite3_reset(s);
    }
    void check_integrity(const char* pragma_name) {
        Statement st;
        int rc = sqlite3_prepare_v2(db_, (std::string("PRAGMA ") + pragma_name + "(1)").c_str(), -1, &st.s,
                                    nullptr);
        if (rc != SQLITE_OK) fail_db(rc, "cannot read catalog " + path_, true);
        rc = sqlite3_step(st.s);
        if (rc != SQLITE_ROW) fail_db(rc, "cannot read catalog " + path_, true);
        const char* result = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
        if (!result || std::strcmp(result, "ok") != 0)
            fail(KESTRO_CATALOG_E_CORRUPT,
                 "catalog " + path_ + " is damaged: " + (result ? result : "integrity check gave no answer"));
    }

    // ---- Reading and writing ----------------------------------------------------------

    // Reads every reference in id order. The unique index on (id_source, identifier) is not
    // what the rows are read through, and the quick check at open does not compare it with
    // the table, so a damaged file can hold one reference twice: refused here, as the loader
    // visits every row anyway.
    void read_all(const std::function<void(EntryPtr)>& sink) {
        std::unordered_set<std::string> seen; // id_source NUL identifier
        Statement refs, meta;
        int rc = sqlite3_prepare_v2(
            db_, "SELECT id, id_source, identifier, frame_count, frames FROM reference ORDER BY id", -1,
            &refs.s, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_prepare_v2(
                db_, "SELECT reference_id, key, value FROM metadata ORDER BY reference_id, ordinal", -1,
                &meta.s, nullptr);
        if (rc != SQLITE_OK) fail_db(rc, "cannot read catalog " + path_, true);
        // Both statements walk the references in id order; metadata rows are merged in.
        int meta_rc = sqlite3_step(meta.s);
        for (;;) {
            rc = sqlite3_step(refs.s);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail_db(rc, "cannot read catalog " + path_, true);
            auto e = std::make_shared<Entry>();
            const int64_t id = sqlite3_column_int64(refs.s, 0);
            const char* source = reinterpret_cast<const char*>(sqlite3_column_text(refs.s, 1));
            const char* identifier = reinterpret_cast<const char*>(sqlite3_column_text(refs.s, 2));
            const int64_t count = sqlite3_column_int64(refs.s, 3);
            const void* blob = sqlite3_column_blob(refs.s, 4);
            const int64_t bytes = sqlite3_column_bytes(refs.s, 4);
            e->id_source = source ? source : "";
            e->identifier = identifier ? identifier : "";
            if (count <= 0 || count > KESTRO_CATALOG_MAX_FRAMES || bytes != count * 4 || !blob)
                fail(KESTRO_CATALOG_E_CORRUPT,
                     "catalog " + path_ + " is damaged: reference '" + e->identifier + "' has " +
                         std::to_string(bytes) + " bytes of frames for " + std::to_string(count) + " frames");
            e->frames.resize(static_cast<size_t>(count));
            std::memcpy(e->frames.data(), blob, static_cast<size_t>(bytes));
            for (; meta_rc == SQLITE_ROW && sqlite3_column_int64(meta.s, 0) <= id;
                 meta_rc = sqlite3_step(meta.s)) {
                if (sqlite3_column_int64(meta.s, 0) < id)
                    continue; // metadata of no reference: ignored (verify reports nothing of it)
                const char* k = reinterpret_cast<const char*>(sqlite3_column_text(meta.s, 1));
                const char* v = reinterpret_cast<const char*>(sqlite3_column_text(meta.s, 2));
                e->metadata.emplace_back(k ? k : "", v ? v : "");
            }
            if (meta_rc != SQLITE_ROW && meta_rc != SQLITE_DONE)
                fail_db(meta_rc, "cannot read catalog " + path_, true);
            check_entry(*e, true);
            if (!seen.insert(e->id_source + '\0' + e->identifier).second)
                fail(KESTRO_CATALOG_E_CORRUPT, "catalog " + path_ + " is damaged: reference '" +
                                                   e->identifier + "' of id source '" + e->id_source +
                                                   "' is stored twice");
            sink(std::move(e));
        }
    }

    void erase(const std::string& source, const std::string& identifier) {
        sqlite3_stmt* s = cached(0, "DELETE FROM metadata WHERE reference_id IN"
                                    " (SELECT id FROM reference WHERE id_source = ?1 AND identifier = ?2)");
        sqlite3_bind_text(s, 1, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, identifier.data(), static_cast<int>(identifier.size()), SQLITE_STATIC);
        step_done(s);
        s = cached(1, "DELETE FROM reference WHERE id_source = ?1 AND identifier = ?2");
        sqlite3_bind_text(s, 1, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, identifier.data(), static_cast<int>(identifier.size()), SQLITE_STATIC);
        step_done(s);
    }

    void insert(const Entry& e) {
        sqlite3_stmt* s = cached(
            2, "INSERT INTO reference(id_source, identifier, frame_count, frames) VALUES (?1, ?2, ?3, ?4)");
        sqlite3_bind_text(s, 1, e.id_source.data(), static_cast<int>(e.id_source.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, e.identifier.data(), static_cast<int>(e.identifier.size()), SQLITE_STATIC);
        sqlite3_bind_int64(s, 3, static_cast<int64_t>(e.frames.size()));
        sqlite3_bind_blob(s, 4, e.frames.data(), static_cast<int>(e.frames.size() * 4), SQLITE_STATIC);
        step_done(s);
        const int64_t id = sqlite3_last_insert_rowid(db_);
        for (size_t i = 0; i < e.metadata.size(); ++i) {
            s = cached(3, "INSERT INTO metadata(reference_id, ordinal, key, value) VALUES (?1, ?2, ?3, ?4)");
            sqlite3_bind_int64(s, 1, id);
            sqlite3_bind_int64(s, 2, static_cast<int64_t>(i));
            const auto& [k, v] = e.metadata[i];
            sqlite3_bind_text(s, 3, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
            sqlite3_bind_text(s, 4, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            step_done(s);
        }
    }

    std::string path_;
    bool readonly_;
    Connection connection_;
    sqlite3*& db_ = connection_.p;
    uint32_t schema_ = 0;
    StatementCache cache_;
    std::vector<sqlite3_stmt*>& cached_ = cache_.s;
};

static_assert(std::endian::native == std::endian::little,
              "frames are stored little-endian as they are in memory");

} // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path, uint32_t flags) {
    return std::make_unique<SqliteStore>(path, flags);
}

} // namespace kestro::catalog

/*
 * catalog_store_sqlite.cpp - the catalog file: one SQLite database in write-ahead-log mode.
 *
 * Schema (version 2, in PRAGMA user_version; the file is marked as a catalog by its
 * application id; the tables are in catalog_sqlite_schema.h):
 *   reference(id INTEGER PRIMARY KEY, id_source TEXT, identifier TEXT, frame_count INTEGER,
 *             frames BLOB, checksum INTEGER)  -- frames: frame_count little-endian 32-bit
 *             values; checksum: entry_checksum of the reference
 *             UNIQUE (id_source, identifier)
 *   metadata(reference_id INTEGER, ordinal INTEGER, key TEXT, value TEXT)
 *             PRIMARY KEY (reference_id, ordinal)
 *   catalog_state(generation INTEGER)  -- one row, counted up by every write transaction
 *   index_image(id_source, part, chunk, data)  -- saved indexes, see save_image
 * Every batch of changes is one transaction, so a process killed while writing leaves the
 * file with each batch in full or not at all. With synchronous=NORMAL a committed batch
 * survives the process; a power loss may lose the last batches but never half of one.
 *
 * A file of version 1 (no checksums, no saved index) opens read-only as it is, its
 * references unchecked; a writable open upgrades it to version 2 in one transaction, so an
 * interrupted upgrade leaves the file of version 1.
 *
 * A catalog is a file people receive, so it is opened as untrusted input: the engine runs in
 * defensive mode with the schema untrusted and triggers and views off, and the schema must
 * hold exactly the tables of its version, defined by the very statements below (the engine's
 * statistics tables may sit beside them). Anything else, a view or trigger above all, would
 * run its own SQL whenever the catalog reads or writes, and is refused as damage.
 */
#include "catalog_checksum.h"
#include "catalog_platform.h"
#include "catalog_sqlite_schema.h"
#include "catalog_store.h"

#include <sqlite3.h>

#include <bit>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <span>
#include <unordered_set>

namespace kestro::catalog {

namespace {

using schema::application_id;
constexpr uint32_t current_schema = schema::current;

// How long a writer waits for another one's lock before it gives up, and the step between
// two looks at the lock (and at the caller's abort callback).
constexpr int busy_limit_ms = 5000;
constexpr int busy_step_ms = 10;
// Engine instructions between two calls of the caller's abort callback during an open.
constexpr int progress_step = 1000;
// Longest part of a schema object's name that a message quotes.
constexpr size_t max_quoted_name = 64;
// While an open reads the file (its quick check and every reference) the engine reads it
// through a memory map of up to this many bytes (the engine's own ceiling) rather than a
// system call per page: a 50,000-reference open took three quarters of the time. The map is
// dropped when the open is over, since a file cut short by another program while mapped
// ends the process instead of failing a read.
constexpr const char* open_map_sql = "PRAGMA mmap_size=2147418112";
constexpr const char* no_map_sql = "PRAGMA mmap_size=0";

// The code of the catalog for an engine result: damage and foreign files are E_CORRUPT,
// memory E_NO_MEMORY, an interrupted statement E_ABORTED, everything else E_IO. With content
// set the result comes from reading an existing file with the catalog's own fixed statements,
// so an SQL error there (no such column or table, an unsupported file format, a value of the
// wrong type or size) means the file's schema or header is not a catalog's: E_CORRUPT too.
// Failures to reach the file (I/O, permissions, locks) stay E_IO.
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
    case SQLITE_INTERRUPT:
        return KESTRO_CATALOG_E_ABORTED;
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

// No write-ahead log with content beside the file: every writer closed cleanly (or none
// ever wrote), so the file alone holds the catalog and may be read as a snapshot.
bool no_log_beside(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path + "-wal", ec);
    return ec || size == 0;
}

// A catalog that is read where it cannot be written beside: the log's shared-memory file
// cannot be made, so a plain read-only open fails. When no write-ahead log is left beside
// the file, the file is read as an unchanging snapshot.
bool read_as_snapshot(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return !platform::directory_writable(dir) && no_log_beside(path);
}

// What is at a catalog's path before it is opened.
enum class Found { nothing, empty_file, file };

// Looks at path without opening it: only a regular file is opened, since opening a FIFO
// blocks until a writer comes and a device is no catalog. Throws E_IO for anything else.
Found look_at(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) return Found::nothing;
    if (ec) fail(KESTRO_CATALOG_E_IO, "cannot open catalog " + path + ": " + ec.message());
    if (st.type() == fs::file_type::regular)
        return fs::file_size(path, ec) == 0 && !ec ? Found::empty_file : Found::file;
    const char* kind = st.type() == fs::file_type::directory   ? "a directory"
                       : st.type() == fs::file_type::fifo      ? "a FIFO"
                       : st.type() == fs::file_type::socket    ? "a socket"
                       : st.type() == fs::file_type::character ? "a character device"
                       : st.type() == fs::file_type::block     ? "a block device"
                                                               : "of an unknown kind";
    fail(KESTRO_CATALOG_E_IO, "cannot open catalog " + path + ": is " + kind + ", not a regular file");
}

// A schema object's name as a message quotes it: shortened when long.
std::string quoted(const char* name) {
    std::string text = name ? name : "";
    if (text.size() > max_quoted_name) text = text.substr(0, max_quoted_name) + "...";
    return "'" + text + "'";
}

// Opens a connection to name (the path or, with uri, a file: URI) set up to read a file
// nobody vouches for; the engine's result. On failure *db may hold a connection to close.
int open_untrusted(const std::string& name, int flags, bool uri, sqlite3** db) {
    int rc =
        sqlite3_open_v2(name.c_str(), db, flags | SQLITE_OPEN_NOMUTEX | (uri ? SQLITE_OPEN_URI : 0), nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_extended_result_codes(*db, 1);
    const int off_on[][2] = {{SQLITE_DBCONFIG_DEFENSIVE, 1},
                             {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                             {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
                             {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
                             {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0}};
    for (const auto& [option, value] : off_on)
        if ((rc = sqlite3_db_config(*db, option, value, nullptr)) != SQLITE_OK) return rc;
    return SQLITE_OK;
}

class SqliteStore final : public Store {
  public:
    SqliteStore(std::string path, const OpenRequest& request)
        : path_(std::move(path)), readonly_(request.flags & KESTRO_CATALOG_OPEN_READONLY),
          abort_(request.abort), abort_data_(request.abort_data) {
        const bool create = request.flags & KESTRO_CATALOG_OPEN_CREATE;
        const Found found = look_at(path_);
        if (found == Found::nothing && !create)
            fail(KESTRO_CATALOG_E_IO, "cannot open catalog " + path_ + ": no such file");
        if (found == Found::empty_file && !create)
            fail(KESTRO_CATALOG_E_CORRUPT, "file is not a catalog: " + path_ + " is empty");
        if (readonly_) {
            open_readonly();
        } else {
            connect(SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), path_, false);
            if (create && (found != Found::file || pragma("application_id") != application_id))
                create_schema();
            check_catalog();
        }
        exec("PRAGMA synchronous=NORMAL", "cannot open catalog " + path_, true);
    }

    void load(const std::function<void(EntryPtr)>& sink) override {
        // One read transaction, so that the generation is that of the rows read.
        exec("BEGIN", "cannot read catalog " + path_);
        try {
            if (schema_ >= 2) generation_ = read_generation();
            read_all(sink);
            exec("COMMIT", "cannot read catalog " + path_);
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        // The open is over: the caller's callback may not be called from here on, and the
        // file is read a page at a time.
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        abort_ = nullptr;
        sqlite3_exec(db_, no_map_sql, nullptr, nullptr, nullptr);
    }

    void apply(const std::vector<Change>& changes) override {
        if (readonly_) fail(KESTRO_CATALOG_E_STATE, "the catalog is open read-only");
        exec("BEGIN IMMEDIATE", "cannot write catalog " + path_);
        try {
            for (const Change& c : changes) {
                if (c.remove)
                    erase(c.id_source, c.identifier);
                else
                    put(*c.entry);
            }
            next_generation();
            exec("COMMIT", "cannot write catalog " + path_);
            generation_ = pending_generation_;
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    void verify(const std::function<void(EntryPtr)>& sink) override {
        check_schema(); // another program may have changed it since the open
        check_integrity("integrity_check");
        read_all(sink);
    }

    uint64_t file_size() const override {
        uint64_t total = 0;
        for (const std::string& file : {path_, path_ + "-wal"}) {
            std::error_code ec;
            const uint64_t size = std::filesystem::file_size(file, ec);
            if (!ec) total += size;
        }
        return total;
    }
    uint32_t schema_version() const override { return schema_ ? schema_ : current_schema; }

    uint64_t generation() const override { return generation_; }
    bool keeps_checksums() const override { return schema_ >= 2; }
    bool can_save_images() const override { return !readonly_ && schema_ >= 2 && !foreign_writes_; }
    std::unique_ptr<ImageReader> image(const std::string& id_source) override;
    bool save_images(const std::vector<SavedImage>& images) override;

  private:
    // ---- Opening ----------------------------------------------------------------------

    // Opens the connection to name (the path or a file: URI) and sets it up to read a file
    // nobody vouches for.
    void connect(int flags, const std::string& name, bool uri) {
        sqlite3_close(db_);
        db_ = nullptr;
        const int rc = open_untrusted(name, flags, uri, &db_);
        if (rc != SQLITE_OK) fail_db(rc, "cannot open catalog " + path_);
        name_ = name;
        uri_ = uri;
        sqlite3_busy_handler(db_, on_busy, this);
        if (abort_) sqlite3_progress_handler(db_, progress_step, on_progress, this);
        sqlite3_exec(db_, open_map_sql, nullptr, nullptr, nullptr); // advice: reads work without
    }

    // A read-only open. Where the log's shared-memory file cannot be made (a directory the
    // reader cannot write, a full disk), a file with no log beside it is read as a snapshot.
    void open_readonly() {
        const bool snapshot = read_as_snapshot(path_);
        connect(SQLITE_OPEN_READONLY, snapshot ? file_uri(path_, "immutable=1") : path_, snapshot);
        try {
            check_catalog();
        } catch (const Failure& f) {
            if (snapshot || f.code != KESTRO_CATALOG_E_IO || !shared_memory_failed() || !no_log_beside(path_))
                throw;
            connect(SQLITE_OPEN_READONLY, file_uri(path_, "immutable=1"), true);
            check_catalog();
        }
    }
    // The last failure was one of reaching the log's files, not a lock or the file itself.
    bool shared_memory_failed() const {
        switch (last_rc_ & 0xFF) {
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_FULL:
            return true;
        default:
            return false;
        }
    }

    // Makes the schema of a new catalog. Several processes may create the same catalog at
    // once: whichever takes the write lock first makes the schema, the others find it made
    // when they get the lock and go on with it. A file that holds anything is left alone (the
    // checks that follow refuse it).
    void create_schema() {
        const std::string what = "cannot create catalog " + path_;
        exec("BEGIN IMMEDIATE", what);
        try {
            if (blank())
                exec(std::string(schema::reference_sql_2) + ";" + schema::metadata_sql + ";" +
                         schema::state_sql + ";INSERT INTO catalog_state VALUES (0);" + schema::image_sql +
                         ";PRAGMA application_id=" + std::to_string(application_id) +
                         ";PRAGMA user_version=" + std::to_string(current_schema),
                     what);
            exec("COMMIT", what);
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    // A database with nothing in it: no schema object, no application id, no version.
    bool blank() {
        Statement st;
        int rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_schema", -1, &st.s, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
        if (rc != SQLITE_ROW) fail_db(rc, "cannot read catalog " + path_, true);
        return sqlite3_column_int64(st.s, 0) == 0 && pragma("application_id") == 0 &&
               pragma("user_version") == 0;
    }

    // The checks of an existing catalog: its mark, its version, its schema and a quick look
    // at its pages; then a writer switches it to the write-ahead log.
    void check_catalog() {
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
        check_schema();
        if (!readonly_) use_write_ahead_log();
        quick_check();
        if (!readonly_ && schema_ < current_schema) upgrade();
    }

    // Every object of the schema must be one of its version's objects, made by its statement,
    // and every required one must be there. Throws E_CORRUPT naming the first that is not so.
    void check_schema() {
        const std::span<const schema::Object> catalog_objects = schema::objects_of(schema_);
        Statement st;
        int rc = sqlite3_prepare_v2(db_, "SELECT type, name, sql FROM sqlite_schema", -1, &st.s, nullptr);
        if (rc != SQLITE_OK) fail_db(rc, "cannot read catalog " + path_, true);
        bool seen[std::size(schema::objects_2)] = {};
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
            const char* type = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
            const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 1));
            const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 2));
            const std::string object = std::string(type ? type : "object") + " " + quoted(name);
            size_t i = 0;
            while (i < std::size(catalog_objects) &&
                   !(type && name && std::strcmp(type, catalog_objects[i].type) == 0 &&
                     std::strcmp(name, catalog_objects[i].name) == 0))
                ++i;
            if (i == std::size(catalog_objects))
                fail(KESTRO_CATALOG_E_CORRUPT, "catalog " + path_ +
                                                   " is damaged or not a catalog: it holds the " + object +
                                                   ", which is no part of a catalog");
            const char* want = catalog_objects[i].sql;
            if (want ? !sql || std::strcmp(sql, want) != 0 : sql != nullptr)
                fail(KESTRO_CATALOG_E_CORRUPT, "catalog " + path_ + " is damaged or not a catalog: its " +
                                                   object + " is not defined as a catalog's");
            seen[i] = true;
        }
        if (rc != SQLITE_DONE) fail_db(rc, "cannot read catalog " + path_, true);
        for (size_t i = 0; i < std::size(catalog_objects); ++i)
            if (catalog_objects[i].required && !seen[i])
                fail(KESTRO_CATALOG_E_CORRUPT,
                     "catalog " + path_ + " is damaged or not a catalog: it has no " +
                         catalog_objects[i].type + " " + quoted(catalog_objects[i].name));
    }

    // Upgrades a file of version 1 to the current version in one transaction: the new
    // column and tables, a checksum for every reference as it is stored, the new version.
    // Another writer may have upgraded the file since it was checked: then only the check of
    // the new schema is left.
    void upgrade() {
        const std::string what = "cannot upgrade catalog " + path_;
        exec("BEGIN IMMEDIATE", what);
        try {
            schema_ = static_cast<uint32_t>(pragma("user_version"));
            if (schema_ == 1) {
                exec(schema::upgrade_1_to_2, what);
                std::vector<std::pair<int64_t, uint64_t>> sums;
                read_rows([&](int64_t id, EntryPtr e) { sums.emplace_back(id, entry_checksum(*e)); });
                Statement st;
                int rc = sqlite3_prepare_v2(db_, "UPDATE reference SET checksum = ?1 WHERE id = ?2", -1,
                                            &st.s, nullptr);
                if (rc != SQLITE_OK) fail_db(rc, what);
                for (const auto& [id, sum] : sums) {
                    sqlite3_bind_int64(st.s, 1, static_cast<int64_t>(sum));
                    sqlite3_bind_int64(st.s, 2, id);
                    step_done(st.s);
                }
                exec("PRAGMA user_version=" + std::to_string(current_schema), what);
            }
            exec("COMMIT", what);
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            schema_ = 1;
            throw;
        }
        schema_ = current_schema;
        check_schema();
    }

    // The file's generation: the one row of catalog_state.
    uint64_t read_generation() {
        Statement st;
        int rc = sqlite3_prepare_v2(db_, "SELECT generation FROM catalog_state", -1, &st.s, nullptr);
        if (rc != SQLITE_OK) fail_db(rc, "cannot read catalog " + path_, true);
        rc = sqlite3_step(st.s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail_db(rc, "cannot read catalog " + path_, true);
        const bool integer = rc == SQLITE_ROW && sqlite3_column_type(st.s, 0) == SQLITE_INTEGER;
        const auto generation = integer ? static_cast<uint64_t>(sqlite3_column_int64(st.s, 0)) : 0;
        if (!integer || sqlite3_step(st.s) != SQLITE_DONE)
            fail(KESTRO_CATALOG_E_CORRUPT,
                 "catalog " + path_ + " is damaged: its state table does not hold one generation");
        return generation;
    }

    // Counts the generation up inside a write transaction. A generation other than the one
    // this store knows means another connection wrote since: what this catalog holds in
    // memory is then no longer all of the file, and its index is never saved.
    void next_generation() {
        const uint64_t now = read_generation();
        if (now != generation_) foreign_writes_ = true;
        pending_generation_ = now + 1;
        sqlite3_stmt* s = cached(bump_generation, "UPDATE catalog_state SET generation = generation + 1");
        step_done(s);
        if (sqlite3_changes(db_) != 1)
            fail(KESTRO_CATALOG_E_CORRUPT,
                 "catalog " + path_ + " is damaged: its state table does not hold one generation");
    }

    // Switches the file to the write-ahead log (nothing to do when it is in it). The switch
    // needs the file to itself, and the engine does not wait for that (a reader waiting for a
    // writer could wait forever), so a creator that meets another one switching retries here.
    void use_write_ahead_log() {
        for (int waited = 0;; waited += busy_step_ms) {
            const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return;
            if ((rc & 0xFF) != SQLITE_BUSY || waited >= busy_limit_ms || abort_requested())
                fail_db(rc, "cannot open catalog " + path_, true);
            sqlite3_sleep(busy_step_ms);
        }
    }

    // The caller's abort callback, while the open runs.
    bool abort_requested() {
        if (abort_ && abort_(abort_data_)) aborted_ = true;
        return aborted_;
    }
    static int on_progress(void* self) { return static_cast<SqliteStore*>(self)->abort_requested() ? 1 : 0; }
    // Another connection holds the lock: wait for it, busy_limit_ms at most, looking at the
    // abort callback between steps.
    static int on_busy(void* self, int count) {
        if (static_cast<SqliteStore*>(self)->abort_requested()) return 0;
        if (count >= busy_limit_ms / busy_step_ms) return 0;
        sqlite3_sleep(busy_step_ms);
        return 1;
    }

    // ---- Engine helpers ---------------------------------------------------------------

    // content: rc comes from reading what an existing file holds (see code_of).
    [[noreturn]] void fail_db(int rc, const std::string& what, bool content = false) {
        last_rc_ = rc;
        if (aborted_) fail(KESTRO_CATALOG_E_ABORTED, "opening catalog " + path_ + " was aborted");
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
    // The quick look at open: the pages of the tables the catalog reads at open. The saved
    // index's pages are left out (they are most of a large file, and what is read of them is
    // checked by its checksum, a failed read leading to a build); verify checks everything.
    void quick_check() {
        if (schema_ < 2) return check_integrity("quick_check", "1");
        for (const char* table : {"reference", "metadata", "catalog_state"})
            check_integrity("quick_check", table);
    }
    // argument: the most problems to list (only the first is reported), or a table to check.
    void check_integrity(const char* pragma_name, const char* argument = "1") {
        Statement st;
        int rc = sqlite3_prepare_v2(
            db_, (std::string("PRAGMA ") + pragma_name + "(" + argument + ")").c_str(), -1, &st.s, nullptr);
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
        read_rows([&](int64_t, EntryPtr e) { sink(std::move(e)); });
    }
    // read_all, with each reference's row id. From version 2 on, each entry expects the
    // checksum of its row (a row without one is damaged).
    void read_rows(const std::function<void(int64_t, EntryPtr)>& sink) {
        std::unordered_set<std::string> seen; // id_source NUL identifier
        Statement refs, meta;
        const bool checksums = schema_ >= 2;
        int rc =
            sqlite3_prepare_v2(db_,
                               checksums ? "SELECT id, id_source, identifier, frame_count, frames, checksum"
                                           " FROM reference ORDER BY id"
                                         : "SELECT id, id_source, identifier, frame_count, frames, NULL"
                                           " FROM reference ORDER BY id",
                               -1, &refs.s, nullptr);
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
            if (sqlite3_column_type(refs.s, 5) == SQLITE_INTEGER)
                e->expect_checksum(static_cast<uint64_t>(sqlite3_column_int64(refs.s, 5)));
            else if (checksums)
                e->mark_damaged();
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
            sink(id, std::move(e));
        }
    }

    // The statements a batch runs, prepared once per connection (see cached).
    enum : size_t {
        find_id,
        erase_metadata,
        erase_reference,
        insert_reference,
        insert_metadata,
        bump_generation
    };

    // Stores the entry, replacing a reference with its id source and identifier. Most adds are
    // new references, so the insert is tried first and a replace pays for the lookup only
    // when the unique index refuses it.
    void put(const Entry& e) {
        if (insert(e)) return;
        erase(e.id_source, e.identifier);
        if (!insert(e))
            fail(KESTRO_CATALOG_E_CORRUPT, "catalog " + path_ +
                                               " is damaged: its unique index holds reference '" +
                                               e.identifier + "', which its table does not");
    }

    void erase(const std::string& source, const std::string& identifier) {
        sqlite3_stmt* s =
            cached(find_id, "SELECT id FROM reference WHERE id_source = ?1 AND identifier = ?2");
        sqlite3_bind_text(s, 1, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, identifier.data(), static_cast<int>(identifier.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return;
        if (rc != SQLITE_ROW) fail_db(rc, "cannot write catalog " + path_);
        const int64_t id = sqlite3_column_int64(s, 0);
        sqlite3_reset(s);
        for (auto [which, sql] : {std::pair{erase_metadata, "DELETE FROM metadata WHERE reference_id = ?1"},
                                  std::pair{erase_reference, "DELETE FROM reference WHERE id = ?1"}}) {
            s = cached(which, sql);
            sqlite3_bind_int64(s, 1, id);
            step_done(s);
        }
    }

    // Inserts the entry; false (and nothing stored) when a reference with its id source and
    // identifier is there already.
    bool insert(const Entry& e) {
        sqlite3_stmt* s = cached(insert_reference, "INSERT INTO reference(id_source, identifier, frame_count,"
                                                   " frames, checksum) VALUES (?1, ?2, ?3, ?4, ?5)");
        sqlite3_bind_text(s, 1, e.id_source.data(), static_cast<int>(e.id_source.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, e.identifier.data(), static_cast<int>(e.identifier.size()), SQLITE_STATIC);
        sqlite3_bind_int64(s, 3, static_cast<int64_t>(e.frames.size()));
        sqlite3_bind_blob(s, 4, e.frames.data(), static_cast<int>(e.frames.size() * 4), SQLITE_STATIC);
        sqlite3_bind_int64(s, 5, static_cast<int64_t>(entry_checksum(e)));
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_CONSTRAINT_UNIQUE) {
            sqlite3_reset(s);
            return false;
        }
        if (rc != SQLITE_DONE) fail_db(rc, "cannot write catalog " + path_);
        sqlite3_reset(s);
        const int64_t id = sqlite3_last_insert_rowid(db_);
        for (size_t i = 0; i < e.metadata.size(); ++i) {
            s = cached(insert_metadata,
                       "INSERT INTO metadata(reference_id, ordinal, key, value) VALUES (?1, ?2, ?3, ?4)");
            sqlite3_bind_int64(s, 1, id);
            sqlite3_bind_int64(s, 2, static_cast<int64_t>(i));
            const auto& [k, v] = e.metadata[i];
            sqlite3_bind_text(s, 3, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
            sqlite3_bind_text(s, 4, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            step_done(s);
        }
        return true;
    }

    std::string path_;
    std::string name_; // what the connection was opened with: the path or a file: URI
    bool uri_ = false;
    bool readonly_;
    kestro_catalog_abort_fn abort_; // null once the open is over
    void* abort_data_;
    bool aborted_ = false;
    int last_rc_ = SQLITE_OK;
    Connection connection_;
    sqlite3*& db_ = connection_.p;
    uint32_t schema_ = 0;
    uint64_t generation_ = 0;         // of the file as this connection last read or wrote it
    uint64_t pending_generation_ = 0; // of the transaction being written
    bool foreign_writes_ = false;     // another connection wrote since the load
    StatementCache cache_;
    std::vector<sqlite3_stmt*>& cached_ = cache_.s;
};

static_assert(std::endian::native == std::endian::little,
              "frames are stored little-endian as they are in memory");

// ---- Saved index images -----------------------------------------------------------------

// index_image holds each id source's image as parts (catalog_index_image.h), each part cut
// into chunks of at most image_chunk_bytes, numbered from 0: the engine keeps a row's bytes
// whole in one overflow chain, and rows far above this size strain its limits for nothing.
constexpr uint64_t image_chunk_bytes = uint64_t{64} << 20;

// A saved image being read: the rows of its parts, listed once, read straight into the
// caller's memory on a read-only connection of its own, so that the index reads chunks while
// the store's connection writes, and without holding a transaction between reads (a held
// read would keep the log from being checkpointed for as long as the catalog is open). The
// rows read may therefore be of a later save than those listed: the image's checksums tell.
class SqliteImageReader final : public ImageReader {
  public:
    explicit SqliteImageReader(std::string path) : path_(std::move(path)) {}
    ~SqliteImageReader() override { sqlite3_close(db_); }
    // Opens the connection and lists the rows of the id source's image, from the table's
    // primary key alone; false when it has none or they do not form whole parts (rows missing
    // or out of order: then the image is not used).
    bool list(const std::string& name, bool uri, const std::string& id_source) {
        check(open_untrusted(name, SQLITE_OPEN_READONLY, uri, &db_));
        sqlite3_busy_timeout(db_, busy_limit_ms);
        Statement st;
        check(sqlite3_prepare_v2(db_,
                                 "SELECT part, chunk, rowid FROM index_image WHERE id_source = ?1"
                                 " ORDER BY part, chunk",
                                 -1, &st.s, nullptr));
        sqlite3_bind_text(st.s, 1, id_source.data(), static_cast<int>(id_source.size()), SQLITE_STATIC);
        int rc;
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
            const int64_t part = sqlite3_column_int64(st.s, 0), chunk = sqlite3_column_int64(st.s, 1);
            if (part != static_cast<int64_t>(parts_.size()) - (chunk == 0 ? 0 : 1)) return false;
            if (chunk == 0) parts_.emplace_back();
            if (static_cast<size_t>(chunk) != parts_.back().size()) return false;
            parts_.back().push_back(sqlite3_column_int64(st.s, 2));
        }
        check(rc == SQLITE_DONE ? SQLITE_OK : rc);
        return !parts_.empty();
    }
    size_t parts() const override { return parts_.size(); }
    void read(size_t part, void* into, uint64_t size) override {
        auto* out = static_cast<unsigned char*>(into);
        uint64_t at = 0;
        for (int64_t row : parts_[part]) {
            sqlite3_blob* blob = nullptr;
            int rc = sqlite3_blob_open(db_, "main", "index_image", "data", row, 0, &blob);
            const auto bytes = rc == SQLITE_OK ? static_cast<uint64_t>(sqlite3_blob_bytes(blob)) : 0;
            if (rc == SQLITE_OK && bytes > size - at) rc = SQLITE_CORRUPT;
            if (rc == SQLITE_OK) rc = sqlite3_blob_read(blob, out + at, static_cast<int>(bytes), 0);
            sqlite3_blob_close(blob);
            check(rc);
            at += bytes;
        }
        if (at != size) check(SQLITE_CORRUPT);
    }

  private:
    void check(int rc) {
        if (rc == SQLITE_OK) return;
        if ((rc & 0xFF) == SQLITE_NOMEM) throw std::bad_alloc();
        fail(code_of(rc, true),
             "cannot read the saved index of catalog " + path_ + ": " + sqlite3_errstr(rc));
    }
    std::string path_;
    sqlite3* db_ = nullptr;
    std::vector<std::vector<int64_t>> parts_; // per part: the row ids of its chunks in order
};

std::unique_ptr<ImageReader> SqliteStore::image(const std::string& id_source) {
    if (schema_ < 2) return nullptr;
    auto reader = std::make_unique<SqliteImageReader>(path_);
    if (!reader->list(name_, uri_, id_source)) return nullptr;
    return reader;
}

// Writes the images in one transaction that replaces every saved one. The parts are bound
// where they lie: the engine copies them into its pages, no copy of a whole part is made.
bool SqliteStore::save_images(const std::vector<SavedImage>& images) {
    if (!can_save_images()) return false;
    const std::string what = "cannot save the index of catalog " + path_;
    exec("BEGIN IMMEDIATE", what);
    try {
        if (read_generation() != generation_) {
            exec("ROLLBACK", what);
            return false;
        }
        exec("DELETE FROM index_image", what);
        Statement st;
        int rc = sqlite3_prepare_v2(
            db_, "INSERT INTO index_image(id_source, part, chunk, data) VALUES (?1, ?2, ?3, ?4)", -1, &st.s,
            nullptr);
        if (rc != SQLITE_OK) fail_db(rc, what);
        for (const SavedImage& image : images)
            for (size_t part = 0; part < image.parts.size(); ++part) {
                const auto* data = static_cast<const unsigned char*>(image.parts[part].data);
                const uint64_t size = image.parts[part].size;
                for (uint64_t at = 0, chunk = 0; at < size || (size == 0 && chunk == 0); ++chunk) {
                    const uint64_t n = std::min(image_chunk_bytes, size - at);
                    sqlite3_bind_text(st.s, 1, image.id_source.data(),
                                      static_cast<int>(image.id_source.size()), SQLITE_STATIC);
                    sqlite3_bind_int64(st.s, 2, static_cast<int64_t>(part));
                    sqlite3_bind_int64(st.s, 3, static_cast<int64_t>(chunk));
                    if (n)
                        sqlite3_bind_blob(st.s, 4, data + at, static_cast<int>(n), SQLITE_STATIC);
                    else
                        sqlite3_bind_zeroblob(st.s, 4, 0);
                    step_done(st.s);
                    at += n;
                }
            }
        exec("COMMIT", what);
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return true;
}

} // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path, const OpenRequest& request) {
    return std::make_unique<SqliteStore>(path, request);
}

} // namespace kestro::catalog

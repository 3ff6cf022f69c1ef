/*
 * catalog_store_sharded.cpp - a catalog spread over several PostgreSQL databases (shards),
 * named by a description file (catalog_shards.h). Each reference lives on the shard its id
 * source and identifier hash to; each shard holds the catalog's tables (catalog_pg_tables.h)
 * with its share of the references, and a row kestro_shard(position, count) that pins its
 * place, so that a description that lists the shards otherwise is refused at open.
 *
 * An open reads every shard at once (the statements sent to all, the rows taken as they
 * arrive). A batch that touches one shard is one transaction there; one that touches several
 * is a two-phase commit: each shard's part is written and prepared (PREPARE TRANSACTION gid),
 * then the decision is the row (gid, true) inserted into the first shard's kestro_decision,
 * then each part is committed (COMMIT PREPARED). A process or server that dies in between
 * leaves prepared parts behind (orphans); every open settles them: an orphan whose decision
 * row says commit is committed, any other is rolled back, and its decision row is then
 * written as rollback first, so that the writer, should it still be alive, cannot decide
 * otherwise afterwards. A part's gid names its writer's session on the first shard (backend
 * process and start), so that a writer still at work is left alone. A read-only open settles
 * what its role may; a role that may not write the decisions leaves the orphans to a writer. A reader may see
 * a batch on some shards and not yet on others for the moment its parts are being committed; once they are,
 * or once an open has settled the orphans, a batch is visible whole or not at all.
 */
#include "catalog_pg_postings.h"
#include "catalog_pg_tables.h"
#include "catalog_platform.h"
#include "catalog_shards.h"
#include "catalog_store.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace kestro::catalog {

namespace {

// Rows read between two calls of the caller's abort callback during an open.
constexpr uint32_t rows_per_poll = 64;
// How long an open waits for any shard's rows before it looks at the abort callback: only a
// server that keeps it waiting that long costs a call, so that the calls follow the rows.
constexpr int read_wait_ms = 250;
// A killed writer's session on the first shard ends a moment after the writer: an open that
// finds an orphan whose writer still seems alive looks again for this long before leaving it.
constexpr int orphan_grace_ms = 500;
constexpr const char* gid_prefix = "kestro:";

constexpr const char* decision_sql =
    "CREATE TABLE kestro_decision(gid text PRIMARY KEY, commit boolean NOT NULL)";

class ShardedStore final : public Store {
  public:
    ShardedStore(const std::string& path, const OpenRequest& request)
        : path_(path), readonly_(request.flags & KESTRO_CATALOG_OPEN_READONLY), abort_(request.abort),
          abort_data_(request.abort_data) {
        const std::vector<std::string> addresses = shards::read_description(path);
        for (const std::string& address : addresses) {
            poll();
            shards_.push_back(std::make_unique<pg::Tables>(address));
        }
        const uint32_t count = static_cast<uint32_t>(shards_.size());
        for (uint32_t i = 0; i < count; ++i) {
            pg::Tables& t = *shards_[i];
            if (request.flags & KESTRO_CATALOG_OPEN_CREATE) t.create(shard_sql(i, count).c_str());
            schema_ = t.check();
            check_place(t, i, count);
            pg::prepare_lookups(t);
            if (!readonly_) t.prepare_writes();
        }
        std::vector<pg::Tables*> all;
        for (const auto& t : shards_)
            all.push_back(t.get());
        lookups_ = std::make_unique<pg::ServerLookup>(std::move(all), mutex_);
        try {
            settle_orphans();
        } catch (const Failure&) {
            // A reader whose role may not write the decisions leaves the orphans to a writer.
            if (!readonly_) throw;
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
        std::map<uint32_t, std::vector<const Change*>> parts;
        for (const Change* c : pg::in_lock_order(changes))
            parts[shard_of(*c)].push_back(c);
        if (parts.size() == 1)
            commit_one(*shards_[parts.begin()->first], parts.begin()->second);
        else if (!parts.empty())
            commit_two_phase(parts);
        wrote_ = true;
    }

    void verify(const std::function<void(EntryPtr)>& sink) override {
        std::lock_guard lock(mutex_);
        const uint32_t count = static_cast<uint32_t>(shards_.size());
        for (uint32_t i = 0; i < count; ++i) {
            shards_[i]->db().reconnect_if_lost();
            schema_ = shards_[i]->check();
            check_place(*shards_[i], i, count);
        }
        read_all(sink, true);
    }

    uint64_t file_size() const override {
        std::lock_guard lock(mutex_);
        uint64_t total = 0;
        for (const auto& t : shards_)
            total += t->size();
        return total;
    }
    uint32_t schema_version() const override { return schema_; }
    RemoteLookup* remote_lookup() override { return lookups_.get(); }
    void compact() override {
        if (readonly_) fail(KESTRO_CATALOG_E_STATE, "the catalog is open read-only");
        std::lock_guard lock(mutex_);
        for (const auto& t : shards_)
            pg::compact(*t);
    }
    void compact_if_due() override {
        std::lock_guard lock(mutex_);
        if (!wrote_) return;
        for (const auto& t : shards_)
            if (pg::compaction_due(*t)) pg::compact(*t, false);
    }

  private:
    // ---- Opening ----------------------------------------------------------------------

    void poll() {
        if (abort_ && abort_(abort_data_))
            fail(KESTRO_CATALOG_E_ABORTED, "opening catalog " + path_ + " was aborted");
    }

    static std::string shard_sql(uint32_t position, uint32_t count) {
        std::string sql =
            "CREATE TABLE kestro_shard(singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),"
            " position integer NOT NULL, count integer NOT NULL);"
            "INSERT INTO kestro_shard(position, count) VALUES (" +
            std::to_string(position) + ", " + std::to_string(count) + ")";
        if (position == 0) sql += std::string(";") + decision_sql;
        return sql;
    }

    // The shard's row says it is shard position of count, as the description lists it.
    void check_place(pg::Tables& t, uint32_t position, uint32_t count) {
        const std::string where = "catalog " + path_ + ": shard " + t.name();
        if (!t.table_exists("kestro_shard"))
            fail(KESTRO_CATALOG_E_CORRUPT, where + " holds a catalog that is not a shard of a sharded one");
        pg::Result r =
            t.db().run("SELECT position, count FROM kestro_shard", {}, false, "cannot read " + where);
        const std::string listed = std::to_string(position + 1) + " of " + std::to_string(count);
        if (PQntuples(r.get()) != 1)
            fail(KESTRO_CATALOG_E_CORRUPT,
                 where + " is damaged: its table kestro_shard does not hold one row");
        const long at = std::strtol(PQgetvalue(r.get(), 0, 0), nullptr, 10);
        const long of = std::strtol(PQgetvalue(r.get(), 0, 1), nullptr, 10);
        if (at != static_cast<long>(position) || of != static_cast<long>(count))
            fail(KESTRO_CATALOG_E_CORRUPT, where + " is shard " + std::to_string(at + 1) + " of " +
                                               std::to_string(of) + ", but the description lists it as " +
                                               listed);
    }

    uint32_t shard_of(const Change& c) const {
        const std::string& source = c.remove ? c.id_source : c.entry->id_source;
        const std::string& identifier = c.remove ? c.identifier : c.entry->identifier;
        return shards::shard_of(source, identifier, static_cast<uint32_t>(shards_.size()));
    }

    // Reads every shard at once: the statements go to all, the rows are taken as they come.
    // With placed, each reference must be on the shard it hashes to (verify).
    void read_all(const std::function<void(EntryPtr)>& sink, bool placed = false) {
        const uint32_t count = static_cast<uint32_t>(shards_.size());
        std::vector<bool> done(count, false);
        try {
            for (auto& t : shards_)
                t->start_reading();
            uint32_t rows = 0, open = count;
            while (open > 0) {
                bool progress = false;
                for (uint32_t i = 0; i < count; ++i) {
                    if (done[i]) continue;
                    bool ended = false;
                    EntryPtr e = shards_[i]->row_if_ready(ended);
                    if (ended) {
                        done[i] = true;
                        --open;
                        progress = true;
                    }
                    if (!e) continue;
                    progress = true;
                    if (placed && shards::shard_of(e->id_source, e->identifier, count) != i)
                        fail(KESTRO_CATALOG_E_CORRUPT,
                             "catalog " + path_ + " is damaged: shard " + shards_[i]->name() +
                                 " holds reference '" + e->identifier + "', which belongs on another shard");
                    if (++rows % rows_per_poll == 0) poll();
                    sink(std::move(e));
                }
                if (!progress) wait_for_rows(done);
            }
        } catch (...) {
            for (auto& t : shards_)
                t->drain();
            throw;
        }
    }

    void wait_for_rows(const std::vector<bool>& done) {
        std::vector<int> sockets;
        for (size_t i = 0; i < shards_.size(); ++i)
            if (!done[i]) sockets.push_back(PQsocket(shards_[i]->db().raw()));
        if (!platform::wait_readable(sockets, read_wait_ms)) poll();
    }

    // ---- Writing ----------------------------------------------------------------------

    static void commit_one(pg::Tables& t, const std::vector<const Change*>& part) {
        t.begin();
        try {
            t.write(part);
            t.db().exec("COMMIT", "cannot write catalog " + t.name());
        } catch (...) {
            t.rollback();
            throw;
        }
    }

    // The batch's gid: the writer's session on the first shard and a number of its own.
    std::string next_gid() {
        pg::Connection& first = shards_[0]->db();
        first.reconnect_if_lost();
        pg::Result r =
            first.run("SELECT pg_backend_pid(), (extract(epoch FROM backend_start) * 1000000)::bigint"
                      " FROM pg_stat_activity WHERE pid = pg_backend_pid()",
                      {}, false, "cannot write catalog " + shards_[0]->name());
        if (PQntuples(r.get()) != 1)
            fail(KESTRO_CATALOG_E_IO, "cannot write catalog " + path_ + ": no session");
        return std::string(gid_prefix) + PQgetvalue(r.get(), 0, 0) + ":" + PQgetvalue(r.get(), 0, 1) + ":" +
               std::to_string(++batches_);
    }

    void commit_two_phase(const std::map<uint32_t, std::vector<const Change*>>& parts) {
        const std::string gid = next_gid();
        const std::string quoted = "'" + gid + "'"; // digits and colons only: no quoting needed inside
        std::vector<uint32_t> prepared;
        try {
            for (const auto& [shard, part] : parts) {
                pg::Tables& t = *shards_[shard];
                t.begin();
                try {
                    t.write(part);
                    t.db().exec(("PREPARE TRANSACTION " + quoted).c_str(),
                                "cannot write catalog " + t.name());
                } catch (...) {
                    t.rollback();
                    throw;
                }
                prepared.push_back(shard);
            }
            shards_[0]->db().run("INSERT INTO kestro_decision(gid, commit) VALUES ($1, true)",
                                 {pg::Param::text(gid)}, false, "cannot write catalog " + shards_[0]->name());
        } catch (...) {
            for (uint32_t shard : prepared)
                finish_prepared(*shards_[shard], "ROLLBACK PREPARED " + quoted);
            throw;
        }
        // Decided: a part that cannot be committed now is committed by the next open.
        bool all = true;
        for (uint32_t shard : prepared)
            all = finish_prepared(*shards_[shard], "COMMIT PREPARED " + quoted) && all;
        if (all) finish_prepared(*shards_[0], "DELETE FROM kestro_decision WHERE gid = " + quoted);
    }

    // Runs sql on the shard, false when it fails (the open's settling does it then).
    static bool finish_prepared(pg::Tables& t, const std::string& sql) noexcept {
        if (PQstatus(t.db().raw()) != CONNECTION_OK) return false;
        pg::Result r(PQexec(t.db().raw(), sql.c_str()));
        return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    }

    // ---- Orphans ----------------------------------------------------------------------

    // Commits or rolls back the prepared parts that no live writer will finish.
    void settle_orphans() {
        for (auto& shard : shards_) {
            pg::Tables& t = *shard;
            pg::Result r =
                t.db().run("SELECT gid FROM pg_prepared_xacts WHERE database = current_database()"
                           " AND starts_with(gid, $1)",
                           {pg::Param::text(gid_prefix)}, false, "cannot open catalog " + t.name());
            for (int row = 0; row < PQntuples(r.get()); ++row) {
                const std::string gid = PQgetvalue(r.get(), row, 0);
                if (writer_alive(gid)) continue;
                const bool commit = decide(gid, false);
                // Its writer may have finished it since it was listed: nothing left to do then.
                finish_prepared(t, (commit ? "COMMIT PREPARED '" : "ROLLBACK PREPARED '") + gid + "'");
            }
        }
    }

    // The session of the gid's writer is still there on the first shard, after a short grace.
    bool writer_alive(const std::string& gid) {
        const size_t a = std::char_traits<char>::length(gid_prefix), b = gid.find(':', a),
                     c = gid.find(':', b + 1);
        if (b == std::string::npos || c == std::string::npos) return false;
        const std::string pid = gid.substr(a, b - a), start = gid.substr(b + 1, c - b - 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(orphan_grace_ms);
        for (;;) {
            // Another role's session shows no start to a role without pg_read_all_stats: a
            // session of that process number is then taken for the writer's.
            pg::Result r = shards_[0]->db().run(
                "SELECT 1 FROM pg_stat_activity WHERE pid = $1::int AND (backend_start IS NULL OR"
                " (extract(epoch FROM backend_start) * 1000000)::bigint = $2::bigint)",
                {pg::Param::text(pid), pg::Param::text(start)}, false,
                "cannot open catalog " + shards_[0]->name());
            if (PQntuples(r.get()) == 0) return false;
            if (std::chrono::steady_clock::now() > deadline) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The decision on gid: the one recorded, or else `commit`, recorded now.
    bool decide(const std::string& gid, bool commit) {
        pg::Connection& first = shards_[0]->db();
        const std::string what = "cannot open catalog " + shards_[0]->name();
        first.run("INSERT INTO kestro_decision(gid, commit) VALUES ($1, $2) ON CONFLICT (gid) DO NOTHING",
                  {pg::Param::text(gid), pg::Param::text(commit ? "t" : "f")}, false, what);
        pg::Result r = first.run("SELECT commit FROM kestro_decision WHERE gid = $1", {pg::Param::text(gid)},
                                 false, what);
        return PQntuples(r.get()) == 1 && PQgetvalue(r.get(), 0, 0)[0] == 't';
    }

    std::string path_;
    bool readonly_;
    kestro_catalog_abort_fn abort_; // null once the open is over
    void* abort_data_;
    mutable std::mutex mutex_; // one batch at a time on the connections
    std::vector<std::unique_ptr<pg::Tables>> shards_;
    uint32_t schema_ = pg::current_schema;
    uint64_t batches_ = 0;
    bool wrote_ = false;                        // a batch was committed since the open
    std::unique_ptr<pg::ServerLookup> lookups_; // over every shard, made with them
};

} // namespace

std::unique_ptr<Store> open_sharded_store(const std::string& path, const OpenRequest& request) {
    return std::make_unique<ShardedStore>(path, request);
}

} // namespace kestro::catalog

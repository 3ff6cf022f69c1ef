/*
 * pg_server.h - the PostgreSQL servers of the catalog's tests: scripts/test-all starts them
 * (scripts/pg-servers) and names them in KESTRO_PG_*; a test that needs one and finds none
 * skips, saying so. Each test gets a database of its own, dropped at its end. The
 * benchmarks use the same helpers, so nothing here depends on the test framework.
 */
#ifndef KESTRO_TEST_PG_SERVER_H
#define KESTRO_TEST_PG_SERVER_H

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestro_test {

// The connection string of the single server's superuser, or empty when there is none.
inline std::string pg_server() {
    const char* s = std::getenv("KESTRO_PG_SINGLE");
    return s ? s : "";
}

// The connection strings of the two shards' superuser, or empty when there are none.
inline std::vector<std::string> pg_shards() {
    const char* a = std::getenv("KESTRO_PG_SHARD_0");
    const char* b = std::getenv("KESTRO_PG_SHARD_1");
    if (!a || !b) return {};
    return {a, b};
}

inline constexpr const char* no_pg_shards = "no PostgreSQL shards: KESTRO_PG_SHARD_0 and KESTRO_PG_SHARD_1 "
                                            "are not set (scripts/test-all starts them)";

inline constexpr const char* no_pg_server =
    "no PostgreSQL server: KESTRO_PG_SINGLE is not set (scripts/test-all starts the servers; by hand: "
    "eval \"$(scripts/pg-servers start DIR)\")";

// Runs sql on the server as its superuser (in the given database); the server's message when
// it fails, empty when it succeeds.
inline std::string pg_admin(const std::string& server, const std::string& sql,
                            const std::string& dbname = "") {
    PGconn* c = PQconnectdb((server + (dbname.empty() ? "" : " dbname=" + dbname)).c_str());
    std::string error;
    if (PQstatus(c) != CONNECTION_OK) {
        error = PQerrorMessage(c);
    } else {
        PGresult* r = PQexec(c, sql.c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
            error = PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(c);
    return error;
}

// A fresh database on the server for one test; dropped (connections and all) when it goes.
class PgDatabase {
  public:
    explicit PgDatabase(std::string server) : server_(std::move(server)) {
        static std::atomic<uint32_t> counter{0};
        name_ = "kestro_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        error_ = pg_admin(server_, "CREATE DATABASE " + name_);
    }
    // Prepared transactions left in the database (a test's writer killed mid-commit) would keep
    // it from being dropped: they are rolled back first.
    ~PgDatabase() {
        pg_admin(server_,
                 "DO $$ DECLARE g text; BEGIN FOR g IN SELECT gid FROM pg_prepared_xacts WHERE database ="
                 " current_database() LOOP EXECUTE format('ROLLBACK PREPARED %L', g); END LOOP; END $$",
                 name_);
        pg_admin(server_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
    const std::string& name() const { return name_; }
    // Why the database could not be made; empty when it was.
    const std::string& error() const { return error_; }
    // The catalog's address: the superuser's connection string to this database.
    std::string address() const { return server_ + " dbname=" + name_; }
    // Runs sql in this database; the server's message when it fails.
    std::string sql(const std::string& statements) const { return pg_admin(server_, statements, name_); }

  private:
    std::string server_, name_, error_;
};

// Writes a description file of the databases as shards into dir; returns its path.
inline std::string write_description(const std::filesystem::path& dir,
                                     const std::vector<std::unique_ptr<PgDatabase>>& shards) {
    const std::string path = (dir / "test.shards").string();
    std::ofstream out(path);
    out << "# the test's shards\nkestro-catalog-shards 1\n";
    for (const auto& shard : shards)
        out << "shard " << shard->address() << "\n";
    return path;
}

} // namespace kestro_test

#endif

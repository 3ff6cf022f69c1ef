/*
 * catalog_pg_connection.h - one connection to a PostgreSQL server for the catalog: how a
 * catalog name is told to be a server's address, how that address is shown in messages
 * (never with its password), and statements run with every value a parameter.
 *
 * An address is what libpq takes: a URI (postgresql://user@host/db?...) or keyword=value
 * pairs (service=NAME, host=/run/socket dbname=catalog). Credentials come from libpq's own
 * places: the password file, the service file, the environment (PGPASSWORD) or, discouraged,
 * the address itself; the address is shown everywhere by redacted(), which drops the password.
 * Failures are thrown as Failure with codes of kestro_catalog.h and messages that name the
 * server by its redacted address.
 */
#ifndef KESTRO_CATALOG_PG_CONNECTION_H
#define KESTRO_CATALOG_PG_CONNECTION_H

#include "catalog_store.h"

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::catalog::pg {

// True when name is a server's address rather than a file: it starts with postgresql:// or
// postgres://, or with one of libpq's connection keywords and '=' (service=NAME, host=...).
bool is_address(std::string_view name);

// The address as messages show it: a URI keeps its form without the password of its user
// part and without a password parameter; keyword=value pairs come back as libpq reads them,
// without password=. An address libpq cannot parse is shown as a placeholder, since where
// the password ends cannot be told.
std::string redacted(const std::string& address);

// True when the address itself gives a password (in a URI's user part or as a parameter).
bool holds_password(const std::string& address);

// A result that is cleared when it goes.
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// One statement parameter: text (format 0) or binary (format 1) bytes; data null is NULL.
struct Param {
    const char* data;
    int length;
    int format;
    static Param text(const std::string& s) { return {s.c_str(), static_cast<int>(s.size()), 0}; }
    static Param binary(const void* p, size_t n) {
        return {static_cast<const char*>(p), static_cast<int>(n), 1};
    }
};

class Connection {
  public:
    // Connects to the address; throws Failure (E_IO: unreachable server, refused
    // authentication, missing database, unparseable address), naming the server redacted.
    explicit Connection(const std::string& address);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // The redacted address, for messages.
    const std::string& name() const { return name_; }
    PGconn* raw() const { return conn_; }

    // Connects again when the connection was lost (a server restarted or gone away) and
    // prepares its statements again; throws Failure E_IO naming the server when it cannot.
    void reconnect_if_lost();

    // Runs sql with the parameters; results in binary when binary is set. Throws Failure
    // (code by the server's SQLSTATE, see code_of) with "what: server's message".
    Result run(const char* sql, std::initializer_list<Param> params, bool binary, const std::string& what);
    // Runs a statement of no parameters and no result (BEGIN, COMMIT, DDL).
    void exec(const char* sql, const std::string& what);
    // Prepares sql under name, on this connection and on every one made again after a loss.
    void prepare(const char* name, const char* sql, int params, const std::string& what);
    // Runs the prepared statement.
    Result run_prepared(const char* name, std::initializer_list<Param> params, bool binary,
                        const std::string& what);

    // Throws the failure of a result that is not COMMAND_OK / TUPLES_OK / SINGLE_TUPLE.
    void check(const PGresult* r, const std::string& what) const;
    // What the server last said, with the address's password blanked should it appear.
    std::string last_error() const;

  private:
    std::string blanked(std::string message) const; // the password, should it appear, as ***
    Result finish(PGresult* r, const std::string& what) const;

    struct Prepared {
        const char* name;
        const char* sql;
        int params;
    };
    PGconn* conn_ = nullptr;
    std::vector<Prepared> prepared_;
    std::string name_;
    std::string password_; // blanked out of every message
};

// Statements sent one after another without waiting for each one's answer (libpq's pipeline
// mode), their answers read at sync(): one round trip for many statements. A failed statement
// makes the server skip the rest up to the sync, and sync() throws its failure.
class Pipeline {
  public:
    // Enters pipeline mode; throws Failure E_IO when the connection cannot.
    Pipeline(Connection& c, const std::string& what);
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    // Reads what is left and leaves pipeline mode.
    ~Pipeline();
    void send_prepared(const char* name, std::initializer_list<Param> params);
    // Sends a sync point and reads every answer up to it; throws the first failure.
    void sync();

  private:
    Connection& c_;
    std::string what_;
    size_t pending_ = 0;
};

// The catalog's code for a failed statement's SQLSTATE (null: the connection failed):
// text the server cannot hold E_ARGUMENT, a cancelled statement E_ABORTED, memory
// E_NO_MEMORY, everything else (connection, resources, locks, permissions) E_IO.
uint32_t code_of(const char* sqlstate);

// Reads big-endian integers of binary results and writes them for binary parameters.
inline uint32_t read_u32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
inline int64_t read_i64(const char* p) {
    return static_cast<int64_t>(uint64_t{read_u32(p)} << 32 | read_u32(p + 4));
}
inline void put_u32(std::string& out, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

} // namespace kestro::catalog::pg

#endif

/*
 * catalog_pg_tables.h - the catalog's tables in one PostgreSQL database: making and checking
 * them, writing a batch's changes, and streaming the references back. A catalog on one server
 * is one such database (catalog_store_pg.cpp); a sharded catalog is one per shard
 * (catalog_store_sharded.cpp).
 *
 * Schema (version 2; the catalog owns these tables and refuses a version it does not know,
 * version 1 with a message that says to copy it into a new catalog):
 *   kestro_catalog(singleton boolean PRIMARY KEY, schema_version integer)   -- one row
 *   kestro_reference(id_source text, identifier text,
 *                    frames bytea,              -- little-endian 32-bit values
 *                    metadata_keys text[], metadata_values text[],  -- in order, same length
 *                    number integer UNIQUE,     -- new at every write, from a sequence
 *                    PRIMARY KEY (id_source, identifier))
 *   kestro_posting, kestro_posting_run: the postings (catalog_pg_postings.h), written with
 *                    the batch's references in its transaction
 * The frames are stored uncompressed (STORAGE EXTERNAL): fingerprints do not compress, and
 * trying costs every write. A shard's database also holds
 *   kestro_shard(singleton boolean PRIMARY KEY, position integer, count integer)
 *   kestro_decision(gid text PRIMARY KEY, commit boolean)   -- the first shard's only
 * (see catalog_store_sharded.cpp).
 *
 * Writers: a batch's changes are reduced to the last one per reference and written in key
 * order, as upserts and deletes with binary parameters; the caller opens and ends the
 * transaction. For one identifier the last batch to commit wins, since an upsert waits for
 * the row of a batch still open, and two batches lock the rows they share in the same order,
 * so that they never wait for each other in a circle. Creators of the same catalog take one
 * advisory lock, so that one makes the tables and the others find them made.
 */
#ifndef KESTRO_CATALOG_PG_TABLES_H
#define KESTRO_CATALOG_PG_TABLES_H

#include "catalog_pg_connection.h"
#include "catalog_store.h"

#include <functional>
#include <string>
#include <vector>

namespace kestro::catalog::pg {

inline constexpr uint32_t current_schema = 2;

class Tables {
  public:
    // Connects to the database at address; throws Failure as Connection does.
    explicit Tables(const std::string& address) : db_(address) {}

    Connection& db() { return db_; }
    const std::string& name() const { return db_.name(); }

    // Makes the catalog's tables (and then runs extra, when given) unless they are there.
    void create(const char* extra = nullptr);
    // The database holds a catalog of a version this program reads: returns the version.
    // Throws Failure E_IO (no catalog), E_VERSION, E_CORRUPT.
    uint32_t check();
    bool table_exists(const char* name);
    // Prepares the statements write runs (once; again after a lost connection).
    void prepare_writes();

    // BEGIN, on a new connection when the server closed this one since the last batch.
    void begin();
    // Writes the changes (see the top of the file) inside the open transaction.
    void write(const std::vector<const Change*>& changes);
    // Rolls the open transaction back, when the connection still stands.
    void rollback() noexcept;

    // Sends the statement that reads every reference, in single-row mode; then next_row gives
    // them one at a time (null at the end; throws Failure on a failure of the server).
    void start_reading();
    EntryPtr next_row();
    // The same without waiting: a row when one has arrived; null otherwise, with done set
    // when the reading is over (else wait for the connection's socket to be readable).
    EntryPtr row_if_ready(bool& done);
    // What is left of a reading given up, read and dropped, so that the connection is usable.
    void drain() noexcept;

    // Bytes of the catalog's tables on the server.
    uint64_t size();

    // The reference of a row of (id_source, identifier, frames, metadata_keys,
    // metadata_values) in binary; throws Failure E_CORRUPT for one that cannot be a catalog's.
    EntryPtr decode(const PGresult* r, int row);

  private:
    std::vector<uint32_t> new_numbers(size_t count);
    Connection db_;
};

// The last change of each reference of the batch, in key order.
std::vector<const Change*> in_lock_order(const std::vector<Change>& changes);

} // namespace kestro::catalog::pg

#endif

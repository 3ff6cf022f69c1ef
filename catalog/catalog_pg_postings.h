/*
 * catalog_pg_postings.h - the inverted index kept in a catalog's PostgreSQL databases, and
 * lookups that read it there instead of building the index in the process.
 *
 * Every reference row carries a number (kestro_reference.number, from a sequence, new at
 * every replace). The postings of one key are the (number, frame, check value) of every
 * reference frame with that key (catalog_index.h's Layout; a key here is its key number
 * times 2^key_bits plus its value), kept in two tables:
 *   kestro_posting(key integer PRIMARY KEY, postings bytea)
 *       the compacted postings: one row per key, 8 bytes a posting (number, then frame
 *       times 2^check_bits plus check value; little-endian 32-bit values), by number;
 *   kestro_posting_run(grp integer, batch bigint, postings bytea, PRIMARY KEY (grp, batch))
 *       what batches appended since the last compaction: one row per batch and group of
 *       2^group_shift neighbouring keys, 12 bytes a posting (number, frame, frame value).
 * A batch only inserts rows of its own (its batch number is new), so importers never wait
 * for each other on postings; compact() merges the runs and the compacted rows into a new
 * table that replaces kestro_posting, dropping the postings of references removed or
 * replaced since (one advisory lock keeps compactions apart; a new table has no dead rows
 * and its key index is built once, sorted). Runs are grouped so that a batch of a few hundred
 * references writes rows of a few dozen postings each rather than one row per posting.
 *
 * A lookup sends each database the excerpt's keys and their groups in one binary statement,
 * to all databases at once (asynchronously), takes the postings that vote, votes and picks
 * the candidates with the in-memory index's code (decide_votes), and reads the candidates'
 * references in one statement per database that holds any. A database that fails or goes
 * away fails the lookup, naming it; its connection is made again by the next lookup.
 */
#ifndef KESTRO_CATALOG_PG_POSTINGS_H
#define KESTRO_CATALOG_PG_POSTINGS_H

#include "catalog_align.h"
#include "catalog_index.h"
#include "catalog_pg_tables.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kestro::catalog::pg {

// Keys per group of kestro_posting_run: 2^8, so that a batch of 500 references of 1,000
// frames (a million postings over 2^23 keys) writes rows of about 30 postings: few rows to
// insert and index (2^6 made imports twice as slow), little overhead beside the postings.
inline constexpr uint32_t group_shift = 8;

// The statements of the postings' tables for a catalog's schema.
extern const char* const postings_schema_sql;

// Appends the postings of the entries (each with its new reference number) as the rows of
// one batch, inside the transaction the caller opened. Sends them in the pipeline.
void append_runs(Pipeline& pipeline, const std::vector<std::pair<const Entry*, uint32_t>>& numbered,
                 int64_t batch);

// What a compaction did.
struct Compaction {
    uint64_t runs = 0;     // rows of kestro_posting_run merged
    uint64_t postings = 0; // postings kept in kestro_posting
    uint64_t dropped = 0;  // postings of references removed or replaced, dropped
};
// Merges every run committed before it began into kestro_posting, in one transaction. With
// wait false, a compaction of another process running already makes it return at once,
// doing nothing. Throws Failure (E_IO naming the server).
Compaction compact(Tables& tables, bool wait = true);

// Runs hold at least this share of the compacted postings' bytes (or there are none) when a
// writer's close compacts: the rewrite of the postings then costs each posting a bounded
// number of rewrites over the catalog's life, as a growing array's copies do.
inline constexpr uint64_t compact_share = 4;
// Whether the runs on the database are worth a compaction by that rule.
bool compaction_due(Tables& tables);

// The bytes the postings' tables occupy on the server (compacted, runs).
std::pair<uint64_t, uint64_t> postings_size(Tables& tables);

// Prepares the statements of lookups on the database (once; again after a lost connection).
void prepare_lookups(Tables& tables);

// Matches of the excerpt among the references of id_source in the databases, as
// SourceIndex::lookup gives them, on databases whose lookups are prepared. Throws Failure
// E_IO naming the database that failed.
std::vector<Match> lookup_servers(const std::vector<Tables*>& databases, const std::string& id_source,
                                  const uint32_t* excerpt, uint32_t n, bool thorough, uint32_t max,
                                  double min_score, const AbortCheck& abort, Match* best_below);

// The lookups of a store on these databases, one at a time on their connections (lock is
// the store's, held by its batches too).
class ServerLookup final : public RemoteLookup {
  public:
    ServerLookup(std::vector<Tables*> databases, std::mutex& lock)
        : databases_(std::move(databases)), lock_(lock) {}
    std::vector<Match> lookup(const std::string& id_source, const uint32_t* excerpt, uint32_t n,
                              bool thorough, uint32_t max, double min_score, const AbortCheck& abort,
                              Match* best_below) override {
        std::lock_guard guard(lock_);
        return lookup_servers(databases_, id_source, excerpt, n, thorough, max, min_score, abort, best_below);
    }

  private:
    std::vector<Tables*> databases_;
    std::mutex& lock_;
};

} // namespace kestro::catalog::pg

#endif

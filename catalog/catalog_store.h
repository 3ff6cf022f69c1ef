/*
 * catalog_store.h - what the catalog keeps and where: reference entries, the failure the
 * catalog's C++ units throw, and the storage interface with its backends.
 *
 * A store is the durable copy of a catalog. The catalog reads every entry from it at open
 * (to build the in-memory index) and gives it every change as one batch that the store
 * writes in a single transaction: all of it or nothing. Nothing of a backend's engine
 * appears here, so that a server database can stand behind the same interface.
 * Backends: memory (tests, scratch catalogs), SQLite (one file, write-ahead log) and
 * PostgreSQL (a server shared by many processes, or several servers as shards).
 */
#ifndef KESTRO_CATALOG_STORE_H
#define KESTRO_CATALOG_STORE_H

#include "kestro_catalog.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestro::catalog {

// A failure inside the catalog: the code and message the C interface hands back. Thrown by
// the C++ units, caught at the C boundary.
struct Failure {
    uint32_t code;
    std::string message;
};

[[noreturn]] inline void fail(uint32_t code, std::string message) {
    throw Failure{code, std::move(message)};
}

// One reference as the catalog keeps it. Immutable once made: the index, the stores and
// result sets share it.
struct Entry {
    std::string id_source;
    std::string identifier;
    std::vector<uint32_t> frames;
    std::vector<std::pair<std::string, std::string>> metadata;
};
using EntryPtr = std::shared_ptr<const Entry>;

// The entry's metadata as the C interface's records, pointing into the entry.
inline std::vector<kestro_catalog_metadata> metadata_view(const Entry& e) {
    std::vector<kestro_catalog_metadata> out;
    out.reserve(e.metadata.size());
    for (const auto& [k, v] : e.metadata)
        out.push_back({k.c_str(), v.c_str()});
    return out;
}

// One change of a batch: an add (or replace, when a reference with the entry's id source and
// identifier exists) or a remove of id_source/identifier.
struct Change {
    bool remove = false;
    EntryPtr entry;                    // add
    std::string id_source, identifier; // remove
};

class Store {
  public:
    virtual ~Store() = default;

    // Calls sink with every stored reference. Throws Failure (E_CORRUPT for content that
    // cannot be a catalog's, E_IO for a read that fails, E_ABORTED when the open's abort
    // callback said stop). The open's abort callback is polled until load returns, never after.
    // Called at the open and again for every kestro_catalog_enumerate: each call reads every
    // reference stored then, one at a time, in the same order for the same contents.
    virtual void load(const std::function<void(EntryPtr)>& sink) = 0;

    // Writes the changes in one transaction, in order. On a throw nothing of them is stored.
    virtual void apply(const std::vector<Change>& changes) = 0;

    // Runs the engine's own integrity check, then calls sink with every reference read
    // back; throws Failure (E_CORRUPT with the first problem found).
    virtual void verify(const std::function<void(EntryPtr)>& sink) = 0;

    // Bytes the store occupies on disk (0 for memory) and its schema version.
    virtual uint64_t file_size() const = 0;
    virtual uint32_t schema_version() const = 0;
};

std::unique_ptr<Store> make_memory_store();

// What the caller of an open asks: KESTRO_CATALOG_OPEN_* flags and a callback (may be null)
// polled while the file is opened and read, so that a long open can be stopped.
struct OpenRequest {
    uint32_t flags = 0;
    kestro_catalog_abort_fn abort = nullptr;
    void* abort_data = nullptr;
};

// Opens (or with KESTRO_CATALOG_OPEN_CREATE creates) the SQLite catalog file at path.
// Throws Failure with the codes of kestro_catalog_open_with.
std::unique_ptr<Store> open_sqlite_store(const std::string& path, const OpenRequest& request);

// Opens (or with KESTRO_CATALOG_OPEN_CREATE creates) the catalog in the PostgreSQL database
// at address (a URI or keyword=value connection string, see catalog_pg_connection.h).
// Throws Failure with the codes of kestro_catalog_open_with.
std::unique_ptr<Store> open_pg_store(const std::string& address, const OpenRequest& request);

// Opens (or creates) the catalog spread over the shards that the description file at path
// names (catalog_shards.h). Throws Failure with the codes of kestro_catalog_open_with.
std::unique_ptr<Store> open_sharded_store(const std::string& path, const OpenRequest& request);

// Checks an entry against the limits of kestro_catalog.h; throws Failure (E_ARGUMENT,
// E_LIMIT, or with corrupt set E_CORRUPT, for content read back from a store).
void check_entry(const Entry& entry, bool corrupt);

} // namespace kestro::catalog

#endif

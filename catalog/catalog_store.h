/*
 * catalog_store.h - what the catalog keeps and where: reference entries, the failure the
 * catalog's C++ units throw, and the storage interface with its backends.
 *
 * A store is the durable copy of a catalog. The catalog reads every entry from it at open
 * (for the in-memory index) and gives it every change as one batch that the store writes in
 * a single transaction: all of it or nothing. A store may also keep a saved image of each id
 * source's index, which the open takes in place of a build when it is of the entries read. Nothing of a
 * backend's engine appears here, so that a server database can stand behind the same interface. Backends:
 * memory (tests, scratch catalogs), SQLite (one file, write-ahead log) and PostgreSQL (a server shared by
 * many processes, or several servers as shards).
 */
#ifndef KESTRO_CATALOG_STORE_H
#define KESTRO_CATALOG_STORE_H

#include "kestro_catalog.h"

#include <atomic>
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

    // A reference read from a store that keeps checksums is checked against the stored one
    // the first time it is used (see intact), not at open: most references of a large
    // catalog are never a candidate in a process's life.
    void expect_checksum(uint64_t stored) {
        stored_checksum_ = stored;
        state_.store(unchecked, std::memory_order_relaxed);
    }
    // A reference whose stored checksum is missing where one should be: damaged.
    void mark_damaged() { state_.store(damaged, std::memory_order_relaxed); }
    // False when the entry's content does not give the checksum its store holds. Computed
    // once and remembered; entries made in memory, or read from a store without checksums,
    // are intact. Safe from any number of threads (two may compute it at once, alike).
    bool intact() const;

  private:
    enum : uint8_t { unchecked, good, damaged };
    uint64_t stored_checksum_ = 0;
    mutable std::atomic<uint8_t> state_{good};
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

// One part of a saved index image given to a store to keep (catalog_index_image.h).
struct ImagePart {
    const void* data;
    uint64_t size;
};
// The saved index image of one id source, to be kept.
struct SavedImage {
    std::string id_source;
    std::vector<ImagePart> parts;
};

// A saved index image being read, part by part, from one consistent state of the store.
class ImageReader {
  public:
    virtual ~ImageReader() = default;
    virtual size_t parts() const = 0;
    // Reads the whole part into `into`, which has room for size bytes: the part must hold
    // exactly that many (Failure E_CORRUPT otherwise, `into` then partly written). The
    // caller knows the sizes from parts read before, so that listing the parts reads nothing
    // of them. Throws Failure.
    virtual void read(size_t part, void* into, uint64_t size) = 0;
};

class RemoteLookup; // catalog_index.h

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

    // Saved index images, for a store that keeps them (the others keep none). generation: the
    // content's generation as this store loaded it and counted its own writes since.
    virtual uint64_t generation() const { return 0; }
    // Whether the entries it loads carry checksums (Entry::expect_checksum).
    virtual bool keeps_checksums() const { return false; }
    // Whether save_images may write: a writable store that keeps images and that no other
    // writer changed since the load.
    virtual bool can_save_images() const { return false; }
    // The saved image of the id source, null when there is none. Throws Failure.
    virtual std::unique_ptr<ImageReader> image(const std::string&) { return nullptr; }
    // Replaces every saved image with these in one transaction, unless the store cannot keep
    // them (read-only, an old schema) or another writer changed the content since this store
    // loaded it: then false and nothing written. Throws Failure.
    virtual bool save_images(const std::vector<SavedImage>&) { return false; }

    // A store whose servers keep the postings answers lookups there; null for the others.
    virtual RemoteLookup* remote_lookup() { return nullptr; }
    // Merges the postings that batches appended into their compacted rows, for a store that
    // keeps them (the others have nothing to do). Throws Failure.
    virtual void compact() {}
    // Compacts when this store wrote postings and enough of them wait in runs (see
    // catalog_pg_postings.h), unless another process compacts already. Throws Failure.
    virtual void compact_if_due() {}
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

// tonvale_catalog.h - what the catalog subcommands share (tonvale_catalog.cpp: create, import,
// add, remove, stats, verify; tonvale_copy.cpp: copy, export): owning pointers for the
// catalog's objects, opening a catalog with Ctrl-C passed to the open, and error reports.
#ifndef TONVALE_CATALOG_H
#define TONVALE_CATALOG_H

#include <cstdint>
#include <memory>
#include <string>

#include "kestro_catalog.h"

namespace tonvale {

// References per transaction of an import or a copy: large enough that a commit's cost is
// spread over many references, small enough that little work is lost when the run is killed.
constexpr uint32_t import_batch = 500;

// The subcommands that change a catalog (import, add, remove, copy into it) save its index at
// their close, so that every later match takes it from the file instead of building it.
constexpr uint32_t change_flags = KESTRO_CATALOG_OPEN_SAVE_INDEX;

struct catalog_closer {
    void operator()(kestro_catalog* catalog) const { kestro_catalog_close(catalog); }
};
using catalog_ptr = std::unique_ptr<kestro_catalog, catalog_closer>;

struct stats_freer {
    void operator()(kestro_catalog_stats* stats) const { kestro_catalog_stats_free(stats); }
};
using stats_ptr = std::unique_ptr<kestro_catalog_stats, stats_freer>;

// The code a catalog call returned, kept in its error record too.
uint32_t called(uint32_t code, kestro_catalog_error& error);

// The error of a catalog call: its code's name and its message (or the code's own text).
std::string catalog_error_text(const kestro_catalog_error& error);

// "tonvale: <context>: <error>" on stderr, made safe for the terminal.
void report_catalog(const std::string& context, const kestro_catalog_error& error);

// Opens the catalog (KESTRO_CATALOG_OPEN_* flags; Ctrl-C stops the open); on failure reports it
// and returns null (see open_failure in tonvale.h for the exit code).
catalog_ptr open_catalog(const std::string& path, uint32_t flags);

// The catalog's statistics; null after reporting why they cannot be had.
stats_ptr read_stats(kestro_catalog* catalog, const std::string& path);

} // namespace tonvale

#endif // TONVALE_CATALOG_H

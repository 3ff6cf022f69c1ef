/*
 * catalog_shards.h - the description file of a catalog spread over several PostgreSQL
 * databases (shards), and which shard holds a reference.
 *
 * The file is text, one item a line; blank lines and lines starting with '#' are ignored:
 *
 *   # the sounds catalog, two shards
 *   kestro-catalog-shards 1
 *   shard service=sounds-a
 *   shard postgresql://catalog@db2.example/sounds
 *
 * The first item names the format and its version; then one `shard ADDRESS` line per shard,
 * in order (a reference's shard is found by its position in this list, so shards are never
 * reordered). Addresses are libpq service names or connection strings without a password:
 * the file is shared with every client, the passwords are not (they come from each client's
 * password file, service file or environment).
 */
#ifndef KESTRO_CATALOG_SHARDS_H
#define KESTRO_CATALOG_SHARDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::catalog::shards {

inline constexpr const char* format_name = "kestro-catalog-shards";
inline constexpr uint32_t format_version = 1;
// Shards a description may name: every batch and every open speaks to each of them.
inline constexpr uint32_t max_shards = 64;
// Longest description file read: a few lines per shard are far below it.
inline constexpr uint64_t max_file_bytes = 1 << 20;

// A description file's name ends in this. Opening one connects to the servers it names with
// the user's credentials, so a file must say what it is by its name: a file received as a
// catalog never turns into connections to servers its sender chose.
inline constexpr const char* file_extension = ".shards";
bool named_as_description(const std::string& path);

// True when path is a regular file whose first item names the description format (any
// version). Named as a description, it is opened as a sharded catalog; under any other name
// it is refused (kestro_catalog.cpp), never opened as an SQLite file.
bool is_description(const std::string& path);

// The shards' addresses, in order. Throws Failure: E_IO (unreadable), E_VERSION (a newer
// format version), E_CORRUPT (a malformed line, no shard, more than max_shards), E_ARGUMENT (a
// shard that is not an address or holds a password); the messages name the file and line.
std::vector<std::string> read_description(const std::string& path);

// The shard of a reference among count: a hash of its id source and identifier.
uint32_t shard_of(const std::string& id_source, const std::string& identifier, uint32_t count);

} // namespace kestro::catalog::shards

#endif

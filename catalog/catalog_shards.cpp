/*
 * catalog_shards.cpp - reading a sharded catalog's description file (format in the header).
 */
#include "catalog_shards.h"

#include "catalog_pg_connection.h"
#include "catalog_store.h"

#include <filesystem>
#include <fstream>

namespace kestro::catalog::shards {

namespace {

// Carriage returns count as blanks, so a file with CRLF line ends reads like one with LF. A line
// of blanks only gives an empty string, which the callers take as the sign to skip it.
std::string trimmed(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// The file's items: its lines that are not blank or comments, with their line numbers.
std::vector<std::pair<uint32_t, std::string>> items_of(std::istream& in) {
    std::vector<std::pair<uint32_t, std::string>> items;
    std::string line;
    // The number counts skipped lines too, so that messages point at the line an editor shows.
    for (uint32_t number = 1; std::getline(in, line); ++number) {
        line = trimmed(line);
        if (!line.empty() && line[0] != '#') items.emplace_back(number, line);
    }
    return items;
}

// The error_code overload makes a missing or unreadable path false instead of an exception.
bool regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

} // namespace

// The path must be longer than the extension: "a.shards" passes, a bare ".shards" does not. The
// comparison is case-sensitive.
bool named_as_description(const std::string& path) {
    const size_t n = std::char_traits<char>::length(file_extension);
    return path.size() > n && path.compare(path.size() - n, n, file_extension) == 0;
}

bool is_description(const std::string& path) {
    if (!regular_file(path)) return false;
    std::ifstream in(path);
    std::string line;
    // Blank and comment lines count towards the 64, so a first item further down is not found.
    for (uint32_t lines = 0; lines < 64 && std::getline(in, line); ++lines) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        // A prefix comparison, so any version passes here; read_description checks the version
        // itself. A line shorter than the name compares unequal.
        return line.compare(0, std::char_traits<char>::length(format_name), format_name) == 0;
    }
    return false;
}

std::vector<std::string> read_description(const std::string& path) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) fail(KESTRO_CATALOG_E_IO, "cannot read catalog description " + path + ": " + ec.message());
    // Checked before reading, because items_of holds all items in memory at once.
    if (size > max_file_bytes)
        fail(KESTRO_CATALOG_E_CORRUPT,
             "catalog description " + path + " is larger than " + std::to_string(max_file_bytes) + " bytes");
    std::ifstream in(path);
    if (!in) fail(KESTRO_CATALOG_E_IO, "cannot read catalog description " + path);
    const auto items = items_of(in);
    const auto at = [&](uint32_t line) {
        return "catalog description " + path + ":" + std::to_string(line) + ": ";
    };
    const std::string header = std::string(format_name) + " ";
    // The header ends in a space, which a trimmed line holding the name alone lacks: that line is
    // E_CORRUPT, not a version mismatch.
    if (items.empty() || items[0].second.compare(0, header.size(), header) != 0)
        fail(KESTRO_CATALOG_E_CORRUPT,
             "catalog description " + path + " does not start with '" + header + "VERSION'");
    const std::string version = items[0].second.substr(header.size());
    // Compared as text, so "01" or "1 x" is refused as well.
    if (version != std::to_string(format_version))
        fail(KESTRO_CATALOG_E_VERSION, at(items[0].first) + "format version " + version +
                                           "; this program reads version " + std::to_string(format_version));
    std::vector<std::string> shards;
    for (size_t i = 1; i < items.size(); ++i) {
        const auto& [line, text] = items[i];
        // The item is already trimmed, so a lone "shard" lacks the space and fails here; the
        // address after it is never empty.
        if (text.compare(0, 6, "shard ") != 0)
            fail(KESTRO_CATALOG_E_CORRUPT, at(line) + "expected 'shard ADDRESS'");
        const std::string address = trimmed(text.substr(6));
        if (!pg::is_address(address))
            fail(KESTRO_CATALOG_E_ARGUMENT, at(line) + "not a PostgreSQL address: " + pg::redacted(address));
        if (pg::holds_password(address))
            fail(KESTRO_CATALOG_E_ARGUMENT,
                 at(line) + "the address of shard " + pg::redacted(address) +
                     " holds a password: give it in the password file, the service file or PGPASSWORD");
        shards.push_back(address);
    }
    if (shards.empty()) fail(KESTRO_CATALOG_E_CORRUPT, "catalog description " + path + " names no shard");
    // Reached only when every line is well formed, so a malformed line is reported ahead of an
    // excess of shards.
    if (shards.size() > max_shards)
        fail(KESTRO_CATALOG_E_CORRUPT,
             "catalog description " + path + " names more than " + std::to_string(max_shards) + " shards");
    return shards;
}

// count must not be 0; a list from read_description has 1 to 64 shards. Another count moves
// references: a hash of 10 gives shard 0 of 2 but shard 1 of 3.
uint32_t shard_of(const std::string& id_source, const std::string& identifier, uint32_t count) {
    // FNV-1a over id source, a NUL and identifier: stable across programs and versions.
    uint64_t h = 0xcbf29ce484222325ull;
    const auto mix = [&](unsigned char c) { h = (h ^ c) * 0x100000001b3ull; };
    for (unsigned char c : id_source)
        mix(c);
    // The NUL keeps the two strings apart: without it "ab" with "c" and "a" with "bc" would hash
    // alike.
    mix(0);
    for (unsigned char c : identifier)
        mix(c);
    return static_cast<uint32_t>(h % count);
}

} // namespace kestro::catalog::shards

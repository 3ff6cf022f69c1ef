/*
 * catalog_sqlite_schema.h - the tables of the catalog file, by schema version, and the
 * statements that upgrade a file of version 1 to version 2.
 *
 * Version 1: reference (frames and names) and metadata.
 * Version 2: the same, with a checksum per reference (catalog_checksum.h), plus
 *   catalog_state  one row: the generation, counted up by every write transaction
 *   index_image    the saved index of each id source (catalog_index_image.h) in chunks,
 *                  with the generation it was built from
 *
 * The engine keeps each table's statement in the schema, where the open compares it byte for
 * byte with the one here: never change a text without a new schema version. A version-1
 * file's reference table gains its checksum column by ALTER TABLE ... ADD COLUMN, whose
 * rewritten statement is exactly reference_sql_2, so an upgraded file and a new one hold the
 * same schema.
 */
#ifndef KESTRO_CATALOG_SQLITE_SCHEMA_H
#define KESTRO_CATALOG_SQLITE_SCHEMA_H

#include <cstdint>
#include <span>

namespace kestro::catalog::schema {

inline constexpr int application_id = 0x4B435447; // marks the file as a catalog
inline constexpr uint32_t current = 2;

inline constexpr const char* reference_sql_1 =
    "CREATE TABLE reference(id INTEGER PRIMARY KEY, id_source TEXT NOT NULL,"
    " identifier TEXT NOT NULL, frame_count INTEGER NOT NULL, frames BLOB NOT NULL,"
    " UNIQUE (id_source, identifier))";
inline constexpr const char* reference_sql_2 =
    "CREATE TABLE reference(id INTEGER PRIMARY KEY, id_source TEXT NOT NULL,"
    " identifier TEXT NOT NULL, frame_count INTEGER NOT NULL, frames BLOB NOT NULL,"
    " checksum INTEGER, UNIQUE (id_source, identifier))";
inline constexpr const char* metadata_sql =
    "CREATE TABLE metadata(reference_id INTEGER NOT NULL, ordinal INTEGER NOT NULL,"
    " key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (reference_id, ordinal))"
    " WITHOUT ROWID";
inline constexpr const char* state_sql = "CREATE TABLE catalog_state(generation INTEGER NOT NULL)";
inline constexpr const char* image_sql =
    "CREATE TABLE index_image(id_source TEXT NOT NULL, part INTEGER NOT NULL,"
    " chunk INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (id_source, part, chunk))";

// What version 1 gains to become version 2 (the checksums are filled in after these run).
inline constexpr const char* upgrade_1_to_2 = "ALTER TABLE reference ADD COLUMN checksum INTEGER;"
                                              "CREATE TABLE catalog_state(generation INTEGER NOT NULL);"
                                              "INSERT INTO catalog_state VALUES (0);"
                                              "CREATE TABLE index_image(id_source TEXT NOT NULL,"
                                              " part INTEGER NOT NULL, chunk INTEGER NOT NULL,"
                                              " data BLOB NOT NULL, PRIMARY KEY (id_source, part, chunk))";

// One object of a catalog's schema. sql null: an index the engine made for a UNIQUE or
// PRIMARY KEY constraint (it has no statement of its own).
struct Object {
    const char* type;
    const char* name;
    const char* sql;
    bool required; // false: the engine's statistics tables, made by ANALYZE
};
inline constexpr Object stat1 = {"table", "sqlite_stat1", "CREATE TABLE sqlite_stat1(tbl,idx,stat)", false};
inline constexpr Object stat4 = {"table", "sqlite_stat4",
                                 "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)", false};
inline constexpr Object objects_1[] = {
    {"table", "reference", reference_sql_1, true},
    {"index", "sqlite_autoindex_reference_1", nullptr, true},
    {"table", "metadata", metadata_sql, true},
    stat1,
    stat4,
};
inline constexpr Object objects_2[] = {
    {"table", "reference", reference_sql_2, true},
    {"index", "sqlite_autoindex_reference_1", nullptr, true},
    {"table", "metadata", metadata_sql, true},
    {"table", "catalog_state", state_sql, true},
    {"table", "index_image", image_sql, true},
    {"index", "sqlite_autoindex_index_image_1", nullptr, true},
    stat1,
    stat4,
};

// The objects of a schema version (1 or 2).
inline std::span<const Object> objects_of(uint32_t version) {
    if (version == 1) return objects_1;
    return objects_2;
}

} // namespace kestro::catalog::schema

#endif

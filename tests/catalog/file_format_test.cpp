// The catalog file's own defences: a checksum per reference that verify checks and lookups
// respect, and the upgrade of a file written before checksums existed.
#include "catalog_file_fixture.h"
#include "fingerprint_generator.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace {

using namespace kestro_test;
namespace fs = std::filesystem;

std::string answers(kestro_catalog* c, const std::vector<Query>& queries);

class FileFormatTest : public CatalogFileTest {
  public:
    // Makes the catalog of refs, its index saved at close (as the tool's imports do), and
    // returns what the queries' lookups answered.
    std::string make_saved(const std::vector<std::vector<uint32_t>>& refs,
                           const std::vector<Query>& queries) {
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_CREATE | KESTRO_CATALOG_OPEN_SAVE_INDEX);
        fill(c.get(), refs);
        return answers(c.get(), queries);
    }
    void fill(kestro_catalog* c, const std::vector<std::vector<uint32_t>>& refs) {
        ASSERT_EQ(kestro_catalog_begin(c, nullptr), KESTRO_CATALOG_OK);
        for (uint32_t i = 0; i < refs.size(); ++i)
            ASSERT_EQ(add(c, "isrc", reference_name(i), refs[i], {{"title", "T" + std::to_string(i)}}),
                      KESTRO_CATALOG_OK);
        ASSERT_EQ(kestro_catalog_commit(c, nullptr), KESTRO_CATALOG_OK);
    }
    // Writes a catalog file as the first version of the catalog did: its schema text, its
    // header marks, its rows.
    void write_version_1(const std::vector<std::vector<uint32_t>>& refs) {
        sql("CREATE TABLE reference(id INTEGER PRIMARY KEY, id_source TEXT NOT NULL,"
            " identifier TEXT NOT NULL, frame_count INTEGER NOT NULL, frames BLOB NOT NULL,"
            " UNIQUE (id_source, identifier));"
            "CREATE TABLE metadata(reference_id INTEGER NOT NULL, ordinal INTEGER NOT NULL,"
            " key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (reference_id, ordinal))"
            " WITHOUT ROWID;"
            "PRAGMA application_id=1262703687; PRAGMA user_version=1; PRAGMA journal_mode=WAL");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db, "INSERT INTO reference VALUES (?1, 'isrc', ?2, ?3, ?4)", -1, &st, nullptr),
            SQLITE_OK);
        for (size_t i = 0; i < refs.size(); ++i) {
            const std::string name = reference_name(static_cast<uint32_t>(i));
            sqlite3_bind_int64(st, 1, static_cast<int64_t>(i + 1));
            sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 3, static_cast<int64_t>(refs[i].size()));
            sqlite3_bind_blob(st, 4, refs[i].data(), static_cast<int>(refs[i].size() * 4), SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        EXPECT_EQ(sqlite3_exec(db, "INSERT INTO metadata VALUES (1, 0, 'title', 'first')", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    uint32_t schema_version(kestro_catalog* c) {
        kestro_catalog_stats* st = nullptr;
        EXPECT_EQ(kestro_catalog_stats_get(c, &st, nullptr), KESTRO_CATALOG_OK);
        const uint32_t version = st ? st->schema_version : 0;
        kestro_catalog_stats_free(st);
        return version;
    }
    std::string file() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Flips one bit of the file where the frames of ref hold their frame at `frame`: inside
    // one page of its frames blob.
    void flip_frame_bit(const std::vector<uint32_t>& ref, size_t frame, int bit) {
        const std::string bytes = file();
        const std::string needle(reinterpret_cast<const char*>(&ref[frame]), 16);
        const size_t at = bytes.find(needle);
        ASSERT_NE(at, std::string::npos) << "frame " << frame << " not found in the file";
        ASSERT_EQ(bytes.find(needle, at + 1), std::string::npos);
        std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at + 1));
        f.put(static_cast<char>(bytes[at + 1] ^ (1 << bit)));
        ASSERT_TRUE(f.flush());
    }

    uint32_t saved_indexes(kestro_catalog* c) {
        kestro_catalog_stats* st = nullptr;
        EXPECT_EQ(kestro_catalog_stats_get(c, &st, nullptr), KESTRO_CATALOG_OK);
        const uint32_t n = st ? st->saved_indexes : 0;
        kestro_catalog_stats_free(st);
        return n;
    }
    // Overwrites one byte of the saved index of id source isrc, at offset `at` of its part's
    // first chunk, as damage on disk would.
    void damage_image(int part, int at) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT rowid FROM index_image WHERE id_source = 'isrc' AND part = ?1"
                                     " AND chunk = 0",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int(st, 1, part);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const int64_t row = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_blob* blob = nullptr;
        ASSERT_EQ(sqlite3_blob_open(db, "main", "index_image", "data", row, 1, &blob), SQLITE_OK);
        ASSERT_LT(at, sqlite3_blob_bytes(blob));
        unsigned char byte = 0;
        ASSERT_EQ(sqlite3_blob_read(blob, &byte, 1, at), SQLITE_OK);
        byte ^= 0x10;
        ASSERT_EQ(sqlite3_blob_write(blob, &byte, 1, at), SQLITE_OK);
        sqlite3_blob_close(blob);
        sqlite3_close(db);
    }
};

// Everything the lookups of the queries answer, as one comparable text.
std::string answers(kestro_catalog* c, const std::vector<Query>& queries) {
    std::string out;
    for (const Query& q : queries) {
        ResultsPtr r = lookup(c, "isrc", q.frames);
        for (uint32_t i = 0; r && i < r->count; ++i) {
            const kestro_catalog_match& m = r->matches[i];
            char line[160];
            std::snprintf(line, sizeof line, "%s@%d:%u:%.6f:%.6f,", m.identifier, m.offset, m.bit_errors,
                          m.score, m.confidence);
            out += line;
        }
        out += ";";
    }
    return out;
}

void collect(void* data, const char* id_source, const char* identifier) {
    static_cast<std::vector<std::string>*>(data)->push_back(std::string(id_source) + "/" + identifier);
}

std::vector<std::string> damaged(kestro_catalog* c, kestro_catalog_error& error, uint32_t expect) {
    std::vector<std::string> names;
    EXPECT_EQ(kestro_catalog_verify_each(c, collect, &names, &error), expect) << error.message;
    return names;
}

// Single bit flips inside frames blobs and a truncated blob whose count was made to agree:
// the engine's own checks see nothing (the pages are well formed), the checksums see each.
TEST_F(FileFormatTest, VerifyNamesEveryReferenceWhoseStoredContentChanged) {
    const auto refs = make_references(31, 12, 1000);
    fill(open().get(), refs);
    struct Damage {
        uint32_t ref;
        size_t frame; // 0: the truncation
        int bit;
    };
    const Damage damages[] = {{1, 10, 0}, {4, 500, 7}, {7, 990, 3}, {10, 250, 5}, {2, 0, 0}};
    for (const Damage& d : damages)
        if (d.frame) flip_frame_bit(refs[d.ref], d.frame, d.bit);
    sql("UPDATE reference SET frames = substr(frames, 1, 2000), frame_count = 500 WHERE identifier = "
        "'ref-2'");

    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    ASSERT_NE(c, nullptr);
    kestro_catalog_error error{};
    std::vector<std::string> names = damaged(c.get(), error, KESTRO_CATALOG_E_CORRUPT);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"isrc/ref-1", "isrc/ref-10", "isrc/ref-2", "isrc/ref-4",
                                               "isrc/ref-7"}));
    EXPECT_NE(std::strstr(error.message, "5 references are damaged"), nullptr) << error.message;
    EXPECT_NE(std::strstr(error.message, "and 1 more"), nullptr) << error.message;
    EXPECT_EQ(kestro_catalog_verify(c.get(), &error), KESTRO_CATALOG_E_CORRUPT);

    // Neither a lookup (whatever its mode) nor a compare returns a damaged reference; the
    // intact ones are found as before.
    for (uint32_t flags :
         {0u, uint32_t{KESTRO_CATALOG_LOOKUP_THOROUGH}, uint32_t{KESTRO_CATALOG_LOOKUP_EXHAUSTIVE}}) {
        kestro_catalog_options o{};
        o.flags = flags;
        for (const Damage& d : damages)
            EXPECT_EQ(identifiers(lookup(c.get(), "isrc", refs[d.ref], &o).get()), std::vector<std::string>{})
                << "ref " << d.ref << " flags " << flags;
        EXPECT_EQ(identifiers(lookup(c.get(), "isrc", refs[3], &o).get()), std::vector<std::string>{"ref-3"});
    }
    const char* candidates[] = {"ref-4", "ref-3"};
    kestro_catalog_fingerprint fp{static_cast<uint32_t>(refs[4].size()), refs[4].data()};
    kestro_catalog_results* r = nullptr;
    ASSERT_EQ(kestro_catalog_compare(c.get(), "isrc", &fp, candidates, 2, nullptr, &r, &error),
              KESTRO_CATALOG_OK);
    ResultsPtr results(r);
    EXPECT_EQ(results->matches[0].outcome, KESTRO_CATALOG_UNKNOWN);
    EXPECT_EQ(results->matches[1].outcome, KESTRO_CATALOG_NO_MATCH);
    c.reset();

    // The damaged references can be removed, which leaves a catalog that verifies.
    c = open(0);
    for (const Damage& d : damages)
        EXPECT_EQ(kestro_catalog_remove(c.get(), "isrc", reference_name(d.ref).c_str(), &error),
                  KESTRO_CATALOG_OK)
            << error.message;
    EXPECT_EQ(damaged(c.get(), error, KESTRO_CATALOG_OK), std::vector<std::string>{});
}

// A metadata value or a name changed behind the catalog's back is damage too.
TEST_F(FileFormatTest, ChecksumsCoverMetadataAndNames) {
    fill(open().get(), make_references(32, 3, 200));
    sql("UPDATE metadata SET value = 'T9' WHERE value = 'T0'; UPDATE reference SET identifier = 'ref-x'"
        " WHERE identifier = 'ref-2'");
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    kestro_catalog_error error{};
    EXPECT_EQ(damaged(c.get(), error, KESTRO_CATALOG_E_CORRUPT),
              (std::vector<std::string>{"isrc/ref-0", "isrc/ref-x"}));
}

// References read from the file are checked on first use, by whichever lookup comes first:
// lookups on several threads at once agree, damaged references among them or not.
TEST_F(FileFormatTest, ConcurrentLookupsCheckEachReferenceOnceAlike) {
    const auto refs = make_references(36, 16, 400);
    fill(open().get(), refs);
    flip_frame_bit(refs[5], 100, 1);
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    // found[t][i]: what thread t's lookup of reference i found first ("-": nothing).
    std::vector<std::vector<std::string>> found(4, std::vector<std::string>(refs.size()));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < found.size(); ++t)
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < refs.size(); ++k) {
                const size_t i = (k + t * 5) % refs.size(); // each thread starts elsewhere
                ResultsPtr r = lookup(c.get(), "isrc", refs[i]);
                found[t][i] = r && r->count ? r->matches[0].identifier : "-";
            }
        });
    for (std::thread& t : threads)
        t.join();
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < refs.size(); ++i)
        expected.push_back(i == 5 ? "-" : reference_name(i));
    for (const auto& f : found)
        EXPECT_EQ(f, expected);
}

// A file of version 1 opens read-only as it is (no checksums to check), and a writable open
// upgrades it in place: checksums for what it holds, the same answers.
TEST_F(FileFormatTest, AVersion1FileOpensAndIsUpgradedByAWritableOpen) {
    const auto refs = make_references(33, 6, 400);
    write_version_1(refs);
    const auto queries = make_queries(34, refs, 6, 120, 0.1);
    std::vector<std::vector<std::string>> before;
    {
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(schema_version(c.get()), 1u);
        kestro_catalog_error error{};
        EXPECT_EQ(damaged(c.get(), error, KESTRO_CATALOG_OK), std::vector<std::string>{});
        for (const Query& q : queries)
            before.push_back(identifiers(lookup(c.get(), "isrc", q.frames).get()));
    }
    {
        CatalogPtr c = open(0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(schema_version(c.get()), 2u);
    }
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_EQ(schema_version(c.get()), 2u);
    for (size_t i = 0; i < queries.size(); ++i)
        EXPECT_EQ(identifiers(lookup(c.get(), "isrc", queries[i].frames).get()), before[i]);
    ResultsPtr first = lookup(c.get(), "isrc", refs[0]);
    ASSERT_EQ(first->count, 1u);
    ASSERT_EQ(first->matches[0].metadata_count, 1u);
    EXPECT_STREQ(first->matches[0].metadata[0].value, "first");
    c.reset();
    // The upgraded file's checksums are real: a flipped bit is found.
    flip_frame_bit(refs[3], 200, 2);
    c = open(KESTRO_CATALOG_OPEN_READONLY);
    kestro_catalog_error error{};
    EXPECT_EQ(damaged(c.get(), error, KESTRO_CATALOG_E_CORRUPT), std::vector<std::string>{"isrc/ref-3"});
}

// An upgrade that cannot finish (here: another writer holds the file) leaves version 1.
TEST_F(FileFormatTest, AnUpgradeThatFailsLeavesTheFileOfVersion1) {
    write_version_1(make_references(35, 2, 100));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    int polls = 0;
    kestro_catalog_open_options o{0, [](void* n) { return ++*static_cast<int*>(n) > 20 ? 1 : 0; }, &polls};
    kestro_catalog* c = nullptr;
    kestro_catalog_error error{};
    EXPECT_NE(kestro_catalog_open_with(path_.c_str(), &o, &c, &error), KESTRO_CATALOG_OK);
    EXPECT_EQ(c, nullptr);
    sqlite3_close(holder);
    CatalogPtr again = open(KESTRO_CATALOG_OPEN_READONLY);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(schema_version(again.get()), 1u);
}

// The index is saved at the close of a catalog opened to save it and taken by the next open
// instead of being built, with the answers a build gives; a change makes it stale until a
// close saves it again: one opened to save it, or one whose index is as a build left it.
TEST_F(FileFormatTest, ASavedIndexIsTakenAtOpenAndAnswersAsABuildDoes) {
    const auto refs = make_references(40, 60, 500);
    const auto queries = make_queries(41, refs, 30, 120, 0.12);
    std::string built;
    {
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_CREATE | KESTRO_CATALOG_OPEN_SAVE_INDEX);
        fill(c.get(), refs);
        // A replace and a remove: the saved index is of the index as a build would make it.
        ASSERT_EQ(add(c.get(), "isrc", reference_name(7), refs[8], {{"title", "again"}}), KESTRO_CATALOG_OK);
        ASSERT_EQ(kestro_catalog_remove(c.get(), "isrc", reference_name(9).c_str(), nullptr),
                  KESTRO_CATALOG_OK);
        ASSERT_EQ(add(c.get(), "other", "o-1", refs[3]), KESTRO_CATALOG_OK);
        EXPECT_EQ(saved_indexes(c.get()), 0u);
        built = answers(c.get(), queries);
    }
    {
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
        EXPECT_EQ(saved_indexes(c.get()), 2u);
        EXPECT_EQ(answers(c.get(), queries), built);
        EXPECT_EQ(identifiers(lookup(c.get(), "other", refs[3]).get()), std::vector<std::string>{"o-1"});
        EXPECT_EQ(kestro_catalog_verify(c.get(), nullptr), KESTRO_CATALOG_OK);
    }
    // A change in a session opened to save the index: saved at its close.
    {
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_SAVE_INDEX);
        EXPECT_EQ(saved_indexes(c.get()), 2u);
        ASSERT_EQ(add(c.get(), "isrc", "late", refs[12]), KESTRO_CATALOG_OK);
    }
    // Saved after a fold of the late reference into the postings: as a build answers.
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_EQ(saved_indexes(c.get()), 2u);
    ResultsPtr r = lookup(c.get(), "isrc", refs[12]);
    EXPECT_EQ(identifiers(r.get()), (std::vector<std::string>{"late", "ref-12"}));
    const std::string saved = answers(c.get(), queries);
    c.reset();
    // A change in a session not opened to save it leaves the saved index stale, even after a
    // lookup: the next open builds. A writable session without changes saves what its open
    // built.
    {
        CatalogPtr w = open(0);
        ASSERT_EQ(add(w.get(), "isrc", "later", refs[13]), KESTRO_CATALOG_OK);
        EXPECT_EQ(identifiers(lookup(w.get(), "isrc", refs[13]).get()),
                  (std::vector<std::string>{"later", "ref-13"}));
    }
    c = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_EQ(saved_indexes(c.get()), 0u);
    const std::string later = answers(c.get(), queries);
    c.reset();
    open(0).reset();
    c = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_EQ(saved_indexes(c.get()), 2u);
    EXPECT_EQ(answers(c.get(), queries), later);
    c.reset();
    sql("DELETE FROM index_image");
    c = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_EQ(saved_indexes(c.get()), 0u);
    EXPECT_EQ(answers(c.get(), queries), later);
}

// The saved index of id source isrc of the file at path, every row in order, as one text.
std::string image_rows(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT data FROM index_image ORDER BY id_source, part, chunk", -1, &st,
                                 nullptr),
              SQLITE_OK);
    std::string rows;
    while (sqlite3_step(st) == SQLITE_ROW)
        rows.append(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                    static_cast<size_t>(sqlite3_column_bytes(st, 0)))
            .append("|");
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// A saved index that is stale, or damaged in what the open reads of it (the header, the
// references, the chunk directory, the list of parts), is not taken: the open builds the
// index, with the same answers, and the next writable close saves a good one.
TEST_F(FileFormatTest, AStaleOrDamagedSavedIndexIsNeverTaken) {
    const auto refs = make_references(42, 40, 500);
    const auto queries = make_queries(43, refs, 20, 120, 0.12);
    const std::string built = make_saved(refs, queries);
    const fs::path good = dir_ / "good.db";
    fs::copy_file(path_, good);
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"generation of the content moved on",
         [&] { sql("UPDATE catalog_state SET generation = generation + 1"); }},
        {"an image of format 1",
         [&] {
             sql("UPDATE index_image SET data = substr(data, 1, 8) || x'0100000000000000' || substr(data, 17)"
                 " WHERE part = 0");
         }},
        {"header word: generation", [&] { damage_image(0, 3 * 8); }},
        {"header word: checksum", [&] { damage_image(0, 10 * 8 + 2); }},
        {"a reference's name", [&] { damage_image(1, 9); }},
        {"a chunk's postings in the directory", [&] { damage_image(2, 16 * 5 + 4); }},
        {"a chunk's checksum in the directory", [&] { damage_image(2, 16 * 9 + 8); }},
        {"a missing part", [&] { sql("DELETE FROM index_image WHERE part = 4"); }},
        {"a renamed reference",
         [&] { sql("UPDATE reference SET identifier = 'renamed' WHERE identifier = 'ref-5'"); }},
    };
    for (const Case& k : cases) {
        fs::remove(path_);
        fs::copy_file(good, path_);
        k.spoil();
        {
            CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
            ASSERT_NE(c, nullptr) << k.what;
            EXPECT_EQ(saved_indexes(c.get()), 0u) << k.what;
            if (std::strstr(k.what, "renamed")) continue; // its answers differ by the name
            EXPECT_EQ(answers(c.get(), queries), built) << k.what;
        }
        open(0).reset(); // saves the index again
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
        EXPECT_EQ(saved_indexes(c.get()), 1u) << k.what;
        EXPECT_EQ(answers(c.get(), queries), built) << k.what;
    }
}

// The buckets and postings are read a chunk at a time when lookups first need them, each
// chunk checked by its own checksum: a chunk damaged on disk is taken at open (nothing of it
// is read then) and never used when read: the chunks of its key not read yet are made from
// the frames instead, with the answers a build gives. A writable session that came across
// one saves the index again at its close, as a build would have saved it.
TEST_F(FileFormatTest, AChunkDamagedOnDiskIsMadeFromTheFramesWhenALookupReadsIt) {
    const auto refs = make_references(42, 40, 500);
    const auto queries = make_queries(43, refs, 20, 120, 0.12);
    const std::string built = make_saved(refs, queries);
    const fs::path good = dir_ / "good.db";
    fs::copy_file(path_, good);
    const std::string good_rows = image_rows(good.string());
    // Parts from 3 on: per key and chunk its bucket counts (odd parts), then its postings.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a bucket count", [&] { damage_image(3, 700); }},
        {"a posting's position", [&] { damage_image(6, 6 * 50); }},
        {"a posting's check bits", [&] { damage_image(10, 6 * 90 + 4); }},
        {"a part cut short",
         [&] { sql("UPDATE index_image SET data = substr(data, 1, 100) WHERE part = 8"); }},
        {"every posting of both keys zeroed",
         [&] {
             sql("UPDATE index_image SET data = zeroblob(length(data)) WHERE part >= 4 AND part % 2 = 0");
         }},
    };
    for (const auto& [what, spoil] : cases) {
        fs::remove(path_);
        fs::copy_file(good, path_);
        spoil();
        {
            CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
            ASSERT_NE(c, nullptr) << what;
            EXPECT_EQ(saved_indexes(c.get()), 1u) << what;
            EXPECT_EQ(answers(c.get(), queries), built) << what;
        }
        {
            CatalogPtr c = open(0);
            EXPECT_EQ(answers(c.get(), queries), built) << what;
        }
        EXPECT_TRUE(image_rows(path_) == good_rows) << what << ": the index was not saved again";
    }
}

// A reader's saved index replaced under it by another writer's save (of more references) is
// stale: the chunks the reader reads after it are of the other image, do not check, and are
// made from the reader's own frames. The reader answers from what it opened, the next open
// from the new image.
TEST_F(FileFormatTest, AnImageReplacedWhileAReaderReadsItIsNotUsedByTheReader) {
    const auto refs = make_references(45, 41, 500);
    const std::vector<std::vector<uint32_t>> first(refs.begin(), refs.end() - 1);
    const auto queries = make_queries(46, first, 20, 120, 0.12);
    const std::string built = make_saved(first, queries);
    CatalogPtr reader = open(KESTRO_CATALOG_OPEN_READONLY);
    ASSERT_EQ(saved_indexes(reader.get()), 1u);
    {
        CatalogPtr writer = open(KESTRO_CATALOG_OPEN_SAVE_INDEX);
        ASSERT_EQ(add(writer.get(), "isrc", "late", refs.back()), KESTRO_CATALOG_OK);
    }
    EXPECT_EQ(answers(reader.get(), queries), built);
    EXPECT_TRUE(identifiers(lookup(reader.get(), "isrc", refs.back()).get()).empty());
    reader.reset();
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_EQ(saved_indexes(c.get()), 1u);
    EXPECT_EQ(identifiers(lookup(c.get(), "isrc", refs.back()).get()), std::vector<std::string>{"late"});
}

// A writer that closes after another one changed the file never saves an index that lacks
// the other's change.
TEST_F(FileFormatTest, AnIndexIsNotSavedOverAnotherWritersChange) {
    const auto refs = make_references(44, 10, 300);
    fill(open().get(), refs);
    sql("DELETE FROM index_image"); // both writers build
    CatalogPtr first = open(0);
    {
        CatalogPtr second = open(0);
        ASSERT_EQ(add(second.get(), "isrc", "second", refs[0]), KESTRO_CATALOG_OK);
    }
    ASSERT_EQ(add(first.get(), "isrc", "first", refs[1]), KESTRO_CATALOG_OK);
    first.reset();
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_EQ(identifiers(lookup(c.get(), "isrc", refs[0]).get()),
              (std::vector<std::string>{"ref-0", "second"}));
    EXPECT_EQ(identifiers(lookup(c.get(), "isrc", refs[1]).get()),
              (std::vector<std::string>{"first", "ref-1"}));
}

} // namespace

// The catalog file, what only an SQLite file does: files that are not catalogs or are damaged
// are refused at open with a clear error, a read-only open works where the directory cannot
// be written, and the file's SQL never runs. What every backend does is in backend_test.cpp.
#include "catalog_file_fixture.h"
#include "fingerprint_generator.h"

#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kestro_test;
namespace fs = std::filesystem;

class StorageTest : public CatalogFileTest {
  public:
    uint32_t open_fails(kestro_catalog_error& error, uint32_t flags = 0) {
        kestro_catalog* c = nullptr;
        const uint32_t code = kestro_catalog_open(path_.c_str(), flags, &c, &error);
        EXPECT_EQ(c, nullptr);
        kestro_catalog_close(c);
        return code;
    }
};

// A catalog in a directory its reader cannot write (a shared, read-only install): the
// reader runs as an unprivileged user in a child process, since root writes anywhere.
TEST_F(StorageTest, OpensReadOnlyWhereItsDirectoryCannotBeWritten) {
    auto refs = make_references(3, 200, 500);
    auto queries = make_queries(4, refs, 50, 120, 0.1);
    std::string before;
    {
        CatalogPtr c = open();
        fill(c.get(), refs);
        before = lookup_answers(c.get(), queries);
    }
    ASSERT_FALSE(fs::exists(path_ + "-wal")) << "a clean close leaves no log behind";
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        kestro_catalog* c = nullptr;
        kestro_catalog_error error{};
        if (kestro_catalog_open(path_.c_str(), KESTRO_CATALOG_OPEN_READONLY, &c, &error) !=
            KESTRO_CATALOG_OK) {
            std::fprintf(stderr, "open: %s\n", error.message);
            _exit(1);
        }
        const bool same =
            lookup_answers(c, queries) == before && kestro_catalog_verify(c, nullptr) == KESTRO_CATALOG_OK;
        kestro_catalog_close(c);
        _exit(same ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions(dir_, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: open refused, 2: other answers, 3: could not drop root";
}

// A small file system of its own at dir (a tmpfs, which needs root), unmounted at the end;
// mounted() is false, with the reason in why, when it cannot be made.
class SmallDisk {
  public:
    SmallDisk(const fs::path& dir, const char* size) : dir_(dir) {
        fs::create_directory(dir_);
        const std::string command =
            "mount -t tmpfs -o size=" + std::string(size) + " tmpfs " + dir_.string() + " 2>/dev/null";
        if (geteuid() != 0)
            why_ = "mounting a small tmpfs needs root";
        else if (std::system(command.c_str()) != 0)
            why_ = "mount -t tmpfs failed (no privilege to mount here)";
        else
            mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) std::system(("umount " + dir_.string()).c_str());
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Writes a file until the disk is full.
    void fill() const {
        std::ofstream f(dir_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (f.write(block.data(), static_cast<std::streamsize>(block.size())) && f.flush()) {
        }
    }

  private:
    fs::path dir_;
    bool mounted_ = false;
    std::string why_;
};

// A read-only open where the engine cannot make its shared-memory file reads the file as a
// snapshot: a dangling link where the file would be, and a full disk.
TEST_F(StorageTest, OpensReadOnlyWhereTheSharedMemoryFileCannotBeMade) {
    const auto refs = make_references(13, 30, 300);
    const auto queries = make_queries(14, refs, 10, 120, 0.1);
    std::string before;
    {
        CatalogPtr c = open();
        fill(c.get(), refs);
        before = lookup_answers(c.get(), queries);
    }
    fs::create_symlink(dir_ / "absent" / "shm", path_ + "-shm");
    {
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(lookup_answers(c.get(), queries), before);
    }
    fs::remove(path_ + "-shm");

    SmallDisk disk(dir_ / "small", "512k");
    if (!disk.mounted()) GTEST_SKIP() << "full disk not tried: " << disk.why();
    const std::string full = (dir_ / "small" / "catalog.db").string();
    fs::copy_file(path_, full);
    disk.fill();
    kestro_catalog* c = nullptr;
    kestro_catalog_error error{};
    ASSERT_EQ(kestro_catalog_open(full.c_str(), KESTRO_CATALOG_OPEN_READONLY, &c, &error), KESTRO_CATALOG_OK)
        << error.message;
    EXPECT_EQ(lookup_answers(c, queries), before);
    kestro_catalog_close(c);
}

// Overwrites bytes of a file in place.
void patch(const std::string& path, std::streamoff at, const std::string& bytes) {
    // Opening for both reading and writing keeps the existing contents and fails if the file is
    // missing; opening for writing alone would truncate it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.flush());
}
void patch(const std::string& path, std::streamoff at, char byte) {
    patch(path, at, std::string(1, byte));
}

// Replaces the only occurrence of text in the given page (counted from 1, of the file's
// page size) with replacement, of the same length.
void patch_text(const std::string& path, uint32_t page, const std::string& text,
                const std::string& replacement) {
    ASSERT_EQ(text.size(), replacement.size());
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(file.size(), 100u);
    // The SQLite header holds the page size as a big-endian number in bytes 16 and 17: 0x10 0x00
    // gives 16 << 8 = 4096.
    uint32_t page_size = (static_cast<uint8_t>(file[16]) << 8) | static_cast<uint8_t>(file[17]);
    // 65536 does not fit in two bytes, so the format stores it as 1.
    if (page_size == 1) page_size = 65536;
    // Page 2 of a file with 4096-byte pages covers bytes 4096 up to, but not including, 8192.
    const size_t begin = size_t{page_size} * (page - 1), end = begin + page_size;
    ASSERT_LE(end, file.size());
    // The search may run on into later pages. A hit there and no hit at all (npos, the largest
    // size_t) both fail the check against end.
    const size_t at = file.find(text, begin);
    ASSERT_LT(at, end) << text << " not in page " << page;
    // Here npos is the good case: no second occurrence anywhere passes, as does one that lies in a
    // later page.
    ASSERT_GE(file.find(text, at + 1), end) << text << " twice in page " << page;
    patch(path, static_cast<std::streamoff>(at), replacement);
}

// One way to spoil the catalog file: make leaves the file at the given path, code is the exact
// error expected from open, and message is a part of the error text.
struct BadFile {
    const char* what;
    std::function<void(StorageTest&, const std::string&)> make;
    uint32_t code;
    const char* message;
};

TEST_F(StorageTest, FilesThatAreNotSoundCatalogsAreRefusedAtOpen) {
    auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    const auto refs = make_references(5, 300, 1000);
    const BadFile cases[] = {
        {"missing file", [](StorageTest&, const std::string&) {}, KESTRO_CATALOG_E_IO, "no such file"},
        {"empty file", [&](StorageTest&, const std::string& p) { write(p, ""); }, KESTRO_CATALOG_E_CORRUPT,
         "empty"},
        {"text file", [&](StorageTest&, const std::string& p) { write(p, std::string(5000, 'x')); },
         KESTRO_CATALOG_E_CORRUPT, "not a catalog"},
        {"another database", [](StorageTest& t, const std::string&) { t.sql("CREATE TABLE songs(x)"); },
         KESTRO_CATALOG_E_CORRUPT, "database of another kind"},
        {"newer schema",
         [&](StorageTest& t, const std::string&) {
             t.open();
             t.sql("PRAGMA user_version=3");
         },
         KESTRO_CATALOG_E_VERSION, "schema version 3; this program reads version 2"},
        {"frames of the wrong length",
         [&](StorageTest& t, const std::string&) {
             fill(t.open().get(), {refs[0], refs[1]});
             t.sql("UPDATE reference SET frames = x'010203' WHERE identifier = 'ref-1'");
         },
         KESTRO_CATALOG_E_CORRUPT, "reference 'ref-1' has 3 bytes of frames for 1000 frames"},
        {"truncated file",
         [&](StorageTest& t, const std::string& p) {
             fill(t.open().get(), refs);
             fs::resize_file(p, fs::file_size(p) / 2);
         },
         KESTRO_CATALOG_E_CORRUPT, "damaged"},
        {"overwritten pages",
         [&](StorageTest& t, const std::string& p) {
             fill(t.open().get(), refs);
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4096 * 3);
             f << std::string(4096 * 4, '\x5A');
         },
         KESTRO_CATALOG_E_CORRUPT, "damaged"},
        {"renamed column",
         [&](StorageTest& t, const std::string&) {
             fill(t.open().get(), {refs[0]});
             t.sql("ALTER TABLE metadata RENAME COLUMN key TO name");
         },
         KESTRO_CATALOG_E_CORRUPT, "its table 'metadata' is not defined as a catalog's"},
        {"missing table",
         [&](StorageTest& t, const std::string&) {
             fill(t.open().get(), {refs[0]});
             t.sql("DROP TABLE metadata");
         },
         KESTRO_CATALOG_E_CORRUPT, "it has no table 'metadata'"},
        // Schema objects that would run SQL of the file's whenever the catalog reads or
        // writes, or hide the real tables behind same-named objects.
        {"recursive view in place of the renamed table",
         [&](StorageTest& t, const std::string&) {
             fill(t.open().get(), {refs[0]});
             t.sql("ALTER TABLE reference RENAME TO stored;"
                   "CREATE VIEW reference AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
                   " SELECT i AS id, 'isrc' AS id_source, 'ref-' || i AS identifier, 1 AS frame_count,"
                   " x'00000000' AS frames FROM n");
         },
         KESTRO_CATALOG_E_CORRUPT, "it holds the table 'stored', which is no part of a catalog"},
        {"view beside the tables",
         [&](StorageTest& t, const std::string&) {
             fill(t.open().get(), {refs[0]});
             t.sql("CREATE VIEW titles AS SELECT value FROM metadata");
         },
         KESTRO_CATALOG_E_CORRUPT, "it holds the view 'titles', which is no part of a catalog"},
        {"trigger",
         [&](StorageTest& t, const std::string&) {
             fill(t.open().get(), {refs[0]});
             t.sql("CREATE TRIGGER wipe AFTER INSERT ON reference BEGIN DELETE FROM reference; END");
         },
         KESTRO_CATALOG_E_CORRUPT, "it holds the trigger 'wipe', which is no part of a catalog"},
        {"extra table",
         [&](StorageTest& t, const std::string&) {
             t.open();
             t.sql("CREATE TABLE notes(x)");
         },
         KESTRO_CATALOG_E_CORRUPT, "it holds the table 'notes', which is no part of a catalog"},
        {"extra index",
         [&](StorageTest& t, const std::string&) {
             t.open();
             t.sql("CREATE INDEX by_count ON reference(frame_count)");
         },
         KESTRO_CATALOG_E_CORRUPT, "it holds the index 'by_count', which is no part of a catalog"},
        {"table of the right name defined otherwise",
         [&](StorageTest& t, const std::string&) {
             t.open();
             t.sql("DROP TABLE metadata; CREATE TABLE metadata(reference_id INTEGER NOT NULL,"
                   " ordinal INTEGER NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL DEFAULT (random()),"
                   " PRIMARY KEY (reference_id, ordinal)) WITHOUT ROWID");
         },
         KESTRO_CATALOG_E_CORRUPT, "its table 'metadata' is not defined as a catalog's"},
        {"malformed schema text",
         [&](StorageTest& t, const std::string&) {
             t.open();
             t.sql("PRAGMA writable_schema=ON;"
                   "UPDATE sqlite_master SET sql = 'CREATE TABLE metadata(' WHERE name = 'metadata'");
         },
         KESTRO_CATALOG_E_CORRUPT, "malformed database schema"},
        {"unknown schema format in the header",
         [&](StorageTest& t, const std::string& p) {
             t.open();
             patch(p, 47, '\x05'); // low byte of the big-endian schema format number at 44
         },
         KESTRO_CATALOG_E_CORRUPT, "unsupported file format"},
        {"duplicate references behind a damaged unique index",
         [&](StorageTest& t, const std::string& p) {
             CatalogPtr c = t.open();
             ASSERT_EQ(add(c.get(), "isrc", "dupa1", {1, 2, 3}), KESTRO_CATALOG_OK);
             ASSERT_EQ(add(c.get(), "isrc", "dupa2", {4, 5, 6}), KESTRO_CATALOG_OK);
             c.reset();
             patch_text(p, 2, "dupa2", "dupa1");
         },
         KESTRO_CATALOG_E_CORRUPT, "reference 'dupa1' of id source 'isrc' is stored twice"},
        // A path that is not a regular file is refused before it is opened (opening a FIFO
        // would block until a writer came): an access failure, not damage.
        {"directory", [](StorageTest&, const std::string& p) { fs::create_directory(p); },
         KESTRO_CATALOG_E_IO, "is a directory, not a regular file"},
        {"FIFO", [](StorageTest&, const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         KESTRO_CATALOG_E_IO, "is a FIFO, not a regular file"},
    };
    for (const BadFile& c : cases) {
        fs::remove_all(path_);
        c.make(*this, path_);
        kestro_catalog_error error{};
        EXPECT_EQ(open_fails(error), c.code) << c.what << ": " << error.message;
        EXPECT_NE(std::strstr(error.message, c.message), nullptr) << c.what << ": " << error.message;
        EXPECT_NE(std::strstr(error.message, path_.c_str()), nullptr) << c.what << ": " << error.message;
    }
}

TEST_F(StorageTest, VerifyFindsAChangeMadeBehindTheCatalogsBack) {
    CatalogPtr c = open();
    fill(c.get(), make_references(6, 3, 100));
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_verify(c.get(), &error), KESTRO_CATALOG_OK) << error.message;
    sql("UPDATE metadata SET value = 'changed' WHERE key = 'title'");
    EXPECT_EQ(kestro_catalog_verify(c.get(), &error), KESTRO_CATALOG_E_CORRUPT);
    EXPECT_NE(std::strstr(error.message, "3 references are damaged"), nullptr) << error.message;
}

// The engine's statistics tables are its own: a catalog someone ran ANALYZE on opens.
TEST_F(StorageTest, OpensACatalogWithTheEnginesStatistics) {
    const auto refs = make_references(7, 3, 100);
    fill(open().get(), refs);
    sql("ANALYZE");
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(identifiers(lookup(c.get(), "isrc", refs[2]).get()), std::vector<std::string>{"ref-2"});
    EXPECT_EQ(kestro_catalog_verify(c.get(), nullptr), KESTRO_CATALOG_OK);
}

// Another program adds a trigger while the catalog is open: no write of the catalog runs it,
// and verify names it.
TEST_F(StorageTest, ATriggerAddedBehindTheCatalogsBackNeverRuns) {
    CatalogPtr c = open();
    const auto refs = make_references(8, 20, 100);
    fill(c.get(), refs);
    sql("CREATE TRIGGER wipe AFTER INSERT ON reference BEGIN DELETE FROM reference WHERE id <> new.id; END;"
        "CREATE TRIGGER scrub BEFORE DELETE ON reference BEGIN UPDATE reference SET frames = x'00000000',"
        " frame_count = 1 WHERE id <> old.id; END");
    ASSERT_EQ(add(c.get(), "isrc", "new", refs[0]), KESTRO_CATALOG_OK);
    ASSERT_EQ(add(c.get(), "isrc", reference_name(1), refs[1]), KESTRO_CATALOG_OK); // a replace deletes
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_verify(c.get(), &error), KESTRO_CATALOG_E_CORRUPT);
    EXPECT_NE(std::strstr(error.message, "the trigger 'wipe'"), nullptr) << error.message;
    c.reset();
    sql("DROP TRIGGER wipe; DROP TRIGGER scrub");
    CatalogPtr again = open(KESTRO_CATALOG_OPEN_READONLY);
    ASSERT_NE(again, nullptr);
    for (uint32_t i = 0; i < refs.size(); ++i)
        EXPECT_EQ(identifiers(lookup(again.get(), "isrc", refs[i]).get()).size(), i == 0 ? 2u : 1u) << i;
}

// An open that waits for another connection's exclusive lock looks at the callback meanwhile.
TEST_F(StorageTest, AnOpenWaitingForALockStopsWhenItsAbortCallbackSaysSo) {
    fill(open().get(), make_references(10, 3, 100));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
        SQLITE_OK);
    StopAt stop{5};
    CatalogPtr c;
    kestro_catalog_error error{};
    EXPECT_EQ(open_with_abort(path_, KESTRO_CATALOG_OPEN_READONLY, stop, c, error), KESTRO_CATALOG_E_ABORTED)
        << error.message; // E_IO after the wait's 5 s when the callback is not polled
    EXPECT_EQ(stop.calls, 5u);
    sqlite3_close(holder);
}

} // namespace

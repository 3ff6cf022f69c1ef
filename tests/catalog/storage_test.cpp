// The catalog file: what is written comes back after a reopen, files that are not
// catalogs or are damaged are refused at open with a clear error, and a process killed
// while adding leaves every reference it was told was added and none half-written.
#include "catalog_fixture.h"
#include "fingerprint_generator.h"

#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kestro_test;
namespace fs = std::filesystem;

// A directory of its own for each test, removed afterwards.
class StorageTest : public ::testing::Test {
  public:
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and
    // its changed text is the directory's name. The catalog file itself does not exist yet.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kestro-catalog-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "catalog.db").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The returned pointer closes the catalog when it goes away, so a bare open() as a statement
    // creates a catalog file and closes it again at the semicolon.
    CatalogPtr open(uint32_t flags = KESTRO_CATALOG_OPEN_CREATE) {
        kestro_catalog* c = nullptr;
        kestro_catalog_error error{};
        EXPECT_EQ(kestro_catalog_open(path_.c_str(), flags, &c, &error), KESTRO_CATALOG_OK) << error.message;
        return CatalogPtr(c);
    }
    // The default flags leave out KESTRO_CATALOG_OPEN_CREATE, so a missing file is an error here
    // instead of being created. A refused open must also leave the handle null.
    uint32_t open_fails(kestro_catalog_error& error, uint32_t flags = 0) {
        kestro_catalog* c = nullptr;
        const uint32_t code = kestro_catalog_open(path_.c_str(), flags, &c, &error);
        EXPECT_EQ(c, nullptr);
        kestro_catalog_close(c);
        return code;
    }
    // Runs SQL on the file directly, as another program would.
    void sql(const std::string& statements) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "");
        // The message was allocated by SQLite and must go back through its own free function,
        // which accepts null.
        sqlite3_free(message);
        sqlite3_close(db);
    }
    // Adds everything in one transaction. Each reference gets a title and a key with an empty
    // value, so empty values are part of what has to survive a reopen. A failed assertion leaves
    // only this helper, not the test that called it.
    void fill(kestro_catalog* c, const std::vector<std::vector<uint32_t>>& refs) {
        ASSERT_EQ(kestro_catalog_begin(c, nullptr), KESTRO_CATALOG_OK);
        for (uint32_t i = 0; i < refs.size(); ++i)
            ASSERT_EQ(
                add(c, "isrc", reference_name(i), refs[i], {{"title", "T" + std::to_string(i)}, {"n", ""}}),
                KESTRO_CATALOG_OK);
        ASSERT_EQ(kestro_catalog_commit(c, nullptr), KESTRO_CATALOG_OK);
    }

    fs::path dir_;
    std::string path_;
};

// Everything a lookup reports, as one comparable text.
std::string answers(kestro_catalog* c, const std::vector<Query>& queries) {
    std::string out;
    for (const Query& q : queries) {
        ResultsPtr r = lookup(c, "isrc", q.frames);
        for (uint32_t i = 0; r && i < r->count; ++i) {
            const kestro_catalog_match& m = r->matches[i];
            out += std::string(m.identifier) + "@" + std::to_string(m.offset) + ":" +
                   std::to_string(m.bit_errors);
            for (uint32_t k = 0; k < m.metadata_count; ++k)
                out += std::string(",") + m.metadata[k].key + "=" + m.metadata[k].value;
        }
        out += ";";
    }
    return out;
}

TEST_F(StorageTest, ReopenedCatalogGivesTheSameAnswers) {
    auto refs = make_references(3, 200, 500);
    auto queries = make_queries(4, refs, 50, 120, 0.1);
    queries.push_back(make_queries(5, {refs[8]}, 1, 120, 0.1)[0]); // matches ref-8 and the replaced ref-7
    std::string before;
    {
        // The inner scope closes the catalog before it is opened again, so the second set of
        // answers has to come from the file.
        CatalogPtr c = open();
        fill(c.get(), refs);
        // A replace and a remove after the import, each its own transaction.
        ASSERT_EQ(add(c.get(), "isrc", reference_name(7), refs[8], {{"title", "again"}}), KESTRO_CATALOG_OK);
        ASSERT_EQ(kestro_catalog_remove(c.get(), "isrc", reference_name(9).c_str(), nullptr),
                  KESTRO_CATALOG_OK);
        before = answers(c.get(), queries);
        kestro_catalog_stats* st = nullptr;
        ASSERT_EQ(kestro_catalog_stats_get(c.get(), &st, nullptr), KESTRO_CATALOG_OK);
        // 200 references were added; the replace keeps the number and the remove takes one away.
        EXPECT_EQ(st->references, 199u);
        // The frames alone need 199 * 500 * 4 = 398,000 bytes, a lower bound for the file.
        EXPECT_GT(st->file_size, 199u * 500 * 4);
        kestro_catalog_stats_free(st);
    }
    // Makes sure the replaced reference really shows up in the answers; otherwise the comparison
    // below could pass without touching the replacement.
    EXPECT_NE(before.find("ref-7@"), std::string::npos);
    CatalogPtr again = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_EQ(answers(again.get(), queries), before);
    EXPECT_EQ(kestro_catalog_verify(again.get(), nullptr), KESTRO_CATALOG_OK);
    kestro_catalog_error error{};
    // On a read-only catalog both a single add and the start of a transaction are refused as wrong
    // for its state.
    EXPECT_EQ(add(again.get(), "isrc", "x", refs[0], {}, &error), KESTRO_CATALOG_E_STATE);
    EXPECT_EQ(kestro_catalog_begin(again.get(), &error), KESTRO_CATALOG_E_STATE);
}

// A catalog in a directory its reader cannot write (a shared, read-only install): the
// reader runs as an unprivileged user in a child process, since root writes anywhere.
TEST_F(StorageTest, OpensReadOnlyWhereItsDirectoryCannotBeWritten) {
    auto refs = make_references(3, 200, 500);
    auto queries = make_queries(4, refs, 50, 120, 0.1);
    std::string before;
    {
        CatalogPtr c = open();
        fill(c.get(), refs);
        before = answers(c.get(), queries);
    }
    // The child will not be able to create files in this directory, so the test first makes sure
    // that no write-ahead log is waiting to be read.
    ASSERT_FALSE(fs::exists(path_ + "-wal")) << "a clean close leaves no log behind";
    // mkdtemp makes a directory for its owner alone. Read and search permission is opened to
    // everyone so that the unprivileged child can reach the file, and write permission is taken
    // from everyone.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because a process that has given up user 0 may no longer
        // change it. When the tests do not run as root, the child keeps its user, which the
        // directory's permissions already bind.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        kestro_catalog* c = nullptr;
        kestro_catalog_error error{};
        if (kestro_catalog_open(path_.c_str(), KESTRO_CATALOG_OPEN_READONLY, &c, &error) !=
            KESTRO_CATALOG_OK) {
            // stderr is unbuffered, so the text gets out although _exit flushes nothing.
            std::fprintf(stderr, "open: %s\n", error.message);
            _exit(1);
        }
        // The child has its own copies of queries and before from the fork. Its assertions would
        // not reach the parent's test result, so the outcome travels in the exit code. Every path
        // uses _exit, which keeps the child from running the parent's cleanup and deleting the
        // directory.
        const bool same =
            answers(c, queries) == before && kestro_catalog_verify(c, nullptr) == KESTRO_CATALOG_OK;
        kestro_catalog_close(c);
        _exit(same ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // TearDown needs write permission to empty the directory, so it is restored before the next
    // assertion, which may leave the test.
    fs::permissions(dir_, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: open refused, 2: other answers, 3: could not drop root";
}

TEST_F(StorageTest, CreateNeverOverwritesAnExistingCatalog) {
    auto refs = make_references(3, 2, 100);
    // The temporary catalog lives until the end of the whole statement: it is open throughout fill
    // and closed before the next line opens the file again.
    fill(open().get(), refs);
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_CREATE);
    EXPECT_EQ(lookup(c.get(), "isrc", refs[1])->count, 1u);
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
        // The stream is a temporary, so the file is written and closed when the statement ends,
        // before the catalog is opened.
        std::ofstream(path, std::ios::binary) << bytes;
    };
    // 300 references of 1,000 frames make 1.2 MB of frames, so cutting the file in half or
    // overwriting 16 KB near its start hits stored data.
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
             t.sql("PRAGMA user_version=2");
         },
         KESTRO_CATALOG_E_VERSION, "schema version 2"},
        {"frames of the wrong length",
         [&](StorageTest& t, const std::string&) {
             t.fill(t.open().get(), {refs[0], refs[1]});
             // Replaces the frames with 3 bytes while the recorded number of frames stays 1000, so
             // the two no longer fit together. ref-0 stays whole, and the message has to name the
             // other one.
             t.sql("UPDATE reference SET frames = x'010203' WHERE identifier = 'ref-1'");
         },
         KESTRO_CATALOG_E_CORRUPT, "reference 'ref-1' has 3 bytes of frames for 1000 frames"},
        {"truncated file",
         [&](StorageTest& t, const std::string& p) {
             t.fill(t.open().get(), refs);
             fs::resize_file(p, fs::file_size(p) / 2);
         },
         KESTRO_CATALOG_E_CORRUPT, "damaged"},
        {"overwritten pages",
         [&](StorageTest& t, const std::string& p) {
             t.fill(t.open().get(), refs);
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // Overwrites bytes 12288 to 28671, which are pages 4 to 7 if a page has 4096 bytes.
             // The start of the file stays intact, so it is still recognised as a database.
             f.seekp(4096 * 3);
             f << std::string(4096 * 4, '\x5A');
         },
         KESTRO_CATALOG_E_CORRUPT, "damaged"},
        {"renamed column",
         [&](StorageTest& t, const std::string&) {
             t.fill(t.open().get(), {refs[0]});
             t.sql("ALTER TABLE metadata RENAME COLUMN key TO name");
         },
         KESTRO_CATALOG_E_CORRUPT, "no such column: key"},
        {"missing table",
         [&](StorageTest& t, const std::string&) {
             t.fill(t.open().get(), {refs[0]});
             t.sql("DROP TABLE metadata");
         },
         KESTRO_CATALOG_E_CORRUPT, "no such table: metadata"},
        {"malformed schema text",
         [&](StorageTest& t, const std::string&) {
             t.open();
             // SQLite refuses direct updates of sqlite_master unless writable_schema is on. The
             // stored text ends in the middle of a CREATE TABLE and cannot be parsed when the
             // schema is next loaded.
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
             // The catalog is closed first, so that the patch works on a file no connection is
             // using and whose contents are no longer partly in a log.
             c.reset();
             // Both names are five characters long, so one can overwrite the other without moving
             // anything in the page. Going past SQL is necessary here, since the unique index
             // would reject the duplicate.
             patch_text(p, 2, "dupa2", "dupa1");
         },
         KESTRO_CATALOG_E_CORRUPT, "reference 'dupa1' of id source 'isrc' is stored twice"},
        // A path the engine cannot open as a file is an access failure, not damage.
        {"directory", [](StorageTest&, const std::string& p) { fs::create_directory(p); },
         KESTRO_CATALOG_E_IO, "cannot open catalog"},
    };
    for (const BadFile& c : cases) {
        // The path may hold a directory or nothing at all, and remove_all copes with both. Each
        // case therefore starts without a file.
        fs::remove_all(path_);
        c.make(*this, path_);
        kestro_catalog_error error{};
        // The checks in this loop do not stop the test, so one run reports every case that fails.
        // The error text must contain both the reason and the path of the file.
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
    // Changes the titles of all three references through a second connection while the catalog
    // stays open. The frames are untouched, so verify has to compare metadata as well to notice.
    sql("UPDATE metadata SET value = 'changed' WHERE key = 'title'");
    EXPECT_EQ(kestro_catalog_verify(c.get(), &error), KESTRO_CATALOG_E_CORRUPT);
    EXPECT_NE(std::strstr(error.message, "differs from the index"), nullptr) << error.message;
}

struct KillCase {
    const char* what;
    uint32_t batch; // references per transaction; 1 = single adds
};

class KilledWriter : public StorageTest, public ::testing::WithParamInterface<KillCase> {};

// A child process adds references (in transactions of `batch`) and tells the parent after
// each successful commit; the parent kills it with SIGKILL part way and reopens the file.
TEST_P(KilledWriter, KeepsEveryAcknowledgedReferenceAndNoHalfOne) {
    const uint32_t batch = GetParam().batch;
    // Must be a multiple of every batch size, as the child's inner loop does not check for the end
    // of refs: 4000 / 25 = 160 full transactions.
    constexpr uint32_t total = 4000;
    const auto refs = make_references(11, total, 300);
    // Computed from the index alone, so that child and parent arrive at the same texts without
    // exchanging them. The artist is 0 to 49 characters long and empty for every 50th reference.
    const auto metadata = [](uint32_t i) {
        return std::vector<std::pair<std::string, std::string>>{{"title", "Title " + std::to_string(i)},
                                                                {"artist", std::string(i % 50, 'a')}};
    };
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        kestro_catalog* c = nullptr;
        if (kestro_catalog_open(path_.c_str(), KESTRO_CATALOG_OPEN_CREATE, &c, nullptr) != 0) _exit(2);
        for (uint32_t i = 0; i < total; i += batch) {
            // With a batch of 1 no transaction is opened, so each add has to be durable by itself.
            if (batch > 1 && kestro_catalog_begin(c, nullptr) != 0) _exit(3);
            for (uint32_t k = i; k < i + batch; ++k)
                if (add(c, "isrc", reference_name(k), refs[k], metadata(k)) != 0) _exit(4);
            if (batch > 1 && kestro_catalog_commit(c, nullptr) != 0) _exit(5);
            // The number of references committed so far, not an index: batches of 25 send 25, 50,
            // 75. It is sent only after the commit, so it can never be ahead of the file.
            const uint32_t acknowledged = i + batch;
            // A write this small to a pipe is atomic, so the parent never receives part of a
            // number.
            if (write(pipe_fds[1], &acknowledged, sizeof acknowledged) != sizeof acknowledged) _exit(6);
        }
        _exit(0);
    }
    // The parent has to close its copy of the write end. Otherwise the pipe would never report its
    // end after the child's death, and the draining loop below would wait forever.
    close(pipe_fds[1]);
    uint32_t acknowledged = 0;
    // Let it write for a while, then kill it in the middle of whatever it is doing.
    while (acknowledged < total / 4 &&
           read(pipe_fds[0], &acknowledged, sizeof acknowledged) == sizeof acknowledged) {
    }
    // SIGKILL cannot be caught, so the child gets no chance to commit, roll back or close.
    kill(child, SIGKILL);
    int status = 0;
    // Once the child has been reaped nothing more can enter the pipe, so the loop below reads what
    // is left and then meets the end.
    waitpid(child, &status, 0);
    uint32_t more = 0;
    while (read(pipe_fds[0], &more, sizeof more) == sizeof more)
        acknowledged = more; // acknowledged before the kill landed
    close(pipe_fds[0]);
    // A child that finished all 4000 references, or left through one of its error codes, was not
    // interrupted, and the test would have shown nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed: status " << status;
    ASSERT_GE(acknowledged, total / 4);

    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kestro_catalog_verify(c.get(), nullptr), KESTRO_CATALOG_OK);
    kestro_catalog_stats* st = nullptr;
    ASSERT_EQ(kestro_catalog_stats_get(c.get(), &st, nullptr), KESTRO_CATALOG_OK);
    const uint64_t held = st->references;
    kestro_catalog_stats_free(st);
    // If 1000 was the last number received with batches of 25, the file may hold 1000 or 1025: the
    // child can die after a commit and before its message.
    EXPECT_GE(held, acknowledged);
    EXPECT_LE(held, acknowledged + batch); // at most the batch whose acknowledgement was lost
    // 1010 references with batches of 25 would mean a transaction was split. With a batch of 1
    // this holds for every count, and the two bounds above do the work.
    EXPECT_EQ(held % batch, 0u) << "a transaction was kept in part";
    // The references held are the first ones added (the count says there are no others), and
    // each is whole: its frames (an exact excerpt at both ends) and its metadata.
    const uint32_t len = static_cast<uint32_t>(refs[0].size());
    for (uint32_t i = 0; i < held; ++i) {
        const std::string name = reference_name(i);
        const char* names[] = {name.c_str()};
        // With 300 frames the excerpts start at 0 and 180, covering the first and the last 120
        // frames.
        for (const uint32_t offset : {0u, len - 120}) {
            kestro_catalog_fingerprint fp{120, refs[i].data() + offset};
            kestro_catalog_results* r = nullptr;
            // Compares against this one named reference instead of searching the whole catalog, so
            // a missing or damaged reference cannot be hidden by another.
            ASSERT_EQ(kestro_catalog_compare(c.get(), "isrc", &fp, names, 1, nullptr, &r, nullptr), 0u);
            // Takes ownership at once, because the assertions that follow may leave the test
            // early.
            ResultsPtr owned(r);
            ASSERT_EQ(r->matches[0].outcome, KESTRO_CATALOG_MATCHED) << name;
            EXPECT_EQ(r->matches[0].bit_errors, 0u) << name;
            EXPECT_EQ(r->matches[0].offset, static_cast<int32_t>(offset)) << name;
            ASSERT_EQ(r->matches[0].metadata_count, 2u) << name;
            // The expected side is a std::string, so the characters are compared, not the
            // pointers. Title and artist must come back in the order in which they were added.
            EXPECT_EQ(r->matches[0].metadata[0].value, metadata(i)[0].second);
            EXPECT_EQ(r->matches[0].metadata[1].value, metadata(i)[1].second);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Catalog, KilledWriter,
                         ::testing::Values(KillCase{"single", 1}, KillCase{"batches", 25}),
                         [](const auto& info) { return std::string(info.param.what); });

} // namespace

// The catalog's storage behaviours, the same for every backend: memory, an SQLite file, a
// PostgreSQL database and two databases on two servers as shards. What is written comes back after a reopen,
// a transaction is kept whole or not at all, a process killed while adding leaves every reference it was told
// was added and none half-written, and processes that create or import into one catalog at once lose nothing
// and duplicate nothing. Memory has no reopen: its cases that need one end before it, and those about
// reopening and other processes (DurableBackendTest) leave it out.
#include "catalog_fixture.h"
#include "fingerprint_generator.h"
#include "pg_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kestro_test;
namespace fs = std::filesystem;

enum class Backend { memory, sqlite, postgresql, sharded };

class BackendTest : public ::testing::TestWithParam<Backend> {
  public:
    void SetUp() override {
        switch (GetParam()) {
        case Backend::memory:
            break;
        case Backend::sqlite:
            ASSERT_NO_FATAL_FAILURE(make_dir());
            address_ = (dir_ / "catalog.db").string();
            break;
        case Backend::postgresql:
            if (pg_server().empty()) GTEST_SKIP() << no_pg_server;
            db_ = std::make_unique<PgDatabase>(pg_server());
            ASSERT_EQ(db_->error(), "") << "cannot create a test database";
            address_ = db_->address();
            break;
        case Backend::sharded:
            if (pg_shards().empty()) GTEST_SKIP() << no_pg_shards;
            ASSERT_NO_FATAL_FAILURE(make_dir());
            for (const std::string& server : pg_shards()) {
                shards_.push_back(std::make_unique<PgDatabase>(server));
                ASSERT_EQ(shards_.back()->error(), "") << "cannot create a test database";
            }
            address_ = write_description(dir_, shards_);
            break;
        }
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void make_dir() {
        std::string pattern = (fs::temp_directory_path() / "kestro-catalog-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    bool durable() const { return GetParam() != Backend::memory; }
    const std::string& address() const { return address_; }

    // Opens the catalog (memory: a new empty one each time).
    CatalogPtr open(uint32_t flags = KESTRO_CATALOG_OPEN_CREATE) {
        if (!durable()) return memory_catalog();
        kestro_catalog* c = nullptr;
        kestro_catalog_error error{};
        EXPECT_EQ(kestro_catalog_open(address_.c_str(), flags, &c, &error), KESTRO_CATALOG_OK)
            << error.message;
        return CatalogPtr(c);
    }
    // Removes the catalog, so that the next create starts from nothing.
    void drop() {
        if (GetParam() == Backend::sqlite)
            for (const char* suffix : {"", "-wal", "-shm"})
                fs::remove(address_ + suffix);
        if (GetParam() == Backend::postgresql) {
            ASSERT_EQ(db_->sql("DROP TABLE IF EXISTS kestro_reference, kestro_catalog, kestro_posting,"
                               " kestro_posting_run; DROP SEQUENCE IF EXISTS kestro_reference_number"),
                      "");
        }
        for (const auto& shard : shards_)
            ASSERT_EQ(
                shard->sql(
                    "DROP TABLE IF EXISTS kestro_reference, kestro_catalog, kestro_shard, kestro_decision,"
                    " kestro_posting, kestro_posting_run; DROP SEQUENCE IF EXISTS kestro_reference_number"),
                "");
    }

  private:
    fs::path dir_;
    std::string address_;
    std::unique_ptr<PgDatabase> db_;
    std::vector<std::unique_ptr<PgDatabase>> shards_;
};

// The backends whose catalogs outlive their process and are shared between processes.
class DurableBackendTest : public BackendTest {};

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    constexpr const char* names[] = {"memory", "sqlite", "postgresql", "sharded"};
    return names[static_cast<int>(info.param)];
}

// Each reference's metadata, told apart by writer.
std::vector<std::pair<std::string, std::string>> metadata_of(uint32_t i, uint32_t writer = 0) {
    return {{"title", "Title " + std::to_string(i)}, {"writer", std::to_string(writer)}};
}

// The reference named is held with these frames: their first 120 match it exactly.
bool exact_at_start(kestro_catalog* c, const std::string& name, const std::vector<uint32_t>& frames) {
    const char* names[] = {name.c_str()};
    kestro_catalog_fingerprint fp{120, frames.data()};
    kestro_catalog_results* r = nullptr;
    EXPECT_EQ(kestro_catalog_compare(c, "isrc", &fp, names, 1, nullptr, &r, nullptr), 0u);
    ResultsPtr owned(r);
    return r && r->matches[0].outcome == KESTRO_CATALOG_MATCHED && r->matches[0].bit_errors == 0 &&
           r->matches[0].offset == 0;
}

// The reference is held whole: an exact excerpt of frames at both ends matches it with no
// bit error, and its metadata are meta.
void expect_whole(kestro_catalog* c, const std::string& name, const std::vector<uint32_t>& frames,
                  const std::vector<std::pair<std::string, std::string>>& meta) {
    const char* names[] = {name.c_str()};
    const uint32_t len = static_cast<uint32_t>(frames.size());
    for (const uint32_t offset : {0u, len - 120}) {
        kestro_catalog_fingerprint fp{120, frames.data() + offset};
        kestro_catalog_results* r = nullptr;
        ASSERT_EQ(kestro_catalog_compare(c, "isrc", &fp, names, 1, nullptr, &r, nullptr), 0u);
        ResultsPtr owned(r);
        ASSERT_EQ(r->matches[0].outcome, KESTRO_CATALOG_MATCHED) << name;
        EXPECT_EQ(r->matches[0].bit_errors, 0u) << name;
        EXPECT_EQ(r->matches[0].offset, static_cast<int32_t>(offset)) << name;
        ASSERT_EQ(r->matches[0].metadata_count, meta.size()) << name;
        for (uint32_t k = 0; k < meta.size(); ++k) {
            EXPECT_EQ(r->matches[0].metadata[k].key, meta[k].first) << name;
            EXPECT_EQ(r->matches[0].metadata[k].value, meta[k].second) << name;
        }
    }
}

uint64_t references_of(kestro_catalog* c) {
    kestro_catalog_stats* st = nullptr;
    EXPECT_EQ(kestro_catalog_stats_get(c, &st, nullptr), KESTRO_CATALOG_OK);
    const uint64_t n = st ? st->references : 0;
    kestro_catalog_stats_free(st);
    return n;
}

// Waits for the children; each must exit 0 (else the message names what its code means).
void expect_children_succeed(const std::vector<pid_t>& children, const char* codes) {
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " " << codes;
    }
}

TEST_P(BackendTest, ChangesComeBackAfterAReopen) {
    auto refs = make_references(3, 200, 500);
    auto queries = make_queries(4, refs, 50, 120, 0.1);
    queries.push_back(make_queries(5, {refs[8]}, 1, 120, 0.1)[0]); // matches ref-8 and the replaced ref-7
    std::string before;
    {
        CatalogPtr c = open();
        fill(c.get(), refs);
        // A replace and a remove after the import, each its own transaction.
        ASSERT_EQ(add(c.get(), "isrc", reference_name(7), refs[8], {{"title", "again"}}), KESTRO_CATALOG_OK);
        ASSERT_EQ(kestro_catalog_remove(c.get(), "isrc", reference_name(9).c_str(), nullptr),
                  KESTRO_CATALOG_OK);
        before = lookup_answers(c.get(), queries);
        kestro_catalog_stats* st = nullptr;
        ASSERT_EQ(kestro_catalog_stats_get(c.get(), &st, nullptr), KESTRO_CATALOG_OK);
        EXPECT_EQ(st->references, 199u);
        if (durable()) {
            EXPECT_GT(st->file_size, 199u * 500 * 4);
        }
        // A catalog file is of the version with checksums; the servers' schema has its own count.
        EXPECT_EQ(st->schema_version, GetParam() == Backend::memory ? 1u : 2u);
        kestro_catalog_stats_free(st);
        EXPECT_EQ(kestro_catalog_verify(c.get(), nullptr), KESTRO_CATALOG_OK);
    }
    EXPECT_NE(before.find("ref-7@"), std::string::npos);
    EXPECT_EQ(before.find("ref-9@"), std::string::npos);
    if (!durable()) return;
    CatalogPtr again = open(KESTRO_CATALOG_OPEN_READONLY);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(lookup_answers(again.get(), queries), before);
    EXPECT_EQ(kestro_catalog_verify(again.get(), nullptr), KESTRO_CATALOG_OK);
    kestro_catalog_error error{};
    EXPECT_EQ(add(again.get(), "isrc", "x", refs[0], {}, &error), KESTRO_CATALOG_E_STATE);
    EXPECT_EQ(kestro_catalog_begin(again.get(), &error), KESTRO_CATALOG_E_STATE);
}

TEST_P(BackendTest, ARolledBackTransactionLeavesNothing) {
    const auto refs = make_references(15, 4, 200);
    CatalogPtr c = open();
    ASSERT_EQ(add(c.get(), "isrc", reference_name(0), refs[0]), KESTRO_CATALOG_OK);
    ASSERT_EQ(kestro_catalog_begin(c.get(), nullptr), KESTRO_CATALOG_OK);
    ASSERT_EQ(add(c.get(), "isrc", reference_name(1), refs[1]), KESTRO_CATALOG_OK);
    ASSERT_EQ(add(c.get(), "isrc", reference_name(0), refs[2]), KESTRO_CATALOG_OK);
    ASSERT_EQ(kestro_catalog_remove(c.get(), "isrc", reference_name(0).c_str(), nullptr), KESTRO_CATALOG_OK);
    ASSERT_EQ(kestro_catalog_rollback(c.get(), nullptr), KESTRO_CATALOG_OK);
    const auto check = [&](kestro_catalog* catalog) {
        EXPECT_EQ(references_of(catalog), 1u);
        expect_whole(catalog, reference_name(0), refs[0], {});
        EXPECT_TRUE(identifiers(lookup(catalog, "isrc", refs[1]).get()).empty());
    };
    check(c.get());
    if (!durable()) return;
    c.reset();
    check(open(KESTRO_CATALOG_OPEN_READONLY).get());
}

TEST_P(DurableBackendTest, CreateNeverOverwritesAnExistingCatalog) {
    auto refs = make_references(3, 2, 100);
    fill(open().get(), refs);
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_CREATE);
    EXPECT_EQ(lookup(c.get(), "isrc", refs[1])->count, 1u);
}

// A long open stops when the caller's callback says so, at whatever point it is, and nothing
// stays open; without a stop it opens, and the callback is not called once the open is over.
TEST_P(DurableBackendTest, AnOpenStopsWhenItsAbortCallbackSaysSo) {
    fill(open().get(), make_references(9, 300, 1000));
    StopAt count;
    CatalogPtr c;
    kestro_catalog_error error{};
    ASSERT_EQ(open_with_abort(address(), KESTRO_CATALOG_OPEN_READONLY, count, c, error), KESTRO_CATALOG_OK)
        << error.message;
    ASSERT_GT(count.calls, 2u);
    const uint32_t calls = count.calls;
    EXPECT_EQ(kestro_catalog_verify(c.get(), nullptr), KESTRO_CATALOG_OK);
    c.reset();
    EXPECT_EQ(count.calls, calls);
    for (const uint32_t n : {1u, calls / 2, calls}) {
        for (const uint32_t flags : {0u, KESTRO_CATALOG_OPEN_READONLY}) {
            StopAt stop{n};
            EXPECT_EQ(open_with_abort(address(), flags, stop, c, error), KESTRO_CATALOG_E_ABORTED) << n;
            EXPECT_EQ(c, nullptr);
            EXPECT_NE(std::strstr(error.message, "aborted"), nullptr) << error.message;
        }
    }
}

// Several processes create the same new catalog at once, each to add its own reference: all
// succeed and the catalog holds every reference.
TEST_P(DurableBackendTest, ProcessesCreatingTheSameCatalogAtOnceAllSucceed) {
    constexpr uint32_t rounds = 8, creators = 6;
    const auto refs = make_references(12, creators, 100);
    for (uint32_t round = 0; round < rounds; ++round) {
        drop();
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (uint32_t i = 0; i < creators; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(go[1]);
                char byte;
                if (read(go[0], &byte, 1) != 0) _exit(9); // released together when the pipe closes
                kestro_catalog* c = nullptr;
                kestro_catalog_error error{};
                if (kestro_catalog_open(address().c_str(), KESTRO_CATALOG_OPEN_CREATE, &c, &error) != 0) {
                    std::fprintf(stderr, "creator %u: %s\n", i, error.message);
                    _exit(1);
                }
                const uint32_t added = add(c, "isrc", reference_name(i), refs[i], {}, &error);
                if (added != 0) std::fprintf(stderr, "creator %u: %s\n", i, error.message);
                kestro_catalog_close(c);
                _exit(added == 0 ? 0 : 2);
            }
            children.push_back(child);
        }
        close(go[0]);
        close(go[1]);
        expect_children_succeed(children, "(1: open failed, 2: add failed)");
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
        ASSERT_NE(c, nullptr);
        for (uint32_t i = 0; i < creators; ++i)
            EXPECT_EQ(identifiers(lookup(c.get(), "isrc", refs[i]).get()),
                      std::vector<std::string>{reference_name(i)})
                << "round " << round;
        if (HasFailure()) break;
    }
}

// Importers in several processes at once, in batches, into one catalog: each writes the same
// shared references (its own frames and metadata for each) and references of its own. Then
// every reference is there once and whole, a shared one as one importer wrote it; and an
// import committed after all of theirs is what a reopen finds.
TEST_P(DurableBackendTest, ConcurrentImportersLoseNothingAndTheLastCommitWins) {
    constexpr uint32_t writers = 3, shared = 120, own = 40, batch = 20;
    std::vector<std::vector<std::vector<uint32_t>>> refs; // [writer][reference]
    for (uint32_t w = 0; w <= writers; ++w)
        refs.push_back(make_references(100 + w, shared + own, 200));
    const auto name_of = [](uint32_t w, uint32_t i) {
        return i < shared ? reference_name(i) : "own-" + std::to_string(w) + "-" + std::to_string(i);
    };
    open().reset(); // the catalog exists before the importers start
    const auto import = [&](uint32_t w, uint32_t count) {
        kestro_catalog* c = nullptr;
        kestro_catalog_error error{};
        if (kestro_catalog_open(address().c_str(), 0, &c, &error) != 0) {
            std::fprintf(stderr, "writer %u: %s\n", w, error.message);
            _exit(1);
        }
        for (uint32_t i = 0; i < count; i += batch) {
            if (kestro_catalog_begin(c, nullptr) != 0) _exit(2);
            for (uint32_t k = i; k < i + batch && k < count; ++k)
                if (add(c, "isrc", name_of(w, k), refs[w][k], metadata_of(k, w)) != 0) _exit(3);
            if (kestro_catalog_commit(c, &error) != 0) {
                std::fprintf(stderr, "writer %u: %s\n", w, error.message);
                _exit(4);
            }
        }
        kestro_catalog_close(c);
        _exit(0);
    };
    std::vector<pid_t> children;
    for (uint32_t w = 0; w < writers; ++w) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) import(w, shared + own);
        children.push_back(child);
    }
    expect_children_succeed(children, "(1: open, 2: begin, 3: add, 4: commit failed)");
    {
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(references_of(c.get()), shared + writers * own);
        EXPECT_EQ(kestro_catalog_verify(c.get(), nullptr), KESTRO_CATALOG_OK);
        for (uint32_t i = 0; i < shared; ++i) {
            // Whichever importer's version is held, it is that one's frames with its metadata.
            uint32_t versions = 0;
            for (uint32_t w = 0; w < writers; ++w)
                if (exact_at_start(c.get(), reference_name(i), refs[w][i])) {
                    ++versions;
                    expect_whole(c.get(), reference_name(i), refs[w][i], metadata_of(i, w));
                }
            EXPECT_EQ(versions, 1u) << reference_name(i);
        }
        for (uint32_t w = 0; w < writers; ++w)
            for (uint32_t i = shared; i < shared + own; ++i)
                expect_whole(c.get(), name_of(w, i), refs[w][i], metadata_of(i, w));
    }
    const pid_t last = fork();
    ASSERT_GE(last, 0);
    if (last == 0) import(writers, shared);
    expect_children_succeed({last}, "(the last importer)");
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_EQ(references_of(c.get()), shared + writers * own);
    for (uint32_t i = 0; i < shared; i += 7)
        expect_whole(c.get(), reference_name(i), refs[writers][i], metadata_of(i, writers));
}

INSTANTIATE_TEST_SUITE_P(Catalog, BackendTest,
                         ::testing::Values(Backend::memory, Backend::sqlite, Backend::postgresql,
                                           Backend::sharded),
                         backend_name);

// A child process adds references (in transactions of batch; 1: single adds) and tells the
// parent after each successful commit; the parent kills it with SIGKILL part way and reopens
// the catalog.
void killed_writer(BackendTest& t, uint32_t batch) {
    constexpr uint32_t total = 4000;
    const auto refs = make_references(11, total, 300);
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
        if (kestro_catalog_open(t.address().c_str(), KESTRO_CATALOG_OPEN_CREATE, &c, nullptr) != 0) _exit(2);
        for (uint32_t i = 0; i < total; i += batch) {
            if (batch > 1 && kestro_catalog_begin(c, nullptr) != 0) _exit(3);
            for (uint32_t k = i; k < i + batch; ++k)
                if (add(c, "isrc", reference_name(k), refs[k], metadata(k)) != 0) _exit(4);
            if (batch > 1 && kestro_catalog_commit(c, nullptr) != 0) _exit(5);
            const uint32_t acknowledged = i + batch;
            if (write(pipe_fds[1], &acknowledged, sizeof acknowledged) != sizeof acknowledged) _exit(6);
        }
        _exit(0);
    }
    close(pipe_fds[1]);
    uint32_t acknowledged = 0;
    // Let it write for a while, then kill it in the middle of whatever it is doing.
    while (acknowledged < total / 4 &&
           read(pipe_fds[0], &acknowledged, sizeof acknowledged) == sizeof acknowledged) {
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    uint32_t more = 0;
    while (read(pipe_fds[0], &more, sizeof more) == sizeof more)
        acknowledged = more; // acknowledged before the kill landed
    close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed: status " << status;
    ASSERT_GE(acknowledged, total / 4);

    CatalogPtr c = t.open(KESTRO_CATALOG_OPEN_READONLY);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kestro_catalog_verify(c.get(), nullptr), KESTRO_CATALOG_OK);
    const uint64_t held = references_of(c.get());
    EXPECT_GE(held, acknowledged);
    EXPECT_LE(held, acknowledged + batch); // at most the batch whose acknowledgement was lost
    EXPECT_EQ(held % batch, 0u) << "a transaction was kept in part";
    // The references held are the first ones added (the count says there are no others), and
    // each is whole: its frames (an exact excerpt at both ends) and its metadata.
    for (uint32_t i = 0; i < held; ++i)
        expect_whole(c.get(), reference_name(i), refs[i], metadata(i));
}

TEST_P(DurableBackendTest, KeepsEveryAcknowledgedSingleAddAndNoHalfOne) {
    killed_writer(*this, 1);
}

TEST_P(DurableBackendTest, KeepsEveryAcknowledgedBatchAndNoHalfOne) {
    killed_writer(*this, 25);
}

INSTANTIATE_TEST_SUITE_P(Catalog, DurableBackendTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql, Backend::sharded),
                         backend_name);

} // namespace

// Lookups answered from the postings kept on the servers, one server and two shards: the
// same answers as the in-memory index on every excerpt (before and after a compaction, after
// replaces and removes), importers and lookups in several processes at once with a
// compaction among them, and a server that goes away failing the lookup, naming it, with
// the next lookup connecting again.
#include "catalog_fixture.h"
#include "fingerprint_generator.h"
#include "pg_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kestro_test;
namespace fs = std::filesystem;

constexpr uint32_t reference_frames = 1000, excerpt_frames = 120;

enum class Servers { single, sharded };

class PgPostingsTest : public ::testing::TestWithParam<Servers> {
  protected:
    void SetUp() override {
        if (GetParam() == Servers::single) {
            if (pg_server().empty()) GTEST_SKIP() << no_pg_server;
            databases_.push_back(std::make_unique<PgDatabase>(pg_server()));
            address_ = databases_[0]->address();
        } else {
            if (pg_shards().empty()) GTEST_SKIP() << no_pg_shards;
            for (const std::string& server : pg_shards())
                databases_.push_back(std::make_unique<PgDatabase>(server));
            std::string pattern = (fs::temp_directory_path() / "kestro-postings-XXXXXX").string();
            ASSERT_NE(mkdtemp(pattern.data()), nullptr);
            dir_ = pattern;
            address_ = write_description(dir_, databases_);
        }
        for (const auto& d : databases_)
            ASSERT_EQ(d->error(), "");
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    CatalogPtr open(uint32_t flags = KESTRO_CATALOG_OPEN_CREATE) {
        kestro_catalog* c = nullptr;
        kestro_catalog_error error{};
        EXPECT_EQ(kestro_catalog_open(address_.c_str(), flags, &c, &error), KESTRO_CATALOG_OK)
            << error.message;
        return CatalogPtr(c);
    }
    // Rows of the table over every database.
    uint64_t rows(const char* table) const {
        uint64_t total = 0;
        for (const auto& d : databases_) {
            PGconn* c = PQconnectdb(d->address().c_str());
            PGresult* r = PQexec(c, ("SELECT count(*) FROM " + std::string(table)).c_str());
            if (PQresultStatus(r) == PGRES_TUPLES_OK) total += std::stoull(PQgetvalue(r, 0, 0));
            PQclear(r);
            PQfinish(c);
        }
        return total;
    }

    std::vector<std::unique_ptr<PgDatabase>> databases_;
    fs::path dir_;
    std::string address_;
};

std::string servers_name(const ::testing::TestParamInfo<Servers>& info) {
    return info.param == Servers::single ? "single" : "sharded";
}

// Excerpts of excerpt_frames frames cut from the references with bit errors at rate p.
// (Not inlined: GCC 12 inlining the copy of constant length warns of a null it cannot have.)
[[gnu::noinline]] std::vector<Query> cut(uint64_t seed, const std::vector<std::vector<uint32_t>>& refs,
                                         uint32_t count, double p) {
    return make_queries(seed, refs, count, excerpt_frames, p);
}

// Excerpts of the references at 10% and 20% bit errors (the latter searched thoroughly once
// the first pass finds nothing), and strangers.
std::vector<Query> excerpts(const std::vector<std::vector<uint32_t>>& refs) {
    std::vector<Query> out = cut(5, refs, 60, 0.10);
    for (Query& q : cut(6, refs, 30, 0.20))
        out.push_back(std::move(q));
    Random r(7);
    for (int i = 0; i < 10; ++i) {
        Query stranger;
        stranger.reference = 0;
        stranger.offset = 0;
        stranger.frames = random_walk(r, excerpt_frames);
        out.push_back(std::move(stranger));
    }
    return out;
}

// The catalog on the servers answers every excerpt as a memory catalog of the same references
// does: straight after the import (postings in runs), after a compaction, after replaces and
// removes (the old postings still on the server until the next compaction), and opened anew.
TEST_P(PgPostingsTest, LookupsGiveTheInMemoryIndexsAnswers) {
    auto refs = make_references(2027, 600, reference_frames);
    const std::vector<Query> queries = excerpts(refs);
    CatalogPtr memory = memory_catalog(), server = open();
    ASSERT_NE(server, nullptr);
    fill(memory.get(), refs);
    fill(server.get(), refs);
    const std::string expected = lookup_answers(memory.get(), queries);
    ASSERT_NE(expected.find("ref-"), std::string::npos);
    EXPECT_EQ(lookup_answers(server.get(), queries), expected) << "postings in runs";

    ASSERT_EQ(kestro_catalog_compact(server.get(), nullptr), KESTRO_CATALOG_OK);
    EXPECT_EQ(rows("kestro_posting_run"), 0u);
    EXPECT_GT(rows("kestro_posting"), 0u);
    EXPECT_EQ(lookup_answers(server.get(), queries), expected) << "compacted";

    // Queries 0 and 1 are cut from these: one replaced by another's frames, one removed.
    const uint32_t replaced = queries[0].reference, removed = queries[1].reference;
    ASSERT_NE(replaced, removed);
    for (kestro_catalog* c : {memory.get(), server.get()}) {
        ASSERT_EQ(kestro_catalog_begin(c, nullptr), KESTRO_CATALOG_OK);
        ASSERT_EQ(add(c, "isrc", reference_name(replaced), refs[removed]), KESTRO_CATALOG_OK);
        ASSERT_EQ(kestro_catalog_remove(c, "isrc", reference_name(removed).c_str(), nullptr),
                  KESTRO_CATALOG_OK);
        ASSERT_EQ(kestro_catalog_commit(c, nullptr), KESTRO_CATALOG_OK);
    }
    const std::string changed = lookup_answers(memory.get(), queries);
    EXPECT_NE(changed, expected);
    EXPECT_EQ(lookup_answers(server.get(), queries), changed) << "after a replace and a remove";
    server.reset();
    server = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_EQ(lookup_answers(server.get(), queries), changed) << "opened anew";
    EXPECT_EQ(kestro_catalog_compact(server.get(), nullptr), KESTRO_CATALOG_E_STATE) << "read-only";
}

// Importers in three processes, a lookup process and a compaction at once: the lookups find
// every reference committed before they started, whole; afterwards every reference is found
// as a memory catalog finds it, before and after a last compaction.
TEST_P(PgPostingsTest, ImportersLookupsAndACompactionInSeveralProcessesAtOnce) {
    constexpr uint32_t importers = 3, per_importer = 90, batch = 30, first = 60;
    auto refs = make_references(99, first + importers * per_importer, reference_frames);
    CatalogPtr server = open();
    ASSERT_NE(server, nullptr);
    const std::vector<std::vector<uint32_t>> early(refs.begin(), refs.begin() + first);
    fill(server.get(), early);
    const std::vector<Query> early_queries = cut(8, early, 20, 0.10);
    auto child = [&](auto&& work) {
        const pid_t pid = fork();
        if (pid != 0) return pid;
        kestro_catalog* c = nullptr;
        if (kestro_catalog_open(address_.c_str(), 0, &c, nullptr) != 0) _exit(1);
        const int code = work(c);
        kestro_catalog_close(c);
        _exit(code);
    };
    std::vector<pid_t> children;
    for (uint32_t w = 0; w < importers; ++w)
        children.push_back(child([&](kestro_catalog* c) {
            for (uint32_t i = 0; i < per_importer; i += batch) {
                if (kestro_catalog_begin(c, nullptr) != 0) return 2;
                for (uint32_t k = 0; k < batch; ++k) {
                    const uint32_t n = first + w * per_importer + i + k;
                    if (add(c, "isrc", reference_name(n), refs[n]) != 0) return 3;
                }
                if (kestro_catalog_commit(c, nullptr) != 0) return 4;
            }
            return 0;
        }));
    children.push_back(child([&](kestro_catalog* c) {
        for (int round = 0; round < 5; ++round)
            for (const Query& q : early_queries) {
                kestro_catalog_fingerprint fp{excerpt_frames, q.frames.data()};
                kestro_catalog_results* r = nullptr;
                if (kestro_catalog_lookup(c, "isrc", &fp, nullptr, &r, nullptr) != 0) return 5;
                const bool found = r->count > 0 && reference_name(q.reference) == r->matches[0].identifier;
                kestro_catalog_results_free(r);
                if (!found) return 6;
            }
        return 0;
    }));
    children.push_back(
        child([&](kestro_catalog* c) { return kestro_catalog_compact(c, nullptr) == 0 ? 0 : 7; }));
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << " (1: open, 2-4: import, 5: lookup failed, 6: not found, 7: compact)";
    }
    CatalogPtr memory = memory_catalog();
    fill(memory.get(), early);
    ASSERT_EQ(kestro_catalog_begin(memory.get(), nullptr), KESTRO_CATALOG_OK);
    for (uint32_t n = first; n < refs.size(); ++n)
        ASSERT_EQ(add(memory.get(), "isrc", reference_name(n), refs[n]), KESTRO_CATALOG_OK);
    ASSERT_EQ(kestro_catalog_commit(memory.get(), nullptr), KESTRO_CATALOG_OK);
    const std::vector<Query> queries = cut(9, refs, 60, 0.10);
    const std::string expected = lookup_answers(memory.get(), queries);
    server = open();
    EXPECT_EQ(lookup_answers(server.get(), queries), expected);
    ASSERT_EQ(kestro_catalog_compact(server.get(), nullptr), KESTRO_CATALOG_OK);
    EXPECT_EQ(rows("kestro_posting_run"), 0u);
    EXPECT_EQ(lookup_answers(server.get(), queries), expected);
}

// A writer's close compacts when its batches left runs of a quarter of the compacted postings
// or more, and leaves fewer for later.
TEST_P(PgPostingsTest, AWritersCloseCompactsWhenEnoughWaitsInRuns) {
    auto refs = make_references(41, 41, reference_frames);
    const std::vector<std::vector<uint32_t>> most(refs.begin(), refs.begin() + 40);
    CatalogPtr server = open();
    ASSERT_NE(server, nullptr);
    fill(server.get(), most);
    EXPECT_GT(rows("kestro_posting_run"), 0u);
    server.reset();
    EXPECT_EQ(rows("kestro_posting_run"), 0u) << "all of it in runs";
    server = open(0);
    ASSERT_EQ(add(server.get(), "isrc", "one-more", refs[40]), KESTRO_CATALOG_OK);
    server.reset();
    EXPECT_GT(rows("kestro_posting_run"), 0u) << "one reference in forty";
}

// A server whose connection goes away (the server ended it, as at a restart) fails the
// lookup with E_IO naming it and no results; the next lookup connects again and answers.
TEST_P(PgPostingsTest, AServerThatGoesAwayFailsTheLookupNamingItAndTheNextReconnects) {
    auto refs = make_references(31, 50, reference_frames);
    CatalogPtr server = open();
    ASSERT_NE(server, nullptr);
    fill(server.get(), refs);
    const std::vector<Query> queries = cut(3, refs, 1, 0.05);
    const std::string expected = lookup_answers(server.get(), queries);
    ASSERT_NE(expected, ";");
    PgDatabase& gone = *databases_.back();
    ASSERT_EQ(
        gone.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database()"
                 " AND pid <> pg_backend_pid()"),
        "");
    kestro_catalog_fingerprint fp{excerpt_frames, queries[0].frames.data()};
    kestro_catalog_results* r = nullptr;
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_lookup(server.get(), "isrc", &fp, nullptr, &r, &error), KESTRO_CATALOG_E_IO);
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(std::strstr(error.message, gone.name().c_str()), nullptr) << error.message;
    EXPECT_EQ(lookup_answers(server.get(), queries), expected);
}

INSTANTIATE_TEST_SUITE_P(Catalog, PgPostingsTest, ::testing::Values(Servers::single, Servers::sharded),
                         servers_name);

} // namespace

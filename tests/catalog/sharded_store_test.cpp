// A catalog spread over two PostgreSQL servers, what only shards do: the description file
// and its errors, references spread over the shards, shards listed out of order refused,
// prepared parts of a killed writer settled at open, and a shard that goes away failing the
// batch (nothing of it kept) and the open, naming it.
#include "catalog_file_fixture.h"
#include "fingerprint_generator.h"
#include "pg_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using namespace kestro_test;
namespace fs = std::filesystem;

class ShardedTest : public CatalogFileTest {
  public:
    // Makes a database on each shard server and the description of them, in this order.
    void make_shards() {
        for (const std::string& server : pg_shards()) {
            shards_.push_back(std::make_unique<PgDatabase>(server));
            ASSERT_EQ(shards_.back()->error(), "");
        }
        path_ = write_description(dir_, shards_);
    }
    std::string write(const std::string& text) const {
        const std::string path = (dir_ / "written.shards").string();
        std::ofstream(path) << text;
        return path;
    }
    uint32_t open(const std::string& path, uint32_t flags, CatalogPtr& out, kestro_catalog_error& error) {
        kestro_catalog* c = nullptr;
        const uint32_t code = kestro_catalog_open(path.c_str(), flags, &c, &error);
        out.reset(c);
        return code;
    }
    CatalogPtr open(uint32_t flags = KESTRO_CATALOG_OPEN_CREATE) {
        CatalogPtr c;
        kestro_catalog_error error{};
        EXPECT_EQ(open(path_, flags, c, error), KESTRO_CATALOG_OK) << error.message;
        return c;
    }
    // What one row of SQL on the shard's database gives, as text ("" when no row).
    std::string value(size_t shard, const std::string& sql) const {
        PGconn* c = PQconnectdb(shards_[shard]->address().c_str());
        PGresult* r = PQexec(c, sql.c_str());
        std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        PQfinish(c);
        return out;
    }

    std::vector<std::unique_ptr<PgDatabase>> shards_;
};

struct DescriptionCase {
    const char* what;
    const char* text;
    uint32_t code;
    const char* message;
};

// Every malformed description is refused before any server is reached, naming file and line;
// a password in it is named nowhere.
TEST_F(ShardedTest, MalformedDescriptionsAreRefusedNamingTheLine) {
    const DescriptionCase cases[] = {
        {"newer version", "# a comment\nkestro-catalog-shards 2\nshard service=a\n", KESTRO_CATALOG_E_VERSION,
         ":2: format version 2; this program reads version 1"},
        {"a line that is no shard", "kestro-catalog-shards 1\nshard service=a\nserver service=b\n",
         KESTRO_CATALOG_E_CORRUPT, ":3: expected 'shard ADDRESS'"},
        {"no shard", "kestro-catalog-shards 1\n\n# none\n", KESTRO_CATALOG_E_CORRUPT, "names no shard"},
        {"not an address", "kestro-catalog-shards 1\nshard catalog.db\n", KESTRO_CATALOG_E_ARGUMENT,
         ":2: not a PostgreSQL address"},
        {"a password", "kestro-catalog-shards 1\nshard host=/run/pg dbname=a password=hunter2-pw\n",
         KESTRO_CATALOG_E_ARGUMENT, "holds a password: give it in the password file"},
        {"a password in a URI", "kestro-catalog-shards 1\nshard postgresql://u:hunter2-pw@h/a\n",
         KESTRO_CATALOG_E_ARGUMENT, "shard postgresql://u@h/a holds a password"},
    };
    for (const DescriptionCase& c : cases) {
        const std::string path = write(c.text);
        uint8_t server = 0;
        ASSERT_EQ(kestro_catalog_name_describe(path.c_str(), &server, nullptr, nullptr), KESTRO_CATALOG_OK);
        EXPECT_EQ(server, 1) << c.what;
        CatalogPtr catalog;
        kestro_catalog_error error{};
        EXPECT_EQ(open(path, 0, catalog, error), c.code) << c.what << ": " << error.message;
        EXPECT_NE(std::strstr(error.message, c.message), nullptr) << c.what << ": " << error.message;
        EXPECT_EQ(std::strstr(error.message, "hunter2"), nullptr) << c.what << ": " << error.message;
    }
}

// A description under a name that does not end in .shards (a file received as a catalog) is
// refused before any server is reached, and is not called a server catalog.
TEST_F(ShardedTest, ADescriptionUnderAnotherNameIsRefused) {
    const std::string path = (dir_ / "received.catalog").string();
    std::ofstream(path) << "kestro-catalog-shards 1\nshard host=/nonexistent dbname=x\n";
    uint8_t server = 1;
    ASSERT_EQ(kestro_catalog_name_describe(path.c_str(), &server, nullptr, nullptr), KESTRO_CATALOG_OK);
    EXPECT_EQ(server, 0);
    CatalogPtr catalog;
    kestro_catalog_error error{};
    EXPECT_EQ(open(path, 0, catalog, error), KESTRO_CATALOG_E_CORRUPT);
    EXPECT_NE(std::strstr(error.message, "its name must end in .shards"), nullptr) << error.message;
    EXPECT_FALSE(catalog);
}

TEST_F(ShardedTest, ReferencesAreSpreadOverTheShardsAndAReorderedDescriptionIsRefused) {
    if (pg_shards().empty()) GTEST_SKIP() << no_pg_shards;
    make_shards();
    const auto refs = make_references(31, 200, 200);
    fill(open().get(), refs);
    const int first = std::stoi(value(0, "SELECT count(*) FROM kestro_reference"));
    const int second = std::stoi(value(1, "SELECT count(*) FROM kestro_reference"));
    EXPECT_EQ(first + second, 200);
    EXPECT_GT(first, 60);
    EXPECT_GT(second, 60);
    std::swap(shards_[0], shards_[1]);
    const std::string swapped = write_description(dir_, shards_);
    CatalogPtr c;
    kestro_catalog_error error{};
    EXPECT_EQ(open(swapped, KESTRO_CATALOG_OPEN_READONLY, c, error), KESTRO_CATALOG_E_CORRUPT);
    EXPECT_NE(std::strstr(error.message, "is shard 2 of 2, but the description lists it as 1 of 2"), nullptr)
        << error.message;
}

// Lookups on a catalog opened from two shards give every excerpt the answers that the same
// references give in memory: the shards change where references are kept, not what is found.
TEST_F(ShardedTest, LookupsAnswerAsTheSameReferencesInMemory) {
    if (pg_shards().empty()) GTEST_SKIP() << no_pg_shards;
    make_shards();
    const auto refs = make_references(33, 1000, 300);
    const auto queries = make_queries(34, refs, 100, 120, 0.10);
    fill(open().get(), refs);
    CatalogPtr memory = memory_catalog();
    fill(memory.get(), refs);
    const std::string want = lookup_answers(memory.get(), queries);
    EXPECT_EQ(lookup_answers(open(KESTRO_CATALOG_OPEN_READONLY).get(), queries), want);
    EXPECT_GE(std::count(want.begin(), want.end(), '@'), 95) << "most excerpts are found";
}

// Prepared parts left by a writer that died (a session that is no more): the one whose
// decision says commit is committed at the next open, the undecided one rolled back.
TEST_F(ShardedTest, PreparedPartsOfADeadWriterAreSettledAtOpen) {
    if (pg_shards().empty()) GTEST_SKIP() << no_pg_shards;
    make_shards();
    open().reset();
    const std::string row =
        "INSERT INTO kestro_reference VALUES ('isrc', '%s', '\\x0102030405060708', '{}', '{}')";
    const auto prepare = [&](const char* identifier, const char* gid) {
        char sql[256];
        std::snprintf(sql, sizeof sql, row.c_str(), identifier);
        EXPECT_EQ(shards_[1]->sql(std::string("BEGIN;") + sql + ";PREPARE TRANSACTION '" + gid + "'"), "");
    };
    // Transaction names are the server's, not the database's: this test's own.
    const std::string decided = "kestro:999999:1:" + shards_[1]->name() + "-1";
    const std::string undecided = "kestro:999999:1:" + shards_[1]->name() + "-2";
    prepare("decided", decided.c_str());
    prepare("undecided", undecided.c_str());
    ASSERT_EQ(shards_[0]->sql("INSERT INTO kestro_decision VALUES ('" + decided + "', true)"), "");
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    ASSERT_NE(c, nullptr);
    const std::vector<uint32_t> frames = {0x04030201, 0x08070605};
    const char* names[] = {"decided", "undecided"};
    kestro_catalog_fingerprint fp{2, frames.data()};
    kestro_catalog_results* r = nullptr;
    ASSERT_EQ(kestro_catalog_compare(c.get(), "isrc", &fp, names, 2, nullptr, &r, nullptr),
              KESTRO_CATALOG_OK);
    ResultsPtr owned(r);
    EXPECT_NE(r->matches[0].outcome, KESTRO_CATALOG_UNKNOWN) << "the decided part is committed";
    EXPECT_EQ(r->matches[1].outcome, KESTRO_CATALOG_UNKNOWN) << "the undecided part is rolled back";
    for (size_t shard = 0; shard < 2; ++shard)
        EXPECT_EQ(value(shard, "SELECT count(*) FROM pg_prepared_xacts WHERE database = current_database()"),
                  "0");
    EXPECT_EQ(value(0, "SELECT commit FROM kestro_decision WHERE gid = '" + undecided + "'"), "f");
}

// A shard that goes away: a batch that touches it fails naming it and leaves nothing on the
// other shard; an open fails naming it; once it is back, the same batch goes through.
TEST_F(ShardedTest, AShardThatGoesAwayFailsTheBatchAndTheOpenNamingIt) {
    if (pg_shards().empty()) GTEST_SKIP() << no_pg_shards;
    make_shards();
    const auto refs = make_references(32, 40, 200);
    CatalogPtr c = open();
    const std::string gone = shards_[1]->name();
    ASSERT_EQ(pg_admin(pg_shards()[1], "ALTER DATABASE " + gone + " ALLOW_CONNECTIONS false"), "");
    ASSERT_EQ(
        pg_admin(pg_shards()[1],
                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + gone + "'"),
        "");
    kestro_catalog_error error{};
    ASSERT_EQ(kestro_catalog_begin(c.get(), nullptr), KESTRO_CATALOG_OK);
    for (uint32_t i = 0; i < refs.size(); ++i)
        ASSERT_EQ(add(c.get(), "isrc", reference_name(i), refs[i]), KESTRO_CATALOG_OK);
    EXPECT_EQ(kestro_catalog_commit(c.get(), &error), KESTRO_CATALOG_E_IO);
    EXPECT_NE(std::strstr(error.message, ("dbname=" + gone).c_str()), nullptr) << error.message;
    EXPECT_EQ(value(0, "SELECT count(*) FROM kestro_reference"), "0");
    CatalogPtr other;
    EXPECT_EQ(open(path_, KESTRO_CATALOG_OPEN_READONLY, other, error), KESTRO_CATALOG_E_IO);
    EXPECT_NE(std::strstr(error.message, ("dbname=" + gone).c_str()), nullptr) << error.message;
    ASSERT_EQ(pg_admin(pg_shards()[1], "ALTER DATABASE " + gone + " ALLOW_CONNECTIONS true"), "");
    fill(c.get(), refs);
    c = open(KESTRO_CATALOG_OPEN_READONLY);
    for (uint32_t i = 0; i < refs.size(); i += 5)
        EXPECT_EQ(identifiers(lookup(c.get(), "isrc", refs[i]).get()),
                  std::vector<std::string>{reference_name(i)});
}

} // namespace

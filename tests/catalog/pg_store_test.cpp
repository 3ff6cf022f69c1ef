// A catalog on a PostgreSQL server, what only a server does: how a name is told to be an
// address and shown without its password, clear errors at open (unreachable server, refused
// authentication, missing database, a database without a catalog, a newer or damaged one),
// credentials from the password file and the environment, a batch the server refuses kept
// out whole, and a connection the server closed made again.
#include "catalog_fixture.h"
#include "fingerprint_generator.h"
#include "pg_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using namespace kestro_test;
namespace fs = std::filesystem;

struct Shown {
    std::string text;
    bool server = false;
};

Shown describe(const std::string& name) {
    Shown out;
    uint8_t server = 0;
    char* shown = nullptr;
    EXPECT_EQ(kestro_catalog_name_describe(name.c_str(), &server, &shown, nullptr), KESTRO_CATALOG_OK);
    out.server = server;
    out.text = shown ? shown : "";
    kestro_catalog_text_free(shown);
    return out;
}

struct NameCase {
    const char* name;
    bool server;
    const char* shown; // exactly, or null: see parts
    std::vector<const char*> parts;
};

// Every form an address takes, with a password in each place it can be given.
TEST(PgCatalogName, AddressesAreToldFromPathsAndShownWithoutTheirPassword) {
    const NameCase cases[] = {
        {"catalog.db", false, "catalog.db", {}},
        {"./host=x", false, "./host=x", {}},
        {"hosts=x", false, "hosts=x", {}}, // not a connection keyword
        {"postgresql://alice:hunter2-pw@db.example:5433/cat?sslmode=require&password=hunter2-pw",
         true,
         "postgresql://alice@db.example:5433/cat?sslmode=require",
         {}},
        {"postgres://bob:pw%40x-secret@h1,h2/cat", true, "postgres://bob@h1,h2/cat", {}},
        {"postgresql:///cat?host=/run/pg&pass%77ord=hunter2-pw", true, "postgresql:///cat?host=/run/pg", {}},
        {"postgresql://carol@/cat", true, "postgresql://carol@/cat", {}},
        {"service=catalog", true, "service=catalog", {}},
        {"host=/run/pg password='two words-pw' dbname=cat user=u",
         true,
         nullptr,
         {"host=/run/pg", "dbname=cat", "user=u"}},
        {"dbname = cat password=hunter2-pw", true, "dbname=cat", {}},
        {"host='unterminated password=hunter2-pw", true, "(an address that libpq cannot parse)", {}},
    };
    for (const NameCase& c : cases) {
        const Shown s = describe(c.name);
        EXPECT_EQ(s.server, c.server) << c.name;
        if (c.shown) {
            EXPECT_EQ(s.text, c.shown) << c.name;
        }
        for (const char* part : c.parts)
            EXPECT_NE(s.text.find(part), std::string::npos) << c.name << " -> " << s.text;
        for (const char* secret : {"hunter2", "words-pw", "x-secret", "password"})
            EXPECT_EQ(s.text.find(secret), std::string::npos) << c.name << " -> " << s.text;
    }
    EXPECT_EQ(kestro_catalog_name_describe(nullptr, nullptr, nullptr, nullptr), KESTRO_CATALOG_E_ARGUMENT);
}

class PgStoreTest : public ::testing::Test {
  public:
    void SetUp() override {
        if (pg_server().empty()) GTEST_SKIP() << no_pg_server;
        db_ = std::make_unique<PgDatabase>(pg_server());
        ASSERT_EQ(db_->error(), "") << "cannot create a test database";
    }

    // Opens the catalog at address; the code, with the catalog in out when it opened.
    uint32_t open(const std::string& address, uint32_t flags, CatalogPtr& out, kestro_catalog_error& error) {
        kestro_catalog* c = nullptr;
        const uint32_t code = kestro_catalog_open(address.c_str(), flags, &c, &error);
        out.reset(c);
        return code;
    }
    CatalogPtr open(uint32_t flags = KESTRO_CATALOG_OPEN_CREATE) {
        CatalogPtr c;
        kestro_catalog_error error{};
        EXPECT_EQ(open(db_->address(), flags, c, error), KESTRO_CATALOG_OK) << error.message;
        return c;
    }
    // The secret role's address of the test database, with the password given or none.
    std::string secret_address(const std::string& password) const {
        const std::string server = pg_server();
        const char* host = std::strstr(server.c_str(), "host=");
        std::string address = std::string(host, std::strcspn(host, " ")) +
                              " user=" + std::getenv("KESTRO_PG_SECRET_USER") + " dbname=" + db_->name();
        return password.empty() ? address : address + " password=" + password;
    }

    std::unique_ptr<PgDatabase> db_;
};

struct OpenFailure {
    const char* what;
    std::function<std::string(PgStoreTest&)> address; // also sets the database up
    uint32_t code;
    const char* message;
};

// Each failure is a clear code and message naming the server, never its password.
TEST_F(PgStoreTest, OpenFailuresAreClearAndNameTheServerWithoutItsPassword) {
    const std::string wrong = "wrong-pw-4711";
    const auto refs = make_references(21, 2, 200);
    const OpenFailure cases[] = {
        {"no server there",
         [&](PgStoreTest&) { return "host=/nonexistent-kestro-dir user=kestro dbname=x password=" + wrong; },
         KESTRO_CATALOG_E_IO, "host=/nonexistent-kestro-dir"},
        {"refused authentication", [&](PgStoreTest& t) { return t.secret_address(wrong); },
         KESTRO_CATALOG_E_IO, "password authentication failed"},
        {"missing database",
         [&](PgStoreTest&) { return pg_server() + " dbname=kestro_absent password=" + wrong; },
         KESTRO_CATALOG_E_IO, "database \"kestro_absent\" does not exist"},
        {"a database without a catalog",
         [&](PgStoreTest& t) { return t.db_->address() + " password=" + wrong; }, KESTRO_CATALOG_E_IO,
         "holds no catalog"},
        {"newer schema version",
         [&](PgStoreTest& t) {
             t.open();
             EXPECT_EQ(t.db_->sql("UPDATE kestro_catalog SET schema_version = 3"), "");
             return t.db_->address();
         },
         KESTRO_CATALOG_E_VERSION, "schema version 3; this program reads version 2"},
        {"the version without postings on the server",
         [&](PgStoreTest& t) {
             EXPECT_EQ(t.db_->sql("UPDATE kestro_catalog SET schema_version = 1"), "");
             return t.db_->address();
         },
         KESTRO_CATALOG_E_VERSION, "copy it into a new catalog"},
        {"no version row",
         [&](PgStoreTest& t) {
             EXPECT_EQ(t.db_->sql("DELETE FROM kestro_catalog"), "");
             return t.db_->address();
         },
         KESTRO_CATALOG_E_CORRUPT, "holds 0 rows"},
        {"frames of a wrong length",
         [&](PgStoreTest& t) {
             EXPECT_EQ(
                 t.db_->sql("DROP TABLE kestro_catalog, kestro_reference, kestro_posting, kestro_posting_run;"
                            " DROP SEQUENCE kestro_reference_number"),
                 "");
             fill(t.open().get(), refs);
             EXPECT_EQ(
                 t.db_->sql("UPDATE kestro_reference SET frames = '\\x010203' WHERE identifier = 'ref-1'"),
                 "");
             return t.db_->address();
         },
         KESTRO_CATALOG_E_CORRUPT, "reference 'ref-1' has 3 bytes of frames"},
        {"no reference table",
         [&](PgStoreTest& t) {
             EXPECT_EQ(t.db_->sql("DROP TABLE kestro_reference"), "");
             return t.db_->address();
         },
         KESTRO_CATALOG_E_CORRUPT, "it has no table kestro_reference"},
    };
    for (const OpenFailure& c : cases) {
        const std::string address = c.address(*this);
        CatalogPtr catalog;
        kestro_catalog_error error{};
        EXPECT_EQ(open(address, 0, catalog, error), c.code) << c.what << ": " << error.message;
        EXPECT_EQ(catalog, nullptr) << c.what;
        EXPECT_NE(std::strstr(error.message, c.message), nullptr) << c.what << ": " << error.message;
        EXPECT_EQ(std::strstr(error.message, wrong.c_str()), nullptr) << c.what << ": " << error.message;
        EXPECT_EQ(std::strstr(error.message, "password="), nullptr) << c.what << ": " << error.message;
    }
}

// The password comes from the address, the password file or the environment; an open with
// the right one works, and a message naming the catalog never shows it.
TEST_F(PgStoreTest, CredentialsComeFromTheAddressThePasswordFileOrTheEnvironment) {
    ASSERT_EQ(db_->sql("ALTER SCHEMA public OWNER TO " + std::string(std::getenv("KESTRO_PG_SECRET_USER"))),
              "");
    const std::string secret = std::getenv("KESTRO_PG_SECRET");
    const auto refs = make_references(22, 3, 200);
    CatalogPtr c;
    kestro_catalog_error error{};
    // In the address: a message that names the catalog leaves it out.
    ASSERT_EQ(open(secret_address(secret), 0, c, error), KESTRO_CATALOG_E_IO);
    EXPECT_NE(std::strstr(error.message, "holds no catalog"), nullptr) << error.message;
    EXPECT_EQ(std::strstr(error.message, secret.c_str()), nullptr) << error.message;
    ASSERT_EQ(open(secret_address(secret), KESTRO_CATALOG_OPEN_CREATE, c, error), KESTRO_CATALOG_OK)
        << error.message;
    fill(c.get(), refs);
    c.reset();
    // Without it, none is found.
    EXPECT_EQ(open(secret_address(""), 0, c, error), KESTRO_CATALOG_E_IO);
    // From a password file.
    const fs::path file = fs::temp_directory_path() / ("kestro-pgpass-" + db_->name());
    std::ofstream(file) << "*:*:*:" << std::getenv("KESTRO_PG_SECRET_USER") << ":" << secret << "\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    setenv("PGPASSFILE", file.c_str(), 1);
    EXPECT_EQ(open(secret_address(""), KESTRO_CATALOG_OPEN_READONLY, c, error), KESTRO_CATALOG_OK)
        << error.message;
    EXPECT_EQ(identifiers(lookup(c.get(), "isrc", refs[2]).get()), std::vector<std::string>{"ref-2"});
    unsetenv("PGPASSFILE");
    fs::remove(file);
    // From the environment.
    setenv("PGPASSWORD", secret.c_str(), 1);
    EXPECT_EQ(open(secret_address(""), KESTRO_CATALOG_OPEN_READONLY, c, error), KESTRO_CATALOG_OK)
        << error.message;
    unsetenv("PGPASSWORD");
    c.reset();
}

// Text that the database cannot hold (not UTF-8) fails the commit, and nothing of the batch
// is stored: not in the database, not in the index.
TEST_F(PgStoreTest, ABatchTheServerRefusesIsKeptOutWhole) {
    const auto refs = make_references(23, 3, 200);
    CatalogPtr c = open();
    ASSERT_EQ(kestro_catalog_begin(c.get(), nullptr), KESTRO_CATALOG_OK);
    ASSERT_EQ(add(c.get(), "isrc", "good", refs[0]), KESTRO_CATALOG_OK);
    ASSERT_EQ(add(c.get(), "isrc", "bad", refs[1], {{"title", "\xff\xfe"}}), KESTRO_CATALOG_OK);
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_commit(c.get(), &error), KESTRO_CATALOG_E_ARGUMENT);
    EXPECT_NE(std::strstr(error.message, "UTF8"), nullptr) << error.message;
    EXPECT_TRUE(identifiers(lookup(c.get(), "isrc", refs[0]).get()).empty());
    ASSERT_EQ(add(c.get(), "isrc", "after", refs[2]), KESTRO_CATALOG_OK) << "the catalog goes on";
    c = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_TRUE(identifiers(lookup(c.get(), "isrc", refs[0]).get()).empty());
    EXPECT_EQ(identifiers(lookup(c.get(), "isrc", refs[2]).get()), std::vector<std::string>{"after"});
}

// The server closes the catalog's connection (a restart, an administrator): the next change
// connects again and is stored.
TEST_F(PgStoreTest, AConnectionTheServerClosedIsMadeAgain) {
    const auto refs = make_references(24, 3, 200);
    CatalogPtr c = open();
    ASSERT_EQ(add(c.get(), "isrc", "before", refs[0]), KESTRO_CATALOG_OK);
    ASSERT_EQ(db_->sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                       db_->name() + "' AND pid <> pg_backend_pid()"),
              "");
    kestro_catalog_error error{};
    ASSERT_EQ(add(c.get(), "isrc", "after", refs[1], {}, &error), KESTRO_CATALOG_OK) << error.message;
    EXPECT_EQ(kestro_catalog_verify(c.get(), &error), KESTRO_CATALOG_OK) << error.message;
    c = open(KESTRO_CATALOG_OPEN_READONLY);
    EXPECT_EQ(identifiers(lookup(c.get(), "isrc", refs[1]).get()), std::vector<std::string>{"after"});
}

} // namespace

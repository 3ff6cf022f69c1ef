/*
 * catalog_file_fixture.h - a test with a folder of its own (removed afterwards) that holds a
 * catalog file, opened and changed behind the catalog's back as another program would.
 */
#ifndef KESTRO_CATALOG_FILE_FIXTURE_H
#define KESTRO_CATALOG_FILE_FIXTURE_H

#include "catalog_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kestro_test {

class CatalogFileTest : public ::testing::Test {
  public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-catalog-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "catalog.db").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Opens the folder's catalog; a failure fails the test and gives null.
    CatalogPtr open(uint32_t flags = KESTRO_CATALOG_OPEN_CREATE) {
        kestro_catalog* c = nullptr;
        kestro_catalog_error error{};
        EXPECT_EQ(kestro_catalog_open(path_.c_str(), flags, &c, &error), KESTRO_CATALOG_OK) << error.message;
        return CatalogPtr(c);
    }
    // Runs SQL on the file directly, as another program would.
    void sql(const std::string& statements) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

  protected:
    std::filesystem::path dir_;
    std::string path_;
};

} // namespace kestro_test

#endif

// The catalog service on a catalog kept by a PostgreSQL server: an application selects it by
// the server's address as it selects a file, and a refused one reads back the catalog's
// message, which names the server without its password.
#include "../catalog/pg_server.h"
#include "catalog_fixture.h"

#include "kestro_manager.h"

namespace {

using namespace catalog_test;
using CatalogServer = CatalogFixture;

TEST_F(CatalogServer, SelectedByItsAddressItAnswersAsTheFileDoes) {
    if (kestro_test::pg_server().empty()) GTEST_SKIP() << kestro_test::no_pg_server;
    kestro_test::PgDatabase db(kestro_test::pg_server());
    ASSERT_EQ(db.error(), "");
    kestro_catalog* server = nullptr;
    kestro_catalog_error error{};
    ASSERT_EQ(kestro_catalog_open(db.address().c_str(), KESTRO_CATALOG_OPEN_CREATE, &server, &error), 0u)
        << error.message;
    ASSERT_NO_FATAL_FAILURE(fill(server));
    kestro_catalog_close(server);

    ASSERT_EQ(kestro_manager_lookup_use_catalog(db.address().c_str()), 0u);
    kestro_tonvalematch_query_handle q = create();
    set_id_source(q, "isrc");
    add_lookup_fp(q, "a", lookup_text(excerpt(2, 0, 120)));
    ASSERT_EQ(kestro_tonvalematch_query_find_matches(q), 0u);
    const std::vector<match_values> m = matches_of(q, "a");
    release(q);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(value(m[0], "kestro_val_identifier"), "REF-C");

    const std::string wrong = db.address() + " user=nobody_here password=not-the-pw-1234";
    EXPECT_EQ(kestro_manager_lookup_use_catalog(wrong.c_str()), KESTRO_CATALOG_E_IO);
    uint32_t code = 0, source = 0;
    const char* api = nullptr;
    const char* message = nullptr;
    ASSERT_EQ(kestro_manager_errorinfo_get(&code, &source, &api, &message), 1u);
    ASSERT_NE(message, nullptr);
    EXPECT_NE(std::string(message).find("dbname=" + db.name()), std::string::npos) << message;
    EXPECT_EQ(std::string(message).find("not-the-pw"), std::string::npos) << message;
}

} // namespace

// The C translation unit beside this file includes the catalog's header as C11.
#include <gtest/gtest.h>

#include <cstddef>

extern "C" size_t catalog_header_function_count(void);
extern "C" int catalog_header_lookup_from_c(void);

TEST(CatalogHeader, CompilesAndLinksAsC) {
    EXPECT_EQ(catalog_header_function_count(), 30u);
    EXPECT_EQ(catalog_header_lookup_from_c(), 1);
}

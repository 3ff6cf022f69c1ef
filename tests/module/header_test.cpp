// The C translation unit beside this file includes the public header as C11.
#include <gtest/gtest.h>

#include <cstddef>

extern "C" size_t header_test_export_count(void);
extern "C" const char* header_test_version_from_c(void);

TEST(PublicHeader, CompilesAndLinksAsC) {
    EXPECT_EQ(header_test_export_count(), 14u);
    EXPECT_STREQ(header_test_version_from_c(), "3.10.1");
}

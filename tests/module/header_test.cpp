// The C translation unit beside this file includes the public header as C11.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "kestro_tonvalematch.h"

extern "C" size_t header_test_export_count(void);
extern "C" const char* header_test_version_from_c(void);
extern "C" const char* header_test_code_name_from_c(uint32_t code);

TEST(PublicHeader, CompilesAndLinksAsC) {
    EXPECT_EQ(header_test_export_count(), 14u);
    EXPECT_STREQ(header_test_version_from_c(), "3.10.1");
    EXPECT_STREQ(header_test_code_name_from_c(KESTRO_TVAM_XML_MALFORMED), "KESTRO_TVAM_XML_MALFORMED");
}

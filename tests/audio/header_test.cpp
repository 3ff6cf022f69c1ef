// The audio library's header from C (header_test.c, compiled as C11).
#include <gtest/gtest.h>

extern "C" int audio_header_call_from_c(void);

TEST(audio_header, compiles_and_links_from_c) {
    EXPECT_EQ(audio_header_call_from_c(), 1);
}

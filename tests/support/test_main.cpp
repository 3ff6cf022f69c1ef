/*
 * test_main.cpp - the main of every test program.
 *
 * The allocator runs in its debugging mode, so that tests see fill patterns, bad and double
 * frees and the list of live blocks. A listener checks after each test that the reference manager's heap is
 * empty: a test that ends with live blocks fails, with the blocks it left listed (serial, size and the first
 * bytes), and the blocks are then set aside so that one leak fails one test. After each test every test
 * control of the manager is reset (injected failures, refusals, log sink, log masks and writer).
 */
#include "kestro_test.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

constexpr uint32_t leak_list_limit = 20;  // blocks listed per leaking test
constexpr uint32_t leak_bytes_shown = 32; // bytes shown per listed block

struct leak_listing {
    std::ostringstream text;
    uint32_t listed = 0;
};

void list_block(void* data, const void* block, uint32_t size, uint64_t serial) {
    auto* listing = static_cast<leak_listing*>(data);
    if (listing->listed++ >= leak_list_limit) return;
    const auto* bytes = static_cast<const unsigned char*>(block);
    listing->text << "  block " << block << " serial " << serial << " size " << size << ": \"";
    for (uint32_t i = 0; i < size && i < leak_bytes_shown; ++i) {
        char c = static_cast<char>(bytes[i]);
        if (std::isprint(bytes[i])) {
            listing->text << c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", bytes[i]);
            listing->text << hex;
        }
    }
    listing->text << (size > leak_bytes_shown ? "\"...\n" : "\"\n");
}

class heap_check_listener : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        uint32_t live = kestro_test::live_blocks();
        if (live != 0) {
            leak_listing listing;
            kestro_manager_test_live_blocks_visit(list_block, &listing);
            ADD_FAILURE() << "the test ended with " << live << " live block(s) on the manager's heap:\n"
                          << listing.text.str();
            kestro_manager_test_heap_set_aside();
        }
        kestro_manager_test_reset();
    }
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kestro_manager_heap_mode_set(KESTRO_MANAGER_HEAP_DEBUG);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::UnitTest::GetInstance()->listeners().Append(new heap_check_listener);
    return RUN_ALL_TESTS();
}

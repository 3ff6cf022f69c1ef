/*
 * serialization_test.cpp - the serialized form through the serialization interface:
 * round trips, known texts, refused texts and out of memory.
 */
#include "manager_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace manager_test;

// ---- Serialization ----------------------------------------------------------------------------

class ManagerSerialization : public ::testing::Test {
  protected:
    void SetUp() override {
        serial_ = get_interface<kestro_serialization_interface>(KESTRO_INTERFACE_SERIALIZATION);
        ASSERT_NE(serial_, nullptr);
    }
    void TearDown() override { release_interface(serial_); }
    kestro_serialization_interface* serial_ = nullptr;
};

TEST_F(ManagerSerialization, RoundTripsBytesInABlockOfExactlyTheirSize) {
    const std::string texts[] = {"", "M", "Ma", "Man", "Many", "12345 678\n", std::string("\0\xFF\x10z", 4)};
    for (const std::string& text : texts) {
        char* encoded = nullptr;
        ASSERT_EQ(
            kestro_manager_serialization_encode(text.data(), static_cast<uint32_t>(text.size()), &encoded),
            0u);
        EXPECT_EQ(std::strlen(encoded) % 4, 0u);
        void* buffer = nullptr;
        uint32_t size = 99;
        ASSERT_EQ(serial_->serialization_decode(encoded, &buffer, &size), 0u) << encoded;
        EXPECT_EQ(size, text.size());
        EXPECT_EQ(std::string(static_cast<char*>(buffer), size), text);
        EXPECT_EQ(kestro_test::live_blocks(), 1u) << "the buffer comes from the accounted allocator";
        // No terminator follows the bytes: a reader that goes past the size leaves the block.
        uint32_t block_size = UINT32_MAX;
        kestro_manager_test_live_blocks_visit(
            [](void* data, const void*, uint32_t block, uint64_t) { *static_cast<uint32_t*>(data) = block; },
            &block_size);
        EXPECT_EQ(block_size, text.size());
        EXPECT_EQ(serial_->serialization_free(buffer), 0u);
        kestro_manager_serialization_text_free(encoded);
    }
    EXPECT_EQ(kestro_test::serialized_payload("Man"), "TQVBTWFu");
}

TEST_F(ManagerSerialization, DecodesKnownTextsAndSkipsWhiteSpace) {
    struct {
        const char* text;
        const char* bytes;
    } cases[] = {{"TWFu", "Man"}, {"TWE=", "Ma"}, {"TQ==", "M"},           {" TW Fu\r\n", "Man"},
                 {"TQ==\n", "M"}, {"", ""},       {"+/+/", "\xFB\xFF\xBF"}};
    for (const auto& c : cases) {
        void* buffer = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(serial_->serialization_decode(c.text, &buffer, &size), 0u) << c.text;
        EXPECT_EQ(std::string(static_cast<char*>(buffer), size), c.bytes) << c.text;
        EXPECT_EQ(serial_->serialization_free(buffer), 0u);
    }
}

TEST_F(ManagerSerialization, RejectsBadTextsAndLeavesOutputsUntouched) {
    struct {
        const char* text;
        uint32_t code;
    } cases[] = {{"TW$u", KESTRO_MANAGER_E_SERIAL_CHARACTER},
                 {"TWFu-A==", KESTRO_MANAGER_E_SERIAL_CHARACTER},
                 {"T\xC3\xA9u", KESTRO_MANAGER_E_SERIAL_CHARACTER},
                 {"TWF", KESTRO_MANAGER_E_SERIAL_LENGTH},
                 {"T", KESTRO_MANAGER_E_SERIAL_LENGTH},
                 {"TW=u", KESTRO_MANAGER_E_SERIAL_LENGTH},
                 {"T===", KESTRO_MANAGER_E_SERIAL_LENGTH},
                 {"TQ==TWFu", KESTRO_MANAGER_E_SERIAL_LENGTH},
                 {"====", KESTRO_MANAGER_E_SERIAL_LENGTH}};
    for (const auto& c : cases) {
        void* buffer = reinterpret_cast<void*>(0x77);
        uint32_t size = 77;
        EXPECT_EQ(serial_->serialization_decode(c.text, &buffer, &size), c.code) << c.text;
        EXPECT_EQ(buffer, reinterpret_cast<void*>(0x77));
        EXPECT_EQ(size, 77u);
    }
    void* buffer = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(serial_->serialization_decode(nullptr, &buffer, &size), KESTRO_MANAGER_E_SERIAL_ARGUMENT);
    EXPECT_EQ(serial_->serialization_decode("TWFu", nullptr, &size), KESTRO_MANAGER_E_SERIAL_ARGUMENT);
    EXPECT_EQ(serial_->serialization_decode("TWFu", &buffer, nullptr), KESTRO_MANAGER_E_SERIAL_ARGUMENT);
    EXPECT_EQ(serial_->serialization_free(nullptr), KESTRO_MANAGER_E_SERIAL_ARGUMENT);
    void* foreign = korb_memory_alloc(4);
    EXPECT_EQ(serial_->serialization_free(foreign), KESTRO_MANAGER_E_SERIAL_BUFFER);
    korb_memory_free(foreign);
    EXPECT_EQ(kestro_manager_serialization_encode("x", 1, nullptr), KESTRO_MANAGER_E_SERIAL_ARGUMENT);
}

TEST_F(ManagerSerialization, DecodeReportsOutOfMemoryCleanly) {
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t) {
        void* buffer = nullptr;
        uint32_t size = 0;
        uint32_t code = serial_->serialization_decode("TWFu", &buffer, &size);
        if (kestro_manager_test_injected_failures() != 0) {
            EXPECT_EQ(code, KESTRO_MANAGER_E_SERIAL_NO_MEMORY);
            EXPECT_EQ(buffer, nullptr);
        } else {
            ASSERT_EQ(code, 0u);
            EXPECT_EQ(serial_->serialization_free(buffer), 0u);
        }
    });
    EXPECT_EQ(runs, 2u);
}

} // namespace

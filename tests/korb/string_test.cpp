// Strings and UTF-8: length and duplication, comparison, trimming, numbers, character
// classes, the UTF-8 reader, validator, bounded copy and encoder.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "kestro_test.h"
#include "text/korb_string.h"

namespace {

// Each test drives one group of string functions, mostly through a local table of rows holding
// input, limits and expected result. The fixture brings the string module up before a test and
// takes it down afterwards, so init counts stay paired between tests. Allocation sizes are checked
// through the manager's heap statistics, with `owned` releasing a copy at the end of its scope so
// that the next measurement starts level. Buffers and output variables are prefilled with marker
// values, which shows both writes past a limit and outputs changed on failure.
class StringTest : public ::testing::Test {
  protected:
    // A fatal assertion here keeps the test body from running against a module that did not come
    // up.
    void SetUp() override { ASSERT_EQ(korb_string_initialize(), 0u); }
    void TearDown() override { EXPECT_EQ(korb_string_shutdown(), 0u); }
};

// Owns a string made by korb_string.
struct owned {
    char* p;
    explicit owned(char* s) : p(s) {}
    // The free function accepts null, so an `owned` whose allocation failed can still go out of
    // scope after the null check has ended the test.
    ~owned() { korb_string_free(p); }
    // A copy would hold the same pointer and free it a second time.
    owned(const owned&) = delete;
    owned& operator=(const owned&) = delete;
};

// Bytes currently allocated from the manager's heap. The figure covers the whole heap, so a caller
// either subtracts an earlier reading or relies on nothing else being allocated.
uint64_t live_bytes() {
    kestro_manager_heap_stats stats{};
    kestro_manager_test_heap_stats(&stats);
    return stats.live_bytes;
}

// ---- Length and duplication ----------------------------------------------------------

TEST_F(StringTest, LengthSizeAndDup) {
    // Size counts the terminator and length does not, so size tells null (0) from an empty string
    // (1) where length gives 0 for both.
    EXPECT_EQ(korb_string_length(nullptr), 0u);
    EXPECT_EQ(korb_string_size(nullptr), 0u);
    EXPECT_EQ(korb_string_length(""), 0u);
    EXPECT_EQ(korb_string_size(""), 1u);
    // Both functions count bytes, not characters: four characters with a two-byte last one give
    // length 5 and size 6.
    EXPECT_EQ(korb_string_length("caf\xC3\xA9"), 5u);
    EXPECT_EQ(korb_string_size("caf\xC3\xA9"), 6u);

    EXPECT_EQ(korb_string_dup(nullptr), nullptr);
    const char* text = "some text";
    owned copy(korb_string_dup(text));
    ASSERT_NE(copy.p, nullptr);
    EXPECT_NE(copy.p, text);
    EXPECT_STREQ(copy.p, text);
    // An absolute figure, 9 characters plus the terminator. It holds only while the heap is
    // otherwise empty, so a block left over from initialization or from duplicating null would
    // also show up here.
    EXPECT_EQ(live_bytes(), 10u); // exactly length + 1
    korb_string_free(nullptr);    // accepted
}

TEST_F(StringTest, DupAndNdupReturnNullWhenMemoryRunsOut) {
    // The body must work whether an allocation succeeds or fails, so contents are compared only
    // when a pointer came back.
    kestro_test::alloc_failure_sweep([](uint32_t) {
        char* a = korb_string_dup("abc");
        if (a) {
            EXPECT_STREQ(a, "abc");
        }
        // Freed without a null check because the free function accepts null.
        korb_string_free(a);
        char* b = korb_string_ndup("abc", 2);
        if (b) {
            EXPECT_STREQ(b, "ab");
        }
        korb_string_free(b);
    });
}

// The count is in characters, while the block is sized in bytes before it is known how many bytes
// will be kept. In the first row the text is 5 bytes long and the count is 2, so the capacity is
// min(8, 6) + 1 = 7 although only 3 bytes and a terminator are used.
TEST_F(StringTest, NdupCopiesWholeCharacters) {
    struct row {
        const char* in;
        uint32_t count;
        const char* expected;
        uint64_t capacity; // min(4 * count, length + 1) + 1
    } rows[] = {
        {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t", 7},
        {"\xC3\xA9t\xC3\xA9", 0, "", 1},
        {"\xC3\xA9t\xC3\xA9", 3, "\xC3\xA9t\xC3\xA9", 7},
        {"abc", 0xFFFFFFFFu, "abc", 5}, // a huge count must not wrap the capacity
        {"abc", 0x40000000u, "abc", 5}, // 4 * count wraps to 0 in 32 bits
        {"abcdef", 2, "ab", 8},
        {"", 5, "", 2},
        {"ab\x80z", 9, "ab", 6},  // an invalid byte ends the copy, the string stays
        {"a\xE2\x82", 3, "a", 5}, // a sequence cut by the terminator is not copied
        {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC", 5},
        {"\xF0\x9F\x98\x80x", 2, "", 7}, // four-byte lead is invalid
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "input \"" << r.in << "\" count " << r.count);
        // Read anew for each row. The previous row's copy has been freed by then, so the
        // difference is this row's block alone.
        uint64_t before = live_bytes();
        owned copy(korb_string_ndup(r.in, r.count));
        ASSERT_NE(copy.p, nullptr);
        EXPECT_STREQ(copy.p, r.expected);
        // Capacity follows the limits, not the kept text: the four-byte-lead row yields an empty
        // string but still holds min(8, 6) + 1 = 7 bytes.
        EXPECT_EQ(live_bytes() - before, r.capacity);
    }
    EXPECT_EQ(korb_string_ndup(nullptr, 3), nullptr);
}

TEST_F(StringTest, NdupBytesReadsExactlyItsSize) {
    struct row {
        // A std::string rather than a literal, so that a row can contain a zero byte. That row
        // passes its length of 5 explicitly, because construction from a bare literal would stop
        // at the zero.
        std::string bytes; // copied into a block of exactly this many bytes, no terminator
        const char* expected;
    } rows[] = {
        {"12 34", "12 34"},
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},           // multi-byte characters are bounded by bytes
        {"caf\xC3", "caf"},                       // a character the size cuts short is dropped
        {"x\xE2\x82", "x"},                       // also a three-byte one
        {std::string("ab\0cd", 5), "ab"},         // a zero byte inside ends the text
        {"ab\x80z", "ab"},                        // so does an invalid lead byte
        {"\xF0\x9F\x98\x80", ""},                 // a four-byte lead is invalid
        {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"}, // as many characters as fit, not `size` of them
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "bytes \"" << r.bytes << "\"");
        auto size = static_cast<uint32_t>(r.bytes.size());
        // With no terminator behind the data, a read beyond `size` leaves the block, which a
        // memory checker can report. The empty row still gets one byte.
        std::unique_ptr<char[]> exact(new char[size ? size : 1]);
        std::memcpy(exact.get(), r.bytes.data(), size);
        // Taken after the input block exists, so that only the copy can appear in the difference.
        uint64_t before = live_bytes();
        owned copy(korb_string_ndup_bytes(exact.get(), size));
        ASSERT_NE(copy.p, nullptr);
        EXPECT_STREQ(copy.p, r.expected);
        // The block is sized from the argument even when less is kept: the row ending in a lone
        // 0xC3 has size 4, keeps 3 bytes and still takes 5.
        EXPECT_EQ(live_bytes() - before, size + 1u); // one block of size + 1
    }
    EXPECT_EQ(korb_string_ndup_bytes(nullptr, 3), nullptr);
    // In 32 bits 0xFFFFFFFF + 1 is 0, so the call has to return null instead of asking for an
    // empty block and writing into it.
    EXPECT_EQ(korb_string_ndup_bytes("x", 0xFFFFFFFFu), nullptr); // size + 1 would wrap
    kestro_test::alloc_failure_sweep([](uint32_t) {
        char* copy = korb_string_ndup_bytes("abc", 2);
        if (copy) {
            EXPECT_STREQ(copy, "ab");
        }
        korb_string_free(copy);
    });
}

// Trimming removes bytes 0x01 to 0x20 at both ends, a wider set than korb_string_is_space accepts:
// 0x01 and 0x1F go, 0x21 stays. The in-place and the copying function are held to the same rows.
TEST_F(StringTest, Trim) {
    struct row {
        const char* in;
        const char* expected;
    } rows[] = {
        {"\x20\x09\x20\x61\x20\x62\x20\x0D\x0A", "a b"},
        {"   ", ""},
        {"", ""},
        {"\xA0x\xA0", "\xA0x\xA0"}, // bytes from 0x80 up are not white space
        {"abc", "abc"},
        {"  abc", "abc"},
        {"abc \x01\x1F", "abc"},
        {"a  \t b", "a  \t b"}, // interior runs are kept
        {"\x01"
         "x"
         "\x21",
         "x\x21"},
    };
    for (const auto& r : rows) {
        // Trimming works in place, so it needs a writable copy of the row's literal.
        std::string buffer(r.in);
        char* s = buffer.data();
        // The returned pointer is the one passed in. Leading white space is therefore removed by
        // moving the text down, not by returning a later address, and a caller can still free the
        // result.
        EXPECT_EQ(korb_string_trim(s), s);
        EXPECT_STREQ(s, r.expected) << "input \"" << r.in << "\"";
        char* copy = korb_string_dup_trimmed(r.in);
        EXPECT_STREQ(copy, r.expected) << "copy of \"" << r.in << "\"";
        korb_string_free(copy);
    }
    EXPECT_EQ(korb_string_trim(nullptr), nullptr);
    EXPECT_EQ(korb_string_dup_trimmed(nullptr), nullptr);
    // A text with nothing to trim is not written at all: these literals sit in read-only
    // memory, so a single store into them would crash the test.
    for (const char* untouched : {"abc", "\xA0x\xA0", "a  \t b", "x"}) {
        char* s = const_cast<char*>(untouched);
        EXPECT_EQ(korb_string_trim(s), s);
        EXPECT_STREQ(s, untouched);
    }
}

// ---- Comparison ------------------------------------------------------------------------

TEST_F(StringTest, EqualWithAndWithoutFolding) {
    // Passed on both sides of one row to cover two identical pointers.
    const char* same = "same";
    struct row {
        const char* a;
        const char* b;
        // Only letters may fold. The pairs [ and {, @ and `, and 0xC9 and 0xE9 differ by 0x20 just
        // as A and a do, so a comparison that merely ignored that bit would wrongly match them.
        // Null equals null but not the empty string, whatever the flag.
        uint32_t fold;
        bool expected;
    } rows[] = {
        {"Abc", "aBC", 1, true},      {"Abc", "aBC", 0, false}, {nullptr, nullptr, 0, true},
        {nullptr, "", 0, false},      {"", nullptr, 1, false},  {same, same, 0, true},
        {"ab", "abc", 0, false},      {"ab", "abc", 1, false},  {"abc", "ab", 1, false},
        {"[", "{", 1, false},         {"@", "`", 1, false},     {"\xE9", "\xC9", 1, false},
        {"Abc", "aBC", 0x100, false}, // only the low byte of the flag counts
        {"Abc", "aBC", 0x1FF, true},  {"", "", 0, true},        {"x-Y_z", "X-y_Z", 1, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(korb_string_equal(r.a, r.b, r.fold), r.expected)
            << (r.a ? r.a : "(null)") << " vs " << (r.b ? r.b : "(null)") << " fold " << r.fold;
    }
}

// Keys that compare equal under folding must hash equally, or a folded lookup would miss them. The
// hash starts at 5381 and applies h * 33 + byte: "a" gives 177573 + 97 = 177670, and 177573 + 65 =
// 177638 when folded, so folding goes to upper case. Null hashes like the empty string.
TEST_F(StringTest, HashFoldsLikeEqual) {
    EXPECT_EQ(korb_string_hash(nullptr, 0), 5381u);
    EXPECT_EQ(korb_string_hash("", 1), 5381u);
    EXPECT_EQ(korb_string_hash("a", 0), 5381u * 33u + 'a');
    EXPECT_EQ(korb_string_hash("a", 1), 5381u * 33u + 'A');
    EXPECT_EQ(korb_string_hash("Key_1", 1), korb_string_hash("kEY_1", 1));
    EXPECT_NE(korb_string_hash("Key_1", 0), korb_string_hash("kEY_1", 0));
    // These two differ by the same bit as a letter's two cases, yet they must stay distinct, as
    // they do in the comparison.
    EXPECT_NE(korb_string_hash("[", 1), korb_string_hash("{", 1));
    // Wraps in 32 bits: a long key is still deterministic and unsigned.
    std::string longer(1000, '\xFF');
    // The reference value is computed in unsigned 32-bit arithmetic. Each byte adds 255; reading
    // it as a signed char would add -1 and give another result.
    uint32_t h = 5381;
    for (int i = 0; i < 1000; ++i)
        h = h * 33u + 0xFFu;
    EXPECT_EQ(korb_string_hash(longer.c_str(), 1), h);
}

// Emptiness is decided by decoding the first character: code point 0 or a decoding failure counts
// as empty. A string can thus be empty here with a non-zero length, such as "\x80x", while a
// single space is not empty.
TEST_F(StringTest, IsEmpty) {
    struct row {
        const char* s;
        bool expected;
    } rows[] = {
        {nullptr, true},
        {"", true},
        {"\xFF", true},
        {"\x80x", true},
        {"\xC3", true},
        {" ", false},
        {"a", false},
        {"\xC3\xA9", false},
        {"\xC0\x80", true}, // decodes to 0
        {"\xF0\x9F\x98\x80", true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(korb_string_is_empty(r.s), r.expected) << (r.s ? r.s : "(null)");
}

// The range runs past a byte on both sides. Negative values stand for sign-extended chars, and
// values above 255 catch a function that looks at the low byte alone: 321 is 0x141, whose low byte
// is 'A', and must be refused.
TEST_F(StringTest, CharacterClassesAreAsciiOnly) {
    // The C library's classes in the "C" locale are the reference for bytes 0..255.
    for (int c = -300; c < 600; ++c) {
        // True for ASCII only. It also guards the C library calls below through short-circuiting,
        // since their behaviour is undefined for most values outside 0..255.
        bool byte = c >= 0 && c < 128;
        EXPECT_EQ(korb_string_is_alnum(c), byte && std::isalnum(c) != 0) << c;
        EXPECT_EQ(korb_string_is_digit(c), byte && std::isdigit(c) != 0) << c;
        EXPECT_EQ(korb_string_is_hex_digit(c), byte && std::isxdigit(c) != 0) << c;
        EXPECT_EQ(korb_string_is_space(c), byte && std::isspace(c) != 0) << c;
    }
}

// ---- Numbers ---------------------------------------------------------------------------

TEST_F(StringTest, ToUint32) {
    // Parsing skips leading white space, takes one optional sign and stops at the first non-digit.
    // A minus negates modulo 2^32, so -5 becomes 4294967296 - 5 = 4294967291. The sign must touch
    // the digits, hence 0 for "- 5". A result of 0 does not tell a caller whether a number was
    // present.
    struct row {
        const char* s;
        uint32_t expected;
    } rows[] = {
        {"  42abc", 42u},
        {"99999999999", 4294967295u},
        {nullptr, 0u},
        {"", 0u},
        {"abc", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"-1", 4294967295u},
        {"-5", 4294967291u},
        {"+17", 17u},
        {"\t\n\v\f\r 8", 8u},
        {"- 5", 0u},
        {"-99999999999", 4294967295u}, // overflow saturates whatever the sign
        {"000000000000000000000123", 123u},
        {"12 34", 12u},
    };
    for (const auto& r : rows)
        EXPECT_EQ(korb_string_to_uint32(r.s), r.expected) << (r.s ? r.s : "(null)");
}

TEST_F(StringTest, ToDecimal) {
    struct row {
        uint64_t value;
        // Size includes the terminator. When the digits do not fit, the low-order ones are kept:
        // 12345 into 3 bytes leaves room for two digits and gives "45". The largest 64-bit value
        // has 20 digits and needs 21 bytes.
        uint32_t size;
        const char* expected;
    } rows[] = {
        {0, 2, "0"},
        {12345, 3, "45"},
        {12345, 6, "12345"},
        {12345, 1, ""},
        {18446744073709551615ull, 21, "18446744073709551615"},
        {18446744073709551615ull, 20, "8446744073709551615"},
        {4294967295u, 11, "4294967295"},
        {7, 64, "7"},
    };
    for (const auto& r : rows) {
        char buffer[80];
        std::memset(buffer, 'Z', sizeof buffer);
        // The text starts at the buffer's first byte even when it is much shorter than the buffer,
        // as with 7 into 64 bytes.
        EXPECT_EQ(korb_string_u64_to_decimal(r.value, buffer, r.size), buffer);
        EXPECT_STREQ(buffer, r.expected) << r.value << " into " << r.size;
        // Reading this byte is in range because the array's 80 bytes exceed the largest size in
        // the table, 64.
        EXPECT_EQ(buffer[r.size], 'Z') << "wrote past the buffer";
        // Larger values would be truncated by the cast and no longer match the expected digits.
        if (r.value <= 0xFFFFFFFFu) {
            std::memset(buffer, 'Z', sizeof buffer);
            korb_string_u32_to_decimal(static_cast<uint32_t>(r.value), buffer, r.size);
            EXPECT_STREQ(buffer, r.expected);
        }
    }
    char untouched[4] = {'Q', 'Q', 'Q', 0};
    // With size 0 there is no room even for a terminator, so nothing is written and the pointer is
    // still returned.
    EXPECT_EQ(korb_string_u32_to_decimal(5, untouched, 0), untouched);
    EXPECT_STREQ(untouched, "QQQ");
    EXPECT_EQ(korb_string_u64_to_decimal(5, nullptr, 10), nullptr);
}

// ---- UTF-8 reader ----------------------------------------------------------------------

TEST_F(StringTest, SequenceLength) {
    // The length comes from the lead byte alone: 0xC0..0xDF give 2 and 0xE0..0xEF give 3. ASCII is
    // refused too, so callers must deal with one-byte characters before asking.
    struct row {
        uint8_t byte;
        uint32_t expected; // 0 = refused
    } rows[] = {{0xC3, 2}, {0xC0, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0x41, 0},
                {0x00, 0}, {0x80, 0}, {0xBF, 0}, {0xF0, 0}, {0xFF, 0}};
    for (const auto& r : rows) {
        // The lead is followed by a terminator, not a continuation byte, so a success shows that
        // later bytes are not examined.
        char p[2] = {static_cast<char>(r.byte), 0};
        uint32_t length = 99;
        uint32_t code = korb_string_utf8_sequence_length(p, &length);
        if (r.expected) {
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(length, r.expected);
        } else {
            EXPECT_EQ(code, KORB_STRING_INVALID_UTF8) << std::hex << int(r.byte);
            // The output keeps its marker value: a refused byte must not store a length.
            EXPECT_EQ(length, 99u);
        }
    }
    // Null is reported as invalid UTF-8 here, unlike the decoder, which reports an invalid
    // argument.
    EXPECT_EQ(korb_string_utf8_sequence_length(nullptr, nullptr), KORB_STRING_INVALID_UTF8);
}

// One decoding case, shared by both reader functions. Zero consumed bytes can mark failure because
// a success takes at least one byte, even for the terminator.
struct decode_row {
    const char* bytes;
    uint32_t code_point;
    uint32_t consumed; // 0 = fails
};
// The euro row shows the arithmetic: E2 82 AC carries the bits 2, 2 and 0x2C, and (2 << 12) + (2
// << 6) + 0x2C = 0x20AC. Three bytes are the longest form the reader accepts, so 0xFFFF is its
// highest code point.
const decode_row decode_rows[] = {
    {"A", 0x41, 1},
    {"", 0, 1}, // the terminator decodes and is consumed
    {"\xC3\xA9", 0xE9, 2},
    {"\xE2\x82\xAC", 0x20AC, 3},
    {"\xEF\xBF\xBF", 0xFFFF, 3},
    {"\xC0\x80", 0, 2},          // overlong, accepted
    {"\xE0\x80\x80", 0, 3},      // overlong, accepted
    {"\xED\xA0\x80", 0xD800, 3}, // surrogate, accepted
    {"\x80", 0, 0},
    {"\xC3", 0, 0},
    {"\xC3\x41", 0, 0},
    {"\xE2\x82", 0, 0},
    {"\xE2\x82\x41", 0, 0},
    {"\xF0\x9F\x98\x80", 0, 0},
    {"\xF8\x80\x80\x80\x80", 0, 0},
    {"\xFF", 0, 0},
};

// Both readers run over the same rows with separate cursors. The first returns a status and stores
// the code point; the second returns the code point and stores the byte count.
TEST_F(StringTest, DecodeAndNext) {
    for (const auto& r : decode_rows) {
        SCOPED_TRACE(testing::Message() << "bytes \"" << r.bytes << "\"");
        const char* cursor = r.bytes;
        uint32_t cp = 0xDEAD;
        uint32_t code = korb_string_utf8_decode(&cursor, &cp);
        const char* next_cursor = r.bytes;
        uint32_t count = 77;
        uint32_t next = korb_string_utf8_next(&next_cursor, &count);
        if (r.consumed) {
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(cp, r.code_point);
            EXPECT_EQ(cursor, r.bytes + r.consumed);
            EXPECT_EQ(next, r.code_point);
            EXPECT_EQ(count, r.consumed);
            EXPECT_EQ(next_cursor, r.bytes + r.consumed);
        } else {
            EXPECT_EQ(code, KORB_STRING_INVALID_UTF8);
            // A failure changes neither the cursor nor the outputs. A caller that loops must stop
            // or step over the byte itself, or it will fail at the same place forever.
            EXPECT_EQ(cp, 0xDEADu);
            EXPECT_EQ(cursor, r.bytes);
            // A return of 0 is ambiguous, because the terminator and C0 80 also decode to 0. An
            // unmoved cursor is what identifies a failure.
            EXPECT_EQ(next, 0u);
            EXPECT_EQ(count, 77u);
            EXPECT_EQ(next_cursor, r.bytes);
        }
    }
    const char* null_text = nullptr;
    uint32_t cp = 0;
    EXPECT_EQ(korb_string_utf8_decode(nullptr, &cp), KORB_STRING_INVALID_ARGUMENT);
    EXPECT_EQ(korb_string_utf8_decode(&null_text, &cp), KORB_STRING_INVALID_ARGUMENT);
    EXPECT_EQ(korb_string_utf8_next(nullptr, nullptr), 0u);
    EXPECT_EQ(korb_string_utf8_next(&null_text, nullptr), 0u);
    const char* s = "\xC3\xA9";
    EXPECT_EQ(korb_string_utf8_decode(&s, nullptr), 0u); // the code point is optional
    // The cursor advances although the code point was not wanted, and now rests on the terminator.
    EXPECT_EQ(*s, 0);
}

// Gives the byte size of the first `count` characters, stopping early at the terminator or at an
// undecodable byte. For a, é, b and a count of 2 that is 1 + 2 = 3; a count of 10 gives 4, as the
// terminator is not included.
TEST_F(StringTest, PrefixSize) {
    struct row {
        const char* s;
        uint32_t count;
        uint32_t expected;
    } rows[] = {
        {"a\xC3\xA9"
         "b",
         2, 3},
        {"a\xC3\xA9"
         "b",
         3, 4},
        {"a\xC3\xA9"
         "b",
         10, 4},
        {"abc", 0, 0},
        {nullptr, 5, 0},
        {"", 5, 0},
        {"ab\x80"
         "cd",
         10, 2},
        {"ab\xC3", 3, 2},
        {"\xE2\x82\xAC"
         "x",
         1, 3},
    };
    for (const auto& r : rows)
        EXPECT_EQ(korb_string_utf8_prefix_size(r.s, r.count), r.expected)
            << (r.s ? r.s : "(null)") << " " << r.count;
}

// Validity means what the decoder accepts, so overlong C0 80 passes and a well-formed four-byte
// character does not. The long rows put a character or a fault behind at least 53 ASCII bytes,
// where a validator that skips ASCII in blocks has to return to careful checking.
TEST_F(StringTest, IsValidUtf8) {
    struct row {
        const char* s;
        bool expected;
    } rows[] = {
        {nullptr, true},
        {"", true},
        {"\x63\x61\x66\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", false},
        {"\xC3", false},
        {"\xC0\x80", true},
        {"plain ascii text that is longer than thirty-two bytes, twice over, to pass the skip", true},
        {"plain ascii text that is longer than thirty-two bytes\xC3\xA9 then more ascii text", true},
        {"plain ascii text that is longer than thirty-two bytes\x80 then more ascii text", false},
        {"plain ascii text that is longer than thirty-two bytes then a cut lead at the end\xE2\x82", false},
        {"\xE2\x82\xAC\xE2\x82\xAC\xC3\xA9\xC3\xA9", true},
        {"\xE2\x82\xAC\xE2\x82\x41", false},
        {"ab\xFF", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(korb_string_is_valid_utf8(r.s), r.expected) << (r.s ? r.s : "(null)");
}

// The validator's word-at-a-time skip against the one-character decoder, over random texts
// that put runs of ASCII, multi-byte characters and faults at every offset and alignment.
TEST_F(StringTest, ValidatorAgreesWithDecoderOnRandomTexts) {
    // The fixed seed repeats the same texts on every run, so a failing round can be reproduced.
    std::mt19937 rng(20240611);
    // Neighbouring pieces can join: a lone C3 followed by a lone 80 forms a valid character. The
    // expected answer therefore has to come from decoding the finished text, not from which pieces
    // were drawn.
    const char* pieces[] = {"a",
                            "0123456789abcdef",
                            "0123456789abcdef0123456789abcdef0123456789",
                            "\xC3\xA9",
                            "\xE2\x82\xAC",
                            "\xC0\x80",
                            "\x80",
                            "\xC3",
                            "\xE2\x82",
                            "\xF0\x9F\x98\x80",
                            "\xFF",
                            "\x7F"};
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        int count = rng() % 12; // long enough for several 64-byte ASCII blocks
        for (int i = 0; i < count; ++i)
            text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        // Start at a random offset inside a heap copy so that alignment varies.
        size_t shift = rng() % 8;
        // A shift of 0 to 7 filler bytes covers each position within an eight-byte word. The
        // filler lies before `s` and is not part of the checked text.
        std::string storage(shift, 'x');
        storage += text;
        const char* s = storage.c_str() + shift;
        bool expected = true;
        // The loop tests the byte, not the decoded value: C0 80 decodes to 0 without ending the
        // text. It must test before decoding, because the decoder would consume the terminator and
        // move on past the string.
        for (const char* cursor = s; *cursor;) {
            uint32_t cp;
            if (korb_string_utf8_decode(&cursor, &cp) != 0) {
                expected = false;
                break;
            }
        }
        ASSERT_EQ(korb_string_is_valid_utf8(s), expected) << "text of " << text.size() << " bytes";
    }
}

// ---- Bounded copy and encoder ----------------------------------------------------------

TEST_F(StringTest, Utf8Copy) {
    // Two limits apply together: `size` in bytes including the terminator, and `count` in
    // characters. Copying stops at the first character that does not fit whole: a, é, b into 3
    // bytes keeps "a", since é needs two bytes and one is left, and b is not tried in its place.
    struct row {
        const char* source;
        uint32_t size;
        uint32_t count;
        const char* expected;
        // Cutting the text short is a success. An invalid lead byte is an error, but the part
        // before it is still stored and terminated.
        uint32_t code;
    } rows[] = {
        {"abc", 10, 10, "abc", 0},
        {"abc", 3, 10, "ab", 0}, // room for two bytes and the terminator
        {"abc", 1, 10, "", 0},
        {"abc", 10, 2, "ab", 0},
        {"abc", 10, 0, "", 0},
        {"", 10, 5, "", 0},
        {nullptr, 10, 5, "", 0},
        {"\xE2\x82\xAC"
         "x",
         3, 5, "", 0}, // a 3-byte character does not fit 2 bytes
        {"\xE2\x82\xAC"
         "x",
         4, 5, "\xE2\x82\xAC", 0},
        {"a\xC3\xA9"
         "b",
         3, 5, "a", 0},
        {"a\x80"
         "b",
         10, 5, "a", KORB_STRING_INVALID_UTF8},
        {"a\xF0\x9F\x98\x80", 10, 5, "a", KORB_STRING_INVALID_UTF8},
        {"a\xE2\x82", 10, 5, "a", 0}, // cut by the terminator: not copied
        {"\xC3\x41"
         "z",
         10, 5, "\xC3\x41z", 0}, // continuation bytes are not checked
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "source \"" << (r.source ? r.source : "(null)") << "\" size "
                                        << r.size << " count " << r.count);
        char out[16];
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(korb_string_utf8_copy(out, r.size, r.source, r.count), r.code);
        EXPECT_STREQ(out, r.expected);
        EXPECT_EQ(out[r.size], 'Z') << "wrote past the destination";
    }
    char out[4] = {'Q', 'Q', 'Q', 0};
    // Without room for a terminator the call fails and leaves the destination as it was.
    EXPECT_EQ(korb_string_utf8_copy(out, 0, "abc", 3), KORB_STRING_BUFFER_TOO_SMALL);
    EXPECT_STREQ(out, "QQQ");
    EXPECT_EQ(korb_string_utf8_copy(nullptr, 4, "abc", 3), KORB_STRING_INVALID_ARGUMENT);
}

// The encoder covers the older forms of up to six bytes, with rows on both sides of the
// four-to-five-byte step. It reaches further than the reader, which refuses leads from 0xF0 up.
// For 0xE9 the bytes are 0xC0 + (0xE9 >> 6) = C3 and 0x80 + (0xE9 & 0x3F) = A9.
TEST_F(StringTest, Utf8Encode) {
    struct row {
        uint32_t code_point;
        const char* bytes;
    } rows[] = {
        {0x41, "A"},
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x200000, "\xF8\x88\x80\x80\x80"},
        {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
    };
    for (const auto& r : rows) {
        // Counting with strlen works because no row contains a zero byte; code point 0 has its own
        // check after the loop.
        uint32_t n = static_cast<uint32_t>(std::strlen(r.bytes));
        char out[8];
        std::memset(out, 'Z', sizeof out);
        uint32_t length = 0;
        // The size must exceed the encoded length by one although no terminator is stored; exactly
        // n bytes are refused below.
        EXPECT_EQ(korb_string_utf8_encode(out, n + 1, r.code_point, &length), 0u) << std::hex << r.code_point;
        EXPECT_EQ(length, n);
        EXPECT_EQ(std::string(out, n), std::string(r.bytes));
        EXPECT_EQ(out[n], 'Z') << "no terminator is written";
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(korb_string_utf8_encode(out, n, r.code_point, nullptr), KORB_STRING_BUFFER_TOO_SMALL);
        // A refused call writes nothing, not even the leading bytes that would have fitted.
        EXPECT_EQ(std::string(out, 8), std::string(8, 'Z'));
    }
    // Code point 0 encodes as one zero byte.
    char zero[2] = {'Z', 'Z'};
    // Two bytes are offered for a one-byte result, following the same rule of one spare byte.
    EXPECT_EQ(korb_string_utf8_encode(zero, 2, 0, nullptr), 0u);
    EXPECT_EQ(zero[0], 0);
    EXPECT_EQ(korb_string_utf8_encode(nullptr, 8, 0x41, nullptr), KORB_STRING_INVALID_ARGUMENT);
}

} // namespace

// The text formatter and the string buffer: one table of formats, arguments and expected
// bytes over every conversion, flag, length and cap; the fixed-destination rules of
// korb_string_snprintf; a randomized comparison with the C library's snprintf on the
// conversions where both are defined to agree; and the buffer's growth and failure paths.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "kestro_test.h"
#include "text/korb_string_format.h"

namespace {

class FormatTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(korb_string_initialize(), 0u); }
    void TearDown() override { EXPECT_EQ(korb_string_shutdown(), 0u); }
};

// Formats into a new heap buffer through korb_string_format; the bytes, zero bytes included.
std::string fmt(const char* format, ...) {
    korb_string_buffer* buffer = nullptr;
    EXPECT_EQ(korb_string_buffer_create(&buffer, nullptr, 0), 0u);
    if (!buffer) return "<no buffer>";
    va_list arguments;
    va_start(arguments, format);
    EXPECT_EQ(korb_string_format(buffer, format, arguments), 0u);
    va_end(arguments);
    std::string out = buffer->text ? std::string(buffer->text, buffer->length) : std::string();
    if (buffer->text) {
        EXPECT_EQ(buffer->text[buffer->length], 0) << "no terminator after the text";
    }
    korb_string_buffer_destroy(buffer);
    return out;
}

std::string rep(size_t n, char c) {
    return std::string(n, c);
}

struct format_case {
    int line;
    std::string got;
    std::string expected;
};
#define CASE(expected, ...)                                                                                  \
    format_case {                                                                                            \
        __LINE__, fmt(__VA_ARGS__), expected                                                                 \
    }

// ---- Conversion table ------------------------------------------------------------------

TEST_F(FormatTest, ConversionsFlagsLengthsAndCaps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string long_text(500, 'q');
    const format_case cases[] = {
        // Literal text, percent, unknown conversions and the end of the format.
        CASE("plain text", "plain text"),
        CASE("caf\xC3\xA9 1", "caf\xC3\xA9 %d", 1),
        CASE("ab", "ab\xFF%d tail", 5), // a byte that does not decode ends the format
        CASE("ab", "ab\xC3"),
        CASE("%", "%%"),
        CASE("abc%", "abc%"),
        CASE("%k", "%k"),
        CASE("%k", "%-5k"),               // flags and width of an unknown conversion are dropped
        CASE("%\xC3\xA9!", "%\xC3\xA9!"), // a multi-byte unknown conversion is echoed whole
        CASE("%", "%5"),                  // the format ends inside a conversion
        CASE("%", "%l"),
        CASE("", "%\xFF"),
        CASE("    %", "%5%"),
        CASE("%", "%-%"), // '%' after a flag is the percent conversion
        // Signed and unsigned integers.
        CASE("42", "%d", 42),
        CASE("   42", "%5d", 42),
        CASE("42   ", "%-5d", 42),
        CASE("-0042", "%05d", -42),
        // Zero flag and a one-digit width alone: every conversion it applies to, values
        // shorter and longer than the width, the sign inside the width.
        CASE("05|0a|0A|007|-7", "%02u|%02x|%02X|%03i|%02d", 5u, 10u, 10u, 7, -7),
        CASE("deadbeef|0000002a|00000000|123|-123456", "%08x|%08x|%08X|%02d|%05i", 0xDEADBEEFu, 42u, 0u, 123,
             -123456),
        CASE("-2147483648|4294967295|0", "%09d|%09u|%01x", std::numeric_limits<int32_t>::min(), 4294967295u,
             0u),
        CASE("000000005s|%", "%09us|%01%", 5u), // the fast path leaves other conversions to the general one
        CASE("+7", "%+d", 7),
        CASE(" 7", "% d", 7),
        CASE("+7", "%+ d", 7),
        CASE("-7", "%+d", -7),
        CASE("00042", "%-05d", 42), // zero padding wins over left-justify
        CASE("-2147483648", "%i", std::numeric_limits<int32_t>::min()),
        CASE("4294967295", "%u", 4294967295u),
        CASE("5", "%+u", 5u),
        CASE("5", "%!d", 5),
        CASE("5", "%#d", 5), // d has no alternate prefix
        CASE("0", "%.0d", 0),
        CASE("005", "%.3d", 5),
        CASE("-005", "%.3d", -5),
        CASE("     005", "%8.3d", 5),
        CASE("00000005", "%08.3d", 5), // '0' with a precision still fills the width
        CASE("-0000005", "%08.3d", -5),
        CASE("+0000005", "%+08d", 5),
        // Bases and alternate prefixes.
        CASE("ff", "%x", 255u),
        CASE("BEEF", "%X", 48879u),
        CASE("0xff", "%#x", 255u),
        CASE("0XFF", "%#X", 255u),
        CASE("0x000000ff", "%#08x", 255u), // the prefix is not counted in the width
        CASE("0x00ff", "%#.4x", 255u),
        CASE("0", "%#x", 0u),
        CASE("010", "%#o", 8u),
        CASE("0010", "%#.3o", 8u),
        CASE("10", "%o", 8u),
        CASE("0", "%#o", 0u),
        CASE("101", "%b", 5u),
        CASE("101", "%#b", 5u),
        CASE("00000101", "%08b", 5u),
        CASE("11111111111111111111111111111111", "%b", 0xFFFFFFFFu),
        CASE("1234ABCD", "%p", reinterpret_cast<void*>(0x1234abcd)),
        CASE("0x1234ABCD", "%#p", reinterpret_cast<void*>(0x1234abcd)),
        CASE("0", "%p", static_cast<void*>(nullptr)),
        // Lengths.
        CASE("4464", "%hd", 70000),
        CASE("-1", "%hd", -1),
        CASE("40000", "%hd", 40000), // the sign is taken before the low bits are kept
        CASE("44", "%hhu", 300u),
        CASE("-44", "%hhd", -300),
        CASE("2345", "%hx", 0x12345u),
        CASE("4294967295", "%zd", -1),
        CASE("7", "%zu", 7u),
        CASE("5", "%ld", 5),
        CASE("-1", "%lld", -1ll),
        CASE("-9223372036854775808", "%lld", std::numeric_limits<long long>::min()),
        CASE("18446744073709551615", "%llu", std::numeric_limits<unsigned long long>::max()),
        CASE("123456789abcdef", "%llx", 0x123456789abcdefull),
        CASE("1" + rep(40, '0'), "%llb", 1ull << 40),
        CASE("4294967295", "%u", -1), // without "ll" an unsigned conversion reads 32 bits
        // Widths and precisions from arguments.
        CASE("   42", "%*d", 5, 42),
        CASE("42   ", "%*d", -5, 42),
        CASE("007", "%.*d", 3, 7),
        CASE("007", "%.*d", -3, 7), // a negative precision is made positive
        CASE("  007", "%*.*d", 5, 3, 7),
        // Caps: numeric widths at 340, non-string precisions at 310.
        CASE(rep(339, ' ') + "1", "%400d", 1),
        CASE("1" + rep(339, ' '), "%-400d", 1),
        CASE(rep(339, '0') + "1", "%0400d", 1),
        CASE(rep(309, '0') + "1", "%.400d", 1),
        CASE(rep(339, ' ') + "1", "%*d", 100000, 1),
        CASE(rep(332, ' ') + "1.000000", "%400f", 1.0),
        CASE("0.5" + rep(164, '0'), "%.200f", 0.5), // floating-point precision at 165
        CASE("0.5" + rep(164, '0'), "%.400f", 0.5),
        CASE(rep(400, 'q'), "%.400s", long_text.c_str()), // string precisions are not cut
        CASE(rep(600, ' ') + "ab", "%602s", "ab"),        // nor string widths
        CASE(rep(310, 'x'), "%.400c", 'x'),
        // Fixed point.
        CASE("3.141590", "%f", 3.14159),
        CASE("1.500000", "%F", 1.5),
        CASE("1", "%.0f", 0.5), // halves round up
        CASE("3", "%.0f", 2.5),
        CASE("0.33333333333333330000", "%.20f", 1.0 / 3.0), // 16 significant digits
        CASE("0.000000", "%f", 0.0),
        CASE("0.000000", "%f", -0.0),
        CASE("0", "%.0f", 0.0),
        CASE("2.", "%#.0f", 2.0),
        CASE("2.", "%!.0f", 2.0),
        CASE("2.000000", "%!f", 2.0),
        CASE(" 1.500000", "% f", 1.5),
        CASE("+1.500000", "%+f", 1.5),
        CASE("-0003.14", "%08.2f", -3.14159),
        CASE("3.14    |", "%-08.2f|", 3.14159),
        CASE("0.000100", "%f", 0.0001),
        CASE("0.000000", "%f", 0.0000004),
        CASE("1.000000", "%f", 0.9999996),
        CASE("1000000.000000", "%f", 1e6),
        // Exponential.
        CASE("1.234568e+04", "%e", 12345.678),
        CASE("1.234568E+04", "%E", 12345.678),
        CASE("0.000e+00", "%.3e", 0.0),
        CASE("+0.000000e+00", "%+e", 0.0),
        CASE("1.000000e-300", "%e", 1e-300),
        CASE("1.000000e+100", "%e", 1e100),
        CASE("1.000000e+01", "%e", 9.9999999),
        CASE("1e+04", "%.0e", 12345.0),
        CASE("1.e+04", "%#.0e", 12345.0),
        CASE("-001.234e+03", "%012.3e", -1234.25),
        CASE("-1.234e+03   ", "%-13.3e", -1234.25),
        // General.
        CASE("0.0001", "%g", 0.0001),
        CASE("1e-05", "%g", 0.00001),
        CASE("1E-05", "%G", 0.00001),
        CASE("100000", "%g", 100000.0),
        CASE("1e+06", "%g", 1000000.0),
        CASE("2.00000", "%#g", 2.0),
        CASE("2.0", "%!g", 2.0),
        CASE("100000.0", "%!g", 100000.0),
        CASE("0", "%g", 0.0),
        CASE("0.5", "%g", 0.5),
        CASE("100", "%g", 100.0),
        CASE("123456", "%g", 123456.0),
        CASE("1.23457e+06", "%g", 1234567.0),
        CASE("3.14", "%.3g", 3.14159),
        CASE("0.1", "%.10g", 0.1),
        CASE("1e+100", "%g", 1e100),
        CASE("2", "%.0g", 2.0),
        // Not a number and infinities.
        CASE("NaN", "%f", nan),
        CASE("NaN", "%+e", nan),
        CASE("  NaN", "%5g", nan),
        CASE("Inf", "%f", inf),
        CASE("+Inf", "%+f", inf),
        CASE("-Inf", "%f", -inf),
        CASE("Inf", "%e", inf),
        CASE("  -Inf", "%06g", -inf),
        // Texts.
        CASE("abc", "%.3s", "abcdef"),
        CASE("abc", "%*s", 3, "abcdef"), // a '*' width also bounds the text
        CASE("abcdef", "%5s", "abcdef"),
        CASE("(null)", "%s", static_cast<const char*>(nullptr)),
        CASE("(nu", "%.3s", static_cast<const char*>(nullptr)),
        CASE("     abc", "%8s", "abc"),
        CASE("abc     |", "%-8s|", "abc"),
        CASE("     abc", "%*s", 8, "abc"),
        CASE("abc     ", "%*s", -8, "abc"),
        CASE("", "%.0s", "abc"),
        CASE("abc", "%.10s", "abc"),
        CASE("\xC3", "%.1s", "\xC3\xA9"), // precision counts bytes
        // First word.
        CASE("hello", "%w", "  hello world"),
        CASE("hel", "%.3w", "  hello world"),
        CASE("hello wo", "%*w", 8, "  hello world"),
        CASE(rep(12, ' ') + "hi there", "%*w", 20, "\t hi there"),
        CASE("      ab|", "%8w|", "  ab cd"),
        CASE("(null)", "%w", static_cast<const char*>(nullptr)),
        CASE("", "%w", "\t\n "),
        CASE("\xC3\xA9t\xC3\xA9", "%w", " \xC3\xA9t\xC3\xA9 x"), // bytes above 0x20 belong to the word
        // Characters.
        CASE("x", "%c", 'x'),
        CASE("xxx", "%.3c", 'x'),
        CASE("", "%.0c", 'x'),
        CASE("\xC3\xA9", "%c", 0xE9),
        CASE("\xE2\x82\xAC", "%c", 0x20AC),
        CASE("\xF0\x9F\x98\x80", "%c", 0x1F600),
        CASE("  x", "%3c", 'x'),
        CASE("\xE9\xE9", "%.2c", 0xE9), // with a precision: the low byte, repeated
        CASE(std::string(1, '\0'), "%c", 0),
        // Zero byte.
        CASE(std::string("a\0b", 3), "a%Nb"),
        CASE(std::string("  \0", 3), "%3N"),
        // Several conversions: the timing record of the XML glue.
        CASE("a|       123|b|7|0x0000BEEF|c", "%s|%10llu|%s|%u|0x%08X|%s", "a", 123ull, "b", 7u, 0xBEEFu,
             "c"),
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << "case at line " << c.line;
}

TEST_F(FormatTest, LongFixedPointTextsFitTheWorkArea) {
    // The largest double with the largest precision: 309 digits, a point and 165 digits.
    std::string text = fmt("%.165f", DBL_MAX);
    ASSERT_EQ(text.size(), 309u + 1u + 165u);
    EXPECT_EQ(text.substr(0, 15), "179769313486231");
    EXPECT_EQ(text.substr(16, 293), rep(293, '0')); // digits after the 16th are zeros
    EXPECT_EQ(text[309], '.');
    EXPECT_EQ(text.substr(310), rep(165, '0'));
    EXPECT_EQ(fmt("%-+400.165f", -DBL_MAX).size(), 476u);
    EXPECT_EQ(fmt("%e", DBL_MIN), "2.225074e-308");
    EXPECT_EQ(fmt("%e", 4.9406564584124654e-324), "4.940656e-324");
}

TEST_F(FormatTest, CountStoresTheLengthAtItsWidth) {
    uint32_t n32 = 0xFFFFFFFFu;
    uint16_t n16 = 0xFFFF;
    uint8_t n8 = 0xFF;
    uint64_t n64 = 0xFFFFFFFFFFFFFFFFull;
    EXPECT_EQ(fmt("hello%n world%hn%hhn%lln|%5n|", &n32, &n16, &n8, &n64, static_cast<void*>(nullptr)),
              "hello world||");
    EXPECT_EQ(n32, 5u);
    EXPECT_EQ(n16, 11u);
    EXPECT_EQ(n8, 11u);
    EXPECT_EQ(n64, 11u); // the high half is written as 0
    uint8_t wrapped = 0;
    std::string long_text(300, 'z');
    EXPECT_EQ(fmt("%s%hhn", long_text.c_str(), &wrapped).size(), 300u);
    EXPECT_EQ(wrapped, 300u & 0xFFu);
}

// ---- korb_string_snprintf --------------------------------------------------------------

TEST_F(FormatTest, SnprintfTruncatesAndReportsTheFullLength) {
    struct row {
        uint32_t size;
        const char* written;
        uint32_t result;
    } rows[] = {{4, "abc", 7}, {6, "abcde", 7}, {7, "abcdef", 7}, {100, "abcdef", 7}, {1, "", 7}};
    for (const auto& r : rows) {
        char out[128];
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(korb_string_snprintf(out, r.size, "%s%s", "abc", "def"), r.result) << "size " << r.size;
        EXPECT_STREQ(out, r.written);
        EXPECT_EQ(out[r.size], 'Z') << "wrote past the destination";
    }
    char out[8] = "keep";
    EXPECT_EQ(korb_string_snprintf(nullptr, 8, "abc"), 0u);
    EXPECT_EQ(korb_string_snprintf(out, 0, "abc"), 0u);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(korb_string_snprintf(out, 8, nullptr), 0u);
    EXPECT_STREQ(out, "");
    std::strcpy(out, "keep");
    EXPECT_EQ(korb_string_snprintf(out, 8, ""), 0u); // an empty result reports 0
    EXPECT_STREQ(out, "");
    EXPECT_EQ(korb_string_snprintf(out, 8, "%s", ""), 0u);
    // A zero byte from %N is copied and counted.
    char zero[8];
    std::memset(zero, 'Z', sizeof zero);
    EXPECT_EQ(korb_string_snprintf(zero, 8, "a%Nb"), 4u);
    EXPECT_EQ(std::string(zero, 4), std::string("a\0b\0", 4));
}

TEST_F(FormatTest, SnprintfAllocatesNothingBelow284Bytes) {
    const std::string fits(283, 'f');
    const std::string grows(284, 'g');
    char out[400];
    // With every allocation failing, 283 bytes still come out whole...
    kestro_manager_test_fail_allocation(1, 1);
    EXPECT_EQ(korb_string_snprintf(out, sizeof out, "%s", fits.c_str()), 284u);
    EXPECT_EQ(std::string(out), fits);
    EXPECT_EQ(kestro_manager_test_injected_failures(), 0u);
    // ...while 284 need the heap, and the piece is dropped when it cannot be had.
    EXPECT_EQ(korb_string_snprintf(out, sizeof out, "<%s>", grows.c_str()), 3u);
    EXPECT_STREQ(out, "<>");
    EXPECT_GT(kestro_manager_test_injected_failures(), 0u);
    kestro_manager_test_fail_allocation(0, 0);
    EXPECT_EQ(korb_string_snprintf(out, sizeof out, "%s", grows.c_str()), 285u);
    EXPECT_EQ(std::string(out), grows);
    EXPECT_EQ(kestro_test::live_blocks(), 0u);
}

// ---- Comparison with the C library -----------------------------------------------------

// Random single conversions of d i u x X o s with widths, precisions and the flags - + space
// #, restricted to the combinations where both formatters are defined to give the same text
// ('0', h, hh, l, z, '*' widths with s, %#o with a precision, a zero with precision 0 and
// negative '*' precisions are left out; the table above covers them).
TEST_F(FormatTest, AgreesWithCSnprintfWhereBothAreDefinedAlike) {
    std::mt19937_64 rng(0x5eed);
    auto pick = [&](uint64_t n) { return rng() % n; };
    const char* texts[] = {
        "", "a", "hello", "hello world", "caf\xC3\xA9", "0123456789012345678901234567890123456789"};
    const char* literals[] = {"", "x", "[", "] ", "value: ", "\xC3\xA9 "};
    auto random_bits = [&]() -> uint64_t {
        uint64_t v = rng();
        switch (pick(5)) {
        case 0:
            return v % 10;
        case 1:
            return v >> (pick(64));
        case 2:
            return pick(2) ? 0 : ~uint64_t(0);
        case 3:
            return uint64_t(1) << pick(64);
        default:
            return v;
        }
    };
    for (int round = 0; round < 40000; ++round) {
        const char conversion = "diuxXos"[pick(7)];
        const bool is_text = conversion == 's';
        const bool is_signed = conversion == 'd' || conversion == 'i';
        const bool wide = !is_text && pick(3) == 0;
        const uint64_t bits = random_bits();
        const bool zero_value = wide ? bits == 0 : static_cast<uint32_t>(bits) == 0;
        std::string format = literals[pick(6)];
        format += '%';
        std::string flags;
        if (pick(3) == 0) flags += '-';
        if (!is_text && pick(4) == 0) flags += '+';
#if defined(_WIN32)
        // MinGW's printf gives %u the space flag's blank, which C reserves for signed conversions.
        const bool space_allowed = conversion != 'u';
#else
        const bool space_allowed = true;
#endif
        if (!is_text && pick(4) == 0 && space_allowed) flags += ' ';
        const bool alternate = (conversion == 'x' || conversion == 'X' || conversion == 'o') && pick(3) == 0;
        if (alternate) flags += '#';
        std::shuffle(flags.begin(), flags.end(), rng);
        format += flags;
        bool has_star_width = false;
        int star_width = 0, star_precision = -1;
        switch (pick(3)) {
        case 0:
            break;
        case 1:
            format += std::to_string(1 + pick(40));
            break;
        default:
            if (is_text) break;
            format += '*';
            has_star_width = true;
            star_width = static_cast<int>(pick(81)) - 40;
            break;
        }
        bool has_precision = pick(2) == 0 && !(alternate && conversion == 'o');
        if (has_precision) {
            int precision = static_cast<int>(pick(31));
            if (zero_value && precision == 0) precision = 1;
            if (pick(2) == 0) {
                format += '.';
                if (precision != 0 || pick(2) == 0) format += std::to_string(precision); // ".": precision 0
            } else {
                format += ".*";
                star_precision = precision;
            }
        }
        if (wide) format += "ll";
        format += conversion;
        format += literals[pick(6)];

        auto both = [&](auto... args) {
            char ours[512], theirs[512];
            uint32_t result = korb_string_snprintf(ours, sizeof ours, format.c_str(), args...);
            int expected = std::snprintf(theirs, sizeof theirs, format.c_str(), args...);
            ASSERT_STREQ(ours, theirs) << "format \"" << format << "\"";
            ASSERT_EQ(result, expected == 0 ? 0u : static_cast<uint32_t>(expected) + 1) << format;
        };
        auto with_value = [&](auto value) {
            if (has_star_width) {
                if (star_precision >= 0)
                    both(star_width, star_precision, value);
                else
                    both(star_width, value);
            } else if (star_precision >= 0) {
                both(star_precision, value);
            } else {
                both(value);
            }
        };
        if (is_text)
            with_value(texts[pick(6)]);
        else if (wide && is_signed)
            with_value(static_cast<long long>(bits));
        else if (wide)
            with_value(static_cast<unsigned long long>(bits));
        else if (is_signed)
            with_value(static_cast<int>(static_cast<uint32_t>(bits)));
        else
            with_value(static_cast<unsigned int>(bits));
        if (HasFatalFailure()) return;
    }
}

// ---- String buffer ---------------------------------------------------------------------

TEST_F(FormatTest, BufferCreatePlacesTheRecordOrAllocates) {
    EXPECT_EQ(korb_string_buffer_create(nullptr, nullptr, 0), KORB_STRING_INVALID_ARGUMENT);

    alignas(16) char memory[64];
    korb_string_buffer* placed = nullptr;
    ASSERT_EQ(korb_string_buffer_create(&placed, memory, sizeof memory), 0u);
    EXPECT_EQ(static_cast<void*>(placed), static_cast<void*>(memory));
    EXPECT_EQ(placed->capacity, sizeof memory - KORB_STRING_BUFFER_RECORD_SIZE);
    EXPECT_EQ(placed->length, 0u);
    EXPECT_EQ(placed->record_owned, 0);
    EXPECT_EQ(placed->text_owned, 0);
    EXPECT_EQ(kestro_test::live_blocks(), 0u);
    EXPECT_EQ(korb_string_buffer_destroy(placed), 0u);

    struct row {
        void* memory;
        uint32_t size;
        uint32_t blocks; // record, and a text area for a size above 0
    } rows[] = {
        {nullptr, 0, 1}, {nullptr, 32, 2}, {memory, KORB_STRING_BUFFER_RECORD_SIZE, 2}, {memory, 0, 1}};
    for (const auto& r : rows) {
        korb_string_buffer* buffer = nullptr;
        ASSERT_EQ(korb_string_buffer_create(&buffer, r.memory, r.size), 0u);
        EXPECT_NE(static_cast<void*>(buffer), static_cast<void*>(memory));
        EXPECT_EQ(buffer->capacity, r.size);
        EXPECT_EQ(buffer->record_owned, 1);
        EXPECT_EQ(buffer->text_owned, 1);
        EXPECT_EQ(kestro_test::live_blocks(), r.blocks);
        if (r.size)
            EXPECT_EQ(std::string(buffer->text, r.size), std::string(r.size, '\0'));
        else
            EXPECT_EQ(buffer->text, nullptr);
        korb_string_buffer_destroy(buffer);
    }
    EXPECT_EQ(korb_string_buffer_destroy(nullptr), 0u);
}

TEST_F(FormatTest, BufferAppendAndReserve) {
    alignas(16) char memory[KORB_STRING_BUFFER_RECORD_SIZE + 8];
    korb_string_buffer* buffer = nullptr;
    ASSERT_EQ(korb_string_buffer_create(&buffer, memory, sizeof memory), 0u);
    ASSERT_EQ(buffer->capacity, 8u);
    const char* text = "sentinel";
    EXPECT_EQ(korb_string_buffer_append(buffer, "abc", 0, &text), 0u);
    EXPECT_STREQ(text, "sentinel"); // a count of 0 returns at once
    EXPECT_EQ(korb_string_buffer_append(buffer, "abcd", 4, &text), 0u);
    EXPECT_EQ(text, buffer->text);
    EXPECT_STREQ(text, "abcd");
    EXPECT_EQ(buffer->text_owned, 0);
    EXPECT_EQ(korb_string_buffer_append(buffer, nullptr, 5, &text), 0u); // null bytes: text only
    EXPECT_EQ(buffer->length, 4u);
    // Reserve within the capacity changes nothing; beyond it moves to a heap area of twice
    // the need, keeping the text.
    char* before = buffer->text;
    EXPECT_EQ(korb_string_buffer_reserve(buffer, 8), 0u);
    EXPECT_EQ(buffer->text, before);
    EXPECT_EQ(korb_string_buffer_reserve(buffer, 9), 0u);
    EXPECT_NE(buffer->text, before);
    EXPECT_EQ(buffer->capacity, 18u);
    EXPECT_EQ(buffer->text_owned, 1);
    EXPECT_STREQ(buffer->text, "abcd");
    EXPECT_EQ(kestro_test::live_blocks(), 1u);
    // Appends that outgrow a heap area double what they need.
    EXPECT_EQ(korb_string_buffer_append(buffer, "0123456789abcdef", 16, nullptr), 0u);
    EXPECT_EQ(buffer->capacity, 2u * (4 + 16 + 1));
    EXPECT_STREQ(buffer->text, "abcd0123456789abcdef");
    EXPECT_EQ(korb_string_buffer_append_chars(buffer, "\xC3\xA9t\xC3\xA9", 2, &text), 0u);
    EXPECT_STREQ(text, "abcd0123456789abcdef\xC3\xA9t");
    EXPECT_EQ(korb_string_buffer_append_chars(buffer, "x", 0, nullptr), 0u);
    EXPECT_EQ(korb_string_buffer_append(nullptr, "a", 1, nullptr), KORB_STRING_INVALID_ARGUMENT);
    EXPECT_EQ(korb_string_buffer_reserve(nullptr, 1), KORB_STRING_INVALID_ARGUMENT);
    korb_string_buffer_destroy(buffer);
}

TEST_F(FormatTest, BufferFailuresLeaveItUnchangedAndAreLogged) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_STRING, KORB_LOG_LEVEL_ERROR);
    korb_string_buffer* buffer = nullptr;
    ASSERT_EQ(korb_string_buffer_create(&buffer, nullptr, 4), 0u);
    ASSERT_EQ(korb_string_buffer_append(buffer, "abc", 3, nullptr), 0u);
    const korb_string_buffer saved = *buffer;
    kestro_manager_test_fail_allocation(1, 0);
    EXPECT_EQ(korb_string_buffer_reserve(buffer, 100), KORB_STRING_OUT_OF_MEMORY);
    kestro_manager_test_fail_allocation(1, 0);
    EXPECT_EQ(korb_string_buffer_append(buffer, "defgh", 5, nullptr), KORB_STRING_OUT_OF_MEMORY);
    EXPECT_EQ(buffer->text, saved.text);
    EXPECT_EQ(buffer->capacity, saved.capacity);
    EXPECT_EQ(buffer->length, saved.length);
    EXPECT_STREQ(buffer->text, "abc");
    ASSERT_EQ(log.records().size(), 2u);
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.source, "korb_string");
        EXPECT_EQ(record.level, KORB_LOG_LEVEL_ERROR);
        EXPECT_EQ(record.code, KORB_STRING_OUT_OF_MEMORY);
        EXPECT_FALSE(record.has_format);
    }
    // Formatting reports nothing: the piece that could not be appended is dropped, the
    // rest goes on, and no record is written.
    log.clear();
    kestro_manager_test_fail_allocation(1, 0);
    const std::string grown(50, 'w');
    auto format = [buffer](const char* f, ...) {
        va_list arguments;
        va_start(arguments, f);
        EXPECT_EQ(korb_string_format(buffer, f, arguments), 0u);
        va_end(arguments);
    };
    format("%s|%d", grown.c_str(), 42);
    EXPECT_STREQ(buffer->text, "abc|42");
    EXPECT_TRUE(log.records().empty());
    korb_string_buffer_destroy(buffer);
}

TEST_F(FormatTest, FormattingSurvivesEveryAllocationFailure) {
    const std::string word(40, 'w');
    const std::string expected =
        word + "|" + rep(296, ' ') + "-123|0.33333333333333330000|" + word + "|" + rep(58, ' ') + "x";
    auto scenario = [&](void* memory, uint32_t size) {
        korb_string_buffer* buffer = nullptr;
        uint32_t code = korb_string_buffer_create(&buffer, memory, size);
        if (code != 0) {
            EXPECT_EQ(code, KORB_STRING_OUT_OF_MEMORY);
            return;
        }
        auto format = [buffer](const char* f, ...) {
            va_list arguments;
            va_start(arguments, f);
            EXPECT_EQ(korb_string_format(buffer, f, arguments), 0u);
            va_end(arguments);
        };
        format("%s|%300d|%.20f|%s|%59s", word.c_str(), -123, 1.0 / 3.0, word.c_str(), "x");
        if (kestro_manager_test_injected_failures() == 0) {
            EXPECT_EQ(std::string(buffer->text, buffer->length), expected);
        } else {
            EXPECT_LT(buffer->length, expected.size());
            if (buffer->text) {
                EXPECT_EQ(buffer->text[buffer->length], 0);
            }
        }
        korb_string_buffer_destroy(buffer);
    };
    alignas(16) char memory[64];
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t) { scenario(nullptr, 8); });
    EXPECT_GT(runs, 2u);
    kestro_test::alloc_failure_sweep([&](uint32_t) { scenario(memory, sizeof memory); }, true);
}

} // namespace

/*
 * korb_string_format.cpp - the text formatter and the string buffer of korb_string.
 *
 * The string buffer is a growable text that may start in caller memory and moves to the
 * heap (doubling the requested size) when it outgrows it. The formatter reads the format
 * as UTF-8, copies literal runs, and turns each conversion into a piece of text built in a
 * work area on the stack, padded with spaces to its width. Conversions are described by
 * one table (character, base, class, kind, digit set, prefix) that a constant index
 * reaches in one step; %d %i %u %x %X and %s with nothing between the '%' and the
 * character take a shorter path to the same text. Integers are written backwards, two
 * decimal digits per step;
 * floating point uses the unit's own scaler and a 16-digit generator, so results do not
 * depend on the C library. The formatter reports nothing: a piece that cannot be appended
 * for lack of memory is dropped and formatting goes on. The public buffer functions write
 * a failure record (source "korb_string") when they fail.
 */
#include "text/korb_string_format.h"

#include <cmath>
#include <cstring>

#include "core/korb_log.h"
#include "core/korb_memory.h"
#include "text/korb_string_internal.h"

namespace {

constexpr const char* log_source = "korb_string";

// ---- Limits -----------------------------------------------------------------------------

// Numeric widths are capped so that a zero-padded number always fits the work area.
constexpr uint32_t width_cap = 340;
// Precisions of the non-string conversions are cut to this.
constexpr uint32_t precision_cap = 310;
// Floating-point precision: the default and the cap (the generator yields 16 significant
// digits, the rest are zeros).
constexpr uint32_t float_precision_default = 6;
constexpr uint32_t float_precision_cap = 165;
constexpr int significant_digits = 16;
// Scaling stops once the decimal exponent passes this: the value is infinite.
constexpr int exponent_limit = 350;
// Work area of one numeric piece. Integers need at most 340 digits, a sign and a two-byte
// prefix (343); fixed-point text of the largest double with the largest precision needs a
// sign, 309 digits, a point and 165 digits (476), so the area is larger than the 350 bytes
// integers alone would need.
constexpr uint32_t work_area_size = 512;
// Padding is appended in pieces of this many spaces.
constexpr uint32_t pad_piece = 29;
constexpr char spaces[pad_piece + 1] = "                             ";
static_assert(sizeof(spaces) == pad_piece + 1, "29 spaces");
// korb_string_snprintf formats in a local area that holds the record and 284 text bytes,
// so results below 284 bytes never allocate.
constexpr uint32_t snprintf_text_bytes = 284;

// ---- Conversion table -------------------------------------------------------------------

enum class conv_class : uint8_t { plain, string, signed_number };
enum class conv_kind : uint8_t {
    string,
    character,
    first_word,
    integer,
    fixed,
    exponential,
    general,
    pointer,
    count,
    zero_byte,
    percent
};

struct conversion {
    char character;
    uint8_t base;
    conv_class cls;
    conv_kind kind;
    uint8_t digit_offset;  // into digit_set: 0 upper case, 16 lower case; +14 is the exponent letter
    uint8_t prefix_offset; // into prefix_set: the alternate-form prefix; 0 means none
};

constexpr char digit_set[] = "0123456789ABCDEF0123456789abcdef";
// The bytes from an entry's offset to the next zero are placed one by one in front of the
// digits, so they read reversed: offset 1 gives "0x", 4 gives "0X", 2 gives "0".
constexpr char prefix_set[] = {'-', 'x', '0', 0, 'X', '0', 0};

using C = conv_class;
using K = conv_kind;
constexpr conversion conversions[] = {
    {'s', 0, C::string, K::string, 0, 0},
    {'c', 0, C::plain, K::character, 0, 0},
    {'w', 0, C::string, K::first_word, 0, 0},
    {'d', 10, C::signed_number, K::integer, 0, 0},
    {'i', 10, C::signed_number, K::integer, 0, 0},
    {'o', 8, C::plain, K::integer, 0, 2},
    {'u', 10, C::plain, K::integer, 0, 0},
    {'x', 16, C::plain, K::integer, 16, 1},
    {'X', 16, C::plain, K::integer, 0, 4},
    {'b', 2, C::plain, K::integer, 0, 0},
    {'f', 0, C::signed_number, K::fixed, 0, 0},
    {'F', 0, C::signed_number, K::fixed, 0, 0},
    {'e', 0, C::signed_number, K::exponential, 30, 0},
    {'E', 0, C::signed_number, K::exponential, 14, 0},
    {'g', 0, C::signed_number, K::general, 30, 0},
    {'G', 0, C::signed_number, K::general, 14, 0},
    {'p', 16, C::plain, K::pointer, 0, 1},
    {'n', 0, C::plain, K::count, 0, 0},
    {'N', 0, C::string, K::zero_byte, 0, 0},
    {'%', 0, C::plain, K::percent, 0, 0},
};
constexpr uint32_t conversion_count = sizeof(conversions) / sizeof(conversions[0]);
static_assert(conversion_count == 20, "twenty conversions");

// Index by ASCII character: entry number + 1 of the first table entry with that character,
// 0 when the character is not a conversion.
struct conversion_index {
    uint8_t slot[128];
};
constexpr conversion_index make_conversion_index() {
    conversion_index index{};
    for (uint32_t i = conversion_count; i-- > 0;)
        index.slot[static_cast<uint8_t>(conversions[i].character)] = static_cast<uint8_t>(i + 1);
    return index;
}
constexpr conversion_index conversion_by_char = make_conversion_index();

constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// ---- String buffer internals ------------------------------------------------------------

// Grows the buffer to hold `needed` bytes; false (buffer unchanged) when memory runs out.
bool buffer_grow(korb_string_buffer* buffer, uint32_t needed) {
    uint64_t doubled = static_cast<uint64_t>(needed) * 2u;
    uint32_t capacity = doubled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(doubled);
    char* text;
    if (buffer->text_owned && buffer->text) {
        text = static_cast<char*>(korb_memory_realloc(buffer->text, capacity));
        if (!text) return false;
    } else {
        text = static_cast<char*>(korb_memory_alloc(capacity));
        if (!text) return false;
        if (buffer->text && buffer->length > 0) std::memcpy(text, buffer->text, buffer->length);
        text[buffer->length] = 0;
    }
    buffer->text = text;
    buffer->capacity = capacity;
    buffer->text_owned = 1;
    return true;
}

// Copies a short piece without a call: two overlapping word moves cover 4 to 32 bytes.
// Longer pieces go to memcpy.
inline void copy_bytes(char* to, const char* from, uint32_t count) {
    if (count >= 8 && count <= 32) {
        uint64_t a, b;
        if (count > 16) {
            uint64_t c, d;
            std::memcpy(&a, from, 8);
            std::memcpy(&b, from + 8, 8);
            std::memcpy(&c, from + count - 16, 8);
            std::memcpy(&d, from + count - 8, 8);
            std::memcpy(to, &a, 8);
            std::memcpy(to + 8, &b, 8);
            std::memcpy(to + count - 16, &c, 8);
            std::memcpy(to + count - 8, &d, 8);
            return;
        }
        std::memcpy(&a, from, 8);
        std::memcpy(&b, from + count - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + count - 8, &b, 8);
    } else if (count >= 4 && count < 8) {
        uint32_t a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + count - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + count - 4, &b, 4);
    } else if (count > 0 && count < 4) {
        to[0] = from[0];
        to[count / 2] = from[count / 2];
        to[count - 1] = from[count - 1];
    } else if (count > 32) {
        std::memcpy(to, from, count);
    }
}

// Appends count bytes and the terminator; false (nothing appended) when memory runs out.
inline bool buffer_put(korb_string_buffer* buffer, const char* bytes, uint32_t count) {
    uint64_t needed = static_cast<uint64_t>(buffer->length) + count + 1u;
    if (needed > buffer->capacity) {
        if (needed > UINT32_MAX || !buffer_grow(buffer, static_cast<uint32_t>(needed))) return false;
    }
    char* at = buffer->text + buffer->length;
    copy_bytes(at, bytes, count);
    at[count] = 0;
    buffer->length += count;
    return true;
}

// Places a record at the start of caller memory when the memory holds it (aligned) and at
// least one text byte; null otherwise.
korb_string_buffer* buffer_place(void* memory, uint32_t size) {
    if (!memory) return nullptr;
    constexpr uintptr_t align = alignof(korb_string_buffer);
    uintptr_t address = reinterpret_cast<uintptr_t>(memory);
    uint32_t skip = static_cast<uint32_t>((align - address % align) % align);
    if (static_cast<uint64_t>(size) <= static_cast<uint64_t>(skip) + KORB_STRING_BUFFER_RECORD_SIZE)
        return nullptr;
    auto* buffer = reinterpret_cast<korb_string_buffer*>(static_cast<char*>(memory) + skip);
    std::memset(buffer, 0, sizeof *buffer);
    buffer->text = reinterpret_cast<char*>(buffer + 1);
    buffer->capacity = size - skip - KORB_STRING_BUFFER_RECORD_SIZE;
    buffer->text[0] = 0;
    return buffer;
}

// ---- Directive: flags, width, precision and length of one conversion --------------

struct directive {
    bool left = false;       // '-'
    bool plus = false;       // '+'
    bool space = false;      // ' '
    bool alternate = false;  // '#'
    bool alternate2 = false; // '!'
    bool zero = false;       // '0'
    bool width_by_argument = false;
    bool has_precision = false;
    uint32_t width = 0;
    uint32_t precision = 0;
    char length = 0; // 0, 'l', 'L' (ll), 'h', 'H' (hh), 'z'
};

struct arguments {
    va_list list;
};

// Appends a piece padded with spaces to the width: before it, or after it with '-'.
// Padding stops at the first append that fails.
void put_padded(korb_string_buffer* buffer, const directive& s, const char* text, uint32_t length) {
    uint32_t pad = s.width > length ? s.width - length : 0;
    if (s.left && length > 0) buffer_put(buffer, text, length);
    while (pad > 0) {
        uint32_t piece = pad < pad_piece ? pad : pad_piece;
        if (!buffer_put(buffer, spaces, piece)) break;
        pad -= piece;
    }
    if (!s.left && length > 0) buffer_put(buffer, text, length);
}

// ---- Integers ---------------------------------------------------------------------------

// Writes the decimal digits of a 32-bit value backwards ending at `end`, two per step;
// returns the first digit.
inline char* write_decimal32(char* end, uint32_t v) {
    char* p = end;
    while (v >= 100) {
        uint32_t pair = (v % 100u) * 2u;
        v /= 100u;
        p -= 2;
        std::memcpy(p, two_digits + pair, 2);
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, two_digits + v * 2u, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return p;
}

// Pairs of hexadecimal digits for every byte value, upper and lower case.
struct hex_pair_table {
    char upper[512];
    char lower[512];
};
constexpr hex_pair_table make_hex_pairs() {
    hex_pair_table t{};
    for (int b = 0; b < 256; ++b) {
        t.upper[2 * b] = digit_set[b >> 4];
        t.upper[2 * b + 1] = digit_set[b & 15];
        t.lower[2 * b] = digit_set[16 + (b >> 4)];
        t.lower[2 * b + 1] = digit_set[16 + (b & 15)];
    }
    return t;
}
constexpr hex_pair_table hex_pairs = make_hex_pairs();

// Writes the hexadecimal digits of a 32-bit value backwards ending at `end`, two per step,
// from the digit set `digits` (upper or lower case).
inline char* write_hex32(char* end, uint32_t v, const char* digits) {
    const char* pairs = digits == digit_set ? hex_pairs.upper : hex_pairs.lower;
    char* p = end;
    while (v >= 0x100u) {
        p -= 2;
        std::memcpy(p, pairs + (v & 0xFFu) * 2u, 2);
        v >>= 8;
    }
    if (v >= 0x10u) {
        p -= 2;
        std::memcpy(p, pairs + v * 2u, 2);
    } else {
        *--p = digits[v];
    }
    return p;
}

// Writes the digits of value backwards ending at `end`; returns the first digit.
inline char* write_digits(char* end, uint64_t value, uint32_t base, const char* digits) {
    char* p = end;
    if (base == 10) {
        if (value <= UINT32_MAX) return write_decimal32(end, static_cast<uint32_t>(value));
        do {
            *--p = static_cast<char>('0' + value % 10u);
            value /= 10u;
        } while (value);
        return p;
    }
    if (base == 16 && value <= UINT32_MAX) return write_hex32(end, static_cast<uint32_t>(value), digits);
    uint32_t shift = base == 16 ? 4 : base == 8 ? 3 : 1;
    uint64_t mask = base - 1u;
    do {
        *--p = digits[value & mask];
        value >>= shift;
    } while (value);
    return p;
}

void put_integer(korb_string_buffer* buffer, directive s, const conversion& c, arguments* args) {
    if (s.width > width_cap) s.width = width_cap;
    uint64_t value;
    char sign = 0;
    if (c.kind == K::pointer) {
        // Pointers are formatted at their full width, so a %p text tells every address apart.
        value = reinterpret_cast<uintptr_t>(va_arg(args->list, void*));
    } else if (c.cls == C::signed_number) {
        int64_t v;
        if (s.length == 'L')
            v = va_arg(args->list, long long);
        else if (s.length == 'z')
            v = static_cast<uint32_t>(va_arg(args->list, int));
        else
            v = static_cast<int32_t>(va_arg(args->list, int));
        if (v < 0) {
            value = 0u - static_cast<uint64_t>(v);
            sign = '-';
        } else {
            value = static_cast<uint64_t>(v);
            sign = s.plus ? '+' : s.space ? ' ' : 0;
        }
    } else {
        value = s.length == 'L' ? static_cast<uint64_t>(va_arg(args->list, unsigned long long))
                                : static_cast<uint64_t>(va_arg(args->list, unsigned int));
    }
    if (s.length == 'h')
        value &= 0xFFFFu;
    else if (s.length == 'H')
        value &= 0xFFu;
    if (value == 0) s.alternate = false;
    uint32_t precision = s.has_precision ? s.precision : 0;
    if (s.zero && s.width > 0) {
        uint32_t fill = s.width - (sign ? 1u : 0u);
        if (precision < fill) precision = fill;
    }
    char work[work_area_size];
    char* end = work + sizeof work;
    char* p = write_digits(end, value, c.base, digit_set + c.digit_offset);
    uint32_t digits = static_cast<uint32_t>(end - p);
    if (digits < precision) {
        p -= precision - digits;
        std::memset(p, '0', precision - digits);
    }
    if (sign) *--p = sign;
    if (s.alternate && c.prefix_offset != 0) {
        for (const char* q = prefix_set + c.prefix_offset; *q; ++q)
            *--p = *q;
    }
    uint32_t length = static_cast<uint32_t>(end - p);
    if (s.width <= length)
        buffer_put(buffer, p, length);
    else
        put_padded(buffer, s, p, length);
}

// The digits of an integer conversion d i u x X of the next argument, without sign, written
// backwards ending at `end`; null for any other conversion (and no argument taken). A
// negative value of d or i sets *negative.
inline char* plain_digits(char* end, uint8_t conversion, arguments* args, bool* negative) {
    switch (conversion) {
    case 'd':
    case 'i': {
        int32_t v = va_arg(args->list, int);
        *negative = v < 0;
        return write_decimal32(end, v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
    }
    case 'u':
        return write_decimal32(end, va_arg(args->list, unsigned int));
    case 'x':
        return write_hex32(end, va_arg(args->list, unsigned int), digit_set + 16);
    case 'X':
        return write_hex32(end, va_arg(args->list, unsigned int), digit_set);
    default:
        return nullptr;
    }
}

// The conversions d i u x X s with no flags, width, precision or length: the text of the
// general path, built without it. False for any other conversion.
inline bool put_plain(korb_string_buffer* buffer, uint8_t conversion, arguments* args) {
    if (conversion == 's') {
        const char* text = va_arg(args->list, const char*);
        if (!text) text = "(null)";
        buffer_put(buffer, text, static_cast<uint32_t>(std::strlen(text)));
        return true;
    }
    char work[16];
    char* end = work + sizeof work;
    bool negative = false;
    char* p = plain_digits(end, conversion, args, &negative);
    if (!p) return false;
    if (negative) *--p = '-';
    buffer_put(buffer, p, static_cast<uint32_t>(end - p));
    return true;
}

// The conversions d i u x X with only a zero flag and a one-digit width ("%08x", "%02d"):
// the digits filled with zeros to the width (after the sign), as the general path makes
// them. False for any other conversion.
inline bool put_zero_filled(korb_string_buffer* buffer, uint8_t conversion, uint32_t width, arguments* args) {
    char work[16];
    char* end = work + sizeof work;
    bool negative = false;
    char* p = plain_digits(end, conversion, args, &negative);
    if (!p) return false;
    const uint32_t fill = width - (negative ? 1u : 0u);
    while (static_cast<uint32_t>(end - p) < fill)
        *--p = '0';
    if (negative) *--p = '-';
    buffer_put(buffer, p, static_cast<uint32_t>(end - p));
    return true;
}

// ---- Floating point ---------------------------------------------------------------------

// Emits digits of a value scaled into [0, 10): the integer part, then the fraction times
// ten; after 16 digits every digit is '0'.
struct digit_generator {
    double value;
    int produced = 0;
    char next() {
        if (produced >= significant_digits) return '0';
        ++produced;
        int d = static_cast<int>(value);
        if (d > 9) d = 9; // a fraction that rounded up to 1 must not become a tenth digit
        value = (value - d) * 10.0;
        return static_cast<char>('0' + d);
    }
};

// Builds the text of one floating-point conversion into out (work_area_size bytes) and
// returns its length.
uint32_t build_float(char* out, const directive& s, const conversion& c, double value) {
    uint32_t width = s.width > width_cap ? width_cap : s.width;
    int precision = static_cast<int>(
        s.has_precision ? (s.precision > float_precision_cap ? float_precision_cap : s.precision)
                        : float_precision_default);
    char sign = 0;
    if (value < 0) {
        value = -value;
        sign = '-';
    } else {
        sign = s.plus ? '+' : s.space ? ' ' : 0;
    }
    bool general = c.kind == K::general;
    if (general && precision > 0) --precision;
    double rounder = 0.5;
    for (int i = 0; i < precision; ++i)
        rounder *= 0.1;
    if (c.kind == K::fixed) value += rounder;
    if (std::isnan(value)) {
        std::memcpy(out, "NaN", 3);
        return 3;
    }
    int exponent = 0;
    if (value > 0) {
        while (value >= 1e32 && exponent <= exponent_limit) {
            value /= 1e32;
            exponent += 32;
        }
        while (value >= 1e8 && exponent <= exponent_limit) {
            value /= 1e8;
            exponent += 8;
        }
        while (value >= 10 && exponent <= exponent_limit) {
            value /= 10;
            exponent += 1;
        }
        if (exponent > exponent_limit) {
            const char* text = sign == '-' ? "-Inf" : s.plus ? "+Inf" : "Inf";
            uint32_t length = static_cast<uint32_t>(std::strlen(text));
            std::memcpy(out, text, length);
            return length;
        }
        while (value < 1e-8) {
            value *= 1e8;
            exponent -= 8;
        }
        while (value < 1) {
            value *= 10;
            exponent -= 1;
        }
    }
    if (c.kind != K::fixed) {
        value += rounder;
        if (value >= 10) {
            value /= 10;
            exponent += 1;
        }
    }
    bool strip = false;
    bool exponential = c.kind == K::exponential;
    int fraction = precision;
    if (general) {
        strip = !s.alternate;
        if (exponent < -4 || exponent > precision)
            exponential = true;
        else
            fraction = precision - exponent;
    }
    bool point = fraction > 0 || s.alternate || s.alternate2;

    char* o = out;
    if (sign) *o++ = sign;
    char* digits_start = o;
    digit_generator gen{value};
    if (!exponential) {
        if (exponent < 0) {
            *o++ = '0';
        } else {
            for (int i = 0; i <= exponent; ++i)
                *o++ = gen.next();
        }
        if (point) *o++ = '.';
        int remaining = fraction;
        for (int zeros = exponent < -1 ? -exponent - 1 : 0; zeros > 0 && remaining > 0; --zeros, --remaining)
            *o++ = '0';
        for (; remaining > 0; --remaining)
            *o++ = gen.next();
    } else {
        *o++ = gen.next();
        if (point) *o++ = '.';
        for (int i = 0; i < fraction; ++i)
            *o++ = gen.next();
    }
    if (strip && point) {
        while (o[-1] == '0')
            --o;
        if (o[-1] == '.') {
            if (s.alternate2)
                *o++ = '0';
            else
                --o;
        }
    }
    if (exponential) {
        *o++ = digit_set[c.digit_offset];
        int magnitude = exponent;
        if (magnitude < 0) {
            *o++ = '-';
            magnitude = -magnitude;
        } else {
            *o++ = '+';
        }
        if (magnitude >= 100) {
            *o++ = static_cast<char>('0' + magnitude / 100);
            magnitude %= 100;
        }
        *o++ = static_cast<char>('0' + magnitude / 10);
        *o++ = static_cast<char>('0' + magnitude % 10);
    }
    uint32_t length = static_cast<uint32_t>(o - out);
    if (s.zero && !s.left && length < width) {
        uint32_t extra = width - length;
        uint32_t tail = static_cast<uint32_t>(o - digits_start);
        std::memmove(digits_start + extra, digits_start, tail);
        std::memset(digits_start, '0', extra);
        length = width;
    }
    return length;
}

void put_float(korb_string_buffer* buffer, directive s, const conversion& c, arguments* args) {
    double value = va_arg(args->list, double);
    if (s.width > width_cap) s.width = width_cap;
    char work[work_area_size];
    uint32_t length = build_float(work, s, c, value);
    put_padded(buffer, s, work, length);
}

// ---- Texts, characters, counts ----------------------------------------------------------

inline uint32_t bounded_length(const char* text, uint32_t limit) {
    const void* zero = std::memchr(text, 0, limit);
    return zero ? static_cast<uint32_t>(static_cast<const char*>(zero) - text) : limit;
}

void put_string(korb_string_buffer* buffer, const directive& s, arguments* args) {
    const char* text = va_arg(args->list, const char*);
    if (!text) text = "(null)";
    uint32_t length;
    if (s.has_precision)
        length = bounded_length(text, s.precision);
    else if (s.width_by_argument)
        length = bounded_length(text, s.width);
    else
        length = static_cast<uint32_t>(std::strlen(text));
    put_padded(buffer, s, text, length);
}

void put_first_word(korb_string_buffer* buffer, const directive& s, arguments* args) {
    const char* text = va_arg(args->list, const char*);
    if (!text) text = "(null)";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    while (*p >= 0x01 && *p <= 0x20)
        ++p;
    const char* word = reinterpret_cast<const char*>(p);
    uint32_t length = 0;
    if (s.has_precision) {
        while (length < s.precision && p[length] > 0x20)
            ++length;
    } else if (s.width_by_argument) {
        length = bounded_length(word, s.width);
    } else {
        while (p[length] > 0x20)
            ++length;
    }
    put_padded(buffer, s, word, length);
}

void put_character(korb_string_buffer* buffer, const directive& s, arguments* args) {
    uint32_t code_point = va_arg(args->list, unsigned int);
    char work[work_area_size];
    uint32_t length;
    if (s.has_precision) {
        // Exactly `precision` bytes: the character repeated below 0x80, else its low byte.
        length = s.precision;
        std::memset(work, static_cast<int>(code_point & 0xFFu), length);
    } else {
        length = korb_utf8_encoded_length(code_point);
        korb_utf8_encode_to(reinterpret_cast<uint8_t*>(work), code_point, length);
    }
    put_padded(buffer, s, work, length);
}

void store_count(const korb_string_buffer* buffer, const directive& s, arguments* args) {
    void* target = va_arg(args->list, void*);
    if (!target) return;
    uint32_t length = buffer->length;
    switch (s.length) {
    case 'H':
        *static_cast<uint8_t*>(target) = static_cast<uint8_t>(length);
        break;
    case 'h':
        *static_cast<uint16_t*>(target) = static_cast<uint16_t>(length);
        break;
    case 'L':
        *static_cast<uint64_t*>(target) = length;
        break;
    default:
        *static_cast<uint32_t*>(target) = length;
        break;
    }
}

// ---- Format loop ------------------------------------------------------------------------

// Reads decimal digits, saturating far above every cap.
inline uint32_t read_number(const uint8_t*& f) {
    uint32_t value = 0;
    for (; *f >= '0' && *f <= '9'; ++f) {
        if (value < 100000000u) value = value * 10u + (*f - '0');
    }
    return value;
}

// Reads flags, width, precision and length after the '%' into s (taking '*' values from
// the arguments) and returns the position of the conversion character.
const uint8_t* parse_directive(const uint8_t* f, directive& s, arguments* args) {
    for (;; ++f) {
        if (*f == '-')
            s.left = true;
        else if (*f == '+')
            s.plus = true;
        else if (*f == ' ')
            s.space = true;
        else if (*f == '#')
            s.alternate = true;
        else if (*f == '!')
            s.alternate2 = true;
        else if (*f == '0')
            s.zero = true;
        else
            break;
    }
    if (*f == '*') {
        int32_t w = va_arg(args->list, int);
        if (w < 0) s.left = true;
        s.width = w < 0 ? 0u - static_cast<uint32_t>(w) : static_cast<uint32_t>(w);
        s.width_by_argument = true;
        ++f;
    } else {
        s.width = read_number(f);
    }
    if (*f == '.') {
        ++f;
        s.has_precision = true;
        if (*f == '*') {
            int32_t p = va_arg(args->list, int);
            s.precision = p < 0 ? 0u - static_cast<uint32_t>(p) : static_cast<uint32_t>(p);
            ++f;
        } else {
            s.precision = read_number(f); // no digits: 0
        }
    }
    if (*f == 'l' || *f == 'h') {
        char single = static_cast<char>(*f++);
        s.length = single;
        if (*f == single) {
            s.length = single == 'l' ? 'L' : 'H';
            ++f;
        }
    } else if (*f == 'z') {
        s.length = 'z';
        ++f;
    }
    return f;
}

// Produces one conversion's text and appends it.
void put_conversion(korb_string_buffer* buffer, directive& s, const conversion& c, arguments* args) {
    if (c.cls != C::string && s.has_precision && s.precision > precision_cap) s.precision = precision_cap;
    switch (c.kind) {
    case K::integer:
    case K::pointer:
        put_integer(buffer, s, c, args);
        break;
    case K::fixed:
    case K::exponential:
    case K::general:
        put_float(buffer, s, c, args);
        break;
    case K::string:
        put_string(buffer, s, args);
        break;
    case K::first_word:
        put_first_word(buffer, s, args);
        break;
    case K::character:
        put_character(buffer, s, args);
        break;
    case K::count:
        store_count(buffer, s, args);
        break;
    case K::zero_byte:
        put_padded(buffer, s, "", 1);
        break;
    case K::percent:
        put_padded(buffer, s, "%", 1);
        break;
    }
}

void format_into(korb_string_buffer* buffer, const uint8_t* f, arguments* args) {
    for (;;) {
        // A literal run up to the next '%', the end, or a byte that does not decode.
        const uint8_t* run = f;
        bool undecodable = false;
        while (*f != '%' && *f != 0) {
            if (*f < 0x80) {
                ++f;
                continue;
            }
            uint32_t code_point;
            uint32_t n = korb_utf8_decode_at(f, &code_point);
            if (n == 0) {
                undecodable = true;
                break;
            }
            f += n;
        }
        if (f != run) buffer_put(buffer, reinterpret_cast<const char*>(run), static_cast<uint32_t>(f - run));
        if (undecodable || *f == 0) return;

        ++f; // the '%'
        if (*f == 0) {
            buffer_put(buffer, "%", 1);
            return;
        }
        // A conversion character right after the '%' (no flags, width, precision or
        // length) is the common case: the plain conversions skip the general path.
        uint32_t slot = *f < 128 ? conversion_by_char.slot[*f] : 0;
        if (slot != 0 && put_plain(buffer, *f, args)) {
            ++f;
            continue;
        }
        if (f[0] == '0' && f[1] >= '1' && f[1] <= '9' && f[2] < 128 && conversion_by_char.slot[f[2]] != 0 &&
            put_zero_filled(buffer, f[2], static_cast<uint32_t>(f[1] - '0'), args)) {
            f += 3;
            continue;
        }
        directive s;
        if (slot == 0) {
            f = parse_directive(f, s, args);
            if (*f == 0) {
                // The format ended inside the conversion.
                buffer_put(buffer, "%", 1);
                return;
            }
            uint32_t code_point;
            uint32_t n = korb_utf8_decode_at(f, &code_point);
            if (n == 0) return;
            slot = code_point < 128 ? conversion_by_char.slot[code_point] : 0;
            if (slot == 0) {
                // Not a conversion: echo '%' and the character.
                if (buffer_put(buffer, "%", 1)) buffer_put(buffer, reinterpret_cast<const char*>(f), n);
                f += n;
                continue;
            }
        }
        ++f; // every conversion character is ASCII
        put_conversion(buffer, s, conversions[slot - 1], args);
    }
}

} // namespace

// ---- String buffer ----------------------------------------------------------------------

uint32_t korb_string_buffer_create(korb_string_buffer** out_buffer, void* memory, uint32_t size) {
    if (!out_buffer) return KORB_FAIL(KORB_STRING_INVALID_ARGUMENT);
    if (korb_string_buffer* placed = buffer_place(memory, size)) {
        *out_buffer = placed;
        return 0;
    }
    korb_block<korb_string_buffer> record(korb_alloc_record<korb_string_buffer>());
    if (!record) return KORB_FAIL(KORB_STRING_OUT_OF_MEMORY);
    if (size > 0) {
        record->text = static_cast<char*>(korb_memory_alloc_zeroed(size));
        if (!record->text) return KORB_FAIL(KORB_STRING_OUT_OF_MEMORY);
        record->capacity = size;
    }
    record->record_owned = 1;
    record->text_owned = 1;
    *out_buffer = record.release();
    return 0;
}

uint32_t korb_string_buffer_destroy(korb_string_buffer* buffer) {
    if (!buffer) return 0;
    if (buffer->text_owned) korb_memory_free(buffer->text);
    if (buffer->record_owned) korb_memory_free(buffer);
    return 0;
}

uint32_t korb_string_buffer_reserve(korb_string_buffer* buffer, uint32_t needed) {
    if (!buffer) return KORB_FAIL(KORB_STRING_INVALID_ARGUMENT);
    if (needed <= buffer->capacity) return 0;
    if (!buffer_grow(buffer, needed)) return KORB_FAIL(KORB_STRING_OUT_OF_MEMORY);
    return 0;
}

uint32_t korb_string_buffer_append(korb_string_buffer* buffer, const char* bytes, uint32_t count,
                                   const char** out_text) {
    if (!buffer) return KORB_FAIL(KORB_STRING_INVALID_ARGUMENT);
    if (count == 0) return 0;
    if (bytes && !buffer_put(buffer, bytes, count)) return KORB_FAIL(KORB_STRING_OUT_OF_MEMORY);
    if (out_text) *out_text = buffer->text;
    return 0;
}

uint32_t korb_string_buffer_append_chars(korb_string_buffer* buffer, const char* text, uint32_t count,
                                         const char** out_text) {
    return korb_string_buffer_append(buffer, text, korb_string_utf8_prefix_size(text, count), out_text);
}

// ---- Formatting entry points ------------------------------------------------------------

uint32_t korb_string_format(korb_string_buffer* buffer, const char* format, va_list arguments_in) {
    if (!buffer || !format) return 0;
    arguments args;
    va_copy(args.list, arguments_in);
    format_into(buffer, reinterpret_cast<const uint8_t*>(format), &args);
    va_end(args.list);
    return 0;
}

uint32_t korb_string_snprintf(char* destination, uint32_t size, const char* format, ...) {
    if (!destination || size == 0) return 0;
    if (!format) {
        destination[0] = 0;
        return 0;
    }
    // The local area: the record and 284 text bytes.
    char text[snprintf_text_bytes];
    korb_string_buffer local = {text, 0, snprintf_text_bytes, 0, 0};
    korb_string_buffer* buffer = &local;
    text[0] = 0;
    arguments args;
    va_start(args.list, format);
    format_into(buffer, reinterpret_cast<const uint8_t*>(format), &args);
    va_end(args.list);
    uint32_t length = buffer->length;
    uint32_t copy = length < size - 1 ? length : size - 1;
    copy_bytes(destination, buffer->text, copy);
    destination[copy] = 0;
    if (buffer->text_owned) korb_memory_free(buffer->text);
    return length ? length + 1 : 0;
}

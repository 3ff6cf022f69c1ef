/*
 * korb_string.cpp - strings and UTF-8 of the core library.
 *
 * Length, duplication, comparison, trimming, number conversion, character classes and
 * the UTF-8 codec declared in korb_string.h. The reader is table-driven over the lead
 * byte and accepts one- to three-byte sequences without further checks; the validator
 * adds a skip over runs of ASCII that tests several bytes per step. Every function here
 * is a single pass; only the duplicating functions allocate, once each. Nothing here
 * logs. The formatter and string buffer of this unit live in korb_string_format.cpp.
 */
#include "text/korb_string.h"

#include <cstring>

#include "core/korb_atomic.h"
#include "core/korb_memory.h"
#include "core/korb_module.h"
#include "core/korb_runtime.h"
#include "text/korb_string_internal.h"

// ---- Lifecycle --------------------------------------------------------------------------

namespace {
const korb_dependency string_deps[] = {{korb_runtime_up, korb_runtime_down}};
} // namespace

KORB_MODULE(string, KORB_MODULE_DEPENDENCIES(string_deps, string_deps))

// ---- Length and memory ------------------------------------------------------------------

uint32_t korb_string_length(const char* s) {
    return s ? static_cast<uint32_t>(std::strlen(s)) : 0;
}

uint32_t korb_string_size(const char* s) {
    return s ? static_cast<uint32_t>(std::strlen(s)) + 1 : 0;
}

char* korb_string_dup(const char* s) {
    if (!s) return nullptr;
    size_t size = std::strlen(s) + 1;
    if (size > UINT32_MAX) return nullptr;
    char* copy = static_cast<char*>(korb_memory_alloc(static_cast<uint32_t>(size)));
    if (copy) std::memcpy(copy, s, size);
    return copy;
}

char* korb_string_ndup(const char* s, uint32_t count) {
    if (!s) return nullptr;
    // Four bytes per character at most, one for the terminator; 64-bit arithmetic so that
    // a large count cannot wrap the capacity.
    uint64_t by_count = static_cast<uint64_t>(count) * 4u;
    uint64_t by_length = static_cast<uint64_t>(std::strlen(s)) + 1u;
    uint64_t capacity = (by_count < by_length ? by_count : by_length) + 1u;
    if (capacity > UINT32_MAX) return nullptr;
    char* copy = static_cast<char*>(korb_memory_alloc(static_cast<uint32_t>(capacity)));
    if (!copy) return nullptr;
    // An invalid sequence ends the copy; the characters before it are kept.
    (void)korb_string_utf8_copy(copy, static_cast<uint32_t>(capacity), s, count);
    return copy;
}

char* korb_string_ndup_bytes(const void* bytes, uint32_t size) {
    if (!bytes || size == UINT32_MAX) return nullptr;
    auto* copy = static_cast<uint8_t*>(korb_memory_alloc(size + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, bytes, size);
    copy[size] = 0;
    // Keep whole characters only, by the bounded copy's rules; the terminator just written
    // stops every scan, so nothing past the copied bytes is read.
    uint8_t* p = copy;
    while (*p) {
        uint32_t n = korb_utf8_lead_length[*p];
        if (n == 0) break;
        uint32_t k = 1;
        while (k < n && p[k] != 0)
            ++k;
        if (k < n) break;
        p += n;
    }
    *p = 0;
    return reinterpret_cast<char*>(copy);
}

void korb_string_free(void* p) {
    if (p) korb_memory_free(p);
}

namespace {
inline bool is_trim_byte(uint8_t b) {
    return b >= 0x01 && b <= 0x20;
}
} // namespace

namespace {
// The bytes of s that trimming keeps: from its first kept byte, kept bytes long.
struct kept_span {
    const uint8_t* first;
    size_t kept;
};
kept_span trimmed_span(const char* s) {
    const uint8_t* first = reinterpret_cast<const uint8_t*>(s);
    while (is_trim_byte(*first))
        ++first;
    size_t kept = std::strlen(reinterpret_cast<const char*>(first));
    while (kept > 0 && is_trim_byte(first[kept - 1]))
        --kept;
    return {first, kept};
}
} // namespace

// Finds both ends first, so that a text with nothing to trim is read once by strlen and
// not written at all; otherwise only the kept bytes are moved, in one block.
char* korb_string_trim(char* s) {
    if (!s) return nullptr;
    const auto [first, kept] = trimmed_span(s);
    const bool trailing = first[kept] != 0;
    if (first != reinterpret_cast<const uint8_t*>(s)) {
        std::memmove(s, first, kept);
        s[kept] = 0;
    } else if (trailing) {
        s[kept] = 0;
    }
    return s;
}

char* korb_string_dup_trimmed(const char* s) {
    if (!s) return nullptr;
    const auto [first, kept] = trimmed_span(s);
    if (kept >= UINT32_MAX) return nullptr;
    char* copy = static_cast<char*>(korb_memory_alloc(static_cast<uint32_t>(kept + 1)));
    if (!copy) return nullptr;
    std::memcpy(copy, first, kept);
    copy[kept] = 0;
    return copy;
}

// ---- Comparison -------------------------------------------------------------------------

namespace {
inline uint8_t fold_ascii(uint8_t b) {
    return (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 32) : b;
}
} // namespace

bool korb_string_equal(const char* a, const char* b, uint32_t fold) {
    if (a == b) return true;
    if (!a || !b) return false;
    const uint8_t* x = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* y = reinterpret_cast<const uint8_t*>(b);
    if ((fold & 0xFFu) == 0) return std::strcmp(a, b) == 0;
    for (;; ++x, ++y) {
        if (fold_ascii(*x) != fold_ascii(*y)) return false;
        if (*x == 0) return true;
    }
}

bool korb_string_is_empty(const char* s) {
    if (!s) return true;
    uint32_t code_point = 0;
    const char* cursor = s;
    if (korb_string_utf8_decode(&cursor, &code_point) != 0) return true;
    return code_point == 0;
}

uint32_t korb_string_hash(const char* s, uint32_t fold) {
    uint32_t hash = 5381u;
    if (!s) return hash;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    if ((fold & 0xFFu) != 0) {
        for (; *p; ++p)
            hash = hash * 33u + fold_ascii(*p);
    } else {
        for (; *p; ++p)
            hash = hash * 33u + *p;
    }
    return hash;
}

// ---- Character classes ------------------------------------------------------------------

bool korb_string_is_alnum(int32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool korb_string_is_digit(int32_t c) {
    return c >= '0' && c <= '9';
}
bool korb_string_is_hex_digit(int32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool korb_string_is_space(int32_t c) {
    return (c >= 9 && c <= 13) || c == 32;
}

// ---- Numbers ----------------------------------------------------------------------------

uint32_t korb_string_to_uint32(const char* s) {
    if (!s) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    while (korb_string_is_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10u + (*p - '0');
        if (value > UINT32_MAX) {
            overflow = true;
            value = UINT32_MAX; // keep consuming digits without growing
        }
    }
    if (overflow) return UINT32_MAX;
    uint32_t result = static_cast<uint32_t>(value);
    return negative ? 0u - result : result;
}

char* korb_string_u64_to_decimal(uint64_t value, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return buffer;
    uint32_t n = 0;
    while (size - n >= 2) {
        buffer[n++] = static_cast<char>('0' + value % 10u);
        value /= 10u;
        if (value == 0) break;
    }
    buffer[n] = 0;
    for (uint32_t i = 0, j = n; i + 1 < j; ++i, --j) {
        char t = buffer[i];
        buffer[i] = buffer[j - 1];
        buffer[j - 1] = t;
    }
    return buffer;
}

char* korb_string_u32_to_decimal(uint32_t value, char* buffer, uint32_t size) {
    return korb_string_u64_to_decimal(value, buffer, size);
}

// ---- UTF-8 ------------------------------------------------------------------------------

uint32_t korb_string_utf8_sequence_length(const char* p, uint32_t* out_length) {
    if (!p) return KORB_STRING_INVALID_UTF8;
    uint8_t b = static_cast<uint8_t>(*p);
    uint32_t n = korb_utf8_lead_length[b];
    if (n < 2) return KORB_STRING_INVALID_UTF8;
    if (out_length) *out_length = n;
    return 0;
}

uint32_t korb_string_utf8_decode(const char** cursor, uint32_t* out_code_point) {
    if (!cursor || !*cursor) return KORB_STRING_INVALID_ARGUMENT;
    uint32_t code_point = 0;
    uint32_t n = korb_utf8_decode_at(reinterpret_cast<const uint8_t*>(*cursor), &code_point);
    if (n == 0) return KORB_STRING_INVALID_UTF8;
    *cursor += n;
    if (out_code_point) *out_code_point = code_point;
    return 0;
}

uint32_t korb_string_utf8_next(const char** cursor, uint32_t* out_byte_count) {
    if (!cursor || !*cursor) return 0;
    uint32_t code_point = 0;
    uint32_t n = korb_utf8_decode_at(reinterpret_cast<const uint8_t*>(*cursor), &code_point);
    if (n == 0) return 0;
    *cursor += n;
    if (out_byte_count) *out_byte_count = n;
    return code_point;
}

uint32_t korb_string_utf8_prefix_size(const char* s, uint32_t count) {
    if (!s) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    uint32_t size = 0;
    for (; count > 0 && p[size]; --count) {
        uint32_t code_point;
        uint32_t n = korb_utf8_decode_at(p + size, &code_point);
        if (n == 0) break;
        size += n;
    }
    return size;
}

namespace {
constexpr uint64_t high_bits = 0x8080808080808080ull;

inline uint64_t load_word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Sixteen bytes as two words; the compiler keeps it in one vector register where the
// target has them, so that the ASCII skip tests 128 bytes with eight loads and seven ORs.
typedef uint64_t word_pair __attribute__((vector_size(16)));

constexpr ptrdiff_t ascii_block_size = 128;

// True when none of the ascii_block_size bytes at p has its high bit set. The pairs are
// loaded in place (no function returns the vector type, whose passing differs between
// targets with and without vector registers).
inline bool ascii_block(const uint8_t* p) {
    word_pair any, next;
    std::memcpy(&any, p, sizeof any);
    for (ptrdiff_t offset = sizeof any; offset < ascii_block_size; offset += sizeof next) {
        std::memcpy(&next, p + offset, sizeof next);
        any |= next;
    }
    return ((any[0] | any[1]) & high_bits) == 0;
}
} // namespace

bool korb_string_is_valid_utf8(const char* s) {
    if (!s) return true;
    // The length is taken first (by the C library's vectorised scan), so that the ASCII
    // skip below can test whole words without ever reading past the terminator.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    const uint8_t* end = p + std::strlen(s);
    while (p < end) {
        if (*p < 0x80) {
            while (end - p >= ascii_block_size && ascii_block(p))
                p += ascii_block_size;
            while (end - p >= 8 && (load_word(p) & high_bits) == 0)
                p += 8;
            while (p < end && *p < 0x80)
                ++p;
            continue;
        }
        // A lead byte: p + 1 is at most the terminator, and a third byte is read only
        // after a continuation byte, so no read passes the terminator.
        uint32_t n = korb_utf8_lead_length[*p];
        if (n < 2 || (p[1] & 0xC0) != 0x80) return false;
        // p[1] is a continuation byte, so p[2] is at most the terminator. Testing it
        // without a branch on the length keeps random mixes of two- and three-byte
        // characters free of mispredictions.
        uint32_t third_bad = (p[2] & 0xC0u) ^ 0x80u; // 0 for a continuation byte
        uint32_t needs_third = 0u - (n & 1u);        // all ones for n = 3, else 0
        if (third_bad & needs_third) return false;
        p += n;
    }
    return true;
}

uint32_t korb_string_utf8_copy(char* destination, uint32_t size, const char* source, uint32_t count) {
    if (!destination) return KORB_STRING_INVALID_ARGUMENT;
    if (size == 0) return KORB_STRING_BUFFER_TOO_SMALL;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(source ? source : "");
    uint8_t* out = reinterpret_cast<uint8_t*>(destination);
    uint32_t code = 0;
    if (*in != 0) {
        while (size > 1 && count > 0) {
            uint32_t n = korb_utf8_lead_length[*in];
            if (n == 0) {
                code = KORB_STRING_INVALID_UTF8;
                break;
            }
            if (n > size - 1) break;
            // A sequence cut short by the terminator is not copied.
            bool cut = false;
            for (uint32_t k = 1; k < n; ++k) {
                if (in[k] == 0) {
                    cut = true;
                    break;
                }
            }
            if (cut) break;
            for (uint32_t k = 0; k < n; ++k)
                *out++ = in[k];
            in += n;
            size -= n;
            --count;
            if (*in == 0) break;
        }
    }
    *out = 0;
    return code;
}

uint32_t korb_string_utf8_encode(char* buffer, uint32_t size, uint32_t code_point, uint32_t* out_length) {
    if (!buffer) return KORB_STRING_INVALID_ARGUMENT;
    uint32_t n = korb_utf8_encoded_length(code_point);
    if (size <= n) return KORB_STRING_BUFFER_TOO_SMALL;
    korb_utf8_encode_to(reinterpret_cast<uint8_t*>(buffer), code_point, n);
    if (out_length) *out_length = n;
    return 0;
}

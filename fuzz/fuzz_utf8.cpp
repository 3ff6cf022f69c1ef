// UTF-8 decoding, validation, bounded copy, bounded duplicate, trimming and number
// conversion of korb_string, checked against a small reference model written here with
// the same acceptance rules. The text is the input after four parameter bytes, copied into
// a block of exactly its size plus the terminator, and destinations are exactly as large
// as promised, so that the sanitizers see any read or write outside them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "kestro_manager.h"
#include "text/korb_string.h"

namespace {

using fuzz_support::check;
using fuzz_support::live_blocks;

// ---- Reference model -------------------------------------------------------------------

// One character: 1 byte below 0x80 (the terminator included), 2 for 110xxxxx and 3 for
// 1110xxxx followed by 10xxxxxx bytes; 0 when it does not decode.
uint32_t model_decode(const uint8_t* p, uint32_t* cp) {
    uint8_t b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    uint32_t n, v;
    if ((b & 0xE0) == 0xC0) {
        n = 2;
        v = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        v = b & 0x0F;
    } else {
        return 0;
    }
    for (uint32_t k = 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[k] & 0x3F);
    }
    *cp = v;
    return n;
}

bool model_valid(const uint8_t* s) {
    while (*s) {
        uint32_t cp;
        uint32_t n = model_decode(s, &cp);
        if (n == 0) return false;
        s += n;
    }
    return true;
}

uint32_t model_prefix(const uint8_t* s, uint32_t count) {
    uint32_t size = 0;
    while (count-- > 0 && s[size]) {
        uint32_t cp;
        uint32_t n = model_decode(s + size, &cp);
        if (n == 0) break;
        size += n;
    }
    return size;
}

// The bounded copy: whole characters by their lead byte, continuation bytes unchecked
// except that the terminator ends the copy; returns the bytes copied and whether an
// invalid lead stopped it.
uint32_t model_copy(const uint8_t* s, uint32_t size, uint32_t count, bool* invalid) {
    *invalid = false;
    uint32_t out = 0;
    const uint8_t* p = s;
    while (*p && size > 1 && count > 0) {
        uint32_t n = *p < 0x80 ? 1 : (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3 : 0;
        if (n == 0) {
            *invalid = true;
            break;
        }
        if (n > size - 1) break;
        bool cut = false;
        for (uint32_t k = 1; k < n; ++k)
            cut = cut || p[k] == 0;
        if (cut) break;
        p += n;
        out += n;
        size -= n;
        --count;
    }
    return out;
}

std::vector<uint8_t> model_trim(const uint8_t* s) {
    size_t len = std::strlen(reinterpret_cast<const char*>(s));
    size_t a = 0, b = len;
    while (a < len && s[a] >= 1 && s[a] <= 0x20)
        ++a;
    while (b > a && s[b - 1] >= 1 && s[b - 1] <= 0x20)
        --b;
    return std::vector<uint8_t>(s + a, s + b);
}

uint32_t model_to_uint32(const uint8_t* s) {
    while (*s == ' ' || (*s >= 9 && *s <= 13))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    uint64_t v = 0;
    bool overflow = false;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > 0xFFFFFFFFull) {
            overflow = true;
            v = 0xFFFFFFFFull;
        }
    }
    if (overflow) return 0xFFFFFFFFu;
    return negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 4096) return 0;
    const uint32_t count = data[0] % 64;
    const uint32_t dest_size = data[1] % 48;
    const uint32_t ndup_count = data[2] == 0xFF ? 0xFFFFFFFFu : data[2] % 80;
    const uint32_t decimal_size = data[3] % 24;
    data += 4;
    size -= 4;

    check(korb_string_initialize() == 0);
    // The text: the input bytes up to the first zero byte, in a block of exactly its size.
    std::vector<uint8_t> storage(data, data + size);
    storage.push_back(0);
    size_t text_length = std::strlen(reinterpret_cast<const char*>(storage.data()));
    storage.resize(text_length + 1);
    storage.shrink_to_fit();
    const uint8_t* text = storage.data();
    const char* s = reinterpret_cast<const char*>(text);

    // Validation and the one-character readers at every position.
    check(korb_string_is_valid_utf8(s) == model_valid(text));
    for (size_t i = 0; i <= text_length; ++i) {
        uint32_t expected_cp = 0;
        uint32_t expected_n = model_decode(text + i, &expected_cp);
        const char* cursor = s + i;
        uint32_t cp = 0xFFFFFFFFu;
        uint32_t code = korb_string_utf8_decode(&cursor, &cp);
        if (expected_n) {
            check(code == 0 && cp == expected_cp && cursor == s + i + expected_n);
        } else {
            check(code == KORB_STRING_INVALID_UTF8 && cp == 0xFFFFFFFFu && cursor == s + i);
        }
        const char* next = s + i;
        uint32_t consumed = 0;
        uint32_t value = korb_string_utf8_next(&next, &consumed);
        check(value == (expected_n ? expected_cp : 0));
        check(next == s + i + expected_n);
        if (expected_n) check(consumed == expected_n);
    }
    uint32_t first = 0;
    bool first_decodes = model_decode(text, &first) != 0;
    check(korb_string_is_empty(s) == (!first_decodes || first == 0));
    check(korb_string_utf8_prefix_size(s, count) == model_prefix(text, count));
    check(korb_string_length(s) == text_length);

    // The bounded copy into a destination of exactly dest_size bytes.
    {
        std::vector<char> destination(dest_size == 0 ? 1 : dest_size, 'Z');
        bool invalid = false;
        uint32_t copied = model_copy(text, dest_size, count, &invalid);
        uint32_t code = korb_string_utf8_copy(destination.data(), dest_size, s, count);
        if (dest_size == 0) {
            check(code == KORB_STRING_BUFFER_TOO_SMALL && destination[0] == 'Z');
        } else {
            check(code == (invalid ? KORB_STRING_INVALID_UTF8 : 0u));
            check(std::memcmp(destination.data(), text, copied) == 0 && destination[copied] == 0);
        }
    }

    // The bounded duplicate: the same characters as a copy with its capacity.
    {
        char* dup = korb_string_ndup(s, ndup_count);
        check(dup != nullptr);
        uint64_t capacity = std::min<uint64_t>(4ull * ndup_count, text_length + 1ull) + 1ull;
        bool invalid = false;
        uint32_t copied = model_copy(text, static_cast<uint32_t>(capacity), ndup_count, &invalid);
        check(std::strlen(dup) == copied);
        check(std::memcmp(dup, text, copied) == 0 && dup[copied] == 0);
        korb_string_free(dup);
    }

    // Trimming in place.
    {
        std::vector<uint8_t> copy(text, text + text_length + 1);
        std::vector<uint8_t> expected = model_trim(text);
        char* result = korb_string_trim(reinterpret_cast<char*>(copy.data()));
        check(result == reinterpret_cast<char*>(copy.data()));
        check(std::strlen(result) == expected.size() &&
              (expected.empty() || std::memcmp(result, expected.data(), expected.size()) == 0));
    }

    // Numbers: the conversion from text, and to decimal into a buffer of exactly
    // decimal_size bytes.
    check(korb_string_to_uint32(s) == model_to_uint32(text));
    {
        uint64_t value = 0;
        std::memcpy(&value, text, std::min<size_t>(8, text_length));
        std::vector<char> buffer(decimal_size);
        char* out = korb_string_u64_to_decimal(value, buffer.empty() ? nullptr : buffer.data(), decimal_size);
        if (decimal_size > 0) {
            char full[24];
            int n = std::snprintf(full, sizeof full, "%llu", static_cast<unsigned long long>(value));
            int keep = std::min<int>(n, static_cast<int>(decimal_size) - 1);
            check(out == buffer.data() && std::strcmp(out, full + (n - keep)) == 0);
        }
    }

    // Encoding: a code point from the text, into a buffer of exactly its length + 1 bytes
    // and one byte smaller.
    if (text_length >= 4) {
        uint32_t cp = 0;
        std::memcpy(&cp, text, 4);
        uint32_t n = cp < 0x80        ? 1
                     : cp < 0x800     ? 2
                     : cp < 0x10000   ? 3
                     : cp < 0x200000  ? 4
                     : cp < 0x4000000 ? 5
                                      : 6;
        std::vector<char> exact(n + 1);
        uint32_t length = 0;
        check(korb_string_utf8_encode(exact.data(), n + 1, cp, &length) == 0 && length == n);
        if (n <= 3) {
            uint32_t back = 0;
            check(model_decode(reinterpret_cast<const uint8_t*>(exact.data()), &back) == n && back == cp);
        }
        std::vector<char> small(n);
        check(korb_string_utf8_encode(small.data(), n, cp, nullptr) == KORB_STRING_BUFFER_TOO_SMALL);
    }

    check(korb_string_shutdown() == 0);
    check(live_blocks() == 0);
    return 0;
}

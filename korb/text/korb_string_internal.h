/*
 * korb_string_internal.h - the UTF-8 reader and writer shared by korb_string's sources.
 *
 * Private to the korb_string unit (korb_string.cpp and korb_string_format.cpp): the
 * lead-byte table, the one-character decoder and the encoder, inline so that the
 * validator and the formatter's format reader run them without a call. C++ only.
 */
#ifndef KORB_STRING_INTERNAL_H
#define KORB_STRING_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus

namespace korb_utf8_detail {
// Lead markers and payload masks of sequences of 1, 2 and 3 bytes.
constexpr uint8_t lead_marker[3] = {0x00, 0xC0, 0xE0};
constexpr uint8_t payload_mask[3] = {0x7F, 0x1F, 0x0F};

struct lead_table {
    uint8_t length[256];
};

constexpr lead_table make_lead_table() {
    lead_table t{};
    for (int b = 0; b < 256; ++b) {
        if (b < 0x80)
            t.length[b] = 1;
        else if ((b & 0xE0) == lead_marker[1])
            t.length[b] = 2;
        else if ((b & 0xF0) == lead_marker[2])
            t.length[b] = 3;
        else
            t.length[b] = 0; // continuation byte or a lead of four bytes or more
    }
    return t;
}
constexpr lead_table lead = make_lead_table();
} // namespace korb_utf8_detail

// Sequence length by lead byte: 1 below 0x80, 2 for 110xxxxx, 3 for 1110xxxx, 0 otherwise.
inline constexpr const uint8_t* korb_utf8_lead_length = korb_utf8_detail::lead.length;

// Decodes one character at p: returns its byte count (the terminator counts as one byte
// and decodes as 0) and stores the code point, or returns 0 (nothing stored) when the lead
// byte is invalid or a continuation byte is missing. Never reads past a terminator.
inline uint32_t korb_utf8_decode_at(const uint8_t* p, uint32_t* out_code_point) {
    uint8_t b = p[0];
    if (b < 0x80) {
        *out_code_point = b;
        return 1;
    }
    uint32_t n = korb_utf8_lead_length[b];
    if (n == 0) return 0;
    uint32_t value = b & korb_utf8_detail::payload_mask[n - 1];
    for (uint32_t k = 1; k < n; ++k) {
        uint8_t c = p[k];
        if ((c & 0xC0) != 0x80) return 0;
        value = (value << 6) | (c & 0x3Fu);
    }
    *out_code_point = value;
    return n;
}

// Bytes of the UTF-8 form of a code point, up to the six-byte form: every value below
// 0x80000000 gets an encoding, whether or not it is a Unicode code point.
inline uint32_t korb_utf8_encoded_length(uint32_t code_point) {
    if (code_point < 0x80u) return 1;
    if (code_point < 0x800u) return 2;
    if (code_point < 0x10000u) return 3;
    if (code_point < 0x200000u) return 4;
    if (code_point < 0x4000000u) return 5;
    return 6;
}

// Writes the n bytes (n from korb_utf8_encoded_length) of a code point.
inline void korb_utf8_encode_to(uint8_t* out, uint32_t code_point, uint32_t n) {
    constexpr uint8_t markers[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (uint32_t k = n - 1; k >= 1; --k) {
        out[k] = static_cast<uint8_t>(0x80u | (code_point & 0x3Fu));
        code_point >>= 6;
    }
    out[0] = static_cast<uint8_t>(markers[n] | code_point);
}

#endif

#endif /* KORB_STRING_INTERNAL_H */

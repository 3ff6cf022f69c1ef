/*
 * korb_xml.cpp - scanner, element parser, encoder and name hash of the XML event parser.
 *
 * A parse is one record on the caller's stack: a window of bytes (the caller's text, or
 * a buffer filled from a stream), a scanner that turns the window into tokens one call
 * at a time through a small state machine, and an element parser that turns tokens into
 * events. The scanner's state survives between calls, so a token can span a refill of
 * the window and the parser can rescan after a failed declaration. The full state
 * machine runs out of line. The element parser takes the common shapes lying wholly in
 * the window (a name, ` name="value"`, '>' and "/>", white space and a text run or a tag
 * opening, an end tag repeating its element's name) in fast paths of its own, each
 * leaving the scanner exactly where the state machine would, with its position in a
 * local cursor and its tokens in locals; everything else goes through the scanner token
 * by token. It is built twice: a stream parse also keeps its tokens in the parser record,
 * where a refill shifts them, a text parse never refills. The element parser is
 * iterative: each open element costs a 12-byte record in a fixed array, which bounds the
 * nesting depth without recursion or allocation. The inner loops are table lookups,
 * word-at-a-time scans and memchr. */
#include "xml/korb_xml.h"

#include <string.h>

#include <bit>

#include "core/korb_atomic.h"
#include "core/korb_compiler.h"
#include "core/korb_module.h"
#include "core/korb_runtime.h"
#include "core/korb_time.h"
#include "kestro_manager_contract.h"
#include "text/korb_stream.h"
#include "text/korb_string.h"

// ---- Lifecycle ------------------------------------------------------------------------------

namespace {

constexpr const char* log_source = "korb_xml";
// Fixed lines of the records, part of the log contract (log readers match on them).
constexpr uint32_t init_log_line = 64;
constexpr uint32_t shutdown_log_line = 104;

const korb_dependency xml_deps[] = {{korb_runtime_up, korb_runtime_down},
                                    {korb_string_initialize, korb_string_shutdown},
                                    {korb_time_initialize, korb_time_shutdown}};

} // namespace

KORB_MODULE(xml, KORB_MODULE_DEPENDENCIES(xml_deps, xml_deps), .log_source = log_source,
            .init_log_line = init_log_line, .shutdown_log_line = shutdown_log_line)

// ---- Encoder and name hash ------------------------------------------------------------------

uint32_t korb_xml_utf8_encode(uint32_t code_point, uint8_t* output) {
    static const uint8_t leads[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    uint32_t count;
    if (code_point < 0x80u)
        count = 1;
    else if (code_point < 0x800u)
        count = 2;
    else if (code_point < 0x10000u)
        count = 3;
    else if (code_point < 0x200000u)
        count = 4;
    else if (code_point < 0x4000000u)
        count = 5;
    else if (code_point < 0x80000000u)
        count = 6;
    else
        return 0;
    if (output) {
        for (uint32_t i = count - 1; i > 0; --i) {
            output[i] = static_cast<uint8_t>(0x80u | (code_point & 0x3Fu));
            code_point >>= 6;
        }
        output[0] = static_cast<uint8_t>(leads[count] | code_point);
    }
    return count;
}

namespace {

// h = h * 65599 + byte, four bytes per step: the multiplications by the powers of 65599
// run side by side instead of as one chain of dependent multiplications per byte.
inline uint32_t name_hash(const uint8_t* p, uint32_t length) {
    constexpr uint32_t k1 = 65599u;
    constexpr uint32_t k2 = k1 * k1;
    constexpr uint32_t k3 = k2 * k1;
    constexpr uint32_t k4 = k3 * k1;
    uint32_t h = 0;
    uint32_t i = 0;
    for (; length - i >= 4; i += 4)
        h = h * k4 + p[i] * k3 + p[i + 1] * k2 + p[i + 2] * k1 + p[i + 3];
    for (; i < length; ++i)
        h = h * k1 + p[i];
    return h;
}

} // namespace

uint32_t korb_xml_name_hash(const char* bytes, uint32_t length) {
    return name_hash(reinterpret_cast<const uint8_t*>(bytes), length);
}

// ---- Byte classes ---------------------------------------------------------------------------

namespace {

constexpr uint8_t class_name = 1;  // A-Z a-z 0-9 _ - . :
constexpr uint8_t class_space = 2; // 9..13 and 32

struct byte_classes {
    uint8_t of[256];
    constexpr byte_classes() : of() {
        for (int c = 'A'; c <= 'Z'; ++c)
            of[c] = class_name;
        for (int c = 'a'; c <= 'z'; ++c)
            of[c] = class_name;
        for (int c = '0'; c <= '9'; ++c)
            of[c] = class_name;
        const char marks[] = "_-.:";
        for (const char* m = marks; *m; ++m)
            of[static_cast<uint8_t>(*m)] = class_name;
        for (int c = 9; c <= 13; ++c)
            of[c] = class_space;
        of[static_cast<uint8_t>(' ')] = class_space;
    }
};
constexpr byte_classes classes;

inline bool is_name(uint8_t b) {
    return classes.of[b] == class_name;
}
inline bool is_space(uint8_t b) {
    return classes.of[b] == class_space;
}

// ---- Word-at-a-time scans -------------------------------------------------------------------

// Eight bytes at a time, in memory order: bytes equal to a value found by comparing the
// word with that value in every byte. Short runs (attribute values, titles, indentation)
// end within a word or two, where a call to memchr would cost more than the scan; long
// text runs are handed to memchr.

constexpr uint64_t low_bits = 0x7F7F7F7F7F7F7F7Full;

inline uint64_t load_word(const uint8_t* at) {
    uint64_t word;
    memcpy(&word, at, sizeof word);
    return word;
}

// Index, in memory order, of the first non-zero byte of a non-zero word.
inline uint32_t first_set_byte(uint64_t word) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<uint32_t>(std::countr_zero(word)) >> 3;
    else
        return static_cast<uint32_t>(std::countl_zero(word)) >> 3;
}

// The high bit of the first zero byte in memory order, and possibly of bytes after it: a
// borrow out of a zero byte can mark the next one, which does not matter where only the
// first counts. On a big-endian machine the first byte is the most significant, where
// those extra marks would land, so it marks exactly the zero bytes instead.
inline uint64_t first_zero_byte(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    if constexpr (std::endian::native == std::endian::little)
        return (word - ones) & ~word & ~low_bits;
    else
        return ~(((word & low_bits) + low_bits) | word | low_bits);
}

// Offset of the first byte equal to c in [pos, end), or end.
inline uint32_t find_byte(const uint8_t* w, uint32_t pos, uint32_t end, uint8_t c) {
    const uint64_t pattern = 0x0101010101010101ull * c;
    if (end - pos >= 16) {
        uint64_t hits = first_zero_byte(load_word(w + pos) ^ pattern);
        if (hits) return pos + first_set_byte(hits);
        hits = first_zero_byte(load_word(w + pos + 8) ^ pattern);
        if (hits) return pos + 8 + first_set_byte(hits);
        pos += 16;
        const void* hit = memchr(w + pos, c, end - pos);
        return hit ? static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - w) : end;
    }
    for (; end - pos >= 8; pos += 8) {
        const uint64_t hits = first_zero_byte(load_word(w + pos) ^ pattern);
        if (hits) return pos + first_set_byte(hits);
    }
    while (pos < end && w[pos] != c)
        ++pos;
    return pos;
}

// Offset of the first byte in [pos, end) that is not white space, or end. Runs of blanks
// (indentation) go a word at a time.
inline uint32_t skip_space(const uint8_t* w, uint32_t pos, uint32_t end) {
    constexpr uint64_t blanks = 0x2020202020202020ull;
    while (pos < end && is_space(w[pos])) {
        ++pos;
        if (end - pos < 8 || w[pos] != ' ') continue;
        for (;;) {
            uint64_t other = load_word(w + pos) ^ blanks;
            if (other) {
                pos += first_set_byte(other);
                break;
            }
            pos += 8;
            if (end - pos < 8) break;
        }
    }
    return pos;
}

// Offset of the first byte in [pos, end) that is not a name character, or end.
inline uint32_t skip_name(const uint8_t* w, uint32_t pos, uint32_t end) {
    while (end - pos >= 4) {
        if (!is_name(w[pos])) return pos;
        if (!is_name(w[pos + 1])) return pos + 1;
        if (!is_name(w[pos + 2])) return pos + 2;
        if (!is_name(w[pos + 3])) return pos + 3;
        pos += 4;
    }
    while (pos < end && is_name(w[pos]))
        ++pos;
    return pos;
}

// ---- Parser record --------------------------------------------------------------------------

enum token_type : uint32_t {
    token_none = 0,
    token_end = 1,
    token_open = 2,
    token_close = 3,
    token_end_open = 4,
    token_equals = 5,
    token_string = 6,
    token_slash = 7,
    token_empty_close = 8,
    token_decl_close = 9,
};

// A name and a text run begin in the markup and content states themselves, which take
// their first byte: neither needs a state of its own before it.
enum scanner_state : uint32_t {
    state_markup = 0, // the state of a zeroed parser
    state_open,
    state_content,
    state_name,
    state_value_start,
    state_value,
    state_text,
    state_slash,
    state_comment,
};

// The window of a stream parse starts at this size and doubles whenever the bytes that
// must be kept (from the anchor or the current token on) fill it.
constexpr uint32_t first_window = 64;

// A run of window bytes: offset and length. Written and copied as one 8-byte word, so
// that reading a token right after the scanner produced it is one forwarded load.
struct alignas(8) span {
    uint32_t start;
    uint32_t length;
};

inline span make_span(uint32_t start, uint32_t length) {
    uint64_t word;
    if constexpr (std::endian::native == std::endian::little)
        word = static_cast<uint64_t>(length) << 32 | start;
    else
        word = static_cast<uint64_t>(start) << 32 | length;
    span s;
    memcpy(&s, &word, sizeof s);
    return s;
}

struct parser {
    korb_stream* stream;    // null for text input
    uint8_t input_complete; // every byte of the input is in the window
    uint8_t* window;
    uint32_t capacity;
    uint32_t end;      // bytes valid
    uint32_t position; // next byte to scan
    uint32_t state;
    uint32_t token_type;
    span token;
    span anchor; // the token the parser keeps while it reads on
    // The name of the attribute whose value is being read (after the anchor, so kept).
    span attribute;
    // Bytes dropped from the front of the window so far: offset + discarded is the offset
    // from the start of the input.
    uint32_t discarded;
    // A failed read or growth of a stream parse; every later refill returns it again.
    uint32_t refill_error;
    korb_xml_event_callback callback;
    void* user;
};

// ---- Refill ---------------------------------------------------------------------------------

// Reads more of the stream into the window once: discards the bytes before the anchor
// and the current token, grows the window when it is full, and reads into its free
// part. The end of the stream (or a read of 0 bytes) marks the input complete. Returns 0
// or the read's or the growth's failure, which sticks.
KORB_NOINLINE uint32_t fill(parser& p) {
    if (p.refill_error) return p.refill_error;
    if (p.input_complete) return 0;
    uint32_t keep = p.token.start < p.anchor.start ? p.token.start : p.anchor.start;
    if (p.position < keep) keep = p.position;
    if (keep > 0) {
        korb_memory_move(p.window, p.window + keep, p.end - keep);
        p.discarded += keep;
        p.end -= keep;
        p.position -= keep;
        p.token.start -= keep;
        p.anchor.start -= keep;
        p.attribute.start -= keep;
    }
    if (p.end == p.capacity) {
        uint32_t grown = p.capacity == 0 ? first_window : p.capacity * 2;
        void* block = p.capacity >= 0x80000000u ? nullptr : korb_memory_realloc(p.window, grown);
        if (!block) return p.refill_error = KORB_XML_OUT_OF_MEMORY;
        p.window = static_cast<uint8_t*>(block);
        p.capacity = grown;
    }
    uint32_t count = 0;
    uint32_t result = korb_stream_read(p.stream, p.window + p.end, p.capacity - p.end, &count);
    if (result == 0 && count > 0) {
        p.end += count;
        return 0;
    }
    if (result == 0 || korb_code_number(result) == KORB_STREAM_END_NUMBER) {
        p.input_complete = 1;
        return 0;
    }
    return p.refill_error = result;
}

// Refill at the window end: more bytes, or the end-of-input token once the input is
// complete (always, for text input).
inline uint32_t refill(parser& p) {
    while (p.position == p.end) {
        if (p.input_complete) {
            if (p.token_type == token_none) p.token_type = token_end;
            return 0;
        }
        uint32_t result = fill(p);
        if (result) return result;
    }
    return 0;
}

// Makes at least `count` bytes from the position available unless the input ends first,
// so that a look-ahead sees what a text parse of the same bytes would see.
inline uint32_t ensure(parser& p, uint32_t count) {
    while (p.end - p.position < count && !p.input_complete) {
        uint32_t result = fill(p);
        if (result) return result;
    }
    return 0;
}

// ---- Scanner --------------------------------------------------------------------------------

inline uint32_t produce(parser& p, uint32_t type, uint32_t start, uint32_t length) {
    p.token_type = type;
    p.token = make_span(start, length);
    return 0;
}

// Starts a token at pos; the scan goes on in `state` after its first byte.
inline void begin_token(parser& p, uint32_t pos, scanner_state state) {
    p.token.start = pos;
    p.position = pos + 1;
    p.state = state;
}

// Steps past the byte at the position and reads the next one, filling the window when it
// needs to: 0 with the byte in *out, the fill's code, or KORB_XML_UNEXPECTED_END when the
// input ends first.
inline uint32_t step_and_peek(parser& p, uint8_t* out) {
    ++p.position;
    uint32_t result = ensure(p, 1);
    if (result) return result;
    if (p.position == p.end) return KORB_XML_UNEXPECTED_END;
    *out = p.window[p.position];
    return 0;
}

// Produces one token (or the end-of-input token) and returns 0, or returns a failure. The
// state and the position are left where the failing step left them: the declaration is
// scanned leniently and a failure there resurfaces when the element parser rescans. This
// is the whole state machine, one state per step; scan() below takes the common paths
// inline and hands everything else here, in whatever state it reached.
KORB_NOINLINE uint32_t scan_slow(parser& p) {
    p.token_type = token_none;
    for (;;) {
        if (p.position == p.end) {
            uint32_t result = refill(p);
            if (result) return result;
            if (p.token_type != token_none) return 0;
        }
        const uint8_t* w = p.window;
        uint32_t pos = p.position;
        const uint32_t end = p.end;
        switch (p.state) {
        case state_content:
            while (is_space(w[pos])) {
                if (++pos == end) break;
            }
            p.position = pos;
            if (pos == end) continue;
            if (w[pos] == '<') {
                p.state = state_markup;
                continue;
            }
            begin_token(p, pos, state_text);
            continue;
        case state_text: {
            uint32_t at = find_byte(w, pos, end, '<');
            p.position = at;
            if (at == end) continue;
            p.state = state_markup;
            return produce(p, token_string, p.token.start, at - p.token.start);
        }
        case state_markup: {
            uint8_t b = w[pos];
            if (is_name(b)) {
                p.token.start = pos;
                ++pos;
                while (pos < end && is_name(w[pos]))
                    ++pos;
                p.position = pos;
                if (pos == end) {
                    p.state = state_name;
                    continue;
                }
                return produce(p, token_string, p.token.start, pos - p.token.start);
            }
            switch (b) {
            case '"':
                p.position = pos + 1;
                p.state = state_value_start;
                continue;
            case '/':
                begin_token(p, pos, state_slash);
                continue;
            case '<':
                begin_token(p, pos, state_open);
                continue;
            case '=':
                p.position = pos + 1;
                return produce(p, token_equals, pos, 1);
            case '>':
                p.position = pos + 1;
                p.state = state_content;
                return produce(p, token_close, pos, 1);
            case '?': {
                uint32_t result = ensure(p, 3);
                if (result) return result;
                w = p.window;
                pos = p.position;
                if (p.end - pos >= 3 && w[pos + 1] == '>') {
                    p.position = pos + 2;
                    p.state = state_content;
                    return produce(p, token_decl_close, pos, 2);
                }
                return KORB_XML_MALFORMED;
            }
            default:
                if (is_space(b)) {
                    ++pos;
                    while (pos < end && is_space(w[pos]))
                        ++pos;
                    p.position = pos;
                    continue;
                }
                return KORB_XML_INVALID_CHARACTER;
            }
        }
        case state_name:
            while (pos < end && is_name(w[pos]))
                ++pos;
            p.position = pos;
            if (pos == end) continue;
            p.state = state_markup;
            return produce(p, token_string, p.token.start, pos - p.token.start);
        case state_value_start:
            if (w[pos] == '"') {
                p.position = pos + 1;
                p.state = state_markup;
                return produce(p, token_string, pos, 0);
            }
            begin_token(p, pos, state_value);
            continue;
        case state_value: {
            uint32_t at = find_byte(w, pos, end, '"');
            if (at == end) {
                p.position = end;
                continue;
            }
            p.position = at + 1;
            p.state = state_markup;
            return produce(p, token_string, p.token.start, at - p.token.start);
        }
        case state_slash:
            p.state = state_markup;
            if (w[pos] == '>') {
                p.position = pos + 1;
                return produce(p, token_empty_close, pos - 1, 2);
            }
            return produce(p, token_slash, pos - 1, 1);
        case state_open: {
            uint8_t b = w[pos];
            if (b == '/') {
                p.position = pos + 1;
                p.state = state_markup;
                return produce(p, token_end_open, pos - 1, 2);
            }
            if (b == '!') {
                // "<!" must open a comment "<!--"; anything else is unsupported markup.
                uint8_t next = 0;
                uint32_t result = step_and_peek(p, &next);
                if (result) return result;
                if (next != '-') return KORB_XML_UNSUPPORTED_MARKUP;
                result = step_and_peek(p, &next);
                if (result) return result;
                if (next != '-') return KORB_XML_MALFORMED;
                p.token.start = ++p.position; // nothing of the comment needs keeping
                p.state = state_comment;
                continue;
            }
            if (b == '?') {
                uint32_t result = ensure(p, 4);
                if (result) return result;
                w = p.window;
                pos = p.position;
                p.state = state_markup;
                if (p.end - pos >= 4 && w[pos + 1] == 'x' && w[pos + 2] == 'm' && w[pos + 3] == 'l') {
                    p.position = pos + 1;
                    return produce(p, token_open, pos - 1, 2);
                }
                continue;
            }
            p.state = state_markup;
            return produce(p, token_open, pos - 1, 1);
        }
        case state_comment: {
            p.position = find_byte(w, pos, end, '-');
            if (p.position == end) continue;
            // One '-' followed by another byte is comment text; "--" must close it.
            uint8_t next = 0;
            uint32_t result = step_and_peek(p, &next);
            if (result) return result;
            if (next != '-') {
                ++p.position;
                continue;
            }
            result = step_and_peek(p, &next);
            if (result) return result;
            if (next != '>') return KORB_XML_MALFORMED;
            ++p.position;
            p.state = state_markup;
            continue;
        }
        default:
            return KORB_XML_UNSUPPORTED_MARKUP;
        }
    }
}

// Hands a token that runs to the window's end to scan_slow, which goes on with it in
// `state` from `position` once the window holds more.
inline uint32_t continue_slow(parser& p, uint32_t start, uint32_t position, scanner_state state) {
    p.token_type = token_none;
    p.token.start = start;
    p.position = position;
    p.state = state;
    return scan_slow(p);
}

// The common paths of the markup and content states, inlined at each call site of the
// element parser so that each site's branches are predicted on their own: names, '=',
// quoted values, '>', "/>", start and end tags and text runs that lie wholly in the
// window. Each path does exactly what the state machine would do step by step; at the
// window end or on any other byte it stores the state reached and calls scan_slow.
KORB_ALWAYS_INLINE uint32_t scan(parser& p) {
    const uint8_t* const w = p.window;
    const uint32_t end = p.end;
    uint32_t pos = p.position;
    if (p.state == state_content) {
        pos = skip_space(w, pos, end);
        if (pos == end) goto slow;
        if (w[pos] != '<') {
            const uint32_t at = find_byte(w, pos + 1, end, '<');
            if (at == end) {
                return continue_slow(p, pos, end, state_text);
            }
            p.position = at;
            p.state = state_markup;
            return produce(p, token_string, pos, at - pos);
        }
        p.state = state_markup;
    } else if (p.state != state_markup) {
        goto slow;
    }
    pos = skip_space(w, pos, end);
    if (pos < end) {
        const uint8_t b = w[pos];
        if (is_name(b)) {
            const uint32_t start = pos;
            pos = skip_name(w, pos + 1, end);
            if (pos == end) {
                return continue_slow(p, start, pos, state_name);
            }
            p.position = pos;
            return produce(p, token_string, start, pos - start);
        }
        if (b == '"') {
            const uint32_t start = pos + 1;
            if (start < end) {
                if (w[start] == '"') {
                    p.position = start + 1;
                    return produce(p, token_string, start, 0);
                }
                const uint32_t at = find_byte(w, start + 1, end, '"');
                if (at < end) {
                    p.position = at + 1;
                    return produce(p, token_string, start, at - start);
                }
            }
        } else if (b == '>') {
            p.position = pos + 1;
            p.state = state_content;
            return produce(p, token_close, pos, 1);
        } else if (b == '=') {
            p.position = pos + 1;
            return produce(p, token_equals, pos, 1);
        } else if (b == '<' && pos + 1 < end) {
            const uint8_t c = w[pos + 1];
            if (c == '/') {
                p.position = pos + 2;
                return produce(p, token_end_open, pos, 2);
            }
            if (c != '!' && c != '?') {
                p.position = pos + 1;
                return produce(p, token_open, pos, 1);
            }
        } else if (b == '/' && pos + 1 < end && w[pos + 1] == '>') {
            p.position = pos + 2;
            return produce(p, token_empty_close, pos, 2);
        }
    }
slow:
    p.position = pos;
    return scan_slow(p);
}

// ---- Prolog ---------------------------------------------------------------------------------

// Skips white space, finds the first '<' and, when it opens "<?xml", scans the
// declaration's pseudo-attributes up to "?>". Whatever the declaration holds that does not
// fit is left to the element parser, which rejects it.
uint32_t parse_prolog(parser& p) {
    for (;;) {
        while (p.position < p.end && is_space(p.window[p.position]))
            ++p.position;
        if (p.position < p.end || p.input_complete) break;
        p.token.start = p.anchor.start = p.position;
        uint32_t result = fill(p);
        if (result) return result;
    }
    if (p.position == p.end || p.window[p.position] != '<') return KORB_XML_MALFORMED;
    p.token.start = p.anchor.start = p.position; // keep the '<' for stepping back
    ++p.position;
    uint32_t result = ensure(p, 1);
    if (result) return result;
    if (p.position == p.end || p.window[p.position] != '?') {
        --p.position;
        return 0;
    }
    ++p.position;
    result = ensure(p, 4);
    if (result) return result;
    if (p.end - p.position < 4) return KORB_XML_MALFORMED;
    const uint8_t* w = p.window + p.position;
    if (w[0] != 'x' || w[1] != 'm' || w[2] != 'l') return KORB_XML_MALFORMED;
    p.position += 3;
    for (;;) {
        if (scan(p) != 0) return 0;
        if (p.token_type == token_decl_close) {
            p.token_type = token_none;
            return 0;
        }
        if (p.token_type != token_string) return 0;
        if (scan(p) != 0 || p.token_type != token_equals) return 0;
        if (scan(p) != 0 || p.token_type != token_string) return 0;
    }
}

// ---- Element parser -------------------------------------------------------------------------

inline const char* at(const parser& p, uint32_t offset) {
    return reinterpret_cast<const char*>(p.window + offset);
}

inline void anchor_token(parser& p) {
    p.anchor = p.token;
}

// Whether two runs of window bytes are equal. Names of 4 to 8 bytes, the usual ones,
// take two overlapping 4-byte compares.
inline bool same_bytes(const uint8_t* a, const uint8_t* b, uint32_t length) {
    auto load4 = [](const uint8_t* at) {
        uint32_t v;
        memcpy(&v, at, sizeof v);
        return v;
    };
    if (length >= 4 && length <= 8)
        return load4(a) == load4(b) && load4(a + length - 4) == load4(b + length - 4);
    for (; length >= 8; length -= 8, a += 8, b += 8)
        if (load_word(a) != load_word(b)) return false;
    for (; length > 0; --length)
        if (*a++ != *b++) return false;
    return true;
}

// An open element: its start name's hash and where the name lies in the input.
struct open_element {
    uint32_t hash;  // computed at the start tag in stream mode, at the end tag otherwise
    uint32_t start; // offset of the name from the start of the input
    uint32_t length;
};

// Whether an end tag's name closes the element: equal 65599-hashes. Equal bytes have
// equal hashes, so while the start name is still in the window the bytes are compared
// first and the hashes only when they differ.
inline bool end_name_matches(const parser& p, const open_element& e, uint32_t start, uint32_t length) {
    const uint8_t* name = p.window + start;
    if (e.start >= p.discarded) {
        const uint8_t* start_name = p.window + (e.start - p.discarded);
        if (e.length == length && same_bytes(start_name, name, length)) return true;
        if (!p.stream) return name_hash(start_name, e.length) == name_hash(name, length);
    }
    return e.hash == name_hash(name, length);
}

// ---- Element parser fast paths -------------------------------------------------------------

// Each takes one common shape of markup that lies wholly in the window in one step and
// leaves the scanner exactly where scan() would after the same tokens; it hands the token
// back in a local, so that the element parser never reloads a token it has just stored (a
// load of half a just-stored span stalls). On any other shape (the window end, white
// space or another byte where the shape has none) it changes nothing and returns false or
// token_none, and the element parser calls the scanner. All of them run in the markup state
// unless they say otherwise.
//
// Streaming says whether the window can move: a stream parse stores every token and the
// anchor in the parser record, where a refill finds the bytes it must keep and shifts
// their offsets. A text parse never refills, so its tokens live in locals only.

// The token the scanner would have produced, with the position after it.
template <bool Streaming>
KORB_ALWAYS_INLINE span take(parser& p, uint32_t& cursor, uint32_t type, uint32_t start, uint32_t length,
                             uint32_t position) {
    cursor = position;
    if constexpr (Streaming) produce(p, type, start, length);
    return {start, length};
}

// A name right at the position: an element's name after '<' or "</".
template <bool Streaming> KORB_ALWAYS_INLINE bool take_name(parser& p, uint32_t& cursor, span* out) {
    const uint8_t* const w = p.window;
    const uint32_t end = p.end;
    const uint32_t pos = cursor;
    if (pos == end || !is_name(w[pos])) return false;
    const uint32_t name_end = skip_name(w, pos + 1, end);
    if (name_end == end) return false;
    *out = take<Streaming>(p, cursor, token_string, pos, name_end - pos, name_end);
    return true;
}

// An end tag's name and '>' when the name is the open element's, a plain name (not a
// quoted one: the byte before it is not '"'), still in the window: compared in place of
// scanned, since the bytes of a plain name are all name characters. Leaves the scanner
// after the '>' in the content state.
template <bool Streaming>
KORB_ALWAYS_INLINE bool take_end_name(parser& p, uint32_t& cursor, const open_element& e, span* out_name,
                                      span* out_close) {
    const uint8_t* const w = p.window;
    const uint32_t pos = cursor;
    const uint32_t discarded = Streaming ? p.discarded : 0;
    if (e.start <= discarded || p.end - pos <= e.length || w[pos + e.length] != '>') return false;
    const uint32_t start = e.start - discarded;
    if (w[start - 1] == '"' || !same_bytes(w + start, w + pos, e.length)) return false;
    *out_name = {pos, e.length};
    if constexpr (Streaming) p.anchor = make_span(pos, e.length);
    p.state = state_content;
    *out_close = take<Streaming>(p, cursor, token_close, pos + e.length, 1, pos + e.length + 1);
    return true;
}

// ` name="value"`: one blank, the attribute's name, '=' and a quoted value.
template <bool Streaming>
KORB_ALWAYS_INLINE bool take_attribute(parser& p, uint32_t& cursor, span* out_name, span* out_value) {
    const uint8_t* const w = p.window;
    const uint32_t end = p.end;
    const uint32_t pos = cursor;
    if (end - pos < 5 || w[pos] != ' ' || !is_name(w[pos + 1])) return false;
    const uint32_t name_end = skip_name(w, pos + 2, end);
    if (end - name_end < 3 || w[name_end] != '=' || w[name_end + 1] != '"') return false;
    const uint32_t value_end = find_byte(w, name_end + 2, end, '"');
    if (value_end == end) return false;
    *out_name = {pos + 1, name_end - (pos + 1)};
    if constexpr (Streaming) p.attribute = make_span(out_name->start, out_name->length);
    *out_value =
        take<Streaming>(p, cursor, token_string, name_end + 2, value_end - (name_end + 2), value_end + 1);
    return true;
}

// '>' or "/>" right at the position: the end of a start tag.
template <bool Streaming> KORB_ALWAYS_INLINE uint32_t take_tag_close(parser& p, uint32_t& cursor, span* out) {
    const uint8_t* const w = p.window;
    const uint32_t pos = cursor;
    if (pos == p.end) return token_none;
    if (w[pos] == '>') {
        p.state = state_content;
        *out = take<Streaming>(p, cursor, token_close, pos, 1, pos + 1);
        return token_close;
    }
    if (w[pos] == '/' && p.end - pos >= 2 && w[pos + 1] == '>') {
        *out = take<Streaming>(p, cursor, token_empty_close, pos, 2, pos + 2);
        return token_empty_close;
    }
    return token_none;
}

// In content (the content state, or the markup state after "/>" or a text run): white
// space, then a text run (content state only), a start tag's '<' or an end tag's "</".
template <bool Streaming> KORB_ALWAYS_INLINE uint32_t take_content(parser& p, uint32_t& cursor, span* out) {
    const uint8_t* const w = p.window;
    const uint32_t end = p.end;
    const uint32_t pos = skip_space(w, cursor, end);
    if (end - pos < 2) return token_none;
    if (w[pos] != '<') {
        if (p.state != state_content) return token_none;
        const uint32_t text_end = find_byte(w, pos + 1, end, '<');
        if (text_end == end) return token_none;
        p.state = state_markup;
        *out = take<Streaming>(p, cursor, token_string, pos, text_end - pos, text_end);
        return token_string;
    }
    p.state = state_markup;
    const uint8_t c = w[pos + 1];
    if (c == '/') {
        *out = take<Streaming>(p, cursor, token_end_open, pos, 2, pos + 2);
        return token_end_open;
    }
    if (c == '!' || c == '?') {
        cursor = pos;
        return token_none;
    }
    *out = take<Streaming>(p, cursor, token_open, pos, 1, pos + 1);
    return token_open;
}

// scan() out of line, for the element parser's uncommon steps: the common ones have the
// fast paths, and one copy of the scanner keeps the element parser's loops small.
KORB_NOINLINE uint32_t scan_step(parser& p) {
    return scan(p);
}

// Keeps the current token as the anchor: a stream parse only, for in a text parse the
// element parser's locals are the anchor.
template <bool Streaming> KORB_ALWAYS_INLINE void keep_anchor(parser& p) {
    if constexpr (Streaming) anchor_token(p);
}

// scan_step() from the cursor, with the position after it in the cursor and the token it
// produced in *out_type and *out.
KORB_ALWAYS_INLINE uint32_t scan_token(parser& p, uint32_t& cursor, uint32_t* out_type, span* out) {
    p.position = cursor;
    const uint32_t result = scan_step(p);
    cursor = p.position;
    *out_type = p.token_type;
    *out = p.token;
    return result;
}

// ---- Element parser -------------------------------------------------------------------------

// Parses the root element and everything inside it. One record per open element on a
// fixed stack; the start tag of an element that would sit deeper than KORB_XML_MAX_DEPTH
// ends the run. The common shapes go through the fast paths above, everything else
// through scan() token by token. The events' arguments are locals: `open_token` (the '<'
// of the start tag), `name` (the anchor while the element's tags are read), `token` and
// `attribute`. A stream parse mirrors them in p.anchor, p.token and p.attribute and reads
// them back after each scan(), which may have moved the window. The position is the
// local `cursor` (kept in a register across the callbacks, where a reload of p.position
// would wait for its store), written back to p.position for the scanner and on return.
template <bool Streaming> KORB_ALWAYS_INLINE uint32_t parse_elements(parser& p, uint32_t& cursor) {
    open_element open[KORB_XML_MAX_DEPTH];
    uint32_t depth = 0;
    uint32_t result;
    uint32_t type;
    span token;
    if (p.token_type == token_none && (result = scan_token(p, cursor, &type, &token)) != 0) return result;
    type = p.token_type;
    token = p.token;
    for (;;) {
        // A start tag: the open token is pending.
        if (type != token_open) return KORB_XML_MALFORMED;
        keep_anchor<Streaming>(p);
        span open_token = token;
        span name;
        if (!take_name<Streaming>(p, cursor, &name)) {
            if ((result = scan_token(p, cursor, &type, &name)) != 0) return result;
            if (type != token_string || name.length == 0) return KORB_XML_MALFORMED;
            if constexpr (Streaming) open_token = p.anchor;
        }
        open_element element = {0, name.start + (Streaming ? p.discarded : 0), name.length};
        if constexpr (Streaming) element.hash = name_hash(p.window + name.start, name.length);
        result = p.callback(KORB_XML_EVENT_ELEMENT_START, p.user, at(p, open_token.start), open_token.length,
                            at(p, name.start), name.length);
        keep_anchor<Streaming>(p);
        if (result) return result;
        // Attributes, up to '>' or "/>".
        for (;;) {
            span attribute;
            if (!take_attribute<Streaming>(p, cursor, &attribute, &token)) {
                type = take_tag_close<Streaming>(p, cursor, &token);
                if (type != token_none) break;
                if ((result = scan_token(p, cursor, &type, &token)) != 0) return result;
                if (type == token_close || type == token_empty_close) break;
                if (type != token_string || token.length == 0) return KORB_XML_MALFORMED;
                p.attribute = token;
                if ((result = scan_token(p, cursor, &type, &token)) != 0) return result;
                if (type != token_equals) return KORB_XML_MALFORMED;
                if ((result = scan_token(p, cursor, &type, &token)) != 0) return result;
                if (type != token_string) return KORB_XML_MALFORMED;
                attribute = p.attribute;
            }
            result = p.callback(KORB_XML_EVENT_ATTRIBUTE, p.user, at(p, attribute.start), attribute.length,
                                at(p, token.start), token.length);
            if (result) return result;
        }
        if (type == token_empty_close) {
            if constexpr (Streaming) name = p.anchor;
            result = p.callback(KORB_XML_EVENT_ELEMENT_END, p.user, at(p, name.start), name.length,
                                at(p, token.start), token.length);
            keep_anchor<Streaming>(p);
            if (result || depth == 0) return result;
        } else {
            open[depth++] = element;
        }
        // Content of the innermost open element, until a child's start tag or an end tag
        // that closes the root.
        for (;;) {
            type = take_content<Streaming>(p, cursor, &token);
            if (type == token_none && (result = scan_token(p, cursor, &type, &token)) != 0) return result;
            keep_anchor<Streaming>(p);
            if (type == token_string) {
                if (token.length == 0) return KORB_XML_MALFORMED;
                result =
                    p.callback(KORB_XML_EVENT_TEXT, p.user, at(p, token.start), token.length, nullptr, 0);
                if (result) return result;
                continue;
            }
            if (type == token_open) {
                if (depth >= KORB_XML_MAX_DEPTH) return KORB_XML_TOO_DEEP;
                break;
            }
            if (type != token_end_open) return KORB_XML_MALFORMED;
            // The end tag's name, then its '>'.
            if (!take_end_name<Streaming>(p, cursor, open[depth - 1], &name, &token)) {
                if (!take_name<Streaming>(p, cursor, &name)) {
                    if ((result = scan_token(p, cursor, &type, &name)) != 0) return result;
                    if (type != token_string) return KORB_XML_MALFORMED;
                }
                if (!end_name_matches(p, open[depth - 1], name.start, name.length)) return KORB_XML_MALFORMED;
                keep_anchor<Streaming>(p);
                if (cursor < p.end && p.window[cursor] == '>') {
                    p.state = state_content;
                    token = take<Streaming>(p, cursor, token_close, cursor, 1, cursor + 1);
                } else {
                    if ((result = scan_token(p, cursor, &type, &token)) != 0) return result;
                    if (type != token_close) return KORB_XML_MALFORMED;
                    if constexpr (Streaming) name = p.anchor;
                }
            }
            result = p.callback(KORB_XML_EVENT_ELEMENT_END, p.user, at(p, name.start), name.length,
                                at(p, token.start), token.length);
            keep_anchor<Streaming>(p);
            if (result || --depth == 0) return result;
        }
    }
}

template <bool Streaming> uint32_t parse_root(parser& p) {
    uint32_t cursor = p.position;
    const uint32_t result = parse_elements<Streaming>(p, cursor);
    p.position = cursor;
    return result;
}

uint32_t run(parser& p) {
    uint32_t result = parse_prolog(p);
    if (result == 0) result = p.stream ? parse_root<true>(p) : parse_root<false>(p);
    return result;
}

inline uint32_t final_result(uint32_t result) {
    return korb_code_number(result) == KORB_STREAM_END_NUMBER ? 0 : result;
}

} // namespace

// ---- Entry points ---------------------------------------------------------------------------

uint32_t korb_xml_parser_run_buffer(const char* text, uint32_t length, korb_xml_event_callback callback,
                                    void* user) {
    if (!text || !callback || length == 0) return KORB_XML_INVALID_ARGUMENT;
    parser p = {};
    p.input_complete = 1;
    p.window = reinterpret_cast<uint8_t*>(const_cast<char*>(text)); // never written in text mode
    p.capacity = p.end = length;
    p.callback = callback;
    p.user = user;
    return final_result(run(p));
}

uint32_t korb_xml_parser_run_string(const char* text, korb_xml_event_callback callback, void* user) {
    if (!text) return KORB_XML_INVALID_ARGUMENT;
    return korb_xml_parser_run_buffer(text, static_cast<uint32_t>(strlen(text)), callback, user);
}

uint32_t korb_xml_parser_run_stream(korb_stream* stream, korb_xml_event_callback callback, void* user) {
    if (!stream || !callback) return KORB_XML_INVALID_ARGUMENT;
    parser p = {};
    p.stream = stream;
    p.callback = callback;
    p.user = user;
    uint32_t result = run(p);
    if (p.end > p.position) {
        uint32_t pushed = korb_stream_push_back(stream, p.window + p.position, p.end - p.position);
        if (pushed != 0 && !korb_code_is_failure(result)) result = pushed;
    }
    korb_memory_free(p.window);
    return final_result(result);
}

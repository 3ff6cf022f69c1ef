/*
 * korb_xml_glue.cpp - guarded parse entries, the timing record and reference decoding.
 *
 * The entries wrap the parser of korb_xml.cpp with the initialization check, the failure
 * records and, for text parses, the timing record of log package 0x35. The decoder turns
 * the references the parser leaves in values and text into bytes; its write position
 * never passes its read position, which makes in-place decoding safe and bounds the
 * output by the input.
 */
#include "xml/korb_xml_glue.h"

#include <string.h>

#include "core/korb_log.h"
#include "core/korb_time.h"
#include "kestro_manager_contract.h"
#include "text/korb_string.h"

namespace {

constexpr const char* log_source = "korb_xml_glue";

// Line numbers the records of this unit carry: fixed, part of the log contract (log
// readers match on them), except the last, fixed so that it does not move with edits.
constexpr uint32_t line_parse_not_initialized = 524;
constexpr uint32_t line_timing = 528;
constexpr uint32_t line_parse_failed = 530;
constexpr uint32_t line_stream_failed = 564;
constexpr uint32_t line_unescape_not_initialized = 576;
constexpr uint32_t line_unescape_invalid_argument = 580;

constexpr uint32_t timing_code = KORB_PACKAGE_TIMING << 16;

inline bool timing_enabled() {
    return (korb_log_package_masks[KORB_PACKAGE_TIMING] & KORB_LOG_LEVEL_TRACE) != 0;
}

} // namespace

// ---- Parse entries --------------------------------------------------------------------------

uint32_t korb_xml_parse_str(const char* text, korb_xml_event_callback callback, void* user) {
    if (!korb_xml_is_initialized())
        return korb_log_failure(line_parse_not_initialized, log_source, KORB_XML_NOT_INITIALIZED);
    uint64_t started = 0;
    bool timed = false;
    if (timing_enabled()) {
        started = korb_time_now_us();
        timed = true;
    }
    uint32_t result = korb_xml_parser_run_string(text, callback, user);
    uint64_t elapsed = 0;
    if (timing_enabled()) {
        uint64_t finished = korb_time_now_us();
        if (timed && finished >= started) elapsed = finished - started;
    }
    if (timing_enabled()) {
        korb_log_write(KORB_PACKAGE_TIMING, KORB_LOG_LEVEL_TRACE, line_timing, log_source, timing_code,
                       "%s|%10llu|%s|%u|0x%08X|%s", "CNT", static_cast<unsigned long long>(elapsed),
                       "xml parse str", korb_string_size(text), result, "");
    }
    return korb_log_failure(line_parse_failed, log_source, result);
}

uint32_t korb_xml_parse_stream(korb_stream* stream, korb_xml_event_callback callback, void* user) {
    return korb_log_failure(line_stream_failed, log_source,
                            korb_xml_parser_run_stream(stream, callback, user));
}

// ---- Reference decoding ---------------------------------------------------------------------

namespace {

struct entity {
    const char* text;
    uint32_t length;
    char value;
};

// Tried in this order.
constexpr entity entities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&apos;", 6, '\''}, {"&quot;", 6, '"'},
};

// The value of a digit in the base, or -1.
inline int digit_value(uint8_t c, uint32_t base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16) {
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
}

constexpr uint32_t no_room = UINT32_MAX;

// Decodes the reference at text[i] == '&' into out[o..capacity), o below the capacity.
// Returns the input bytes it consumed (0 when no whole reference starts there) and adds
// the bytes written to o; returns no_room and writes nothing when a character reference
// would not fit.
uint32_t decode_reference(const char* text, uint32_t length, uint32_t i, char* out, uint32_t& o,
                          uint32_t capacity) {
    const uint32_t left = length - i;
    for (const entity& e : entities) {
        if (e.length <= left && memcmp(text + i, e.text, e.length) == 0) {
            out[o++] = e.value;
            return e.length;
        }
    }
    if (left < 4 || text[i + 1] != '#') return 0;
    uint32_t j = i + 2;
    uint32_t base = 10;
    if (text[j] == 'x') {
        base = 16;
        ++j;
    }
    uint32_t value = 0;
    int d;
    while (j < length && (d = digit_value(static_cast<uint8_t>(text[j]), base)) >= 0) {
        value = value * base + static_cast<uint32_t>(d);
        ++j;
    }
    if (j == length || text[j] != ';') return 0;
    uint32_t count = korb_xml_utf8_encode(value, nullptr);
    if (count > capacity - o) return no_room;
    korb_xml_utf8_encode(value, reinterpret_cast<uint8_t*>(out + o));
    o += count;
    return j + 1 - i;
}

} // namespace

uint32_t korb_xml_unescape(const char* text, uint32_t length, char** buffer, uint32_t* size) {
    if (!korb_xml_is_initialized())
        return korb_log_failure(line_unescape_not_initialized, log_source, KORB_XML_NOT_INITIALIZED);
    if (!text || length == 0) return 0;
    if (!buffer || !size || (*size != 0 && !*buffer))
        return korb_log_failure(line_unescape_invalid_argument, log_source, KORB_XML_INVALID_ARGUMENT);
    uint32_t capacity = *size;
    char* out = *buffer;
    if (capacity == 0) {
        if (length == UINT32_MAX) return KORB_XML_OUT_OF_MEMORY;
        out = static_cast<char*>(korb_memory_alloc(length + 1));
        if (!out) return KORB_XML_OUT_OF_MEMORY;
        *buffer = out;
        capacity = length + 1;
    }
    uint32_t i = 0;
    uint32_t o = 0;
    while (o < capacity) {
        const void* amp = memchr(text + i, '&', length - i);
        uint32_t stop = amp ? static_cast<uint32_t>(static_cast<const char*>(amp) - text) : length;
        uint32_t run = stop - i;
        if (run > capacity - o) run = capacity - o;
        // Decoding in place leaves the text before the first reference where it is.
        if (out + o != text + i) memmove(out + o, text + i, run);
        o += run;
        i += run;
        if (i < stop || i == length || o == capacity) break;
        uint32_t consumed = decode_reference(text, length, i, out, o, capacity);
        if (consumed == no_room) break;
        if (consumed == 0) {
            out[o++] = '&';
            consumed = 1;
        }
        i += consumed;
        if (i == length) break;
    }
    *size = o;
    if (o < capacity) out[o] = 0;
    return 0;
}

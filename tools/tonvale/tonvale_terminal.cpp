// tonvale_terminal.cpp - text made safe for a terminal (see terminal_text in tonvale.h).
//
// A terminal acts on control characters: a newline in a metadata value fakes a result row, an
// escape sequence recolours the screen or sets the window title, a bidirectional override
// shows a name backwards. Such characters are written as escapes, everything printable as it
// is, so that titles in any script read as they should.
#include <algorithm>
#include <cstdio>

#include "tonvale.h"

namespace tonvale {

namespace {

// The code point of the UTF-8 sequence at text[i] and its length, or length 0 when the bytes
// there are not a well-formed sequence (overlong forms and surrogates included).
struct decoded {
    uint32_t point = 0;
    size_t length = 0;
};

decoded decode(std::string_view text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    if (length == 0 || i + length > text.size()) return {};
    uint32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {};
        point = (point << 6) | (byte(i + k) & 0x3Fu);
    }
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {};
    return {point, length};
}

// Characters a terminal acts on instead of showing.
bool is_control(uint32_t point) {
    bool c0 = point < 0x20, del = point == 0x7F, c1 = point >= 0x80 && point <= 0x9F;
    bool bidi = (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) ||
                point == 0x200E || point == 0x200F || point == 0x061C;
    return c0 || del || c1 || bidi;
}

void escape(std::string& out, const char* format, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

} // namespace

std::string terminal_text(std::string_view text, size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit ? limit * 4 : text.size()));
    size_t shown = 0, i = 0;
    while (i < text.size()) {
        if (limit && shown == limit) {
            out += "...(" + std::to_string(text.size()) + " bytes)";
            break;
        }
        decoded d = decode(text, i);
        if (d.length == 0) {
            escape(out, "\\x%02X", static_cast<unsigned char>(text[i]));
            i += 1;
        } else if (is_control(d.point)) {
            escape(out, d.point < 0x80 ? "\\x%02X" : "\\u%04X", d.point);
            i += d.length;
        } else {
            out.append(text.substr(i, d.length));
            i += d.length;
        }
        ++shown;
    }
    return out;
}

} // namespace tonvale

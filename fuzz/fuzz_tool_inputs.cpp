// Fuzz target of the tool's input reader: one input line parsed as JSON into its members, and
// the terminal text made of it.
//
// parse_json_line must never throw or crash, whatever the line (numbers out of range, NULs,
// deep nesting, a member with many members), and what it accepts keeps its promises: no NUL
// in a key or a text, no object member with more than the cap. terminal_text must leave no
// byte a terminal acts on, keep its result well-formed and unchanged when escaped again, and
// stop near its limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tonvale.h"
#include "tonvale_lines.h"

namespace tonvale {
// The tool's interrupt flag, which the line reader consults; never set here.
std::atomic<int> interrupted{0};
} // namespace tonvale

namespace {

constexpr uint32_t max_members = 8; // small, so that the cap is met often
constexpr size_t text_limit = 16;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool holds_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

void check_members(const tonvale::json_line& line) {
    for (const auto& [name, member] : line) {
        check(!holds_nul(name) && !holds_nul(member.text));
        check(member.members.size() <= max_members);
        for (const auto& [key, value] : member.members)
            check(!holds_nul(key) && !holds_nul(value));
        for (const std::string& item : member.items)
            check(!holds_nul(item));
    }
}

void check_terminal_text(const std::string& text) {
    std::string shown = tonvale::terminal_text(text, 0);
    for (unsigned char c : shown)
        check(c >= 0x20 && c != 0x7F);
    check(tonvale::terminal_text(shown, 0) == shown);
    std::string cut = tonvale::terminal_text(text, text_limit);
    // Each character shown takes at most six bytes ("\u202E"), the note a few more.
    check(cut.size() <= text_limit * 6 + 32);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    tonvale::json_line line;
    std::string reason;
    if (tonvale::parse_json_line(text, max_members, line, reason))
        check_members(line);
    else
        check(!reason.empty() && line.empty());
    check_terminal_text(text);
    check_terminal_text(reason);
    return 0;
}

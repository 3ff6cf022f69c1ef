// tonvale_lines.cpp - capped lines and JSON lines of the input reader (see the header).
#include "tonvale_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tonvale.h"

namespace tonvale {

// ---- Lines ------------------------------------------------------------------------------------

namespace {
// Bytes asked of the input per read.
constexpr size_t read_chunk = size_t{64} << 10;
} // namespace

namespace {
std::string kept_head;   // read from standard input, not yet handed on
bool head_taken = false; // the head was read (whatever is left of it is in kept_head)
} // namespace

// Peeks at the start of standard input without losing it: the bytes are also put in kept_head,
// which read_standard_input hands out first. It must run before anything else reads the
// descriptor. The first call fixes the head; later calls return the same bytes whatever size they
// ask for.
const std::string& standard_input_head(size_t bytes) {
    static std::string head;
    if (head_taken) return head;
    head_taken = true;
    char buffer[256];
    bytes = std::min(bytes, sizeof buffer);
    size_t got = 0;
    // A pipe may deliver fewer bytes than asked, so reading goes on until the head is full or the
    // input ends.
    while (got < bytes) {
        ssize_t n = ::read(STDIN_FILENO, buffer + got, bytes - got);
        if (n < 0 && errno == EINTR && !interrupted) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    head.assign(buffer, got);
    kept_head = head;
    return head;
}

// Behaves like read(), with -1 and errno on failure. While some of the head is left it returns
// only that, even if more was asked: with 16 bytes kept and a 65536-byte buffer the first call
// gives 16, the next reads the descriptor.
long read_standard_input(void* buffer, size_t size) {
    if (!kept_head.empty()) {
        size_t n = std::min(size, kept_head.size());
        std::memcpy(buffer, kept_head.data(), n);
        kept_head.erase(0, n);
        return static_cast<long>(n);
    }
    return static_cast<long>(::read(STDIN_FILENO, buffer, size));
}

line_reader::~line_reader() {
    // Standard input is not the reader's to close. A descriptor opened here is closed even when
    // open() refuses it afterwards, because own_fd_ is set before those checks.
    if (own_fd_) ::close(fd_);
}

bool line_reader::open(const std::string& path, std::string& reason) {
    if (path == "-") {
        fd_ = STDIN_FILENO;
    } else {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            reason = std::strerror(errno);
            return false;
        }
        own_fd_ = true;
    }
    struct stat info {};
    if (fstat(fd_, &info) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        reason = "is a directory";
        return false;
    }
    // A terminal is a character device too, so isatty lets it through for typed input, while
    // devices such as /dev/zero, which never end, are refused.
    bool device = S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode);
    if (device && !isatty(fd_)) {
        reason = "is a device, not a file";
        return false;
    }
    buffer_.resize(read_chunk);
    return true;
}

// Replaces the used-up buffer. True means either new data or the end of input, so the caller must
// look at eof_ next; false is a read error, with its text in reason_.
bool line_reader::fill() {
    begin_ = end_ = 0;
    while (!eof_) {
        // Standard input goes through read_standard_input so that a head peeked at earlier is not
        // lost.
        ssize_t got = own_fd_ ? ::read(fd_, buffer_.data(), buffer_.size())
                              : read_standard_input(buffer_.data(), buffer_.size());
        if (got > 0) {
            end_ = static_cast<size_t>(got);
            return true;
        }
        // errno is meaningful only after a negative result, so got == 0 is tested first. An EINTR
        // without the interrupted flag matches neither branch and the read is repeated.
        if (got == 0 || (errno == EINTR && interrupted)) {
            eof_ = true; // an interrupt ends the input; the caller sees the flag
        } else if (errno != EINTR) {
            reason_ = std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Builds a line from as many buffers as it spans. Once the input has ended, further calls return
// end again.
line_reader::result line_reader::next(std::string& text) {
    text.clear();
    bool any = false, long_line = false;
    for (;;) {
        if (begin_ == end_) {
            if (!fill()) return failed;
            if (eof_) break;
        }
        any = true;
        const char* start = buffer_.data() + begin_;
        const char* stop = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        size_t piece = stop ? static_cast<size_t>(stop - start) : end_ - begin_;
        // Tested before appending, so text never grows past cap_. The newline isn't counted.
        if (!long_line && text.size() + piece > cap_) {
            long_line = true;
            text.clear();
            // clear() alone would keep the capacity; this asks to give the memory back while the
            // rest of the line is read and thrown away.
            text.shrink_to_fit();
        }
        if (!long_line) text.append(start, piece);
        // Steps over the newline as well: for "ab\ncd" piece is 2 and begin_ moves to 3, the 'c'.
        // bytes_ also counts the parts of a line that are thrown away.
        begin_ += piece + (stop ? 1 : 0);
        bytes_ += piece + (stop ? 1 : 0);
        if (stop) break;
    }
    // Bytes without a final newline still make a last line, while an input that ends in a newline
    // gives no extra empty one.
    if (!any) return end;
    // Lines that are too long are counted too, so the numbers in messages match the file.
    ++number_;
    if (long_line) return too_long;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return line;
}

// ---- JSON lines -------------------------------------------------------------------------------

namespace {

using json = nlohmann::json;
using shape = json_member::shape;

// The parser's message in a user's words, without the library's prefix: "not valid JSON at
// byte 7: syntax error while parsing value - invalid literal (near '{oo')", or for a number
// the parser cannot hold, "number out of range at byte 9: 1e400".
std::string parser_reason(size_t byte, const std::string& token, const nlohmann::detail::exception& e) {
    // The id nlohmann::json gives to a number too large to be held, such as 1e400.
    constexpr int number_overflow = 406;
    std::string at = " at byte " + std::to_string(byte);
    if (e.id == number_overflow) return "number out of range" + at + ": " + terminal_text(token, 40);
    std::string what = e.what();
    if (size_t close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
        what = what.substr(close + 2);
    if (what.rfind("parse error", 0) == 0)
        if (size_t colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    if (size_t last = what.find("; last read: "); last != std::string::npos) what = what.substr(0, last);
    std::string text = "not valid JSON" + at + ": " + what;
    if (!token.empty()) text += " (near '" + terminal_text(token, 40) + "')";
    return text;
}

// SAX events to json_member values. Depth 1 is the line's object, 2 a member's array or
// object, 3 and deeper values that are not kept.
class line_handler {
  public:
    line_handler(json_line& out, uint32_t max_members) : out_(out), max_members_(max_members) {}
    std::string reason;

    bool null() { return scalar(shape::null, {}); }
    bool boolean(bool value) { return scalar(shape::boolean, value ? "true" : "false"); }
    bool number_integer(json::number_integer_t value) { return scalar(shape::number, std::to_string(value)); }
    bool number_unsigned(json::number_unsigned_t value) {
        return scalar(shape::number, std::to_string(value));
    }
    // Keeps the number as it was written, so 1.10 stays "1.10" and isn't rounded through a double.
    bool number_float(json::number_float_t, const std::string& text) { return scalar(shape::number, text); }
    bool string(std::string& value) { return refuse_nul(value) && scalar(shape::string, std::move(value)); }
    bool binary(json::binary_t&) { return true; } // never produced by JSON text
    bool start_object(size_t) { return open(shape::object); }
    bool start_array(size_t) { return open(shape::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        if (!refuse_nul(name)) return false;
        // Names at depth 3 and deeper are dropped, though they are still checked for NUL. Later
        // events write through current_ until the next name at depth 1.
        if (depth_ == 1) {
            current_name_ = name;
            current_ = &out_[name];
            *current_ = json_member{}; // a member given twice: the last one holds
        } else if (depth_ == 2) {
            return member_key(name);
        }
        return true;
    }
    bool parse_error(size_t byte, const std::string& token, const nlohmann::detail::exception& e) {
        reason = parser_reason(byte, token, e);
        return false;
    }

  private:
    bool refuse_nul(const std::string& text) {
        if (text.find('\0') == std::string::npos) return true;
        reason = "a string holds a NUL character (\\u0000)";
        return false;
    }
    bool not_an_object() {
        reason = "not a JSON object";
        return false;
    }
    bool open(shape kind) {
        ++depth_;
        if (depth_ == 1) return kind == shape::object || not_an_object();
        if (depth_ == 2) {
            current_->kind = kind;
        } else if (depth_ == 3 && current_->mixed.empty()) {
            // Notes only the first nested value. members.back() exists, because in an object the
            // name always arrives before its value.
            current_->mixed = current_->kind == shape::object ? current_->members.back().first : "an item";
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool member_key(const std::string& name) {
        std::vector<std::pair<std::string, std::string>>& members = current_->members;
        if (members.size() >= max_members_) {
            reason = "\"" + current_name_ + "\" has more than " + std::to_string(max_members_) + " members";
            return false;
        }
        // At most max_members_ members: a linear search stays small.
        if (std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == name; })) {
            reason = "\"" + current_name_ + "\" gives \"" + name + "\" twice";
            return false;
        }
        // The value starts empty and is filled by the scalar event that follows; a nested array or
        // object leaves it empty and sets mixed instead.
        members.emplace_back(name, std::string());
        return true;
    }
    bool scalar(shape kind, std::string text) {
        // A line that is just a value, such as 42, has opened no object, so current_ is still null
        // and must not be touched.
        if (depth_ == 0) return not_an_object();
        if (depth_ == 1) {
            current_->kind = kind;
            current_->text = std::move(text);
        } else if (depth_ == 2 && current_->kind == shape::array) {
            if (kind == shape::string)
                current_->items.push_back(std::move(text));
            else if (current_->mixed.empty())
                current_->mixed = "an item";
        } else if (depth_ == 2) {
            // A null in an object is noted by name as a value of the wrong kind; in an array, any
            // item that isn't a string is noted.
            if (kind == shape::null && current_->mixed.empty())
                current_->mixed = current_->members.back().first;
            current_->members.back().second = std::move(text);
        }
        return true;
    }

    json_line& out_;
    uint32_t max_members_;
    uint32_t depth_ = 0;
    std::string current_name_;
    json_member* current_ = nullptr;
};

} // namespace

bool parse_json_line(const std::string& text, uint32_t max_members, json_line& out, std::string& reason) {
    out.clear();
    line_handler handler(out, max_members);
    try {
        // A handler method that returns false ends the parse with its own reason set. Text after
        // the closing brace is an error too, because sax_parse is strict by default.
        if (json::sax_parse(text, &handler)) return true;
        reason = handler.reason.empty() ? "not valid JSON" : handler.reason;
    } catch (const std::bad_alloc&) {
        reason = "out of memory while reading the line";
    } catch (const std::exception& e) {
        reason = std::string("cannot be read: ") + e.what();
    }
    // Members read before the failure are dropped, so the caller never sees half a line.
    out.clear();
    return false;
}

} // namespace tonvale

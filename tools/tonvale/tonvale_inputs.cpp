// tonvale_inputs.cpp - query files, plain fingerprint files and reference files (see the header).
#include "tonvale_inputs.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tonvale {

namespace {

using json = nlohmann::ordered_json; // metadata keeps the order of the file

// Strips spaces and all control characters, tabs and carriage returns included. For "\t ab \r"
// begin stops at 2 and end at 4, leaving "ab". A blank text brings begin up to end and gives "".
std::string trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, and
    // would be cut off as if it were white space.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    return text.substr(begin, end - begin);
}

// A "#" counts only as the first visible character; later in a line it is data. The empty test
// must come first, as it guards t[0].
bool blank_or_comment(const std::string& line) {
    std::string t = trim(line);
    return t.empty() || t[0] == '#';
}

// The string member `key` of an object: absent gives "", a non-string gives an error.
bool string_member(const json& object, const char* key, std::string& out, std::string& reason) {
    auto it = object.find(key);
    // null counts as absent. out is left untouched in both cases, so callers pass a string that is
    // already empty.
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) {
        reason = std::string("\"") + key + "\" must be a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// The fingerprint of an object: "fingerprint" or "fingerprint_file" (relative to base), exactly one.
bool fingerprint_member(const json& object, const std::filesystem::path& base, std::string& out,
                        std::string& reason) {
    // Both start empty and stay so when their key is absent, so emptiness below means "not given".
    // An explicit "" is therefore treated as missing too.
    std::string text, file;
    if (!string_member(object, "fingerprint", text, reason) ||
        !string_member(object, "fingerprint_file", file, reason))
        return false;
    if (!text.empty() && !file.empty()) {
        reason = "give \"fingerprint\" or \"fingerprint_file\", not both";
        return false;
    }
    if (text.empty() && file.empty()) {
        reason = "missing \"fingerprint\" (or \"fingerprint_file\")";
        return false;
    }
    if (!file.empty()) {
        std::filesystem::path path = file;
        // With base "/data/q", "a.fp" becomes "/data/q/a.fp". A base that is empty, from an input
        // named without a directory, leaves the path relative to the working directory.
        if (path.is_relative()) path = base / path;
        std::string why;
        if (!read_whole_file(path.string(), text, &why)) {
            reason = "fingerprint_file " + path.string() + ": " + why;
            return false;
        }
        // Drops the newline that usually ends a file, which would otherwise become part of the
        // fingerprint.
        text = trim(text);
        if (text.empty()) {
            reason = "fingerprint_file " + path.string() + " is empty";
            return false;
        }
    }
    // Reached only when every check has passed, so out is unchanged on failure.
    out = text;
    return true;
}

// A short, printable form of a text for a message: control characters and bytes outside
// ASCII as \xNN (a line of binary garbage must not reach the terminal as it is), cut at limit.
std::string printable(const std::string& text, size_t limit = 60) {
    std::string out;
    // The limit applies to the output, where an escaped byte takes four characters. Since it is
    // tested before each byte, the last escape can run up to three characters past it.
    for (size_t i = 0; i < text.size() && out.size() < limit; ++i) {
        // Unsigned, so that 0xC3 prints as \xC3; a negative char would be widened and print as
        // \xFFFFFFC3.
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (out.size() >= limit) out += "...";
    return out;
}

// nlohmann's parse error in a user's words: "syntax error while parsing value - invalid
// literal; last read: '...'" without the library's prefix, the bytes made printable.
std::string json_error(const json::parse_error& e) {
    std::string what = e.what();
    size_t colon = what.find(": ");
    // rfind with position 0 tests for a prefix. The cut goes through the first ": ", which also
    // removes the library's own position; the byte number is put back below from e.byte.
    if (what.rfind("[json.exception.", 0) == 0 && colon != std::string::npos) what = what.substr(colon + 2);
    std::string last;
    // The 14 is the length of "; last read: '". In "invalid literal; last read: 'tru'" at is 15,
    // the quoted text starts at 29 and end is 32, so its length is 32 - 15 - 14 = 3.
    if (size_t at = what.find("; last read: '"); at != std::string::npos) {
        size_t end = what.find('\'', at + 14);
        last = what.substr(at + 14, end == std::string::npos ? std::string::npos : end - at - 14);
        // Joins the text on both sides of the quoted part, so an explanation after it is kept.
        // Without a closing quote, all the rest was taken as last.
        what = what.substr(0, at) + (end == std::string::npos ? "" : what.substr(end + 1));
    }
    std::string text = "not valid JSON at byte " + std::to_string(e.byte) + ": " + what;
    if (!last.empty()) text += " (near '" + printable(last) + "')";
    return text;
}

// Refuses valid JSON such as [1] or 3 as well, since the callers look up members by key. The line
// must hold exactly one value, because parse rejects text after it.
bool parse_object(const std::string& line, json& object, std::string& reason) {
    try {
        object = json::parse(line);
    } catch (const json::parse_error& e) {
        reason = json_error(e);
        return false;
    }
    if (!object.is_object()) {
        reason = "not a JSON object";
        return false;
    }
    return true;
}

// Can leave input half filled when it returns false, so the caller must drop it then. The
// fingerprint comes last, so a fingerprint file is read only for a line that is otherwise valid.
bool parse_query_line(const std::string& line, const std::filesystem::path& base, query_input& input,
                      std::string& reason) {
    json object;
    if (!parse_object(line, object, reason)) return false;
    std::string kind;
    if (!string_member(object, "ident", input.ident, reason) || !string_member(object, "kind", kind, reason))
        return false;
    if (input.ident.empty()) {
        reason = "missing \"ident\"";
        return false;
    }
    if (auto it = object.find("candidates"); it != object.end() && !it->is_null()) {
        if (!it->is_array()) {
            reason = "\"candidates\" must be an array of identifiers";
            return false;
        }
        for (const json& candidate : *it) {
            // The type is tested first because get would throw a type error on a number, and only
            // parse errors are caught in parse_object.
            if (!candidate.is_string() || candidate.get<std::string>().empty()) {
                reason = "\"candidates\" must hold non-empty strings";
                return false;
            }
            input.candidates.push_back(candidate.get<std::string>());
        }
    }
    // Without a kind, ["a"] makes a compare input, while an empty or absent array makes a lookup.
    if (kind.empty()) kind = input.candidates.empty() ? "lookup" : "compare";
    if (kind != "lookup" && kind != "compare") {
        reason = "\"kind\" must be \"lookup\" or \"compare\", not \"" + kind + "\"";
        return false;
    }
    // The two checks that follow ensure that compare is true exactly when candidates is not empty,
    // even when the kind was given outright.
    input.compare = kind == "compare";
    if (input.compare && input.candidates.empty()) {
        reason = "a compare input needs \"candidates\"";
        return false;
    }
    if (!input.compare && !input.candidates.empty()) {
        reason = "\"candidates\" belong to compare inputs";
        return false;
    }
    return fingerprint_member(object, base, input.fingerprint, reason);
}

bool parse_reference_json(const std::string& line, const std::filesystem::path& base, reference_input& ref,
                          std::string& reason) {
    json object;
    if (!parse_object(line, object, reason)) return false;
    if (!string_member(object, "id", ref.id, reason) ||
        !string_member(object, "id_source", ref.id_source, reason))
        return false;
    if (ref.id.empty()) {
        reason = "missing \"id\"";
        return false;
    }
    if (ref.id_source.empty()) {
        reason = "missing \"id_source\"";
        return false;
    }
    if (!fingerprint_member(object, base, ref.fingerprint, reason)) return false;
    if (auto it = object.find("metadata"); it != object.end() && !it->is_null()) {
        if (!it->is_object()) {
            reason = "\"metadata\" must be an object";
            return false;
        }
        // Values are stored as text in file order. Strings go through get because dump would add
        // quotes; 1999 and true become "1999" and "true". A null, array or object value refuses
        // the whole line.
        for (auto& [key, value] : it->items()) {
            if (value.is_string())
                ref.metadata.emplace_back(key, value.get<std::string>());
            else if (value.is_number() || value.is_boolean())
                ref.metadata.emplace_back(key, value.dump());
            else {
                reason = "metadata \"" + key + "\" must be a string or a number";
                return false;
            }
        }
    }
    return true;
}

bool parse_reference_tsv(const std::string& line, const std::filesystem::path& base, reference_input& ref,
                         std::string& reason) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream stream(line);
    // Empty columns in the middle are kept, but nothing is produced after a final tab:
    // "a<tab>b<tab>" gives 2 fields and fails the count below.
    while (std::getline(stream, field, '\t'))
        fields.push_back(field);
    if (fields.size() < 3) {
        reason = "expected at least 3 tab-separated columns (id, id_source, fingerprint), found " +
                 std::to_string(fields.size());
        return false;
    }
    ref.id = trim(fields[0]);
    ref.id_source = trim(fields[1]);
    if (ref.id.empty() || ref.id_source.empty()) {
        reason = ref.id.empty() ? "empty id" : "empty id_source";
        return false;
    }
    std::string fp = trim(fields[2]);
    if (fp.rfind("@", 0) == 0) {
        // "@path" names a fingerprint file, as "fingerprint_file" does in JSON lines.
        json object = {{"fingerprint_file", fp.substr(1)}};
        // Going through a small object gives "@path" the same base directory, trimming and
        // messages as JSON lines. A lone "@" gives an empty path and fails as a missing
        // fingerprint.
        if (!fingerprint_member(object, base, ref.fingerprint, reason)) return false;
    } else {
        ref.fingerprint = fp;
    }
    // Only a blank third column gets here, since fingerprint_member never succeeds with an empty
    // text.
    if (ref.fingerprint.empty()) {
        reason = "empty fingerprint";
        return false;
    }
    // Splits at the first "=", so "url=a=b" has the key "url" and the value "a=b". "k=" is
    // accepted with an empty value, "=x" is refused. Messages count columns from 1, so i = 3 is
    // column 4. Unlike the first three columns, these are not trimmed.
    for (size_t i = 3; i < fields.size(); ++i) {
        size_t eq = fields[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            reason = "metadata column " + std::to_string(i + 1) + " is not KEY=VALUE";
            return false;
        }
        ref.metadata.emplace_back(fields[i].substr(0, eq), fields[i].substr(eq + 1));
    }
    return true;
}

} // namespace

// text is assigned only on success, and reason may be null. An empty file succeeds with an empty
// text, so callers test for that themselves.
bool read_whole_file(const std::string& path, std::string& text, std::string* reason) {
    // Picks the overload that does not throw. A path that does not exist gives false here and is
    // reported by the open below.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        // An ifstream opens a directory and reads nothing from it.
        if (reason) *reason = "is a directory";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is read right after the failed open, before another call can overwrite it.
        if (reason) *reason = std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// Appends to both vectors without clearing them, so results can be gathered over several files.
void read_query_file(const std::string& path, std::vector<query_input>& inputs,
                     std::vector<input_problem>& problems) {
    std::string text, why;
    if (!read_whole_file(path, text, &why)) {
        problems.push_back({path, 0, "cannot open: " + why});
        return;
    }
    std::filesystem::path base = std::filesystem::path(path).parent_path();
    std::string body = trim(text);
    if (body.empty()) {
        problems.push_back({path, 0, "is empty"});
        return;
    }
    // JSON lines when the first line that is not blank or a comment is an object.
    std::istringstream scan(text);
    std::string first;
    // The condition does all the work: it stops at the first meaningful line or at the end. A file
    // with only comments then takes the plain branch, where its "#" is refused.
    while (std::getline(scan, first) && blank_or_comment(first)) {
    }
    if (trim(first).rfind('{', 0) != 0) {
        // A plain fingerprint file: one lookup input named after the file. A lookup fingerprint
        // begins with its count of sub-fingerprints (or is wrapped, "TQVB" + base64).
        if (!std::isdigit(static_cast<unsigned char>(body[0])) && body.rfind("TQVB", 0) != 0) {
            problems.push_back({path, 0,
                                "neither JSON lines (one {...} object a line) nor a lookup fingerprint "
                                "(a number first); it begins with '" +
                                    printable(body, 20) + "'"});
            return;
        }
        query_input input;
        input.ident = std::filesystem::path(path).filename().string();
        input.fingerprint = body;
        input.origin = path;
        inputs.push_back(std::move(input));
        return;
    }
    std::istringstream lines(text);
    std::string line;
    // Counts every line, skipped ones too, so that it matches what an editor shows.
    uint32_t number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (blank_or_comment(line)) continue;
        // A new object for each line, so nothing from a refused line carries over into the next.
        query_input input;
        std::string reason;
        if (!parse_query_line(line, base, input, reason)) {
            problems.push_back({path, number, reason});
            continue;
        }
        input.origin = path + ":" + std::to_string(number);
        inputs.push_back(std::move(input));
    }
}

// Reads one line at a time, so the file is never held whole. A stop asked for by either callback
// still returns true; false means only that the file could not be opened.
bool read_reference_file(const std::string& path, const std::string& format,
                         const std::function<bool(const reference_input&, uint32_t, uint64_t)>& on_reference,
                         const std::function<bool(const input_problem&)>& on_problem) {
    std::error_code ec;
    std::ifstream in(path, std::ios::binary);
    // The directory test is needed because opening a directory can succeed and would then look
    // like an empty file.
    if (!in || std::filesystem::is_directory(path, ec)) {
        on_problem({path, 0, std::string("cannot open: ") + (in ? "is a directory" : std::strerror(errno))});
        return false;
    }
    // The extension must match in case, so "a.TSV" under "auto" is read as JSON lines, as is any
    // format name other than these two.
    bool tsv = format == "tsv" || (format == "auto" && std::filesystem::path(path).extension() == ".tsv");
    std::filesystem::path base = std::filesystem::path(path).parent_path();
    std::string line;
    uint32_t number = 0;
    uint64_t bytes = 0;
    while (std::getline(in, line)) {
        ++number;
        // The 1 stands for the newline that getline removes. Counting before the "\r" is dropped
        // keeps CRLF files right: "ab\r\n" adds 3 + 1 = 4.
        bytes += line.size() + 1;
        // Needed for TSV, where the last metadata value is not trimmed and would keep the "\r".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (blank_or_comment(line)) continue;
        reference_input ref;
        std::string reason;
        bool ok = tsv ? parse_reference_tsv(line, base, ref, reason)
                      : parse_reference_json(line, base, ref, reason);
        if (!ok) {
            if (!on_problem({path, number, reason})) return true;
            continue;
        }
        if (!on_reference(ref, number, bytes)) return true;
    }
    return true;
}

} // namespace tonvale

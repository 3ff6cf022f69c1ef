// tonvale_inputs.cpp - query files, plain fingerprint files and reference files (see the header).
#include "tonvale_inputs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestro_catalog.h"
#include "tonvale.h"
#include "tonvale_lines.h"

namespace tonvale {

namespace {

using shape = json_member::shape;

// ---- Text helpers -----------------------------------------------------------------------------

bool is_blank(char c) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // pass as blank. NUL counts as blank too, so a check for NUL bytes has to look at the text
    // before trim does.
    return static_cast<unsigned char>(c) <= 0x20;
}

// Moves both ends inwards over blanks. A text of nothing but blanks ends with begin == end and
// gives an empty string.
std::string trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// The first character that is not blank, or 0 for a blank line.
char first_character(const std::string& line) {
    for (char c : line)
        if (!is_blank(c)) return c;
    return 0;
}

// Leading blanks don't matter: "  # note" is a comment just like "# note".
bool blank_or_comment(const std::string& line) {
    char c = first_character(line);
    return c == 0 || c == '#';
}

std::string too_long_reason() {
    // The shift turns bytes into whole megabytes: the cap is 16 MB + 8 MB, so the message says 24
    // MB.
    return "line is longer than " + std::to_string(max_line_bytes >> 20) +
           " MB, more than any input needs; skipped";
}

// The directory that relative "fingerprint_file" paths of an input are taken from.
std::filesystem::path base_of(const std::string& path) {
    // Standard input has no directory, so its base is empty, and base / path then leaves a
    // relative path to be resolved from the working directory.
    return path == "-" ? std::filesystem::path() : std::filesystem::path(path).parent_path();
}

// ---- Members ----------------------------------------------------------------------------------

// The string member `key`: absent or null gives "", another kind an error.
bool string_member(const json_line& line, const char* key, std::string& out, std::string& reason) {
    auto it = line.find(key);
    // Success without touching out, so the caller must pass in an empty string for an absent
    // member to read as "".
    if (it == line.end() || it->second.kind == shape::null) return true;
    if (it->second.kind != shape::string) {
        reason = std::string("\"") + key + "\" must be a string";
        return false;
    }
    out = it->second.text;
    return true;
}

// A fingerprint given as text or as a file (relative to base), exactly one of them.
bool fingerprint_of(const std::string& text, const std::string& file, const std::filesystem::path& base,
                    std::string& out, std::string& reason) {
    // Emptiness stands for "not given" here, so a member written as "" is treated like one that is
    // absent.
    if (!text.empty() && !file.empty()) {
        reason = "give \"fingerprint\" or \"fingerprint_file\", not both";
        return false;
    }
    if (text.empty() && file.empty()) {
        reason = "missing \"fingerprint\" (or \"fingerprint_file\")";
        return false;
    }
    if (file.empty()) {
        out = text;
        return true;
    }
    // With base "sets", the name "a.fp" becomes "sets/a.fp", while an absolute name is used as it
    // is. The message below shows the joined path, so the user sees which file was tried.
    std::filesystem::path path = file;
    if (path.is_relative()) path = base / path;
    std::string why;
    if (!read_fingerprint_file(path.string(), out, why)) {
        reason = "fingerprint_file " + path.string() + ": " + why;
        return false;
    }
    return true;
}

bool fingerprint_member(const json_line& line, const std::filesystem::path& base, std::string& out,
                        std::string& reason) {
    // The chain stops at the first failure, so reason tells of that one, and no file is opened
    // unless both members have the right kind.
    std::string text, file;
    return string_member(line, "fingerprint", text, reason) &&
           string_member(line, "fingerprint_file", file, reason) &&
           fingerprint_of(text, file, base, out, reason);
}

// ---- Query lines ------------------------------------------------------------------------------

bool candidates_member(const json_line& line, std::vector<std::string>& out, std::string& reason) {
    auto it = line.find("candidates");
    if (it == line.end() || it->second.kind == shape::null) return true;
    const json_member& member = it->second;
    if (member.kind != shape::array) {
        reason = "\"candidates\" must be an array of identifiers";
        return false;
    }
    // The JSON handler puts only strings into items and notes anything else in mixed, so both must
    // be looked at. An empty array passes and leaves no candidates, the same as an absent member.
    bool empty_item = std::any_of(member.items.begin(), member.items.end(),
                                  [](const std::string& item) { return item.empty(); });
    if (!member.mixed.empty() || empty_item) {
        reason = "\"candidates\" must hold non-empty strings";
        return false;
    }
    out = member.items;
    return true;
}

// Fills input step by step, so on false it may be half filled and must be dropped. The fingerprint
// comes last because it may mean reading another file, which is pointless if the line is already
// refused.
bool parse_query_line(const std::string& text, const std::filesystem::path& base, query_input& input,
                      std::string& reason) {
    json_line line;
    if (!parse_json_line(text, KESTRO_CATALOG_MAX_METADATA, line, reason)) return false;
    std::string kind;
    if (!string_member(line, "ident", input.ident, reason) || !string_member(line, "kind", kind, reason))
        return false;
    if (input.ident.empty()) {
        reason = "missing \"ident\"";
        return false;
    }
    if (!candidates_member(line, input.candidates, reason)) return false;
    // Without a kind the candidates decide, so they have to be read before this:
    // {"ident":"a","candidates":["x"]} is a compare, the same line without candidates a lookup.
    if (kind.empty()) kind = input.candidates.empty() ? "lookup" : "compare";
    if (kind != "lookup" && kind != "compare") {
        reason = "\"kind\" must be \"lookup\" or \"compare\", not \"" + terminal_text(kind) + "\"";
        return false;
    }
    input.compare = kind == "compare";
    if (input.compare && input.candidates.empty()) {
        reason = "a compare input needs \"candidates\"";
        return false;
    }
    // Reached only when "lookup" was written out next to candidates, since the default would have
    // chosen compare.
    if (!input.compare && !input.candidates.empty()) {
        reason = "\"candidates\" belong to compare inputs";
        return false;
    }
    return fingerprint_member(line, base, input.fingerprint, reason);
}

// A plain fingerprint file: one lookup input named after the file. A lookup fingerprint begins
// with its count of sub-fingerprints (or is wrapped, "TQVB" + base64).
void plain_fingerprint(const std::string& path, line_reader& reader, std::string body,
                       std::vector<query_input>& inputs, std::vector<input_problem>& problems) {
    // The caller has already taken the first line from the reader and passes it as body; this loop
    // gathers what follows it.
    std::string line;
    for (line_reader::result r; (r = reader.next(line)) != line_reader::end;) {
        if (r == line_reader::failed) return problems.push_back({path, 0, "cannot read: " + reader.reason()});
        // The 1 counts the newline put back below. A too_long line comes with its text cleared, so
        // it can't be measured and is refused by its result alone; the line cap is above the
        // fingerprint limit anyway.
        if (r == line_reader::too_long || body.size() + line.size() + 1 > max_fingerprint_bytes)
            return problems.push_back({path, 0,
                                       "is larger than " + std::to_string(max_fingerprint_bytes >> 20) +
                                           " MB, longer than any fingerprint"});
        // The reader strips line ends, so the newline is restored to keep the last number of one
        // line from running into the first of the next.
        body += '\n';
        body += line;
    }
    body = trim(body);
    // body[0] exists because the caller only comes here with a line that holds a character that
    // isn't blank, and trim keeps it. isdigit is undefined for negative values, hence the cast;
    // rfind with position 0 tests the prefix only.
    if (!std::isdigit(static_cast<unsigned char>(body[0])) && body.rfind("TQVB", 0) != 0) {
        problems.push_back({path, 0,
                            "neither JSON lines (one {...} object a line) nor a lookup fingerprint (a number "
                            "first); it begins with '" +
                                terminal_text(body, 20) + "'"});
        return;
    }
    if (body.find('\0') != std::string::npos)
        return problems.push_back({path, 0, "holds a NUL byte: not a fingerprint text"});
    query_input input;
    input.ident = path == "-" ? "-" : std::filesystem::path(path).filename().string();
    input.fingerprint = std::move(body);
    // The whole file is one input, so the origin is the bare path, without the line number that
    // JSON inputs carry.
    input.origin = path;
    inputs.push_back(std::move(input));
}

// ---- Reference lines --------------------------------------------------------------------------

bool metadata_member(const json_line& line, reference_input& ref, std::string& reason) {
    auto it = line.find("metadata");
    if (it == line.end() || it->second.kind == shape::null) return true;
    const json_member& member = it->second;
    if (member.kind != shape::object) {
        reason = "\"metadata\" must be an object";
        return false;
    }
    // mixed holds the name of the first metadata member whose value was null, an array or an
    // object, so the message can point at it. Numbers have already become text by now.
    if (!member.mixed.empty()) {
        reason = "metadata \"" + terminal_text(member.mixed) + "\" must be a string or a number";
        return false;
    }
    ref.metadata = member.members;
    return true;
}

bool parse_reference_json(const std::string& text, const std::filesystem::path& base, reference_input& ref,
                          std::string& reason) {
    json_line line;
    if (!parse_json_line(text, KESTRO_CATALOG_MAX_METADATA, line, reason)) return false;
    // Each call leaves its target empty when the member is absent, which the two checks below turn
    // into a "missing" message.
    if (!string_member(line, "id", ref.id, reason) ||
        !string_member(line, "id_source", ref.id_source, reason))
        return false;
    if (ref.id.empty()) {
        reason = "missing \"id\"";
        return false;
    }
    if (ref.id_source.empty()) {
        reason = "missing \"id_source\"";
        return false;
    }
    return fingerprint_member(line, base, ref.fingerprint, reason) && metadata_member(line, ref, reason);
}

bool parse_reference_tsv(const std::string& line, const std::filesystem::path& base, reference_input& ref,
                         std::string& reason) {
    std::vector<std::string> fields;
    // Splits at every tab and keeps empty columns, so "a\t\tb" gives "a", "" and "b", and the
    // columns after a gap keep their positions. A line without a tab gives one field.
    for (size_t start = 0;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
        if (fields.size() > 3 + KESTRO_CATALOG_MAX_METADATA) {
            reason = "more than " + std::to_string(KESTRO_CATALOG_MAX_METADATA) + " metadata columns";
            return false;
        }
    }
    if (fields.size() < 3) {
        reason = "expected at least 3 tab-separated columns (id, id_source, fingerprint), found " +
                 std::to_string(fields.size());
        return false;
    }
    // Blanks around the first three columns are dropped, so a column of spaces counts as empty.
    // Metadata columns are taken as they stand, blanks included.
    ref.id = trim(fields[0]);
    ref.id_source = trim(fields[1]);
    if (ref.id.empty() || ref.id_source.empty()) {
        reason = ref.id.empty() ? "empty id" : "empty id_source";
        return false;
    }
    std::string fp = trim(fields[2]);
    // "@path" names a fingerprint file, as "fingerprint_file" does in JSON lines.
    bool file = fp.rfind('@', 0) == 0;
    // A lone "@" is caught here: cut to an empty file name, it would otherwise be reported as a
    // missing "fingerprint", a JSON member that a TSV line doesn't have.
    if (fp.empty() || fp == "@") {
        reason = "empty fingerprint";
        return false;
    }
    // Passes the column on as exactly one of the two forms: "@fp/a.txt" becomes the file
    // "fp/a.txt" with an empty text, anything else a text with an empty file name.
    if (!fingerprint_of(file ? "" : fp, file ? fp.substr(1) : "", base, ref.fingerprint, reason))
        return false;
    for (size_t i = 3; i < fields.size(); ++i) {
        // Only the first '=' divides: "title=a=b" gives the key "title" and the value "a=b".
        // "title=" is accepted with an empty value, "=b" is refused for its empty key.
        size_t eq = fields[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            // Columns are counted from 1 for the user, so fields[3], the first metadata column, is
            // reported as column 4.
            reason = "metadata column " + std::to_string(i + 1) + " is not KEY=VALUE";
            return false;
        }
        ref.metadata.emplace_back(fields[i].substr(0, eq), fields[i].substr(eq + 1));
    }
    return true;
}

// One line of a reference file, as the line reader returned it.
bool parse_reference_line(line_reader::result r, const std::string& line, bool tsv,
                          const std::filesystem::path& base, reference_input& ref, std::string& reason) {
    // Has to come first: the reader hands over an empty text for such a line, and parsing that
    // would give a misleading reason.
    if (r == line_reader::too_long) {
        reason = too_long_reason();
        return false;
    }
    // A NUL byte would cut a TSV field short; in JSON lines the parser refuses it.
    if (tsv && line.find('\0') != std::string::npos) {
        reason = "the line holds a NUL byte";
        return false;
    }
    return tsv ? parse_reference_tsv(line, base, ref, reason) : parse_reference_json(line, base, ref, reason);
}

} // namespace

// ---- Entry points -----------------------------------------------------------------------------

bool read_fingerprint_file(const std::string& path, std::string& text, std::string& reason) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (stat(path.c_str(), &info) != 0) {
        reason = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        reason = "is a directory";
        return false;
    }
    // A device or a FIFO could be endless, or block the open until a writer comes.
    if (!S_ISREG(info.st_mode)) {
        reason = "is not a regular file";
        return false;
    }
    // Shared by two checks: the size that stat reports, before anything is allocated, and the
    // count of bytes actually read.
    auto too_large = [&] {
        reason = "is larger than " + std::to_string(max_fingerprint_bytes >> 20) +
                 " MB, longer than any fingerprint";
        return false;
    };
    if (static_cast<uint64_t>(info.st_size) > max_fingerprint_bytes) return too_large();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    // The spare byte shows growth: a file of exactly 16777216 bytes that gets longer after the
    // stat yields 16777217 here and fails the second size check. For an unchanged file it leaves
    // room for the read that returns 0 at the end.
    std::string all(static_cast<size_t>(info.st_size) + 1, '\0');
    size_t have = 0;
    while (have < all.size()) {
        ssize_t got = ::read(fd, all.data() + have, all.size() - have);
        // A signal that arrives before any data only means trying again, unless it was the one
        // that set interrupted.
        if (got < 0 && errno == EINTR && !interrupted) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    ::close(fd);
    // Cuts off the unused padding, whose NUL bytes would otherwise trip the next check.
    all.resize(have);
    if (have > max_fingerprint_bytes) return too_large(); // it grew since the stat
    if (all.find('\0') != std::string::npos) {
        reason = "holds a NUL byte: not a fingerprint text";
        return false;
    }
    // Must follow the NUL check, as trim would take NUL bytes at either end for blanks and hide
    // them.
    text = trim(all);
    if (text.empty()) {
        reason = "is empty";
        return false;
    }
    return true;
}

void read_query_file(const std::string& path, std::vector<query_input>& inputs,
                     std::vector<input_problem>& problems) {
    line_reader reader(max_line_bytes);
    std::string why;
    if (!reader.open(path, why)) {
        problems.push_back({path, 0, "cannot open: " + why});
        return;
    }
    std::filesystem::path base = base_of(path);
    // json_lines is set once the file is known to hold JSON lines, any once something other than
    // blank lines was seen.
    bool json_lines = false, any = false;
    std::string line;
    for (line_reader::result r; !interrupted && (r = reader.next(line)) != line_reader::end;) {
        // push_back returns void, so a void function may return it: report and leave in one
        // statement.
        if (r == line_reader::failed) return problems.push_back({path, 0, "cannot read: " + reader.reason()});
        if (r == line_reader::too_long) {
            problems.push_back({path, reader.number(), too_long_reason()});
            any = json_lines = true; // only JSON lines may be that long
            continue;
        }
        if (!json_lines) {
            // The first line that is not blank or a comment says what the file is.
            if (blank_or_comment(line)) {
                // A comment counts as content, so a file of comments only gives no inputs but
                // isn't reported as empty.
                any = any || first_character(line) != 0;
                continue;
            }
            // Hands over both the line already read and the reader, which goes on from the next
            // line. Comments above the fingerprint have been dropped by now; everything after its
            // first line becomes part of the text.
            if (first_character(line) != '{') return plain_fingerprint(path, reader, line, inputs, problems);
            any = json_lines = true;
        }
        if (blank_or_comment(line)) continue;
        // A fresh input for each line, so that nothing of a refused line shows up in the next.
        query_input input;
        std::string reason;
        if (!parse_query_line(line, base, input, reason)) {
            problems.push_back({path, reader.number(), reason});
            continue;
        }
        input.origin = path + ":" + std::to_string(reader.number());
        inputs.push_back(std::move(input));
    }
    if (!any) problems.push_back({path, 0, "is empty"});
}

// The result tells only whether the file could be read: a callback that asks to stop still gives
// true, as does an interrupt, which the caller has to check for itself.
bool read_reference_file(const std::string& path, const std::string& format,
                         const std::function<bool(const reference_input&, uint32_t, uint64_t)>& on_reference,
                         const std::function<bool(const input_problem&)>& on_problem) {
    line_reader reader(max_line_bytes);
    std::string why;
    if (!reader.open(path, why)) {
        // The answer of the callback is ignored, since there is nothing left to stop.
        on_problem({path, 0, "cannot open: " + why});
        return false;
    }
    // The extension is compared exactly, so under "auto" a name ending in ".TSV" is read as JSON
    // lines, and so is standard input, as "-" has no extension.
    bool tsv = format == "tsv" || (format == "auto" && std::filesystem::path(path).extension() == ".tsv");
    std::filesystem::path base = base_of(path);
    std::string line;
    for (line_reader::result r; !interrupted && (r = reader.next(line)) != line_reader::end;) {
        if (r == line_reader::failed) {
            on_problem({path, 0, "cannot read: " + reader.reason()});
            return false;
        }
        // The result is tested first because a too_long line arrives with empty text; it would
        // look blank and be skipped without a report.
        if (r == line_reader::line && blank_or_comment(line)) continue;
        std::string reason;
        reference_input ref;
        if (parse_reference_line(r, line, tsv, base, ref, reason)) {
            if (!on_reference(ref, reader.number(), reader.bytes())) return true;
        } else if (!on_problem({path, reader.number(), reason})) {
            return true;
        }
    }
    return true;
}

} // namespace tonvale

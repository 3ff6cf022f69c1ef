// tonvale_lines.h - the pieces the input reader is made of: a capped line reader over a file
// or standard input, and a JSON line read into its top-level members.
//
// The JSON line is parsed with nlohmann-json's SAX interface straight into the few shapes an
// input line has (scalars, an array of strings, an object of scalars), so that no document tree
// is built, limits are checked while parsing, and nothing the parser reports escapes as an
// exception: every failure becomes the line's reason.
#ifndef TONVALE_LINES_H
#define TONVALE_LINES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tonvale {

// Standard input's first bytes (up to `bytes`), read once and kept, so that a reader can tell
// sound from text before choosing how to read it: every later read of standard input (the
// line reader's, the audio reader's) gets the kept bytes first. Less only at its end.
const std::string& standard_input_head(size_t bytes = 64);
// read(2) on standard input, the kept head first: bytes read, 0 at the end, -1 with errno.
long read_standard_input(void* buffer, size_t size);

// Reads an input line by line, each line capped at a length; a longer line is skipped to its end.
class line_reader {
  public:
    enum result { line, too_long, end, failed };

    explicit line_reader(size_t cap) : cap_(cap) {}
    ~line_reader();
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

    // Opens path, "-" for standard input. Directories and devices other than a terminal are
    // refused (an endless device would be read forever); regular files and pipes are read.
    // False with the reason.
    bool open(const std::string& path, std::string& reason);
    // The next line without its end ("\n" or "\r\n"): line; too_long (text left empty) when it
    // is longer than the cap; end at the end of the input or when interrupted; failed on a read
    // error (reason() says why).
    result next(std::string& text);
    uint32_t number() const { return number_; } // of the line last returned, from 1
    uint64_t bytes() const { return bytes_; }   // read so far, line ends included
    const std::string& reason() const { return reason_; }

  private:
    bool fill();

    size_t cap_;
    int fd_ = -1;
    bool own_fd_ = false, eof_ = false;
    std::vector<char> buffer_;
    size_t begin_ = 0, end_ = 0;
    uint32_t number_ = 0;
    uint64_t bytes_ = 0;
    std::string reason_;
};

// A top-level member of a JSON line. Scalars keep their text (a number as written, booleans
// "true"/"false"); an array keeps its string items, an object its members with scalar values
// as text; anything nested deeper is not kept and marks the member as mixed.
struct json_member {
    enum class shape { null, string, number, boolean, array, object } kind = shape::null;
    std::string text;
    std::vector<std::string> items;                           // array: its string items
    std::vector<std::pair<std::string, std::string>> members; // object: its scalar members
    std::string mixed;                                        // the first item or member not kept
};
using json_line = std::map<std::string, json_member>;

// Parses one line as a JSON object into its members; an object member may have at most
// max_members members (checked while parsing, so a line with a million is refused at once).
// False with the reason: not valid JSON (with the byte), not an object, a number out of range,
// a NUL in a string or key, too many members, a member key given twice, any other failure.
bool parse_json_line(const std::string& text, uint32_t max_members, json_line& out, std::string& reason);

} // namespace tonvale

#endif // TONVALE_LINES_H

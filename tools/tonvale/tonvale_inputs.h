// tonvale_inputs.h - the one reader of the tool's inputs: query files (JSON lines, one input a
// line, or a plain fingerprint file), reference files for import (JSON lines or TSV) and the
// fingerprint files they name, from files or from standard input ("-").
//
// Inputs are read as a stream, one capped line at a time, so that a huge or endless input ends
// with a clear message instead of taking all memory. Readers never stop at a bad line: whatever
// went wrong while reading it (bad JSON, a number out of range, a NUL in a string, too many
// members), they hand the caller a problem with file:line and the reason, and the caller
// decides (--strict stops).
#ifndef TONVALE_INPUTS_H
#define TONVALE_INPUTS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tonvale {

// Longest fingerprint text the tool reads from a file or a line: the longest lookup fingerprint
// the catalog takes (2^20 sub-fingerprints of up to ten digits and a comma, about 11 MB),
// wrapped as "TQVB" + base64 (a third longer), with room to spare.
constexpr size_t max_fingerprint_bytes = size_t{16} << 20;
// Longest input line: a fingerprint and the largest metadata (256 entries of two 4096-byte
// texts), written as JSON with escapes.
constexpr size_t max_line_bytes = max_fingerprint_bytes + (size_t{8} << 20);

// A problem with an input file or one of its lines; line 0 for the whole file.
struct input_problem {
    std::string file;
    uint32_t line = 0;
    std::string reason;
    std::string where() const { return line ? file + ":" + std::to_string(line) : file; }
};

// One input of a match query.
struct query_input {
    std::string ident;
    bool compare = false;
    std::string fingerprint; // the text as given (possibly "TQVB"-wrapped)
    std::vector<std::string> candidates;
    std::string origin; // file:line it came from
    // A sound file runs once per speed tried, each under an ident of its own; group is the
    // ident its results are reported under (empty for other inputs), speed the one of this run.
    std::string group;
    double speed = 1.0;
};

// Reads one INPUT argument of `tonvale match` ("-": standard input): JSON lines when its first
// line that is not blank or a comment starts with '{', otherwise a plain fingerprint file whose
// ident is its file name. "fingerprint_file" paths are taken relative to the directory of the
// file naming them.
void read_query_file(const std::string& path, std::vector<query_input>& inputs,
                     std::vector<input_problem>& problems);

// One reference of a reference file.
struct reference_input {
    std::string id, id_source, fingerprint;
    std::vector<std::pair<std::string, std::string>> metadata;
};

// Streams the references of a reference file ("-": standard input; JSON lines, or TSV: id,
// id_source, fingerprint or @path, then KEY=VALUE metadata columns; "#" lines and blank lines
// are skipped). format: "auto" (TSV when the file name ends in .tsv, JSON lines otherwise),
// "jsonl", "tsv". on_reference gets each good reference with its line number and the bytes
// read so far and returns false to stop; on_problem gets each bad line and returns false to
// stop. Returns false when the file cannot be read at all (a problem with line 0 is reported).
bool read_reference_file(
    const std::string& path, const std::string& format,
    const std::function<bool(const reference_input&, uint32_t line, uint64_t bytes)>& on_reference,
    const std::function<bool(const input_problem&)>& on_problem);

// Reads a fingerprint file: a regular file (not a directory, a device or a FIFO) of at most
// max_fingerprint_bytes, its text trimmed of surrounding blanks. False with the reason ("cannot
// open: ...", "is a directory", "is not a regular file", "is larger than ...", "is empty")
// when it cannot be used.
bool read_fingerprint_file(const std::string& path, std::string& text, std::string& reason);

} // namespace tonvale

#endif // TONVALE_INPUTS_H

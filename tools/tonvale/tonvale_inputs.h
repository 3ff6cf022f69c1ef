// tonvale_inputs.h - reading the tool's input files: query files (JSON lines, one input a
// line), plain fingerprint files, and reference files for import (JSON lines or TSV).
//
// Readers never stop at a bad line: they hand back what they could read and a list of
// problems, each with file:line and the reason, and the caller decides (--strict stops).
#ifndef TONVALE_INPUTS_H
#define TONVALE_INPUTS_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tonvale {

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

// Reads one INPUT argument of `tonvale match`: a file of JSON lines when its first non-blank
// character is '{', otherwise a plain fingerprint file whose ident is its file name.
// "fingerprint_file" paths are taken relative to the directory of the file naming them.
void read_query_file(const std::string& path, std::vector<query_input>& inputs,
                     std::vector<input_problem>& problems);

// One reference of a reference file.
struct reference_input {
    std::string id, id_source, fingerprint;
    std::vector<std::pair<std::string, std::string>> metadata;
};

// Streams the references of a reference file (JSON lines, or TSV: id, id_source,
// fingerprint, then KEY=VALUE metadata columns; "#" lines and blank lines are skipped).
// format: "auto" (TSV when the file name ends in .tsv, JSON lines otherwise), "jsonl", "tsv".
// on_reference gets each good reference with its line number and the bytes read so far and
// returns false to stop; on_problem gets each bad line and returns false to stop.
// Returns false when the file cannot be opened (a problem with line 0 is reported).
bool read_reference_file(
    const std::string& path, const std::string& format,
    const std::function<bool(const reference_input&, uint32_t line, uint64_t bytes)>& on_reference,
    const std::function<bool(const input_problem&)>& on_problem);

// Reads a whole file into text; false (with errno's reason in *reason) when it cannot.
bool read_whole_file(const std::string& path, std::string& text, std::string* reason);

} // namespace tonvale

#endif // TONVALE_INPUTS_H

// tonvale.h - what the units of the command-line tool share: exit codes, the options of the
// subcommands, the interrupt flag, code names and the entry points of the subcommands.
#ifndef TONVALE_H
#define TONVALE_H

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct kestro_catalog;

namespace tonvale {

// Exit codes of every subcommand.
enum exit_code : int {
    exit_matched = 0,   // matches printed (or the catalog command succeeded)
    exit_no_match = 1,  // the run completed and nothing matched
    exit_usage = 2,     // bad command line
    exit_input = 3,     // an input file, a line or the catalog could not be used
    exit_aborted = 130, // interrupted (SIGINT); everything was released
};

// Set by the SIGINT handler; every long loop and the module's status callback (on the lookup
// service's thread) read it. A lock-free atomic: safe in a signal handler and across threads.
extern std::atomic<int> interrupted;
static_assert(std::atomic<int>::is_always_lock_free);
void install_interrupt_handler();

// How progress is shown on stderr.
enum class progress_mode { automatic, bar, plain, none };

struct match_options {
    std::string catalog;
    std::string id_source;
    std::vector<std::string> inputs;
    bool json = false;
    uint32_t top = 0;      // 0 = every match
    uint32_t workers = 0;  // threads of the catalog service; 0 = one per core
    double threshold = -1; // matches scoring below are dropped; negative = keep all
    uint32_t window = 0;   // frames per lookup of a long input; 0 = the catalog's default
    uint32_t hop = 0;      // frames between those lookups; 0 = the catalog's default
    bool strict = false;
    bool thorough = false;   // lookups in the catalog's thorough mode
    bool exhaustive = false; // lookups by exhaustive search
    bool fast = false;       // no second, thorough search of a lookup without a match
    bool explain = false;    // the best candidate of each unmatched lookup on stderr
    progress_mode progress = progress_mode::automatic;
    std::vector<double> speeds; // sound files: speeds tried besides 1
};

struct catalog_options {
    std::string catalog;
    std::vector<std::string> files; // import: reference files
    std::string id, id_source, fingerprint, fingerprint_file;
    std::vector<std::string> metadata; // add: KEY=VALUE
    std::string format;                // import: auto, jsonl or tsv
    std::string id_tag;                // import of audio: the tag that gives the identifier
    uint32_t workers = 0;              // import of audio: decoding threads; 0 = one per core
    bool strict = false;
    bool json = false;
    progress_mode progress = progress_mode::automatic;
    std::string destination; // copy: the catalog copied into
    bool merge = false;      // copy: into a catalog that holds references, keeping them
    bool replace = false;    // copy: into one that holds references, which then holds SRC's only
    std::string output;      // export: the file written, "-" for standard output
};

struct fingerprint_options {
    std::vector<std::string> files; // sound files, folders, "-" for standard input
    bool json = false;
    double length = 0;    // seconds from the start; 0 = the whole recording
    uint32_t workers = 0; // decoding threads; 0 = one per core
};

int run_match(const match_options& options);
int run_fingerprint(const fingerprint_options& options);
int catalog_create(const catalog_options& options);
int catalog_import(const catalog_options& options);
int catalog_add(const catalog_options& options);
int catalog_remove(const catalog_options& options);
int catalog_stats(const catalog_options& options);
int catalog_verify(const catalog_options& options);
int catalog_upgrade(const catalog_options& options);
int catalog_copy(const catalog_options& options);   // tonvale_copy.cpp
int catalog_export(const catalog_options& options); // tonvale_copy.cpp
// Imports the sound files and folders of arguments into the open catalog under id_source
// (tonvale_audio_import.cpp); returns the exit code.
int import_audio_files(kestro_catalog* catalog, const std::string& catalog_path,
                       const std::vector<std::string>& arguments, const std::string& id_source,
                       const catalog_options& options);
// Opens the catalog at path read-only for a match run; when id_source is empty it receives the
// catalog's only id source. Null (after reporting why) when the catalog cannot be opened, has
// no single id source to take, or lacks the id source given (the message names those it has).
struct kestro_catalog* catalog_open_for_match(const std::string& path, std::string& id_source);
// The catalog name as messages show it: a server's address without its password.
std::string catalog_shown(const std::string& catalog);
// The exit code of a command whose catalog could not be opened: 130 when Ctrl-C stopped the
// open, else exit_input.
int open_failure();

// "key=value; key=value" of a match's or a segment's metadata.
std::string metadata_text(const std::vector<std::pair<std::string, std::string>>& metadata);

// Symbolic name of a code of the module, the reference manager or the catalog, as its header
// lists it ("KESTRO_TVAM_MAPPED(0x....)" for another package's failure the module passed on;
// "" when unknown).
std::string code_name(uint32_t code);
// What a code means, from the same lists ("" when unknown).
std::string code_text(uint32_t code);
// What a status of the module's status callback says ("" for a status it does not send).
const char* status_text(uint32_t status);
// "0x90A2000C" style text of a code.
std::string code_hex(uint32_t code);
// "<name> (0x...): <message>" (the code's own text when the message is empty; "unknown code"
// for a code without a name).
std::string error_text(uint32_t code, const std::string& message);
// One error line on stderr: "tonvale: <context>: <name> (0x...): <message>".
void report_error(const std::string& context, uint32_t code, const std::string& message);

// Text from a catalog or an input made safe for a terminal: C0 and C1 controls, DEL, bytes
// that are not UTF-8 and bidirectional overrides are written as escapes (\x1B, \u202E);
// printable UTF-8 stays as it is. Longer than limit characters (0: no limit), the text is cut
// there and ends in "...(N bytes)". Every text the tool echoes goes through it.
constexpr size_t echo_limit = 200;
std::string terminal_text(std::string_view text, size_t limit = echo_limit);

// Prints "heap: N live blocks, M bytes" on stderr when KESTRO_HEAP_REPORT is set: what the
// reference manager's allocator still holds once everything was released.
void heap_report();

} // namespace tonvale

#endif // TONVALE_H

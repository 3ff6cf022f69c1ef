// tonvale_main.cpp - the command line of `tonvale`: subcommands, options, help and version.
//
//   tonvale catalog create|import|add|remove|stats|verify|upgrade|export CATALOG ...
//   tonvale catalog copy SRC DST [--merge | --replace]
//   tonvale match --catalog CATALOG [--id-source S] [--json] [--top K] [--threshold X]
//                 [--window FRAMES] [--hop FRAMES] [--speeds LIST] INPUT...
//   tonvale fingerprint [--json] [--length SECS] FILE...
//
// Arguments are parsed by CLI11; a parse error prints its message and the usage hint and
// exits with 2. Each subcommand returns its own exit code (see tonvale.h).
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "kestro_catalog.h"
#include "kestro_manager.h"
#include "kestro_tonvalematch.h"
#include "tonvale.h"
#include "tonvale_audio.h"

namespace {

using tonvale::progress_mode;

// add_progress_option looks names up here with at(), so these keys and its IsMember list must hold
// the same words. A name that passed the check but was absent here would throw std::out_of_range,
// which none of the parse handlers in main catches.
const std::map<std::string, progress_mode> progress_names = {{"auto", progress_mode::automatic},
                                                             {"bar", progress_mode::bar},
                                                             {"plain", progress_mode::plain},
                                                             {"none", progress_mode::none}};

// --progress auto|bar|plain|none, stored into mode.
void add_progress_option(CLI::App* app, progress_mode& mode) {
    // The callback keeps a reference to mode, so the options struct that holds it must outlive
    // app.parse. default_str only sets the text shown in the help; without --progress the callback
    // does not run and mode keeps the value its struct gave it.
    app->add_option_function<std::string>(
           "--progress", [&mode](const std::string& name) { mode = progress_names.at(name); },
           "How progress is shown on stderr: auto (a bar on a terminal, plain lines otherwise), bar, plain "
           "or "
           "none")
        ->check(CLI::IsMember({"auto", "bar", "plain", "none"}))
        ->type_name("MODE")
        ->default_str("auto");
}

// A number that is finite. CLI11's Range lets NaN through (every comparison with NaN is
// false), and a NaN threshold would drop nothing.
const CLI::Validator finite_number(
    [](std::string& text) {
        // strtod reads "nan" as NaN and overflows "1e999" to infinity, and both are refused. Text
        // without a number reads as 0 and passes here, which is why --threshold also carries
        // CLI::Number.
        const double value = std::strtod(text.c_str(), nullptr);
        // CLI11 takes an empty string from a validator as acceptance and other text as the error
        // message.
        return std::isfinite(value) ? std::string() : "Value " + text + " is not a finite number";
    },
    "FINITE");

// A closed standard descriptor would be handed to the next file opened (a catalog, a reference
// file), and output meant for the terminal would land in it. Each closed one gets /dev/null:
// stdout opened for reading, so that writing the results fails and is reported.
void keep_standard_descriptors() {
    // The order is ascending because open() returns the lowest free descriptor: with 0 and 2
    // closed, the first open returns 0 and the later one 2, each landing where it is needed.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Standard input becomes an empty input, while stderr is opened for writing so that
        // messages are dropped without an error.
        int null = open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
        // When open() already returned fd itself there is nothing to move, and closing it would
        // undo the repair.
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// CLI11 reports a missing required argument before an argument it did not understand, so that
// "tonvale frob" would read "A subcommand is required". This names what was not understood:
// the first argument a command of the parsed chain left over, or "" when none.
std::string unexpected_argument(const CLI::App& app) {
    // The path grows with each command followed, so the message names the level that left the
    // argument over: "frob" left by catalog gives: tonvale catalog: unknown subcommand "frob".
    std::string path = app.get_name();
    for (const CLI::App* command = &app; command;) {
        std::vector<std::string> left = command->remaining();
        if (!left.empty()) {
            // A leading dash means a mistyped option, never a subcommand. The other leftovers are
            // called unknown subcommands only where the command defines some: get_subcommands({})
            // has an empty filter and lists all those defined, parsed or not.
            bool option = left[0].rfind('-', 0) == 0;
            return path + ": " +
                   (option || command->get_subcommands({}).empty() ? "unexpected argument"
                                                                   : "unknown subcommand") +
                   " \"" + tonvale::terminal_text(left[0]) + "\"";
        }
        // Without an argument get_subcommands() lists only the subcommands that were parsed.
        // Following the first is enough, since require_subcommand(1) allows one at each level.
        std::vector<CLI::App*> chosen = command->get_subcommands();
        command = chosen.empty() ? nullptr : chosen[0];
        if (command) path += " " + command->get_name();
    }
    // An empty result makes main fall back to CLI11's own message.
    return "";
}

} // namespace

// Binds every option to a field of one of three option structs, parses, runs the one subcommand
// chosen and turns its outcome into the exit code. CLI11 writes through references and the command
// lambdas read through them, so the structs live in main until the end. The order matters:
// standard descriptors are repaired before files are opened, the heap mode is set before a command
// runs, and stdout is flushed before the exit code is final.
int main(int argc, char** argv) {
    CLI::App app{"tonvale: fingerprint catalogs and matching through the kestro_tonvalematch module.\n"
                 "Exit codes: 0 matches printed (or the command succeeded), 1 ran but nothing matched,\n"
                 "2 usage, 3 input or catalog error, 130 interrupted.",
                 "tonvale"};
    keep_standard_descriptors();
    // A closed pipe ends the process quietly, as it does other filters ("tonvale ... | head").
    std::signal(SIGPIPE, SIG_DFL);
    // Exactly one subcommand is needed, so a bare "tonvale" is a parse error and exits with 2.
    app.require_subcommand(1);
    // The text is built here on every run, not only for --version, so the module's version and
    // build date functions are called before kestro_tonvalematch_initialize.
    app.set_version_flag("--version", std::string("tonvale ") + kestro_tonvalematch_get_version() +
                                          "\nkestro_tonvalematch " + kestro_tonvalematch_get_version() +
                                          ", built " + kestro_tonvalematch_get_build_date());

    // ---- match ----
    tonvale::match_options match;
    CLI::App* match_cmd =
        app.add_subcommand("match", "Match fingerprints against a catalog through the module");
    match_cmd
        ->add_option("--catalog", match.catalog, "Catalog to match against (see CATALOG of tonvale catalog)")
        ->required();
    match_cmd->add_option("--id-source", match.id_source,
                          "Identifier space (id data source) of the query; default: the catalog's only one");
    // read_response counts only the rows that passed --threshold: scores 0.9, 0.8 and 0.7 with
    // --threshold 0.75 and --top 3 leave two rows.
    match_cmd->add_option("--top", match.top, "Show at most K matches per ident (0: all)")->default_val(0);
    // The three checks cover different input: Number refuses text that is no number, finite_number
    // refuses NaN, and Range keeps the value within 0 to 1, both ends included. A score equal to X
    // is kept, and so is a match that has no score.
    match_cmd
        ->add_option("--threshold", match.threshold,
                     "Drop matches scoring below X (0 to 1); for segments, the threshold of their windows")
        ->check(CLI::Number)
        ->check(finite_number)
        ->check(CLI::Range(0.0, 1.0));
    match_cmd->add_option("--workers", match.workers, "Threads answering the requests (0: one per core)")
        ->default_val(0)
        ->check(CLI::Range(0u, 256u));
    // The default is only quoted in the help and not stored by the parser; run_match asks
    // segment_window for the window in effect.
    match_cmd
        ->add_option("--window", match.window,
                     "Frames per lookup of a long input; an input longer than one window is reported as "
                     "segments (default " +
                         std::to_string(KESTRO_CATALOG_SEGMENT_DEFAULT_WINDOW) + " frames, about 15 s)")
        ->check(CLI::Range(KESTRO_CATALOG_MIN_OVERLAP, KESTRO_CATALOG_MAX_FRAMES));
    // Range can only test fixed limits; 0 is refused because the windows would not advance. A hop
    // longer than the window passes here, and run_match refuses it with the usage exit code before
    // it reads an input.
    match_cmd
        ->add_option("--hop", match.hop,
                     "Frames from one window to the next (default " +
                         std::to_string(KESTRO_CATALOG_SEGMENT_DEFAULT_HOP) + ", at most the window)")
        ->check(CLI::Range(1u, KESTRO_CATALOG_MAX_FRAMES));
    auto* thorough =
        match_cmd->add_flag("--thorough", match.thorough,
                            "Search harder for band-limited or heavily distorted sound (slower lookups)");
    auto* exhaustive =
        match_cmd->add_flag("--exhaustive", match.exhaustive,
                            "Align every reference at every offset (the index's peer; very slow)");
    // Only --fast conflicts with the other two. --thorough and --exhaustive may be given together,
    // and run_match combines them as catalog lookup flags.
    match_cmd
        ->add_flag("--fast", match.fast,
                   "One search per lookup: a lookup without a match is not searched again thoroughly "
                   "(quicker misses, fewer matches under speed change)")
        ->excludes(thorough)
        ->excludes(exhaustive);
    match_cmd->add_flag(
        "--explain", match.explain,
        "For each lookup without a match, print its best candidate and the bound it missed on stderr");
    match_cmd->add_flag("--json", match.json, "JSON lines, one object per ident (see docs/json-output.md)");
    // Without it bad lines are reported and the good ones still run, but the exit code is the
    // input error even when something matched. With it the run ends before the catalog is opened.
    match_cmd->add_flag("--strict", match.strict, "Stop before matching when any input line is bad");
    // Set before parsing, so it stands when --speeds is absent. The default_str below is help text
    // only and has to be kept in step with this list by hand.
    match.speeds = tonvale::default_match_speeds;
    // Each --speeds takes one argument, split at commas, so in "--speeds 0.98,1.02 song.wav" the
    // file stays an INPUT and is not read as a third speed. run_match drops 1 from the list, so
    // "--speeds 1" leaves no extra speeds.
    match_cmd
        ->add_option(
            "--speeds", match.speeds,
            "Speeds a sound file is also tried at, comma-separated (1: none besides the recording as it is)")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->check(CLI::Range(0.5, 2.0))
        ->default_str("0.99,1.01,0.98,1.02,0.97,1.03");
    add_progress_option(match_cmd, match.progress);
    // One list takes all kinds of input; run_match sorts them with is_audio_path and reads the
    // paths that are not sound as query files.
    match_cmd
        ->add_option(
            "INPUT", match.inputs,
            "Query files (JSON lines: {\"ident\", \"kind\", \"fingerprint\" or \"fingerprint_file\", "
            "\"candidates\"}), plain fingerprint files, or sound files (- reads one from standard input)")
        ->required();
    match_cmd->footer(
        "Results: an aligned table (ident, rank, identifier, score, offset, metadata) on stdout,\n"
        "or with --json one JSON object per ident. A lookup input longer than one window is\n"
        "matched window by window and shown as segments (seconds and frames of the input, the\n"
        "reference and its seconds and frames, score; unmatched stretches as such).\n"
        "Ctrl-C stops the run cleanly (exit 130).");

    // ---- fingerprint ----
    tonvale::fingerprint_options fingerprint;
    CLI::App* fingerprint_cmd =
        app.add_subcommand("fingerprint", "Print the lookup fingerprint of sound files (see docs/audio.md)");
    fingerprint_cmd->add_flag("--json", fingerprint.json,
                              "One JSON object a file: file, duration, sample_rate, channels, fingerprint");
    fingerprint_cmd
        ->add_option("--length", fingerprint.length, "Fingerprint only the first SECS seconds (0: all)")
        ->type_name("SECS")
        ->check(CLI::NonNegativeNumber)
        ->default_val(0);
    fingerprint_cmd->add_option("--workers", fingerprint.workers, "Decoding threads (0: one per core)")
        ->default_val(0)
        ->check(CLI::Range(0u, 256u));
    fingerprint_cmd
        ->add_option("FILE", fingerprint.files, "Sound files or folders (recursive); - reads standard input")
        ->required();
    fingerprint_cmd->footer(
        "One file prints its lookup text (N,v1,...,vN); several print FILE<tab>TEXT lines.\n"
        "A file that cannot be read is reported with the reason and the others go on (exit 3).");

    // ---- catalog ----
    CLI::App* catalog_cmd = app.add_subcommand("catalog", "Create, fill and inspect a fingerprint catalog");
    // Needed at this level too: "tonvale catalog" alone would otherwise parse without naming a
    // command to run.
    catalog_cmd->require_subcommand(1);
    // One struct serves all the catalog subcommands, and several bind the same field. That works
    // because only one of them is parsed per run, but an initial value changed for one changes it
    // for the others that share the field.
    tonvale::catalog_options cat;

    // What a CATALOG argument names (docs/scale.md for the servers).
    constexpr const char* catalog_help = "Catalog: an SQLite file, a PostgreSQL address (postgresql://..., "
                                         "service=NAME) or a shard description file";
    CLI::App* create = catalog_cmd->add_subcommand("create", "Create an empty catalog");
    create->add_option("CATALOG", cat.catalog, catalog_help)->required();

    CLI::App* import = catalog_cmd->add_subcommand(
        "import", "Add the references of JSON-lines or TSV files, creating the catalog when needed");
    import->add_option("CATALOG", cat.catalog, catalog_help)->required();
    import->add_option("FILE", cat.files, "Reference files (JSON lines, TSV), sound files or folders of them")
        ->required();
    import->add_option("--id-source", cat.id_source,
                       "Identifier space of sound files' references; default: the catalog's only one");
    import->add_option("--id-tag", cat.id_tag,
                       "Take a sound file's identifier from this tag (e.g. isrc) instead of its path");
    import->add_option("--workers", cat.workers, "Threads decoding sound files (0: one per core)")
        ->default_val(0)
        ->check(CLI::Range(0u, 256u));
    import->add_option("--format", cat.format, "auto (TSV for *.tsv), jsonl or tsv")
        ->check(CLI::IsMember({"auto", "jsonl", "tsv"}))
        ->default_val("auto");
    import->add_flag("--strict", cat.strict, "Stop at the first bad line (what was imported before stays)");
    add_progress_option(import, cat.progress);
    import->footer(
        "JSON lines: {\"id\": ..., \"id_source\": ..., \"fingerprint\": ... or \"fingerprint_file\": ...,\n"
        "\"metadata\": {\"title\": ...}}. TSV: id, id_source, fingerprint (or @file), KEY=VALUE...\n"
        "A reference imported again replaces the earlier one, so an interrupted import can be rerun.\n"
        "Sound files (.wav, .flac, .ogg, .opus, .mp3, ...) and folders (walked recursively) become one\n"
        "reference each, identified by the path relative to the folder given (docs/audio.md); a rerun\n"
        "skips files whose path, size and modification time are unchanged.");

    CLI::App* add = catalog_cmd->add_subcommand("add", "Add (or replace) one reference");
    add->add_option("CATALOG", cat.catalog, catalog_help)->required();
    add->add_option("--id", cat.id, "Identifier")->required();
    add->add_option("--id-source", cat.id_source, "Identifier space; default: the catalog's only one");
    // Both options are kept as pointers for the exclusion below. The parser refuses the two
    // together but not the lack of both, so catalog_add can be reached with neither given.
    auto* fp = add->add_option("--fingerprint", cat.fingerprint, "Lookup fingerprint text");
    auto* fp_file =
        add->add_option("--fingerprint-file", cat.fingerprint_file, "File holding the fingerprint");
    fp->excludes(fp_file);
    // One value per --meta, so that a positional after it is not taken for metadata.
    add->add_option("--meta", cat.metadata, "Metadata KEY=VALUE (repeatable)")->allow_extra_args(false);

    CLI::App* remove = catalog_cmd->add_subcommand("remove", "Remove one reference");
    remove->add_option("CATALOG", cat.catalog, catalog_help)->required();
    remove->add_option("--id", cat.id, "Identifier")->required();
    remove->add_option("--id-source", cat.id_source, "Identifier space; default: the catalog's only one");

    CLI::App* stats = catalog_cmd->add_subcommand("stats", "Print the catalog's statistics");
    stats->add_option("CATALOG", cat.catalog, catalog_help)->required();
    stats->add_flag("--json", cat.json, "One JSON object");

    CLI::App* verify = catalog_cmd->add_subcommand("verify", "Check the catalog's integrity");
    verify->add_option("CATALOG", cat.catalog, catalog_help)->required();

    CLI::App* copy = catalog_cmd->add_subcommand(
        "copy", "Copy every reference of one catalog into another (created when missing)");
    // Positionals are filled in the order they are added, so SRC must stay ahead of DST. SRC
    // shares the field that is CATALOG elsewhere, and DST has a field of its own.
    copy->add_option("SRC", cat.catalog, "The catalog copied from (as CATALOG of the other subcommands)")
        ->required();
    copy->add_option("DST", cat.destination, "The catalog copied into (likewise)")->required();
    auto* merge =
        copy->add_flag("--merge", cat.merge,
                       "Into a DST that holds references: add SRC's, replacing those with the same id "
                       "source and identifier, and keep the others");
    auto* replace =
        copy->add_flag("--replace", cat.replace,
                       "Into a DST that holds references: afterwards it holds SRC's and no others");
    // Giving neither flag is allowed, and catalog_copy then runs without a choice between merging
    // and replacing.
    merge->excludes(replace);
    add_progress_option(copy, cat.progress);
    copy->footer(
        "References are copied whole (id source, identifier, frames, metadata) in transactions of 500;\n"
        "DST's counts are checked against SRC's at the end. Ctrl-C stops it (exit 130) with what was\n"
        "copied kept: the same copy with --merge completes it, skipping what DST holds unchanged.\n"
        "See docs/reference-files.md.");

    // The variable has a suffix because export is a C++ keyword.
    CLI::App* export_cmd =
        catalog_cmd->add_subcommand("export", "Write every reference as JSON lines, the format import reads");
    export_cmd->add_option("CATALOG", cat.catalog, catalog_help)->required();
    export_cmd->add_option("-o,--output", cat.output, "File written; - for standard output")
        ->default_val("-");
    add_progress_option(export_cmd, cat.progress);
    export_cmd->footer(
        "One line a reference: {\"id\", \"id_source\", \"fingerprint\", \"metadata\"}; importing the\n"
        "output and exporting again gives the same bytes. See docs/reference-files.md.");
    CLI::App* upgrade = catalog_cmd->add_subcommand(
        "upgrade", "Upgrade a catalog (a file or a server catalog) to the current schema version");
    upgrade->add_option("CATALOG", cat.catalog, "Catalog file")->required();

    // The help and version exceptions derive from CLI::ParseError, so their handlers must come
    // first; otherwise --help would be reported as a usage error and exit with 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // exit() prints the help text and returns 0 for this exception.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11's message, or the argument not understood, echo what was typed: made safe for
        // the terminal like every other echo.
        std::string unknown = unexpected_argument(app);
        // The leftover argument replaces CLI11's message only for a missing requirement. A refused
        // value, such as --workers 300, keeps its own message even when an argument was left over
        // as well.
        std::string message = unknown.empty() || e.get_name() != "RequiredError" ? e.what() : unknown;
        std::fprintf(stderr, "%s\nRun with --help for more information.\n",
                     tonvale::terminal_text(message, 0).c_str());
        // CLI11 has its own code for each kind of error; they are not used, so that every parse
        // error exits with 2.
        return tonvale::exit_usage;
    }

    // With a heap report asked for, the manager's allocator also checks every free.
    if (std::getenv("KESTRO_HEAP_REPORT")) kestro_manager_heap_mode_set(KESTRO_MANAGER_HEAP_DEBUG);
    // Installed only after parsing, just before the command runs. Commands watch the interrupted
    // flag and unwind, as run_match does, so that what they hold is released.
    tonvale::install_interrupt_handler();
    // This value would remain only if no command in the table had been parsed, which the two
    // require_subcommand calls rule out.
    int code = tonvale::exit_usage;
    // The parsed subcommand runs.
    const std::pair<const CLI::App*, std::function<int()>> commands[] = {
        {match_cmd, [&] { return tonvale::run_match(match); }},
        {fingerprint_cmd, [&] { return tonvale::run_fingerprint(fingerprint); }},
        {create, [&] { return tonvale::catalog_create(cat); }},
        {import, [&] { return tonvale::catalog_import(cat); }},
        {add, [&] { return tonvale::catalog_add(cat); }},
        {remove, [&] { return tonvale::catalog_remove(cat); }},
        {stats, [&] { return tonvale::catalog_stats(cat); }},
        {verify, [&] { return tonvale::catalog_verify(cat); }},
        {copy, [&] { return tonvale::catalog_copy(cat); }},
        {export_cmd, [&] { return tonvale::catalog_export(cat); }},
        {upgrade, [&] { return tonvale::catalog_upgrade(cat); }},
    };
    try {
        // At most one entry runs. For "tonvale catalog add" the catalog command counts as parsed
        // too, but it is not in the table, so only add runs.
        for (const auto& [command, run] : commands)
            if (command->parsed()) code = run();
    } catch (const std::bad_alloc&) {
        // A fixed text: cleaning e.what() through terminal_text builds strings, which could fail
        // again when memory is short. This handler must precede the std::exception one, the base
        // class of bad_alloc.
        std::fprintf(stderr, "tonvale: out of memory\n");
        code = tonvale::exit_input;
    } catch (const std::exception& e) {
        // The exception's text may quote input, so it is cleaned like the other echoes.
        std::fprintf(stderr, "tonvale: %s\n", tonvale::terminal_text(e.what(), 0).c_str());
        code = tonvale::exit_input;
    }
    // Results that could not be written (a full disk, a closed stdout) are a failure.
    errno = 0;
    // Output is buffered, so a full disk may show only at this flush, while ferror remembers a
    // write that failed earlier even if nothing is left to flush. A match run that would have
    // returned 0 then returns 3; an interrupted run keeps 130.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && code != tonvale::exit_aborted) {
        // Saved before fprintf can change errno. It is 0 when the flush itself succeeded and only
        // the earlier error mark is set, hence the general wording.
        int error = errno;
        std::fprintf(stderr, "tonvale: cannot write to stdout: %s\n",
                     error ? std::strerror(error) : "write error");
        code = tonvale::exit_input;
    }
    // Comes after the command has returned, when the session of run_match has already released its
    // query, user and module, so these do not count as still held.
    tonvale::heap_report();
    return code;
}

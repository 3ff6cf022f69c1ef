// tonvale_catalog.cpp - `tonvale catalog create|import|add|remove|stats|verify|upgrade`, on the
// catalog library, and the helpers of tonvale_catalog.h (copy and export: tonvale_copy.cpp).
//
// Import streams reference files and adds their references in transactions of
// import_batch references: a killed import leaves the catalog as it was after the last
// committed batch, and because an add replaces a reference with the same id source and
// identifier, running the same import again completes it without duplicates. Bad lines
// are reported with file:line and the reason and skipped (--strict stops there).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tonvale.h"
#include "tonvale_audio.h"
#include "tonvale_catalog.h"
#include "tonvale_inputs.h"
#include "tonvale_progress.h"

namespace tonvale {

namespace {

// Lets a smart pointer hand a fingerprint back to the library's own free function, so the early
// returns of the functions that parse one need no cleanup of their own.
struct fingerprint_freer {
    void operator()(kestro_catalog_fingerprint* fp) const { kestro_catalog_fingerprint_free(fp); }
};
using fingerprint_ptr = std::unique_ptr<kestro_catalog_fingerprint, fingerprint_freer>;

// The open's abort callback: Ctrl-C stops a long open (a large file, a lock held elsewhere).
int open_interrupted(void*) {
    // A nonzero answer asks the library to give the open up. open_catalog then sees
    // KESTRO_CATALOG_E_ABORTED and words its message for an interruption rather than an error.
    return interrupted ? 1 : 0;
}

// True when the catalog is a server's database rather than a file.
bool on_server(const std::string& catalog) {
    // Starts at 0 and is read only when the describe call succeeds, so a name the library cannot
    // describe is treated as a file path.
    uint8_t server = 0;
    return kestro_catalog_name_describe(catalog.c_str(), &server, nullptr, nullptr) == 0 && server;
}

} // namespace

// Wraps a library call so that error.code holds the code it returned, whatever the call itself
// wrote there. On success error is left untouched, so its contents mean something only after a
// nonzero return. The message is not filled in here; catalog_error_text copes with an empty one.
uint32_t called(uint32_t code, kestro_catalog_error& error) {
    if (code != 0) error.code = code;
    return code;
}

std::string catalog_error_text(const kestro_catalog_error& error) {
    // An error that carries only a code, with an empty message, is shown with the library's
    // general text for that code.
    return error_text(error.code, error.message[0] ? error.message : kestro_catalog_code_text(error.code));
}

void report_catalog(const std::string& context, const kestro_catalog_error& error) {
    std::fprintf(stderr, "tonvale: %s\n",
                 terminal_text(context + ": " + catalog_error_text(error), 0).c_str());
}

// Opens a catalog for all the commands here and prints the reason itself when that fails. Callers
// therefore only turn the null result into an exit code, with open_failure, and must not report it
// a second time.
catalog_ptr open_catalog(const std::string& path, uint32_t flags) {
    std::error_code ec;
    // The directory is looked at only when a new file would have to be made: a server's database
    // has no directory, and an existing file is left to the library to judge. The error_code
    // overload keeps exists from throwing; a path it cannot examine counts as not there and goes
    // on to the directory check.
    if ((flags & KESTRO_CATALOG_OPEN_CREATE) && !on_server(path) && !std::filesystem::exists(path, ec)) {
        // The database would only say "unable to open database file".
        std::filesystem::path dir = std::filesystem::path(path).parent_path();
        // A bare name such as songs.db has an empty parent path, which access would refuse
        // although the file belongs in the current directory.
        if (dir.empty()) dir = ".";
        // This fails for a directory that does not exist as well as for one that is not writable;
        // errno tells the two apart in the message, so no other system call may come between this
        // one and strerror.
        if (access(dir.c_str(), W_OK) != 0) {
            std::fprintf(stderr, "tonvale: catalog %s: cannot create it in %s: %s\n", path.c_str(),
                         dir.c_str(), std::strerror(errno));
            return nullptr;
        }
    }
    kestro_catalog* catalog = nullptr;
    kestro_catalog_error error{};
    // The last field, the callback's context, is null because open_interrupted reads the global
    // flag and ignores its argument.
    const kestro_catalog_open_options options{flags, open_interrupted, nullptr};
    // Going through called matters here: the branch below picks its message by error.code.
    if (called(kestro_catalog_open_with(path.c_str(), &options, &catalog, &error), error) != 0) {
        if (error.code == KESTRO_CATALOG_E_ABORTED)
            std::fprintf(stderr, "tonvale: interrupted while opening catalog %s\n",
                         catalog_shown(path).c_str());
        else
            report_catalog("catalog " + catalog_shown(path), error);
        return nullptr;
    }
    return catalog_ptr(catalog);
}

stats_ptr read_stats(kestro_catalog* catalog, const std::string& path) {
    kestro_catalog_stats* raw = nullptr;
    kestro_catalog_error error{};
    if (called(kestro_catalog_stats_get(catalog, &raw, &error), error) != 0) {
        report_catalog("catalog " + catalog_shown(path), error);
        return nullptr;
    }
    // The statistics belong to the returned pointer. Strings reached through it, such as the id
    // sources, must be copied if they are needed after it goes.
    return stats_ptr(raw);
}

namespace {

// A lookup fingerprint text, or a compare document when it starts with '<'.
uint32_t parse_fingerprint(const std::string& text, fingerprint_ptr& out, kestro_catalog_error& error) {
    kestro_catalog_fingerprint* fp = nullptr;
    // White space is skipped only to find the character that decides the format; the parser still
    // gets the whole text. Empty or blank text gives npos, which has to be tested before
    // text[first] is read, and goes to the lookup parser.
    size_t first = text.find_first_not_of(" \t\r\n");
    uint32_t code = first != std::string::npos && text[first] == '<'
                        ? kestro_catalog_fingerprint_parse_compare(text.c_str(), &fp, &error)
                        : kestro_catalog_fingerprint_parse_lookup(text.c_str(), &fp, &error);
    // Ownership is taken only after a successful parse, so on failure out keeps what it held.
    if (code == 0) out.reset(fp);
    return called(code, error);
}

// Adds one reference; 0 or the catalog's code with its message in error.
uint32_t add_reference(kestro_catalog* catalog, const reference_input& ref, const std::string& id_source,
                       uint8_t* replaced, kestro_catalog_error& error) {
    // The reference built below only borrows: its frames point into fp, its texts into ref and
    // id_source, its metadata into the vector. All of them have to stay alive and unchanged until
    // kestro_catalog_add returns.
    fingerprint_ptr fp;
    if (uint32_t code = parse_fingerprint(ref.fingerprint, fp, error)) return code;
    std::vector<kestro_catalog_metadata> metadata;
    // Key and value are bound by reference on purpose. Copies would die at the end of each round
    // and leave the pointers stored in the vector dangling.
    for (const auto& [key, value] : ref.metadata)
        metadata.push_back({key.c_str(), value.c_str()});
    kestro_catalog_reference r{};
    r.identifier = ref.id.c_str();
    r.id_source = id_source.c_str();
    r.frames = fp->frames;
    r.frame_count = fp->frame_count;
    r.metadata = metadata.empty() ? nullptr : metadata.data();
    r.metadata_count = static_cast<uint32_t>(metadata.size());
    return called(kestro_catalog_add(catalog, &r, replaced, &error), error);
}

// The id source to use when none was given: the catalog's only one.
bool default_id_source(kestro_catalog* catalog, const std::string& path, std::string& out) {
    stats_ptr stats = read_stats(catalog, path);
    if (!stats) return false;
    // A catalog without references fails here too, with a count of 0, so the first import or add
    // into a new catalog has to name its id source unless each reference brings its own.
    if (stats->source_count != 1) {
        std::fprintf(stderr, "tonvale: catalog %s has %u id sources: give --id-source\n",
                     catalog_shown(path).c_str(), stats->source_count);
        return false;
    }
    // Assigned to a string of the caller's, since the statistics are freed on return.
    out = stats->sources[0].id_source;
    return true;
}

// The id source given exists in the catalog; else says which ones do.
bool known_id_source(kestro_catalog* catalog, const std::string& path, const std::string& id_source) {
    // Tells a mistyped id source from one that merely matches nothing. The names passed over are
    // gathered on the way, so that a failure can list them without a second read.
    stats_ptr stats = read_stats(catalog, path);
    if (!stats) return false;
    std::string known;
    for (uint32_t i = 0; i < stats->source_count; ++i) {
        if (stats->sources[i].id_source == id_source) return true;
        // The separator goes before every name but the first, so sources a and b read as "a", "b".
        // When there are none the text stays empty, and the message below says the catalog holds
        // no references.
        known += std::string(i ? ", " : "") + "\"" + terminal_text(stats->sources[i].id_source) + "\"";
    }
    std::fprintf(stderr, "tonvale: catalog %s has no id source \"%s\"; %s\n",
                 terminal_text(catalog_shown(path)).c_str(), terminal_text(id_source).c_str(),
                 known.empty() ? "it holds no references" : ("its id sources: " + known).c_str());
    return false;
}

} // namespace

std::string catalog_shown(const std::string& catalog) {
    char* shown = nullptr;
    // A name that cannot be described is shown as it was given, so this function has no failure
    // for callers to handle.
    if (kestro_catalog_name_describe(catalog.c_str(), nullptr, &shown, nullptr) != 0) return catalog;
    // Copied before the library's text is freed on the next line.
    std::string out = shown;
    kestro_catalog_text_free(shown);
    return out;
}

// Meant for use straight after open_catalog has returned null: the null does not say why, so the
// interruption flag decides between the two exit codes.
int open_failure() {
    return interrupted ? exit_aborted : exit_input;
}

// Opens a catalog to match against and settles the id source. An empty id_source is filled in with
// the catalog's only one, so the caller reads it back afterwards; one that was given is checked
// and left as it is. Null means the reason has been printed already.
kestro_catalog* catalog_open_for_match(const std::string& path, std::string& id_source) {
    catalog_ptr catalog = open_catalog(path, KESTRO_CATALOG_OPEN_READONLY);
    if (!catalog) return nullptr;
    // Both branches are negated, so the condition holds when the id source could not be settled.
    // The catalog is then closed by its smart pointer.
    if (id_source.empty() ? !default_id_source(catalog.get(), path, id_source)
                          : !known_id_source(catalog.get(), path, id_source))
        return nullptr;
    // From here the caller owns the raw pointer and has to close it.
    return catalog.release();
}

// A catalog is there already: a file at the path, or a server's database that opens.
bool catalog_exists(const std::string& catalog) {
    std::error_code ec;
    // For a file its presence is enough, whatever it contains, so that create does not touch a
    // file that is something else.
    if (!on_server(catalog)) return std::filesystem::exists(catalog, ec);
    kestro_catalog* c = nullptr;
    // A server's database can only be asked by opening it. Any failure to open counts as not
    // there, and no message is printed, as a null error is passed.
    const bool opened = kestro_catalog_open(catalog.c_str(), KESTRO_CATALOG_OPEN_READONLY, &c, nullptr) == 0;
    kestro_catalog_close(c);
    return opened;
}

int catalog_create(const catalog_options& options) {
    // The check has to come first: opening with KESTRO_CATALOG_OPEN_CREATE also accepts a catalog
    // that exists, as import and add rely on, so create would otherwise announce an old catalog as
    // new.
    if (catalog_exists(options.catalog)) {
        std::fprintf(stderr, "tonvale: catalog %s: already exists\n", catalog_shown(options.catalog).c_str());
        return exit_input;
    }
    catalog_ptr catalog = open_catalog(options.catalog, KESTRO_CATALOG_OPEN_CREATE);
    if (!catalog) return open_failure();
    std::fprintf(stderr, "created catalog %s\n", catalog_shown(options.catalog).c_str());
    return exit_matched;
}

namespace {

// The references of JSON-lines and TSV files.
int import_reference_files(kestro_catalog* catalog, const std::vector<std::string>& files,
                           const catalog_options& options) {

    // These serve the progress display only. A file whose size cannot be read adds nothing to the
    // total, and is left out of bytes_before in the same way further down, so the two sums stay
    // comparable.
    uint64_t total_bytes = 0, bytes_before = 0, bytes_done = 0;
    for (const std::string& file : files) {
        std::error_code ec;
        uint64_t size = std::filesystem::file_size(file, ec);
        if (!ec) total_bytes += size;
    }
    progress display(options.progress, "import", "refs");
    // imported and replaced_count count what was committed; the open batch's adds are counted
    // apart until its commit, and lost when the commit fails (a full disk, a lock held).
    uint64_t imported = 0, replaced_count = 0, bad = 0, not_stored = 0;
    uint64_t batch_added = 0, batch_replaced = 0;
    // Counts the references tried since the transaction began, failed ones included, and doubles
    // as the sign that a transaction is open: 0 means there is none.
    uint32_t in_batch = 0;
    // stop ends the reading, for whatever reason; failed records that the catalog itself could not
    // be written, which decides the exit code.
    bool stop = false, failed = false;
    kestro_catalog_error error{};

    // Ends the open transaction and moves its counts to where they belong. With 1000 references
    // committed and 40 in a batch whose commit fails, imported stays 1000 and not_stored becomes
    // 40. Without an open transaction it does nothing and reports success, so it can be called
    // once more after the loop.
    auto commit = [&]() {
        if (in_batch == 0) return true;
        // Cleared before the outcome is known, so that a failed batch is not committed again by
        // the call after the loop.
        in_batch = 0;
        const bool ok = called(kestro_catalog_commit(catalog, &error), error) == 0;
        if (ok) {
            imported += batch_added;
            replaced_count += batch_replaced;
        } else {
            display.message("tonvale: catalog " + catalog_shown(options.catalog) +
                            ": commit failed: " + catalog_error_text(error));
            not_stored += batch_added;
            failed = true;
        }
        batch_added = batch_replaced = 0;
        return ok;
    };

    for (const std::string& file : files) {
        if (stop) break;
        // Counts and shows a problem, and returns whether reading should go on. It serves the
        // reader for bad lines and on_reference for references the catalog refuses, so --strict
        // treats both alike.
        auto on_problem = [&](const input_problem& p) {
            display.message("tonvale: " + p.where() + ": " + p.reason);
            ++bad;
            if (options.strict) stop = true;
            return !stop;
        };
        auto on_reference = [&](const reference_input& ref, uint32_t line, uint64_t bytes) {
            // Looked at before anything is begun or added; the references of the open batch are
            // kept by the commit after the loop.
            if (interrupted) {
                stop = true;
                return false;
            }
            // The transaction is begun by the first reference that needs it, so a file without
            // references opens none. If the begin fails, in_batch is still 0 and the last commit
            // has nothing to do.
            if (in_batch == 0 && called(kestro_catalog_begin(catalog, &error), error) != 0) {
                display.message("tonvale: catalog " + catalog_shown(options.catalog) + ": " +
                                catalog_error_text(error));
                failed = stop = true;
                return false;
            }
            // Counted before the add, so that a transaction in which every add failed is still
            // closed by a commit.
            ++in_batch;
            uint8_t replaced = 0;
            // A refused reference is a bad line like any other: it is reported with its file and
            // line, and the rest of the batch stands.
            if (add_reference(catalog, ref, ref.id_source, &replaced, error) != 0) {
                return on_problem(
                    {file, line,
                     "reference \"" + terminal_text(ref.id) + "\": " + catalog_error_text(error)});
            }
            ++batch_added;
            batch_replaced += replaced;
            // Refused references leave before this test, so in_batch can pass import_batch without
            // a commit until the next good one arrives. That is why the comparison is not for
            // equality.
            if (in_batch >= import_batch && !commit()) {
                stop = true;
                return false;
            }
            bytes_done = bytes_before + bytes;
            // The count shown includes adds not yet committed; the final update shows only
            // committed ones.
            display.update(bytes_done, total_bytes, imported + batch_added);
            return true;
        };
        // A file that cannot be read through ends the import only with --strict; otherwise the
        // next file follows.
        if (!read_reference_file(file, options.format, on_reference, on_problem)) {
            if (options.strict) stop = true;
        }
        std::error_code ec;
        uint64_t size = std::filesystem::file_size(file, ec);
        if (!ec) bytes_before += size;
    }
    // What was read before a stop (a bad line with --strict, Ctrl-C) is kept.
    commit();
    // Bad lines do not move bytes_done, so a run that reached its end is set to the full total
    // here, while a stopped one shows how far it came. The batch is committed by now, so imported
    // alone is the count.
    display.update(interrupted || stop ? bytes_done : total_bytes, total_bytes, imported);
    display.finish(interrupted ? "interrupted" : "");
    std::fprintf(stderr, "imported %llu references (%llu replaced), %llu bad lines, into %s\n",
                 static_cast<unsigned long long>(imported), static_cast<unsigned long long>(replaced_count),
                 static_cast<unsigned long long>(bad), catalog_shown(options.catalog).c_str());
    // Kept apart from the bad lines: these references were good, and only their transaction was
    // lost.
    if (not_stored)
        std::fprintf(stderr,
                     "tonvale: %llu references read were not stored: the catalog could not be written\n",
                     static_cast<unsigned long long>(not_stored));
    if (interrupted) {
        std::fprintf(stderr, "tonvale: interrupted; run the same import again to complete it\n");
        return exit_aborted;
    }
    // Even one skipped line makes the exit code report bad input, although the good references
    // around it are stored.
    return failed || bad ? exit_input : exit_matched;
}

} // namespace

int catalog_import(const catalog_options& options) {
    catalog_ptr catalog = open_catalog(options.catalog, KESTRO_CATALOG_OPEN_CREATE | change_flags);
    if (!catalog) return open_failure();
    // Sound files and folders go to the audio import, the rest are reference files.
    std::vector<std::string> audio, reference_files;
    // The files are sorted before any is imported, because the two kinds need different handling.
    // A folder always goes to the audio import, whatever its name.
    for (const std::string& file : options.files) {
        std::error_code ec;
        (is_audio_path(file) || std::filesystem::is_directory(file, ec) ? audio : reference_files)
            .push_back(file);
    }
    int audio_code = exit_matched;
    if (!audio.empty()) {
        // Only sound files need one id source settled up front; an entry of a reference file is
        // added under the id source it carries itself. If none can be settled, the command ends
        // before the reference files are read.
        std::string id_source = options.id_source;
        if (id_source.empty() && !default_id_source(catalog.get(), options.catalog, id_source))
            return exit_usage;
        audio_code =
            import_audio_files(catalog.get(), catalog_shown(options.catalog), audio, id_source, options);
        // An interruption skips the reference files; any other failure of the audio import is
        // remembered while they are read.
        if (audio_code == exit_aborted || reference_files.empty()) return audio_code;
    }
    int code = import_reference_files(catalog.get(), reference_files, options);
    // The reference files' failure comes first. If they went well, an earlier exit_input from the
    // audio import still comes through, so success means that both parts succeeded.
    return code != exit_matched ? code : audio_code;
}

int catalog_add(const catalog_options& options) {
    catalog_ptr catalog = open_catalog(options.catalog, KESTRO_CATALOG_OPEN_CREATE | change_flags);
    if (!catalog) return open_failure();
    reference_input ref;
    ref.id = options.id;
    if (!options.fingerprint_file.empty()) {
        std::string why;
        if (!read_fingerprint_file(options.fingerprint_file, ref.fingerprint, why)) {
            std::fprintf(stderr, "tonvale: %s: %s\n", terminal_text(options.fingerprint_file).c_str(),
                         why.c_str());
            return exit_input;
        }
    } else {
        ref.fingerprint = options.fingerprint;
    }
    // Catches an empty fingerprint from either option, as well as neither option being given.
    if (ref.fingerprint.empty()) {
        std::fprintf(stderr, "tonvale: give --fingerprint or --fingerprint-file\n");
        return exit_usage;
    }
    for (const std::string& item : options.metadata) {
        // The first equals sign divides the item, so title=a=b gives the key title and the value
        // a=b. An empty value, as in title=, is accepted; an empty key is not.
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "tonvale: --meta %s: not KEY=VALUE\n", terminal_text(item).c_str());
            return exit_usage;
        }
        ref.metadata.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    std::string id_source = options.id_source;
    if (id_source.empty() && !default_id_source(catalog.get(), options.catalog, id_source)) return exit_input;
    kestro_catalog_error error{};
    uint8_t replaced = 0;
    // Import's begin and commit are not needed around a single reference. An existing one with the
    // same id source and identifier is replaced, which the message below tells from an add.
    if (add_reference(catalog.get(), ref, id_source, &replaced, error) != 0) {
        report_catalog("reference \"" + terminal_text(ref.id) + "\"", error);
        return exit_input;
    }
    std::fprintf(stderr, "%s %s/%s\n", replaced ? "replaced" : "added", terminal_text(id_source).c_str(),
                 terminal_text(ref.id).c_str());
    return exit_matched;
}

int catalog_remove(const catalog_options& options) {
    // Opened without the create flag, unlike import and add, as there is nothing to remove from a
    // catalog that would first have to be made.
    catalog_ptr catalog = open_catalog(options.catalog, change_flags);
    if (!catalog) return open_failure();
    std::string id_source = options.id_source;
    if (id_source.empty() && !default_id_source(catalog.get(), options.catalog, id_source)) return exit_input;
    kestro_catalog_error error{};
    if (called(kestro_catalog_remove(catalog.get(), id_source.c_str(), options.id.c_str(), &error), error) !=
        0) {
        report_catalog("reference \"" + terminal_text(options.id) + "\"", error);
        return exit_input;
    }
    std::fprintf(stderr, "removed %s/%s\n", terminal_text(id_source).c_str(),
                 terminal_text(options.id).c_str());
    return exit_matched;
}

int catalog_stats(const catalog_options& options) {
    catalog_ptr catalog = open_catalog(options.catalog, KESTRO_CATALOG_OPEN_READONLY);
    if (!catalog) return open_failure();
    stats_ptr stats = read_stats(catalog.get(), options.catalog);
    if (!stats) return exit_input;
    if (options.json) {
        // The ordered type keeps the keys as written here; the plain json type would sort them by
        // name.
        nlohmann::ordered_json out = {{"catalog", catalog_shown(options.catalog)},
                                      {"references", stats->references},
                                      {"frames", stats->frames},
                                      {"file_size", stats->file_size},
                                      {"schema_version", stats->schema_version},
                                      {"saved_indexes", stats->saved_indexes}};
        nlohmann::ordered_json sources = nlohmann::ordered_json::array();
        for (uint32_t i = 0; i < stats->source_count; ++i)
            sources.push_back({{"id_source", stats->sources[i].id_source},
                               {"references", stats->sources[i].references},
                               {"frames", stats->sources[i].frames}});
        out["sources"] = sources;
        std::printf("%s\n", out.dump().c_str());
        return exit_matched;
    }
    std::printf("catalog         %s\n", catalog_shown(options.catalog).c_str());
    std::printf("references      %llu\n", static_cast<unsigned long long>(stats->references));
    std::printf("frames          %llu\n", static_cast<unsigned long long>(stats->frames));
    std::printf("file size       %llu bytes", static_cast<unsigned long long>(stats->file_size));
    // Guards the division for a catalog without references. With 3 references in 6000 bytes it
    // prints 2000 bytes per reference.
    if (stats->references)
        std::printf(" (%.0f bytes per reference)",
                    static_cast<double>(stats->file_size) / static_cast<double>(stats->references));
    std::printf("\nschema version  %u\n", stats->schema_version);
    // Zero is tested first because a catalog without id sources has zero of both, and would
    // otherwise claim a saved index. With 3 id sources, 3 saved indexes read as all saved and 2 as
    // partly.
    std::printf("index           %s\n", stats->saved_indexes == 0 ? "built at open"
                                        : stats->saved_indexes == stats->source_count
                                            ? "read from the file's saved index"
                                            : "partly read from the file's saved index, partly built");
    for (uint32_t i = 0; i < stats->source_count; ++i)
        std::printf("id source       %s: %llu references, %llu frames\n",
                    terminal_text(stats->sources[i].id_source).c_str(),
                    static_cast<unsigned long long>(stats->sources[i].references),
                    static_cast<unsigned long long>(stats->sources[i].frames));
    return exit_matched;
}

namespace {

// The schema version of an open catalog (0 when its statistics cannot be had).
uint32_t schema_version_of(kestro_catalog* catalog) {
    kestro_catalog_stats* stats = nullptr;
    // Fails without a message, since a null error is passed; callers get the 0.
    if (kestro_catalog_stats_get(catalog, &stats, nullptr) != KESTRO_CATALOG_OK) return 0;
    // Taken out before the statistics are freed. The same order is kept in checksummed.
    const uint32_t version = stats->schema_version;
    kestro_catalog_stats_free(stats);
    return version;
}

// Whether the catalog's references carry checksums that verify checks.
bool checksummed(kestro_catalog* catalog) {
    kestro_catalog_stats* stats = nullptr;
    // Statistics that cannot be read count as no checksums, so verify then words its result more
    // cautiously.
    if (kestro_catalog_stats_get(catalog, &stats, nullptr) != KESTRO_CATALOG_OK) return false;
    const bool checksums = stats->checksums != 0;
    kestro_catalog_stats_free(stats);
    return checksums;
}

// Names a damaged reference on stderr as verify meets it.
void report_damaged(void* path, const char* id_source, const char* identifier) {
    // The untyped argument is the display name that catalog_verify passes as context; the cast
    // holds only as long as both sides agree on std::string.
    std::fprintf(stderr, "tonvale: catalog %s: reference '%s' of id source '%s' is damaged\n",
                 terminal_text(*static_cast<const std::string*>(path)).c_str(),
                 terminal_text(identifier).c_str(), terminal_text(id_source).c_str());
}

} // namespace

int catalog_verify(const catalog_options& options) {
    catalog_ptr catalog = open_catalog(options.catalog, KESTRO_CATALOG_OPEN_READONLY);
    if (!catalog) return open_failure();
    kestro_catalog_error error{};
    // Held in a variable because its address goes to the callback, which reads it for each damaged
    // reference while the verification runs.
    std::string shown = catalog_shown(options.catalog);
    // Damaged references are named one by one by the callback during the call; the error reported
    // afterwards is for the catalog as a whole.
    if (called(kestro_catalog_verify_each(catalog.get(), report_damaged, &shown, &error), error) != 0) {
        report_catalog("catalog " + shown, error);
        return exit_input;
    }
    // Asked only after the verification has passed, to say how much that result is worth: without
    // checksums, ok covers less.
    if (!checksummed(catalog.get()))
        std::printf("catalog %s: ok, but its references carry no checksums (a catalog file of schema version"
                    " 1 gets them from `tonvale catalog upgrade`)\n",
                    shown.c_str());
    else
        std::printf("catalog %s: ok\n", shown.c_str());
    return exit_matched;
}

namespace {

// The one schema version of a server catalog before this program's: a read-only open refuses
// it (E_VERSION), a writable one upgrades it.
constexpr uint32_t older_server_schema = 1;

// True for a server catalog that a read-only open refuses as of another schema version.
bool refused_version_on_server(const std::string& path) {
    if (!on_server(path)) return false;
    kestro_catalog* c = nullptr;
    // Only a refusal over the version counts. Any other failure gives false, so that
    // catalog_upgrade opens the catalog again through open_catalog, which reports the reason.
    const uint32_t code = kestro_catalog_open(path.c_str(), KESTRO_CATALOG_OPEN_READONLY, &c, nullptr);
    kestro_catalog_close(c);
    return code == KESTRO_CATALOG_E_VERSION;
}

} // namespace

// Upgrades by opening for writing, and learns what happened by comparing the schema version before
// and after. The first version has to be read through a read-only open, since the writable one
// changes it.
int catalog_upgrade(const catalog_options& options) {
    catalog_ptr catalog;
    // A newer server catalog is refused again by the writable open below, which reports it.
    uint32_t before = older_server_schema;
    if (!refused_version_on_server(options.catalog)) {
        catalog = open_catalog(options.catalog, KESTRO_CATALOG_OPEN_READONLY);
        if (!catalog) return open_failure();
        before = schema_version_of(catalog.get());
        // Closes the read-only handle before the same catalog is opened for writing, so that this
        // command does not hold it twice.
        catalog.reset();
    }
    catalog = open_catalog(options.catalog, 0); // a writable open upgrades the catalog
    if (!catalog) return open_failure();
    const uint32_t after = schema_version_of(catalog.get());
    const std::string shown = catalog_shown(options.catalog);
    // Equal versions mean the writable open found nothing to change; 1 before and 2 after is
    // reported as an upgrade from 1 to 2.
    if (before == after)
        std::printf("catalog %s: schema version %u, nothing to upgrade\n", shown.c_str(), after);
    else
        std::printf("catalog %s: upgraded from schema version %u to %u\n", shown.c_str(), before, after);
    return exit_matched;
}

} // namespace tonvale

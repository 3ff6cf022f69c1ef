// tonvale_copy.cpp - `tonvale catalog copy SRC DST` and `tonvale catalog export CATALOG`: moving
// references out of a catalog, through the catalog's C interface only (open, enumerate, add and
// remove in transactions), so that both work between catalogs of every backend the catalog opens.
//
// Copy adds every reference of SRC (id source, identifier, frames, metadata) to DST in
// transactions of import_batch references. DST is created when missing; one that holds
// references is refused unless --merge (SRC's references are added, replacing those of DST with
// the same id source and identifier, DST's others stay) or --replace (afterwards DST holds SRC's
// references and no others); either reads DST first and skips what it holds unchanged. Ctrl-C
// stops it with what was copied committed; a rerun with --merge completes it, writing only what
// is missing. At the end DST's counts per id source are checked against SRC's.
//
// Export writes every reference as one JSON line in the format import reads, streamed as the
// catalog is enumerated, so that export, import and export again give the same bytes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tonvale.h"
#include "tonvale_catalog.h"
#include "tonvale_progress.h"

namespace tonvale {

namespace {

// The catalog's visitor of a run (a copy, an export): run.take(reference) says whether to go
// on. An exception (out of memory) stops the run, reported, and stays on this side of the C
// interface.
template <class Run> int visit(void* data, const kestro_catalog_reference* reference) {
    Run& run = *static_cast<Run*>(data);
    try {
        return run.take(*reference) ? 0 : 1;
    } catch (const std::exception& e) {
        run.display.message(std::string("tonvale: ") + e.what());
        run.failed = true;
        return 1;
    }
}

// ---- Copy: what DST holds ---------------------------------------------------------------------

// A reference's id source and identifier as one key (neither holds a NUL).
std::string key_of(const kestro_catalog_reference& r) {
    return std::string(r.id_source) + '\0' + r.identifier;
}

// A 64-bit hash of a reference's frames and metadata: two references with the same digest are
// taken to hold the same (a chance collision is one in 2^64).
uint64_t content_digest(const kestro_catalog_reference& r) {
    std::string bytes = std::to_string(r.frame_count) + ':';
    bytes.append(reinterpret_cast<const char*>(r.frames), size_t{r.frame_count} * sizeof(uint32_t));
    for (uint32_t i = 0; i < r.metadata_count; ++i) {
        bytes.append(r.metadata[i].key).push_back('\0');
        bytes.append(r.metadata[i].value).push_back('\0');
    }
    return std::hash<std::string_view>{}(bytes);
}

// One reference DST held before the copy: its digest, and whether SRC has one of its key.
struct held_reference {
    uint64_t digest;
    bool in_src = false;
};
using held_map = std::unordered_map<std::string, held_reference>;

// Fills a held_map with the references of a catalog.
struct held_reader {
    held_map& held;
    progress& display;
    bool failed = false;
    bool take(const kestro_catalog_reference& r) {
        held.emplace(key_of(r), held_reference{content_digest(r)});
        return !interrupted;
    }
};

// ---- Copy: the run ----------------------------------------------------------------------------

// One copy from SRC into dst: the open transaction, what was committed, the first failure.
struct copy_run {
    kestro_catalog* dst;
    std::string dst_name; // as messages show it
    progress& display;
    uint64_t total;                    // SRC's references, for the progress
    held_map& held;                    // DST's references before the copy
    uint64_t copied = 0, replaced = 0; // committed
    uint64_t unchanged = 0;            // DST held them as SRC does: not written
    uint64_t batch_copied = 0, batch_replaced = 0;
    bool in_batch = false;
    bool failed = false; // DST could not take a reference or a commit
    kestro_catalog_error error{};

    // Commits the open batch; false (failed set, reported) when the commit fails.
    bool commit() {
        if (!in_batch) return true;
        in_batch = false;
        if (called(kestro_catalog_commit(dst, &error), error) != 0)
            return fail("catalog " + dst_name + ": commit failed");
        copied += batch_copied;
        replaced += batch_replaced;
        batch_copied = batch_replaced = 0;
        return true;
    }

    // Drops the open batch after a failure inside it.
    void roll_back() {
        if (!in_batch) return;
        in_batch = false;
        kestro_catalog_error ignored{};
        kestro_catalog_rollback(dst, &ignored);
        batch_copied = batch_replaced = 0;
    }

    // Reports the failure of the call in error on what; false.
    bool fail(const std::string& what) {
        display.message("tonvale: " + terminal_text(what + ": " + catalog_error_text(error), 0));
        failed = true;
        return false;
    }

    // Whether DST holds r as it is (marking DST's reference of r's key as one SRC has).
    bool held_unchanged(const kestro_catalog_reference& r) {
        if (held.empty()) return false;
        auto it = held.find(key_of(r));
        if (it == held.end()) return false;
        it->second.in_src = true;
        return it->second.digest == content_digest(r);
    }

    // Adds one reference of SRC unless DST holds it unchanged; false to stop (Ctrl-C, a failure).
    bool take(const kestro_catalog_reference& r) {
        if (interrupted) return false;
        if (held_unchanged(r)) {
            ++unchanged;
        } else {
            if (!in_batch) {
                if (called(kestro_catalog_begin(dst, &error), error) != 0) return fail("catalog " + dst_name);
                in_batch = true;
            }
            uint8_t was = 0;
            if (called(kestro_catalog_add(dst, &r, &was, &error), error) != 0)
                return fail("reference \"" + std::string(r.identifier) + "\" of id source \"" + r.id_source +
                            "\"");
            ++batch_copied;
            batch_replaced += was;
            if (batch_copied >= import_batch && !commit()) return false;
        }
        const uint64_t done = copied + batch_copied + unchanged;
        display.update(done, total, done);
        return true;
    }
};

// ---- Copy: replace and check ------------------------------------------------------------------

// --replace: removes the references DST held that SRC does not have, in transactions of
// import_batch; stops between transactions at Ctrl-C. The number removed, or -1 after reporting
// a failure.
int64_t remove_others(kestro_catalog* dst, const std::string& dst_shown, const held_map& held) {
    std::vector<std::string> others;
    for (const auto& [key, h] : held)
        if (!h.in_src) others.push_back(key);
    kestro_catalog_error error{};
    auto failure = [&] {
        report_catalog("catalog " + dst_shown, error);
        return -1;
    };
    size_t removed = 0;
    while (removed < others.size() && !interrupted) {
        if (called(kestro_catalog_begin(dst, &error), error) != 0) return failure();
        const size_t end = std::min(others.size(), removed + import_batch);
        for (size_t i = removed; i < end; ++i) {
            const size_t nul = others[i].find('\0');
            const std::string source = others[i].substr(0, nul), identifier = others[i].substr(nul + 1);
            if (called(kestro_catalog_remove(dst, source.c_str(), identifier.c_str(), &error), error) != 0) {
                kestro_catalog_rollback(dst, nullptr);
                return failure();
            }
        }
        if (called(kestro_catalog_commit(dst, &error), error) != 0) return failure();
        removed = end;
    }
    return static_cast<int64_t>(removed);
}

// References of id source in stats (0 when it has none).
uint64_t references_of(const kestro_catalog_stats& stats, const char* id_source) {
    for (uint32_t i = 0; i < stats.source_count; ++i)
        if (std::string(stats.sources[i].id_source) == id_source) return stats.sources[i].references;
    return 0;
}

// Whether dst holds SRC's references: per id source as many (exact) or at least as many, and
// exactly no other id sources' when exact. Empty when it does, else what differs.
std::string count_difference(const kestro_catalog_stats& src, const kestro_catalog_stats& dst, bool exact) {
    for (uint32_t i = 0; i < src.source_count; ++i) {
        const kestro_catalog_source_stats& s = src.sources[i];
        const uint64_t held = references_of(dst, s.id_source);
        if (exact ? held != s.references : held < s.references)
            return "id source \"" + terminal_text(s.id_source) + "\" has " + std::to_string(s.references) +
                   " references in SRC but " + std::to_string(held) + " in DST";
    }
    if (exact && dst.references != src.references)
        return "DST holds " + std::to_string(dst.references) + " references, SRC " +
               std::to_string(src.references);
    return "";
}

// Whether a and b name the same catalog file: a copy onto itself would be a long no-op, an
// export into it would overwrite it. Only files can be told apart here; a server catalog's
// name is compared as given.
bool same_catalog(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (a == b) return true;
    return std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec) &&
           std::filesystem::equivalent(a, b, ec);
}

// The summary of a copy that ran to its end, with the check of DST's counts; the exit code.
int finish_copy(const copy_run& run, const catalog_options& options, kestro_catalog* dst,
                const kestro_catalog_stats& src_stats, int64_t removed) {
    std::fprintf(stderr, "copied %llu references (%llu replaced, %llu unchanged and skipped) from %s into %s",
                 static_cast<unsigned long long>(run.copied), static_cast<unsigned long long>(run.replaced),
                 static_cast<unsigned long long>(run.unchanged),
                 terminal_text(catalog_shown(options.catalog)).c_str(),
                 terminal_text(catalog_shown(options.destination)).c_str());
    if (removed > 0)
        std::fprintf(stderr, "; removed %lld references SRC does not hold", static_cast<long long>(removed));
    std::fprintf(stderr, "\n");
    stats_ptr dst_stats = read_stats(dst, options.destination);
    if (!dst_stats) return exit_input;
    std::string difference = count_difference(src_stats, *dst_stats, !options.merge);
    if (difference.empty() && run.copied + run.unchanged != src_stats.references)
        difference = "copied or found " + std::to_string(run.copied + run.unchanged) +
                     " references of SRC's " + std::to_string(src_stats.references);
    if (!difference.empty()) {
        std::fprintf(stderr, "tonvale: the copy does not check out: %s\n", difference.c_str());
        return exit_input;
    }
    std::fprintf(stderr, "checked: %s holds %llu references in %u id source%s%s\n",
                 terminal_text(catalog_shown(options.destination)).c_str(),
                 static_cast<unsigned long long>(dst_stats->references), dst_stats->source_count,
                 dst_stats->source_count == 1 ? "" : "s",
                 options.merge ? ", every one of SRC's among them" : ", as many as SRC per id source");
    return exit_matched;
}

} // namespace

int catalog_copy(const catalog_options& options) {
    if (same_catalog(options.catalog, options.destination)) {
        std::fprintf(stderr, "tonvale: SRC and DST are the same catalog\n");
        return exit_usage;
    }
    catalog_ptr src = open_catalog(options.catalog, KESTRO_CATALOG_OPEN_READONLY);
    if (!src) return open_failure();
    stats_ptr src_stats = read_stats(src.get(), options.catalog);
    if (!src_stats) return exit_input;
    catalog_ptr dst = open_catalog(options.destination, KESTRO_CATALOG_OPEN_CREATE | change_flags);
    if (!dst) return open_failure();
    stats_ptr dst_before = read_stats(dst.get(), options.destination);
    if (!dst_before) return exit_input;
    if (dst_before->references != 0 && !options.merge && !options.replace) {
        std::fprintf(stderr,
                     "tonvale: catalog %s already holds %llu references: give --merge to add SRC's to them "
                     "(replacing those with the same id source and identifier) or --replace to make it hold "
                     "SRC's only\n",
                     terminal_text(catalog_shown(options.destination)).c_str(),
                     static_cast<unsigned long long>(dst_before->references));
        return exit_input;
    }

    progress display(options.progress, "copy", "refs");
    // What DST holds, so that a reference it holds as SRC does is not written again.
    held_map held;
    kestro_catalog_error error{};
    held_reader reader{held, display};
    if (dst_before->references != 0 &&
        called(kestro_catalog_enumerate(dst.get(), visit<held_reader>, &reader, &error), error) != 0) {
        if (interrupted) {
            std::fprintf(stderr, "tonvale: interrupted while reading DST; nothing was copied\n");
            return exit_aborted;
        }
        report_catalog("catalog " + catalog_shown(options.destination), error);
        return exit_input;
    }
    copy_run run{dst.get(), catalog_shown(options.destination), display, src_stats->references, held};
    const uint32_t code = called(kestro_catalog_enumerate(src.get(), visit<copy_run>, &run, &error), error);
    // What was copied before a stop stays (Ctrl-C, SRC unreadable further on); a batch that
    // DST refused is dropped.
    if (run.failed)
        run.roll_back();
    else
        run.commit();
    display.finish(interrupted ? "interrupted" : "");
    if (interrupted) {
        std::fprintf(
            stderr,
            "tonvale: interrupted after %llu of %llu references; run the copy again with %s to complete "
            "it\n",
            static_cast<unsigned long long>(run.copied + run.unchanged),
            static_cast<unsigned long long>(src_stats->references),
            options.replace ? "--replace" : "--merge");
        return exit_aborted;
    }
    if (code != 0 && !run.failed) report_catalog("catalog " + catalog_shown(options.catalog), error);
    if (code != 0 || run.failed) {
        std::fprintf(stderr, "tonvale: copied %llu of %llu references before the failure\n",
                     static_cast<unsigned long long>(run.copied),
                     static_cast<unsigned long long>(src_stats->references));
        return exit_input;
    }
    int64_t removed = 0;
    if (options.replace && (removed = remove_others(dst.get(), catalog_shown(options.destination), held)) < 0)
        return exit_input;
    if (interrupted) {
        std::fprintf(stderr,
                     "tonvale: interrupted while removing DST's other references; run the copy again with "
                     "--replace to complete it\n");
        return exit_aborted;
    }
    return finish_copy(run, options, dst.get(), *src_stats, removed);
}

// ---- Export -----------------------------------------------------------------------------------

namespace {

struct text_freer {
    void operator()(char* text) const { kestro_catalog_text_free(text); }
};

// One reference as a line of a reference file, ending in a newline. ascii: every character
// beyond ASCII and DEL written as \u escapes (for a terminal). False with the reason when JSON
// cannot hold the reference: a metadata key given twice, text that is not UTF-8.
bool reference_line(const kestro_catalog_reference& r, bool ascii, std::string& line, std::string& reason) {
    char* raw = nullptr;
    kestro_catalog_error error{};
    if (called(kestro_catalog_fingerprint_format_lookup(r.frames, r.frame_count, &raw, &error), error) != 0) {
        reason = catalog_error_text(error);
        return false;
    }
    std::unique_ptr<char, text_freer> fingerprint(raw);
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    for (uint32_t i = 0; i < r.metadata_count; ++i) {
        if (metadata.contains(r.metadata[i].key)) {
            reason = "metadata key \"" + terminal_text(r.metadata[i].key) +
                     "\" is given twice, which a JSON object cannot hold (catalog copy keeps it)";
            return false;
        }
        metadata[r.metadata[i].key] = r.metadata[i].value;
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = r.identifier;
    j["id_source"] = r.id_source;
    j["fingerprint"] = fingerprint.get();
    j["metadata"] = std::move(metadata);
    try {
        line = j.dump(-1, ' ', ascii);
    } catch (const nlohmann::json::type_error&) {
        reason = "holds text that is not UTF-8, which JSON cannot hold (catalog copy keeps it)";
        return false;
    }
    if (ascii)
        for (size_t at = line.find('\x7f'); at != std::string::npos; at = line.find('\x7f', at))
            line.replace(at, 1, "\\u007f");
    line += '\n';
    return true;
}

// One export: where the lines go, how many were written and skipped, whether writing failed.
struct export_run {
    FILE* out;
    std::string target; // what out is, for messages
    bool ascii;
    progress& display;
    uint64_t total;
    uint64_t written = 0, skipped = 0;
    bool failed = false;

    // Writes one reference's line; false to stop (Ctrl-C, the output cannot be written).
    bool take(const kestro_catalog_reference& r) {
        if (interrupted) return false;
        std::string line, reason;
        if (!reference_line(r, ascii, line, reason)) {
            display.message("tonvale: reference \"" + terminal_text(r.identifier) + "\" of id source \"" +
                            terminal_text(r.id_source) + "\" not exported: " + reason);
            ++skipped;
            return true;
        }
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
            display.message("tonvale: cannot write to " + target + ": " + std::strerror(errno));
            failed = true;
            return false;
        }
        ++written;
        display.update(written + skipped, total, written);
        return true;
    }
};

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

int catalog_export(const catalog_options& options) {
    const bool to_stdout = options.output.empty() || options.output == "-";
    // Opening the output truncates it: never the catalog's own file.
    if (!to_stdout && same_catalog(options.catalog, options.output)) {
        std::fprintf(stderr, "tonvale: the output is the catalog itself\n");
        return exit_usage;
    }
    catalog_ptr catalog = open_catalog(options.catalog, KESTRO_CATALOG_OPEN_READONLY);
    if (!catalog) return open_failure();
    stats_ptr stats = read_stats(catalog.get(), options.catalog);
    if (!stats) return exit_input;
    std::unique_ptr<FILE, file_closer> file;
    if (!to_stdout) {
        file.reset(std::fopen(options.output.c_str(), "w"));
        if (!file) {
            std::fprintf(stderr, "tonvale: %s: cannot write: %s\n", terminal_text(options.output).c_str(),
                         std::strerror(errno));
            return exit_input;
        }
    }
    FILE* out = to_stdout ? stdout : file.get();
    const std::string target = to_stdout ? "standard output" : terminal_text(options.output);
    // On a terminal the lines are escaped to ASCII, and a bar would be drawn among them.
    const bool terminal = isatty(fileno(out));
    progress_mode mode = options.progress;
    if (terminal && to_stdout && mode == progress_mode::automatic) mode = progress_mode::none;
    progress display(mode, "export", "refs");
    export_run run{out, target, terminal, display, stats->references};
    kestro_catalog_error error{};
    const uint32_t code =
        called(kestro_catalog_enumerate(catalog.get(), visit<export_run>, &run, &error), error);
    if (!run.failed && (std::fflush(out) != 0 || std::ferror(out))) {
        display.message("tonvale: cannot write to " + target + ": " + std::strerror(errno));
        run.failed = true;
    }
    display.finish(interrupted ? "interrupted" : "");
    std::fprintf(stderr, "exported %llu references of %s to %s", static_cast<unsigned long long>(run.written),
                 terminal_text(catalog_shown(options.catalog)).c_str(), target.c_str());
    if (run.skipped)
        std::fprintf(stderr, "; %llu could not be written as JSON",
                     static_cast<unsigned long long>(run.skipped));
    std::fprintf(stderr, "\n");
    if (interrupted) {
        std::fprintf(stderr, "tonvale: interrupted; %s holds the first %llu references\n", target.c_str(),
                     static_cast<unsigned long long>(run.written));
        return exit_aborted;
    }
    if (run.failed) return exit_input;
    if (code != 0) {
        report_catalog("catalog " + catalog_shown(options.catalog), error);
        return exit_input;
    }
    return run.skipped ? exit_input : exit_matched;
}

} // namespace tonvale

// tonvale_audio_import.cpp - `tonvale catalog import` of sound files and folders.
//
// Each file becomes one reference: its identifier is the path relative to the folder it was
// found in (the file name for a file given directly), extension kept, or a tag's value with
// --id-tag; its metadata are the file's title, artist, album and date tags, its duration, and
// the file's path, size and modification time. Those last three make an import resumable: a
// file whose reference already holds the same path, size and time is skipped unread.
// Files are decoded on all cores; the catalog is written on the calling thread, in batches of
// one transaction each. After each batch every new recording is looked up in the catalog by an
// excerpt from its middle, and one that matches a reference under another identifier is
// reported as a duplicate.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "kestro_catalog.h"
#include "tonvale.h"
#include "tonvale_audio.h"
#include "tonvale_progress.h"

namespace tonvale {

namespace {

namespace fs = std::filesystem;

// Recordings per transaction: a commit and the duplicate lookups after it cover this many.
constexpr size_t audio_batch = 64;
// A recording that matches another reference this well is the same recording.
constexpr double duplicate_min_score = 0.9;
// Tags taken into the metadata, under their own names.
constexpr const char* metadata_tags[] = {"title", "artist", "album", "date"};
// Metadata keys that make a resumed import skip unchanged files.
constexpr const char* key_path = "source_path";
constexpr const char* key_size = "source_size";
constexpr const char* key_mtime = "source_mtime";

struct results_freer {
    void operator()(kestro_catalog_results* r) const { kestro_catalog_results_free(r); }
};
using results_ptr = std::unique_ptr<kestro_catalog_results, results_freer>;

// The identifier a file gets from its path.
std::string path_identifier(const audio_file& file) {
    if (file.root.empty()) return file.path == "-" ? "-" : fs::path(file.path).filename().string();
    return fs::path(file.path).lexically_relative(file.root).generic_string();
}

// The text cut to at most limit bytes, at a character boundary of UTF-8.
std::string shortened(const std::string& text, size_t limit) {
    size_t end = std::min(text.size(), limit);
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string tag_value(const audio_result& r, const std::string& key) {
    for (const auto& [k, v] : r.tags)
        if (k == key) return v;
    return "";
}

// A reference's metadata as the catalog holds it, or false when there is no such reference.
// The catalog reads a reference's metadata back only with a compare, which needs a
// fingerprint: a short one of zeros costs little.
bool stored_metadata(kestro_catalog* catalog, const std::string& id_source, const std::string& identifier,
                     std::map<std::string, std::string>& out) {
    static const std::vector<uint32_t> probe(KESTRO_CATALOG_MIN_OVERLAP, 0);
    kestro_catalog_fingerprint fp{static_cast<uint32_t>(probe.size()), probe.data()};
    const char* ids[] = {identifier.c_str()};
    kestro_catalog_results* raw = nullptr;
    kestro_catalog_error error{};
    if (kestro_catalog_compare(catalog, id_source.c_str(), &fp, ids, 1, nullptr, &raw, &error) !=
        KESTRO_CATALOG_OK)
        return false;
    results_ptr results(raw);
    if (results->count != 1 || results->matches[0].outcome == KESTRO_CATALOG_UNKNOWN) return false;
    for (uint32_t i = 0; i < results->matches[0].metadata_count; ++i)
        out[results->matches[0].metadata[i].key] = results->matches[0].metadata[i].value;
    return true;
}

// A recording is looked up by an excerpt from its middle: another identifier holding the same
// recording holds that excerpt too, and a lookup of a whole recording costs the more the longer
// it is (an import's lookups of two-minute recordings took longer than their decoding on all
// cores, and ran after it).
constexpr uint32_t duplicate_probe_frames = 2 * KESTRO_CATALOG_SEGMENT_DEFAULT_WINDOW;

kestro_catalog_fingerprint duplicate_probe(const std::vector<uint32_t>& frames) {
    const auto count = static_cast<uint32_t>(std::min<size_t>(frames.size(), duplicate_probe_frames));
    return {count, frames.data() + (frames.size() - count) / 2};
}

struct pending {
    std::string identifier, file;
    std::vector<uint32_t> frames;
};

class audio_import {
  public:
    audio_import(kestro_catalog* catalog, const std::string& catalog_path, const std::string& id_source,
                 const catalog_options& options)
        : catalog_(catalog), catalog_path_(catalog_path), id_source_(id_source), options_(options),
          display_(options.progress, "import", "s audio") {}

    int run(const std::vector<std::string>& arguments);

  private:
    void problem(const std::string& text) {
        display_.message("tonvale: " + text);
        ++bad_;
    }
    bool unchanged(const audio_file& file, const std::string& identifier);
    bool add(const audio_file& file, audio_result& r, const std::string& identifier);
    bool flush();
    void report_duplicates();
    std::vector<std::pair<std::string, std::string>> metadata_of(const audio_file& file,
                                                                 const audio_result& r);

    kestro_catalog* catalog_;
    const std::string& catalog_path_;
    const std::string& id_source_;
    const catalog_options& options_;
    progress display_;
    std::map<std::string, std::string> identifier_files_; // identifier -> file that gave it
    std::map<std::string, size_t> added_order_;           // identifiers added in this run
    std::vector<pending> batch_;
    // imported_ and replaced_ count what was committed; the open batch's adds are counted apart
    // until its commit, and lost when the commit fails (a full disk, a lock held).
    uint64_t imported_ = 0, replaced_ = 0, skipped_ = 0, bad_ = 0, duplicates_ = 0, not_stored_ = 0;
    uint64_t batch_added_ = 0, batch_replaced_ = 0;
    bool failed_ = false;
};

bool audio_import::unchanged(const audio_file& file, const std::string& identifier) {
    std::map<std::string, std::string> stored;
    if (file.path == "-" || !stored_metadata(catalog_, id_source_, identifier, stored)) return false;
    return stored[key_path] == file.path && stored[key_size] == std::to_string(file.size) &&
           stored[key_mtime] == std::to_string(file.mtime_ns);
}

std::vector<std::pair<std::string, std::string>> audio_import::metadata_of(const audio_file& file,
                                                                           const audio_result& r) {
    std::vector<std::pair<std::string, std::string>> metadata;
    for (const char* key : metadata_tags) {
        std::string value = tag_value(r, key);
        if (value.empty()) continue;
        if (value.size() > KESTRO_CATALOG_MAX_TEXT) {
            display_.message("tonvale: " + file.path + ": warning: tag '" + key + "' is " +
                             std::to_string(value.size()) + " bytes, shortened to the catalog's " +
                             std::to_string(KESTRO_CATALOG_MAX_TEXT));
            value = shortened(value, KESTRO_CATALOG_MAX_TEXT);
        }
        metadata.emplace_back(key, value);
    }
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", r.duration);
    metadata.emplace_back("duration", duration);
    if (file.path == "-") return metadata;
    if (file.path.size() > KESTRO_CATALOG_MAX_TEXT) {
        // Without its path the file is read again by the next import: a cost, not an error.
        display_.message("tonvale: " + file.path.substr(0, 80) + "...: warning: path over the catalog's " +
                         std::to_string(KESTRO_CATALOG_MAX_TEXT) +
                         " bytes, not kept (a rerun reads it again)");
        return metadata;
    }
    metadata.emplace_back(key_path, file.path);
    metadata.emplace_back(key_size, std::to_string(file.size));
    metadata.emplace_back(key_mtime, std::to_string(file.mtime_ns));
    return metadata;
}

bool audio_import::add(const audio_file& file, audio_result& r, const std::string& identifier) {
    kestro_catalog_error error{};
    if (batch_.empty() && kestro_catalog_begin(catalog_, &error) != KESTRO_CATALOG_OK) {
        display_.message("tonvale: catalog " + catalog_path_ + ": " + error_text(error.code, error.message));
        failed_ = true;
        return false;
    }
    std::vector<std::pair<std::string, std::string>> metadata = metadata_of(file, r);
    std::vector<kestro_catalog_metadata> entries;
    for (const auto& [key, value] : metadata)
        entries.push_back({key.c_str(), value.c_str()});
    const std::vector<uint32_t>& frames = r.fingerprints[0].second;
    kestro_catalog_reference ref{identifier.c_str(), id_source_.c_str(),
                                 frames.data(),      static_cast<uint32_t>(frames.size()),
                                 entries.data(),     static_cast<uint32_t>(entries.size())};
    uint8_t replaced = 0;
    // The first reference of a batch began its transaction: it is part of the batch whatever happens.
    batch_.push_back({identifier, file.path, {}});
    if (kestro_catalog_add(catalog_, &ref, &replaced, &error) != KESTRO_CATALOG_OK) {
        batch_.back().identifier.clear();
        problem(file.path + ": " + error_text(error.code, error.message));
        return true;
    }
    batch_.back().frames = std::move(r.fingerprints[0].second);
    ++batch_added_;
    batch_replaced_ += replaced;
    added_order_[identifier] = added_order_.size();
    return batch_.size() < audio_batch || flush();
}

bool audio_import::flush() {
    if (batch_.empty()) return true;
    kestro_catalog_error error{};
    if (kestro_catalog_commit(catalog_, &error) != KESTRO_CATALOG_OK) {
        display_.message("tonvale: catalog " + catalog_path_ +
                         ": commit failed: " + error_text(error.code, error.message));
        failed_ = true;
        not_stored_ += batch_added_;
        batch_added_ = batch_replaced_ = 0;
        batch_.clear();
        return false;
    }
    imported_ += batch_added_;
    replaced_ += batch_replaced_;
    batch_added_ = batch_replaced_ = 0;
    report_duplicates();
    batch_.clear();
    return true;
}

void audio_import::report_duplicates() {
    // The lookups of a batch are independent and the committed catalog serves them from any
    // thread: they run side by side, and their reports come in the batch's order.
    std::vector<std::vector<std::pair<std::string, double>>> found(batch_.size());
    auto look_up = [this, &found](size_t first, size_t step) {
        kestro_catalog_options lookup{};
        lookup.min_score = duplicate_min_score;
        for (size_t b = first; b < batch_.size(); b += step) {
            const pending& p = batch_[b];
            if (p.identifier.empty()) continue;
            kestro_catalog_fingerprint fp = duplicate_probe(p.frames);
            kestro_catalog_results* raw = nullptr;
            kestro_catalog_error error{};
            if (kestro_catalog_lookup(catalog_, id_source_.c_str(), &fp, &lookup, &raw, &error) !=
                KESTRO_CATALOG_OK)
                continue;
            results_ptr results(raw);
            for (uint32_t i = 0; i < results->count; ++i)
                found[b].emplace_back(results->matches[i].identifier, results->matches[i].score);
        }
    };
    size_t threads = std::min<size_t>(batch_.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t)
        pool.emplace_back(look_up, t, threads);
    look_up(0, threads);
    for (std::thread& t : pool)
        t.join();

    for (size_t b = 0; b < batch_.size(); ++b) {
        const pending& p = batch_[b];
        size_t own = added_order_[p.identifier];
        for (const auto& [other, score] : found[b]) {
            if (other == p.identifier) continue;
            // A pair imported together is reported once, at the later of the two.
            auto it = added_order_.find(other);
            if (it != added_order_.end() && it->second > own) continue;
            char text[16];
            std::snprintf(text, sizeof text, "%.3f", score);
            display_.message("tonvale: " + p.file + ": the same recording as '" + other +
                             "' in the catalog (score " + text + "); both are kept, as '" + p.identifier +
                             "' and '" + other + "'");
            ++duplicates_;
        }
    }
}

int audio_import::run(const std::vector<std::string>& arguments) {
    auto start = std::chrono::steady_clock::now();
    std::vector<audio_file> found =
        collect_audio_files(arguments, [this](const std::string& p) { problem(p); });
    bool by_tag = !options_.id_tag.empty();

    // Identifiers from paths are known before decoding: collisions and unchanged files are
    // settled first, and only the rest is read.
    std::vector<audio_file> files;
    std::vector<std::string> identifiers;
    for (const audio_file& file : found) {
        std::string identifier = by_tag ? "" : path_identifier(file);
        if (!by_tag) {
            auto [it, fresh] = identifier_files_.emplace(identifier, file.path);
            if (!fresh) {
                problem(file.path + ": identifier '" + identifier + "' is also that of " + it->second +
                        "; this file is not imported");
                continue;
            }
            if (unchanged(file, identifier)) {
                ++skipped_;
                continue;
            }
        }
        files.push_back(file);
        identifiers.push_back(identifier);
    }

    if (options_.strict && bad_) files.clear(); // --strict: a collision stops before any decoding
    double audio_seconds = 0;
    audio_request request;
    request.workers = options_.workers;
    bool completed = fingerprint_audio_files(files, request, [&](size_t i, audio_result& r) {
        const audio_file& file = files[i];
        if (r.ok) audio_seconds += r.duration;
        display_.update(i + 1, files.size(), static_cast<uint64_t>(audio_seconds),
                        std::to_string(i + 1) + "/" + std::to_string(files.size()) + " files");
        if (!r.ok) {
            problem(file.path + ": " + r.reason);
            return !options_.strict;
        }
        std::string identifier = identifiers[i];
        if (by_tag) {
            identifier = tag_value(r, options_.id_tag);
            if (identifier.empty()) {
                problem(file.path + ": no '" + options_.id_tag + "' tag to take the identifier from");
                return !options_.strict;
            }
            auto [it, fresh] = identifier_files_.emplace(identifier, file.path);
            if (!fresh) {
                problem(file.path + ": identifier '" + identifier + "' (tag '" + options_.id_tag +
                        "') is also that of " + it->second + "; this file is not imported");
                return !options_.strict;
            }
        }
        if (identifier.size() > KESTRO_CATALOG_MAX_TEXT) {
            problem(file.path + ": identifier of " + std::to_string(identifier.size()) +
                    " bytes is over the catalog's " + std::to_string(KESTRO_CATALOG_MAX_TEXT));
            return !options_.strict;
        }
        return add(file, r, identifier) && !(options_.strict && bad_);
    });
    flush();
    display_.finish(interrupted ? "interrupted" : "");
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr,
                 "imported %llu recordings (%llu replaced, %llu unchanged and skipped), %llu bad files, %llu "
                 "duplicates, into %s; %.1f s of audio in %.1f s\n",
                 static_cast<unsigned long long>(imported_), static_cast<unsigned long long>(replaced_),
                 static_cast<unsigned long long>(skipped_), static_cast<unsigned long long>(bad_),
                 static_cast<unsigned long long>(duplicates_), catalog_path_.c_str(), audio_seconds, elapsed);
    if (not_stored_)
        std::fprintf(
            stderr,
            "tonvale: %llu recordings read were not stored (the commit failed); run the import again\n",
            static_cast<unsigned long long>(not_stored_));
    if (!completed && interrupted) {
        std::fprintf(stderr, "tonvale: interrupted; run the same import again to complete it\n");
        return exit_aborted;
    }
    return failed_ || bad_ ? exit_input : exit_matched;
}

} // namespace

int import_audio_files(kestro_catalog* catalog, const std::string& catalog_path,
                       const std::vector<std::string>& arguments, const std::string& id_source,
                       const catalog_options& options) {
    audio_import import(catalog, catalog_path, id_source, options);
    return import.run(arguments);
}

} // namespace tonvale

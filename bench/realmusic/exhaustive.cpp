// exhaustive.cpp - the exhaustive-search peer of the real-music evaluation.
//
// Brute force (the default): aligns every query with every reference at every offset that
// overlaps by at least KESTRO_CATALOG_MIN_OVERLAP frames and scores each alignment as the
// catalog does (1 - bit errors / bits, the excerpt's frames outside the reference counting
// as half their bits wrong). For each query it prints the best alignment of each of the TOP
// best references, whatever their score, so the evaluation applies a decision rule itself
// and sees how far chance reaches. Fingerprints are read with the catalog library's parser,
// from the same reference and query files that `tonvale catalog import` and `tonvale match`
// read.
//
// Catalog mode (--catalog): runs each query as a lookup of the catalog file with the flags of
// --mode (default: the index; exhaustive: every reference at every offset under the
// catalog's own decision, and thorough, where the library has lookup flags; fast: the index's
// first pass alone, where a default lookup searches again after a miss) and prints the
// matches it reports, so the index and exhaustive search are held to one rule and timed in
// one program.
//
//   exhaustive REFERENCES.jsonl QUERIES.jsonl [--threads N] [--top K]
//   exhaustive --catalog DB [--mode default|exhaustive|thorough|fast|assess] QUERIES.jsonl [--threads N]
//   exhaustive --modes          prints the catalog modes this build has (one a line)
//
// Output, one JSON line per query in input order:
//   {"ident":"q00001","frames":80,"seconds":0.012,"best":[{"id":"...","score":0.97,
//    "offset":1234,"overlap":80},...]}
// (--mode assess, where the library has the decision rule's assessment: "best" is empty and
// "assessment" holds low_information, reason, least_score, chance_centre, chance_spread).
// and on stderr the number of queries and the search's total thread time.
#include "kestro_catalog.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

struct fingerprint {
    std::string name;
    std::vector<uint32_t> frames;
};

struct alignment {
    size_t reference = 0;
    double score = 0.0;
    int64_t offset = 0;
    uint32_t overlap = 0;
};

// ---- Reading ----------------------------------------------------------------------------

bool parse_frames(const std::string& text, std::vector<uint32_t>& frames, std::string& why) {
    kestro_catalog_fingerprint* parsed = nullptr;
    kestro_catalog_error error{};
    if (kestro_catalog_fingerprint_parse_lookup(text.c_str(), &parsed, &error) != KESTRO_CATALOG_OK) {
        why = error.message;
        return false;
    }
    frames.assign(parsed->frames, parsed->frames + parsed->frame_count);
    kestro_catalog_fingerprint_free(parsed);
    return true;
}

bool read_text(const std::filesystem::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// Reads JSON lines whose objects carry name_key and "fingerprint" or "fingerprint_file"
// (relative to the file), as the tool's reference and query files do.
bool read_lines(const std::string& path, const char* name_key, std::vector<fingerprint>& out) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "exhaustive: %s: cannot open\n", path.c_str());
        return false;
    }
    const std::filesystem::path base = std::filesystem::path(path).parent_path();
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json object = json::parse(line, nullptr, false);
        std::string text, why;
        if (object.is_discarded() || !object.contains(name_key)) {
            why = "not a JSON object with \"" + std::string(name_key) + "\"";
        } else if (object.contains("fingerprint")) {
            text = object["fingerprint"].get<std::string>();
        } else if (!object.contains("fingerprint_file") ||
                   !read_text(base / object["fingerprint_file"].get<std::string>(), text)) {
            why = "no readable fingerprint";
        }
        fingerprint item;
        if (why.empty()) {
            item.name = object[name_key].get<std::string>();
            parse_frames(text, item.frames, why);
        }
        if (!why.empty()) {
            std::fprintf(stderr, "exhaustive: %s:%zu: %s\n", path.c_str(), number, why.c_str());
            return false;
        }
        out.push_back(std::move(item));
    }
    return true;
}

// ---- Search -----------------------------------------------------------------------------

// Bit errors of the excerpt against the reference with the excerpt's first frame at offset.
uint64_t bit_errors(const std::vector<uint32_t>& query, const std::vector<uint32_t>& ref, int64_t offset,
                    uint32_t& overlap) {
    const int64_t first = std::max<int64_t>(0, -offset);
    const int64_t last =
        std::min<int64_t>(static_cast<int64_t>(query.size()), static_cast<int64_t>(ref.size()) - offset);
    uint64_t errors = 0;
    for (int64_t i = first; i < last; ++i)
        errors += std::popcount(query[i] ^ ref[i + offset]);
    overlap = static_cast<uint32_t>(last - first);
    return errors;
}

alignment best_alignment(const std::vector<uint32_t>& query, const std::vector<uint32_t>& ref) {
    alignment best;
    const int64_t n = static_cast<int64_t>(query.size());
    const int64_t need = std::min<int64_t>(KESTRO_CATALOG_MIN_OVERLAP, n);
    const double bits = 32.0 * static_cast<double>(n);
    for (int64_t offset = need - n; offset <= static_cast<int64_t>(ref.size()) - need; ++offset) {
        uint32_t overlap = 0;
        const uint64_t errors = bit_errors(query, ref, offset, overlap);
        const double outside = static_cast<double>(n - overlap);
        const double score = 1.0 - (static_cast<double>(errors) + 16.0 * outside) / bits;
        if (score > best.score) best = {0, score, offset, overlap};
    }
    return best;
}

std::vector<alignment> search(const fingerprint& query, const std::vector<fingerprint>& refs, size_t top) {
    std::vector<alignment> all;
    all.reserve(refs.size());
    for (size_t r = 0; r < refs.size(); ++r) {
        alignment a = best_alignment(query.frames, refs[r].frames);
        a.reference = r;
        all.push_back(a);
    }
    const size_t keep = std::min(top, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                      [](const alignment& a, const alignment& b) { return a.score > b.score; });
    all.resize(keep);
    return all;
}

std::vector<json> brute_force(const fingerprint& query, const std::vector<fingerprint>& refs, size_t top) {
    std::vector<json> best;
    for (const alignment& a : search(query, refs, top))
        best.push_back({{"id", refs[a.reference].name},
                        {"score", std::round(a.score * 1e5) / 1e5},
                        {"offset", a.offset},
                        {"overlap", a.overlap}});
    return best;
}

// ---- Catalog mode -----------------------------------------------------------------------

// The lookup flags of a mode; exhaustive and thorough exist when the library has flags.
bool mode_flags(const std::string& mode, uint32_t& flags) {
    flags = 0;
    if (mode == "default") return true;
#ifdef KESTRO_CATALOG_RESULTS_LOW_INFORMATION
    if (mode == "assess") return true;
#endif
#ifdef KESTRO_CATALOG_LOOKUP_EXHAUSTIVE
    if (mode == "exhaustive") flags = KESTRO_CATALOG_LOOKUP_EXHAUSTIVE;
    if (mode == "thorough") flags = KESTRO_CATALOG_LOOKUP_THOROUGH;
#endif
#ifdef KESTRO_CATALOG_LOOKUP_FAST
    if (mode == "fast") flags = KESTRO_CATALOG_LOOKUP_FAST;
#endif
    return flags != 0;
}

const char* const catalog_modes = "default\n"
#ifdef KESTRO_CATALOG_LOOKUP_EXHAUSTIVE
                                  "exhaustive\nthorough\n"
#endif
#ifdef KESTRO_CATALOG_RESULTS_LOW_INFORMATION
                                  "assess\n"
#endif
#ifdef KESTRO_CATALOG_LOOKUP_FAST
                                  "fast\n"
#endif
    ;

#ifdef KESTRO_CATALOG_RESULTS_LOW_INFORMATION
// What the catalog's decision rule makes of the excerpt before looking: whether it may be
// matched at all and the least score that would stand, so that brute force can be held to
// the same rule. An empty "best" keeps the output's shape.
json catalog_assess(kestro_catalog* catalog, const std::string& source, const fingerprint& query) {
    kestro_catalog_fingerprint excerpt{static_cast<uint32_t>(query.frames.size()), query.frames.data()};
    kestro_catalog_assessment a{};
    if (kestro_catalog_assess(catalog, source.c_str(), &excerpt, &a, nullptr) != KESTRO_CATALOG_OK)
        return nullptr;
    return {{"low_information", a.outcome == KESTRO_CATALOG_RESULTS_LOW_INFORMATION},
            {"reason", a.reason},
            {"least_score", a.least_score},
            {"chance_centre", a.chance_centre},
            {"chance_spread", a.chance_spread}};
}
#endif

// The id source of a catalog that has exactly one.
bool only_source(kestro_catalog* catalog, std::string& source) {
    kestro_catalog_stats* stats = nullptr;
    if (kestro_catalog_stats_get(catalog, &stats, nullptr) != KESTRO_CATALOG_OK) return false;
    const bool one = stats->source_count == 1;
    if (one) source = stats->sources[0].id_source;
    kestro_catalog_stats_free(stats);
    return one;
}

// The matches the catalog reports for one query under flags, best first.
std::vector<json> catalog_lookup(kestro_catalog* catalog, const std::string& source, const fingerprint& query,
                                 uint32_t flags) {
    kestro_catalog_fingerprint excerpt{static_cast<uint32_t>(query.frames.size()), query.frames.data()};
    kestro_catalog_options options{};
#ifdef KESTRO_CATALOG_LOOKUP_EXHAUSTIVE
    options.flags = flags;
#else
    (void)flags;
#endif
    kestro_catalog_results* results = nullptr;
    std::vector<json> best;
    if (kestro_catalog_lookup(catalog, source.c_str(), &excerpt, &options, &results, nullptr) !=
        KESTRO_CATALOG_OK)
        return best;
    for (uint32_t i = 0; i < results->count; ++i) {
        const kestro_catalog_match& m = results->matches[i];
        if (m.outcome != KESTRO_CATALOG_MATCHED) continue;
        best.push_back({{"id", m.identifier},
                        {"score", std::round(m.score * 1e5) / 1e5},
                        {"offset", m.offset},
                        {"overlap", m.overlap}});
    }
    kestro_catalog_results_free(results);
    return best;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: exhaustive REFERENCES.jsonl QUERIES.jsonl [--threads N] [--top K]\n"
        "       exhaustive --catalog DB [--mode default|exhaustive|thorough|fast|assess] QUERIES.jsonl "
        "[--threads N]\n"
        "       exhaustive --modes\n");
    return 2;
}

// The members of one output line beside its ident: "best" and, where given, "assessment".
json members(std::vector<json> best, json assessment = nullptr) {
    json out = json::object();
    out["best"] = std::move(best);
    if (!assessment.is_null()) out["assessment"] = std::move(assessment);
    return out;
}

// Runs search on every query on threads and prints one line per query, in input order: the
// ident, its frames, the search's seconds and the members search returns.
template <typename Search>
void run_all(const std::vector<fingerprint>& queries, unsigned threads, Search search) {
    std::vector<std::string> lines(queries.size());
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> total_ns{0};
    auto worker = [&] {
        for (size_t q; (q = next.fetch_add(1)) < queries.size();) {
            const auto start = std::chrono::steady_clock::now();
            json found = search(queries[q]);
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            total_ns += static_cast<uint64_t>(ns);
            json line = {{"ident", queries[q].name},
                         {"frames", queries[q].frames.size()},
                         {"seconds", static_cast<double>(ns) * 1e-9}};
            line.update(found);
            lines[q] = line.dump();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(worker);
    for (std::thread& t : pool)
        t.join();
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    std::fprintf(stderr, "exhaustive: %zu queries, %.2f s of search (thread time)\n", queries.size(),
                 static_cast<double>(total_ns.load()) * 1e-9);
}

struct arguments {
    std::vector<std::string> files;
    std::string catalog, mode = "exhaustive";
    unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    size_t top = 5;
    bool modes = false;
};

bool parse_arguments(int argc, char** argv, arguments& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--modes") {
            args.modes = true;
        } else if ((arg == "--catalog" || arg == "--mode") && has_value) {
            (arg == "--catalog" ? args.catalog : args.mode) = argv[++i];
        } else if ((arg == "--threads" || arg == "--top") && has_value) {
            const long value = std::strtol(argv[++i], nullptr, 10);
            if (value < 1) return false;
            if (arg == "--threads")
                args.threads = static_cast<unsigned>(value);
            else
                args.top = static_cast<size_t>(value);
        } else if (arg.starts_with("--")) {
            return false;
        } else {
            args.files.push_back(arg);
        }
    }
    return true;
}

int run_catalog_mode(const arguments& args, const std::vector<fingerprint>& queries) {
    uint32_t flags = 0;
    if (!mode_flags(args.mode, flags)) {
        std::fprintf(stderr, "exhaustive: this catalog library has no mode '%s'\n", args.mode.c_str());
        return 4;
    }
    kestro_catalog* catalog = nullptr;
    kestro_catalog_error error{};
    if (kestro_catalog_open(args.catalog.c_str(), KESTRO_CATALOG_OPEN_READONLY, &catalog, &error) !=
        KESTRO_CATALOG_OK) {
        std::fprintf(stderr, "exhaustive: %s: %s\n", args.catalog.c_str(), error.message);
        return 3;
    }
    std::string source;
    if (!only_source(catalog, source)) {
        std::fprintf(stderr, "exhaustive: %s: needs a catalog of one id source\n", args.catalog.c_str());
        kestro_catalog_close(catalog);
        return 3;
    }
    if (args.mode == "assess") {
#ifdef KESTRO_CATALOG_RESULTS_LOW_INFORMATION
        run_all(queries, args.threads, [&](const fingerprint& query) {
            return members({}, catalog_assess(catalog, source, query));
        });
#endif
    } else {
        run_all(queries, args.threads, [&](const fingerprint& query) {
            return members(catalog_lookup(catalog, source, query, flags));
        });
    }
    kestro_catalog_close(catalog);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    arguments args;
    if (!parse_arguments(argc, argv, args)) return usage();
    if (args.modes) {
        std::printf("%s", catalog_modes);
        return 0;
    }
    const size_t want = args.catalog.empty() ? 2 : 1;
    if (args.files.size() != want) return usage();
    std::vector<fingerprint> refs, queries;
    if (!read_lines(args.files.back(), "ident", queries)) return 3;
    if (!args.catalog.empty()) return run_catalog_mode(args, queries);
    if (!read_lines(args.files[0], "id", refs)) return 3;
    run_all(queries, args.threads,
            [&](const fingerprint& query) { return members(brute_force(query, refs, args.top)); });
    return 0;
}

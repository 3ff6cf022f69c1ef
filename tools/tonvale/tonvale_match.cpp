// tonvale_match.cpp - `tonvale match`: one query through the module's exports against the
// reference manager's lookup service answering from a catalog.
//
// The flow is the one an application follows (examples/embed.c is the same in C):
// initialize the module with the manager's handle, make a user, create a query whose
// status callback drives the progress bar and carries the interrupt flag to the run, add
// every input under its ident, set the id data source, find matches, read one response
// object per ident, release everything in reverse order. Nothing is left on the
// manager's heap on any path, an interrupted run included.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "kestro_catalog.h"
#include "kestro_manager.h"
#include "kestro_tonvalematch.h"
#include "tonvale.h"
#include "tonvale_audio.h"
#include "tonvale_inputs.h"
#include "tonvale_progress.h"
#include "tonvale_segments.h"
#include "tonvale_service.h"

namespace tonvale {

namespace {

using json = nlohmann::ordered_json; // members in the order written: "ident" first

// ---- What the module's response objects hold ----------------------------------------------

using match_row = match_values;

struct ident_result {
    const query_input* input = nullptr;
    std::string ident; // as reported: a sound file's name for each of its speeds
    bool failed = false;
    uint32_t code = 0;
    std::string message;
    uint32_t range_start = 0, range_end = 0, range_count = 0;
    std::vector<match_row> matches;
    std::string low_information; // the catalog's reason when the fingerprint says too little
    bool segmented = false;      // a long lookup input, reported as segments
    segment_run segments;
};

// The calling thread's last error information, as the module posted it ("" when none).
std::string last_error_message() {
    const char* message = nullptr;
    if (kestro_manager_errorinfo_get(nullptr, nullptr, nullptr, &message) && message) return message;
    return "";
}

std::optional<std::string> kdo_text(void* kdo, const char* key, uint32_t ordinal = 1) {
    const char* text = nullptr;
    if (kestro_manager_kdo_value_get(kdo, key, ordinal, &text) != 0 || !text) return std::nullopt;
    return std::string(text);
}

uint32_t kdo_number(void* kdo, const char* key) {
    auto text = kdo_text(kdo, key);
    return text ? static_cast<uint32_t>(std::strtoul(text->c_str(), nullptr, 10)) : 0;
}

// The ident as the module compares idents: ASCII letters in lower case.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Gives one input to the query: its fingerprint and, for a compare input, its candidates.
uint32_t add_input(kestro_tonvalematch_query_handle query, const query_input& in) {
    uint32_t code =
        in.compare ? kestro_tonvalematch_query_set_compare_fp(query, in.ident.c_str(), in.fingerprint.c_str())
                   : kestro_tonvalematch_query_set_lookup_fp(query, in.ident.c_str(), in.fingerprint.c_str());
    for (size_t c = 0; code == 0 && c < in.candidates.size(); ++c)
        code = kestro_tonvalematch_query_set_compare_data(query, in.ident.c_str(), in.candidates[c].c_str());
    return code;
}

// ---- Status callback ------------------------------------------------------------------------

// What the status callback needs: the progress display and the run's counts. The lookup
// service may report from a thread of its own, so the display is guarded.
struct run_state {
    progress* display = nullptr;
    std::mutex mutex;
    uint64_t requests_answered = 0;
    // The codes of the content errors the tool found itself before the run (set before it,
    // only read while it goes): the service fails those requests with the same codes, since
    // it reads the same bytes with the same parser.
    std::set<uint32_t> foreseen_codes;
    // Requests the service reported as failed with another code: the report does not say
    // which ident it was.
    uint64_t unforeseen_failures = 0;
};

void on_status(void* data, uint32_t status, uint32_t percent, uint32_t total_first, uint32_t total_second,
               uint8_t* abort) {
    auto* state = static_cast<run_state*>(data);
    if (interrupted && abort) *abort = 1;
    std::lock_guard<std::mutex> guard(state->mutex);
    char note[128];
    switch (status) {
    case KESTRO_TVAM_STATUS_BEGIN:
    case KESTRO_TVAM_STATUS_PROGRESS:
        state->display->update(percent, 100, state->requests_answered);
        break;
    case KESTRO_TVAM_STATUS_COMPLETE:
        state->display->update(100, 100, state->requests_answered);
        break;
    case KESTRO_TVAM_STATUS_LOOKUP_ERROR: {
        // The module posted the service's code and message as error information just before.
        uint32_t code = 0;
        const char* message = nullptr;
        kestro_manager_errorinfo_get(&code, nullptr, nullptr, &message);
        // A candidate missing from the catalog is reported but does not fail its request.
        if (code != KESTRO_MANAGER_E_LOOKUP_CANDIDATE && !state->foreseen_codes.count(code))
            ++state->unforeseen_failures;
        state->display->message("lookup error: " + error_text(code, terminal_text(message ? message : "")));
        break;
    }
    case KESTRO_TVAM_STATUS_LOOKUP_DATA_SENT:
        // The catalog service's data items are the candidates it verified.
        std::snprintf(note, sizeof note, "%u matches  %u verified", total_first, total_second);
        state->display->update(percent, 100, state->requests_answered, note);
        break;
    case KESTRO_TVAM_STATUS_LOOKUP_ANSWERED:
        ++state->requests_answered;
        [[fallthrough]];
    default:
        std::snprintf(note, sizeof note, "%s  %u matches", status_text(status), total_first);
        // Reports come by the thousand (a large query runs many lookups): all of them wait for
        // the redraw interval.
        state->display->update(percent, 100, state->requests_answered, note);
        break;
    }
    if (interrupted && abort) *abort = 1;
}

// ---- Output ---------------------------------------------------------------------------------

std::string format_fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Characters of a UTF-8 text (its bytes that do not continue a character), for alignment.
size_t characters(const std::string& text) {
    return static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Prints rows as columns padded to their widest cell, the columns right says on the right.
void print_aligned(const std::vector<std::vector<std::string>>& rows, bool (*right)(size_t column)) {
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], characters(row[c]));
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            std::string cell = row[c];
            std::string pad(width[c] - characters(cell), ' ');
            if (c + 1 == row.size()) pad.clear(); // no trailing blanks
            line += right(c) ? pad + cell : cell + pad;
            if (c + 1 < row.size()) line += "  ";
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

// The matches of the inputs matched as a whole, then the segments of the long ones.
void print_table(const std::vector<ident_result>& results) {
    std::vector<std::vector<std::string>> rows = {
        {"IDENT", "RANK", "IDENTIFIER", "SCORE", "CONFIDENCE", "OFFSET", "METADATA"}};
    std::vector<std::vector<std::string>> segments = {segment_table_header()};
    // Every text from an input or the catalog is made safe for the terminal: a newline or an
    // escape sequence in a value must not fake a row or recolour the screen.
    for (const ident_result& r : results) {
        std::string ident = terminal_text(r.ident);
        if (r.segmented && !r.failed) {
            add_segment_rows(ident, r.segments, segments);
            continue;
        }
        if (r.failed) {
            rows.push_back(
                {ident, "-", "error", "-", "-", "-", error_text(r.code, terminal_text(r.message))});
            continue;
        }
        if (r.matches.empty()) {
            rows.push_back({ident, "-", "(none)", "-", "-", "-",
                            r.low_information.empty()
                                ? "no match"
                                : "low information: " + terminal_text(r.low_information)});
            continue;
        }
        for (size_t i = 0; i < r.matches.size(); ++i) {
            const match_row& m = r.matches[i];
            rows.push_back({ident, std::to_string(i + 1), terminal_text(m.id),
                            m.has_score ? format_fixed(m.score, 3) : "-",
                            m.has_confidence ? format_fixed(m.confidence, 4) : "-",
                            m.has_offset ? std::to_string(m.offset) : "-", metadata_text(m.metadata)});
        }
    }
    // Numbers line up on the right.
    if (rows.size() > 1) print_aligned(rows, [](size_t c) { return c == 1 || (c >= 3 && c <= 5); });
    if (rows.size() > 1 && segments.size() > 1) std::printf("\n");
    if (segments.size() > 1) print_aligned(segments, segment_column_right);
}

void print_json(const std::vector<ident_result>& results) {
    for (const ident_result& r : results) {
        json out;
        out["ident"] = r.ident;
        out["kind"] = r.input->compare ? "compare" : "lookup";
        // A long recording's answer is the speed whose segments account for most of it.
        if (!r.input->group.empty()) out["speed"] = r.segmented ? answer_speed(r.segments) : r.input->speed;
        if (r.failed) {
            out["error"] = {{"code", code_hex(r.code)}, {"name", code_name(r.code)}, {"message", r.message}};
        } else {
            out["range"] = {{"start", r.range_start}, {"end", r.range_end}, {"count", r.range_count}};
            if (!r.low_information.empty()) {
                out["outcome"] = "low_information";
                out["reason"] = r.low_information;
            }
            json matches = json::array();
            for (const match_row& m : r.matches) {
                json match = {{"id", m.id}, {"id_source", m.id_source}};
                match["score"] = m.has_score ? json(m.score) : json(nullptr);
                match["confidence"] = m.has_confidence ? json(m.confidence) : json(nullptr);
                match["offset"] = m.has_offset ? json(m.offset) : json(nullptr);
                json metadata = json::object();
                for (const auto& [key, value] : m.metadata)
                    metadata[key] = value;
                match["metadata"] = metadata;
                matches.push_back(match);
            }
            out["matches"] = matches;
            if (r.segmented) add_segments_json(r.segments, !r.input->group.empty(), out);
        }
        std::printf("%s\n", out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    }
}

// A sound file looked up at k speeds had k chances to meet an unrelated reference by chance:
// each match of its lookups takes its confidence over the k speeds (confidence_over_speeds)
// and is dropped when that no longer stands. Without this, trying speeds multiplies the false
// matches of unknown sound.
void discount_speeds_tried(std::vector<ident_result>& results) {
    std::map<std::string, int> tried;
    for (const ident_result& r : results)
        if (!r.input->group.empty()) ++tried[r.input->group];
    for (ident_result& r : results) {
        if (r.input->group.empty() || r.segmented) continue;
        const int k = tried[r.input->group];
        if (k < 2) continue;
        std::vector<match_row> kept;
        for (match_row& m : r.matches) {
            if (m.has_confidence) {
                if (!stands_over_speeds(m.confidence, k)) continue;
                m.confidence = confidence_over_speeds(m.confidence, k);
            }
            kept.push_back(std::move(m));
        }
        r.matches = std::move(kept);
    }
}

// A sound file ran once per speed: the speed whose best match scores highest is its answer,
// or for a long recording the speed whose segments account for most of it (the recording
// as it is on a tie, and when no speed matched).
void keep_best_speed(std::vector<ident_result>& results) {
    auto top = [](const ident_result& r) {
        if (r.failed) return -1.0;
        if (r.segmented) return matched_evidence(r.segments);
        return r.matches.empty() ? -1.0 : r.matches[0].score;
    };
    std::map<std::string, size_t> best;
    std::vector<bool> drop(results.size(), false);
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i].input->group.empty()) continue;
        auto [it, fresh] = best.emplace(results[i].input->group, i);
        if (fresh) continue;
        bool better = top(results[i]) > top(results[it->second]);
        drop[better ? it->second : i] = true;
        if (better) it->second = i;
    }
    size_t kept = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (!drop[i]) {
            if (kept != i) results[kept] = std::move(results[i]);
            ++kept;
        }
    }
    results.resize(kept);
}

// ---- The run ----------------------------------------------------------------------------------

// Reads the matches of one response object, best first as the service ranks them.
void read_response(void* response, ident_result& result, const match_options& options) {
    result.range_start = kdo_number(response, KESTRO_VAL_RANGESTART);
    result.range_end = kdo_number(response, KESTRO_VAL_RANGEEND);
    result.range_count = kdo_number(response, KESTRO_VAL_RANGECOUNT);
    uint32_t count = 0;
    if (kestro_manager_kdo_child_count(response, KESTRO_CTX_MATCHINFO_CHILDREN, &count) != 0) count = 0;
    for (uint32_t ordinal = 1; ordinal <= count; ++ordinal) {
        void* child = nullptr;
        if (kestro_manager_kdo_child_get(response, KESTRO_CTX_MATCHINFO_CHILDREN, ordinal, &child) != 0)
            continue;
        match_row row;
        read_match(child, row);
        if (options.threshold >= 0 && row.has_score && row.score < options.threshold) continue;
        result.matches.push_back(std::move(row));
        if (options.top && result.matches.size() >= options.top) break;
    }
}

// Module, user and query, released in reverse order of acquisition whatever happens.
class session {
  public:
    ~session() {
        if (query) kestro_tonvalematch_query_release(query);
        if (user) kestro_manager_user_release(user);
        if (module_up) kestro_tonvalematch_shutdown();
        if (service_up) service_close();
        kestro_catalog_close(catalog);
    }
    kestro_catalog* catalog = nullptr;
    bool service_up = false;
    bool module_up = false;
    void* user = nullptr;
    kestro_tonvalematch_query_handle query = nullptr;
};

// For each lookup that ran without a match: the best candidate the catalog verified with its
// score and confidence beside the bounds a match needs, one line each on stderr. The catalog is asked
// directly (its lookup flags apply), for plain lookup fingerprint texts.
void explain_misses(kestro_catalog* catalog, const std::string& id_source,
                    const std::vector<ident_result>& results) {
    for (const ident_result& r : results) {
        if (r.failed || !r.matches.empty() || r.input->compare) continue;
        kestro_catalog_fingerprint* fp = nullptr;
        if (kestro_catalog_fingerprint_parse_lookup(r.input->fingerprint.c_str(), &fp, nullptr) !=
            KESTRO_CATALOG_OK)
            continue;
        kestro_catalog_options o{};
        o.flags = KESTRO_CATALOG_LOOKUP_BEST_CANDIDATE;
        kestro_catalog_results* found = nullptr;
        kestro_catalog_error error{};
        if (kestro_catalog_lookup(catalog, id_source.c_str(), fp, &o, &found, &error) != KESTRO_CATALOG_OK) {
            report_error("explain '" + r.ident + "'", error.code, error.message);
        } else if (found->count == 0 || found->matches[0].outcome != KESTRO_CATALOG_NO_MATCH) {
            std::fprintf(stderr, "explain: %s: no candidate verified\n", r.ident.c_str());
        } else {
            const kestro_catalog_match& m = found->matches[0];
            std::fprintf(
                stderr,
                "explain: %s: best candidate %s at offset %d (speed %.3f): score %.4f over %u frames "
                "(threshold %.2f), confidence %.4f (needed %.3f)\n",
                r.ident.c_str(), m.identifier, m.offset, m.speed, m.score, m.overlap,
                KESTRO_CATALOG_DEFAULT_MIN_SCORE, m.confidence, KESTRO_CATALOG_MIN_CONFIDENCE);
        }
        kestro_catalog_results_free(found);
        kestro_catalog_fingerprint_free(fp);
    }
}

} // namespace

std::string metadata_text(const std::vector<std::pair<std::string, std::string>>& metadata) {
    std::string text;
    for (const auto& [key, value] : metadata) {
        if (!text.empty()) text += "; ";
        text += terminal_text(key) + "=" + terminal_text(value);
    }
    return text;
}

int run_match(const match_options& options) {
    if (options.hop > segment_window(options)) {
        std::fprintf(stderr, "tonvale: --hop %u is longer than the window (%u frames)\n", options.hop,
                     segment_window(options));
        return exit_usage;
    }
    std::vector<query_input> inputs;
    std::vector<input_problem> problems;
    std::vector<std::string> audio;
    for (const std::string& path : options.inputs) {
        if (is_audio_path(path))
            audio.push_back(path);
        else
            read_query_file(path, inputs, problems);
    }
    std::vector<double> speeds;
    for (double speed : options.speeds)
        if (speed != 1.0) speeds.push_back(speed);
    std::vector<sound_recording> recordings; // the long ones, matched as segments
    if (!audio.empty())
        read_audio_queries(audio, speeds, segment_window(options), inputs, problems, recordings);
    if (interrupted) {
        std::fprintf(stderr, "tonvale: interrupted\n");
        return exit_aborted;
    }
    for (const input_problem& p : problems)
        std::fprintf(stderr, "tonvale: %s\n", terminal_text(p.where() + ": " + p.reason, 0).c_str());
    if (!problems.empty() && options.strict) return exit_input;
    if (inputs.empty()) {
        // Nothing to run: no catalog is opened and no empty table printed.
        if (problems.empty()) std::fprintf(stderr, "tonvale: no inputs to match in the files given\n");
        return exit_input;
    }
    int bad_input = problems.empty() ? exit_matched : exit_input;

    run_state state;
    progress display(options.progress, "match", "req");
    state.display = &display;
    int result = exit_no_match;
    {
        session s;
        // The catalog is opened once, here, and lent to the lookup service.
        std::string id_source = options.id_source;
        s.catalog = catalog_open_for_match(options.catalog, id_source);
        if (!s.catalog) return open_failure();
        const uint32_t flags = (options.thorough ? KESTRO_CATALOG_LOOKUP_THOROUGH : 0u) |
                               (options.exhaustive ? KESTRO_CATALOG_LOOKUP_EXHAUSTIVE : 0u) |
                               (options.fast ? KESTRO_CATALOG_LOOKUP_FAST : 0u);
        kestro_catalog_error flag_error{};
        if (kestro_catalog_set_lookup_flags(s.catalog, flags, &flag_error) != KESTRO_CATALOG_OK) {
            report_error("lookup mode", flag_error.code, flag_error.message);
            return exit_usage;
        }
        if (uint32_t code = kestro_manager_lookup_set_workers(options.workers)) {
            report_error("--workers", code, "");
            return exit_usage;
        }
        if (uint32_t code = service_open(s.catalog)) {
            report_error("lookup service", code, last_error_message());
            return exit_input;
        }
        s.service_up = true;
        uint32_t code = kestro_tonvalematch_initialize(kestro_manager_get_handle());
        if (code != 0) {
            report_error("module initialize", code, last_error_message());
            return exit_input;
        }
        s.module_up = true;
        if ((code = kestro_manager_user_create("tonvale", &s.user)) != 0 ||
            (code = kestro_tonvalematch_query_create(s.user, on_status, &state, &s.query)) != 0) {
            report_error("query create", code, last_error_message());
            return exit_input;
        }

        // Inputs: each refused one becomes that ident's error, the others run.
        std::vector<ident_result> results(inputs.size());
        std::set<std::string> idents;
        size_t accepted = 0;
        for (size_t i = 0; i < inputs.size() && !interrupted; ++i) {
            const query_input& in = inputs[i];
            results[i].input = &in;
            results[i].ident = in.group.empty() ? in.ident : in.group;
            // A second input under the same ident (the module ignores ASCII case) is an input
            // problem, not a result.
            if (!idents.insert(ascii_lower(in.ident)).second) {
                std::fprintf(stderr, "tonvale: %s: ident \"%s\" given twice\n",
                             terminal_text(in.origin).c_str(), terminal_text(in.ident).c_str());
                bad_input = exit_input;
                results[i].input = nullptr;
                continue;
            }
            code = add_input(s.query, in);
            if (code != 0) {
                results[i].failed = true;
                results[i].code = code;
                results[i].message = last_error_message();
                continue;
            }
            ++accepted;
            // Content the catalog cannot read fails that ident, as checked here: the service's
            // report of the failed request will not say which ident it was.
            if (content_error(in, results[i].code, results[i].message)) {
                results[i].failed = true;
                state.foreseen_codes.insert(results[i].code);
            }
        }
        std::erase_if(results, [](const ident_result& r) { return r.input == nullptr; });
        if (interrupted) {
            std::fprintf(stderr, "tonvale: interrupted\n");
            return exit_aborted;
        }

        if (accepted) {
            if ((code = kestro_tonvalematch_query_set_id_datasource(s.query, id_source.c_str())) != 0) {
                report_error("id source \"" + terminal_text(id_source) + "\"", code, last_error_message());
                return exit_input;
            }
            code = kestro_tonvalematch_query_find_matches(s.query);
            if (interrupted || code == KESTRO_TVAM_ABORTED) {
                display.finish("interrupted");
                std::fprintf(stderr, "tonvale: interrupted\n");
                return exit_aborted;
            }
            if (code != 0) {
                display.finish("failed");
                report_error("find matches", code, last_error_message());
                return exit_input;
            }
            display.finish();
            for (ident_result& r : results) {
                if (r.failed) continue;
                void* response = nullptr;
                code = kestro_tonvalematch_query_get_response(s.query, r.input->ident.c_str(), &response);
                if (code != 0) {
                    r.failed = true;
                    r.code = code;
                    r.message = last_error_message();
                    continue;
                }
                read_response(response, r, options);
                kestro_manager_kdo_release(response);
                // A lookup answered without matches because its fingerprint says too little:
                // the module's response has no place for the reason, the catalog gives it.
                if (r.matches.empty() && !r.input->compare)
                    low_information(s.catalog, id_source, *r.input, r.low_information);
            }
            // Long lookup inputs: window by window, on the catalog the service answers from.
            for (ident_result& r : results) {
                if (r.failed || !wants_segments(*r.input, options)) continue;
                r.segmented = true;
                code = find_segments(s.catalog, id_source, *r.input, options, r.segments, r.message);
                // A long sound recording: what speed 1 did not settle, at the other speeds.
                for (const sound_recording& recording : recordings)
                    if (code == 0 && !r.input->group.empty() && recording.ident == r.input->ident)
                        code = retry_unsettled_stretches(s.catalog, id_source, *r.input, recording, options,
                                                         r.segments, r.message);
                if (code == KESTRO_CATALOG_E_ABORTED) {
                    std::fprintf(stderr, "tonvale: interrupted\n");
                    return exit_aborted;
                }
                if (code != 0) {
                    r.failed = true;
                    r.code = code;
                }
            }
            if (state.unforeseen_failures) {
                // The report of a failed request does not name its ident: the run as a whole
                // is marked, and the idents without matches may be among them.
                std::fprintf(stderr,
                             "tonvale: the lookup service failed %llu requests the tool did not foresee "
                             "(reported above); their idents show no match\n",
                             static_cast<unsigned long long>(state.unforeseen_failures));
                bad_input = exit_input;
            }
        }
        discount_speeds_tried(results);
        keep_best_speed(results);
        if (options.explain) explain_misses(s.catalog, id_source, results);
        if (options.json)
            print_json(results);
        else
            print_table(results);
        for (const ident_result& r : results) {
            if (!r.failed && !r.matches.empty()) result = exit_matched;
            for (const segment_row& row : r.segments.rows)
                if (!r.failed && row.matched) result = exit_matched;
        }
    }
    return bad_input != exit_matched ? bad_input : result;
}

} // namespace tonvale

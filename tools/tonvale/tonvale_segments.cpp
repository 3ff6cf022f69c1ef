// tonvale_segments.cpp - segments of long recordings in `tonvale match` (see the header).
#include "tonvale_segments.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "kestro_catalog.h"
#include "tonvale.h"
#include "tonvale_inputs.h"
#include "tonvale_service.h"

namespace tonvale {

namespace {

// Lets a unique_ptr release the fingerprint with the catalog library's own function. unique_ptr
// skips its deleter for a null pointer, so a parse that yields nothing needs no special case.
struct fingerprint_free {
    void operator()(kestro_catalog_fingerprint* f) const { kestro_catalog_fingerprint_free(f); }
};
struct segments_free {
    void operator()(kestro_catalog_segments* s) const { kestro_catalog_segments_free(s); }
};

// The run stops at the next window once Ctrl-C was pressed.
int stop_when_interrupted(void*) {
    return interrupted ? 1 : 0;
}

std::string seconds_text(double from, double to) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f-%.2f", from, to);
    return text;
}

std::string frames_text(uint32_t from, uint32_t to) {
    return std::to_string(from) + "-" + std::to_string(to);
}

// Seconds in JSON: to the millisecond, which is finer than a frame.
double json_seconds(double seconds) {
    // 12.34567 becomes 12345.67, is rounded to 12346 and comes back as 12.346.
    return std::round(seconds * 1000.0) / 1000.0;
}

} // namespace

// The segment on the recording's timeline: a fingerprint of the recording played speed times
// as fast runs that much shorter, and one of a piece starts where the piece does.
segment_row catalog_row(const kestro_catalog_segment& s, const piece_timeline& timeline) {
    segment_row row;
    const double speed = timeline.speed, first = timeline.offset_seconds / KESTRO_CATALOG_FRAME_SECONDS;
    row.matched = s.outcome == KESTRO_CATALOG_MATCHED;
    row.speed = speed;
    // Offset and scaled position are summed before the single rounding, so two segments that share
    // a boundary still share it afterwards. At speed 1.25 with no offset, frames 100 to 300 of the
    // fingerprint become 125 to 375 of the recording.
    row.start = static_cast<uint32_t>(std::lround(first + s.start * speed));
    row.end = static_cast<uint32_t>(std::lround(first + s.end * speed));
    row.start_seconds = timeline.offset_seconds + s.start_seconds * speed;
    row.end_seconds = timeline.offset_seconds + s.end_seconds * speed;
    // An unmatched row carries only its speed and its place; the fields below keep their defaults,
    // so readers must test matched first.
    if (!row.matched) return row;
    row.id = s.identifier;
    row.id_source = s.id_source;
    row.score = s.score;
    // Reference positions are taken over unscaled: they lie on the reference's timeline, which the
    // speed and offset of the recording don't touch.
    row.reference_start = s.reference_start;
    row.reference_end = s.reference_end;
    row.reference_start_seconds = s.reference_start_seconds;
    row.reference_end_seconds = s.reference_end_seconds;
    row.windows = s.windows;
    for (uint32_t i = 0; i < s.metadata_count; ++i)
        row.metadata.emplace_back(s.metadata[i].key, s.metadata[i].value);
    return row;
}

uint32_t segment_window(const match_options& options) {
    // A window of 0 stands for the catalog's default. find_segments passes options.window on as it
    // is, zero included, and reports the window the lookup gives back.
    return options.window ? options.window : KESTRO_CATALOG_SEGMENT_DEFAULT_WINDOW;
}

// True only for a recording strictly longer than one window: with a window of 100 frames, 100
// frames give false and 101 give true. An input that can't be parsed also gives false and its
// error is dropped here; find_segments parses again and reports it.
bool wants_segments(const query_input& input, const match_options& options) {
    if (input.compare) return false;
    kestro_catalog_fingerprint* fp = nullptr;
    kestro_catalog_error error{};
    const bool parsed = parse_input(input, &fp, error) == KESTRO_CATALOG_OK;
    std::unique_ptr<kestro_catalog_fingerprint, fingerprint_free> owned(fp);
    return parsed && fp->frame_count > segment_window(options);
}

// On success the rows are appended to run and message is left alone; on failure message is set and
// run stays as it was. The return value is the catalog's code in both cases.
uint32_t find_segments(kestro_catalog* catalog, const std::string& id_source, const query_input& input,
                       const match_options& options, segment_run& run, std::string& message) {
    kestro_catalog_fingerprint* fp = nullptr;
    kestro_catalog_error error{};
    uint32_t code = parse_input(input, &fp, error);
    std::unique_ptr<kestro_catalog_fingerprint, fingerprint_free> recording(fp);
    if (code == KESTRO_CATALOG_OK) {
        kestro_catalog_segment_options o{};
        o.window = options.window;
        o.hop = options.hop;
        // A threshold of zero or below leaves min_score at the zero set by the initialisation
        // above.
        if (options.threshold > 0) o.lookup.min_score = options.threshold;
        o.lookup.abort = stop_when_interrupted;
        kestro_catalog_segments* found = nullptr;
        code =
            kestro_catalog_lookup_segments(catalog, id_source.c_str(), recording.get(), &o, &found, &error);
        // Ownership is taken before the code is tested, so a result is freed on either path, and
        // only after the rows have been built from it.
        std::unique_ptr<kestro_catalog_segments, segments_free> segments(found);
        if (code == KESTRO_CATALOG_OK) {
            // Scaled back to the recording's own frames: 800 frames at speed 1.25 count as 1000.
            // window and hop below stay in frames of the fingerprint that was looked up.
            run.frames = static_cast<uint32_t>(std::lround(segments->frame_count * input.speed));
            run.window = segments->window;
            run.hop = segments->hop;
            run.lookups = segments->lookups;
            for (uint32_t i = 0; i < segments->count; ++i)
                run.rows.push_back(catalog_row(segments->segments[i], {input.speed, 0}));
            return code;
        }
    }
    message = error.message[0] ? error.message : kestro_catalog_code_text(code);
    return code;
}

// Picks the speed with the most evidence, where a matched second weighs 2 * score - 1: nothing at
// score 0.5, one at 1.0. Ten seconds at 0.9 give 8 and beat thirty seconds at 0.6, which give 6.
// On a tie the lower speed wins, as the map is walked in ascending order; without positive
// evidence the answer is 1.0.
double answer_speed(const segment_run& run) {
    std::map<double, double> evidence;
    for (const segment_row& s : run.rows)
        if (s.matched) evidence[s.speed] += (2 * s.score - 1) * (s.end_seconds - s.start_seconds);
    double best = 1.0, most = 0;
    for (const auto& [speed, amount] : evidence)
        if (amount > most) {
            best = speed;
            most = amount;
        }
    return best;
}

// The same weighting, divided by the length of all rows, so that unmatched time pulls the result
// down: 60 s matched at 0.9 and 40 s unmatched give 48 / 100 = 0.48. Scores under 0.5 count
// against the run, and a run without duration gives 0.
double matched_evidence(const segment_run& run) {
    double evidence = 0, all = 0;
    for (const segment_row& s : run.rows) {
        all += s.end_seconds - s.start_seconds;
        if (s.matched) evidence += (2 * s.score - 1) * (s.end_seconds - s.start_seconds);
    }
    return all > 0 ? evidence / all : 0;
}

// The order here is shared with the rows pushed in add_segment_rows and with the positions in
// segment_column_right; change all three together.
std::vector<std::string> segment_table_header() {
    return {"IDENT", "SECONDS", "FRAMES", "IDENTIFIER", "REF_SECONDS", "REF_FRAMES", "SCORE", "METADATA"};
}

bool segment_column_right(size_t column) {
    return column == 1 || column == 2 || column == 4 || column == 5 || column == 6;
}

// An unmatched stretch shorter than the table's hundredths of a second: of no duration, but
// for rounding.
constexpr double shortest_shown_seconds = 0.005;

void add_segment_rows(const std::string& ident, const segment_run& run,
                      std::vector<std::vector<std::string>>& rows) {
    for (const segment_row& s : run.rows) {
        // The frames between two references that follow each other without a gap hold audio of
        // both and match neither: an unmatched stretch of no duration, left out of the table.
        if (!s.matched && s.end_seconds - s.start_seconds < shortest_shown_seconds) continue;
        if (!s.matched) {
            rows.push_back({ident, seconds_text(s.start_seconds, s.end_seconds), frames_text(s.start, s.end),
                            "(unmatched)", "-", "-", "-", ""});
            continue;
        }
        char score[32];
        std::snprintf(score, sizeof score, "%.3f", s.score);
        rows.push_back({ident, seconds_text(s.start_seconds, s.end_seconds), frames_text(s.start, s.end),
                        terminal_text(s.id), seconds_text(s.reference_start_seconds, s.reference_end_seconds),
                        frames_text(s.reference_start, s.reference_end), score, metadata_text(s.metadata)});
    }
}

void add_segments_json(const segment_run& run, bool sound, nlohmann::ordered_json& object) {
    using json = nlohmann::ordered_json;
    // The length in seconds is the end of the last row, so the rows must be in time order.
    object["segmenting"] = {{"frames", run.frames},
                            {"seconds", json_seconds(run.rows.empty() ? 0.0 : run.rows.back().end_seconds)},
                            {"window", run.window},
                            {"hop", run.hop},
                            {"lookups", run.lookups},
                            {"frame_seconds", KESTRO_CATALOG_FRAME_SECONDS},
                            {"frame_span_seconds", KESTRO_CATALOG_FRAME_SPAN_SECONDS}};
    // An explicit array, so a run without rows is written as [] and not as null.
    json segments = json::array();
    // Unlike the table, this keeps very short unmatched stretches, so the two can differ in their
    // number of segments.
    for (const segment_row& s : run.rows) {
        json item = {{"matched", s.matched},
                     {"start", s.start},
                     {"end", s.end},
                     {"start_seconds", json_seconds(s.start_seconds)},
                     {"end_seconds", json_seconds(s.end_seconds)}};
        if (s.matched) {
            // A key that occurs twice in the metadata keeps its last value here.
            json metadata = json::object();
            for (const auto& [key, value] : s.metadata)
                metadata[key] = value;
            item.update({{"id", s.id},
                         {"id_source", s.id_source},
                         {"score", s.score},
                         {"reference_start", s.reference_start},
                         {"reference_end", s.reference_end},
                         {"reference_start_seconds", json_seconds(s.reference_start_seconds)},
                         {"reference_end_seconds", json_seconds(s.reference_end_seconds)},
                         {"windows", s.windows},
                         {"metadata", metadata}});
            if (sound) item["speed"] = s.speed;
        } else {
            // Unmatched segments carry the same keys as matched ones, so a consumer can read
            // either without checking which keys exist.
            item.update({{"id", nullptr},
                         {"id_source", nullptr},
                         {"score", nullptr},
                         {"reference_start", nullptr},
                         {"reference_end", nullptr},
                         {"reference_start_seconds", nullptr},
                         {"reference_end_seconds", nullptr},
                         {"windows", 0},
                         {"metadata", json::object()}});
            if (sound) item["speed"] = nullptr;
        }
        segments.push_back(item);
    }
    object["segments"] = segments;
}

} // namespace tonvale

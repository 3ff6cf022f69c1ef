// tonvale_segments.h - `tonvale match` over long recordings: a lookup input longer than one
// window is matched window by window by the catalog (kestro_catalog_lookup_segments on the
// catalog the run opened) and reported as segments, in a table of their own and as the
// "segments" member of the input's JSON object (docs/json-output.md).
#ifndef TONVALE_SEGMENTS_H
#define TONVALE_SEGMENTS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

struct kestro_catalog;

namespace tonvale {

struct match_options;
struct query_input;

// One segment as the catalog gave it: recording frames [start, end), and for a matched one
// the reference and its frames [reference_start, reference_end).
struct segment_row {
    bool matched = false;
    uint32_t start = 0, end = 0;
    double start_seconds = 0, end_seconds = 0;
    std::string id, id_source;
    double score = 0;
    uint32_t reference_start = 0, reference_end = 0;
    double reference_start_seconds = 0, reference_end_seconds = 0;
    uint32_t windows = 0;
    std::vector<std::pair<std::string, std::string>> metadata;
};

struct segment_run {
    uint32_t frames = 0, window = 0, hop = 0, lookups = 0;
    std::vector<segment_row> rows;
};

// The window of a run: --window, or the catalog's default.
uint32_t segment_window(const match_options& options);

// True when the input is a lookup whose fingerprint is longer than the window.
bool wants_segments(const query_input& input, const match_options& options);

// Matches the input's fingerprint against the catalog's id source window by window. 0 with
// run filled, or the catalog's code with its message (KESTRO_CATALOG_E_ABORTED after an
// interrupt). The fingerprint of a sound file played at another speed s (input.speed) has
// its own timeline: the recording's seconds and frames are those of the fingerprint times s.
uint32_t find_segments(kestro_catalog* catalog, const std::string& id_source, const query_input& input,
                       const match_options& options, segment_run& run, std::string& message);

// How much of the recording the matched segments account for, weighed by how far their
// scores stand above chance: the sum of (2 score - 1) x seconds over the matched segments,
// over the recording's seconds, in [0, 1]. A fingerprint at a speed that does not undo the
// recording's matches with lower scores and loses to the one that does.
double matched_evidence(const segment_run& run);

// The header of the segment table and the rows of one input's segments.
std::vector<std::string> segment_table_header();
void add_segment_rows(const std::string& ident, const segment_run& run,
                      std::vector<std::vector<std::string>>& rows);
// Columns of the segment table whose numbers line up on the right.
bool segment_column_right(size_t column);

// The "segmenting" and "segments" members of the input's JSON object.
void add_segments_json(const segment_run& run, nlohmann::ordered_json& object);

} // namespace tonvale

#endif // TONVALE_SEGMENTS_H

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
struct kestro_catalog_segment;

namespace tonvale {

struct match_options;
struct query_input;
struct sound_recording;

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
    double speed = 1.0; // of the fingerprint that found it (a sound file's)
};

struct segment_run {
    uint32_t frames = 0, window = 0, hop = 0, lookups = 0;
    std::vector<segment_row> rows;
};

// Where the fingerprint a catalog run matched lies in the recording: it begins at
// offset_seconds of the recording's audio and is that audio played speed times as fast.
struct piece_timeline {
    double speed = 1.0;
    double offset_seconds = 0;
};

// A segment of the catalog's as a row on the recording's timeline.
segment_row catalog_row(const kestro_catalog_segment& segment, const piece_timeline& timeline);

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

// The stretches of a long sound recording that speed 1 did not settle, tried again at each
// speed of recording.speeds from the samples its fingerprint (the input's, at speed 1) was
// computed from. Settled is a matched segment of at least half a window that scores 0.85 or more (a
// reference played as it is); a stretch is the rows between two settled ones, unmatched or
// matched poorly, and is tried when it is at least half a window long, with half a window of
// the audio around it so that its edges are seen whole. In each stretch the speed whose
// segments within it account for most of it (matched_evidence; speed 1 competing with its own
// rows) puts them in its place. A segment of a stretch was looked for at k = 1 +
// recording.speeds.size() speeds, and so had k chances to meet chance: a lookup of its frames
// must give its reference a confidence whose k-th power still reaches
// KESTRO_CATALOG_MIN_CONFIDENCE, the rule a sound file's matches follow in the tool, or it is
// not kept. 0 with run updated, or the catalog's or audio library's code with its message.
uint32_t retry_unsettled_stretches(kestro_catalog* catalog, const std::string& id_source,
                                   const query_input& input, const sound_recording& recording,
                                   const match_options& options, segment_run& run, std::string& message);

// The speed whose matched segments account for most of the run (1 when none matched).
double answer_speed(const segment_run& run);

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

// The "segmenting" and "segments" members of the input's JSON object; a sound file's segments
// name the speed that found each.
void add_segments_json(const segment_run& run, bool sound, nlohmann::ordered_json& object);

} // namespace tonvale

#endif // TONVALE_SEGMENTS_H

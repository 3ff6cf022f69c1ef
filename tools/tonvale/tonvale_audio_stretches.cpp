// tonvale_audio_stretches.cpp - the stretches of a long sound recording that speed 1 did not
// match well, tried at the other speeds (see retry_unsettled_stretches in tonvale_segments.h).
//
// A long recording is fingerprinted and matched as segments at speed 1 first: what is played
// as it is matches there, and only the rest is fingerprinted again at the other speeds, from
// the samples the first fingerprint was computed from, stretch by stretch. A recording of
// known references played as they are costs one fingerprint; one of unknown sound all of
// them, as before.
#include <algorithm>
#include <cmath>
#include <memory>

#include "kestro_audio.h"
#include "kestro_catalog.h"
#include "tonvale.h"
#include "tonvale_audio.h"
#include "tonvale_segments.h"
#include "tonvale_service.h"

namespace tonvale {

namespace {

// A matched segment is settled at speed 1, and not tried at other speeds, when it scores at
// least this and is at least half a window long. A reference played as it is scores 0.9 and
// more on clean sound, played 1% faster or slower about 0.75 at speed 1 (measured on tunes
// made with sox); a shorter piece scores high by chance more easily.
constexpr double settled_score = 0.85;

struct audio_result_free {
    void operator()(kestro_audio_result* r) const { kestro_audio_result_free(r); }
};
struct segments_free {
    void operator()(kestro_catalog_segments* s) const { kestro_catalog_segments_free(s); }
};
struct fingerprint_free {
    void operator()(kestro_catalog_fingerprint* f) const { kestro_catalog_fingerprint_free(f); }
};
struct results_free {
    void operator()(kestro_catalog_results* r) const { kestro_catalog_results_free(r); }
};

int stop_when_interrupted(void*) {
    return interrupted ? 1 : 0;
}

double evidence_of(const segment_row& row) {
    return (2 * row.score - 1) * (row.end_seconds - row.start_seconds);
}

// One stretch tried at one speed: its segments on the recording's timeline, clipped to the
// stretch, and the fingerprint they were found in.
struct attempt {
    double speed = 1.0;
    std::vector<segment_row> rows;
    double evidence = 0;
};

// The samples of seconds [from, to) of the recording, within its bounds.
std::pair<size_t, size_t> sample_range(const sound_recording& recording, double from, double to) {
    const auto at = [&recording](double seconds) {
        const double sample = std::clamp(seconds * KESTRO_AUDIO_SAMPLE_RATE, 0.0,
                                         static_cast<double>(recording.samples.size()));
        return static_cast<size_t>(sample);
    };
    return {at(from), at(to)};
}

// Whether chance explains a segment found among k speeds: a lookup of its frames gives its
// reference a confidence, which must stand over the k speeds (stands_over_speeds).
bool stands_against_speeds(kestro_catalog* catalog, const std::string& id_source, const uint32_t* frames,
                           uint32_t count, const segment_row& row, int k) {
    kestro_catalog_fingerprint fp{count, frames};
    kestro_catalog_options o{};
    o.abort = stop_when_interrupted;
    o.flags = KESTRO_CATALOG_LOOKUP_FAST;
    kestro_catalog_results* raw = nullptr;
    kestro_catalog_error error{};
    if (kestro_catalog_lookup(catalog, id_source.c_str(), &fp, &o, &raw, &error) != KESTRO_CATALOG_OK)
        return false;
    std::unique_ptr<kestro_catalog_results, results_free> results(raw);
    for (uint32_t i = 0; i < results->count; ++i) {
        const kestro_catalog_match& m = results->matches[i];
        if (m.outcome == KESTRO_CATALOG_MATCHED && row.id == m.identifier)
            return stands_over_speeds(m.confidence, k);
    }
    return false;
}

// The matched part of a row within the stretch, or false when less than shortest frames
// remain: a segment of another speed takes the stretch's frames only where it would settle
// them by its length (what lies just past a settled neighbour is that neighbour's audio
// spilling over, the frames next to a boundary hold audio of both sides).
bool clip(segment_row& row, const segment_row& stretch, uint32_t shortest) {
    if (row.start < stretch.start) {
        row.reference_start += static_cast<uint32_t>(std::lround((stretch.start - row.start) / row.speed));
        row.start = stretch.start;
        row.start_seconds = stretch.start_seconds;
    }
    if (row.end > stretch.end) {
        const auto cut = static_cast<uint32_t>(std::lround((row.end - stretch.end) / row.speed));
        row.reference_end = row.reference_end > cut ? row.reference_end - cut : row.reference_start;
        row.end = stretch.end;
        row.end_seconds = stretch.end_seconds;
    }
    return row.end > row.start && row.end - row.start >= shortest;
}

// Tries one unmatched stretch at one speed.
uint32_t try_speed(kestro_catalog* catalog, const std::string& id_source, const sound_recording& recording,
                   const match_options& options, const segment_row& stretch, double speed, attempt& out,
                   uint32_t& lookups, std::string& message) {
    out.speed = speed;
    // Half a window of audio on either side: the windows at the stretch's edges see it whole.
    const double margin = segment_window(options) / 2.0 * KESTRO_CATALOG_FRAME_SECONDS;
    const auto [first, last] =
        sample_range(recording, stretch.start_seconds - margin, stretch.end_seconds + margin);
    kestro_audio_result* raw = nullptr;
    kestro_audio_error audio_error{};
    uint32_t code = kestro_audio_fingerprint_samples(recording.samples.data() + first, last - first, speed,
                                                     &raw, &audio_error);
    if (code == KESTRO_AUDIO_E_TOO_SHORT) return 0;
    if (code != KESTRO_AUDIO_OK) {
        message = audio_error.message;
        return code;
    }
    std::unique_ptr<kestro_audio_result, audio_result_free> piece(raw);
    const kestro_audio_fingerprint& print = piece->fingerprints[0];
    kestro_catalog_fingerprint fp{print.frame_count, print.frames};
    kestro_catalog_segment_options o{};
    o.window = options.window;
    o.hop = options.hop;
    if (options.threshold > 0) o.lookup.min_score = options.threshold;
    o.lookup.abort = stop_when_interrupted;
    // The other speeds are this stretch's second search: the catalog's own second search of a
    // window without a match, at each of six speeds, made an hour of unknown sound take 1.7
    // times as long as every speed in one pass had.
    o.lookup.flags = KESTRO_CATALOG_LOOKUP_FAST;
    kestro_catalog_segments* found = nullptr;
    kestro_catalog_error error{};
    code = kestro_catalog_lookup_segments(catalog, id_source.c_str(), &fp, &o, &found, &error);
    if (code != KESTRO_CATALOG_OK) {
        message = error.message;
        return code;
    }
    std::unique_ptr<kestro_catalog_segments, segments_free> segments(found);
    lookups += segments->lookups;
    const int k = 1 + static_cast<int>(recording.speeds.size());
    const piece_timeline timeline{speed, static_cast<double>(first) / KESTRO_AUDIO_SAMPLE_RATE};
    const double first_frame = timeline.offset_seconds / KESTRO_CATALOG_FRAME_SECONDS;
    // The piece's frame that recording frame f falls on.
    const auto piece_frame = [&](uint32_t f) {
        const double at = std::lround((f - first_frame) / speed);
        return static_cast<uint32_t>(std::clamp(at, 0.0, static_cast<double>(print.frame_count)));
    };
    for (uint32_t i = 0; i < segments->count; ++i) {
        const kestro_catalog_segment& s = segments->segments[i];
        if (s.outcome != KESTRO_CATALOG_MATCHED) continue;
        segment_row row = catalog_row(s, timeline);
        if (!clip(row, stretch, segment_window(options) / 2)) continue;
        // The confidence of the part within the stretch, not of the whole segment.
        const uint32_t from = piece_frame(row.start), to = piece_frame(row.end);
        if (to <= from || !stands_against_speeds(catalog, id_source, print.frames + from, to - from, row, k))
            continue;
        out.evidence += evidence_of(row);
        out.rows.push_back(std::move(row));
    }
    return 0;
}

// The stretch's own segments at speed 1, held to the same rule as the other speeds' (they
// were among k tries there too).
void keep_speed_one(kestro_catalog* catalog, const std::string& id_source,
                    const kestro_catalog_fingerprint& frames, const std::vector<segment_row>& stretch_rows,
                    int k, attempt& out) {
    for (const segment_row& row : stretch_rows) {
        if (!row.matched || row.end > frames.frame_count ||
            !stands_against_speeds(catalog, id_source, frames.frames + row.start, row.end - row.start, row,
                                   k))
            continue;
        out.evidence += evidence_of(row);
        out.rows.push_back(row);
    }
}

bool settled(const segment_row& row, uint32_t shortest) {
    return row.matched && row.score >= settled_score && row.end - row.start >= shortest;
}

// The stretch given way to the attempt's segments, with what they leave unmatched.
void splice(const segment_row& stretch, const attempt& best, std::vector<segment_row>& out) {
    segment_row gap = stretch;
    for (const segment_row& row : best.rows) {
        if (row.start > gap.start) {
            gap.end = row.start;
            gap.end_seconds = row.start_seconds;
            out.push_back(gap);
        }
        out.push_back(row);
        gap.start = row.end;
        gap.start_seconds = row.end_seconds;
    }
    if (stretch.end > gap.start) {
        gap.end = stretch.end;
        gap.end_seconds = stretch.end_seconds;
        out.push_back(gap);
    }
}

} // namespace

uint32_t retry_unsettled_stretches(kestro_catalog* catalog, const std::string& id_source,
                                   const query_input& input, const sound_recording& recording,
                                   const match_options& options, segment_run& run, std::string& message) {
    if (recording.speeds.empty()) return 0;
    kestro_catalog_fingerprint* parsed = nullptr;
    kestro_catalog_error error{};
    if (uint32_t code = parse_input(input, &parsed, error)) {
        message = error.message;
        return code;
    }
    std::unique_ptr<kestro_catalog_fingerprint, fingerprint_free> owned(parsed);
    const kestro_catalog_fingerprint& frames = *parsed;
    const uint32_t shortest = segment_window(options) / 2;
    const int k = 1 + static_cast<int>(recording.speeds.size());
    std::vector<segment_row> rows;
    for (size_t i = 0; i < run.rows.size();) {
        if (settled(run.rows[i], shortest)) {
            rows.push_back(run.rows[i++]);
            continue;
        }
        // The stretch: the rows up to the next settled one, unmatched or matched poorly.
        std::vector<segment_row> stretch_rows;
        while (i < run.rows.size() && !settled(run.rows[i], shortest))
            stretch_rows.push_back(run.rows[i++]);
        segment_row stretch = stretch_rows.front();
        stretch.matched = false;
        stretch.end = stretch_rows.back().end;
        stretch.end_seconds = stretch_rows.back().end_seconds;
        if (stretch.end - stretch.start < shortest) {
            rows.insert(rows.end(), stretch_rows.begin(), stretch_rows.end());
            continue;
        }
        attempt best;
        keep_speed_one(catalog, id_source, frames, stretch_rows, k, best);
        for (double speed : recording.speeds) {
            attempt tried;
            if (uint32_t code = try_speed(catalog, id_source, recording, options, stretch, speed, tried,
                                          run.lookups, message))
                return code;
            if (tried.evidence > best.evidence) best = std::move(tried);
        }
        splice(stretch, best, rows);
    }
    run.rows = std::move(rows);
    return 0;
}

} // namespace tonvale

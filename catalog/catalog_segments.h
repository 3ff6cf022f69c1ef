/*
 * catalog_segments.h - segments of a long recording: which reference plays from which frame
 * to which, found by looking the recording up window by window and setting the boundaries
 * frame by frame.
 *
 * The unit knows nothing of the catalog object or its locks: the caller hands it a function
 * that looks one window up (kestro_catalog.cpp passes the catalog's lookup of one id
 * source), so the segments follow whatever the lookup finds.
 */
#ifndef KESTRO_CATALOG_SEGMENTS_H
#define KESTRO_CATALOG_SEGMENTS_H

#include "catalog_index.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kestro::catalog {

struct SegmentPlan {
    uint32_t window = KESTRO_CATALOG_SEGMENT_DEFAULT_WINDOW;
    uint32_t hop = KESTRO_CATALOG_SEGMENT_DEFAULT_HOP;
    double min_score = KESTRO_CATALOG_DEFAULT_MIN_SCORE; // the lookups' threshold
    AbortCheck abort;
};

// One stretch [start, end) of the recording; entry is null for an unmatched one.
struct Segment {
    EntryPtr entry;
    uint32_t start = 0, end = 0;
    uint32_t reference_start = 0, reference_end = 0;
    double start_seconds = 0, end_seconds = 0;
    double reference_start_seconds = 0, reference_end_seconds = 0;
    uint32_t bit_errors = 0;
    uint32_t windows = 0;
    double score = 0;
};

// The matches of one window of n frames, best first (offsets relative to the window).
using WindowLookup = std::function<std::vector<Match>(const uint32_t* frames, uint32_t n)>;

// First frames of the windows over a recording of n frames (n >= 1): every hop frames, the
// last window ending at the recording's end; one window [0, n) when n <= window.
std::vector<uint32_t> window_starts(uint32_t n, uint32_t window, uint32_t hop);

// The segments of the recording, covering [0, n) in order, with their seconds; none when n
// is 0. Throws
// Failure (E_ABORTED from the plan's abort check or the lookups).
std::vector<Segment> find_segments(const uint32_t* frames, uint32_t n, const SegmentPlan& plan,
                                   const WindowLookup& lookup);

// Hands the segments out as the C interface's result set.
void publish_segments(std::vector<Segment> segments, uint32_t frame_count, const SegmentPlan& plan,
                      kestro_catalog_segments** out);

} // namespace kestro::catalog

#endif

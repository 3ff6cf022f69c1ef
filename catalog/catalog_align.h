/*
 * catalog_align.h - verification of an excerpt against one reference: the bit errors of a
 * straight alignment, the best straight alignment near a voted one or over every offset, and
 * the drift-aware alignment of an excerpt played a little faster or slower than its
 * reference (a line of reference frames per excerpt frame, found piece by piece).
 *
 * Every function here is pure: the index (candidate alignments) and the catalog (compare,
 * exhaustive lookup) call them with a reference and an excerpt and get a Match back.
 */
#ifndef KESTRO_CATALOG_ALIGN_H
#define KESTRO_CATALOG_ALIGN_H

#include "catalog_store.h"

#include <cstdint>

namespace kestro::catalog {

// Called by lookups and compares now and then; returns true to stop (then E_ABORTED).
struct AbortCheck {
    kestro_catalog_abort_fn fn = nullptr;
    void* data = nullptr;
    void poll() const {
        if (fn && fn(data)) fail(KESTRO_CATALOG_E_ABORTED, "the lookup was aborted");
    }
};

struct Match {
    EntryPtr entry;
    double score = 0;
    double confidence = 0; // set by the accept rule (catalog_decision.h)
    int32_t offset = 0;    // reference frame that the excerpt's frame 0 aligns with
    double speed = 1.0;    // reference frames per excerpt frame; 1 when no drift was found
    uint32_t overlap = 0;
    uint32_t bit_errors = 0;
};

// Largest speed change (in either direction) that drift-aware verification looks for: past
// about 3% the sound's pitch has moved so far that the bits themselves no longer agree.
inline constexpr double max_drift = 0.03;

// Differing bits of a and b over n frames.
uint32_t bit_errors(const uint32_t* a, const uint32_t* b, uint32_t n);
// Differing bits of a and b over n frames, and how many of them are among the bits of mask.
struct SplitBitErrors {
    uint32_t all = 0, in_mask = 0;
};
SplitBitErrors bit_errors_split(const uint32_t* a, const uint32_t* b, uint32_t n, uint32_t mask);

// Bit errors and overlap of the excerpt placed straight with its frame 0 on reference frame
// offset; false (out untouched) when the overlap is shorter than KESTRO_CATALOG_MIN_OVERLAP.
bool errors_at(const uint32_t* excerpt, uint32_t n, const Entry& reference, int64_t offset, Match& out);

// Best straight alignment of the excerpt against every offset of the reference with at least
// KESTRO_CATALOG_MIN_OVERLAP frames of overlap; score 0 and overlap 0 when none has it.
Match align_exhaustive(const uint32_t* excerpt, uint32_t n, const Entry& reference, const AbortCheck& abort);

// Best straight alignment of the excerpt with the reference at the offsets [lo - slack,
// hi + slack] (offsets of excerpt frame 0); overlap 0 when none has the minimum overlap.
// Does not set entry.
Match verify_straight(const uint32_t* excerpt, uint32_t n, const Entry& reference, int64_t lo, int64_t hi,
                      int32_t slack);

// Looks for a drifting alignment near the voted alignments [lo, hi]: the best offset of each
// piece of the excerpt within the slack and the drift that max_drift allows, a line fitted
// through them (speed up to 1 +- max_drift), refined by a step of intercept and slope. Replaces
// best (keeping its entry) and returns true when the line scores clearly better than best, so
// that a straight excerpt keeps its exact offset and speed 1.
bool verify_drift(const uint32_t* excerpt, uint32_t n, const Entry& reference, int64_t lo, int64_t hi,
                  int32_t slack, Match& best);

// The differing bits among those of mask of the excerpt and the match's reference along the
// match's line (its offset and speed), over the frames that lie within the reference; 0 for a
// match without entry or overlap.
uint32_t errors_along(const uint32_t* excerpt, uint32_t n, const Match& m, uint32_t mask);

} // namespace kestro::catalog

#endif

/*
 * catalog_decision.h - the accept rule of lookups and compares: whether the best alignment
 * of an excerpt stands out from the scores the same excerpt gets by chance, how confident
 * that is, and when an excerpt carries too little information to be matched at all.
 *
 * The rule weighs an alignment's evidence: its score with the frame's steadiest bits (the
 * index's order of steadiness) counted three times, so that an excerpt played a little fast or
 * slow or filtered, whose unsteady bits err most, stands out further from chance than its
 * plain score says. The score reported stays 1 - bit error rate.
 *
 * The chance evidence of an excerpt depends on the excerpt (how fast its frames change, which
 * bits it tends to set) and on the references (theirs), so it is measured per excerpt:
 * the excerpt is scored against the id source's chance panel, 128 windows drawn at random
 * from its references, which gives the centre and the spread of its chance evidence.
 * Searching A alignments, the best chance evidence grows like centre + spread x sqrt(2 ln A);
 * evidence e gets the confidence
 *   confidence = exp(-A x Q(z / tail_factor)),   z = (e - centre) / spread,
 * Q the upper tail of the standard normal distribution: the estimated probability that no
 * chance alignment among the A searched has evidence e or more. tail_factor widens the normal
 * tail to the heavier one of real fingerprints, whose frames and bits are correlated.
 * A match stands when its confidence is at least KESTRO_CATALOG_MIN_CONFIDENCE, so about
 * that share of unrelated excerpts stays unmatched whatever the catalog's size.
 *
 * An excerpt that is too short, constant or nearly constant, or that changes so little
 * that not even an exact copy would stand out, is not matched at all: its results carry
 * KESTRO_CATALOG_RESULTS_LOW_INFORMATION and a reason.
 */
#ifndef KESTRO_CATALOG_DECISION_H
#define KESTRO_CATALOG_DECISION_H

#include "catalog_store.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestro::catalog {

class SourceIndex;
struct Match;

// Random windows of an index's references, copied side by side: an excerpt's chance scores
// are measured against them in memory that stays cached from one lookup to the next, not at
// random places of hundreds of megabytes of references.
// The windows lie in halves: the first half_frames frames of every window one after another,
// then the rest of every window, each padded to half_frames. A run of windows scored over
// their first frames (every excerpt of up to half_frames frames) then reads one stretch of
// memory from front to back.
struct ChancePanel {
    static constexpr uint32_t half_frames = 128;
    std::array<std::vector<uint32_t>, 2> halves;     // half k of window w at halves[k][w * half_frames]
    std::vector<uint32_t> lengths;                   // frames of each window
    uint64_t drawn_frames = 0, drawn_references = 0; // the index's size when drawn

    size_t windows() const { return lengths.size(); }
    // Frames [half * half_frames, ...) of window w.
    const uint32_t* half(size_t w, uint32_t half) const { return halves[half].data() + w * half_frames; }
    // Draws the windows from the index's live references, the same ones for the same index.
    static std::unique_ptr<const ChancePanel> draw(const SourceIndex& index);
    // Whether the panel still stands for the index: it has not grown or shrunk much since.
    bool stands_for(const SourceIndex& index) const;
};

// The panel of one index, drawn on first use and again once it no longer stands for the
// index. Lookups share it; get may be called from any number of threads at once (while the
// index does not change), and one that finds the panel standing writes nothing, so lookups
// on many cores do not slow each other down here.
//
// A panel stops standing only when the index changes, which happens while no lookup runs
// (under the catalog's exclusive lock); the one lookup after a change that draws the new
// panel may meet others still looking at the old one, so the panel it replaces is kept until
// the one after it is drawn, by then after another change and so no longer seen by any.
class ChanceCache {
  public:
    const ChancePanel& get(const SourceIndex& index) const;

  private:
    const ChancePanel& draw(const SourceIndex& index) const;

    mutable std::atomic<const ChancePanel*> current_{nullptr};
    mutable std::mutex lock_; // held while a panel is drawn
    mutable std::unique_ptr<const ChancePanel> panel_, replaced_;
};

// Where the excerpt's chance evidence centres and how widely it spreads, and how many
// alignments the search that looks for it tries.
struct ChanceModel {
    double centre = 0.5;
    double spread = 0;
    double alignments = 1;
};

// What the rule says about an excerpt as a whole: answered (its matches are decided one by
// one) or low information, with the reason in words.
struct Verdict {
    uint32_t outcome = KESTRO_CATALOG_RESULTS_ANSWERED;
    std::string reason;
    ChanceModel chance;
};

// Too short, constant or nearly constant excerpts, from their frames alone.
Verdict assess_frames(const uint32_t* excerpt, uint32_t n);

// The excerpt's chance scores against the index's chance panel (null or a small index: the
// bound from the excerpt's own frame-to-frame changes). alignments is left to the caller: the
// search decides it.
ChanceModel chance_in(const SourceIndex* index, const uint32_t* excerpt, uint32_t n);

// Alignments a lookup searches among the references of index, and a compare against
// references of these lengths.
double lookup_alignments(const SourceIndex& index, uint32_t n);
double compare_alignments(const std::vector<EntryPtr>& candidates, uint32_t n);

// The evidence of a match of the excerpt (its score with the steadiest bits weighted, as in
// the head of this file; 0 for a match without entry or overlap), the confidence of
// evidence, and the least evidence that reaches KESTRO_CATALOG_MIN_CONFIDENCE (above 1 when
// none can).
double evidence(const uint32_t* excerpt, uint32_t n, const Match& m);
double confidence(const ChanceModel& chance, double evidence);
double least_score(const ChanceModel& chance);

// The whole rule for one excerpt: assess_frames, then chance_in with the given alignments,
// then low information when even an exact copy would fall short of the confidence needed.
Verdict judge(const SourceIndex* index, const uint32_t* excerpt, uint32_t n, double alignments);

// judge with the alignments of a lookup among the references of index (one when null).
Verdict judge_lookup(const SourceIndex* index, const uint32_t* excerpt, uint32_t n);

// Whether a match of this score and confidence is reported.
bool stands(double score, double confidence, double min_score);

// Sets the confidence of every match of the excerpt and drops those that do not stand,
// keeping the order.
void keep_standing(const ChanceModel& chance, const uint32_t* excerpt, uint32_t n, double min_score,
                   std::vector<Match>& matches);

} // namespace kestro::catalog

#endif

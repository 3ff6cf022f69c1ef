/*
 * catalog_segments.cpp - segments of a long recording (see catalog_segments.h).
 *
 * Three steps. Windows: the recording is looked up window by window. Chains: windows that
 * follow each other and found the same reference at nearly the same alignment make a chain,
 * a candidate segment with one alignment per window. Boundaries: every frame goes to one
 * chain or to none along the best path over the frames. A frame gains, on a chain, the bits
 * by which it beats the threshold's share of differing bits against the chain's reference
 * frame (negative where it differs in more), and nothing outside any chain; every change of
 * chain on the path costs a fixed number of bits. The path's runs are the segments, so a
 * boundary falls on the frame where the evidence turns, wherever the windows happened to
 * start.
 */
#include "catalog_segments.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>

namespace kestro::catalog {

namespace {

// A window keeps the reference of the chain before it while that reference scores at least
// the window's best score less this margin: two references holding the same audio would
// otherwise take turns and cut one segment into many.
constexpr double continuation_margin = 0.05;
// Cost, in bits, of each change of chain on the path: a run needs more evidence than twice
// this (in and out) to become a segment of its own, and a stretch inside a segment must
// disagree by as much to cut it in two. 64 bits are the bits of two whole frames.
constexpr double change_cost = 64.0;

// Bits in which the frames of unrelated audio differ on average: fewer than half of 32,
// since the bits of a sub-fingerprint are not independent (14.5 measured on fingerprints of
// generated tone sequences).
constexpr double unrelated_bits = 14;

// ---- Chains -----------------------------------------------------------------------------

// The alignment one window found: reference frame minus recording frame, at the window's
// centre frame.
struct Anchor {
    uint32_t centre;
    int64_t delta;
};

struct Chain {
    EntryPtr entry;
    std::vector<Anchor> anchors; // one per window, centres ascending
    uint32_t first_window = 0;
    uint32_t last_window = 0;
    double even = 32; // halfway between its best window's differing bits per frame and chance
    // Frames where the path may hold the chain: from a window before the windows that found
    // nothing before its first window to a window after those after its last, where a
    // segment that its windows only partly covered, or that noise hid from the lookups of
    // the windows beside, may go on.
    uint32_t lo = 0, hi = 0;
};

// The chain's alignment at frame t: that of the window whose centre is nearest. cursor
// carries the search from one frame to the next, for frames in ascending order.
int64_t delta_at(const Chain& chain, uint32_t t, size_t& cursor) {
    const std::vector<Anchor>& a = chain.anchors;
    while (cursor + 1 < a.size() &&
           2ull * t >= static_cast<uint64_t>(a[cursor].centre) + a[cursor + 1].centre)
        ++cursor;
    return a[cursor].delta;
}

// The match of window k that continues the chain window k - 1 added to: one of that chain's
// reference at an alignment within the drift allowed, scoring close enough to the best.
bool continuation(const std::vector<Match>& matches, uint32_t start, const Chain& chain, size_t& match) {
    for (size_t i = 0; i < matches.size(); ++i) {
        const Match& m = matches[i];
        if (m.score < matches[0].score - continuation_margin) break; // best first
        const int64_t moved = static_cast<int64_t>(m.offset) - start - chain.anchors.back().delta;
        if (m.entry == chain.entry && std::llabs(moved) <= KESTRO_CATALOG_SEGMENT_MAX_DRIFT) {
            match = i;
            return true;
        }
    }
    return false;
}

std::vector<Chain> build_chains(const uint32_t* frames, uint32_t n, const SegmentPlan& plan,
                                const WindowLookup& lookup) {
    const std::vector<uint32_t> starts = window_starts(n, plan.window, plan.hop);
    std::vector<Chain> chains;
    std::vector<int64_t> chosen(starts.size(), -1); // chain each window added to
    for (uint32_t k = 0; k < starts.size(); ++k) {
        plan.abort.poll();
        const uint32_t start = starts[k];
        const uint32_t len = std::min(plan.window, n - start);
        const std::vector<Match> matches = lookup(frames + start, len);
        if (matches.empty()) continue;
        size_t c = 0, m = 0;
        const bool follows = k > 0 && chosen[k - 1] >= 0;
        if (follows) c = static_cast<size_t>(chosen[k - 1]);
        if (!follows || !continuation(matches, start, chains[c], m)) {
            Chain chain;
            chain.entry = matches[0].entry;
            chain.first_window = k;
            chains.push_back(std::move(chain));
            c = chains.size() - 1;
        }
        Chain& chain = chains[c];
        chain.anchors.push_back(Anchor{start + len / 2, static_cast<int64_t>(matches[m].offset) - start});
        chain.last_window = k;
        const double errors = static_cast<double>(matches[m].bit_errors) / matches[m].overlap;
        chain.even = std::min(chain.even, (errors + unrelated_bits) / 2);
        chosen[k] = static_cast<int64_t>(c);
    }
    const auto last = static_cast<uint32_t>(starts.size() - 1);
    for (Chain& chain : chains) {
        uint32_t before = chain.first_window, after = chain.last_window;
        while (before > 0 && chosen[before - 1] < 0)
            --before;
        while (after < last && chosen[after + 1] < 0)
            ++after;
        chain.lo = starts[before] > plan.window ? starts[before] - plan.window : 0;
        chain.hi = static_cast<uint32_t>(std::min<uint64_t>(n, uint64_t{starts[after]} + 2ull * plan.window));
    }
    return chains;
}

// ---- Boundaries -------------------------------------------------------------------------

// Differing bits of recording frame t and the chain's reference frame there; false when the
// alignment puts t outside the reference.
bool frame_errors(const uint32_t* frames, uint32_t t, const Chain& chain, size_t& cursor, uint32_t& errors) {
    const int64_t r = static_cast<int64_t>(t) + delta_at(chain, t, cursor);
    if (r < 0 || r >= static_cast<int64_t>(chain.entry->frames.size())) return false;
    errors = static_cast<uint32_t>(std::popcount(frames[t] ^ chain.entry->frames[static_cast<size_t>(r)]));
    return true;
}

// The states of one frame on the path: the value of the best path that ends in each, and
// for every frame the state each came from at the frame before, to trace the path back.
struct Value {
    int32_t state; // 0 for no reference, c + 1 for chain c
    double value;
};

struct PathTable {
    std::vector<size_t> first; // per frame, its states' place in states and from
    std::vector<int32_t> states, from;
};

Value best_of(const std::vector<Value>& values) {
    Value best{-1, 0};
    for (const Value& v : values)
        if (best.state < 0 || v.value > best.value) best = v;
    return best;
}

// Adds state, gaining gain at this frame, to now: it stays in the state it held at the frame
// before or changes from the best one, whichever is worth more.
void enter(int32_t state, double gain, const std::vector<Value>& before, const Value& best,
           std::vector<Value>& now, PathTable& table) {
    double value = gain;
    int32_t came = -1;
    if (best.state >= 0) {
        double stay = -std::numeric_limits<double>::infinity();
        for (const Value& v : before)
            if (v.state == state) stay = v.value;
        const double change = best.value - change_cost;
        came = stay >= change ? state : best.state;
        value += std::max(stay, change);
    }
    now.push_back(Value{state, value});
    table.states.push_back(state);
    table.from.push_back(came);
}

// The state per frame of the best path.
std::vector<int32_t> trace_back(const PathTable& table, int32_t last, uint32_t n) {
    std::vector<int32_t> path(n, 0);
    int32_t state = last;
    for (uint32_t t = n; t-- > 0;) {
        path[t] = state;
        for (size_t i = table.first[t]; i < table.first[t + 1]; ++i)
            if (table.states[i] == state) {
                state = table.from[i];
                break;
            }
    }
    return path;
}

// The best path's state per frame (n >= 1): 0 for no reference, c + 1 for chain c.
std::vector<int32_t> best_path(const uint32_t* frames, uint32_t n, const std::vector<Chain>& chains,
                               const SegmentPlan& plan) {
    // A frame gains on a chain the bits by which it differs less than halfway between the
    // chain's best window and chance (16 bits), so that a boundary falls where the frames
    // are half way from one to the other; never more than the threshold allows
    // (32 x (1 - min_score)), so that a run gains only where it would pass a lookup.
    const double threshold_bits = 32.0 * (1.0 - plan.min_score);
    std::vector<size_t> order(chains.size());
    for (size_t c = 0; c < order.size(); ++c)
        order[c] = c;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return chains[a].lo < chains[b].lo; });
    std::vector<size_t> cursors(chains.size(), 0);
    std::vector<size_t> active;
    size_t next = 0;
    PathTable table;
    table.first.resize(static_cast<size_t>(n) + 1);
    std::vector<Value> before, now;
    for (uint32_t t = 0; t < n; ++t) {
        if ((t % KESTRO_CATALOG_ABORT_STEP) == 0) plan.abort.poll();
        while (next < order.size() && chains[order[next]].lo <= t)
            active.push_back(order[next++]);
        std::erase_if(active, [&](size_t c) { return chains[c].hi <= t; });
        const Value best = best_of(before);
        table.first[t] = table.states.size();
        now.clear();
        enter(0, 0.0, before, best, now, table);
        for (size_t c : active) {
            uint32_t errors = 0;
            if (frame_errors(frames, t, chains[c], cursors[c], errors))
                enter(static_cast<int32_t>(c) + 1, std::min(threshold_bits, chains[c].even) - errors, before,
                      best, now, table);
        }
        before.swap(now);
    }
    table.first[n] = table.states.size();
    return trace_back(table, best_of(before).state, n);
}

// ---- Segments ---------------------------------------------------------------------------

struct Run {
    Segment segment;
    int64_t first_delta = 0, last_delta = 0;
};

// The run of chain c (or of no reference, c < 0) over frames [start, end).
Run make_run(const uint32_t* frames, uint32_t start, uint32_t end, const std::vector<Chain>& chains,
             int32_t c) {
    Run run;
    run.segment.start = start;
    run.segment.end = end;
    if (c < 0) return run;
    const Chain& chain = chains[static_cast<size_t>(c)];
    size_t cursor = 0;
    uint32_t errors = 0;
    for (uint32_t t = start; t < end; ++t) {
        uint32_t e = 0;
        frame_errors(frames, t, chain, cursor, e); // the path holds the chain only where it can
        errors += e;
    }
    cursor = 0;
    run.first_delta = delta_at(chain, start, cursor);
    run.last_delta = delta_at(chain, end - 1, cursor);
    Segment& s = run.segment;
    s.entry = chain.entry;
    s.bit_errors = errors;
    s.reference_start = static_cast<uint32_t>(start + run.first_delta);
    s.reference_end = static_cast<uint32_t>(end - 1 + run.last_delta + 1);
    for (const Anchor& a : chain.anchors)
        s.windows += a.centre >= start && a.centre < end;
    return run;
}

// Joins b onto a when both are unmatched, or both hold the same reference and meet at
// alignments that agree within the drift allowed.
bool join(Run& a, const Run& b) {
    Segment& s = a.segment;
    const Segment& t = b.segment;
    if (s.entry != t.entry) return false;
    if (s.entry && std::llabs(b.first_delta - a.last_delta) > KESTRO_CATALOG_SEGMENT_MAX_DRIFT) return false;
    s.end = t.end;
    s.reference_end = t.reference_end;
    s.bit_errors += t.bit_errors;
    s.windows += t.windows;
    a.last_delta = b.last_delta;
    return true;
}

// ---- Seconds ----------------------------------------------------------------------------

// What lies at a boundary between two frames: the start or the end of the audio (of the
// recording or of the reference), or a turn of the evidence into a reference, out of one,
// or from one to another.
enum class Edge { audio_start, audio_end, into, out_of, between };

// Seconds of the audio at the boundary before frame b. A frame holds audio from its start
// on for a span, not evenly: on sound fingerprinted after it was cut, a reference that
// begins at T makes the frames from about T - span / 4 on agree with it, one that ends at T
// those up to about T - 7/16 span (the means over 60 boundaries of tone sequences made with
// sox, cut, mixed with other tones and fingerprinted with Chromaprint; each within 0.9 s).
double boundary_seconds(uint32_t b, Edge edge) {
    constexpr double hop = KESTRO_CATALOG_FRAME_SECONDS, span = KESTRO_CATALOG_FRAME_SPAN_SECONDS;
    switch (edge) {
    case Edge::audio_start:
        return b * hop;
    case Edge::audio_end:
        return (b - 1.0) * hop + span;
    case Edge::into:
        return b * hop + span / 4;
    case Edge::out_of:
        return b * hop + span * 7 / 16;
    default:
        return b * hop + span * 11 / 32; // halfway between the two
    }
}

Edge edge_between(const Segment* before, const Segment* after) {
    if (!before) return Edge::audio_start;
    if (!after) return Edge::audio_end;
    if (before->entry && before->reference_end == before->entry->frames.size()) return Edge::audio_end;
    if (after->entry && after->reference_start == 0) return Edge::audio_start;
    if (before->entry && after->entry) return Edge::between;
    return before->entry ? Edge::out_of : Edge::into;
}

// Sets the seconds of every segment from the edges at its boundaries.
void place_in_time(std::vector<Segment>& segments) {
    double previous = 0;
    for (size_t i = 0; i <= segments.size(); ++i) {
        Segment* before = i > 0 ? &segments[i - 1] : nullptr;
        Segment* after = i < segments.size() ? &segments[i] : nullptr;
        const uint32_t b = after ? after->start : before->end;
        // Edges that disagree by the audio a frame holds never put a boundary before the one
        // in front of it.
        const double at = std::max(previous, boundary_seconds(b, edge_between(before, after)));
        if (before) before->end_seconds = at;
        if (after) after->start_seconds = at;
        previous = at;
    }
    for (Segment& s : segments) {
        if (!s.entry) continue;
        // The reference's audio at the same boundaries, within the reference's own audio.
        const double length =
            boundary_seconds(static_cast<uint32_t>(s.entry->frames.size()), Edge::audio_end);
        auto on_reference = [&](double seconds, uint32_t frame, uint32_t reference_frame) {
            const double t =
                seconds + (static_cast<double>(reference_frame) - frame) * KESTRO_CATALOG_FRAME_SECONDS;
            return std::clamp(t, 0.0, length);
        };
        s.reference_start_seconds = on_reference(s.start_seconds, s.start, s.reference_start);
        s.reference_end_seconds = on_reference(s.end_seconds, s.end, s.reference_end);
    }
}

} // namespace

std::vector<uint32_t> window_starts(uint32_t n, uint32_t window, uint32_t hop) {
    std::vector<uint32_t> starts;
    if (n <= window) return {0};
    for (uint32_t s = 0; static_cast<uint64_t>(s) + window < n; s += hop)
        starts.push_back(s);
    if (starts.back() != n - window) starts.push_back(n - window);
    return starts;
}

std::vector<Segment> find_segments(const uint32_t* frames, uint32_t n, const SegmentPlan& plan,
                                   const WindowLookup& lookup) {
    if (n == 0) return {};
    const std::vector<Chain> chains = build_chains(frames, n, plan, lookup);
    const std::vector<int32_t> path = best_path(frames, n, chains, plan);
    std::vector<Run> runs;
    for (uint32_t start = 0; start < n;) {
        uint32_t end = start + 1;
        while (end < n && path[end] == path[start])
            ++end;
        Run run = make_run(frames, start, end, chains, path[start] - 1);
        // A run too short to tell from chance is no match.
        if (run.segment.entry && end - start < KESTRO_CATALOG_MIN_OVERLAP)
            run = make_run(frames, start, end, chains, -1);
        if (runs.empty() || !join(runs.back(), run)) runs.push_back(std::move(run));
        start = end;
    }
    std::vector<Segment> segments;
    segments.reserve(runs.size());
    for (Run& run : runs) {
        Segment& s = run.segment;
        if (s.entry) s.score = 1.0 - static_cast<double>(s.bit_errors) / (32.0 * (s.end - s.start));
        segments.push_back(std::move(s));
    }
    place_in_time(segments);
    return segments;
}

// ---- Result sets ------------------------------------------------------------------------

namespace {

struct SegmentSet : kestro_catalog_segments {
    std::vector<kestro_catalog_segment> items;
    std::vector<EntryPtr> entries; // keeps every text the items point into
    std::vector<std::vector<kestro_catalog_metadata>> metadata;
};

} // namespace

void publish_segments(std::vector<Segment> segments, uint32_t frame_count, const SegmentPlan& plan,
                      kestro_catalog_segments** out) {
    auto set = std::make_unique<SegmentSet>();
    set->items.reserve(segments.size());
    for (const Segment& s : segments) {
        kestro_catalog_segment item{};
        item.outcome = s.entry ? KESTRO_CATALOG_MATCHED : KESTRO_CATALOG_NO_MATCH;
        item.start = s.start;
        item.end = s.end;
        item.start_seconds = s.start_seconds;
        item.end_seconds = s.end_seconds;
        if (s.entry) {
            item.identifier = s.entry->identifier.c_str();
            item.id_source = s.entry->id_source.c_str();
            item.score = s.score;
            item.reference_start = s.reference_start;
            item.reference_end = s.reference_end;
            item.reference_start_seconds = s.reference_start_seconds;
            item.reference_end_seconds = s.reference_end_seconds;
            item.reference_frames = static_cast<uint32_t>(s.entry->frames.size());
            item.bit_errors = s.bit_errors;
            item.windows = s.windows;
            std::vector<kestro_catalog_metadata> meta = metadata_view(*s.entry);
            item.metadata = meta.empty() ? nullptr : meta.data();
            item.metadata_count = static_cast<uint32_t>(meta.size());
            set->metadata.push_back(std::move(meta)); // the buffer moves with its pointer intact
            set->entries.push_back(s.entry);
        }
        set->items.push_back(item);
    }
    set->count = static_cast<uint32_t>(set->items.size());
    set->segments = set->items.empty() ? nullptr : set->items.data();
    set->frame_count = frame_count;
    set->window = plan.window;
    set->hop = plan.hop;
    set->lookups =
        frame_count ? static_cast<uint32_t>(window_starts(frame_count, plan.window, plan.hop).size()) : 0;
    *out = set.release();
}

} // namespace kestro::catalog

extern "C" void kestro_catalog_segments_free(kestro_catalog_segments* segments) {
    delete static_cast<kestro::catalog::SegmentSet*>(segments);
}

// Segments of long recordings made of generated references, audio of no reference between
// them and noise: which reference plays where, found window by window.
#include "catalog_fixture.h"
#include "fingerprint_generator.h"

#include <cstdlib>

namespace {

using namespace kestro_test;

constexpr uint32_t reference_count = 6;
constexpr uint32_t reference_frames = 600;
// A second of audio, in frames: the boundaries must be found within it.
constexpr int32_t one_second = 8;

struct SegmentsFree {
    void operator()(kestro_catalog_segments* s) const { kestro_catalog_segments_free(s); }
};
using SegmentsPtr = std::unique_ptr<kestro_catalog_segments, SegmentsFree>;

// One piece of a recording: frames [from, from + length) of a reference, or (reference -1)
// length frames of audio that no reference holds.
struct Piece {
    int reference;
    uint32_t from;
    uint32_t length;
};

// A stretch of the recording as it was made.
struct Stretch {
    int reference;
    uint32_t start, end;
    uint32_t reference_start;
};

struct Recording {
    std::vector<uint32_t> frames;
    std::vector<Stretch> truth; // neighbouring pieces of no reference are one stretch
};

// Every bit of the recording flipped with probability noise (another recording of the audio).
Recording make_recording(const std::vector<std::vector<uint32_t>>& refs, const std::vector<Piece>& pieces,
                         uint64_t seed, double noise = 0.08) {
    Random r(seed);
    Recording rec;
    for (const Piece& p : pieces) {
        const uint32_t start = static_cast<uint32_t>(rec.frames.size());
        if (p.reference < 0) {
            const std::vector<uint32_t> other = random_walk(r, p.length);
            rec.frames.insert(rec.frames.end(), other.begin(), other.end());
        } else {
            const auto& ref = refs[static_cast<size_t>(p.reference)];
            rec.frames.insert(rec.frames.end(), ref.begin() + p.from, ref.begin() + p.from + p.length);
        }
        const uint32_t end = static_cast<uint32_t>(rec.frames.size());
        if (p.reference < 0 && !rec.truth.empty() && rec.truth.back().reference < 0)
            rec.truth.back().end = end;
        else
            rec.truth.push_back({p.reference, start, end, p.from});
    }
    add_noise(r, rec.frames, noise);
    return rec;
}

class Segments : public ::testing::Test {
  protected:
    void SetUp() override {
        refs_ = make_references(314, reference_count, reference_frames);
        catalog_ = memory_catalog();
        for (uint32_t i = 0; i < reference_count; ++i)
            ASSERT_EQ(add(catalog_.get(), "isrc", reference_name(i), refs_[i],
                          {{"title", "Song " + std::to_string(i)}}),
                      KESTRO_CATALOG_OK);
    }
    SegmentsPtr segments(const std::vector<uint32_t>& frames, const kestro_catalog_segment_options* options,
                         const char* source = "isrc") {
        kestro_catalog_fingerprint fp{static_cast<uint32_t>(frames.size()), frames.data()};
        kestro_catalog_segments* s = nullptr;
        kestro_catalog_error error{};
        EXPECT_EQ(kestro_catalog_lookup_segments(catalog_.get(), source, &fp, options, &s, &error),
                  KESTRO_CATALOG_OK)
            << error.message;
        return SegmentsPtr(s);
    }
    std::vector<std::vector<uint32_t>> refs_;
    CatalogPtr catalog_;
};

constexpr double hop_seconds = KESTRO_CATALOG_FRAME_SECONDS;
constexpr double span_seconds = KESTRO_CATALOG_FRAME_SPAN_SECONDS;

// Seconds of the audio of n frames: to the end of the last frame's audio.
double audio_seconds(uint32_t n) {
    return (n - 1) * hop_seconds + span_seconds;
}

// The segments follow each other from frame 0 to the end without gap or overlap, in frames
// and in seconds, and a matched one is long enough to tell from chance and lies within its
// reference's audio.
void expect_tiling(const kestro_catalog_segments& s) {
    ASSERT_GT(s.count, 0u);
    EXPECT_EQ(s.segments[0].start, 0u);
    EXPECT_EQ(s.segments[0].start_seconds, 0.0);
    EXPECT_EQ(s.segments[s.count - 1].end, s.frame_count);
    EXPECT_DOUBLE_EQ(s.segments[s.count - 1].end_seconds, audio_seconds(s.frame_count));
    for (uint32_t i = 0; i < s.count; ++i) {
        const kestro_catalog_segment& seg = s.segments[i];
        EXPECT_LT(seg.start, seg.end) << i;
        EXPECT_LE(seg.start_seconds, seg.end_seconds) << i;
        if (seg.outcome == KESTRO_CATALOG_MATCHED) {
            EXPECT_GE(seg.end - seg.start, KESTRO_CATALOG_MIN_OVERLAP) << i;
            EXPECT_LE(seg.reference_end, seg.reference_frames) << i;
            EXPECT_GE(seg.reference_start_seconds, 0.0) << i;
            EXPECT_LE(seg.reference_end_seconds, audio_seconds(seg.reference_frames) + 1e-9) << i;
        }
        if (i > 0) {
            EXPECT_EQ(seg.start, s.segments[i - 1].end) << i;
            EXPECT_EQ(seg.start_seconds, s.segments[i - 1].end_seconds) << i;
        }
    }
}

// Each stretch of the recording is one segment: the right reference (or none) from within a
// second of the right frame to within a second of the right frame, at the exact alignment.
void expect_truth(const kestro_catalog_segments& s, const Recording& rec) {
    expect_tiling(s);
    ASSERT_EQ(s.count, rec.truth.size());
    for (uint32_t i = 0; i < s.count; ++i) {
        const kestro_catalog_segment& got = s.segments[i];
        const Stretch& want = rec.truth[i];
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_LE(std::abs(static_cast<int32_t>(got.start) - static_cast<int32_t>(want.start)), one_second);
        EXPECT_LE(std::abs(static_cast<int32_t>(got.end) - static_cast<int32_t>(want.end)), one_second);
        if (want.reference < 0) {
            EXPECT_EQ(got.outcome, KESTRO_CATALOG_NO_MATCH);
            EXPECT_EQ(got.identifier, nullptr);
            EXPECT_EQ(got.metadata_count, 0u);
            continue;
        }
        ASSERT_EQ(got.outcome, KESTRO_CATALOG_MATCHED);
        EXPECT_EQ(got.identifier, reference_name(static_cast<uint32_t>(want.reference)));
        EXPECT_STREQ(got.id_source, "isrc");
        EXPECT_EQ(static_cast<int64_t>(got.reference_start) - got.start,
                  static_cast<int64_t>(want.reference_start) - want.start);
        EXPECT_EQ(got.reference_end - got.reference_start, got.end - got.start);
        EXPECT_EQ(got.reference_frames, reference_frames);
        EXPECT_NEAR(got.score, 0.92, 0.03); // 8% of the bits were flipped
        EXPECT_DOUBLE_EQ(got.score, 1.0 - got.bit_errors / (32.0 * (got.end - got.start)));
        ASSERT_EQ(got.metadata_count, 1u);
        EXPECT_EQ(std::string(got.metadata[0].value), "Song " + std::to_string(want.reference));
    }
}

struct LayoutCase {
    const char* name;
    std::vector<Piece> pieces;
};

struct WindowCase {
    const char* name;
    uint32_t window, hop;
    uint32_t used_window, used_hop; // what the set reports
};

const LayoutCase layouts[] = {
    {"ThreeReferencesWithUnknownAudioBetween",
     {{-1, 0, 200}, {0, 50, 400}, {-1, 0, 150}, {1, 0, 600}, {-1, 0, 300}, {2, 100, 300}, {-1, 0, 100}}},
    {"BackToBack", {{3, 0, 300}, {4, 200, 300}, {5, 0, 250}}},
    {"TheSameReferenceTwice", {{0, 0, 300}, {-1, 0, 200}, {0, 100, 300}}},
    {"StartsAndEndsInsideReferences", {{1, 400, 200}, {-1, 0, 100}, {2, 0, 200}}},
    {"ShortPiecesAndGaps", {{3, 0, 90}, {-1, 0, 50}, {4, 300, 80}, {-1, 0, 60}, {5, 10, 150}}},
};

const WindowCase windows[] = {
    {"Defaults", 0, 0, KESTRO_CATALOG_SEGMENT_DEFAULT_WINDOW, KESTRO_CATALOG_SEGMENT_DEFAULT_HOP},
    {"SmallWindowSmallHop", 48, 16, 48, 16},
    {"SmallWindowDefaultHop", 32, 0, 32, 32},
    {"LongWindowNoOverlap", 160, 160, 160, 160},
};

class SegmentLayouts : public Segments,
                       public ::testing::WithParamInterface<std::tuple<LayoutCase, WindowCase>> {};

TEST_P(SegmentLayouts, EachStretchIsFoundWithItsReferenceAndBoundaries) {
    const auto& [layout, w] = GetParam();
    const Recording rec = make_recording(refs_, layout.pieces, 11);
    kestro_catalog_segment_options o{w.window, w.hop, {}};
    SegmentsPtr s = segments(rec.frames, &o);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frame_count, rec.frames.size());
    EXPECT_EQ(s->window, w.used_window);
    EXPECT_EQ(s->hop, w.used_hop);
    EXPECT_EQ(s->lookups, (rec.frames.size() - w.used_window + w.used_hop - 1) / w.used_hop + 1);
    expect_truth(*s, rec);
}

// "ShortPiecesAndGaps" holds pieces shorter than a long window and hop can see.
bool seeable(const LayoutCase& layout, const WindowCase& w) {
    return std::string(layout.name) != "ShortPiecesAndGaps" || w.used_window + w.used_hop <= 120;
}

std::vector<std::tuple<LayoutCase, WindowCase>> layout_cases() {
    std::vector<std::tuple<LayoutCase, WindowCase>> out;
    for (const LayoutCase& l : layouts)
        for (const WindowCase& w : windows)
            if (seeable(l, w)) out.emplace_back(l, w);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Catalog, SegmentLayouts, ::testing::ValuesIn(layout_cases()), [](const auto& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
});

TEST_F(Segments, AnExcerptNoLongerThanAWindowIsOneLookup) {
    std::vector<uint32_t> excerpt(refs_[2].begin() + 333, refs_[2].begin() + 433);
    Random r(3);
    add_noise(r, excerpt, 0.05);
    SegmentsPtr s = segments(excerpt, nullptr);
    ResultsPtr whole = lookup(catalog_.get(), "isrc", excerpt);
    catalog_.reset(); // the set lives on without the catalog
    ASSERT_EQ(whole->count, 1u);
    EXPECT_EQ(s->lookups, 1u);
    ASSERT_EQ(s->count, 1u);
    const kestro_catalog_segment& seg = s->segments[0];
    EXPECT_EQ(seg.outcome, KESTRO_CATALOG_MATCHED);
    EXPECT_STREQ(seg.identifier, whole->matches[0].identifier);
    EXPECT_EQ(seg.start, 0u);
    EXPECT_EQ(seg.end, 100u);
    EXPECT_EQ(static_cast<int32_t>(seg.reference_start), whole->matches[0].offset);
    EXPECT_EQ(seg.bit_errors, whole->matches[0].bit_errors);
    EXPECT_EQ(seg.windows, 1u);
    EXPECT_STREQ(seg.metadata[0].value, "Song 2");
}

// A sub-fingerprint holds 2.7 s of audio from its frame's start: a reference's audio that
// begins or ends where the evidence turns lies a quarter or 7/16 of that into the frames
// there, one at a reference's first or last frame where that frame's audio begins or ends.
TEST_F(Segments, SecondsFollowTheAudioOfTheFrames) {
    const Recording rec =
        make_recording(refs_, {{-1, 0, 100}, {0, 0, 600}, {-1, 0, 100}, {1, 100, 300}, {-1, 0, 100}}, 4);
    SegmentsPtr s = segments(rec.frames, nullptr);
    expect_truth(*s, rec);
    const kestro_catalog_segment& whole = s->segments[1];
    EXPECT_DOUBLE_EQ(whole.start_seconds, whole.start * hop_seconds);
    EXPECT_DOUBLE_EQ(whole.end_seconds, (whole.end - 1) * hop_seconds + span_seconds);
    EXPECT_EQ(whole.reference_start_seconds, 0.0);
    EXPECT_DOUBLE_EQ(whole.reference_end_seconds, audio_seconds(reference_frames));
    const kestro_catalog_segment& piece = s->segments[3];
    EXPECT_DOUBLE_EQ(piece.start_seconds, piece.start * hop_seconds + span_seconds / 4);
    EXPECT_DOUBLE_EQ(piece.end_seconds, piece.end * hop_seconds + span_seconds * 7 / 16);
    EXPECT_NEAR(piece.reference_start_seconds, piece.reference_start * hop_seconds + span_seconds / 4, 1e-9);
    EXPECT_NEAR(piece.reference_end_seconds, piece.reference_end * hop_seconds + span_seconds * 7 / 16, 1e-9);
}

// A recording played 2.5% faster than its reference (every 40th frame missing): the
// alignment moves by about a frame and a half per window and the segment holds together.
TEST_F(Segments, AlignmentThatDriftsStaysOneSegment) {
    std::vector<uint32_t> faster;
    for (uint32_t i = 0; i < reference_frames; ++i)
        if (i % 40 != 39) faster.push_back(refs_[4][i]);
    Random r(8);
    add_noise(r, faster, 0.05);
    SegmentsPtr s = segments(faster, nullptr);
    expect_tiling(*s);
    ASSERT_EQ(s->count, 1u);
    const kestro_catalog_segment& seg = s->segments[0];
    EXPECT_STREQ(seg.identifier, "ref-4");
    // Within half a second of either end: the alignment is the nearest window's, a frame or
    // two off at the recording's ends.
    EXPECT_LE(seg.reference_start, one_second / 2);
    EXPECT_GE(seg.reference_end, reference_frames - one_second / 2);
    EXPECT_EQ(seg.windows, s->lookups);
}

// Two references holding the same audio (an import under two identifiers, each a little
// off the recording in its own way): the recording of it is one segment of one of them,
// not a patchwork of both.
TEST_F(Segments, DuplicateReferencesDoNotTakeTurns) {
    Random r(50);
    const std::vector<uint32_t> audio = random_walk(r, reference_frames);
    for (const char* name : {"dup-a", "dup-b"}) {
        std::vector<uint32_t> copy = audio;
        add_noise(r, copy, 0.03);
        ASSERT_EQ(add(catalog_.get(), "isrc", name, copy), KESTRO_CATALOG_OK);
    }
    std::vector<uint32_t> frames = random_walk(r, 100);
    frames.insert(frames.end(), audio.begin(), audio.end());
    add_noise(r, frames, 0.08);
    SegmentsPtr s = segments(frames, nullptr);
    expect_tiling(*s);
    ASSERT_EQ(s->count, 2u);
    EXPECT_EQ(s->segments[1].outcome, KESTRO_CATALOG_MATCHED);
    EXPECT_LE(s->segments[1].start, 100u + one_second);
}

// A noisy recording (a fifth of the bits flipped) with a moment of other audio inside
// (10 frames, 1.2 s): frames that differ by chance do not cut the segment.
TEST_F(Segments, NoisyFramesDoNotCutASegment) {
    const Recording rec = make_recording(refs_, {{5, 0, 300}, {-1, 0, 10}, {5, 310, 290}}, 17, 0.2);
    SegmentsPtr s = segments(rec.frames, nullptr);
    expect_tiling(*s);
    ASSERT_EQ(s->count, 1u);
    EXPECT_STREQ(s->segments[0].identifier, "ref-5");
    EXPECT_EQ(s->segments[0].reference_end, reference_frames);
}

TEST_F(Segments, NothingKnownIsOneUnmatchedStretch) {
    Random r(99);
    const std::vector<uint32_t> other = random_walk(r, 1000);
    const std::vector<uint32_t> known(refs_[1].begin(), refs_[1].begin() + 300);
    struct Case {
        const char* what;
        const std::vector<uint32_t>& frames;
        const char* source;
    };
    const Case cases[] = {{"audio of no reference", other, "isrc"},
                          {"an id source without references", known, "grid"}};
    for (const Case& c : cases) {
        SegmentsPtr s = segments(c.frames, nullptr, c.source);
        ASSERT_EQ(s->count, 1u) << c.what;
        EXPECT_EQ(s->segments[0].outcome, KESTRO_CATALOG_NO_MATCH) << c.what;
        EXPECT_EQ(s->segments[0].end, c.frames.size()) << c.what;
    }
    SegmentsPtr none = segments({}, nullptr);
    EXPECT_EQ(none->count, 0u);
    EXPECT_EQ(none->segments, nullptr);
    EXPECT_EQ(none->lookups, 0u);
}

TEST_F(Segments, BadArgumentsAreRefusedAndLeaveTheOutPointer) {
    const std::vector<uint32_t> frames(refs_[0].begin(), refs_[0].begin() + 200);
    const kestro_catalog_fingerprint fp{200, frames.data()};
    const kestro_catalog_fingerprint null_frames{5, nullptr};
    struct Case {
        const char* what;
        kestro_catalog* catalog;
        const char* source;
        const kestro_catalog_fingerprint* recording;
        kestro_catalog_segment_options options;
    };
    kestro_catalog* c = catalog_.get();
    const Case cases[] = {
        {"null catalog", nullptr, "isrc", &fp, {}},
        {"null id source", c, nullptr, &fp, {}},
        {"empty id source", c, "", &fp, {}},
        {"null recording", c, "isrc", nullptr, {}},
        {"null frames", c, "isrc", &null_frames, {}},
        {"window below the minimum overlap", c, "isrc", &fp, {KESTRO_CATALOG_MIN_OVERLAP - 1, 0, {}}},
        {"window above the frame limit", c, "isrc", &fp, {KESTRO_CATALOG_MAX_FRAMES + 1, 0, {}}},
        {"hop longer than the window", c, "isrc", &fp, {40, 41, {}}},
        {"too many results",
         c,
         "isrc",
         &fp,
         {0, 0, {KESTRO_CATALOG_MAX_RESULTS + 1, 0, nullptr, nullptr, 0}}},
        {"threshold above 1", c, "isrc", &fp, {0, 0, {0, 1.5, nullptr, nullptr, 0}}},
    };
    kestro_catalog_segments unset{};
    kestro_catalog_segments* const sentinel = &unset; // what a failing call must leave in place
    for (const Case& k : cases) {
        kestro_catalog_segments* out = sentinel;
        kestro_catalog_error error{};
        EXPECT_EQ(kestro_catalog_lookup_segments(k.catalog, k.source, k.recording, &k.options, &out, &error),
                  KESTRO_CATALOG_E_ARGUMENT)
            << k.what;
        EXPECT_NE(error.message[0], '\0') << k.what;
        EXPECT_EQ(out, sentinel) << k.what;
    }
    EXPECT_EQ(kestro_catalog_lookup_segments(c, "isrc", &fp, nullptr, nullptr, nullptr),
              KESTRO_CATALOG_E_ARGUMENT);
}

// The abort callback stops the run at its first call, or between windows further on.
TEST_F(Segments, AbortCallbackStopsTheRun) {
    const Recording rec = make_recording(refs_, {{0, 0, 600}, {1, 0, 600}}, 5);
    const kestro_catalog_fingerprint fp{static_cast<uint32_t>(rec.frames.size()), rec.frames.data()};
    for (int stop_at : {1, 10}) {
        struct Count {
            int calls, stop_at;
        } count{0, stop_at};
        kestro_catalog_segment_options o{0, 0, {}};
        o.lookup.abort = [](void* d) {
            auto* n = static_cast<Count*>(d);
            return ++n->calls >= n->stop_at ? 1 : 0;
        };
        o.lookup.abort_data = &count;
        kestro_catalog_segments* out = nullptr;
        kestro_catalog_error error{};
        EXPECT_EQ(kestro_catalog_lookup_segments(catalog_.get(), "isrc", &fp, &o, &out, &error),
                  KESTRO_CATALOG_E_ABORTED)
            << stop_at;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(count.calls, stop_at);
    }
}

} // namespace

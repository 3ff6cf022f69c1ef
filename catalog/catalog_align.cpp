/*
 * catalog_align.cpp - bit errors, straight alignments and drift-aware alignments of an
 * excerpt against one reference.
 */
#include "catalog_align.h"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kestro::catalog {

// ---- Bit errors -------------------------------------------------------------------------

namespace {

inline __attribute__((always_inline)) uint32_t count_bit_errors(const uint32_t* a, const uint32_t* b,
                                                                uint32_t n) {
    uint32_t errors = 0;
    uint32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        uint64_t x, y;
        __builtin_memcpy(&x, a + i, 8);
        __builtin_memcpy(&y, b + i, 8);
        errors += static_cast<uint32_t>(std::popcount(x ^ y));
    }
    if (i < n) errors += static_cast<uint32_t>(std::popcount(a[i] ^ b[i]));
    return errors;
}

// Both counts of bit_errors_split, two frames at a time.
inline __attribute__((always_inline)) SplitBitErrors
count_split_bit_errors(const uint32_t* a, const uint32_t* b, uint32_t n, uint32_t mask) {
    const uint64_t wide = static_cast<uint64_t>(mask) << 32 | mask;
    SplitBitErrors e;
    uint32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        uint64_t x, y;
        __builtin_memcpy(&x, a + i, 8);
        __builtin_memcpy(&y, b + i, 8);
        e.all += static_cast<uint32_t>(std::popcount(x ^ y));
        e.in_mask += static_cast<uint32_t>(std::popcount((x ^ y) & wide));
    }
    if (i < n) {
        e.all += static_cast<uint32_t>(std::popcount(a[i] ^ b[i]));
        e.in_mask += static_cast<uint32_t>(std::popcount((a[i] ^ b[i]) & mask));
    }
    return e;
}

using BitErrorsFn = uint32_t (*)(const uint32_t*, const uint32_t*, uint32_t);

uint32_t bit_errors_portable(const uint32_t* a, const uint32_t* b, uint32_t n) {
    return count_bit_errors(a, b, n);
}

using SplitBitErrorsFn = SplitBitErrors (*)(const uint32_t*, const uint32_t*, uint32_t, uint32_t);

SplitBitErrors split_bit_errors_portable(const uint32_t* a, const uint32_t* b, uint32_t n, uint32_t mask) {
    return count_split_bit_errors(a, b, n, mask);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loops with the population count instruction, for processors that have it.
__attribute__((target("popcnt"))) uint32_t bit_errors_popcnt(const uint32_t* a, const uint32_t* b,
                                                             uint32_t n) {
    return count_bit_errors(a, b, n);
}
__attribute__((target("popcnt"))) SplitBitErrors split_bit_errors_popcnt(const uint32_t* a, const uint32_t* b,
                                                                         uint32_t n, uint32_t mask) {
    return count_split_bit_errors(a, b, n, mask);
}

// Sixteen frames at a time with the vector population count, the last few under a mask (a
// masked load reads nothing past the end). Each lane sums at most 32 bits per 16 frames, so
// 32-bit lanes cannot overflow for any n below 2^31.
__attribute__((target("avx512f,avx512vpopcntdq"))) uint32_t bit_errors_avx512(const uint32_t* a,
                                                                              const uint32_t* b, uint32_t n) {
    __m512i sum = _mm512_setzero_si512();
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i x = _mm512_xor_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i));
        sum = _mm512_add_epi32(sum, _mm512_popcnt_epi32(x));
    }
    if (i < n) {
        const auto tail = static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512i x =
            _mm512_xor_si512(_mm512_maskz_loadu_epi32(tail, a + i), _mm512_maskz_loadu_epi32(tail, b + i));
        sum = _mm512_add_epi32(sum, _mm512_popcnt_epi32(x));
    }
    // The lanes added one by one: the library's reduction trips a false warning of GCC 12.
    alignas(64) uint32_t lanes[16];
    _mm512_store_si512(lanes, sum);
    uint32_t errors = 0;
    for (uint32_t lane : lanes)
        errors += lane;
    return errors;
}

// Both counts of bit_errors_split in the same way, the frames' differing bits and those within
// mask counted in two sets of lanes.
__attribute__((target("avx512f,avx512vpopcntdq"))) SplitBitErrors
split_bit_errors_avx512(const uint32_t* a, const uint32_t* b, uint32_t n, uint32_t mask) {
    const __m512i within = _mm512_set1_epi32(static_cast<int>(mask));
    __m512i all = _mm512_setzero_si512(), in_mask = _mm512_setzero_si512();
    auto add = [&](__m512i x) __attribute__((target("avx512f,avx512vpopcntdq"))) {
        all = _mm512_add_epi32(all, _mm512_popcnt_epi32(x));
        in_mask = _mm512_add_epi32(in_mask, _mm512_popcnt_epi32(_mm512_and_si512(x, within)));
    };
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16)
        add(_mm512_xor_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i)));
    if (i < n) {
        const auto tail = static_cast<__mmask16>((1u << (n - i)) - 1);
        add(_mm512_xor_si512(_mm512_maskz_loadu_epi32(tail, a + i), _mm512_maskz_loadu_epi32(tail, b + i)));
    }
    alignas(64) uint32_t lanes[2][16];
    _mm512_store_si512(lanes[0], all);
    _mm512_store_si512(lanes[1], in_mask);
    SplitBitErrors e;
    for (uint32_t lane = 0; lane < 16; ++lane) {
        e.all += lanes[0][lane];
        e.in_mask += lanes[1][lane];
    }
    return e;
}

BitErrorsFn choose_bit_errors() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq"))
        return bit_errors_avx512;
    return __builtin_cpu_supports("popcnt") ? bit_errors_popcnt : bit_errors_portable;
}

SplitBitErrorsFn choose_split_bit_errors() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq"))
        return split_bit_errors_avx512;
    return __builtin_cpu_supports("popcnt") ? split_bit_errors_popcnt : split_bit_errors_portable;
}
#else
BitErrorsFn choose_bit_errors() {
    return bit_errors_portable;
}
SplitBitErrorsFn choose_split_bit_errors() {
    return split_bit_errors_portable;
}
#endif

// The score of bit errors over an overlap of an n-frame excerpt: frames of the excerpt outside
// the reference count as chance agreement, half their bits wrong, so that a short overlap at
// the reference's edge cannot score like a whole excerpt.
double score_of(uint32_t errors, uint32_t overlap, uint32_t n) {
    const uint64_t missing = n - overlap;
    return 1.0 - static_cast<double>(errors + 16 * missing) / (32.0 * n);
}

} // namespace

uint32_t bit_errors(const uint32_t* a, const uint32_t* b, uint32_t n) {
    static const BitErrorsFn chosen = choose_bit_errors();
    return chosen(a, b, n);
}

SplitBitErrors bit_errors_split(const uint32_t* a, const uint32_t* b, uint32_t n, uint32_t mask) {
    static const SplitBitErrorsFn chosen = choose_split_bit_errors();
    return chosen(a, b, n, mask);
}

// ---- Straight alignments ----------------------------------------------------------------

bool errors_at(const uint32_t* excerpt, uint32_t n, const Entry& reference, int64_t offset, Match& out) {
    const int64_t len = static_cast<int64_t>(reference.frames.size());
    const int64_t first = std::max<int64_t>(0, -offset);
    const int64_t last = std::min<int64_t>(n, len - offset);
    if (last - first < static_cast<int64_t>(KESTRO_CATALOG_MIN_OVERLAP)) return false;
    const uint32_t overlap = static_cast<uint32_t>(last - first);
    const uint32_t errors = bit_errors(excerpt + first, reference.frames.data() + offset + first, overlap);
    out.offset = static_cast<int32_t>(offset);
    out.speed = 1.0;
    out.overlap = overlap;
    out.bit_errors = errors;
    out.score = score_of(errors, overlap, n);
    return true;
}

Match align_exhaustive(const uint32_t* excerpt, uint32_t n, const Entry& reference, const AbortCheck& abort) {
    Match best;
    const int64_t len = static_cast<int64_t>(reference.frames.size());
    const int64_t lowest = -static_cast<int64_t>(n) + KESTRO_CATALOG_MIN_OVERLAP;
    const int64_t highest = len - KESTRO_CATALOG_MIN_OVERLAP;
    Match m;
    for (int64_t offset = lowest; offset <= highest; ++offset) {
        if (((offset - lowest) & 255) == 0) abort.poll();
        if (errors_at(excerpt, n, reference, offset, m) && m.score > best.score) best = m;
    }
    return best;
}

Match verify_straight(const uint32_t* excerpt, uint32_t n, const Entry& reference, int64_t lo, int64_t hi,
                      int32_t slack) {
    Match best;
    Match m;
    for (int64_t offset = lo - slack; offset <= hi + slack; ++offset)
        if (errors_at(excerpt, n, reference, offset, m) && m.score > best.score) best = m;
    return best;
}

// ---- Drifting alignments ----------------------------------------------------------------

namespace {

// Frames per piece of the excerpt whose best offsets the drift is fitted to: long enough
// that the right offset of a piece stands out of the noise at 20% bit errors, short enough
// that a piece drifts by well under a frame at the largest speed change.
constexpr uint32_t piece_frames = 24;
constexpr uint32_t max_pieces = 8;
// A drifting alignment replaces the straight one only when it scores this much better: a
// straight excerpt's noise must not buy it a speed other than 1.
constexpr double drift_margin = 0.01;

// Reference frame of excerpt frame i on the line: offset + i + round(i * drift).
int64_t line_frame(int64_t offset, double drift, uint32_t i) {
    return offset + i + static_cast<int64_t>(std::floor(i * drift + 0.5));
}

// Bit errors (among the bits of mask) of the excerpt along the line (offset, drift), counted
// in runs of frames that share one shift, and the frames of the overlap.
struct LineErrors {
    uint32_t errors = 0, overlap = 0;
};
LineErrors line_errors(const uint32_t* excerpt, uint32_t n, const Entry& reference, int64_t offset,
                       double drift, uint32_t mask) {
    const int64_t len = static_cast<int64_t>(reference.frames.size());
    LineErrors out;
    uint32_t i = 0;
    while (i < n) {
        const int64_t shift = line_frame(offset, drift, i) - i;
        uint32_t end = i + 1;
        while (end < n && line_frame(offset, drift, end) - end == shift)
            ++end;
        // Frames [i, end) sit on reference frames [i + shift, end + shift); keep those inside.
        const int64_t first = std::max<int64_t>(i, -shift);
        const int64_t last = std::min<int64_t>(end, len - shift);
        if (last > first) {
            const uint32_t count = static_cast<uint32_t>(last - first);
            const uint32_t* a = excerpt + first;
            const uint32_t* b = reference.frames.data() + first + shift;
            out.errors += mask == ~0u ? bit_errors(a, b, count) : bit_errors_split(a, b, count, mask).in_mask;
            out.overlap += count;
        }
        i = end;
    }
    return out;
}

// The alignment of the line (offset, drift) in out; false when its overlap is below the minimum.
bool errors_on_line(const uint32_t* excerpt, uint32_t n, const Entry& reference, int64_t offset, double drift,
                    Match& out) {
    const LineErrors e = line_errors(excerpt, n, reference, offset, drift, ~0u);
    if (e.overlap < KESTRO_CATALOG_MIN_OVERLAP) return false;
    out.offset = static_cast<int32_t>(offset);
    out.speed = 1.0 + drift;
    out.overlap = e.overlap;
    out.bit_errors = e.errors;
    out.score = score_of(e.errors, e.overlap, n);
    return true;
}

struct PieceOffset {
    double centre; // excerpt frame at the piece's middle
    double offset; // best straight offset of the piece's frame 0 origin
};

// The best straight offset within [lo, hi] of piece p of the excerpt cut into pieces, among
// the offsets where the piece lies wholly within the reference; false when there is none.
bool piece_offset(const uint32_t* excerpt, uint32_t n, const Entry& reference, int64_t lo, int64_t hi,
                  uint32_t p, uint32_t pieces, PieceOffset& out) {
    const int64_t len = static_cast<int64_t>(reference.frames.size());
    const uint32_t begin = p * n / pieces, end = (p + 1) * n / pieces;
    uint32_t best_errors = UINT32_MAX;
    int64_t best_offset = 0;
    for (int64_t offset = lo; offset <= hi; ++offset) {
        if (offset + begin < 0 || offset + end > len) continue;
        const uint32_t e = bit_errors(excerpt + begin, reference.frames.data() + offset + begin, end - begin);
        if (e < best_errors) {
            best_errors = e;
            best_offset = offset;
        }
    }
    if (best_errors == UINT32_MAX) return false;
    out = {0.5 * (begin + end - 1), static_cast<double>(best_offset)};
    return true;
}

} // namespace

bool verify_drift(const uint32_t* excerpt, uint32_t n, const Entry& reference, int64_t lo, int64_t hi,
                  int32_t slack, Match& best) {
    // Over n frames the drift moves the excerpt's end by up to max_drift * n frames.
    const int64_t reach = slack + static_cast<int64_t>(std::ceil(max_drift * n));
    const uint32_t pieces = std::min(max_pieces, n / piece_frames);
    if (pieces < 2) return false;
    // The first and the last piece first: when both sit at the straight offset, nothing drifts.
    PieceOffset first, last;
    const bool have_first = piece_offset(excerpt, n, reference, lo - reach, hi + reach, 0, pieces, first);
    const bool have_last =
        piece_offset(excerpt, n, reference, lo - reach, hi + reach, pieces - 1, pieces, last);
    if (best.overlap != 0 && have_first && have_last && first.offset == best.offset &&
        last.offset == best.offset)
        return false;
    PieceOffset fit[max_pieces];
    uint32_t count = 0;
    if (have_first) fit[count++] = first;
    for (uint32_t p = 1; p + 1 < pieces; ++p)
        count += piece_offset(excerpt, n, reference, lo - reach, hi + reach, p, pieces, fit[count]);
    if (have_last) fit[count++] = last;
    if (count < 2) return false;
    // Least squares line offset(centre) = a + drift * centre.
    double mx = 0, my = 0;
    for (uint32_t p = 0; p < count; ++p) {
        mx += fit[p].centre;
        my += fit[p].offset;
    }
    mx /= count;
    my /= count;
    double sxy = 0, sxx = 0;
    for (uint32_t p = 0; p < count; ++p) {
        sxy += (fit[p].centre - mx) * (fit[p].offset - my);
        sxx += (fit[p].centre - mx) * (fit[p].centre - mx);
    }
    const double fitted = std::clamp(sxy / sxx, -max_drift, max_drift);
    const int64_t origin = static_cast<int64_t>(std::floor(my - fitted * mx + 0.5));
    // Refine: one step of the intercept and of the slope (a frame's drift over the excerpt).
    const double step = 1.0 / n;
    Match line;
    bool found = false;
    Match m;
    for (int64_t o = origin - 1; o <= origin + 1; ++o)
        for (double d : {fitted - step, fitted, fitted + step}) {
            if (std::fabs(d) > max_drift) continue;
            if (errors_on_line(excerpt, n, reference, o, d, m) && (!found || m.score > line.score)) {
                line = m;
                found = true;
            }
        }
    if (!found || line.score < best.score + drift_margin) return false;
    line.entry = best.entry;
    best = line;
    return true;
}

// ---- Bits of an alignment -----------------------------------------------------------------

uint32_t errors_along(const uint32_t* excerpt, uint32_t n, const Match& m, uint32_t mask) {
    if (!m.entry || m.overlap == 0) return 0;
    if (m.speed != 1.0) return line_errors(excerpt, n, *m.entry, m.offset, m.speed - 1.0, mask).errors;
    // Straight: one run, without the line's frame by frame walk.
    const int64_t len = static_cast<int64_t>(m.entry->frames.size());
    const int64_t first = std::max<int64_t>(0, -static_cast<int64_t>(m.offset));
    const int64_t last = std::min<int64_t>(n, len - m.offset);
    if (last <= first) return 0;
    return bit_errors_split(excerpt + first, m.entry->frames.data() + m.offset + first,
                            static_cast<uint32_t>(last - first), mask)
        .in_mask;
}

} // namespace kestro::catalog

"""Fingerprint arithmetic shared by the dataset builder and the evaluation: frame timing,
bit error rates, and the cross-match that finds tracks sharing music."""

import numpy as np

# The fingerprinter hops 4096/3 samples at 11025 Hz: one sub-fingerprint per 0.1238 s.
FRAMES_PER_SECOND = 11025.0 * 3.0 / 4096.0

# Cross-match: a 20 s window (161 frames) slides over the overlap of two tracks at each
# offset their keys vote for; tracks share music when at least VERSION_MIN_WINDOWS windows
# that carry information have at most VERSION_MAX_BER bit errors. Among these packages the
# versions found score 0.05 (a copy), 0.17-0.25 (one theme in several cues) and 0.27 (an
# "enhanced" remaster); the best unrelated pairs, all across packages, start at 0.29.
VERSION_WINDOW = 161
VERSION_STEP = 20
VERSION_MAX_BER = 0.28
VERSION_MIN_WINDOWS = 2
VERSION_CANDIDATES = 4
# A window carries information when it holds this many distinct sub-fingerprints; silence
# and held notes repeat one value and would otherwise match anything quiet.
VERSION_MIN_DISTINCT = 80
# Keys that recur this often within a track are drones or silence and are not voted with.
MAX_KEY_REPEATS = 4
KEY_MASKS = ((0, 0x3FFFFF), (10, 0x3FFFFF))

_POPCOUNT8 = np.array([bin(i).count("1") for i in range(256)], dtype=np.uint8)


def bit_errors(a, b):
    """Per-frame count of differing bits of two equally long uint32 arrays."""
    return _POPCOUNT8[np.bitwise_xor(a, b).view(np.uint8)].reshape(-1, 4).sum(axis=1)


def informative_keys(frames, shift, mask):
    keys = (frames >> np.uint32(shift)) & np.uint32(mask)
    values, inverse, counts = np.unique(keys, return_inverse=True, return_counts=True)
    keep = counts[inverse] <= MAX_KEY_REPEATS
    return keys[keep], np.nonzero(keep)[0]


def vote_offsets(a, b):
    """Offsets (position in b minus position in a) ranked by the number of shared keys."""
    diffs = []
    for shift, mask in KEY_MASKS:
        ka, pa = informative_keys(a, shift, mask)
        kb, pb = informative_keys(b, shift, mask)
        order = np.argsort(kb, kind="stable")
        kb, pb = kb[order], pb[order]
        lo = np.searchsorted(kb, ka, side="left")
        hi = np.searchsorted(kb, ka, side="right")
        hit = hi > lo
        lens, starts = (hi - lo)[hit], lo[hit]
        within = np.arange(lens.sum()) - np.repeat(np.cumsum(lens) - lens, lens)
        diffs.append(pb[np.repeat(starts, lens) + within] - np.repeat(pa[hit], lens))
    diffs = np.concatenate(diffs)
    if diffs.size == 0:
        return []
    values, counts = np.unique(diffs, return_counts=True)
    # Neighbouring offsets pool their votes: versions drift by a frame here and there.
    pooled = counts + np.concatenate(([0], counts[:-1])) * (np.diff(values, prepend=values[0] - 2) == 1)
    best = np.argsort(-pooled, kind="stable")[:VERSION_CANDIDATES]
    return [(int(values[k]), int(pooled[k])) for k in best if pooled[k] >= 3]


def window_match(a, b, offset):
    """(best bit error rate, number of matching windows) of informative 20 s windows of a
    against b shifted by offset."""
    start_a = max(0, -offset)
    end_a = min(a.size, b.size - offset)
    if end_a - start_a < VERSION_WINDOW:
        return 1.0, 0
    errors = bit_errors(a[start_a:end_a], b[start_a + offset:end_a + offset])
    sums = np.concatenate(([0], np.cumsum(errors)))
    best, hits = 1.0, 0
    for s in range(0, errors.size - VERSION_WINDOW + 1, VERSION_STEP):
        ber = (sums[s + VERSION_WINDOW] - sums[s]) / (32.0 * VERSION_WINDOW)
        if ber > VERSION_MAX_BER:
            continue
        window = a[start_a + s:start_a + s + VERSION_WINDOW]
        if np.unique(window).size < VERSION_MIN_DISTINCT:
            continue
        best, hits = min(best, ber), hits + 1
    return best, hits


def cross_match_one(task):
    """Pairs (i, j, offset, ber, windows) for track i against every later track j."""
    i, arrays = task
    found = []
    for j in range(i + 1, len(arrays)):
        best = None
        for offset, _votes in vote_offsets(arrays[i], arrays[j]):
            ber, hits = window_match(arrays[i], arrays[j], offset)
            if hits >= VERSION_MIN_WINDOWS and (best is None or ber < best[3]):
                best = (i, j, offset, ber, hits)
        if best:
            found.append(best)
    return found

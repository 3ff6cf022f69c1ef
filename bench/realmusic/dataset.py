#!/usr/bin/python3
"""Builds the real-music evaluation set from Debian game-music packages.

Steps, each skipped when its output exists (delete the file to redo it):
  tracks     list the packages' audio files of at least MIN_TRACK_S seconds, drop
             byte-identical copies, fingerprint each whole track with fpcalc
  versions   cross-match every track against every other one and group those that
             share music (union of pairs), so that versions count as one recording
  split      hold out whole groups as unknowns (fixed seed) until the held-out tracks
             give at least MIN_UNKNOWN_WINDOWS disjoint windows
  queries    excerpts of the catalog tracks at random, non-frame-aligned starts under
             every distortion, kept as audio and fingerprinted
  unknowns   every disjoint window of the held-out tracks, clean and under one
             distortion drawn per window
The output is never committed (default build/realmusic-set in the repository, which git
ignores); README.md there describes the files.
"""

import argparse
import hashlib
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import wave
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fpmath  # noqa: E402

# Where the set goes unless told: build/ of the repository, which git ignores.
DEFAULT_SET = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build", "realmusic-set")

PACKAGES = [
    "singularity-music", "asc-music", "planetblupi-music-ogg", "hyperrogue-music",
    "drascula-music", "fb-music-high", "wesnoth-1.16-music", "warzone2100-music",
    "colobot-common-sounds",
]
TOOLS = ["libchromaprint-tools", "sox", "libsox-fmt-all", "ffmpeg", "python3-numpy"]
AUDIO_EXTENSIONS = (".ogg", ".mp3", ".flac", ".wav", ".opus", ".xm", ".mod", ".it", ".s3m")
ID_SOURCE = "realmusic"
SEED = 20270102
# Shorter files are jingles and sound effects; a 20 s excerpt at up to 3% speed needs room.
MIN_TRACK_S = 30.0
HOLDOUT_SHARE = 0.25
MIN_UNKNOWN_WINDOWS = 1600
LENGTHS_S = (10, 20)
STARTS_PER_LENGTH = 2
# An excerpt start is kept at least this far (in frames) from a frame boundary, so that no
# excerpt lines up with the reference's frame grid.
MIN_FRAME_PHASE = 0.15

# An excerpt is low-information (silence, a held chord) when its clean cut holds at most this
# share of distinct sub-fingerprints; every distortion of that cut is marked with it.
LOW_INFORMATION_DISTINCT = 0.2
# Distractor recordings: each catalog track again, shifted in pitch (cents) and stretched in
# tempo far beyond the distortions (no alignment of an excerpt survives 8% tempo over 10 s),
# so they sound like music of the same kind but hold no excerpt of the set.
DISTRACTOR_TRANSFORMS = [(-500, 0.85), (-400, 1.15), (-300, 0.90), (300, 1.10), (400, 0.88),
                         (500, 1.12), (-700, 0.92), (700, 1.08), (-200, 1.20)]

# name -> (kind, parameter); the kinds are implemented in distort().
DISTORTIONS = {
    "clean": ("clean", None),
    "mp3-64k": ("ffmpeg", ["-c:a", "libmp3lame", "-b:a", "64k"], ".mp3"),
    "opus-24k": ("ffmpeg", ["-c:a", "libopus", "-b:a", "24k"], ".opus"),
    "vorbis-q0": ("ffmpeg", ["-c:a", "libvorbis", "-q:a", "0"], ".ogg"),
    "gain-10db": ("gain", -10.0),
    "white-20db": ("noise", ("white", 20.0)),
    "white-10db": ("noise", ("white", 10.0)),
    "pink-20db": ("noise", ("pink", 20.0)),
    "pink-10db": ("noise", ("pink", 10.0)),
    "resample-22k": ("sox", ["rate", "-v", "22050", "rate", "-v", "{rate}"]),
    "speed+1": ("speed", 1.01),
    "speed-1": ("speed", 0.99),
    "speed+2": ("speed", 1.02),
    "speed-2": ("speed", 0.98),
    "speed+3": ("speed", 1.03),
    "speed-3": ("speed", 0.97),
    "telephone": ("sox", ["sinc", "300-3400"]),
}

README_TEMPLATE = """# Real-music evaluation set

Made by `bench/realmusic/dataset.py` of the kestro_tonvalematch repository from Debian
game-music packages (`bench/realmusic/run --dataset-only`, as root: it installs what it
lacks); nothing here is committed to the repository. Each step is skipped when its output
exists: delete a file (or the folder) to make it again. Fixed seeds: the same packages give
the same set.

Packages: {packages}.
Tracks: {tracks} distinct audio files of at least {min_track:.0f} s (byte-identical copies
dropped), {groups} recordings (groups of tracks that share music); {catalog} tracks in the
catalog, {held} held out as unknowns ({held_groups} whole groups, seed {seed}).

## Files

- `tracks.tsv`: every track: `id` (package/path below the package's music folder), `package`,
  `path` (installed file), `duration` (s), `frame_count` (sub-fingerprints), `sha1`,
  `group` (tracks of one group share music and count as one recording), `role`
  (`catalog` or `unknown`), `fp` (its fingerprint file).
- `fingerprints/tNNNN.txt`: the whole track's raw fingerprint, `fpcalc -raw -length 0`, as
  a lookup fingerprint text: the count, then the unsigned 32-bit sub-fingerprints.
- `versions.tsv`: the pairs of tracks found to share music by cross-matching (`a`, `b`, the
  offset in frames of b against a, the best 20 s window's bit error rate, how many 20 s
  windows matched); `group` in tracks.tsv is their union.
- `references.jsonl`: the catalog tracks as reference lines of `tonvale catalog import`
  (id source `{id_source}`, `fingerprint_file` relative to this folder, metadata `package`
  and `group`).
- `queries.jsonl`: {queries} lookup inputs of `tonvale match` (`{{"ident": "q00001", "kind":
  "lookup", "fingerprint": "N,..."}}`), excerpts of the catalog tracks: per track, length
  ({lengths} s) and {starts} random starts, one excerpt under each of the {ndist} distortions
  below, all from the same start. Starts are off the frame grid (the frame hop is 4096/3
  samples at 11025 Hz, 0.1238 s): at least {phase} of a frame away from a frame boundary.
- `queries-truth.tsv`: per ident: `reference` (the true track id), `group`, `source` (=
  reference), `offset` (true position of the excerpt's start in the reference, in frames,
  fractional), `offset_frames` (rounded), `distortion`, `length` (s, of the excerpt as
  heard), `start_s` (in the reference), `frames` (sub-fingerprints of the excerpt), `audio`
  (its audio file, relative to this folder), `distinct` (share of distinct sub-fingerprints),
  `low_information` (1 when the clean cut of this excerpt holds at most {low:.0%} distinct
  sub-fingerprints: silence or a held sound, where no answer is the right one; every
  distortion of that cut carries the same mark).
- `unknowns.jsonl`, `unknowns-truth.tsv`: {unknowns} excerpts of the held-out tracks, which
  no reference holds: every disjoint {lengths} s window of each held-out track
  ({windows} independent windows), each once clean and once under one distortion drawn per
  window (speed changes that would run past the end are replaced by `gain-10db`); `reference`
  is `-`, `source` names the track. None of them should match.
- `audio/queries/DISTORTION/IDENT.EXT`, `audio/unknowns/DISTORTION/IDENT.EXT`: the excerpts as
  audio, mono at the track's sample rate (FLAC, or the codec's own file), for queries made
  from audio.
- `distractors.jsonl`, `distractors/`: {distractors} distractor references (id
  `distractor/TRACK/K`): every catalog track shifted in pitch and stretched in tempo by
  sox `pitch CENTS tempo -m FACTOR` ({transforms}), fingerprinted from that audio. They sound
  like the catalog's music but hold no excerpt of the set (no alignment survives 8% tempo or
  more); with references.jsonl they make a catalog of ten times the size.
- `reports/`: reports of `bench/realmusic/run` on branches of the repository (name and
  commit in the file name), for comparison.

## Distortions

| name | what was done to the cut (mono, 16-bit) |
|---|---|
| clean | nothing |
| mp3-64k, opus-24k, vorbis-q0 | encoded with ffmpeg (libmp3lame 64 kbit/s, libopus 24 kbit/s, libvorbis -q:a 0) |
| gain-10db | scaled by -10 dB |
| white-20db, white-10db, pink-20db, pink-10db | Gaussian white or 1/f (pink) noise added at 20 or 10 dB SNR (power of the excerpt) |
| resample-22k | `sox rate -v 22050 rate -v ORIGINAL` |
| speed+1 ... speed-3 | `sox speed 1.01` etc.: pitch and tempo together; the cut is length x speed long, so the result lasts the nominal length |
| telephone | `sox sinc 300-3400` (band-pass) |

Every excerpt's fingerprint is `fpcalc -raw -length 0` of its audio file.
"""


def log(*args):
    print("dataset:", *args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------
# Packages and tracks
# ---------------------------------------------------------------------------------------

def install_packages():
    missing = [p for p in PACKAGES + TOOLS
               if subprocess.run(["dpkg", "-s", p], capture_output=True).returncode != 0]
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("dataset: missing Debian packages (run as root to install): " + " ".join(missing))
    log("installing", " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update"], check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing,
                   check=True, env=env, stdout=subprocess.DEVNULL)


def package_files(package):
    out = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout
    files = [line for line in out.splitlines()
             if line.lower().endswith(AUDIO_EXTENSIONS) and os.path.isfile(line)]
    return sorted(files)


def probe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                          "-of", "csv=p=0", path], capture_output=True, text=True).stdout.strip()
    try:
        return float(out)
    except ValueError:
        return 0.0


def fingerprint_file(path):
    """Whole-file raw fingerprint as a list of unsigned 32-bit values (fpcalc -raw -length 0)."""
    out = subprocess.run(["fpcalc", "-raw", "-length", "0", path], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if line.startswith("FINGERPRINT="):
            text = line[len("FINGERPRINT="):]
            return [int(v) & 0xFFFFFFFF for v in text.split(",") if v]
    return []


def sha1(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def describe_track(item):
    package, prefix, path = item
    duration = probe_duration(path)
    if duration < MIN_TRACK_S:
        return None
    frames = fingerprint_file(path)
    if len(frames) < 64:
        return None
    return {"id": package + "/" + os.path.relpath(path, prefix), "package": package,
            "path": path, "duration": round(duration, 3), "sha1": sha1(path), "frames": frames}


def list_tracks(out, jobs):
    items = []
    for package in PACKAGES:
        files = package_files(package)
        if not files:
            continue
        prefix = os.path.commonpath([os.path.dirname(f) for f in files])
        items += [(package, prefix, f) for f in files]
    with ProcessPoolExecutor(jobs) as pool:
        tracks = [t for t in pool.map(describe_track, items) if t]
    seen, unique = set(), []
    for t in sorted(tracks, key=lambda t: t["id"]):
        if t["sha1"] not in seen:
            seen.add(t["sha1"])
            unique.append(t)
    log(f"{len(unique)} distinct tracks of {len(tracks)} files of at least {MIN_TRACK_S:.0f} s")
    os.makedirs(os.path.join(out, "fingerprints"), exist_ok=True)
    for i, t in enumerate(unique):
        t["fp"] = f"fingerprints/t{i:04d}.txt"
        with open(os.path.join(out, t["fp"]), "w") as f:
            f.write(lookup_text(t["frames"]) + "\n")
    return unique


# ---------------------------------------------------------------------------------------
# Versions: tracks that share music
# ---------------------------------------------------------------------------------------

class Groups:
    def __init__(self, n):
        self.parent = list(range(n))

    def find(self, i):
        while self.parent[i] != i:
            self.parent[i] = self.parent[self.parent[i]]
            i = self.parent[i]
        return i

    def union(self, a, b):
        ra, rb = self.find(a), self.find(b)
        if ra != rb:
            self.parent[max(ra, rb)] = min(ra, rb)


def find_versions(tracks, jobs):
    """Pairs (i, j, offset, ber, window) of tracks whose best 20 s window matches."""
    arrays = [np.array(t["frames"], dtype=np.uint32) for t in tracks]
    tasks = [(i, arrays) for i in range(len(tracks))]
    pairs = []
    with ProcessPoolExecutor(jobs) as pool:
        for found in pool.map(fpmath.cross_match_one, tasks, chunksize=1):
            pairs += found
    return pairs


# ---------------------------------------------------------------------------------------
# Audio: decoding, distortion, excerpts
# ---------------------------------------------------------------------------------------

def decode_mono(path, wav_path):
    """The track as mono 16-bit PCM at its own sample rate, so excerpts cut sample-exact."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", path, "-ac", "1", "-c:a", "pcm_s16le",
                    wav_path], check=True)


def read_wav(path):
    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return rate, data


def write_wav(path, rate, samples):
    clipped = np.clip(np.round(samples), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(clipped.tobytes())


def pink(n, rng):
    """Noise with power falling as 1/f (spectral shaping of white noise)."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(spectrum.size, dtype=np.float64)
    f[0] = 1.0
    return np.fft.irfft(spectrum / np.sqrt(f), n)


def add_noise(samples, colour, snr_db, rng):
    x = samples.astype(np.float64)
    noise = rng.standard_normal(x.size) if colour == "white" else pink(x.size, rng)
    signal_power = np.mean(x * x)
    noise_power = np.mean(noise * noise)
    if signal_power <= 0 or noise_power <= 0:
        return x
    return x + noise * math.sqrt(signal_power / (noise_power * 10 ** (snr_db / 10)))


def sox(src, dst, effects):
    subprocess.run(["sox", "-V1", src, dst] + effects, check=True)


def distort(name, source, start, length_s, out_base, seed):
    """Cuts the excerpt from (rate, samples) at start seconds under distortion name and writes
    it as out_base + extension. Returns the file written."""
    rate, samples = source
    kind = DISTORTIONS[name][0]
    param = DISTORTIONS[name][1]
    source_len = length_s * (param if kind == "speed" else 1.0)
    first = int(round(start * rate))
    cut = samples[first:first + int(round(source_len * rate))]
    rng = np.random.default_rng(seed)
    with tempfile.TemporaryDirectory(prefix="realmusic-") as tmp:
        raw = os.path.join(tmp, "cut.wav")
        if kind == "gain":
            write_wav(raw, rate, cut.astype(np.float64) * 10 ** (param / 20))
        elif kind == "noise":
            write_wav(raw, rate, add_noise(cut, param[0], param[1], rng))
        else:
            write_wav(raw, rate, cut)
        if kind == "ffmpeg":
            dst = out_base + DISTORTIONS[name][2]
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", raw] + param + [dst], check=True)
            return dst
        dst = out_base + ".flac"
        if kind == "speed":
            sox(raw, dst, ["speed", str(param), "rate", "-v", str(rate)])
        elif kind == "sox":
            sox(raw, dst, [e.replace("{rate}", str(rate)) for e in param])
        else:
            sox(raw, dst, [])
        return dst


def frame_offset(start_s):
    return start_s * fpmath.FRAMES_PER_SECOND


def pick_start(rng, duration, length_s):
    """A start that leaves room for the slowest speed and sits off the frame grid."""
    room = duration - length_s * 1.04 - 0.5
    while True:
        start = rng.uniform(0.25, max(0.25, room))
        phase = frame_offset(start) % 1.0
        if MIN_FRAME_PHASE <= phase <= 1.0 - MIN_FRAME_PHASE:
            return start


# ---------------------------------------------------------------------------------------
# Excerpt jobs (run in worker processes)
# ---------------------------------------------------------------------------------------

_cache = {}


def cached_wav(path, cache_dir):
    return os.path.join(cache_dir, hashlib.sha1(path.encode()).hexdigest() + ".wav")


def decode_cached(item):
    path, cache_dir = item
    wav = cached_wav(path, cache_dir)
    if not os.path.exists(wav):
        decode_mono(path, wav + ".part.wav")
        os.replace(wav + ".part.wav", wav)


def load_source(path, cache_dir):
    if path not in _cache:
        _cache.clear()
        _cache[path] = read_wav(cached_wav(path, cache_dir))
    return _cache[path]


def run_job(job):
    source = load_source(job["path"], job["cache"])
    os.makedirs(os.path.dirname(job["out_base"]), exist_ok=True)
    audio = distort(job["distortion"], source, job["start"], job["length"], job["out_base"],
                    job["seed"])
    frames = fingerprint_file(audio)
    return dict(job, audio=audio, frames=frames)


def run_jobs(jobs, workers):
    # Jobs of one track run in one worker in a row, so each track is decoded once per worker.
    jobs.sort(key=lambda j: j["path"])
    with ProcessPoolExecutor(workers) as pool:
        sources = sorted(set((j["path"], j["cache"]) for j in jobs))
        os.makedirs(sources[0][1], exist_ok=True)
        list(pool.map(decode_cached, sources))
        return list(pool.map(run_job, jobs, chunksize=8))


# ---------------------------------------------------------------------------------------
# Writers
# ---------------------------------------------------------------------------------------

def write_jsonl(path, rows):
    with open(path + ".part", "w") as f:
        for row in rows:
            f.write(json.dumps(row, ensure_ascii=False) + "\n")
    os.replace(path + ".part", path)


def write_tsv(path, header, rows):
    with open(path + ".part", "w") as f:
        f.write("\t".join(header) + "\n")
        for row in rows:
            f.write("\t".join(str(row[h]) for h in header) + "\n")
    os.replace(path + ".part", path)


def read_tsv(path):
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f]


def lookup_text(frames):
    """The catalog's lookup fingerprint text: the count, then the values."""
    return str(len(frames)) + "," + ",".join(map(str, frames))


def lookup_line(ident, frames):
    return {"ident": ident, "kind": "lookup", "fingerprint": lookup_text(frames)}


def reference_line(track):
    return {"id": track["id"], "id_source": ID_SOURCE, "fingerprint_file": track["fp"],
            "metadata": {"package": track["package"], "group": track["group"]}}


# ---------------------------------------------------------------------------------------
# Steps
# ---------------------------------------------------------------------------------------

def step_tracks(out, jobs):
    path = os.path.join(out, "tracks.tsv")
    if os.path.exists(path):
        rows = read_tsv(path)
        for r in rows:
            with open(os.path.join(out, r["fp"])) as f:
                r["frames"] = [int(v) for v in f.read().strip().split(",")[1:]]
        return rows
    tracks = list_tracks(out, jobs)
    for t in tracks:
        t["group"], t["role"], t["frame_count"] = "", "", len(t["frames"])
    return tracks


def step_versions(out, tracks, jobs):
    path = os.path.join(out, "versions.tsv")
    if not os.path.exists(path):
        pairs = find_versions(tracks, jobs)
        rows = [{"a": tracks[i]["id"], "b": tracks[j]["id"], "offset_b_minus_a": off,
                 "ber": f"{ber:.3f}", "matched_windows": n} for i, j, off, ber, n in pairs]
        write_tsv(path, ["a", "b", "offset_b_minus_a", "ber", "matched_windows"], rows)
    index = {t["id"]: k for k, t in enumerate(tracks)}
    groups = Groups(len(tracks))
    for row in read_tsv(path):
        groups.union(index[row["a"]], index[row["b"]])
    for k, t in enumerate(tracks):
        t["group"] = "g%04d" % groups.find(k)
    log(f"{len(set(t['group'] for t in tracks))} groups of {len(tracks)} tracks")


def windows_of(track):
    return sum(int(float(track["duration"]) // n) for n in LENGTHS_S)


def step_split(out, tracks):
    members = {}
    for t in tracks:
        members.setdefault(t["group"], []).append(t)
    order = sorted(members)
    random.Random(SEED).shuffle(order)
    held, held_tracks, windows = set(), 0, 0
    for g in order:
        if held_tracks >= HOLDOUT_SHARE * len(tracks) and windows >= MIN_UNKNOWN_WINDOWS:
            break
        held.add(g)
        held_tracks += len(members[g])
        windows += sum(windows_of(t) for t in members[g])
    for t in tracks:
        t["role"] = "unknown" if t["group"] in held else "catalog"
    header = ["id", "package", "path", "duration", "frame_count", "sha1", "group", "role", "fp"]
    write_tsv(os.path.join(out, "tracks.tsv"), header, tracks)
    catalog = [t for t in tracks if t["role"] == "catalog"]
    write_jsonl(os.path.join(out, "references.jsonl"), [reference_line(t) for t in catalog])
    log(f"catalog {len(catalog)} tracks, held out {held_tracks} tracks ({windows} windows)")


def excerpt_job(out, kind, number, track, start, length, distortion, seed):
    """One excerpt to cut: kind is "queries" (of a catalog track) or "unknowns"."""
    ident = f"{kind[0]}{number:05d}"
    return {"ident": ident, "reference": track["id"] if kind == "queries" else "-", "group": track["group"],
            "source": track["id"], "path": track["path"], "cache": os.path.join(out, "cache"),
            "start": start, "length": length, "distortion": distortion, "seed": seed,
            "out_base": os.path.join(out, "audio", kind, distortion, ident)}


def make_excerpts(out, kind, jobs, workers):
    log(f"{len(jobs)} {kind} excerpts")
    os.makedirs(os.path.join(out, "cache"), exist_ok=True)
    write_results(out, kind, run_jobs(jobs, workers))


def step_queries(out, tracks, workers):
    if os.path.exists(os.path.join(out, "queries-truth.tsv")):
        return
    rng = random.Random(SEED + 1)
    jobs = []
    for t in (t for t in tracks if t["role"] == "catalog"):
        for length in LENGTHS_S:
            for _ in range(STARTS_PER_LENGTH):
                start = round(pick_start(rng, float(t["duration"]), length), 6)
                for name in DISTORTIONS:
                    jobs.append(excerpt_job(out, "queries", len(jobs), t, start, length, name, rng.getrandbits(32)))
    make_excerpts(out, "queries", jobs, workers)


def step_unknowns(out, tracks, workers):
    if os.path.exists(os.path.join(out, "unknowns-truth.tsv")):
        return
    rng = random.Random(SEED + 2)
    distorted = [n for n in DISTORTIONS if n != "clean"]
    jobs = []
    for t in (t for t in tracks if t["role"] == "unknown"):
        duration = float(t["duration"])
        for length in LENGTHS_S:
            for w in range(int(duration // length)):
                for name in ("clean", rng.choice(distorted)):
                    # A slowed window reads past its end: past the track's, another distortion.
                    if DISTORTIONS[name][0] == "speed" and (w + 1) * length * DISTORTIONS[name][1] > duration:
                        name = "gain-10db"
                    jobs.append(excerpt_job(out, "unknowns", len(jobs), t, float(w * length), length, name,
                                            rng.getrandbits(32)))
    make_excerpts(out, "unknowns", jobs, workers)


def write_results(out, name, done):
    done.sort(key=lambda j: j["ident"])
    empty = [j["ident"] for j in done if not j["frames"]]
    if empty:
        log(f"{len(empty)} excerpts gave no fingerprint, left out: {' '.join(empty[:10])}")
    done = [j for j in done if j["frames"]]
    write_jsonl(os.path.join(out, name + ".jsonl"), [lookup_line(j["ident"], j["frames"]) for j in done])
    rows = []
    for j in done:
        rows.append({"ident": j["ident"], "reference": j["reference"], "group": j["group"],
                     "source": j["source"],
                     "offset": f"{frame_offset(j['start']):.3f}",
                     "offset_frames": int(round(frame_offset(j["start"]))),
                     "distortion": j["distortion"], "length": j["length"],
                     "start_s": f"{j['start']:.6f}", "frames": len(j["frames"]),
                     "audio": os.path.relpath(j["audio"], out)})
    header = ["ident", "reference", "group", "source", "offset", "offset_frames", "distortion",
              "length", "start_s", "frames", "audio"]
    write_tsv(os.path.join(out, name + "-truth.tsv"), header, rows)


def annotate(out, name):
    """Adds to a truth file the share of distinct sub-fingerprints of each excerpt and whether
    its clean cut is low-information."""
    path = os.path.join(out, name + "-truth.tsv")
    rows = read_tsv(path)
    if rows and "low_information" in rows[0]:
        return
    with open(os.path.join(out, name + ".jsonl")) as f:
        distinct = {}
        for line in f:
            item = json.loads(line)
            values = item["fingerprint"].split(",")[1:]
            distinct[item["ident"]] = len(set(values)) / len(values)
    clean = {(r["source"], r["start_s"], r["length"]): distinct[r["ident"]]
             for r in rows if r["distortion"] == "clean"}
    for r in rows:
        r["distinct"] = f"{distinct[r['ident']]:.3f}"
        share = clean.get((r["source"], r["start_s"], r["length"]), distinct[r["ident"]])
        r["low_information"] = int(share <= LOW_INFORMATION_DISTINCT)
    write_tsv(path, list(rows[0].keys()), rows)


def make_distractors(job):
    """Fingerprints of one track under every distractor transform."""
    track, folder = job
    made = []
    with tempfile.TemporaryDirectory(prefix="realmusic-") as tmp:
        wav = os.path.join(tmp, "track.wav")
        decode_mono(track["path"], wav)
        for k, (cents, tempo) in enumerate(DISTRACTOR_TRANSFORMS, 1):
            moved = os.path.join(tmp, f"v{k}.wav")
            sox(wav, moved, ["pitch", str(cents), "tempo", "-m", str(tempo)])
            frames = fingerprint_file(moved)
            name = os.path.join(folder, f"{os.path.basename(track['fp'])[:-4]}-{k}.txt")
            with open(name, "w") as f:
                f.write(lookup_text(frames) + "\n")
            made.append({"id": f"distractor/{track['id']}/{k}", "id_source": ID_SOURCE,
                         "fingerprint_file": os.path.relpath(name, os.path.dirname(folder)),
                         "metadata": {"package": "distractor", "source": track["id"],
                                      "pitch_cents": str(cents), "tempo": str(tempo)}})
    return made


def step_distractors(out, tracks, workers):
    path = os.path.join(out, "distractors.jsonl")
    if os.path.exists(path):
        return
    folder = os.path.join(out, "distractors")
    os.makedirs(folder, exist_ok=True)
    catalog = [t for t in tracks if t["role"] == "catalog"]
    log(f"{len(catalog) * len(DISTRACTOR_TRANSFORMS)} distractor recordings")
    with ProcessPoolExecutor(workers) as pool:
        lines = [line for made in pool.map(make_distractors, [(t, folder) for t in catalog]) for line in made]
    write_jsonl(path, lines)


def write_readme(out, tracks):
    truth = {n: read_tsv(os.path.join(out, n + "-truth.tsv")) for n in ("queries", "unknowns")}
    held = [t for t in tracks if t["role"] == "unknown"]
    text = README_TEMPLATE.format(
        packages=", ".join(PACKAGES), tracks=len(tracks), min_track=MIN_TRACK_S,
        groups=len(set(t["group"] for t in tracks)), catalog=len(tracks) - len(held),
        held=len(held), held_groups=len(set(t["group"] for t in held)), seed=SEED,
        id_source=ID_SOURCE, queries=len(truth["queries"]), lengths=" and ".join(map(str, LENGTHS_S)),
        starts=STARTS_PER_LENGTH, ndist=len(DISTORTIONS), phase=MIN_FRAME_PHASE,
        unknowns=len(truth["unknowns"]), windows=sum(windows_of(t) for t in held),
        low=LOW_INFORMATION_DISTINCT, distractors=len(DISTRACTOR_TRANSFORMS) * (len(tracks) - len(held)),
        transforms=", ".join(f"{c:+d} cents x {t}" for c, t in DISTRACTOR_TRANSFORMS))
    with open(os.path.join(out, "README.md"), "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=DEFAULT_SET)
    parser.add_argument("--jobs", type=int, default=max(1, min(6, (os.cpu_count() or 2) - 1)))
    parser.add_argument("--keep-cache", action="store_true",
                        help="keep the decoded mono tracks in OUT/cache")
    args = parser.parse_args()
    install_packages()
    os.makedirs(args.out, exist_ok=True)
    tracks = step_tracks(args.out, args.jobs)
    step_versions(args.out, tracks, args.jobs)
    step_split(args.out, tracks)
    step_queries(args.out, tracks, args.jobs)
    step_unknowns(args.out, tracks, args.jobs)
    annotate(args.out, "queries")
    annotate(args.out, "unknowns")
    step_distractors(args.out, tracks, args.jobs)
    write_readme(args.out, tracks)
    if not args.keep_cache:
        shutil.rmtree(os.path.join(args.out, "cache"), ignore_errors=True)
    log("done:", args.out)


if __name__ == "__main__":
    main()

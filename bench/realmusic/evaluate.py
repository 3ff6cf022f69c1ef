#!/usr/bin/python3
"""Runs the real-music evaluation and prints its table.

Builds the tool (release) and the exhaustive-search peer, imports the set's references into
a catalog, runs every query set through `tonvale match --json` (the index) and through the
peer (every reference at every offset) under the same decision rule, repeats the unknowns
against a catalog grown to ten times its size with distractor references, and prints per
distortion: top-1, offset within 2 frames, false matches, the index's loss against
exhaustive search and the time of both as a ratio. Everything it makes goes to --out.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

# The catalog's default decision (KESTRO_CATALOG_DEFAULT_MIN_SCORE); the peer is held to it.
DEFAULT_THRESHOLD = 0.65
OFFSET_TOLERANCE = 2
DISTRACTOR_FACTOR = 10
DISTRACTOR_SEED = 20270103


def log(*args):
    print("evaluate:", *args, file=sys.stderr, flush=True)


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, **kwargs)


# ---------------------------------------------------------------------------------------
# Inputs
# ---------------------------------------------------------------------------------------

def read_tsv(path):
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f]


def read_jsonl(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def write_lines(path, lines):
    with open(path, "w") as f:
        for line in lines:
            f.write(line if line.endswith("\n") else line + "\n")


class Truth:
    """Ground truth of the set: what each ident is and which tracks count as one recording."""

    def __init__(self, data):
        self.tracks = {t["id"]: t for t in read_tsv(os.path.join(data, "tracks.tsv"))}
        self.rows = {}
        for name in ("queries", "unknowns"):
            for r in read_tsv(os.path.join(data, name + "-truth.tsv")):
                self.rows[r["ident"]] = r
        # Frame offset of b against a for each pair of versions, both ways.
        self.version_offsets = {}
        for v in read_tsv(os.path.join(data, "versions.tsv")):
            d = int(v["offset_b_minus_a"])
            self.version_offsets[(v["a"], v["b"])] = d
            self.version_offsets[(v["b"], v["a"])] = -d

    def group_of(self, reference_id):
        track = self.tracks.get(reference_id)
        return track["group"] if track else None  # distractors have none

    def expected_offset(self, row, reference_id):
        """Where the excerpt starts in reference_id, or None when that is not known."""
        true = float(row["offset"])
        if reference_id == row["reference"]:
            return true
        d = self.version_offsets.get((row["reference"], reference_id))
        return None if d is None else true + d


# ---------------------------------------------------------------------------------------
# Build
# ---------------------------------------------------------------------------------------

def build(repo, out, jobs):
    log("building the tool (release) and the peer")
    run(["cmake", "--preset", "release"], cwd=repo, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", "--preset", "release", "-j", str(jobs), "--target", "tonvale"],
        cwd=repo, stdout=subprocess.DEVNULL)
    prefix = os.path.join(out, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    run(["cmake", "--install", os.path.join(repo, "build", "release"), "--prefix", prefix],
        stdout=subprocess.DEVNULL)
    peer = os.path.join(out, "peer")
    run(["cmake", "-S", HERE, "-B", peer, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix],
        stdout=subprocess.DEVNULL)
    run(["cmake", "--build", peer], stdout=subprocess.DEVNULL)
    return os.path.join(prefix, "bin", "tonvale"), os.path.join(peer, "exhaustive")


# ---------------------------------------------------------------------------------------
# Distractors
# ---------------------------------------------------------------------------------------

def rotl(frames, k):
    return ((frames << np.uint32(k)) | (frames >> np.uint32(32 - k))).astype(np.uint32)


def distractor_variants(frames, rng):
    """Nine fingerprints made from one real one: reversed in time, bits rotated by 8, 16, 24,
    XOR-masked, and the reversed forms of those. Each keeps the frame-to-frame bit changes,
    the runs of equal frames and the bit balance of real music, but none is music that any
    excerpt was cut from."""
    mask = np.uint32(rng.getrandbits(32))
    forward = [rotl(frames, 8), rotl(frames, 16), rotl(frames, 24), frames ^ mask]
    backward = [frames[::-1].copy()] + [f[::-1].copy() for f in forward]
    return forward + backward


def absolute_references(data, name):
    """The reference lines of data/name with fingerprint files made absolute."""
    lines = []
    for ref in read_jsonl(os.path.join(data, name)):
        lines.append(dict(ref, fingerprint_file=os.path.join(data, ref["fingerprint_file"])))
    return lines


def synthetic_distractors(data, out):
    """Nine bit-level variants of each reference, written to out/distractors/."""
    rng = random.Random(DISTRACTOR_SEED)
    folder = os.path.join(out, "distractors")
    os.makedirs(folder, exist_ok=True)
    lines = []
    for ref in absolute_references(data, "references.jsonl"):
        with open(ref["fingerprint_file"]) as f:
            frames = np.array([int(v) for v in f.read().strip().split(",")[1:]], dtype=np.uint32)
        for k, variant in enumerate(distractor_variants(frames, rng), 1):
            name = os.path.join(folder, f"d{len(lines):05d}.txt")
            with open(name, "w") as f:
                f.write(str(variant.size) + "," + ",".join(map(str, variant.tolist())) + "\n")
            lines.append({"id": f"synthetic/{ref['id']}/{k}", "id_source": ref["id_source"],
                          "fingerprint_file": name, "metadata": {"package": "distractor"}})
    return lines


def write_grown_references(data, out, kind):
    """The references plus nine distractors each: 'audio' takes the set's distractor
    recordings (the catalog's tracks shifted in pitch and tempo, fingerprinted from audio),
    'synthetic' bit-level variants of the references' fingerprints."""
    extra = (absolute_references(data, "distractors.jsonl") if kind == "audio"
             else synthetic_distractors(data, out))
    path = os.path.join(out, f"references-10x-{kind}.jsonl")
    write_lines(path, [json.dumps(r) for r in absolute_references(data, "references.jsonl") + extra])
    return path


# ---------------------------------------------------------------------------------------
# Runs
# ---------------------------------------------------------------------------------------

def import_catalog(tonvale, references, path):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    run([tonvale, "catalog", "import", path, references, "--progress", "none"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def split_inputs(data, out, truth):
    """One query file per distortion and one of the unknowns; returns name -> path."""
    folder = os.path.join(out, "inputs")
    os.makedirs(folder, exist_ok=True)
    sets = {}
    for line in open(os.path.join(data, "queries.jsonl")):
        ident = json.loads(line)["ident"]
        sets.setdefault(truth.rows[ident]["distortion"], []).append(line)
    sets["unknowns"] = open(os.path.join(data, "unknowns.jsonl")).readlines()
    paths = {}
    for name, lines in sets.items():
        paths[name] = os.path.join(folder, name + ".jsonl")
        write_lines(paths[name], lines)
    return paths


def tool_supports_sound(tonvale):
    help_text = subprocess.run([tonvale, "match", "--help"], capture_output=True, text=True).stdout
    return "sound files" in help_text


def peer_modes(peer):
    return subprocess.run([peer, "--modes"], capture_output=True, text=True).stdout.split()


class Runner:
    """Runs the index (the tool), the tool on sound files and the peer, keeping every run's
    output in out/runs; with reuse, a peer run whose output exists is read back instead."""

    def __init__(self, tonvale, peer, out, jobs, reuse):
        self.tonvale, self.peer, self.jobs, self.reuse = tonvale, peer, jobs, reuse
        self.runs = os.path.join(out, "runs")
        os.makedirs(self.runs, exist_ok=True)

    def tool(self, label, catalog, inputs, workers=1):
        """tonvale match --json; results by ident."""
        result = os.path.join(self.runs, f"index-{label}.jsonl")
        with open(result, "w") as f:
            proc = subprocess.run([self.tonvale, "match", "--catalog", catalog, "--json", "--progress", "none",
                                   "--workers", str(workers), *inputs], stdout=f, stderr=subprocess.PIPE, text=True)
        if proc.returncode not in (0, 1):
            sys.exit(f"evaluate: tonvale match ({label}) failed ({proc.returncode}): {proc.stderr[-2000:]}")
        return {r["ident"]: r for r in read_jsonl(result)}

    def sound(self, label, catalog, files):
        """tonvale match of sound files, results by ident (the file's name without extension)."""
        found = self.tool("audio-" + label, catalog, files, workers=self.jobs)
        return {os.path.splitext(os.path.basename(k))[0]: v for k, v in found.items()}

    def peer_run(self, label, args):
        result = os.path.join(self.runs, f"{label}.jsonl")
        if not (self.reuse and os.path.exists(result)):
            with open(result + ".part", "w") as f:
                run([self.peer, *args, "--threads", str(self.jobs)], stdout=f, stderr=subprocess.DEVNULL)
            os.replace(result + ".part", result)
        return {r["ident"]: r for r in read_jsonl(result)}

    def lookup_seconds(self, label, catalog, inputs, mode="default", passes=3):
        """Seconds per lookup of the catalog library in mode, on one thread: the median of
        passes runs over the set (never reused: a time is only compared within one run)."""
        result = os.path.join(self.runs, f"timing-{mode}-{label}.jsonl")
        totals = []
        for _ in range(passes):
            with open(result, "w") as f:
                run([self.peer, "--catalog", catalog, "--mode", mode, inputs, "--threads", "1"], stdout=f,
                    stderr=subprocess.DEVNULL)
            found = read_jsonl(result)
            totals.append(sum(r["seconds"] for r in found) / len(found))
        return statistics.median(totals)

    def brute_force(self, label, references, inputs):
        return self.peer_run(f"bruteforce-{label}", [references, inputs, "--top", "5"])

    def catalog_mode(self, mode, label, catalog, inputs):
        return self.peer_run(f"catalog-{mode}-{label}", ["--catalog", catalog, "--mode", mode, inputs])


# ---------------------------------------------------------------------------------------
# Scoring
# ---------------------------------------------------------------------------------------

def tool_answers(results):
    """ident -> (id, score, offset) of the tool's top match, or None."""
    answers = {}
    for ident, r in results.items():
        matches = r.get("matches") or []
        answers[ident] = (matches[0]["id"], matches[0]["score"], matches[0]["offset"]) if matches else None
    return answers


def peer_answers(results, threshold=0.0):
    """ident -> the peer's best when it reaches threshold (0: the catalog decided), or None."""
    answers = {}
    for ident, r in results.items():
        best = r["best"][0] if r["best"] else None
        answers[ident] = (best["id"], best["score"], best["offset"]) \
            if best and best["score"] >= threshold else None
    return answers


def ruled_answers(brute, assessed, threshold):
    """Brute force held to the catalog's decision rule: no answer for an excerpt the rule
    calls low-information, else the best when it reaches the least score that would stand
    (and the threshold)."""
    answers = {}
    for ident, r in brute.items():
        a = assessed[ident].get("assessment") or {}
        best = r["best"][0] if r["best"] else None
        bound = max(threshold, a.get("least_score", 0.0))
        answers[ident] = (best["id"], best["score"], best["offset"]) \
            if best and not a.get("low_information") and best["score"] >= bound else None
    return answers


def judge(truth, ident, answer):
    """'right' (same recording), 'wrong' (another one, or anything for an unknown) or 'none';
    and whether the offset is within the tolerance."""
    row = truth.rows[ident]
    if answer is None:
        return "none", False
    ref, _score, offset = answer
    if row["reference"] == "-" or truth.group_of(ref) != row["group"]:
        return "wrong", False
    expected = truth.expected_offset(row, ref)
    return "right", expected is not None and abs(offset - expected) <= OFFSET_TOLERANCE


def tally(truth, idents, answers):
    """Counts over idents, or None when answers lacks some of them (that run was not made)."""
    if not idents or any(i not in answers for i in idents):
        return None
    right = wrong = offset_ok = 0
    for ident in idents:
        verdict, offset = judge(truth, ident, answers[ident])
        right += verdict == "right"
        wrong += verdict == "wrong"
        offset_ok += offset
    return {"n": len(idents), "right": right, "wrong": wrong, "offset": offset_ok}


def true_score(truth, ident, brute):
    """The exhaustive score of the true reference at the true offset (within the tolerance),
    when it is among the peer's best."""
    row = truth.rows[ident]
    for b in brute["best"]:
        if b["id"] == row["reference"] and abs(b["offset"] - float(row["offset"])) <= OFFSET_TOLERANCE:
            return b["score"]
    return None


def percent(t, key="right"):
    return f"{100.0 * t[key] / t['n']:.1f}%" if t else "-"


def informative(row):
    return row.get("low_information", "0") == "0"


# ---------------------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------------------

def distortion_table(truth, names, answers, brute, times):
    """One line per distortion over the informative excerpts of catalog tracks. answers maps a
    column name to ident -> answer; a column whose run was not made shows '-'."""
    cols = [c for c in ("fast", "audio", "thorough") if answers.get(c)]
    head = ["distortion", "n", "index top-1", "10 s / 20 s", "offset ±2", "index false", "index top-1, 10x"]
    for c in cols:
        head += [f"{c} top-1", f"{c} false"]
    head += ["exhaustive top-1", "exhaustive false", "loss (points)", "median true score",
             "time index/exhaustive (per lookup)"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    summary = {}
    for name in names:
        idents = sorted(i for i, r in truth.rows.items()
                        if r["distortion"] == name and r["reference"] != "-" and informative(r))
        t = {c: tally(truth, idents, a) for c, a in answers.items()}
        halves = [tally(truth, [i for i in idents if truth.rows[i]["length"] == n], answers["index"])
                  for n in ("10", "20")]
        index, exhaustive = t["index"], t["exhaustive"]
        loss = 100.0 * (exhaustive["right"] - index["right"]) / index["n"]
        scores = [s for s in (true_score(truth, i, brute[i]) for i in idents) if s is not None]
        index_s, exhaustive_s, fast_s = times[name]
        summary[name] = dict(t, loss=loss, index_seconds_per_lookup=index_s,
                             exhaustive_seconds_per_lookup=exhaustive_s, fast_seconds_per_lookup=fast_s)
        cells = [name, str(index["n"]), percent(index), " / ".join(percent(h) for h in halves),
                 percent(index, "offset"), str(index["wrong"]), percent(t.get("index-10x"))]
        for c in cols:
            cells += [percent(t[c]), str(t[c]["wrong"]) if t[c] else "-"]
        cells += [percent(exhaustive), str(exhaustive["wrong"]), f"{loss:+.1f}",
                  f"{statistics.median(scores):.3f}" if scores else "-",
                  f"{index_s / exhaustive_s:.4f} ({1e3 * index_s:.2f} / {1e3 * exhaustive_s:.1f} ms"
                  + (f"; fast {1e3 * fast_s:.2f} ms)" if fast_s else ")") if exhaustive_s else "-"]
        lines.append("| " + " | ".join(cells) + " |")
    return lines, summary


UNKNOWN_SUBSETS = (
    ("unknowns clean", lambda r: r["reference"] == "-" and r["distortion"] == "clean"),
    ("unknowns distorted", lambda r: r["reference"] == "-" and r["distortion"] != "clean"),
    ("unknowns all", lambda r: r["reference"] == "-"),
    ("unknowns low-information", lambda r: r["reference"] == "-" and not informative(r)),
    ("catalog tracks' low-information excerpts", lambda r: r["reference"] != "-" and not informative(r)),
)


def unknown_table(truth, answers):
    """Matches of unknowns and low-information excerpts, per run: all of them are false for
    unknowns; for catalog tracks' silence a match is a guess."""
    cols = [c for c in answers if answers[c]]
    lines = ["| excerpts | n | " + " | ".join(f"{c} matches" for c in cols) + " |", "|" + "---|" * (len(cols) + 2)]
    summary = {}
    for subset, keep in UNKNOWN_SUBSETS:
        idents = sorted(i for i, r in truth.rows.items() if keep(r))
        t = {c: tally(truth, idents, answers[c]) for c in cols}
        summary[subset] = t
        if not idents:
            continue
        cells = [f"{x['wrong'] + x['right']} ({100.0 * (x['wrong'] + x['right']) / x['n']:.2f}%)" if x else "-"
                 for x in t.values()]
        lines.append(f"| {subset} | {len(idents)} | " + " | ".join(cells) + " |")
    return lines, summary


def chance_lines(truth, label, brute):
    """How high chance reaches: the best exhaustive score of the unknowns, by length."""
    lines = []
    for length in ("10", "20"):
        scores = sorted(brute[i]["best"][0]["score"] for i, r in truth.rows.items()
                        if r["reference"] == "-" and r["length"] == length and i in brute and brute[i]["best"])
        if not scores:
            continue
        q = lambda p: scores[min(len(scores) - 1, int(p * len(scores)))]
        lines.append(f"| {length} s, {label} | {len(scores)} | {q(0.5):.3f} | {q(0.95):.3f} | {q(0.995):.3f} "
                     f"| {scores[-1]:.3f} |")
    return lines


def header(args, truth, exhaustive_kind):
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=args.repo, capture_output=True,
                            text=True).stdout.strip()
    catalog = sum(1 for t in truth.tracks.values() if t["role"] == "catalog")
    times = ("Times: the catalog library's default lookup on one thread (median of three passes) against "
             f"exhaustive search's thread time on {args.jobs} threads"
             + (", which may come from an earlier run (--reuse)" if args.reuse else "") + ".")
    return [f"Real-music evaluation of {os.path.abspath(args.repo)} ({commit}), set {args.data}: "
            f"{len(truth.tracks)} tracks, {catalog} in the catalog. Exhaustive search: {exhaustive_kind}. "
            f"10x catalog: {args.distractors} distractors. Low-information excerpts of catalog tracks are "
            f"left out of the first table. {times}", ""]


# ---------------------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default=os.path.join(os.path.dirname(os.path.dirname(HERE)), "build", "realmusic-set"))
    parser.add_argument("--repo", default=os.path.dirname(os.path.dirname(HERE)))
    parser.add_argument("--out", default=None, help="default: REPO/build/realmusic")
    parser.add_argument("--jobs", type=int, default=max(1, min(6, (os.cpu_count() or 2) - 1)))
    parser.add_argument("--threshold", type=float, default=DEFAULT_THRESHOLD,
                        help="score the brute-force peer's best must reach to count as a match "
                             "(when the catalog has no exhaustive mode of its own)")
    parser.add_argument("--distractors", choices=("audio", "synthetic", "none"), default="audio",
                        help="what grows the catalog to 10x (default: the set's distractor recordings)")
    parser.add_argument("--no-sound", action="store_true", help="skip the runs of the sound files")
    parser.add_argument("--reuse", action="store_true",
                        help="read back the peer's runs of an earlier evaluation in OUT (same data set and build)")
    args = parser.parse_args()
    out = os.path.abspath(args.out or os.path.join(args.repo, "build", "realmusic"))
    os.makedirs(out, exist_ok=True)

    tonvale, peer = build(args.repo, out, args.jobs)
    runner = Runner(tonvale, peer, out, args.jobs, args.reuse)
    modes = peer_modes(peer)
    sound = tool_supports_sound(tonvale) and not args.no_sound
    truth = Truth(args.data)
    inputs = split_inputs(args.data, out, truth)
    references = os.path.join(args.data, "references.jsonl")
    catalog = os.path.join(out, "catalog-1x.db")
    import_catalog(tonvale, references, catalog)
    catalog_exhaustive = "exhaustive" in modes
    assess = "assess" in modes
    if catalog_exhaustive:
        kind = "the catalog's exhaustive lookup (its own decision)"
    elif assess:
        kind = ("the brute-force peer held to the catalog's decision (no match for what its assessment "
                f"calls low-information; a match when the best score reaches the assessment's least score "
                f"and {args.threshold})")
    else:
        kind = f"the brute-force peer, a match when its best score is at least {args.threshold}"

    answers = {c: {} for c in ("index", "index-10x", "fast", "audio", "thorough", "exhaustive", "exhaustive-10x")}
    brute, brute_10x, times = {}, {}, {}
    for name, path in inputs.items():
        log("runs of", name)
        answers["index"].update(tool_answers(runner.tool(f"1x-{name}", catalog, [path])))
        idents = [json.loads(line)["ident"] for line in open(path)]
        index_seconds = runner.lookup_seconds(f"1x-{name}", catalog, path)
        brute.update(runner.brute_force(f"1x-{name}", references, path))
        if catalog_exhaustive:
            found = runner.catalog_mode("exhaustive", f"1x-{name}", catalog, path)
            answers["exhaustive"].update(peer_answers(found))
        elif assess:
            found = {i: brute[i] for i in idents}
            assessed = runner.catalog_mode("assess", f"1x-{name}", catalog, path)
            answers["exhaustive"].update(ruled_answers(found, assessed, args.threshold))
        else:
            found = {i: brute[i] for i in idents}
            answers["exhaustive"].update(peer_answers(found, args.threshold))
        if "thorough" in modes:
            answers["thorough"].update(peer_answers(runner.catalog_mode("thorough", f"1x-{name}", catalog, path)))
        fast_seconds = None
        if "fast" in modes:
            # The index's first pass alone (a default lookup searches again after a miss), timed
            # as the default lookup is.
            answers["fast"].update(peer_answers(runner.catalog_mode("fast", f"1x-{name}", catalog, path)))
            fast_seconds = runner.lookup_seconds(f"1x-{name}", catalog, path, "fast")
        if sound:
            files = [os.path.join(args.data, truth.rows[i]["audio"]) for i in idents]
            answers["audio"].update(tool_answers(runner.sound(f"1x-{name}", catalog, files)))
        times[name] = (index_seconds, sum(r["seconds"] for r in found.values()) / len(found), fast_seconds)

    grown = {}
    if args.distractors != "none":
        log(f"catalog of {DISTRACTOR_FACTOR} x the references ({args.distractors} distractors)")
        references_10x = write_grown_references(args.data, out, args.distractors)
        catalog_10x = os.path.join(out, f"catalog-10x-{args.distractors}.db")
        import_catalog(tonvale, references_10x, catalog_10x)
        label = f"10x-{args.distractors}"
        for name, path in inputs.items():
            answers["index-10x"].update(tool_answers(runner.tool(f"{label}-{name}", catalog_10x, [path])))
        unknowns = inputs["unknowns"]
        brute_10x = runner.brute_force(f"{label}-unknowns", references_10x, unknowns)
        if catalog_exhaustive:
            answers["exhaustive-10x"] = peer_answers(runner.catalog_mode("exhaustive", f"{label}-unknowns",
                                                                         catalog_10x, unknowns))
        elif assess:
            assessed = runner.catalog_mode("assess", f"{label}-unknowns", catalog_10x, unknowns)
            answers["exhaustive-10x"] = ruled_answers(brute_10x, assessed, args.threshold)
        else:
            answers["exhaustive-10x"] = peer_answers(brute_10x, args.threshold)
        if "fast" in modes:
            grown["fast-10x"] = peer_answers(runner.catalog_mode("fast", f"{label}-unknowns", catalog_10x, unknowns))
        if "thorough" in modes:
            grown["thorough-10x"] = peer_answers(runner.catalog_mode("thorough", f"{label}-unknowns",
                                                                     catalog_10x, unknowns))
        if sound:
            files = [os.path.join(args.data, truth.rows[i]["audio"]) for i in answers["index"]
                     if truth.rows[i]["reference"] == "-"]
            grown["audio-10x"] = tool_answers(runner.sound(f"{label}-unknowns", catalog_10x, files))

    report = header(args, truth, kind)
    table, summary = distortion_table(truth, [n for n in inputs if n != "unknowns"], answers, brute, times)
    report += table + ["", "Unknowns (no reference holds them) and low-information excerpts (silence, held "
                       "sounds); for unknowns every match is a false one:", ""]
    columns = {"index": answers["index"], "fast": answers["fast"], "audio": answers["audio"],
               "thorough": answers["thorough"],
               "exhaustive": answers["exhaustive"], "index 10x": answers["index-10x"], "fast 10x": grown.get("fast-10x"),
               "audio 10x": grown.get("audio-10x"), "thorough 10x": grown.get("thorough-10x"),
               "exhaustive 10x": answers["exhaustive-10x"]}
    rows, summary["unknowns"] = unknown_table(truth, columns)
    report += rows
    report += ["", "Best brute-force score of the unknowns (how high chance reaches):", "",
               "| length, catalog | n | median | p95 | p99.5 | max |", "|---|---|---|---|---|---|"]
    report += chance_lines(truth, "1x", brute) + chance_lines(truth, "10x", brute_10x)
    text = "\n".join(report) + "\n"
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print(text)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Tests of the tonvale command-line tool, run as a user runs it: a real process, real files,
real signals and a real pseudo-terminal.

Run by CTest, one test class per CTest test:
    tonvale_test.py CLASS   with TONVALE (the tool), GEN (the example generator) and
                            WORK (a directory for the shared example catalog) in the environment.
The class ExampleCatalog builds the example catalog once (a CTest fixture); the others use it.
"""
import contextlib
import json
import os
import pty
import random
import re
import select
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

TONVALE = os.environ.get("TONVALE", "tonvale")
GEN = os.environ.get("GEN", "tonvale_example_gen")
WORK = os.environ.get("WORK", tempfile.gettempdir())
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(WORK, "example")
CATALOG = os.path.join(EXAMPLE, "catalog.db")
# References for the long imports that are interrupted and killed (made by the fixture).
BULK_REFERENCES = 8000
BULK_REFS = os.path.join(WORK, "bulk-refs", "references.jsonl")
ENV = dict(os.environ, KESTRO_HEAP_REPORT="1")


def tonvale(*args, timeout=120, **kw):
    """Runs the tool to the end; returns (exit code, stdout, stderr)."""
    p = subprocess.run([TONVALE, *args], capture_output=True, text=True, env=ENV, timeout=timeout, **kw)
    return p.returncode, p.stdout, p.stderr


def heap_line(stderr):
    found = re.findall(r"^heap: (\d+) live blocks, (\d+) bytes$", stderr, re.M)
    return found[-1] if found else None


def read_table(stdout):
    """(ident, rank, identifier) of every row of the aligned table, header skipped."""
    rows = []
    for line in stdout.splitlines()[1:]:
        cells = line.split()
        rows.append((cells[0], cells[1], cells[2]))
    return rows


def wait_for_bar(p, label, percent, timeout=60):
    """Reads the stderr of p, started with --progress bar (the bar, drawn into a pipe), until
    the bar of label shows at least percent; returns what was read."""
    seen = b""
    bar = re.compile(rb"\r\x1b\[K" + label.encode() + rb" \[[#-]+\] +(\d+)%")
    deadline = time.time() + timeout
    while time.time() < deadline:
        chunk = os.read(p.stderr.fileno(), 4096)
        if not chunk:
            raise AssertionError(f"{label} ended before {percent}%: {seen[-2000:]!r}")
        seen += chunk
        found = bar.findall(seen)
        if found and int(found[-1]) >= percent:
            return seen
    raise AssertionError(f"{label} did not reach {percent}% in {timeout} s")


def interrupt_at(args, label, percent):
    """Runs the tool with a bar drawn into a pipe, sends SIGINT once the bar of label shows
    percent; returns (exit code, stdout, stderr)."""
    p = subprocess.Popen([TONVALE, *args, "--progress", "bar"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=ENV)
    seen = wait_for_bar(p, label, percent)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    return p.returncode, out, (seen + err).decode("utf-8", "replace")


def expected_answers():
    """ident -> (reference it must match first or '-' / 'error', offset) from the generator."""
    answers = {}
    with open(os.path.join(EXAMPLE, "expected.tsv")) as f:
        for line in f:
            ident, ref, offset = line.rstrip("\n").split("\t")
            answers[ident] = (ref, offset)
    return answers


class ExampleCatalog(unittest.TestCase):
    """Fixture: the example data and its catalog, built as README.md shows."""

    def test_build(self):
        os.makedirs(EXAMPLE, exist_ok=True)
        if os.path.exists(CATALOG):
            os.remove(CATALOG)
        subprocess.run([GEN, EXAMPLE, "--bulk", "20000"], check=True)
        os.makedirs(os.path.dirname(BULK_REFS), exist_ok=True)
        subprocess.run([GEN, os.path.dirname(BULK_REFS), "--references", str(BULK_REFERENCES), "--frames", "300"],
                       check=True, stdout=subprocess.DEVNULL)
        code, out, err = tonvale("catalog", "import", CATALOG, os.path.join(EXAMPLE, "references.jsonl"),
                                 "--progress", "none")
        self.assertEqual(code, 0, err)
        self.assertEqual(heap_line(err), ("0", "0"), err)


class ExampleRun(unittest.TestCase):
    """The example queries give the expected identifiers and ranks."""

    def test_table_matches_expected_output(self):
        code, out, err = tonvale("match", "--catalog", CATALOG, os.path.join(EXAMPLE, "queries.jsonl"),
                                 "--progress", "none")
        self.assertEqual(code, 0, err)
        with open(os.path.join(HERE, "expected_example.txt")) as f:
            want = [tuple(line.split()) for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(read_table(out), want, out)
        self.assertEqual(heap_line(err), ("0", "0"), err)

    def test_first_match_is_the_source_of_each_excerpt(self):
        # Independent of the recorded output: the generator knows where each excerpt came from.
        code, out, err = tonvale("match", "--catalog", CATALOG, "--json", os.path.join(EXAMPLE, "queries.jsonl"),
                                 "--progress", "none")
        self.assertEqual(code, 0, err)
        results = {r["ident"]: r for r in map(json.loads, out.splitlines())}
        for ident, (ref, offset) in expected_answers().items():
            with self.subTest(ident=ident):
                r = results[ident]
                if ref == "error":
                    self.assertIn("error", r)
                elif ref == "-":
                    self.assertEqual(r["matches"], [])
                else:
                    self.assertEqual(r["matches"][0]["id"], ref)
                    if r["kind"] == "lookup":
                        self.assertEqual(r["matches"][0]["offset"], int(offset))

    def test_plain_fingerprint_file(self):
        code, out, err = tonvale("match", "--catalog", CATALOG, os.path.join(EXAMPLE, "clean-1.fp"),
                                 "--progress", "none")
        self.assertEqual(code, 0, err)
        rows = read_table(out)
        self.assertEqual(rows[0], ("clean-1.fp", "1", expected_answers()["clean-1"][0]))

    def test_nothing_matches_exits_1(self):
        with tempfile.TemporaryDirectory() as tmp:
            q = os.path.join(tmp, "q.jsonl")
            with open(os.path.join(EXAMPLE, "queries.jsonl")) as src, open(q, "w") as dst:
                dst.writelines(line for line in src if '"no-match"' in line)
            code, out, err = tonvale("match", "--catalog", CATALOG, q, "--progress", "none")
        self.assertEqual(code, 1, err)
        self.assertEqual(read_table(out), [("no-match", "-", "(none)")])


    def test_search_modes_and_explain(self):
        # An excerpt with a quarter of its bits flipped: too few of its keys agree for one default
        # pass, so a default lookup retries it thoroughly and finds its reference, as thorough and
        # exhaustive ones do; --explain names the best candidate of each miss on stderr (or says
        # there was none), and only of misses.
        with open(os.path.join(EXAMPLE, "clean-1.fp")) as f:
            frames = [int(v) for v in f.read().strip().split(",")[1:]]
        rng = __import__("random").Random(7)
        noisy = [v ^ sum(1 << b for b in range(32) if rng.random() < 0.25) for v in frames]
        reference = expected_answers()["clean-1"][0]
        with tempfile.TemporaryDirectory() as tmp:
            q = os.path.join(tmp, "q.jsonl")
            with open(q, "w") as dst, open(os.path.join(EXAMPLE, "queries.jsonl")) as src:
                text = ",".join(map(str, [len(noisy), *noisy]))
                dst.write(json.dumps({"ident": "heavy", "kind": "lookup", "fingerprint": text}) + "\n")
                dst.writelines(line for line in src if '"no-match"' in line)
            code, out, err = tonvale("match", "--catalog", CATALOG, "--explain", q, "--progress", "none")
            self.assertEqual(code, 0, err)
            self.assertRegex(err, r"(?m)^explain: no-match: (best candidate \S+ at offset -?\d+ \(speed [\d.]+\): "
                                  r"score [\d.]+ over \d+ frames \(threshold 0\.65\), confidence [\d.]+ "
                                  r"\(needed 0\.999\)|no candidate verified)$")
            self.assertNotRegex(err, r"(?m)^explain: heavy: ")
            for mode in ("", "--thorough", "--exhaustive"):
                with self.subTest(mode=mode):
                    args = [mode] if mode else []
                    code, out, err = tonvale("match", "--catalog", CATALOG, *args, q, "--progress", "none")
                    self.assertEqual(code, 0, err)
                    self.assertIn(("heavy", "1", reference), read_table(out))
                    self.assertIn(("no-match", "-", "(none)"), read_table(out))
                    self.assertEqual(heap_line(err), ("0", "0"), err)
            # --fast is the first pass alone: the heavy excerpt stays unmatched; it excludes the
            # modes that search harder.
            code, out, err = tonvale("match", "--catalog", CATALOG, "--fast", q, "--progress", "none")
            self.assertEqual(code, 1, err)
            self.assertIn(("heavy", "-", "(none)"), read_table(out))
            self.assertEqual(heap_line(err), ("0", "0"), err)
            code, out, err = tonvale("match", "--catalog", CATALOG, "--fast", "--thorough", q)
            self.assertEqual(code, 2, err)


class JsonOutput(unittest.TestCase):
    """--json writes one object per ident that follows docs/json-output.md."""

    def check_match(self, m):
        self.assertEqual(set(m), {"id", "id_source", "score", "confidence", "offset", "metadata"})
        self.assertIsInstance(m["id"], str)
        self.assertTrue(m["id"])
        self.assertIsInstance(m["id_source"], str)
        self.assertIsInstance(m["score"], float)
        self.assertTrue(0.0 <= m["score"] <= 1.0)
        self.assertGreaterEqual(m["confidence"], 0.999)  # a reported match stands by the rule
        self.assertLessEqual(m["confidence"], 1.0)
        self.assertIsInstance(m["offset"], int)
        self.assertIsInstance(m["metadata"], dict)
        for k, v in m["metadata"].items():
            self.assertIsInstance(k, str)
            self.assertIsInstance(v, str)

    def run_json(self, *extra):
        code, out, err = tonvale("match", "--catalog", CATALOG, "--json", "--progress", "none", *extra,
                                 os.path.join(EXAMPLE, "queries.jsonl"))
        self.assertEqual(code, 0, err)
        return [json.loads(line) for line in out.splitlines()]

    def test_schema(self):
        objects = self.run_json()
        self.assertEqual([o["ident"] for o in objects], list(expected_answers()))
        for o in objects:
            with self.subTest(ident=o["ident"]):
                self.assertIn(o["kind"], ("lookup", "compare"))
                if "error" in o:
                    self.assertEqual(set(o), {"ident", "kind", "error"})
                    self.assertRegex(o["error"]["code"], r"^0x[0-9A-F]{8}$")
                    self.assertTrue(o["error"]["name"])
                    self.assertTrue(o["error"]["message"])
                    continue
                self.assertEqual(set(o), {"ident", "kind", "range", "matches"})
                r = o["range"]
                self.assertEqual(set(r), {"start", "end", "count"})
                self.assertTrue(all(isinstance(r[k], int) for k in r))
                self.assertEqual(r["start"], 1)
                for m in o["matches"]:
                    self.check_match(m)
                scores = [m["score"] for m in o["matches"]]
                self.assertEqual(scores, sorted(scores, reverse=True), "best first")
        matched = [o for o in objects if o.get("matches")]
        self.assertTrue(any(m["metadata"].get("title") for o in matched for m in o["matches"]))

    def test_low_information_says_why(self):
        # Silence fingerprints as one value over and over: no match, and the catalog's reason in
        # the table and the JSON object (not an error: the other idents run, the exit code says
        # nothing matched).
        with tempfile.TemporaryDirectory() as tmp:
            q = os.path.join(tmp, "q.jsonl")
            with open(q, "w") as f:
                f.write(json.dumps({"ident": "silence", "fingerprint": ",".join(["60"] + ["12345"] * 60)}) + "\n")
            code, out, err = tonvale("match", "--catalog", CATALOG, "--json", "--progress", "none", q)
            self.assertEqual(code, 1, err)
            o = json.loads(out)
            self.assertEqual((o["outcome"], o["matches"]), ("low_information", []))
            self.assertIn("constant", o["reason"])
            code, out, err = tonvale("match", "--catalog", CATALOG, "--progress", "none", q)
            self.assertEqual(read_table(out), [("silence", "-", "(none)")])
            self.assertIn("low information: the excerpt is constant", out)

    def test_top_keeps_the_best(self):
        # Two references holding the same frames both match an excerpt of them; --top 1 keeps one.
        import random
        rng = random.Random(7)
        walk, v = [], rng.getrandbits(32)
        for _ in range(300):
            walk.append(v)
            v ^= 1 << rng.randrange(32)
            v ^= 1 << rng.randrange(32)
        text = lambda values: ",".join(map(str, [len(values), *values]))
        with tempfile.TemporaryDirectory() as tmp:
            refs = os.path.join(tmp, "refs.jsonl")
            with open(refs, "w") as f:
                for ref in ("twin-a", "twin-b"):
                    f.write(json.dumps({"id": ref, "id_source": "t", "fingerprint": text(walk)}) + "\n")
            q = os.path.join(tmp, "q.jsonl")
            with open(q, "w") as f:
                f.write(json.dumps({"ident": "x", "fingerprint": text(walk[100:220])}) + "\n")
            db = os.path.join(tmp, "c.db")
            self.assertEqual(tonvale("catalog", "import", db, refs, "--progress", "none")[0], 0)
            code, out, err = tonvale("match", "--catalog", db, "--json", "--progress", "none", q)
            self.assertEqual(code, 0, err)
            matches = json.loads(out)["matches"]
            self.assertEqual([(m["id"], m["offset"]) for m in matches], [("twin-a", 100), ("twin-b", 100)])
            code, out, err = tonvale("match", "--catalog", db, "--json", "--progress", "none", "--top", "1", q)
            self.assertEqual([m["id"] for m in json.loads(out)["matches"]], ["twin-a"])

    def test_top_and_threshold(self):
        full = {o["ident"]: o for o in self.run_json()}
        for o in self.run_json("--top", "1"):
            if "matches" in o:
                self.assertEqual(o["matches"], full[o["ident"]]["matches"][:1])
        for o in self.run_json("--threshold", "0.9"):
            if "matches" in o:
                want = [m for m in full[o["ident"]]["matches"] if m["score"] >= 0.9]
                self.assertEqual(o["matches"], want)


class Abort(unittest.TestCase):
    """SIGINT in the middle of a run or an import: abort flag, clean end, exit 130, empty heap."""

    def check_interrupted(self, code, out, err):
        err = err.replace("\r\n", "\n")  # a terminal's line ends
        self.assertEqual(code, 130, err)
        self.assertIn("interrupted", err)
        self.assertEqual(heap_line(err), ("0", "0"), err)

    def interrupt(self, args, label, percent):
        return interrupt_at(args, label, percent)

    def test_sigint_mid_run(self):
        # The module reports 30% once the lookups are built and climbs to 80% as they execute:
        # past 40% the interrupt lands in the middle of the run.
        code, out, err = self.interrupt(["match", "--catalog", CATALOG, os.path.join(EXAMPLE, "bulk.jsonl")],
                                        "match", 40)
        self.check_interrupted(code, out, err)
        self.assertEqual(out, b"", "no results after an interrupt")
        self.assertNotRegex(err, r"\] 100%", "the run went on to the end")

    def test_ctrl_c_on_a_terminal(self):
        # ^C typed on the terminal: the terminal sends SIGINT to the tool's process group.
        def type_ctrl_c(fd, seen):
            if re.search(rb"match \[[#-]+\] +([4-9]\d)%", seen):
                os.write(fd, b"\x03")
                return True
            return False
        code, out = run_in_pty(["match", "--catalog", CATALOG, os.path.join(EXAMPLE, "bulk.jsonl")],
                               on_output=type_ctrl_c)
        self.check_interrupted(code, out, out)
        self.assertNotIn("IDENT", out)

    def test_sigint_mid_import(self):
        with tempfile.TemporaryDirectory() as tmp:
            db = os.path.join(tmp, "c.db")
            code, out, err = self.interrupt(["catalog", "import", db, BULK_REFS], "import", 20)
            self.check_interrupted(code, out, err)
            # What was imported before the interrupt is committed and the catalog is sound.
            self.assertGreater(stats(db)["references"], 0)
            self.assertLess(stats(db)["references"], BULK_REFERENCES)
            self.assertEqual(tonvale("catalog", "verify", db)[0], 0)


class BadInputs(unittest.TestCase):
    """Every bad input gives its message and exit code."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text, mode="w"):
        path = os.path.join(self.dir, name)
        with open(path, mode) as f:
            f.write(text)
        return path

    def test_cases(self):
        good = '{"ident": "a", "fingerprint": "3,1,2,3"}\n'
        corrupt = self.write("corrupt.db", b"SQLite format 3\x00" + os.urandom(3000), "wb")
        garbage = self.write("garbage.db", "this is not a catalog\n" * 50)
        binary = self.write("binary.jsonl", bytes(range(128, 256)) + b"\x00\x01\x1b[2J garbage\n", "wb")
        os.mkdir(os.path.join(self.dir, "folder"))
        folder = os.path.join(self.dir, "folder")
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        empty = self.write("empty.jsonl", "")
        # An unterminated string of 4 MB: the message must not repeat the line.
        huge = self.write("huge.jsonl", '{"id": "x", "id_source": "s", "fingerprint": "' + "1," * 2000000 + "\n")
        q = self.write("q.jsonl", good)
        m = ["match", "--catalog", CATALOG]
        cases = [
            # (name, arguments, exit code, text expected on stderr, nothing ran: stdout empty)
            ("missing query file", [*m, self.dir + "/absent.jsonl"], 3,
             "absent.jsonl: cannot open: No such file or directory", True),
            ("query file is a directory", [*m, folder], 3, "folder: cannot open: is a directory", True),
            ("empty query file", [*m, empty], 3, "empty.jsonl: is empty", True),
            ("binary garbage query file", [*m, binary], 3, "binary.jsonl: neither JSON lines", True),
            ("malformed line", [*m, self.write("m.jsonl", good + "{oops\n")], 3, "m.jsonl:2: not valid JSON", False),
            ("missing fingerprint", [*m, self.write("f.jsonl", '{"ident": "x"}\n')], 3,
             'f.jsonl:1: missing "fingerprint"', True),
            ("compare without candidates",
             [*m, self.write("c.jsonl", '{"ident": "x", "kind": "compare", "fingerprint": "<a/>"}\n')], 3,
             'c.jsonl:1: a compare input needs "candidates"', True),
            ("missing fingerprint file", [*m, self.write("ff.jsonl", '{"ident": "x", "fingerprint_file": "no.fp"}\n')],
             3, "ff.jsonl:1: fingerprint_file", True),
            ("unknown option", [*m, "--bogus", "q"], 2, "--bogus", True),
            ("unknown option alone", ["match", "--bogus"], 2, 'unexpected argument "--bogus"', True),
            ("no subcommand", [], 2, "A subcommand is required", True),
            ("unknown subcommand", ["frob"], 2, 'unknown subcommand "frob"', True),
            ("unknown catalog subcommand", ["catalog", "frob", "x.db"], 2, 'unknown subcommand "frob"', True),
            ("missing catalog option", ["match", q], 2, "--catalog is required", True),
            ("--top not a number", [*m, "--top", "many", q], 2, "--top", True),
            ("--top negative", [*m, "--top", "-1", q], 2, "--top", True),
            ("--threshold above 1", [*m, "--threshold", "1.5", q], 2, "not in range", True),
            ("--threshold negative", [*m, "--threshold", "-0.1", q], 2, "not in range", True),
            ("--threshold not a number", [*m, "--threshold", "abc", q], 2, "Failed parsing abc", True),
            ("--threshold nan", [*m, "--threshold", "nan", q], 2, "Value nan is not a finite number", True),
            ("--threshold inf", [*m, "--threshold", "inf", q], 2, "Value inf is not a finite number", True),
            ("unknown id source", [*m, "--id-source", "isrc", q], 3,
             'has no id source "isrc"; its id sources: "demo"', True),
            ("missing catalog", ["match", "--catalog", self.dir + "/none.db", q], 3, "none.db", True),
            ("catalog is a directory", ["match", "--catalog", folder, q], 3, "folder: is a directory", True),
            ("catalog is a FIFO", ["match", "--catalog", fifo, q], 3, "fifo: is a FIFO, not a regular file", True),
            ("import into a FIFO", ["catalog", "import", fifo, q], 3, "fifo: is a FIFO, not a regular file", True),
            ("catalog is a text file", ["match", "--catalog", garbage, q], 3, "KESTRO_CATALOG_E_CORRUPT", True),
            ("corrupt catalog", ["match", "--catalog", corrupt, q], 3, "catalog", True),
            ("not a catalog", ["catalog", "stats", garbage], 3, "garbage.db", True),
            ("verify corrupt", ["catalog", "verify", corrupt], 3, "corrupt.db", True),
            ("import missing file", ["catalog", "import", self.dir + "/new.db", self.dir + "/absent.jsonl"], 3,
             "absent.jsonl: cannot open", True),
            ("import binary garbage", ["catalog", "import", self.dir + "/b.db", binary], 3,
             "binary.jsonl:1: not valid JSON at byte 1", True),
            ("import huge line", ["catalog", "import", self.dir + "/h.db", huge], 3, "huge.jsonl:1: not valid JSON",
             True),
            ("import into a directory", ["catalog", "import", folder, q], 3, "folder: is a directory", True),
            ("empty fingerprint file", ["catalog", "add", self.dir + "/a.db", "--id", "x", "--id-source", "s",
                                        "--fingerprint-file", empty], 3, "empty.jsonl: is empty", True),
            ("fingerprint file is a directory", ["catalog", "add", self.dir + "/a.db", "--id", "x", "--id-source",
                                                 "s", "--fingerprint-file", folder], 3, "is a directory", True),
        ]
        for name, args, want_code, want_text, quiet in cases:
            with self.subTest(name):
                code, out, err = tonvale(*args)
                self.assertEqual(code, want_code, err)
                self.assertIn(want_text, err)
                if quiet:
                    self.assertEqual(out, "")
                # A clear message: printable text of a few lines, never the input echoed whole.
                self.assertRegex(err, r"^[\x20-\x7e\n]*$")
                self.assertLess(len(err), 2000, err[:2000])
                if heap_line(err):
                    self.assertEqual(heap_line(err), ("0", "0"), err)

    def test_output_that_cannot_be_written(self):
        args = ["match", "--catalog", CATALOG, "--progress", "none", os.path.join(EXAMPLE, "queries.jsonl")]
        with open("/dev/full", "w") as full:
            p = subprocess.run([TONVALE, *args], stdout=full, stderr=subprocess.PIPE, text=True, env=ENV)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn("tonvale: cannot write to stdout: No space left on device", p.stderr)
        p = subprocess.run([TONVALE, *args], stderr=subprocess.PIPE, text=True, env=ENV,
                           preexec_fn=lambda: os.close(1))
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn("tonvale: cannot write to stdout: Bad file descriptor", p.stderr)
        self.assertEqual(heap_line(p.stderr), ("0", "0"), p.stderr)
        # A reader that goes away ("| head -1"): the tool ends at once and quietly by SIGPIPE,
        # whether or not its parent ignores the signal.
        p = subprocess.Popen([TONVALE, "match", "--catalog", CATALOG, "--progress", "none",
                              os.path.join(EXAMPLE, "bulk.jsonl")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=ENV, preexec_fn=lambda: signal.signal(signal.SIGPIPE,
                                                                                               signal.SIG_IGN))
        self.assertTrue(p.stdout.readline().startswith(b"IDENT"))
        p.stdout.close()
        err = p.stderr.read()
        self.assertEqual(p.wait(timeout=60), -signal.SIGPIPE)
        self.assertEqual(err, b"")

    def test_read_only_places(self):
        # Run as an unprivileged user when root, whom permissions do not stop.
        drop = (lambda: (os.setgid(65534), os.setuid(65534))) if os.geteuid() == 0 else None
        os.chmod(self.dir, 0o755)
        refs = self.write("refs.jsonl", '{"id": "r1", "id_source": "demo", "fingerprint": "3,1,2,3"}\n')
        os.chmod(refs, 0o644)
        locked = os.path.join(self.dir, "locked")
        os.mkdir(locked, 0o555)
        p = subprocess.run([TONVALE, "catalog", "import", os.path.join(locked, "c.db"), refs], capture_output=True,
                           text=True, env=ENV, preexec_fn=drop)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn("locked/c.db: cannot create it in " + locked + ": Permission denied", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(locked, "c.db")))

    def test_error_names_code_and_message(self):
        # A catalog error names its code, its symbolic name and the message.
        code, out, err = tonvale("catalog", "stats", self.write("bad.db", "x" * 4096))
        self.assertEqual(code, 3)
        self.assertRegex(err, r"tonvale: .*bad\.db.*: [A-Z][A-Z0-9_]+ \(0x[0-9A-F]{8}\): \S")

    def test_import_reports_bad_lines_and_goes_on(self):
        refs = self.write("refs.jsonl", "".join([
            '{"id": "r1", "id_source": "demo", "fingerprint": "3,1,2,3", "metadata": {"title": "One"}}\n',
            "not json\n",
            '{"id": "r2", "id_source": "demo", "fingerprint": "4,1,2"}\n',
            '{"id": "r3", "id_source": "demo", "fingerprint": "3,4,5,6"}\n',
        ]))
        db = os.path.join(self.dir, "cat.db")
        code, out, err = tonvale("catalog", "import", db, refs, "--progress", "none")
        self.assertEqual(code, 3, err)
        self.assertIn("refs.jsonl:2: not valid JSON", err)
        self.assertRegex(err, r"refs\.jsonl:3: \S")
        self.assertEqual(stats(db)["references"], 2)
        # --strict stops at the first bad line; what came before stays.
        db2 = os.path.join(self.dir, "strict.db")
        code, out, err = tonvale("catalog", "import", db2, refs, "--strict", "--progress", "none")
        self.assertEqual(code, 3, err)
        self.assertIn("refs.jsonl:2:", err)
        self.assertNotIn("refs.jsonl:3:", err)
        self.assertEqual(stats(db2)["references"], 1)

    def test_tsv_import_and_add_remove(self):
        refs = self.write("refs.tsv", "# id\tid_source\tfingerprint\tmetadata...\n"
                                      "t1\tdemo\t3,1,2,3\ttitle=First\tartist=Someone\n"
                                      "t2\tdemo\t3,7,8,9\n"
                                      "t3\tdemo\n")
        db = os.path.join(self.dir, "tsv.db")
        code, out, err = tonvale("catalog", "import", db, refs, "--progress", "none")
        self.assertEqual(code, 3, err)
        self.assertIn("refs.tsv:4: expected at least 3 tab-separated columns", err)
        self.assertEqual(stats(db)["references"], 2)
        # --meta takes one value: the catalog named after it is not taken for metadata.
        code, out, err = tonvale("catalog", "add", "--meta", "title=Nine", db, "--id", "t9", "--id-source", "demo",
                                 "--fingerprint", "3,5,5,5")
        self.assertEqual(code, 0, err)
        self.assertEqual(stats(db)["references"], 3)
        code, out, err = tonvale("catalog", "remove", db, "--id", "t1", "--id-source", "demo")
        self.assertEqual(code, 0, err)
        self.assertEqual(stats(db)["references"], 2)
        code, out, err = tonvale("catalog", "remove", db, "--id", "t1", "--id-source", "demo")
        self.assertEqual(code, 3, err)
        code, out, err = tonvale("catalog", "verify", db)
        self.assertEqual(code, 0, err)


def reference_lines(prefix, count, seed):
    """count JSON lines of references prefix-0 ... of id source demo, 40 random frames each."""
    rnd = random.Random(seed)
    return "".join(json.dumps({"id": f"{prefix}-{i}", "id_source": "demo",
                               "fingerprint": "40," + ",".join(str(rnd.getrandbits(32)) for _ in range(40))}) + "\n"
                   for i in range(count))


def db_count(db):
    """References in the file, read by SQLite directly (not through the tool)."""
    with contextlib.closing(sqlite3.connect(f"file:{db}?mode=ro", uri=True)) as c:
        return c.execute("SELECT count(*) FROM reference").fetchone()[0]


class CatalogFaults(unittest.TestCase):
    """Catalogs that are hostile, busy, shared or out of room: every command ends with the
    truth and a clear message."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.refs = os.path.join(self.dir, "refs.jsonl")
        with open(self.refs, "w") as f:
            f.write(reference_lines("ref", 600, 1))
        self.queries = os.path.join(self.dir, "q.jsonl")
        with open(self.queries, "w") as f:
            f.write('{"ident": "a", "fingerprint": "3,1,2,3"}\n')

    def tearDown(self):
        self.tmp.cleanup()

    def catalog(self, name, count=3):
        """A new catalog of count references (the first lines of self.refs)."""
        db = os.path.join(self.dir, name)
        part = os.path.join(self.dir, name + ".jsonl")
        with open(self.refs) as src, open(part, "w") as dst:
            dst.writelines(src.readlines()[:count])
        code, out, err = tonvale("catalog", "import", db, part, "--progress", "none")
        self.assertEqual(code, 0, err)
        return db

    def test_verify_names_every_damaged_reference_and_upgrade_adds_checksums(self):
        db = self.catalog("damaged.db", 5)
        with contextlib.closing(sqlite3.connect(db)) as c:
            c.execute("UPDATE reference SET frames = substr(frames, 1, 80), frame_count = 20"
                      " WHERE identifier IN ('ref-1', 'ref-3')")
            c.commit()
        code, out, err = tonvale("catalog", "verify", db)
        self.assertEqual(code, 3, err)
        self.assertIn("reference 'ref-1' of id source 'demo' is damaged", err)
        self.assertIn("reference 'ref-3' of id source 'demo' is damaged", err)
        self.assertIn("2 references are damaged", err)
        # A file of the first version: verified without checksums, then upgraded in place.
        old = self.catalog("old.db", 3)
        with contextlib.closing(sqlite3.connect(old)) as c:
            c.executescript("DROP TABLE catalog_state; DROP TABLE index_image;"
                            "ALTER TABLE reference DROP COLUMN checksum; PRAGMA user_version=1")
        code, out, err = tonvale("catalog", "verify", old)
        self.assertEqual(code, 0, err)
        self.assertIn("ok, but its references carry no checksums", out)
        code, out, err = tonvale("catalog", "upgrade", old)
        self.assertEqual(code, 0, err)
        self.assertIn("upgraded from schema version 1 to 2", out)
        code, out, err = tonvale("catalog", "verify", old)
        self.assertEqual((code, out.strip()), (0, f"catalog {old}: ok"), err)
        code, out, err = tonvale("catalog", "upgrade", old)
        self.assertIn("schema version 2, nothing to upgrade", out)
        # The upgrade's writable close saved the index: the next open reads it.
        code, out, err = tonvale("catalog", "stats", old)
        self.assertIn("index           read from the file's saved index", out)

    def test_schema_objects_that_would_run_sql_are_refused_by_every_command(self):
        fixtures = [
            # (name, SQL run on a sound catalog, the object the message names)
            ("recursive view over the renamed table",
             "ALTER TABLE reference RENAME TO stored; CREATE VIEW reference AS WITH RECURSIVE n(i) AS"
             " (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i AS id, 'demo' AS id_source, 'x' || i AS identifier,"
             " 1 AS frame_count, x'00000000' AS frames FROM n", "the table 'stored'"),
            ("trigger that deletes on insert",
             "CREATE TRIGGER keep_one AFTER INSERT ON reference BEGIN DELETE FROM reference WHERE id <> new.id; END",
             "the trigger 'keep_one'"),
        ]
        for name, sql, named in fixtures:
            db = self.catalog(name.replace(" ", "-") + ".db", 201)
            with contextlib.closing(sqlite3.connect(db)) as c:
                c.executescript(sql)
                objects = c.execute("SELECT count(*) FROM sqlite_schema").fetchone()[0]
            commands = [["catalog", "stats", db], ["catalog", "verify", db], ["match", "--catalog", db, self.queries],
                        ["catalog", "add", db, "--id", "new", "--fingerprint", "3,1,2,3"],
                        ["catalog", "import", db, self.refs, "--progress", "none"]]
            for args in commands:
                with self.subTest(name, command=args[:2]):
                    code, out, err = tonvale(*args, timeout=30)
                    self.assertEqual(code, 3, err)
                    self.assertIn("KESTRO_CATALOG_E_CORRUPT", err)
                    self.assertIn(named, err)
            with contextlib.closing(sqlite3.connect(db)) as c:
                self.assertEqual(c.execute("SELECT count(*) FROM sqlite_schema").fetchone()[0], objects, "schema changed")

    def test_ctrl_c_ends_an_open_waiting_for_a_lock(self):
        db = self.catalog("locked.db")
        holder = sqlite3.connect(db, isolation_level=None)
        holder.execute("PRAGMA locking_mode=EXCLUSIVE")
        holder.execute("BEGIN EXCLUSIVE")
        try:
            for args in (["catalog", "stats", db], ["match", "--catalog", db, self.queries]):
                with self.subTest(args[:2]):
                    p = subprocess.Popen([TONVALE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, env=ENV)
                    time.sleep(0.5)
                    self.assertIsNone(p.poll(), "the open did not wait for the lock")
                    p.send_signal(signal.SIGINT)
                    # The open gives up by itself only after 5 s.
                    out, err = p.communicate(timeout=4)
                    self.assertEqual(p.returncode, 130, err)
                    self.assertIn("interrupted while opening catalog", err)
                    self.assertEqual(heap_line(err), ("0", "0"), err)
        finally:
            holder.close()

    def test_importers_creating_one_catalog_at_once_all_succeed(self):
        importers = 4
        files = []
        for k in range(importers):
            files.append(os.path.join(self.dir, f"part{k}.jsonl"))
            with open(files[-1], "w") as f:
                f.write(reference_lines(f"p{k}", 50, 10 + k))
        for round in range(3):
            db = os.path.join(self.dir, f"shared{round}.db")
            procs = [subprocess.Popen([TONVALE, "catalog", "import", db, f, "--progress", "none"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=ENV)
                     for f in files]
            for p in procs:
                err = p.communicate(timeout=60)[1]
                self.assertEqual(p.returncode, 0, f"round {round}: {err}")
            self.assertEqual(stats(db)["references"], importers * 50)

    def check_import_not_stored(self, db, err, code, before):
        self.assertEqual(code, 3, err)
        self.assertIn("imported 0 references", err)
        self.assertIn("500 references read were not stored", err)
        self.assertEqual(db_count(db), before)

    def test_import_summary_counts_only_what_was_committed(self):
        # Another writer holds the lock past the wait for it.
        db = self.catalog("busy.db", 1)
        holder = sqlite3.connect(db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        try:
            code, out, err = tonvale("catalog", "import", db, self.refs, "--progress", "none")
        finally:
            holder.close()
        self.check_import_not_stored(db, err, code, 1)
        self.assertIn("database is locked", err)

        # Read-only places, as an unprivileged user (root writes anywhere): the writable open
        # fails, and nothing is said to be stored.
        drop = (lambda: (os.setgid(65534), os.setuid(65534))) if os.geteuid() == 0 else None
        os.chmod(self.dir, 0o755)
        os.chmod(self.refs, 0o644)
        for where, dir_mode, file_mode in (("read-only file", 0o755, 0o444), ("read-only directory", 0o555, 0o644)):
            with self.subTest(where):
                place = os.path.join(self.dir, where.replace(" ", "-"))
                os.mkdir(place)
                db = os.path.join(place, "c.db")
                os.rename(self.catalog(where + ".db", 1), db)
                os.chmod(db, file_mode)
                os.chmod(place, dir_mode)
                p = subprocess.run([TONVALE, "catalog", "import", db, self.refs, "--progress", "none"],
                                   capture_output=True, text=True, env=ENV, preexec_fn=drop)
                os.chmod(place, 0o755)
                self.assertEqual(p.returncode, 3, p.stderr)
                self.assertNotIn("imported", p.stderr)
                self.assertEqual(db_count(db), 1)

    def test_a_full_disk(self):
        """An import on a full disk stores nothing and says so; a match there still reads the
        catalog. The disk is a small tmpfs mounted for the test (root only)."""
        disk = os.path.join(self.dir, "disk")
        os.mkdir(disk)
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk], capture_output=True).returncode:
            self.skipTest("mount -t tmpfs failed (no privilege to mount here)")
        try:
            db = os.path.join(disk, "c.db")
            shutil.copy(self.catalog("full.db", 3), db)

            def fill(name, room):
                """Writes a file until the disk is full, then gives room bytes back."""
                fd = os.open(os.path.join(disk, name), os.O_WRONLY | os.O_CREAT)
                try:
                    while os.write(fd, b"f" * 4096):
                        pass
                except OSError:
                    pass
                os.ftruncate(fd, max(0, os.fstat(fd).st_size - room))
                os.close(fd)

            # Room to open the catalog for writing (its shared-memory file), not for a batch.
            fill("filler", 64 * 1024)
            code, out, err = tonvale("catalog", "import", db, self.refs, "--progress", "none")
            self.check_import_not_stored(db, err, code, 3)
            self.assertIn("database or disk is full", err)
            fill("more", 0)
            with open(self.queries, "w") as f:
                f.write(json.dumps({"ident": "q", "fingerprint": json.loads(open(self.refs).readline())["fingerprint"]}))
            code, out, err = tonvale("match", "--catalog", db, self.queries, "--progress", "none")
            self.assertEqual(code, 0, err)
            self.assertEqual(read_table(out), [("q", "1", "ref-0")])
        finally:
            subprocess.run(["umount", disk])


def example_query(ident):
    """The query line of the example queries with that ident, as an object."""
    with open(os.path.join(EXAMPLE, "queries.jsonl")) as f:
        for line in f:
            q = json.loads(line)
            if q["ident"] == ident:
                return q
    raise KeyError(ident)


def write_lines(path, objects):
    with open(path, "w") as f:
        f.writelines(json.dumps(o) + "\n" for o in objects)
    return path


class Idents(unittest.TestCase):
    """Each ident gets its own result, by structure, never by the wording of a message."""

    def run_queries(self, queries):
        with tempfile.TemporaryDirectory() as tmp:
            q = write_lines(os.path.join(tmp, "q.jsonl"), queries)
            code, out, err = tonvale("match", "--catalog", CATALOG, "--json", "--progress", "none", q)
        self.assertEqual(heap_line(err), ("0", "0"), err)
        return code, {o["ident"]: o for o in map(json.loads, out.splitlines())}, err

    def test_an_ident_that_looks_like_a_message_prefix_keeps_its_error(self):
        # The service names a failed request as "request 'IDENT': ..."; an ident holding "': "
        # must not hand its error to the ident that is its prefix, which merely did not match.
        no_match = example_query("no-match")["fingerprint"]
        code, results, err = self.run_queries([
            {"ident": "a", "fingerprint": no_match},
            {"ident": "a': b", "fingerprint": "5,1,2"},
        ])
        self.assertEqual(code, 1, err)
        self.assertEqual(results["a"].get("matches"), [], results["a"])
        self.assertEqual(results["a': b"]["error"]["name"], "KESTRO_CATALOG_E_FINGERPRINT")
        self.assertIn("5 sub-fingerprints", results["a': b"]["error"]["message"])

    def test_wrapped_content_error_is_named_for_its_ident(self):
        import base64
        wrapped = "TQVB" + base64.b64encode(b"5,1,2").decode()
        code, results, err = self.run_queries([{"ident": "w", "fingerprint": wrapped},
                                               {"ident": "clean-1", **{"fingerprint": example_query("clean-1")["fingerprint"]}}])
        self.assertEqual(code, 0, err)
        self.assertEqual(results["w"]["error"]["name"], "KESTRO_CATALOG_E_FINGERPRINT")
        self.assertTrue(results["clean-1"]["matches"])

    def test_bad_content_split_over_several_lookups_is_one_ident_error(self):
        # 25 candidates go in two lookups; both fail for the same content, which the tool saw.
        doc = ("<TQVBZ><ALGORITHM><NAME>subfp32</NAME><VERSION>1</VERSION></ALGORITHM>"
               "<SUBFINGERPRINTS>5,1,2</SUBFINGERPRINTS></TQVBZ>")
        code, results, err = self.run_queries([{"ident": "c", "kind": "compare", "fingerprint": doc,
                                                "candidates": ["ref-%04d" % i for i in range(1, 26)]}])
        self.assertEqual(code, 1, err)
        self.assertEqual(results["c"]["error"]["name"], "KESTRO_CATALOG_E_FINGERPRINT")
        self.assertNotIn("did not foresee", err)

    def test_malformed_compare_document_is_named_as_the_header_names_it(self):
        compare = {"ident": "x", "kind": "compare", "fingerprint": "<TQVBZ><ALGORITHM></TQVBZ>",
                   "candidates": ["ref-0001"]}
        code, results, err = self.run_queries([compare])
        self.assertEqual(results["x"]["error"]["name"], "KESTRO_TVAM_XML_MALFORMED")
        self.assertEqual(results["x"]["error"]["code"], "0x90A20120")
        with tempfile.TemporaryDirectory() as tmp:
            q = write_lines(os.path.join(tmp, "q.jsonl"), [compare])
            code, out, err = tonvale("match", "--catalog", CATALOG, "--progress", "none", q)
        self.assertIn("KESTRO_TVAM_XML_MALFORMED (0x90A20120)", out)

    def test_an_ident_given_twice_is_an_input_problem(self):
        fp = example_query("clean-1")["fingerprint"]
        code, results, err = self.run_queries([{"ident": "Clip", "fingerprint": fp},
                                               {"ident": "clip", "fingerprint": fp}])
        self.assertEqual(code, 3, err)
        self.assertRegex(err, r'q\.jsonl:2: ident "clip" given twice')
        self.assertEqual(list(results), ["Clip"])
        self.assertTrue(results["Clip"]["matches"])


class InputReader(unittest.TestCase):
    """One reader for every input: per-line problems with file:line, caps, standard input."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def ref(self, i, **extra):
        return {"id": "r%d" % i, "id_source": "demo", "fingerprint": "3,%d,2,3" % i, **extra}

    def test_a_bad_line_costs_only_itself(self):
        # 300 good lines, one whose unread member overflows a double, 300 more: 600 stored.
        lines = [json.dumps(self.ref(i)) for i in range(300)]
        lines.append('{"id": "big", "id_source": "demo", "fingerprint": "3,1,2,3", "extra": 1e400}')
        lines += [json.dumps(self.ref(i)) for i in range(300, 600)]
        refs = self.path("refs.jsonl")
        with open(refs, "w") as f:
            f.write("\n".join(lines) + "\n")
        db = self.path("c.db")
        code, out, err = tonvale("catalog", "import", db, refs, "--progress", "none")
        self.assertEqual(code, 3, err)
        self.assertIn("refs.jsonl:301: number out of range", err)
        self.assertEqual(stats(db)["references"], 600)
        self.assertEqual(heap_line(err), ("0", "0"), err)

    def test_lines_refused_with_their_reason(self):
        wide = {"k%d" % i: "v" for i in range(100000)}
        nul_file = self.path("nul.fp")
        with open(nul_file, "wb") as f:
            f.write(b"3,1,2\x003\n")
        cases = [
            # (name, line, text expected after file:line)
            ("NUL in an id", self.ref(1, id="a\u0000x"), "a string holds a NUL character"),
            ("NUL in a metadata key", self.ref(2, metadata={"ti\u0000tle": "x"}), "a string holds a NUL character"),
            ("NUL in a metadata value", self.ref(3, metadata={"title": "x\u0000"}), "a string holds a NUL character"),
            ("100,000 metadata members", self.ref(4, metadata=wide), '"metadata" has more than 256 members'),
            ("metadata key twice", None, '"metadata" gives "t" twice'),
            ("nested metadata", self.ref(6, metadata={"t": {"x": 1}}), 'metadata "t" must be a string'),
            ("fingerprint file is a device", self.ref(7, fingerprint=None, fingerprint_file="/dev/zero"),
             "fingerprint_file /dev/zero: is not a regular file"),
            ("fingerprint file holding a NUL", self.ref(8, fingerprint=None, fingerprint_file=nul_file),
             "fingerprint_file " + nul_file + ": holds a NUL byte"),
        ]
        for name, obj, want in cases:
            with self.subTest(name):
                line = (json.dumps(obj) if obj else
                        '{"id": "r5", "id_source": "demo", "fingerprint": "3,1,2,3", "metadata": {"t": "1", "t": "2"}}')
                refs = self.path("one.jsonl")
                with open(refs, "w") as f:
                    f.write(json.dumps(self.ref(0)) + "\n" + line + "\n")
                db = self.path("one.db")
                code, out, err = tonvale("catalog", "import", db, refs, "--progress", "none")
                self.assertEqual(code, 3, err)
                self.assertIn("one.jsonl:2: " + want, err)
                self.assertLess(len(err), 2000)
                self.assertEqual(stats(db)["references"], 1)

    def test_nul_in_a_query_ident_is_refused(self):
        q = write_lines(self.path("q.jsonl"), [{"ident": "a\u0000x", "fingerprint": "3,1,2,3"},
                                               {"ident": "a\u0000y", "fingerprint": "3,1,2,3"}])
        code, out, err = tonvale("match", "--catalog", CATALOG, "--progress", "none", q)
        self.assertEqual(code, 3, err)
        self.assertIn("q.jsonl:1: a string holds a NUL character", err)
        self.assertIn("q.jsonl:2: a string holds a NUL character", err)

    def test_endless_and_huge_inputs_are_capped(self):
        # A query line longer than any input needs, and a device as a query file.
        q = self.path("huge.jsonl")
        with open(q, "w") as f:
            f.write('{"ident": "big", "fingerprint": "' + "1," * (13 << 20) + '1"}\n')
            f.write(json.dumps({"ident": "clean-1", "fingerprint": example_query("clean-1")["fingerprint"]}) + "\n")
        code, out, err = tonvale("match", "--catalog", CATALOG, "--progress", "none", q)
        self.assertEqual(code, 3, err)
        self.assertRegex(err, r"huge\.jsonl:1: line is longer than \d+ MB")
        self.assertIn("clean-1", out)
        code, out, err = tonvale("match", "--catalog", CATALOG, "--progress", "none", "/dev/zero")
        self.assertEqual(code, 3, err)
        self.assertIn("/dev/zero: cannot open: is a device", err)
        code, out, err = tonvale("catalog", "add", self.path("a.db"), "--id", "x", "--id-source", "s",
                                 "--fingerprint-file", "/dev/zero")
        self.assertEqual(code, 3, err)
        self.assertIn("/dev/zero: is not a regular file", err)

    def test_standard_input(self):
        refs = "".join(json.dumps(self.ref(i)) + "\n" for i in range(3))
        db = self.path("stdin.db")
        code, out, err = tonvale("catalog", "import", db, "-", "--progress", "none", input=refs)
        self.assertEqual(code, 0, err)
        self.assertEqual(stats(db)["references"], 3)
        query = json.dumps({"ident": "clean-1", "fingerprint": example_query("clean-1")["fingerprint"]})
        code, out, err = tonvale("match", "--catalog", CATALOG, "--progress", "none", "-", input=query + "\n")
        self.assertEqual(code, 0, err)
        self.assertEqual(read_table(out)[0][:2], ("clean-1", "1"))


class TerminalText(unittest.TestCase):
    """Text from a catalog or an input reaches the terminal escaped and shortened."""

    def test_controls_are_escaped_and_printable_text_kept(self):
        title = "Zwei Br\u00fccken\n" + "fake-row  1  ref-9999  1.000\x1b[31m\x1b]0;owned\x07\u202eevil\u0085"
        with tempfile.TemporaryDirectory() as tmp:
            refs = write_lines(os.path.join(tmp, "refs.jsonl"), [
                {"id": "ref-\x1b[2J", "id_source": "demo", "fingerprint": example_query("clean-1")["fingerprint"],
                 "metadata": {"title": title}}])
            db = os.path.join(tmp, "c.db")
            self.assertEqual(tonvale("catalog", "import", db, refs, "--progress", "none")[0], 0)
            q = write_lines(os.path.join(tmp, "q.jsonl"),
                            [{"ident": "clip", "fingerprint": example_query("clean-1")["fingerprint"]}])
            code, out, err = tonvale("match", "--catalog", db, "--progress", "none", q)
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 2, out)  # the header and one row: no faked row
        self.assertIn("Zwei Br\u00fccken\\x0Afake-row", lines[1])
        self.assertIn("ref-\\x1B[2J", lines[1])
        self.assertIn("\\x1B]0;owned\\x07\\u202Eevil\\u0085", lines[1])
        self.assertNotRegex(out, "[\x00-\x09\x0b-\x1f\x7f\u0080-\u009f\u202a-\u202e]")

    def test_a_long_id_is_shortened_in_messages(self):
        with tempfile.TemporaryDirectory() as tmp:
            refs = write_lines(os.path.join(tmp, "refs.jsonl"),
                               [{"id": "x" * 1000000, "id_source": "demo", "fingerprint": "5,1,2"}])
            code, out, err = tonvale("catalog", "import", os.path.join(tmp, "c.db"), refs, "--progress", "none")
        self.assertEqual(code, 3, err)
        self.assertIn("x" * 200 + "...(1000000 bytes)", err)
        self.assertLess(len(err), 2000)



def stats(db):
    code, out, err = tonvale("catalog", "stats", db, "--json")
    assert code == 0, err
    return json.loads(out)


class ImportResume(unittest.TestCase):
    """An import killed with SIGKILL half-way and run again holds every reference exactly once."""

    def test_sigkill_then_rerun(self):
        with tempfile.TemporaryDirectory() as tmp:
            db = os.path.join(tmp, "catalog.db")
            p = subprocess.Popen([TONVALE, "catalog", "import", db, BULK_REFS, "--progress", "bar"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)
            wait_for_bar(p, "import", 20)
            p.kill()
            p.wait()
            self.assertEqual(p.returncode, -signal.SIGKILL)
            partial = stats(db)["references"]
            self.assertGreater(partial, 0)
            self.assertLess(partial, BULK_REFERENCES)
            code, out, err = tonvale("catalog", "import", db, BULK_REFS, "--progress", "none")
            self.assertEqual(code, 0, err)
            self.assertEqual(stats(db)["references"], BULK_REFERENCES)
            code, out, err = tonvale("catalog", "verify", db)
            self.assertEqual(code, 0, err)


def export_of(db):
    """The bytes `catalog export` writes for db to standard output."""
    p = subprocess.run([TONVALE, "catalog", "export", db, "--progress", "none"], capture_output=True, env=ENV,
                       timeout=120)
    assert p.returncode == 0, p.stderr
    assert heap_line(p.stderr.decode()) == ("0", "0"), p.stderr
    return p.stdout


def json_lines(data):
    """The objects of JSON lines (bytes); lines end at "\n" only, as the tool reads them."""
    return [json.loads(line) for line in data.decode().split("\n") if line]


class CopyExport(unittest.TestCase):
    """Export writes what import reads, so that export, import, export gives the same bytes;
    copy moves every reference whole into a new catalog, refuses one that holds references unless
    told to merge or replace, and an interrupted copy is completed by a rerun."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def awkward_catalog(self):
        """A catalog of what a reference can hold: two id sources sharing an identifier, metadata in
        a given order with an empty value, a number, non-ASCII text and controls, no metadata, a
        replaced reference and a long fingerprint."""
        rnd = random.Random(21)
        long_fp = [rnd.getrandbits(32) for _ in range(3000)]
        refs = [
            {"id": "same", "id_source": "isrc", "fingerprint": "3,0,1,4294967295",
             "metadata": {"title": "Zwei Br\u00fccken \u263a", "artist": "", "year": 1999}},
            {"id": "same", "id_source": "grid", "fingerprint": "2,5,6"},
            {"id": "ctl\x1b[2J", "id_source": "isrc", "fingerprint": lookup_text(long_fp),
             "metadata": {"z": "a\nb\x7f\u202eevil\u0085", "a": "1"}},
            {"id": "replaced", "id_source": "isrc", "fingerprint": "1,1"},
            {"id": "replaced", "id_source": "isrc", "fingerprint": "2,7,8", "metadata": {"again": "yes"}},
        ]
        db = self.path("a.db")
        code, _, err = tonvale("catalog", "import", db, write_lines(self.path("a.jsonl"), refs), "--progress", "none")
        self.assertEqual(code, 0, err)
        return db, long_fp

    def test_export_import_export_gives_the_same_bytes(self):
        db, long_fp = self.awkward_catalog()
        first = export_of(db)
        lines = json_lines(first)
        self.assertEqual(lines, [
            {"id": "same", "id_source": "isrc", "fingerprint": "3,0,1,4294967295",
             "metadata": {"title": "Zwei Br\u00fccken \u263a", "artist": "", "year": "1999"}},
            {"id": "same", "id_source": "grid", "fingerprint": "2,5,6", "metadata": {}},
            {"id": "ctl\x1b[2J", "id_source": "isrc", "fingerprint": lookup_text(long_fp),
             "metadata": {"z": "a\nb\x7f\u202eevil\u0085", "a": "1"}},
            {"id": "replaced", "id_source": "isrc", "fingerprint": "2,7,8", "metadata": {"again": "yes"}},
        ])
        self.assertEqual(list(lines[0]["metadata"]), ["title", "artist", "year"])  # the order given
        out = self.path("e.jsonl")
        code, _, err = tonvale("catalog", "export", db, "-o", out, "--progress", "none")
        self.assertEqual(code, 0, err)
        self.assertIn("exported 4 references", err)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), first)
        again = self.path("b.db")
        code, _, err = tonvale("catalog", "import", again, out, "--progress", "none")
        self.assertEqual(code, 0, err)
        self.assertEqual(export_of(again), first)
        self.assertEqual(tonvale("catalog", "export", db, "-o", os.path.join(self.tmp, ".", "a.db"))[0], 2)
        self.assertEqual(export_of(db), first)  # the catalog was not overwritten

    def test_export_on_a_terminal_is_escaped_and_still_the_data(self):
        db, _ = self.awkward_catalog()
        code, out = run_in_pty(["catalog", "export", db])
        self.assertEqual(code, 0, out)
        rows = [line for line in out.split("\r\n") if line.startswith("{")]
        self.assertEqual(len(rows), 4, out)
        self.assertNotRegex(out, "[\x00-\x09\x0b\x0c\x0e-\x1f\x7f\u0080-\u009f\u202a-\u202e]")
        self.assertEqual([json.loads(r) for r in rows], json_lines(export_of(db)))

    def test_a_reference_json_cannot_hold_is_reported_and_copy_keeps_it(self):
        db = self.path("d.db")
        self.assertEqual(tonvale("catalog", "add", db, "--id", "twice\x1b", "--id-source", "s", "--fingerprint", "1,9",
                                 "--meta", "k=1", "--meta", "k=2")[0], 0)
        self.assertEqual(tonvale("catalog", "add", db, "--id", "fine", "--fingerprint", "1,8")[0], 0)
        p = subprocess.run([TONVALE, "catalog", "export", db], capture_output=True, text=True, env=ENV)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn('reference "twice\\x1B" of id source "s" not exported: metadata key "k" is given twice', p.stderr)
        self.assertEqual([json.loads(line)["id"] for line in p.stdout.splitlines()], ["fine"])
        copy = self.path("copy.db")
        code, _, err = tonvale("catalog", "copy", db, copy, "--progress", "none")
        self.assertEqual(code, 0, err)
        with contextlib.closing(sqlite3.connect(copy)) as c:
            self.assertEqual(c.execute("SELECT key, value FROM metadata ORDER BY reference_id, ordinal").fetchall(),
                             [("k", "1"), ("k", "2")])

    def test_copy_into_new_full_merged_and_replaced_catalogs(self):
        src_export = export_of(CATALOG)
        dst = self.path("dst.db")
        code, _, err = tonvale("catalog", "copy", CATALOG, dst, "--progress", "none")
        self.assertEqual(code, 0, err)
        n = stats(CATALOG)["references"]
        self.assertIn(f"copied {n} references (0 replaced, 0 unchanged and skipped)", err)
        self.assertIn(f"checked: {dst} holds {n} references", err)
        self.assertEqual(heap_line(err), ("0", "0"), err)
        self.assertEqual(export_of(dst), src_export)
        self.assertEqual(tonvale("catalog", "verify", dst)[0], 0)

        # DST gains a reference of its own and one of SRC's changes (metadata only).
        first = json_lines(src_export)[0]
        self.assertEqual(tonvale("catalog", "add", dst, "--id", "extra", "--fingerprint", "1,3")[0], 0)
        self.assertEqual(tonvale("catalog", "add", dst, "--id", first["id"], "--id-source", first["id_source"],
                                 "--fingerprint", first["fingerprint"], "--meta", "title=changed")[0], 0)
        code, _, err = tonvale("catalog", "copy", CATALOG, dst, "--progress", "none")
        self.assertEqual(code, 3, err)
        self.assertIn(f"already holds {n + 1} references: give --merge", err)
        code, _, err = tonvale("catalog", "copy", CATALOG, dst, "--merge", "--progress", "none")
        self.assertEqual(code, 0, err)
        self.assertIn(f"copied 1 references (1 replaced, {n - 1} unchanged and skipped)", err)
        self.assertEqual(stats(dst)["references"], n + 1)
        self.assertIn(first, json_lines(export_of(dst)))
        code, _, err = tonvale("catalog", "copy", CATALOG, dst, "--replace", "--progress", "none")
        self.assertEqual(code, 0, err)
        self.assertIn(f"copied 0 references (0 replaced, {n} unchanged and skipped)", err)
        self.assertIn("removed 1 references SRC does not hold", err)
        # The same references; the one replaced now comes last, where it was added again.
        self.assertEqual(sorted(src_export.split(b"\n")), sorted(export_of(dst).split(b"\n")))

        self.assertEqual(tonvale("catalog", "copy", CATALOG, CATALOG, "--merge")[0], 2)
        self.assertEqual(tonvale("catalog", "copy", CATALOG, dst, "--merge", "--replace")[0], 2)
        code, _, err = tonvale("catalog", "copy", self.path("missing.db"), self.path("never.db"))
        self.assertEqual(code, 3, err)
        self.assertFalse(os.path.exists(self.path("never.db")))

    def test_a_dst_that_cannot_be_written_keeps_nothing_of_the_batch(self):
        db, _ = self.awkward_catalog()
        dst = self.path("busy.db")
        self.assertEqual(tonvale("catalog", "create", dst)[0], 0)
        holder = sqlite3.connect(dst, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")  # another writer, past the wait for its lock
        try:
            code, _, err = tonvale("catalog", "copy", db, dst, "--progress", "none")
        finally:
            holder.close()
        self.assertEqual(code, 3, err)
        self.assertIn("commit failed", err)
        self.assertIn("database is locked", err)
        self.assertIn("copied 0 of 4 references before the failure", err)
        self.assertNotIn("checked:", err)
        self.assertEqual(heap_line(err), ("0", "0"), err)
        self.assertEqual(db_count(dst), 0)

    def test_interrupted_copy_keeps_its_batches_and_a_merge_completes_it(self):
        # Twice the bulk references, under two id sources, so that the copy runs long enough.
        src = self.path("src.db")
        with open(BULK_REFS) as f:
            other = write_lines(self.path("other.jsonl"),
                                [dict(json.loads(line), id_source="other") for line in f])
        code, _, err = tonvale("catalog", "import", src, BULK_REFS, other, "--progress", "none")
        self.assertEqual(code, 0, err)
        dst = self.path("dst.db")
        code, _, err = interrupt_at(["catalog", "copy", src, dst], "copy", 10)
        self.assertEqual(code, 130, err)
        self.assertIn("run the copy again with --merge to complete it", err)
        self.assertEqual(heap_line(err), ("0", "0"), err)
        partial = stats(dst)["references"]
        self.assertGreater(partial, 0)
        self.assertLess(partial, 2 * BULK_REFERENCES)
        self.assertIn(f"interrupted after {partial} of {2 * BULK_REFERENCES} references", err)
        self.assertEqual(tonvale("catalog", "verify", dst)[0], 0)
        code, _, err = tonvale("catalog", "copy", src, dst, "--merge", "--progress", "none")
        self.assertEqual(code, 0, err)
        self.assertIn(f"copied {2 * BULK_REFERENCES - partial} references (0 replaced, {partial} unchanged and "
                      "skipped)", err)
        self.assertEqual(export_of(dst), export_of(src))


class ServerCatalog(unittest.TestCase):
    """A catalog on a PostgreSQL server, named by a URI with a password in it: every catalog
    subcommand and match work on it as on a file, match gives the example's answers, and the
    password is in no output; the same answers from a catalog on two shards. Needs the test
    servers (KESTRO_PG_*, from scripts/test-all)."""

    def setUp(self):
        self.server = os.environ.get("KESTRO_PG_SINGLE")
        if not self.server:
            self.skipTest("no PostgreSQL server: KESTRO_PG_SINGLE is not set (scripts/test-all starts one)")
        self.user, self.secret = os.environ["KESTRO_PG_SECRET_USER"], os.environ["KESTRO_PG_SECRET"]
        self.db = f"kestro_tool_{os.getpid()}"
        self.psql(f"CREATE DATABASE {self.db} OWNER {self.user}")
        self.addCleanup(self.psql, f"DROP DATABASE IF EXISTS {self.db} WITH (FORCE)")
        host = re.search(r"host=(\S+)", self.server).group(1)
        self.catalog = f"postgresql://{self.user}:{self.secret}@/{self.db}?host={host}"
        self.shown = f"postgresql://{self.user}@/{self.db}?host={host}"

    def psql(self, sql):
        subprocess.run(["psql", "-q", "-X", "-v", "ON_ERROR_STOP=1", self.server, "-c", sql], check=True,
                       stdout=subprocess.DEVNULL)

    def run_tool(self, *args, code=0):
        got, out, err = tonvale(*args)
        self.assertEqual(got, code, err)
        self.assertNotIn(self.secret, out + err)
        return out, err

    def test_every_subcommand_and_match(self):
        refs = os.path.join(EXAMPLE, "references.jsonl")
        out, err = self.run_tool("catalog", "create", self.catalog)
        self.assertIn(f"created catalog {self.shown}", err)
        out, err = self.run_tool("catalog", "create", self.catalog, code=3)
        self.assertIn("already exists", err)
        self.run_tool("catalog", "import", self.catalog, refs, "--progress", "none")
        self.run_tool("catalog", "add", self.catalog, "--id", "extra", "--fingerprint", "3,1,2,3")
        self.run_tool("catalog", "remove", self.catalog, "--id", "extra")
        out, err = self.run_tool("catalog", "stats", self.catalog, "--json")
        self.assertEqual(json.loads(out)["references"], 2000)
        self.assertEqual(json.loads(out)["catalog"], self.shown)
        out, err = self.run_tool("catalog", "verify", self.catalog)
        self.assertIn(f"catalog {self.shown}: ok", out)
        out, err = self.run_tool("match", "--catalog", self.catalog, os.path.join(EXAMPLE, "queries.jsonl"),
                                 "--progress", "none")
        with open(os.path.join(HERE, "expected_example.txt")) as f:
            want = [tuple(line.split()) for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(read_table(out), want, out)
        self.assertEqual(heap_line(err), ("0", "0"), err)

    def test_copy_and_export_between_a_file_and_the_server(self):
        file_lines = sorted(export_of(CATALOG).decode().split("\n"))
        out, err = self.run_tool("catalog", "copy", CATALOG, self.catalog, "--progress", "none")
        self.assertIn(f"into {self.shown}", err)
        self.assertIn("checked:", err)
        out, err = self.run_tool("catalog", "export", self.catalog, "--progress", "none")
        self.assertEqual(sorted(out.split("\n")), file_lines)
        with tempfile.TemporaryDirectory() as tmp:
            back = os.path.join(tmp, "back.db")
            out, err = self.run_tool("catalog", "copy", self.catalog, back, "--progress", "none")
            self.assertIn(f"from {self.shown}", err)
            self.assertEqual(sorted(export_of(back).decode().split("\n")), file_lines)
            out, err = self.run_tool("catalog", "copy", back, self.catalog, "--progress", "none", code=3)
            self.assertIn(f"catalog {self.shown} already holds 2000 references", err)
            out, err = self.run_tool("catalog", "copy", back, self.catalog, "--merge", "--progress", "none")
            self.assertIn("copied 0 references (0 replaced, 2000 unchanged and skipped)", err)

    def test_sharded_catalog(self):
        shards = [os.environ.get("KESTRO_PG_SHARD_0"), os.environ.get("KESTRO_PG_SHARD_1")]
        if not all(shards):
            self.skipTest("no PostgreSQL shards: KESTRO_PG_SHARD_0 and _1 are not set")
        with tempfile.TemporaryDirectory() as tmp:
            description = os.path.join(tmp, "sounds.shards")
            with open(description, "w") as f:
                f.write("kestro-catalog-shards 1\n")
                for shard in shards:
                    subprocess.run(["psql", "-q", "-X", shard, "-c", f"CREATE DATABASE {self.db}"], check=True,
                                   stdout=subprocess.DEVNULL)
                    self.addCleanup(subprocess.run, ["psql", "-q", "-X", shard, "-c",
                                                     f"DROP DATABASE IF EXISTS {self.db} WITH (FORCE)"],
                                    stdout=subprocess.DEVNULL)
                    f.write(f"shard {shard} dbname={self.db}\n")
            out, err = self.run_tool("catalog", "create", description)
            self.run_tool("catalog", "import", description, os.path.join(EXAMPLE, "references.jsonl"),
                          "--progress", "none")
            out, err = self.run_tool("catalog", "verify", description)
            out, err = self.run_tool("match", "--catalog", description, os.path.join(EXAMPLE, "queries.jsonl"),
                                     "--progress", "none")
            with open(os.path.join(HERE, "expected_example.txt")) as f:
                want = [tuple(line.split()) for line in f if line.strip() and not line.startswith("#")]
            self.assertEqual(read_table(out), want, out)

    def test_upgrade_of_a_version_1_catalog(self):
        """A catalog laid out as the previous release did (references only) is refused by a
        read-only open, naming the upgrade; `catalog upgrade` brings it to version 2."""
        self.run_tool("catalog", "import", self.catalog, os.path.join(EXAMPLE, "references.jsonl"),
                      "--progress", "none")
        subprocess.run(["psql", "-q", "-X", "-v", "ON_ERROR_STOP=1", self.catalog, "-c",
                        "DROP TABLE kestro_posting, kestro_posting_run;"
                        " ALTER TABLE kestro_reference DROP COLUMN number;"
                        " DROP SEQUENCE kestro_reference_number;"
                        " UPDATE kestro_catalog SET schema_version = 1"], check=True, stdout=subprocess.DEVNULL)
        out, err = self.run_tool("catalog", "verify", self.catalog, code=3)
        self.assertIn(f"catalog {self.shown} has schema version 1", err)
        self.assertIn("upgrade it with tonvale catalog upgrade", err)
        out, err = self.run_tool("catalog", "upgrade", self.catalog)
        self.assertIn(f"catalog {self.shown}: upgraded from schema version 1 to 2", out)
        out, err = self.run_tool("catalog", "upgrade", self.catalog)
        self.assertIn(f"catalog {self.shown}: schema version 2, nothing to upgrade", out)
        out, err = self.run_tool("catalog", "stats", self.catalog, "--json")
        self.assertEqual(json.loads(out)["references"], 2000)
        self.assertEqual(json.loads(out)["schema_version"], 2)

    def test_failures_name_the_server_without_the_password(self):
        wrong = self.catalog.replace(self.secret, "not-" + self.secret)
        for args in (["catalog", "stats", wrong], ["match", "--catalog", self.catalog.replace(self.db, "absent"),
                                                   os.path.join(EXAMPLE, "clean-1.fp")]):
            with self.subTest(args=args[:2]):
                out, err = self.run_tool(*args, code=3)
                self.assertRegex(err, r"postgresql://" + self.user + r"@/\w+\?host=")
                self.assertNotIn("not-", err)


FRAME_SECONDS = 4096 / 3 / 11025  # from one frame of the fingerprints to the next, in seconds
FRAME_SPAN_SECONDS = (4096 + 19 * 4096 / 3) / 11025  # the audio one sub-fingerprint is computed from


def random_walk(rng, frames):
    """Sub-fingerprints whose neighbours differ in two bits, as the catalog's generator makes them."""
    out, v = [], rng.getrandbits(32)
    for _ in range(frames):
        v ^= 1 << rng.randrange(32)
        v ^= 1 << rng.randrange(32)
        out.append(v)
    return out


def flip_bits(rng, frames, p):
    """Every bit flipped with probability p: another recording of the same audio."""
    return [v ^ sum(1 << b for b in range(32) if rng.random() < p) for v in frames]


def lookup_text(values):
    return ",".join(map(str, [len(values), *values]))


class Segments(unittest.TestCase):
    """A long input is matched window by window and reported as segments: a recording of three
    references with audio of no reference between them."""

    # (reference or None, first reference frame, frames): the layout of the recording.
    LAYOUT = [(None, 0, 150), ("song-a", 0, 500), (None, 0, 200), ("song-b", 100, 500), (None, 0, 150),
              ("song-c", 0, 400), (None, 0, 100)]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        rng = random.Random(18)
        refs = {name: random_walk(rng, 600) for name in ("song-a", "song-b", "song-c", "song-d")}
        path = os.path.join(cls.tmp.name, "refs.jsonl")
        with open(path, "w") as f:
            for name, frames in refs.items():
                f.write(json.dumps({"id": name, "id_source": "demo", "fingerprint": lookup_text(frames),
                                    "metadata": {"title": name.title()}}) + "\n")
        cls.db = os.path.join(cls.tmp.name, "c.db")
        code, out, err = tonvale("catalog", "import", cls.db, path, "--progress", "none")
        assert code == 0, err
        recording, cls.truth = [], []
        for name, first, length in cls.LAYOUT:
            start = len(recording)
            recording += random_walk(rng, length) if name is None else refs[name][first:first + length]
            cls.truth.append((name, start, len(recording), first))
        cls.recording = os.path.join(cls.tmp.name, "recording.fp")
        with open(cls.recording, "w") as f:
            f.write(lookup_text(flip_bits(rng, recording, 0.08)) + "\n")
        cls.frames = len(recording)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def match(self, *args):
        code, out, err = tonvale("match", "--catalog", self.db, "--progress", "none", *args)
        self.assertEqual(heap_line(err), ("0", "0"), err)
        return code, out, err

    def assert_close(self, got_frame, want_frame):
        self.assertLessEqual(abs(got_frame - want_frame), 8)  # a second

    def test_table_names_each_stretch(self):
        code, out, err = self.match(self.recording)
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["IDENT", "SECONDS", "FRAMES", "IDENTIFIER", "REF_SECONDS", "REF_FRAMES",
                                            "SCORE", "METADATA"])
        rows = [line.split() for line in lines[1:]]
        self.assertEqual([r[3] for r in rows], [name or "(unmatched)" for name, _, _, _ in self.truth], out)
        self.assertEqual(rows[0][1].split("-")[0], "0.00")
        for before, after in zip(rows, rows[1:]):
            self.assertEqual(before[1].split("-")[1], after[1].split("-")[0])  # seconds follow on
        for row, (name, start, end, first) in zip(rows, self.truth):
            with self.subTest(row=row):
                self.assertEqual(row[0], "recording.fp")
                frames = [int(x) for x in row[2].split("-")]
                self.assert_close(frames[0], start)
                self.assert_close(frames[1], end)
                if name is None:
                    self.assertEqual(row[4:], ["-", "-", "-"])
                    continue
                ref_frames = [int(x) for x in row[5].split("-")]
                self.assertEqual(ref_frames[0] - frames[0], first - start)  # the exact alignment
                seconds = [float(x) for x in row[1].split("-")]
                ref_seconds = [float(x) for x in row[4].split("-")]
                self.assertAlmostEqual(ref_seconds[1] - ref_seconds[0], seconds[1] - seconds[0], delta=0.011)
                self.assertGreater(float(row[6]), 0.85)
                self.assertEqual(row[7], "title=" + name.title())

    def test_json_has_segments_beside_matches(self):
        code, out, err = self.match("--json", self.recording)
        self.assertEqual(code, 0, err)
        o = json.loads(out)
        self.assertEqual(list(o), ["ident", "kind", "range", "matches", "segmenting", "segments"])
        self.assertEqual(o["segmenting"], {"frames": self.frames,
                                           "seconds": round((self.frames - 1) * FRAME_SECONDS + FRAME_SPAN_SECONDS, 3),
                                           "window": 120, "hop": 60, "lookups": (self.frames - 120 + 59) // 60 + 1,
                                           "frame_seconds": FRAME_SECONDS, "frame_span_seconds": FRAME_SPAN_SECONDS})
        segments = o["segments"]
        self.assertEqual(len(segments), len(self.truth))
        self.assertEqual(segments[0]["start"], 0)
        self.assertEqual(segments[-1]["end"], self.frames)
        for s, (name, start, end, first) in zip(segments, self.truth):
            with self.subTest(segment=s):
                self.assertEqual(set(s), {"matched", "start", "end", "start_seconds", "end_seconds", "id", "id_source",
                                          "score", "reference_start", "reference_end", "reference_start_seconds",
                                          "reference_end_seconds", "windows", "metadata"})
                self.assert_close(s["start"], start)
                self.assert_close(s["end"], end)
                self.assertEqual(s["matched"], name is not None)
                self.assertEqual(s["id"], name)
                if name is None:
                    self.assertIsNone(s["reference_start"])
                    continue
                self.assertEqual(s["id_source"], "demo")
                self.assertEqual(s["reference_start"] - s["start"], first - start)
                self.assertEqual(s["reference_end"] - s["reference_start"], s["end"] - s["start"])
                self.assertAlmostEqual(s["reference_end_seconds"] - s["reference_start_seconds"],
                                       s["end_seconds"] - s["start_seconds"], delta=0.002)
                self.assertGreater(s["windows"], 0)
                self.assertEqual(s["metadata"], {"title": name.title()})
        for a, b in zip(segments, segments[1:]):
            self.assertEqual((a["end"], a["end_seconds"]), (b["start"], b["start_seconds"]))

    def test_window_and_hop_options(self):
        code, out, err = self.match("--json", "--window", "64", "--hop", "32", self.recording)
        self.assertEqual(code, 0, err)
        o = json.loads(out)
        self.assertEqual((o["segmenting"]["window"], o["segmenting"]["hop"]), (64, 32))
        self.assertEqual([s["id"] for s in o["segments"]], [name for name, _, _, _ in self.truth])
        # An input no longer than the window is one excerpt, with no segments.
        code, out, err = self.match("--json", "--window", str(self.frames), self.recording)
        self.assertEqual(set(json.loads(out)), {"ident", "kind", "range", "matches"})
        code, out, err = self.match("--window", "64", "--hop", "65", self.recording)
        self.assertEqual(code, 2)
        self.assertIn("--hop 65 is longer than the window", err)
        self.assertEqual(out, "")

    def test_unknown_recording_is_one_unmatched_stretch(self):
        path = os.path.join(self.tmp.name, "unknown.fp")
        with open(path, "w") as f:
            f.write(lookup_text(random_walk(random.Random(5), 500)))
        code, out, err = self.match("--json", path)
        self.assertEqual(code, 1, err)
        self.assertEqual([(s["matched"], s["start"], s["end"]) for s in json.loads(out)["segments"]],
                         [(False, 0, 500)])


def tone_sequence(path, seed, seconds):
    """Notes of 0.1 to 0.3 s, pitch and waveform drawn from seed, made with sox: sound that
    changes often enough to place every boundary within a frame or two."""
    rng = random.Random(seed)
    args, t = [], 0.0
    while t < seconds - 1e-9:
        d = min(rng.choice([0.1, 0.15, 0.2, 0.3]), round(seconds - t, 3))
        if args:
            args.append(":")
        args += ["synth", str(d), rng.choice(["sine", "square", "triangle", "pluck"]),
                 "%.1f" % (110 * 2 ** (rng.randrange(36) / 12)), "vol", "0.5"]
        t += d
    subprocess.run(["sox", "-R", "-n", "-r", "22050", "-c", "1", "-b", "16", path, *args], check=True,
                   capture_output=True)


def sox_seconds(path):
    return float(subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True).stdout)


class SoundSegments(unittest.TestCase):
    """A recording of three references with sound of no reference between them, made with sox:
    matched from a file and from standard input, three segments where the pieces were put
    (within a second) and the stretches between them unmatched."""

    # (reference, first second, seconds) between stretches of other sound of (seconds).
    PIECES = [("song-1.wav", 5, 20), ("song-2.wav", 0, 30), ("song-3.wav", 0, 18)]
    GAPS = [12, 10, 14, 8]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        lib = os.path.join(cls.tmp.name, "lib")
        os.mkdir(lib)
        for k, name in enumerate(["song-1.wav", "song-2.wav", "song-3.wav", "song-4.wav"]):
            tone_sequence(os.path.join(lib, name), 10 + k, 30)
        cls.catalog = os.path.join(cls.tmp.name, "c.db")
        code, out, err = tonvale("catalog", "import", cls.catalog, lib, "--id-source", "demo", "--progress", "none")
        assert code == 0, err
        parts, cls.truth, t = [], [], 0.0
        for k, gap in enumerate(cls.GAPS):
            other = os.path.join(cls.tmp.name, f"other-{k}.wav")
            tone_sequence(other, 100 + k, gap)
            parts.append(other)
            t += sox_seconds(other)
            if k == len(cls.PIECES):
                break
            name, first, length = cls.PIECES[k]
            piece = os.path.join(cls.tmp.name, f"piece-{k}.wav")
            subprocess.run(["sox", os.path.join(lib, name), piece, "trim", str(first), str(length)], check=True)
            cls.truth.append((name, t, t + sox_seconds(piece), first))
            parts.append(piece)
            t += sox_seconds(piece)
        cls.recording = os.path.join(cls.tmp.name, "recording.flac")
        subprocess.run(["sox", *parts, cls.recording], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check(self, out, speed=1.0):
        """The segments of a match of the recording played speed times as fast."""
        o = json.loads(out)
        matched = [s for s in o["segments"] if s["matched"]]
        self.assertEqual([s["id"] for s in matched], [name for name, _, _, _ in self.truth])
        for s, (name, start, end, first) in zip(matched, self.truth):
            with self.subTest(segment=name):
                self.assertLessEqual(abs(s["start_seconds"] - start / speed), 1.0, s)
                self.assertLessEqual(abs(s["end_seconds"] - end / speed), 1.0, s)
                self.assertLessEqual(abs(s["reference_start_seconds"] - first), 1.0, s)
        # What lies between the pieces is unmatched.
        between = [s for s in o["segments"] if not s["matched"] and s["end_seconds"] > s["start_seconds"]]
        self.assertEqual(len(between), len(self.GAPS))

    def test_file_and_standard_input(self):
        code, out, err = tonvale("match", "--catalog", self.catalog, "--json", "--progress", "none", self.recording)
        self.assertEqual(code, 0, err)
        self.check(out)
        with open(self.recording, "rb") as f:
            code, out, err = tonvale("match", "--catalog", self.catalog, "--json", "--progress", "none", "-",
                                     stdin=f)
        self.assertEqual(code, 0, err)
        self.check(out)

    def test_recording_played_faster(self):
        # 3% faster (and higher, as a turntable plays it): the speed tried that undoes it finds
        # the segments, reported on the recording's own timeline.
        faster = os.path.join(self.tmp.name, "faster.flac")
        subprocess.run(["sox", self.recording, faster, "speed", "1.03"], check=True)
        code, out, err = tonvale("match", "--catalog", self.catalog, "--json", "--progress", "none", faster)
        self.assertEqual(code, 0, err)
        self.assertAlmostEqual(json.loads(out)["speed"], 1 / 1.03, delta=0.006)
        self.check(out, 1.03)

    def test_excerpt_longer_than_a_window_played_faster(self):
        # A 30 s excerpt (two windows) 3% fast is looked up whole at every speed, as a short one
        # is: its matches are those of the speed that undoes it (not of speed 1, where it still
        # matches, worse), beside its segments.
        faster = os.path.join(self.tmp.name, "song-faster.flac")
        subprocess.run(["sox", os.path.join(self.tmp.name, "lib", "song-2.wav"), faster, "speed", "1.03"],
                       check=True)
        code, out, err = tonvale("match", "--catalog", self.catalog, "--json", "--progress", "none", faster)
        self.assertEqual(code, 0, err)
        o = json.loads(out)
        self.assertAlmostEqual(o["speed"], 1 / 1.03, delta=0.006)
        self.assertEqual([m["id"] for m in o["matches"]][:1], ["song-2.wav"])
        self.assertGreater(o["matches"][0]["score"], 0.85)  # at speed 1 its whole lookup scores about 0.74
        self.assertTrue(any(s["matched"] and s["id"] == "song-2.wav" for s in o["segments"]), o["segments"])

    def test_other_speeds_only_where_speed_1_settles_nothing(self):
        # References played one after another as they are settle at speed 1: no other speed is
        # tried on them (as many windows looked up as with --speeds 1). Played 2% slower they
        # do not, and the speed that undoes it finds them.
        lib = os.path.join(self.tmp.name, "lib")
        together = os.path.join(self.tmp.name, "together.flac")
        slower = os.path.join(self.tmp.name, "slower.flac")
        subprocess.run(["sox", os.path.join(lib, "song-1.wav"), os.path.join(lib, "song-4.wav"), together], check=True)
        subprocess.run(["sox", together, slower, "speed", "0.98"], check=True)

        def match(path, *options):
            code, out, err = tonvale("match", "--catalog", self.catalog, "--json", "--progress", "none", *options,
                                     path)
            self.assertEqual(code, 0, err)
            o = json.loads(out)
            return o["segmenting"]["lookups"], [(s["id"], s["speed"]) for s in o["segments"] if s["matched"]]

        once, found = match(together, "--speeds", "1")
        self.assertEqual(found, [("song-1.wav", 1.0), ("song-4.wav", 1.0)])
        self.assertEqual(match(together), (once, found))
        lookups, found = match(slower)
        self.assertGreater(lookups, once)
        self.assertEqual(found, [("song-1.wav", 1.02), ("song-4.wav", 1.02)])


def run_in_pty(args, timeout=60, on_output=None):
    """Runs the tool with stdout and stderr on a pseudo-terminal; returns (exit code, output).
    on_output(fd, output so far), called as output comes until it returns True, may type on
    the terminal (write to fd)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(ENV)
        os.execv(TONVALE, [TONVALE, *args])
    chunks = []
    deadline = time.time() + timeout
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 1.0)
        if not ready:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:  # EIO: the child closed the terminal
            break
        if not data:
            break
        chunks.append(data)
        if on_output and on_output(fd, b"".join(chunks)):
            on_output = None
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), b"".join(chunks).decode("utf-8", "replace")


class TerminalProgress(unittest.TestCase):
    """On a terminal the progress is a bar redrawn in place; elsewhere plain lines."""

    BAR = re.compile(r"\r\x1b\[K(match|import) \[[#-]+\] +(\d+)%(?:  \S+ \w+/s)?  left \S+"
                     r"(?:  [^\r\n\x1b]+)?")
    MESSAGE = re.compile(r"\r\x1b\[K[^\r\n]*\r\n")

    def check_bar(self, out, label):
        bars = self.BAR.findall(out)
        self.assertTrue(bars, repr(out[:2000]))
        self.assertEqual({name for name, _ in bars}, {label})
        percents = [int(p) for _, p in bars]
        self.assertEqual(percents, sorted(percents), "the bar never goes back")
        self.assertEqual(percents[-1], 100)
        # One line redrawn in place: before its last drawing there are only drawings and messages
        # on lines of their own; the last drawing is ended by a newline.
        final = out.rindex("\r\x1b[K" + label)
        self.assertEqual(self.MESSAGE.sub("", self.BAR.sub("", out[:final])), "", repr(out[:final]))
        self.assertRegex(out[final:], r"^\r\x1b\[K[^\r\n]*\r\n")
        # The bar keeps its width while it fills.
        widths = {len(m.group(0)) for m in re.finditer(r"\[[#-]+\]", out)}
        self.assertEqual(len(widths), 1, widths)

    def test_match_bar_under_pty(self):
        code, out = run_in_pty(["match", "--catalog", CATALOG, os.path.join(EXAMPLE, "queries.jsonl")])
        self.assertEqual(code, 0, out)
        self.check_bar(out, "match")
        # The service's messages come on lines of their own, the bar redrawn below them.
        self.assertRegex(out, r"\r\x1b\[Klookup error: [^\r\n]+\r\n\r\x1b\[Kmatch \[")
        self.assertRegex(out, r"\] 100%[^\r\n]*\r\nIDENT ")  # the table follows the finished bar
        self.assertNotIn("match:", out)  # no plain lines on a terminal

    def test_import_bar_under_pty(self):
        with tempfile.TemporaryDirectory() as tmp:
            code, out = run_in_pty(["catalog", "import", os.path.join(tmp, "c.db"), BULK_REFS])
        self.assertEqual(code, 0, out)
        self.check_bar(out, "import")
        self.assertRegex(out, r"\] +\d+%  \S+ refs/s  left \d+:\d\d")
        self.assertRegex(out, r"\r\nimported %d references" % BULK_REFERENCES)

    def test_plain_lines_off_a_terminal(self):
        # A short run writes one summary line; a long one a line every few seconds, not one per
        # step of the module's percentage.
        code, out, err = tonvale("match", "--catalog", CATALOG, os.path.join(EXAMPLE, "queries.jsonl"))
        self.assertEqual(code, 0, err)
        self.assertNotIn("\r", err)
        self.assertNotIn("\x1b", err)
        lines = re.findall(r"(?m)^match: .*$", err)
        self.assertEqual(len(lines), 1, err)
        self.assertRegex(lines[0], r"^match: 100%  8 req  \S+ req/s  elapsed \d+\.\d s  lookup complete  7 matches$")


# ---- Sound files ------------------------------------------------------------------------------

def sox(*args):
    subprocess.run(["sox", "-R", *args], check=True, capture_output=True)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-y", "-v", "error", *args], check=True, capture_output=True)


def make_recording(path, seed):
    """A recording of 10 seconds that no other seed gives: a sweep, a chord and noise."""
    low, high = 150 + 70 * seed, 400 + 130 * seed
    sox("-n", "-r", "22050", "-c", "1", path, "synth", "10", "sine", f"{low}-{high}", "sine", str(low * 3 // 2),
        "synth", "10", "pinknoise", "mix", "tremolo", str(2 + seed), "40", "vol", "0.5")


def fpcalc_frames(path, length=0):
    out = subprocess.run(["fpcalc", "-raw", "-length", str(length), path], capture_output=True, text=True).stdout
    line = [l for l in out.splitlines() if l.startswith("FINGERPRINT=")][0]
    return [int(v) for v in line[len("FINGERPRINT="):].split(",")]


class Audio(unittest.TestCase):
    """Sound files through fingerprint, catalog import and match, made here with sox and ffmpeg."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls.tmp.name
        cls.lib = os.path.join(d, "lib")
        os.makedirs(os.path.join(cls.lib, "live"))
        cls.songs = {}
        for seed, name in enumerate(["one.wav", "two.flac", "live/three.ogg"], start=1):
            wav = os.path.join(d, f"src{seed}.wav")
            make_recording(wav, seed)
            target = os.path.join(cls.lib, name)
            tags = ["-metadata", f"title=Song {seed}", "-metadata", "artist=Mira Sol", "-metadata", "album=Orbit",
                    "-metadata", f"date={1990 + seed}"]
            ffmpeg("-i", wav, *tags, target)
            cls.songs[name] = wav
        # An excerpt of three.ogg (seconds 2 to 8), and the same played 3% faster.
        cls.excerpt = os.path.join(d, "excerpt.wav")
        sox(cls.songs["live/three.ogg"], cls.excerpt, "trim", "2", "6")
        cls.faster = os.path.join(d, "faster.wav")
        sox(cls.songs["live/three.ogg"], cls.faster, "trim", "2", "6", "speed", "1.03")
        cls.unknown = os.path.join(d, "unknown.wav")
        sox("-n", "-r", "22050", "-c", "1", cls.unknown, "synth", "8", "square", "97", "sine", "1234", "vol", "0.3")
        cls.catalog = os.path.join(d, "audio.db")
        code, out, err = tonvale("catalog", "import", cls.catalog, cls.lib, "--id-source", "demo", "--progress", "none")
        assert code == 0, err
        cls.import_err = err

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def bad_files(self):
        """(file, part of its error message) for each kind of bad audio."""
        d = self.dir
        not_audio = os.path.join(d, "notes.mp3")
        with open(not_audio, "w") as f:
            f.write("these are words\n")
        empty = os.path.join(d, "empty.wav")
        open(empty, "w").close()
        truncated = os.path.join(d, "cut.flac")
        with open(os.path.join(self.lib, "two.flac"), "rb") as f, open(truncated, "wb") as out:
            out.write(f.read()[:30000])
        odd_codec = os.path.join(d, "odd.wav")
        data = b"\x55" * 16000
        fmt = (0x1234).to_bytes(2, "little") + (1).to_bytes(2, "little") + (8000).to_bytes(4, "little") + \
            (16000).to_bytes(4, "little") + (2).to_bytes(2, "little") + (16).to_bytes(2, "little")
        body = b"WAVEfmt " + len(fmt).to_bytes(4, "little") + fmt + b"data" + len(data).to_bytes(4, "little") + data
        with open(odd_codec, "wb") as f:
            f.write(b"RIFF" + len(body).to_bytes(4, "little") + body)
        return [(not_audio, "KESTRO_AUDIO_E_FORMAT (0x90310004): not audio"),
                (empty, "KESTRO_AUDIO_E_EMPTY (0x90310008): is empty"),
                (truncated, "KESTRO_AUDIO_E_DECODE (0x90310007): truncated"),
                (odd_codec, "KESTRO_AUDIO_E_CODEC (0x90310006): unsupported codec")]

    def test_fingerprint_is_the_reference_tools_sequence_in_text_json_and_from_stdin(self):
        song = os.path.join(self.lib, "two.flac")
        frames = fpcalc_frames(song)
        code, out, err = tonvale("fingerprint", song)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, ",".join(map(str, [len(frames)] + frames)) + "\n")
        with open(song, "rb") as f:
            code, out, err = tonvale("fingerprint", "--json", "--length", "5", "-", stdin=f)
        self.assertEqual(code, 0, err)
        line = json.loads(out)
        self.assertEqual(list(line), ["file", "duration", "sample_rate", "channels", "fingerprint"])
        self.assertEqual((line["file"], line["duration"], line["sample_rate"], line["channels"]), ("-", 5.0, 22050, 1))
        part = fpcalc_frames(song, 5)
        self.assertEqual(line["fingerprint"], ",".join(map(str, [len(part)] + part)))
        self.assertEqual(heap_line(err), ("0", "0"), err)

    def test_fingerprint_bad_files_are_reported_and_the_others_go_on(self):
        bad = self.bad_files()
        good = os.path.join(self.lib, "one.wav")
        args = [good] + [f for f, _ in bad] + [os.path.join(self.lib, "live")]
        code, out, err = tonvale("fingerprint", *args)
        self.assertEqual(code, 3, err)
        printed = [line.split("\t")[0] for line in out.splitlines()]
        self.assertEqual(printed, [good, os.path.join(self.lib, "live", "three.ogg")])
        for f, message in bad:
            self.assertIn(f"tonvale: {f}: {message}", err)
        code, out, err = tonvale("fingerprint", "--json", bad[0][0], good)
        lines = [json.loads(l) for l in out.splitlines()]
        self.assertEqual(lines[0]["file"], bad[0][0])
        self.assertEqual(lines[0]["error"], {"code": "0x90310004", "name": "KESTRO_AUDIO_E_FORMAT",
                                             "message": "not audio: cannot read it as mp3: Invalid argument"})
        self.assertEqual(lines[1]["file"], good)

    def test_import_identifiers_and_metadata_from_the_files(self):
        self.assertIn("imported 3 recordings (0 replaced, 0 unchanged and skipped), 0 bad files", self.import_err)
        code, out, err = tonvale("match", "--catalog", self.catalog, "--json", "--speeds", "1", self.excerpt,
                                 "--progress", "none")
        self.assertEqual(code, 0, err)
        result = json.loads(out)
        self.assertEqual(result["ident"], "excerpt.wav")
        top = result["matches"][0]
        self.assertEqual(top["id"], "live/three.ogg")
        # Two seconds in: 2 / 0.1238 s per frame.
        self.assertAlmostEqual(top["offset"], 16, delta=1)
        meta = top["metadata"]
        self.assertEqual((meta["title"], meta["artist"], meta["album"], meta["date"]),
                         ("Song 3", "Mira Sol", "Orbit", "1993"))
        self.assertAlmostEqual(float(meta["duration"]), 10.0, delta=0.05)
        self.assertEqual(meta["source_path"], os.path.join(self.lib, "live", "three.ogg"))

    def test_match_takes_sound_files_and_stdin_and_tries_speeds(self):
        bad = self.bad_files()[0][0]
        with open(self.excerpt, "rb") as f:
            code, out, err = tonvale("match", "--catalog", self.catalog, "--json", self.faster, self.unknown, bad, "-",
                                     "--progress", "none", stdin=f)
        self.assertEqual(code, 3, err)  # a bad input, the others ran
        self.assertIn(f"tonvale: {bad}: KESTRO_AUDIO_E_FORMAT", err)
        results = {r["ident"]: r for r in map(json.loads, out.splitlines())}
        self.assertEqual(sorted(results), ["-", "faster.wav", "unknown.wav"])
        self.assertEqual(results["-"]["matches"][0]["id"], "live/three.ogg")
        self.assertEqual(results["unknown.wav"]["matches"], [])
        # Played 3% faster: the excerpt slowed down by 3% is the best answer.
        faster = results["faster.wav"]
        self.assertEqual(faster["matches"][0]["id"], "live/three.ogg")
        self.assertEqual(faster["speed"], 0.97)
        code, out, err = tonvale("match", "--catalog", self.catalog, "--json", "--speeds", "1", self.faster,
                                 "--progress", "none")
        # As it is, the excerpt matches less well, or not at all.
        as_is = json.loads(out)["matches"]
        self.assertTrue(not as_is or as_is[0]["score"] < faster["matches"][0]["score"], as_is)
        self.assertEqual(heap_line(err), ("0", "0"), err)
        # Two files of one name: each is reported under its path.
        other = os.path.join(self.dir, "other")
        os.makedirs(other, exist_ok=True)
        twin = os.path.join(other, "faster.wav")
        subprocess.run(["cp", self.excerpt, twin], check=True)
        code, out, err = tonvale("match", "--catalog", self.catalog, "--json", self.faster, twin, "--progress", "none")
        self.assertEqual(code, 0, err)
        self.assertEqual([json.loads(l)["ident"] for l in out.splitlines()], [self.faster, twin])

    def test_resumed_import_skips_unchanged_files(self):
        catalog = os.path.join(self.dir, "resume.db")
        lib = os.path.join(self.dir, "resume")
        os.makedirs(lib)
        for name in ["a.wav", "b.wav"]:
            subprocess.run(["cp", self.songs["one.wav" if name == "a.wav" else "two.flac"], os.path.join(lib, name)],
                           check=True)
        args = ["catalog", "import", catalog, lib, "--id-source", "demo", "--progress", "none"]
        code, out, err = tonvale(*args)
        self.assertIn("imported 2 recordings (0 replaced, 0 unchanged and skipped)", err)
        code, out, err = tonvale(*args)
        self.assertEqual(code, 0, err)
        self.assertIn("imported 0 recordings (0 replaced, 2 unchanged and skipped)", err)
        os.utime(os.path.join(lib, "b.wav"), (1, 1))
        code, out, err = tonvale(*args)
        self.assertIn("imported 1 recordings (1 replaced, 1 unchanged and skipped)", err)

    def test_import_collisions_long_tags_bad_files_and_duplicates(self):
        catalog = os.path.join(self.dir, "mixed.db")
        a, b = os.path.join(self.dir, "a"), os.path.join(self.dir, "b")
        os.makedirs(a)
        os.makedirs(b)
        long_title = "x" * 5000
        ffmpeg("-i", self.songs["one.wav"], "-metadata", f"title={long_title}", os.path.join(a, "same.flac"))
        ffmpeg("-i", self.songs["two.flac"], os.path.join(b, "same.flac"))
        # The recording of a/same.flac again, under another name.
        ffmpeg("-i", self.songs["one.wav"], os.path.join(b, "copy.wav"))
        bad = [f for f, _ in self.bad_files()]
        code, out, err = tonvale("catalog", "import", catalog, a, b, *bad, "--id-source", "demo", "--progress", "none")
        self.assertEqual(code, 3, err)
        self.assertIn(f"tonvale: {os.path.join(b, 'same.flac')}: identifier 'same.flac' is also that of "
                      f"{os.path.join(a, 'same.flac')}; this file is not imported", err)
        self.assertIn(f"tonvale: {os.path.join(a, 'same.flac')}: warning: tag 'title' is 5000 bytes, shortened to the "
                      "catalog's 4096", err)
        self.assertIn(f"tonvale: {os.path.join(b, 'copy.wav')}: the same recording as 'same.flac' in the catalog", err)
        for f, message in self.bad_files():
            self.assertIn(f"tonvale: {f}: {message}", err)
        self.assertIn("imported 2 recordings (0 replaced, 0 unchanged and skipped), 5 bad files, 1 duplicates", err)
        code, out, err = tonvale("match", "--catalog", catalog, "--json", "--speeds", "1",
                                 os.path.join(a, "same.flac"), "--progress", "none")
        titles = {m["id"]: m["metadata"].get("title") for m in json.loads(out)["matches"]}
        self.assertEqual(titles["same.flac"], "x" * 4096)
        self.assertEqual(heap_line(err), ("0", "0"), err)

    def test_sigint_mid_import_then_rerun_completes(self):
        lib = os.path.join(self.dir, "many")
        os.makedirs(lib)
        for i in range(60):
            sox("-n", "-r", "22050", "-c", "1", os.path.join(lib, f"{i:02d}.wav"), "synth", "10", "sine",
                f"{100 + 20 * i}-{900 + 10 * i}", "tremolo", str(1 + i % 7), "50")
        catalog = os.path.join(self.dir, "many.db")
        args = ["catalog", "import", catalog, lib, "--id-source", "demo", "--workers", "1"]
        p = subprocess.Popen([TONVALE, *args, "--progress", "bar"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=ENV)
        seen = wait_for_bar(p, "import", 20)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        err = (seen + err).decode("utf-8", "replace")
        self.assertEqual(p.returncode, 130, err)
        self.assertIn("interrupted; run the same import again to complete it", err)
        self.assertEqual(heap_line(err), ("0", "0"), err)
        done = stats(catalog)["references"]
        self.assertGreater(done, 0)
        self.assertLess(done, 60)
        code, out, err = tonvale(*args, "--progress", "none")
        self.assertEqual(code, 0, err)
        self.assertIn(f"imported {60 - done} recordings (0 replaced, {done} unchanged and skipped)", err)
        self.assertEqual(stats(catalog)["references"], 60)

    def test_identifier_from_a_tag(self):
        catalog = os.path.join(self.dir, "tagged.db")
        tagged = os.path.join(self.dir, "tagged")
        os.makedirs(tagged)
        for i, isrc in enumerate(["QZ0000000001", "QZ0000000001", ""]):
            tags = ["-metadata", f"isrc={isrc}"] if isrc else []
            ffmpeg("-i", self.songs[["one.wav", "two.flac", "live/three.ogg"][i]], *tags, os.path.join(tagged, f"{i}.flac"))
        code, out, err = tonvale("catalog", "import", catalog, tagged, "--id-source", "isrc", "--id-tag", "isrc",
                                 "--progress", "none")
        self.assertEqual(code, 3, err)
        self.assertIn(f"{os.path.join(tagged, '1.flac')}: identifier 'QZ0000000001' (tag 'isrc') is also that of "
                      f"{os.path.join(tagged, '0.flac')}", err)
        self.assertIn(f"{os.path.join(tagged, '2.flac')}: no 'isrc' tag to take the identifier from", err)
        self.assertIn("imported 1 recordings", err)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: tonvale_test.py CLASS")
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1], sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    # Every test skipped (no server): CTest's SKIP_RETURN_CODE counts the class as skipped.
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)

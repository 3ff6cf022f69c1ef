"""Per-fingerprint instruction counts from a callgrind profile of bench_module.

Own: the exclusive counts of the functions in the benchmark program (the module and the
core library are linked into it) other than the benchmark's own code. C library: the
inclusive counts of calls those functions make directly into the C library (strlen,
memcpy, ...). Whole life: the inclusive count of the measured benchmark function minus
the making of its texts (or catalog). For module_lookup_life, the catalog's share (the
inclusive counts of the manager's calls into the catalog library) and the rest are shown too.
Usage: callgrind_own.py PROFILE N [BENCHMARK]   (default module_fingerprint_life)"""
import collections
import re
import sys


def main(path, count, benchmark="module_fingerprint_life"):
    names = {"ob": {}, "fn": {}}

    def name(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), "?")

    exclusive, inclusive_calls = collections.Counter(), collections.Counter()
    function_object = {}
    obj = fn = callee = callee_obj = None
    in_call = False
    for line in open(path):
        line = line.rstrip("\n")
        key, _, rest = line.partition("=")
        if key == "ob":
            obj = name("ob", rest)
        elif key == "fn":
            fn = name("fn", rest)
            function_object[fn] = obj
            callee_obj = None
        elif key == "cob":
            callee_obj = name("ob", rest)
        elif key == "cfn":
            callee = name("fn", rest)
        elif key == "calls":
            in_call = True
        elif line[:1].isdigit() or line[:1] in "+-*":
            parts = line.split()
            if len(parts) < 2:
                continue
            if in_call:
                inclusive_calls[(fn, callee, callee_obj or obj)] += int(parts[1])
                in_call, callee_obj = False, None
            else:
                exclusive[fn] += int(parts[1])

    program = next(o for o in set(function_object.values()) if o and o.endswith("/bench_module"))
    bench_code = ("module_fingerprint_life", "module_lookup_life", "fingerprints", "texts_for", "read_response",
                  "query_life", "lookup_catalog", "catalog_for_lookups", "code_name", "fail(", "die(")

    def is_product(f):
        return (function_object.get(f) == program and not any(b in f for b in bench_code)
                and not f.startswith(("benchmark::", "std::", "main", "_start", "__", "operator", "0x"))
                and "(below main)" not in f)

    own = {f: c for f, c in exclusive.items() if is_product(f)}
    libc = collections.Counter()
    for (caller, callee_fn, callee_object), c in inclusive_calls.items():
        if is_product(caller) and callee_object and "libc.so" in callee_object:
            libc[callee_fn] += c
    measured = benchmark + "_ours"
    life = sum(c for (caller, callee_fn, _), c in inclusive_calls.items()
               if measured in callee_fn and benchmark not in caller)
    texts = sum(c for (caller, callee_fn, _), c in inclusive_calls.items()
                if measured in caller and any(f in callee_fn for f in ("texts_for", "catalog_for_lookups",
                                                                       "lookup_catalog")))
    # The catalog's work for the service: what the manager's calls into the catalog cost.
    catalog = sum(c for (caller, _, callee_object), c in inclusive_calls.items()
                  if callee_object and "libkestro_catalog.so" in callee_object
                  and "libkestro_manager.so" in (function_object.get(caller) or ""))
    n = float(count)
    print(f"per fingerprint (N = {count}):")
    print(f"  module and core library, own instructions: {sum(own.values()) / n:10,.0f}")
    print(f"  C library functions they call directly:    {sum(libc.values()) / n:10,.0f}")
    print(f"  whole life, manager's services included:   {(life - texts) / n:10,.0f}")
    if catalog:
        print(f"    of which the catalog's lookups:          {catalog / n:10,.0f}")
        print(f"    and the module's and manager's share:    {(life - texts - catalog) / n:10,.0f}")
    print("largest own and C library shares:")
    for f, c in collections.Counter({**own, **libc}).most_common(12):
        print(f"  {c / n:10,.1f}  {f[:100]}")


if __name__ == "__main__":
    main(*sys.argv[1:4])

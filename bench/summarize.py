"""Pairs benchmark medians named <comparison>/<impl>[/<args>] into ours-vs-peer lines.

Lines come in the order the programs registered the benchmarks (random interleaving
reports them in run order), one program after the other."""
import json
import sys
from collections import OrderedDict


def main(paths):
    medians = OrderedDict()  # comparison -> {impl: ns}
    order = {}  # comparison -> (program, first registration index)
    for number, path in enumerate(paths):
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        for b in data.get("benchmarks", []):
            if b.get("aggregate_name") != "median":
                continue
            parts = [p for p in b["run_name"].split("/") if p != "real_time"]
            if len(parts) < 2:
                continue
            comparison = "/".join([parts[0]] + parts[2:])
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            # Wall-clock medians: the same measure for one- and two-thread runs.
            t = b["real_time"] * scale
            medians.setdefault(comparison, OrderedDict())[parts[1]] = t
            key = (number, b.get("family_index", 0), b.get("per_family_instance_index", 0))
            order[comparison] = min(order.get(comparison, key), key)
    print("comparison\tours_ns\tpeer\tpeer_ns\tratio")
    for comparison in sorted(medians, key=lambda c: order[c]):
        impls = medians[comparison]
        ours = impls.get("ours")
        if ours is None:
            continue
        for peer, ns in impls.items():
            if peer == "ours":
                continue
            print(f"{comparison}\t{ours:.2f}\t{peer}\t{ns:.2f}\t{ours / ns:.3f}")


if __name__ == "__main__":
    main(sys.argv[1:])

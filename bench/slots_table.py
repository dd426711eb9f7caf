#!/usr/bin/env python3
"""Markdown table from slots_bench's JSON output (--benchmark_out=FILE).

Each repetition of a slot's benchmark is a run of interleaved blocks of
handler and bare calls; its `ratio` is handler time over bare time in that
run. The table gives per-call times (median over repetitions) and the
ratio's median, minimum and maximum.
"""
import json
import statistics
import sys


def main(path):
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration" or "ratio" not in b:
            continue
        runs.setdefault(b["run_name"].split("/")[0], []).append(b)
    print("| slot | handler ns/call | bare ns/call | handler - bare ns | ratio median | min | max | runs |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, reps in runs.items():
        h = statistics.median(r["handler_ns"] for r in reps)
        b = statistics.median(r["bare_ns"] for r in reps)
        ratios = [r["ratio"] for r in reps]
        print(f"| {name} | {h:,.1f} | {b:,.1f} | {h - b:+,.1f} | {statistics.median(ratios):.4f} "
              f"| {min(ratios):.4f} | {max(ratios):.4f} | {len(reps)} |")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: slots_table.py SLOTS_BENCH_JSON")
    main(sys.argv[1])

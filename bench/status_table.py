#!/usr/bin/env python3
"""The results of status_bench.sh as Markdown tables.

Usage: status_table.py RESULTS.tsv

Each line of RESULTS: mode (warm, cold), way (walk, status, scan, raw),
round, seconds, maximum resident memory in KiB, exit status. Runs that
failed are counted apart and left out of the figures. The last table gives
every run, round by round.
"""

import statistics
import sys

WAYS = {
    "walk": "minimal walk through ntfs-3g (lstat + lgetxattr)",
    "status": "`cirrova-status -r` on the mount",
    "scan": "`cirrova-status --device IMAGE -r /`",
    "raw": "read of the $MFT's runs",
}
MODES = ("warm", "cold")


def main(path):
    runs = {}
    failed = {}
    by_round = {}
    with open(path) as f:
        for line in f:
            mode, way, round_, seconds, rss, status = line.rstrip("\n").split("\t")
            if status != "0":
                failed[(mode, way)] = failed.get((mode, way), 0) + 1
                continue
            runs.setdefault((mode, way), []).append((float(seconds), int(rss or 0)))
            by_round.setdefault((int(round_), mode), {})[way] = float(seconds)

    print("| way | mode | median s | min s | max s | max RSS MiB | runs |")
    print("|---|---|---:|---:|---:|---:|---:|")
    medians = {}
    for way, title in WAYS.items():
        for mode in MODES:
            got = runs.get((mode, way))
            if not got:
                continue
            seconds = [s for s, _ in got]
            medians[(mode, way)] = statistics.median(seconds)
            extra = f" ({failed[(mode, way)]} failed)" if (mode, way) in failed else ""
            print(f"| {title} | {mode} | {statistics.median(seconds):.3f} | {min(seconds):.3f} "
                  f"| {max(seconds):.3f} | {max(r for _, r in got) / 1024:.1f} "
                  f"| {len(got)}{extra} |")
    print()
    print("Ratios of medians:")
    print()
    print("| mode | walk / scan | status / scan | scan / raw |")
    print("|---|---:|---:|---:|")
    for mode in MODES:
        def ratio(a, b):
            if (mode, a) in medians and (mode, b) in medians and medians[(mode, b)] > 0:
                return f"{medians[(mode, a)] / medians[(mode, b)]:.1f}"
            return "-"
        print(f"| {mode} | {ratio('walk', 'scan')} | {ratio('status', 'scan')} "
              f"| {ratio('scan', 'raw')} |")
    print()
    print("The runs, in seconds:")
    print()
    print("| round | mode | " + " | ".join(WAYS) + " |")
    print("|---:|---|" + "---:|" * len(WAYS))
    for (round_, mode), got in sorted(by_round.items()):
        cells = " | ".join(f"{got[w]:.3f}" if w in got else "-" for w in WAYS)
        print(f"| {round_} | {mode} | {cells} |")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])

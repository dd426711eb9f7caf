#!/usr/bin/env python3
"""Markdown tables from driver_bench.sh's raw results.

Each line: SECTION DRIVER TEST PAIR KIND VALUE, tab-separated; KIND is
cloud (the placeholder) or plain. VALUE is MB/s (data) or entries per second
(metadata) in a section, and the driver's CPU time in microseconds per MiB
or per entry in the same section with "-cpu" appended. A pair is one
placeholder run and one plain run made one after the other. Its throughput
ratio is placeholder over plain (below 1: the placeholder was slower); its
CPU ratio is placeholder over plain too (above 1: the placeholder cost the
driver more). The tables give the medians and the throughput ratio's
minimum, median and maximum over the pairs.
"""
import collections
import statistics
import sys

SECTIONS = {
    "data": ("Sequential data through the driver", "MB/s", "us/MiB"),
    "meta": ("Metadata through the driver", "entries/s", "us/entry"),
    "scale": ("Metadata at scale", "us/entry", "us/entry"),
    "scale-read": ("File reads at scale, 128 KiB O_DIRECT requests", "MB/s", "us/MiB"),
}


def pairs_of(values):
    return [p for p in values.values() if "cloud" in p and "plain" in p and p["plain"] > 0]


def main(path):
    runs = collections.OrderedDict()
    for line in open(path):
        fields = line.rstrip("\n").split("\t")
        if len(fields) != 6:
            continue
        section, driver, test, pair, kind, value = fields
        runs.setdefault((section, driver, test), {}).setdefault(pair, {})[kind] = float(value)

    for section, (title, unit, cpu_unit) in SECTIONS.items():
        rows = [(k, v) for k, v in runs.items() if k[0] == section]
        if not rows:
            continue
        print(f"\n### {title}\n")
        head = "| driver | test |" if section != "scale" else "| driver | phase | entries |"
        print(f"{head} placeholder {unit} | plain {unit} | ratio median | min | max "
              f"| driver CPU placeholder {cpu_unit} | plain | CPU ratio | pairs |")
        print("|---|---|" + ("---:|" if section == "scale" else "") + "---:|" * 9)
        for (_, driver, test), values in rows:
            complete = pairs_of(values)
            if not complete:
                continue
            cloud = statistics.median(p["cloud"] for p in complete)
            plain = statistics.median(p["plain"] for p in complete)
            if section == "scale":
                # Entries per second, shown as the cost of one entry.
                ratios = [p["cloud"] / p["plain"] for p in complete]
                phase, entries = test.split("@")
                lead = f"| {driver} | {phase} | {int(entries):,} | {1e6 / cloud:,.2f} | {1e6 / plain:,.2f}"
            else:
                ratios = [p["cloud"] / p["plain"] for p in complete]
                lead = f"| {driver} | {test} | {cloud:,.1f} | {plain:,.1f}"
            cpu = pairs_of(runs.get((section + "-cpu", driver, test), {}))
            if cpu:
                cpu_cloud = statistics.median(p["cloud"] for p in cpu)
                cpu_plain = statistics.median(p["plain"] for p in cpu)
                cpu_ratio = statistics.median(p["cloud"] / p["plain"] for p in cpu)
                cpu_cols = f"| {cpu_cloud:,.2f} | {cpu_plain:,.2f} | {cpu_ratio:.3f} "
            else:
                cpu_cols = "| | | "
            print(f"{lead} | {statistics.median(ratios):.3f} | {min(ratios):.3f} "
                  f"| {max(ratios):.3f} {cpu_cols}| {len(complete)} |")
    print("\nThroughput ratios are placeholder/plain (entries/s for metadata): below 1 the "
          "placeholder was slower. CPU ratios are placeholder/plain driver CPU time: above 1 "
          "the placeholder cost the driver more.")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: driver_table.py RESULTS_TSV")
    main(sys.argv[1])

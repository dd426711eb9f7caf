#!/usr/bin/env python3
"""The volume sync_volume makes is what it says it made.

Usage: sync_volume_test.py SYNC_VOLUME STATUS PLUGIN DRIVER...

A volume of 5,000 entries, mounted by each DRIVER (ntfs-3g, lowntfs-3g)
with the built PLUGIN in a sandbox (scripts/sandbox): `cirrova-status -r
--json` must report every entry of the generator's manifest as it says
(state, pin, size), nothing else, and the same totals as the generator
printed (entries and bytes per state, further names, pinned, unpinned).
The volume must pass ntfsfix, and the same seed must give the same volume:
each driver walks a volume of its own, made with the same seed.
Exits 77 (skipped) without root or a usable /dev/fuse.
"""

import json
import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path[:0] = [os.path.join(ROOT, "scripts", "sandbox"),
                os.path.join(ROOT, "tests", "support")]
import sandbox  # noqa: E402
from checks import check, failures, verdict  # noqa: E402

ENTRIES = 5000
STATES = ("plain", "plain-dir", "cloud-dir", "local", "partial", "online-only")

def generate(sync_volume, image, manifest, seed):
    made = subprocess.run([sync_volume, "--seed", str(seed), "--manifest", manifest, image,
                           str(ENTRIES)], capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit(f"sync_volume failed: {made.stderr}")
    return json.loads(made.stdout)


def read_manifest(path):
    """{path: (state, pin, size)} and the totals the lines add up to."""
    entries = {}
    totals = {"entries": 0, "other_names": 0, "pinned": 0, "unpinned": 0,
              "states": {s: {"count": 0, "bytes": 0} for s in STATES}}
    with open(path, encoding="utf-8") as f:
        for line in f:
            state, pin, size, name = line.rstrip("\n").split("\t")
            entry = (state, None if pin == "-" else pin, None if size == "-" else int(size))
            repeat = name.rsplit("/", 1)[1].startswith("link to ")
            entries["." + name] = entry
            totals["entries"] += 1
            totals["states"][state]["count"] += 1
            totals["states"][state]["bytes"] += 0 if repeat or size == "-" else int(size)
            totals["other_names"] += repeat
            totals["pinned"] += pin == "pinned"
            totals["unpinned"] += pin == "unpinned"
    return entries, totals


def main():
    sync_volume, status, plugin, *drivers = sys.argv[1:]
    work = sandbox.enter(plugin, scratch_mib=512)
    image = os.path.join(work, "sync.img")
    manifest = os.path.join(work, "manifest")
    made = generate(sync_volume, image, manifest, seed=3)
    expected, totals = read_manifest(manifest)
    check(len(expected) == ENTRIES == made["entries"],
          f"{len(expected)} lines in the manifest, {made['entries']} said, {ENTRIES} asked")
    for key in ("entries", "other_names", "pinned", "unpinned", "states"):
        check(made[key] == totals[key], f"said {key} {made[key]}, the manifest adds up to "
                                        f"{totals[key]}")
    # Every state, a hard link and each kind of name, so that a walk meets them.
    for state in STATES:
        check(totals["states"][state]["count"] > 0, f"no {state} entry made")
    check(totals["other_names"] > 0, "no hard link made")
    names = [p.rsplit("/", 1)[1] for p in expected]
    check(any(len(n.encode("utf-16-le")) == 2 * 240 for n in names), "no 240-unit name")
    check(any(any(ord(c) > 0xFFFF for c in n) for n in names), "no astral-plane name")
    check(any("\u0301" in n for n in names), "no combining accent")
    check(any(p.count("/Folder ") >= 2 for p in expected), "no nested placeholder folder")
    fsck = subprocess.run(["ntfsfix", "-n", image], capture_output=True, text=True)
    check(fsck.returncode == 0, f"ntfsfix -n: {fsck.stdout}{fsck.stderr}")

    # Each driver walks a volume of its own, as made: the same seed must
    # make the same volume again.
    images = [image]
    for i in range(1, max(2, len(drivers))):
        images.append(os.path.join(work, f"sync-{i}.img"))
        generate(sync_volume, images[i], f"{manifest}-{i}", seed=3)
        with open(manifest, "rb") as a, open(f"{manifest}-{i}", "rb") as b:
            check(a.read() == b.read(), "the same seed made another volume")

    expected["."] = ("plain-dir", None, None)
    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    for driver, image in zip(drivers, images):
        mount = sandbox.Driver(driver, image, mnt, os.path.join(work, "driver.log"))
        mount.start()
        try:
            walked = subprocess.run([status, "-r", "--json", "."], cwd=mnt, capture_output=True)
        finally:
            problem = mount.stop()
        check(not problem, f"{driver}: unmounting: {problem}")
        name = os.path.basename(driver)
        check(walked.returncode == 0, f"{name}: cirrova-status exited with {walked.returncode}: "
                                      f"{walked.stderr.decode(errors='replace')}"
                                      f"the driver said: {mount.read_log()}")
        report = json.loads(walked.stdout)
        got = {e["path"]: (e["state"], e["pin"], e["size"]) for e in report["entries"]}
        for path in sorted(set(got) | set(expected)):
            check(got.get(path) == expected.get(path),
                  f"{name}: {path!r}: reported {got.get(path)}, made {expected.get(path)}")
        summary = report["summary"]
        check(summary["entries"] == ENTRIES + 1, f"{name}: {summary['entries']} entries")
        for state in STATES:
            want = dict(totals["states"][state])
            want["count"] += state == "plain-dir"  # the root
            check(summary["states"][state] == want,
                  f"{name}: {state}: reported {summary['states'][state]}, made {want}")
        for key in ("other_names", "pinned", "unpinned"):
            check(summary[key] == totals[key],
                  f"{name}: {key}: reported {summary[key]}, made {totals[key]}")
    if not failures:
        print(f"{ENTRIES} entries, reported as made through {', '.join(drivers)}")
    return verdict()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The Dolphin overlay plugin, loaded as KIO loads it, on real mounts.

Usage: overlays_test.py DRIVER PLUGIN SAMPLE STATUS CHECK PLUGIN_PATH [IMAGE.img.gz...]

In a sandbox (scripts/sandbox) with the built ntfs-3g PLUGIN, the volume
SAMPLE writes is mounted through DRIVER, and CHECK (overlay_check) loads the
Dolphin plugin from PLUGIN_PATH and asks it for every entry: each must get
the emblems of the state and pin `SAMPLE --list` gives, a file outside the
volume none; then a local placeholder is made online-only and must be told
so. Each kept hostile IMAGE is mounted the same way, and every entry must
get the emblems of the state and pin STATUS (cirrova-status --json) gives.
Exits 77 (skipped) without root or a usable /dev/fuse.
"""

import gzip
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.join(ROOT, "scripts", "sandbox"),
                os.path.join(ROOT, "tests", "support")]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import sandbox  # noqa: E402
from checks import check, verdict  # noqa: E402

# A local placeholder of the sample, with no pin.
TO_MAKE_OFFLINE = "/OneDrive/report.txt"

# Far beyond the second a run takes: only a plugin that never answers meets it.
HANG = 100


def listed(sample):
    """[(state, pin, path)] of the sample, as its --list says each entry is:
    kind, tag, offline, size, attributes, state, pin, path."""
    listing = subprocess.run([sample, "--list"], capture_output=True, check=True)
    return [tuple(line.split(None, 7)[5:]) for line in listing.stdout.splitlines()]


def reported(status, mnt):
    """[(state, pin, path)] of every entry below `mnt`, as cirrova-status reports it."""
    report = subprocess.run([status, "-r", "--json", "."], cwd=mnt, capture_output=True)
    if report.returncode not in (0, 1):
        raise RuntimeError(f"cirrova-status: {report.stderr.decode(errors='replace')}")
    document = json.loads(report.stdout)
    return [(e["state"].encode(), (e["pin"] or "-").encode(), os.fsencode(e["path"][1:]))
            for e in document["entries"] if e["path"] != "."]


def ask(what, check_program, plugin_path, mnt, entries, work, *options):
    """Runs CHECK on `mnt` with `entries` ([(state, pin, path)]) as the
    emblems expected, and shows what it said."""
    expected = os.path.join(work, "expected")
    with open(expected, "wb") as f:
        f.writelines(b" ".join(e) + b"\n" for e in entries)
    try:
        ran = subprocess.run([check_program, plugin_path, mnt, expected, *options],
                             capture_output=True, text=True, timeout=HANG)
    except subprocess.TimeoutExpired as e:
        # A plugin that never tells: what it told so far.
        told = (e.stdout or b"") + (e.stderr or b"")
        print(f"--- {what}\n{told.decode(errors='replace')}", end="")
        check(False, f"{what}: no answer in {HANG} s, the program was stopped")
        return
    print(f"--- {what}\n{ran.stdout}{ran.stderr}", end="")
    check(ran.returncode == 0, what)


def mounted(driver, image, mnt, log, action):
    mount = sandbox.Driver(driver, image, mnt, log)
    mount.start()
    try:
        action()
    finally:
        stopped = mount.stop()
        check(not stopped, f"{image}: the driver did not stop cleanly: {stopped}")
        check("Error in Cirrova plugin call" not in mount.read_log(),
              f"{image}: plugin errors:\n{mount.read_log()}")


def main(argv):
    if len(argv) < 7:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    driver, plugin, sample, status, check_program, plugin_path = argv[1:7]
    images = argv[7:]
    if not os.access(driver, os.X_OK):
        print(f"FAIL: there is no driver {driver} (Debian package ntfs-3g)", file=sys.stderr)
        return 1
    work = sandbox.enter(plugin)
    image, mnt = sandbox.sample_volume(work, sample)
    foreign = os.path.join(work, "not on NTFS.txt")
    with open(foreign, "w") as f:
        f.write("plain\n")
    mounted(driver, image, mnt, os.path.join(work, "sample.log"),
            lambda: ask("the sample", check_program, plugin_path, mnt, listed(sample), work,
                        "--foreign", foreign, "--offline", TO_MAKE_OFFLINE))

    for kept in images:
        name = os.path.basename(kept)
        image = os.path.join(work, name.removesuffix(".gz"))
        with gzip.open(kept) as f, open(image, "wb") as out:
            shutil.copyfileobj(f, out)
        mounted(driver, image, mnt, os.path.join(work, f"{name}.log"),
                lambda: ask(name, check_program, plugin_path, mnt, reported(status, mnt), work))
        os.remove(image)

    return verdict()


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""The GNOME Files extension's states against cirrova-status's.

Usage: states_test.py table TABLE EXTENSION
       states_test.py mounted DRIVER STATUS SAMPLE PLUGIN TABLE EXTENSION [IMAGE.gz...]

TABLE (states_table.cpp, built) prints shown(classify(...)) of the C++ tools
for every combination of driver, lstat type, attribute bits and tag; with
"table", the extension's (EXTENSION) pure functions must give every row.

With "mounted", the sample volume (written by SAMPLE) and each IMAGE (kept
hostile volumes) are mounted by DRIVER with the built PLUGIN in a sandbox
(scripts/sandbox); for every entry, what the extension run as a program
prints must be the text and emblems of the state and pin cirrova-status
(STATUS) --json reports, and on the sample also those the sample tool's
--list gives. An image the driver does not mount is left out, and said so.
Exits 77 (skipped) without root or a usable /dev/fuse.
"""

import gzip
import importlib.machinery
import json
import os
import shutil
import stat
import subprocess
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.join(ROOT, "scripts", "sandbox"),
                os.path.join(ROOT, "tests", "support")]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import sandbox  # noqa: E402
from checks import check, verdict  # noqa: E402

TYPES = {"reg": stat.S_IFREG, "dir": stat.S_IFDIR, "lnk": stat.S_IFLNK, "fifo": stat.S_IFIFO}

def load_extension(path):
    loader = importlib.machinery.SourceFileLoader("cirrova_nautilus", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


def read_table(program):
    """[(driver, type, attributes, tag, text, emblems)] that TABLE prints."""
    out = subprocess.run([program], capture_output=True, check=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        key, text, emblems = line.split("\t")
        driver, type_name, attributes, tag = key.split(" ")
        rows.append((driver, type_name, int(attributes, 16), None if tag == "-" else int(tag, 16),
                     text, emblems.split(",") if emblems else []))
    return rows


def check_table(rows, extension):
    drivers = {"ntfs-3g": extension.NTFS_3G, "ntfs3": extension.NTFS3}
    wrong = []
    for driver, type_name, attributes, tag, text, emblems in rows:
        d = drivers[driver]
        got = extension.shown(d, extension.classify(d, TYPES[type_name], attributes, tag))
        if got != (text, emblems):
            shown_tag = "-" if tag is None else f"{tag:08x}"
            wrong.append(f"{driver} {type_name} {attributes:08x} {shown_tag}: {got}, "
                         f"expected {(text, emblems)}")
    for line in wrong[:20]:
        print("FAIL:", line, file=sys.stderr)
    check(not wrong, f"{len(wrong)} of {len(rows)} rows differ")
    print(f"{len(rows)} rows compared")


# -------------------------------------------------------------- mounted


def emblems_of_text(rows):
    """{text: emblems} of ntfs-3g's rows: the emblems that go with a text."""
    of = {}
    for driver, _, _, _, text, emblems in rows:
        if driver == "ntfs-3g":
            check(of.setdefault(text, emblems) == emblems, f"table: {text}: two emblem lists")
    return of


def shown_text(state, pin):
    return state + (", " + pin if pin else "")


def cli_lines(extension, mnt, paths):
    """{path: (text, emblems)} the extension's command line prints."""
    result = subprocess.run(["/usr/bin/python3", extension, *paths], cwd=mnt, capture_output=True)
    check(result.returncode == 0 and result.stderr == b"",
          f"extension: exit {result.returncode}: {result.stderr!r}")
    got = {}
    for line in result.stdout.split(b"\n")[:-1]:
        text, emblems, path = line.split(b"\t", 2)
        got[path] = (text.decode(), emblems.decode().split(",") if emblems else [])
    return got


def check_volume(what, driver, image, mnt, work, status, extension, rows, listed=None):
    mount = sandbox.Driver(driver, image, mnt, os.path.join(work, "driver.log"))
    try:
        mount.start()
    except RuntimeError as e:
        print(f"{what}: not mounted by {driver}, left out: {e.strip()}")
        return
    try:
        report = subprocess.run([status, "-r", "--json", "."], cwd=mnt, capture_output=True)
        document = json.loads(report.stdout)
        entries = {os.fsencode(e["path"]): e for e in document["entries"]}
        check(len(entries) > 1, f"{what}: cirrova-status found {len(entries)} entries")
        got = cli_lines(extension, mnt, sorted(entries))
        of = emblems_of_text(rows)
        for path, e in sorted(entries.items()):
            text = shown_text(e["state"], e["pin"])
            check(got.get(path) == (text, of.get(text)),
                  f"{what}: {path!r}: {got.get(path)}, expected {(text, of.get(text))}")
        for path, (state, pin) in (listed or {}).items():
            text = shown_text(state, pin)
            check(got.get(path, ("",))[0] == text,
                  f"{what}: {path!r}: {got.get(path)}, the sample lists {text}")
        print(f"{what}: {len(entries)} entries compared")
    finally:
        check(mount.stop() == "", f"{what}: unmount")


def sample_list(sample):
    """{path: (state, pin)} of --list: kind, tag, offline, size, attributes,
    state, pin, path."""
    out = subprocess.run([sample, "--list"], capture_output=True, check=True).stdout
    listed = {b".": ("plain-dir", None)}
    for line in out.splitlines():
        *_, state, pin, path = line.split(None, 7)
        listed[b"." + path] = (state.decode(), None if pin == b"-" else pin.decode())
    return listed


def mounted(argv):
    driver, status, sample, plugin, table, extension, *images = argv
    work = sandbox.enter(plugin)
    rows = read_table(table)
    image, mnt = sandbox.sample_volume(work, sample)
    check_volume("sample", driver, image, mnt, work, status, extension, rows, sample_list(sample))
    for kept in images:
        name = os.path.basename(kept)
        image = os.path.join(work, name[: -len(".gz")])
        with gzip.open(kept) as f, open(image, "wb") as out:
            shutil.copyfileobj(f, out)
        check_volume(name, driver, image, mnt, work, status, extension, rows)
        os.remove(image)


def main(argv):
    if argv[:1] == ["table"] and len(argv) == 3:
        check_table(read_table(argv[1]), load_extension(argv[2]))
    elif argv[:1] == ["mounted"] and len(argv) >= 7:
        mounted(argv[1:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return verdict()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

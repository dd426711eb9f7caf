#!/usr/bin/python3
"""The GNOME Files extension's states against cirrova-status's.

Usage: states_test.py table TABLE EXTENSION
       states_test.py mounted DRIVER STATUS SAMPLE PLUGIN TABLE EXTENSION FAKE_STATFS
                      [IMAGE.gz...]

TABLE (states_table.cpp, built) prints appearance(classify(...)) of the C++
tools for every combination of driver, lstat type, attribute bits and tag;
with "table", the extension's (EXTENSION) pure functions must give every row.

With "mounted", the sample volume (written by SAMPLE) and each IMAGE (kept
hostile volumes) are mounted by DRIVER with the built PLUGIN in a sandbox
(scripts/sandbox); for every entry cirrova-status (STATUS) --json reports,
the extension's reading (read_entry: the driver, the lstat type, the
attributes and the tag) must be cirrova-status's, and what the extension run
as a program prints must be the text and emblems of the state and pin
cirrova-status reports, and on the sample also those the sample tool's
--list gives. Then statfs is made (FAKE_STATFS, built from
tests/tools/status/fake_statfs.c) to report the mount as the kernel's
ntfs3's, and as its "ntfs" type's, to both: the mount gives the attributes,
as the new read-write ntfs driver does, so on either the readings must agree
again and the extension print the table's row for each. A directory without
NTFS attributes reported as the "ntfs" type is the old read-only driver's:
cirrova-status classifies nothing there and says so, and the extension reads
and prints nothing. An image the driver does not mount is left out, and said so. Exits
77 (skipped) without root or a usable /dev/fuse.

(states_test.py reading EXTENSION PATH... prints the extension's reading of
each PATH, one JSON line each: the check runs it under FAKE_STATFS.)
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
# cirrova-status --json's types, and the table's type that stands for each.
JSON_TYPES = {"file": "reg", "directory": "dir", "symlink": "lnk", "other": "fifo"}
# statfs's f_type (hex) of the kernel's drivers, as FAKE_STATFS reports it:
# ntfs3's, and the "ntfs" type's (the new driver's, or the old one's where
# no entry gives system.ntfs_attrib).
NTFS3_MAGIC = "7366746e"
NTFS_MAGIC = "5346544e"
OLD_DRIVER = b"mounted by the kernel's old read-only ntfs driver"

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
    drivers = {"ntfs-3g": extension.NTFS_3G, "ntfs3": extension.NTFS3, "ntfs": extension.NTFS}
    wrong = []
    for driver, type_name, attributes, tag, text, emblems in rows:
        d = drivers[driver]
        got = extension.appearance(d, extension.classify(d, TYPES[type_name], attributes, tag))
        if got != (text, emblems):
            tag_text = "-" if tag is None else f"{tag:08x}"
            wrong.append(f"{driver} {type_name} {attributes:08x} {tag_text}: {got}, "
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


def state_text(state, pin):
    return state + (", " + pin if pin else "")


def statfs_as(fake_statfs, mnt, magic):
    """The environment in which statfs reports the file system type `magic`
    for everything below `mnt`."""
    return dict(os.environ, LD_PRELOAD=fake_statfs, CIRROVA_FAKE_FS_TYPE=magic,
                CIRROVA_FAKE_FS_ROOT=os.path.realpath(mnt))


def status_report(status, mnt, env=None):
    """cirrova-status -r --json of the mount: its document."""
    report = subprocess.run([status, "-r", "--json", "."], cwd=mnt, env=env, capture_output=True)
    return json.loads(report.stdout)


def cli_lines(extension, mnt, paths, env=None):
    """{path: (text, emblems)} the extension's command line prints."""
    result = subprocess.run(["/usr/bin/python3", extension, *paths], cwd=mnt, env=env,
                            capture_output=True)
    check(result.returncode == 0 and result.stderr == b"",
          f"extension: exit {result.returncode}: {result.stderr!r}")
    got = {}
    for line in result.stdout.split(b"\n")[:-1]:
        text, emblems, path = line.split(b"\t", 2)
        got[path] = (text.decode(), emblems.decode().split(",") if emblems else [])
    return got


def readings(extension, mnt, paths, env=None):
    """{path: (driver, type, attributes, tag) or None}: the extension's
    reading of each path, in a process of its own (with `env`)."""
    result = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "reading", extension,
                             *paths], cwd=mnt, env=env, capture_output=True)
    check(result.returncode == 0 and result.stderr == b"",
          f"readings: exit {result.returncode}: {result.stderr!r}")
    got = {}
    for line in result.stdout.splitlines():
        path, reading = json.loads(line)
        got[os.fsencode(path)] = tuple(reading) if reading else None
    return got


def json_type(mode):
    """The type cirrova-status --json gives an entry of lstat mode `mode`."""
    return ("directory" if stat.S_ISDIR(mode) else "file" if stat.S_ISREG(mode) else
            "symlink" if stat.S_ISLNK(mode) else "other")


def print_readings(extension, paths):
    """Prints [PATH, [DRIVER, TYPE, ATTRIBUTES, TAG] or null] of each path,
    as the extension reads it, one JSON line each."""
    module = load_extension(extension)
    drivers = module.Drivers()
    for path in paths:
        reading = module.read_entry(path, drivers)
        if reading:
            driver, mode, attributes, tag = reading
            reading = (driver, json_type(mode), attributes, tag)
        print(json.dumps([path, reading]))


def check_readings(what, entries, got):
    """The extension's readings `got` against cirrova-status's `entries`."""
    wrong = [f"{path!r}: {got.get(path)}, cirrova-status read "
             f"{(e['driver'], e['type'], e['attributes'], e['tag'])}"
             for path, e in sorted(entries.items())
             if got.get(path) != (e["driver"], e["type"], e["attributes"], e["tag"])]
    for line in wrong[:20]:
        print(f"FAIL: {what}: {line}", file=sys.stderr)
    check(not wrong, f"{what}: {len(wrong)} of {len(entries)} readings differ")


def check_on_kernel_drivers(what, mnt, status, extension, rows, fake_statfs, paths):
    """The mount, as statfs tells the two kernel drivers' to both readers."""
    table = {(driver, type_name, attributes, tag): (text, emblems)
             for driver, type_name, attributes, tag, text, emblems in rows}
    bits = 0
    for _, _, attributes, _, _, _ in rows:
        bits |= attributes

    for magic, name in ((NTFS3_MAGIC, "ntfs3"), (NTFS_MAGIC, "ntfs")):
        env = statfs_as(fake_statfs, mnt, magic)
        entries = {os.fsencode(e["path"]): e for e in status_report(status, mnt, env)["entries"]}
        check(sorted(entries) == paths and all(e["driver"] == name for e in entries.values()),
              f"{what} as {name}: cirrova-status read {len(entries)} of {len(paths)} entries, "
              f"drivers {sorted({e['driver'] for e in entries.values()})}")
        check_readings(f"{what} as {name}", entries, readings(extension, mnt, paths, env))
        got = cli_lines(extension, mnt, paths, env)
        for path, e in sorted(entries.items()):
            key = (name, JSON_TYPES[e["type"]], e["attributes"] & bits, e["tag"])
            expected = table.get(key)
            check(expected is not None
                  and expected[0].startswith(state_text(e["state"], e["pin"]))
                  and got.get(path) == expected,
                  f"{what} as {name}: {path!r}: {got.get(path)}, the table's {expected}, "
                  f"cirrova-status's {state_text(e['state'], e['pin'])}")


def check_on_old_ntfs(work, status, extension, fake_statfs):
    """A directory without NTFS attributes that statfs reports as the "ntfs"
    type: the old read-only driver's. cirrova-status says so and classifies
    nothing; the extension reads and prints nothing."""
    top = os.path.join(work, "old-ntfs")
    os.makedirs(os.path.join(top, "OneDrive"))
    open(os.path.join(top, "OneDrive", "notes.txt"), "wb").close()
    paths = [b".", b"./OneDrive", b"./OneDrive/notes.txt"]
    env = statfs_as(fake_statfs, top, NTFS_MAGIC)
    report = subprocess.run([status, "-r", "--json", "."], cwd=top, env=env, capture_output=True)
    document = json.loads(report.stdout)
    check(report.returncode == 1 and document["entries"] == []
          and document["summary"]["not_on_ntfs_3g"] == len(paths)
          and report.stderr.count(OLD_DRIVER) == 1,
          f"the old ntfs: cirrova-status: exit {report.returncode}: {document['summary']} "
          f"{report.stderr}")
    nothing = readings(extension, top, paths, env)
    check(all(nothing.get(path, ()) is None for path in paths),
          f"the old ntfs: the extension read {nothing}")
    got = cli_lines(extension, top, paths, env)
    check(all(got.get(path) == ("", []) for path in paths),
          f"the old ntfs: the extension printed {got}")
    shutil.rmtree(top)
    print("the old ntfs: nothing classified, said so")


def check_volume(what, driver, image, mnt, work, status, extension, rows, fake_statfs,
                 listed=None):
    mount = sandbox.Driver(driver, image, mnt, os.path.join(work, "driver.log"))
    try:
        mount.start()
    except RuntimeError as e:
        print(f"{what}: not mounted by {driver}, left out: {e.strip()}")
        return
    try:
        document = status_report(status, mnt)
        entries = {os.fsencode(e["path"]): e for e in document["entries"]}
        check(len(entries) > 1, f"{what}: cirrova-status found {len(entries)} entries")
        check_readings(what, entries, readings(extension, mnt, sorted(entries)))
        got = cli_lines(extension, mnt, sorted(entries))
        of = emblems_of_text(rows)
        for path, e in sorted(entries.items()):
            text = state_text(e["state"], e["pin"])
            check(got.get(path) == (text, of.get(text)),
                  f"{what}: {path!r}: {got.get(path)}, expected {(text, of.get(text))}")
        for path, (state, pin) in (listed or {}).items():
            text = state_text(state, pin)
            check(got.get(path, ("",))[0] == text,
                  f"{what}: {path!r}: {got.get(path)}, the sample lists {text}")
        check_on_kernel_drivers(what, mnt, status, extension, rows, fake_statfs, sorted(entries))
        print(f"{what}: {len(entries)} entries compared, as ntfs-3g's, ntfs3's and the kernel's "
              f"ntfs's")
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
    driver, status, sample, plugin, table, extension, fake_statfs, *images = argv
    work = sandbox.enter(plugin)
    rows = read_table(table)
    image, mnt = sandbox.sample_volume(work, sample)
    check_volume("sample", driver, image, mnt, work, status, extension, rows, fake_statfs,
                 sample_list(sample))
    check_on_old_ntfs(work, status, extension, fake_statfs)
    for kept in images:
        name = os.path.basename(kept)
        image = os.path.join(work, name[: -len(".gz")])
        with gzip.open(kept) as f, open(image, "wb") as out:
            shutil.copyfileobj(f, out)
        check_volume(name, driver, image, mnt, work, status, extension, rows, fake_statfs)
        os.remove(image)


def main(argv):
    if argv[:1] == ["table"] and len(argv) == 3:
        check_table(read_table(argv[1]), load_extension(argv[2]))
    elif argv[:1] == ["mounted"] and len(argv) >= 8:
        mounted(argv[1:])
    elif argv[:1] == ["reading"] and len(argv) >= 2:
        print_readings(argv[1], argv[2:])
        return 0
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return verdict()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

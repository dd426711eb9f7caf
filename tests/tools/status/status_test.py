#!/usr/bin/env python3
"""cirrova-status on a sample volume mounted through a real driver.

Usage: status_test.py DRIVER STATUS SAMPLE PLUGIN [FAKE_STATFS DAMAGE_FOLDER
                                                   [ATTRIB_EIO NO_NAMES_FS]]
       status_test.py usage STATUS [FAKE_STATFS]

The volume is written by cirrova-sample and mounted by DRIVER (ntfs-3g or
lowntfs-3g) with the built PLUGIN inside a sandbox (scripts/sandbox): nothing
on the host changes. Every entry's state must be what the sample tool's
--list says it stands for; the list of local content must drive rsync and
tar to copy exactly that; paths off the volume are reported and do not stop
the walk. The README's recipes for moving a sync folder off Windows run as
written there: copies, the summary of what a list left out, a fetch with
rclone and a backup with tar; and hard links, -h and the progress line on a
pseudo-terminal. Exits 77 (skipped) without root or a usable /dev/fuse.

With "usage", only the command-line checks run; they need no mount. With
FAKE_STATFS (tests/tools/status/fake_statfs.c, built), a directory whose statfs
says the kernel's ntfs3 mounted it must be said to be one; on the mounted
volume, it makes the tool take the driver's mount for ntfs3's (the values
read are the driver's), which must be classified from the attributes alone,
with the warning that ntfs3 reads online-only files as zeros. With
DAMAGE_FOLDER (damage_folder.cpp, built), a folder gets the damage ntfs3's
mkdir does in a placeholder folder: it must be named, and the README's
mend must make it whole. With ATTRIB_EIO (attrib_eio.c, built), a directory
operand whose attributes cannot be read must be counted as a folder not
read; with NO_NAMES_FS (no_names_fs.cpp, built), a file system that answers
ENODATA for every attribute must be walked to the volume mounted below it.
The usage checks also cut the progress line to an 80-column terminal's
width with wide, combining and accented names.
"""

import contextlib
import errno
import fcntl
import json
import os
import pty
import re
import select
import signal
import socket
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import termios
import threading
import time
import unicodedata

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.join(ROOT, "scripts", "sandbox"),
                os.path.join(ROOT, "tests", "support")]
import sandbox  # noqa: E402
from checks import check, failures  # noqa: E402

FOREIGN = "not on an NTFS volume served by ntfs-3g"


def same_entries(got, expected, what):
    """Whether two {path: (state, pin, size)} agree; says where they do not."""
    for path in sorted(set(got) | set(expected)):
        check(got.get(path) == expected.get(path),
              f"{what}: {path}: {got.get(path)}, expected {expected.get(path)}")
    return got == expected


def run(args, cwd=None, stdin=b""):
    return subprocess.run(args, cwd=cwd, input=stdin, capture_output=True)


# ------------------------------------------------------------ expectations


def expected_entries(sample):
    """{path: (state, pin, size)} for the tree the sample tool writes, as its
    --list says each entry stands for: kind, tag, offline, size, attributes,
    state, pin, path."""
    listing = run([sample, "--list"])
    assert listing.returncode == 0, listing.stderr
    entries = {b".": ("plain-dir", None, None)}
    for line in listing.stdout.splitlines():
        kind, _, _, size, _, state, pin, path = line.split(None, 7)
        entries[b"." + path] = (state.decode(), None if pin == b"-" else pin.decode(),
                                None if kind == b"dir" else int(size))
    return entries


# Names the sample tool cannot write, made through the driver: a newline, and
# an unpaired UTF-16 surrogate (which Windows allows) that ntfs-3g shows as
# bytes that are not UTF-8. A file made in a placeholder directory is plain.
EXTRA_FILES = {
    b"plain/two\nlines and a back\\slash.txt": b"a name with a newline\n",
    b"plain/\xed\xa0\x80 lone surrogate.txt": b"not UTF-8\n",
    b"OneDrive/Documents/made on Linux.txt": b"new here\n",
}
# The walk must not follow it.
EXTRA_LINK = (b"plain/to OneDrive", b"../OneDrive")


def add_extras(mnt, entries):
    for name, content in EXTRA_FILES.items():
        with open(os.path.join(os.fsencode(mnt), name), "wb") as f:
            f.write(content)
        entries[b"./" + name] = ("plain", None, len(content))
    name, target = EXTRA_LINK
    os.symlink(target, os.path.join(os.fsencode(mnt), name))
    entries[b"./" + name] = ("plain", None, len(target))


def with_content(entries):
    """Paths whose content is on the disk: what --list local,plain gives."""
    return {p for p, (state, _, _) in entries.items() if state in ("local", "plain")}


# ----------------------------------------------------------- the outputs


def json_entries(document):
    return {
        os.fsencode(e["path"]): (e["state"], e["pin"], e["size"]) for e in document["entries"]
    }


def unescape(shown):
    """The table's escapes (\\\\, \\n, \\t, \\xHH) back to bytes."""
    out, i = bytearray(), 0
    while i < len(shown):
        if shown[i : i + 1] == b"\\":
            code = shown[i + 1 : i + 2]
            if code == b"x":
                out.append(int(shown[i + 2 : i + 4], 16))
                i += 4
                continue
            out += {b"\\": b"\\", b"n": b"\n", b"t": b"\t"}[code]
            i += 2
        else:
            out += shown[i : i + 1]
            i += 1
    return bytes(out)


def table_entries(output):
    lines = output.split(b"\n")
    check(lines[0].split() == [b"STATE", b"PIN", b"SIZE", b"PATH"], f"table header: {lines[0]}")
    rows = {}
    for line in lines[1 : lines.index(b"")]:
        state, pin, size, path = line.split(None, 3)
        rows[unescape(path)] = (
            state.decode(),
            None if pin == b"-" else pin.decode(),
            None if size == b"-" else int(size),
        )
    return rows


def same_tree(got, expected, what):
    wrong = sorted(p for p in set(got) | set(expected) if got.get(p) != expected.get(p))
    return check(not wrong, f"{what}: differs at {wrong}")


def copied_tree(root):
    """{relative path: content or link target} of what is not a directory."""
    paths = []
    top_level = os.fsencode(root)
    for top, dirs, files in os.walk(top_level):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            paths.append(b"./" + os.path.relpath(os.path.join(top, name), top_level))
    return content_of(root, paths)


# ---------------------------------------------------------------- the checks


def check_states(status, mnt, entries):
    """The table, the JSON and the lists agree with what was written."""
    table = run([status, "-r", "."], cwd=mnt)
    check(table.returncode == 0, f"table: exit {table.returncode}: {table.stderr}")
    check(table.stderr == b"", f"table: messages: {table.stderr}")
    same_entries(table_entries(table.stdout), entries, "table")
    local = sum(s for p, (st, _, s) in entries.items() if st in ("local", "plain"))
    online = sum(s for p, (st, _, s) in entries.items() if st == "online-only")
    check(f"({local} bytes)".encode() in table.stdout, f"table: no local total of {local}")
    check(f"({online} bytes)".encode() in table.stdout, f"table: no online total of {online}")

    result = run([status, "-r", "--json", "."], cwd=mnt)
    check(result.returncode == 0, f"json: exit {result.returncode}: {result.stderr}")
    parsed = run([sys.executable, "-c", "import json, sys; json.load(sys.stdin)"],
                 stdin=result.stdout)
    if not check(parsed.returncode == 0, f"json does not parse: {parsed.stderr}"):
        return
    document = json.loads(result.stdout)
    same_entries(json_entries(document), entries, "json")
    summary = document["summary"]
    for state in ("plain", "plain-dir", "cloud-dir", "local", "partial", "online-only"):
        count = sum(1 for e in entries.values() if e[0] == state)
        check(summary["states"][state]["count"] == count,
              f"json: {state}: {summary['states'][state]} for {count} entries")
    check((summary["local_bytes"], summary["online_only_bytes"]) == (local, online),
          f"json: summary {summary}")
    check(document["errors"] == [] and summary["unreadable"] == 0, f"json: {document['errors']}")

    nul = run([status, "-r", "--list", "local,plain", "-0", "."], cwd=mnt)
    check(nul.returncode == 0 and nul.stdout.endswith(b"\0"), f"-0: exit {nul.returncode}")
    check(set(nul.stdout.split(b"\0")[:-1]) == with_content(entries), "-0: wrong paths")
    # Without -r, only the paths given.
    alone = run([status, "--json", "OneDrive", "OneDrive/notes.txt"], cwd=mnt)
    same_entries(json_entries(json.loads(alone.stdout)),
                 {p: entries[b"./" + p] for p in (b"OneDrive", b"OneDrive/notes.txt")}, "no -r")
    lines = run([status, "-r", "--list", "online-only,partial", "."], cwd=mnt)
    expected = {p for p, e in entries.items() if e[0] in ("online-only", "partial")}
    check(set(lines.stdout.split(b"\n")[:-1]) == expected, f"--list: {lines.stdout}")


def check_copies(status, mnt, work, entries):
    """rsync and tar fed with --list local,plain -0 copy exactly the content
    on the disk, and never touch an online-only file."""
    listed = run([status, "-r", "--list", "local,plain", "-0", "."], cwd=mnt).stdout
    expected = content_of(mnt, with_content(entries))

    rsync_dir = os.path.join(work, "rsync")
    copy = run(["rsync", "-a", "--from0", "--files-from=-", ".", rsync_dir], cwd=mnt, stdin=listed)
    check(copy.returncode == 0, f"rsync: exit {copy.returncode}: {copy.stderr}")
    same_tree(copied_tree(rsync_dir), expected, "rsync's copy")

    tar_dir, archive = os.path.join(work, "tar"), os.path.join(work, "local.tar")
    pack = run(["tar", "--null", "-T", "-", "-cf", archive], cwd=mnt, stdin=listed)
    check(pack.returncode == 0, f"tar -c: exit {pack.returncode}: {pack.stderr}")
    os.mkdir(tar_dir)
    unpack = run(["tar", "-xf", archive, "-C", tar_dir])
    check(unpack.returncode == 0, f"tar -x: {unpack.stderr}")
    same_tree(copied_tree(tar_dir), expected, "tar's copy")


def check_foreign(status, mnt, work, entries):
    """Paths on another file system are reported once per file system, a
    missing one is reported, and the rest is walked: `work`, a tmpfs, holds
    the volume's mount point."""
    other = os.path.join(os.fsencode(work), b"caf\xe9 elsewhere")  # Latin-1: not UTF-8
    os.makedirs(os.path.join(other, b"sub"))
    for name in (b"a", b"sub/b"):
        open(os.path.join(other, name), "wb").close()
    missing = os.path.join(mnt, "missing")
    result = run([status, "-r", "--json", other, work, missing])
    check(result.returncode == 1, f"foreign: exit {result.returncode}")
    check(result.stderr.count(FOREIGN.encode()) == 1, f"foreign: messages: {result.stderr}")
    check(b"missing: No such file or directory" in result.stderr, f"foreign: {result.stderr}")
    document = json.loads(result.stdout)
    mnt = os.fsencode(mnt)
    walked = {b"." + p[len(mnt) :]: e for p, e in json_entries(document).items()}
    same_entries(walked, entries, "foreign: the volume's walk")
    errors = [(os.fsencode(e["path"]), e["error"]) for e in document["errors"]]
    check([p for p, _ in errors] == [other, os.fsencode(missing)], f"foreign: errors {errors}")
    check(FOREIGN in errors[0][1], f"foreign: {errors[0][1]}")
    check(document["summary"]["unreadable"] == 1 and document["summary"]["not_on_ntfs_3g"] > 0,
          f"foreign: summary {document['summary']}")


def check_without_plugin(status, mnt):
    """Without the plugin, placeholder directories show as symbolic links:
    still classified, but not walked, and said so."""
    result = run([status, "-r", "--json", "."], cwd=mnt)
    check(result.returncode == 1, f"no plugin: exit {result.returncode}")
    check(b"no plugin" in result.stderr, f"no plugin: {result.stderr}")
    document = json.loads(result.stdout)
    entries = json_entries(document)
    check(entries.get(b"./OneDrive") == ("cloud-dir", None, None),
          f"no plugin: ./OneDrive is {entries.get(b'./OneDrive')}")
    check(not any(p.startswith(b"./OneDrive/") for p in entries), "no plugin: walked into it")
    check(document["summary"]["unread_folders"] == 1, f"no plugin: {document['summary']}")
    check_unread_folder(status, mnt, "no plugin")
    # Without -r, the placeholder folder is only reported, as a link is: all
    # was read, and nothing is missing that was asked for.
    alone = run([status, "OneDrive"], cwd=mnt)
    check(alone.returncode == 0 and table_entries(alone.stdout) == {
        b"OneDrive": ("cloud-dir", None, None)}, f"no plugin, no -r: exit {alone.returncode}: "
          f"{alone.stdout}")
    check(alone.stderr == b"cirrova-status: OneDrive: a placeholder shown as a symbolic link: "
          b"the driver has no plugin for cloud placeholders (is Cirrova installed?); their sizes "
          b"are unknown\n", f"no plugin, no -r: messages {alone.stderr}")


def check_unread_folder(status, cwd, what, uid=None):
    """A walk that could not read one folder says, in the table's totals and
    in what a list left out, that what the folder holds is not counted."""
    table = run([*as_uid(uid), status, "-r", "."], cwd=cwd)
    check(b"(see the messages), among them 1 folder whose content is not counted\n"
          in table.stdout, f"{what}: the table's totals: {table.stdout[-400:]}")
    listed = run([*as_uid(uid), status, "-r", "--list", "local,plain", "."], cwd=cwd)
    check(summaries(listed.stderr) == [
        SUMMARY + b"1 folder it could not read, whose content is not counted "
                  b"(see the messages above)"], f"{what}: the list's summary: {listed.stderr}")


def check_kernel_driver(status, fake_statfs):
    """A file system ntfs3 mounted that gives no system.ntfs_attrib is said
    once to be ntfs3's, with what to do, not as one without ntfs-3g's
    attributes; the walk goes on. This machine has no ntfs3: statfs is made
    to report it for a tmpfs."""
    message = b"mounted by the kernel's ntfs3 driver, which does not use ntfs-3g plugins"
    with tempfile.TemporaryDirectory(prefix="cirrova-ntfs3.") as root:
        os.makedirs(os.path.join(root, "OneDrive", "Documents"))
        for name in ("OneDrive/notes.txt", "OneDrive/Documents/letter.txt"):
            open(os.path.join(root, name), "wb").close()
        os.symlink("notes.txt", os.path.join(root, "OneDrive", "link"))
        ntfs3 = dict(os.environ, LD_PRELOAD=fake_statfs, CIRROVA_FAKE_FS_TYPE="7366746e",
                     CIRROVA_FAKE_FS_ROOT=os.path.realpath(root))
        result = subprocess.run([status, "-r", "--json", root], env=ntfs3, capture_output=True)
        check(result.returncode == 1, f"ntfs3: exit {result.returncode}")
        check(result.stderr.count(message) == 1 and b"mount -t ntfs-3g" in result.stderr
              and FOREIGN.encode() not in result.stderr, f"ntfs3: {result.stderr}")
        document = json.loads(result.stdout)
        check([e["path"] for e in document["errors"]] == [root]
              and message.decode() in document["errors"][0]["error"], f"ntfs3: {document['errors']}")
        check(document["summary"]["not_on_ntfs_3g"] == 6 and document["entries"] == [],
              f"ntfs3: {document['summary']} {document['entries']}")
        # Anywhere else, the same tree is only off ntfs-3g.
        other = subprocess.run([status, "-r", root], capture_output=True)
        check(FOREIGN.encode() in other.stderr and message not in other.stderr,
              f"tmpfs: {other.stderr}")


def check_usage(status):
    for args in (["--list"], ["--list", "bogus"], ["--list", "local,"], ["-0"], ["-0", "--json"],
                 ["--json", "--list", "local"], ["--bogus"], ["-x"]):
        result = run([status, *args, "."])
        check(result.returncode == 2 and b"cirrova-status" in result.stderr,
              f"{args}: exit {result.returncode}: {result.stderr}")
        check(result.stdout == b"", f"{args}: wrote {result.stdout}")
    help = run([status, "--help"])
    check(help.returncode == 0, f"--help: exit {help.returncode}")
    for state in (b"plain", b"plain-dir", b"cloud-dir", b"local", b"partial", b"online-only",
                  b"damaged-dir", b"reparse", b"reparse-dir"):
        check(b"\n  " + state + b" " in help.stdout, f"--help does not explain {state}")
    check_command_line(status)


# ------------------------------------------------------ the kernel's ntfs3

NTFS3_WARNING = (b"mounted by the kernel's ntfs3 driver, which serves online-only files as "
                 b"zeros: ")
# What ntfs3 cannot tell without the reparse tag.
AS_ON_NTFS3 = {"cloud-dir": "reparse-dir", "local": "reparse"}


def check_on_ntfs3(status, mnt, entries, fake_statfs):
    """The driver's mount, taken by the tool for one by ntfs3 (statfs is made
    to say so; every value read is the driver's): classified from
    system.ntfs_attrib alone, with the warning first and the counts of what
    ntfs3 reads as zeros at the end, exit 3, and the list of those files."""
    ntfs3 = dict(os.environ, LD_PRELOAD=fake_statfs, CIRROVA_FAKE_FS_TYPE="7366746e",
                 CIRROVA_FAKE_FS_ROOT=os.path.realpath(mnt))
    expected = {p: (AS_ON_NTFS3.get(st, st), pin, size) for p, (st, pin, size) in entries.items()}
    zeros = {state: [size for st, _, size in entries.values() if st == state]
             for state in LACKING}

    table = subprocess.run([status, "-r", "."], cwd=mnt, env=ntfs3, capture_output=True)
    check(table.returncode == 3, f"ntfs3: exit {table.returncode}: {table.stderr}")
    same_entries(table_entries(table.stdout), expected, "ntfs3: table")
    messages = table.stderr.split(b"\n")
    check(messages[0].startswith(b"cirrova-status: .: " + NTFS3_WARNING)
          and table.stderr.count(NTFS3_WARNING) == 1, f"ntfs3: the warning: {table.stderr}")
    end = (f"through the kernel's ntfs3 driver, {len(zeros['online-only'])} online-only files "
           f"(68.0 KiB) and {len(zeros['partial'])} partial file (19.5 KiB) read as zeros (a "
           f"partial file perhaps only in part): a copy carries zeros in their place, with no "
           f"error; list them with: {status} -r --list online-only,partial .")
    check(messages[-2] == b"cirrova-status: " + end.encode(), f"ntfs3: the summary: {messages[-2]}")
    # -q leaves the notes out, not the warning and its counts.
    quiet = subprocess.run([status, "-r", "-q", "."], cwd=mnt, env=ntfs3, capture_output=True)
    said = quiet.stderr.split(b"\n")
    check(quiet.returncode == 3 and len(said) == 3 and said[0] == messages[0]
          and said[1] == messages[-2], f"ntfs3, -q: exit {quiet.returncode}: {quiet.stderr}")
    online = sum(zeros["online-only"])
    check(f"As zeros:      68.0 KiB ({online} bytes) in 2 online-only files".encode()
          in table.stdout, f"ntfs3: the table's totals: {table.stdout[-600:]}")

    result = subprocess.run([status, "-r", "--json", "."], cwd=mnt, env=ntfs3, capture_output=True)
    document = json.loads(result.stdout)
    same_entries(json_entries(document), expected, "ntfs3: json")
    check(all(e["driver"] == "ntfs3" and e["tag"] is None for e in document["entries"]),
          "ntfs3: an entry not read as ntfs3's, or with a tag")
    summary = document["summary"]
    check(summary["on_ntfs3"] == len(entries) and summary["read_as_zeros"] == {
        state: {"count": len(sizes), "bytes": sum(sizes)} for state, sizes in zeros.items()},
        f"ntfs3: json summary {summary}")

    nul = subprocess.run([status, "-r", "--list", "online-only", "-0", "."], cwd=mnt, env=ntfs3,
                         capture_output=True)
    check(nul.returncode == 3 and listed(nul.stdout, True)
          == {p.removeprefix(b"./") for p in in_states(entries, ("online-only",))},
          f"ntfs3: --list online-only -0: exit {nul.returncode}: {nul.stdout}")
    # Where none reads as zeros, the exit status is 0.
    plain = subprocess.run([status, "-r", "plain"], cwd=mnt, env=ntfs3, capture_output=True)
    check(plain.returncode == 0 and b"nothing here reads as zeros" in plain.stderr,
          f"ntfs3, plain files only: exit {plain.returncode}: {plain.stderr}")


def check_unreadable_operand(status, mnt, attrib_eio):
    """Without -r, a directory operand whose NTFS attributes cannot be read
    (lgetxattr fails with EIO; lstat works) is a folder not read, whose
    content is not counted: in the JSON, in the table's totals and in what
    a list left out. No damage on a disk makes the driver fail the one and
    not the other: a preloaded lgetxattr fails it."""
    env = dict(os.environ, LD_PRELOAD=attrib_eio, CIRROVA_EIO_PATH=os.path.join(mnt, "OneDrive"))

    def run_eio(*args):
        return subprocess.run([status, *args], cwd=mnt, env=env, capture_output=True)

    error = b"cirrova-status: OneDrive: cannot read its NTFS attributes: Input/output error\n"
    result = run_eio("--json", "OneDrive")
    document = json.loads(result.stdout)
    summary = document["summary"]
    check(result.returncode == 1 and result.stderr == error and document["entries"] == []
          and (summary["unreadable"], summary["unread_folders"], summary["not_walked"])
          == (1, 1, 0), f"EIO, --json: exit {result.returncode}: {result.stdout} {result.stderr}")
    table = run_eio("OneDrive", "OneDrive/notes.txt")
    check(table.returncode == 1 and b"\nNot read:      1 entry (see the messages), among them 1 "
          b"folder whose content is not counted\n" in table.stdout,
          f"EIO, the table's totals: {table.stdout}")
    listed = run_eio("--list", "local", "OneDrive")
    check(listed.returncode == 1 and listed.stderr == error + SUMMARY + b"1 folder it could not "
          b"read, whose content is not counted (see the messages above)\n",
          f"EIO, the list's summary: exit {listed.returncode}: {listed.stderr}")


def check_below_foreign(status, driver, image, work, entries, no_names_fs):
    """A file system that answers ENODATA for system.ntfs_attrib, as one that
    stores any system.* name does, is not on ntfs-3g: said once, and walked,
    so that the volume mounted below it is reached and classified."""
    shown, top = os.path.join(work, "no-names"), os.path.join(work, "no-names-mnt")
    os.makedirs(os.path.join(shown, "volume"))
    open(os.path.join(shown, "a file"), "wb").close()
    os.mkdir(top)
    outer = sandbox.Driver(no_names_fs, shown, top, os.path.join(work, "no-names.log"))
    outer.start()
    try:
        try:
            os.getxattr(top, "system.ntfs_attrib", follow_symlinks=False)
            answer = "a value"
        except OSError as e:
            answer = errno.errorcode.get(e.errno, e.errno)
        check(answer == "ENODATA", f"below a foreign file system: it answers {answer}")
        inner = sandbox.Driver(driver, image, os.path.join(top, "volume"),
                               os.path.join(work, "driver-below.log"))
        inner.start()
        try:
            result = run([status, "-r", "--json", "."], cwd=top)
            # Entries off the volume: the top and all below it but the
            # volume's mount point, the sandbox's state of the driver among
            # them; the mount point hides nothing.
            off = sum(len(dirs) + len(files) for _, dirs, files in os.walk(shown))
        finally:
            check(inner.stop() == "", "below a foreign file system: the driver did not stop")
    finally:
        check(outer.stop() == "", "the foreign file system did not stop cleanly")
    check(result.returncode == 1 and result.stderr.count(FOREIGN.encode()) == 1,
          f"below a foreign file system: exit {result.returncode}: {result.stderr}")
    document = json.loads(result.stdout)
    walked = {b"." + p[len(b"./volume"):]: e for p, e in json_entries(document).items()
              if p == b"./volume" or p.startswith(b"./volume/")}
    same_entries(walked, entries, "below a foreign file system")
    check([e["path"] for e in document["errors"]] == ["."]
          and document["summary"]["not_on_ntfs_3g"] == off,
          f"below a foreign file system: {document['errors']} {document['summary']}")


# The README's mend of a damaged folder, run from the folder that holds it.
MEND_RECIPE = """\
setfattr -h -n system.ntfs_reparse_data -v 0x1a00009000000000 newdir
setfattr -h -x system.ntfs_reparse_data newdir
"""


def check_damaged_folder(status, mount, image, work, damage_folder):
    """A folder made in a placeholder folder, given on the image the damage
    ntfs3's mkdir does (the reparse-point flag, no reparse point): named,
    counted, exit 1; the README's mend, then a new mount, make it whole."""
    mnt, name = mount.mnt, b"./OneDrive/newdir"
    inside = os.path.join(mnt, "OneDrive", "newdir", "inside.txt")
    mount.start()
    os.mkdir(os.path.dirname(inside))
    with open(inside, "wb") as f:
        f.write(b"made inside\n")
    check(mount.stop() == "", "damage: the driver did not stop cleanly")
    damaged = run([damage_folder, image, "/OneDrive/newdir"])
    check(damaged.returncode == 0, f"damage_folder: {damaged.stderr}")

    mount.start()
    try:
        table = run([status, "-r", "."], cwd=mnt)
        rows = table_entries(table.stdout)
        check(table.returncode == 1 and rows.get(name) == ("damaged-dir", None, None)
              and name + b"/inside.txt" not in rows, f"damage: exit {table.returncode}: {rows}")
        check(b"./OneDrive/newdir: a damaged folder: it carries the reparse-point flag but has "
              b"no reparse point" in table.stderr and b"cirrova-status(1)" in table.stderr,
              f"damage: messages {table.stderr}")
        check(b"Damaged:       1 folder with the reparse-point flag and no reparse point"
              in table.stdout, f"damage: the table's totals {table.stdout[-600:]}")
        summary = json.loads(run([status, "-r", "--json", "."], cwd=mnt).stdout)["summary"]
        check((summary["damaged_folders"], summary["unread_folders"]) == (1, 1),
              f"damage: json summary {summary}")
        listing = run([status, "-r", "--list", "damaged-dir", "."], cwd=mnt)
        check(listing.stdout == name + b"\n", f"damage: --list damaged-dir: {listing.stdout}")
        # Files left out beside a folder not read: the command lists the files.
        local = run([status, "-r", "--list", "local,plain", "."], cwd=mnt)
        check(summaries(local.stderr) == [
            SUMMARY + b"2 online-only files (68.0 KiB) and 1 partial file (19.5 KiB), and 1 "
            b"folder it could not read, whose content is not counted (see the messages above); "
            b"list the files with: " + os.fsencode(status) + b" -r --list online-only,partial ."],
            f"damage: the list's summary: {local.stderr}")
        mend = recipe(status, MEND_RECIPE, os.path.dirname(os.path.dirname(inside)),
                      home_of(work, "home-mend"))
        check(mend.returncode == 0, f"the mend: exit {mend.returncode}: {mend.stderr}")
    finally:
        check(mount.stop() == "", "damage: the driver did not stop cleanly")
    fixed = run(["ntfsfix", "-n", image])
    check(fixed.returncode == 0, f"after the mend: ntfsfix -n: {fixed.stdout}")

    # The kernel keeps what it knew of the folder until the volume is mounted again.
    mount.start()
    try:
        after = run([status, "-r", "--json", "OneDrive/newdir"], cwd=mnt)
        check(after.returncode == 0 and json_entries(json.loads(after.stdout)) == {
            b"OneDrive/newdir": ("plain-dir", None, None),
            b"OneDrive/newdir/inside.txt": ("plain", None, 12)},
            f"after the mend: exit {after.returncode}: {after.stdout}")
        with open(inside, "rb") as f:
            check(f.read() == b"made inside\n", "after the mend: the content differs")
    finally:
        check(mount.stop() == "", "after the mend: the driver did not stop cleanly")


# ------------------------------------------ moving a sync folder off Windows
#
# The README's recipes run as they are written there: each block must appear
# in README.md verbatim, so that the two cannot drift apart. They run with
# bash from the mounted volume, HOME in the scratch directory and the built
# tools first on PATH.

SOURCE_DIR = ROOT


def source_text(*path):
    with open(os.path.join(SOURCE_DIR, *path), encoding="utf-8") as f:
        return f.read()


README = source_text("README.md")

# Step 2, from the sync folder: copy what is local, then one file.
COPY_RECIPE = """\
set -o pipefail
mkdir -p ~/rescue/OneDrive
cirrova-status -r --list local,plain -0 . | rsync -a --chmod=u+w,go-w --from0 --files-from=- . ~/rescue/OneDrive/
cirrova-status -r --list local,plain -0 . | tar --null -T - --mode=u+w,go-w -czf ~/rescue/OneDrive.tar.gz
"""
CP_RECIPE = "cp -p --no-preserve=mode Documents/letter.txt ~/rescue/\n"
# What the copy leaves on stderr on the sample volume, as the README shows it.
SAMPLE_SUMMARY = (
    "cirrova-status: left out: 2 online-only files (68.0 KiB) and 1 partial file (19.5 KiB); "
    "list them with: cirrova-status -r --list online-only,partial ."
)
# Step 3, from the sync folder: fetch the rest from the cloud service.
FETCH_RECIPE = """\
cirrova-status -r --list online-only,partial . | cut -c3- > ~/left-out.txt
rclone copy --files-from-raw ~/left-out.txt onedrive: ~/rescue/OneDrive/
cd ~/rescue/OneDrive && xargs -d '\\n' -a ~/left-out.txt ls -d -- > /dev/null
"""
# Backups, from the top of the disk.
BACKUP_RECIPE = """\
cirrova-status -r --list online-only,partial . > ~/exclude.txt
tar --no-wildcards --anchored -X ~/exclude.txt -czf ~/backup.tar.gz .
"""

OFFLINE = 0x1000
LACKING = ("online-only", "partial")  # content not, or not wholly, on the disk
SUMMARY = b"cirrova-status: left out: "


def as_uid(uid):
    """What runs a command as `uid`, with that number as its group and no
    other; nothing for root (None)."""
    return [] if uid is None else ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def home_of(work, name, uid=None):
    """A home directory in `work`, owned by `uid` (root if None)."""
    home = os.path.join(work, name)
    os.makedirs(home, exist_ok=True)
    if uid is not None:
        os.chown(home, uid, uid)
    return home


def recipe(status, text, cwd, home, env=None, uid=None):
    """Runs README lines with bash -e -o pipefail, as `uid` (root if None),
    HOME being `home`."""
    check(text in README, f"README.md does not hold, verbatim:\n{text}")
    tools = os.path.dirname(os.path.abspath(status))
    environment = dict(os.environ, HOME=home, PATH=tools + os.pathsep + os.environ["PATH"])
    environment.update(env or {})
    return subprocess.run([*as_uid(uid), "bash", "-e", "-o", "pipefail", "-c", text], cwd=cwd,
                          env=environment, stdin=subprocess.DEVNULL, capture_output=True)


def check_owners_only(modes, what):
    """Copies are their owner's to change, and no one else's: {path: mode}."""
    wrong = sorted(p for p, m in modes.items()
                   if not stat.S_ISLNK(m) and (not m & stat.S_IWUSR or m & 0o022))
    check(modes and not wrong,
          f"{what}: not writable by the owner alone: "
          f"{[(p, stat.filemode(modes[p])) for p in wrong]}")


def modes_below(root):
    """{path: mode} of everything below `root`, itself included."""
    modes = {}
    for top, dirs, files in os.walk(os.fsencode(root)):
        for path in [top] + [os.path.join(top, n) for n in files + dirs]:
            modes[path] = os.lstat(path).st_mode
    return modes


def make_online_only(path, size):
    """A file of `size` bytes turned, through the driver, into what a sync
    client leaves when it frees a file's content: a placeholder (the cloud
    tag's reparse data) flagged offline."""
    with open(path, "wb") as f:
        f.truncate(size)
    os.setxattr(path, "system.ntfs_reparse_data", struct.pack("<IHH", 0x9000001A, 0, 0))
    (attributes,) = struct.unpack("<I", os.getxattr(path, "system.ntfs_attrib"))
    os.setxattr(path, "system.ntfs_attrib", struct.pack("<I", attributes | OFFLINE))


@contextlib.contextmanager
def added(mnt, entries, dirs=(), files=None, online_only=None, links=None):
    """Puts on the volume through the driver, for the length of a check,
    directories, plain files ({path: content, or a size for a sparse file}),
    online-only placeholders ({path: size}) and hard links ({new: existing});
    `entries` holds them meanwhile."""
    root = os.fsencode(mnt)
    saved, made = dict(entries), []
    try:
        for d in dirs:
            os.mkdir(os.path.join(root, d))
            made.append(d)
            entries[b"./" + d] = ("plain-dir", None, None)
        for name, content in (files or {}).items():
            made.append(name)
            with open(os.path.join(root, name), "wb") as f:
                if isinstance(content, int):
                    f.truncate(content)
                else:
                    f.write(content)
            size = content if isinstance(content, int) else len(content)
            entries[b"./" + name] = ("plain", None, size)
        for name, size in (online_only or {}).items():
            made.append(name)
            make_online_only(os.path.join(root, name), size)
            entries[b"./" + name] = ("online-only", None, size)
        for new, existing in (links or {}).items():
            os.link(os.path.join(root, existing), os.path.join(root, new))
            made.append(new)
            entries[b"./" + new] = entries[b"./" + existing]
        yield
    finally:
        for name in reversed(made):
            path = os.path.join(root, name)
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            elif os.path.lexists(path):
                os.unlink(path)
        entries.clear()
        entries.update(saved)


def below(entries, top):
    """The entries below the directory `top`, their paths relative to it."""
    prefix = b"./" + top + b"/"
    return {b"./" + p[len(prefix):]: e for p, e in entries.items() if p.startswith(prefix)}


def in_states(entries, states):
    return {p for p, (state, _, _) in entries.items() if state in states}


def content_of(root, paths):
    """{path: ("file", content) or ("link", target)} of `paths` below `root`."""
    tree = {}
    for rel in paths:
        path = os.path.join(os.fsencode(root), rel)
        if os.path.islink(path):
            tree[rel] = ("link", os.readlink(path))
        else:
            with open(path, "rb") as f:
                tree[rel] = ("file", f.read())
    return tree


def summaries(stderr):
    return [line for line in stderr.split(b"\n") if line.startswith(SUMMARY)]


def listed(output, null):
    """The paths in the output of --list, without a leading ./."""
    return {p.removeprefix(b"./") for p in output.split(b"\0" if null else b"\n")[:-1]}


def size_text(size):
    return f"{size / 1024:.1f} KiB" if size >= 1024 else f"{size} bytes"


def check_named(mnt, found, left, entries, what):
    """`found`, the summaries of one run, is one line that counts exactly the
    paths `left` ({state: paths}) with their bytes, and gives a command that,
    run by the shell, lists exactly them. Returns the command."""
    if not check(len(found) == 1, f"{what}: summaries {found}"):
        return b""
    counts, _, command = found[0][len(SUMMARY):].partition(b" with: ")
    for state, paths in left.items():
        size = sum(entries[b"./" + p.removeprefix(b"./")][2] for p in paths)
        part = f"{len(paths)} {state} file{'s' if len(paths) != 1 else ''} ({size_text(size)})"
        check(part.encode() in counts, f"{what}: '{counts}' does not say '{part}'")
    check(counts.count(b" file") == len(left), f"{what}: '{counts}' names other states")
    again = subprocess.run(["bash", "-c", command], cwd=mnt, capture_output=True)
    check(again.returncode == 0, f"{what}: '{command}': exit {again.returncode}: {again.stderr}")
    expected = {p.removeprefix(b"./") for paths in left.values() for p in paths}
    got = listed(again.stdout, b" -0" in command)
    check(got == expected, f"{what}: '{command}' lists {sorted(got)}, not {sorted(expected)}")
    return command


def check_copy_recipes(status, mnt, work, entries, uid=None):
    """rsync, tar and cp as the README gives them, run as `uid`, copy exactly
    the local content of the sync folder, writable by its owner alone, and
    the summary is the README's. Returns the home they copied into."""
    folder = os.path.join(mnt, "OneDrive")
    expected = content_of(folder, with_content(below(entries, b"OneDrive")))
    home = home_of(work, "home-copy", uid)
    rescue = os.path.join(home, "rescue")

    copy = recipe(status, COPY_RECIPE, folder, home, uid=uid)
    check(copy.returncode == 0, f"copy recipe: exit {copy.returncode}: {copy.stderr}")
    check(SAMPLE_SUMMARY in README, "README.md does not show the sample volume's summary")
    check(copy.stderr.decode(errors="replace").splitlines() == [SAMPLE_SUMMARY] * 2,
          f"copy recipe: messages {copy.stderr}")
    same_tree(copied_tree(os.path.join(rescue, "OneDrive")), expected, "the README's rsync")
    check_owners_only(modes_below(os.path.join(rescue, "OneDrive")), "the README's rsync")
    unpacked = os.path.join(work, "copy-untarred")
    os.mkdir(unpacked)
    untar = run(["tar", "-xzf", os.path.join(rescue, "OneDrive.tar.gz"), "-C", unpacked])
    check(untar.returncode == 0, f"tar -x: {untar.stderr}")
    same_tree(copied_tree(unpacked), expected, "the README's tar")
    with tarfile.open(os.path.join(rescue, "OneDrive.tar.gz")) as archive:
        check_owners_only({m.name: m.mode | (stat.S_IFLNK if m.issym() else 0)
                           for m in archive.getmembers()}, "the README's tar")

    one = recipe(status, CP_RECIPE, folder, home, uid=uid)
    check(one.returncode == 0, f"cp recipe: exit {one.returncode}: {one.stderr}")
    same_tree(content_of(rescue, [b"letter.txt"]),
              {b"letter.txt": expected[b"./Documents/letter.txt"]}, "the README's cp")
    check_owners_only({b"letter.txt": os.lstat(os.path.join(rescue, "letter.txt")).st_mode},
                      "the README's cp")
    refused = run(["cp", "-p", "online-only.docx", rescue], cwd=folder)
    check(refused.returncode == 1 and b"Object is remote" in refused.stderr,
          f"cp of an online-only file: exit {refused.returncode}: {refused.stderr}")
    check(not os.path.lexists(os.path.join(rescue, "online-only.docx")),
          "cp of an online-only file left a file behind")
    return home


def check_left_out(status, mnt, entries):
    """The summary of what a list left out, for each choice of states, with
    -0 and -q, for operands that must be quoted, and without -r."""
    cases = [
        # (the list's options, the states it leaves out, as the summary names them)
        (["--list", "local,plain"], LACKING),
        (["--list", "local,plain,partial"], ("online-only",)),
        (["--list", "plain,online-only"], ("partial",)),
        (["--list", "local,plain", "-0"], LACKING),  # still on stderr
        (["--list", "online-only,partial"], ()),
        (["--list", "local,plain", "-q"], ()),
    ]
    # From the sync folder: a list of one name a line cannot hold the
    # newline in a name below plain/.
    folder, inside = os.path.join(mnt, "OneDrive"), below(entries, b"OneDrive")
    for options, states in cases:
        what = " ".join(options)
        result = run([status, "-r", *options, "."], cwd=folder)
        check(result.returncode == 0, f"{what}: exit {result.returncode}: {result.stderr}")
        if not states:
            check(result.stderr == b"", f"{what}: messages {result.stderr}")
            continue
        left = {s: in_states(inside, (s,)) for s in states}
        command = check_named(folder, summaries(result.stderr), left, inside, what)
        check(command.endswith(f" -r --list {','.join(states)} .".encode()),
              f"{what}: '{command}'")

    # Operands the command must quote or put after --, one at a time, and all
    # together beside one under which nothing was left out.
    odd = [b"plain/it's \"odd\", $HOME & co", b"plain/two\nline folder", b"-dash folder"]
    with added(mnt, entries, dirs=odd, online_only={d + b"/away.docx": 3000 for d in odd}):
        for operands in [[d] for d in odd] + [[*odd, b"OneDrive/tags"]]:
            what = f"operands {operands}"
            result = run([status, "-r", "--list", "local,plain", "--", *operands], cwd=mnt)
            check(result.returncode == 0, f"{what}: exit {result.returncode}: {result.stderr}")
            left = {"online-only": {d + b"/away.docx" for d in operands if d in odd}}
            command = check_named(mnt, summaries(result.stderr), left, entries, what)
            check(b"OneDrive/tags" not in command, f"{what}: '{command}'")

    # Without -r: only the operands that were left out.
    files = [b"OneDrive/notes.txt", b"OneDrive/online-only.docx", b"OneDrive/partial.txt"]
    result = run([status, "--list", "local", *files], cwd=mnt)
    left = {"online-only": {files[1]}, "partial": {files[2]}}
    command = check_named(mnt, summaries(result.stderr), left, entries, "without -r")
    check(b" -r " not in command and b"notes.txt" not in command, f"without -r: '{command}'")


def check_not_walked(status, mnt):
    """A directory operand without -r is reported alone, as before, and a
    note gives the command that walks it, as asked otherwise."""
    operands = ["OneDrive", "plain", "OneDrive/notes.txt"]
    note = re.compile(rb"^cirrova-status: 2 directories reported without what they hold "
                      rb"\(no -r\): OneDrive, plain; walk them with: (.*)$")
    for options in ([], ["--json"], ["--list", "local,plain", "-0"]):
        what = f"{options} without -r"
        alone = run([status, *options, *operands], cwd=mnt)
        check(alone.returncode == 0, f"{what}: exit {alone.returncode}: {alone.stderr}")
        lines = alone.stderr.split(b"\n")[:-1]
        match = len(lines) == 1 and note.match(lines[0])
        if not check(match, f"{what}: messages {alone.stderr}"):
            continue
        walked = subprocess.run(["bash", "-c", match.group(1)], cwd=mnt, capture_output=True)
        expected = run([status, "-r", *options, "OneDrive", "plain"], cwd=mnt)
        check(walked.stdout == expected.stdout and walked.returncode == 0,
              f"{what}: '{match.group(1)}' does not walk them")
    table = run([status, *operands], cwd=mnt)
    check(set(table_entries(table.stdout)) == {os.fsencode(p) for p in operands},
          f"without -r: the table holds {table.stdout}")
    # The totals count what was reported, and say what they leave out.
    said = b"\nNot walked:    2 directories (no -r): what they hold is not counted below\n"
    check(said in table.stdout, f"without -r: the totals: {table.stdout}")
    document = json.loads(run([status, "--json", *operands], cwd=mnt).stdout)
    check(document["summary"]["not_walked"] == 2, f"without -r: {document['summary']}")
    walked = run([status, "-r", *operands], cwd=mnt).stdout
    check(b"Not walked" not in walked, f"with -r: the totals: {walked[-400:]}")
    quiet = run([status, "-q", "OneDrive"], cwd=mnt)
    check(quiet.stderr == b"", f"-q without -r: {quiet.stderr}")


def check_hard_links(status, mnt, entries):
    """Further names of a local and of an online-only file count as entries
    but add no bytes, in the table, in JSON and in the summary."""
    def totals():
        document = json.loads(run([status, "-r", "--json", "."], cwd=mnt).stdout)
        return document["summary"]

    before = totals()
    links = {b"OneDrive/Pictures/photo again.jpg": b"OneDrive/photo.jpg",
             b"OneDrive/Pictures/online again.docx": b"OneDrive/online-only.docx"}
    with added(mnt, entries, links=links):
        after = totals()
        for state in ("local", "online-only"):
            was, now = before["states"][state], after["states"][state]
            check(now == {"count": was["count"] + 1, "bytes": was["bytes"]},
                  f"hard links: {state} {now}, before {was}")
        check(after["other_names"] == 2 and after["local_bytes"] == before["local_bytes"],
              f"hard links: {after}")
        table = run([status, "-r", "."], cwd=mnt).stdout
        on_disk = f"({before['local_bytes']} bytes) in {len(with_content(entries))} plain"
        check(on_disk.encode() in table, f"hard links: table totals {table[-600:]}")
        check(b"Hard links:    2 further names of files counted above" in table,
              f"hard links: table {table[-600:]}")
        found = summaries(run([status, "-r", "--list", "local,plain", "."], cwd=mnt).stderr)
        check(found and b"3 online-only files (68.0 KiB)" in found[0], f"hard links: {found}")


def check_human(status, mnt, entries):
    """-h writes each size as ls -lh does."""
    sizes = [0, 1, 1023, 1024, 1025, 10239, 10240, 10241, 1048575, 1048576, 1048577, 5000000]
    files = {b"plain/sizes/%d" % n: n for n in sizes}
    with added(mnt, entries, dirs=[b"plain/sizes"], files=files):
        table = run([status, "-r", "-h", "."], cwd=mnt)
        rows = table.stdout.split(b"\n\n")[0].split(b"\n")[1:]
        check(len(rows) == len(entries), f"-h: {len(rows)} rows for {len(entries)} entries")
        for row in rows:
            state, _, size, path = row.split(None, 3)
            if size == b"-":
                continue
            path = unescape(path)
            ls = run(["ls", "-lhd", "--", path], cwd=mnt).stdout.split()
            check(len(ls) > 4 and size == ls[4], f"-h: {path}: {size}, ls -lh says {ls[4:5]}")


def screen(raw):
    """The lines a terminal shows after `raw`: a carriage return goes back to
    the start of the line and text overwrites what is there; trailing spaces
    do not show."""
    lines = []
    for line in raw.decode(errors="replace").split("\n"):
        cells, column = [], 0
        for ch in line:
            if ch == "\r":
                column = 0
                continue
            cells[column:column + 1] = [ch]
            column += 1
        lines.append("".join(cells).rstrip())
    return lines


PROGRESS = re.compile(rb"cirrova-status: \d+ entries, in ")


def terminal(columns):
    """A pseudo-terminal `columns` wide: (master, slave)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return master, slave


def read_terminal(master, until=None, seconds=60):
    """What the terminal gets, up to a match of `until` (a pattern), or to
    the end when the last writer has gone; at most for `seconds`."""
    got = bytearray()
    deadline = time.monotonic() + seconds
    while not (until and until.search(got)):
        if not select.select([master], [], [], max(0, deadline - time.monotonic()))[0]:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the last writer has gone
            break
        if not chunk:
            break
        got += chunk
    return bytes(got)


def on_terminal(args, cwd, columns, stdout="pipe", env=None):
    """Runs `args` with stderr on a pseudo-terminal `columns` wide, stdout
    going to a pipe, to a socket (as a supervisor or a remote runner gives
    one), to a file, or to the same "terminal": (what the terminal got, what
    stdout got elsewhere)."""
    master, slave = terminal(columns)
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    with tempfile.TemporaryFile() as listing, ours, theirs:
        out = {"pipe": subprocess.PIPE, "socket": theirs, "file": listing,
               "terminal": slave}[stdout]
        proc = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stderr=slave, stdout=out,
                                env=env)
        os.close(slave)
        theirs.close()
        piped = []
        reader = None
        if stdout == "pipe":
            reader = threading.Thread(target=lambda: piped.append(proc.stdout.read()))
        elif stdout == "socket":
            reader = threading.Thread(target=lambda: piped.append(read_socket(ours)))
        if reader:
            reader.start()
        got = read_terminal(master)
        os.close(master)
        if reader:
            reader.join()
        proc.wait()
        listing.seek(0)
        return got, piped[0] if piped else listing.read()


def read_socket(sock):
    got = bytearray()
    while chunk := sock.recv(65536):
        got += chunk
    return bytes(got)


def char_columns(ch):
    """Columns a terminal gives a character: none to a combining mark or a
    format character, two to a wide East Asian one, else one."""
    if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def cursor(raw, columns):
    """Where a terminal `columns` wide leaves its cursor after `raw` (UTF-8),
    and whether a line rewritten in place (one a carriage return follows, or
    the last, unended) ran past its last column and wrapped: (column,
    wrapped). A carriage return or a newline goes back to column 0; a
    message, ended by a newline, may wrap. The pseudo-terminal has turned
    each newline into a carriage return and a newline."""
    column, wrapped, overflow = 0, False, False
    for ch in raw.replace(b"\r\n", b"\n").decode(errors="replace"):
        if ch in "\r\n":
            wrapped |= overflow and ch == "\r"
            column, overflow = 0, False
            continue
        width = char_columns(ch)
        if column + width > columns:
            overflow, column = True, 0
        column += width
    return column, wrapped or overflow


# Folder names for the progress line's widths: (what, name). All but the
# last are too long for an 80-column line.
WIDE_NAMES = [
    ("CJK", "東京の写真と書類" * 8),
    ("combining", " ".join(["Cafe\u0301 cre\u0300me"] * 10)),
    ("accented", ", ".join(["Café déjà vu"] * 8)),
    ("mixed", " ".join(["写真 Cafe\u0301 photos"] * 6)),
    ("CJK that fits", "写真"),
]


def check_progress_widths(status):
    """The progress line is cut to the terminal's width by the columns the
    C library gives each character under the user's locale: on an
    80-column terminal, with CJK, combining and accented folder names, it
    never wraps, and under C.UTF-8 a cut line fills the 79 columns it may
    take (78 when a wide character does not fit in the last). Under the C
    locale each byte counts as a column. The walk is of a folder off any
    NTFS volume: the line is drawn for those too."""
    progress = re.compile(r"cirrova-status: 64 entries, in (.*)")
    with tempfile.TemporaryDirectory(prefix="cirrova-widths.") as root:
        for what, name in WIDE_NAMES:
            os.mkdir(os.path.join(root, name))
            for i in range(100):
                open(os.path.join(root, name, f"f{i:03d}"), "wb").close()
            for locale in ("C.UTF-8", "C"):
                env = dict(os.environ, LC_ALL=locale)
                raw, _ = on_terminal([status, "-r", "--list", "local", name], root, 80,
                                     stdout="file", env=env)
                label = f"progress, {what}, {locale}"
                column, wrapped = cursor(raw, 80)
                check(not wrapped and column == 0,
                      f"{label}: wrapped: {wrapped}, the cursor at column {column}: {raw}")
                frames = [f for f in raw.split(b"\r")
                          if progress.fullmatch(f.decode(errors="replace"))]
                if not check(frames, f"{label}: no progress line: {raw[:300]}"):
                    continue
                line = frames[0].decode(errors="replace")
                shown = progress.fullmatch(line).group(1)
                width = sum(char_columns(ch) for ch in line)
                if name == WIDE_NAMES[-1][1]:
                    check(shown == name, f"{label}: shown as '{shown}'")
                elif locale == "C":
                    check(len(frames[0]) <= 79 and shown.startswith("..."),
                          f"{label}: {len(frames[0])} bytes: {frames[0]}")
                else:
                    tail = shown.removeprefix("...")
                    check(78 <= width <= 79 and shown.startswith("...") and name.endswith(tail)
                          and char_columns(tail[0]) > 0,
                          f"{label}: {width} columns: '{line}'")


def check_progress(status, mnt, entries):
    """On a terminal a long walk shows one line of progress, shortened to
    the terminal's width and gone at the end, when stdout is a file or that
    terminal; with stdout a pipe, whose reader may write to the terminal
    too, there is none. The tool draws the line the first time it looks at
    the clock, after 64 entries: with 100 more in one folder it does,
    however fast the walk."""
    folder = b"plain/a folder whose name is long enough to be shortened, Caf\xc3\xa9"
    files = {folder + b"/f%03d" % i: b"" for i in range(100)}
    columns = 40
    with added(mnt, entries, dirs=[folder], files=files):
        args = [status, "-r", "--list", "local", "."]
        piped = run(args, cwd=mnt)
        check(not PROGRESS.search(piped.stderr), f"progress into a pipe: {piped.stderr}")
        raw, listing = on_terminal(args, mnt, columns, stdout="file")
        check(listing == piped.stdout, "progress: the list differs with stderr on a terminal")
        frames = [f for f in raw.split(b"\r") if PROGRESS.match(f)]
        check(frames, f"no progress line on the terminal: {raw[:300]}")
        check(all(len(f.decode()) < columns for f in frames),
              f"progress wider than the terminal: {frames}")
        check(any(b"..." in f for f in frames), f"progress: no directory shortened: {frames}")
        check(screen(raw) == screen(piped.stderr),
              f"progress: the terminal shows {screen(raw)}")
        quiet, _ = on_terminal([status, "-q", *args[1:]], mnt, columns, stdout="file")
        check(quiet == b"", f"-q on a terminal: {quiet[:300]}")
        # `cirrova-status ... | head`: head writes to the terminal too; and
        # so may what reads a socket a supervisor gave as stdout.
        for to in ("pipe", "socket"):
            raw, listing = on_terminal(args, mnt, columns, stdout=to)
            check(listing == piped.stdout and not PROGRESS.search(raw),
                  f"progress with stdout a {to}: {raw[:300]}")
        # The table on the same terminal comes out whole, the line gone.
        table = run([status, "-r", "."], cwd=mnt)
        raw, _ = on_terminal([status, "-r", "."], mnt, columns, stdout="terminal")
        check(PROGRESS.search(raw), "progress: no line with the table on the terminal")
        check(screen(raw) == screen(table.stdout),
              "progress: the table on the terminal is not the table")


def check_interrupt(status, mnt, work, driver_pid):
    """SIGINT and SIGTERM clear the progress line, and the tool ends by that
    signal. The walk is held where it can be interrupted: a folder of 100
    entries off the volume draws the line, then the volume's driver, stopped,
    keeps the tool waiting on its first request to the volume."""
    folder = os.path.join(work, "before the volume")
    os.makedirs(folder, exist_ok=True)
    for i in range(100):
        open(os.path.join(folder, f"f{i:03d}"), "wb").close()
    for number in (signal.SIGINT, signal.SIGTERM):
        what = f"{signal.Signals(number).name} during a walk"
        master, slave = terminal(80)
        os.kill(driver_pid, signal.SIGSTOP)
        try:
            with open(os.devnull, "wb") as listing:
                # As at a terminal: the sandbox's shell started the test with
                # SIGINT ignored, as it starts any job in the background.
                proc = subprocess.Popen([status, "-r", "--list", "local", folder, mnt],
                                        stdin=subprocess.DEVNULL, stdout=listing, stderr=slave,
                                        preexec_fn=lambda: signal.signal(number, signal.SIG_DFL))
            os.close(slave)
            got = read_terminal(master, until=PROGRESS)
            check(PROGRESS.search(got), f"{what}: no progress line: {got[:300]}")
            proc.send_signal(number)
        finally:
            os.kill(driver_pid, signal.SIGCONT)
        got += read_terminal(master)
        os.close(master)
        proc.wait()
        check(proc.returncode == -number, f"{what}: exit {proc.returncode}")
        shown = screen(got)
        check(not any(PROGRESS.search(line.encode()) for line in shown),
              f"{what}: the terminal still shows {shown}")
        # The shell's prompt then starts on a clean line.
        column, wrapped = cursor(got, 80)
        check(column == 0 and not wrapped,
              f"{what}: the cursor is left at column {column} (wrapped: {wrapped}): {got[-200:]}")
        check(any(FOREIGN in line for line in shown), f"{what}: the terminal shows {shown}")


def check_fetch(status, mnt, work, entries, uid=None, home=None):
    """rclone, as the README gives it, run as `uid`, fetches the files the
    copy left out, and only they, from a local directory standing in for the
    cloud service; one the service no longer has is named by the recipe's
    last line. Into `home`, where the copy of the local content went, the
    fetch completes it; otherwise into a new home."""
    folder = os.path.join(mnt, "OneDrive")
    inside = below(entries, b"OneDrive")
    cloud = os.path.join(work, "cloud")
    served = {}  # everything the service holds: the whole sync folder
    for rel, (state, _, _) in inside.items():
        if state in ("plain-dir", "cloud-dir"):
            continue
        if state in LACKING:
            served[rel] = ("file", b"the service's copy of " + rel)
        else:
            served.update(content_of(folder, [rel]))
    for rel, (_, content) in served.items():
        path = os.path.join(os.fsencode(cloud), rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    remote = {"RCLONE_CONFIG_ONEDRIVE_TYPE": "alias", "RCLONE_CONFIG_ONEDRIVE_REMOTE": cloud}
    left = in_states(inside, LACKING)

    home = home or home_of(work, "home-fetch", uid)
    rescued = os.path.join(home, "rescue", "OneDrive")
    copied = copied_tree(rescued) if os.path.isdir(rescued) else {}
    fetch = recipe(status, FETCH_RECIPE, folder, home, remote, uid)
    check(fetch.returncode == 0, f"fetch recipe: exit {fetch.returncode}: {fetch.stderr}")
    same_tree(copied_tree(rescued), {**copied, **{rel: served[rel] for rel in left}},
              "rclone's fetch")

    gone = b"./Documents/unpinned.pdf"
    os.remove(os.path.join(os.fsencode(cloud), gone))
    home = home_of(work, "home-fetch-gone", uid)
    fetch = recipe(status, FETCH_RECIPE, folder, home, remote, uid)
    check(fetch.returncode != 0 and
          b"cannot access 'Documents/unpinned.pdf': No such file" in fetch.stderr,
          f"fetch of a file the service lacks: exit {fetch.returncode}: {fetch.stderr}")
    same_tree(copied_tree(os.path.join(home, "rescue", "OneDrive")),
              {rel: served[rel] for rel in left - {gone}}, "rclone's fetch, one file gone")


def check_backup(status, mnt, work, entries, uid=None):
    """tar of the whole disk fails on online-only files; with the README's
    exclude list, run as `uid`, it succeeds and holds exactly the rest. An
    online-only name that is a pattern too shows why the list is read
    literally."""
    draft, final = b"OneDrive/Documents/[draft] plan.docx", b"OneDrive/Documents/d plan.docx"
    with added(mnt, entries, files={final: b"the final plan\n"}, online_only={draft: 7000}):
        home = home_of(work, "home-backup", uid)
        bare = run([*as_uid(uid), "tar", "-czf", os.path.join(home, "bare.tar.gz"), "."], cwd=mnt)
        check(bare.returncode == 2 and b"Cannot open: Object is remote" in bare.stderr,
              f"tar without the list: exit {bare.returncode}: {bare.stderr}")

        backup = recipe(status, BACKUP_RECIPE, mnt, home, uid=uid)
        check(backup.returncode == 0 and backup.stderr == b"",
              f"backup recipe: exit {backup.returncode}: {backup.stderr}")
        kept = set(entries) - in_states(entries, LACKING)
        with tarfile.open(os.path.join(home, "backup.tar.gz")) as archive:
            names = {os.fsencode(n) for n in archive.getnames()}
        check(names == kept, f"backup: holds {sorted(names - kept)}, lacks {sorted(kept - names)}")
        unpacked = os.path.join(work, "backup-untarred")
        os.mkdir(unpacked)
        untar = run(["tar", "-xzf", os.path.join(home, "backup.tar.gz"), "-C", unpacked])
        check(untar.returncode == 0, f"backup: tar -x: {untar.stderr}")
        files = {p for p in kept if entries[p][0] not in ("plain-dir", "cloud-dir")}
        same_tree(copied_tree(unpacked), content_of(mnt, files), "backup's content")

        patterns = run(["tar", "-X", os.path.join(home, "exclude.txt"), "-cvf", os.devnull, "."],
                       cwd=mnt)
        check(b"./" + final + b"\n" not in patterns.stdout,
              "backup: read as patterns, the list does not leave out a local file")


def check_newline_names(status, mnt, work, entries):
    """An online-only file whose name holds a newline: a list of one name a
    line leaves it out, says so and exits 1, and the fetch recipe stops."""
    name = b"OneDrive/Documents/two\nlines.docx"
    with added(mnt, entries, online_only={name: 1000}):
        expected = {p.removeprefix(b"./") for p in in_states(entries, ("online-only",))}
        lines = run([status, "-r", "--list", "online-only", "."], cwd=mnt)
        check(lines.returncode == 1, f"newline: exit {lines.returncode}")
        check(b"./OneDrive/Documents/two\\nlines.docx: not listed" in lines.stderr,
              f"newline: messages {lines.stderr}")
        check(listed(lines.stdout, False) == expected - {name}, f"newline: list {lines.stdout}")
        nul = run([status, "-r", "--list", "online-only", "-0", "."], cwd=mnt)
        check(nul.returncode == 0 and listed(nul.stdout, True) == expected,
              f"newline, -0: exit {nul.returncode}: {nul.stdout}")
        fetch = recipe(status, FETCH_RECIPE, os.path.join(mnt, "OneDrive"),
                       home_of(work, "home-newline"))
        check(fetch.returncode == 1 and b"not listed" in fetch.stderr,
              f"newline: the fetch recipe went on: exit {fetch.returncode}: {fetch.stderr}")


def check_moving_off_windows(status, mnt, work, entries):
    check_copy_recipes(status, mnt, work, entries)
    check_left_out(status, mnt, entries)
    check_not_walked(status, mnt)
    check_hard_links(status, mnt, entries)
    check_human(status, mnt, entries)
    check_progress(status, mnt, entries)
    check_fetch(status, mnt, work, entries)
    check_backup(status, mnt, work, entries)
    check_newline_names(status, mnt, work, entries)


# Every option, as --help and the man page must describe it.
OPTIONS = [("-r", "--recursive"), (None, "--json"), (None, "--list"), ("-0", "--null"),
           ("-h", "--human-readable"), ("-q", "--quiet"), (None, "--help"), (None, "--version")]


def check_command_line(status):
    """--version as coreutils writes it, every option described, and a
    path that is not there: an error and no empty table."""
    version = run([status, "--version"])
    first = f"cirrova-status (Cirrova) {os.environ.get('CIRROVA_VERSION')}\nCopyright (C) "
    check(version.returncode == 0 and version.stdout.startswith(first.encode())
          and b"\nLicense GPLv2+" in version.stdout, f"--version: {version.stdout}")
    help = run([status, "--help"]).stdout.decode()
    man = source_text("packaging", "cirrova-status.1.in").replace("\\-", "-")
    for short, long in OPTIONS:
        shown = f"  {short}, {long}" if short else f"      {long}"
        check(re.search(rf"^{re.escape(shown)}\b", help, re.M), f"--help lacks '{shown}'")
        roff = f'{short} ", " {long}' if short else long
        check(re.search(rf"^\.BI? ?R? ?{re.escape(roff)}\b", man, re.M),
              f"the man page lacks '{roff}'")

    missing = "/nonexistent/cirrova-status-test"
    for args in ([], ["-r"], ["--list", "local"]):
        result = run([status, *args, missing])
        check(result.returncode == 1 and result.stdout == b"" and
              b"No such file or directory" in result.stderr,
              f"{args} missing: exit {result.returncode}: {result.stdout} {result.stderr}")
    result = run([status, "--json", missing])
    document = json.loads(result.stdout)
    check(result.returncode == 1 and document["entries"] == [] and
          [e["path"] for e in document["errors"]] == [missing], f"--json missing: {document}")


# ------------------------------------------------------------- the mounts


def in_sandbox(work, driver, status, sample, fake_statfs=None, damage_folder=None,
               attrib_eio=None, no_names_fs=None):
    image, mnt = os.path.join(work, "sample.ntfs"), os.path.join(work, "mnt")
    os.mkdir(mnt)
    made = run([sample, image])
    assert made.returncode == 0, made.stdout + made.stderr
    entries = expected_entries(sample)

    mount = sandbox.Driver(driver, image, mnt, os.path.join(work, "driver.log"))
    try:
        mount.start()
        add_extras(mnt, entries)
        check_states(status, mnt, entries)
        if fake_statfs:
            check_on_ntfs3(status, mnt, entries, fake_statfs)
        check_copies(status, mnt, work, entries)
        check_foreign(status, mnt, work, entries)
        if attrib_eio:
            check_unreadable_operand(status, mnt, attrib_eio)
        check_moving_off_windows(status, mnt, work, entries)
        check_interrupt(status, mnt, work, mount.pid)
        check(mount.stop() == "", "the driver did not stop cleanly")
        log = mount.read_log()
        check("Cirrova plugin " in log, "the driver did not load the plugin")
        check("Error in Cirrova plugin call" not in log, f"plugin errors:\n{log}")
        if no_names_fs:
            check_below_foreign(status, driver, image, work, entries, no_names_fs)
        if damage_folder:
            check_damaged_folder(status, mount, image, work, damage_folder)

        # The same volume, with no plugin where the driver looks.
        os.remove(os.path.join(sandbox.plugin_dir(), sandbox.PLUGIN_NAME))
        mount.start()
        check_without_plugin(status, mnt)
    finally:
        check(mount.stop() == "", "the driver did not stop cleanly")


def main(argv):
    if len(argv) in (3, 4) and argv[1] == "usage":
        check_usage(argv[2])
        check_progress_widths(argv[2])
        if len(argv) == 4:
            check_kernel_driver(argv[2], argv[3])
    elif len(argv) in (5, 7, 9):
        driver, status, sample, plugin = argv[1:5]
        if not os.access(driver, os.X_OK):
            print(f"FAIL: there is no driver {driver} (Debian package ntfs-3g)", file=sys.stderr)
            return 1
        in_sandbox(sandbox.enter(plugin), driver, status, sample, *argv[5:])
    else:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    print(f"{len(failures)} failures" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

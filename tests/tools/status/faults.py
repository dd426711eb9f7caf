"""What a walk of the mounted sample volume meets off the plain path: the
mount taken for one by the kernel's ntfs3 or its read-write ntfs, a folder whose attributes cannot
be read, a foreign file system above the volume, and a folder with the
damage ntfs3's mkdir does."""

import errno
import json
import os
import struct
import subprocess

import sandbox
from checks import check
from recipes import MEND_RECIPE, home_of, recipe
from tree import (FOREIGN, LACKING, SUMMARY, in_states, json_entries, listed, run,
                  same_entries, summaries, table_entries)


NTFS3_WARNING = (b"mounted by the kernel's ntfs3 driver, which serves online-only files as "
                 b"zeros: ")
NTFS_WARNING = (b"mounted by the kernel's ntfs driver (Linux 7.2 and later), which serves "
                b"online-only files as zeros: ")
# What the kernel's drivers cannot tell without the reparse tag.
AS_ON_NTFS3 = {"cloud-dir": "reparse-dir", "local": "reparse"}


def check_on_ntfs3(status, mnt, entries, fake_statfs):
    """The driver's mount, taken by the tool for one by ntfs3 (statfs is made
    to say so; every value read is the driver's): classified from
    system.ntfs_attrib alone, with the warning first and the counts of what
    ntfs3 reads as zeros at the end, exit 3, and the list of those files."""
    check_on_kernel(status, mnt, entries, fake_statfs, "7366746e", "ntfs3", NTFS3_WARNING,
                    "the kernel's ntfs3 driver", "ntfs3")


def check_on_ntfs(status, mnt, entries, fake_statfs):
    """The same, the mount taken for one by the kernel's read-write ntfs
    driver (Linux 7.2 and later), whose type is the old read-only driver's:
    it gives system.ntfs_attrib, as ntfs-3g does, so it is the new one."""
    check_on_kernel(status, mnt, entries, fake_statfs, "5346544e", "ntfs", NTFS_WARNING,
                    "the kernel's ntfs driver", "the kernel's ntfs")


def check_on_kernel(status, mnt, entries, fake_statfs, magic, name, warning, driver, short):
    """check_on_ntfs3 and check_on_ntfs: statfs reports `magic`; the entries
    are the `name` driver's in JSON; `warning` comes first, `driver` names it
    in the summary and `short` in the table's totals."""
    ntfs3 = dict(os.environ, LD_PRELOAD=fake_statfs, CIRROVA_FAKE_FS_TYPE=magic,
                 CIRROVA_FAKE_FS_ROOT=os.path.realpath(mnt))
    expected = {p: (AS_ON_NTFS3.get(st, st), pin, size) for p, (st, pin, size) in entries.items()}
    zeros = {state: [size for st, _, size in entries.values() if st == state]
             for state in LACKING}

    table = subprocess.run([status, "-r", "."], cwd=mnt, env=ntfs3, capture_output=True)
    check(table.returncode == 3, f"{name}: exit {table.returncode}: {table.stderr}")
    same_entries(table_entries(table.stdout), expected, f"{name}: table")
    messages = table.stderr.split(b"\n")
    check(messages[0].startswith(b"cirrova-status: .: " + warning)
          and table.stderr.count(warning) == 1, f"{name}: the warning: {table.stderr}")
    end = (f"through {driver}, {len(zeros['online-only'])} online-only files "
           f"(68.0 KiB) and {len(zeros['partial'])} partial file (19.5 KiB) read as zeros (a "
           f"partial file perhaps only in part): a copy carries zeros in their place, with no "
           f"error; list them with: {status} -r --list online-only,partial .")
    check(messages[-2] == b"cirrova-status: " + end.encode(),
          f"{name}: the summary: {messages[-2]}")
    # -q leaves the notes out, not the warning and its counts.
    quiet = subprocess.run([status, "-r", "-q", "."], cwd=mnt, env=ntfs3, capture_output=True)
    said = quiet.stderr.split(b"\n")
    check(quiet.returncode == 3 and len(said) == 3 and said[0] == messages[0]
          and said[1] == messages[-2], f"{name}, -q: exit {quiet.returncode}: {quiet.stderr}")
    online = sum(zeros["online-only"])
    check(f"As zeros:      68.0 KiB ({online} bytes) in 2 online-only files that {short} reads "
          f"as zeros".encode() in table.stdout, f"{name}: the table's totals: {table.stdout[-600:]}")

    result = subprocess.run([status, "-r", "--json", "."], cwd=mnt, env=ntfs3,
                            capture_output=True)
    document = json.loads(result.stdout)
    same_entries(json_entries(document), expected, f"{name}: json")
    check(all(e["driver"] == name and e["tag"] is None for e in document["entries"]),
          f"{name}: an entry not read as {name}'s, or with a tag")
    summary = document["summary"]
    check(summary["on_" + name] == len(entries) and summary["read_as_zeros"] == {
        state: {"count": len(sizes), "bytes": sum(sizes)} for state, sizes in zeros.items()},
        f"{name}: json summary {summary}")

    nul = subprocess.run([status, "-r", "--list", "online-only", "-0", "."], cwd=mnt, env=ntfs3,
                         capture_output=True)
    check(nul.returncode == 3 and listed(nul.stdout, True)
          == {p.removeprefix(b"./") for p in in_states(entries, ("online-only",))},
          f"{name}: --list online-only -0: exit {nul.returncode}: {nul.stdout}")
    # Where none reads as zeros, the exit status is 0.
    plain = subprocess.run([status, "-r", "plain"], cwd=mnt, env=ntfs3, capture_output=True)
    check(plain.returncode == 0 and b"nothing here reads as zeros" in plain.stderr,
          f"{name}, plain files only: exit {plain.returncode}: {plain.stderr}")


def check_with_data(status, mnt):
    """An online-only file that holds data on the disk (written, then freed
    in its attributes only, as the kernel's ntfs driver leaves one it took a
    write into) is named, with what it means, and counted at the end; the
    sample's online-only files, which have no blocks, are not."""
    sound = run([status, "-r", "OneDrive"], cwd=mnt)
    check(b"holds data" not in sound.stderr and b"With data:" not in sound.stdout,
          f"with data: the sample's files named: {sound.stderr}")
    folder = os.path.join(mnt, "with-data")
    os.mkdir(folder)
    written = os.path.join(folder, "written.docx")
    content = b"written on Linux\n"
    with open(written, "wb") as f:
        f.write(content)
    os.setxattr(written, "system.ntfs_reparse_data", struct.pack("<IHH", 0x9000001A, 0, 0))
    (attributes,) = struct.unpack("<I", os.getxattr(written, "system.ntfs_attrib"))
    os.setxattr(written, "system.ntfs_attrib", struct.pack("<I", attributes | 0x1000))
    try:
        check(os.lstat(written).st_blocks > 0, "with data: the file has no blocks")
        table = run([status, "-r", "with-data"], cwd=mnt)
        said = table.stderr.split(b"\n")
        check(table.returncode == 0 and len(said) == 3
              and said[0].startswith(b"cirrova-status: with-data/written.docx: an online-only "
                                     b"file that holds data on the disk")
              and b"the sync client may replace what it holds" in said[0]
              and said[1] == b"cirrova-status: 1 online-only file (17 bytes) holds data on the "
                             b"disk that the sync client may replace with the online copy: see "
                             b"the messages above for what to do",
              f"with data: exit {table.returncode}: {table.stderr}")
        check(b"\nWith data:     1 online-only file that holds data on the disk (see the "
              b"messages)\n" in table.stdout, f"with data: the table's totals: {table.stdout}")
        document = json.loads(run([status, "-r", "--json", "with-data"], cwd=mnt).stdout)
        check(document["summary"]["online_only_with_data"] == {"count": 1, "bytes": len(content)},
              f"with data: json {document['summary']}")
    finally:
        os.unlink(written)
        os.rmdir(folder)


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

#!/usr/bin/env python3
"""cirrova-status --device against the walk of the same volume mounted
through a real driver with the plugin.

Usage: scan_walk_test.py DRIVER STATUS SAMPLE PLUGIN

Two volumes: the sample volume (cirrova-sample), and one written through
DRIVER (ntfs-3g or lowntfs-3g) with every state, pins, hard links, long,
combining, astral-plane and lone-surrogate names, nested placeholder
folders, a symbolic link, a FIFO and files given DOS names. On each, the walk of the mount
(cirrova-status -r, from the volume's root) and the scan of the image
(cirrova-status --device IMAGE -r) must write the same bytes for the table,
-h, --json, --list and -0, for the whole volume and for paths inside it, and
exit with the same status. Then, while files are made and renamed on the
mounted volume, scans of the image must each end with a whole report; once
the writes stop, the scan must equal the walk again. Runs in a sandbox
(scripts/sandbox); exits 77 (skipped) without root or a usable /dev/fuse.
"""

import json
import os
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.join(ROOT, "scripts", "sandbox"),
                os.path.join(ROOT, "tests", "support")]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import sandbox  # noqa: E402
from checks import check, verdict  # noqa: E402

CLOUD = struct.pack("<IHH", 0x9000001A, 0, 0)
OFFLINE, RECALL, PINNED, UNPINNED = 0x1000, 0x400000, 0x80000, 0x100000
# What the scan of a mounted volume says once.
LIVE_NOTE = b"mounted read-write"
# A scan of a volume being written must end within this; it takes well
# under a second here.
SCAN_TIMEOUT = 60

def run(args, cwd=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, timeout=SCAN_TIMEOUT)


# The reports compared: the options, then the paths inside the volume.
REPORTS = [
    (["-r"], ["."]),
    (["-r", "-h"], ["."]),
    (["-r", "--json"], ["."]),
    (["-r", "--list", "online-only,partial"], ["."]),
    (["-r", "--list", "local,plain", "-0"], ["."]),
    (["--json"], ["OneDrive", "OneDrive/notes.txt"]),
    (["-r", "--json"], ["OneDrive/Documents", "missing"]),
]
# On the generated volume, names looked up as the driver looks them up: a
# DOS name finds its file, a name in another case does not. The options,
# the paths, and whether anything is found.
DOS_REPORTS = [
    (["--json"], ["LONGFI~1.TXT", "PROGRA~1/inner.txt", "PROGRA~1/INNER~1.TXT"], True),
    (["-r", "--json"], ["PROGRA~1"], True),
    (["--json"], ["longfilename.txt", "Program Files/INNER.TXT", "PROGRAM FILES"], False),
]
# Files given DOS names through the driver (system.ntfs_dos_name), each
# then in the Win32 namespace beside its DOS name.
DOS_NAMES = [(b"LONGFILENAME.TXT", b"LONGFI~1.TXT"), (b"Program Files", b"PROGRA~1"),
             (b"Program Files/inner text.txt", b"INNER~1.TXT")]


def differences(walk, scan):
    """Where two runs' stdout differ, line by line, at most a few."""
    w, s = walk.split(b"\n"), scan.split(b"\n")
    out = [f"line {i}: walk {a!r}, scan {b!r}" for i, (a, b) in enumerate(zip(w, s)) if a != b]
    if len(w) != len(s):
        out.append(f"walk {len(w)} lines, scan {len(s)} lines")
    return out[:5]


def reported(stdout):
    """A report's stdout, as the walk and the scan are compared."""
    return stdout


def compare(status, mnt, image, what):
    """Every report of REPORTS, by the walk of `mnt` and the scan of `image`."""
    for options, paths in REPORTS:
        walk = run([status, *options, *paths], cwd=mnt)
        scan = run([status, "--device", image, *options, *paths])
        walk.stdout, scan.stdout = reported(walk.stdout), reported(scan.stdout)
        name = f"{what}: {' '.join(options + paths)}"
        check(walk.stdout == scan.stdout, f"{name}: {differences(walk.stdout, scan.stdout)}")
        check(walk.returncode == scan.returncode,
              f"{name}: exit {walk.returncode} (walk), {scan.returncode} (scan): {scan.stderr}")
        if options[-1] == "--json":
            check(b'"entries": [\n]' not in scan.stdout or "missing" in paths,
                  f"{name}: nothing reported")


def compare_dos_names(status, mnt, image, what):
    """DOS_REPORTS by the walk of `mnt` and the scan of `image`."""
    for options, paths, found in DOS_REPORTS:
        walk = run([status, *options, *paths], cwd=mnt)
        scan = run([status, "--device", image, *options, *paths])
        name = f"{what}: {' '.join(options + paths)}"
        check(walk.stdout == scan.stdout, f"{name}: {differences(walk.stdout, scan.stdout)}")
        check(walk.returncode == scan.returncode,
              f"{name}: exit {walk.returncode} (walk), {scan.returncode} (scan): {scan.stderr}")
        check((b'"entries": [\n]' not in scan.stdout) == found,
              f"{name}: {'nothing' if found else 'something'} reported: {scan.stderr}")


def make_volume(mnt):
    """What the generated volume holds, written through the driver."""
    m = os.fsencode(mnt)

    def placeholder(path, attributes=0, content=b""):
        if content or not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(content)
        os.setxattr(path, "system.ntfs_reparse_data", CLOUD)
        if attributes:
            old = int.from_bytes(os.getxattr(path, "system.ntfs_attrib"), "little")
            os.setxattr(path, "system.ntfs_attrib", (old | attributes).to_bytes(4, "little"))

    # Each folder becomes a placeholder while it is empty, as the driver wants.
    top = os.path.join(m, b"OneDrive")
    folder = top
    for name in (b"", b"Documents", "Ordner \u00e9t\u00e9".encode(), b"deeper"):
        folder = os.path.join(folder, name) if name else folder
        os.mkdir(folder)
        placeholder(folder)
    nested = folder
    names = {
        b"notes.txt": (0, b"local content\n"),
        b"online-only.docx": (OFFLINE, b"x" * 5000),
        b"partial.txt": (RECALL, b"y" * 700),
        b"pinned.txt": (PINNED, b"pinned\n"),
        b"unpinned.pdf": (OFFLINE | UNPINNED, b"z" * 3000),
        ("e\u0301te\u0301 combining.txt").encode(): (0, b"combining\n"),
        ("\U0001F600 astral \U0001D11E.txt").encode(): (OFFLINE, b"astral\n"),
        "L".encode() * 251 + b".txt": (0, b"255 units\n"),
    }
    for name, (attributes, content) in names.items():
        placeholder(os.path.join(top, name), attributes, content)
    for name, (attributes, content) in list(names.items())[:4]:
        placeholder(os.path.join(nested, name), attributes, content)
    os.makedirs(os.path.join(m, b"plain", b"sub"))
    for name, content in ((b"plain/hello.txt", b"hello\n"), (b"plain/sub/empty", b""),
                          (b"plain/\xed\xa0\x80 lone surrogate.txt", b"not UTF-8\n"),
                          (b"plain/two\nlines.txt", b"newline\n")):
        with open(os.path.join(m, name), "wb") as f:
            f.write(content)
    # Hard links: a plain file into the sync folder, a placeholder beside itself.
    os.link(os.path.join(m, b"plain/hello.txt"), os.path.join(top, b"hello link.txt"))
    os.link(os.path.join(top, b"notes.txt"), os.path.join(nested, b"notes again.txt"))
    os.symlink("../OneDrive", os.path.join(m, b"plain", b"to OneDrive"))
    os.mkfifo(os.path.join(m, b"plain", b"fifo"))
    os.mkdir(os.path.join(m, b"Program Files"))
    for name in (b"LONGFILENAME.TXT", b"Program Files/inner.txt", b"Program Files/inner text.txt"):
        with open(os.path.join(m, name), "wb") as f:
            f.write(b"dos name\n")
    for name, dos in DOS_NAMES:
        os.setxattr(os.path.join(m, name), "system.ntfs_dos_name", dos)
    # What the driver gives for a DOS name: the file, under the path given.
    check(os.path.isfile(os.path.join(m, b"LONGFI~1.TXT")) and
          os.path.isfile(os.path.join(m, b"PROGRA~1", b"inner.txt")),
          "the driver does not find a file by its DOS name")
    check(not os.path.exists(os.path.join(m, b"longfilename.txt")),
          "the driver finds a name in another case")


def mounted(driver, image, mnt, scratch, files=None):
    d = sandbox.Driver(driver, image, mnt, os.path.join(scratch, "driver.log"))
    d.start()
    if files:
        files(mnt)
    return d


def check_volume(driver, status, image, mnt, scratch, what, dos_names=False):
    d = mounted(driver, image, mnt, scratch)
    try:
        # The walk reads the mount as it is; the image is read beside it.
        compare(status, mnt, image, what)
        if dos_names:
            compare_dos_names(status, mnt, image, what)
        scan = run([status, "--device", image, "-r", "--json", "."])
        check(LIVE_NOTE in scan.stderr, f"{what}: not said to be mounted: {scan.stderr}")
    finally:
        d.stop()
    # Unmounted, the same, and nothing said of a mount.
    alone = run([status, "--device", image, "-r", "--json", "."])
    check(LIVE_NOTE not in alone.stderr, f"{what}: unmounted, yet said mounted: {alone.stderr}")


def check_live(driver, status, image, mnt, scratch):
    """Scans while files are made and renamed never fail, hang or loop;
    once the writes stop, the scan equals the walk."""
    d = mounted(driver, image, mnt, scratch)
    stop = threading.Event()
    written = {"files": 0}

    def writer():
        folder = os.path.join(mnt, "OneDrive", "busy")
        os.makedirs(folder, exist_ok=True)
        i = 0
        while not stop.is_set():
            path = os.path.join(folder, "new %05d.txt" % i)
            with open(path, "wb") as f:
                f.write(b"x" * (i % 3000))
            if i % 3 == 0:
                os.rename(path, os.path.join(mnt, "OneDrive", "moved %05d.txt" % i))
            # At most the last 300 files are kept, wherever they are.
            if i >= 300:
                old = i - 300
                os.unlink(os.path.join(mnt, "OneDrive", "moved %05d.txt" % old) if old % 3 == 0
                          else os.path.join(folder, "new %05d.txt" % old))
            i += 1
            written["files"] = i

    def writing():
        try:
            writer()
        except OSError as e:
            check(False, f"live: the writes through the driver failed: {e}")
            stop.set()

    thread = threading.Thread(target=writing)
    thread.start()
    scans = outcomes = 0
    try:
        started = time.monotonic()
        # At least 10 s and 200 files, at most a minute.
        while not stop.is_set() and time.monotonic() - started < 60 and (
                time.monotonic() - started < 10 or written["files"] < 200):
            try:
                scan = run([status, "--device", image, "-r", "--json", "."])
            except subprocess.TimeoutExpired:
                check(False, f"live: a scan did not end in {SCAN_TIMEOUT} s")
                break
            scans += 1
            check(scan.returncode in (0, 1), f"live: exit {scan.returncode}: {scan.stderr}")
            try:
                json.loads(scan.stdout.decode(errors="surrogateescape"))
                outcomes += 1
            except ValueError as e:
                check(False, f"live: not a JSON report: {e}: {scan.stdout[-300:]}")
            check(LIVE_NOTE in scan.stderr, f"live: not said to be mounted: {scan.stderr}")
    finally:
        stop.set()
        thread.join()
    check(scans >= 5 and outcomes == scans, f"live: {outcomes} reports of {scans} scans")
    print(f"live: {scans} scans while {written['files']} files were written", file=sys.stderr)
    try:
        # What the driver holds of the volume reaches the image when the
        # files written are closed; the folders' indexes, at the latest when
        # it unmounts. Once writes stop, the scan equals the walk.
        os.sync()
        walk = run([status, "-r", "--json", "."], cwd=mnt)
    finally:
        d.stop()
    scan = run([status, "--device", image, "-r", "--json", "."])
    walk.stdout, scan.stdout = reported(walk.stdout), reported(scan.stdout)
    check(walk.stdout == scan.stdout,
          f"live: after the writes: {differences(walk.stdout, scan.stdout)}")
    check(walk.returncode == scan.returncode == 0,
          f"live: after the writes: exit {walk.returncode}, {scan.returncode}: {scan.stderr}")


def check_block_device(driver, status, image, mnt, scratch):
    """The same volume on a loop device, mounted from it: the scan of the
    device says it is mounted, and gives the walk's report."""
    device = sandbox.attach(image)
    try:
        d = mounted(driver, device, mnt, scratch)
        try:
            walk = run([status, "-r", "--json", "."], cwd=mnt)
            scan = run([status, "--device", device, "-r", "--json", "."])
        finally:
            d.stop()
        check(LIVE_NOTE in scan.stderr, f"{device}: not said to be mounted: {scan.stderr}")
        walk.stdout, scan.stdout = reported(walk.stdout), reported(scan.stdout)
        check(walk.stdout == scan.stdout,
              f"{device}: {differences(walk.stdout, scan.stdout)}")
    finally:
        sandbox.detach(device)


def check_errors(status, scratch):
    """A file that is not NTFS, a device the user may not read, a path not on
    the volume: each said as a user understands it."""
    other = os.path.join(scratch, "not-ntfs.img")
    with open(other, "wb") as f:
        f.write(b"\0" * (1 << 20))
    result = run([status, "--device", other, "-r", "."])
    check(result.returncode == 1 and b"not an NTFS volume" in result.stderr,
          f"not NTFS: exit {result.returncode}: {result.stderr}")
    os.chmod(other, 0o600)
    nobody = run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                  status, "--device", other, "."])
    check(nobody.returncode == 1 and b": Permission denied: reading a disk needs root or the "
          b"disk group; or walk its mount\n" in nobody.stderr,
          f"permission: exit {nobody.returncode}: {nobody.stderr}")


def in_sandbox(scratch, driver, status, sample):
    name = os.path.basename(driver)
    mnt = os.path.join(scratch, "mnt")
    os.makedirs(mnt, exist_ok=True)

    image = os.path.join(scratch, "sample.img")
    made = run([sample, image])
    assert made.returncode == 0, made.stderr
    check_volume(driver, status, image, mnt, scratch, f"{name}: sample")

    image = os.path.join(scratch, "generated.img")
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    made = run(["mkntfs", "-F", "-Q", "-q", image])
    assert made.returncode == 0, made.stderr
    mounted(driver, image, mnt, scratch, make_volume).stop()
    check_volume(driver, status, image, mnt, scratch, f"{name}: generated", dos_names=True)
    check_live(driver, status, image, mnt, scratch)
    check_block_device(driver, status, image, mnt, scratch)
    check_errors(status, scratch)


def main(argv):
    if len(argv) != 5:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    driver, status, sample, plugin = argv[1:5]
    if not os.access(driver, os.X_OK):
        print(f"FAIL: there is no driver {driver} (Debian package ntfs-3g)", file=sys.stderr)
        return 1
    in_sandbox(sandbox.enter(plugin), driver, status, sample)
    return verdict()


if __name__ == "__main__":
    sys.exit(main(sys.argv))

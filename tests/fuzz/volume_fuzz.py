#!/usr/bin/env python3
"""The volume fuzzer: damaged and crafted disks through the real drivers.

Usage:
  volume_fuzz.py campaign --plugin PLUGIN --sample SAMPLE [--seconds N] [--seed N]
                 [--jobs N] [--findings DIR] [--probe PROBE --probe-seconds N]
                 [--scan STATUS --scan-seconds N]
  volume_fuzz.py replay --plugin PLUGIN IMAGE.img.gz...
  volume_fuzz.py probe-replay --probe PROBE IMAGE.img.gz...
  volume_fuzz.py scan-replay --scan STATUS IMAGE.img.gz...

A campaign makes sample volumes (with SAMPLE, cirrova-sample, and through a
mount), then, image after image, mutates placeholder records of one of them
(ntfs_records.py, mutations.py) and mounts it through ntfs-3g and
lowntfs-3g, with PLUGIN loaded and, when PLUGIN is built with AddressSanitizer
and UndefinedBehaviorSanitizer, their runtimes preloaded into the driver.
Each mount runs one fixed workload (walk, stat, read, getxattr, write,
truncate, create, link, unlink, rmdir). What it looks for: a sanitizer
report, a driver that died, a workload that hung, and damage to the volume
(ntfsfix -n, and files left without a parent) that the mount left behind.
Anything seen is checked against the same image with its reparse bits
cleared, which the driver then serves itself: only what the twin does not
show is a finding. Image i of seed S is always the same image. Each finding
is kept, gzipped, with the command that replays it.

With --probe, the campaign first runs mutated volumes through PROBE, the
udev probe cirrova-probe (built sanitized), for --probe-seconds
(probe_fuzz.py); probe-replay runs kept images (tests/fuzz/images/probe)
through it. With --scan, it runs mutated volumes through STATUS,
cirrova-status built sanitized, reading each image with --device, for
--scan-seconds (scan_fuzz.py); scan-replay runs kept images
(tests/fuzz/images/scan) through it.

replay mounts kept images (tests/fuzz/images) the same way: any finding
fails. Both run inside the sandbox (tests/sandbox); without root or
/dev/fuse they exit 77.
"""

import argparse
import concurrent.futures
import gzip
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sandbox"))
import mutations  # noqa: E402
import ntfs_records  # noqa: E402
import probe_fuzz  # noqa: E402
import scan_fuzz  # noqa: E402
import sandbox  # noqa: E402

DRIVERS = ["/usr/bin/ntfs-3g", "/usr/bin/lowntfs-3g"]
# A mount's workload takes well under a second; past this it hangs.
WORKLOAD_TIMEOUT = 30
PLUGIN_BANNER = "Cirrova plugin"
SANITIZER_MARKERS = ("runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer")
CLOUD_REPARSE = b"\x1a\x00\x00\x90\x00\x00\x00\x00"  # tag 0x9000001A, no data


def log(*words):
    print(*words, flush=True)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, errors="replace", **kwargs)


def needs_sanitizer_runtime(plugin):
    dynamic = run(["readelf", "-d", plugin]).stdout
    return "libasan" in dynamic


def sanitizer_environment(plugin, reports):
    """What the driver's environment gets so that the sanitized plugin can
    load and every report lands in `reports` (a path prefix)."""
    if not needs_sanitizer_runtime(plugin):
        return {}
    preload = [run(["gcc", "-print-file-name=" + lib]).stdout.strip()
               for lib in ("libasan.so", "libubsan.so")]
    options = "log_path=%s:halt_on_error=1:abort_on_error=1" % reports
    return {
        "LD_PRELOAD": " ".join(preload),
        # The driver's own allocations are not the plugin's: no leak checks.
        "ASAN_OPTIONS": options + ":detect_leaks=0",
        "UBSAN_OPTIONS": options + ":print_stacktrace=1",
    }


# ------------------------------------------------------------------ workload

def workload(root):
    """The fixed workload on a mounted volume: every call may fail, and none
    is checked; what matters is what the driver and the volume show after."""
    def attempt(call, *args, **kwargs):
        try:
            return call(*args, **kwargs)
        except OSError:
            return None

    entries = []
    for top, dirs, files in os.walk(root, onerror=lambda error: None):
        for name in sorted(dirs) + sorted(files):
            entries.append(os.path.join(top, name))
        if len(entries) > 400:
            break
    kinds = {}
    for path in entries:
        st = attempt(os.lstat, path)
        kinds[path] = st and stat.S_IFMT(st.st_mode)
        for name in ("system.ntfs_attrib", "system.ntfs_reparse_data", "user.x"):
            attempt(os.getxattr, path, name, follow_symlinks=False)
        if kinds[path] == stat.S_IFLNK:
            attempt(os.readlink, path)
    files = [p for p in entries if kinds[p] == stat.S_IFREG]
    dirs = [root] + [p for p in entries if kinds[p] == stat.S_IFDIR]

    # What is done to a path depends on its name alone, not on the kinds of
    # the other entries: a twin whose damaged entry shows as another kind
    # gets the same calls on every other path.
    def choice(path, n):
        return zlib.crc32(os.path.relpath(path, root).encode("utf-8", "surrogateescape")) % n

    def read_parts(path):
        fd = os.open(path, os.O_RDONLY)
        try:
            size = os.fstat(fd).st_size
            for offset in (0, max(0, size - 100), size, 1 << 40):
                os.pread(fd, 65536, offset)
            while os.read(fd, 1 << 20) and os.lseek(fd, 0, os.SEEK_CUR) < (4 << 20):
                pass
        finally:
            os.close(fd)

    def write_parts(path, index):
        fd = os.open(path, os.O_RDWR | (os.O_APPEND if index % 3 == 2 else 0))
        try:
            size = os.fstat(fd).st_size
            os.pwrite(fd, b"w" * 100, 0)
            os.write(fd, b"appended\n")
            if index % 2:
                os.ftruncate(fd, size // 2)
                os.ftruncate(fd, size + 5000)
        finally:
            os.close(fd)

    for path in files:
        attempt(read_parts, path)
    for path in files:
        attempt(write_parts, path, choice(path, 6))
        if choice(path, 4) == 3:
            attempt(os.truncate, path, 0)
    for directory in dirs:
        if directory != root and choice(directory, 3):
            continue
        new = os.path.join(directory, "fuzz-new")
        attempt(lambda: os.close(os.open(new, os.O_WRONLY | os.O_CREAT, 0o644)))
        attempt(lambda: (lambda fd: (os.write(fd, b"x" * 5000), os.close(fd)))(
            os.open(new, os.O_WRONLY)))
        attempt(os.mkdir, os.path.join(directory, "fuzz-dir"))
        attempt(os.link, new, os.path.join(directory, "fuzz-link"))
        attempt(os.rename, new, os.path.join(directory, "fuzz-renamed"))
        attempt(os.unlink, os.path.join(directory, "fuzz-link"))
        attempt(os.unlink, os.path.join(directory, "fuzz-renamed"))
        attempt(os.rmdir, os.path.join(directory, "fuzz-dir"))
    for path in files:
        if choice(path, 5) == 0:
            attempt(os.unlink, path)
    for path in reversed(dirs[1:]):
        attempt(os.rmdir, path)  # those not empty stay
    for top, _, names in os.walk(root, onerror=lambda error: None):
        for name in names:
            attempt(os.lstat, os.path.join(top, name))


# --------------------------------------------------------------------- mounts

class Outcome:
    """What one mount of an image showed."""

    def __init__(self):
        self.mounted = False
        self.reports = []  # sanitizer reports, whole
        self.crash = ""
        self.hang = False
        self.damage = set()
        self.log = ""  # the driver's

    def problems(self):
        found = []
        if self.reports:
            found.append("sanitizer")
        if self.crash:
            found.append("crash")
        if self.hang:
            found.append("hang")
        if self.damage:
            found.append("damage")
        return found


def volume_problems(path):
    problems = set()
    if run(["ntfsfix", "-n", path]).returncode != 0:
        problems.add(("ntfsfix",))
    try:
        problems |= ntfs_records.Image(path).orphans()
    except (ValueError, AttributeError, IndexError, OSError, struct.error):
        problems.add(("unreadable",))
    return problems


def mount_once(driver, image, work, environment):
    """Mounts a copy of `image` in `work` through `driver`, runs the workload
    and looks at what it left."""
    outcome = Outcome()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    copy, mnt, driver_log = (os.path.join(work, n) for n in ("volume.img", "mnt", "driver.log"))
    reports = os.path.join(work, "sanitizer")
    os.mkdir(mnt)
    shutil.copyfile(image, copy)
    before = volume_problems(copy)
    env = [f"{k}={v.replace('@', reports)}" for k, v in environment.items()]
    started = run([sandbox.TOOL, "mount", mnt, driver_log, "env", *env, driver, "-o",
                   "no_detach", copy, mnt])
    if started.returncode == 0:
        outcome.mounted = True
        try:
            done = run([sys.executable, os.path.abspath(__file__), "workload", mnt],
                       timeout=WORKLOAD_TIMEOUT)
            if done.returncode:
                raise RuntimeError("the workload failed: " + done.stderr)
        except subprocess.TimeoutExpired:
            outcome.hang = True
            run([sandbox.TOOL, "kill", mnt])
        stopped = run([sandbox.TOOL, "unmount", mnt])
        if stopped.returncode != 0 and not outcome.hang:
            outcome.crash = stopped.stderr.strip() or "the driver did not stop cleanly"
    elif "killed by signal" in started.stderr:
        outcome.crash = started.stderr.strip()
    for name in sorted(os.listdir(work)):
        if name.startswith("sanitizer"):
            with open(os.path.join(work, name), errors="replace") as f:
                outcome.reports.append(f.read())
    outcome.damage = volume_problems(copy) - before
    if os.path.exists(driver_log):
        with open(driver_log, errors="replace") as f:
            outcome.log = f.read()
    # UndefinedBehaviorSanitizer reports on the driver's stderr.
    for marker in SANITIZER_MARKERS:
        if marker in outcome.log:
            outcome.reports.append(outcome.log[outcome.log.index(marker) - 200:])
            break
    return outcome


# Frames of the sanitizer's interceptors and of libc, below the code that
# called them.
RUNTIME_FRAMES = re.compile(r"__interceptor_|__mem|__str|libc\.so|libasan|libubsan|sanitizer_common")
FRAME = re.compile(r"^\s*#\d+ 0x[0-9a-f]+ (?:in (\S+) )?(.*)$")


def fault_site(report):
    """Where a sanitizer report says the fault is: the function of its first
    frame that is neither the sanitizer's nor libc's (a file and line, for
    UndefinedBehaviorSanitizer), and whether that is the plugin's own code."""
    for line in report.splitlines():
        if "runtime error:" in line:
            where = line.split("runtime error:")[0].strip()
            return where, "cirrova.cpp" in where
        match = FRAME.match(line)
        if match and not RUNTIME_FRAMES.search(line):
            function, place = match.group(1) or "", match.group(2)
            # An address in a shared object: its offset names the place.
            return function or place, "cirrova.cpp" in place or "ntfs-plugin-9000001a" in place
    return "", False


def findings_of(placeholder, twin):
    """What the placeholder's mount showed that its twin's did not. A report
    is a finding when the fault is in the plugin's own code, or when the
    twin, the same damage served by the driver as a plain file, shows no
    fault at that place: then the plugin led the library somewhere the
    driver does not."""
    found = []
    twin_sites = {fault_site(r)[0] for r in twin.reports}
    reports = [r for r in placeholder.reports
               if fault_site(r)[1] or fault_site(r)[0] not in twin_sites]
    if reports:
        found.append("sanitizer report:\n" + reports[0])
    if placeholder.crash and not twin.crash:
        found.append("driver crash: " + placeholder.crash)
    if placeholder.hang and not twin.hang:
        found.append("hang: the workload did not finish in %d s" % WORKLOAD_TIMEOUT)
    damage = placeholder.damage - twin.damage
    if damage and len(placeholder.damage) > len(twin.damage):
        found.append("damage: " + ", ".join(" ".join(map(str, d)) for d in sorted(damage)))
    return found


class Fuzzer:
    def __init__(self, plugin, scratch):
        self.environment = sanitizer_environment(plugin, "@")
        self.scratch = scratch
        self.lock = threading.Lock()
        self.mounts = 0

    def check(self, image, work, strict=False):
        """Every finding of `image` through both drivers: [(driver, text)].
        Strict, every problem the mount shows is one, whatever the twin shows:
        for kept images, which the plugin must serve cleanly."""
        twin_image = image + ".twin"
        found = []
        for driver in DRIVERS:
            outcome = mount_once(driver, image, work, self.environment)
            mounts = 1
            if strict:
                found += [(driver, text) for text in findings_of(outcome, Outcome())]
                if not outcome.mounted or PLUGIN_BANNER not in outcome.log:
                    found.append((driver, "the image did not reach the plugin:\n" + outcome.log))
            elif outcome.problems():
                if not os.path.exists(twin_image):
                    shutil.copyfile(image, twin_image)
                    ntfs_records.Image(twin_image).clear_reparse_bits()
                twin = mount_once(driver, twin_image, work, self.environment)
                mounts += 1
                found += [(driver, text) for text in findings_of(outcome, twin)]
            with self.lock:
                self.mounts += mounts
        return found


# ------------------------------------------------------------------- samples

def make_samples(sample_tool, directory, environment):
    """The volumes mutations start from: the sample volume, and two made
    through a mount: a placeholder directory too large for its index root,
    compressed and sparse placeholders, a placeholder with two names and a
    non-empty placeholder subdirectory; the second on 64 KiB clusters."""
    samples = []
    path = os.path.join(directory, "sample.img")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    made = run([sample_tool, "--size", "8M", "--large", "64K", path], env=env)
    if made.returncode != 0:
        raise RuntimeError(made.stdout + made.stderr)
    samples.append(path)
    for name, size, cluster in (("built.img", 8 << 20, 4096), ("clusters-64k.img", 16 << 20, 65536)):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.truncate(size)
        made = run(["mkntfs", "-F", "-Q", "-q", "-c", str(cluster), path])
        if made.returncode != 0:
            raise RuntimeError(made.stdout + made.stderr)
        build_through_mount(path, directory, cluster <= 4096, environment)
        samples.append(path)
    return samples


def through_mount(image, directory, environment, files):
    """Runs files(mnt) on `image` mounted through ntfs-3g."""
    mnt = os.path.join(directory, "build-mnt")
    os.makedirs(mnt, exist_ok=True)
    reports = os.path.join(directory, "build-sanitizer")
    env = [f"{k}={v.replace('@', reports)}" for k, v in environment.items()]
    started = run([sandbox.TOOL, "mount", mnt, os.path.join(directory, "build.log"), "env", *env,
                   DRIVERS[0], "-o", "no_detach", image, mnt])
    if started.returncode:
        raise RuntimeError(started.stderr)
    try:
        files(mnt)
    finally:
        stopped = run([sandbox.TOOL, "unmount", mnt])
    if stopped.returncode:
        raise RuntimeError(stopped.stderr)


def build_through_mount(image, directory, compressed, environment):
    """Makes the sample's placeholders on `image` through ntfs-3g."""
    def files(mnt):
        def placeholder(path):
            os.setxattr(path, "system.ntfs_reparse_data", CLOUD_REPARSE)

        def write(path, data, offset=0):
            with open(path, "r+b" if os.path.exists(path) else "wb") as f:
                f.seek(offset)
                f.write(data)

        cloud = os.path.join(mnt, "cloud")
        os.mkdir(cloud)
        placeholder(cloud)
        for i in range(300):
            write(os.path.join(cloud, "entry-%03d" % i), b"entry %d\n" % i)
        write(os.path.join(mnt, "plain.txt"), b"plain file\n" * 100)
        for name, data in (("small.txt", b"small\n"), ("large.bin", os.urandom(65536) * 4)):
            path = os.path.join(mnt, name)
            write(path, data)
            placeholder(path)
        sparse = os.path.join(mnt, "sparse.bin")
        write(sparse, b"start")
        write(sparse, b"end", 2 << 20)
        placeholder(sparse)
        linked = os.path.join(mnt, "linked.txt")
        write(linked, b"two names\n")
        placeholder(linked)
        os.link(linked, os.path.join(cloud, "second-name.txt"))
        sub = os.path.join(cloud, "sub")
        os.mkdir(sub)
        placeholder(sub)
        write(os.path.join(sub, "inner.txt"), b"inner\n" * 1000)
        os.mkdir(os.path.join(sub, "deeper"))
        if compressed:
            packed = os.path.join(mnt, "packed")
            os.mkdir(packed)
            os.setxattr(packed, "system.ntfs_attrib", (0x800).to_bytes(4, "little"))
            placeholder(packed)
            for name, data in (("text.txt", b"compress me well " * 10000),
                               ("random.bin", os.urandom(20000))):
                path = os.path.join(packed, name)
                write(path, data)
                placeholder(path)

    through_mount(image, directory, environment, files)


# -------------------------------------------------------------------- commands

def keep(finding_dir, image, index, seed, found):
    os.makedirs(finding_dir, exist_ok=True)
    name = "seed-%d-image-%d" % (seed, index)
    kept = os.path.join(finding_dir, name + ".img.gz")
    with open(image, "rb") as f, gzip.open(kept, "wb", compresslevel=9) as out:
        shutil.copyfileobj(f, out)
    with open(os.path.join(finding_dir, name + ".txt"), "w") as f:
        f.write("replay: %s replay --plugin PLUGIN %s\n\n" % (os.path.abspath(__file__), kept))
        for driver, text in found:
            f.write("%s: %s\n\n" % (driver, text))
    return kept


def campaign(args):
    scratch = sandbox.enter(args.plugin, scratch_mib=args.scratch_mib)
    fuzzer = Fuzzer(args.plugin, scratch)
    probe_findings = 0
    if args.probe:
        samples = probe_fuzz.make_samples(
            args.sample, scratch,
            lambda image, files: through_mount(image, scratch, fuzzer.environment, files))
        replay_command = "%s probe-replay --probe PROBE" % os.path.abspath(__file__)
        probe_findings = probe_fuzz.campaign(args.probe, samples, scratch, args.probe_seconds,
                                             args.seed, args.jobs, args.findings, replay_command, log)
        if args.seconds <= 0 and not args.scan:
            return 1 if probe_findings else 0
    if args.scan:
        samples = scan_fuzz.make_samples(
            args.sample, scratch,
            lambda image, files: through_mount(image, scratch, fuzzer.environment, files))
        replay_command = "%s scan-replay --scan STATUS" % os.path.abspath(__file__)
        probe_findings += scan_fuzz.campaign(args.scan, samples, scratch, args.scan_seconds,
                                             args.seed, args.jobs, args.findings, replay_command, log)
        if args.seconds <= 0:
            return 1 if probe_findings else 0
    samples = make_samples(args.sample, scratch, fuzzer.environment)
    bases = [ntfs_records.Image(s) for s in samples]
    log("volume fuzz: seed %d, %d jobs, %d s, samples: %s" % (
        args.seed, args.jobs, args.seconds, ", ".join(
            "%s (%d placeholders)" % (os.path.basename(b.path), len(b.placeholders()))
            for b in bases)))
    deadline = time.monotonic() + args.seconds
    started = time.monotonic()
    counter = iter(range(1 << 62))
    counter_lock = threading.Lock()
    results = {"images": 0, "findings": 0, "reported": time.monotonic()}

    def worker(slot):
        work = os.path.join(scratch, "job-%d" % slot)
        while time.monotonic() < deadline:
            with counter_lock:
                index = next(counter)
            rng = random.Random(args.seed * 1000003 + index)
            base = bases[rng.randrange(len(bases))]
            image = os.path.join(scratch, "image-%d.img" % slot)
            shutil.copyfile(base.path, image)
            done = []
            try:
                done = mutations.mutate(ntfs_records.Image(image), rng)
                found = fuzzer.check(image, work)
            except Exception:  # the fuzzer's own fault: kept, and the campaign goes on
                found = [("volume_fuzz.py", traceback.format_exc())]
            with counter_lock:
                results["images"] += 1
                if time.monotonic() - results["reported"] >= 60:
                    results["reported"] = time.monotonic()
                    log("volume fuzz: %d images, %d mounts, %d findings after %.0f s" % (
                        results["images"], fuzzer.mounts, results["findings"],
                        time.monotonic() - started))
            if found:
                kept = keep(args.findings, image, index, args.seed, found)
                with counter_lock:
                    results["findings"] += 1
                log("FINDING image %d (%s): %s\n  kept: %s" % (
                    index, os.path.basename(base.path), "; ".join(done), kept))
                for driver, text in found:
                    log("  %s: %s" % (driver, text[:2000]))
            if os.path.exists(image + ".twin"):
                os.unlink(image + ".twin")

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for f in [pool.submit(worker, slot) for slot in range(args.jobs)]:
            f.result()
    elapsed = time.monotonic() - started
    log("volume fuzz: %d images, %d mounts, %d findings in %.0f s: %.2f images/s, "
        "%.2f mounts/s" % (results["images"], fuzzer.mounts, results["findings"], elapsed,
                           results["images"] / elapsed, fuzzer.mounts / elapsed))
    return 1 if results["findings"] or probe_findings else 0


def scan_replay(args):
    scratch = tempfile.mkdtemp(prefix="cirrova-scan-replay-")
    try:
        return 1 if scan_fuzz.replay(args.scan, args.images, scratch, log) else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def probe_replay(args):
    scratch = tempfile.mkdtemp(prefix="cirrova-probe-replay-")
    try:
        return 1 if probe_fuzz.replay(args.probe, args.images, scratch, log) else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def replay(args):
    scratch = sandbox.enter(args.plugin, scratch_mib=args.scratch_mib)
    fuzzer = Fuzzer(args.plugin, scratch)
    failed = 0
    for kept in args.images:
        image = os.path.join(scratch, "replay.img")
        with gzip.open(kept, "rb") as f, open(image, "wb") as out:
            shutil.copyfileobj(f, out)
        found = fuzzer.check(image, os.path.join(scratch, "replay"), strict=True)
        if os.path.exists(image + ".twin"):
            os.unlink(image + ".twin")
        log("%s: %s" % (os.path.basename(kept), "FINDING" if found else "nothing found"))
        for driver, text in found:
            log("  %s: %s" % (driver, text[:4000]))
        failed += bool(found)
    log("%d passed, %d failed" % (len(args.images) - failed, failed))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("campaign", "replay"):
        sub = commands.add_parser(name)
        sub.add_argument("--plugin", required=True, type=os.path.abspath)
        sub.add_argument("--scratch-mib", type=int, default=2048)
        if name == "campaign":
            sub.add_argument("--sample", required=True, type=os.path.abspath)
            sub.add_argument("--seconds", type=int, default=60)
            sub.add_argument("--seed", type=int, default=1)
            sub.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
            sub.add_argument("--findings", default="fuzz-findings", type=os.path.abspath)
            sub.add_argument("--probe", type=os.path.abspath)
            sub.add_argument("--probe-seconds", type=int, default=60)
            sub.add_argument("--scan", type=os.path.abspath)
            sub.add_argument("--scan-seconds", type=int, default=60)
        else:
            sub.add_argument("images", nargs="+", type=os.path.abspath)
    sub = commands.add_parser("probe-replay")
    sub.add_argument("--probe", required=True, type=os.path.abspath)
    sub.add_argument("images", nargs="+", type=os.path.abspath)
    sub = commands.add_parser("scan-replay")
    sub.add_argument("--scan", required=True, type=os.path.abspath)
    sub.add_argument("images", nargs="+", type=os.path.abspath)
    commands.add_parser("workload").add_argument("root")
    args = parser.parse_args()
    if args.command == "workload":
        workload(args.root)
        return 0
    if args.command == "probe-replay":
        return probe_replay(args)
    if args.command == "scan-replay":
        return scan_replay(args)
    return campaign(args) if args.command == "campaign" else replay(args)


if __name__ == "__main__":
    sys.exit(main())

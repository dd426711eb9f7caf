#!/usr/bin/env python3
"""The volume fuzzer: damaged and crafted disks through the real drivers.

Usage:
  volume_fuzz.py campaign --plugin PLUGIN --sample SAMPLE [--seconds N] [--seed N]
                 [--jobs N] [--images N] [--image-seconds N] [--findings DIR]
                 [--probe PROBE --probe-seconds N] [--scan STATUS --scan-seconds N]
  volume_fuzz.py replay --plugin PLUGIN [--image-seconds N] IMAGE.img.gz...
  volume_fuzz.py probe-replay --probe PROBE IMAGE.img.gz...
  volume_fuzz.py scan-replay --scan STATUS IMAGE.img.gz...
  volume_fuzz.py steps [--seed N] [--index N] [--count N] IMAGE[.img.gz]...
  volume_fuzz.py seeds --plugin PLUGIN --sample SAMPLE [--probe PROBE] [--count N]
                 [--first N] [--seconds N] [--probe-seconds N] [--parallel N] [--output DIR]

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
show is a finding. Image i of seed S is always the same mutation of the
same base. Each finding is kept, gzipped, with the command that replays it.

Every image is done by a worker process (bounded.py) within its limit
(--image-seconds, IMAGE_LIMIT by default): one that takes longer is stopped
with everything it started (drivers, workload), unmounted, kept and
reported as a HANG, and the campaign goes on. So a campaign ends at most
one image's limit after its --seconds (counted once its samples are made,
which have their own limit), and --images ends it sooner. An exception in
the fuzzer's own code (mutating, parsing), or one of its own steps that
outlasts the limit, is a FUZZER ERROR, counted and logged apart from
findings and kept in DIR/fuzzer-errors with the base it started from and
the `steps` command that replays it: a defect of the fuzzer, which fails
the campaign too. Exit status: 0 nothing found, 1 findings or hangs, 3 an
error of the fuzzer's own.

With --probe, the campaign first runs mutated volumes through PROBE, the
udev probe cirrova-probe (built sanitized), for --probe-seconds
(probe_fuzz.py); probe-replay runs kept images (tests/fuzz/images/probe)
through it. With --scan, it then runs mutated volumes through STATUS,
cirrova-status built sanitized, reading each image with --device, for
--scan-seconds (scan_fuzz.py); scan-replay runs kept images
(tests/fuzz/images/scan) through it. Their images go through workers, with
limits of their own, as the volume fuzzer's do.

replay mounts kept images (tests/fuzz/images) the same way: any finding
fails. Both run inside the sandbox (scripts/sandbox); without root or
/dev/fuse they exit 77. steps runs the fuzzers' own Python (parsing, both
fuzzers' mutations from image --index of --seed on, --count of each) over
images, the kept cases of tests/fuzz/images/fuzzer among them, each within
STEPS_LIMIT; it needs neither root nor a driver. seeds runs --count short
campaigns of one job, seeds --first on, --parallel at once, and says how
long each took and what each found.
"""

import argparse
import collections
import concurrent.futures
import gzip
import os
import re
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)),
                os.path.join(ROOT, "scripts", "sandbox"),
                os.path.join(ROOT, "tests", "support")]
import bounded  # noqa: E402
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


def volume_problems(path, when):
    problems = set()
    bounded.step("ntfsfix " + when)
    if run(["ntfsfix", "-n", path]).returncode != 0:
        problems.add(("ntfsfix",))
    bounded.step("parse " + when)
    try:
        problems |= ntfs_records.Image(path).orphans()
    except ntfs_records.Unreadable:
        problems.add(("unreadable",))
    return problems


def mount_once(driver, image, work, environment, stop_driver=False):
    """Mounts a copy of `image` in `work` through `driver`, runs the workload
    and looks at what it left. With `stop_driver`, the driver is stopped
    (SIGSTOP) once it has mounted, as a deadlocked one would be: the test
    of the time limits."""
    outcome = Outcome()
    driver_name = os.path.basename(driver)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    copy, mnt, driver_log = (os.path.join(work, n) for n in ("volume.img", "mnt", "driver.log"))
    reports = os.path.join(work, "sanitizer")
    os.mkdir(mnt)
    shutil.copyfile(image, copy)
    before = volume_problems(copy, "before " + driver_name)
    env = [f"{k}={v.replace('@', reports)}" for k, v in environment.items()]
    bounded.step("mount " + driver_name)
    started = run([sandbox.TOOL, "mount", mnt, driver_log, "env", *env, driver, "-o",
                   "no_detach", copy, mnt])
    if started.returncode == 0:
        outcome.mounted = True
        if stop_driver:
            os.kill(int(started.stdout), signal.SIGSTOP)
        bounded.step("workload " + driver_name)
        try:
            done = run([sys.executable, os.path.abspath(__file__), "workload", mnt],
                       timeout=WORKLOAD_TIMEOUT)
            if done.returncode:
                raise RuntimeError("the workload failed: " + done.stderr)
        except subprocess.TimeoutExpired:
            outcome.hang = True
            run([sandbox.TOOL, "kill", mnt])
        bounded.step("unmount " + driver_name)
        stopped = run([sandbox.TOOL, "unmount", mnt])
        if stopped.returncode != 0 and not outcome.hang:
            outcome.crash = stopped.stderr.strip() or "the driver did not stop cleanly"
    elif "killed by signal" in started.stderr:
        outcome.crash = started.stderr.strip()
    for name in sorted(os.listdir(work)):
        if name.startswith("sanitizer"):
            with open(os.path.join(work, name), errors="replace") as f:
                outcome.reports.append(f.read())
    outcome.damage = volume_problems(copy, "after " + driver_name) - before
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
    def __init__(self, plugin, stop_driver=False):
        self.environment = sanitizer_environment(plugin, "@")
        self.stop_driver = stop_driver

    def check(self, image, work, strict=False):
        """Every finding of `image` through both drivers, [(driver, text)],
        and the number of mounts made. Strict, every problem the mount
        shows is one, whatever the twin shows: for kept images, which the
        plugin must serve cleanly."""
        twin_image = image + ".twin"
        found, mounts = [], 0
        for driver in DRIVERS:
            outcome = mount_once(driver, image, work, self.environment, self.stop_driver)
            mounts += 1
            if strict:
                found += [(driver, text) for text in findings_of(outcome, Outcome())]
                if not outcome.mounted or PLUGIN_BANNER not in outcome.log:
                    found.append((driver, "the image did not reach the plugin:\n" + outcome.log))
            elif outcome.problems():
                if not os.path.exists(twin_image):
                    bounded.step("twin")
                    shutil.copyfile(image, twin_image)
                    ntfs_records.Image(twin_image).clear_reparse_bits()
                twin = mount_once(driver, twin_image, work, self.environment, self.stop_driver)
                mounts += 1
                found += [(driver, text) for text in findings_of(outcome, twin)]
        if os.path.exists(twin_image):
            os.unlink(twin_image)
        return found, mounts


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


# ------------------------------------------------------------ in the worker

def python_steps(image, seed, first, count, directory):
    """Every step of the fuzzers' own Python over `image`: parsing it as a
    campaign does (records, placeholders, index blocks, orphans, the
    probe's targets, the twin), then `count` mutations of it by each
    fuzzer, from image `first` of `seed` on, each parsed again. What each
    gave, one line each."""
    copy = os.path.join(directory, "steps.img")

    def parse(path):
        bounded.step("parse")
        try:
            parsed = ntfs_records.Image(path)
        except ntfs_records.Unreadable as e:
            return "unreadable (%s)" % e
        found = parsed.placeholders()
        blocks = 0
        for number, is_directory in found:
            _, record = parsed.record(number)
            if is_directory and record is not None:
                blocks += len(parsed.index_blocks(record))
        orphans = parsed.orphans()
        targets = probe_fuzz.targets(parsed)
        bounded.step("twin")
        shutil.copyfile(path, path + ".twin")
        ntfs_records.Image(path + ".twin").clear_reparse_bits()
        os.unlink(path + ".twin")
        return "%d placeholders, %d index blocks, %d orphans, %d probe targets" % (
            len(found), blocks, len(orphans), len(targets))

    lines = ["as it is: " + parse(image)]
    try:
        targets = probe_fuzz.targets(ntfs_records.Image(image))
        records = scan_fuzz.targets(ntfs_records.Image(image))
    except ntfs_records.Unreadable:
        return lines
    for index in range(first, first + count):
        shutil.copyfile(image, copy)
        bounded.step("mutate")
        done = mutations.mutate(ntfs_records.Image(copy), mutations.rng_of(seed, index))
        lines.append("image %d of seed %d: %s: %s" % (index, seed, "; ".join(done) or "unchanged",
                                                      parse(copy)))
        shutil.copyfile(image, copy)
        bounded.step("mutate probe")
        done = probe_fuzz.mutate(ntfs_records.Image(copy), targets, probe_fuzz.rng_of(seed, index))
        lines.append("probe image %d of seed %d: %s: %s" % (
            index, seed, "; ".join(done) or "unchanged", parse(copy)))
        if records:
            shutil.copyfile(image, copy)
            bounded.step("mutate scan")
            done = scan_fuzz.mutate(ntfs_records.Image(copy), records,
                                    scan_fuzz.rng_of(seed, index))
            lines.append("scan image %d of seed %d: %s: %s" % (
                index, seed, "; ".join(done) or "unchanged", parse(copy)))
    return lines


def worker(args):
    """Serves the campaign's requests (bounded.py), one image each."""
    fuzzer = Fuzzer(args.plugin, args.stop_driver) if args.plugin else None

    def samples(request):
        bounded.step("samples")
        paths = make_samples(args.sample, request["directory"], fuzzer.environment)
        bounded.step("parse samples")
        return {"samples": paths,
                "placeholders": [len(ntfs_records.Image(p).placeholders()) for p in paths]}

    def image(request):
        shutil.copyfile(request["base"], request["image"])
        bounded.step("mutate")
        done = mutations.mutate(ntfs_records.Image(request["image"]),
                                mutations.rng_of(request["seed"], request["index"]))
        found, mounts = fuzzer.check(request["image"], request["work"])
        return {"done": done, "found": found, "mounts": mounts}

    def replay(request):
        with gzip.open(request["kept"], "rb") as f, open(request["image"], "wb") as out:
            shutil.copyfileobj(f, out)
        found, mounts = fuzzer.check(request["image"], request["work"], strict=True)
        return {"found": found, "mounts": mounts}

    def probe_samples(request):
        bounded.step("samples")
        return probe_fuzz.samples_step(
            args.sample, request["directory"],
            lambda image, files: through_mount(image, request["directory"], fuzzer.environment, files))

    def scan_samples(request):
        bounded.step("samples")
        return scan_fuzz.samples_step(
            args.sample, request["directory"],
            lambda image, files: through_mount(image, request["directory"], fuzzer.environment, files))

    bounded.serve({
        "samples": samples,
        "image": image,
        "replay": replay,
        "probe-samples": probe_samples,
        "probe-image": lambda request: probe_fuzz.image_step(args.probe, request),
        "probe-replay": lambda request: probe_fuzz.replay_step(args.probe, request),
        "scan-samples": scan_samples,
        "scan-image": lambda request: scan_fuzz.image_step(args.scan, request),
        "scan-replay": lambda request: scan_fuzz.replay_step(args.scan, request),
        "steps": lambda request: python_steps(request["image"], request["seed"], request["index"],
                                              request["count"], request["directory"]),
    })
    return 0


# -------------------------------------------------------------------- commands

# What an image's check may take at most: its four mounts (a placeholder
# mount and its twin's, through each driver), each of whose workloads is
# stopped after WORKLOAD_TIMEOUT, and everything else, which takes seconds.
IMAGE_LIMIT = 4 * WORKLOAD_TIMEOUT + 60
# Making the samples takes seconds; the probe's samples, 1,200 files, more.
SAMPLES_LIMIT = 300
# The Python steps over one kept case (`steps`) take about a second.
STEPS_LIMIT = 60

# Exit statuses: findings of the plugin (or hangs), and errors of the
# fuzzer's own, which fail a campaign as much but are the fuzzer's to mend.
FOUND, FUZZER_ERROR = 1, 3


def worker_argv(args):
    argv = [sys.executable, os.path.abspath(__file__), "worker"]
    for option in ("plugin", "sample", "probe", "scan"):
        if getattr(args, option, None):
            argv += ["--" + option, getattr(args, option)]
    return argv + (["--stop-driver"] if getattr(args, "stop_driver", False) else [])


def gzipped(path, kept):
    with open(path, "rb") as f, gzip.open(kept, "wb", compresslevel=9) as out:
        shutil.copyfileobj(f, out)
    return kept


def keep(finding_dir, image, index, seed, found):
    os.makedirs(finding_dir, exist_ok=True)
    name = "seed-%d-image-%d" % (seed, index)
    kept = gzipped(image, os.path.join(finding_dir, name + ".img.gz"))
    with open(os.path.join(finding_dir, name + ".txt"), "w") as f:
        f.write("replay: %s replay --plugin PLUGIN %s\n\n" % (os.path.abspath(__file__), kept))
        for driver, text in found:
            f.write("%s: %s\n\n" % (driver, text))
    return kept


def error_keeper(finding_dir, lock):
    """keep_error(name, request, reply): keeps an error of the fuzzer's own
    (an exception, a step of its own Python past the image's limit, or a
    worker that died) with its base, its seed and the commands that replay
    it, and logs it apart from findings."""
    def keep_error(name, request, reply):
        directory = os.path.join(finding_dir, "fuzzer-errors")
        os.makedirs(directory, exist_ok=True)
        name = os.path.join(directory, name)
        with lock:
            base = gzipped(request["base"], name + ".base.img.gz")
            image = gzipped(request["image"], name + ".img.gz") \
                if os.path.exists(request["image"]) else None
        if reply.kind == "over":
            what = "its step '%s' was not done within the image's limit" % reply.step
        elif reply.kind == "died":
            what = "the worker died in step '%s': %s" % (reply.step, reply.error)
        else:
            what = "an exception in step '%s':\n%s" % (reply.step, reply.error)
        steps = "%s steps --seed %d --index %d" % (os.path.abspath(__file__), request["seed"],
                                                   request["index"])
        with open(name + ".txt", "w") as f:
            f.write("image %d of seed %d, from %s: %s\n\n" % (
                request["index"], request["seed"], os.path.basename(request["base"]), what))
            f.write("replay its mutations and parsing: %s %s\n" % (steps, base))
            if image:
                f.write("replay the parsing of the image as it was: %s --count 0 %s\n" % (
                    steps, image))
        last = reply.error.strip().splitlines()[-1] if reply.error.strip() else what
        log("FUZZER ERROR image %d (%s), in step '%s': %s\n  not a finding: the fuzzer's own "
            "defect, kept with its base: %s\n  replay: %s %s" % (
                request["index"], os.path.basename(request["base"]), reply.step, last[:500],
                base, steps, base))
        for line in reply.error.strip().splitlines()[-20:]:
            log("  | " + line)
    return keep_error


def left_behind(scratch):
    """Errors of the campaign's own: what is still mounted under `scratch`,
    and processes still running on its files (a driver, a workload)."""
    problems = ["still mounted at the end: " + point for point in bounded.mounts_under(scratch)]
    prefix = os.path.realpath(scratch) + "/"
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().decode(errors="replace").split("\0")
        except (OSError, ValueError):
            continue
        if int(entry) != os.getpid() and any(w.startswith(prefix) for w in words):
            problems.append("still running at the end: %s: %s" % (entry, " ".join(words)))
    return problems


def make_samples_bounded(argv, scratch, kind):
    """The samples, made by a worker within SAMPLES_LIMIT; (result, error)."""
    directory = os.path.join(scratch, kind)
    worker = bounded.Worker(argv, directory)
    reply = worker.call({"do": kind, "directory": directory}, SAMPLES_LIMIT)
    worker.close()
    if reply.kind == "done":
        return reply.result, ""
    if reply.kind == "over":
        return None, "the samples were not made within %d s: stopped in step '%s'" % (
            SAMPLES_LIMIT, reply.step)
    return None, "the samples could not be made, in step '%s': %s" % (reply.step, reply.error)


def campaign(args):
    scratch = sandbox.enter(args.plugin, scratch_mib=args.scratch_mib)
    argv = worker_argv(args)
    lock = threading.Lock()
    keep_error = error_keeper(args.findings, lock)
    found = hangs = errors = 0
    if args.probe:
        samples, error = make_samples_bounded(argv, scratch, "probe-samples")
        if error:
            log("FUZZER ERROR: " + error)
            return FUZZER_ERROR
        replay_command = "%s probe-replay --probe PROBE" % os.path.abspath(__file__)
        found, hangs, errors = bounded.image_campaign(
            "probe", argv, samples, "reparse points", scratch, args.probe_seconds, args.seed,
            args.jobs, probe_fuzz.IMAGE_LIMIT, args.findings, replay_command, log, keep_error)
    if args.scan:
        samples, error = make_samples_bounded(argv, scratch, "scan-samples")
        if error:
            log("FUZZER ERROR: " + error)
            return FUZZER_ERROR
        replay_command = "%s scan-replay --scan STATUS" % os.path.abspath(__file__)
        more = bounded.image_campaign(
            "scan", argv, samples, "records in use", scratch, args.scan_seconds, args.seed,
            args.jobs, scan_fuzz.IMAGE_LIMIT, args.findings, replay_command, log, keep_error)
        found, hangs, errors = found + more[0], hangs + more[1], errors + more[2]
    if args.seconds > 0:
        more = volume_campaign(args, scratch, argv, keep_error, lock)
        if more is None:
            return FUZZER_ERROR
        found, hangs, errors = found + more[0], hangs + more[1], errors + more[2]
    for problem in left_behind(scratch):
        log("FUZZER ERROR: " + problem)
        errors += 1
    if errors:
        log("FAILED: %d errors of the fuzzer's own (FUZZER ERROR above): not findings of the "
            "plugin, but defects of the fuzzer to mend" % errors)
        return FUZZER_ERROR
    return FOUND if found or hangs else 0


def volume_campaign(args, scratch, argv, keep_error, lock):
    """The volume fuzzer's images for args.seconds; (findings, hangs,
    fuzzer errors), or None when the samples could not be made."""
    samples, error = make_samples_bounded(argv, scratch, "samples")
    if error:
        log("FUZZER ERROR: " + error)
        return None
    paths = samples["samples"]
    log("volume fuzz: seed %d, %d jobs, %d s, samples: %s" % (
        args.seed, args.jobs, args.seconds, ", ".join(
            "%s (%d placeholders)" % (os.path.basename(p), n)
            for p, n in zip(paths, samples["placeholders"]))))
    started = time.monotonic()
    counts = {"images": 0, "mounts": 0, "findings": 0, "hangs": 0, "errors": 0,
              "reported": started}

    def request_of(index, directory):
        return {"do": "image", "seed": args.seed, "index": index,
                "base": paths[bounded.base_of(args.seed, index, len(paths))],
                "image": os.path.join(directory, "image.img"),
                "work": os.path.join(directory, "work")}

    def on_reply(index, request, reply):
        base = os.path.basename(request["base"])
        name = "seed-%d-image-%d" % (args.seed, index)
        with lock:
            counts["images"] += 1
            if time.monotonic() - counts["reported"] >= 60:
                counts["reported"] = time.monotonic()
                log("volume fuzz: %d images, %d mounts, %d findings, %d hangs, %d fuzzer errors "
                    "after %.0f s" % (counts["images"], counts["mounts"], counts["findings"],
                                      counts["hangs"], counts["errors"],
                                      time.monotonic() - started))
        if reply.kind in ("error", "died") or (reply.kind == "over" and bounded.own_step(reply.step)):
            with lock:
                counts["errors"] += 1
            keep_error(name, request, reply)
            return
        if reply.kind == "over":
            text = "hang: not done within its limit of %d s, stopped in step '%s'" % (
                args.image_seconds, reply.step)
            with lock:
                counts["hangs"] += 1
                kept = keep(args.findings, request["image"], index, args.seed, [("image", text)])
            log("HANG image %d (%s): %s\n  kept: %s" % (index, base, text[6:], kept))
            return
        result = reply.result
        with lock:
            counts["mounts"] += result["mounts"]
            if result["found"]:
                counts["findings"] += 1
                kept = keep(args.findings, request["image"], index, args.seed, result["found"])
        if result["found"]:
            log("FINDING image %d (%s): %s\n  kept: %s" % (
                index, base, "; ".join(result["done"]), kept))
            for driver, text in result["found"]:
                log("  %s: %s" % (driver, text[:2000]))

    late = bounded.run_for(args.seconds, args.jobs, os.path.join(scratch, "volume"), argv,
                           args.image_seconds, request_of, on_reply, args.images)
    elapsed = time.monotonic() - started
    log("volume fuzz: %d images, %d mounts, %d findings, %d hangs, %d fuzzer errors in %.0f s "
        "(ended %.1f s after its deadline; an image's limit is %d s): %.2f images/s, "
        "%.2f mounts/s" % (counts["images"], counts["mounts"], counts["findings"], counts["hangs"],
                           counts["errors"], elapsed, max(late, 0), args.image_seconds,
                           counts["images"] / elapsed, counts["mounts"] / elapsed))
    return counts["findings"], counts["hangs"], counts["errors"]


def replay_bounded(argv, scratch, kind, kept_images, limit, summary):
    """Each kept image through a worker (`kind` of request) within `limit`:
    any finding, a hang or an error fails. summary(result) says what a
    finished one showed: the texts of its findings."""
    worker = bounded.Worker(argv, os.path.join(scratch, "replay"))
    failed = errors = 0
    for kept in kept_images:
        reply = worker.call({"do": kind, "kept": kept,
                             "image": os.path.join(worker.directory, "replay.img"),
                             "work": os.path.join(worker.directory, "work")}, limit)
        if reply.kind == "done":
            found = summary(reply.result)
        elif reply.kind == "over":
            found = ["hang: not done within its limit of %d s, stopped in step '%s'" % (
                limit, reply.step)]
        else:
            found = ["FUZZER ERROR in step '%s': %s" % (reply.step, reply.error)]
            errors += 1
        log("%s: %s" % (os.path.basename(kept), "FINDING" if found else "nothing found"))
        for text in found:
            log("  " + text[:4000])
        failed += bool(found)
    worker.close()
    for problem in left_behind(scratch):
        log("FUZZER ERROR: " + problem)
        errors += 1
    log("%d passed, %d failed" % (len(kept_images) - failed, failed))
    return FUZZER_ERROR if errors else FOUND if failed else 0


def replay(args):
    scratch = sandbox.enter(args.plugin, scratch_mib=args.scratch_mib)
    return replay_bounded(worker_argv(args), scratch, "replay", args.images, args.image_seconds,
                          lambda result: ["%s: %s" % f for f in result["found"]])


def program_replay(args, kind, limit):
    """Kept images through the probe or the scan (`kind` of request), each
    within `limit`; no sandbox needed, as no driver runs."""
    scratch = tempfile.mkdtemp(prefix="cirrova-%s-" % kind)
    try:
        return replay_bounded(worker_argv(args), scratch, kind, args.images, limit,
                              lambda result: result["found"])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def steps(args):
    """The fuzzers' own Python over kept cases, each within STEPS_LIMIT."""
    scratch = tempfile.mkdtemp(prefix="cirrova-fuzz-steps-")
    worker = bounded.Worker(worker_argv(args), scratch)
    failed = 0
    try:
        for kept in args.images:
            image = os.path.join(scratch, "case.img")
            opener = gzip.open if kept.endswith(".gz") else open
            with opener(kept, "rb") as f, open(image, "wb") as out:
                shutil.copyfileobj(f, out)
            reply = worker.call({"do": "steps", "image": image, "seed": args.seed,
                                 "index": args.index, "count": args.count,
                                 "directory": scratch}, STEPS_LIMIT)
            if reply.kind == "done":
                log("%s: passed in %.1f s" % (os.path.basename(kept), reply.seconds))
                for line in reply.result:
                    log("  " + line)
                continue
            failed += 1
            if reply.kind == "over":
                log("%s: FAILED: step '%s' not done within %d s" % (
                    os.path.basename(kept), reply.step, STEPS_LIMIT))
            else:
                log("%s: FAILED: an error of the fuzzer's own in step '%s':\n%s" % (
                    os.path.basename(kept), reply.step, reply.error))
    finally:
        worker.close()
        shutil.rmtree(scratch, ignore_errors=True)
    log("%d passed, %d failed" % (len(args.images) - failed, failed))
    return FUZZER_ERROR if failed else 0


SUMMARY = re.compile(r"^(volume|probe|scan) fuzz: (\d+) images, (?:\d+ mounts, )?(\d+) findings, "
                     r"(\d+) hangs, (\d+) fuzzer errors in \d+ s \(ended ([\d.]+) s after its "
                     r"deadline; an image's limit is (\d+) s\)", re.M)


def seeds(args):
    """`count` short campaigns, seeds `first` on, `parallel` at once, each
    its own process and sandbox with one job: how long each took, and
    whether each ended within its deadline and one image's limit with no
    error of the fuzzer's own. Each campaign's log is kept in `output`."""
    os.makedirs(args.output, exist_ok=True)
    lock = threading.Lock()
    runs = []

    def one(seed):
        command = [sys.executable, os.path.abspath(__file__), "campaign", "--plugin", args.plugin,
                   "--sample", args.sample, "--seconds", str(args.seconds), "--seed", str(seed),
                   "--jobs", "1", "--findings", os.path.join(args.output, "findings-%d" % seed)]
        if args.probe:
            command += ["--probe", args.probe, "--probe-seconds", str(args.probe_seconds)]
        started = time.monotonic()
        done = run(command)
        wall = time.monotonic() - started
        with open(os.path.join(args.output, "seed-%d.log" % seed), "w") as f:
            f.write(done.stdout + done.stderr)
        phases = SUMMARY.findall(done.stdout)
        counts = [sum(int(p[i]) for p in phases) for i in (1, 2, 3, 4)]
        late = [float(p[5]) - int(p[6]) for p in phases]  # past deadline + limit, if > 0
        entry = {"seed": seed, "status": done.returncode, "wall": wall, "images": counts[0],
                 "findings": counts[1], "hangs": counts[2], "errors": counts[3],
                 "over": any(x > 0 for x in late) or len(phases) != 1 + bool(args.probe),
                 "late": max([float(p[5]) for p in phases] or [0])}
        with lock:
            runs.append(entry)
            log("seed %d: exit status %d, %.1f s, %d images, %d findings, %d hangs, %d fuzzer "
                "errors, ended %.1f s after its deadline%s" % (
                    seed, done.returncode, wall, entry["images"], entry["findings"],
                    entry["hangs"], entry["errors"], entry["late"],
                    ", OVER ITS LIMIT or no summary" if entry["over"] else ""))

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        for f in [pool.submit(one, seed) for seed in range(args.first, args.first + args.count)]:
            f.result()
    walls = sorted(r["wall"] for r in runs)
    lates = sorted(r["late"] for r in runs)
    log("%d campaigns (seeds %d to %d, %d s%s each, %d at once) in %.0f s: wall time min %.1f s, "
        "median %.1f s, max %.1f s; past the deadline min %.1f s, median %.1f s, max %.1f s; "
        "%d over their limit; %d images, %d findings, %d hangs, %d fuzzer errors; exit statuses %s" % (
            len(runs), args.first, args.first + args.count - 1, args.seconds,
            " + %d s of the probe" % args.probe_seconds if args.probe else "", args.parallel,
            time.monotonic() - started, walls[0], statistics.median(walls), walls[-1], lates[0],
            statistics.median(lates), lates[-1], sum(r["over"] for r in runs),
            sum(r["images"] for r in runs), sum(r["findings"] for r in runs),
            sum(r["hangs"] for r in runs), sum(r["errors"] for r in runs),
            dict(sorted(collections.Counter(r["status"] for r in runs).items()))))
    bad = [r for r in runs if r["over"] or r["errors"] or r["status"] not in (0, FOUND)]
    return FUZZER_ERROR if bad else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("campaign", "replay"):
        sub = commands.add_parser(name)
        sub.add_argument("--plugin", required=True, type=os.path.abspath)
        sub.add_argument("--scratch-mib", type=int, default=2048)
        sub.add_argument("--image-seconds", type=int, default=IMAGE_LIMIT)
        sub.add_argument("--stop-driver", action="store_true", help=argparse.SUPPRESS)
        if name == "campaign":
            sub.add_argument("--sample", required=True, type=os.path.abspath)
            sub.add_argument("--seconds", type=int, default=60)
            sub.add_argument("--images", type=int)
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
    sub = commands.add_parser("steps")
    sub.add_argument("--seed", type=int, default=1)
    sub.add_argument("--index", type=int, default=0)
    sub.add_argument("--count", type=int, default=1)
    sub.add_argument("images", nargs="+", type=os.path.abspath)
    sub = commands.add_parser("seeds")
    sub.add_argument("--plugin", required=True, type=os.path.abspath)
    sub.add_argument("--sample", required=True, type=os.path.abspath)
    sub.add_argument("--probe", type=os.path.abspath)
    sub.add_argument("--probe-seconds", type=int, default=5)
    sub.add_argument("--count", type=int, default=200)
    sub.add_argument("--first", type=int, default=1)
    sub.add_argument("--seconds", type=int, default=20)
    sub.add_argument("--parallel", type=int, default=4)
    sub.add_argument("--output", default="fuzz-seeds", type=os.path.abspath)
    sub = commands.add_parser("worker")
    for option in ("plugin", "sample", "probe", "scan"):
        sub.add_argument("--" + option)
    sub.add_argument("--stop-driver", action="store_true")
    commands.add_parser("workload").add_argument("root")
    args = parser.parse_args()
    if args.command == "workload":
        workload(args.root)
        return 0
    if args.command == "probe-replay":
        return program_replay(args, "probe-replay", probe_fuzz.IMAGE_LIMIT)
    if args.command == "scan-replay":
        return program_replay(args, "scan-replay", scan_fuzz.IMAGE_LIMIT)
    return {"campaign": campaign, "replay": replay, "steps": steps,
            "seeds": seeds, "worker": worker}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())

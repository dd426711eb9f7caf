"""cirrova-status --device under the volume fuzzer: mutated volumes read
directly by the scan of the $MFT, with the tool built with AddressSanitizer
and UndefinedBehaviorSanitizer.

The mutations aim at what the scan reads: the boot sector, $MFT's own record
and its runs, and every record in use: headers, file names and their parent
references, standard information, $DATA headers and runs, reparse points,
attribute lists, and bytes at random; a record is now and then torn. What is
a finding: a sanitizer report, the tool killed by a signal or still running
after SCAN_TIMEOUT, an exit status other than 0 or 1, or output that is not
one JSON document. A damaged volume may give any report; what matters is
that it gives one, safely and in bounded time.
"""

import concurrent.futures
import gzip
import json
import os
import random
import shutil
import struct
import subprocess
import threading
import time

import mutations
import ntfs_records as ntfs

# The volumes here scan in milliseconds; past this the scan hangs.
SCAN_TIMEOUT = 20
SANITIZER_MARKERS = ("runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer")
MAX_TARGET_RECORDS = 256


def file_name(record, rng):
    """A $FILE_NAME: its parent reference (number or sequence), name
    length, namespace or the name's units."""
    found = mutations._attribute(record, (ntfs.AT_FILE_NAME,), rng)
    value = found and ntfs.resident_value(record, found[0])
    if not value or value[1] < 0x42:
        return None
    at = value[0]
    choice = rng.randrange(5)
    if choice == 0:
        old = ntfs.u64(record, at)
        new = (old & ~0xFFFFFFFFFFFF) | rng.choice([0, 1, 5, 11, 16, old & 0xFFFF, 2**48 - 1,
                                                     mutations._value(rng, 48)])
        struct.pack_into("<Q", record, at, new)
        return "file name parent %#x -> %#x" % (old, new)
    if choice == 1:
        old = ntfs.u16(record, at + 6)
        new = mutations._value(rng, 16)
        struct.pack_into("<H", record, at + 6, new)
        return "file name parent sequence %#x -> %#x" % (old, new)
    if choice == 2:
        old = record[at + 0x40]
        record[at + 0x40] = mutations._value(rng, 8)
        return "file name length %d -> %d" % (old, record[at + 0x40])
    if choice == 3:
        old = record[at + 0x41]
        record[at + 0x41] = rng.choice([0, 1, 2, 3, mutations._value(rng, 8)])
        return "file name namespace %d -> %d" % (old, record[at + 0x41])
    # Units: a NUL, a '/', a lone surrogate, or bits.
    units = (value[1] - 0x42) // 2
    if units == 0:
        return None
    unit = at + 0x42 + 2 * rng.randrange(units)
    struct.pack_into("<H", record, unit, rng.choice([0, 0x2F, 0xD800, 0xDC00, 0xFFFF,
                                                     mutations._value(rng, 16)]))
    return "file name unit"


def attribute_list(record, rng):
    """The attribute list: entry lengths, types, VCNs and references."""
    found = mutations._attribute(record, (0x20,), rng)
    value = found and ntfs.resident_value(record, found[0])
    if not value or value[1] < 0x20:
        return None
    mutations._flip_bits(record, value[0], value[1], rng)
    return "attribute list"


def record_sizes(record, rng):
    """The record's own header: bytes in use, allocated, first attribute,
    update sequence, base reference."""
    field, size = rng.choice([(0x18, 4), (0x1C, 4), (0x14, 2), (0x04, 2), (0x06, 2), (0x20, 8)])
    old = int.from_bytes(record[field:field + size], "little")
    new = mutations._value(rng, 8 * size)
    record[field:field + size] = new.to_bytes(size, "little")
    return "record header +%#x: %#x -> %#x" % (field, old, new)


RECORD_MUTATIONS = mutations.RECORD_MUTATIONS + [file_name, file_name, attribute_list,
                                                 record_sizes]


def targets(image):
    """Record numbers in use among the first MAX_TARGET_RECORDS of the
    unmutated `image`, record 0 among them."""
    found = []
    for number in range(min(image.records, MAX_TARGET_RECORDS)):
        _, record = image.record(number)
        if record is not None and record[:4] == b"FILE" and ntfs.u16(record, 0x16) & 1:
            found.append(number)
    return found


def boot_sector(raw, rng):
    field, size = rng.choice([(0x0B, 2), (0x0D, 1), (0x28, 8), (0x30, 8), (0x40, 1)])
    old = int.from_bytes(raw[field:field + size], "little")
    new = mutations._value(rng, 8 * size) if rng.randrange(2) else old ^ (1 << rng.randrange(8 * size))
    raw[field:field + size] = new.to_bytes(size, "little")
    return "boot +%#x: %#x -> %#x" % (field, old, new)


def mutate(image, numbers, rng):
    """1 to 4 mutations of `image` (an ntfs_records.Image), `numbers` being
    targets() of its unmutated copy; what was done, one line each."""
    done = []
    for _ in range(rng.randint(1, 4)):
        try:
            if rng.randrange(30) == 0:
                raw = bytearray(image.read(0, 512))
                done.append(boot_sector(raw, rng))
                image.write(0, raw)
                continue
            number = 0 if rng.randrange(10) == 0 else rng.choice(numbers)
            position, record = image.record(number)
            if record is None:
                continue
            what = rng.choice(RECORD_MUTATIONS)(record, rng)
            if what:
                done.append("record %d: %s" % (number, mutations.write_mutated(
                    image, position, record, image.record_size, rng, what)))
        except (ValueError, IndexError, OSError, struct.error):
            pass  # an earlier mutation moved what this one looks for
    return done


def check(status, image):
    """The findings of one scan of `image`: ([text], a word for its outcome)."""
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    try:
        done = subprocess.run([status, "--device", image, "-r", "--json", "/"],
                              capture_output=True, timeout=SCAN_TIMEOUT, env=env)
    except subprocess.TimeoutExpired:
        return ["hang: the scan did not end in %d s" % SCAN_TIMEOUT], "hang"
    stderr = done.stderr.decode(errors="replace")
    found = []
    for marker in SANITIZER_MARKERS:
        if marker in stderr:
            found.append("sanitizer report:\n" + stderr[max(0, stderr.index(marker) - 200):])
            break
    if done.returncode < 0:
        found.append("killed by signal %d" % -done.returncode)
    elif done.returncode not in (0, 1):
        found.append("exit status %d: %s" % (done.returncode, stderr[-2000:]))
    outcome = "exit %d" % done.returncode
    if done.stdout or done.returncode == 0:
        try:
            document = json.loads(done.stdout.decode("utf-8", errors="surrogateescape"))
            outcome += ", %d entries" % (len(document["entries"]) // 10 * 10)
        except (ValueError, KeyError, TypeError) as e:
            found.append("output is not the JSON report: %s: %r" % (e, done.stdout[:500]))
    return found, outcome


def make_samples(sample_tool, directory, build_through_mount):
    """The volumes mutations start from: the sample volume, and one made
    through ntfs-3g with hard links spread over folders (a file whose names
    need an attribute list and extension records), long, combining and
    astral-plane names, symbolic links, a FIFO and nested placeholder folders.
    build_through_mount(image, files) runs files(mnt) on the image mounted
    through ntfs-3g."""
    sample = os.path.join(directory, "scan-sample.img")
    made = subprocess.run([sample_tool, "--size", "8M", "--large", "64K", sample],
                          capture_output=True, text=True,
                          env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    if made.returncode != 0:
        raise RuntimeError(made.stdout + made.stderr)
    linked = os.path.join(directory, "scan-links.img")
    with open(linked, "wb") as f:
        f.truncate(16 << 20)
    made = subprocess.run(["mkntfs", "-F", "-Q", "-q", linked], capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError(made.stdout + made.stderr)

    def files(mnt):
        cloud = struct.pack("<IHH", 0x9000001A, 0, 0)
        top = os.path.join(mnt, "OneDrive")
        os.makedirs(os.path.join(top, "a", "b"))
        for folder in (top, os.path.join(top, "a"), os.path.join(top, "a", "b")):
            os.setxattr(folder, "system.ntfs_reparse_data", cloud)
        first = os.path.join(mnt, "linked.txt")
        with open(first, "wb") as f:
            f.write(b"linked\n")
        for i in range(60):
            os.link(first, os.path.join(mnt, "L" * 200 + "%03d" % i))
        for i, name in enumerate(["e\u0301t\u00e9", "\U0001F600 astral", "x" * 255]):
            path = os.path.join(top, "a", "b", name)
            with open(path, "wb") as f:
                f.write(b"%d" % i)
            os.setxattr(path, "system.ntfs_reparse_data", cloud)
            os.setxattr(path, "system.ntfs_attrib", (0x1000 * (i % 2)).to_bytes(4, "little"))
        os.symlink("linked.txt", os.path.join(mnt, "to linked"))
        os.mkfifo(os.path.join(mnt, "fifo"))
    build_through_mount(linked, files)
    return [sample, linked]


def keep(finding_dir, image, name, found, replay_command):
    os.makedirs(finding_dir, exist_ok=True)
    kept = os.path.join(finding_dir, name + ".img.gz")
    with open(image, "rb") as f, gzip.open(kept, "wb", compresslevel=9) as out:
        shutil.copyfileobj(f, out)
    with open(os.path.join(finding_dir, name + ".txt"), "w") as f:
        f.write("replay: %s %s\n\n" % (replay_command, kept))
        for text in found:
            f.write(text + "\n\n")
    return kept


def campaign(status, samples, scratch, seconds, seed, jobs, finding_dir, replay_command, log):
    """Mutated images through the scan for `seconds`; the number of findings."""
    bases = [ntfs.Image(s) for s in samples]
    choices = {b.path: targets(b) for b in bases}
    log("scan fuzz: seed %d, %d jobs, %d s, samples: %s" % (seed, jobs, seconds, ", ".join(
        "%s (%d records in use)" % (os.path.basename(b.path), len(choices[b.path]))
        for b in bases)))
    started = time.monotonic()
    lock = threading.Lock()
    counts = {"images": 0, "findings": 0, "outcomes": {}}
    counter = iter(range(1 << 62))

    def worker(slot):
        image = os.path.join(scratch, "scan-image-%d.img" % slot)
        while time.monotonic() - started < seconds:
            with lock:
                index = next(counter)
            rng = random.Random(seed * 1000003 + index)
            base = bases[rng.randrange(len(bases))]
            shutil.copyfile(base.path, image)
            done = mutate(ntfs.Image(image), choices[base.path], rng)
            found, outcome = check(status, image)
            with lock:
                counts["images"] += 1
                counts["outcomes"][outcome] = counts["outcomes"].get(outcome, 0) + 1
                if not found:
                    continue
                counts["findings"] += 1
                kept = keep(finding_dir, image, "scan-seed-%d-image-%d" % (seed, index), found,
                            replay_command)
                log("FINDING image %d (%s): %s\n  kept: %s" % (
                    index, os.path.basename(base.path), "; ".join(done), kept))
                for text in found:
                    log("  " + text[:2000])

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for f in [pool.submit(worker, slot) for slot in range(jobs)]:
            f.result()
    images, findings = counts["images"], counts["findings"]
    elapsed = time.monotonic() - started
    log("scan fuzz: %d images, %d findings in %.0f s: %.1f images/s" % (
        images, findings, elapsed, images / elapsed if elapsed else 0))
    for outcome, count in sorted(counts["outcomes"].items(), key=lambda a: -a[1])[:12]:
        log("  %6d  %s" % (count, outcome))
    return findings


def replay(status, kept_images, scratch, log):
    """Kept images through the scan: the number that show a finding."""
    failed = 0
    image = os.path.join(scratch, "scan-replay.img")
    for kept in kept_images:
        with gzip.open(kept, "rb") as f, open(image, "wb") as out:
            shutil.copyfileobj(f, out)
        found, _ = check(status, image)
        log("%s: %s" % (os.path.basename(kept), "FINDING" if found else "nothing found"))
        for text in found:
            log("  " + text[:4000])
        failed += bool(found)
    log("%d passed, %d failed" % (len(kept_images) - failed, failed))
    return failed

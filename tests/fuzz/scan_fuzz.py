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
that it gives one, safely and in bounded time. Each image is mutated and
scanned by a worker (bounded.py), stopped after IMAGE_LIMIT.
"""

import json
import os
import random
import struct
import subprocess

import bounded
import mutations
import ntfs_records as ntfs

# The volumes here scan in milliseconds; past this the scan hangs.
SCAN_TIMEOUT = 20
# An image's copy, mutation and scan take well under a second; one not done
# in this is stopped (bounded.py).
IMAGE_LIMIT = 2 * SCAN_TIMEOUT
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
    base reference (its update sequence: update_sequence())."""
    field, size = rng.choice([(0x18, 4), (0x1C, 4), (0x14, 2), (0x20, 8)])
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


def update_sequence(image, position, rng):
    """The offset or the count of the record's update sequence array, as
    it lies on the disk: a record whose array does not fit is written with
    no fixups, so the field is changed in place."""
    field = rng.choice([0x04, 0x06])
    old = int.from_bytes(image.read(position + field, 2), "little")
    new = mutations._value(rng, 16)
    image.write(position + field, new.to_bytes(2, "little"))
    return "update sequence +%#x: %#x -> %#x" % (field, old, new)


def mutate(image, numbers, rng):
    """1 to 4 mutations of `image` (an ntfs_records.Image), `numbers` being
    targets() of its unmutated copy; what was done, one line each."""
    done = []
    for _ in range(rng.randint(1, 4)):
        if rng.randrange(30) == 0:
            raw = bytearray(image.read(0, 512))
            done.append(boot_sector(raw, rng))
            image.write(0, raw)
            continue
        # A record an earlier mutation tore or moved reads as none.
        number = 0 if rng.randrange(10) == 0 else rng.choice(numbers)
        position, record = image.record(number)
        if record is None:
            continue
        if rng.randrange(15) == 0:
            done.append("record %d: %s" % (number, update_sequence(image, position, rng)))
            continue
        what = rng.choice(RECORD_MUTATIONS)(record, rng)
        if what:
            done.append("record %d: %s" % (number, mutations.write_mutated(
                image, position, record, rng, what)))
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


def rng_of(seed, index):
    """The random generator of the mutations of image `index` of `seed`."""
    return random.Random("scan mutations %d %d" % (seed, index))


# What runs in the worker (bounded.py): one image each.

def samples_step(sample_tool, directory, build_through_mount):
    """The samples, and the records in use of each that mutations aim at."""
    samples = make_samples(sample_tool, directory, build_through_mount)
    bounded.step("parse samples")
    chosen = [targets(ntfs.Image(s)) for s in samples]
    return {"samples": samples, "counted": [len(c) for c in chosen], "targets": chosen}


def image_step(status, request):
    return bounded.image_step(request, mutate, rng_of, lambda image: check(status, image), "scan")


def replay_step(status, request):
    return bounded.replay_step(request, lambda image: check(status, image), "scan")

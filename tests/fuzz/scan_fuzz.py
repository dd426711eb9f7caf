"""cirrova-status --device under the volume fuzzer: mutated volumes read
directly by the scan of the $MFT, with the tool built with AddressSanitizer
and UndefinedBehaviorSanitizer.

The mutations aim at what the scan reads: the boot sector, $MFT's own record
and its runs, and every record in use: headers, file names and their parent
references, standard information, $DATA headers and runs, reparse points,
attribute lists, and bytes at random; a record is now and then torn. The
$MFT's runs are made to map clusters again: a run of record 0 repeated (or
moved onto the boot sector or $MFTMirr), extension records that map the
same clusters as record 0, and a boot sector and $MFT claiming far more than
the image holds. What is a finding: a sanitizer report, the tool killed by a
signal or still running after SCAN_TIMEOUT, an exit status other than 0 or
1, output that is not one JSON document, or more entries than the image has
room for names (each is a $FILE_NAME of at least MIN_NAME_BYTES). A damaged volume may give any report; what matters is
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
# A $FILE_NAME attribute takes at least this many bytes of a record.
MIN_NAME_BYTES = 0x18 + 0x42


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


def pair(length, delta):
    """The mapping pair of a run of `length` clusters `delta` clusters from
    the last one's start (never sparse: delta 0 takes one byte)."""
    def signed(n):
        size = 1
        while not -(1 << (8 * size - 1)) <= n < 1 << (8 * size - 1):
            size += 1
        return n.to_bytes(size, "little", signed=True)
    count, offset = signed(length), signed(delta)
    return bytes([len(offset) << 4 | len(count)]) + count + offset


def _set_runs(record, at, pairs, clusters, cluster):
    """Gives the non-resident attribute at `at` the mapping pairs `pairs`
    (VCN 0 to clusters - 1) and the sizes they map, moving what follows it
    in the record; False when it does not fit."""
    length = ntfs.u32(record, at + 4)
    start = ntfs.u16(record, at + 0x20)
    new_length = (start + len(pairs) + 1 + 7) // 8 * 8
    in_use = ntfs.u32(record, 0x18)
    if in_use - length + new_length > len(record) - 8 or start >= length:
        return False
    attribute = bytearray(record[at:at + start]) + pairs
    attribute += bytes(new_length - len(attribute))
    struct.pack_into("<I", attribute, 4, new_length)
    struct.pack_into("<q", attribute, 0x18, clusters - 1)
    for field in (0x28, 0x30, 0x38):
        struct.pack_into("<q", attribute, field, clusters * cluster)
    # What follows moves with the attribute's end; the record keeps its size.
    body = bytes(attribute) + bytes(record[at + length:in_use])
    record[at:] = (body + bytes(len(record)))[:len(record) - at]
    struct.pack_into("<I", record, 0x18, at + len(body))
    return True


def runs_again(record, rng):
    """A $DATA that maps clusters again: one of its runs repeated as often
    as the record has room (the same clusters each time), a run moved part
    way back onto the last, or onto cluster 0 (the boot sector)."""
    found = [a for a in ntfs.attributes(record) if a[1] == ntfs.AT_DATA and
             ntfs.non_resident(record, a[0]) and ntfs.u64(record, a[0] + 0x10) == 0 and
             record[a[0] + 9] == 0]
    runs = found and ntfs.runlist(record, found[0][0])
    if not runs or any(lcn is None or count <= 0 for _, lcn, count in runs):
        return None
    at = found[0][0]
    clusters = runs[-1][0] + runs[-1][2]
    cluster = ntfs.u64(record, at + 0x28) // clusters if clusters else 0
    if cluster < 512:
        return None
    # All its runs, then one of them again.
    pairs, last = bytearray(), 0
    for _, lcn, count in runs:
        pairs += pair(count, lcn - last)
        last = lcn
    chosen = rng.randrange(len(runs))
    lcn, count = runs[chosen][1], runs[chosen][2]
    kind = rng.randrange(3)
    room = len(record) - ntfs.u32(record, 0x18) - 16
    if kind == 0:
        copies = rng.randint(1, max(1, room // len(pair(count, 0))))
        pairs += pair(count, lcn - last) + pair(count, 0) * (copies - 1)
        what = "run %d repeated %d times" % (chosen, copies)
    elif kind == 1:
        back = rng.randint(1, count)
        pairs += pair(count, lcn + count - back - last)
        copies = 1
        what = "run %d followed by one over its last %d clusters" % (chosen, back)
    else:
        pairs += pair(count, -last)
        copies = 1
        what = "run %d followed by one at cluster 0" % chosen
    if not _set_runs(record, at, bytes(pairs), clusters + copies * count, cluster):
        return None
    return "$DATA: " + what


RECORD_MUTATIONS = mutations.RECORD_MUTATIONS + [file_name, file_name, attribute_list,
                                                 record_sizes, runs_again]


# Records below are the metadata's, or kept for it.
FIRST_FREE = 24


def _free_records(image, count):
    """The last `count` records of the $MFT not in use: (number, position)."""
    found = []
    for number in range(image.records - 1, FIRST_FREE - 1, -1):
        position, record = image.record(number)
        if position is None or (record[:4] == b"FILE" and ntfs.u16(record, 0x16) & 1
                                if record is not None else image.read(position, 4) != bytes(4)):
            continue
        found.append((number, position))
        if len(found) == count:
            break
    return found


def extension_record(image, number, base, data):
    """An in-use extension record of `base` (a reference) holding the
    attribute `data` alone, its update sequence at 0x30."""
    size = image.record_size
    record = bytearray(size)
    count = size // ntfs.SECTOR + 1
    first = (0x30 + 2 * count + 7) // 8 * 8
    record[0:4] = b"FILE"
    struct.pack_into("<HHQHHHHIIQHHI", record, 4, 0x30, count, 0, 1, 0, first,
                     ntfs.MFT_RECORD_IN_USE, first + len(data) + 8, size, base, 1, 0, number)
    struct.pack_into("<H", record, 0x30, 1)
    record[first:first + len(data)] = data
    struct.pack_into("<I", record, first + len(data), ntfs.AT_END)
    return record


def extensions_again(image, rng):
    """Record 0's $DATA continued in 1 to 10 extension records, each with
    record 0's own mapping pairs: every extent maps the same clusters."""
    position, record = image.record(0)
    if record is None:
        return None
    found = [a for a in ntfs.attributes(record) if a[1] == ntfs.AT_DATA and
             ntfs.non_resident(record, a[0]) and record[a[0] + 9] == 0]
    runs = found and ntfs.runlist(record, found[0][0])
    if not runs:
        return None
    at, _, length = found[0]
    clusters = runs[-1][0] + runs[-1][2]
    cluster = ntfs.u64(record, at + 0x28) // clusters if clusters else 0
    pairs = bytes(record[at + ntfs.u16(record, at + 0x20):at + length])
    free = _free_records(image, rng.randint(1, 10))
    in_use = ntfs.u32(record, 0x18)
    list_length = 0x18 + 0x20 * len(free)
    if not free or cluster < 512 or in_use + list_length > len(record) - 8:
        return None
    base = ntfs.u16(record, 0x10) << 48
    entries = bytearray()
    for i, (number, where) in enumerate(free, 1):
        extent = bytearray(0x40) + pairs
        extent += bytes(-len(extent) % 8)
        struct.pack_into("<IIBBHHHqqH", extent, 0, ntfs.AT_DATA, len(extent), 1, 0, 0x40, 0, 0,
                         i * clusters, (i + 1) * clusters - 1, 0x40)
        image.write(where, ntfs.fix(extension_record(image, number, base, extent)))
        entries += struct.pack("<IHBBQQH6x", ntfs.AT_DATA, 0x20, 0, 0x1A, i * clusters,
                               number | 1 << 48, 0)
    # The sizes of all the extents, and the list after the last attribute.
    for field in (0x28, 0x30, 0x38):
        struct.pack_into("<q", record, at + field, (len(free) + 1) * clusters * cluster)
    attribute_list = struct.pack("<IIBBHHHIHBB", ntfs.AT_ATTRIBUTE_LIST, list_length, 0, 0, 0,
                                 0, 99, len(entries), 0x18, 0, 0) + entries
    end = in_use - 8
    record[end:end + list_length] = attribute_list
    struct.pack_into("<I", record, end + list_length, ntfs.AT_END)
    struct.pack_into("<I", record, 0x18, in_use + list_length)
    image.write(position, ntfs.fix(record))
    return "record 0: $DATA continued in records %s, each mapping its clusters again" % (
        ", ".join(str(n) for n, _ in free))


def huge_mft(image, rng):
    """The boot sector and record 0 claiming a volume and a $MFT of up to
    2 TiB, far past the image's end: the $MFT's runs, then one from the
    volume's old end to its new one."""
    position, record = image.record(0)
    if record is None:
        return None
    found = [a for a in ntfs.attributes(record) if a[1] == ntfs.AT_DATA and
             ntfs.non_resident(record, a[0]) and record[a[0] + 9] == 0]
    runs = found and ntfs.runlist(record, found[0][0])
    if not runs or any(lcn is None or count <= 0 for _, lcn, count in runs):
        return None
    size = rng.choice([64 << 30, 2 << 40, image.size * rng.randint(2, 64)])
    boot = bytearray(image.read(0, 512))
    old_end = (ntfs.u64(boot, 0x28) * image.sector) // image.cluster
    struct.pack_into("<Q", boot, 0x28, size // image.sector - 1)
    end = (size - image.sector) // image.cluster
    if end <= old_end:
        return None
    pairs, last = bytearray(), 0
    for _, lcn, count in runs:
        pairs += pair(count, lcn - last)
        last = lcn
    pairs += pair(end - old_end, old_end - last)
    clusters = runs[-1][0] + runs[-1][2] + end - old_end
    if not _set_runs(record, found[0][0], bytes(pairs), clusters, image.cluster):
        return None
    image.write(0, boot)
    image.write(position, ntfs.fix(record))
    return "boot sector and $MFT claim %d bytes" % size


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
        if rng.randrange(40) == 0:
            what = rng.choice([extensions_again, huge_mft])(image, rng)
            if what:
                done.append(what)
            continue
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


def name_room(image):
    """The most entries a scan of `image` can give: a name each, at most
    as many as the records hold $FILE_NAMEs, each record of the image read
    once; the root besides. Where record 0's runs (clipped to the image)
    are all the $MFT, by the clusters they map; else by the image's size."""
    size = os.path.getsize(image)
    try:
        parsed = ntfs.Image(image)
        _, zero = parsed.record(0)
    except (ntfs.Unreadable, ValueError):
        return size // MIN_NAME_BYTES + 1
    if zero is None or any(kind == ntfs.AT_ATTRIBUTE_LIST for _, kind, _ in ntfs.attributes(zero)):
        return size // MIN_NAME_BYTES + 1
    clusters, end = 0, 0
    limit = size // parsed.cluster
    for lcn, count in sorted((lcn, count) for _, lcn, count in parsed.mft_runs
                             if lcn is not None and count > 0):
        first, last = max(lcn, end), min(lcn + count, limit)
        clusters += max(0, last - first)
        end = max(end, lcn + count)
    records = clusters * parsed.cluster // parsed.record_size + 1
    return records * (parsed.record_size // MIN_NAME_BYTES) + 1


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
            entries = len(document["entries"])
            outcome += ", %d entries" % (entries // 10 * 10)
            room = name_room(image)
            if entries > room:
                found.append("%d entries: more than the $MFT's records have room for (%d)" % (
                    entries, room))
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

"""The udev probe under the volume fuzzer: mutated volumes through
cirrova-probe, built with AddressSanitizer and UndefinedBehaviorSanitizer.

The mutations aim at what the probe reads: the boot sector, $MFT's own
record, $Extend's record and directory index, $Extend/$Reparse's record, its
$R index root and index blocks. What is a finding: a sanitizer report, a
probe killed by a signal, a probe still running after PROBE_TIMEOUT, an exit
status other than 0, output other than the documented properties, or more
bytes read than the probe's own bound. Every answer is a valid one for a
damaged volume (yes, no or unknown); what matters is that it gives one,
safely; but for one kind. A quarter of the images get one change alone of
$R's tree that leaves every structure whole (fixups, lengths, VCNs) and that
the probe's checks of the nodes it reads can see: an END entry without its
child in a node with children, an entry flagged END before the node's end,
two keys swapped out of order, a child pointer to a sibling, an $R block
that holds a directory's $I30 block of the same VCN. Every sample holds
placeholders, and such a change moves none out of the tree but by making it
inconsistent: there the answer must be yes or unknown, and a certain no is
a finding. Each image is mutated and probed by a worker (bounded.py),
stopped after IMAGE_LIMIT.
"""

import os
import random
import re
import struct
import subprocess

import bounded
import mutations
import ntfs_records as ntfs

# The probe reads under a megabyte; udev waits for it. Past this it hangs.
PROBE_TIMEOUT = 10
# An image's copy, mutation and probe run take well under a second; one not
# done in this is stopped (bounded.py).
IMAGE_LIMIT = 3 * PROBE_TIMEOUT
EXTEND_RECORD = 11
SANITIZER_MARKERS = ("runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer")
ANSWER = re.compile(r"CIRROVA_PLACEHOLDERS=(yes|no)\n|"
                    r"CIRROVA_PLACEHOLDERS=unknown\nCIRROVA_PROBE_ERROR=[a-z-]+\n")
BYTES = re.compile(r": read (\d+) bytes \(at most (\d+)\)")


def reparse_record(image):
    """The record number of $Extend/$Reparse: the record whose $FILE_NAME is
    "$Reparse" in $Extend. None if there is none."""
    name = "$Reparse".encode("utf-16-le")
    for number in range(ntfs.FIRST_USER_RECORD, min(image.records, 64)):
        _, record = image.record(number)
        if record is None or record[:4] != b"FILE":
            continue
        for at, kind, _ in ntfs.attributes(record):
            value = ntfs.resident_value(record, at) if kind == ntfs.AT_FILE_NAME else None
            if not value or value[1] < 0x42 + len(name):
                continue
            parent = ntfs.u64(record, value[0]) & 0xFFFFFFFFFFFF
            if parent == EXTEND_RECORD and record[value[0] + 0x42:value[0] + 0x42 + len(name)] == name:
                return number
    return None


ROOT_FOLDER = 5
INDEX_ENTRY_NODE, INDEX_ENTRY_END = 1, 2  # an index entry's flags
# The probe's answer that a tree change must never get, and how such a
# change is told in the image's list of what was done.
CERTAIN_NO = "CIRROVA_PLACEHOLDERS=no"
TREE = "$R tree: "


def targets(image):
    """What the probe reads of the unmutated `image`, as (weight, kind,
    record number, positions of its index blocks); for the changes of $R's
    tree, (0, "tree", $Reparse's record, [its $R blocks, the root folder's
    $I30 blocks])."""
    found = [(1, "boot", None, []), (1, "record", 0, []), (2, "record", EXTEND_RECORD, [])]
    number = reparse_record(image)
    if number is not None:
        found.append((4, "record", number, []))
        _, record = image.record(number)
        blocks = image.index_blocks(record) if record is not None else []
        if blocks:
            found.append((4, "blocks", number, blocks))
        _, folder = image.record(ROOT_FOLDER)
        folders = image.index_blocks(folder) if folder is not None else []
        found.append((0, "tree", number, [blocks, folders]))
    return found


def _entries(node, header):
    """The offsets of the entries of the index node (unfixed) whose index
    header lies at `header`, END last; None when they do not hold together."""
    if header + 16 > len(node):
        return None
    at, end = header + ntfs.u32(node, header), min(header + ntfs.u32(node, header + 4), len(node))
    found = []
    while at + 16 <= end:
        found.append(at)
        length = ntfs.u16(node, at + 8)
        if ntfs.u16(node, at + 12) & INDEX_ENTRY_END:
            return found if at + length == end else None
        if length < 16 or length % 8:
            return None
        at += length
    return None


def _child(node, entry):
    """Where the child VCN of the entry at `entry` lies: its last 8 bytes."""
    return entry + ntfs.u16(node, entry + 8) - 8


def _tree_change(node, entries, rng, vcn, foreign):
    """One change of the node whose entries are `entries`, as the probe's
    checks can see it; None when none fits the node. `foreign` gives the
    $I30 block of a VCN, or None."""
    keys = entries[:-1]
    large = bool(ntfs.u16(node, entries[-1] + 12) & INDEX_ENTRY_NODE)
    kinds = []
    if large:
        kinds.append("end without child")
        if len(entries) >= 2:
            kinds.append("child elsewhere")
    if keys:
        kinds.append("end before node end")
    if len(keys) >= 2:
        kinds.append("keys out of order")
    if vcn is not None and foreign(vcn) is not None:
        kinds.append("foreign block")
    if not kinds:
        return None
    kind = rng.choice(kinds)
    if kind == "end without child":
        end = entries[-1]
        struct.pack_into("<H", node, end + 12, ntfs.u16(node, end + 12) & ~INDEX_ENTRY_NODE)
    elif kind == "child elsewhere":
        # To a sibling: its keys lie outside the range of the entry's child.
        a, b = rng.sample(range(len(entries)), 2)
        node[_child(node, entries[a]):_child(node, entries[a]) + 8] = \
            node[_child(node, entries[b]):_child(node, entries[b]) + 8]
        return "%s (entry %d to entry %d's child)" % (kind, a, b)
    elif kind == "end before node end":
        entry = rng.choice(keys)
        struct.pack_into("<H", node, entry + 12, ntfs.u16(node, entry + 12) | INDEX_ENTRY_END)
    elif kind == "keys out of order":
        i = rng.randrange(len(keys) - 1)
        a, b = keys[i], keys[i + 1]
        length = ntfs.u16(node, a + 10)
        if length != ntfs.u16(node, b + 10) or length == 0:
            return None
        node[a + 16:a + 16 + length], node[b + 16:b + 16 + length] = \
            node[b + 16:b + 16 + length], node[a + 16:a + 16 + length]
    else:
        node[:] = foreign(vcn)
    return kind


def tree(image, number, blocks, folders, rng):
    """One change of $R's tree in `image`, written with its fixups whole;
    what was done, or None."""
    block_size = image.index_block_size
    nodes = [None] + list(blocks)  # None: the root, in the record
    position = rng.choice(nodes)
    if position is None:
        position, record = image.record(number)
        found = None
        for at, kind, _ in ntfs.attributes(record) if record is not None else []:
            value = ntfs.resident_value(record, at) if kind == ntfs.AT_INDEX_ROOT else None
            if value and value[1] >= 32:
                found = value[0] + 16
                break
        if found is None:
            return None
        node, header, vcn, where = record, found, None, "root"
    else:
        node = image.index_block(position)
        if node is None:
            return None
        header, vcn, where = 0x18, ntfs.u64(node, 0x10), "block of VCN %d" % ntfs.u64(node, 0x10)
    entries = _entries(node, header)
    if not entries:
        return None

    def foreign(wanted):
        """The raw $I30 block of the root folder of VCN `wanted`, fixups whole."""
        for place in folders:
            block = image.index_block(place)
            if block is not None and block[:4] == b"INDX" and ntfs.u64(block, 0x10) == wanted:
                return bytearray(image.read(place, block_size))
        return None

    what = _tree_change(node, entries, rng, vcn, foreign)
    if not what:
        return None
    image.write(position, node if what == "foreign block" else ntfs.fix(node))
    return TREE + "%s: %s" % (where, what)


def boot_sector(raw, rng):
    """A field of the boot sector the probe reads: sector and cluster sizes,
    volume size, $MFT's cluster, record and index block sizes."""
    field, size = rng.choice([(0x0B, 2), (0x0D, 1), (0x28, 8), (0x30, 8), (0x40, 1), (0x44, 1)])
    old = int.from_bytes(raw[field:field + size], "little")
    new = mutations._value(rng, 8 * size) if rng.randrange(2) else old ^ (1 << rng.randrange(8 * size))
    raw[field:field + size] = new.to_bytes(size, "little")
    return "boot +%#x: %#x -> %#x" % (field, old, new)


def index_block(block, rng):
    """An index block: its own VCN, its index header or its entries."""
    if rng.randrange(3) == 0:
        field, size = rng.choice([(0x10, 8), (0x18, 4), (0x1C, 4), (0x20, 4), (0x24, 1)])
        old = int.from_bytes(block[field:field + size], "little")
        new = mutations._value(rng, 8 * size)
        block[field:field + size] = new.to_bytes(size, "little")
        return "index block +%#x: %#x -> %#x" % (field, old, new)
    return mutations.index_block(block, rng)


RECORD_MUTATIONS = [mutations.record_header, mutations.data_header, mutations.runlist,
                    mutations.index_root, mutations.random_bytes]


def _mutate_one(image, choices, rng, done):
    """One mutation of what `choices` names, appended to `done`."""
    _, kind, number, blocks = rng.choices(choices, weights=[c[0] for c in choices])[0]
    if kind == "boot":
        raw = bytearray(image.read(0, 512))
        done.append(boot_sector(raw, rng))
        image.write(0, raw)
        return
    if kind == "blocks":
        position = rng.choice(blocks)
        record = image.index_block(position)
        if record is None:
            return
        what, where = index_block(record, rng), "index block of record %d" % number
    else:
        position, record = image.record(number)
        if record is None:
            return
        what, where = rng.choice(RECORD_MUTATIONS)(record, rng), "record %d" % number
    if not what:
        return
    done.append("%s: %s" % (where, mutations.write_mutated(image, position, record, rng, what)))


def mutate(image, choices, rng):
    """Applies 1 to 3 mutations to what the probe reads of `image` (an
    ntfs_records.Image), `choices` being targets() of its unmutated copy;
    what was done, one line each."""
    trees = [c for c in choices if c[1] == "tree"]
    choices = [c for c in choices if c[1] != "tree"]
    if trees and rng.randrange(4) == 0:
        # A change of the tree alone, so that its answer is judged on it.
        _, _, number, (blocks, folders) = trees[0]
        what = tree(image, number, blocks, folders, rng)
        if what:
            return [what]
    done = []
    for _ in range(rng.randint(1, 3)):
        # Each finds its way by `choices` and by `image`'s geometry, both
        # read before any mutation: an earlier one moves nothing it uses.
        _mutate_one(image, choices, rng, done)
    return done


def check(probe, image):
    """The findings of one run of the probe on `image`: ([text], its answer)."""
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    try:
        done = subprocess.run([probe, "--verbose", image], capture_output=True, text=True,
                              errors="replace", timeout=PROBE_TIMEOUT, env=env)
    except subprocess.TimeoutExpired:
        return ["hang: the probe did not answer in %d s" % PROBE_TIMEOUT], "hang"
    found = []
    for marker in SANITIZER_MARKERS:
        if marker in done.stderr:
            found.append("sanitizer report:\n" + done.stderr[done.stderr.index(marker) - 200:])
            break
    if done.returncode < 0:
        found.append("the probe was killed by signal %d" % -done.returncode)
    elif done.returncode != 0:
        found.append("exit status %d" % done.returncode)
    if not ANSWER.fullmatch(done.stdout):
        found.append("output: %r" % done.stdout)
    counted = BYTES.search(done.stderr)
    if not counted:
        found.append("no count of bytes read: %r" % done.stderr)
    elif int(counted.group(1)) > int(counted.group(2)):
        found.append("read %s bytes, more than its bound of %s" % counted.groups())
    return found, done.stdout.strip().replace("\n", " ")


def make_samples(sample_tool, directory, build_through_mount):
    """The volumes mutations start from: the sample volume (an $R index in
    its root), and one with 1,200 reparse points, a few of them cloud ones,
    whose $R index has blocks. build_through_mount(image, files) runs
    files(mnt) on the image mounted through ntfs-3g."""
    sample = os.path.join(directory, "probe-sample.img")
    made = subprocess.run([sample_tool, "--size", "8M", "--large", "64K", sample],
                          capture_output=True, text=True,
                          env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    if made.returncode != 0:
        raise RuntimeError(made.stdout + made.stderr)
    many = os.path.join(directory, "probe-many.img")
    with open(many, "wb") as f:
        f.truncate(16 << 20)
    made = subprocess.run(["mkntfs", "-F", "-Q", "-q", many], capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError(made.stdout + made.stderr)

    def files(mnt):
        for i in range(1200):
            # One cloud tag in a hundred, each of the sixteen in turn; the
            # others with tags that sort beside the family's.
            tag = 0x9000001A | ((i // 100) % 16) << 12 if i % 100 == 50 else \
                [0x9000001B, 0x9000101C, 0x80000018][i % 3]
            path = os.path.join(mnt, "r%04d" % i)
            with open(path, "wb"):
                pass
            os.setxattr(path, "system.ntfs_reparse_data", struct.pack("<IHH", tag, 0, 0))
    build_through_mount(many, files)
    return [sample, many]


def rng_of(seed, index):
    """The random generator of the mutations of image `index` of `seed`."""
    return random.Random("probe mutations %d %d" % (seed, index))


# What runs in the worker (bounded.py): one image each.

def samples_step(sample_tool, directory, build_through_mount):
    """The samples, and what the probe reads of each."""
    samples = make_samples(sample_tool, directory, build_through_mount)
    bounded.step("parse samples")
    bases = [ntfs.Image(s) for s in samples]
    return {"samples": samples, "counted": [len(b.placeholders()) for b in bases],
            "targets": [targets(b) for b in bases]}


def image_step(probe, request):
    result = bounded.image_step(request, mutate, rng_of, lambda image: check(probe, image),
                                "probe")
    done = result["done"]
    if result["answer"] == CERTAIN_NO and len(done) == 1 and done[0].startswith(TREE):
        result["found"].append("a certain no on a volume that holds placeholders, its $R "
                               "tree inconsistent where the probe reads it: " + done[0])
    return result


def replay_step(probe, request):
    return bounded.replay_step(request, lambda image: check(probe, image), "probe")

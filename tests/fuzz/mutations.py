"""Mutations of placeholder records, each a seeded change of the raw image.

A mutation picks a placeholder's MFT record (or one of its directory's
index blocks), changes one kind of field, and writes the record back with
valid fixups, so that the library reads it, or, now and then, without, so
that the library must refuse it.
"""

import random
import struct

import ntfs_records as ntfs

# Values a signed 64-bit size can hold that arithmetic on it trips over.
HOSTILE_SIZES = [
    2**63 - 1, 2**63 - 512, 2**63 - 511, 2**62, 2**40, 4096, 1, 0, -1, -512, -(2**63),
]


def _value(rng, bits):
    """A value of `bits` bits: a boundary one, a single bit, or random."""
    choice = rng.randrange(4)
    if choice == 0:
        return rng.choice([0, 1, (1 << bits) - 1, 1 << (bits - 1), (1 << (bits - 1)) - 1])
    if choice == 1:
        return 1 << rng.randrange(bits)
    return rng.getrandbits(bits)


def _flip_bits(record, at, size, rng):
    for _ in range(rng.randint(1, 3)):
        byte = at + rng.randrange(size)
        record[byte] ^= 1 << rng.randrange(8)


def _attribute(record, kinds, rng):
    found = [a for a in ntfs.attributes(record) if a[1] in kinds]
    return rng.choice(found) if found else None


def file_attributes(record, rng):
    """$STANDARD_INFORMATION's or $FILE_NAME's file attributes: any bit,
    bits 30 and 31 (outside the library's enum) and the offline bit often."""
    found = _attribute(record, (ntfs.AT_STANDARD_INFORMATION, ntfs.AT_FILE_NAME), rng)
    value = found and ntfs.resident_value(record, found[0])
    if not value:
        return None
    at = value[0] + (0x20 if found[1] == ntfs.AT_STANDARD_INFORMATION else 0x38)
    if at + 4 > len(record):
        return None
    bits = rng.choice([0x80000000, 0x40000000, 0xC0000000, 0x1000, 0x400, 0x10, 0x200, 0x800,
                       _value(rng, 32)])
    old = ntfs.u32(record, at)
    new = old ^ bits if rng.randrange(2) else old | bits
    struct.pack_into("<I", record, at, new)
    return "file attributes %#x -> %#x (attribute %#x)" % (old, new, found[1])


def record_header(record, rng):
    """The MFT record's flags (in use, directory), link count or sequence."""
    field, size = rng.choice([(0x16, 2), (0x12, 2), (0x10, 2)])
    old = ntfs.u16(record, field)
    if field == 0x12:
        new = rng.choice([0, 2, 3, 0xFFFF, _value(rng, 16)])
    elif field == 0x16:
        new = old ^ rng.choice([1, 2, 4, 8, _value(rng, 16)])
    else:
        new = _value(rng, 16)
    struct.pack_into("<H", record, field, new)
    return "record header +%#x: %#x -> %#x" % (field, old, new)


def data_header(record, rng):
    """The $DATA attribute's header: its sizes (to values that overflow
    arithmetic), flags (compressed, sparse, encrypted), residency,
    compression unit, vcns and the offsets of its value or runlist."""
    found = _attribute(record, (ntfs.AT_DATA,), rng)
    if not found:
        return None
    at, _, length = found
    non_resident = record[at + 8]
    if non_resident and length >= 0x48 and rng.randrange(3):
        field = rng.choice([0x28, 0x30, 0x38, 0x40][: 4 if length >= 0x48 else 3])
        old = ntfs.s64(record, at + field)
        new = rng.choice(HOSTILE_SIZES + [old + rng.randint(-4096, 4096), old * 2])
        new = max(-(2**63), min(2**63 - 1, new))
        struct.pack_into("<q", record, at + field, new)
        return "data +%#x (size): %d -> %d" % (field, old, new)
    field, size = rng.choice([(0x0C, 2), (0x08, 1), (0x22, 1), (0x10, 8), (0x18, 8), (0x20, 2),
                              (0x10, 4), (0x14, 2)])
    if at + field + size > at + length:
        return None
    old = int.from_bytes(record[at + field:at + field + size], "little")
    if field == 0x0C:
        new = old ^ rng.choice([0x0001, 0x8000, 0x4000, 0x00FF, _value(rng, 16)])
    else:
        new = _value(rng, 8 * size)
    record[at + field:at + field + size] = new.to_bytes(size, "little")
    return "data +%#x: %#x -> %#x" % (field, old, new)


def runlist(record, rng):
    """Bytes of a non-resident attribute's runlist (mapping pairs)."""
    found = [a for a in ntfs.attributes(record) if record[a[0] + 8] and a[2] > 0x40]
    if not found:
        return None
    at, kind, length = rng.choice(found)
    start = at + ntfs.u16(record, at + 0x20)
    if start >= at + length:
        return None
    _flip_bits(record, start, at + length - start, rng)
    return "runlist of attribute %#x" % kind


def reparse_point(record, rng):
    """The reparse point: its tag (bits outside the ignored nibble too), data
    length, or bytes of its data."""
    found = _attribute(record, (ntfs.AT_REPARSE_POINT,), rng)
    value = found and ntfs.resident_value(record, found[0])
    if not value or value[1] < 8:
        return None
    at = value[0]
    choice = rng.randrange(3)
    if choice == 0:
        old = ntfs.u32(record, at)
        new = old ^ (1 << rng.randrange(32))
        struct.pack_into("<I", record, at, new)
        return "reparse tag %#x -> %#x" % (old, new)
    if choice == 1:
        old = ntfs.u16(record, at + 4)
        new = _value(rng, 16)
        struct.pack_into("<H", record, at + 4, new)
        return "reparse data length %d -> %d" % (old, new)
    _flip_bits(record, at, value[1], rng)
    return "reparse bytes"


def index_root(record, rng):
    """The directory's $INDEX_ROOT: its header and entries."""
    found = _attribute(record, (ntfs.AT_INDEX_ROOT,), rng)
    value = found and ntfs.resident_value(record, found[0])
    if not value or value[1] < 0x20:
        return None
    _flip_bits(record, value[0], value[1], rng)
    return "index root"


def random_bytes(record, rng):
    """Any bytes of the record past its header."""
    used = min(ntfs.u32(record, 0x18), len(record))
    start = ntfs.u16(record, 0x14)
    if used <= start:
        return None
    _flip_bits(record, start, used - start, rng)
    return "random bytes"


RECORD_MUTATIONS = [file_attributes, record_header, data_header, runlist, reparse_point,
                    index_root, random_bytes]


def index_block(block, rng):
    """An index block (INDX) of a directory: its header and entries."""
    _flip_bits(block, 0x18, len(block) - 0x18, rng)
    return "index block"


def write_mutated(image, position, record, rng, what):
    """Writes the mutated `record` (unfixed) back at `position` with its
    fixups, now and then torn; `what` was done, with the tear if there is
    one."""
    raw = ntfs.fix(record)
    if rng.randrange(8) == 0:
        # A torn write: one sector's end no longer matches its number.
        end = rng.randrange(1, len(raw) // ntfs.SECTOR + 1) * ntfs.SECTOR - 2
        raw[end] ^= 0xFF
        what += ", fixups wrong"
    image.write(position, raw)
    return what


def rng_of(seed, index):
    """The random generator of the mutations of image `index` of `seed`:
    the same mutations of the same base, whichever base the campaign drew."""
    return random.Random("mutations %d %d" % (seed, index))


def mutate(image, rng):
    """Applies 1 to 3 mutations to placeholders of `image` (an
    ntfs_records.Image); what was done, one line each."""
    placeholders = image.placeholders()
    done = []
    for _ in range(rng.randint(1, 3) if placeholders else 0):
        number, directory = rng.choice(placeholders)
        position, record = image.record(number)
        if record is None:
            continue
        blocks = image.index_blocks(record) if directory else []
        if blocks and rng.randrange(4) == 0:
            position = rng.choice(blocks)
            record = image.index_block(position)
            if record is None:
                continue
            what = index_block(record, rng)
            where = "index block of record %d" % number
        else:
            what = rng.choice(RECORD_MUTATIONS)(record, rng)
            where = "record %d" % number
        if not what:
            continue
        done.append("%s: %s" % (where, write_mutated(image, position, record, rng, what)))
    return done

"""The raw NTFS structures the volume fuzzer mutates and checks.

Enough of the on-disk format to find the MFT records and index blocks of an
image, undo and redo their multi-sector transfer fixups (the update sequence
array), walk their attributes, and tell whether every file still has a
parent that holds it.

Every value read from an image may have been mutated: no size, count or
offset read from it sizes a loop or a read unchecked. A record is at most
MAX_RECORD bytes, the records walked are those the image can hold, and an
attribute's fields are read only when its own length holds them.
"""

import os
import struct

SECTOR = 512  # fixups protect every 512 bytes, whatever the sector size
MIN_RECORD, MAX_RECORD = 512, 65536  # of MFT records and index blocks
MAX_CLUSTER = 2 << 20

AT_STANDARD_INFORMATION = 0x10
AT_ATTRIBUTE_LIST = 0x20
AT_FILE_NAME = 0x30
AT_DATA = 0x80
AT_INDEX_ROOT = 0x90
AT_INDEX_ALLOCATION = 0xA0
AT_REPARSE_POINT = 0xC0
AT_END = 0xFFFFFFFF

RESIDENT_HEADER = 0x18  # an attribute's header up to its value's offset and flags
NON_RESIDENT_HEADER = 0x40  # up to and with the initialized size

MFT_RECORD_IN_USE = 0x0001
MFT_RECORD_IS_DIRECTORY = 0x0002
FILE_ATTR_REPARSE_POINT = 0x400
FIRST_USER_RECORD = 16


class Unreadable(ValueError):
    """An image whose boot sector or $MFT the fuzzer cannot find its way by."""


def u16(buf, at):
    return struct.unpack_from("<H", buf, at)[0]


def u32(buf, at):
    return struct.unpack_from("<I", buf, at)[0]


def s64(buf, at):
    return struct.unpack_from("<q", buf, at)[0]


def u64(buf, at):
    return struct.unpack_from("<Q", buf, at)[0]


def _update_sequence(buf):
    """(offset, count) of the update sequence array of a record or index
    block, or None when the array or the sectors it protects do not fit."""
    if len(buf) < 8:  # read past the image's end
        return None
    usa_ofs, usa_count = u16(buf, 4), u16(buf, 6)
    if usa_count == 0 or usa_ofs + 2 * usa_count > len(buf) or (usa_count - 1) * SECTOR > len(buf):
        return None
    return usa_ofs, usa_count


def unfix(raw):
    """The record with its fixups undone, or None when a sector's end does
    not hold the update sequence number (the library refuses such a record)."""
    buf = bytearray(raw)
    usa = _update_sequence(buf)
    if usa is None:
        return None
    usa_ofs, usa_count = usa
    usn = buf[usa_ofs:usa_ofs + 2]
    for i in range(1, usa_count):
        end = i * SECTOR - 2
        if buf[end:end + 2] != usn:
            return None
        buf[end:end + 2] = buf[usa_ofs + 2 * i:usa_ofs + 2 * i + 2]
    return buf


def fix(buf):
    """The record ready for the disk: each sector's last two bytes saved in
    the update sequence array and replaced by the update sequence number.
    For a record unfix() gave: were its array not to fit, a slice assigned
    past the end would make the record longer than the place it goes to."""
    raw = bytearray(buf)
    usa = _update_sequence(raw)
    if usa is None:
        raise ValueError("fix: the update sequence array does not fit the record")
    usa_ofs, usa_count = usa
    usn = raw[usa_ofs:usa_ofs + 2]
    for i in range(1, usa_count):
        end = i * SECTOR - 2
        raw[usa_ofs + 2 * i:usa_ofs + 2 * i + 2] = raw[end:end + 2]
        raw[end:end + 2] = usn
    return raw


def attributes(record):
    """(offset, type, length) of each attribute of an unfixed MFT record.
    Each is at least 16 bytes long and lies inside the bytes in use, so the
    walk ends within len(record) / 16 steps."""
    if len(record) < 0x1C:
        return
    at = u16(record, 0x14)
    end = min(u32(record, 0x18), len(record))
    while at + 8 <= end:
        kind, length = u32(record, at), u32(record, at + 4)
        if kind == AT_END or length < 16 or at + length > end:
            return
        yield at, kind, length
        at += length


def _length(record, at):
    """The length of the attribute at `at`, or 0 when it runs past the record."""
    if at + 8 > len(record):
        return 0
    length = u32(record, at + 4)
    return length if at + length <= len(record) else 0


def resident_value(record, at):
    """(offset, length) of a resident attribute's value, or None."""
    if _length(record, at) < RESIDENT_HEADER or record[at + 8]:
        return None
    length, offset = u32(record, at + 0x10), u16(record, at + 0x14)
    if offset + length > u32(record, at + 4) or at + offset + length > len(record):
        return None  # the library refuses such a record
    return at + offset, length


def non_resident(record, at):
    """Whether the attribute at `at` is non-resident with its whole header
    (runlist offset and sizes) inside its length."""
    return _length(record, at) >= NON_RESIDENT_HEADER and record[at + 8] != 0


def runlist(record, at):
    """The (vcn, lcn, clusters) runs of a non-resident attribute; lcn None
    for holes. Each run takes at least two bytes of the attribute, so there
    are fewer runs than half its length. The numbers are as the mapping
    pairs say: a count or an lcn may be negative or far past the volume."""
    if not non_resident(record, at):
        return []
    runs, vcn, lcn = [], u64(record, at + 0x10), 0
    p = at + u16(record, at + 0x20)
    end = at + u32(record, at + 4)
    while p < end and record[p]:
        head = record[p]
        nlen, nofs = head & 0xF, head >> 4
        if p + 1 + nlen + nofs > end or nlen == 0:
            break
        count = int.from_bytes(record[p + 1:p + 1 + nlen], "little", signed=True)
        delta = int.from_bytes(record[p + 1 + nlen:p + 1 + nlen + nofs], "little", signed=True)
        p += 1 + nlen + nofs
        if nofs:
            lcn += delta
        runs.append((vcn, lcn if nofs else None, count))
        vcn += count
    return runs


def _power_of_two(n, low, high):
    return low <= n <= high and n & (n - 1) == 0


class Image:
    """An NTFS image file: where its MFT records and index blocks lie.
    Raises Unreadable when the boot sector's geometry is not one NTFS can
    have or $MFT's own record cannot be read."""

    def __init__(self, path):
        self.path = path
        self.size = os.path.getsize(path)
        with open(path, "rb") as f:
            boot = f.read(512)
        if len(boot) < 512 or boot[3:11] != b"NTFS    ":
            raise Unreadable(path + ": not NTFS")
        self.sector = u16(boot, 0x0B)
        # Sectors per cluster: a power of two, or above 128 a negative shift.
        per_cluster = boot[0x0D]
        per_cluster = per_cluster if per_cluster <= 0x80 else 1 << (0x100 - per_cluster)
        self.cluster = self.sector * per_cluster
        if not (_power_of_two(self.sector, 256, 4096)
                and _power_of_two(self.cluster, 256, MAX_CLUSTER)):
            raise Unreadable("%s: sectors of %d bytes, clusters of %d" % (
                path, self.sector, self.cluster))
        self.record_size = self._record_size(boot[0x40])
        self.index_block_size = self._record_size(boot[0x44])
        if not all(_power_of_two(n, MIN_RECORD, MAX_RECORD)
                   for n in (self.record_size, self.index_block_size)):
            raise Unreadable("%s: records of %d bytes, index blocks of %d" % (
                path, self.record_size, self.index_block_size))
        self.mft_start = u64(boot, 0x30) * self.cluster
        mft = unfix(self.read(self.mft_start, self.record_size))
        if mft is None or len(mft) != self.record_size or mft[:4] != b"FILE":
            raise Unreadable(path + ": $MFT's record cannot be read")
        self.mft_runs, self.records = None, 0
        for at, kind, _ in attributes(mft):
            if kind == AT_DATA and self.mft_runs is None and non_resident(mft, at):
                self.mft_runs = runlist(mft, at)
                # No more records than the image can hold, whatever $MFT says.
                self.records = min(u64(mft, at + 0x30), self.size) // self.record_size
        if self.mft_runs is None:
            raise Unreadable(path + ": $MFT has no data attribute")

    def _record_size(self, byte):
        """A size the boot sector gives in clusters or, negative, as a shift."""
        size = struct.unpack("<b", bytes([byte]))[0]
        if size > 0:
            return self.cluster * size
        return 1 << -size if -size <= 31 else 0

    def _position(self, runs, byte):
        vcn, within = divmod(byte, self.cluster)
        for start, lcn, count in runs:
            if start <= vcn < start + count and lcn is not None:
                return (lcn + vcn - start) * self.cluster + within
        return None

    def record_position(self, number):
        return self._position(self.mft_runs, number * self.record_size)

    def read(self, position, size):
        """The `size` bytes at `position`, fewer at the image's end, none
        outside it."""
        if position < 0 or position >= self.size or size <= 0:
            return b""
        with open(self.path, "rb") as f:
            f.seek(position)
            return f.read(min(size, self.size - position))

    def write(self, position, data):
        if position < 0 or position + len(data) > self.size:
            raise ValueError("write of %d bytes at %d: outside the image" % (len(data), position))
        with open(self.path, "r+b") as f:
            f.seek(position)
            f.write(data)

    def _whole(self, position, size):
        """The unfixed record or index block of `size` bytes at `position`,
        or None when it is not all in the image or its fixups are wrong."""
        if position is None:
            return None
        raw = self.read(position, size)
        return unfix(raw) if len(raw) == size else None

    def record(self, number):
        """(position, unfixed record or None)."""
        position = self.record_position(number)
        return position, self._whole(position, self.record_size)

    def index_block(self, position):
        """The unfixed index block at `position`, or None."""
        return self._whole(position, self.index_block_size)

    def index_blocks(self, record):
        """Positions of the index blocks of a directory's $I30 allocation
        that lie in the image. The walk goes by the runs and stops at the
        image's end, and lists no more blocks than the image holds: a
        mutated size, run length or lcn can be any 64-bit value."""
        blocks = []
        step = self.index_block_size
        most = self.size // step
        for at, kind, _ in attributes(record):
            if kind != AT_INDEX_ALLOCATION or not non_resident(record, at):
                continue
            size = u64(record, at + 0x30)
            for start, lcn, count in runlist(record, at):
                if lcn is None:
                    continue
                first, last = start * self.cluster, min((start + count) * self.cluster, size)
                byte = -(-first // step) * step
                while byte < last:
                    position = lcn * self.cluster + byte - first
                    if position < 0 or position + step > self.size:
                        break
                    if len(blocks) == most:
                        return blocks
                    blocks.append(position)
                    byte += step
        return blocks

    def placeholders(self):
        """Record numbers of the inodes that carry a reparse point, with
        whether each is a directory."""
        found = []
        for number in range(FIRST_USER_RECORD, self.records):
            _, record = self.record(number)
            if record is None or record[:4] != b"FILE" or not u16(record, 0x16) & MFT_RECORD_IN_USE:
                continue
            if any(kind == AT_REPARSE_POINT for _, kind, _ in attributes(record)):
                found.append((number, bool(u16(record, 0x16) & MFT_RECORD_IS_DIRECTORY)))
        return found

    def clear_reparse_bits(self):
        """Makes every reparse point an ordinary inode for the driver: the
        reparse bit cleared in its $STANDARD_INFORMATION, the record left
        otherwise as it is. Records whose fixups are wrong stay as they are."""
        for number, _ in self.placeholders():
            position, record = self.record(number)
            if record is None:
                continue
            for at, kind, _ in attributes(record):
                value = resident_value(record, at) if kind == AT_STANDARD_INFORMATION else None
                if value and value[1] >= 0x24:
                    flags = u32(record, value[0] + 0x20) & ~FILE_ATTR_REPARSE_POINT
                    struct.pack_into("<I", record, value[0] + 0x20, flags)
            self.write(position, fix(record))

    def orphans(self):
        """Problems no driver should leave: an inode in use without a name, or
        with a name whose parent directory is gone. As ("orphan", record)."""
        names, in_use = {}, {}
        for number in range(self.records):
            _, record = self.record(number)
            if record is None or record[:4] != b"FILE":
                continue
            flags = u16(record, 0x16)
            base = u64(record, 0x20) & 0xFFFFFFFFFFFF
            if not flags & MFT_RECORD_IN_USE:
                continue
            if base == 0:
                in_use[number] = (bool(flags & MFT_RECORD_IS_DIRECTORY), u16(record, 0x10))
            owner = base or number
            for at, kind, _ in attributes(record):
                value = resident_value(record, at) if kind == AT_FILE_NAME else None
                if value and value[1] >= 8:
                    names.setdefault(owner, []).append(u64(record, value[0]))
        problems = set()
        for number in in_use:
            if number < FIRST_USER_RECORD:
                continue
            parents = names.get(number, [])
            if not parents:
                problems.add(("orphan", number))
            for reference in parents:
                parent, sequence = reference & 0xFFFFFFFFFFFF, reference >> 48
                held = in_use.get(parent)
                if not held or not held[0] or (sequence and held[1] != sequence):
                    problems.add(("orphan", number))
        return problems

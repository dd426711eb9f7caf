"""The raw NTFS structures the volume fuzzer mutates and checks.

Enough of the on-disk format to find the MFT records and index blocks of an
image, undo and redo their multi-sector transfer fixups (the update sequence
array), walk their attributes, and tell whether every file still has a
parent that holds it.
"""

import os
import struct

SECTOR = 512  # fixups protect every 512 bytes, whatever the sector size

AT_STANDARD_INFORMATION = 0x10
AT_ATTRIBUTE_LIST = 0x20
AT_FILE_NAME = 0x30
AT_DATA = 0x80
AT_INDEX_ROOT = 0x90
AT_INDEX_ALLOCATION = 0xA0
AT_REPARSE_POINT = 0xC0
AT_END = 0xFFFFFFFF

MFT_RECORD_IN_USE = 0x0001
MFT_RECORD_IS_DIRECTORY = 0x0002
FILE_ATTR_REPARSE_POINT = 0x400
FIRST_USER_RECORD = 16


def u16(buf, at):
    return struct.unpack_from("<H", buf, at)[0]


def u32(buf, at):
    return struct.unpack_from("<I", buf, at)[0]


def s64(buf, at):
    return struct.unpack_from("<q", buf, at)[0]


def u64(buf, at):
    return struct.unpack_from("<Q", buf, at)[0]


def unfix(raw):
    """The record with its fixups undone, or None when a sector's end does
    not hold the update sequence number (the library refuses such a record)."""
    buf = bytearray(raw)
    if len(buf) < 8:  # read past the image's end
        return None
    usa_ofs, usa_count = u16(buf, 4), u16(buf, 6)
    if usa_count == 0 or usa_ofs + 2 * usa_count > len(buf) or (usa_count - 1) * SECTOR > len(buf):
        return None
    usn = buf[usa_ofs:usa_ofs + 2]
    for i in range(1, usa_count):
        end = i * SECTOR - 2
        if buf[end:end + 2] != usn:
            return None
        buf[end:end + 2] = buf[usa_ofs + 2 * i:usa_ofs + 2 * i + 2]
    return buf


def fix(buf):
    """The record ready for the disk: each sector's last two bytes saved in
    the update sequence array and replaced by the update sequence number."""
    raw = bytearray(buf)
    usa_ofs, usa_count = u16(raw, 4), u16(raw, 6)
    usn = raw[usa_ofs:usa_ofs + 2]
    for i in range(1, usa_count):
        end = i * SECTOR - 2
        raw[usa_ofs + 2 * i:usa_ofs + 2 * i + 2] = raw[end:end + 2]
        raw[end:end + 2] = usn
    return raw


def attributes(record):
    """(offset, type, length) of each attribute of an unfixed MFT record."""
    at = u16(record, 0x14)
    end = min(u32(record, 0x18), len(record))
    while at + 8 <= end:
        kind, length = u32(record, at), u32(record, at + 4)
        if kind == AT_END or length < 16 or at + length > end:
            return
        yield at, kind, length
        at += length


def resident_value(record, at):
    """(offset, length) of a resident attribute's value, or None."""
    if record[at + 8]:
        return None
    length, offset = u32(record, at + 0x10), u16(record, at + 0x14)
    if offset + length > u32(record, at + 4) or at + offset + length > len(record):
        return None  # the library refuses such a record
    return at + offset, length


def runlist(record, at):
    """The (vcn, lcn, clusters) runs of a non-resident attribute; lcn None for holes."""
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


class Image:
    """An NTFS image file: where its MFT records and index blocks lie."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            boot = f.read(512)
        if boot[3:11] != b"NTFS    ":
            raise ValueError(path + ": not NTFS")
        self.sector = u16(boot, 0x0B)
        self.cluster = self.sector * boot[0x0D]
        size = struct.unpack_from("<b", boot, 0x40)[0]
        self.record_size = self.cluster * size if size > 0 else 1 << -size
        size = struct.unpack_from("<b", boot, 0x44)[0]
        self.index_block_size = self.cluster * size if size > 0 else 1 << -size
        self.mft_start = u64(boot, 0x30) * self.cluster
        with open(path, "rb") as f:
            f.seek(self.mft_start)
            mft = unfix(f.read(self.record_size))
        self.mft_runs = []
        for at, kind, _ in attributes(mft):
            if kind == AT_DATA:
                self.mft_runs = runlist(mft, at)
                self.records = u64(mft, at + 0x30) // self.record_size

    def _position(self, runs, byte):
        vcn, within = divmod(byte, self.cluster)
        for start, lcn, count in runs:
            if start <= vcn < start + count and lcn is not None:
                return (lcn + vcn - start) * self.cluster + within
        return None

    def record_position(self, number):
        return self._position(self.mft_runs, number * self.record_size)

    def read(self, position, size):
        with open(self.path, "rb") as f:
            f.seek(position)
            return f.read(size)

    def write(self, position, data):
        with open(self.path, "r+b") as f:
            f.seek(position)
            f.write(data)

    def record(self, number):
        """(position, unfixed record or None)."""
        position = self.record_position(number)
        if position is None:
            return None, None
        return position, unfix(self.read(position, self.record_size))

    def index_blocks(self, record):
        """Positions of the index blocks of a directory's $I30 allocation
        that lie in the image. The walk goes by the runs, and stops at the
        image's end: a mutated size or run length can be any 64-bit value."""
        blocks = []
        end = os.path.getsize(self.path)
        step = self.index_block_size
        for at, kind, _ in attributes(record):
            if kind == AT_INDEX_ALLOCATION and record[at + 8]:
                size = u64(record, at + 0x30)
                for start, lcn, count in runlist(record, at):
                    if lcn is None:
                        continue
                    first, last = start * self.cluster, min((start + count) * self.cluster, size)
                    byte = -(-first // step) * step
                    while byte < last:
                        position = lcn * self.cluster + byte - first
                        if position < 0 or position >= end:
                            break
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

// The NTFS on-disk values, defined once for the plugin, the reader, the
// tools, the tests and the benchmarks: record numbers, record and attribute
// headers, index entries, reparse tags, file attributes. Standard C++ only,
// so that the plugin can include it and still link only libc, and a tool
// that does not link libntfs-3g can use it too.
#pragma once

#include <cstdint>

namespace ntfs {

// ---------------------------------------------------------- system records

constexpr std::uint64_t FILE_VOLUME = 3;  // $Volume
constexpr std::uint64_t FILE_ROOT = 5;    // the root folder
constexpr std::uint64_t FILE_EXTEND = 11; // $Extend
// Records below are the system's, whether in use or reserved.
constexpr std::uint64_t FIRST_USER_RECORD = 16;

// -------------------------------------------------------------- MFT records

// The record header's flags.
constexpr std::uint16_t MFT_RECORD_IN_USE = 0x0001;
constexpr std::uint16_t MFT_RECORD_IS_DIRECTORY = 0x0002;
// An MFT reference: the record number in the low 48 bits, its sequence
// number in the top 16.
constexpr std::uint64_t MFT_REF_MASK = 0x0000FFFFFFFFFFFF;

// ---------------------------------------------------------- attribute types

constexpr std::uint32_t AT_STANDARD_INFORMATION = 0x10;
constexpr std::uint32_t AT_ATTRIBUTE_LIST = 0x20;
constexpr std::uint32_t AT_FILE_NAME = 0x30;
constexpr std::uint32_t AT_VOLUME_INFORMATION = 0x70;
constexpr std::uint32_t AT_DATA = 0x80;
constexpr std::uint32_t AT_INDEX_ROOT = 0x90;
constexpr std::uint32_t AT_INDEX_ALLOCATION = 0xA0;
constexpr std::uint32_t AT_REPARSE_POINT = 0xC0;
constexpr std::uint32_t AT_END = 0xFFFFFFFF; // the type after a record's last attribute

// An attribute header's flags.
constexpr std::uint16_t ATTR_IS_COMPRESSED = 0x0001;
constexpr std::uint16_t ATTR_IS_ENCRYPTED = 0x4000;
constexpr std::uint16_t ATTR_IS_SPARSE = 0x8000;

// ------------------------------------------------------------------ indexes

// An index entry's flags: a child node below it, the last entry of its node.
constexpr std::uint16_t INDEX_ENTRY_NODE = 0x0001;
constexpr std::uint16_t INDEX_ENTRY_END = 0x0002;
// Collation rules: by file name ($I30), by unsigned 32-bit numbers ($R).
constexpr std::uint32_t COLLATION_FILE_NAME = 1;
constexpr std::uint32_t COLLATION_NTOFS_ULONGS = 19;

// ------------------------------------------------------------ reparse tags

// The cloud family: IO_REPARSE_TAG_CLOUD with any value in the bits of
// IO_REPARSE_TAG_CLOUD_MASK (12-15). The tag test compares every other bit.
constexpr std::uint32_t IO_REPARSE_TAG_CLOUD = 0x9000001A;
constexpr std::uint32_t IO_REPARSE_TAG_CLOUD_MASK = 0x0000F000;
constexpr std::uint32_t CLOUD_TAG_COMPARE = ~IO_REPARSE_TAG_CLOUD_MASK; // 0xFFFF0FFF
// The names most of the tools and tests use for the first two.
constexpr std::uint32_t CLOUD_TAG = IO_REPARSE_TAG_CLOUD;
constexpr std::uint32_t CLOUD_TAG_VARIANTS = IO_REPARSE_TAG_CLOUD_MASK;

// Tags outside the family that the driver gives a type of its own.
constexpr std::uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
constexpr std::uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;
constexpr std::uint32_t IO_REPARSE_TAG_LX_SYMLINK = 0xA000001D;
constexpr std::uint32_t IO_REPARSE_TAG_AF_UNIX = 0x80000023;
constexpr std::uint32_t IO_REPARSE_TAG_LX_FIFO = 0x80000024;
constexpr std::uint32_t IO_REPARSE_TAG_LX_CHR = 0x80000025;
constexpr std::uint32_t IO_REPARSE_TAG_LX_BLK = 0x80000026;
// The tests' example of a tag outside the family.
constexpr std::uint32_t SYMLINK_TAG = IO_REPARSE_TAG_SYMLINK;

// The tag test, on a tag already converted from little-endian.
constexpr bool is_cloud_tag(std::uint32_t tag) {
    return ((tag ^ IO_REPARSE_TAG_CLOUD) & CLOUD_TAG_COMPARE) == 0;
}

// The sixteen tags of the family, by the value of bits 12-15.
constexpr std::uint32_t cloud_tag(unsigned variant) {
    return IO_REPARSE_TAG_CLOUD | ((variant & 0xF) << 12);
}

// --------------------------------------------------------- file attributes

constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
// What Windows reports for a file with no other attribute.
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr std::uint32_t FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr std::uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x800;
// The content is not on the volume, only in the online store.
constexpr std::uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
// Opening the file may fetch it; WSL's special files carry it too.
constexpr std::uint32_t FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x40000;
// "Always keep on this device", and "free up space".
constexpr std::uint32_t FILE_ATTRIBUTE_PINNED = 0x80000;
constexpr std::uint32_t FILE_ATTRIBUTE_UNPINNED = 0x100000;
// Reading the content may fetch part of it from the online store.
constexpr std::uint32_t FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;
// A folder's mark in its standard information where Windows and the
// kernel's ntfs3 write it (FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT).
constexpr std::uint32_t FILE_ATTRIBUTE_FILE_NAME_INDEX = 0x10000000;

} // namespace ntfs

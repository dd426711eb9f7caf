// The NTFS values the tools, tests and benchmarks share: the cloud reparse
// tags and the file attributes a sync client sets. Standard C++ only, so that
// a tool that does not link libntfs-3g can use it too.
#pragma once

#include <cstdint>

namespace ntfs {

// ------------------------------------------------------------ reparse tags

// IO_REPARSE_TAG_CLOUD; the family is this tag with any value in bits 12-15.
constexpr std::uint32_t CLOUD_TAG = 0x9000001A;
constexpr std::uint32_t CLOUD_TAG_VARIANTS = 0x0000F000;         // IO_REPARSE_TAG_CLOUD_MASK
constexpr std::uint32_t CLOUD_TAG_COMPARE = ~CLOUD_TAG_VARIANTS; // 0xFFFF0FFF
// A tag outside the family: a symbolic link's.
constexpr std::uint32_t SYMLINK_TAG = 0xA000000C;

constexpr bool is_cloud_tag(std::uint32_t tag) {
    return ((tag ^ CLOUD_TAG) & CLOUD_TAG_COMPARE) == 0;
}

// The sixteen tags of the family, by the value of bits 12-15.
constexpr std::uint32_t cloud_tag(unsigned variant) {
    return CLOUD_TAG | ((variant & 0xF) << 12);
}

// --------------------------------------------------------- file attributes

constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr std::uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x800;
// The content is not on the volume, only in the online store.
constexpr std::uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
// "Always keep on this device", and "free up space".
constexpr std::uint32_t FILE_ATTRIBUTE_PINNED = 0x80000;
constexpr std::uint32_t FILE_ATTRIBUTE_UNPINNED = 0x100000;
// Reading the content may fetch part of it from the online store.
constexpr std::uint32_t FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;
// A folder's mark in its standard information where Windows and the
// kernel's ntfs3 write it (FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT).
constexpr std::uint32_t FILE_ATTRIBUTE_FILE_NAME_INDEX = 0x10000000;

} // namespace ntfs

// The image builder: NTFS volumes made with mkntfs and filled with
// libntfs-3g, placeholders with any tag among plain files. Used by the sample
// tool, the tests and the benchmarks.
#pragma once

#include "ntfs_constants.h"

#include <errno.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <ntfs-3g/types.h>

#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/volume.h>
}
// libntfs-3g defines these as macros, which breaks the C++ library.
#undef min
#undef max

namespace ntfsvol {

// Writes a fresh NTFS file system with mkntfs to a sparse file of `size`
// bytes, with clusters of `cluster_size` bytes (0: mkntfs's choice, 4 KiB
// here). An empty string, or what went wrong.
std::string make_image(const std::string &path, std::uint64_t size, const std::string &label = {},
                       unsigned cluster_size = 0);

// A name in the library's UTF-16LE form.
std::vector<ntfschar> utf16(std::string_view utf8);

// An inode to create, plain or a placeholder. Every member has a default
// initializer, so that a designated initializer may leave any out without
// a warning.
struct Inode {
    bool directory = false;
    // A file's data is `content`. With `size` given it is `size` bytes:
    // `content` repeated, or with no content one hole, as a sync client
    // records a file whose content is only online.
    std::string_view content = {};
    std::optional<std::int64_t> size = std::nullopt;
    bool sparse = false;     // the all-zero clusters of `content` left as holes
    bool compressed = false; // a directory whose new files get compressed data
    std::uint32_t tag = 0;   // the reparse tag; 0 for no reparse point
    std::string_view reparse_data = {};
    std::uint32_t attributes = 0; // given to add_attributes
};

// Creates `inode` as `name` in `dir`: its compression, data (finished as the
// driver finishes a file at its close), reparse point, then attributes. A
// directory is empty when it gets its reparse point, as the library needs.
// Returns it open, to close with ntfs_inode_close_in_dir(ni, dir) while
// `dir` is open; or null with errno set.
ntfs_inode *create(ntfs_inode *dir, std::string_view name, const Inode &inode);

// The same, closed in `dir` at once. 0 or -errno.
int add(ntfs_inode *dir, std::string_view name, const Inode &inode);

// A bare regular file (S_IFREG) or directory (S_IFDIR), returned open as
// above; null with errno set.
ntfs_inode *create(ntfs_inode *dir, std::string_view name, mode_t type);

// Writes `data` into the unnamed data attribute at `offset`. 0 or -errno.
int write_data(ntfs_inode *ni, const void *data, std::size_t size, std::int64_t offset = 0);

// Writes `data` into the empty file `ni`, its all-zero clusters left as
// holes. Data that fits in the record stays there. 0 or -errno.
int write_sparse(ntfs_inode *ni, const void *data, std::size_t size);

// Marks the directory `dir` compressed, as the driver's system.ntfs_attrib
// does: files created in it then get compressed data, on volumes with
// clusters of at most 4 KiB. 0 or -errno.
int set_compressed(ntfs_inode *dir);

// Compresses the last, partial block of compressed data written to `ni`, as
// the driver does when it closes a file. Nothing to do for other data.
// 0 or -errno.
int finish_data(ntfs_inode *ni);

// How the unnamed data attribute of a file lies on the volume.
struct DataLayout {
    std::int64_t data_size = 0, initialized_size = 0, allocated_size = 0;
    // Bytes of the clusters allocated to compressed or sparse data; 0 for other data.
    std::int64_t compressed_size = 0;
    bool non_resident = false, compressed = false, sparse = false;
    bool operator==(const DataLayout &) const = default;
};
// 0 or -errno.
int data_layout(ntfs_inode *ni, DataLayout *layout);
// For messages: "non-resident compressed, data 5000, initialized 5000, ...".
std::string describe(const DataLayout &layout);
inline void PrintTo(const DataLayout &layout, std::ostream *out) {
    *out << describe(layout);
}

// Gives `ni` a reparse point with `tag` and `data`. A directory must still
// be empty. 0 or -errno.
int set_reparse(ntfs_inode *ni, std::uint32_t tag, std::string_view data = {});

// Sets the link count in the record of `ni`, as a damaged disk may hold a
// wrong one.
void set_link_count(ntfs_inode *ni, std::uint16_t count);

// Adds NTFS file attributes to `ni`, such as FILE_ATTRIBUTE_OFFLINE and the
// other bits a sync client sets, which the driver will not let a user set.
void add_attributes(ntfs_inode *ni, std::uint32_t attributes);

} // namespace ntfsvol

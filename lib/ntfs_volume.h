// Building NTFS volumes that hold cloud-sync placeholders, with libntfs-3g.
// Shared by the sample-volume tool, the tests and the benchmarks.
#pragma once

#include "ntfs_constants.h"

#include <errno.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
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

// Runs a program with `args` (no shell), collecting its stdout and stderr in
// `output`. Returns its exit status, or -1 if it could not run or was killed.
int run(const std::vector<std::string> &args, std::string *output = nullptr);

// Runs `ntfsfix -n` on an unmounted image; its output if it finds a fault,
// an empty string if the volume is consistent.
std::string check_volume(const std::string &image);

// Writes a fresh NTFS file system to a sparse file of `size` bytes with mkntfs.
// Returns an empty string on success, otherwise what went wrong.
std::string make_image(const std::string &path, std::uint64_t size, const std::string &label = {});

// A name in the library's UTF-16LE form.
std::vector<ntfschar> utf16(std::string_view utf8);

// Creates a regular file (S_IFREG) or directory (S_IFDIR) named `name` in
// `dir`. The inode returned is the caller's: close it with
// ntfs_inode_close_in_dir(ni, dir) while `dir` is open.
ntfs_inode *create(ntfs_inode *dir, std::string_view name, mode_t type);

// Writes `data` into the unnamed data attribute at `offset`. 0 or -errno.
int write_data(ntfs_inode *ni, const void *data, std::size_t size, std::int64_t offset = 0);

// Turns `ni` into a reparse point with `tag` and `data` as its reparse data.
// A directory must get it while it is still empty. 0 or -errno.
int set_reparse(ntfs_inode *ni, std::uint32_t tag, std::string_view data = {});

// Adds NTFS file attributes to `ni`: FILE_ATTRIBUTE_OFFLINE and the other
// bits a sync client sets, including those the driver will not let a user set.
void add_attributes(ntfs_inode *ni, std::uint32_t attributes);

} // namespace ntfsvol

// Reading an entry as cirrova-status does (tools/status/status_walk.cpp), for the
// file managers' emblems. See entry_emblems.h.

#include "entry_emblems.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "kernel_ntfs.h"
#include "ntfs_constants.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace cirrova::dolphin {

namespace {

// Larger than any extended attribute value (XATTR_SIZE_MAX).
constexpr std::size_t REPARSE_DATA_MAX = 65536;
// Bounds the statfs answers kept, should a batch span many file systems.
constexpr std::size_t FILE_SYSTEMS_MAX = 64;

std::uint32_t le32(const unsigned char *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

EntryReader::EntryReader() : reparse_data_(REPARSE_DATA_MAX) {}

std::optional<Driver> EntryReader::driver_of(const std::string &path, dev_t dev) {
    if (auto known = drivers_.find(dev); known != drivers_.end()) return known->second;
    // The file system of the entry itself, also when it is a symbolic link:
    // statfs(2) would follow it.
    const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt; // not cached: it may be gone only for now
    struct statfs fs;
    const int got = fstatfs(fd, &fs);
    close(fd);
    if (got != 0) return std::nullopt;
    std::optional<Driver> driver;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (type == NTFS3_MAGIC)
        driver = Driver::ntfs3;
    else if (type != NTFS_MAGIC) // the old kernel driver gives no attributes
        driver = Driver::ntfs_3g;
    if (drivers_.size() >= FILE_SYSTEMS_MAX) drivers_.clear();
    drivers_.emplace(dev, driver);
    return driver;
}

std::optional<Shown> EntryReader::read(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    // ntfs-3g and ntfs3 always give 4 bytes; another file system says
    // ENOTSUP, or ENODATA where it keeps any system.* name.
    unsigned char value[4];
    if (lgetxattr(path.c_str(), "system.ntfs_attrib", value, sizeof value) != sizeof value)
        return std::nullopt;
    const std::uint32_t attributes = le32(value);
    const std::optional<Driver> driver = driver_of(path, st.st_dev);
    if (!driver) return std::nullopt;

    std::optional<std::uint32_t> tag;
    // Only an inode with a reparse point has reparse data; ntfs3 gives none.
    if ((attributes & ntfs::FILE_ATTRIBUTE_REPARSE_POINT) && *driver == Driver::ntfs_3g) {
        const ssize_t n = lgetxattr(path.c_str(), "system.ntfs_reparse_data", reparse_data_.data(),
                                    reparse_data_.size());
        if (n >= 4) {
            tag = le32(reparse_data_.data());
        } else if (n < 0 && errno != ENODATA && errno != ENOENT) {
            // ENODATA: the reparse point went in between. ENOENT: the flag
            // promises one the inode lacks. Any other error: nothing known.
            return std::nullopt;
        }
    }
    return shown(*driver, classify(*driver, st.st_mode & S_IFMT, attributes, tag));
}

} // namespace cirrova::dolphin

// The reading of an entry of a mounted file system. See entry.h.

#include "entry.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>

#include "ntfs_constants.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cirrova {

namespace {

// Larger than any extended attribute value (XATTR_SIZE_MAX).
constexpr std::size_t REPARSE_DATA_MAX = 65536;

std::uint32_t le32(const unsigned char *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

FileSystemType file_system_of(const char *name, mode_t type) {
    std::string at = name;
    if (S_ISLNK(type)) {
        const std::size_t slash = at.rfind('/');
        at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    }
    FileSystemType fs;
    struct statfs buf;
    if (statfs(at.c_str(), &buf) != 0) {
        fs.error = errno;
        return fs;
    }
    fs.type = static_cast<unsigned long>(buf.f_type);
    fs.read_only = buf.f_flags & ST_RDONLY;
    return fs;
}

AttributeReader::AttributeReader() : reparse_data_(REPARSE_DATA_MAX) {}

EntryAttributes AttributeReader::read_attributes(const char *name) {
    EntryAttributes a;
    unsigned char value[4];
    const ssize_t n = lgetxattr(name, "system.ntfs_attrib", value, sizeof value);
    if (n != sizeof value) {
        // ntfs-3g and the kernel's drivers always give 4 bytes; one without the
        // name says ENOTSUP, or ENODATA where it keeps any system.* name.
        a.error = n < 0 ? errno : EBADMSG;
        return a;
    }
    a.attributes = le32(value);
    return a;
}

void AttributeReader::read_tag(const char *name, Driver driver, EntryAttributes &a) {
    // Only an inode with a reparse point has reparse data: this saves a
    // request to the driver for every ordinary entry. The kernel's drivers
    // give none.
    if (!(a.attributes & ntfs::FILE_ATTRIBUTE_REPARSE_POINT) || is_kernel_driver(driver)) return;
    const ssize_t n =
        lgetxattr(name, "system.ntfs_reparse_data", reparse_data_.data(), reparse_data_.size());
    if (n < 0) {
        // ENODATA: the reparse point went in between. ENOENT: the flag
        // promises one the inode does not have (ntfs-3g cannot read what is
        // not there), as on a folder ntfs3's mkdir damaged.
        if (errno != ENODATA && errno != ENOENT) a.error = errno;
    } else if (n >= 4) {
        a.tag = le32(reparse_data_.data());
    }
}

} // namespace cirrova

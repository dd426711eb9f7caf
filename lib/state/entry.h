// How an entry of a mounted file system is read, the one way cirrova-status's
// walk and the Dolphin plugin read it: which driver serves its file system
// (statfs's f_type), and its NTFS attributes and reparse tag (the extended
// attributes system.ntfs_attrib and system.ntfs_reparse_data). The GNOME
// Files extension reads the same way in Python; a test holds the two to the
// same entries. Standard C++ and POSIX only.
#pragma once

#include "kernel_ntfs.h"
#include "status_classify.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace cirrova {

// The file system holding an entry, as statfs(2) reports it.
struct FileSystemType {
    int error = 0;          // statfs's errno; the rest is then zero
    unsigned long type = 0; // f_type
    bool read_only = false; // mounted read-only (ST_RDONLY)
};

// The file system of `name`, whose lstat type (S_IFMT bits) is `type`. A
// symbolic link is asked about through the directory holding it, as statfs
// follows links.
FileSystemType file_system_of(const char *name, mode_t type);

// Which driver serves a file system of type `f_type`: ntfs3 by its magic,
// also where it mounts as the type "ntfs"; the kernel's ntfs by the other
// "ntfs" magic, which its old read-only driver reports too: an entry there
// without system.ntfs_attrib is the old driver's (kernel_ntfs.h); ntfs-3g for
// any other, whose entries count only where they have system.ntfs_attrib.
// Whichever it is, an entry without the attribute is not classified, and
// without_attributes(driver) says why.
constexpr Driver driver_of(unsigned long f_type) {
    if (f_type == NTFS3_MAGIC) return Driver::ntfs3;
    if (f_type == NTFS_MAGIC) return Driver::ntfs;
    return Driver::ntfs_3g;
}

// What reading an entry's attributes gave: the attributes and the tag, or
// the errno of what failed. ENOTSUP or ENODATA from the attributes' read: the
// file system has no NTFS attributes. EBADMSG: a value that is not 4 bytes.
struct EntryAttributes {
    int error = 0;
    std::uint32_t attributes = 0;
    std::optional<std::uint32_t> tag; // only where the driver gives it
};

// Reads entries' NTFS attributes, with a buffer large enough for any reparse
// data, kept from one entry to the next.
class AttributeReader {
  public:
    AttributeReader();

    // The attributes of `name` (relative to the working directory, or
    // absolute), without following a symbolic link; the reparse tag only of
    // an inode with a reparse point, and only where `driver` gives it.
    EntryAttributes read(const char *name, Driver driver) {
        EntryAttributes a = read_attributes(name);
        if (!a.error) read_tag(name, driver, a);
        return a;
    }

    // The same in two steps, for a reader that asks for the driver only of
    // an entry that has NTFS attributes: the attributes alone, then the tag.
    EntryAttributes read_attributes(const char *name);
    void read_tag(const char *name, Driver driver, EntryAttributes &a);

  private:
    std::vector<unsigned char> reparse_data_;
};

} // namespace cirrova

// The kernel's own NTFS drivers, told by the file system type statfs(2)
// reports. Neither loads ntfs-3g plugins: on a volume they mount, the
// placeholders a sync client left are not served.
#pragma once

#include <string>

namespace cirrova {

// ntfs3 (Linux 5.15 and later), also when it mounts as the type "ntfs".
constexpr unsigned long NTFS3_MAGIC = 0x7366746e; // "ntfs"
// The old read-only driver (before Linux 6.9): NTFS_SB_MAGIC.
constexpr unsigned long NTFS_MAGIC = 0x5346544e; // "NTFS"

// What the user needs to know about a file system of type `f_type` mounted
// by one of them, or an empty string for any other.
inline std::string kernel_ntfs_message(unsigned long f_type) {
    const char *driver = f_type == NTFS3_MAGIC  ? "the kernel's ntfs3 driver"
                         : f_type == NTFS_MAGIC ? "the kernel's old read-only ntfs driver"
                                                : nullptr;
    if (!driver) return {};
    return std::string("mounted by ") + driver +
           ", which does not use ntfs-3g plugins: its placeholders are not served, and "
           "nothing on this file system is classified; unmount it and mount it with ntfs-3g "
           "(mount -t ntfs-3g DEVICE MOUNTPOINT, see cirrova(7))";
}

} // namespace cirrova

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

// What mount -t ntfs-3g takes instead.
inline const std::string REMOUNT_HINT =
    "unmount it and mount it with ntfs-3g (mount -t ntfs-3g DEVICE MOUNTPOINT, see cirrova(7))";

// Why nothing on a file system of type `f_type` can be classified, for the
// old driver, which gives no NTFS attributes; an empty string for any other.
inline std::string kernel_ntfs_message(unsigned long f_type) {
    if (f_type != NTFS_MAGIC) return {};
    return "mounted by the kernel's old read-only ntfs driver, which does not use ntfs-3g "
           "plugins: its placeholders are not served, and nothing on this file system is "
           "classified; " +
           REMOUNT_HINT;
}

// The same for ntfs3 where it gives no system.ntfs_attrib.
inline std::string ntfs3_without_attributes() {
    return "mounted by the kernel's ntfs3 driver, which does not use ntfs-3g plugins and gives "
           "no system.ntfs_attrib here: nothing on this file system is classified; " +
           REMOUNT_HINT;
}

// Said once, before anything else of a volume ntfs3 mounted.
inline std::string ntfs3_warning() {
    return "mounted by the kernel's ntfs3 driver, which serves online-only files as zeros: "
           "reading or copying one gives zeros in place of its content, with no error (they "
           "are counted at the end). It gives no reparse tags: a file with a reparse point "
           "that is not online-only is shown as 'reparse' (a local placeholder, or another "
           "kind of reparse point), a folder with the flag as 'reparse-dir' (a placeholder "
           "folder, or one ntfs3 damaged). To have the placeholders served, " +
           REMOUNT_HINT;
}

} // namespace cirrova

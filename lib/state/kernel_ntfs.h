// The kernel's own NTFS drivers, told by the file system type statfs(2)
// reports and, for the two that report the same one, by what they give.
// None loads ntfs-3g plugins: on a volume they mount, the placeholders a
// sync client left are not served.
#pragma once

#include "status_classify.h"

#include <string>

namespace cirrova {

// ntfs3 (Linux 5.15 and later), also when it mounts as the type "ntfs".
constexpr unsigned long NTFS3_MAGIC = 0x7366746e; // "ntfs"
// NTFS_SB_MAGIC, which two drivers of the type "ntfs" report: the old
// read-only one (before Linux 6.9), which gives no extended attributes at
// all, and the read-write one of Linux 7.2 and later, which gives
// system.ntfs_attrib by name as ntfs3 does. An entry of this type with the
// attribute is the new driver's; one without it, the old driver's. That is
// the one sign both give for certain and that tells exactly what the tools
// need: both register "ntfs" in /proc/filesystems and are a module named
// ntfs (or none, built in); either can be mounted read-only, and the old one
// read-write where it was built with write support; and a kernel's version
// says nothing of a driver backported.
constexpr unsigned long NTFS_MAGIC = 0x5346544e; // "NTFS"

// What mount -t ntfs-3g takes instead.
inline const std::string REMOUNT_HINT =
    "unmount it and mount it with ntfs-3g (mount -t ntfs-3g DEVICE MOUNTPOINT, see cirrova(7))";

// Why nothing on a file system the kernel's old read-only ntfs driver
// mounted (NTFS_MAGIC, and no system.ntfs_attrib) can be classified.
inline std::string old_ntfs_message() {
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

// What to say of an entry of a file system served by `driver` that gives no
// system.ntfs_attrib: for the kernel's drivers, why nothing there is
// classified (the "ntfs" type without it is the old driver); an empty
// string for ntfs-3g's type, which is any other file system's.
inline std::string without_attributes(Driver driver) {
    switch (driver) {
    case Driver::ntfs3:
        return ntfs3_without_attributes();
    case Driver::ntfs:
        return old_ntfs_message();
    case Driver::ntfs_3g:
        break;
    }
    return {};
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

// The same of a volume the kernel's read-write ntfs driver mounted: udisks
// and mount -t ntfs reach ntfs-3g through its helper (mount.ntfs), so this
// one was mounted with mount -i or where ntfs-3g is not installed.
inline std::string ntfs_warning() {
    return "mounted by the kernel's ntfs driver (Linux 7.2 and later), which serves online-only "
           "files as zeros: reading or copying one gives zeros in place of its content, with no "
           "error (they are counted at the end), and what is written into one is kept on the "
           "disk with the file still online-only, for the sync client to replace. It gives no "
           "reparse tags: a file with a reparse point that is not online-only is shown as "
           "'reparse' (a local placeholder, or another kind of reparse point), a folder with "
           "the flag as 'reparse-dir' (a placeholder folder, or one ntfs3 damaged). To have the "
           "placeholders served, " +
           REMOUNT_HINT;
}

// The warning said first of a volume `driver` mounted; empty for ntfs-3g.
inline std::string kernel_warning(Driver driver) {
    return driver == Driver::ntfs3  ? ntfs3_warning()
           : driver == Driver::ntfs ? ntfs_warning()
                                    : std::string();
}

} // namespace cirrova

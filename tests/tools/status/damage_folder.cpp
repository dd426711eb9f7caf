// Gives folders of an unmounted image the damage the kernel's ntfs3 does to
// a folder made inside a placeholder folder: the reparse-point flag (and
// ntfs3's folder mark) in its standard information and its directory entry,
// with no reparse point.
//   damage_folder IMAGE PATH...   (PATH inside the volume, as /OneDrive/new)

#include "ntfs_volume.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <ntfs-3g/logging.h>
}

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: damage_folder IMAGE PATH...\n");
        return 2;
    }
    ntfs_volume *vol = ntfs_mount(argv[1], 0);
    if (!vol) {
        std::perror(argv[1]);
        return 1;
    }
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        ntfs_inode *ni = ntfs_pathname_to_inode(vol, nullptr, argv[i]);
        if (!ni) {
            std::fprintf(stderr, "%s: %s\n", argv[i], std::strerror(errno));
            status = 1;
            continue;
        }
        if (!(ni->mrec->flags & MFT_RECORD_IS_DIRECTORY)) {
            std::fprintf(stderr, "%s: not a folder\n", argv[i]);
            status = 1;
        } else {
            // As ntfs3 writes it: through ntfs-3g, such a folder then shows
            // 0x10000430, as one ntfs3 made in the Debian 13 VM did.
            ntfsvol::add_attributes(ni, ntfs::FILE_ATTRIBUTE_REPARSE_POINT |
                                            ntfs::FILE_ATTRIBUTE_FILE_NAME_INDEX);
        }
        if (ntfs_inode_close(ni)) {
            std::fprintf(stderr, "%s: %s\n", argv[i], std::strerror(errno));
            status = 1;
        }
    }
    if (ntfs_umount(vol, FALSE)) {
        std::perror(argv[1]);
        status = 1;
    }
    return status;
}

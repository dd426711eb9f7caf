/* Preloaded into cirrova-status by its tests: lgetxattr(2) of
 * system.ntfs_attrib on the entry at $CIRROVA_EIO_PATH (the same inode, by
 * whatever name it is asked) fails with EIO, as a driver's does when it
 * cannot read the inode's record. ntfs-3g reads that record for lstat too,
 * so no damage on a disk makes the one fail and not the other. Everything
 * else is the real call's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

static int failing(const char *path) {
    const char *target = getenv("CIRROVA_EIO_PATH");
    struct stat want, got;
    return target && lstat(target, &want) == 0 && lstat(path, &got) == 0 &&
           want.st_dev == got.st_dev && want.st_ino == got.st_ino;
}

ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) {
    static ssize_t (*real)(const char *, const char *, void *, size_t);
    if (!real)
        real =
            (ssize_t(*)(const char *, const char *, void *, size_t))dlsym(RTLD_NEXT, "lgetxattr");
    if (strcmp(name, "system.ntfs_attrib") == 0 && failing(path)) {
        errno = EIO;
        return -1;
    }
    return real(path, name, value, size);
}

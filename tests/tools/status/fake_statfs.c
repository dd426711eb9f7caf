/* Preloaded into cirrova-status by its tests: statfs(2) of a path under
 * $CIRROVA_FAKE_FS_ROOT reports the file system type $CIRROVA_FAKE_FS_TYPE
 * (hex), as a volume mounted by the kernel's ntfs3 would, which this machine
 * cannot mount. Everything else is the real call's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>

static int faked(const char *path) {
    const char *root = getenv("CIRROVA_FAKE_FS_ROOT");
    char real[PATH_MAX];
    if (!root || !realpath(path, real)) return 0;
    size_t n = strlen(root);
    return strncmp(real, root, n) == 0 && (real[n] == '\0' || real[n] == '/');
}

int statfs(const char *path, struct statfs *buf) {
    static int (*real)(const char *, struct statfs *);
    if (!real) real = (int (*)(const char *, struct statfs *))dlsym(RTLD_NEXT, "statfs");
    int result = real(path, buf);
    const char *type = getenv("CIRROVA_FAKE_FS_TYPE");
    if (result == 0 && type && faked(path)) buf->f_type = (__fsword_t)strtoul(type, NULL, 16);
    return result;
}

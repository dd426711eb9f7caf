// One metadata phase over COUNT entries of a directory on a mounted volume,
// timed as a whole.
//
//   meta_bench create|stat|lstat-xattr|list|unlink DIR COUNT [REPEAT]
//
// create makes COUNT empty files e0000000, e0000001, ... (open O_CREAT|O_EXCL,
// close); stat looks each up (fstatat in DIR); lstat-xattr does what a file
// manager's or a backup's walk does for each, lstat and lgetxattr of
// system.ntfs_attrib (which both ntfs-3g and ntfs3 give); list reads DIR whole REPEAT
// times (default 1) and checks it holds COUNT entries besides . and ..;
// unlink removes them. Prints one line: "PHASE COUNT SECONDS OPS_PER_SECOND",
// an operation being one entry (list: one entry listed).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const std::string &what) {
    std::fprintf(stderr, "meta_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

void entry_name(char (&name)[32], long i) {
    std::snprintf(name, sizeof name, "e%07ld", i);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: meta_bench create|stat|lstat-xattr|list|unlink DIR COUNT [REPEAT]\n");
        return 2;
    }
    const std::string phase = argv[1], dir = argv[2];
    const long count = std::atol(argv[3]);
    const long repeat = argc > 4 ? std::max(1L, std::atol(argv[4])) : 1;
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) return fail("open " + dir);

    char name[32];
    long ops = count;
    const auto start = std::chrono::steady_clock::now();
    if (phase == "create") {
        for (long i = 0; i < count; ++i) {
            entry_name(name, i);
            int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) return fail("create " + std::string(name));
            if (close(fd)) return fail("close " + std::string(name));
        }
    } else if (phase == "stat") {
        struct stat st;
        for (long i = 0; i < count; ++i) {
            entry_name(name, i);
            if (fstatat(dirfd, name, &st, 0)) return fail("stat " + std::string(name));
        }
    } else if (phase == "lstat-xattr") {
        struct stat st;
        char attrib[4];
        for (long i = 0; i < count; ++i) {
            entry_name(name, i);
            const std::string path = dir + "/" + name;
            if (lstat(path.c_str(), &st)) return fail("lstat " + path);
            if (lgetxattr(path.c_str(), "system.ntfs_attrib", attrib, sizeof attrib) < 0)
                return fail("lgetxattr " + path);
        }
    } else if (phase == "list") {
        ops = 0;
        for (long r = 0; r < repeat; ++r) {
            int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY);
            DIR *d = fd < 0 ? nullptr : fdopendir(fd);
            if (!d) return fail("opendir " + dir);
            long seen = 0;
            errno = 0;
            while (dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) ++seen;
            if (errno) return fail("readdir " + dir);
            closedir(d);
            if (seen != count) {
                std::fprintf(stderr, "meta_bench: %s holds %ld entries, not %ld\n", dir.c_str(),
                             seen, count);
                return 1;
            }
            ops += seen;
        }
    } else if (phase == "unlink") {
        for (long i = 0; i < count; ++i) {
            entry_name(name, i);
            if (unlinkat(dirfd, name, 0)) return fail("unlink " + std::string(name));
        }
    } else {
        std::fprintf(stderr, "meta_bench: unknown phase %s\n", phase.c_str());
        return 2;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(dirfd);
    std::printf("%s %ld %.6f %.1f\n", phase.c_str(), count, seconds,
                seconds > 0 ? static_cast<double>(ops) / seconds : 0.0);
    return 0;
}

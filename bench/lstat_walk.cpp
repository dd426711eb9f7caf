// The least a status report through a mount does: a walk of a tree with one
// lstat and one lgetxattr of system.ntfs_attrib (which ntfs-3g and ntfs3
// give) per entry, nothing printed per entry.
//
//   lstat_walk DIR
//
// Directories are read with readdir and walked in, symbolic links are not
// followed. Prints "ENTRIES SECONDS": the entries seen, DIR itself
// included, and the seconds the walk took. Exits 1 if an entry could not
// be read.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::uint64_t entries = 0, failures = 0;

void fail(const std::string &path, const char *what) {
    std::fprintf(stderr, "lstat_walk: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    ++failures;
}

void walk(const std::string &path) {
    struct stat st;
    char attributes[4];
    ++entries;
    if (lstat(path.c_str(), &st)) return fail(path, "lstat");
    if (lgetxattr(path.c_str(), "system.ntfs_attrib", attributes, sizeof attributes) < 0)
        fail(path, "lgetxattr");
    if (!S_ISDIR(st.st_mode)) return;
    DIR *dir = opendir(path.c_str());
    if (!dir) return fail(path, "opendir");
    errno = 0;
    while (const dirent *e = readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        walk(path + "/" + e->d_name);
        errno = 0;
    }
    if (errno) fail(path, "readdir");
    closedir(dir);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lstat_walk DIR\n");
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    walk(argv[1]);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%" PRIu64 " %.3f\n", entries, seconds);
    return failures ? 1 : 0;
}

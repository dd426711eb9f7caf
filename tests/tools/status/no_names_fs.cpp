// A FUSE file system that shows a directory as it is, and does to it what is
// done through the mount (the sandbox keeps a driver's state beside its mount
// point). It takes any extended-attribute name, system.* ones included, and
// holds none: every getxattr answers ENODATA, as a file system that stores
// arbitrary system.* names does for one never set, where tmpfs refuses a
// system.* name it does not know with ENOTSUP. The tests walk it and mount a
// volume below it.
//   no_names_fs [-o OPTIONS] DIRECTORY MOUNTPOINT
// runs in the foreground, single-threaded, until unmounted; OPTIONS (the
// sandbox's no_detach) are taken and ignored.

#define FUSE_USE_VERSION 26
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string root; // the directory shown, as realpath gives it

std::string backing(const char *path) {
    return root + path;
}

int do_getattr(const char *path, struct stat *st) {
    return lstat(backing(path).c_str(), st) == 0 ? 0 : -errno;
}

int do_readlink(const char *path, char *buf, size_t size) {
    if (size == 0) return -EINVAL;
    const ssize_t n = readlink(backing(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int do_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *) {
    DIR *dir = opendir(backing(path).c_str());
    if (!dir) return -errno;
    errno = 0;
    while (const dirent *d = readdir(dir)) {
        if (fill(buf, d->d_name, nullptr, 0)) break;
        errno = 0;
    }
    const int error = errno;
    closedir(dir);
    return -error;
}

int result(int r) {
    return r == 0 ? 0 : -errno;
}

int do_open(const char *path, fuse_file_info *fi) {
    const int fd = open(backing(path).c_str(), fi->flags | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int do_create(const char *path, mode_t mode, fuse_file_info *fi) {
    const int fd = open(backing(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int do_write(const char *, const char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    const ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int do_truncate(const char *path, off_t size) {
    return result(truncate(backing(path).c_str(), size));
}

int do_mkdir(const char *path, mode_t mode) {
    return result(mkdir(backing(path).c_str(), mode));
}

int do_rmdir(const char *path) {
    return result(rmdir(backing(path).c_str()));
}

int do_unlink(const char *path) {
    return result(unlink(backing(path).c_str()));
}

int do_rename(const char *from, const char *to) {
    return result(rename(backing(from).c_str(), backing(to).c_str()));
}

int do_chmod(const char *path, mode_t mode) {
    return result(chmod(backing(path).c_str(), mode));
}

int do_utimens(const char *path, const timespec times[2]) {
    return result(utimensat(AT_FDCWD, backing(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int do_read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int do_release(const char *, fuse_file_info *fi) {
    close(static_cast<int>(fi->fh));
    return 0;
}

int do_statfs(const char *path, struct statvfs *st) {
    return statvfs(backing(path).c_str(), st) == 0 ? 0 : -errno;
}

int do_getxattr(const char *path, const char *, char *, size_t) {
    struct stat st;
    if (lstat(backing(path).c_str(), &st) != 0) return -errno;
    return -ENODATA;
}

int do_listxattr(const char *path, char *, size_t) {
    struct stat st;
    return lstat(backing(path).c_str(), &st) == 0 ? 0 : -errno;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<const char *> operands;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            ++i;
        else
            operands.push_back(argv[i]);
    }
    char real[PATH_MAX];
    if (operands.size() != 2 || !realpath(operands[0], real)) {
        std::fprintf(stderr, "usage: no_names_fs [-o OPTIONS] DIRECTORY MOUNTPOINT\n");
        return 2;
    }
    root = real;
    if (root == "/") root.clear();

    fuse_operations ops{};
    ops.getattr = do_getattr;
    ops.readlink = do_readlink;
    ops.readdir = do_readdir;
    ops.open = do_open;
    ops.create = do_create;
    ops.write = do_write;
    ops.truncate = do_truncate;
    ops.mkdir = do_mkdir;
    ops.rmdir = do_rmdir;
    ops.unlink = do_unlink;
    ops.rename = do_rename;
    ops.chmod = do_chmod;
    ops.utimens = do_utimens;
    ops.read = do_read;
    ops.release = do_release;
    ops.statfs = do_statfs;
    ops.getxattr = do_getxattr;
    ops.listxattr = do_listxattr;
    std::string mountpoint = operands[1];
    char name[] = "no_names_fs", foreground[] = "-f", single[] = "-s";
    char *args[] = {name, foreground, single, mountpoint.data(), nullptr};
    return fuse_main(4, args, &ops, nullptr);
}

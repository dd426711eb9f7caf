// cirrova-status's source of entries on mounted file systems: the walk of
// each PATH operand through the driver that mounted it, each entry read as
// lib/state/entry.h reads it. See status_walk.h.

#include "status_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "entry.h"
#include "kernel_ntfs.h"
#include "status_classify.h"
#include "status_report.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cirrova::status {

namespace {

using cirrova::Driver;

std::string join(const std::string &dir, const std::string &name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

class Walker {
  public:
    Walker(Sink &sink, Console &console, bool recursive)
        : sink_(sink), console_(console), recursive_(recursive) {
        // Entries are read relative to the working directory, which the walk
        // moves into each directory: no path is resolved twice, however deep.
        origin_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~Walker() {
        if (origin_ >= 0) close(origin_);
    }

    // Walks `path`, the PATH operand numbered `root`.
    void walk(const std::string &path, std::size_t root) {
        root_ = root;
        where_ = &path;
        if (origin_ < 0) {
            fail(path, "cannot open the working directory", errno);
            return;
        }
        if (fchdir(origin_) != 0) {
            fail(path, "cannot return to the working directory", errno);
            return;
        }
        tick();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            fail(path, errno);
            return;
        }
        const Visit v = visit(path.c_str(), path, st);
        if (v == Visit::unread || !S_ISDIR(st.st_mode)) return;
        if (!recursive_) {
            if (v == Visit::reported) sink_.not_walked(root);
            return;
        }
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        descend(fd, path, st);
    }

  private:
    enum class Visit {
        unread,   // it could not be read, and was said so
        foreign,  // not on a volume served by ntfs-3g: not reported, but walked
        reported, // classified and reported
    };

    void fail(const std::string &path, std::string_view what, int error = 0, bool folder = false) {
        std::string message(what);
        if (error) message += std::string(": ") + std::strerror(error);
        sink_.unreadable(path, message, folder);
    }
    void fail(const std::string &path, int error) { fail(path, std::strerror(error)); }
    // A directory the walk could not read, or not to its end: what it holds
    // is missing from the totals and from what a list left out.
    void fail_folder(const std::string &path, std::string_view what, int error = 0) {
        fail(path, what, error, true);
    }

    void tick() { console_.seen(++seen_, *where_); }

    // Reads and reports `name` (relative to the working directory), known to
    // the user as `path`.
    Visit visit(const char *name, const std::string &path, const struct stat &st) {
        FileSystem &fs = file_system(name, st);
        const cirrova::EntryAttributes a = attributes_.read(name, fs.driver);
        if (a.error == ENOTSUP || a.error == ENODATA) {
            // The kernel's old ntfs driver gives no attributes, and serves no
            // placeholder: it is told from the new one so.
            const std::string kernel = cirrova::without_attributes(fs.driver);
            return foreign(path, st,
                           !kernel.empty()
                               ? kernel
                               : "not on an NTFS volume served by ntfs-3g (the file system has no "
                                 "system.ntfs_attrib); nothing on this file system is classified");
        }
        if (a.error) {
            // A directory whose attributes cannot be read is neither reported
            // nor walked: what it holds is not counted, with -r or without.
            if (S_ISDIR(st.st_mode))
                fail_folder(path, "cannot read its NTFS attributes", a.error);
            else
                fail(path, "cannot read its NTFS attributes", a.error);
            return Visit::unread;
        }
        if (cirrova::is_kernel_driver(fs.driver) && !fs.said_kernel) {
            fs.said_kernel = true;
            console_.say(printable(path) + ": " + cirrova::kernel_warning(fs.driver));
        }
        if (fs.read_only && !fs.said_read_only) {
            fs.said_read_only = true;
            console_.note(printable(path) +
                          ": on a volume mounted read-only (as ntfs-3g mounts a disk that Windows "
                          "left hibernated or shut down with Fast Startup): nothing on it can be "
                          "changed, but copying from it works");
        }
        Entry e;
        e.path = path;
        e.root = root_;
        e.type = st.st_mode & S_IFMT;
        e.driver = fs.driver;
        e.attributes = a.attributes;
        e.tag = a.tag;
        e.size = static_cast<std::uint64_t>(st.st_size);
        e.allocated = st.st_blocks > 0;
        e.links = st.st_nlink;
        e.volume = st.st_dev;
        e.file = st.st_ino;
        sink_.entry(e);
        return Visit::reported;
    }

    // An entry of a file system that ntfs-3g does not serve, said once per
    // file system. A directory is still walked, for volumes mounted below.
    Visit foreign(const std::string &path, const struct stat &st, const std::string &message) {
        sink_.foreign(path, message, foreign_devices_.insert(st.st_dev).second);
        return Visit::foreign;
    }

    // What the walk knows of a file system it met.
    struct FileSystem {
        Driver driver = Driver::ntfs_3g;
        bool read_only = false;
        bool said_read_only = false;
        bool said_kernel = false; // the warning of a kernel driver, said once
    };

    // The file system of `name` (relative to the working directory), which
    // lstat gave as `st`, asked once per device.
    FileSystem &file_system(const char *name, const struct stat &st) {
        auto [known, added] = file_systems_.try_emplace(st.st_dev);
        if (!added) return known->second;
        // A file system statfs cannot tell is taken for ntfs-3g's: its
        // entries are classified only where they have its attributes.
        const cirrova::FileSystemType type = cirrova::file_system_of(name, st.st_mode);
        if (type.error) return known->second;
        known->second.driver = cirrova::driver_of(type.type);
        known->second.read_only = type.read_only;
        return known->second;
    }

    // Walks the directory open as `fd` (or the error in errno if -1), which
    // lstat gave as `st`. Takes `fd`.
    void descend(int fd, const std::string &path, const struct stat &st) {
        if (fd < 0) {
            fail_folder(path, "cannot open the directory", errno);
            return;
        }
        struct stat opened;
        if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            close(fd);
            fail_folder(path, "changed while being read");
            return;
        }
        for (const auto &[dev, ino] : ancestors_)
            if (dev == st.st_dev && ino == st.st_ino) {
                close(fd);
                fail_folder(path, "a directory that holds itself (a loop in the file system)");
                return;
            }
        if (fchdir(fd) != 0) {
            close(fd);
            fail_folder(path, "cannot enter the directory", errno);
            return;
        }
        DIR *dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            fail_folder(path, "cannot read the directory", errno);
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (const dirent *d = readdir(dir)) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                names.emplace_back(d->d_name);
            errno = 0;
        }
        if (errno) fail_folder(path, "cannot read the whole directory", errno);
        // In byte order, the same whatever the file system's own order.
        std::sort(names.begin(), names.end());

        ancestors_.emplace_back(st.st_dev, st.st_ino);
        const std::string *outer = where_;
        where_ = &path;
        for (const std::string &name : names) {
            const std::string child = join(path, name);
            tick();
            struct stat cst;
            if (fstatat(dirfd(dir), name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(child, errno);
                continue;
            }
            if (visit(name.c_str(), child, cst) == Visit::unread || !S_ISDIR(cst.st_mode)) continue;
            descend(
                openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                child, cst);
            if (fchdir(dirfd(dir)) != 0) {
                fail_folder(path, "cannot return to the directory", errno);
                break;
            }
        }
        where_ = outer;
        ancestors_.pop_back();
        closedir(dir);
    }

    Sink &sink_;
    Console &console_;
    bool recursive_;
    int origin_;
    std::size_t root_ = 0;
    const std::string *where_ = nullptr; // the directory being read, for the progress line
    std::uint64_t seen_ = 0;
    std::set<dev_t> foreign_devices_;
    std::map<dev_t, FileSystem> file_systems_;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
    cirrova::AttributeReader attributes_;
};

} // namespace

void walk_paths(const Command &c, Sink &sink, Console &console) {
    Walker walker(sink, console, c.recursive);
    for (std::size_t i = 0; i < c.paths.size(); ++i)
        walker.walk(c.paths[i], i);
}

} // namespace cirrova::status

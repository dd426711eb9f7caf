// Working on a mounted tree with plain system calls, as any program would.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// `size` bytes of a repeatable sequence that differs with `seed`; no run of
// zeros, so a hole read back as zeros shows.
std::string pattern(std::size_t size, unsigned seed);

// 0 when `result` reports success, otherwise errno.
inline int error_of(long result) {
    return result < 0 ? errno : 0;
}

// errno of open(path, flags) (0 on success; the descriptor is closed).
int open_error(const std::string &path, int flags);

// An open descriptor, closed when it goes out of scope so that no failing
// assertion leaves the mount point busy.
class Fd {
  public:
    Fd(const std::string &path, int flags, mode_t mode = 0644);
    ~Fd();
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd &operator=(Fd &&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// The whole content of a file, read with read(2) in chunks of `chunk`
// bytes. A failure is added to the test's failures.
std::string read_file(const std::string &path, std::size_t chunk = 1 << 16);
// pread(2) of up to `size` bytes at `offset`, the file opened with `flags`.
// A failure is added to the test's failures.
std::string read_at(const std::string &path, off_t offset, std::size_t size, int flags = O_RDONLY);
// Creates or replaces a file holding `content`.
void write_file(const std::string &path, const std::string &content);

// One entry of a directory, as getdents64(2) gives it.
struct DirectoryEntry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
    bool operator==(const DirectoryEntry &other) const = default;
};

// Reads the open directory `fd` from its position to its end, appending
// what the driver gives to `entries`: 0, or the errno of the read that
// failed.
//
// Each read asks for one page. lowntfs-3g answers every read of a listing
// with a part it cut to the size the listing's first read asked for, and
// Linux 7.1 (and later) makes a read smaller than the reader's buffer when
// it gets fewer pages for it, then refuses the larger answer: the read fails
// with EIO and the driver logs "fuse: writing device: Invalid argument".
// Read with readdir(3)'s 32 KiB, a directory of more than one answer then
// fails by chance, plain ones too. A read of one page is never made
// smaller, and takes the whole of any answer (lowntfs-3g ignores the offset
// of the next read, so an answer only partly taken would lose the rest).
int read_directory(int fd, std::vector<DirectoryEntry> &entries);

// The names a directory holds (read_directory), each with its d_type; "."
// and ".." only noted.
struct Listing {
    std::map<std::string, unsigned char> types;
    std::size_t entries = 0; // every entry seen, duplicates included
    bool dot = false, dotdot = false;
    int error = 0;
};
Listing list(const std::string &dir);

// What a tree looks like from user space: one record per path below the
// root, compared across unmounts to show that every change reached the
// volume.
struct Node {
    mode_t mode = 0;
    nlink_t nlink = 0;
    unsigned char d_type = 0; // as the parent's readdir gave it
    std::string content;      // regular files only
    int error = 0;            // errno of a regular file that could not be read
    bool operator==(const Node &other) const = default;
};
using Tree = std::map<std::string, Node>;
// An entry that cannot be stat'ed, a regular file that cannot be read, or a
// directory that cannot be listed is a test failure, unless
// `record_unreadable`: then its node holds the error (and no mode, when stat
// failed; the node of a directory not listed is at its path, "." for the
// root), which any comparison with a readable node shows; a name listed
// twice is then left to the caller to check.
Tree snapshot(const std::string &root, bool record_unreadable = false);
// The offset of the first byte in which `a` and `b` differ, or the length of
// the shorter when one begins the other.
std::size_t first_difference(const std::string &a, const std::string &b);

// The differences between two trees, one line each; empty when they agree.
std::string diff(const Tree &expected, const Tree &actual);

} // namespace e2e

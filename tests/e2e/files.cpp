/*
 * Writes known bytes through a mounted volume, reads them back and compares whole trees, using
 * system calls directly. Failures travel two ways: some helpers return an errno to the caller,
 * others add a test failure and return what they have. A tree is captured by recursive listing
 * into one node per path, and two captures are compared purely in memory, so the volume may be
 * unmounted between them.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u ^ (seed * 0x9E3779B9u);
    for (char &byte : bytes) {
        // xorshift32: cheap, and a cycle far longer than any test file.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The remainder is 0 to 254, so adding 1 gives byte values 1 to 255 and never a zero: a
        // remainder of 254 becomes 255.
        byte = static_cast<char>(1 + state % 255);
    }
    return bytes;
}

int open_error(const std::string &path, int flags) {
    int fd = open(path.c_str(), flags);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

// A failed open is not reported here: it leaves a negative fd_, and callers test the object and
// read errno straight afterwards.
Fd::Fd(const std::string &path, int flags, mode_t mode) : fd_(open(path.c_str(), flags, mode)) {}

Fd::~Fd() {
    if (fd_ >= 0) close(fd_);
}

std::string read_file(const std::string &path, std::size_t chunk) {
    Fd fd(path, O_RDONLY);
    if (!fd) {
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
        return {};
    }
    std::string content;
    std::string buffer(chunk, '\0');
    for (;;) {
        ssize_t n = read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            ADD_FAILURE() << "read " << path << ": " << std::strerror(errno);
            break;
        }
        if (n == 0) break;
        content.append(buffer, 0, static_cast<std::size_t>(n));
    }
    return content;
}

std::string read_at(const std::string &path, off_t offset, std::size_t size, int flags) {
    Fd fd(path, flags);
    if (!fd) {
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
        return {};
    }
    // Aligned, for O_DIRECT.
    constexpr std::size_t ALIGN = 4096;
    // aligned_alloc is given a multiple of the alignment: size is rounded up to 4096 and one more
    // block is added, so 5000 becomes 8192 + 4096 = 12288 and a size of 0 still asks for 4096.
    std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char *>(std::aligned_alloc(ALIGN, (size + ALIGN - 1) / ALIGN * ALIGN + ALIGN)),
        &std::free);
    // A single call with the size as given, so the result is shorter where the file ends first;
    // O_DIRECT callers choose a suitable size and offset.
    ssize_t n = pread(fd.get(), buffer.get(), size, offset);
    if (n < 0) {
        ADD_FAILURE() << "pread " << path << " at " << offset << ": " << std::strerror(errno);
        return {};
    }
    return std::string(buffer.get(), static_cast<std::size_t>(n));
}

void write_file(const std::string &path, const std::string &content) {
    Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) {
        ADD_FAILURE() << "create " << path << ": " << std::strerror(errno);
        return;
    }
    for (std::size_t done = 0; done < content.size();) {
        ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
        if (n <= 0) {
            ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

int read_directory(int fd, std::vector<DirectoryEntry> &entries) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return EINVAL;
    // Of 8-byte words, as the records are aligned.
    std::vector<std::uint64_t> buffer(static_cast<std::size_t>(page) / sizeof(std::uint64_t));
    char *const start = reinterpret_cast<char *>(buffer.data());
    for (;;) {
        const ssize_t n = getdents64(fd, start, static_cast<std::size_t>(page));
        // Entries from earlier reads stay in the vector when a later read fails.
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (ssize_t at = 0; at < n;) {
            const auto *record = reinterpret_cast<const dirent64 *>(start + at);
            // The name is copied into the entry, because the next getdents64 call overwrites the
            // buffer.
            entries.push_back({record->d_name, record->d_type});
            at += record->d_reclen;
        }
    }
}

Listing list(const std::string &dir) {
    Listing listing;
    Fd stream(dir, O_RDONLY | O_DIRECTORY);
    if (!stream) {
        listing.error = errno;
        return listing;
    }
    std::vector<DirectoryEntry> entries;
    listing.error = read_directory(stream.get(), entries);
    // Runs even after a failed read, so the listing then holds the entries seen before the error.
    for (const DirectoryEntry &entry : entries) {
        if (entry.name == ".") {
            listing.dot = true;
        } else if (entry.name == "..") {
            listing.dotdot = true;
        } else {
            // A name given twice counts twice here but keeps one key in types, with the later
            // type: two entries against one type is how walk notices a duplicate.
            ++listing.entries;
            listing.types[entry.name] = entry.type;
        }
    }
    return listing;
}

namespace {

// The content of a regular file, or the errno of the open or read that failed.
int read_whole(const std::string &path, std::string &content) {
    Fd fd(path, O_RDONLY);
    if (!fd) return errno;
    char buffer[65536];
    for (ssize_t n; (n = read(fd.get(), buffer, sizeof buffer)) != 0;) {
        // The return value is copied before fd's destructor closes the file, so close cannot
        // change the reported errno; content keeps what was read before the failure.
        if (n < 0) return errno;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return 0;
}

// Records a directory's children depth first, each under its path relative to root: child "b" of
// "a" is "a/b". An empty relative means root, which gets a node only when listing it fails.
void walk(const std::string &root, const std::string &relative, Tree &tree,
          bool record_unreadable) {
    const std::string here = relative.empty() ? root : root + "/" + relative;
    Listing listing = list(here);
    if (listing.error && record_unreadable) {
        // For a subdirectory this replaces the node the caller stored just before descending, so
        // its mode and link count become 0 beside the error.
        tree[relative.empty() ? "." : relative] = Node{0, 0, DT_DIR, {}, listing.error};
        return;
    }
    if (listing.error) {
        ADD_FAILURE() << "listing " << here << ": " << std::strerror(listing.error);
        return;
    }
    if (!record_unreadable) {
        EXPECT_EQ(listing.entries, listing.types.size()) << "names listed twice in " << here;
    }
    for (const auto &[name, d_type] : listing.types) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link is recorded as a link and the walk never
        // enters its target.
        if (lstat((root + "/" + path).c_str(), &st) != 0) {
            if (record_unreadable)
                tree[path] = Node{0, 0, d_type, {}, errno};
            else
                ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
            continue;
        }
        Node node{st.st_mode, st.st_nlink, d_type, {}, 0};
        if (S_ISREG(st.st_mode)) {
            node.error = read_whole(root + "/" + path, node.content);
            if (node.error && !record_unreadable)
                ADD_FAILURE() << "reading " << path << ": " << std::strerror(node.error);
        }
        tree[path] = node;
        if (S_ISDIR(st.st_mode)) walk(root, path, tree, record_unreadable);
    }
}

// Long names (up to 255 units, up to 1020 bytes) shortened for messages.
std::string printable(const std::string &path) {
    std::string out, component;
    std::istringstream parts(path);
    for (bool first = true; std::getline(parts, component, '/'); first = false) {
        if (!first) out += '/';
        if (component.size() <= 40)
            out += component;
        else
            out += component.substr(0, 16) + "...(" + std::to_string(component.size()) + " bytes)";
    }
    return out;
}

std::string describe(const Node &node) {
    std::ostringstream text;
    // std::oct persists on the stream, hence the switch back to decimal before the link count. The
    // cast makes d_type print as a number rather than a character.
    text << "mode 0" << std::oct << node.mode << std::dec << ", " << node.nlink << " links, d_type "
         << static_cast<int>(node.d_type);
    if (S_ISREG(node.mode)) text << ", " << node.content.size() << " bytes";
    if (node.error) text << ", unreadable: " << std::strerror(node.error);
    return text.str();
}

} // namespace

Tree snapshot(const std::string &root, bool record_unreadable) {
    Tree tree;
    walk(root, "", tree, record_unreadable);
    return tree;
}

std::size_t first_difference(const std::string &a, const std::string &b) {
    // The overload with both end iterators stops at the shorter string: "abc" and "abd" give 2,
    // and so do "ab" and "abc".
    const auto [at, _] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(at - a.begin());
}

std::string diff(const Tree &expected, const Tree &actual) {
    std::ostringstream text;
    for (const auto &[path, node] : expected) {
        auto found = actual.find(path);
        if (found == actual.end()) {
            text << "missing: " << printable(path) << "\n";
        } else if (!(found->second == node)) {
            // Any differing field leads here, so a changed link count or d_type alone is reported;
            // the byte offset is added only when the contents differ.
            text << "changed: " << printable(path) << ": " << describe(node) << " became "
                 << describe(found->second);
            if (node.content != found->second.content)
                text << ", content differs from byte "
                     << first_difference(node.content, found->second.content);
            text << "\n";
        }
    }
    for (const auto &[path, node] : actual)
        if (!expected.count(path))
            text << "unexpected: " << printable(path) << " (" << describe(node) << ")\n";
    return text.str();
}

} // namespace e2e

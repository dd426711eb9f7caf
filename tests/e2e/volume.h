// Laying out an image with libntfs-3g before a driver mounts it, and
// checking it once the driver is done with it.
#pragma once

#include "ntfs_volume.h"
#include "ntfsprogs.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// One inode to create, parents before their children. A placeholder
// directory gets its reparse point while still empty, as the library needs;
// its children are the entries that follow it.
struct Entry {
    std::string path; // from the root: "/dir/file"
    mode_t type = S_IFREG;
    std::uint32_t tag = 0;        // reparse tag, 0 for an ordinary inode
    std::string content;          // data of a regular file
    bool offline = false;         // FILE_ATTRIBUTE_OFFLINE, content only online
    std::string reparse_data;     // after the reparse header, as a sync client keeps it
    bool compressed = false;      // a directory whose new files get compressed data
    bool sparse = false;          // a file whose all-zero clusters are holes
    std::uint16_t link_count = 0; // a damaged record's link count; 0: the library's
};

inline Entry placeholder(std::string path, std::string content = {},
                         std::uint32_t tag = ntfs::CLOUD_TAG) {
    return {std::move(path), S_IFREG, tag, std::move(content), false, {}};
}
inline Entry offline_placeholder(std::string path, std::string content) {
    return {std::move(path), S_IFREG, ntfs::CLOUD_TAG, std::move(content), true, {}};
}
inline Entry placeholder_dir(std::string path, std::uint32_t tag = ntfs::CLOUD_TAG) {
    return {std::move(path), S_IFDIR, tag, {}, false, {}};
}
inline Entry plain_file(std::string path, std::string content = {}) {
    return {std::move(path), S_IFREG, 0, std::move(content), false, {}};
}
inline Entry plain_dir(std::string path) {
    return {std::move(path), S_IFDIR, 0, {}, false, {}};
}
// The entry as a compressed directory, or a sparse file.
inline Entry compressed(Entry dir) {
    dir.compressed = true;
    return dir;
}
inline Entry sparse(Entry file) {
    file.sparse = true;
    return file;
}

// The entry with a wrong link count in its record, as a damaged disk holds.
inline Entry with_link_count(Entry entry, std::uint16_t count) {
    entry.link_count = count;
    return entry;
}

// Makes a fresh image of `size` bytes at `image` holding `entries`, with
// clusters of `cluster_size` bytes (0: mkntfs's 4 KiB). Returns what went
// wrong, or an empty string.
constexpr std::uint64_t DEFAULT_VOLUME_SIZE = 64ull << 20;
std::string make_volume(const std::string &image, const std::vector<Entry> &entries,
                        std::uint64_t size = DEFAULT_VOLUME_SIZE, unsigned cluster_size = 0);

// Sizes of the "$I30" index allocation of the directory at `path`, read
// with libntfs-3g from the unmounted image; both 0 when the index fits in
// its root. Returns what went wrong, or an empty string.
struct IndexSizes {
    std::int64_t data_size = 0, allocated_size = 0;
};
std::string index_allocation(const std::string &image, const std::string &path, IndexSizes *sizes);

// The unnamed data of the inode at `path`, read with libntfs-3g from the
// unmounted image. Returns what went wrong, or an empty string.
std::string read_data(const std::string &image, const std::string &path, std::string *content);
// The same for each of `paths`, in one opening of the image.
std::string read_data(const std::string &image, const std::vector<std::string> &paths,
                      std::vector<std::string> *contents);

// The names that the records of the unmounted image give their files in
// the directory at `path` (their Win32 and POSIX names, not DOS ones), each
// with the file's unnamed data: what the disk holds of the directory,
// whatever its index says. A record whose names cannot be read is left
// out. Returns what went wrong, or an empty string.
struct RecordedFile {
    std::string content;
    std::string unreadable; // why the data could not be read; empty if it was
};
std::string names_in_records(const std::string &image, const std::string &path,
                             std::map<std::string, RecordedFile> *files);

// How the unnamed data of each of `paths` lies on the unmounted image.
// Returns what went wrong, or an empty string.
std::string data_layouts(const std::string &image, const std::vector<std::string> &paths,
                         std::vector<ntfsvol::DataLayout> *layouts);

// Makes every reparse point of the unmounted image an ordinary inode, its
// data and attributes left as they are: the plain twins of a volume's
// placeholders, at the same paths. Counts them in `removed`. Returns what
// went wrong, or an empty string.
std::string remove_reparse_points(const std::string &image, std::size_t *removed);

using ntfsvol::check_volume; // ntfsfix -n on the unmounted image

// Runs `ntfsfix -d` on the unmounted image, as after a crash: it repairs what
// it can and clears the dirty flag (which ntfsfix without -d sets). Its
// output if it fails.
std::string repair_volume(const std::string &image);

} // namespace e2e

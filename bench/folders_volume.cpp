// Makes the volume the file manager benchmark opens, with libntfs-3g and no
// mount: a placeholder folder /OneDrive holding one placeholder folder per
// COUNT, "Files COUNT", of COUNT placeholder files (tag 0x9000001A).
//
//   folders_volume IMAGE COUNT...
//
// Of every ten files, one is online-only (offline and recall on data
// access, 64 KiB recorded with no cluster allocated), one partial (recall on
// data access, 200 bytes of data) and eight local (200 bytes); of every
// twenty, one is pinned and one unpinned. Names are "file 00000.txt" on.
// The same arguments make the same volume. Prints nothing on success.
#include "ntfs_constants.h"
#include "ntfs_volume.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <ntfs-3g/logging.h>
}

namespace {

constexpr std::string_view PROVIDER_DATA{"folders-volume\0", 15};
constexpr std::size_t LOCAL_SIZE = 200;        // resident data
constexpr std::int64_t ONLINE_SIZE = 64 << 10; // recorded, not allocated
constexpr std::uint64_t MAX_COUNT = 100000;

// The attributes of file `i` of a folder, as the comment above says.
std::uint32_t attributes_of(std::uint64_t i) {
    std::uint32_t attributes = 0;
    if (i % 10 == 0)
        attributes |= ntfs::FILE_ATTRIBUTE_OFFLINE | ntfs::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
    if (i % 10 == 1) attributes |= ntfs::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
    if (i % 20 == 2) attributes |= ntfs::FILE_ATTRIBUTE_PINNED;
    if (i % 20 == 3) attributes |= ntfs::FILE_ATTRIBUTE_UNPINNED;
    return attributes;
}

// A placeholder file in `dir`. An empty string, or what failed.
std::string placeholder_file(ntfs_inode *dir, std::uint64_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "file %05" PRIu64 ".txt", i);
    const std::uint32_t attributes = attributes_of(i);
    const std::string local(LOCAL_SIZE, 'a');
    ntfsvol::Inode inode{
        .tag = ntfs::CLOUD_TAG, .reparse_data = PROVIDER_DATA, .attributes = attributes};
    if (attributes & ntfs::FILE_ATTRIBUTE_OFFLINE)
        inode.size = ONLINE_SIZE;
    else
        inode.content = local;
    const int err = ntfsvol::add(dir, name, inode);
    return err ? std::string(name) + ": " + std::strerror(-err) : std::string();
}

// A placeholder folder `name` in `parent`, its reparse point set while it
// is empty; null on failure, with errno set.
ntfs_inode *placeholder_folder(ntfs_inode *parent, const std::string &name) {
    return ntfsvol::create(
        parent, name, {.directory = true, .tag = ntfs::CLOUD_TAG, .reparse_data = PROVIDER_DATA});
}

std::string write(ntfs_volume *vol, const std::vector<std::uint64_t> &counts) {
    ntfs_inode *root = ntfs_inode_open(vol, FILE_root);
    if (!root) return std::string("the root: ") + std::strerror(errno);
    std::string error;
    ntfs_inode *sync = placeholder_folder(root, "OneDrive");
    if (!sync) error = std::string("/OneDrive: ") + std::strerror(errno);
    for (std::size_t f = 0; sync && f < counts.size() && error.empty(); ++f) {
        const std::string name = "Files " + std::to_string(counts[f]);
        ntfs_inode *folder = placeholder_folder(sync, name);
        if (!folder) {
            error = "/OneDrive/" + name + ": " + std::strerror(errno);
            break;
        }
        for (std::uint64_t i = 0; i < counts[f] && error.empty(); ++i)
            error = placeholder_file(folder, i);
        if (ntfs_inode_close_in_dir(folder, sync) && error.empty())
            error = "/OneDrive/" + name + ": " + std::strerror(errno);
    }
    if (sync && ntfs_inode_close_in_dir(sync, root) && error.empty())
        error = std::string("/OneDrive: ") + std::strerror(errno);
    if (ntfs_inode_close(root) && error.empty())
        error = std::string("the root: ") + std::strerror(errno);
    return error;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: folders_volume IMAGE COUNT...\n");
        return 2;
    }
    std::vector<std::uint64_t> counts;
    std::uint64_t total = 0;
    for (int a = 2; a < argc; ++a) {
        char *end = nullptr;
        errno = 0;
        const unsigned long long count = std::strtoull(argv[a], &end, 10);
        if (argv[a][0] < '0' || argv[a][0] > '9' || *end || errno || count == 0 ||
            count > MAX_COUNT) {
            std::fprintf(stderr, "folders_volume: COUNT is 1 to %" PRIu64 ": %s\n", MAX_COUNT,
                         argv[a]);
            return 2;
        }
        counts.push_back(count);
        total += count;
    }
    const std::string image = argv[1];
    ntfs_log_set_handler(ntfs_log_handler_stderr);
    // mkntfs's files, then per file a 1 KiB record and its index entries.
    std::string error = ntfsvol::make_image(image, (64ull << 20) + total * 4096, "Folders");
    ntfs_volume *vol = nullptr;
    if (error.empty() && !(vol = ntfs_mount(image.c_str(), static_cast<ntfs_mount_flags>(0))))
        error = image + ": " + std::strerror(errno);
    if (error.empty()) error = write(vol, counts);
    if (vol && ntfs_umount(vol, FALSE) && error.empty())
        error = image + ": closing the volume: " + std::strerror(errno);
    if (!error.empty()) {
        std::fprintf(stderr, "folders_volume: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// Cirrova: ntfs-3g reparse plugin for cloud-sync placeholders.
//
// The driver dlopen()s this object for inodes whose reparse tag, masked with
// 0xFFFF0FFF, is 0x9000001A, calls init() and then the slots of the table it
// returns. All volume work goes through the libntfs-3g already loaded in the
// driver's process; this object keeps no state and links nothing but libc.

// The libntfs-3g headers rely on these being declared first.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <memory>

#define FUSE_USE_VERSION 26
#include <fuse.h>

extern "C" {
#include <ntfs-3g/types.h>

#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/plugin.h>
}

#ifndef CIRROVA_VERSION
#error "CIRROVA_VERSION must come from the build"
#endif

namespace {

constexpr u32 IO_REPARSE_TAG_CLOUD = 0x9000001A;
constexpr u32 IO_REPARSE_TAG_CLOUD_MASK = 0x0000F000;
constexpr u32 TAG_COMPARE_MASK = ~IO_REPARSE_TAG_CLOUD_MASK; // 0xFFFF0FFF

constexpr mode_t DIRECTORY_MODE = S_IFDIR | 0555;
constexpr mode_t FILE_MODE = S_IFREG | 0555;

static_assert(sizeof(le32) == 4, "reparse tags are 32-bit");
static_assert(NI_KnownSize == 6, "NI_KnownSize is bit 6 of ntfs_inode::state");
static_assert(sizeof(off_t) == 8, "offsets must be 64-bit");

// "$I30" in UTF-16LE: the name of a directory's filename index.
ntfschar I30[4] = {const_cpu_to_le16('$'), const_cpu_to_le16('I'), const_cpu_to_le16('3'),
                   const_cpu_to_le16('0')};

bool is_cloud_tag(le32 tag) {
    return ((le32_to_cpu(tag) ^ IO_REPARSE_TAG_CLOUD) & TAG_COMPARE_MASK) == 0;
}

bool has_cloud_tag(const REPARSE_POINT *reparse) {
    return is_cloud_tag(reparse->reparse_tag);
}

bool is_directory(const ntfs_inode *ni) {
    return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
}

constexpr unsigned long KNOWN_SIZE = 1UL << NI_KnownSize;

// The attribute handles the handlers open are theirs alone: closed on every
// path when the guard goes out of scope.
struct attribute_closer {
    void operator()(ntfs_attr *na) const { ntfs_attr_close(na); }
};
using attribute = std::unique_ptr<ntfs_attr, attribute_closer>;

// ---------------------------------------------------------------- attributes

int cirrova_getattr(ntfs_inode *ni, const REPARSE_POINT *reparse, struct stat *stbuf) {
    if (!reparse || !stbuf || !ni) return -EOPNOTSUPP;
    if (!has_cloud_tag(reparse)) return -EOPNOTSUPP;

    if (is_directory(ni)) {
        stbuf->st_mode = DIRECTORY_MODE;
        if (!(ni->state & KNOWN_SIZE)) {
            // A directory whose index fits in its root has no allocation:
            // then the sizes the inode holds stand, and nothing is cached.
            attribute index_allocation{ntfs_attr_open(ni, AT_INDEX_ALLOCATION, I30, 4)};
            if (index_allocation) {
                ni->state |= KNOWN_SIZE;
                ni->data_size = index_allocation->data_size;
                ni->allocated_size = index_allocation->allocated_size;
            }
        }
        stbuf->st_nlink = 1;
        stbuf->st_size = ni->data_size;
        stbuf->st_blocks = ni->allocated_size >> 9;
        return 0;
    }

    stbuf->st_mode = FILE_MODE;
    stbuf->st_size = ni->data_size;
    stbuf->st_blocks = (ni->data_size + 511) >> 9;
    return 0;
}

// ------------------------------------------------------------- entry point

constexpr plugin_operations_t ops = {
    .getattr = cirrova_getattr,
    .open = nullptr,
    .release = nullptr,
    .read = nullptr,
    .write = nullptr,
    .readlink = nullptr, // placeholders are never shown as symbolic links
    .truncate = nullptr,
    .opendir = nullptr,
    .readdir = nullptr,
    .create = nullptr,
    .link = nullptr,
    .unlink = nullptr,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const struct plugin_operations *init(le32 tag) {
    if (!is_cloud_tag(tag)) {
        ntfs_log_error("Error in Cirrova plugin call\n");
        errno = EINVAL;
        return nullptr;
    }
    ntfs_log_info("Cirrova plugin %s for ntfs-3g\n", CIRROVA_VERSION);
    return &ops;
}

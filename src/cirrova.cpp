// Cirrova: ntfs-3g reparse plugin for cloud-sync placeholders.
//
// "The drivers" are ntfs-3g and lowntfs-3g, which load this file: they
// dlopen() it for inodes whose reparse tag, masked with 0xFFFF0FFF, is
// 0x9000001A, call init() and then the slots of the table it returns. All
// volume work goes through the libntfs-3g already loaded in the driver's
// process; this file keeps no state and links nothing but libc.

// The libntfs-3g headers rely on these being declared first.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#define FUSE_USE_VERSION 26
#include <fuse.h>

extern "C" {
#include <ntfs-3g/types.h>

#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logging.h>
#if CIRROVA_PLUGIN_HEADER_SLOTS > 0
#include <ntfs-3g/plugin.h>
#endif
}

#include <stddef.h>

// The cloud tags, which the headers of drivers before 2021 lack.
#include "ntfs_constants.h"

#ifndef CIRROVA_VERSION
#error "CIRROVA_VERSION must come from the build"
#endif

namespace {

// ------------------------------------------------------ operations table type
// Drivers' tables have had seven, nine and twelve slots, and a driver calls
// only the slots it knows, so the twelve-slot table serves them all. Where
// the header has fewer slots (or none), the table is declared here in the
// drivers' slot order and checked against the slots the header has.
#if CIRROVA_PLUGIN_HEADER_SLOTS == 12
using operations = plugin_operations;
using init_result = const plugin_operations *;
#else
struct operations {
    int (*getattr)(ntfs_inode *ni, const REPARSE_POINT *reparse, struct stat *stbuf);
    int (*open)(ntfs_inode *ni, const REPARSE_POINT *reparse, struct fuse_file_info *fi);
    int (*release)(ntfs_inode *ni, const REPARSE_POINT *reparse, struct fuse_file_info *fi);
    int (*read)(ntfs_inode *ni, const REPARSE_POINT *reparse, char *buf, size_t size, off_t offset,
                struct fuse_file_info *fi);
    int (*write)(ntfs_inode *ni, const REPARSE_POINT *reparse, const char *buf, size_t size,
                 off_t offset, struct fuse_file_info *fi);
    int (*readlink)(ntfs_inode *ni, const REPARSE_POINT *reparse, char **pbuf);
    int (*truncate)(ntfs_inode *ni, const REPARSE_POINT *reparse, off_t size);
    int (*opendir)(ntfs_inode *ni, const REPARSE_POINT *reparse, struct fuse_file_info *fi);
    int (*readdir)(ntfs_inode *ni, const REPARSE_POINT *reparse, s64 *pos, void *fillctx,
                   ntfs_filldir_t filldir, struct fuse_file_info *fi);
    ntfs_inode *(*create)(ntfs_inode *dir_ni, const REPARSE_POINT *reparse, le32 securid,
                          ntfschar *name, int name_len, mode_t type);
    int (*link)(ntfs_inode *dir_ni, const REPARSE_POINT *reparse, ntfs_inode *ni, ntfschar *name,
                int name_len);
    int (*unlink)(ntfs_inode *dir_ni, const REPARSE_POINT *reparse, const char *pathname,
                  ntfs_inode *ni, ntfschar *name, int name_len);
};

#if CIRROVA_PLUGIN_HEADER_SLOTS > 0
using init_result = const plugin_operations *;
#define CIRROVA_SAME_SLOT(slot)                                                                    \
    static_assert(offsetof(operations, slot) == offsetof(plugin_operations, slot) &&               \
                      sizeof(operations::slot) == sizeof(plugin_operations::slot),                 \
                  "slot " #slot " is not where the driver's header puts it")
CIRROVA_SAME_SLOT(getattr);
CIRROVA_SAME_SLOT(open);
CIRROVA_SAME_SLOT(release);
CIRROVA_SAME_SLOT(read);
CIRROVA_SAME_SLOT(write);
CIRROVA_SAME_SLOT(readlink);
CIRROVA_SAME_SLOT(truncate);
#if CIRROVA_PLUGIN_HEADER_SLOTS >= 9
CIRROVA_SAME_SLOT(opendir);
CIRROVA_SAME_SLOT(readdir);
#endif
#undef CIRROVA_SAME_SLOT
#else
using init_result = const operations *;
#endif
#endif

constexpr mode_t DIRECTORY_MODE = S_IFDIR | 0555;
constexpr mode_t FILE_MODE = S_IFREG | 0555;

static_assert(sizeof(le32) == 4, "reparse tags are 32-bit");
static_assert(NI_KnownSize == 6, "NI_KnownSize is bit 6 of ntfs_inode::state");
static_assert(sizeof(off_t) == 8, "offsets must be 64-bit");

// "$I30" in UTF-16LE: the name of a directory's filename index.
ntfschar I30[4] = {const_cpu_to_le16('$'), const_cpu_to_le16('I'), const_cpu_to_le16('3'),
                   const_cpu_to_le16('0')};

// An enum-typed field read as the integer stored on the volume. A damaged
// disk can hold bits outside the enum's range (FILE_ATTR_FLAGS has none above
// 0x20000000), and loading those as the enum is undefined behaviour.
template <typename Enum> auto stored_bits(const Enum &field) {
    std::make_unsigned_t<std::underlying_type_t<Enum>> bits;
    static_assert(sizeof bits == sizeof field);
    std::memcpy(&bits, &field, sizeof bits);
    return bits;
}

// The tag test: a cloud tag differs from IO_REPARSE_TAG_CLOUD only in the
// bits of IO_REPARSE_TAG_CLOUD_MASK. Tags are stored little-endian.
bool is_cloud_tag(le32 tag) {
    return ntfs::is_cloud_tag(le32_to_cpu(tag));
}

bool has_cloud_tag(const REPARSE_POINT *reparse) {
    return is_cloud_tag(reparse->reparse_tag);
}

// The directory test. Reading the flags as MFT_RECORD_FLAGS is safe: it has
// an enumerator of 0xFFFF, so every 16-bit value is in its range.
bool is_directory(const ntfs_inode *ni) {
    return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
}

// Refusals. Each handler first checks its arguments: the pointers it uses
// are non-null, the tag passes the tag test, and the directory test gives
// the kind of inode the slot serves. A call that fails returns at once,
// having touched nothing:
//   getattr, open, opendir, readdir, link, unlink           -EOPNOTSUPP
//   create                                                  null, errno EOPNOTSUPP
//   read, write, truncate (release too, when it has work)   -EINVAL
//   init                                                    null, errno EINVAL
// EOPNOTSUPP says the plugin does not serve this operation on this inode:
// the drivers pass it on to the caller, and a refused getattr makes them
// show the inode as a symbolic link. EINVAL says a data call, or init, came
// with arguments that no placeholder file or cloud tag has: the drivers
// report truncate's errno rather than its result, so truncate sets it too,
// and after a null init they log nothing and try again at the next access.

constexpr unsigned long KNOWN_SIZE = 1UL << NI_KnownSize;

// An attribute a handler opens: closed on every path when the guard goes
// out of scope.
struct attribute_closer {
    void operator()(ntfs_attr *na) const { ntfs_attr_close(na); }
};
using attribute = std::unique_ptr<ntfs_attr, attribute_closer>;

// ---------------------------------------------------------------- attributes

// A size from the volume, which a damaged disk can make negative: reported
// as 0.
off_t reported_size(s64 size) {
    return size < 0 ? 0 : size;
}

// What a file's data takes on the disk, in 512-byte blocks rounded up, as the
// drivers count a plain file's. allocated_size counts the clusters the data
// holds (for compressed and sparse data, those allocated), so holes and
// online-only content count nothing. Rounded without forming
// allocated_size + 511, which could overflow.
blkcnt_t blocks_allocated(s64 allocated_size) {
    if (allocated_size <= 0) return 0;
    return allocated_size / 512 + (allocated_size % 512 != 0);
}

// A directory's index allocation in whole 512-byte blocks, as the drivers
// count a plain directory's.
blkcnt_t whole_blocks(s64 allocated_size) {
    return allocated_size < 0 ? 0 : allocated_size / 512;
}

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
        stbuf->st_size = reported_size(ni->data_size);
        stbuf->st_blocks = whole_blocks(ni->allocated_size);
        return 0;
    }

    stbuf->st_mode = FILE_MODE;
    stbuf->st_size = reported_size(ni->data_size);
    stbuf->st_blocks = blocks_allocated(ni->allocated_size);
    return 0;
}

// ---------------------------------------------------------------- file data

// libntfs-3g fails with -1 (or null) and errno; handlers return -errno. A
// failure that left errno clear must still not read as success.
int library_error() {
    return errno ? errno : EIO;
}

bool is_offline(const ntfs_inode *ni) {
    return (stored_bits(ni->flags) & stored_bits(FILE_ATTR_OFFLINE)) != 0;
}

attribute open_data_attribute(ntfs_inode *ni) {
    return attribute{ntfs_attr_open(ni, AT_DATA, nullptr, 0)};
}

// Results are ints, so one call moves at most INT_MAX bytes; the caller asks
// again for the rest, as with read(2) and write(2).
size_t within_result(size_t size) {
    return size > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : size;
}

bool is_compressed(const ntfs_attr *na) {
    return (stored_bits(na->data_flags) & stored_bits(ATTR_COMPRESSION_MASK)) != 0;
}

bool opens_for_writing(const struct fuse_file_info *fi) {
    return fi && (fi->flags & O_ACCMODE) != O_RDONLY;
}

// libntfs-3g compresses the last, partial block of written compressed data
// only in ntfs_attr_pclose, which the drivers call at release. They call a
// plugin's release only if open left fh non-zero, so open sets this bit for
// compressed data opened for writing. It is clear of the CLOSE_* bits (1 to
// 16) that ntfs-3g keeps in fh for itself.
constexpr std::uint64_t FINISH_COMPRESSION = std::uint64_t{1} << 16;

int cirrova_open(ntfs_inode *ni, const REPARSE_POINT *reparse, struct fuse_file_info *fi) {
    if (!ni || !reparse) return -EOPNOTSUPP;
    if (!has_cloud_tag(reparse)) return -EOPNOTSUPP;
    if (is_directory(ni)) return -EOPNOTSUPP;
    // The content of an offline placeholder is only in the online store.
    if (is_offline(ni)) return -EREMOTE;
    if (!opens_for_writing(fi)) return 0;

    attribute data_attribute = open_data_attribute(ni);
    if (!data_attribute) return -library_error();
    if (is_compressed(data_attribute.get())) fi->fh |= FINISH_COMPRESSION;
    return 0;
}

int cirrova_release(ntfs_inode *ni, const REPARSE_POINT *reparse, struct fuse_file_info *fi) {
    if (!fi || !(fi->fh & FINISH_COMPRESSION)) return 0;
    if (!ni || !reparse) return -EINVAL;
    if (is_directory(ni)) return -EINVAL;
    if (!has_cloud_tag(reparse)) return -EINVAL;

    attribute data_attribute = open_data_attribute(ni);
    if (!data_attribute) return -library_error();
    if (ntfs_attr_pclose(data_attribute.get())) return -library_error();
    return 0;
}

int cirrova_read(ntfs_inode *ni, const REPARSE_POINT *reparse, char *buf, size_t size, off_t offset,
                 struct fuse_file_info *) {
    if (!ni || !buf || !reparse) return -EINVAL;
    if (!has_cloud_tag(reparse)) return -EINVAL;

    attribute data_attribute = open_data_attribute(ni);
    if (!data_attribute) return -library_error();

    // Clip the request to the data without forming offset + size, which could
    // overflow. A negative data size (a damaged disk) leaves nothing to read;
    // a negative offset is left to the library, which refuses it.
    const s64 data_size = data_attribute->data_size;
    if (offset > data_size) return 0;
    if (offset >= 0 && size > static_cast<u64>(data_size - offset))
        size = static_cast<size_t>(data_size - offset);
    size = within_result(size);
    if (size == 0) return 0;

    int total = 0;
    while (size > 0) {
        s64 n = ntfs_attr_pread(data_attribute.get(), offset, static_cast<s64>(size), buf + total);
        if (n != static_cast<s64>(size)) {
            ntfs_log_perror("cirrova_read error reading inode %lld at offset %lld\n",
                            static_cast<long long>(ni->mft_no), static_cast<long long>(offset));
            if (n < 0) return -library_error();
            if (n == 0 || n > static_cast<s64>(size)) return -EIO;
        }
        total += static_cast<int>(n);
        offset += n;
        size -= static_cast<size_t>(n);
    }
    return total;
}

int cirrova_write(ntfs_inode *ni, const REPARSE_POINT *reparse, const char *buf, size_t size,
                  off_t offset, struct fuse_file_info *) {
    if (!ni || !buf || !reparse) return -EINVAL;
    if (is_directory(ni)) return -EINVAL;
    if (!has_cloud_tag(reparse)) return -EINVAL;

    attribute data_attribute = open_data_attribute(ni);
    if (!data_attribute) return -library_error();
    // The library does not check that the write's end fits in 64 bits; past
    // it, it would copy into memory the offset points at.
    if (offset > 0 && size > static_cast<u64>(INT64_MAX - offset)) return -EFBIG;
    size = within_result(size);

    int total = 0;
    while (size > 0) {
        s64 n = ntfs_attr_pwrite(data_attribute.get(), offset, static_cast<s64>(size), buf + total);
        // More than was asked would run the remainder below zero and the
        // next transfer past the caller's buffer.
        if (n <= 0 || n > static_cast<s64>(size)) {
            ntfs_log_perror("cirrova_write error writing to inode %lld at offset %lld\n",
                            static_cast<long long>(ni->mft_no), static_cast<long long>(offset));
            return n < 0 ? -library_error() : -EIO;
        }
        total += static_cast<int>(n);
        offset += n;
        size -= static_cast<size_t>(n);
    }
    return total;
}

// Both drivers report errno, not the returned value, when truncate fails:
// every failure leaves errno equal to the error returned.
int truncate_failure(int error) {
    errno = error;
    return -error;
}

// ntfs_attr_truncate grows compressed data to the end of its compression
// block, whatever size is asked for.
bool grows_compressed_data(const ntfs_attr *na, s64 size) {
    return is_compressed(na) && size > na->initialized_size;
}

int cirrova_truncate(ntfs_inode *ni, const REPARSE_POINT *reparse, off_t size) {
    if (!ni || !reparse) return truncate_failure(EINVAL);
    if (is_directory(ni)) return truncate_failure(EINVAL);
    if (!has_cloud_tag(reparse)) return truncate_failure(EINVAL);
    // truncate(2) arrives without an open: an offline placeholder must keep
    // its size, as its content cannot be opened.
    if (is_offline(ni)) return truncate_failure(EREMOTE);

    attribute data_attribute = open_data_attribute(ni);
    if (!data_attribute) return truncate_failure(library_error());

    int error;
    if (grows_compressed_data(data_attribute.get(), size)) {
        // As the drivers grow plain compressed files: a zero byte at the new
        // end, which the library leaves as a hole where it can.
        const char zero = 0;
        const s64 n = ntfs_attr_pwrite(data_attribute.get(), size - 1, 1, &zero);
        if (n == 1) return 0;
        error = n < 0 ? library_error() : EIO;
    } else {
        if (ntfs_attr_truncate(data_attribute.get(), size) == 0) return 0;
        error = library_error();
    }
    data_attribute.reset(); // closed before errno is set: the close may change errno
    return truncate_failure(error);
}

// -------------------------------------------------------------- directories

// The library takes an 8-bit name length: a longer name must be refused,
// not narrowed into another, shorter name.
constexpr int MAX_NAME_LEN = 255;
bool is_valid_name_len(int name_len) {
    return name_len >= 1 && name_len <= MAX_NAME_LEN;
}

int cirrova_opendir(ntfs_inode *ni, const REPARSE_POINT *reparse, struct fuse_file_info *fi) {
    if (!reparse || !fi || !ni) return -EOPNOTSUPP;
    if (!has_cloud_tag(reparse)) return -EOPNOTSUPP;
    if (!is_directory(ni)) return -EOPNOTSUPP;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EOPNOTSUPP;
    return 0;
}

int cirrova_readdir(ntfs_inode *ni, const REPARSE_POINT *reparse, s64 *pos, void *fillctx,
                    ntfs_filldir_t filldir, struct fuse_file_info *) {
    if (!ni || !reparse || !pos || !fillctx || !filldir) return -EOPNOTSUPP;
    if (!is_directory(ni)) return -EOPNOTSUPP;
    if (!has_cloud_tag(reparse)) return -EOPNOTSUPP;
    return ntfs_readdir(ni, pos, fillctx, filldir) ? -library_error() : 0;
}

ntfs_inode *cirrova_create(ntfs_inode *dir_ni, const REPARSE_POINT *reparse, le32 securid,
                           ntfschar *name, int name_len, mode_t type) {
    const bool valid = dir_ni && reparse && has_cloud_tag(reparse) && is_directory(dir_ni) &&
                       (type == S_IFDIR || type == S_IFREG);
    if (!valid) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    if (!is_valid_name_len(name_len)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return ntfs_create(dir_ni, securid, name, static_cast<u8>(name_len), type);
}

int cirrova_link(ntfs_inode *dir_ni, const REPARSE_POINT *reparse, ntfs_inode *ni, ntfschar *name,
                 int name_len) {
    if (!dir_ni || !reparse) return -EOPNOTSUPP;
    if (!has_cloud_tag(reparse)) return -EOPNOTSUPP;
    if (!is_directory(dir_ni)) return -EOPNOTSUPP;
    if (!is_valid_name_len(name_len)) return -ENAMETOOLONG;
    return ntfs_link(ni, dir_ni, name, static_cast<u8>(name_len)) ? -library_error() : 0;
}

// A search of an inode's attributes, ended on every path.
struct search_ender {
    void operator()(ntfs_attr_search_ctx *search) const { ntfs_attr_put_search_ctx(search); }
};
using attribute_search = std::unique_ptr<ntfs_attr_search_ctx, search_ender>;

// The names of `ni`, DOS aliases left out: a directory has one, and two while
// a rename has linked the new name and not yet removed the old. A negated
// errno when the record cannot be searched, taken before the search ends:
// ending it frees memory, and free may change errno (glibc's did before
// 2.33). A name is read only where it lies whole inside its record, which a
// damaged disk can make short.
int real_names(ntfs_inode *ni) {
    attribute_search search{ntfs_attr_get_search_ctx(ni, nullptr)};
    if (!search) return -library_error();
    int names = 0;
    while (
        !ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, search.get())) {
        const ATTR_RECORD *a = search->attr;
        const auto *at = reinterpret_cast<const u8 *>(a);
        const auto *record = reinterpret_cast<const u8 *>(search->mrec);
        const u32 record_size = ni->vol->mft_record_size;
        const auto offset = static_cast<u32>(at - record);
        const u32 room = offset < record_size ? record_size - offset : 0;
        const u32 length = le32_to_cpu(a->length);
        const u32 value_offset = le16_to_cpu(a->value_offset);
        const bool whole = !a->non_resident && length <= room && value_offset <= length &&
                           length - value_offset >= sizeof(FILE_NAME_ATTR);
        if (!whole) continue;
        const auto *name = reinterpret_cast<const FILE_NAME_ATTR *>(at + value_offset);
        if (stored_bits(name->file_name_type) != stored_bits(FILE_NAME_DOS)) ++names;
    }
    if (errno != ENOENT) return -library_error();
    return names;
}

// The drivers treat `ni` and `dir_ni` as closed once unlink returns, since
// ntfs_delete closes both on every path: a refusal closes them too, in
// ntfs_delete's order.
int unlink_refused(ntfs_inode *dir_ni, ntfs_inode *ni, int error) {
    ntfs_inode_close(dir_ni);
    ntfs_inode_close(ni);
    return -error;
}

int cirrova_unlink(ntfs_inode *dir_ni, const REPARSE_POINT *reparse, const char *pathname,
                   ntfs_inode *ni, ntfschar *name, int name_len) {
    if (!dir_ni || !reparse) return unlink_refused(dir_ni, ni, EOPNOTSUPP);
    if (!has_cloud_tag(reparse)) return unlink_refused(dir_ni, ni, EOPNOTSUPP);
    if (!is_directory(dir_ni)) return unlink_refused(dir_ni, ni, EOPNOTSUPP);
    if (!is_valid_name_len(name_len)) return unlink_refused(dir_ni, ni, ENAMETOOLONG);
    // ntfs_delete removes a non-empty directory's name when its link count
    // says it has another, as during a rename. A damaged disk can hold a
    // wrong count, which would orphan the directory's contents: its names
    // are counted instead.
    if (ni && is_directory(ni) && ntfs_check_empty_dir(ni)) {
        if (errno != ENOTEMPTY) return unlink_refused(dir_ni, ni, library_error());
        const int names = real_names(ni);
        if (names < 0) return unlink_refused(dir_ni, ni, -names);
        if (names < 2) return unlink_refused(dir_ni, ni, ENOTEMPTY);
    }
    return ntfs_delete(dir_ni->vol, pathname, ni, dir_ni, name, static_cast<u8>(name_len))
               ? -library_error()
               : 0;
}

// ------------------------------------------------------------- entry point

constexpr operations ops = {
    .getattr = cirrova_getattr,
    .open = cirrova_open,
    .release = cirrova_release,
    .read = cirrova_read,
    .write = cirrova_write,
    .readlink = nullptr, // placeholders are never shown as symbolic links
    .truncate = cirrova_truncate,
    .opendir = cirrova_opendir,
    .readdir = cirrova_readdir,
    .create = cirrova_create,
    .link = cirrova_link,
    .unlink = cirrova_unlink,
};

} // namespace

extern "C" __attribute__((visibility("default"))) init_result init(le32 tag) {
    if (!is_cloud_tag(tag)) {
        ntfs_log_error("Error in Cirrova plugin call\n");
        errno = EINVAL;
        return nullptr;
    }
    ntfs_log_info("Cirrova plugin %s for ntfs-3g\n", CIRROVA_VERSION);
    // A table declared here is passed as the type init returns, whose slots
    // it holds at the same places.
    return reinterpret_cast<init_result>(&ops);
}

/*
 * Formats image files with mkntfs and creates and fills inodes through libntfs-3g. make_image
 * works on a path alone; the rest needs inodes the caller holds open on a mounted volume. The
 * create that takes an Inode makes a bare inode, then runs the other helpers on it in a fixed
 * order and stops at the first failure. The library reports errors in errno, so helpers save it as
 * a negative result before closing what they opened, and create turns that back into errno.
 */
#include "ntfs_volume.h"

#include "process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <ntfs-3g/reparse.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/unistr.h>
}

namespace ntfsvol {

std::string make_image(const std::string &path, std::uint64_t size, const std::string &label,
                       unsigned cluster_size) {
    // O_TRUNC drops an old image's bytes, so ftruncate leaves a file that reads as zeros
    // throughout; the quick format (-Q) would not clear them.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return path + ": " + std::strerror(errno);
    int failed = ftruncate(fd, static_cast<off_t>(size)) ? errno : 0;
    close(fd);
    if (failed) return path + ": " + std::strerror(failed);

    // -F lets mkntfs work on a regular file. It is given no size, so it goes by the file length
    // set above.
    std::vector<std::string> argv{"mkntfs", "-F", "-Q", "-q"};
    if (!label.empty()) argv.insert(argv.end(), {"-L", label});
    if (cluster_size) argv.insert(argv.end(), {"-c", std::to_string(cluster_size)});
    argv.push_back(path);
    std::string output;
    if (run(argv, &output) != 0) return "mkntfs failed: " + output;
    return {};
}

// The copy supplies the terminating zero a string_view may lack. The library allocates the units,
// which are freed here. A failed conversion and an empty name both give an empty vector, which
// create reports as EINVAL.
std::vector<ntfschar> utf16(std::string_view utf8) {
    std::string copy(utf8);
    ntfschar *units = nullptr;
    int len = ntfs_mbstoucs(copy.c_str(), &units);
    std::vector<ntfschar> name;
    if (len > 0) name.assign(units, units + len);
    std::free(units);
    return name;
}

ntfs_inode *create(ntfs_inode *dir, std::string_view name, mode_t type) {
    std::vector<ntfschar> units = utf16(name);
    // The limit counts UTF-16 units, not bytes, and keeps the cast to u8 exact: 256 would narrow
    // to 0.
    if (units.empty() || units.size() > 255) {
        errno = units.empty() ? EINVAL : ENAMETOOLONG;
        return nullptr;
    }
    return ntfs_create(dir, const_cpu_to_le32(0), units.data(), static_cast<u8>(units.size()),
                       type);
}

int write_data(ntfs_inode *ni, const void *data, std::size_t size, std::int64_t offset) {
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) return -errno;
    const char *bytes = static_cast<const char *>(data);
    int result = 0;
    while (size > 0) {
        s64 n = ntfs_attr_pwrite(na, offset, static_cast<s64>(size), bytes);
        // A short write goes round again with the rest. Zero is an error, as the loop would never
        // end; it need not set errno, hence EIO.
        if (n <= 0) {
            result = n < 0 ? -errno : -EIO;
            break;
        }
        bytes += n;
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
    ntfs_attr_close(na);
    return result;
}

int write_sparse(ntfs_inode *ni, const void *data, std::size_t size) {
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) return -errno;
    // The full length is set first, so that skipped zero clusters, even at the end, still count in
    // the file's size.
    const int extended = ntfs_attr_truncate(na, static_cast<s64>(size)) ? -errno : 0;
    ntfs_attr_close(na);
    if (extended) return extended;

    const std::size_t cluster = ni->vol->cluster_size;
    const char *bytes = static_cast<const char *>(data);
    // With 4096-byte clusters, 10000 bytes are checked as pieces of 4096, 4096 and 1808, each
    // written at its own offset unless all zero.
    for (std::size_t at = 0; at < size; at += cluster) {
        const std::size_t n = std::min(cluster, size - at);
        if (std::all_of(bytes + at, bytes + at + n, [](char c) { return c == 0; })) continue;
        if (int result = write_data(ni, bytes + at, n, static_cast<std::int64_t>(at)))
            return result;
    }
    return 0;
}

int set_compressed(ntfs_inode *dir) {
    // What system.ntfs_attrib does: the flag, and the same on the index root.
    const u32 attributes = le32_to_cpu(dir->flags) | ntfs::FILE_ATTRIBUTE_COMPRESSED;
    // The call sets the attributes as a whole, so the present ones go along with the new bit.
    return ntfs_set_ntfs_attrib(dir, reinterpret_cast<const char *>(&attributes), sizeof attributes,
                                0)
               ? -errno
               : 0;
}

int finish_data(ntfs_inode *ni) {
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) return -errno;
    // ntfs_attr_pclose does not free the attribute, so ntfs_attr_close must still follow.
    const int result = ntfs_attr_pclose(na) ? -errno : 0;
    ntfs_attr_close(na);
    return result;
}

// On failure `layout` is left as it was. The values are given by position, so they must follow the
// order of DataLayout's members.
int data_layout(ntfs_inode *ni, DataLayout *layout) {
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) return -errno;
    *layout = {na->data_size,
               na->initialized_size,
               na->allocated_size,
               na->compressed_size,
               NAttrNonResident(na) != 0,
               (na->data_flags & ATTR_COMPRESSION_MASK) != 0,
               (na->data_flags & ATTR_IS_SPARSE) != 0};
    ntfs_attr_close(na);
    return 0;
}

std::string describe(const DataLayout &layout) {
    std::string text = layout.non_resident ? "non-resident" : "resident";
    if (layout.compressed) text += " compressed";
    if (layout.sparse) text += " sparse";
    text += ", data " + std::to_string(layout.data_size);
    text += ", initialized " + std::to_string(layout.initialized_size);
    text += ", allocated " + std::to_string(layout.allocated_size);
    text += ", compressed " + std::to_string(layout.compressed_size);
    return text;
}

int set_reparse(ntfs_inode *ni, std::uint32_t tag, std::string_view data) {
    // Little-endian tag, 16-bit data length, two reserved bytes, then data.
    std::string buffer(8 + data.size(), '\0');
    // Shifts give the same bytes on any host: tag 0x9000001A becomes 1A 00 00 90, and a data
    // length of 300 becomes 2C 01.
    for (int i = 0; i < 4; ++i)
        buffer[i] = static_cast<char>(tag >> (8 * i));
    buffer[4] = static_cast<char>(data.size() & 0xFF);
    buffer[5] = static_cast<char>(data.size() >> 8);
    buffer.replace(8, data.size(), data);
    return ntfs_set_ntfs_reparse_data(ni, buffer.data(), buffer.size(), 0) ? -errno : 0;
}

void set_link_count(ntfs_inode *ni, std::uint16_t count) {
    // Only the number changes, no name is added or removed; the dirty mark gets the record written
    // back.
    ni->mrec->link_count = cpu_to_le16(count);
    NInoSetDirty(ni);
}

void add_attributes(ntfs_inode *ni, std::uint32_t attributes) {
    ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags | cpu_to_le32(attributes));
    // The attributes live both in the inode and in its directory entries.
    NInoFileNameSetDirty(ni);
    NInoSetDirty(ni);
}

namespace {

// Repeated content is written a MiB at a time, or a repetition at a time
// when that is longer: such files may be larger than memory should hold,
// and the size of the writes decides where the library puts the clusters.
constexpr std::int64_t CHUNK = 1 << 20;

// Gives the new file `ni` the data `inode` describes. 0 or -errno.
int write_content(ntfs_inode *ni, const Inode &inode) {
    const std::string_view content = inode.content;
    // `sparse` is tested first, so `size` has no effect beside it.
    if (inode.sparse) return write_sparse(ni, content.data(), content.size());
    if (!inode.size) return content.empty() ? 0 : write_data(ni, content.data(), content.size());
    const std::int64_t size = *inode.size;
    if (size <= 0) return size ? -EINVAL : 0;
    if (content.empty()) {
        ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
        if (!na) return -errno;
        const int result = ntfs_attr_truncate(na, size) ? -errno : 0;
        ntfs_attr_close(na);
        return result;
    }
    const auto period = static_cast<std::int64_t>(content.size());
    const std::int64_t step = std::max(CHUNK, period);
    std::vector<char> chunk(static_cast<std::size_t>(std::min(size, step)));
    for (std::int64_t offset = 0; offset < size; offset += step) {
        const auto n = static_cast<std::size_t>(std::min(step, size - offset));
        // Where in `content` this chunk resumes. With 3 bytes of content the second chunk begins
        // at 1048576, and 1048576 % 3 is 1, so it goes on from the second byte. After the first
        // copy `from` is 0 and whole repetitions follow.
        auto from = static_cast<std::size_t>(offset % period);
        for (std::size_t at = 0; at < n; from = 0) {
            const std::size_t m = std::min(n - at, content.size() - from);
            std::copy_n(content.data() + from, m, chunk.data() + at);
            at += m;
        }
        if (int result = write_data(ni, chunk.data(), n, offset)) return result;
    }
    return 0;
}

} // namespace

ntfs_inode *create(ntfs_inode *dir, std::string_view name, const Inode &inode) {
    ntfs_inode *ni = create(dir, name, inode.directory ? S_IFDIR : S_IFREG);
    if (!ni) return nullptr;
    int result = inode.compressed ? set_compressed(ni) : 0;
    if (!result) result = write_content(ni, inode);
    // Compressed data is left as the driver leaves a file at its close.
    if (!result && !inode.directory) result = finish_data(ni);
    if (!result && inode.tag) result = set_reparse(ni, inode.tag, inode.reparse_data);
    if (result) {
        // The inode is closed, not deleted. errno is set after the close, which may change it.
        ntfs_inode_close_in_dir(ni, dir);
        errno = -result;
        return nullptr;
    }
    if (inode.attributes) add_attributes(ni, inode.attributes);
    return ni;
}

int add(ntfs_inode *dir, std::string_view name, const Inode &inode) {
    ntfs_inode *ni = create(dir, name, inode);
    if (!ni) return -errno;
    return ntfs_inode_close_in_dir(ni, dir) ? -errno : 0;
}

} // namespace ntfsvol

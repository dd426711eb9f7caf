/*
 * Works out the type, size, attributes and reparse tag for one scanned record. Attributes and tag
 * are settled first, whatever the record turns out to be. A record with the reparse-point flag is
 * then decided wholly in its own branch, which always returns: valid_reparse vets the data, and
 * what fails or matches no handler becomes a symlink of a fixed size. Without the flag, a
 * directory returns early, and a file goes on to the rules for system files, which may make it a
 * FIFO, socket, device or symlink. Nothing is kept between calls.
 */
#include "driver_view.h"

#include "ntfs_constants.h"
#include "ntfs_le.h"

#include <span>

namespace cirrova {

namespace {

using ntfs::FILE_ATTRIBUTE_HIDDEN;
using ntfs::FILE_ATTRIBUTE_NORMAL;
using ntfs::FILE_ATTRIBUTE_RECALL_ON_OPEN;
using ntfs::FILE_ATTRIBUTE_SYSTEM;
using ntfs::IO_REPARSE_TAG_AF_UNIX;
using ntfs::IO_REPARSE_TAG_LX_BLK;
using ntfs::IO_REPARSE_TAG_LX_CHR;
using ntfs::IO_REPARSE_TAG_LX_FIFO;
using ntfs::IO_REPARSE_TAG_LX_SYMLINK;
using ntfs::IO_REPARSE_TAG_MOUNT_POINT;
using ntfs::IO_REPARSE_TAG_SYMLINK;
using ntfs::ScannedFile;
// The driver finds a reparse point's handler by the tag without bits 12-15.
constexpr std::uint32_t PLUGIN_SELECT = 0xFFFF0FFF;
// ntfs-3g's size for a reparse point it has no handler for: the length of
// "unsupported reparse tag 0x%08lx" as it writes it.
constexpr std::uint64_t BAD_REPARSE_LENGTH = 34;

// libntfs-3g's checks of reparse data before it hands it to a handler.
bool valid_reparse(const ScannedFile &f) {
    const std::span<const std::byte> head = std::as_bytes(std::span(f.reparse_head));
    if (f.reparse_size < 8) return false;
    const std::uint32_t tag = f.reparse_tag();
    if (tag == 0) return false;
    const std::uint32_t length = ntfs::le16(head, 4);
    // The length field leaves out the 8-byte header and, for a tag without the top bit, a 16-byte
    // GUID. With a field of 92 the whole must be 100 bytes for a tag with the top bit, 116 for one
    // without.
    if (length + 8 + ((tag & 0x80000000u) ? 0 : 16) != f.reparse_size) return false;
    // Under 12 bytes these two fields are not there. Zeros stand in, and the minimum sizes below
    // still refuse so short a mount point or symlink.
    const std::uint32_t offset = f.reparse_size >= 12 ? ntfs::le16(head, 8) : 0;
    const std::uint32_t name_length = f.reparse_size >= 12 ? ntfs::le16(head, 10) : 0;
    switch (tag) {
    case IO_REPARSE_TAG_MOUNT_POINT:
        return f.reparse_size >= 16 && f.directory && 16 + offset + name_length <= f.reparse_size;
    case IO_REPARSE_TAG_SYMLINK:
        return f.reparse_size >= 20 && 20 + offset + name_length <= f.reparse_size;
    case IO_REPARSE_TAG_LX_SYMLINK:
        return length > 4 && ntfs::le32(head, 8) == 2;
    case IO_REPARSE_TAG_AF_UNIX:
    case IO_REPARSE_TAG_LX_FIFO:
    case IO_REPARSE_TAG_LX_CHR:
    case IO_REPARSE_TAG_LX_BLK:
        return length == 0 && (f.attributes & FILE_ATTRIBUTE_RECALL_ON_OPEN);
    default:
        return true;
    }
}

} // namespace

DriverView driver_view(const ntfs::ScannedFile &f) {
    DriverView s;
    s.attributes = f.attributes;
    if (f.directory)
        s.attributes |= ntfs::FILE_ATTRIBUTE_DIRECTORY;
    else
        s.attributes &= ~ntfs::FILE_ATTRIBUTE_DIRECTORY;
    // Must follow the directory step: a file whose only bit was the directory one ends with
    // NORMAL, not 0.
    if (!s.attributes) s.attributes = FILE_ATTRIBUTE_NORMAL;
    const bool reparse = f.attributes & ntfs::FILE_ATTRIBUTE_REPARSE_POINT;
    // The tag is given even if valid_reparse then refuses the data, so a view can hold both a tag
    // and the fallback symlink.
    if (reparse && f.has_reparse && f.reparse_size >= 4) s.tag = f.reparse_tag();

    if (reparse) {
        const std::uint32_t tag = f.reparse_tag();
        const std::uint32_t select = tag & PLUGIN_SELECT;
        if (!f.has_reparse || !valid_reparse(f)) {
            s.type = S_IFLNK;
            s.size = BAD_REPARSE_LENGTH;
        } else if (ntfs::is_cloud_tag(tag)) {
            s.type = f.directory ? S_IFDIR : S_IFREG;
            if (!f.directory) {
                s.size = f.data_size;
                s.allocated = f.allocated_size > 0;
            }
        } else if (select == IO_REPARSE_TAG_MOUNT_POINT || select == IO_REPARSE_TAG_SYMLINK ||
                   select == IO_REPARSE_TAG_LX_SYMLINK) {
            // The driver's size is that of the target it makes, relative to
            // where the volume is mounted: not known here.
            s.type = S_IFLNK;
        } else if (select == IO_REPARSE_TAG_AF_UNIX) {
            s.type = S_IFSOCK;
            s.size = 0;
        } else if (select == IO_REPARSE_TAG_LX_FIFO) {
            s.type = S_IFIFO;
            s.size = 0;
        } else if (select == IO_REPARSE_TAG_LX_CHR) {
            s.type = S_IFCHR;
            s.size = 0;
        } else if (select == IO_REPARSE_TAG_LX_BLK) {
            s.type = S_IFBLK;
            s.size = 0;
        } else {
            s.type = S_IFLNK;
            s.size = BAD_REPARSE_LENGTH;
        }
        return s;
    }
    if (f.directory) {
        s.type = S_IFDIR;
        return s;
    }
    s.size = f.data_size;
    s.allocated = f.allocated_size > 0;
    if ((f.attributes & FILE_ATTRIBUTE_SYSTEM) && f.has_data) {
        // A system file that is not hidden is a FIFO at 0 bytes and a socket at 1. The switch
        // comes after, so an Interix kind overrides either, and it applies to hidden files too.
        if (!(f.attributes & FILE_ATTRIBUTE_HIDDEN) && f.data_size == 0) s.type = S_IFIFO;
        if (!(f.attributes & FILE_ATTRIBUTE_HIDDEN) && f.data_size == 1) s.type = S_IFSOCK;
        switch (f.interix) {
        case ScannedFile::Interix::symlink:
            s.type = S_IFLNK;
            s.size = f.interix_target_length;
            break;
        case ScannedFile::Interix::block:
            s.type = S_IFBLK;
            break;
        case ScannedFile::Interix::character:
            s.type = S_IFCHR;
            break;
        case ScannedFile::Interix::none:
            break;
        }
    }
    return s;
}

} // namespace cirrova

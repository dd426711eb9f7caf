/*
 * Builds, inspects and changes NTFS images through libntfs-3g directly, with no driver or mount
 * involved. Nearly every function opens the image as a Volume, works on inodes by path or by
 * record number, and returns the result of closing it, so that a failed unmount is reported as
 * well. On an early return the Volume's destructor unmounts instead. Errors travel as strings,
 * empty for success, and inodes and attributes are closed before the volume they belong to.
 */
#include "volume.h"

#include "process.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <ntfs-3g/reparse.h>
}

namespace e2e {
namespace {

// The default argument is evaluated at each call, so it picks up the errno of the library call
// that just failed. A caller whose error arrives as a return value passes it explicitly.
std::string failed(const std::string &what, int error = errno) {
    return what + ": " + std::strerror(error);
}

// The image opened with libntfs-3g for as long as this lives.
class Volume {
  public:
    explicit Volume(const std::string &image)
        : vol_(ntfs_mount(image.c_str(), static_cast<ntfs_mount_flags>(0))) {
        if (!vol_) error_ = failed("ntfs_mount " + image);
    }
    ~Volume() { close(); }
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;

    ntfs_volume *get() const { return vol_; }
    const std::string &error() const { return error_; }

    // Unmounts at most once: the pointer is cleared even on failure, so the destructor does
    // nothing after an explicit close. Call this to learn of an unmount error, which the
    // destructor drops.
    std::string close() {
        if (vol_ && ntfs_umount(vol_, FALSE) != 0) error_ = failed("ntfs_umount");
        vol_ = nullptr;
        return error_;
    }

  private:
    ntfs_volume *vol_;
    std::string error_;
};

std::string add(ntfs_volume *vol, const Entry &entry) {
    // "/a/b" splits into parent "/a" and name "b". For "/b" the slash is at 0 and the parent would
    // come out empty, so "/" is used.
    const auto slash = entry.path.find_last_of('/');
    if (slash == std::string::npos) return entry.path + ": not a path from the root";
    const std::string parent = slash == 0 ? "/" : entry.path.substr(0, slash);
    const std::string name = entry.path.substr(slash + 1);

    ntfs_inode *dir = ntfs_pathname_to_inode(vol, nullptr, parent.c_str());
    if (!dir) return failed("opening " + parent);
    ntfs_inode *ni = ntfsvol::create(
        dir, name,
        {.directory = entry.type == S_IFDIR,
         .content = entry.content,
         .sparse = entry.sparse,
         .compressed = entry.compressed,
         .tag = entry.tag,
         .reparse_data = entry.reparse_data,
         .attributes = entry.offline ? ntfs::FILE_ATTRIBUTE_OFFLINE : std::uint32_t{0}});
    if (!ni) {
        // The message is built before the directory is closed, as closing may change errno.
        std::string problem = failed("creating " + entry.path);
        ntfs_inode_close(dir);
        return problem;
    }
    // A count of 0 keeps the one that creation gave the inode.
    if (entry.link_count) ntfsvol::set_link_count(ni, entry.link_count);
    // Closed in its directory, or the library syncs the entry against a
    // stale copy of the directory's index.
    std::string problem;
    if (ntfs_inode_close_in_dir(ni, dir)) problem = failed("closing " + entry.path);
    // The directory is closed even when closing the entry failed, and the first problem is the one
    // reported.
    if (ntfs_inode_close(dir) && problem.empty()) problem = failed("closing " + parent);
    return problem;
}

} // namespace

std::string make_volume(const std::string &image, const std::vector<Entry> &entries,
                        std::uint64_t size, unsigned cluster_size) {
    if (std::string problem = ntfsvol::make_image(image, size, {}, cluster_size); !problem.empty())
        return problem;
    Volume volume(image);
    if (!volume.error().empty()) return volume.error();
    // Entries are added in the order given and a parent is looked up, not created, so a directory
    // must come before what it holds.
    for (const Entry &entry : entries)
        if (std::string problem = add(volume.get(), entry); !problem.empty()) return problem;
    return volume.close();
}

std::string index_allocation(const std::string &image, const std::string &path, IndexSizes *sizes) {
    Volume volume(image);
    if (!volume.error().empty()) return volume.error();
    ntfs_inode *ni = ntfs_pathname_to_inode(volume.get(), nullptr, path.c_str());
    if (!ni) return failed("opening " + path);
    // A directory small enough to keep its index in the inode has no such attribute. That shows as
    // ENOENT below and leaves both sizes zero, which is a valid answer and no error. The 4 is the
    // length of the attribute's name.
    ntfs_attr *na = ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
    *sizes = {};
    std::string problem;
    if (na) {
        *sizes = {na->data_size, na->allocated_size};
        ntfs_attr_close(na);
    } else if (errno != ENOENT) {
        problem = failed("opening the index allocation of " + path);
    }
    ntfs_inode_close(ni);
    // The volume is closed in either case, but its error does not replace an earlier one.
    if (std::string closing = volume.close(); problem.empty()) problem = closing;
    return problem;
}

namespace {

std::string read_inode_data(ntfs_inode *ni, const std::string &what, std::string *content) {
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) return failed("opening the data of " + what);
    std::string problem;
    if (static_cast<std::uint64_t>(na->data_size) > content->max_size()) {
        // On a 32-bit host a size_t holds less than some data sizes do.
        problem = what + " holds " + std::to_string(na->data_size) + " bytes, more than memory can";
    } else {
        // Sized first, because the read fills the string in place. A short read counts as a
        // failure too.
        content->assign(static_cast<std::size_t>(na->data_size), '\0');
        if (ntfs_attr_pread(na, 0, na->data_size, content->data()) != na->data_size)
            problem = failed("reading " + what);
    }
    ntfs_attr_close(na);
    return problem;
}

std::string read_opened_data(ntfs_volume *vol, const std::string &path, std::string *content) {
    ntfs_inode *ni = ntfs_pathname_to_inode(vol, nullptr, path.c_str());
    if (!ni) return failed("opening " + path);
    std::string problem = read_inode_data(ni, path, content);
    ntfs_inode_close(ni);
    return problem;
}

// The names the FILE_NAME attributes of `ni` give it in directory `dir_no`.
std::string file_names_in(ntfs_inode *ni, u64 dir_no, std::vector<std::string> *names) {
    const std::string what = "the names of inode " + std::to_string(ni->mft_no);
    ntfs_attr_search_ctx *ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    if (!ctx) return failed(what);
    std::string problem;
    // Each lookup goes on from where the context stands, so the loop visits the attributes one by
    // one until the lookup fails.
    while (problem.empty() &&
           !ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
        const ATTR_RECORD *attr = ctx->attr;
        const std::uint32_t offset = le16_to_cpu(attr->value_offset);
        const std::uint32_t length = le32_to_cpu(attr->value_length);
        constexpr std::uint32_t HEADER = offsetof(FILE_NAME_ATTR, file_name);
        // The offset is checked before it is subtracted, as the unsigned difference would
        // otherwise wrap. In an attribute of 100 bytes with the value at 24, a length up to 76
        // passes.
        if (attr->non_resident || length < HEADER || offset > le32_to_cpu(attr->length) ||
            length > le32_to_cpu(attr->length) - offset) {
            problem = what + ": a damaged FILE_NAME attribute";
            break;
        }
        const auto *name = reinterpret_cast<const FILE_NAME_ATTR *>(
            reinterpret_cast<const std::uint8_t *>(attr) + offset);
        // The name's length counts 16-bit units: after the 66-byte header, a name of 5 units needs
        // a value of at least 76 bytes.
        if (length < HEADER + name->file_name_length * sizeof(ntfschar)) {
            problem = what + ": a damaged FILE_NAME attribute";
            break;
        }
        // MREF_LE drops the sequence number from the reference, leaving the bare record number to
        // compare. Separate DOS names are skipped, so a file with a long and a short name is
        // listed once.
        if (MREF_LE(name->parent_directory) != dir_no || name->file_name_type == FILE_NAME_DOS)
            continue;
        // Copied out of the packed record, which need not align it.
        std::vector<ntfschar> units(name->file_name_length);
        std::memcpy(units.data(), reinterpret_cast<const std::uint8_t *>(name) + HEADER,
                    units.size() * sizeof(ntfschar));
        char *text = nullptr;
        // With a null pointer passed in, the library allocates the text, which is freed below.
        if (ntfs_ucstombs(units.data(), static_cast<int>(units.size()), &text, 0) < 0) {
            problem = failed(what);
            break;
        }
        names->push_back(text);
        std::free(text);
    }
    // ENOENT is how the lookup says that no attribute is left; another error means the list may be
    // incomplete.
    if (problem.empty() && errno != ENOENT) problem = failed(what);
    ntfs_attr_put_search_ctx(ctx);
    return problem;
}

} // namespace

std::string read_data(const std::string &image, const std::string &path, std::string *content) {
    std::vector<std::string> contents;
    std::string problem = read_data(image, std::vector<std::string>{path}, &contents);
    // On failure the caller's string is left as it was.
    if (problem.empty()) *content = std::move(contents[0]);
    return problem;
}

std::string read_data(const std::string &image, const std::vector<std::string> &paths,
                      std::vector<std::string> *contents) {
    Volume volume(image);
    if (!volume.error().empty()) return volume.error();
    // One empty string for each path, so results line up with paths by index; after a failure the
    // rest stay empty.
    contents->assign(paths.size(), {});
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (std::string problem = read_opened_data(volume.get(), paths[i], &(*contents)[i]);
            !problem.empty())
            return problem;
    return volume.close();
}

std::string names_in_records(const std::string &image, const std::string &path,
                             std::map<std::string, RecordedFile> *files) {
    Volume volume(image);
    if (!volume.error().empty()) return volume.error();
    ntfs_volume *vol = volume.get();
    ntfs_inode *dir = ntfs_pathname_to_inode(vol, nullptr, path.c_str());
    if (!dir) return failed("opening " + path);
    // Copied out now, since the inode is gone once closed.
    const u64 dir_no = dir->mft_no;
    ntfs_inode_close(dir);
    files->clear();
    // Bytes become a count of records by shifting: with records of 1024 bytes the shift is 10, and
    // 65536 bytes hold 64.
    const s64 records = vol->mft_na->initialized_size >> vol->mft_record_size_bits;
    // Starts past the records reserved for the file system's own files.
    for (s64 mft_no = FILE_first_user; mft_no < records; ++mft_no) {
        ntfs_inode *ni = ntfs_inode_open(vol, static_cast<MFT_REF>(mft_no));
        if (!ni) continue; // a record not in use
        std::vector<std::string> names;
        RecordedFile file;
        // A record a kill left half-written may hold damaged names or data.
        if (!ni->mrec->base_mft_record && !file_names_in(ni, dir_no, &names).empty()) names.clear();
        // Data is read only for records with a name in this directory. A failure here does not end
        // the scan: the file is still listed, with the reason beside it.
        if (!names.empty())
            file.unreadable = read_inode_data(ni, "inode " + std::to_string(mft_no), &file.content);
        ntfs_inode_close(ni);
        // A file with several names in the directory gets an entry under each. If two records
        // claim the same name, the one with the higher number wins.
        for (const std::string &name : names)
            (*files)[name] = file;
    }
    return volume.close();
}

std::string data_layouts(const std::string &image, const std::vector<std::string> &paths,
                         std::vector<ntfsvol::DataLayout> *layouts) {
    Volume volume(image);
    if (!volume.error().empty()) return volume.error();
    layouts->assign(paths.size(), {});
    for (std::size_t i = 0; i < paths.size(); ++i) {
        ntfs_inode *ni = ntfs_pathname_to_inode(volume.get(), nullptr, paths[i].c_str());
        if (!ni) return failed("opening " + paths[i]);
        const int result = ntfsvol::data_layout(ni, &(*layouts)[i]);
        ntfs_inode_close(ni);
        // The error comes from the negative return value, because closing the inode may have
        // changed errno.
        if (result) return failed("opening the data of " + paths[i], -result);
    }
    return volume.close();
}

std::string remove_reparse_points(const std::string &image, std::size_t *removed) {
    Volume volume(image);
    if (!volume.error().empty()) return volume.error();
    ntfs_volume *vol = volume.get();
    *removed = 0;
    const s64 records = vol->mft_na->initialized_size >> vol->mft_record_size_bits;
    for (s64 mft_no = FILE_first_user; mft_no < records; ++mft_no) {
        ntfs_inode *ni = ntfs_inode_open(vol, static_cast<MFT_REF>(mft_no));
        if (!ni) continue; // a record not in use
        std::string problem;
        // Goes by the inode's flag, so plain files and directories pass through unchanged and
        // uncounted.
        if (ni->flags & FILE_ATTR_REPARSE_POINT) {
            if (ntfs_remove_ntfs_reparse_data(ni))
                problem = failed("removing the reparse point of inode " + std::to_string(mft_no));
            else
                ++*removed;
        }
        // Closing writes the changed inode back, so its failure matters as much as that of the
        // removal, whose message takes precedence.
        if (ntfs_inode_close(ni) && problem.empty())
            problem = failed("closing inode " + std::to_string(mft_no));
        if (!problem.empty()) return problem;
    }
    return volume.close();
}

std::string repair_volume(const std::string &image) {
    std::string output;
    // The -d option has ntfsfix clear the volume's dirty flag.
    return ntfsvol::run({"ntfsfix", "-d", image}, &output) == 0 ? std::string() : output;
}

} // namespace e2e

// What cirrova-status makes of an entry: its state and pin, from the type
// lstat gives, the NTFS file attributes (system.ntfs_attrib) and, where the
// driver gives it, the reparse tag (system.ntfs_reparse_data). Each driver's
// values go through classify() alone, so a test can feed it the values a
// driver gives, including those of a driver this machine cannot mount.
#pragma once

#include "ntfs_constants.h"

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cirrova {

// Which driver serves the volume, as statfs's f_type tells (entry.h).
enum class Driver {
    ntfs_3g, // ntfs-3g or lowntfs-3g: attributes and reparse data
    ntfs3,   // the kernel's ntfs3: attributes by name only, no reparse data
    ntfs,    // the kernel's read-write ntfs (Linux 7.2 and later): as ntfs3
};
// The kernel's drivers that give the attributes: by name only, with no
// reparse tag, placeholders served as the plain files and folders they
// hold, and online-only files read as zeros.
constexpr bool is_kernel_driver(Driver d) {
    return d == Driver::ntfs3 || d == Driver::ntfs;
}
// The driver's name, as --json and the tests write it.
constexpr std::string_view name_of(Driver d) {
    return d == Driver::ntfs3 ? "ntfs3" : d == Driver::ntfs ? "ntfs" : "ntfs-3g";
}

enum class State {
    plain,
    plain_dir,
    cloud_dir,
    local,
    partial,
    online_only,
    reparse,     // a kernel driver: a file with a reparse point of a kind it does not tell
    reparse_dir, // a kernel driver: a folder with the reparse-point flag
    damaged_dir, // ntfs-3g: a folder with the reparse-point flag and no reparse point
};
constexpr std::array<std::string_view, 9> STATE_NAMES = {"plain",   "plain-dir",   "cloud-dir",
                                                         "local",   "partial",     "online-only",
                                                         "reparse", "reparse-dir", "damaged-dir"};
constexpr std::string_view name_of(State s) {
    return STATE_NAMES[static_cast<std::size_t>(s)];
}
// A file whose content is not, or not wholly, on the disk.
constexpr bool lacks_content(State s) {
    return s == State::partial || s == State::online_only;
}
constexpr bool is_directory_state(State s) {
    return s == State::plain_dir || s == State::cloud_dir || s == State::reparse_dir ||
           s == State::damaged_dir;
}

enum class Pin { none, pinned, unpinned };

struct Classified {
    State state = State::plain;
    Pin pin = Pin::none;
    // A placeholder ntfs-3g shows as a symbolic link: it has no plugin.
    bool unserved = false;
};

// `type` is the S_IFMT bits of lstat; `tag` the reparse tag, when read.
constexpr Classified classify(Driver driver, mode_t type, std::uint32_t attributes,
                              std::optional<std::uint32_t> tag) {
    using namespace ntfs;
    Classified c;
    if (attributes & FILE_ATTRIBUTE_PINNED)
        c.pin = Pin::pinned;
    else if (attributes & FILE_ATTRIBUTE_UNPINNED)
        c.pin = Pin::unpinned;

    const bool dir = S_ISDIR(type);
    const bool reparse = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    const bool offline = attributes & FILE_ATTRIBUTE_OFFLINE;
    const bool recall = attributes & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
    if (is_kernel_driver(driver)) {
        // ntfs3 and the kernel's ntfs show symbolic links and junctions as
        // links, every other reparse point as the file or folder it is, and
        // give no tag: the flag alone tells a placeholder from nothing else.
        if (dir)
            c.state = reparse ? State::reparse_dir : State::plain_dir;
        else if (!S_ISREG(type) || !reparse)
            c.state = State::plain;
        else
            c.state = offline ? State::online_only : recall ? State::partial : State::reparse;
        return c;
    }

    // ntfs-3g shows an inode whose flag promises a reparse point it lacks
    // (or whose tag is 0) as a symbolic link, also when it is a folder.
    if (S_ISLNK(type) && reparse && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        tag.value_or(0) == 0) {
        c.state = State::damaged_dir;
        return c;
    }
    const bool cloud = tag && is_cloud_tag(*tag);
    if (!cloud)
        c.state = dir ? State::plain_dir : State::plain;
    else if (dir || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        c.state = State::cloud_dir;
    else if (offline)
        c.state = State::online_only;
    else if (recall)
        c.state = State::partial;
    else
        c.state = State::local;
    // Without the plugin the driver shows a placeholder as a symbolic link.
    c.unserved = cloud && !dir && !S_ISREG(type);
    return c;
}

} // namespace cirrova

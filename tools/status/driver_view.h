// What ntfs-3g with the plugin would show of a file, emulated from its
// records, for the scan of a volume (--device): the report then reads the
// same values as from a walk of a mount.
#pragma once

#include "ntfs_scan.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace cirrova {

// What the driver would show of a file, emulated from its records: lstat's
// type and size, and the two extended attributes the report reads.
struct DriverView {
    mode_t type = S_IFREG;
    std::optional<std::uint64_t> size;
    std::uint32_t attributes = 0;
    std::optional<std::uint32_t> tag;
    bool allocated = false; // st_blocks > 0: the data holds clusters (or resident bytes)
};

// As ntfs-3g's getattr with the plugin, and its system.ntfs_attrib and
// system.ntfs_reparse_data, give them for `f`.
DriverView driver_view(const ntfs::ScannedFile &f);

} // namespace cirrova

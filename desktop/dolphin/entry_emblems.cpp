// Reading an entry as cirrova-status does (lib/state/entry.h), for the file
// managers' emblems. See entry_emblems.h.

#include "entry_emblems.h"

#include <sys/stat.h>

#include <cstddef>

namespace cirrova::dolphin {

namespace {

// Bounds the statfs answers kept, should a batch span many file systems.
constexpr std::size_t FILE_SYSTEMS_MAX = 64;

} // namespace

std::optional<Driver> EntryReader::driver_of(const std::string &path, dev_t dev, mode_t type) {
    if (auto known = drivers_.find(dev); known != drivers_.end()) return known->second;
    const FileSystemType fs = file_system_of(path.c_str(), type);
    if (fs.error) return std::nullopt; // not kept: it may fail only for now
    // Asked only of an entry with NTFS attributes: the "ntfs" type is then
    // the kernel's new driver, not its old one, which gives none.
    const Driver driver = cirrova::driver_of(fs.type);
    if (drivers_.size() >= FILE_SYSTEMS_MAX) drivers_.clear();
    drivers_.emplace(dev, driver);
    return driver;
}

std::optional<Appearance> EntryReader::read(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    // The attributes first: the file system of an entry without them (any
    // that is not NTFS) is never asked about. Any failure shows nothing.
    EntryAttributes a = attributes_.read_attributes(path.c_str());
    if (a.error) return std::nullopt;
    const std::optional<Driver> driver = driver_of(path, st.st_dev, st.st_mode);
    if (!driver) return std::nullopt;
    attributes_.read_tag(path.c_str(), *driver, a);
    if (a.error) return std::nullopt;
    return appearance(*driver, classify(*driver, st.st_mode & S_IFMT, a.attributes, a.tag));
}

} // namespace cirrova::dolphin

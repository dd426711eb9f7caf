// What a file manager draws on an entry of a mounted volume: the entry read
// as cirrova-status reads it (lib/state/entry.h: lstat, the driver from
// statfs, the NTFS attributes, the reparse tag where the driver gives it),
// classified with classify() and given its appearance with appearance().
#pragma once

#include <sys/types.h>

#include "appearance.h"
#include "entry.h"
#include "status_classify.h"

#include <optional>
#include <string>
#include <unordered_map>

namespace cirrova::dolphin {

class EntryReader {
  public:
    // The appearance of `path`, without following a symbolic link; nothing
    // when it is not on an NTFS volume whose attributes can be read, or
    // cannot be read.
    std::optional<Appearance> read(const std::string &path);

    // The driver of each file system is asked once (statfs) until this is
    // called: a device number may name another file system after a remount.
    void forget_file_systems() { drivers_.clear(); }

  private:
    // The driver serving the file system `path` (on device `dev`, of lstat
    // type `type`) is on; nothing when statfs fails.
    std::optional<Driver> driver_of(const std::string &path, dev_t dev, mode_t type);

    std::unordered_map<dev_t, Driver> drivers_;
    AttributeReader attributes_;
};

} // namespace cirrova::dolphin

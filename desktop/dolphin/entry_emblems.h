// What a file manager draws on an entry of a mounted volume: the entry read
// as cirrova-status reads it (lstat, the NTFS attributes, the reparse tag
// where the driver gives it, the driver from statfs), classified with
// classify() and put into words and emblems with shown().
#pragma once

#include <sys/types.h>

#include "availability.h"
#include "status_classify.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace cirrova::dolphin {

class EntryReader {
  public:
    EntryReader();

    // What `path` shows, without following a symbolic link; nothing when it
    // is not on an NTFS volume whose attributes can be read, or cannot be read.
    std::optional<Shown> read(const std::string &path);

    // The driver of each file system is asked once (statfs) until this is
    // called: a device number may name another file system after a remount.
    void forget_file_systems() { drivers_.clear(); }

  private:
    // The driver serving the file system `path` (on device `dev`) is on;
    // nothing for a file system that gives no attributes we can tell.
    std::optional<Driver> driver_of(const std::string &path, dev_t dev);

    std::unordered_map<dev_t, std::optional<Driver>> drivers_;
    std::vector<unsigned char> reparse_data_; // XATTR_SIZE_MAX bytes
};

} // namespace cirrova::dolphin

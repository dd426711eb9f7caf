// ntfsprogs run on an unmounted image, to check what a test left on it.
#pragma once

#include <string>

namespace ntfsvol {

// Runs `ntfsfix -n` on an unmounted image; its output if it finds a fault,
// an empty string if the volume is consistent.
std::string check_volume(const std::string &image);

// Reads the content of the file at `path` of an unmounted image with
// ntfscat, which bypasses any driver. Returns what went wrong, or an empty
// string.
std::string ntfscat(const std::string &image, const std::string &path, std::string *content);

} // namespace ntfsvol

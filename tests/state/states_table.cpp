// Prints what appearance(classify(...)) gives for every combination of a driver,
// an lstat type, a set of attribute bits and a reparse tag, one row each:
// DRIVER TYPE ATTRIBUTES TAG<TAB>TEXT<TAB>EMBLEMS (comma-separated), with
// ATTRIBUTES and TAG in hex and TAG "-" when none was read.
#include "appearance.h"
#include "ntfs_constants.h"
#include "status_classify.h"

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

int main() {
    using namespace cirrova;
    using namespace ntfs;
    const std::array<std::pair<Driver, const char *>, 3> drivers = {
        {{Driver::ntfs_3g, "ntfs-3g"}, {Driver::ntfs3, "ntfs3"}, {Driver::ntfs, "ntfs"}}};
    const std::array<std::pair<mode_t, const char *>, 4> types = {
        {{S_IFREG, "reg"}, {S_IFDIR, "dir"}, {S_IFLNK, "lnk"}, {S_IFIFO, "fifo"}}};
    // The bits classify() reads, and one it does not (ARCHIVE).
    const std::array<std::uint32_t, 7> bits = {FILE_ATTRIBUTE_DIRECTORY,
                                               FILE_ATTRIBUTE_REPARSE_POINT,
                                               FILE_ATTRIBUTE_OFFLINE,
                                               FILE_ATTRIBUTE_PINNED,
                                               FILE_ATTRIBUTE_UNPINNED,
                                               FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS,
                                               0x20};
    std::vector<std::optional<std::uint32_t>> tags = {std::nullopt, 0u};
    for (std::uint32_t variant = 0; variant < 16; ++variant)
        tags.push_back(cloud_tag(variant));
    // Near the family but not in it, and two other kinds (symbolic link, mount point).
    for (std::uint32_t other : {0x9000081Au, 0x9001001Au, SYMLINK_TAG, 0xA0000003u})
        tags.push_back(other);

    for (const auto &[driver, driver_name] : drivers)
        for (const auto &[type, type_name] : types)
            for (std::uint32_t subset = 0; subset < (1u << bits.size()); ++subset) {
                std::uint32_t attributes = 0;
                for (std::size_t i = 0; i < bits.size(); ++i)
                    if (subset & (1u << i)) attributes |= bits[i];
                for (const auto &tag : tags) {
                    const Appearance a =
                        appearance(driver, classify(driver, type, attributes, tag));
                    std::string emblems;
                    for (const auto name : a.emblems) {
                        if (!emblems.empty()) emblems += ',';
                        emblems += name;
                    }
                    char tag_text[16] = "-";
                    if (tag) std::snprintf(tag_text, sizeof tag_text, "%08x", *tag);
                    std::printf("%s %s %08x %s\t%s\t%s\n", driver_name, type_name, attributes,
                                tag_text, a.text.c_str(), emblems.c_str());
                }
            }
    return 0;
}

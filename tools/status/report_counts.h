// What the report keeps of each entry (a Row) and the counts of them (Totals).

#pragma once

#include <sys/types.h>

#include "status_classify.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cirrova::status {

// An entry as the reports write it: classified, and its bytes counted or not.
struct Row {
    std::string path;
    mode_t type = 0; // S_IFMT bits
    Driver driver = Driver::ntfs_3g;
    State state = State::plain;
    Pin pin = Pin::none;
    std::uint32_t attributes = 0;
    std::optional<std::uint32_t> tag;  // the reparse tag, when there is one
    std::optional<std::uint64_t> size; // none for directories, and where unknown
    bool unserved = false;             // a placeholder the driver has no plugin for
    bool repeat = false;               // a further name (hard link) of a file already met
    std::size_t root = 0;              // which PATH operand it was found under
};

// Counts are of entries (paths); a file with several hard links adds its
// bytes once, under its first name met.
struct Totals {
    std::array<std::uint64_t, STATE_NAMES.size()> count{}, bytes{};
    std::uint64_t entries = 0, pinned = 0, unpinned = 0;
    std::uint64_t other_names = 0;    // further names of files already counted
    std::uint64_t unreadable = 0;     // entries that could not be read
    std::uint64_t unread_folders = 0; // directories whose content could not be read
    std::uint64_t not_walked = 0;     // directory operands reported alone, for want of -r
    std::uint64_t foreign = 0;        // entries not on a volume served by ntfs-3g
    std::uint64_t foreign_file_systems = 0;
    // The same counts of entries on volumes the kernel's ntfs3 mounted.
    std::array<std::uint64_t, STATE_NAMES.size()> ntfs3_count{}, ntfs3_bytes{};
    std::uint64_t on_ntfs3 = 0;

    void add(const Row &e) {
        const auto s = static_cast<std::size_t>(e.state);
        ++entries;
        ++count[s];
        if (!e.repeat) bytes[s] += e.size.value_or(0);
        other_names += e.repeat;
        pinned += e.pin == Pin::pinned;
        unpinned += e.pin == Pin::unpinned;
        if (e.driver != Driver::ntfs3) return;
        ++on_ntfs3;
        ++ntfs3_count[s];
        if (!e.repeat) ntfs3_bytes[s] += e.size.value_or(0);
    }
    std::uint64_t of(State s, bool in_bytes = false) const {
        return (in_bytes ? bytes : count)[static_cast<std::size_t>(s)];
    }
    std::uint64_t on_ntfs3_of(State s, bool in_bytes = false) const {
        return (in_bytes ? ntfs3_bytes : ntfs3_count)[static_cast<std::size_t>(s)];
    }
    // Files ntfs3 reads as zeros, wholly (online-only) or perhaps in part (partial).
    std::uint64_t read_as_zeros() const {
        return on_ntfs3_of(State::online_only) + on_ntfs3_of(State::partial);
    }
};

} // namespace cirrova::status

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
    bool allocated = false;            // it has blocks on the disk (st_blocks > 0)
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
    // The same counts of entries on volumes the kernel's drivers (ntfs3,
    // ntfs) mounted, and how many each driver gave.
    std::array<std::uint64_t, STATE_NAMES.size()> kernel_count{}, kernel_bytes{};
    std::uint64_t on_ntfs3 = 0, on_ntfs = 0;
    // Online-only files that hold data on the disk (blocks allocated): what
    // was written into them where they were not served as placeholders.
    std::uint64_t online_with_data = 0, online_with_data_bytes = 0;

    void add(const Row &e) {
        const auto s = static_cast<std::size_t>(e.state);
        ++entries;
        ++count[s];
        if (!e.repeat) bytes[s] += e.size.value_or(0);
        other_names += e.repeat;
        pinned += e.pin == Pin::pinned;
        unpinned += e.pin == Pin::unpinned;
        if (e.state == State::online_only && e.allocated) {
            ++online_with_data;
            if (!e.repeat) online_with_data_bytes += e.size.value_or(0);
        }
        if (!is_kernel_driver(e.driver)) return;
        on_ntfs3 += e.driver == Driver::ntfs3;
        on_ntfs += e.driver == Driver::ntfs;
        ++kernel_count[s];
        if (!e.repeat) kernel_bytes[s] += e.size.value_or(0);
    }
    std::uint64_t of(State s, bool in_bytes = false) const {
        return (in_bytes ? bytes : count)[static_cast<std::size_t>(s)];
    }
    std::uint64_t on_kernel() const { return on_ntfs3 + on_ntfs; }
    std::uint64_t on_kernel_of(State s, bool in_bytes = false) const {
        return (in_bytes ? kernel_bytes : kernel_count)[static_cast<std::size_t>(s)];
    }
    // Files the kernel's drivers read as zeros, wholly (online-only) or
    // perhaps in part (partial).
    std::uint64_t read_as_zeros() const {
        return on_kernel_of(State::online_only) + on_kernel_of(State::partial);
    }
    // Which kernel drivers gave the entries, as the texts name them: "ntfs3",
    // "the kernel's ntfs", or both.
    std::string kernel_drivers() const {
        if (!on_ntfs) return "ntfs3";
        return on_ntfs3 ? "ntfs3 and the kernel's ntfs" : "the kernel's ntfs";
    }
};

} // namespace cirrova::status

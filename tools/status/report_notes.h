// What cirrova-status says on stderr at the end, from the counts: the notes
// and summaries, each with the command that goes on from there.

#pragma once

#include "report_counts.h"
#include "report_formats.h"
#include "status_report.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace cirrova::status {

// The note on directories reported alone for want of -r, with the command
// that walks them, as asked otherwise.
std::string not_walked_note(const Command &c, const std::vector<std::size_t> &roots);

// The summary of what the list left out whose content is not wholly on the
// disk, and of the `folders` the walk could not read, whose content it may
// have left out too; "" when it left out none.
std::string left_out_summary(const Command &c, const List &list, std::uint64_t folders);

// The warning of what the kernel's drivers (ntfs3, ntfs) read as zeros,
// again at the end, with its counts and the command that lists those files.
std::string kernel_summary(const Command &c, const Totals &t, const std::set<std::size_t> &roots);

// What is said of an online-only file that holds data on the disk (at
// `path`, printable): how it came, what the sync client may do with it and
// what to do; and at the end, their count.
std::string with_data_note(const std::string &path);
std::string with_data_summary(const Totals &t);

// What the kernel's drivers cannot tell of the folders with the
// reparse-point flag; `ntfs3` when ntfs3 gave some of the entries.
std::string reparse_dir_note(std::uint64_t folders, bool ntfs3);

} // namespace cirrova::status

// cirrova-status's source of entries on mounted file systems: each PATH
// operand, and with -r what it holds, read through the driver that mounted it
// (system.ntfs_attrib and system.ntfs_reparse_data from ntfs-3g, the first
// alone from the kernel's ntfs3), one entry at a time into the report.

#pragma once

#include "status_report.h"

namespace cirrova::status {

// Walks each of c.paths, in order, relative to the working directory, and
// with c.recursive what they hold, in byte order of names, never following
// a symbolic link; entries on a file system no NTFS driver serves are not
// classified, but walked for volumes mounted below. Feeds `sink`; says on
// `console` what it notes of a volume and shows its progress there.
void walk_paths(const Command &c, Sink &sink, Console &console);

} // namespace cirrova::status

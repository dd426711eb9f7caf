// Where cirrova-status's entries come from when it reads a volume itself
// (--device): one pass over the $MFT (lib/ntfs/ntfs_scan.h), then the tree the
// walk of an ntfs-3g mount with the plugin would meet, in the walk's order
// (each folder's names in byte order, depth first), each entry with the
// type, size, attributes and tag the driver would give it.
#pragma once

#include "status_report.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cirrova {

// An entry as the walk would have read it through the driver.
struct ScanEntry {
    std::string path;
    mode_t type = 0;                   // S_IFMT bits, as lstat would give them
    std::uint32_t attributes = 0;      // as system.ntfs_attrib gives them
    std::optional<std::uint32_t> tag;  // as system.ntfs_reparse_data gives it
    std::optional<std::uint64_t> size; // st_size; none where the scan cannot tell
    bool allocated = false;            // st_blocks > 0: its data has clusters on the disk
    std::uint64_t links = 1;           // the names the record counts (st_nlink)
    std::size_t root = 0;              // the PATH operand it was found under
    std::uint64_t record = 0;          // its MFT record (st_ino)
};

class ScanSink {
  public:
    virtual ~ScanSink() = default;
    // An entry, in the walk's order.
    virtual void entry(ScanEntry &&e) = 0;
    // What could not be read under `path`; `folder`: what it holds is missing.
    virtual void error(const std::string &path, const std::string &message, bool folder) = 0;
    // Messages for the user: said always, or notes that -q turns off.
    virtual void say(const std::string &text) = 0;
    virtual void note(const std::string &text) = 0;
    // A directory operand reported alone, for want of -r.
    virtual void not_walked(std::size_t root) = 0;
};

// What a scan found of the volume as a whole.
struct ScanResult {
    bool opened = false; // false: the device could not be read as NTFS at all
    std::uint64_t entries = 0, bytes_read = 0;
    // Records taken from the $MFT, and of them the in-use base records (files).
    std::uint64_t records = 0, files = 0;
    // Entries of the tree's tables kept by file: they grow with `files`,
    // never with the records the $MFT claims.
    std::uint64_t table_entries = 0;
};

// Reads `device` and reports the PATH operands `paths` (inside the volume,
// "/" its root) to `sink`; with `recursive`, what directories hold too.
ScanResult scan_device(const std::string &device, const std::vector<std::string> &paths,
                       bool recursive, ScanSink &sink);

namespace status {
// cirrova-status --device: reads c.device and feeds the report `sink` with
// what a walk of c.paths on an ntfs-3g mount of it would, saying on
// `console` what it notes of the volume.
void scan_paths(const Command &c, Sink &sink, Console &console);
} // namespace status

} // namespace cirrova

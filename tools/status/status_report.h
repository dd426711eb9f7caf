// cirrova-status's report, apart from where its entries come from. A source
// (the walk of mounted file systems, status_walk.h, or the scan of a volume,
// status_scan.h) finds entries and feeds them, one at a time, to a Sink: the
// report, which classifies each, counts it and writes it as the command asked
// (the table, --list, -0, --json), then the totals, the notes and the
// summaries at the end. Both write their messages and the progress line
// through one Console, and names for people with printable().

#pragma once

#include "console.h"
#include "report_text.h"
#include "status_classify.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cirrova::status {

// What was asked, as the command line gave it.
struct Command {
    std::string program; // argv[0], to write commands the user can run again
    bool recursive = false, json = false, null = false, human_sizes = false, quiet = false;
    std::optional<std::set<State>> listed; // --list's states
    std::vector<std::string> paths;        // the PATH operands, "." if none was given
    bool paths_given = false;              // false: the working directory, by default
    std::string device;                    // --device: the volume read itself, the PATHs inside it
};

// One entry a source found: its name, and what classifies and counts it.
struct Entry {
    // As the user knows it: the PATH operand, or a name below it joined to
    // it with "/". Any bytes but NUL; the report escapes what it must.
    std::string path;
    std::size_t root = 0; // the index in Command::paths of the operand it was found under
    mode_t type = 0;      // S_IFMT bits: S_IFDIR, S_IFREG, S_IFLNK...; a placeholder
                          // the driver has no plugin for is the link it shows
    Driver driver = Driver::ntfs_3g;    // how the attributes were read
    std::uint32_t attributes = 0;       // the NTFS file attributes (system.ntfs_attrib)
    std::optional<std::uint32_t> tag;   // the reparse tag, where there is one and it was read
    std::uint64_t size = 0;             // its length in bytes; not counted for a directory
    bool allocated = false;             // it has blocks on the disk (lstat's st_blocks > 0)
    bool size_known = true;             // false: the source cannot tell it (shown as "?")
    std::uint64_t links = 1;            // the names the file has; more than 1: a hard link
    std::uint64_t volume = 0, file = 0; // the file's identity (st_dev, st_ino): each further
                                        // name of a file with links > 1 has the same pair
};

// What a source tells the report. Paths are as in Entry.
class Sink {
  public:
    virtual ~Sink() = default;
    // An entry read.
    virtual void entry(const Entry &e) = 0;
    // `path` could not be read, for `message` (said on stderr, counted); a
    // `folder` is a directory whose content, or some of it, was not read.
    virtual void unreadable(const std::string &path, const std::string &message, bool folder) = 0;
    // `path` is on a file system no NTFS driver serves, or one nothing on
    // can be classified: counted, not reported. `first` for the first entry
    // met on that file system, whose `message` is said.
    virtual void foreign(const std::string &path, const std::string &message, bool first) = 0;
    // The directory operand numbered `root` was reported without what it
    // holds, for want of -r.
    virtual void not_walked(std::size_t root) = 0;
};

// The report `c` asks for, writing to stdout and through `console`.
class Report : public Sink {
  public:
    // Once every source has fed it: the totals, the notes and the
    // summaries; the exit status.
    virtual int finish() = 0;
};
std::unique_ptr<Report> make_report(const Command &c, Console &console);

} // namespace cirrova::status

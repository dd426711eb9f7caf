// cirrova-status: tells which files under the given paths on an NTFS volume
// mounted by ntfs-3g have their content on the disk, and which are cloud-sync
// placeholders whose content is only online. It reads the two extended
// attributes the driver exposes, system.ntfs_attrib and
// system.ntfs_reparse_data, and needs nothing else from the volume. On a
// volume the kernel's ntfs3 or its read-write ntfs mounted, which give the
// first by name only, it classifies what the attributes tell and warns of
// what they read as zeros.
// With --device it reads a volume itself instead, mounted or not, and gives
// the report a walk of it mounted by ntfs-3g with the plugin would give.

#include <getopt.h>

#include "status_classify.h"
#include "status_report.h"
#include "status_scan.h"
#include "status_walk.h"
#include "version.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace {

using cirrova::State;
using cirrova::STATE_NAMES;
using namespace cirrova::status;

// ------------------------------------------------------------ the command

constexpr char USAGE[] =
    R"(Usage: cirrova-status [-r] [-q] [-h] [--json | --list STATE[,STATE...] [-0]] [PATH...]
       cirrova-status --device DEVICE [OPTIONS] [PATH...]

Tells, for each PATH (the working directory if none) on an NTFS volume
mounted by ntfs-3g, whether its content is on the disk or only online: the
cloud-sync placeholders Windows sync clients leave, beside ordinary files.
Symbolic links are reported, never followed. On a volume the kernel's ntfs3
driver mounted, or its read-write ntfs (Linux 7.2 and later), it tells what
the NTFS attributes alone can (see below).

States:
  plain        not a placeholder, and not a directory: content on the disk
  plain-dir    a directory that is not a placeholder
  cloud-dir    a placeholder directory
  local        a placeholder file whose content is on the disk
  partial      a placeholder file that may have only part of its content on
               the disk (recall on data access, not offline)
  online-only  a placeholder file with no content on the disk (offline)
  damaged-dir  a folder with the reparse-point flag but no reparse point:
               ntfs-3g shows it as a broken symbolic link, and what it
               holds cannot be reached (ntfs3's mkdir in a placeholder
               folder leaves one; DAMAGED FOLDERS in cirrova-status(1)
               tells how to mend it)
On ntfs3 and the kernel's ntfs, which give no reparse tags:
  reparse      a file with a reparse point, neither offline nor recall on
               data access: a local placeholder, or another kind
  reparse-dir  a folder with the reparse-point flag: a placeholder folder,
               or one ntfs3 damaged
Besides its state, an entry may be pinned (always kept on the device) or
unpinned (its content may be freed).

Options:
  -r, --recursive   walk directories, and what they hold; without it, a
                    directory PATH is reported alone, the totals say that
                    what it holds is not counted, and a note on stderr
                    gives the command that walks it
      --json        write JSON instead of a table
      --list STATES print only the paths in these states (comma-separated),
                    one a line, as they are; a name that holds a newline is
                    not listed but reported as an error (use -0)
  -0, --null        with --list, end each path with a NUL byte instead of a
                    newline (for rsync --from0, tar --null, xargs -0)
  -h, --human-readable
                    write the table's sizes as ls -lh does (4.9K, 20K, 4.0M;
                    powers of 1024, rounded up); JSON keeps bytes
  -q, --quiet       print no progress line, no summary of what --list left
                    out, and no note on directories not walked, on volumes
                    mounted read-only or on what ntfs3 cannot tell of
                    folders; what ntfs3 reads as zeros is still said
      --device DEVICE
                    read the NTFS volume on DEVICE (a partition, or an image
                    of one) itself, mounted or not, instead of walking a
                    mount: the report a walk of it mounted by ntfs-3g with
                    the plugin gives, from its root; each PATH is then a
                    path inside the volume ("." or "/", its root, if none).
                    Reading a disk needs root or the disk group; see READING
                    A VOLUME DIRECTLY in cirrova-status(1)
      --help        show this help and exit
      --version     show the version and exit

With --list (and -0 too), a summary on stderr at the end counts the
online-only and partial files the chosen states left out, with their bytes
and the command that lists them, and the folders that could not be read,
whose content is not counted. While a walk runs, stderr is a terminal and
stdout is not a pipe or a socket, one line shows the entries seen and the
directory being read; it is cleared at the end, and on SIGINT or SIGTERM. A note says
once when a volume is mounted read-only (as ntfs-3g mounts a disk that
Windows left hibernated).

ntfs3 serves online-only files as zeros: reading or copying one gives
zeros, with no error. On a volume it mounted, stderr says so first, and
again at the end with how many online-only and partial files (and bytes)
read so; --list online-only,partial lists them. The same holds on the
kernel's read-write ntfs, told from its old read-only one (whose volumes
nothing is classified on) by system.ntfs_attrib, which only it gives.

An online-only file with blocks on the disk holds data (the kernel's ntfs
takes writes into one): each is named on stderr, with what to do, and
counted at the end.

Counts are of entries (paths). A file with several hard links adds its bytes
to the totals once (by device and inode).

The table escapes backslashes, control characters and bytes that are not
UTF-8 in names (\\, \n, \t, \xHH). JSON keeps UTF-8 and writes each byte
HH that is not UTF-8 as \udcHH, which Python's "surrogateescape" turns back
into the byte.

Exit status: 0 if every entry was read (and, with --list, could be listed),
1 if some could not be read, were not on a volume served by ntfs-3g, ntfs3
or the kernel's ntfs, were damaged folders, or held a newline in a list
without -0, 2 on a usage error, 3 if everything was read but ntfs3 or the
kernel's ntfs mounted the volume and reads online-only or partial files
found there as zeros.
)";

// Prints the message after the program's name, points to --help on a second line and ends the
// process with status 2, the one the help text gives for usage errors. It never returns, so
// callers need no code after it: parse_states goes on to use its iterator without a second check.
// std::exit doesn't destroy the locals of main; each call comes before main creates the Console
// and the Report.
[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "cirrova-status: %s\nTry 'cirrova-status --help'.\n", message.c_str());
    std::exit(2);
}

// Turns the argument of --list into a set of states, one word between commas at a time. A state
// named twice is kept once. The result is never empty, because the only return comes after an
// insert; a word that isn't a state name ends the program through usage_error.
std::set<State> parse_states(std::string_view text) {
    std::set<State> states;
    // The loop has no condition of its own: it ends at the return below or in usage_error. start
    // never exceeds text.size(), so substr can't throw.
    for (std::size_t start = 0;;) {
        // find gives npos when no comma is left, and min turns that into the end of the text. For
        // "local,partial" the first pass has start 0 and comma 5, the second start 6 and comma 13,
        // which is the size.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view word = text.substr(start, comma - start);
        // The match is exact: case counts and blanks aren't trimmed, so "local, partial" looks up
        // " partial" with its leading space.
        const auto it = std::find(STATE_NAMES.begin(), STATE_NAMES.end(), word);
        if (it == STATE_NAMES.end()) {
            std::string known;
            // Joins the names for the message. The separator goes in front of a name, and is left
            // out while the string is still empty, so none trails at the end.
            for (std::string_view name : STATE_NAMES)
                known += (known.empty() ? "" : ", ") + std::string(name);
            usage_error("--list: '" + std::string(word) + "' is not a state (" + known + ")");
        }
        // The position in STATE_NAMES is taken as the value of the State, so the array and the
        // enum must keep the same order: the third name becomes the State with value 2.
        states.insert(static_cast<State>(it - STATE_NAMES.begin()));
        // This test has to come before start moves on: past the last word, comma + 1 would lie
        // beyond the end and the next substr would throw. A trailing comma isn't the end, so
        // "local," goes round again with an empty word at start 6.
        if (comma == text.size()) return states;
        start = comma + 1;
    }
}

} // namespace

int main(int argc, char **argv) {
    // Values for options that have no short letter. They start at 256, above any character code,
    // so that getopt_long's result can't be mistaken for a letter such as 'r'.
    enum { JSON = 256, LIST, DEVICE, HELP, VERSION };
    // With a null flag pointer, getopt_long returns the last field, so a long option that shares
    // its letter with a short one reaches the same case. The row of zeros ends the table.
    static const option options[] = {
        {"recursive", no_argument, nullptr, 'r'},
        {"null", no_argument, nullptr, '0'},
        {"quiet", no_argument, nullptr, 'q'},
        {"human-readable", no_argument, nullptr, 'h'},
        {"json", no_argument, nullptr, JSON},
        {"list", required_argument, nullptr, LIST},
        {"device", required_argument, nullptr, DEVICE},
        {"help", no_argument, nullptr, HELP},
        {"version", no_argument, nullptr, VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // The user's character set, for the widths of names on the progress line.
    std::setlocale(LC_CTYPE, "");
    Command c;
    // A program can be started with argc 0, and argv[0] is then a null pointer; the fixed name
    // stands in for it.
    c.program = argc > 0 ? argv[0] : "cirrova-status";
    // No letter in "r0qh" has a colon, so no short option takes an argument; --list and --device
    // exist only in their long form.
    for (int opt; (opt = getopt_long(argc, argv, "r0qh", options, nullptr)) != -1;) {
        switch (opt) {
        case 'r':
            c.recursive = true;
            break;
        // The character '0', not the number zero.
        case '0':
            c.null = true;
            break;
        case 'q':
            c.quiet = true;
            break;
        case 'h':
            c.human_sizes = true;
            break;
        case JSON:
            c.json = true;
            break;
        case LIST:
            // A repeated --list replaces the earlier set instead of adding to it, though each
            // argument is checked as it is met.
            c.listed = parse_states(optarg);
            break;
        case DEVICE:
            // An empty device means "walk a mount" further down, so "--device=" has to be refused
            // here or it would silently walk the paths instead.
            if (!*optarg) usage_error("--device needs a device or an image");
            c.device = optarg;
            break;
        // Answers at once, before the checks on combinations: "--json --list local --help" prints
        // the help and returns 0. A bad option placed ahead of it still ends with status 2.
        case HELP:
            std::fputs(USAGE, stdout);
            return 0;
        case VERSION:
            cirrova::print_version("cirrova-status");
            return 0;
        default: // getopt has said what was wrong
            std::fputs("Try 'cirrova-status --help'.\n", stderr);
            return 2;
        }
    }
    // Combinations are checked after the loop, so the order of the options on the command line
    // doesn't matter.
    if (c.json && c.listed) usage_error("--json and --list exclude each other");
    if (c.null && !c.listed) usage_error("-0 needs --list");
    // optind now stands at the first argument that isn't an option; whatever follows is a path.
    c.paths.assign(argv + optind, argv + argc);
    // Has to be noted before the default is added, since afterwards the list is never empty and a
    // "." typed by the user would look the same.
    c.paths_given = !c.paths.empty();
    // The default suits both modes: the working directory in a walk, the root of the volume with
    // --device.
    if (!c.paths_given) c.paths.emplace_back(".");

    Console console(c.quiet);
    // The report is declared after the command and the console, so it is destroyed before either
    // of them.
    const std::unique_ptr<Report> report = make_report(c, console);
    // Both ways of reading feed the same report, so the output options apply whichever one runs.
    if (c.device.empty())
        walk_paths(c, *report, console);
    else
        scan_paths(c, *report, console);
    // What finish returns becomes the exit status, so it is called only once the walk or the scan
    // is over.
    return report->finish();
}

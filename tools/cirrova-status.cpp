// cirrova-status: tells which files under the given paths on an NTFS volume
// mounted by ntfs-3g have their content on the disk, and which are cloud-sync
// placeholders whose content is only online. It reads the two extended
// attributes the driver exposes, system.ntfs_attrib and
// system.ntfs_reparse_data, and needs nothing else from the volume.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include "ntfs_constants.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// ------------------------------------------------------------ what is read

using namespace ntfs;

enum class State { plain, plain_dir, cloud_dir, local, partial, online_only };
constexpr std::array<std::string_view, 6> STATE_NAMES = {"plain", "plain-dir", "cloud-dir",
                                                         "local", "partial",   "online-only"};
constexpr std::string_view name_of(State s) {
    return STATE_NAMES[static_cast<std::size_t>(s)];
}

enum class Pin { none, pinned, unpinned };

struct Entry {
    std::string path;
    mode_t type = 0; // S_IFMT bits of lstat
    State state = State::plain;
    Pin pin = Pin::none;
    std::uint32_t attributes = 0;
    std::optional<std::uint32_t> tag;  // the reparse tag, when there is one
    std::optional<std::uint64_t> size; // none for directories, and where unknown
    bool unserved = false;             // a placeholder the driver has no plugin for
};

std::uint32_t le32(const unsigned char *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// What reading an entry's attributes gave: the attributes and tag, or errno.
struct Attributes {
    int error = 0;
    std::uint32_t attributes = 0;
    std::optional<std::uint32_t> tag;
};

// Reads the attributes of `name`, relative to the working directory, without
// following a symbolic link.
Attributes read_attributes(const char *name) {
    Attributes a;
    unsigned char value[4];
    ssize_t n = lgetxattr(name, "system.ntfs_attrib", value, sizeof value);
    if (n != sizeof value) {
        // ntfs-3g always has a 4-byte value; a file system without it says
        // ENOTSUP, or ENODATA when it stores arbitrary system.* names.
        a.error = n < 0 ? errno : EBADMSG;
        return a;
    }
    a.attributes = le32(value);
    // Only an inode with a reparse point has reparse data: this saves a
    // request to the driver for every ordinary entry.
    if (!(a.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return a;
    // Large enough for any extended attribute value (XATTR_SIZE_MAX).
    static std::array<unsigned char, 65536> data;
    n = lgetxattr(name, "system.ntfs_reparse_data", data.data(), data.size());
    if (n < 0) {
        if (errno != ENODATA) a.error = errno; // ENODATA: it went in between
    } else if (n >= 4) {
        a.tag = le32(data.data());
    }
    return a;
}

Entry classify(std::string path, const struct stat &st, const Attributes &a) {
    Entry e;
    e.path = std::move(path);
    e.type = st.st_mode & S_IFMT;
    e.attributes = a.attributes;
    e.tag = a.tag;
    const bool dir = S_ISDIR(st.st_mode);
    const bool cloud = a.tag && is_cloud_tag(*a.tag);
    if (!cloud)
        e.state = dir ? State::plain_dir : State::plain;
    else if (dir || (a.attributes & FILE_ATTRIBUTE_DIRECTORY))
        e.state = State::cloud_dir;
    else if (a.attributes & FILE_ATTRIBUTE_OFFLINE)
        e.state = State::online_only;
    else if (a.attributes & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS)
        e.state = State::partial;
    else
        e.state = State::local;

    if (a.attributes & FILE_ATTRIBUTE_PINNED)
        e.pin = Pin::pinned;
    else if (a.attributes & FILE_ATTRIBUTE_UNPINNED)
        e.pin = Pin::unpinned;

    // Without the plugin the driver shows a placeholder as a symbolic link,
    // whose size is that of a made-up target.
    e.unserved = cloud && !dir && !S_ISREG(st.st_mode);
    if (!dir && !e.unserved) e.size = static_cast<std::uint64_t>(st.st_size);
    return e;
}

// ----------------------------------------------------------- writing names

// A UTF-8 sequence at the start of `s`: its length, or 0 if it is not valid
// (overlong forms, surrogates and values past U+10FFFF are not).
std::size_t utf8_length(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(0);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return n;
}

// For people: one line per entry. Backslash, control characters and bytes
// that are not UTF-8 are written as C escapes (\\, \n, \t, \xHH).
std::string shown(std::string_view s) {
    std::string out;
    char hex[8];
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_length(s.substr(i));
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (n == 0 || c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out.append(s, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out;
}

// For scripts: a JSON string. Valid UTF-8 is kept; a byte that is not is
// written as the lone surrogate \udcHH (HH its value), as Python's
// "surrogateescape" decodes it, so that no name is lost.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    char esc[8];
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_length(s.substr(i));
        if (n == 0) {
            std::snprintf(esc, sizeof esc, "\\udc%02x", c);
            out += esc;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            }
        } else {
            out.append(s, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out + "\"";
}

std::string human(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t u = 0;
    while (value >= 1024 && u + 1 < std::size(units)) {
        value /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[u]);
    return std::string(text) + " (" + std::to_string(bytes) + " bytes)";
}

// ------------------------------------------------------------ the reports

struct Totals {
    std::array<std::uint64_t, STATE_NAMES.size()> count{}, bytes{};
    std::uint64_t entries = 0, pinned = 0, unpinned = 0;
    std::uint64_t unreadable = 0; // entries that could not be read
    std::uint64_t foreign = 0;    // entries not on a volume served by ntfs-3g
    std::uint64_t foreign_file_systems = 0;

    void add(const Entry &e) {
        const auto s = static_cast<std::size_t>(e.state);
        ++entries;
        ++count[s];
        bytes[s] += e.size.value_or(0);
        pinned += e.pin == Pin::pinned;
        unpinned += e.pin == Pin::unpinned;
    }
    std::uint64_t of(State s, bool in_bytes = false) const {
        return (in_bytes ? bytes : count)[static_cast<std::size_t>(s)];
    }
};

class Report {
  public:
    virtual ~Report() = default;
    virtual void entry(const Entry &e) = 0;
    // What could not be read; it has been said on stderr already.
    virtual void error(std::string_view, std::string_view) {}
    virtual void finish(const Totals &) {}
};

const char *pin_name(Pin p) {
    return p == Pin::pinned ? "pinned" : p == Pin::unpinned ? "unpinned" : nullptr;
}

std::string size_text(const Entry &e) {
    if (e.size) return std::to_string(*e.size);
    return e.state == State::plain_dir || e.state == State::cloud_dir ? "-" : "?";
}

class Table : public Report {
  public:
    Table() { std::printf("%-12s %-8s %12s  %s\n", "STATE", "PIN", "SIZE", "PATH"); }
    void entry(const Entry &e) override {
        const char *pin = pin_name(e.pin);
        std::printf("%-12s %-8s %12s  %s\n", name_of(e.state).data(), pin ? pin : "-",
                    size_text(e).c_str(), shown(e.path).c_str());
    }
    void finish(const Totals &t) override {
        std::string states;
        for (std::size_t s = 0; s < STATE_NAMES.size(); ++s)
            if (t.count[s])
                states += (states.empty() ? ": " : ", ") + std::to_string(t.count[s]) + " " +
                          std::string(STATE_NAMES[s]);
        std::printf("\n%s%s\n", counted(t.entries, "entry", "entries").c_str(), states.c_str());
        std::printf("On this disk:  %s in %s\n",
                    human(t.of(State::plain, true) + t.of(State::local, true)).c_str(),
                    counted(t.of(State::plain) + t.of(State::local), "plain or local entry",
                            "plain and local entries")
                        .c_str());
        if (t.of(State::partial))
            std::printf("Partial:       %s in %s, some of it perhaps only online\n",
                        human(t.of(State::partial, true)).c_str(),
                        counted(t.of(State::partial), "file", "files").c_str());
        std::printf("Online only:   %s in %s\n", human(t.of(State::online_only, true)).c_str(),
                    counted(t.of(State::online_only), "file", "files").c_str());
        if (t.pinned || t.unpinned)
            std::printf("Pinned: %" PRIu64 ", unpinned: %" PRIu64 "\n", t.pinned, t.unpinned);
        if (t.unreadable)
            std::printf("Not read:      %s (see the messages)\n",
                        counted(t.unreadable, "entry", "entries").c_str());
        if (t.foreign)
            std::printf("Not on ntfs-3g: %s on %s\n",
                        counted(t.foreign, "entry", "entries").c_str(),
                        counted(t.foreign_file_systems, "file system", "file systems").c_str());
    }

  private:
    static std::string counted(std::uint64_t n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    }
};

class Json : public Report {
  public:
    Json() { std::fputs("{\"entries\": [", stdout); }
    void entry(const Entry &e) override {
        const char *pin = pin_name(e.pin);
        const char *type = S_ISDIR(e.type)   ? "directory"
                           : S_ISREG(e.type) ? "file"
                           : S_ISLNK(e.type) ? "symlink"
                                             : "other";
        std::printf("%s\n{\"path\": %s, \"state\": \"%s\", \"pin\": %s, \"type\": \"%s\", "
                    "\"size\": %s, \"attributes\": %" PRIu32 ", \"tag\": %s}",
                    first_ ? "" : ",", json_string(e.path).c_str(), name_of(e.state).data(),
                    pin ? ("\"" + std::string(pin) + "\"").c_str() : "null", type,
                    e.size ? std::to_string(*e.size).c_str() : "null", e.attributes,
                    e.tag ? std::to_string(*e.tag).c_str() : "null");
        first_ = false;
    }
    void error(std::string_view path, std::string_view message) override {
        errors_ += (errors_.empty() ? "\n" : ",\n") + std::string("{\"path\": ") +
                   json_string(path) + ", \"error\": " + json_string(message) + "}";
    }
    void finish(const Totals &t) override {
        std::printf("\n],\n\"errors\": [%s\n],\n\"summary\": {\"entries\": %" PRIu64
                    ", \"states\": {",
                    errors_.c_str(), t.entries);
        for (std::size_t s = 0; s < STATE_NAMES.size(); ++s)
            std::printf("%s\"%s\": {\"count\": %" PRIu64 ", \"bytes\": %" PRIu64 "}", s ? ", " : "",
                        STATE_NAMES[s].data(), t.count[s], t.bytes[s]);
        std::printf("},\n\"local_bytes\": %" PRIu64 ", \"partial_bytes\": %" PRIu64
                    ", \"online_only_bytes\": %" PRIu64 ", \"pinned\": %" PRIu64
                    ", \"unpinned\": %" PRIu64 ", \"unreadable\": %" PRIu64
                    ", \"not_on_ntfs_3g\": %" PRIu64 "}}\n",
                    t.of(State::plain, true) + t.of(State::local, true), t.of(State::partial, true),
                    t.of(State::online_only, true), t.pinned, t.unpinned, t.unreadable, t.foreign);
    }

  private:
    bool first_ = true;
    std::string errors_;
};

// Only the paths of the chosen states, as they are, for other tools to read.
class List : public Report {
  public:
    List(std::set<State> states, char end) : states_(std::move(states)), end_(end) {}
    void entry(const Entry &e) override {
        if (!states_.count(e.state)) return;
        std::fwrite(e.path.data(), 1, e.path.size(), stdout);
        std::fputc(end_, stdout);
    }

  private:
    std::set<State> states_;
    char end_;
};

// --------------------------------------------------------------- the walk

std::string join(const std::string &dir, const std::string &name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

class Walker {
  public:
    Walker(Report &report, bool recursive) : report_(report), recursive_(recursive) {
        // Entries are read relative to the working directory, which the walk
        // moves into each directory: no path is resolved twice, however deep.
        origin_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~Walker() {
        if (origin_ >= 0) close(origin_);
    }

    void walk(const std::string &path) {
        if (origin_ < 0) {
            fail(path, "cannot open the working directory", errno);
            return;
        }
        if (fchdir(origin_) != 0) {
            fail(path, "cannot return to the working directory", errno);
            return;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            fail(path, errno);
            return;
        }
        if (!visit(path.c_str(), path, st) || !recursive_ || !S_ISDIR(st.st_mode)) return;
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        descend(fd, path, st);
    }

    const Totals &totals() const { return totals_; }

  private:
    void fail(const std::string &path, std::string_view what, int error = 0) {
        std::string message(what);
        if (error) message += std::string(": ") + std::strerror(error);
        std::fprintf(stderr, "cirrova-status: %s: %s\n", shown(path).c_str(), message.c_str());
        report_.error(path, message);
        ++totals_.unreadable;
    }
    void fail(const std::string &path, int error) { fail(path, std::strerror(error)); }

    // Reads and reports `name` (relative to the working directory), known to
    // the user as `path`. Whether it was read.
    bool visit(const char *name, const std::string &path, const struct stat &st) {
        const Attributes a = read_attributes(name);
        if (a.error == ENOTSUP || a.error == ENODATA) {
            ++totals_.foreign;
            if (foreign_devices_.insert(st.st_dev).second) {
                ++totals_.foreign_file_systems;
                const std::string message =
                    "not on an NTFS volume served by ntfs-3g (the file system has no "
                    "system.ntfs_attrib); nothing on this file system is classified";
                std::fprintf(stderr, "cirrova-status: %s: %s\n", shown(path).c_str(),
                             message.c_str());
                report_.error(path, message);
            }
            return true; // a directory is still walked, for volumes mounted below
        }
        if (a.error) {
            fail(path, "cannot read its NTFS attributes", a.error);
            return false;
        }
        const Entry e = classify(path, st, a);
        totals_.add(e);
        report_.entry(e);
        if (e.unserved) {
            if (!warned_unserved_)
                std::fprintf(stderr,
                             "cirrova-status: %s: a placeholder shown as a symbolic link: the "
                             "driver has no plugin for cloud placeholders (is Cirrova "
                             "installed?); their sizes are unknown\n",
                             shown(path).c_str());
            warned_unserved_ = true;
            if (e.state == State::cloud_dir && recursive_)
                fail(path, "cannot walk this placeholder directory: the driver shows it as a "
                           "symbolic link");
        }
        return true;
    }

    // Walks the directory open as `fd` (or the error in errno if -1), which
    // lstat gave as `st`. Takes `fd`.
    void descend(int fd, const std::string &path, const struct stat &st) {
        if (fd < 0) {
            fail(path, "cannot open the directory", errno);
            return;
        }
        struct stat opened;
        if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            close(fd);
            fail(path, "changed while being read");
            return;
        }
        for (const auto &[dev, ino] : ancestors_)
            if (dev == st.st_dev && ino == st.st_ino) {
                close(fd);
                fail(path, "a directory that holds itself (a loop in the file system)");
                return;
            }
        if (fchdir(fd) != 0) {
            close(fd);
            fail(path, "cannot enter the directory", errno);
            return;
        }
        DIR *dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            fail(path, "cannot read the directory", errno);
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (const dirent *d = readdir(dir)) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                names.emplace_back(d->d_name);
            errno = 0;
        }
        if (errno) fail(path, "cannot read the whole directory", errno);
        // In byte order, the same whatever the file system's own order.
        std::sort(names.begin(), names.end());

        ancestors_.emplace_back(st.st_dev, st.st_ino);
        for (const std::string &name : names) {
            const std::string child = join(path, name);
            struct stat cst;
            if (fstatat(dirfd(dir), name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(child, errno);
                continue;
            }
            if (!visit(name.c_str(), child, cst) || !S_ISDIR(cst.st_mode)) continue;
            descend(
                openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                child, cst);
            if (fchdir(dirfd(dir)) != 0) {
                fail(path, "cannot return to the directory", errno);
                break;
            }
        }
        ancestors_.pop_back();
        closedir(dir);
    }

    Report &report_;
    bool recursive_;
    int origin_;
    Totals totals_;
    std::set<dev_t> foreign_devices_;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
    bool warned_unserved_ = false;
};

// ------------------------------------------------------------ the command

constexpr char USAGE[] =
    R"(Usage: cirrova-status [-r] [--json | --list STATE[,STATE...] [-0]] [PATH...]

Tells, for each PATH (the working directory if none) on an NTFS volume
mounted by ntfs-3g, whether its content is on the disk or only online: the
cloud-sync placeholders Windows sync clients leave, beside ordinary files.
Symbolic links are reported, never followed.

States:
  plain        not a placeholder, and not a directory: content on the disk
  plain-dir    a directory that is not a placeholder
  cloud-dir    a placeholder directory
  local        a placeholder file whose content is on the disk
  partial      a placeholder file that may have only part of its content on
               the disk (recall on data access, not offline)
  online-only  a placeholder file with no content on the disk (offline)
Besides its state, an entry may be pinned (always kept on the device) or
unpinned (its content may be freed).

Options:
  -r, --recursive   walk directories, and what they hold
      --json        write JSON instead of a table
      --list STATES print only the paths in these states (comma-separated),
                    one a line, as they are
  -0, --null        with --list, end each path with a NUL byte instead of a
                    newline (for rsync --from0, tar --null, xargs -0)
      --help        show this help

The table escapes backslashes, control characters and bytes that are not
UTF-8 in names (\\, \n, \t, \xHH). JSON keeps UTF-8 and writes each byte
HH that is not UTF-8 as \udcHH, which Python's "surrogateescape" turns back
into the byte.

Exit status: 0 if every entry was read, 1 if some could not be read or were
not on a volume served by ntfs-3g, 2 on a usage error.
)";

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "cirrova-status: %s\nTry 'cirrova-status --help'.\n", message.c_str());
    std::exit(2);
}

std::set<State> parse_states(std::string_view text) {
    std::set<State> states;
    for (std::size_t start = 0;;) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view word = text.substr(start, comma - start);
        const auto it = std::find(STATE_NAMES.begin(), STATE_NAMES.end(), word);
        if (it == STATE_NAMES.end()) {
            std::string known;
            for (std::string_view name : STATE_NAMES)
                known += (known.empty() ? "" : ", ") + std::string(name);
            usage_error("--list: '" + std::string(word) + "' is not a state (" + known + ")");
        }
        states.insert(static_cast<State>(it - STATE_NAMES.begin()));
        if (comma == text.size()) return states;
        start = comma + 1;
    }
}

} // namespace

int main(int argc, char **argv) {
    enum { JSON = 256, LIST, HELP };
    static const option options[] = {
        {"recursive", no_argument, nullptr, 'r'}, {"null", no_argument, nullptr, '0'},
        {"json", no_argument, nullptr, JSON},     {"list", required_argument, nullptr, LIST},
        {"help", no_argument, nullptr, HELP},     {nullptr, 0, nullptr, 0},
    };
    bool recursive = false, json = false, null = false;
    std::optional<std::set<State>> listed;
    for (int opt; (opt = getopt_long(argc, argv, "r0", options, nullptr)) != -1;) {
        switch (opt) {
        case 'r':
            recursive = true;
            break;
        case '0':
            null = true;
            break;
        case JSON:
            json = true;
            break;
        case LIST:
            listed = parse_states(optarg);
            break;
        case HELP:
            std::fputs(USAGE, stdout);
            return 0;
        default: // getopt has said what was wrong
            std::fputs("Try 'cirrova-status --help'.\n", stderr);
            return 2;
        }
    }
    if (json && listed) usage_error("--json and --list exclude each other");
    if (null && !listed) usage_error("-0 needs --list");
    std::vector<std::string> paths(argv + optind, argv + argc);
    if (paths.empty()) paths.emplace_back(".");

    Report *report = nullptr;
    std::optional<Table> table_report;
    std::optional<Json> json_report;
    std::optional<List> list_report;
    if (listed)
        report = &list_report.emplace(*listed, null ? '\0' : '\n');
    else if (json)
        report = &json_report.emplace();
    else
        report = &table_report.emplace();

    Walker walker(*report, recursive);
    for (const std::string &path : paths)
        walker.walk(path);
    report->finish(walker.totals());

    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "cirrova-status: writing the output: %s\n", std::strerror(errno));
        return 1;
    }
    const Totals &t = walker.totals();
    return t.unreadable || t.foreign ? 1 : 0;
}

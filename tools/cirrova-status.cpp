// cirrova-status: tells which files under the given paths on an NTFS volume
// mounted by ntfs-3g have their content on the disk, and which are cloud-sync
// placeholders whose content is only online. It reads the two extended
// attributes the driver exposes, system.ntfs_attrib and
// system.ntfs_reparse_data, and needs nothing else from the volume. On a
// volume the kernel's ntfs3 mounted, which gives the first by name only, it
// classifies what the attributes tell and warns of what ntfs3 reads as zeros.

#include <fcntl.h>
#include <getopt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <wchar.h> // wcwidth

#include <dirent.h>

#include "kernel_ntfs.h"
#include "ntfs_constants.h"
#include "status_classify.h"
#include "version.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// ------------------------------------------------------------ what is read

using namespace ntfs;
using cirrova::Driver;
using cirrova::is_directory_state;
using cirrova::lacks_content;
using cirrova::name_of;
using cirrova::Pin;
using cirrova::State;
using cirrova::STATE_NAMES;

struct Entry {
    std::string path;
    mode_t type = 0; // S_IFMT bits of lstat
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
// following a symbolic link; the reparse tag only where `driver` gives it.
Attributes read_attributes(const char *name, Driver driver) {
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
    // request to the driver for every ordinary entry. ntfs3 gives none.
    if (!(a.attributes & FILE_ATTRIBUTE_REPARSE_POINT) || driver == Driver::ntfs3) return a;
    // Large enough for any extended attribute value (XATTR_SIZE_MAX).
    static std::array<unsigned char, 65536> data;
    n = lgetxattr(name, "system.ntfs_reparse_data", data.data(), data.size());
    if (n < 0) {
        // ENODATA: it went in between. ENOENT: the flag promises a reparse
        // point the inode does not have (ntfs-3g cannot read what is not
        // there), as on a folder ntfs3's mkdir damaged.
        if (errno != ENODATA && errno != ENOENT) a.error = errno;
    } else if (n >= 4) {
        a.tag = le32(data.data());
    }
    return a;
}

Entry classify(std::string path, const struct stat &st, Driver driver, const Attributes &a) {
    Entry e;
    e.path = std::move(path);
    e.type = st.st_mode & S_IFMT;
    e.driver = driver;
    e.attributes = a.attributes;
    e.tag = a.tag;
    const cirrova::Classified c = cirrova::classify(driver, e.type, a.attributes, a.tag);
    e.state = c.state;
    e.pin = c.pin;
    e.unserved = c.unserved;
    // An unserved placeholder's size is that of a made-up link target, and
    // a damaged folder's too.
    if (!S_ISDIR(st.st_mode) && !e.unserved && !is_directory_state(e.state))
        e.size = static_cast<std::uint64_t>(st.st_size);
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

// "68.0 KiB", or "600 bytes" below 1 KiB.
std::string short_size(std::uint64_t bytes) {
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
    return text;
}

// "68.0 KiB (69632 bytes)".
std::string human(std::uint64_t bytes) {
    if (bytes < 1024) return short_size(bytes);
    return short_size(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

// A size as ls -lh and du -h write it: powers of 1024 with the suffixes K, M,
// G, T, P and E, rounded up, with one decimal below 10 ("4.9K", "20K", "1.0M").
std::string coreutils_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes);
    constexpr char SUFFIXES[] = "KMGTPE";
    char text[32];
    for (unsigned e = 1;; ++e) {
        const std::uint64_t unit = std::uint64_t{1} << (10 * e);
        const std::uint64_t whole = bytes / unit, rest = bytes % unit;
        if (whole < 10) {
            // rest * 10 < 10 * 2^60: no overflow.
            const std::uint64_t tenths = whole * 10 + (rest * 10 + unit - 1) / unit;
            if (tenths < 100) {
                std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64 "%c", tenths / 10,
                              tenths % 10, SUFFIXES[e - 1]);
                return text;
            }
        }
        const std::uint64_t rounded = whole + (rest != 0);
        if (rounded < 1024 || e == 6) {
            std::snprintf(text, sizeof text, "%" PRIu64 "%c", rounded, SUFFIXES[e - 1]);
            return text;
        }
    }
}

// `s` as one shell word, quoted the way ls's shell-escape style does it: as it
// is when nothing in it is special to the shell; otherwise in single quotes,
// with a quote as \' and a control character or a byte that is not UTF-8 as
// $'\n' or $'\xHH' (as bash, zsh and ksh read them).
std::string shell_word(std::string_view s) {
    const auto plain = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("_./:@%+,=-", c);
    };
    bool as_is = !s.empty();
    for (std::size_t i = 0; i < s.size() && as_is;) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_length(s.substr(i));
        as_is = c >= 0x80 ? n > 0 : c != 0 && plain(c);
        i += std::max<std::size_t>(n, 1);
    }
    if (as_is) return std::string(s);

    std::string out, run;
    const auto end_run = [&] {
        if (!run.empty()) out += "'" + run + "'";
        run.clear();
    };
    char esc[16];
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_length(s.substr(i));
        if (c == '\'') {
            end_run();
            out += "\\'";
        } else if (n == 0 || c < 0x20 || c == 0x7F) {
            end_run();
            if (c == '\n')
                out += "$'\\n'";
            else if (c == '\t')
                out += "$'\\t'";
            else {
                std::snprintf(esc, sizeof esc, "$'\\x%02X'", c);
                out += esc;
            }
        } else {
            run.append(s, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    end_run();
    return out.empty() ? "''" : out;
}

// ---------------------------------------------------- messages and progress

// The characters of `s` with the columns each takes on the terminal, as the
// C library tells under the user's locale (LC_CTYPE). `s` is what shown()
// gives: no control characters. Where the library cannot tell (a locale of
// one byte a character, a byte it cannot decode, a character it calls
// unprintable), the count errs wide, so that a line cut to fit never wraps.
struct Glyph {
    std::size_t offset, columns;
};
std::vector<Glyph> glyphs(std::string_view s) {
    std::vector<Glyph> out;
    if (MB_CUR_MAX == 1) {
        // One column a byte: a terminal that decodes several bytes as one
        // character shows it in fewer columns than it has bytes.
        for (std::size_t i = 0; i < s.size(); ++i)
            out.push_back({i, 1});
        return out;
    }
    std::mbstate_t state{};
    for (std::size_t i = 0; i < s.size();) {
        wchar_t wc;
        const std::size_t n = std::mbrtowc(&wc, s.data() + i, s.size() - i, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
            // Not a character of this locale (or a NUL, which shown() never
            // leaves): one column for the byte, and decoding starts afresh.
            out.push_back({i, 1});
            state = std::mbstate_t{};
            ++i;
            continue;
        }
        const int w = wcwidth(wc);
        // No character takes more than two columns.
        out.push_back({i, w < 0 ? std::size_t{2} : static_cast<std::size_t>(w)});
        i += n;
    }
    return out;
}

// Columns `s` takes on a terminal, at most.
std::size_t columns(std::string_view s) {
    std::size_t n = 0;
    for (const Glyph &g : glyphs(s))
        n += g.columns;
    return n;
}

// The end of `s` that fits in `width` columns, after "..." if cut. The end
// kept starts on a character that takes a column, not on a combining mark
// that would join the dots.
std::string tail_fitting(std::string_view s, std::size_t width) {
    const std::vector<Glyph> all = glyphs(s);
    std::size_t total = 0;
    for (const Glyph &g : all)
        total += g.columns;
    if (total <= width) return std::string(s);
    if (width < 4) return std::string(std::min(width, std::size_t{3}), '.');
    std::size_t first = all.size(), used = 0;
    while (first > 0 && used + all[first - 1].columns <= width - 3)
        used += all[--first].columns;
    while (first < all.size() && all[first].columns == 0)
        ++first;
    return "..." + std::string(s.substr(first < all.size() ? all[first].offset : s.size()));
}

// Columns of the terminal the progress line covers, for clear_and_die.
volatile std::sig_atomic_t progress_columns = 0;

// All `n` bytes of `text` to stderr, with write(2), which a signal handler may call.
bool put(const char *text, int n) {
    return write(STDERR_FILENO, text, n) == n;
}

// An interrupt clears the progress line, then ends the tool by its signal,
// as it would have without the handler.
extern "C" void clear_and_die(int signal) {
    static constexpr char SPACES[] = "                                ";
    int left = progress_columns;
    if (left > 0 && put("\r", 1)) {
        for (int n; left > 0 && put(SPACES, n = std::min(left, int{sizeof SPACES - 1}));)
            left -= n;
        if (left == 0) put("\r", 1);
    }
    // SA_RESETHAND has restored the default action: the signal, pending
    // until this handler returns, then ends the process.
    raise(signal);
}

// Whether stdout goes to another process: a pipe's reader may write to the
// terminal that shows the progress line, and the line would land in the
// middle of what it writes (`cirrova-status ... | head`).
bool stdout_to_a_process() {
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Everything the tool writes to stderr: its messages, the notes -q turns
// off and, when stderr is a terminal and stdout no pipe or socket, one line of
// progress through a long walk, rewritten in place and cleared before
// anything else reaches the terminal, at the end and on SIGINT or SIGTERM.
class Console {
  public:
    explicit Console(bool quiet)
        : notes_(!quiet), progress_(!quiet && isatty(STDERR_FILENO) && !stdout_to_a_process()),
          stdout_tty_(isatty(STDOUT_FILENO)) {
        if (!progress_) return;
        struct sigaction action {};
        action.sa_handler = clear_and_die;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        // A signal ignored from the start (SIGINT for a job a shell put in
        // the background) stays ignored.
        for (int signal : {SIGINT, SIGTERM}) {
            struct sigaction was;
            if (sigaction(signal, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
                sigaction(signal, &action, nullptr);
        }
    }
    ~Console() { clear(); }

    // "cirrova-status: TEXT" on a line of its own.
    void say(const std::string &text) {
        clear();
        std::fprintf(stderr, "cirrova-status: %s\n", text.c_str());
    }
    // The same, unless -q was given.
    void note(const std::string &text) {
        if (notes_) say(text);
    }

    // The walk has seen `count` entries and is in `dir`. The clock is read
    // every CHECK_EVERY entries only; the line is drawn at the first look,
    // then at most every INTERVAL.
    void seen(std::uint64_t count, const std::string &dir) {
        if (!progress_ || count % CHECK_EVERY != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (drawn_at_ && now - *drawn_at_ < INTERVAL) return;
        drawn_at_ = now;
        draw(count, dir);
    }

    // Before writing to stdout, which may be the same terminal.
    void before_output() {
        if (stdout_tty_) clear();
    }

    void clear() {
        if (!shown_) return;
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
        shown_ = 0;
        progress_columns = 0;
    }

  private:
    static constexpr std::uint64_t CHECK_EVERY = 64;
    static constexpr std::chrono::milliseconds INTERVAL{250};

    static std::size_t terminal_width() {
        winsize size{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
        return 80;
    }

    void draw(std::uint64_t count, const std::string &dir) {
        // What stdout wrote so far goes before the line, not through it.
        if (stdout_tty_) std::fflush(stdout);
        // The last column is left free: writing into it wraps on some terminals.
        const std::size_t width = terminal_width() - 1;
        std::string line = "cirrova-status: " + std::to_string(count) + " entries, in ";
        if (columns(line) + 4 > width)
            line = tail_fitting(std::to_string(count) + " entries", width);
        else
            line += tail_fitting(shown(dir), width - columns(line));
        const std::size_t used = columns(line);
        // Spaces over what is left of the previous line.
        const std::size_t pad = std::min(shown_, width) > used ? std::min(shown_, width) - used : 0;
        // An interrupt while the line is written clears all it may cover.
        progress_columns = static_cast<int>(std::max(shown_, used + pad));
        std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
        shown_ = used + pad;
        progress_columns = static_cast<int>(shown_);
    }

    bool notes_, progress_, stdout_tty_;
    std::size_t shown_ = 0; // columns the progress line takes on the screen; 0: none
    std::optional<std::chrono::steady_clock::time_point> drawn_at_;
};

// ------------------------------------------------------------ the reports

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

    void add(const Entry &e) {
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

std::string counted(std::uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

class Report {
  public:
    explicit Report(Console &console) : console_(console) {}
    virtual ~Report() = default;
    virtual void entry(const Entry &e) = 0;
    // What could not be read; it has been said on stderr already.
    virtual void error(std::string_view, std::string_view) {}
    virtual void finish(const Totals &) {}

  protected:
    Console &console_;
};

const char *pin_name(Pin p) {
    return p == Pin::pinned ? "pinned" : p == Pin::unpinned ? "unpinned" : nullptr;
}

class Table : public Report {
  public:
    Table(Console &console, bool human_sizes) : Report(console), human_sizes_(human_sizes) {}
    void entry(const Entry &e) override {
        console_.before_output();
        // The header waits for a first entry: a path that is not there
        // leaves nothing but its error message.
        if (!header_) std::printf("%-12s %-8s %12s  %s\n", "STATE", "PIN", "SIZE", "PATH");
        header_ = true;
        const char *pin = pin_name(e.pin);
        std::printf("%-12s %-8s %12s  %s\n", name_of(e.state).data(), pin ? pin : "-",
                    size_text(e).c_str(), shown(e.path).c_str());
    }
    void finish(const Totals &t) override {
        if (!header_) return;
        console_.before_output();
        std::string states;
        for (std::size_t s = 0; s < STATE_NAMES.size(); ++s)
            if (t.count[s])
                states += (states.empty() ? ": " : ", ") + std::to_string(t.count[s]) + " " +
                          std::string(STATE_NAMES[s]);
        std::printf("\n%s%s\n", counted(t.entries, "entry", "entries").c_str(), states.c_str());
        // Totals of zero would say nothing is online in a folder not looked into.
        if (t.not_walked)
            std::printf("Not walked:    %s (no -r): what %s is not counted below\n",
                        counted(t.not_walked, "directory", "directories").c_str(),
                        t.not_walked == 1 ? "it holds" : "they hold");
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
        if (t.of(State::reparse))
            std::printf("Reparse:       %s in %s with a reparse point ntfs3 does not name: local "
                        "placeholders, or other kinds\n",
                        human(t.of(State::reparse, true)).c_str(),
                        counted(t.of(State::reparse), "file", "files").c_str());
        if (t.on_ntfs3_of(State::online_only))
            std::printf(
                "As zeros:      %s in %s that ntfs3 reads as zeros\n",
                human(t.on_ntfs3_of(State::online_only, true)).c_str(),
                counted(t.on_ntfs3_of(State::online_only), "online-only file", "online-only files")
                    .c_str());
        if (t.on_ntfs3_of(State::partial))
            std::printf(
                "%s %s in %s that ntfs3 may read as zeros in part\n",
                t.on_ntfs3_of(State::online_only) ? "              " : "As zeros:     ",
                human(t.on_ntfs3_of(State::partial, true)).c_str(),
                counted(t.on_ntfs3_of(State::partial), "partial file", "partial files").c_str());
        if (t.of(State::damaged_dir))
            std::printf("Damaged:       %s with the reparse-point flag and no reparse point: "
                        "what %s cannot be reached (see the messages)\n",
                        counted(t.of(State::damaged_dir), "folder", "folders").c_str(),
                        t.of(State::damaged_dir) == 1 ? "it holds" : "they hold");
        if (t.other_names)
            std::printf("Hard links:    %s of files counted above, their bytes counted once\n",
                        counted(t.other_names, "further name", "further names").c_str());
        if (t.pinned || t.unpinned)
            std::printf("Pinned: %" PRIu64 ", unpinned: %" PRIu64 "\n", t.pinned, t.unpinned);
        if (t.unreadable)
            std::printf("Not read:      %s (see the messages)%s\n",
                        counted(t.unreadable, "entry", "entries").c_str(),
                        t.unread_folders
                            ? (", among them " + counted(t.unread_folders, "folder", "folders") +
                               " whose content is not counted")
                                  .c_str()
                            : "");
        if (t.foreign)
            std::printf("Not on ntfs-3g: %s on %s\n",
                        counted(t.foreign, "entry", "entries").c_str(),
                        counted(t.foreign_file_systems, "file system", "file systems").c_str());
    }

  private:
    std::string size_text(const Entry &e) const {
        if (e.size) return human_sizes_ ? coreutils_size(*e.size) : std::to_string(*e.size);
        return is_directory_state(e.state) ? "-" : "?";
    }

    bool human_sizes_;
    bool header_ = false;
};

class Json : public Report {
  public:
    explicit Json(Console &console) : Report(console) { std::fputs("{\"entries\": [", stdout); }
    void entry(const Entry &e) override {
        console_.before_output();
        const char *pin = pin_name(e.pin);
        const char *type = S_ISDIR(e.type)   ? "directory"
                           : S_ISREG(e.type) ? "file"
                           : S_ISLNK(e.type) ? "symlink"
                                             : "other";
        std::printf("%s\n{\"path\": %s, \"state\": \"%s\", \"pin\": %s, \"type\": \"%s\", "
                    "\"size\": %s, \"attributes\": %" PRIu32 ", \"tag\": %s, \"driver\": \"%s\"}",
                    first_ ? "" : ",", json_string(e.path).c_str(), name_of(e.state).data(),
                    pin ? ("\"" + std::string(pin) + "\"").c_str() : "null", type,
                    e.size ? std::to_string(*e.size).c_str() : "null", e.attributes,
                    e.tag ? std::to_string(*e.tag).c_str() : "null",
                    e.driver == Driver::ntfs3 ? "ntfs3" : "ntfs-3g");
        first_ = false;
    }
    void error(std::string_view path, std::string_view message) override {
        errors_ += (errors_.empty() ? "\n" : ",\n") + std::string("{\"path\": ") +
                   json_string(path) + ", \"error\": " + json_string(message) + "}";
    }
    void finish(const Totals &t) override {
        console_.before_output();
        std::printf("\n],\n\"errors\": [%s\n],\n\"summary\": {\"entries\": %" PRIu64
                    ", \"states\": {",
                    errors_.c_str(), t.entries);
        for (std::size_t s = 0; s < STATE_NAMES.size(); ++s)
            std::printf("%s\"%s\": {\"count\": %" PRIu64 ", \"bytes\": %" PRIu64 "}", s ? ", " : "",
                        STATE_NAMES[s].data(), t.count[s], t.bytes[s]);
        std::printf("},\n\"local_bytes\": %" PRIu64 ", \"partial_bytes\": %" PRIu64
                    ", \"online_only_bytes\": %" PRIu64 ", \"other_names\": %" PRIu64
                    ", \"pinned\": %" PRIu64 ", \"unpinned\": %" PRIu64 ", \"unreadable\": %" PRIu64
                    ", \"unread_folders\": %" PRIu64 ", \"not_walked\": %" PRIu64
                    ", \"not_on_ntfs_3g\": %" PRIu64 ", \"damaged_folders\": %" PRIu64
                    ",\n\"on_ntfs3\": %" PRIu64 ", \"read_as_zeros\": {\"online-only\": "
                    "{\"count\": %" PRIu64 ", \"bytes\": %" PRIu64
                    "}, \"partial\": {\"count\": %" PRIu64 ", \"bytes\": %" PRIu64 "}}}}\n",
                    t.of(State::plain, true) + t.of(State::local, true), t.of(State::partial, true),
                    t.of(State::online_only, true), t.other_names, t.pinned, t.unpinned,
                    t.unreadable, t.unread_folders, t.not_walked, t.foreign,
                    t.of(State::damaged_dir), t.on_ntfs3, t.on_ntfs3_of(State::online_only),
                    t.on_ntfs3_of(State::online_only, true), t.on_ntfs3_of(State::partial),
                    t.on_ntfs3_of(State::partial, true));
    }

  private:
    bool first_ = true;
    std::string errors_;
};

// Only the paths of the chosen states, as they are, for other tools to read;
// and an account of the files it leaves out whose content is not wholly on
// the disk.
class List : public Report {
  public:
    // What the list left out of one state.
    struct Left {
        std::uint64_t count = 0, bytes = 0;
    };

    List(Console &console, std::set<State> states, char end)
        : Report(console), states_(std::move(states)), end_(end) {}
    void entry(const Entry &e) override {
        if (!states_.count(e.state)) {
            if (lacks_content(e.state)) leave_out(e);
            return;
        }
        // A newline would split the name into two in a list of one name a
        // line, and another tool would read names that are not there.
        if (end_ == '\n' && e.path.find('\n') != std::string::npos) {
            console_.say(shown(e.path) +
                         ": not listed: the name holds a newline, which a list of one name a "
                         "line cannot carry (use -0)");
            ++unlisted_;
            return;
        }
        console_.before_output();
        std::fwrite(e.path.data(), 1, e.path.size(), stdout);
        std::fputc(end_, stdout);
    }

    const Left &left(State s) const { return left_[static_cast<std::size_t>(s)]; }
    // The PATH operands under which entries were left out.
    const std::set<std::size_t> &left_roots() const { return left_roots_; }
    // Whether the name of a file left out holds a newline.
    bool left_newline() const { return left_newline_; }
    std::uint64_t unlisted() const { return unlisted_; }

  private:
    void leave_out(const Entry &e) {
        Left &l = left_[static_cast<std::size_t>(e.state)];
        ++l.count;
        if (!e.repeat) l.bytes += e.size.value_or(0);
        left_roots_.insert(e.root);
        left_newline_ |= e.path.find('\n') != std::string::npos;
    }

    std::set<State> states_;
    char end_;
    std::array<Left, STATE_NAMES.size()> left_{};
    std::set<std::size_t> left_roots_;
    bool left_newline_ = false;
    std::uint64_t unlisted_ = 0;
};

// --------------------------------------------------------------- the walk

std::string join(const std::string &dir, const std::string &name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

class Walker {
  public:
    Walker(Report &report, Console &console, bool recursive)
        : report_(report), console_(console), recursive_(recursive) {
        // Entries are read relative to the working directory, which the walk
        // moves into each directory: no path is resolved twice, however deep.
        origin_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~Walker() {
        if (origin_ >= 0) close(origin_);
    }

    // Walks `path`, the PATH operand numbered `root`.
    void walk(const std::string &path, std::size_t root) {
        root_ = root;
        where_ = &path;
        if (origin_ < 0) {
            fail(path, "cannot open the working directory", errno);
            return;
        }
        if (fchdir(origin_) != 0) {
            fail(path, "cannot return to the working directory", errno);
            return;
        }
        tick();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            fail(path, errno);
            return;
        }
        const Visit v = visit(path.c_str(), path, st);
        if (v == Visit::unread || !S_ISDIR(st.st_mode)) return;
        if (!recursive_) {
            if (v == Visit::reported) {
                not_walked_.push_back(root);
                ++totals_.not_walked;
            }
            return;
        }
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        descend(fd, path, st);
    }

    const Totals &totals() const { return totals_; }
    // The PATH operands that are directories, reported without what they
    // hold because the walk was not recursive.
    const std::vector<std::size_t> &not_walked() const { return not_walked_; }
    // The PATH operands under which ntfs3 gave online-only or partial files.
    const std::set<std::size_t> &zeros_roots() const { return zeros_roots_; }

  private:
    enum class Visit {
        unread,   // it could not be read, and was said so
        foreign,  // not on a volume served by ntfs-3g: not reported, but walked
        reported, // classified and reported
    };

    void fail(const std::string &path, std::string_view what, int error = 0) {
        std::string message(what);
        if (error) message += std::string(": ") + std::strerror(error);
        console_.say(shown(path) + ": " + message);
        report_.error(path, message);
        ++totals_.unreadable;
    }
    void fail(const std::string &path, int error) { fail(path, std::strerror(error)); }
    // A directory the walk could not read, or not to its end: what it holds
    // is missing from the totals and from what a list left out.
    void fail_folder(const std::string &path, std::string_view what, int error = 0) {
        fail(path, what, error);
        ++totals_.unread_folders;
    }

    void tick() { console_.seen(++seen_, *where_); }

    // Reads and reports `name` (relative to the working directory), known to
    // the user as `path`.
    Visit visit(const char *name, const std::string &path, const struct stat &st) {
        FileSystem &fs = file_system(name, st);
        // The kernel's old driver gives no attributes, and serves no placeholder.
        if (!fs.kernel_ntfs.empty()) return foreign(path, st, fs.kernel_ntfs);
        const Attributes a = read_attributes(name, fs.driver);
        if (a.error == ENOTSUP || a.error == ENODATA)
            return foreign(path, st,
                           fs.driver == Driver::ntfs3
                               ? cirrova::ntfs3_without_attributes()
                               : "not on an NTFS volume served by ntfs-3g (the file system has no "
                                 "system.ntfs_attrib); nothing on this file system is classified");
        if (a.error) {
            // A directory whose attributes cannot be read is neither reported
            // nor walked: what it holds is not counted, with -r or without.
            if (S_ISDIR(st.st_mode))
                fail_folder(path, "cannot read its NTFS attributes", a.error);
            else
                fail(path, "cannot read its NTFS attributes", a.error);
            return Visit::unread;
        }
        if (fs.driver == Driver::ntfs3 && !fs.said_ntfs3) {
            fs.said_ntfs3 = true;
            console_.say(shown(path) + ": " + cirrova::ntfs3_warning());
        }
        if (fs.read_only && !fs.said_read_only) {
            fs.said_read_only = true;
            console_.note(shown(path) +
                          ": on a volume mounted read-only (as ntfs-3g mounts a disk that Windows "
                          "left hibernated or shut down with Fast Startup): nothing on it can be "
                          "changed, but copying from it works");
        }
        Entry e = classify(path, st, fs.driver, a);
        e.root = root_;
        // Only a file with several names can be met twice.
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
            e.repeat = !linked_.emplace(st.st_dev, st.st_ino).second;
        totals_.add(e);
        report_.entry(e);
        if (lacks_content(e.state) && e.driver == Driver::ntfs3) zeros_roots_.insert(root_);
        if (e.state == State::damaged_dir) {
            const std::string damage =
                "a damaged folder: it carries the reparse-point flag but has no reparse point "
                "(as the kernel's ntfs3 leaves a folder made inside a placeholder folder), so "
                "ntfs-3g shows it as a broken symbolic link and what it holds cannot be "
                "reached; to mend it, see DAMAGED FOLDERS in cirrova-status(1)";
            if (recursive_)
                fail_folder(path, damage);
            else
                fail(path, damage);
        }
        if (e.unserved) {
            if (!warned_unserved_)
                console_.say(shown(path) +
                             ": a placeholder shown as a symbolic link: the driver has no plugin "
                             "for cloud placeholders (is Cirrova installed?); their sizes are "
                             "unknown");
            warned_unserved_ = true;
            if (e.state == State::cloud_dir && recursive_)
                fail_folder(path, "cannot walk this placeholder directory: the driver shows it "
                                  "as a symbolic link");
        }
        return Visit::reported;
    }

    // An entry of a file system that ntfs-3g does not serve, said once per
    // file system. A directory is still walked, for volumes mounted below.
    Visit foreign(const std::string &path, const struct stat &st, const std::string &message) {
        ++totals_.foreign;
        if (foreign_devices_.insert(st.st_dev).second) {
            ++totals_.foreign_file_systems;
            console_.say(shown(path) + ": " + message);
            report_.error(path, message);
        }
        return Visit::foreign;
    }

    // What the walk knows of a file system it met.
    struct FileSystem {
        std::string kernel_ntfs; // what to say when the kernel's old NTFS driver mounted it
        Driver driver = Driver::ntfs_3g;
        bool read_only = false;
        bool said_read_only = false;
        bool said_ntfs3 = false;
    };

    // The file system of `name` (relative to the working directory), which
    // lstat gave as `st`. A symbolic link is asked about through its
    // directory, as statfs follows links.
    FileSystem &file_system(const char *name, const struct stat &st) {
        auto [known, added] = file_systems_.try_emplace(st.st_dev);
        if (!added) return known->second;
        std::string at = name;
        if (S_ISLNK(st.st_mode)) {
            const std::size_t slash = at.rfind('/');
            at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
        }
        struct statfs fs;
        if (statfs(at.c_str(), &fs) == 0) {
            const auto type = static_cast<unsigned long>(fs.f_type);
            known->second.kernel_ntfs = cirrova::kernel_ntfs_message(type);
            if (type == cirrova::NTFS3_MAGIC) known->second.driver = Driver::ntfs3;
            known->second.read_only = fs.f_flags & ST_RDONLY;
        }
        return known->second;
    }

    // Walks the directory open as `fd` (or the error in errno if -1), which
    // lstat gave as `st`. Takes `fd`.
    void descend(int fd, const std::string &path, const struct stat &st) {
        if (fd < 0) {
            fail_folder(path, "cannot open the directory", errno);
            return;
        }
        struct stat opened;
        if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            close(fd);
            fail_folder(path, "changed while being read");
            return;
        }
        for (const auto &[dev, ino] : ancestors_)
            if (dev == st.st_dev && ino == st.st_ino) {
                close(fd);
                fail_folder(path, "a directory that holds itself (a loop in the file system)");
                return;
            }
        if (fchdir(fd) != 0) {
            close(fd);
            fail_folder(path, "cannot enter the directory", errno);
            return;
        }
        DIR *dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            fail_folder(path, "cannot read the directory", errno);
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (const dirent *d = readdir(dir)) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                names.emplace_back(d->d_name);
            errno = 0;
        }
        if (errno) fail_folder(path, "cannot read the whole directory", errno);
        // In byte order, the same whatever the file system's own order.
        std::sort(names.begin(), names.end());

        ancestors_.emplace_back(st.st_dev, st.st_ino);
        const std::string *outer = where_;
        where_ = &path;
        for (const std::string &name : names) {
            const std::string child = join(path, name);
            tick();
            struct stat cst;
            if (fstatat(dirfd(dir), name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(child, errno);
                continue;
            }
            if (visit(name.c_str(), child, cst) == Visit::unread || !S_ISDIR(cst.st_mode)) continue;
            descend(
                openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                child, cst);
            if (fchdir(dirfd(dir)) != 0) {
                fail_folder(path, "cannot return to the directory", errno);
                break;
            }
        }
        where_ = outer;
        ancestors_.pop_back();
        closedir(dir);
    }

    Report &report_;
    Console &console_;
    bool recursive_;
    int origin_;
    Totals totals_;
    std::size_t root_ = 0;
    const std::string *where_ = nullptr; // the directory being read, for the progress line
    std::uint64_t seen_ = 0;
    std::set<dev_t> foreign_devices_;
    std::map<dev_t, FileSystem> file_systems_;
    std::set<std::pair<dev_t, ino_t>> linked_; // files with several names, met once
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
    std::vector<std::size_t> not_walked_;
    std::set<std::size_t> zeros_roots_;
    bool warned_unserved_ = false;
};

// ------------------------------------------------------------ the command

constexpr char USAGE[] =
    R"(Usage: cirrova-status [-r] [-q] [-h] [--json | --list STATE[,STATE...] [-0]] [PATH...]

Tells, for each PATH (the working directory if none) on an NTFS volume
mounted by ntfs-3g, whether its content is on the disk or only online: the
cloud-sync placeholders Windows sync clients leave, beside ordinary files.
Symbolic links are reported, never followed. On a volume the kernel's ntfs3
driver mounted, it tells what the NTFS attributes alone can (see below).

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
On ntfs3, which gives no reparse tags:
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
read so; --list online-only,partial lists them.

Counts are of entries (paths). A file with several hard links adds its bytes
to the totals once (by device and inode).

The table escapes backslashes, control characters and bytes that are not
UTF-8 in names (\\, \n, \t, \xHH). JSON keeps UTF-8 and writes each byte
HH that is not UTF-8 as \udcHH, which Python's "surrogateescape" turns back
into the byte.

Exit status: 0 if every entry was read (and, with --list, could be listed),
1 if some could not be read, were not on a volume served by ntfs-3g or
ntfs3, were damaged folders, or held a newline in a list without -0, 2 on
a usage error, 3 if everything was read but ntfs3 mounted the volume and
reads online-only or partial files found there as zeros.
)";

// Ends the process with status 2, which finish() never returns, so a script can tell a wrong
// command line from a problem with the files. Callers rely on it not returning: parse_states goes
// on to use its iterator, and main its options, as if the check had passed.
[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "cirrova-status: %s\nTry 'cirrova-status --help'.\n", message.c_str());
    std::exit(2);
}

// Splits the argument of --list at its commas and looks each word up in STATE_NAMES, exactly as
// spelled, with no trimming of spaces. The set returned holds at least one state, because an empty
// word matches no name: "", "local," and "local,,partial" all end in usage_error.
std::set<State> parse_states(std::string_view text) {
    std::set<State> states;
    for (std::size_t start = 0;;) {
        // find gives npos when no comma is left; min turns that into the end of the text, so the
        // last word needs no case of its own. For "local,partial" the first round has start 0 and
        // comma 5, the second start 6 and comma 13, the size of the text.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view word = text.substr(start, comma - start);
        const auto it = std::find(STATE_NAMES.begin(), STATE_NAMES.end(), word);
        if (it == STATE_NAMES.end()) {
            std::string known;
            // The names come from the table the lookup uses, so the message cannot drift from what
            // is accepted.
            for (std::string_view name : STATE_NAMES)
                known += (known.empty() ? "" : ", ") + std::string(name);
            usage_error("--list: '" + std::string(word) + "' is not a state (" + known + ")");
        }
        // The position in STATE_NAMES is the value of the enumerator: "online-only" is at index 5,
        // as State::online_only is. The two must keep the same order, or --list would select other
        // states than those named. A state given twice is kept once, and the set iterates in enum
        // order, not in the order typed.
        states.insert(static_cast<State>(it - STATE_NAMES.begin()));
        // Tested after the insert, so that the last word is stored too. A comma as the last
        // character does not stop here: it leads to one more round, with an empty word.
        if (comma == text.size()) return states;
        start = comma + 1;
    }
}

std::string state_list(const std::set<State> &states) {
    std::string text;
    for (State s : states)
        text += (text.empty() ? "" : ",") + std::string(name_of(s));
    return text;
}

// What was asked, to write commands the user can run again.
struct Command {
    std::string program; // argv[0]
    bool recursive = false, json = false, null = false, human_sizes = false;
    std::optional<std::set<State>> listed;
    std::vector<std::string> paths;
    bool paths_given = false; // false: the working directory, by default
};

// The command `words` with the PATH operands numbered `roots` after them,
// each quoted for the shell. No operand stands for the working directory.
std::string command_line(const Command &c, std::vector<std::string> words,
                         const std::vector<std::size_t> &roots) {
    std::string line = shell_word(c.program);
    for (const std::string &w : words)
        line += " " + w;
    if (!c.paths_given) return line;
    const bool dash = std::any_of(roots.begin(), roots.end(),
                                  [&](std::size_t r) { return c.paths[r].starts_with("-"); });
    if (dash) line += " --";
    for (std::size_t r : roots)
        line += " " + shell_word(c.paths[r]);
    return line;
}

// The note on directories reported alone for want of -r, with the command
// that walks them, as asked otherwise.
std::string not_walked_note(const Command &c, const std::vector<std::size_t> &roots) {
    std::vector<std::string> words{"-r"};
    if (c.json) words.emplace_back("--json");
    if (c.listed) words.insert(words.end(), {"--list", state_list(*c.listed)});
    if (c.null) words.emplace_back("-0");
    if (c.human_sizes) words.emplace_back("-h");
    std::string names;
    for (std::size_t r : roots)
        names += (names.empty() ? "" : ", ") + shown(c.paths[r]);
    const std::string command = command_line(c, words, roots);
    if (roots.size() == 1)
        return names +
               ": a directory, reported without what it holds (no -r); walk it with: " + command;
    return std::to_string(roots.size()) +
           " directories reported without what they hold (no -r): " + names +
           "; walk them with: " + command;
}

// The summary of what the list left out whose content is not wholly on the
// disk, and of the `folders` the walk could not read, whose content it may
// have left out too; "" when it left out none.
std::string left_out_summary(const Command &c, const List &list, std::uint64_t folders) {
    std::string counts, wanted;
    std::uint64_t files = 0;
    for (State s : {State::online_only, State::partial}) {
        const List::Left &l = list.left(s);
        if (!l.count) continue;
        files += l.count;
        counts += (counts.empty() ? "" : " and ") + std::to_string(l.count) + " " +
                  std::string(name_of(s)) + (l.count == 1 ? " file (" : " files (") +
                  short_size(l.bytes) + ")";
        wanted += (wanted.empty() ? "" : ",") + std::string(name_of(s));
    }
    if (!files && !folders) return {};
    if (folders)
        counts += (counts.empty() ? "" : ", and ") + counted(folders, "folder", "folders") +
                  " it could not read, whose content is not counted (see the messages above)";
    if (!files) return "left out: " + counts;
    std::vector<std::string> words;
    if (c.recursive) words.emplace_back("-r");
    words.insert(words.end(), {"--list", wanted});
    if (list.left_newline()) words.emplace_back("-0");
    const std::vector<std::size_t> roots(list.left_roots().begin(), list.left_roots().end());
    const char *what = folders ? "the files" : files == 1 ? "it" : "them";
    return "left out: " + counts + "; list " + what + " with: " + command_line(c, words, roots);
}

// The warning of what ntfs3 reads as zeros, again at the end, with its
// counts and the command that lists those files.
std::string ntfs3_summary(const Command &c, const Totals &t, const std::set<std::size_t> &roots) {
    std::string counts, wanted;
    for (State s : {State::online_only, State::partial}) {
        const std::uint64_t n = t.on_ntfs3_of(s);
        if (!n) continue;
        counts += (counts.empty() ? "" : " and ") + std::to_string(n) + " " +
                  std::string(name_of(s)) + (n == 1 ? " file (" : " files (") +
                  short_size(t.on_ntfs3_of(s, true)) + ")";
        wanted += (wanted.empty() ? "" : ",") + std::string(name_of(s));
    }
    if (counts.empty())
        return "the kernel's ntfs3 driver mounted this, and no online-only or partial file was "
               "found: nothing here reads as zeros";
    std::vector<std::string> words;
    if (c.recursive) words.emplace_back("-r");
    words.insert(words.end(), {"--list", wanted});
    const std::vector<std::size_t> listed(roots.begin(), roots.end());
    return "through the kernel's ntfs3 driver, " + counts + " read as zeros" +
           (t.on_ntfs3_of(State::partial) ? " (a partial file perhaps only in part)" : "") +
           ": a copy carries zeros in their place, with no error; list them with: " +
           command_line(c, words, listed);
}

// What ntfs3 cannot tell of the folders with the reparse-point flag.
std::string reparse_dir_note(std::uint64_t folders) {
    return counted(folders, "folder carries", "folders carry") +
           " the reparse-point flag (reparse-dir): placeholder folders, or folders ntfs3 "
           "damaged (a folder made inside a placeholder folder through ntfs3 gets the flag "
           "and no reparse point, and ntfs-3g then cannot open it); ntfs3 cannot tell them "
           "apart: mount the volume with ntfs-3g and run cirrova-status -r there to find "
           "damaged ones";
}

} // namespace

int main(int argc, char **argv) {
    enum { JSON = 256, LIST, HELP, VERSION };
    static const option options[] = {
        {"recursive", no_argument, nullptr, 'r'},
        {"null", no_argument, nullptr, '0'},
        {"quiet", no_argument, nullptr, 'q'},
        {"human-readable", no_argument, nullptr, 'h'},
        {"json", no_argument, nullptr, JSON},
        {"list", required_argument, nullptr, LIST},
        {"help", no_argument, nullptr, HELP},
        {"version", no_argument, nullptr, VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // The user's character set, for the widths of names on the progress line.
    std::setlocale(LC_CTYPE, "");
    Command c;
    c.program = argc > 0 ? argv[0] : "cirrova-status";
    bool quiet = false;
    for (int opt; (opt = getopt_long(argc, argv, "r0qh", options, nullptr)) != -1;) {
        switch (opt) {
        case 'r':
            c.recursive = true;
            break;
        case '0':
            c.null = true;
            break;
        case 'q':
            quiet = true;
            break;
        case 'h':
            c.human_sizes = true;
            break;
        case JSON:
            c.json = true;
            break;
        case LIST:
            c.listed = parse_states(optarg);
            break;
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
    if (c.json && c.listed) usage_error("--json and --list exclude each other");
    if (c.null && !c.listed) usage_error("-0 needs --list");
    c.paths.assign(argv + optind, argv + argc);
    c.paths_given = !c.paths.empty();
    if (!c.paths_given) c.paths.emplace_back(".");

    Console console(quiet);
    Report *report = nullptr;
    std::optional<Table> table_report;
    std::optional<Json> json_report;
    std::optional<List> list_report;
    if (c.listed)
        report = &list_report.emplace(console, *c.listed, c.null ? '\0' : '\n');
    else if (c.json)
        report = &json_report.emplace(console);
    else
        report = &table_report.emplace(console, c.human_sizes);

    Walker walker(*report, console, c.recursive);
    for (std::size_t i = 0; i < c.paths.size(); ++i)
        walker.walk(c.paths[i], i);
    report->finish(walker.totals());

    // The output ends before the notes, should both go to one terminal.
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) console.say(std::string("writing the output: ") + std::strerror(errno));
    if (!walker.not_walked().empty()) console.note(not_walked_note(c, walker.not_walked()));
    if (list_report) {
        const std::string summary =
            left_out_summary(c, *list_report, walker.totals().unread_folders);
        if (!summary.empty()) console.note(summary);
    }
    const Totals &t = walker.totals();
    if (t.on_ntfs3_of(State::reparse_dir))
        console.note(reparse_dir_note(t.on_ntfs3_of(State::reparse_dir)));
    if (t.read_as_zeros())
        console.say(ntfs3_summary(c, t, walker.zeros_roots()));
    else if (t.on_ntfs3)
        console.note(ntfs3_summary(c, t, walker.zeros_roots()));
    console.clear();

    const bool unlisted = list_report && list_report->unlisted();
    if (!written || t.unreadable || t.foreign || unlisted) return 1;
    // Everything was read, but a copy through ntfs3 would carry zeros.
    return t.read_as_zeros() ? 3 : 0;
}

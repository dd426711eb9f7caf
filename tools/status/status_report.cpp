// cirrova-status's report: what an entry's attributes make of it, its
// counts, and the table, the lists and the JSON it is written in; the
// messages and the progress line on stderr. See status_report.h.

#include "status_report.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h> // wcwidth

#include "status_classify.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cirrova::status {

namespace {

using cirrova::Driver;
using cirrova::is_directory_state;
using cirrova::lacks_content;
using cirrova::name_of;
using cirrova::Pin;
using cirrova::State;
using cirrova::STATE_NAMES;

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

} // namespace

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char hex[8];
    for (std::size_t i = 0; i < s.size();) {
        // Printable ASCII but the backslash, as it is: a run at a time.
        std::size_t run = i;
        while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x20 &&
               static_cast<unsigned char>(s[run]) < 0x7F && s[run] != '\\')
            ++run;
        out.append(s.substr(i, run - i));
        if ((i = run) == s.size()) break;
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

namespace {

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
// C library tells under the user's locale (LC_CTYPE). `s` is what printable()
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
            // Not a character of this locale (or a NUL, which printable() never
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

std::size_t terminal_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

} // namespace

Console::Console(bool quiet)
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

Console::~Console() {
    clear();
}

void Console::say(const std::string &text) {
    clear();
    std::fprintf(stderr, "cirrova-status: %s\n", text.c_str());
}

void Console::note(const std::string &text) {
    if (notes_) say(text);
}

void Console::seen(std::uint64_t count, const std::string &dir) {
    if (!progress_ || count % CHECK_EVERY != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_at_ && now - *drawn_at_ < INTERVAL) return;
    drawn_at_ = now;
    draw(count, dir);
}

void Console::before_output() {
    if (stdout_tty_) clear();
}

void Console::clear() {
    if (!columns_) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(columns_), "");
    columns_ = 0;
    progress_columns = 0;
}

void Console::draw(std::uint64_t count, const std::string &dir) {
    // What stdout wrote so far goes before the line, not through it.
    if (stdout_tty_) std::fflush(stdout);
    // The last column is left free: writing into it wraps on some terminals.
    const std::size_t width = terminal_width() - 1;
    std::string line = "cirrova-status: " + std::to_string(count) + " entries, in ";
    if (columns(line) + 4 > width)
        line = tail_fitting(std::to_string(count) + " entries", width);
    else
        line += tail_fitting(printable(dir), width - columns(line));
    const std::size_t used = columns(line);
    // Spaces over what is left of the previous line.
    const std::size_t pad = std::min(columns_, width) > used ? std::min(columns_, width) - used : 0;
    // An interrupt while the line is written clears all it may cover.
    progress_columns = static_cast<int>(std::max(columns_, used + pad));
    std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
    columns_ = used + pad;
    progress_columns = static_cast<int>(columns_);
}

namespace {

// ------------------------------------------------------------ the reports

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

Row classify(const Entry &found) {
    Row e;
    e.path = found.path;
    e.type = found.type & S_IFMT;
    e.driver = found.driver;
    e.attributes = found.attributes;
    e.tag = found.tag;
    e.root = found.root;
    const cirrova::Classified c =
        cirrova::classify(found.driver, e.type, found.attributes, found.tag);
    e.state = c.state;
    e.pin = c.pin;
    e.unserved = c.unserved;
    // An unserved placeholder's size is that of a made-up link target, and
    // a damaged folder's too.
    if (!S_ISDIR(e.type) && !e.unserved && !is_directory_state(e.state) && found.size_known)
        e.size = found.size;
    return e;
}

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

std::string counted(std::uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

class Output {
  public:
    explicit Output(Console &console) : console_(console) {}
    virtual ~Output() = default;
    virtual void entry(const Row &e) = 0;
    // What could not be read; it has been said on stderr already.
    virtual void error(std::string_view, std::string_view) {}
    virtual void finish(const Totals &) {}

  protected:
    Console &console_;
};

const char *pin_name(Pin p) {
    return p == Pin::pinned ? "pinned" : p == Pin::unpinned ? "unpinned" : nullptr;
}

class Table : public Output {
  public:
    Table(Console &console, bool human_sizes) : Output(console), human_sizes_(human_sizes) {}
    void entry(const Row &e) override {
        console_.before_output();
        // The header waits for a first entry: a path that is not there
        // leaves nothing but its error message.
        if (!header_) std::printf("%-12s %-8s %12s  %s\n", "STATE", "PIN", "SIZE", "PATH");
        header_ = true;
        const char *pin = pin_name(e.pin);
        std::printf("%-12s %-8s %12s  %s\n", name_of(e.state).data(), pin ? pin : "-",
                    size_text(e).c_str(), printable(e.path).c_str());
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
    std::string size_text(const Row &e) const {
        if (e.size) return human_sizes_ ? coreutils_size(*e.size) : std::to_string(*e.size);
        return is_directory_state(e.state) ? "-" : "?";
    }

    bool human_sizes_;
    bool header_ = false;
};

class Json : public Output {
  public:
    explicit Json(Console &console) : Output(console) { std::fputs("{\"entries\": [", stdout); }
    void entry(const Row &e) override {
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
class List : public Output {
  public:
    // What the list left out of one state.
    struct Left {
        std::uint64_t count = 0, bytes = 0;
    };

    List(Console &console, std::set<State> states, char end)
        : Output(console), states_(std::move(states)), end_(end) {}
    void entry(const Row &e) override {
        if (!states_.count(e.state)) {
            if (lacks_content(e.state)) leave_out(e);
            return;
        }
        // A newline would split the name into two in a list of one name a
        // line, and another tool would read names that are not there.
        if (end_ == '\n' && e.path.find('\n') != std::string::npos) {
            console_.say(printable(e.path) +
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
    void leave_out(const Row &e) {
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

// ------------------------------------------------------- notes and summaries

std::string state_list(const std::set<State> &states) {
    std::string text;
    for (State s : states)
        text += (text.empty() ? "" : ",") + std::string(name_of(s));
    return text;
}

// The command `words` with the PATH operands numbered `roots` after them,
// each quoted for the shell. No operand stands for the working directory.
std::string command_line(const Command &c, std::vector<std::string> words,
                         const std::vector<std::size_t> &roots) {
    std::string line = shell_word(c.program);
    if (!c.device.empty()) line += " --device " + shell_word(c.device);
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
        names += (names.empty() ? "" : ", ") + printable(c.paths[r]);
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

// The report: classifies what the sources found, counts it, has the output
// chosen write it, and says at the end what the counts call for.
class Tally final : public Report {
  public:
    Tally(const Command &c, Console &console) : command_(c), console_(console) {
        if (c.listed)
            output_ = &list_.emplace(console, *c.listed, c.null ? '\0' : '\n');
        else if (c.json)
            output_ = &json_.emplace(console);
        else
            output_ = &table_.emplace(console, c.human_sizes);
    }

    void entry(const Entry &found) override {
        Row e = classify(found);
        // Only a file with several names can be met twice.
        if (!S_ISDIR(e.type) && found.links > 1)
            e.repeat = !linked_.emplace(found.volume, found.file).second;
        totals_.add(e);
        output_->entry(e);
        if (lacks_content(e.state) && e.driver == Driver::ntfs3) zeros_roots_.insert(e.root);
        const bool recursive = command_.recursive;
        if (e.state == State::damaged_dir)
            unreadable(e.path,
                       "a damaged folder: it carries the reparse-point flag but has no reparse "
                       "point (as the kernel's ntfs3 leaves a folder made inside a placeholder "
                       "folder), so ntfs-3g shows it as a broken symbolic link and what it holds "
                       "cannot be reached; to mend it, see DAMAGED FOLDERS in cirrova-status(1)",
                       recursive);
        if (e.unserved) {
            if (!warned_unserved_)
                console_.say(printable(e.path) +
                             ": a placeholder shown as a symbolic link: the driver has no plugin "
                             "for cloud placeholders (is Cirrova installed?); their sizes are "
                             "unknown");
            warned_unserved_ = true;
            if (e.state == State::cloud_dir && recursive)
                unreadable(e.path,
                           "cannot walk this placeholder directory: the driver shows it as a "
                           "symbolic link",
                           true);
        }
    }

    void unreadable(const std::string &path, const std::string &message, bool folder) override {
        console_.say(printable(path) + ": " + message);
        output_->error(path, message);
        ++totals_.unreadable;
        totals_.unread_folders += folder;
    }

    void foreign(const std::string &path, const std::string &message, bool first) override {
        ++totals_.foreign;
        if (!first) return;
        ++totals_.foreign_file_systems;
        console_.say(printable(path) + ": " + message);
        output_->error(path, message);
    }

    void not_walked(std::size_t root) override {
        not_walked_.push_back(root);
        ++totals_.not_walked;
    }

    int finish() override {
        const Command &c = command_;
        const Totals &t = totals_;
        output_->finish(t);
        // The output ends before the notes, should both go to one terminal.
        const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
        if (!written) console_.say(std::string("writing the output: ") + std::strerror(errno));
        if (!not_walked_.empty()) console_.note(not_walked_note(c, not_walked_));
        if (list_) {
            const std::string summary = left_out_summary(c, *list_, t.unread_folders);
            if (!summary.empty()) console_.note(summary);
        }
        if (t.on_ntfs3_of(State::reparse_dir))
            console_.note(reparse_dir_note(t.on_ntfs3_of(State::reparse_dir)));
        if (t.read_as_zeros())
            console_.say(ntfs3_summary(c, t, zeros_roots_));
        else if (t.on_ntfs3)
            console_.note(ntfs3_summary(c, t, zeros_roots_));
        console_.clear();

        const bool unlisted = list_ && list_->unlisted();
        if (!written || t.unreadable || t.foreign || unlisted) return 1;
        // Everything was read, but a copy through ntfs3 would carry zeros.
        return t.read_as_zeros() ? 3 : 0;
    }

  private:
    const Command &command_;
    Console &console_;
    std::optional<Table> table_;
    std::optional<Json> json_;
    std::optional<List> list_;
    Output *output_ = nullptr;
    Totals totals_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> linked_; // files with several names, met once
    std::vector<std::size_t> not_walked_; // directory operands reported alone, for want of -r
    std::set<std::size_t>
        zeros_roots_; // operands under which ntfs3 gave online-only or partial files
    bool warned_unserved_ = false;
};

} // namespace

std::unique_ptr<Report> make_report(const Command &c, Console &console) {
    return std::make_unique<Tally>(c, console);
}

} // namespace cirrova::status

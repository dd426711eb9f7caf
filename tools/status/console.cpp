// cirrova-status's messages and progress line on stderr. See console.h.

#include "console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h> // wcwidth

#include "report_text.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

namespace cirrova::status {

namespace {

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

} // namespace cirrova::status

// Names and sizes as text. See report_text.h.

#include "report_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

namespace cirrova::status {

namespace {

// A UTF-8 sequence at the start of `s`: its length, or 0 if it is not valid
// (overlong forms, surrogates and values past U+10FFFF are not).
std::size_t utf8_length(std::string_view s) {
    // Plain char may be signed, so bytes are compared as unsigned; otherwise 0xC3 could be
    // negative and pass for ASCII. `s` must not be empty, which each caller's loop condition
    // ensures.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(0);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // The second byte's range is what shuts out the forms the lead byte alone lets in: E0
        // 80..9F would be overlong, ED A0 80 would be the surrogate U+D800, F0 80..8F overlong
        // again, and F4 90 past U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 0;
    // The length comes first, so a sequence cut off by the end of `s` gives 0 before a byte past
    // the end is read.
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
        // The assignment moves `i` past the run; at the end of `s` there is no byte left for the
        // lines below to read.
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
            // Only one byte is escaped and stepped over, so decoding starts afresh at the next: E2
            // 82 41 comes out as \xE2\x82A, the valid "A" kept.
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

std::string short_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t u = 0;
    // Stops at the last unit, so `u` stays a valid index; the largest 64-bit size gives "16.0
    // EiB".
    while (value >= 1024 && u + 1 < std::size(units)) {
        value /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[u]);
    return text;
}

std::string human(std::uint64_t bytes) {
    // Below 1 KiB the short form is already exact, so no count in parentheses follows.
    if (bytes < 1024) return short_size(bytes);
    return short_size(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

std::string coreutils_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes);
    constexpr char SUFFIXES[] = "KMGTPE";
    char text[32];
    for (unsigned e = 1;; ++e) {
        // `e` goes no further than 6, where the function returns at the latest, so the shift is at
        // most 60 bits.
        const std::uint64_t unit = std::uint64_t{1} << (10 * e);
        const std::uint64_t whole = bytes / unit, rest = bytes % unit;
        if (whole < 10) {
            // rest * 10 < 10 * 2^60: no overflow.
            const std::uint64_t tenths = whole * 10 + (rest * 10 + unit - 1) / unit;
            // Rounding up can reach 10.0, which is then written without a decimal: 5000 bytes give
            // 49 tenths, "4.9K", but 10200 give 100 and fall through to "10K".
            if (tenths < 100) {
                std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64 "%c", tenths / 10,
                              tenths % 10, SUFFIXES[e - 1]);
                return text;
            }
        }
        const std::uint64_t rounded = whole + (rest != 0);
        // A count rounded up to 1024 goes on to the next unit: 1048000 bytes are 1023 KiB and a
        // rest, so 1024, and the next turn gives "1.0M". E has no next unit and takes what is
        // left.
        if (rounded < 1024 || e == 6) {
            std::snprintf(text, sizeof text, "%" PRIu64 "%c", rounded, SUFFIXES[e - 1]);
            return text;
        }
    }
}

std::string shell_word(std::string_view s) {
    const auto plain = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("_./:@%+,=-", c);
    };
    bool as_is = !s.empty();
    for (std::size_t i = 0; i < s.size() && as_is;) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_length(s.substr(i));
        // NUL is ruled out before plain(), because strchr would find it as the terminator of the
        // list.
        as_is = c >= 0x80 ? n > 0 : c != 0 && plain(c);
        i += std::max<std::size_t>(n, 1);
    }
    if (as_is) return std::string(s);

    std::string out, run;
    // Quoted and escaped pieces stand side by side with no space, which the shell joins into one
    // word: it's becomes 'it'\''s'.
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
                // Each byte gets its own $'...', so a hex digit that follows in the name cannot be
                // read as part of the escape.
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
    // An empty name still has to be an argument, so it is written as a pair of quotes.
    return out.empty() ? "''" : out;
}

// Zero takes `many`: "0 files".
std::string counted(std::uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace cirrova::status

// Names and sizes as cirrova-status writes them: escaped for people, as
// JSON strings, as shell words; sizes in bytes, KiB and as ls -h has them.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cirrova::status {

// `s` for people, on one line: backslash, control characters and bytes
// that are not UTF-8 written as C escapes (\\, \n, \t, \xHH).
std::string printable(std::string_view s);

// For scripts: a JSON string. Valid UTF-8 is kept; a byte that is not is
// written as the lone surrogate \udcHH (HH its value), as Python's
// "surrogateescape" decodes it, so that no name is lost.
std::string json_string(std::string_view s);

// "68.0 KiB", or "600 bytes" below 1 KiB.
std::string short_size(std::uint64_t bytes);

// "68.0 KiB (69632 bytes)".
std::string human(std::uint64_t bytes);

// A size as ls -lh and du -h write it: powers of 1024 with the suffixes K, M,
// G, T, P and E, rounded up, with one decimal below 10 ("4.9K", "20K", "1.0M").
std::string coreutils_size(std::uint64_t bytes);

// `s` as one shell word, quoted the way ls's shell-escape style does it: as it
// is when nothing in it is special to the shell; otherwise in single quotes,
// with a quote as \' and a control character or a byte that is not UTF-8 as
// $'\n' or $'\xHH' (as bash, zsh and ksh read them).
std::string shell_word(std::string_view s);

// "`n` `one`" or "`n` `many`": "1 file", "2 files".
std::string counted(std::uint64_t n, const char *one, const char *many);

} // namespace cirrova::status

// The tools' --version text, in the form of the GNU coding standards (as
// coreutils writes it). CIRROVA_VERSION comes from the build: the project's
// version.
#pragma once

#include <cstdio>

namespace cirrova {

inline void print_version(const char *program) {
    std::printf("%s (Cirrova) %s\n"
                "Copyright (C) 2026 the Cirrova developers\n"
                "License GPLv2+: GNU GPL version 2 or later <https://gnu.org/licenses/gpl.html>.\n"
                "This is free software: you are free to change and redistribute it.\n"
                "There is NO WARRANTY, to the extent permitted by law.\n",
                program, CIRROVA_VERSION);
}

} // namespace cirrova

// The appearance in a file manager of each entry on a volume one of the
// kernel's drivers mounted (ntfs3, or with the argument "ntfs" the
// read-write ntfs of Linux 7.2 and later), from the state and pin
// cirrova-status reported for it: the VM's check holds the GNOME Files
// extension to it.
//
//   vm_appearance [ntfs3|ntfs] < STATE<TAB>PIN<TAB>PATH lines   (PIN: pinned, unpinned or -)
//
// Prints TEXT<TAB>EMBLEMS<TAB>PATH per line, EMBLEMS comma-separated, as
// the extension's command line does. Exits 1 on a state or pin it does not
// know, 2 on a line without two tabs or another argument.
#include "appearance.h"
#include "status_classify.h"

#include <cstddef>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<cirrova::State> state_named(std::string_view name) {
    for (std::size_t s = 0; s < cirrova::STATE_NAMES.size(); ++s)
        if (cirrova::STATE_NAMES[s] == name) return static_cast<cirrova::State>(s);
    return std::nullopt;
}

std::optional<cirrova::Pin> pin_named(std::string_view name) {
    if (name == "-") return cirrova::Pin::none;
    if (name == "pinned") return cirrova::Pin::pinned;
    if (name == "unpinned") return cirrova::Pin::unpinned;
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
    const std::string_view asked = argc > 1 ? argv[1] : "ntfs3";
    if (argc > 2 || (asked != "ntfs3" && asked != "ntfs")) {
        std::fprintf(stderr, "usage: vm_appearance [ntfs3|ntfs] < STATE<TAB>PIN<TAB>PATH lines\n");
        return 2;
    }
    const cirrova::Driver driver = asked == "ntfs" ? cirrova::Driver::ntfs : cirrova::Driver::ntfs3;
    for (std::string line; std::getline(std::cin, line);) {
        const std::size_t first = line.find('\t');
        const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) {
            std::fprintf(stderr, "vm_appearance: not STATE<TAB>PIN<TAB>PATH: %s\n", line.c_str());
            return 2;
        }
        const std::string_view text(line);
        const auto state = state_named(text.substr(0, first));
        const auto pin = pin_named(text.substr(first + 1, second - first - 1));
        if (!state || !pin) {
            std::fprintf(stderr, "vm_appearance: no such state or pin: %s\n", line.c_str());
            return 1;
        }
        const cirrova::Appearance appearance =
            cirrova::appearance(driver, cirrova::Classified{*state, *pin, false});
        std::string emblems;
        for (std::string_view e : appearance.emblems) {
            if (!emblems.empty()) emblems += ',';
            emblems += e;
        }
        std::cout << appearance.text << '\t' << emblems << '\t' << text.substr(second + 1) << '\n';
    }
    return 0;
}

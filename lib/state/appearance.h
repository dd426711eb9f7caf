// An entry's appearance in the file managers: the text of its
// "Availability" column and the emblems drawn on its icon. The state comes
// from classify() (status_classify.h), as cirrova-status reports it, and the
// words are cirrova-status's own. The GNOME Files extension mirrors this in
// Python; a test holds the two to the same table.
#pragma once

#include "status_classify.h"

#include <string>
#include <string_view>
#include <vector>

namespace cirrova {

// The icon names (hicolor theme, context "emblems") of our emblems.
namespace emblem {
constexpr std::string_view online_only = "emblem-cirrova-online-only";
constexpr std::string_view partial = "emblem-cirrova-partial";
constexpr std::string_view local = "emblem-cirrova-local";
constexpr std::string_view cloud_folder = "emblem-cirrova-cloud-folder";
constexpr std::string_view pinned = "emblem-cirrova-pinned";
constexpr std::string_view unpinned = "emblem-cirrova-unpinned";
// A kernel driver (ntfs3, ntfs) reads this file's content, or some of it, as zeros.
constexpr std::string_view zeros = "emblem-cirrova-zeros";
// A reparse point a kernel driver cannot tell (a local placeholder or another kind).
constexpr std::string_view reparse = "emblem-cirrova-reparse";
// A folder whose flag promises a reparse point it lacks: unreachable.
constexpr std::string_view damaged = "emblem-cirrova-damaged";
constexpr std::string_view all[] = {online_only, partial, local,   cloud_folder, pinned,
                                    unpinned,    zeros,   reparse, damaged};
} // namespace emblem

struct Appearance {
    std::string text;                      // the column's text
    std::vector<std::string_view> emblems; // state first, then pin, then warnings
};

// The appearance of an entry on an NTFS volume served by `driver`. Plain
// files and folders have their word and no emblem: only what a sync client
// left is marked.
inline Appearance appearance(Driver driver, const Classified &c) {
    Appearance a;
    a.text = name_of(c.state);
    switch (c.state) {
    case State::online_only:
        a.emblems.push_back(emblem::online_only);
        break;
    case State::partial:
        a.emblems.push_back(emblem::partial);
        break;
    case State::local:
        a.emblems.push_back(emblem::local);
        break;
    case State::cloud_dir:
        a.emblems.push_back(emblem::cloud_folder);
        break;
    case State::reparse:
    case State::reparse_dir:
        a.emblems.push_back(emblem::reparse);
        break;
    case State::damaged_dir:
        a.emblems.push_back(emblem::damaged);
        break;
    case State::plain:
    case State::plain_dir:
        break;
    }
    if (c.pin == Pin::pinned) {
        a.text += ", pinned";
        a.emblems.push_back(emblem::pinned);
    } else if (c.pin == Pin::unpinned) {
        a.text += ", unpinned";
        a.emblems.push_back(emblem::unpinned);
    }
    if (is_kernel_driver(driver) && c.state == State::online_only) {
        a.text += ", reads as zeros";
        a.emblems.push_back(emblem::zeros);
    } else if (is_kernel_driver(driver) && c.state == State::partial) {
        a.text += ", may read as zeros";
        a.emblems.push_back(emblem::zeros);
    }
    // ntfs-3g without the plugin shows the placeholder as a symbolic link.
    if (c.unserved) a.text += ", no plugin";
    return a;
}

} // namespace cirrova

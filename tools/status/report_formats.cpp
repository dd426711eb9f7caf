// The table, the list and the JSON of the report. See report_formats.h.

#include "report_formats.h"

#include <sys/stat.h>

#include "report_text.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>

namespace cirrova::status {

namespace {

// Null for no pin, so that each caller writes its own form of none: "-" in the table, an unquoted
// null in JSON.
const char *pin_name(Pin p) {
    return p == Pin::pinned ? "pinned" : p == Pin::unpinned ? "unpinned" : nullptr;
}

} // namespace

void Table::entry(const Row &e) {
    console_.before_output();
    // The header waits for a first entry: a path that is not there
    // leaves nothing but its error message.
    if (!header_) std::printf("%-12s %-8s %12s  %s\n", "STATE", "PIN", "SIZE", "PATH");
    // Also tells finish() that there are totals to write.
    header_ = true;
    const char *pin = pin_name(e.pin);
    // %s reads up to a NUL, so name_of() must give views of terminated strings. The path comes
    // last because its length varies and would push later columns out of line.
    std::printf("%-12s %-8s %12s  %s\n", name_of(e.state).data(), pin ? pin : "-",
                size_text(e).c_str(), printable(e.path).c_str());
}

void Table::finish(const Totals &t) {
    // No entry was written, so there is nothing to total, and stdout stays empty.
    if (!header_) return;
    console_.before_output();
    std::string states;
    // States with no entries are left out, and the first one found brings the colon: 3 partial and
    // 2 online-only entries give ": 3 partial, 2 online-only" or the reverse, in the order of
    // STATE_NAMES. Totals::add raises one state for each entry, so these numbers add up to the
    // total before them.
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
    // Partial files are kept out of this sum, since part of their bytes may not be here. The
    // counts are of names but the bytes of files: two hard links to one local file of 4096 bytes
    // count as 2 entries and 4096 bytes.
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
    // "ntfs3", "the kernel's ntfs" or both, and the verb that goes with it.
    const std::string kernel = t.kernel_drivers();
    // Only the verbs depend on this: "ntfs3 does" but "ntfs3 and the kernel's ntfs do".
    const bool both = t.on_ntfs3 && t.on_ntfs;
    if (t.of(State::reparse))
        std::printf("Reparse:       %s in %s with a reparse point %s %s not name: local "
                    "placeholders, or other kinds\n",
                    human(t.of(State::reparse, true)).c_str(),
                    counted(t.of(State::reparse), "file", "files").c_str(), kernel.c_str(),
                    both ? "do" : "does");
    // These files are already in the "Online only" line. This line and the next repeat the share
    // met through a kernel driver and add nothing to the totals.
    if (t.on_kernel_of(State::online_only))
        std::printf(
            "As zeros:      %s in %s that %s %s as zeros\n",
            human(t.on_kernel_of(State::online_only, true)).c_str(),
            counted(t.on_kernel_of(State::online_only), "online-only file", "online-only files")
                .c_str(),
            kernel.c_str(), both ? "read" : "reads");
    // The label is written once: after an online-only line, 14 spaces take its place so that the
    // figures stay aligned. With partial files alone, this line carries the label itself.
    if (t.on_kernel_of(State::partial))
        std::printf(
            "%s %s in %s that %s may read as zeros in part\n",
            t.on_kernel_of(State::online_only) ? "              " : "As zeros:     ",
            human(t.on_kernel_of(State::partial, true)).c_str(),
            counted(t.on_kernel_of(State::partial), "partial file", "partial files").c_str(),
            kernel.c_str());
    if (t.online_with_data)
        std::printf("With data:     %s that %s data on the disk (see the messages)\n",
                    counted(t.online_with_data, "online-only file", "online-only files").c_str(),
                    t.online_with_data == 1 ? "holds" : "hold");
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
        std::printf("Not on ntfs-3g: %s on %s\n", counted(t.foreign, "entry", "entries").c_str(),
                    counted(t.foreign_file_systems, "file system", "file systems").c_str());
}

std::string Table::size_text(const Row &e) const {
    if (e.size) return human_sizes_ ? coreutils_size(*e.size) : std::to_string(*e.size);
    // A directory has no size to show, while "?" marks a file whose size is not known.
    return is_directory_state(e.state) ? "-" : "?";
}

Json::Json(Console &console) : Output(console) {
    // Opens the object and its array at once, so a run without entries still has them. finish()
    // has to be called to close them, or the output is not valid JSON.
    std::fputs("{\"entries\": [", stdout);
}

void Json::entry(const Row &e) {
    console_.before_output();
    const char *pin = pin_name(e.pin);
    const char *type = S_ISDIR(e.type)   ? "directory"
                       : S_ISREG(e.type) ? "file"
                       : S_ISLNK(e.type) ? "symlink"
                                         : "other";
    // The comma goes before each entry but the first, because entry() cannot know whether another
    // will follow. The temporary strings behind the c_str() calls live until printf returns, so
    // none may be moved out into a pointer kept for later.
    std::printf("%s\n{\"path\": %s, \"state\": \"%s\", \"pin\": %s, \"type\": \"%s\", "
                "\"size\": %s, \"attributes\": %" PRIu32 ", \"tag\": %s, \"driver\": \"%s\"}",
                first_ ? "" : ",", json_string(e.path).c_str(), name_of(e.state).data(),
                pin ? ("\"" + std::string(pin) + "\"").c_str() : "null", type,
                e.size ? std::to_string(*e.size).c_str() : "null", e.attributes,
                e.tag ? std::to_string(*e.tag).c_str() : "null", name_of(e.driver).data());
    first_ = false;
}

void Json::error(std::string_view path, std::string_view message) {
    // Held back until finish(): stdout is still inside the "entries" array, where an error object
    // would pass for an entry. The leading newline or comma makes errors_ ready to go between the
    // brackets as it is.
    errors_ += (errors_.empty() ? "\n" : ",\n") + std::string("{\"path\": ") + json_string(path) +
               ", \"error\": " + json_string(message) + "}";
}

void Json::finish(const Totals &t) {
    console_.before_output();
    std::printf("\n],\n\"errors\": [%s\n],\n\"summary\": {\"entries\": %" PRIu64 ", \"states\": {",
                errors_.c_str(), t.entries);
    // Unlike the table, this writes states with a count of zero too, so a reader finds the same
    // keys in each report.
    for (std::size_t s = 0; s < STATE_NAMES.size(); ++s)
        std::printf("%s\"%s\": {\"count\": %" PRIu64 ", \"bytes\": %" PRIu64 "}", s ? ", " : "",
                    STATE_NAMES[s].data(), t.count[s], t.bytes[s]);
    // The arguments follow the order of the keys in the format, and each must be 64 bits wide to
    // match PRIu64. A key added in the middle needs its argument at the same place, or the later
    // values shift to the wrong names.
    std::printf("},\n\"local_bytes\": %" PRIu64 ", \"partial_bytes\": %" PRIu64
                ", \"online_only_bytes\": %" PRIu64 ", \"other_names\": %" PRIu64
                ", \"pinned\": %" PRIu64 ", \"unpinned\": %" PRIu64 ", \"unreadable\": %" PRIu64
                ", \"unread_folders\": %" PRIu64 ", \"not_walked\": %" PRIu64
                ", \"not_on_ntfs_3g\": %" PRIu64 ", \"damaged_folders\": %" PRIu64
                ",\n\"on_ntfs3\": %" PRIu64 ", \"on_ntfs\": %" PRIu64
                ", \"read_as_zeros\": {\"online-only\": "
                "{\"count\": %" PRIu64 ", \"bytes\": %" PRIu64
                "}, \"partial\": {\"count\": %" PRIu64 ", \"bytes\": %" PRIu64
                "}},\n\"online_only_with_data\": {\"count\": %" PRIu64 ", \"bytes\": %" PRIu64
                "}}}\n",
                t.of(State::plain, true) + t.of(State::local, true), t.of(State::partial, true),
                t.of(State::online_only, true), t.other_names, t.pinned, t.unpinned, t.unreadable,
                t.unread_folders, t.not_walked, t.foreign, t.of(State::damaged_dir), t.on_ntfs3,
                t.on_ntfs, t.on_kernel_of(State::online_only),
                t.on_kernel_of(State::online_only, true), t.on_kernel_of(State::partial),
                t.on_kernel_of(State::partial, true), t.online_with_data,
                t.online_with_data_bytes);
}

List::List(Console &console, std::set<State> states, char end)
    : Output(console), states_(std::move(states)), end_(end) {}

void List::entry(const Row &e) {
    // An entry of a state not asked for is dropped silently, unless its content is not wholly on
    // the disk: then leave_out() keeps account of it for left_out_summary().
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
        // Counted apart from left_, which is for states that were not asked for; this entry's
        // state was.
        ++unlisted_;
        return;
    }
    console_.before_output();
    // The raw bytes, not printable(), since another program has to open the file by this name. The
    // length is passed because the list is not formatted text.
    std::fwrite(e.path.data(), 1, e.path.size(), stdout);
    std::fputc(end_, stdout);
}

void List::leave_out(const Row &e) {
    // One slot for each state. A file of 1000 bytes met under two names adds 2 to the count but
    // 1000 to the bytes, as in Totals.
    Left &l = left_[static_cast<std::size_t>(e.state)];
    ++l.count;
    if (!e.repeat) l.bytes += e.size.value_or(0);
    left_roots_.insert(e.root);
    // Once set it stays set: a single such name is enough for the suggested command to need -0.
    left_newline_ |= e.path.find('\n') != std::string::npos;
}

} // namespace cirrova::status

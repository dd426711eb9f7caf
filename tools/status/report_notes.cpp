// The notes and summaries at the end of the report. See report_notes.h.

#include "report_notes.h"

#include "report_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace cirrova::status {

namespace {

// States as --list takes them: "online-only,partial".
std::string state_list(const std::set<State> &states) {
    // The set gives each state once and in the order of the enum, not in the order the user typed
    // them.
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
    // The words go in unquoted, so callers may pass only options and state names that need no
    // quoting.
    for (const std::string &w : words)
        line += " " + w;
    if (!c.paths_given) return line;
    // An operand such as "-old" would be taken for options. One of them is enough to put "--"
    // before the whole group, after the last option.
    const bool dash = std::any_of(roots.begin(), roots.end(),
                                  [&](std::size_t r) { return c.paths[r].starts_with("-"); });
    if (dash) line += " --";
    for (std::size_t r : roots)
        line += " " + shell_word(c.paths[r]);
    return line;
}

} // namespace

std::string not_walked_note(const Command &c, const std::vector<std::size_t> &roots) {
    // Repeats the options of this run and adds -r, so that the suggested command gives the same
    // form of report.
    std::vector<std::string> words{"-r"};
    if (c.json) words.emplace_back("--json");
    if (c.listed) words.insert(words.end(), {"--list", state_list(*c.listed)});
    if (c.null) words.emplace_back("-0");
    if (c.human_sizes) words.emplace_back("-h");
    std::string names;
    // The names here are for reading, so they go through printable(); the command quotes the same
    // paths for the shell instead. c.paths is indexed even when no operand was given, so it must
    // hold an entry for each root.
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

std::string left_out_summary(const Command &c, const List &list, std::uint64_t folders) {
    std::string counts, wanted;
    std::uint64_t files = 0;
    // Only these two states are summed up. One that the user did list has a count of zero here,
    // because List::entry passes on only states not chosen, and is skipped.
    for (State s : {State::online_only, State::partial}) {
        const List::Left &l = list.left(s);
        if (!l.count) continue;
        files += l.count;
        // Builds text such as "2 online-only files (SIZE) and 1 partial file (SIZE)", while
        // `wanted` collects the same states for --list: "online-only,partial".
        counts += (counts.empty() ? "" : " and ") + std::to_string(l.count) + " " +
                  std::string(name_of(s)) + (l.count == 1 ? " file (" : " files (") +
                  short_size(l.bytes) + ")";
        wanted += (wanted.empty() ? "" : ",") + std::string(name_of(s));
    }
    // An empty string tells the caller that there is nothing to say.
    if (!files && !folders) return {};
    if (folders)
        counts += (counts.empty() ? "" : ", and ") + counted(folders, "folder", "folders") +
                  " it could not read, whose content is not counted (see the messages above)";
    // With unread folders alone no command is offered: --list could not show what was not read.
    if (!files) return "left out: " + counts;
    std::vector<std::string> words;
    if (c.recursive) words.emplace_back("-r");
    words.insert(words.end(), {"--list", wanted});
    // Without -0, List::entry would refuse the names that hold a newline, and the suggested list
    // would again miss them.
    if (list.left_newline()) words.emplace_back("-0");
    const std::vector<std::size_t> roots(list.left_roots().begin(), list.left_roots().end());
    // Once folders are mentioned, "it" or "them" could be taken to mean the folders, so the files
    // are named.
    const char *what = folders ? "the files" : files == 1 ? "it" : "them";
    return "left out: " + counts + "; list " + what + " with: " + command_line(c, words, roots);
}

std::string kernel_summary(const Command &c, const Totals &t, const std::set<std::size_t> &roots) {
    std::string counts, wanted;
    for (State s : {State::online_only, State::partial}) {
        // Counts only entries met through a kernel driver, so files seen through ntfs-3g in the
        // same run do not appear.
        const std::uint64_t n = t.on_kernel_of(s);
        if (!n) continue;
        counts += (counts.empty() ? "" : " and ") + std::to_string(n) + " " +
                  std::string(name_of(s)) + (n == 1 ? " file (" : " files (") +
                  short_size(t.on_kernel_of(s, true)) + ")";
        wanted += (wanted.empty() ? "" : ",") + std::string(name_of(s));
    }
    // Expects at least one entry from a kernel driver: with none, the first test would still name
    // ntfs3.
    const std::string drivers = !t.on_ntfs    ? "the kernel's ntfs3 driver"
                                : !t.on_ntfs3 ? "the kernel's ntfs driver"
                                              : "the kernel's ntfs3 and ntfs drivers";
    // `counts` is empty only if both states had no entries, so there is nothing to list and no
    // command is given.
    if (counts.empty())
        return drivers + (t.on_ntfs3 && t.on_ntfs ? " mounted these" : " mounted this") +
               ", and no online-only or partial file was found: nothing here reads as zeros";
    std::vector<std::string> words;
    if (c.recursive) words.emplace_back("-r");
    words.insert(words.end(), {"--list", wanted});
    const std::vector<std::size_t> listed(roots.begin(), roots.end());
    // The hedge is added only when partial files are among those counted; online-only files read
    // as zeros throughout.
    return "through " + drivers + ", " + counts + " read as zeros" +
           (t.on_kernel_of(State::partial) ? " (a partial file perhaps only in part)" : "") +
           ": a copy carries zeros in their place, with no error; list them with: " +
           command_line(c, words, listed);
}

std::string with_data_note(const std::string &path) {
    // The path goes in as it is, and Console::say does not escape it either, so it must be fit for
    // the terminal beforehand.
    return path +
           ": an online-only file that holds data on the disk (blocks allocated): it was "
           "written to where it was not served as a placeholder (the kernel's ntfs driver takes "
           "such writes); ntfs-3g with the plugin will not read it, and the sync client may "
           "replace what it holds with the online copy, or keep both as a conflict. To keep "
           "what it holds, copy it off through the kernel's driver (mount -i -t ntfs) before "
           "Windows syncs again; see ONLINE-ONLY FILES WITH DATA in cirrova-status(1)";
}

std::string with_data_summary(const Totals &t) {
    // Names are counted but bytes only once for each file: two hard links to one file of 4096
    // bytes give "2 online-only files" with the size of one. The verb follows the count.
    return counted(t.online_with_data, "online-only file", "online-only files") + " (" +
           short_size(t.online_with_data_bytes) + ") " +
           (t.online_with_data == 1 ? "holds" : "hold") +
           " data on the disk that the sync client may replace with the online copy: see the "
           "messages above for what to do";
}

std::string reparse_dir_note(std::uint64_t folders, bool ntfs3) {
    // `ntfs3` chooses the advice: without it the damage can only have been done elsewhere, and the
    // text says how the kernel's ntfs differs. Noun and verb are passed to counted() together so
    // that they agree: "1 folder carries", "2 folders carry".
    if (!ntfs3)
        // The kernel's ntfs alone: its mkdir in a placeholder folder makes a
        // plain folder, but ntfs3 may have damaged some elsewhere.
        return counted(folders, "folder carries", "folders carry") +
               " the reparse-point flag (reparse-dir): placeholder folders, or folders ntfs3 "
               "damaged elsewhere (a folder made inside a placeholder folder through ntfs3 gets "
               "the flag and no reparse point, and ntfs-3g then cannot open it; the kernel's "
               "ntfs makes a plain one there); the kernel's ntfs cannot tell them apart: mount "
               "the volume with ntfs-3g and run cirrova-status -r there to find damaged ones";
    return counted(folders, "folder carries", "folders carry") +
           " the reparse-point flag (reparse-dir): placeholder folders, or folders ntfs3 "
           "damaged (a folder made inside a placeholder folder through ntfs3 gets the flag "
           "and no reparse point, and ntfs-3g then cannot open it); ntfs3 cannot tell them "
           "apart: mount the volume with ntfs-3g and run cirrova-status -r there to find "
           "damaged ones";
}

} // namespace cirrova::status

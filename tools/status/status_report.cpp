// cirrova-status's report: what an entry's attributes make of it, its
// counts, the output chosen, and the notes at the end. See status_report.h.

#include "status_report.h"

#include <sys/stat.h>

#include "report_counts.h"
#include "report_formats.h"
#include "report_notes.h"
#include "status_classify.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cirrova::status {

namespace {

// The entry as its attributes classify it, as the report writes it.
Row classify(const Entry &found) {
    Row e;
    e.path = found.path;
    e.type = found.type & S_IFMT;
    e.driver = found.driver;
    e.attributes = found.attributes;
    e.tag = found.tag;
    e.root = found.root;
    e.allocated = found.allocated;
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
        if (lacks_content(e.state) && is_kernel_driver(e.driver)) zeros_roots_.insert(e.root);
        if (e.state == State::online_only && e.allocated)
            console_.say(with_data_note(printable(e.path)));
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
        if (t.on_kernel_of(State::reparse_dir))
            console_.note(reparse_dir_note(t.on_kernel_of(State::reparse_dir), t.on_ntfs3));
        if (t.online_with_data) console_.say(with_data_summary(t));
        if (t.read_as_zeros())
            console_.say(kernel_summary(c, t, zeros_roots_));
        else if (t.on_kernel())
            console_.note(kernel_summary(c, t, zeros_roots_));
        console_.clear();

        const bool unlisted = list_ && list_->unlisted();
        if (!written || t.unreadable || t.foreign || unlisted) return 1;
        // Everything was read, but a copy through a kernel driver would carry zeros.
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
        zeros_roots_; // operands under which a kernel driver gave online-only or partial files
    bool warned_unserved_ = false;
};

} // namespace

std::unique_ptr<Report> make_report(const Command &c, Console &console) {
    return std::make_unique<Tally>(c, console);
}

} // namespace cirrova::status

#include "status_scan.h"

#include "driver_view.h"

#include "ntfs_constants.h"
#include "ntfs_le.h"
#include "ntfs_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string_view>
#include <utility>

namespace cirrova {

namespace {

using ntfs::ScannedFile;
using ntfs::ScannedName;
using ntfs::VolumeScan;

using ntfs::FILE_ROOT;
using ntfs::FIRST_USER_RECORD;
using ntfs::MFT_REF_MASK;
// Deeper or longer, a folder is reported but not walked: a crafted tree
// must not make the report quadratic in its depth.
constexpr std::size_t MAX_PATH_BYTES = 32768;
// Damaged records said one by one; the rest in one line.
constexpr std::size_t MAX_PROBLEMS_SAID = 20;

const std::string PERMISSION =
    "Permission denied: reading a disk needs root or the disk group; or walk its mount";

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i >= 4) {
            const std::string digits(s.substr(i + 1, 3));
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Where the device is mounted read-write, and by which driver, from
// /proc/self/mountinfo: a block device by its number, an image by its path.
struct Mounted {
    std::string where, type;
};
std::optional<Mounted> mounted_read_write(const std::string &device, const struct stat &st) {
    std::string real;
    if (char *r = realpath(device.c_str(), nullptr)) {
        real = r;
        std::free(r);
    }
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        std::vector<std::string_view> f;
        std::string_view rest = line;
        while (!rest.empty()) {
            const std::size_t space = std::min(rest.find(' '), rest.size());
            f.push_back(rest.substr(0, space));
            rest.remove_prefix(std::min(space + 1, rest.size()));
        }
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 6 || dash == f.end() || f.end() - dash < 3) continue;
        const std::string_view type = dash[1], source = dash[2];
        const bool read_write = f[5].starts_with("rw");
        // A block device by its number (fuseblk and ntfs3 give the
        // device's); anything by the source the driver names.
        bool same = S_ISBLK(st.st_mode) && f[2] == std::to_string(major(st.st_rdev)) + ":" +
                                                       std::to_string(minor(st.st_rdev));
        if (!same && !real.empty() && source.starts_with("/")) {
            const std::string path = unescape(source);
            char *r = realpath(path.c_str(), nullptr);
            same = r && real == r;
            std::free(r);
        }
        if (same && read_write) return Mounted{unescape(f[4]), std::string(type)};
    }
    return std::nullopt;
}

class Scan {
  public:
    Scan(ntfs::VolumeReader &reader, ScanSink &sink, bool recursive)
        : scan_(reader), sink_(sink), recursive_(recursive) {}

    ntfs::ReadError run() { return scan_.run(); }
    const VolumeScan &volume() const { return scan_; }
    VolumeScan &volume() { return scan_; }

    // The names by parent folder and then in byte order, DOS names among
    // them (a lookup finds them; a listing skips them). Tables are by file
    // (a position in files()), so they grow with the records in use, not
    // with the $MFT's size.
    void index() {
        const auto &names = scan_.names();
        const std::size_t files = scan_.files().size();
        // The folder each name is in, or `files` for one not in use.
        std::vector<std::uint32_t> parent_of(names.size());
        for (std::size_t i = 0; i < names.size(); ++i)
            parent_of[i] =
                static_cast<std::uint32_t>(scan_.file_index(names[i].parent & MFT_REF_MASK));
        // By parent, counted then placed; each folder's names then sorted.
        first_.assign(files + 1, 0);
        for (std::uint32_t p : parent_of)
            if (p < files) ++first_[p + 1];
        for (std::size_t f = 0; f < files; ++f)
            first_[f + 1] += first_[f];
        order_.resize(first_[files]);
        std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1);
        for (std::uint32_t i = 0; i < names.size(); ++i)
            if (parent_of[i] < files) order_[next[parent_of[i]]++] = i;
        next = {};
        parent_of = {};
        for (std::size_t f = 0; f < files; ++f)
            if (first_[f + 1] - first_[f] > 1)
                std::sort(order_.begin() + first_[f], order_.begin() + first_[f + 1],
                          [&](std::uint32_t a, std::uint32_t b) {
                              return scan_.name(names[a]) < scan_.name(names[b]);
                          });
        walked_.assign(files, false);
        on_path_.assign(files, false);
    }

    // Entries of the tables by file: what the scan holds by file, never by
    // the records the $MFT claims.
    std::uint64_t table_entries() const {
        return first_.size() + walked_.size() + on_path_.size() + reach_.size() + names_of_.size();
    }

    // Reports the operand `path`, the PATH numbered `root`.
    void report(const std::string &path, std::size_t root) {
        root_ = root;
        const ScannedFile *root_dir = scan_.file(FILE_ROOT);
        if (!root_dir) {
            sink_.error(path, "the volume's root folder (MFT record 5) cannot be read", false);
            return;
        }
        // The operand, component by component from the root.
        std::vector<const ScannedFile *> at{root_dir};
        for (std::size_t start = 0; start <= path.size();) {
            const std::size_t slash = std::min(path.find('/', start), path.size());
            const std::string_view part = std::string_view(path).substr(start, slash - start);
            start = slash + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (at.size() > 1) at.pop_back();
                continue;
            }
            if (driver_view(*at.back()).type != S_IFDIR) {
                sink_.error(path, std::strerror(ENOTDIR), false);
                return;
            }
            const ScannedFile *child = find(*at.back(), part);
            if (!child) {
                sink_.error(path, std::strerror(ENOENT), false);
                return;
            }
            at.push_back(child);
        }
        const ScannedFile &top = *at.back();
        if (!visit(top, path)) return;
        if (driver_view(top).type != S_IFDIR) return;
        if (!recursive_) {
            sink_.not_walked(root);
            return;
        }
        descend(top, path);
    }

    // Says what no walk reaches: names whose folder is gone, of another
    // sequence, or in a circle of folders. Once, after all operands.
    void say_lost() {
        std::uint64_t nowhere = 0, reused = 0, circle = 0;
        for (const ScannedName &n : scan_.names()) {
            if (n.space == 2) continue;
            const ScannedFile &f = scan_.files()[n.file];
            if (f.number < FIRST_USER_RECORD) continue;
            switch (reach(n.parent)) {
            case Reach::nowhere:
                ++nowhere;
                break;
            case Reach::reused:
                ++reused;
                break;
            case Reach::circle:
                ++circle;
                break;
            default:
                break;
            }
        }
        std::string text;
        const auto add = [&](std::uint64_t n, const char *what) {
            if (!n) return;
            text += (text.empty() ? "" : "; ") + std::to_string(n) +
                    (n == 1 ? " name " : " names ") + what;
        };
        add(nowhere, "in a folder whose record is free or no folder");
        add(reused, "in a folder whose record was reused (another sequence number)");
        add(circle, "in folders that hold each other in a circle");
        if (!text.empty())
            sink_.note(text + ": no walk of the volume reaches them, and they are not reported");
    }

  private:
    enum class Reach : std::uint8_t { unknown, busy, root, metadata, nowhere, reused, circle };

    // Whether the folder `parent` (an MFT reference) leads to the root.
    Reach reach(std::uint64_t parent) {
        if (reach_.empty()) reach_.assign(scan_.files().size(), Reach::unknown);
        std::vector<std::size_t> path;
        Reach result = Reach::unknown;
        for (std::uint64_t ref = parent;;) {
            const std::uint64_t number = ref & MFT_REF_MASK;
            const auto sequence = static_cast<std::uint16_t>(ref >> 48);
            const ScannedFile *f = scan_.file(number);
            if (!f || !f->directory) {
                result = Reach::nowhere;
                break;
            }
            if (sequence && sequence != f->sequence) {
                result = Reach::reused;
                break;
            }
            if (number == FILE_ROOT) {
                result = Reach::root;
                break;
            }
            if (number < FIRST_USER_RECORD) {
                result = Reach::metadata;
                break;
            }
            const std::size_t index = index_of(*f);
            if (reach_[index] == Reach::busy) {
                result = Reach::circle;
                break;
            }
            if (reach_[index] != Reach::unknown) {
                result = reach_[index];
                break;
            }
            // A folder has one name; its first is what the driver would follow.
            const ScannedName *own = first_name(*f);
            if (!own) {
                result = Reach::nowhere;
                break;
            }
            reach_[index] = Reach::busy;
            path.push_back(index);
            ref = own->parent;
        }
        for (std::size_t index : path)
            reach_[index] = result;
        return result;
    }

    std::size_t index_of(const ScannedFile &f) const {
        return static_cast<std::size_t>(&f - scan_.files().data());
    }

    const ScannedName *first_name(const ScannedFile &f) {
        if (names_of_.empty()) {
            names_of_.assign(scan_.files().size(), UINT32_MAX);
            const auto &names = scan_.names();
            for (std::uint32_t i = 0; i < names.size(); ++i)
                if (names[i].space != 2 && names_of_[names[i].file] == UINT32_MAX)
                    names_of_[names[i].file] = i;
        }
        const std::uint32_t i = names_of_[index_of(f)];
        return i == UINT32_MAX ? nullptr : &scan_.names()[i];
    }

    // The names in `dir`, DOS names included, in byte order.
    std::span<const std::uint32_t> children(const ScannedFile &dir) const {
        const std::size_t index = index_of(dir);
        return std::span<const std::uint32_t>(order_).subspan(first_[index],
                                                              first_[index + 1] - first_[index]);
    }
    // The file a name in `dir` stands for when the driver gives it: of the
    // right sequence, neither the root's own entry nor a metadata file.
    const ScannedFile *listed(const ScannedFile &dir, const ScannedName &n) const {
        const auto sequence = static_cast<std::uint16_t>(n.parent >> 48);
        if (sequence && sequence != dir.sequence) return nullptr;
        const ScannedFile &f = scan_.files()[n.file];
        if (f.number < FIRST_USER_RECORD) return nullptr;
        return &f;
    }
    // The name `name` in `dir` as both drivers look it up on a volume
    // mounted without ignore_case: its UTF-16 units exactly, in any
    // namespace, so a DOS name finds its file as its long name does, and a
    // name in another case finds nothing.
    const ScannedFile *find(const ScannedFile &dir, std::string_view name) const {
        for (std::uint32_t i : children(dir)) {
            const ScannedName &n = scan_.names()[i];
            if (scan_.name(n) != name) continue;
            if (const ScannedFile *f = listed(dir, n)) return f;
        }
        return nullptr;
    }

    // Reports `f` as `path`; false if it could not be read.
    bool visit(const ScannedFile &f, const std::string &path) {
        if (f.damaged) {
            sink_.error(path,
                        "cannot read its MFT record " + std::to_string(f.number) + ": " +
                            std::string(ntfs::describe(f.damage)),
                        false);
            return false;
        }
        const DriverView s = driver_view(f);
        ScanEntry e;
        e.path = path;
        e.type = s.type;
        e.attributes = s.attributes;
        e.tag = s.tag;
        e.size = s.size;
        e.allocated = s.allocated;
        e.root = root_;
        e.record = f.number;
        e.links = f.link_count;
        sink_.entry(std::move(e));
        return true;
    }

    // Reports what `dir` holds, depth first, each folder's names in byte order.
    void descend(const ScannedFile &top, const std::string &top_path) {
        // One path, cut back to a folder's as its names are met: memory as
        // long as the deepest path, however deep the tree.
        struct Frame {
            const ScannedFile *dir;
            std::size_t length; // of the folder's path
            std::span<const std::uint32_t> names;
            std::size_t next = 0;
        };
        std::vector<Frame> stack;
        std::string path = top_path;
        const auto enter = [&](const ScannedFile &dir) {
            const std::size_t index = index_of(dir);
            if (on_path_[index]) {
                sink_.error(path, "a directory that holds itself (a loop in the file system)",
                            true);
                return;
            }
            if (walked_[index]) {
                sink_.error(path, "a folder already walked under another name: not walked again",
                            true);
                return;
            }
            if (path.size() > MAX_PATH_BYTES) {
                sink_.error(path,
                            "a path longer than " + std::to_string(MAX_PATH_BYTES) +
                                " bytes: what it holds is not walked",
                            true);
                return;
            }
            walked_[index] = on_path_[index] = true;
            stack.push_back({&dir, path.size(), children(dir)});
        };
        enter(top);
        while (!stack.empty()) {
            Frame &frame = stack.back();
            if (frame.next == frame.names.size()) {
                on_path_[index_of(*frame.dir)] = false;
                stack.pop_back();
                continue;
            }
            const ScannedName &n = scan_.names()[frame.names[frame.next++]];
            // A DOS name beside a long one: the driver's listing skips it.
            if (n.space == 2) continue;
            const ScannedFile *f = listed(*frame.dir, n);
            if (!f) continue;
            const std::string_view name = scan_.name(n);
            path.resize(frame.length);
            if (!path.empty() && path.back() != '/') path += '/';
            path += name;
            if (name.empty() || name.find('/') != std::string_view::npos || name == "." ||
                name == "..") {
                sink_.error(path,
                            "a name the driver cannot give (empty, '.', '..' or holding '/'), "
                            "in MFT record " +
                                std::to_string(f->number),
                            false);
                continue;
            }
            if (!visit(*f, path)) continue;
            if (driver_view(*f).type == S_IFDIR) enter(*f); // `frame` may move
        }
    }

    VolumeScan scan_;
    ScanSink &sink_;
    bool recursive_;
    std::size_t root_ = 0;
    std::vector<std::uint32_t> order_;    // name indexes by parent, then name
    std::vector<std::size_t> first_;      // by file: where its names start in order_
    std::vector<bool> walked_, on_path_;  // by file: folders walked, and being walked
    std::vector<Reach> reach_;            // by file
    std::vector<std::uint32_t> names_of_; // by file: its first name that is not DOS only
};

// Says what the volume's state hides from a reader of the disk.
void say_volume_state(const std::string &device, Scan &scan, ScanSink &sink) {
    const VolumeScan &v = scan.volume();
    if (v.has_volume_flags() && (v.volume_flags() & 1))
        sink.say(device + ": the volume is marked dirty (in use, or not unmounted cleanly): "
                          "changes still only in Windows' log are not seen");
    // As ntfs-3g finds a hibernated Windows: hiberfil.sys in the root, its
    // content starting with "hibr".
    const auto &names = v.names();
    for (const ScannedName &n : names) {
        if ((n.parent & MFT_REF_MASK) != FILE_ROOT || n.space == 2) continue;
        std::string name(v.name(n));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name != "hiberfil.sys") continue;
        std::vector<std::byte> start;
        if (scan.volume().read_data_start(v.files()[n.file], 4, &start) != ntfs::ReadError::none ||
            start.size() < 4)
            break;
        if (std::memcmp(start.data(), "hibr", 4) == 0 || std::memcmp(start.data(), "HIBR", 4) == 0)
            sink.say(device + ": Windows left this volume hibernated (or shut down with Fast "
                              "Startup): what it changed since is in its hibernation file and "
                              "log, and is not seen");
        break;
    }
}

} // namespace

ScanResult scan_device(const std::string &device, const std::vector<std::string> &paths,
                       bool recursive, ScanSink &sink) {
    ScanResult result;
    // O_NONBLOCK: a FIFO must not hang the tool; reads of a disk ignore it.
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        sink.error(device, error == EACCES || error == EPERM ? PERMISSION : std::strerror(error),
                   false);
        return result;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
        !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        close(fd);
        sink.error(device,
                   "not a disk or an image of one (to report on a mounted volume, give its path "
                   "without --device)",
                   false);
        return result;
    }
    ntfs::VolumeReader reader(fd);
    if (ntfs::ReadError e = reader.open(); e != ntfs::ReadError::none) {
        close(fd);
        sink.error(
            device,
            e == ntfs::ReadError::not_ntfs ? std::string("not an NTFS volume (no NTFS boot sector)")
            : e == ntfs::ReadError::read
                ? std::string("cannot read it: ") + std::strerror(EIO)
                : "an NTFS volume this tool cannot read (" + std::string(ntfs::name_of(e)) + ")",
            false);
        return result;
    }
    result.opened = true;
    if (const auto m = mounted_read_write(device, st)) {
        std::string text = device + ": mounted read-write on " + m->where + " (type " + m->type +
                           ")" +
                           ": this report is of the volume as each record was read, and a "
                           "file changed meanwhile may show its state before or after";
        if (m->type == "ntfs3" || m->type == "ntfs")
            text += "; what the kernel's ntfs3 driver has not yet written back to the disk is "
                    "not seen (run sync first)";
        sink.say(text);
    }

    Scan scan(reader, sink, recursive);
    if (ntfs::ReadError e = scan.run(); scan.volume().mft_overlap())
        sink.error(device,
                   "the $MFT is damaged: its runs from record " +
                       std::to_string(scan.volume().mft_overlap_record()) +
                       " on map clusters it already maps, or the boot sector's or $MFTMirr's: "
                       "those records are not read, and files in them are missing",
                   true);
    else if (e != ntfs::ReadError::none)
        sink.error(device,
                   "the $MFT could not be read to its end (" + std::string(ntfs::name_of(e)) +
                       "): files in the rest of it are missing",
                   true);
    const auto &problems = scan.volume().problems();
    for (std::size_t i = 0; i < problems.size() && i < MAX_PROBLEMS_SAID; ++i)
        sink.error(device,
                   "MFT record " + std::to_string(problems[i].record) + ": " +
                       std::string(ntfs::describe(problems[i].damage)) +
                       ": not read, and what it names is missing",
                   false);
    if (problems.size() > MAX_PROBLEMS_SAID)
        sink.error(device,
                   std::to_string(problems.size() - MAX_PROBLEMS_SAID) +
                       " more damaged MFT records: not read, and what they name is missing",
                   false);
    say_volume_state(device, scan, sink);
    scan.index();
    for (std::size_t i = 0; i < paths.size(); ++i)
        scan.report(paths[i], i);
    scan.say_lost();
    result.records = scan.volume().records();
    result.files = scan.volume().files().size();
    result.table_entries = scan.table_entries();
    result.bytes_read = reader.bytes_read();
    close(fd);
    return result;
}

namespace status {

namespace {

// The scan's entries and messages into the report and its console.
class Feed final : public ScanSink {
  public:
    Feed(Sink &sink, Console &console) : sink_(sink), console_(console) {}
    void entry(ScanEntry &&found) override {
        Entry e;
        e.path = std::move(found.path);
        e.root = found.root;
        e.type = found.type;
        e.driver = Driver::ntfs_3g;
        e.attributes = found.attributes;
        e.tag = found.tag;
        e.size = found.size.value_or(0);
        e.size_known = found.size.has_value() || S_ISDIR(found.type);
        e.allocated = found.allocated;
        e.links = found.links;
        e.file = found.record;
        console_.seen(++seen_, e.path);
        sink_.entry(e);
    }
    void error(const std::string &path, const std::string &message, bool folder) override {
        sink_.unreadable(path, message, folder);
    }
    void say(const std::string &text) override { console_.say(text); }
    void note(const std::string &text) override { console_.note(text); }
    void not_walked(std::size_t root) override { sink_.not_walked(root); }

  private:
    Sink &sink_;
    Console &console_;
    std::uint64_t seen_ = 0;
};

} // namespace

void scan_paths(const Command &c, Sink &sink, Console &console) {
    Feed feed(sink, console);
    scan_device(c.device, c.paths, c.recursive, feed);
}

} // namespace status

} // namespace cirrova

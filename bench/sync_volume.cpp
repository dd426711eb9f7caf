// Makes a large volume laid out as a sync client leaves a disk, with
// libntfs-3g and no mount: the benchmark of cirrova-status reads it, and a
// test checks that a walk reports what it says it made.
//
//   sync_volume [--seed N] [--manifest FILE] [--size MIB] IMAGE ENTRIES
//
// ENTRIES paths besides the root: /Users/bench/OneDrive, a placeholder
// folder, holds placeholder folders of 1,000 files each, nested four deep
// (the first of four in OneDrive, each next in the one before); about 8% of
// the files are online-only (offline, their size recorded, no data), 2%
// partial (recall on data access), the rest local (up to 600 bytes of
// data); 5% are pinned, 5% unpinned. /Users/bench/Documents holds 2% of
// the files in plain folders of 1,000. 2% of the names are 240 UTF-16
// units long, 1% hold characters outside the Basic Multilingual Plane
// (half of them as long as Linux allows, 255 bytes of UTF-8), 1% combining
// accents; 0.5% of the
// files get a second name (a hard link) in their folder. The seed
// picks which (default 1): the same seed, the same volume.
//
// Prints, as JSON, what it made in the words of `cirrova-status --json`'s
// summary: entries, per state a count and bytes (a file's bytes once,
// under its first name), further names, pinned, unpinned; and the seconds
// it took. --manifest writes each entry as cirrova-status should report
// it: state, pin (- for none), size (- for a directory) and path from the
// volume's root, separated by tabs, one entry a line.
#include "ntfs_volume.h"

#include <getopt.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <ntfs-3g/logging.h>
}

namespace {

using ntfs::FILE_ATTRIBUTE_OFFLINE;
using ntfs::FILE_ATTRIBUTE_PINNED;
using ntfs::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
using ntfs::FILE_ATTRIBUTE_UNPINNED;

constexpr unsigned FILES_PER_FOLDER = 1000;
constexpr unsigned NESTING = 4;        // placeholder folders in a chain
constexpr std::size_t LONG_NAME = 240; // UTF-16 units
constexpr std::size_t MAX_LOCAL = 600; // bytes of a local file's data: resident
constexpr std::string_view PROVIDER_DATA{"sync-volume\0", 12};

// The states cirrova-status reports, in its order.
enum State { plain, plain_dir, cloud_dir, local, partial, online_only, STATES };
constexpr std::array<const char *, STATES> STATE_NAMES{"plain", "plain-dir", "cloud-dir",
                                                       "local", "partial",   "online-only"};
enum class Pin { none, pinned, unpinned };

struct Made {
    std::uint64_t entries = 0, other_names = 0, pinned = 0, unpinned = 0;
    std::array<std::uint64_t, STATES> count{}, bytes{};
};

// An entry's name is made of these; every name is unique in its folder by
// its number.
std::string name_for(std::mt19937_64 &rng, std::uint64_t number, std::string_view extension) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%07" PRIu64, number);
    const unsigned style = static_cast<unsigned>(rng() % 1000);
    std::string name;
    if (style < 20) { // 240 units, ASCII
        name = "A long name " + std::string(digits) + " ";
        name.append(LONG_NAME - name.size() - extension.size(), 'x');
    } else if (style < 25) {
        // Characters outside the BMP, two units and four bytes each, up to
        // the 255 bytes of UTF-8 a name on Linux can take (NAME_MAX).
        name = "\U0001F304 " + std::string(digits) + " ";
        while (name.size() + 4 + extension.size() <= 255)
            name += "\U0001D11E"; // MUSICAL SYMBOL G CLEF
    } else if (style < 30) {
        name = "\U0001F600 Photo " + std::string(digits) + " \U0001F3D4\uFE0F";
    } else if (style < 40) { // decomposed: e and a combining acute accent
        name = "Cafe\u0301 menu " + std::string(digits) + " cre\u0300me";
    } else {
        name = "file " + std::string(digits);
    }
    return name + std::string(extension);
}

class Writer {
  public:
    Writer(ntfs_volume *vol, std::uint64_t entries, std::uint64_t seed, std::FILE *manifest)
        : vol_(vol), target_(entries), rng_(seed), manifest_(manifest) {}

    // An empty string, or what failed.
    std::string write() {
        ntfs_inode *root = ntfs_inode_open(vol_, FILE_root);
        if (!root) return failure("the root");
        ntfs_inode *users = directory(root, "", "Users", false);
        ntfs_inode *home = users ? directory(users, "/Users", "bench", false) : nullptr;
        ntfs_inode *sync = home ? directory(home, "/Users/bench", "OneDrive", true) : nullptr;
        ntfs_inode *documents =
            sync ? directory(home, "/Users/bench", "Documents", false) : nullptr;
        if (documents) fill(sync, documents);
        for (auto [ni, dir] : {std::pair{documents, home}, {sync, home}, {home, users}})
            if (ni) close_in(ni, dir);
        if (users) close_in(users, root);
        if (ntfs_inode_close(root)) failure("the root");
        return error_;
    }

    const Made &made() const { return made_; }

  private:
    struct Folder {
        ntfs_inode *ni = nullptr;
        std::string path;
        unsigned files = 0;
    };
    std::string failure(const std::string &what) {
        if (error_.empty()) error_ = what + ": " + std::strerror(errno);
        return error_;
    }

    bool room() const { return made_.entries < target_ && error_.empty(); }

    void record(State state, Pin pin, const std::string &path, std::int64_t size, bool repeat) {
        ++made_.entries;
        ++made_.count[state];
        if (size >= 0 && !repeat) made_.bytes[state] += static_cast<std::uint64_t>(size);
        made_.other_names += repeat;
        made_.pinned += pin == Pin::pinned;
        made_.unpinned += pin == Pin::unpinned;
        if (!manifest_) return;
        const char *pin_text = pin == Pin::pinned     ? "pinned"
                               : pin == Pin::unpinned ? "unpinned"
                                                      : "-";
        if (size < 0)
            std::fprintf(manifest_, "%s\t%s\t-\t%s\n", STATE_NAMES[state], pin_text, path.c_str());
        else
            std::fprintf(manifest_, "%s\t%s\t%" PRId64 "\t%s\n", STATE_NAMES[state], pin_text, size,
                         path.c_str());
    }

    // Gives `ni` the further name `name` in `dir`. 0 or -errno.
    static int link(ntfs_inode *ni, ntfs_inode *dir, const std::string &name) {
        std::vector<ntfschar> units = ntfsvol::utf16(name);
        if (units.empty() || units.size() > 255) return -ENAMETOOLONG;
        return ntfs_link(ni, dir, units.data(), static_cast<u8>(units.size())) ? -errno : 0;
    }

    void close_in(ntfs_inode *ni, ntfs_inode *dir) {
        if (ntfs_inode_close_in_dir(ni, dir)) failure("closing an inode");
    }

    // A folder in `parent`, a placeholder when `cloud` (its reparse point
    // set while it is empty). Counted as an entry.
    ntfs_inode *directory(ntfs_inode *parent, const std::string &parent_path,
                          const std::string &name, bool cloud) {
        const std::string path = parent_path + "/" + name;
        ntfs_inode *ni = ntfsvol::create(
            parent, name,
            {.directory = true, .tag = cloud ? ntfs::CLOUD_TAG : 0, .reparse_data = PROVIDER_DATA});
        if (!ni) {
            failure(path);
            return nullptr;
        }
        record(cloud ? cloud_dir : plain_dir, Pin::none, path, -1, false);
        return ni;
    }

    // A file in `folder`: plain, or a placeholder of a state the seed picks.
    void file(Folder &folder, bool cloud) {
        const std::uint64_t number = made_.entries;
        const unsigned pick = static_cast<unsigned>(rng_() % 1000);
        State state = !cloud ? plain : pick < 80 ? online_only : pick < 100 ? partial : local;
        const unsigned pin_pick = static_cast<unsigned>(rng_() % 1000);
        Pin pin = !cloud           ? Pin::none
                  : pin_pick < 50  ? Pin::pinned
                  : pin_pick < 100 ? Pin::unpinned
                                   : Pin::none;
        const std::string name = name_for(rng_, number, state == online_only ? ".docx" : ".txt");
        const std::string path = folder.path + "/" + name;
        std::uint32_t attributes = 0;
        if (state == online_only) attributes |= FILE_ATTRIBUTE_OFFLINE;
        if (state != local && cloud) attributes |= FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
        if (pin == Pin::pinned) attributes |= FILE_ATTRIBUTE_PINNED;
        if (pin == Pin::unpinned) attributes |= FILE_ATTRIBUTE_UNPINNED;
        ntfsvol::Inode inode{.tag = cloud ? ntfs::CLOUD_TAG : 0,
                             .reparse_data = PROVIDER_DATA,
                             .attributes = attributes};
        std::int64_t size = 0;
        std::string data;
        if (state == online_only) {
            // Up to 16 MiB, recorded with no cluster allocated: one hole.
            size = static_cast<std::int64_t>(4096 + rng_() % (16u << 20));
            inode.size = size;
        } else {
            size = static_cast<std::int64_t>(rng_() % (MAX_LOCAL + 1));
            data.resize(static_cast<std::size_t>(size));
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>('a' + (number + i) % 26);
            inode.content = data;
        }
        ntfs_inode *ni = ntfsvol::create(folder.ni, name, inode);
        if (!ni) return void(failure(path));
        // A second name in the same folder, when there is room for it.
        const bool linked = rng_() % 1000 < 5 && made_.entries + 2 <= target_;
        const std::string link_name = "link to " + name;
        const int err = linked ? link(ni, folder.ni, link_name) : 0;
        close_in(ni, folder.ni);
        if (err) {
            errno = -err;
            return void(failure(path));
        }
        folder.files += 1 + linked;
        record(state, pin, path, size, false);
        if (linked) record(state, pin, folder.path + "/" + link_name, size, true);
    }

    // Folders of the sync folder and of Documents, until ENTRIES are made.
    void fill(ntfs_inode *sync, ntfs_inode *documents) {
        // The open placeholder folders, outermost first, each in the one
        // before it and the first in the sync folder.
        std::vector<Folder> chain{{sync, "/Users/bench/OneDrive", 0}};
        Folder plain_folder;
        std::uint64_t folders = 0, plain_folders = 0;
        while (room()) {
            if (chain.size() == 1 || chain.back().files >= FILES_PER_FOLDER) {
                if (chain.size() == 1 + NESTING) close_chain(chain);
                char name[32];
                std::snprintf(name, sizeof name, "Folder %05" PRIu64, folders++);
                const Folder &parent = chain.back();
                ntfs_inode *ni = directory(parent.ni, parent.path, name, true);
                if (!ni) break;
                chain.push_back({ni, parent.path + "/" + name, 0});
                continue;
            }
            // 2% of the files are plain, in Documents.
            const bool cloud = rng_() % 100 >= 2;
            if (!cloud && (!plain_folder.ni || plain_folder.files >= FILES_PER_FOLDER)) {
                if (made_.entries + 2 > target_) {
                    file(chain.back(), true);
                    continue;
                }
                if (plain_folder.ni) close_in(plain_folder.ni, documents);
                char name[32];
                std::snprintf(name, sizeof name, "Archive %05" PRIu64, plain_folders++);
                plain_folder = {directory(documents, "/Users/bench/Documents", name, false),
                                std::string("/Users/bench/Documents/") + name, 0};
                if (!plain_folder.ni) break;
            }
            file(cloud ? chain.back() : plain_folder, cloud);
        }
        if (plain_folder.ni) close_in(plain_folder.ni, documents);
        close_chain(chain);
    }

    // Closes the placeholder folders of the chain, innermost first.
    void close_chain(std::vector<Folder> &chain) {
        for (; chain.size() > 1; chain.pop_back())
            close_in(chain.back().ni, chain[chain.size() - 2].ni);
    }

    ntfs_volume *vol_;
    std::uint64_t target_;
    std::mt19937_64 rng_;
    std::FILE *manifest_;
    Made made_;
    std::string error_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: sync_volume [--seed N] [--manifest FILE] [--size MIB] IMAGE ENTRIES\n");
    return 2;
}

bool number(const char *text, std::uint64_t *value) {
    char *end = nullptr;
    errno = 0;
    *value = std::strtoull(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0;
}

} // namespace

int main(int argc, char **argv) {
    enum { SEED = 256, MANIFEST, SIZE };
    static const option options[] = {{"seed", required_argument, nullptr, SEED},
                                     {"manifest", required_argument, nullptr, MANIFEST},
                                     {"size", required_argument, nullptr, SIZE},
                                     {nullptr, 0, nullptr, 0}};
    std::uint64_t seed = 1, size_mib = 0, entries = 0;
    const char *manifest_path = nullptr;
    for (int opt; (opt = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        if (opt == SEED && number(optarg, &seed)) continue;
        if (opt == SIZE && number(optarg, &size_mib) && size_mib > 0 && size_mib < (1u << 30))
            continue;
        if (opt == MANIFEST) {
            manifest_path = optarg;
            continue;
        }
        return usage();
    }
    if (argc - optind != 2 || !number(argv[optind + 1], &entries) || entries < 16 ||
        entries > (1ull << 32))
        return usage();
    const std::string image = argv[optind];
    // mkntfs's files, then per entry a 1 KiB record, its index entries
    // (up to 560 bytes for a long name) and room for the indexes to split.
    const std::uint64_t size = size_mib ? size_mib << 20 : (64ull << 20) + entries * 4096;

    std::FILE *manifest = nullptr;
    if (manifest_path && !(manifest = std::fopen(manifest_path, "w"))) {
        std::fprintf(stderr, "sync_volume: %s: %s\n", manifest_path, std::strerror(errno));
        return 1;
    }
    ntfs_log_set_handler(ntfs_log_handler_stderr);
    const auto started = std::chrono::steady_clock::now();
    std::string error = ntfsvol::make_image(image, size, "Sync volume");
    ntfs_volume *vol = nullptr;
    if (error.empty() && !(vol = ntfs_mount(image.c_str(), static_cast<ntfs_mount_flags>(0))))
        error = image + ": " + std::strerror(errno);
    Writer writer(vol, entries, seed, manifest);
    if (error.empty()) error = writer.write();
    if (vol && ntfs_umount(vol, FALSE) && error.empty())
        error = image + ": closing the volume: " + std::strerror(errno);
    if (manifest && std::fclose(manifest) && error.empty())
        error = std::string(manifest_path) + ": " + std::strerror(errno);
    if (!error.empty()) {
        std::fprintf(stderr, "sync_volume: %s\n", error.c_str());
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const Made &m = writer.made();
    std::printf("{\"entries\": %" PRIu64 ", \"states\": {", m.entries);
    for (std::size_t s = 0; s < STATES; ++s)
        std::printf("%s\"%s\": {\"count\": %" PRIu64 ", \"bytes\": %" PRIu64 "}", s ? ", " : "",
                    STATE_NAMES[s], m.count[s], m.bytes[s]);
    std::printf("}, \"other_names\": %" PRIu64 ", \"pinned\": %" PRIu64 ", \"unpinned\": %" PRIu64
                ", \"seed\": %" PRIu64 ", \"seconds\": %.1f}\n",
                m.other_names, m.pinned, m.unpinned, seed, seconds);
    return 0;
}

// cirrova-sample: writes an NTFS image holding the tree of placeholders a
// cloud-sync client leaves on a volume, beside plain files, to try the plugin
// on without a Windows disk.

#include "ntfs_volume.h"
#include "version.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include <ntfs-3g/logging.h>
}

namespace {

using ntfs::cloud_tag;

constexpr std::uint32_t PLAIN = 0; // no reparse point
constexpr std::uint32_t CLOUD = ntfs::CLOUD_TAG;
using ntfs::FILE_ATTRIBUTE_PINNED;
using ntfs::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
using ntfs::FILE_ATTRIBUTE_UNPINNED;

// What the Cloud Files API leaves on a file whose content is only online.
constexpr std::uint32_t DEHYDRATED =
    ntfs::FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;

// The provider's own part of the reparse data; the plugin reads only the tag.
constexpr std::string_view PROVIDER_DATA{"cirrova-sample\0\0", 16};

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr std::uint64_t DEFAULT_IMAGE_SIZE = 64 * MiB;
constexpr std::uint64_t DEFAULT_LARGE_SIZE = 4 * MiB;
// Room mkntfs's own files take on a small volume, with a margin for the
// tree's records and indexes; a larger volume is checked after formatting.
constexpr std::uint64_t FORMAT_OVERHEAD = 4 * MiB;
constexpr std::uint64_t CLUSTER = 4 * KiB; // mkntfs's default below 16 TiB

// ------------------------------------------------------------------ the tree

enum class Kind { dir, file };

enum class Content {
    none,    // a directory
    text,    // `text`, as it is
    lines,   // numbered lines of text, cut to `size` bytes
    pattern, // `size` bytes (the --large size when 0): byte i is i mod 251
    absent,  // `size` bytes recorded, no content on the volume (offline)
};

struct Entry {
    Kind kind;
    std::uint32_t tag; // PLAIN or one of the cloud tags
    std::uint32_t attributes;
    Content content;
    std::uint64_t size;
    std::string_view path, text;
    // What the entry stands for, in cirrova-status's words.
    std::string_view state, pin = "-";

    bool offline() const { return attributes & ntfs::FILE_ATTRIBUTE_OFFLINE; }
    std::uint64_t bytes(std::uint64_t large) const {
        if (content == Content::text) return text.size();
        if (content == Content::pattern && size == 0) return large;
        return size;
    }
};

// A file with its content on the disk: a local placeholder, or plain.
constexpr std::string_view on_disk(std::uint32_t tag) {
    return tag == PLAIN ? "plain" : "local";
}

constexpr Entry dir(std::string_view path, std::uint32_t tag) {
    return {Kind::dir, tag,  0,  Content::none,
            0,         path, {}, tag == PLAIN ? "plain-dir" : "cloud-dir"};
}
constexpr Entry text(std::string_view path, std::uint32_t tag, std::string_view text) {
    return {Kind::file, tag, 0, Content::text, 0, path, text, on_disk(tag)};
}
constexpr Entry lines(std::string_view path, std::uint32_t tag, std::uint64_t size) {
    return {Kind::file, tag, 0, Content::lines, size, path, {}, on_disk(tag)};
}
constexpr Entry large(std::string_view path, std::uint32_t tag) {
    return {Kind::file, tag, 0, Content::pattern, 0, path, {}, on_disk(tag)};
}
constexpr Entry offline(std::string_view path, std::uint32_t tag, std::uint64_t size) {
    return {Kind::file, tag, DEHYDRATED, Content::absent, size, path, {}, "online-only"};
}
// A placeholder whose content is on the disk, but that the client has not
// marked complete.
constexpr Entry partial(Entry e) {
    e.attributes |= FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
    e.state = "partial";
    return e;
}
// "Always keep on this device", and "free up space".
constexpr Entry pinned(Entry e) {
    e.attributes |= FILE_ATTRIBUTE_PINNED;
    e.pin = "pinned";
    return e;
}
constexpr Entry unpinned(Entry e) {
    e.attributes |= FILE_ATTRIBUTE_UNPINNED;
    e.pin = "unpinned";
    return e;
}

// Written in this order: every directory before what it holds, so that a
// placeholder directory gets its reparse point while it is still empty.
constexpr Entry TREE[] = {
    text("/README.txt", PLAIN,
         "A sample volume made by cirrova-sample.\n"
         "/OneDrive holds cloud-sync placeholders; /plain holds ordinary files.\n"),
    dir("/plain", PLAIN),
    text("/plain/hello.txt", PLAIN, "An ordinary file, without a reparse point.\n"),
    dir("/OneDrive", CLOUD),
    text("/OneDrive/notes.txt", CLOUD, "Shopping: bread, milk, coffee.\n"),
    lines("/OneDrive/report.txt", CLOUD, 600),
    text("/OneDrive/empty.txt", CLOUD, ""),
    large("/OneDrive/photo.jpg", CLOUD),
    offline("/OneDrive/online-only.docx", CLOUD, 48 * KiB),
    partial(lines("/OneDrive/partial.txt", CLOUD, 20000)),
    dir("/OneDrive/Documents", CLOUD),
    text("/OneDrive/Documents/todo.txt", CLOUD, "1. Sort the photos\n2. Back up the disk\n"),
    lines("/OneDrive/Documents/letter.txt", CLOUD, 5000),
    text("/OneDrive/Documents/Café menu.txt", CLOUD, "Espresso, croissant, jus d'orange.\n"),
    pinned(text("/OneDrive/Documents/pinned.txt", CLOUD, "Always kept on this device.\n")),
    unpinned(offline("/OneDrive/Documents/unpinned.pdf", CLOUD, 20 * KiB)),
    dir("/OneDrive/Pictures", CLOUD),
    text("/OneDrive/Pictures/captions.txt", CLOUD, "Beach, 2023.\nMountains, 2024.\n"),
    dir("/OneDrive/tags", CLOUD),
    text("/OneDrive/tags/tag-9000001a.txt", cloud_tag(0x0), "cloud tag 0x9000001A\n"),
    text("/OneDrive/tags/tag-9000101a.txt", cloud_tag(0x1), "cloud tag 0x9000101A\n"),
    text("/OneDrive/tags/tag-9000201a.txt", cloud_tag(0x2), "cloud tag 0x9000201A\n"),
    text("/OneDrive/tags/tag-9000301a.txt", cloud_tag(0x3), "cloud tag 0x9000301A\n"),
    text("/OneDrive/tags/tag-9000401a.txt", cloud_tag(0x4), "cloud tag 0x9000401A\n"),
    text("/OneDrive/tags/tag-9000501a.txt", cloud_tag(0x5), "cloud tag 0x9000501A\n"),
    text("/OneDrive/tags/tag-9000601a.txt", cloud_tag(0x6), "cloud tag 0x9000601A\n"),
    text("/OneDrive/tags/tag-9000701a.txt", cloud_tag(0x7), "cloud tag 0x9000701A\n"),
    text("/OneDrive/tags/tag-9000801a.txt", cloud_tag(0x8), "cloud tag 0x9000801A\n"),
    text("/OneDrive/tags/tag-9000901a.txt", cloud_tag(0x9), "cloud tag 0x9000901A\n"),
    text("/OneDrive/tags/tag-9000a01a.txt", cloud_tag(0xA), "cloud tag 0x9000A01A\n"),
    text("/OneDrive/tags/tag-9000b01a.txt", cloud_tag(0xB), "cloud tag 0x9000B01A\n"),
    text("/OneDrive/tags/tag-9000c01a.txt", cloud_tag(0xC), "cloud tag 0x9000C01A\n"),
    text("/OneDrive/tags/tag-9000d01a.txt", cloud_tag(0xD), "cloud tag 0x9000D01A\n"),
    text("/OneDrive/tags/tag-9000e01a.txt", cloud_tag(0xE), "cloud tag 0x9000E01A\n"),
    text("/OneDrive/tags/tag-9000f01a.txt", cloud_tag(0xF), "cloud tag 0x9000F01A\n"),
};

// Bytes the files' data takes on the volume, in whole clusters.
std::uint64_t tree_bytes(std::uint64_t large) {
    std::uint64_t total = 0;
    for (const Entry &e : TREE)
        total += (e.bytes(large) + CLUSTER - 1) / CLUSTER * CLUSTER;
    return total;
}

std::string numbered_lines(std::string_view path, std::size_t size) {
    std::string name(path.substr(path.rfind('/') + 1));
    std::string out;
    char line[96];
    for (unsigned n = 1; out.size() < size; ++n) {
        std::snprintf(line, sizeof line, "%s, line %03u: written by cirrova-sample.\n",
                      name.c_str(), n);
        out += line;
    }
    out.resize(size);
    if (size > 0) out.back() = '\n';
    return out;
}

// ------------------------------------------------------------ writing it

std::string errno_text(int error) {
    return error == ENOSPC ? "no space left on the volume (use a larger --size)"
                           : std::strerror(error);
}

std::string parent_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// Bytes 0 to 250, whose repetition fills a pattern file: byte i is i mod 251.
std::string pattern_period() {
    std::string period(251, '\0');
    for (std::size_t i = 0; i < period.size(); ++i)
        period[i] = static_cast<char>(i);
    return period;
}

// Creates `e` in its (already written) parent. An empty string or what failed.
std::string write_entry(ntfs_volume *vol, const Entry &e, std::uint64_t large) {
    const std::string path(e.path), parent = parent_of(e.path);
    ntfs_inode *dir_ni = ntfs_pathname_to_inode(vol, nullptr, parent.c_str());
    if (!dir_ni) return parent + ": " + errno_text(errno);

    ntfsvol::Inode inode{.directory = e.kind == Kind::dir,
                         .tag = e.tag,
                         .reparse_data = e.tag == PLAIN ? std::string_view() : PROVIDER_DATA,
                         .attributes = e.attributes};
    std::string data;
    switch (e.content) {
    case Content::none:
        break;
    case Content::text:
        inode.content = e.text;
        break;
    case Content::lines:
        // Text files are a few KiB: their size fits a size_t on every architecture.
        data = numbered_lines(e.path, static_cast<std::size_t>(e.size));
        inode.content = data;
        break;
    case Content::pattern:
        data = pattern_period();
        inode.content = data;
        inode.size = static_cast<std::int64_t>(e.bytes(large));
        break;
    case Content::absent:
        inode.size = static_cast<std::int64_t>(e.size);
        break;
    }
    std::string_view name = e.path.substr(e.path.rfind('/') + 1);
    int err = ntfsvol::add(dir_ni, name, inode);
    if (ntfs_inode_close(dir_ni) && !err) err = -errno;
    return err ? path + ": " + errno_text(-err) : std::string();
}

// Writes the tree into the freshly formatted image. An empty string or what
// failed.
std::string write_tree(const std::string &image, std::uint64_t large) {
    ntfs_volume *vol = ntfs_mount(image.c_str(), 0);
    if (!vol) return image + ": cannot open the new volume: " + std::strerror(errno);

    std::string failure;
    // mkntfs's own files grow with the volume; check what it left free.
    if (ntfs_volume_get_free_space(vol) == 0) {
        const std::uint64_t free_bytes =
            static_cast<std::uint64_t>(vol->free_clusters) * vol->cluster_size;
        const std::uint64_t needed = tree_bytes(large) + MiB;
        if (free_bytes < needed)
            failure = image + ": the formatted volume has " + std::to_string(free_bytes / KiB) +
                      " KiB free, the tree needs " + std::to_string(needed / KiB) +
                      " KiB (use a larger --size or a smaller --large)";
    }
    for (const Entry &e : TREE) {
        if (!failure.empty()) break;
        failure = write_entry(vol, e, large);
    }
    if (ntfs_umount(vol, FALSE) && failure.empty())
        failure = image + ": closing the volume failed: " + std::strerror(errno);
    return failure;
}

// ---------------------------------------------------------- the command

constexpr char USAGE[] = R"(Usage: cirrova-sample [options] IMAGE
       cirrova-sample --list [--large SIZE]

Writes an NTFS image holding cloud-sync placeholders as a sync client leaves
them (a placeholder directory /OneDrive with files, offline, partial, pinned
and unpinned ones, nested directories and one file under each of the sixteen
cloud tags), beside plain files and directories.

Options:
  --size SIZE   size of the image (default 64M)
  --large SIZE  size of /OneDrive/photo.jpg, whose byte i is i mod 251
                (default 4M)
  --force       overwrite IMAGE if it exists
  --list        print the tree instead of writing it, one entry a line:
                kind (dir, file), tag (hex, or - for a plain entry),
                offline or -, size in bytes (- for a directory), the
                attributes the tool sets beyond the library's own (hex:
                1000 offline, 400000 recall on data access, 80000 pinned,
                100000 unpinned), the state and pin cirrova-status should
                report (pin - for neither), path
  --help        show this help and exit
  --version     show the version and exit

SIZE is a number of bytes with an optional K, M or G suffix (powers of 1024).
)";

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "cirrova-sample: %s\nTry 'cirrova-sample --help'.\n", message.c_str());
    std::exit(2);
}

// "64M", "512K", "1G" or a plain byte count; nothing else.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    std::uint64_t shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        }
        if (shift) text.remove_suffix(1);
    }
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Offsets on the volume are signed 64-bit.
    if (value > (static_cast<std::uint64_t>(INT64_MAX) >> shift)) return std::nullopt;
    return value << shift;
}

std::uint64_t size_option(const char *option, const char *arg) {
    std::optional<std::uint64_t> size = parse_size(arg);
    if (!size)
        usage_error(std::string(option) + ": '" + arg +
                    "' is not a size (a byte count with an optional K, M or G suffix)");
    if (*size == 0) usage_error(std::string(option) + ": must be more than 0");
    return *size;
}

std::string human(std::uint64_t bytes) {
    for (auto [unit, name] : {std::pair{MiB * 1024, "GiB"}, {MiB, "MiB"}, {KiB, "KiB"}})
        if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + " " + name;
    return std::to_string(bytes) + " bytes";
}

void list(std::uint64_t large) {
    for (const Entry &e : TREE) {
        char tag[16] = "-";
        if (e.tag != PLAIN) std::snprintf(tag, sizeof tag, "%08" PRIx32, e.tag);
        std::string size = e.kind == Kind::dir ? "-" : std::to_string(e.bytes(large));
        std::printf("%-4s %-8s %-7s %9s %08" PRIx32 " %-11.*s %-8.*s %.*s\n",
                    e.kind == Kind::dir ? "dir" : "file", tag, e.offline() ? "offline" : "-",
                    size.c_str(), e.attributes, static_cast<int>(e.state.size()), e.state.data(),
                    static_cast<int>(e.pin.size()), e.pin.data(), static_cast<int>(e.path.size()),
                    e.path.data());
    }
}

void summary(const std::string &image, std::uint64_t size, std::uint64_t large) {
    unsigned dirs = 0, files = 0;
    std::string plain;
    for (const Entry &e : TREE) {
        if (e.tag == PLAIN)
            plain += (plain.empty() ? "" : ", ") + std::string(e.path);
        else
            ++(e.kind == Kind::dir ? dirs : files);
    }
    std::printf("Wrote %s, a %s NTFS volume:\n"
                "  %u placeholders, /OneDrive and all below it (%u directories, %u files),\n"
                "    with photo.jpg of %s, online-only.docx offline, partial.txt not\n"
                "    fully local, Documents/ holding a pinned and an unpinned file, and\n"
                "    tags/ holding a file under each of the 16 cloud tags;\n"
                "  %zu plain entries: %s.\n"
                "'cirrova-sample --list' shows every entry.\n",
                image.c_str(), human(size).c_str(), dirs + files, dirs, files, human(large).c_str(),
                std::size(TREE) - dirs - files, plain.c_str());
}

} // namespace

int main(int argc, char **argv) {
    enum { SIZE = 256, LARGE, FORCE, LIST, HELP, VERSION };
    static const option options[] = {
        {"size", required_argument, nullptr, SIZE},
        {"large", required_argument, nullptr, LARGE},
        {"force", no_argument, nullptr, FORCE},
        {"list", no_argument, nullptr, LIST},
        {"help", no_argument, nullptr, HELP},
        {"version", no_argument, nullptr, VERSION},
        {nullptr, 0, nullptr, 0},
    };
    std::uint64_t size = DEFAULT_IMAGE_SIZE, large = DEFAULT_LARGE_SIZE;
    bool force = false, listing = false;
    for (int opt; (opt = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (opt) {
        case SIZE:
            size = size_option("--size", optarg);
            break;
        case LARGE:
            large = size_option("--large", optarg);
            break;
        case FORCE:
            force = true;
            break;
        case LIST:
            listing = true;
            break;
        case HELP:
            std::fputs(USAGE, stdout);
            return 0;
        case VERSION:
            cirrova::print_version("cirrova-sample");
            return 0;
        default: // getopt has said what was wrong
            std::fputs("Try 'cirrova-sample --help'.\n", stderr);
            return 2;
        }
    }
    if (listing) {
        if (optind != argc) usage_error("--list writes nothing and takes no IMAGE");
        list(large);
        return 0;
    }
    if (optind == argc) usage_error("no IMAGE given");
    if (optind + 1 != argc) usage_error("one IMAGE only");
    const std::string image = argv[optind];

    const std::uint64_t needed = tree_bytes(large) + FORMAT_OVERHEAD;
    if (size < needed)
        usage_error("--size " + human(size) + " is too small for the tree: it needs at least " +
                    std::to_string((needed + MiB - 1) / MiB) + "M with --large " + human(large));

    // Claim the name atomically: without --force an existing file is never
    // touched. Only a regular file is written, so that removing a failed
    // image never removes anything else.
    int fd = open(image.c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (force ? O_TRUNC : O_EXCL), 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            std::fprintf(stderr, "cirrova-sample: %s exists; use --force to overwrite it\n",
                         image.c_str());
        else
            std::fprintf(stderr, "cirrova-sample: %s: %s\n", image.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) {
        std::fprintf(stderr, "cirrova-sample: %s is not a regular file\n", image.c_str());
        return 1;
    }

    // mkntfs lives in sbin, which an ordinary user's PATH may lack.
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (path + ":/usr/sbin:/sbin").c_str(), 1);
    ntfs_log_set_handler(ntfs_log_handler_stderr);

    std::string failure = ntfsvol::make_image(image, size, "Cirrova sample");
    if (failure.empty()) failure = write_tree(image, large);
    if (!failure.empty()) {
        // A half-written image is of no use to anyone.
        unlink(image.c_str());
        std::fprintf(stderr, "cirrova-sample: %s\n", failure.c_str());
        return 1;
    }
    summary(image, size, large);
    return 0;
}

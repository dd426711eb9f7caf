// The udev probe's cost per volume: time and bytes read by the reader
// cirrova-probe runs, on a volume it makes (or reuses) with libntfs-3g.
//
//   probe_bench make IMAGE ENTRIES PERCENT [TAG]
//                                             a volume of ENTRIES files in
//                                             directories of 1,000, PERCENT
//                                             of them reparse points, spread
//                                             evenly: placeholders of the
//                                             sixteen cloud tags in turn, or
//                                             all of tag TAG (hex); prints
//                                             how long it took
//   probe_bench run IMAGE [ROUNDS]            ROUNDS probes (default 20):
//                                             answer, bytes read, and the
//                                             median, min and max time, with
//                                             the image's pages in the page
//                                             cache and evicted before each
//                                             round (posix_fadvise on the
//                                             image alone)
#include "ntfs_reader.h"
#include "ntfs_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
    std::fprintf(stderr, "usage: probe_bench make IMAGE ENTRIES PERCENT [TAG]\n"
                         "       probe_bench run IMAGE [ROUNDS]\n");
    return 2;
}

int make(const std::string &image, long entries, long percent, std::uint32_t only_tag) {
    const auto started = Clock::now();
    // Room for a 1 KiB record per entry, the indexes, and a margin.
    const std::uint64_t size = (64ull << 20) + static_cast<std::uint64_t>(entries) * 3072;
    if (std::string err = ntfsvol::make_image(image, size); !err.empty()) {
        std::fprintf(stderr, "probe_bench: %s\n", err.c_str());
        return 1;
    }
    ntfs_volume *vol = ntfs_mount(image.c_str(), static_cast<ntfs_mount_flags>(0));
    if (!vol) return std::perror("ntfs_mount"), 1;
    ntfs_inode *root = ntfs_inode_open(vol, FILE_root);
    constexpr long PER_DIR = 1000;
    // Entry i is a placeholder when the running count of placeholders grows
    // at it: PERCENT of every hundred, spread over the volume.
    long made = 0, placeholders = 0;
    for (long d = 0; made < entries; ++d) {
        ntfs_inode *dir = ntfsvol::create(root, "d" + std::to_string(d), S_IFDIR);
        if (!dir) return std::perror("create a directory"), 1;
        for (long i = 0; i < PER_DIR && made < entries; ++i, ++made) {
            std::uint32_t tag = 0;
            if ((made + 1) * percent / 100 > made * percent / 100) {
                tag =
                    only_tag ? only_tag : ntfs::cloud_tag(static_cast<unsigned>(placeholders % 16));
                ++placeholders;
            }
            if (int err = ntfsvol::add(dir, "f" + std::to_string(i),
                                       {.tag = tag, .reparse_data = "bench"})) {
                errno = -err;
                return std::perror("create a file"), 1;
            }
        }
        ntfs_inode_close_in_dir(dir, root);
    }
    ntfs_inode_close(root);
    if (ntfs_umount(vol, FALSE)) return std::perror("ntfs_umount"), 1;
    std::printf("made %s: %ld entries, %ld reparse points, in %.0f s\n", image.c_str(), made,
                placeholders, std::chrono::duration<double>(Clock::now() - started).count());
    return 0;
}

struct Round {
    double seconds;
    std::uint64_t bytes;
    std::string answer;
};

Round probe_once(const std::string &image, bool evict) {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, 0, std::strerror(errno)};
    if (evict) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    const auto started = Clock::now();
    ntfs::VolumeReader reader(fd);
    bool yes = false;
    ntfs::ReadError error = reader.open();
    if (error == ntfs::ReadError::none) error = reader.has_cloud_reparse_points(&yes);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    close(fd);
    const std::string answer = error != ntfs::ReadError::none
                                   ? "unknown (" + std::string(ntfs::name_of(error)) + ")"
                               : yes ? "yes"
                                     : "no";
    return {seconds, reader.bytes_read(), answer};
}

int run(const std::string &image, int rounds) {
    for (const bool evict : {false, true}) {
        std::vector<double> times;
        Round last{};
        probe_once(image, false); // the first round fills the page cache
        for (int i = 0; i < rounds; ++i) {
            last = probe_once(image, evict);
            times.push_back(last.seconds);
        }
        std::sort(times.begin(), times.end());
        std::printf("%s  %-16s answer %s, %llu bytes read, median %.1f us (min %.1f, max %.1f), "
                    "%d rounds\n",
                    image.c_str(), evict ? "evicted" : "page cache", last.answer.c_str(),
                    static_cast<unsigned long long>(last.bytes), times[times.size() / 2] * 1e6,
                    times.front() * 1e6, times.back() * 1e6, rounds);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "make") == 0)
        return make(argv[2], std::atol(argv[3]), std::atol(argv[4]),
                    argc == 6 ? static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 16)) : 0);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "run") == 0)
        return run(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : 20);
    return usage();
}
